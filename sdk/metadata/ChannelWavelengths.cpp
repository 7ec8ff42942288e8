#include "metadata/JsonMetadataDocuments.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "io/JsonFields.h"
#include "metadata/OpticalFilterSpectrum.h"
#include "metadata/RawMetadataKeys.h"

// Channel wavelengths. Picture plane entries rarely store the emission and
// excitation wavelength as numbers; they store the optics instead: the
// fluorescent probe's spectra and the filters of the light path with their
// spectra and placements. The wavelengths are estimated from those.

namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;
using JsonFields::pointerOr;
using Spectrum = OpticalFilterSpectrum;

namespace {

// Three-component (colour camera) planes: blue, green, red.
constexpr double rgbEmissionNm[] = {420.0, 515.0, 590.0};

bool isPlacement(std::uint32_t value, OpticalFilterPlacement p)
{
    return value == static_cast<std::uint32_t>(p);
}

Spectrum loaded(const json& raw)
{
    Spectrum s;
    s.loadFromJson(raw);
    return s;
}

// A probe spectrum's wavelength: its peak, else its single point, else the
// transmission-weighted mean of its wavelengths rounded to whole nanometres.
double probeWavelength(const json& raw)
{
    const Spectrum s = loaded(raw);
    double peak, lower, upper;
    if (s.peakAndFwhm(peak, lower, upper))
        return peak;
    if (s.points.empty())
        return 0.0;
    if (s.points.size() == 1)
        return s.points.front().dWavelength;
    double weights = 0.0, weighted = 0.0;
    for (const auto& p : s.points) {
        weights += p.dTValue;
        weighted += p.dTValue * p.dWavelength;
    }
    if (!(weights > 0.0))
        return 0.0;
    return saturatingCast<std::uint32_t>(weighted / weights + 0.5);
}

// Midpoint of an emission spectrum, edges of bands and lines widened by one
// nanometre. Only tells whether the spectrum describes any light at all.
double centre(const Spectrum& s)
{
    if (s.points.empty())
        return 0.0;
    double lo = s.points.front().dWavelength;
    double hi = s.points.back().dWavelength;
    if (!s.bPoints) {
        const auto first = s.points.front().eType, last = s.points.back().eType;
        if (first == Spectrum::BandStart || first == Spectrum::Line)
            lo -= 1.0;
        if (last == Spectrum::BandEnd || last == Spectrum::Line)
            hi += 1.0;
    }
    return (lo + hi) / 2.0;
}

// A two-point line (line, companion) gives the line, a band its middle.
bool twoPointWavelength(const Spectrum& s, double& out)
{
    if (s.points.size() != 2)
        return false;
    const auto& a = s.points[0];
    const auto& b = s.points[1];
    if (a.eType == Spectrum::Line && b.eType == Spectrum::LineCompanion) {
        out = a.dWavelength;
        return true;
    }
    if (a.eType == Spectrum::BandStart && b.eType == Spectrum::BandEnd) {
        out = (a.dWavelength + b.dWavelength) / 2.0;
        return true;
    }
    return false;
}

std::uint32_t placementOf(const json& filter)
{
    return pointerOr<std::uint32_t>(filter, {"m_ePlacement_u32"}, 0);
}

} // namespace

double meanEmissionWavelength(const json& filterPath)
{
    const json* filters = member(filterPath, "m_pFilter_dic");
    if (!filters)
        return 0.0;

    std::vector<Spectrum> emission;
    std::vector<std::uint32_t> placement;
    for (const json& filter : *filters) {
        if (const json* raw = member(filter, "m_EmissionSpectrum_dic")) {
            emission.push_back(loaded(*raw));
            placement.push_back(placementOf(filter));
        }
    }
    const std::size_t n = emission.size();

    // Filters that name the emitted light directly, most telling first; each
    // rule is tried over all filters before the next.
    for (std::size_t k = 0; k < n; ++k)
        if (isPlacement(placement[k], OpticalFilterPlacement::LightSource) && emission[k].points.size() == 1)
            return emission[k].points.front().dWavelength;
    for (std::size_t k = 0; k < n; ++k)
        if (isPlacement(placement[k], OpticalFilterPlacement::EmissionFilter) && emission[k].points.size() == 1)
            return emission[k].points.front().dWavelength;
    double direct;
    for (std::size_t k = 0; k < n; ++k)
        if (isPlacement(placement[k], OpticalFilterPlacement::EmissionFilter) && twoPointWavelength(emission[k], direct))
            return direct;
    for (std::size_t k = 0; k < n; ++k)
        if (isPlacement(placement[k], OpticalFilterPlacement::Splitter) && emission[k].points.size() == 1
            && centre(emission[k]) > 0.0)
            return emission[k].points.front().dWavelength;
    for (std::size_t k = 0; k < n; ++k)
        if (isPlacement(placement[k], OpticalFilterPlacement::Splitter) && twoPointWavelength(emission[k], direct))
            return direct;

    // Otherwise the light that passes all emission spectra, taken above the
    // excitation light. The excitation list is its own: its k-th spectrum
    // need not belong to the filter of the k-th emission spectrum.
    std::vector<Spectrum> excitation;
    for (const json& filter : *filters)
        if (const json* raw = member(filter, "m_ExcitationSpectrum_dic"))
            excitation.push_back(loaded(*raw));
    Spectrum ex, em;
    for (std::size_t k = 0; k < n; ++k) {
        if (k < excitation.size() && !excitation[k].points.empty())
            ex.combine(excitation[k]);
        if (!emission[k].points.empty() && centre(emission[k]) > 0.0)
            em.combine(emission[k]);
    }
    for (const auto& x : ex.points) {
        if (x.eType != Spectrum::BandEnd && x.eType != Spectrum::Line)
            continue;
        for (std::size_t i = 0; i < em.points.size(); ++i) {
            const auto& p = em.points[i];
            if ((p.eType == Spectrum::BandStart || p.eType == Spectrum::Line) && p.dWavelength > x.dWavelength) {
                if (p.eType == Spectrum::BandStart && i + 1 < em.points.size())
                    return (p.dWavelength + em.points[i + 1].dWavelength) / 2.0;
                return p.dWavelength;
            }
        }
        break; // only the first end of the excitation light counts
    }
    if (em.points.empty())
        return 0.0;
    const auto& first = em.points.front();
    if (first.eType == Spectrum::Line || first.eType == Spectrum::CurvePoint)
        return first.dWavelength;
    if (em.points.size() == 1)
        return 0.0;
    return (first.dWavelength + em.points[1].dWavelength) / 2.0;
}

