/*
 * Formats and scans the number texts of the basic values in the C library's forms without
 * consulting the process locale. Formatting goes through std::to_chars into fixed stack buffers.
 * Integer and pointer scanning use a local digit loop that saturates instead of failing. Doubles
 * are parsed with strtod_l under a C locale created once, and the DoubleTo* functions share one
 * saturating truncation.
 */
#include "legacy/NumberText.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace KivLegacy {
namespace NumberText {

namespace {

bool isBlank(wchar_t c)
{
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

int digitValue(wchar_t c, int base)
{
    // 99 is above both bases used here, so any character that is no digit or letter yields -1.
    int d = 99;
    if (c >= L'0' && c <= L'9')
        d = c - L'0';
    else if (c >= L'a' && c <= L'z')
        d = c - L'a' + 10;
    else if (c >= L'A' && c <= L'Z')
        d = c - L'A' + 10;
    return d < base ? d : -1;
}

// Reads an unsigned magnitude in `base`; false when no digit is there.
// `overflow` reports a magnitude that does not fit 64 bits.
bool scanMagnitude(wchar_t const*& p, int base, unsigned long long& magnitude, bool& overflow)
{
    magnitude = 0;
    overflow = false;
    bool any = false;
    for (int d; (d = digitValue(*p, base)) >= 0; ++p) {
        any = true;
        // Checks magnitude * base + d against the maximum before computing it; after an overflow
        // the remaining digits are still consumed and overflow stays set.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - unsigned(d)) / unsigned(base))
            overflow = true;
        else
            magnitude = magnitude * unsigned(base) + unsigned(d);
    }
    return any;
}

// Reads blanks, an optional sign and a decimal magnitude.
bool scanDecimal(wchar_t const* p, bool& negative, unsigned long long& magnitude, bool& overflow)
{
    while (isBlank(*p))
        ++p;
    negative = false;
    if (*p == L'+' || *p == L'-')
        negative = *p++ == L'-';
    return scanMagnitude(p, 10, magnitude, overflow);
}

template <class I>
I truncateSaturating(double value)
{
    if (std::isnan(value))
        return 0;
    // Both bounds are powers of two (or zero) and therefore exact doubles.
    constexpr double low = static_cast<double>(std::numeric_limits<I>::min());
    // Example: for unsigned 64-bit, max / 2 + 1 is 2^63 and doubling it gives 2^64; for int, -low
    // is 2^31.
    constexpr double highExclusive = std::numeric_limits<I>::is_signed ? -low * 1.0 : 2.0 * (static_cast<double>(std::numeric_limits<I>::max() / 2) + 1.0);
    if (value >= highExclusive)
        return std::numeric_limits<I>::max();
    // For unsigned types low is 0, so every negative value gives 0; for signed types the exact
    // minimum is returned as min.
    if (value <= low)
        return std::numeric_limits<I>::min();
    // Values left here truncate into the range, so the cast is defined; -1.5 gives -1.
    return static_cast<I>(value);
}

locale_t cLocale()
{
    // Never freed: number texts may be read while the process exits.
    static locale_t const locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

std::string FormatSigned(long long value)
{
    char buffer[32];
    // 32 characters hold any 64-bit integer with its sign, so to_chars cannot run out and ptr
    // marks the end.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string FormatUnsigned(unsigned long long value)
{
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string FormatFixed15(double value)
{
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The largest double has 309 integer digits; with sign, point and 15
    // decimals 330 characters always suffice.
    char buffer[340];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 15);
    return std::string(buffer, result.ptr);
}

std::string FormatGeneral15(double value)
{
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return std::string(buffer, result.ptr);
}

std::string FormatPointer(void const* value)
{
    if (!value)
        return "(nil)";
    char buffer[32] = {'0', 'x'};
    // The cast needs pointers that fit in unsigned long long; digits come out in lowercase.
    auto result = std::to_chars(buffer + 2, buffer + sizeof buffer, reinterpret_cast<unsigned long long>(value), 16);
    return std::string(buffer, result.ptr);
}

bool ScanSigned(wchar_t const* text, long long min, long long max, long long& out)
{
    bool negative, overflow;
    unsigned long long magnitude;
    if (!scanDecimal(text, negative, magnitude, overflow))
        return false;
    if (negative) {
        // For the long long minimum this is 2^63, which long long cannot hold, so a magnitude
        // equal to it returns min instead of being negated.
        unsigned long long const limit = 0ULL - static_cast<unsigned long long>(min);  // |min|
        out = overflow || magnitude >= limit ? min : -static_cast<long long>(magnitude);
    } else {
        out = overflow || magnitude > static_cast<unsigned long long>(max) ? max : static_cast<long long>(magnitude);
    }
    return true;
}

bool ScanUnsigned(wchar_t const* text, unsigned long long max, unsigned long long& out)
{
    bool negative, overflow;
    unsigned long long magnitude;
    if (!scanDecimal(text, negative, magnitude, overflow))
        return false;
    if (overflow || magnitude > max)
        out = max;
    else
        out = negative ? (0ULL - magnitude) & max : magnitude;
    return true;
}

bool ScanPointer(wchar_t const* text, void*& out)
{
    wchar_t const* p = text;
    while (isBlank(*p))
        ++p;
    // The prefix is skipped only when a hex digit follows it, so "0x" alone and "0xg" both read as
    // 0.
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && digitValue(p[2], 16) >= 0)
        p += 2;
    unsigned long long magnitude;
    bool overflow;
    if (!scanMagnitude(p, 16, magnitude, overflow))
        return false;
    out = reinterpret_cast<void*>(overflow ? std::numeric_limits<unsigned long long>::max() : magnitude);
    return true;
}

double ParseDouble(char const* text)
{
    // Under the C locale, strtod_l always takes '.' as the decimal point, whatever the process
    // locale is.
    return strtod_l(text, nullptr, cLocale());
}

double ParseDouble(wchar_t const* text)
{
    // Only ASCII characters can belong to a number; anything else ends it.
    std::string narrow;
    for (wchar_t const* p = text; *p; ++p)
        narrow.push_back(*p > 0 && *p < 0x80 ? static_cast<char>(*p) : '\x7f');
    return ParseDouble(narrow.c_str());
}

int DoubleToInt32(double value)
{
    return truncateSaturating<int>(value);
}

unsigned int DoubleToUInt32(double value)
{
    return truncateSaturating<unsigned int>(value);
}

long long DoubleToInt64(double value)
{
    return truncateSaturating<long long>(value);
}

unsigned long long DoubleToUInt64(double value)
{
    return truncateSaturating<unsigned long long>(value);
}

} // namespace NumberText
} // namespace KivLegacy
