/*
 * Converts between UTF-8 narrow strings and wide strings holding one code point per wchar_t,
 * parses decimal integers from both kinds, and copies wide texts with a bound. The encoder and
 * decoder first empty the target, build the whole result in a standard string, then append it with
 * one AddChars call. They return false on bad input but keep whatever they could convert.
 */
#include "CQoStringUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "QoText.h"

namespace KivLegacy {

namespace {

// Reads at most limit bytes, stopping early at a NUL. A lead byte seeds accumulator and sets how
// many continuation bytes follow; each continuation byte shifts in six bits. Example: C3 A9 gives
// 3, then 3*64+0x29 = 0xE9.
bool decodeUtf8(const char* text, std::size_t limit, CQoStringW& target)
{
    target = L"";
    std::wstring out;
    std::uint32_t accumulator = 0;
    int pending = 0;
    bool ok = true;
    for (std::size_t i = 0; i < limit && text[i] != 0; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
        } else if ((b & 0xE0) == 0xC0) {
            accumulator |= b & 0x1Fu;
            pending = 1;
        } else if ((b & 0xF0) == 0xE0) {
            accumulator |= b & 0x0Fu;
            pending = 2;
        } else if ((b & 0xF8) == 0xF0) {
            accumulator |= b & 0x07u;
            pending = 3;
        } else if ((b & 0xC0) == 0x80) {
            // A continuation byte with nothing pending is dropped and marks failure; pending is
            // set back to 0 because the test has already decremented it to -1.
            if (pending-- <= 0) {
                pending = 0;
                ok = false;
                continue;
            }
            accumulator = accumulator * 64 + (b & 0x3Fu);
            if (pending == 0) {
                // An overlong NUL appends nothing, as the NUL character does.
                if (accumulator != 0)
                    out += static_cast<wchar_t>(accumulator);
                accumulator = 0;
            }
        }
        // 0xF8 to 0xFF: ignored.
    }
    target.AddChars(out.c_str(), static_cast<int>(out.size()));
    return ok;
}

} // namespace

int kiv_wcsicmp(const wchar_t* a, const wchar_t* b)
{
    return QoText::compareNoCase(a, b);
}

// Writes 1 to 4 bytes per code point by range, e.g. 0xE9 becomes 0xC0|3 = C3 and 0x80|0x29 = A9. A
// null text leaves the target empty and returns true.
bool CQoStringUtils::WtoUTF8(const wchar_t* text, CQoStringA& target)
{
    target = "";
    std::string out;
    bool ok = true;
    for (; text && *text; ++text) {
        const auto x = static_cast<std::uint32_t>(*text);
        if (x <= 0x7F) {
            out += static_cast<char>(x);
        } else if (x <= 0x7FF) {
            out += static_cast<char>(0xC0 | (x >> 6));
            out += static_cast<char>(0x80 | (x & 0x3F));
        } else if (x <= 0xFFFF) {
            out += static_cast<char>(0xE0 | (x >> 12));
            out += static_cast<char>(0x80 | ((x >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (x & 0x3F));
        } else if (x <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (x >> 18));
            out += static_cast<char>(0x80 | ((x >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((x >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (x & 0x3F));
        } else {
            // Values above 0x10FFFF have no UTF-8 form, so '!' stands in and the result becomes
            // false.
            out += '!';
            ok = false;
        }
    }
    target.AddChars(out.c_str(), -1);
    return ok;
}

bool CQoStringUtils::UTF8toW(const char* text, CQoStringW& target)
{
    // The maximal limit means only a NUL ends the input.
    return decodeUtf8(text ? text : "", static_cast<std::size_t>(-1), target);
}

bool CQoStringUtils::UTF8toWn(const char* text, CQoStringW& target, unsigned int n)
{
    // n counts input bytes, not output characters.
    return decodeUtf8(text ? text : "", n, target);
}

bool CQoStringUtils::ToNumber(CQoStringW text, unsigned int& out)
{
    const wchar_t* s = text.GetString();
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(s, &end, 10);
    // When no digit is parsed, out keeps its old value; the result is true either way.
    if (end != s)
        out = static_cast<unsigned int>(value);
    return true;
}

bool CQoStringUtils::ToNumber(CQoStringW text, int& out)
{
    const wchar_t* s = text.GetString();
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(s, &end, 10);
    if (end != s)
        out = static_cast<int>(static_cast<unsigned int>(value));
    return true;
}

bool CQoStringUtils::ToNumber(CQoStringA text, unsigned int& out)
{
    // Unlike the wide overloads, out is always written, so text without digits gives 0.
    out = static_cast<unsigned int>(std::strtol(text.GetString(), nullptr, 10));
    return true;
}

bool CQoStringUtils::ToNumber(CQoStringA text, int& out)
{
    out = static_cast<int>(static_cast<unsigned int>(std::strtol(text.GetString(), nullptr, 10)));
    return true;
}

// Copies at most count characters and always writes a terminator, so dst needs count+1 places.
// Returns the place in src after the last copied character.
const wchar_t* CQoStringUtils::WStringCopy(wchar_t* dst, const wchar_t* src, int count)
{
    int copied = 0;
    while (copied < count && *src) {
        *dst++ = *src++;
        ++copied;
    }
    *dst = 0;
    return src;
}

} // namespace KivLegacy
