/*
 * Tests the StringConversions helpers between wide strings, UTF-8 and UTF-16: well-formed text of
 * every UTF-8 length, surrogate pairs and an embedded NUL round trip both ways, a byte order mark
 * passes through, and ill-formed input throws std::range_error with one of the two message texts
 * below.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "io/StringConversions.h"

using namespace Kiv::StringConversions;

namespace {

// Malformed UTF-8 input is expected to carry the from_bytes text; every other failure, including
// bad UTF-16 input to utf16_to_wstring, carries the to_bytes text.
const char* const kToBytes = "wstring_convert: to_bytes error";
const char* const kFromBytes = "wstring_convert: from_bytes error";

template <typename F>
std::string thrownMessage(F&& f)
{
    // Only range_error is caught, so any other exception escapes and fails the test; no exception
    // yields a marker that never matches either expected message.
    try {
        f();
    } catch (const std::range_error& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace

TEST(StringConversions, WellFormedTextRoundTripsThroughUtf8AndUtf16)
{
    struct Case {
        std::wstring wide;
        std::string utf8;
        std::u16string utf16;
    };
    // U+1F600 and U+10FFFF are one wide character but a surrogate pair in UTF-16; the last case
    // checks that a NUL does not end the string.
    const Case cases[] = {
        {L"", "", u""},
        {L"A", "A", u"A"},
        {L"\u00e9", "\xC3\xA9", u"\u00e9"},
        {L"\u20ac", "\xE2\x82\xAC", u"\u20ac"},
        {L"\U0001F600", "\xF0\x9F\x98\x80", {char16_t(0xD83D), char16_t(0xDE00)}},
        {L"\U0010FFFF", "\xF4\x8F\xBF\xBF", {char16_t(0xDBFF), char16_t(0xDFFF)}},
        {std::wstring(1, L'\0') + L"x", std::string(1, '\0') + "x", std::u16string(1, u'\0') + u"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(wstring_to_utf8(c.wide), c.utf8);
        EXPECT_EQ(utf8_to_wstring(c.utf8), c.wide);
        EXPECT_EQ(wstring_to_utf16(c.wide), c.utf16);
        EXPECT_EQ(utf16_to_wstring(c.utf16), c.wide);
    }
}

TEST(StringConversions, ByteOrderMarkIsKept)
{
    // EF BB BF decodes to U+FEFF and is not stripped.
    EXPECT_EQ(utf8_to_wstring("\xEF\xBB\xBF" "A"), std::wstring(L"\uFEFF" L"A"));
}

TEST(StringConversions, IllFormedUtf8ThrowsFromBytesError)
{
    const std::string cases[] = {
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong slash
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // cut off by the end
        "\x80",              // continuation without lead
        "\xFF",              // never valid
        "a\xC3" "b",         // wrong continuation byte
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(thrownMessage([&] { utf8_to_wstring(bytes); }), kFromBytes);
    }
}

TEST(StringConversions, UnconvertibleWideOrUtf16ThrowsToBytesError)
{
    const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
    const std::wstring tooLarge(1, static_cast<wchar_t>(0x110000));
    // A surrogate code point or a value above U+10FFFF cannot be encoded from a wide string.
    EXPECT_EQ(thrownMessage([&] { wstring_to_utf8(surrogate); }), kToBytes);
    EXPECT_EQ(thrownMessage([&] { wstring_to_utf16(surrogate); }), kToBytes);
    EXPECT_EQ(thrownMessage([&] { wstring_to_utf8(tooLarge); }), kToBytes);
    // In UTF-16 input a surrogate without its partner fails: a low one alone, a high one at the
    // end, and a high one followed by 'a'.
    EXPECT_EQ(thrownMessage([&] { utf16_to_wstring(std::u16string(1, char16_t(0xDC00))); }), kToBytes);
    EXPECT_EQ(thrownMessage([&] { utf16_to_wstring(std::u16string(1, char16_t(0xD83D))); }), kToBytes);
    EXPECT_EQ(thrownMessage([&] { utf16_to_wstring(std::u16string{char16_t(0xD83D), u'a'}); }), kToBytes);
}
