/*
 * Table-driven tests of NumberText: doubles to fixed-width integers, text to integers and doubles,
 * and doubles and pointers to text. Each row gives one input with the expected result for every
 * target, and SCOPED_TRACE tags failures with that input.
 */
#include "legacy/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KivLegacy;

namespace {

// Conversions truncate toward zero and clamp to the target's range, and NaN becomes 0. For
// example, 2147483648.0 gives 2147483647 as i32 but stays 2147483648 as u32, and every negative
// input gives 0 for the unsigned targets.
TEST(NumberText, DoubleToIntegerTruncatesAndSaturatesAtTheBounds)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // Every column is long long or unsigned long long, so one row holds all four expected values
    // without narrowing.
    struct Case {
        double value;
        long long i32;
        unsigned long long u32;
        long long i64;
        unsigned long long u64;
    } const cases[] = {
        {-0.9, 0, 0, 0, 0},
        {2147483647.9, 2147483647, 2147483647, 2147483647, 2147483647},
        {2147483648.0, 2147483647, 2147483648, 2147483648, 2147483648},
        {-2147483648.9, -2147483648LL, 0, -2147483648LL, 0},
        {-2147483649.0, -2147483648LL, 0, -2147483649LL, 0},
        {4294967295.5, 2147483647, 4294967295, 4294967295, 4294967295},
        {4294967296.0, 2147483647, 4294967295, 4294967296, 4294967296},
        {9223372036854775808.0, 2147483647, 4294967295, 9223372036854775807LL, 9223372036854775808ULL},
        {-9223372036854775808.0, -2147483648LL, 0, std::numeric_limits<long long>::min(), 0},
        {18446744073709551616.0, 2147483647, 4294967295, 9223372036854775807LL, 18446744073709551615ULL},
        {inf, 2147483647, 4294967295, 9223372036854775807LL, 18446744073709551615ULL},
        {-inf, -2147483648LL, 0, std::numeric_limits<long long>::min(), 0},
        {nan, 0, 0, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(NumberText::DoubleToInt32(c.value), c.i32);
        EXPECT_EQ(NumberText::DoubleToUInt32(c.value), c.u32);
        EXPECT_EQ(NumberText::DoubleToInt64(c.value), c.i64);
        EXPECT_EQ(NumberText::DoubleToUInt64(c.value), c.u64);
    }
}

// Scanning skips leading whitespace, takes an optional sign and stops at the first non-digit. Text
// that has no ASCII digit after the blanks and sign fails. Values that are too large clamp to the
// bounds, while -5 scanned as unsigned yields 4294967291, that is 2^32 - 5.
TEST(NumberText, ScanningIntegers)
{
    struct Case {
        wchar_t const* text;
        bool scanned;
        long long i64;
        unsigned long long u32;
    } const cases[] = {
        {L"42", true, 42, 42},
        {L" \t\n+7x", true, 7, 7},
        {L"-0", true, 0, 0},
        {L"-5", true, -5, 4294967291ULL},
        {L"9223372036854775807", true, 9223372036854775807LL, 4294967295ULL},
        {L"9223372036854775808", true, 9223372036854775807LL, 4294967295ULL},
        {L"-9223372036854775808", true, std::numeric_limits<long long>::min(), 4294967295ULL},
        {L"123456789012345678901234567890", true, 9223372036854775807LL, 4294967295ULL},
        {L"", false, 0, 0},
        {L"-", false, 0, 0},
        {L"x1", false, 0, 0},
        {L"\u0661", false, 0, 0},  // a non-ASCII digit is no digit
    };
    for (auto const& c : cases) {
        // PrintToString shows the wide text escaped in the trace.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        // The sentinel 99 shows that a failed scan leaves its output unchanged.
        long long i64 = 99;
        unsigned long long u32 = 99;
        EXPECT_EQ(NumberText::ScanSigned(c.text, std::numeric_limits<long long>::min(),
                                         std::numeric_limits<long long>::max(), i64),
                  c.scanned);
        // Passing 4294967295 as the limit caps the unsigned result at 32 bits, although the output
        // is unsigned long long.
        EXPECT_EQ(NumberText::ScanUnsigned(c.text, 4294967295ULL, u32), c.scanned);
        EXPECT_EQ(i64, c.scanned ? c.i64 : 99);
        EXPECT_EQ(u32, c.scanned ? c.u32 : 99);
    }
}

// FormatFixed15 always writes 15 decimals, so the largest double gives 309 integer digits, a point
// and 15 decimals. FormatGeneral15 switches to an exponent for 1e20.
TEST(NumberText, DoublesAndPointers)
{
    EXPECT_EQ(NumberText::FormatFixed15(0.1), "0.100000000000000");
    EXPECT_EQ(NumberText::FormatFixed15(-0.0), "-0.000000000000000");
    EXPECT_EQ(NumberText::FormatFixed15(1e-20), "0.000000000000000");
    EXPECT_EQ(NumberText::FormatFixed15(std::numeric_limits<double>::max()).size(), 309u + 16u);
    EXPECT_EQ(NumberText::FormatFixed15(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(NumberText::FormatFixed15(-std::numeric_limits<double>::quiet_NaN()), "-nan");
    EXPECT_EQ(NumberText::FormatGeneral15(0.1), "0.1");
    EXPECT_EQ(NumberText::FormatGeneral15(-2.5e-3), "-0.0025");
    EXPECT_EQ(NumberText::FormatGeneral15(1e20), "1e+20");
    // ParseDouble skips leading blanks, ignores trailing text and accepts hex. It returns 0 when
    // the text does not start with a number and infinity on overflow.
    EXPECT_EQ(NumberText::ParseDouble(L"  -1.5e2 rest"), -150.0);
    EXPECT_EQ(NumberText::ParseDouble(L"0x10"), 16.0);
    EXPECT_EQ(NumberText::ParseDouble(L"\u00e91"), 0.0);
    EXPECT_TRUE(std::isinf(NumberText::ParseDouble(L"1e999")));
    EXPECT_TRUE(std::isnan(NumberText::ParseDouble(L"nan")));

    void* p = nullptr;
    EXPECT_TRUE(NumberText::ScanPointer(L" 0x7fA0", p));
    EXPECT_EQ(p, reinterpret_cast<void*>(0x7fa0));
    EXPECT_TRUE(NumberText::ScanPointer(L"ff", p));
    EXPECT_EQ(p, reinterpret_cast<void*>(0xff));
    // ScanPointer reads hex with or without 0x in either letter case, but it rejects "(nil)",
    // which is the text FormatPointer writes for null.
    EXPECT_FALSE(NumberText::ScanPointer(L"(nil)", p));
    EXPECT_EQ(NumberText::FormatPointer(reinterpret_cast<void*>(0x7fa0)), "0x7fa0");
    EXPECT_EQ(NumberText::FormatPointer(nullptr), "(nil)");
}

} // namespace
