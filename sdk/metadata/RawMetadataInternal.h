#pragma once

// Workers of the raw-form converters shared by the files of this folder.

#include <nlohmann/json.hpp>

namespace KivLegacy {
class CQoLiteVariantR;
class CQoLiteVariantW;
} // namespace KivLegacy

namespace Kiv {
namespace JsonMetadata {

// Adds the reader's current item to out under its key, walking the reader
// itself (its cursor ends where it started).
void addLiteItem(nlohmann::json& out, KivLegacy::CQoLiteVariantR& reader);

// Appends the items described by raw to the writer; depth counts the
// levels already open around them.
void writeLiteItems(KivLegacy::CQoLiteVariantW& writer, const nlohmann::json& raw, int depth);

} // namespace JsonMetadata
} // namespace Kiv
