/*
 * Tests a base64 coder that keeps its input and its output side by side. Encode fills the encoded
 * buffer and leaves the raw bytes readable through DecodedBuffer. DecodeA and DecodeW fill the
 * decoded buffer and leave the text readable through EncodedBuffer. The helpers below build a
 * std::string from each buffer using the length the accessor reports, so embedded zero bytes
 * survive the comparison. The cases cover padding, every byte value, a lenient decoder, reuse of
 * one coder, and feeding a coder its own buffers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/Base64Coder.h"

using KivLegacy::Base64Coder;
using KivLegacy::CQoStringA;

namespace {

std::string encoded(const Base64Coder& coder)
{
    unsigned int n = 0;
    const char* text = coder.EncodedBuffer(&n);
    return std::string(text, n);
}

std::string decoded(const Base64Coder& coder)
{
    unsigned long n = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&n);
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

std::string decodeA(const std::string& text)
{
    Base64Coder coder;
    // EXPECT is used instead of ASSERT because ASSERT can only return from void functions; a
    // failed decode still returns whatever the buffer holds.
    EXPECT_TRUE(coder.DecodeA(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size())));
    return decoded(coder);
}

} // namespace

TEST(Base64Coder, EncodesWithPadding)
{
    const struct Case {
        std::string bytes, text;
    } cases[] = {{"abc", "YWJj"},
                 {"ab", "YWI="},
                 {"a", "YQ=="},
                 {"", ""},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\x00\xFF\xFE\x80", 4), "AP/+gA=="}};
    Base64Coder reused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        Base64Coder coder;
        EXPECT_TRUE(coder.Encode(bytes, c.bytes.size()));
        EXPECT_EQ(encoded(coder), c.text);
        EXPECT_EQ(decoded(coder), c.bytes); // the input is kept
        // A null length pointer is accepted, and the text is followed by a zero at index
        // text.size().
        EXPECT_EQ(coder.EncodedBuffer(nullptr)[c.text.size()], '\0');
        // A reused coder's longer earlier result does not show through.
        EXPECT_TRUE(reused.Encode(reinterpret_cast<const unsigned char*>("0123456789"), 10));
        EXPECT_TRUE(reused.Encode(bytes, c.bytes.size()));
        EXPECT_EQ(reused.EncodedBuffer(nullptr)[c.text.size()], '\0');
        EXPECT_EQ(encoded(reused), c.text);
    }
}

TEST(Base64Coder, EncodeDecodeRoundTripOfAllByteValues)
{
    std::vector<unsigned char> bytes(5000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 256);
    for (std::size_t n : {1u, 2u, 3u, 4095u, 4096u, 5000u}) {
        SCOPED_TRACE(n);
        Base64Coder coder;
        ASSERT_TRUE(coder.Encode(bytes.data(), n));
        const std::string text = encoded(coder);
        // Four characters are produced per started group of three bytes: n = 4095 gives 5460, n =
        // 4096 gives 5464 with padding, and n = 5000 gives 6668.
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(decodeA(text), std::string(bytes.begin(), bytes.begin() + n));
    }
}

TEST(Base64Coder, DecoderIsLenient)
{
    const struct Case {
        std::string text, bytes;
    } cases[] = {
        {"YW Jj\r\n", "abc"},   // white space is dropped
        {"\tY\x0BW\x0CJ\x07j", "abc"},
        {"YWI=", "ab"},         {"YWI", "ab"},      {"QQ==", "A"},     {"QQ", "A"},
        {"QUI=", "AB"},         {"QUI", "AB"},      {"", ""},          {"Q", "@"},   // six bits and two zero bits
        {"YWJjYQ==", "abca"},   {"\xD9\xD7\xCA\xEA", "abc"}, // high bit ignored
        {"Y!Jj", std::string("\x63\xE2\x63", 3)},          // unknown characters count as '+'
    };
    // 'Q' is 16, the six bits 010000; followed by two zero bits that is 0x40, '@'. Unpadded groups
    // decode as if padded: "YWI" and "YWI=" both give "ab".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeA(c.text), c.bytes);
    }
}

TEST(Base64Coder, MisplacedPaddingStaysInsideTheBuffer)
{
    for (const std::string text : {"====", "=", "==", "A=", "A===", "=AAA====", "AB=C"}) {
        SCOPED_TRACE(text);
        Base64Coder coder;
        EXPECT_TRUE(coder.DecodeA(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size())));
        unsigned long n = 0;
        coder.DecodedBuffer(&n);
        // However the '=' characters are misplaced, the decoded length must not exceed the number
        // of input characters.
        EXPECT_LE(n, text.size());
    }
}

TEST(Base64Coder, WideAndStringInputs)
{
    Base64Coder coder;
    const wchar_t wide[] = {wchar_t(0x1259), L'W', L'J', L'j', L'\n', 0}; // low byte of the first is 'Y'
    EXPECT_TRUE(coder.DecodeW(wide));
    EXPECT_EQ(decoded(coder), "abc");
    EXPECT_EQ(encoded(coder), "YWJj");

    // Decoding again into the same coder replaces the earlier result, and the inner space is
    // skipped like other white space.
    EXPECT_TRUE(coder.DecodeA(CQoStringA("Zm9v YmFy")));
    EXPECT_EQ(decoded(coder), "foobar");
    // The decoded bytes are also followed by a zero, here at index 6.
    EXPECT_EQ(coder.DecodedBuffer(nullptr)[6], 0);
}

TEST(Base64Coder, ReencodingItsOwnResult)
{
    Base64Coder coder;
    ASSERT_TRUE(coder.DecodeA(reinterpret_cast<const unsigned char*>("YWJj"), 4));
    unsigned long n = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&n);
    // Encode reads from the coder's own decoded buffer, and DecodeA below reads from its own
    // encoded buffer, so each call must finish reading its source before it replaces the buffer
    // that source lies in.
    ASSERT_TRUE(coder.Encode(bytes, n));
    EXPECT_EQ(encoded(coder), "YWJj");
    unsigned int m = 0;
    const char* text = coder.EncodedBuffer(&m);
    ASSERT_TRUE(coder.DecodeA(reinterpret_cast<const unsigned char*>(text), m));
    EXPECT_EQ(decoded(coder), "abc");
}

TEST(Base64Coder, DecodeTableIsAConstant)
{
    // The table is usable in constant expressions. '=' and a character outside the alphabet get
    // two distinct marker values, and bit 7 is ignored, so 'a' | 0x80 maps to 26 like 'a'.
    static_assert(Base64Coder::m_DecodeTable['A'] == 0, "");
    static_assert(Base64Coder::m_DecodeTable['/'] == 63, "");
    static_assert(Base64Coder::m_DecodeTable['='] == 255, "");
    static_assert(Base64Coder::m_DecodeTable['!'] == 254, "");
    static_assert(Base64Coder::m_DecodeTable['a' | 0x80] == 26, "");
}
