#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "SpectrumFixtures.h"
#include "metadata/JsonMetadataDocuments.h"
#include "support/JsonErrors.h"

using namespace Kiv::JsonMetadata;
using nlohmann::json;
using Qv3Test::rawFilter;
using Qv3Test::rawFilterPath;
using Qv3Test::rawSpectrum;

namespace {

json wavelengthsOf(const json& plane, std::uint32_t planeIndex)
{
    json channel = {{"index", planeIndex}};
    readWavelengths(channel, plane, planeIndex);
    channel.erase("index");
    return channel;
}

const json none = nullptr;

} // namespace

TEST(ChannelWavelengths, ChannelsFromProbeAndFilterPath)
{
    struct Case
    {
        const char* name;
        json plane;
        std::uint32_t planeIndex;
        json expected;
    };
    const Case cases[] = {
        {"colour plane 1 without optics", {{"uiCompCount_u32", 3}}, 1,
         {{"emissionLambdaNm", 515.0}, {"excitationLambdaNm", 515.0}}},
        {"colour plane 0", {{"uiCompCount_u32", 3}}, 0, {{"emissionLambdaNm", 420.0}, {"excitationLambdaNm", 420.0}}},
        {"colour plane 3 has no table entry", {{"uiCompCount_u32", 3}}, 3, json::object()},
        // the only candidate counts although it lies above the emission
        {"colour plane with an excitation filter",
         {{"uiCompCount_u32", 3},
          {"pFilterPath_dic", rawFilterPath({rawFilter(1, none, rawSpectrum({{2, 460}, {3, 490}}))})}},
         0, {{"emissionLambdaNm", 420.0}, {"excitationLambdaNm", 475.0}}},
        {"colour plane with a probe excitation",
         {{"uiCompCount_u32", 3}, {"pFluorescentProbe_dic", {{"m_ExcitationSpectrum_dic", rawSpectrum({{4, 405}})}}}},
         2, {{"emissionLambdaNm", 590.0}, {"excitationLambdaNm", 405.0}}},
        // the probe answers both; the filter path would say otherwise
        {"probe line and band",
         {{"pFluorescentProbe_dic",
           {{"m_ExcitationSpectrum_dic", rawSpectrum({{4, 488}})},
            {"m_EmissionSpectrum_dic", rawSpectrum({{2, 500}, {3, 550}})}}},
          {"pFilterPath_dic", rawFilterPath({rawFilter(6, rawSpectrum({{4, 600}}), rawSpectrum({{4, 405}}))})}},
         0, {{"emissionLambdaNm", 525.0}, {"excitationLambdaNm", 488.0}}},
        // no half-maximum edge above the peak: weighted mean 512.5, rounded up
        {"probe curve without edges",
         {{"pFluorescentProbe_dic",
           {{"m_EmissionSpectrum_dic", rawSpectrum({{1, 500, 1}, {1, 510, 1}, {1, 520, 2}}, true)}}}},
         0, {{"emissionLambdaNm", 513.0}}},
        {"probe curve of zero transmission",
         {{"pFluorescentProbe_dic", {{"m_EmissionSpectrum_dic", rawSpectrum({{1, 500, 0}, {1, 510, 0}}, true)}}}}, 0,
         json::object()},
        {"probe with a single point", {{"pFluorescentProbe_dic", {{"m_EmissionSpectrum_dic", rawSpectrum({{0, 610}})}}}},
         0, {{"emissionLambdaNm", 610.0}}},
        {"emission from the filters, excitation below it",
         {{"pFilterPath_dic",
           rawFilterPath({rawFilter(2, rawSpectrum({{2, 510}, {3, 540}})),
                          rawFilter(1, none, rawSpectrum({{4, 405}, {4, 488}, {4, 561}}))})}},
         0, {{"emissionLambdaNm", 525.0}, {"excitationLambdaNm", 488.0}}},
        {"filter path without filters", {{"uiCompCount_u32", 1}, {"pFilterPath_dic", json::object()}}, 0,
         json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wavelengthsOf(c.plane, c.planeIndex), c.expected);
    }
}

TEST(ChannelWavelengths, EmissionRulesByPlacement)
{
    // The filter of placement p has the line 610; a filter before it passes
    // 520-540. A direct rule answers 610; otherwise the combination pulls the
    // band up to the line and gives 609.
    struct Case
    {
        std::uint32_t placement;
        double expected;
    };
    const Case cases[] = {{6, 610}, {2, 610}, {3, 610}, {1, 609}, {4, 609}, {0, 609}, {5, 609}, {7, 609}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placement);
        const json path = rawFilterPath({rawFilter(5, rawSpectrum({{2, 520}, {3, 540}})),
                                         rawFilter(c.placement, rawSpectrum({{4, 610}}))});
        EXPECT_EQ(meanEmissionWavelength(path), c.expected);
    }
}

