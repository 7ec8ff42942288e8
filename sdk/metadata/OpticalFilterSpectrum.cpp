/*
 * Reads an optical filter's transmission spectrum from its raw JSON form into
 * OpticalFilterSpectrum, intersects two spectra, and finds the peak and half-maximum bounds of
 * one. loadFromJson fills the point list in numeric point order through orderedPoints. combine
 * walks two wavelength-ordered lists and keeps points only where the other spectrum transmits,
 * bridging a separating gap when there is no overlap. peakAndFwhm reads the first band or line in
 * band form, or the highest plateau of a sampled curve when bPoints is set.
 */
#include "metadata/OpticalFilterSpectrum.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "io/JsonFields.h"

namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;
using JsonFields::pointerOr;

namespace {

// Stored spectra name their points "Point0_dic", "Point1_dic", ...; the
// JSON object sorts its keys byte by byte, which would put "Point10" before
// "Point2". The digits of such a key, or nullptr when the key has another
// form.
bool pointNumber(const std::string& key, std::string& digits)
{
    static const char prefix[] = "Point";
    static const char suffix[] = "_dic";
    // sizeof counts the terminating null, hence the minus one: pl is 5 and sl is 4.
    const std::size_t pl = sizeof prefix - 1, sl = sizeof suffix - 1;
    // Requiring more than prefix plus suffix leaves at least one character between them, so
    // "Point_dic" is rejected.
    if (key.size() <= pl + sl || key.compare(0, pl, prefix) != 0 || key.compare(key.size() - sl, sl, suffix) != 0)
        return false;
    digits = key.substr(pl, key.size() - pl - sl);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Compare numbers of any length: without leading zeros, a shorter digit
    // run is the smaller number.
    const auto first = digits.find_first_not_of('0');
    // Strips leading zeros, so "Point07_dic" gives "7"; an all-zero run becomes empty and sorts
    // before every other number.
    digits.erase(0, first == std::string::npos ? digits.size() : first);
    return true;
}

// The point entries of "pPoint_dic" in the order the spectrum lists them.
std::vector<const json*> orderedPoints(const json& list)
{
    std::vector<const json*> entries;
    // Only objects need reordering: an array already iterates in index order, and null yields no
    // entries.
    if (!list.is_object()) {
        for (const json& e : list) // an array in index order; a scalar is one entry
            entries.push_back(&e);
        return entries;
    }
    std::vector<std::pair<std::string, const json*>> numbered;
    numbered.reserve(list.size());
    std::string digits;
    bool allNumbered = true;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // After the first key that fails, later keys are not parsed, but every value still goes
        // into entries so the byte-order list stays complete.
        if (allNumbered && pointNumber(it.key(), digits))
            numbered.emplace_back(digits, &it.value());
        else
            allNumbered = false;
        entries.push_back(&it.value());
    }
    // One unnumbered key keeps the whole object in byte-sorted key order.
    if (!allNumbered)
        return entries;
    // Shorter digit runs come first, then lexicographic order among equal lengths: "2" before
    // "10". The stable sort keeps keys of equal value, such as "Point1_dic" and "Point01_dic", in
    // byte order.
    std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size())
            return a.first.size() < b.first.size();
        return a.first < b.first;
    });
    // numbered holds every entry here, so this overwrites entries one to one.
    for (std::size_t i = 0; i < numbered.size(); ++i)
        entries[i] = numbered[i].second;
    return entries;
}

// A Line is a zero-width band, so it counts both as an end edge and as a start edge.
bool isEndEdge(const OpticalFilterSpectrum::SpectrumPoint& p)
{
    return p.eType == OpticalFilterSpectrum::BandEnd || p.eType == OpticalFilterSpectrum::Line;
}

bool isStartEdge(const OpticalFilterSpectrum::SpectrumPoint& p)
{
    return p.eType == OpticalFilterSpectrum::BandStart || p.eType == OpticalFilterSpectrum::Line;
}

} // namespace

