#pragma once

// Modality of a picture plane entry as names (internal to the channel
// metadata document; translateModalityFlags is declared with the documents).

#include <cstdint>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace JsonMetadata {

// Appends the modality names of a plane entry to flags: from its 64-bit mask
// "uiModalityMask_u64" when that is present and not null, else from its
// legacy modality number "eModality_u32" when that is an unsigned integer,
// else none. A mask that is no number raises the JSON library's type_error
// 302; a floating-point mask is truncated and saturated (NaN gives 0).
void appendPlaneModalityFlags(nlohmann::json& flags, const nlohmann::json& planeEntry, std::int32_t componentCount);

} // namespace JsonMetadata
} // namespace Kiv
