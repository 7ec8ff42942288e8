/*
 * Converts between wide strings, UTF-8 and UTF-16 in one forward pass each, throwing
 * std::range_error at the first ill-formed unit. The two encoders check every code point with
 * isScalarValue before writing it. The two decoders rebuild each code point from its units, then
 * reject it if it is not a scalar value. Both UTF-16 errors use the to_bytes message, and only
 * UTF-8 decoding uses the from_bytes one.
 */
#include "StringConversions.h"

#include <stdexcept>

namespace Kiv {
namespace StringConversions {

namespace {

const char* const kToBytesError = "wstring_convert: to_bytes error";
const char* const kFromBytesError = "wstring_convert: from_bytes error";

// Scalar values are 0 to 0x10FFFF minus the surrogates 0xD800 to 0xDFFF; for example 0xD800 fails
// and 0x10FFFF passes.
bool isScalarValue(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// The caller must pass a scalar value, whose range picks 1 to 4 bytes; for example U+20AC gives E2
// 82 AC.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string wstring_to_utf8(const std::wstring& text)
{
    std::string out;
    // Each unit yields at least one output unit, so the input size is a lower bound for the
    // output.
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (!isScalarValue(c))
            throw std::range_error(kToBytesError);
        appendUtf8(out, c);
    }
    return out;
}

std::wstring utf8_to_wstring(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        char32_t c;
        int extra;
        char32_t minimum;
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            c = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            c = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            c = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            throw std::range_error(kFromBytesError);
        }
        // A sequence cut short by the end of the string throws before any byte past the end is
        // read.
        if (end - p < extra)
            throw std::range_error(kFromBytesError);
        for (int i = 0; i < extra; ++i) {
            const unsigned char next = *p++;
            if ((next & 0xC0) != 0x80)
                throw std::range_error(kFromBytesError);
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The scalar check
        // rejects encoded surrogates such as ED A0 80 (0xD800) and values above 0x10FFFF.
        if (c < minimum || !isScalarValue(c))
            throw std::range_error(kFromBytesError);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::u16string wstring_to_utf16(const std::wstring& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (!isScalarValue(c))
            throw std::range_error(kToBytesError);
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // For example U+1F600 gives v = 0xF600, a high unit 0xD83D and a low unit 0xDE00.
            const char32_t v = c - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::wstring utf16_to_wstring(const std::u16string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate must be directly followed by a low one, and the pair consumes two
        // units. A low surrogate standing alone throws below.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                throw std::range_error(kToBytesError);
            const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            out += static_cast<wchar_t>(c);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw std::range_error(kToBytesError);
        } else {
            out += static_cast<wchar_t>(u);
        }
    }
    return out;
}

} // namespace StringConversions
} // namespace Kiv
