// The raw metadata form: legacy variant trees and lite variants as JSON
// objects whose keys carry each member's name and value type, and back.

#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "io/JsonFields.h"
#include "io/StringConversions.h"
#include "legacy/Base64Coder.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"
#include "legacy/CQoVariantData.h"
#include "legacy/LiteVariantFormat.h"
#include "metadata/JsonMetadata.h"
#include "metadata/RawMetadataInternal.h"
#include "metadata/RawMetadataKeys.h"

namespace Kiv {
namespace JsonMetadata {

using KivLegacy::CQoByteArray;
using KivLegacy::CQoLiteVariantR;
using KivLegacy::CQoLiteVariantW;
using KivLegacy::CQoStringW;
using KivLegacy::CQoVariant;

namespace {

// What a converted node yields: its value, its member name and its type
// suffix (empty when the node cannot be carried; its parent then drops it
// or keeps it as name + "_" with null).
struct Converted {
    json value;
    std::string name;
    std::string suffix;
};

template <typename Holder>
bool holds(const CQoVariant& v)
{
    return v.GetRunType() == Holder::GetClassRunType();
}

Converted fromVariant(const CQoVariant& v)
{
    Converted c;
    c.name = v.GetName().GetUtf8();
    if (holds<KivLegacy::CQoVariantDataBool>(v)) {
        c.suffix = "bol";
        c.value = v.GetBool();
    } else if (holds<KivLegacy::CQoVariantDataQo_int32>(v)) {
        c.suffix = "i32";
        c.value = v.GetQo_int32();
    } else if (holds<KivLegacy::CQoVariantDataQo_uint32>(v)) {
        c.suffix = "u32";
        c.value = v.GetQo_uint32();
    } else if (holds<KivLegacy::CQoVariantDataQo_int64>(v)) {
        c.suffix = "i64";
        c.value = v.GetQo_int64();
    } else if (holds<KivLegacy::CQoVariantDataQo_uint64>(v)) {
        c.suffix = "u64";
        c.value = v.GetQo_uint64();
    } else if (holds<KivLegacy::CQoVariantDataDouble>(v)) {
        c.suffix = "dbl";
        c.value = v.GetDouble();
    } else if (holds<KivLegacy::CQoVariantDataCQoStringW>(v)) {
        c.suffix = "str";
        c.value = v.GetCQoStringW().GetUtf8();
    } else if (holds<KivLegacy::CQoVariantDataCQoByteArray>(v)) {
        // An empty array stays under "bar" with null.
        c.suffix = "bar";
        const CQoByteArray bytes = v.GetCQoByteArray();
        c.value = encodeBase64(bytes.GetData(), bytes.GetSize());
    } else if (v.GetCount() >= 0) {
        // A struct or list; the XML parser bounds the depth of such trees.
        json object = json::object();
        for (int i = 0; i < v.GetCount(); ++i) {
            Converted member = fromVariant(v[i]);
            if (member.suffix.empty())
                continue;
            if (member.name.empty() || member.name == "no_name")
                member.name = makeJsonArrayNameFromIndex(i);
            object[makeJsonItemName(member.name, member.suffix)] = std::move(member.value);
        }
        if (!object.empty()) {
            c.suffix = "dic";
            c.value = std::move(object);
        }
    }
    return c;
}

Converted fromLite(CQoLiteVariantR& reader)
{
    Converted c;
    c.name = reader.GetCurrentName().GetUtf8();
    switch (reader.GetCurrentType()) {
    case KivLegacy::LiteVariant::TypeBool:
        c.suffix = "bol";
        c.value = reader.GetCurrentValue(false);
        break;
    case KivLegacy::LiteVariant::TypeInt32:
        c.suffix = "i32";
        c.value = reader.GetCurrentValue(0);
        break;
    case KivLegacy::LiteVariant::TypeUInt32:
        c.suffix = "u32";
        c.value = reader.GetCurrentValue(0u);
        break;
    case KivLegacy::LiteVariant::TypeInt64:
        c.suffix = "i64";
        c.value = reader.GetCurrentValue(0ll);
        break;
    case KivLegacy::LiteVariant::TypeUInt64:
        c.suffix = "u64";
        c.value = reader.GetCurrentValue(0ull);
        break;
    case KivLegacy::LiteVariant::TypeDouble:
        c.suffix = "dbl";
        c.value = reader.GetCurrentValue(0.0);
        break;
    case KivLegacy::LiteVariant::TypeText: {
        CQoStringW text;
        c.suffix = "str";
        c.value = reader.GetCurrentValueCQoStringW(text, L"").GetUtf8();
        break;
    }
    case KivLegacy::LiteVariant::TypeBlock: {
        // Encoded straight from the reader's buffer; an empty array is kept
        // as name + "_" with null.
        unsigned long long size = 0;
        const void* bytes = reader.GetCurrentValue(&size);
        if (bytes && size > 0) {
            c.suffix = "bar";
            c.value = encodeBase64(bytes, size);
        }
        break;
    }
    case KivLegacy::LiteVariant::TypeLevel: {
        // Entered through the cursor, never by name: a stored name may begin
        // with "\", which a lookup by name takes for a path from the top.
        // The reader refuses levels nested deeper than it can follow, so the
        // recursion is bounded by the reader.
        unsigned int count = 0;
        if (reader.CurrentLevelBegin(&count) != 0)
            break;
        json object = json::object();
        reader.FirstValue();
        const int children = static_cast<int>(count);
        for (int k = 1; k <= children; ++k) {
            Converted item = fromLite(reader);
            if (item.name.empty())
                item.name = makeJsonArrayNameFromIndex(k - 1);
            object[makeJsonItemName(item.name, item.suffix)] = std::move(item.value);
            if (reader.NextValue() != 0)
                break;
        }
        if (!object.empty()) {
            c.suffix = "dic";
            c.value = std::move(object);
        }
        reader.LevelEnd();
        break;
    }
    default:
        break; // end of data, pointers, older-form levels, unknown codes
    }
    return c;
}

std::wstring wide(const std::string& utf8)
{
    return StringConversions::utf8_to_wstring(utf8);
}

// A "_bar" value: null stands for an empty byte array (a variant tree gives
// an empty array that way), so that it can be written back.
CQoByteArray byteArrayOf(const json& v)
{
    if (v.is_null())
        return CQoByteArray(nullptr, 0, 1024);
    const ByteVector bytes = decodeBase64(v);
    return CQoByteArray(bytes.data(), static_cast<unsigned long>(bytes.size()), 1024);
}

// Hands put() the legacy value of a scalar member: bool, int, unsigned
// int, long long, unsigned long long, double, std::wstring or CQoByteArray
// by the suffix. False (and put() not called) for a suffix that is not
// carried.
template <typename Put>
bool withScalar(const std::string& suffix, const json& v, Put&& put)
{
    if (suffix == "bol")
        put(v.get<bool>());
    else if (suffix == "i32")
        put(static_cast<int>(integerValue<std::int32_t>(v)));
    else if (suffix == "u32")
        put(static_cast<unsigned int>(integerValue<std::uint32_t>(v)));
    else if (suffix == "i64")
        put(static_cast<long long>(integerValue<std::int64_t>(v)));
    else if (suffix == "u64")
        put(static_cast<unsigned long long>(integerValue<std::uint64_t>(v)));
    else if (suffix == "dbl")
        put(v.get<double>());
    else if (suffix == "str")
        put(wide(v.get<std::string>()));
    else if (suffix == "bar")
        put(byteArrayOf(v));
    else
        return false;
    return true;
}

void toVariant(CQoVariant& out, const json& raw, int depth)
{
    checkNestingDepth(depth);
    if (raw.is_null())
        return;
    // Iterating anything but an object fails at key() with the JSON
    // library's invalid-iterator error: such items carry no key.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        std::string suffix;
        const std::string name = makeVariantItemName(it.key(), suffix);
        const CQoStringW wname(wide(name).c_str());
        const json& value = it.value();
        if (value.is_structured()) {
            // A new member is filled in place (no copy of the subtree per
            // level); one that replaces a member of the same name is built
            // aside and set over it.
            if (out.IndexOf(wname) < 0) {
                CQoVariant& added = out.Append(CQoVariant());
                if (&added != &CQoVariant::SharedNullVariant()) {
                    added.SetName(wname);
                    toVariant(added, value, depth + 1);
                    continue;
                }
            }
            CQoVariant child;
            toVariant(child, value, depth + 1);
            out.SetOrAppend(wname, child);
            continue;
        }
        withScalar(suffix, value, [&](const auto& scalar) {
            if constexpr (std::is_same<std::decay_t<decltype(scalar)>, std::wstring>::value)
                out.SetOrAppend(wname, CQoVariant(CQoStringW(scalar.c_str()), wname));
            else
                out.SetOrAppend(wname, CQoVariant(scalar, wname));
        });
    }
}

void toLite(CQoLiteVariantW& writer, const json& raw, int depth)
{
    checkNestingDepth(depth);
    if (raw.is_null())
        return;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        std::string suffix;
        const std::wstring name = wide(makeVariantItemName(it.key(), suffix));
        const json& v = it.value();
        if (v.is_structured()) {
            writer.LevelBegin(name.c_str());
            toLite(writer, v, depth + 1);
            writer.LevelEnd();
        } else {
            withScalar(suffix, v, [&](const auto& scalar) {
                if constexpr (std::is_same<std::decay_t<decltype(scalar)>, std::wstring>::value)
                    writer.Set(scalar.c_str(), name.c_str());
                else
                    writer.Set(scalar, name.c_str());
            });
        }
    }
}

} // namespace

