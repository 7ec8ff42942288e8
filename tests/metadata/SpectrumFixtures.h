#pragma once

// Spectra written compactly for the tests: {type, wavelength} or
// {type, wavelength, transmission} per point.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "metadata/OpticalFilterSpectrum.h"

namespace Qv3Test {

struct SpectrumPointSpec
{
    std::uint32_t type;
    double wavelength;
    double transmission = 1.0;
};

inline Kiv::JsonMetadata::OpticalFilterSpectrum spectrum(std::initializer_list<SpectrumPointSpec> pts, bool curve = false)
{
    Kiv::JsonMetadata::OpticalFilterSpectrum s;
    s.bPoints = curve;
    for (const auto& p : pts)
        s.points.push_back({p.transmission, p.wavelength, p.type});
    return s;
}

// The raw form of a spectrum as stored files give it: points keyed
// "Point0_dic", "Point1_dic", ... and the point count beside them.
inline nlohmann::json rawSpectrum(std::initializer_list<SpectrumPointSpec> pts, bool curve = false)
{
    nlohmann::json list = nlohmann::json::object();
    unsigned n = 0;
    for (const auto& p : pts)
        list["Point" + std::to_string(n++) + "_dic"] = {
            {"dTValue_dbl", p.transmission}, {"dWavelength_dbl", p.wavelength}, {"eType_u32", p.type}};
    return {{"bPoints_bol", curve}, {"uiCount_u32", n}, {"pPoint_dic", list}};
}

} // namespace Qv3Test

namespace Qv3Test {

// One filter of a light path: its placement and the spectra it has (null:
// the member is absent).
inline nlohmann::json rawFilter(std::uint32_t placement, const nlohmann::json& emission,
                                const nlohmann::json& excitation = nullptr)
{
    nlohmann::json f = {{"m_ePlacement_u32", placement}};
    if (!emission.is_null())
        f["m_EmissionSpectrum_dic"] = emission;
    if (!excitation.is_null())
        f["m_ExcitationSpectrum_dic"] = excitation;
    return f;
}

// A filter path listing the filters as unnamed items, in order.
inline nlohmann::json rawFilterPath(std::initializer_list<nlohmann::json> filters)
{
    nlohmann::json list = nlohmann::json::object();
    int i = 0;
    for (const auto& f : filters) {
        std::string key = std::to_string(i++);
        list["i" + std::string(10 - key.size(), '0') + key + "_dic"] = f;
    }
    return {{"m_pFilter_dic", list}};
}

} // namespace Qv3Test
