/*
 * Writes the image attribute record and experiment loops to nlohmann JSON objects and reads them
 * back through the library's adl_serializer hooks. Enumerated fields are written through the
 * convert functions from JsonFields and read back through the matching Code functions. Each field
 * is read through valueOr, with the field's current value as the fallback. A loop vector is
 * written and read element by element through the single-loop serializer.
 */
#include "io/ImageFileAttributes.h"

#include "io/JsonFields.h"

using namespace Kiv::JsonFields;
using Kiv::ImageFileModel::Attributes;
using Kiv::ImageFileModel::ExperimentLoop;

namespace nlohmann {

void adl_serializer<Attributes>::to_json(json& j, const Attributes& a)
{
    j = json{
        {"bitsPerComponentInMemory", a.bitsPerComponentInMemory},
        {"bitsPerComponentSignificant", a.bitsPerComponentSignificant},
        {"componentCount", a.componentCount},
        {"compressionLevel", a.compressionLevel},
        {"compressionType", convertCompressionType(a.compressionType)},
        {"heightPx", a.heightPx},
        {"pixelDataType", convertPixelDataFormat(a.pixelDataType)},
        {"sequenceCount", a.sequenceCount},
        {"tileHeightPx", a.tileHeightPx},
        {"tileWidthPx", a.tileWidthPx},
        {"widthBytes", a.widthBytes},
        {"widthPx", a.widthPx},
    };
}

// Field by field in key order: on an error the fields before the failing one
// hold their new values.
void adl_serializer<Attributes>::from_json(const json& j, Attributes& a)
{
    a.bitsPerComponentInMemory = valueOr(j, "bitsPerComponentInMemory", a.bitsPerComponentInMemory);
    a.bitsPerComponentSignificant = valueOr(j, "bitsPerComponentSignificant", a.bitsPerComponentSignificant);
    a.componentCount = valueOr(j, "componentCount", a.componentCount);
    a.compressionLevel = valueOr(j, "compressionLevel", a.compressionLevel);
    // The fallback is converted to its JSON form first, because valueOr returns that form and
    // compressionTypeCode maps it back. The pixel type and the loop type follow the same pattern.
    a.compressionType = compressionTypeCode(valueOr(j, "compressionType", convertCompressionType(a.compressionType)));
    a.heightPx = valueOr(j, "heightPx", a.heightPx);
    a.pixelDataType = pixelDataFormatCode(valueOr(j, "pixelDataType", convertPixelDataFormat(a.pixelDataType)));
    a.sequenceCount = valueOr(j, "sequenceCount", a.sequenceCount);
    a.tileHeightPx = valueOr(j, "tileHeightPx", a.tileHeightPx);
    a.tileWidthPx = valueOr(j, "tileWidthPx", a.tileWidthPx);
    a.widthBytes = valueOr(j, "widthBytes", a.widthBytes);
    a.widthPx = valueOr(j, "widthPx", a.widthPx);
}

void adl_serializer<ExperimentLoop>::to_json(json& j, const ExperimentLoop& l)
{
    j = json{
        {"type", convertExperimentLoopType(l.type)},
        {"count", l.count},
        {"nestingLevel", l.nestingLevel},
        {"parameters", l.parameters},
    };
}

void adl_serializer<ExperimentLoop>::from_json(const json& j, ExperimentLoop& l)
{
    l.type = experimentLoopTypeCode(valueOr(j, "type", convertExperimentLoopType(l.type)));
    l.count = valueOr(j, "count", l.count);
    l.nestingLevel = valueOr(j, "nestingLevel", l.nestingLevel);
    // Unlike every other field, parameters falls back to an empty object rather than to its
    // current value.
    l.parameters = valueOr(j, "parameters", json::object());
}

void adl_serializer<std::vector<ExperimentLoop>>::to_json(json& j, const std::vector<ExperimentLoop>& v)
{
    // Starting from an empty array makes an empty vector serialise as [] rather than null.
    j = json::array();
    for (const ExperimentLoop& l : v)
        j.push_back(l);
}

// size() is 0 for null and counts an object's members; indexing anything but
// an array raises the library's type_error 305, so a non-empty object or a
// scalar fails on its first element.
void adl_serializer<std::vector<ExperimentLoop>>::from_json(const json& j, std::vector<ExperimentLoop>& v)
{
    const std::size_t n = j.size();
    // Elements are appended after whatever v already holds, so n more slots are reserved and
    // nothing is replaced.
    v.reserve(v.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
        // A fresh loop for each element gives every element the fallbacks of a default-constructed
        // ExperimentLoop, not the previous element's values.
        ExperimentLoop l;
        adl_serializer<ExperimentLoop>::from_json(j[i], l);
        v.push_back(std::move(l));
    }
}

} // namespace nlohmann