void OpticalFilterSpectrum::loadFromJson(const json& spectrum)
{
    bPoints = pointerOr<bool>(spectrum, {"bPoints_bol"}, false);
    points.clear();
    // find on anything but an object returns end(), so such a spectrum ends with no points and
    // only bPoints set.
    auto list = spectrum.find("pPoint_dic");
    if (list == spectrum.end())
        return;
    const std::vector<const json*> entries = orderedPoints(*list);
    points.reserve(entries.size());
    for (const json* e : entries) {
        SpectrumPoint p;
        // Missing fields read as 0.
        p.dTValue = pointerOr<double>(*e, {"dTValue_dbl"}, 0.0);
        p.dWavelength = pointerOr<double>(*e, {"dWavelength_dbl"}, 0.0);
        p.eType = pointerOr<std::uint32_t>(*e, {"eType_u32"}, 0);
        points.push_back(p);
    }
}

// Points count only while the other spectrum is inside one of its bands or curves; both lists are
// taken as sorted by wavelength.
OpticalFilterSpectrum& OpticalFilterSpectrum::combine(OpticalFilterSpectrum other, double gap, double* gapOut)
{
    // An empty spectrum takes other whole, bPoints included, and reports no gap.
    if (points.empty()) {
        *this = std::move(other);
        if (gapOut)
            *gapOut = 0.0;
        return *this;
    }
    // *gapOut is left untouched here.
    if (other.points.empty())
        return *this;

    // Edge moves change only these two working lists.
    std::vector<SpectrumPoint> a = points;
    std::vector<SpectrumPoint>& b = other.points;
    const std::size_t nA = a.size(), nB = b.size();
    // A list whose first point is a band end starts inside that band.
    bool inA = a.front().eType == BandEnd;
    bool inB = b.front().eType == BandEnd;
    std::size_t iA = 0, iB = 0;
    std::vector<SpectrumPoint> kept;

    // Stops when either list runs out; points left in the other list are not examined.
    while (iA < nA && iB < nB) {
        SpectrumPoint& pa = a[iA];
        SpectrumPoint& pb = b[iB];
        // Records the smallest distance from an end edge to a following start edge of the other
        // list; once a kept point sets *gapOut to 0, neither test can change it.
        if (gapOut) {
            if (pa.dWavelength < pb.dWavelength && isEndEdge(pa) && isStartEdge(pb)
                && (*gapOut < 0.0 || *gapOut > pb.dWavelength - pa.dWavelength))
                *gapOut = pb.dWavelength - pa.dWavelength;
            if (pb.dWavelength < pa.dWavelength && isEndEdge(pb) && isStartEdge(pa)
                && (*gapOut < 0.0 || *gapOut > pa.dWavelength - pb.dWavelength))
                *gapOut = pa.dWavelength - pb.dWavelength;
        }
        // Example with gap 10: A ends at 500 and B starts at 510; B's start moves to 499 and is
        // kept at 509 while A is inside, then A's end is kept at 510, giving a band from 509 to
        // 510.
        if (gap > 0.0) {
            // A start edge within the gap above an end edge moves just below
            // it, so that the walk meets it while still inside.
            if (pa.dWavelength < pb.dWavelength && isEndEdge(pa) && isStartEdge(pb)
                && pb.dWavelength - pa.dWavelength <= gap)
                pb.dWavelength = pa.dWavelength - 1.0;
            if (pa.dWavelength > pb.dWavelength && isEndEdge(pb) && isStartEdge(pa)
                && pa.dWavelength - pb.dWavelength <= gap)
                pa.dWavelength = pb.dWavelength - 1.0;
        }

        bool takeA;
        if (pa.dWavelength < pb.dWavelength)
            takeA = true;
        else if (pb.dWavelength < pa.dWavelength)
            takeA = false;
        else
            takeA = pb.eType == BandEnd; // on a tie a band start opens before a band end closes

        const SpectrumPoint& t = takeA ? pa : pb;
        // own is a reference, so the switch below updates inA or inB directly.
        bool& own = takeA ? inA : inB;
        const bool otherInside = takeA ? inB : inA;
        const std::size_t next = (takeA ? iA : iB) + 1;
        const std::size_t ownSize = takeA ? nA : nB;
        // keep requires otherInside, so with gap > 0 every kept point is shifted up by gap.
        const double emitted = (gap > 0.0 && otherInside) ? t.dWavelength + gap : t.dWavelength;

        const auto keep = [&] {
            if (!otherInside)
                return;
            kept.push_back({t.dTValue, emitted, t.eType});
            if (gapOut)
                *gapOut = 0.0;
        };
        switch (t.eType) {
        case CurvePoint:
            keep();
            own = next < ownSize; // a curve is inside up to its last sample
            break;
        case BandStart:
            keep();
            own = true;
            break;
        case BandEnd:
            keep();
            own = false;
            break;
        case Line:
            keep();
            break;
        // Other point kinds are skipped without changing the inside state.
        default:
            break;
        }
        if (takeA)
            ++iA;
        else
            ++iB;
    }

    // With gapOut, the merge is applied only when overlap set it to 0; a positive gap, or -1 when
    // neither turned up, leaves this spectrum as it was.
    if (!gapOut || *gapOut == 0.0) {
        bPoints = false;
        points = std::move(kept);
    }
    return *this;
}