double closestExcitationWavelength(double emissionLambdaNm, const json& filterPath)
{
    const json* filters = member(filterPath, "m_pFilter_dic");
    if (!filters)
        return 0.0;

    // A light source with a single excitation line settles it.
    for (const json& filter : *filters) {
        if (!isPlacement(placementOf(filter), OpticalFilterPlacement::LightSource))
            continue;
        const json* raw = member(filter, "m_ExcitationSpectrum_dic");
        if (raw && pointerOr<std::uint32_t>(*raw, {"uiCount_u32"}, 0) == 1)
            return pointerOr<double>(*raw, {"pPoint_dic", "Point0_dic", "dWavelength_dbl"}, 0.0);
    }

    // Otherwise the candidate nearest to the emission; light above the
    // emission counts as 10000 nm farther away than it is.
    double best = 1e300, result = 0.0;
    const auto consider = [&](double c) {
        const double score = std::fabs(c - emissionLambdaNm) + (c > emissionLambdaNm ? 10000.0 : 0.0);
        if (score < best) {
            best = score;
            result = c;
        }
    };
    for (const json& filter : *filters) {
        const std::uint32_t p = placementOf(filter);
        if (!isPlacement(p, OpticalFilterPlacement::ExcitationFilter) && !isPlacement(p, OpticalFilterPlacement::Splitter)
            && !isPlacement(p, OpticalFilterPlacement::ExcitationFilterAlt))
            continue;
        const json* raw = member(filter, "m_ExcitationSpectrum_dic");
        if (!raw)
            continue;
        const Spectrum s = loaded(*raw);
        if (s.points.empty())
            continue;
        if (s.points.front().eType == Spectrum::BandStart && s.points.size() == 2)
            consider((s.points[0].dWavelength + s.points[1].dWavelength) / 2.0);
        else if (s.points.front().eType == Spectrum::Line)
            for (const auto& point : s.points)
                consider(point.dWavelength);
    }
    return result;
}

void readWavelengths(json& channel, const json& planeEntry, std::uint32_t planeIndex)
{
    const std::uint32_t comps = pointerOr<std::uint32_t>(planeEntry, {"uiCompCount_u32"}, 1);
    const json* probe = member(planeEntry, "pFluorescentProbe_dic");
    const json* filterPath = member(planeEntry, "pFilterPath_dic");
    const json* probeExcitation = probe ? member(*probe, "m_ExcitationSpectrum_dic") : nullptr;
    double em = 0.0, ex = 0.0;

    if (comps == 3) {
        em = planeIndex < 3 ? rgbEmissionNm[planeIndex] : 0.0;
        if (probeExcitation)
            ex = probeWavelength(*probeExcitation);
        if (ex == 0.0 && filterPath)
            ex = closestExcitationWavelength(em, *filterPath);
        if (ex == 0.0)
            ex = em;
    } else {
        if (probeExcitation)
            ex = probeWavelength(*probeExcitation);
        if (const json* probeEmission = probe ? member(*probe, "m_EmissionSpectrum_dic") : nullptr)
            em = probeWavelength(*probeEmission);
        if (em == 0.0 && filterPath)
            em = meanEmissionWavelength(*filterPath);
        if (ex == 0.0 && filterPath)
            ex = closestExcitationWavelength(em, *filterPath);
    }
    if (em > 0.0)
        channel["emissionLambdaNm"] = em;
    if (ex > 0.0)
        channel["excitationLambdaNm"] = ex;
}

} // namespace JsonMetadata
} // namespace Kiv
