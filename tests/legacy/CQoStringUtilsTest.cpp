/*
 * Checks the legacy text helpers: an ASCII-only case-insensitive wide comparison, UTF-8 encoding
 * and lenient decoding into string objects, number parsing from narrow and wide strings, and
 * bounded wide copying. Each test feeds fixed inputs and compares both the produced text or number
 * and the returned success flag.
 */
#include <gtest/gtest.h>

#include <string>

#include "legacy/CQoStringUtils.h"

using KivLegacy::CQoStringA;
using KivLegacy::CQoStringUtils;
using KivLegacy::CQoStringW;
using KivLegacy::kiv_wcsicmp;

TEST(CQoStringUtils, WcsicmpFoldsAsciiLetters)
{
    EXPECT_EQ(kiv_wcsicmp(L"Abc", L"aBC"), 0);
    EXPECT_EQ(kiv_wcsicmp(L"abc", L"abd"), -1);
    // The result is the difference of the first differing folded characters, with the terminator
    // counting as zero, so a shorter string gives minus the next character of the longer one.
    EXPECT_EQ(kiv_wcsicmp(L"ab", L"abc"), -int(L'c'));
    EXPECT_EQ(kiv_wcsicmp(L"abc", L"AB"), int(L'c'));
    EXPECT_EQ(kiv_wcsicmp(L"", L""), 0);
    EXPECT_NE(kiv_wcsicmp(L"\u00C9", L"\u00E9"), 0); // only ASCII folds
    // Letters fold to lower case: '[' is 91 and lies between 'Z' and 'a', so the expected 91 - 97
    // = -6 would instead be the positive 91 - 65 if 'a' folded up to 'A'.
    EXPECT_EQ(kiv_wcsicmp(L"[", L"a"), int(L'[') - int(L'a'));
}

TEST(CQoStringUtils, WtoUTF8EncodesEveryRange)
{
    const struct Case {
        std::wstring text;
        std::string bytes;
        bool ok;
    } cases[] = {
        {L"A", "A", true},
        {std::wstring(1, wchar_t(0xE9)), "\xC3\xA9", true},
        {std::wstring(1, wchar_t(0x20AC)), "\xE2\x82\xAC", true},
        {std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80", true},
        {std::wstring(1, wchar_t(0xD800)), "\xED\xA0\x80", true}, // surrogates are encoded
        {std::wstring(1, wchar_t(0x110000)), "!", false},
        {std::wstring{L'a', wchar_t(-5), L'b'}, "a!b", false},
        {L"", "", true},
    };
    // Values above 0x10FFFF and negative ones become '!' and make the call return false, but
    // encoding goes on past them, as the a!b case shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Starting from "old" shows that every case, even a failing or empty one, replaces the
        // target rather than appending to it.
        CQoStringA target("old");
        EXPECT_EQ(CQoStringUtils::WtoUTF8(c.text.c_str(), target), c.ok);
        EXPECT_EQ(std::string(target.GetString()), c.bytes);
    }
}

TEST(CQoStringUtils, UTF8toWDecodesLeniently)
{
    const struct Case {
        std::string bytes;
        std::wstring text;
        bool ok;
    } cases[] = {
        {"\xC3\xA9", std::wstring(1, wchar_t(0xE9)), true},
        {"\xA9", L"", false},
        {"\xC3\x41\xA9", std::wstring{L'A', wchar_t(0xE9)}, true}, // partial bits wait for the next byte
        {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), true},
        {"a\xFF" "b", L"ab", true},
        {"\xC0\x80z", L"z", true}, // overlong NUL appends nothing
        {"x\x80\x80y", L"xy", false},
    };
    // A stray continuation byte fails the call, while a 0xFF byte is dropped without failing;
    // bytes that complete nothing append nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        CQoStringW target(L"old");
        EXPECT_EQ(CQoStringUtils::UTF8toW(c.bytes.c_str(), target), c.ok);
        EXPECT_EQ(std::wstring(target.GetString()), c.text);
    }
    CQoStringW target(L"old");
    // UTF8toWn decodes at most the given number of bytes and stops earlier at the terminator; a
    // count of 0 yields an empty target with success.
    EXPECT_TRUE(CQoStringUtils::UTF8toWn("abcdef", target, 3));
    EXPECT_STREQ(target.GetString(), L"abc");
    EXPECT_TRUE(CQoStringUtils::UTF8toWn("abcdef", target, 0));
    EXPECT_STREQ(target.GetString(), L"");
    EXPECT_TRUE(CQoStringUtils::UTF8toWn("ab", target, 100));
    EXPECT_STREQ(target.GetString(), L"ab");
}

TEST(CQoStringUtils, ToNumber)
{
    int i = 99;
    unsigned int u = 99;
    // Narrow text without digits stores 0, while wide text without digits leaves the old 99; both
    // calls still report true.
    EXPECT_TRUE(CQoStringUtils::ToNumber(CQoStringA("x"), u));
    EXPECT_EQ(u, 0u);
    u = 99;
    EXPECT_TRUE(CQoStringUtils::ToNumber(CQoStringW(L"x"), u));
    EXPECT_EQ(u, 99u);
    EXPECT_TRUE(CQoStringUtils::ToNumber(CQoStringA(" -12"), i));
    EXPECT_EQ(i, -12);
    i = 0;
    EXPECT_TRUE(CQoStringUtils::ToNumber(CQoStringW(L" -12"), i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(CQoStringUtils::ToNumber(CQoStringW(L"42d"), u));
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(CQoStringUtils::ToNumber(CQoStringA("4294967297"), u)); // low 32 bits
    EXPECT_EQ(u, 1u);
}

TEST(CQoStringUtils, WStringCopyStopsAtCountOrNul)
{
    const wchar_t* src = L"abcdef";
    wchar_t dst[8];
    // The return value points just past the copied characters in the source and dst is always
    // terminated; with a shorter source it points at the source's terminator.
    EXPECT_EQ(CQoStringUtils::WStringCopy(dst, src, 3), src + 3);
    EXPECT_STREQ(dst, L"abc");
    EXPECT_EQ(CQoStringUtils::WStringCopy(dst, L"ab", 5)[0], L'\0');
    EXPECT_STREQ(dst, L"ab");
    EXPECT_EQ(CQoStringUtils::WStringCopy(dst, src, 0), src);
    EXPECT_STREQ(dst, L"");
    EXPECT_EQ(CQoStringUtils::GetWStringLen(src), 0);
}
