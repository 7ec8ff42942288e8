/*
 * Checks two blob-table parsers: parseNamed maps a name to one byte block, and parsePerFrame maps
 * a name to blocks by frame number. Blobs come from the support builders or are built by hand from
 * le32 words and name16 names, so a case can cut, oversize or repeat fields. A damaged entry is
 * dropped, while the entries read before it stay.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/KivBlobBytes.h"
#include "support/TiffBytes.h"
#include "tiff/TifKivBlobs.h"

namespace {

using namespace Kiv::TifKivBlobs;
using Qv3Test::le32;

std::string text(const Kiv::ByteVector& v)
{
    return std::string(v.begin(), v.end());
}

Named named(const std::string& blob)
{
    return parseNamed(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
}

PerFrame perFrame(const std::string& blob)
{
    return parsePerFrame(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
}

// A name of L UTF-16 units.
std::string name16(const std::string& n)
{
    // A 32-bit little-endian count of units, then each character as its byte plus a zero high
    // byte, so "a" takes 6 bytes.
    std::string out = le32(static_cast<std::uint32_t>(n.size()));
    for (char c : n)
        out += std::string{c, '\0'};
    return out;
}

TEST(TifKivBlobs, namedBlocksByName)
{
    const Named got = named(Qv3Test::kivNamedBlob({{"AcqTimesCache", "12345678"}, {"Empty", ""}, {"x", "abc"}}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(text(got.at("AcqTimesCache")), "12345678");
    EXPECT_TRUE(got.at("Empty").empty());
    EXPECT_EQ(text(got.at("x")), "abc");

    // Names keep the low byte of each UTF-16 unit.
    std::string blob = le32(1) + le32(2) + std::string("A\x01" "B\x02", 4) + le32(1) + le32(20) + "z";
    // Count 1, a name of 2 units whose high bytes are 1 and 2, size 1 and offset 20. Offsets count
    // from the blob's start, and the 20 header bytes put "z" at offset 20.
    EXPECT_EQ(text(named(blob).at("AB")), "z");
}

TEST(TifKivBlobs, blocksPerFrame)
{
    const PerFrame got = perFrame(Qv3Test::kivFrameBlob(
        {{"MetadataTiffV1_0", {{0, "zero"}, {2, "two"}}}, {"Custom", {{1, "one"}, {1, "again"}}}}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got.at("MetadataTiffV1_0").at(0)), "zero");
    EXPECT_EQ(text(got.at("MetadataTiffV1_0").at(2)), "two");
    EXPECT_EQ(got.at("MetadataTiffV1_0").count(1), 0u);
    EXPECT_EQ(text(got.at("Custom").at(1)), "one") << "the first item of a frame counts";
}

TEST(TifKivBlobs, damagedNamedTables)
{
    struct Case
    {
        const char* name;
        std::string blob;
        std::map<std::string, std::string> expected;
    };
    // Each entry is a name, a 32-bit size and a 32-bit offset. In "huge count", 18 bytes hold one
    // entry whose block is bytes 0-1, so the count is not trusted beyond the data. In "block past
    // the end" the blob is 32 bytes and a's block runs to 38, so only a is dropped; b reads byte
    // 0, the low byte of the count 2.
    const Case cases[] = {
        {"empty", "", {}},
        {"count cut short", std::string("\x01\x00", 2), {}},
        {"huge count, one entry", le32(0xFFFFFFFFu) + name16("a") + le32(2) + le32(0), {{"a", std::string("\xFF\xFF", 2)}}},
        {"huge name length", le32(1) + le32(0x7FFFFFFFu) + "ab", {}},
        {"name cut short", le32(1) + le32(3) + std::string("a\0b", 3), {}},
        {"size and offset cut", le32(1) + name16("a") + le32(1), {}},
        {"block past the end", le32(2) + name16("a") + le32(8) + le32(30) + name16("b") + le32(1) + le32(0),
         {{"b", std::string("\x02", 1)}}},
        {"offset + size wrapping", le32(1) + name16("a") + le32(0xFFFFFFFFu) + le32(2), {}},
        {"duplicate name: the first counts", le32(2) + name16("a") + le32(1) + le32(0) + name16("a") + le32(1) + le32(4),
         {{"a", std::string("\x02", 1)}}},
        {"second entry cut keeps the first", le32(2) + name16("a") + le32(1) + le32(0) + name16("b"),
         {{"a", std::string("\x02", 1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Named got = named(c.blob);
        std::map<std::string, std::string> asText;
        for (const auto& [k, v] : got)
            asText[k] = text(v);
        EXPECT_EQ(asText, c.expected);
    }
}

TEST(TifKivBlobs, damagedFrameTables)
{
    struct Case
    {
        const char* name;
        std::string blob;
        std::map<std::string, std::map<std::uint32_t, std::string>> expected;
    };
    // Each entry is a name and a 32-bit item count, then per item a frame number, size and offset.
    // "Item past the end" is 38 bytes: frame 0's 4 bytes at 36 are dropped, while frame 1's
    // zero-size item stays as an empty block.
    const Case cases[] = {
        {"huge item count", le32(1) + name16("a") + le32(0xFFFFFFFFu) + le32(7) + le32(1) + le32(0),
         {{"a", {{7, std::string("\x01", 1)}}}}},
        {"item past the end", le32(1) + name16("a") + le32(2) + le32(0) + le32(4) + le32(36) + le32(1) + le32(0) + le32(0),
         {{"a", {{1, ""}}}}},
        {"duplicate name", le32(2) + name16("a") + le32(1) + le32(0) + le32(1) + le32(0) + name16("a") + le32(1) +
                               le32(5) + le32(1) + le32(0),
         {{"a", {{0, std::string("\x02", 1)}}}}},
        {"entry cut after its name", le32(2) + name16("a") + le32(0) + name16("b"), {{"a", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PerFrame got = perFrame(c.blob);
        std::map<std::string, std::map<std::uint32_t, std::string>> asText;
        for (const auto& [k, frames] : got)
            for (const auto& [f, v] : frames)
                asText[k][f] = text(v);
        // Names with an empty frame map would be missing from asText; adding them lets the
        // cut-after-name case expect a with no frames.
        for (const auto& [k, frames] : got)
            if (frames.empty())
                asText[k];
        EXPECT_EQ(asText, c.expected);
    }
}

} // namespace
