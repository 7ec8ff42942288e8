/*
 * Turns the contents of a CQoLiteVariantR into one line of text plus a completeness flag. walk
 * resets the reader and hands the top level to items, which writes name=value pairs joined by
 * commas and calls value for each one. value calls back into items between CurrentLevelBegin and
 * LevelEnd for nested levels. Every helper appends to the same output string and reports failure
 * through its bool, so one failed step makes the whole walk incomplete while the text written so
 * far is kept.
 */
#include "LiteVariantWalk.h"

#include <cstdio>
#include <stdexcept>

#include "io/StringConversions.h"
#include "legacy/CQoStringW.h"

using KivLegacy::CQoLiteVariantR;
using KivLegacy::CQoStringW;

namespace LiteVariantTest {

namespace {

std::string utf8(const wchar_t* text)
{
    return Kiv::StringConversions::wstring_to_utf8(text);
}

// Writes two lowercase hex digits per byte, so the bytes 0x0a 0xff give "0aff"; b holds the two
// digits and the terminator.
std::string hex(const unsigned char* p, unsigned long long n)
{
    std::string out;
    char b[4];
    for (unsigned long long i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

bool value(CQoLiteVariantR& r, unsigned char type, std::string& out);

// count < 0: the top-level sequence, read while items remain.
bool items(CQoLiteVariantR& r, long long count, std::string& out)
{
    // A nested level stops after its stated count. The top level stops only when IsNextValue
    // reports nothing left, which counts as success there. Inside a level, running out early
    // counts as failure.
    for (long long seen = 0; count < 0 || seen < count; ++seen) {
        if (!r.IsNextValue())
            return count < 0;
        if (seen > 0)
            out += ",";
        wchar_t name[256];
        if (r.GetCurrentName(name, 256) != 0)
            return false;
        out += utf8(name) + "=";
        if (!value(r, r.GetCurrentType(), out) || r.NextValue() != 0)
            return false;
        // The check runs after each item, so a level may hold up to 100001 items, and reading the
        // 100002nd one fails the walk.
        if (seen > 100000)
            return false;
    }
    return true;
}

bool value(CQoLiteVariantR& r, unsigned char type, std::string& out)
{
    switch (type) {
    case 1:
        out += std::string("bool:") + (r.GetCurrentValue(false) ? "1" : "0");
        return true;
    case 2:
        out += "i32:" + std::to_string(r.GetCurrentValue(0));
        return true;
    case 3:
        out += "u32:" + std::to_string(r.GetCurrentValue(0u));
        return true;
    case 4:
        out += "i64:" + std::to_string(r.GetCurrentValue(0ll));
        return true;
    case 5:
        out += "u64:" + std::to_string(r.GetCurrentValue(0ull));
        return true;
    case 6: {
        char b[32];
        // %g keeps six significant digits, so 1234567.0 prints as 1.23457e+06.
        std::snprintf(b, sizeof b, "%g", r.GetCurrentValue(0.0));
        out += std::string("dbl:") + b;
        return true;
    }
    case 7:
        out += "ptr:" + std::to_string(reinterpret_cast<std::uintptr_t>(r.GetCurrentValue(static_cast<void*>(nullptr))));
        return true;
    case 8: {
        CQoStringW text;
        try {
            r.GetCurrentValueCQoStringW(text, L"");
        } catch (const std::range_error&) {
            return false;
        }
        out += "txt:" + utf8(text.GetString());
        return true;
    }
    case 9: {
        unsigned long long size = 0;
        const void* p = r.GetCurrentValue(&size);
        if (!p)
            return false;
        out += "blk:" + hex(static_cast<const unsigned char*>(p), size);
        return true;
    }
    case 10:
    // Both type codes open a nested level whose child count comes from CurrentLevelBegin. LevelEnd
    // runs and the closing brace is written even when the children fail.
    case 11: {
        unsigned int count = 0;
        if (r.CurrentLevelBegin(&count) != 0)
            return false;
        out += "{";
        const bool ok = items(r, count, out);
        out += "}";
        r.LevelEnd();
        return ok;
    }
    default:
        return false;
    }
}

} // namespace

Walk walk(CQoLiteVariantR& reader)
{
    Walk w;
    reader.Reset();
    w.complete = items(reader, -1, w.text);
    return w;
}

Walk walk(const LiteVariantBytes::Bytes& bytes)
{
    CQoLiteVariantR reader;
    load(reader, bytes);
    return walk(reader);
}

void load(CQoLiteVariantR& reader, const LiteVariantBytes::Bytes& bytes)
{
    reader.Clear();
    // Empty bytes leave the reader cleared with no data set.
    if (!bytes.empty())
        reader.SetData(bytes.data(), static_cast<unsigned long>(bytes.size()), 0, 0);
}

LiteVariantBytes::Bytes bytesOf(const KivLegacy::CQoByteArray& array)
{
    const auto* p = static_cast<const unsigned char*>(array.GetData());
    // A null data pointer gives an empty byte vector instead of a copy.
    return p ? LiteVariantBytes::Bytes(p, p + array.GetSize()) : LiteVariantBytes::Bytes();
}

} // namespace LiteVariantTest