std::string makeJsonItemName(const std::string& name, const std::string& suffix)
{
    return name + "_" + suffix;
}

std::string makeJsonArrayNameFromIndex(int index)
{
    char key[16];
    std::snprintf(key, sizeof key, "i%010d", index);
    return key;
}

std::string makeVariantItemName(const std::string& key, std::string& suffix)
{
    const std::size_t cut = key.rfind('_');
    if (cut == std::string::npos) {
        suffix = key;
        return key;
    }
    suffix = key.substr(cut + 1);
    return key.substr(0, cut);
}

json encodeBase64(const void* data, std::size_t size)
{
    if (!data || size == 0)
        return nullptr;
    KivLegacy::Base64Coder coder;
    if (size > std::numeric_limits<unsigned long>::max()
        || !coder.Encode(static_cast<const unsigned char*>(data), static_cast<unsigned long>(size)))
        throw std::length_error("byte array too large for its Base64 text");
    unsigned int length = 0;
    const char* text = coder.EncodedBuffer(&length);
    return std::string(text, length);
}

ByteVector decodeBase64(const json& value)
{
    const auto* text = value.get_ptr<const json::string_t*>();
    if (!text)
        throw json::type_error::create(302, std::string("type must be string, but is ") + value.type_name(), &value);
    if (text->size() > std::numeric_limits<unsigned int>::max())
        throw std::length_error("Base64 text too long");
    KivLegacy::Base64Coder coder;
    coder.DecodeA(reinterpret_cast<const unsigned char*>(text->data()), static_cast<unsigned int>(text->size()));
    unsigned long length = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&length);
    ByteVector out(length);
    if (length)
        std::copy(bytes, bytes + length, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

void makeJsonFromCQoVariant(json& out, const CQoVariant& variant)
{
    if (!variant.GetData())
        return;
    Converted c = fromVariant(variant);
    if (!c.name.empty())
        out[makeJsonItemName(c.name, c.suffix)] = std::move(c.value);
}

void makeJsonFromCQoLiteVariantR(json& out, const CQoLiteVariantR& reader)
{
    if (reader.GetSize() == 0)
        return;
    // The reader's operations move its cursor (and inflate a compressed
    // buffer in place), so a copy is walked from the same position.
    CQoLiteVariantR walker(reader);
    walker.SetCurrentOffset(reader.GetCurrentOffset());
    addLiteItem(out, walker);
}

void addLiteItem(json& out, CQoLiteVariantR& reader)
{
    if (reader.GetSize() == 0)
        return;
    Converted c = fromLite(reader);
    out[makeJsonItemName(c.name, c.suffix)] = std::move(c.value);
}

void makeCQoVariantFromJson(CQoVariant& out, const json& raw)
{
    toVariant(out, raw, 0);
}

void makeCQoLiteVariantWFromJson(CQoLiteVariantW& writer, const json& raw)
{
    toLite(writer, raw, 0);
}

void writeLiteItems(CQoLiteVariantW& writer, const json& raw, int depth)
{
    toLite(writer, raw, depth);
}

} // namespace JsonMetadata
} // namespace Kiv
