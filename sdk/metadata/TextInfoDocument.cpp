// The text info document from the legacy image text information: fifteen
// numbered text items, each under its own name in the document.

#include <string>

#include "metadata/JsonMetadata.h"
#include "metadata/RawMetadataKeys.h"

namespace Kiv {
namespace JsonMetadata {

namespace {

// Document key of text item i (legacy member "TextInfoItem_<i>_str").
const char* const textInfoKeys[] = {
    "imageId", "type",     "group",      "sampleId", "author", "description", "capturing", "sampling",
    "location", "date",    "conclusion", "info1",    "info2",  "optics",      "appVersion",
};

} // namespace

json textInfo(const json& raw)
{
    json doc;
    const json* section = member(raw, "TextInfo_dic");
    if (!section)
        return doc;
    int item = 0;
    for (const char* key : textInfoKeys) {
        const std::string name = "TextInfoItem_" + std::to_string(item++) + "_str";
        const json* v = member(*section, name.c_str());
        if (!v)
            continue;
        std::string text = v->get<std::string>();
        if (!text.empty())
            doc[key] = std::move(text);
    }
    return doc;
}

} // namespace JsonMetadata
} // namespace Kiv