TEST(ChannelWavelengths, EmissionRulesInOrderOverAllFilters)
{
    struct Case
    {
        const char* name;
        json path;
        double expected;
    };
    const Case cases[] = {
        {"a later light source beats an earlier band",
         rawFilterPath({rawFilter(2, rawSpectrum({{2, 510}, {3, 540}})), rawFilter(6, rawSpectrum({{1, 600}}))}), 600},
        {"emission filter band", rawFilterPath({rawFilter(2, rawSpectrum({{2, 510}, {3, 540}}))}), 525},
        {"emission filter line", rawFilterPath({rawFilter(2, rawSpectrum({{4, 532}, {5, 540}}))}), 532},
        {"splitter band after an emission filter band",
         rawFilterPath({rawFilter(3, rawSpectrum({{2, 600}, {3, 700}})), rawFilter(2, rawSpectrum({{2, 510}, {3, 540}}))}),
         525},
        // a one-point splitter spectrum needs a positive centre
        {"splitter single point at 0", rawFilterPath({rawFilter(3, rawSpectrum({{1, 0}}))}), 0},
        {"splitter single point", rawFilterPath({rawFilter(3, rawSpectrum({{1, 455}}))}), 455},
        // no direct rule: 500-600 with 520-560 is 520-560, above the
        // excitation end at 490
        {"combination above the excitation",
         rawFilterPath({rawFilter(4, rawSpectrum({{2, 500}, {3, 600}}), rawSpectrum({{2, 450}, {3, 490}})),
                        rawFilter(5, rawSpectrum({{2, 520}, {3, 560}}))}),
         540},
        {"combination without excitation",
         rawFilterPath({rawFilter(4, rawSpectrum({{2, 500}, {3, 600}})), rawFilter(5, rawSpectrum({{2, 520}, {3, 560}}))}),
         540},
        // the first start edge above the excitation line is a line itself
        {"combination line above the excitation",
         rawFilterPath({rawFilter(4, rawSpectrum({{4, 450}, {4, 520}}), rawSpectrum({{4, 488}}))}), 520},
        {"combination of a lone band end", rawFilterPath({rawFilter(0, rawSpectrum({{3, 650}}))}), 0},
        {"no filters", json::object(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(meanEmissionWavelength(c.path), c.expected);
    }
}

TEST(ChannelWavelengths, ExcitationCandidatesByPlacement)
{
    // A two-point line: no light-source answer (count 2); where the filter is
    // a candidate, both points are, and 490 lies nearer to 520.
    struct Case
    {
        std::uint32_t placement;
        double expected;
    };
    const Case cases[] = {{1, 490}, {3, 490}, {4, 490}, {6, 0}, {2, 0}, {0, 0}, {5, 0}, {7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placement);
        const json path = rawFilterPath({rawFilter(c.placement, none, rawSpectrum({{4, 480}, {5, 490}}))});
        EXPECT_EQ(closestExcitationWavelength(520, path), c.expected);
    }
}

TEST(ChannelWavelengths, ClosestExcitation)
{
    const json lines = rawFilterPath({rawFilter(1, none, rawSpectrum({{4, 405}, {4, 488}, {4, 561}}))});
    EXPECT_EQ(closestExcitationWavelength(520, lines), 488);
    EXPECT_EQ(closestExcitationWavelength(400, lines), 405); // all above: the nearest with the penalty

    // a light source with one point answers first, whatever comes before it
    const json source = rawFilterPath(
        {rawFilter(1, none, rawSpectrum({{4, 488}})), rawFilter(6, none, rawSpectrum({{4, 561}}))});
    EXPECT_EQ(closestExcitationWavelength(520, source), 561);

    // ... also when its point is not where it is looked for
    json misplaced = rawSpectrum({{4, 561}});
    misplaced["pPoint_dic"] = {{"i0000000000_dic", misplaced["pPoint_dic"]["Point0_dic"]}};
    EXPECT_EQ(closestExcitationWavelength(
                  520, rawFilterPath({rawFilter(1, none, rawSpectrum({{4, 488}})), rawFilter(6, none, misplaced)})),
              0);

    // a band start needs exactly one partner
    EXPECT_EQ(closestExcitationWavelength(
                  520, rawFilterPath({rawFilter(1, none, rawSpectrum({{2, 460}, {3, 480}, {2, 490}}))})),
              0);
    EXPECT_EQ(closestExcitationWavelength(520, json::object()), 0);
}

TEST(ChannelWavelengths, HostileValues)
{
    // weighted mean beyond 32 bits saturates, NaN gives nothing
    const json huge = {{"pFluorescentProbe_dic",
                        {{"m_EmissionSpectrum_dic", rawSpectrum({{1, 1e300, 1}, {1, 1e300, 1}, {1, 2e300, 2}}, true)}}}};
    EXPECT_EQ(wavelengthsOf(huge, 0), json({{"emissionLambdaNm", 4294967295.0}}));
    json nan = {{"pFluorescentProbe_dic",
                 {{"m_EmissionSpectrum_dic", rawSpectrum({{1, 500, 1}, {1, 510, 1}, {1, 520, 2}}, true)}}}};
    nan["pFluorescentProbe_dic"]["m_EmissionSpectrum_dic"]["pPoint_dic"]["Point1_dic"]["dWavelength_dbl"] =
        std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(wavelengthsOf(nan, 0), json::object());

    // entries that are no objects, and counts that fit no 32 bits, are errors
    EXPECT_EQ(Qv3Test::jsonErrorId([] { wavelengthsOf(json::array(), 0); }), 306);
    EXPECT_EQ(Qv3Test::jsonErrorId([] { closestExcitationWavelength(500, rawFilterPath({json(5)})); }), 306);
    EXPECT_EQ(Qv3Test::jsonErrorId([] { wavelengthsOf({{"uiCompCount_u32", 1e300}}, 0); }), 406);
    EXPECT_EQ(Qv3Test::jsonErrorId([] {
                  wavelengthsOf({{"pFluorescentProbe_dic", {{"m_EmissionSpectrum_dic", "text"}}}}, 0);
              }),
              306);
}
