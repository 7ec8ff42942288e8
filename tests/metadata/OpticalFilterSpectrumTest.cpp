/*
 * Exercises OpticalFilterSpectrum. loadFromJson fills the point list and the bPoints curve flag
 * from the raw dictionary form, combine narrows one spectrum to the light the other also passes
 * and returns itself, and peakAndFwhm reports a peak with lower and upper edges. Points are built
 * with the spectrum and rawSpectrum fixtures as type, wavelength and transmission triples. Spectra
 * are compared through describe's text rather than field by field. In the cases, types 2 and 3
 * open and close a band, 4 is a line and 1 is a curve sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SpectrumFixtures.h"
#include "metadata/OpticalFilterSpectrum.h"
#include "support/JsonErrors.h"

using Kiv::JsonMetadata::OpticalFilterSpectrum;
using nlohmann::json;
using Qv3Test::rawSpectrum;
using Qv3Test::spectrum;

namespace {

// Renders the mode and each point as type@wavelength/transmission. std::to_string keeps six
// decimals, so differences below that do not show in comparisons.
std::string describe(const OpticalFilterSpectrum& s)
{
    std::string out = s.bPoints ? "curve:" : "edges:";
    for (const auto& p : s.points)
        out += " " + std::to_string(p.eType) + "@" + std::to_string(p.dWavelength) + "/" + std::to_string(p.dTValue);
    return out;
}

} // namespace

TEST(OpticalFilterSpectrum, LoadsPointsFromTheRawForm)
{
    const json raw = json::parse(R"({
        "bPoints_bol": true,
        "pPoint_dic": {
            "Point0_dic": {"dTValue_dbl": 0.5, "dWavelength_dbl": 400.0, "eType_u32": 1},
            "Point1_dic": {"dWavelength_dbl": 410.0},
            "Point2_dic": {"dTValue_dbl": 0.25, "dWavelength_dbl": 420.0, "eType_u32": 9}
        }})");
    OpticalFilterSpectrum s;
    // This stale point proves that loading replaces the list rather than appending to it.
    s.points.push_back({7.0, 7.0, 7}); // replaced
    s.loadFromJson(raw);
    // Fields missing from a point read as 0, as Point1 shows, and an unlisted type such as 9 is
    // kept as stored.
    EXPECT_EQ(describe(s), describe(spectrum({{1, 400.0, 0.5}, {0, 410.0, 0.0}, {9, 420.0, 0.25}}, true)));
}

TEST(OpticalFilterSpectrum, PointOrderFollowsTheStoredNumbering)
{
    struct Case
    {
        const char* name;
        const char* list;
        std::vector<double> wavelengths;
    };
    // When every key carries a number between prefix and suffix, points sort by that number
    // compared as a digit string of any length, so 007 comes first and 20-digit numbers still
    // order. If any key lacks one, the object's byte-sorted key order stands. For example,
    // Point10, Point2, Pointx gives 10, 2, 5, and Point_ sorts after the digits because underscore
    // is above them.
    const Case cases[] = {
        // byte order would put Point10 before Point2
        {"numbered keys", R"({"Point0_dic": {"dWavelength_dbl": 0}, "Point10_dic": {"dWavelength_dbl": 10},
                              "Point2_dic": {"dWavelength_dbl": 2}, "Point9_dic": {"dWavelength_dbl": 9}})",
         {0, 2, 9, 10}},
        {"numbers beyond 64 bits", R"({"Point100000000000000000000_dic": {"dWavelength_dbl": 3},
                                       "Point99999999999999999999_dic": {"dWavelength_dbl": 2},
                                       "Point007_dic": {"dWavelength_dbl": 1}})",
         {1, 2, 3}},
        {"unnamed items", R"({"i0000000000_dic": {"dWavelength_dbl": 1}, "i0000000001_dic": {"dWavelength_dbl": 2},
                              "i0000000010_dic": {"dWavelength_dbl": 3}})",
         {1, 2, 3}},
        {"one key of another form keeps key order", R"({"Point10_dic": {"dWavelength_dbl": 10},
                              "Point2_dic": {"dWavelength_dbl": 2}, "Pointx_dic": {"dWavelength_dbl": 5}})",
         {10, 2, 5}},
        {"no digits", R"({"Point_dic": {"dWavelength_dbl": 1}, "Point10_dic": {"dWavelength_dbl": 10},
                           "Point2_dic": {"dWavelength_dbl": 2}})",
         {10, 2, 1}},
        {"array", R"([{"dWavelength_dbl": 5}, {"dWavelength_dbl": 4}])", {5, 4}},
        {"empty", "{}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpticalFilterSpectrum s;
        s.loadFromJson({{"pPoint_dic", json::parse(c.list)}});
        std::vector<double> got;
        for (const auto& p : s.points)
            got.push_back(p.dWavelength);
        EXPECT_EQ(got, c.wavelengths);
        // With no bPoints_bol key the flag stays false, so these lists load as edge lists.
        EXPECT_FALSE(s.bPoints);
    }
}

TEST(OpticalFilterSpectrum, LoadingRejectsWhatIsNoObject)
{
    OpticalFilterSpectrum s;
    // A top level or a point that is no object, and a point type of the wrong kind, each surface
    // as the JSON library's error id checked here.
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { s.loadFromJson(json::array()); }), 306);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { s.loadFromJson({{"pPoint_dic", {{"Point0_dic", 3}}}}); }), 306);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { s.loadFromJson({{"pPoint_dic", {{"Point0_dic", {{"eType_u32", "2"}}}}}}); }), 302);
    // A count beyond 32 bits where a point type is read is refused, not cast.
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { s.loadFromJson({{"pPoint_dic", {{"Point0_dic", {{"eType_u32", 1e300}}}}}}); }), 406);
    // An empty object is accepted and clears the points.
    s.loadFromJson(json::object());
    EXPECT_TRUE(s.points.empty());
}

TEST(OpticalFilterSpectrum, CombineKeepsTheLightThatPassesBoth)
{
    struct Case
    {
        const char* name;
        OpticalFilterSpectrum a, b, expected;
    };
    // Overlapping bands keep the later start and the earlier end, each with its own transmission:
    // 400-500 and 450-550 give 450-500.
    const Case cases[] = {
        {"overlapping bands", spectrum({{2, 400, 0.1}, {3, 500, 0.2}}), spectrum({{2, 450, 0.3}, {3, 550, 0.4}}),
         spectrum({{2, 450, 0.3}, {3, 500, 0.2}})},
        {"line inside a band", spectrum({{2, 400}, {3, 500}}), spectrum({{4, 480, 0.7}}), spectrum({{4, 480, 0.7}})},
        // no overlap: the band start 20 nm above the line is pulled below it,
        // and the line is emitted shifted by the gap
        {"line below a band", spectrum({{4, 480, 0.7}}), spectrum({{2, 500}, {3, 600}}), spectrum({{4, 500, 0.7}})},
        {"band above a line", spectrum({{2, 500}, {3, 600}}), spectrum({{4, 480, 0.7}}), spectrum({{4, 500, 0.7}})},
        {"separate bands", spectrum({{2, 400, 0.1}, {3, 450, 0.2}}), spectrum({{2, 470, 0.3}, {3, 520, 0.4}}),
         spectrum({{2, 469, 0.3}, {3, 470, 0.2}})},
        {"touching bands", spectrum({{2, 400}, {3, 500}}), spectrum({{2, 500}, {3, 600}}),
         spectrum({{2, 500}, {3, 500}})},
        {"list starting inside a band", spectrum({{3, 450}}), spectrum({{2, 420}, {3, 480}}),
         spectrum({{2, 420}, {3, 450}})},
        {"curve samples inside a band", spectrum({{2, 400}, {3, 500}}),
         spectrum({{1, 380, 0.1}, {1, 420, 0.2}, {1, 460, 0.3}, {1, 520, 0.4}}, true),
         spectrum({{2, 400}, {1, 420, 0.2}, {1, 460, 0.3}, {3, 500}})},
        {"unknown point types are passed over", spectrum({{2, 400}, {0, 450}, {3, 500}}),
         spectrum({{2, 300}, {7, 420}, {3, 600}}), spectrum({{2, 400}, {3, 500}})},
        {"other empty", spectrum({{2, 400}, {3, 500}}), spectrum({}), spectrum({{2, 400}, {3, 500}})},
        {"this empty takes the other", spectrum({}), spectrum({{1, 400, 0.5}, {1, 410, 0.6}}, true),
         spectrum({{1, 400, 0.5}, {1, 410, 0.6}}, true)},
        // nothing kept and no end edge faces a start edge: unchanged
        {"disjoint curves", spectrum({{1, 400}, {1, 410}}, true), spectrum({{1, 500}, {1, 510}}, true),
         spectrum({{1, 400}, {1, 410}}, true)},
    };
    // Bands 20 nm apart (ending at 450, starting at 470) end as a 1 nm band from 469 to 470, and
    // touching bands end as a zero-width band at 500. Curve samples outside a band and unknown
    // types are dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpticalFilterSpectrum s = c.a;
        // combine changes the spectrum in place and returns a reference to it, which the address
        // check confirms.
        OpticalFilterSpectrum& r = s.combine(c.b);
        EXPECT_EQ(&r, &s);
        EXPECT_EQ(describe(s), describe(c.expected));
    }
}

TEST(OpticalFilterSpectrum, MergeWalkMeasuresTheGapWithoutChangingAnything)
{
    // With a gap pointer and no overlap, the call reports the 20 nm between the end at 450 and the
    // next start at 470, and leaves the spectrum unchanged.
    OpticalFilterSpectrum s = spectrum({{2, 400}, {3, 450}});
    double gap = -1.0;
    s.combine(spectrum({{2, 470}, {3, 520}, {2, 600}, {3, 700}}), 0.0, &gap);
    EXPECT_EQ(gap, 20.0);
    EXPECT_EQ(describe(s), describe(spectrum({{2, 400}, {3, 450}})));

    // once a point is kept the gap is 0 and the walk's result stands
    gap = -1.0;
    // Bands 400-450 and 420-520 overlap, so the intersection 420-450 is stored.
    s.combine(spectrum({{2, 420}, {3, 520}}), 0.0, &gap);
    EXPECT_EQ(gap, 0.0);
    EXPECT_EQ(describe(s), describe(spectrum({{2, 420}, {3, 450}})));

    // an empty spectrum takes the other and reports no gap
    OpticalFilterSpectrum empty;
    gap = -1.0;
    // An empty spectrum copies the other outright, here a single line at 488.
    empty.combine(spectrum({{4, 488}}), 0.0, &gap);
    EXPECT_EQ(gap, 0.0);
    EXPECT_EQ(describe(empty), describe(spectrum({{4, 488}})));
}

TEST(OpticalFilterSpectrum, PeakAndEdges)
{
    struct Case
    {
        const char* name;
        OpticalFilterSpectrum s;
        bool found;
        double peak, lower, upper;
    };
    // A band's peak is the midpoint of its edges, so 500 and 550 give 525. A line reports its
    // wavelength for all three values.
    const Case cases[] = {
        {"band", spectrum({{2, 500}, {3, 550}}), true, 525, 500, 550},
        {"line with companion", spectrum({{4, 488}, {5, 0}}), true, 488, 488, 488},
        {"band start before a line skips the line", spectrum({{2, 500}, {4, 520}, {3, 550}}), false, 0, 0, 0},
        {"first band wins", spectrum({{1, 300}, {2, 400}, {3, 420}, {4, 450}}), true, 410, 400, 420},
        {"empty", spectrum({}), false, 0, 0, 0},
        {"curve plateau",
         spectrum({{1, 400, 0.1}, {1, 410, 0.5}, {1, 420, 0.9}, {1, 430, 0.9}, {1, 440, 0.4}, {1, 450, 0.2}}, true),
         true, 425, 400, 440},
        {"curve never falls on the upper side", spectrum({{1, 400, 0.1}, {1, 410, 0.9}, {1, 420, 0.8}}, true), false,
         0, 0, 0},
        {"curve never falls on the lower side", spectrum({{1, 400, 0.9}, {1, 410, 0.1}}, true), false, 0, 0, 0},
        {"first maximum wins", spectrum({{1, 400, 0.0}, {1, 410, 1.0}, {1, 420, 0.0}, {1, 430, 1.0}, {1, 440, 0.0}}, true),
         true, 410, 400, 420},
        {"single sample", spectrum({{1, 500, 1.0}}, true), false, 0, 0, 0},
    };
    // For curves the peak is the maximum, averaged over adjacent equal samples (420 and 430 give
    // 425), with the first maximum taken when maxima lie apart. Each edge is the first sample
    // outward that has dropped below half the maximum, such as 0.1 at 400 and 0.4 at 440 for a 0.9
    // peak, with no interpolation. Without such a sample on either side, or with only one sample,
    // nothing is found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double peak = -1, lower = -1, upper = -1;
        // ASSERT ends the whole test when the found flag differs; the outputs, preset to -1, are
        // compared only for found peaks.
        ASSERT_EQ(c.s.peakAndFwhm(peak, lower, upper), c.found);
        if (c.found) {
            EXPECT_EQ(peak, c.peak);
            EXPECT_EQ(lower, c.lower);
            EXPECT_EQ(upper, c.upper);
        }
    }
}

TEST(OpticalFilterSpectrum, LoadedFixtureCombinesLikeTheBuiltOne)
{
    OpticalFilterSpectrum a, b;
    // Loading through rawSpectrum must combine like built points: the band 400-500 narrowed by the
    // line at 480 leaves that line as the peak.
    a.loadFromJson(rawSpectrum({{2, 400}, {3, 500}}));
    b.loadFromJson(rawSpectrum({{4, 480, 0.5}}));
    a.combine(b);
    double peak, lower, upper;
    ASSERT_TRUE(a.peakAndFwhm(peak, lower, upper));
    EXPECT_EQ(peak, 480.0);
}
