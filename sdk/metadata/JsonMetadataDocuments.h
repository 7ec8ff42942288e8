#pragma once

// The documents derived from the raw metadata (typed-key form: legacy member
// name, "_", type suffix): the global metadata of a file, its channel
// metadata, the metadata of one frame, and the two channel properties that
// need estimation (modality flags, wavelengths).
//
// All functions are pure: no state, no I/O. Errors of the JSON library (a
// value of the wrong kind, a lookup in something that is not an object) pass
// to the caller; a number that is stored where an integer is read and does
// not fit it raises the library's out_of_range 406 (see io/JsonFields.h).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace JsonMetadata {

// The file-wide document {"contents", "loops", "microscope", "position",
// "time", "volume"} from the raw metadata, the experiment loop array (or
// null), the text info document (or null) and the Julian day number used
// when the picture metadata holds no positive absolute time.
// std::runtime_error "Cannot parse image attributes" without "Attributes_dic".
nlohmann::json globalMetadata(const nlohmann::json& raw, const nlohmann::json& experiment,
                              const nlohmann::json& textInfo, double defaultJulianDayNumber);

// The channel metadata document {"contents", "channels"}: one channel per
// picture plane. minima and maxima hold one value range per component, the
// components of all channels one after another (both empty when unknown).
// std::runtime_error "Cannot parse image attributes" or "Wrong component
// count" for raw metadata without picture metadata that cannot stand in.
nlohmann::json metadata(const nlohmann::json& raw, const nlohmann::json& globalMetadata,
                        const std::vector<float>& minima, const std::vector<float>& maxima);

// The document of one frame: the channels of the channel metadata, each with
// the frame's "time" and "position". frameTimeMs is not finite when the frame
// has no time stamp; loopIndexes holds one index per experiment loop. A
// non-empty pointer selects a part of the document; a location that does not
// exist selects null.
nlohmann::json frameMetadata(const nlohmann::json& globalMetadata, const nlohmann::json& channelMetadata,
                             const nlohmann::json& experiment, double frameTimeMs,
                             const std::vector<unsigned int>& loopIndexes, const std::string& pointer);

// Appends the modality names of a 64-bit modality mask to flags (an array).
// Without the fluorescence and brightfield bits only one name is added,
// chosen by the component count.
void translateModalityFlags(nlohmann::json& flags, std::uint64_t mask, std::int32_t componentCount);

// Where a filter sits in a channel's light path ("m_ePlacement_u32"). Only
// these values change how the wavelength estimators treat a filter; 0, 5 and
// 7 and above are read too and count as any other filter.
enum class OpticalFilterPlacement : std::uint32_t {
    ExcitationFilter = 1,
    EmissionFilter = 2,
    Splitter = 3,
    ExcitationFilterAlt = 4,
    LightSource = 6,
};

// Writes "emissionLambdaNm" and "excitationLambdaNm" (each only when greater
// than 0) into channel, estimated from the picture plane entry's fluorescent
// probe and filter path; three-component planes use fixed colour wavelengths.
void readWavelengths(nlohmann::json& channel, const nlohmann::json& planeEntry, std::uint32_t planeIndex);

// Emission wavelength of a filter path ("m_pFilter_dic" entries), 0 when none.
double meanEmissionWavelength(const nlohmann::json& filterPath);

// Excitation wavelength of a filter path closest below the emission
// wavelength, 0 when none.
double closestExcitationWavelength(double emissionLambdaNm, const nlohmann::json& filterPath);

} // namespace JsonMetadata
} // namespace Kiv