// Intersects a copy first, bridging only when that finds a positive gap and no overlap; otherwise
// adopts the trial, which is this spectrum unchanged when gap stayed at -1.
OpticalFilterSpectrum& OpticalFilterSpectrum::combine(const OpticalFilterSpectrum& other)
{
    double gap = -1.0;
    OpticalFilterSpectrum trial = *this;
    trial.combine(other, 0.0, &gap);
    if (gap > 0.0)
        return combine(other, gap, nullptr);
    *this = std::move(trial);
    return *this;
}

bool OpticalFilterSpectrum::peakAndFwhm(double& peak, double& lower, double& upper) const
{
    const std::size_t n = points.size();
    if (n == 0)
        return false;
    // In band form, the first BandStart directly followed by BandEnd decides, or else the first
    // Line; a band from 500 to 550 gives peak 525.
    if (!bPoints) {
        std::size_t i = 0;
        while (i < n) {
            const SpectrumPoint& p = points[i];
            if (p.eType == BandStart) {
                if (i + 1 < n && points[i + 1].eType == BandEnd) {
                    lower = p.dWavelength;
                    upper = points[i + 1].dWavelength;
                    peak = (upper + lower) / 2.0;
                    return true;
                }
                // A start without an end right after it skips that next point too.
                i += 2;
            } else if (p.eType == Line) {
                peak = lower = upper = p.dWavelength;
                return true;
            } else {
                ++i;
            }
        }
        return false;
    }

    // In curve form, m is the first sample with the highest transmission, and e ends up one past
    // the plateau of equal values.
    std::size_t m = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (points[i].dTValue > points[m].dTValue)
            m = i;
    const double top = points[m].dTValue;
    std::size_t e = m + 1;
    while (e < n && points[e].dTValue == top)
        ++e;
    // peak is written before either false return below.
    peak = (points[e - 1].dWavelength + points[m].dWavelength) / 2.0;
    const double half = top / 2.0;
    std::size_t up = e - 1;
    // If no sample after the plateau falls below half the top, the result is false; so is an
    // all-zero curve.
    while (up < n && !(points[up].dTValue < half))
        ++up;
    if (up == n)
        return false;
    std::size_t low = m + 1;
    while (low > 0 && !(points[low - 1].dTValue < half))
        --low;
    if (low == 0)
        return false;
    // The bounds are the first samples below half on each side, not interpolated: T values 0, 40,
    // 100, 100, 30 at 400, 450, 500, 510 and 560 nm give peak 505, lower 450 and upper 560.
    lower = points[low - 1].dWavelength;
    upper = points[up].dWavelength;
    return true;
}

} // namespace JsonMetadata
} // namespace Kiv
