// Raw metadata documents from the four legacy metadata blocks of a file
// (image attributes, experiment, picture metadata, text information), their
// write-back as lite variants, chunk names and small JSON copy helpers.

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "io/StringConversions.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoSerializerXMLString.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"
#include "metadata/JsonMetadata.h"
#include "metadata/RawMetadataInternal.h"

namespace Kiv {
namespace JsonMetadata {

using KivLegacy::CQoLiteVariantR;
using KivLegacy::CQoStringW;
using KivLegacy::CQoVariant;

namespace {

// The four sections of a raw metadata document and the root level each is
// stored under in a lite variant.
struct Section {
    const char* key;
    const wchar_t* root;
};
const Section sections[] = {
    {"Attributes_dic", L"SQoImageAttributes"},
    {"Experiment_dic", L"SQoExperiment"},
    {"Metadata_dic", L"SQoPictureMetadata"},
    {"TextInfo_dic", L"SQoImageTextInfo"},
};

// null, or an object or array without elements. A string, number or
// boolean is not empty.
bool isEmpty(const json& j)
{
    return j.empty();
}

// A converted block is {root + "_dic": {...}}: its content is the value of
// the first member (first item of an array; a primitive is its own).
const json& firstElement(const json& j)
{
    return *j.begin();
}

void writeSection(const json& value, const wchar_t* root, CQoLiteVariantR& out)
{
    // Equivalent to writing {root: value}: only an object (or, failing with
    // the JSON library's error, an array) makes a level.
    KivLegacy::CQoLiteVariantW writer;
    if (value.is_structured()) {
        writer.LevelBegin(root);
        writeLiteItems(writer, value, 1);
        writer.LevelEnd();
    }
    writer.Finalize(out, 0);
}

} // namespace

json composeRawMetadata(const json& attributes, const json& experiment, const json& metadata, const json& textInfo)
{
    if (isEmpty(attributes))
        throw std::runtime_error("Cannot parse image attributes");
    json raw;
    raw["Attributes_dic"] = firstElement(attributes);
    const json* rest[] = {&experiment, &metadata, &textInfo};
    for (int i = 0; i < 3; ++i)
        if (!isEmpty(*rest[i]))
            raw[sections[i + 1].key] = firstElement(*rest[i]);
    return raw;
}

json jsonFromLiteVariant(const ByteVector& block)
{
    json out;
    if (block.empty())
        return out;
    CQoLiteVariantR reader;
    if (reader.SetData(block.data(), static_cast<unsigned long>(block.size()), KivLegacy::CQoByteArray::ModeOpReplace,
                       KivLegacy::CQoByteArray::ModeAllocExact)
        != 0)
        throw std::bad_alloc();
    addLiteItem(out, reader);
    return out;
}

json jsonFromSerializedVariant(const ByteVector& block)
{
    json out;
    // The serializer takes a 32-bit length; a longer text is no metadata
    // block and is not read in part.
    if (block.size() > std::numeric_limits<unsigned int>::max())
        return out;
    CQoVariant variant;
    variant.EnableTypeChange(true);
    CQoVariant parameters;
    parameters.Append(CQoVariant(static_cast<void*>(const_cast<char*>(block.data())), CQoStringW(L"rawStringUTF8")));
    parameters.Append(CQoVariant(static_cast<unsigned int>(block.size()), CQoStringW(L"rawStringLen")));
    KivLegacy::CQoSerializerXMLString serializer;
    if (serializer.Load(variant, parameters) == 0)
        makeJsonFromCQoVariant(out, variant);
    return out;
}

json readRawMetadataFromLiteVariants(const ByteVector& attributes, const ByteVector& experiment,
                                     const ByteVector& metadata, const ByteVector& textInfo)
{
    return composeRawMetadata(jsonFromLiteVariant(attributes), jsonFromLiteVariant(experiment),
                              jsonFromLiteVariant(metadata), jsonFromLiteVariant(textInfo));
}

json readRawMetadataFromVariants(const ByteVector& attributes, const ByteVector& experiment,
                                 const ByteVector& metadata, const ByteVector& textInfo)
{
    return composeRawMetadata(jsonFromSerializedVariant(attributes), jsonFromSerializedVariant(experiment),
                              jsonFromSerializedVariant(metadata), jsonFromSerializedVariant(textInfo));
}

void writeRawMetadataToLiteVariants(const json& raw, CQoLiteVariantR& attributes, CQoLiteVariantR& experiment,
                                    CQoLiteVariantR& metadata, CQoLiteVariantR& textInfo)
{
    CQoLiteVariantR* outputs[] = {&attributes, &experiment, &metadata, &textInfo};
    if (!raw.is_object())
        return;
    for (int i = 0; i < 4; ++i) {
        auto it = raw.find(sections[i].key);
        if (it != raw.end())
            writeSection(*it, sections[i].root, *outputs[i]);
    }
}

std::string chunkName(const std::string& prefix, unsigned int index)
{
    return prefix + std::to_string(index) + "!";
}

std::string chunkName(const std::string& prefix, const std::string& name)
{
    return prefix + name + "!";
}

std::string chunkName(const std::string& prefix, const std::string& name, unsigned int index)
{
    return prefix + name + std::to_string(index) + "!";
}

bool isCompressionLossLess(const json& attributes)
{
    if (!attributes.is_object())
        return false;
    auto it = attributes.find("compressionType");
    return it != attributes.end() && it->get<std::string>() == "lossless";
}

bool jcpy(json& destination, const std::string& destinationKey, const json& source, const std::string& sourceKey,
          bool (*accept)(const json&), json (*transform)(const json&))
{
    if (!source.is_object())
        return false;
    auto it = source.find(sourceKey);
    if (it == source.end() || !accept(*it))
        return false;
    destination[destinationKey] = transform(*it);
    return true;
}

void jcpyarray(json& destination, const std::string& destinationKey, const json& source,
               const std::vector<std::string>& keys)
{
    json values = json::array();
    if (source.is_object())
        for (const std::string& key : keys) {
            auto it = source.find(key);
            if (it != source.end())
                values.push_back(*it);
        }
    destination[destinationKey] = std::move(values);
}

void jcpyarray(json& destination, const std::string& destinationKey, const json& source,
               const std::vector<std::string>& keys, const json& defaultValue, bool (*accept)(const json&),
               json (*transform)(const json&))
{
    json values = json::array();
    for (const std::string& key : keys) {
        const json* v = nullptr;
        if (source.is_object()) {
            auto it = source.find(key);
            if (it != source.end() && accept(*it))
                v = &*it;
        }
        values.push_back(transform(v ? *v : defaultValue));
    }
    destination[destinationKey] = std::move(values);
}

json jgetnotnull(const json& source, const std::vector<std::string>& keys)
{
    if (!source.is_object())
        return nullptr;
    for (const std::string& key : keys) {
        auto it = source.find(key);
        if (it != source.end())
            return *it;
    }
    return nullptr;
}

} // namespace JsonMetadata
} // namespace Kiv
