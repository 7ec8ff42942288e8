// The attributes document (image size, pixel format, tiling, compression,
// frame count) from the legacy image attributes of the raw metadata.

#include <cstdint>
#include <stdexcept>

#include "metadata/JsonMetadata.h"
#include "metadata/RawMetadataKeys.h"

namespace Kiv {
namespace JsonMetadata {

namespace {

// Legacy member, document key, and whether the member is signed (written
// when above 0) or unsigned (written when not 0). Later rows replace
// earlier ones, so an unsigned bit count wins over a signed one.
struct Copy {
    const char* member;
    const char* key;
    bool isSigned;
};
const Copy copies[] = {
    {"uiWidth_u32", "widthPx", false},
    {"uiWidthBytes_u32", "widthBytes", false},
    {"uiHeight_u32", "heightPx", false},
    {"uiComp_u32", "componentCount", false},
    {"uiBpcInMemory_i32", "bitsPerComponentInMemory", true},
    {"uiBpcInMemory_u32", "bitsPerComponentInMemory", false},
    {"uiBpcSignificant_i32", "bitsPerComponentSignificant", true},
    {"uiBpcSignificant_u32", "bitsPerComponentSignificant", false},
    {"uiSequenceCount_u32", "sequenceCount", false},
};

std::uint32_t documentCount(const json& doc, const char* key)
{
    const json* v = member(doc, key);
    return v ? integerValue<std::uint32_t>(*v) : 0;
}

} // namespace

json attributes(const json& raw)
{
    const json* section = member(raw, "Attributes_dic");
    if (!section)
        throw std::runtime_error("Cannot parse image attributes");
    const json& a = *section;
    json doc;

    // Copied values keep their JSON number kind.
    for (const Copy& c : copies) {
        const json* v = member(a, c.member);
        if (!v)
            continue;
        const bool write = c.isSigned ? integerValue<std::int32_t>(*v) > 0 : integerValue<std::uint32_t>(*v) != 0;
        if (write)
            doc[c.key] = *v;
    }

    // Only the significant bits tell floating-point samples.
    doc["pixelDataType"] = documentCount(doc, "bitsPerComponentSignificant") == 32 ? "float" : "unsigned";

    // A tile as large as the image, or no tile size, is no tiling.
    const std::uint32_t tw = integerOr<std::uint32_t>(a, "uiTileWidth_u32", 0);
    const std::uint32_t th = integerOr<std::uint32_t>(a, "uiTileHeight_u32", 0);
    const std::uint32_t w = documentCount(doc, "widthPx");
    const std::uint32_t h = documentCount(doc, "heightPx");
    if ((tw != 0 && tw != w) || (th != 0 && th != h)) {
        doc["tileWidthPx"] = tw;
        doc["tileHeightPx"] = th;
    }

    // Legacy codes 0 and 1 are lossless and lossy compression; every other
    // code (the uncompressed one among them) gives no compression type,
    // which readers take as raw frames. A missing level is left out rather
    // than failing the whole document.
    const std::int32_t code = integerOr<std::int32_t>(a, "eCompression_i32", 0);
    if (code == 0 || code == 1) {
        doc["compressionType"] = code == 0 ? "lossless" : "lossy";
        if (const json* level = member(a, "dCompressionParam_dbl"))
            doc["compressionLevel"] = *level;
    }
    return doc;
}

} // namespace JsonMetadata
} // namespace Kiv
