/*
 * Tests unpackLine, which expands a row of packed samples (1, 2, 4, 6 and 8 bits to bytes, 10, 12
 * and 14 bits to native 16-bit values, 24 bits to four bytes), optionally widening each value;
 * packedRowBytes; and the ColorRows helpers that turn RGB samples, palette indexes and 32-bit
 * raster pixels into blue-green-red bytes. unpackLine takes the destination and its stride, the
 * source and its stride, the row number, bits per sample, sample count, the widen flag and an
 * optional message callback.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/ColorRows.h"
#include "io/UnpackLine.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<std::uint16_t> as16(const Bytes& b)
{
    // Reinterprets byte pairs as native-endian 16-bit values; an odd last byte is dropped.
    std::vector<std::uint16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

// Source bytes are copied into a heap block of exactly their size, so that
// AddressSanitizer sees any load past the packed row.
struct ExactRow
{
    explicit ExactRow(const Bytes& bytes) : data(new unsigned char[bytes.size()]), size(bytes.size())
    {
        std::memcpy(data.get(), bytes.data(), size);
    }
    std::unique_ptr<unsigned char[]> data;
    std::size_t size;
};

struct NarrowCase
{
    int bits;
    int count;
    bool scale;
    Bytes src;
    Bytes expected;
};

TEST(UnpackLine, narrowSamplesUnpackMostSignificantBitFirst)
{
    // Unwidened, each sample is its raw value. Widened, a 1-bit sample becomes 0 or 0xFF, and a
    // wider one moves to the top of the byte with its low bits set: 4-bit 0x1 becomes 0x1F, 6-bit
    // 1 becomes 0x07.
    const NarrowCase cases[] = {
        {1, 10, false, {0xA5, 0x80}, {0xFF, 0, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0xFF, 0}},
        {1, 3, true, {0x40}, {0, 0xFF, 0}},
        {2, 4, false, {0x1B}, {0, 1, 2, 3}},
        // Widening fills the low bits: 0 becomes 0x3F.
        {2, 4, true, {0x1B}, {0x3F, 0x7F, 0xBF, 0xFF}},
        {4, 2, false, {0x1F}, {0x01, 0x0F}},
        {4, 2, true, {0x1F}, {0x1F, 0xFF}},
        {4, 3, true, {0x0F, 0x80}, {0x0F, 0xFF, 0x8F}},
        // 6-bit samples straddle bytes: 000001 000010 000011 111111.
        {6, 4, false, {0x04, 0x20, 0xFF}, {1, 2, 3, 63}},
        {6, 4, true, {0x04, 0x20, 0xFF}, {0x07, 0x0B, 0x0F, 0xFF}},
        {8, 3, true, {9, 8, 7}, {9, 8, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.scale ? " scaled" : ""));
        ExactRow src(c.src);
        Bytes dst(c.expected.size(), 0xEE);
        // Rows and strides are 0, so the row at the start of each buffer is unpacked.
        Kiv::unpackLine(dst.data(), 0, src.data.get(), 0, 0, c.bits, c.count, c.scale, nullptr);
        EXPECT_EQ(dst, c.expected);
    }
}

TEST(UnpackLine, wideSamplesBecomeNativeSixteenBitValues)
{
    struct Case
    {
        int bits;
        bool scale;
        Bytes src;
        std::vector<std::uint16_t> expected;
    };
    // Widening to 16 bits shifts left by 16 minus the depth and sets the bits shifted in: 10-bit
    // 0x001 gives 0x0040 | 0x003F = 0x007F, and 14-bit 0x0001 gives 0x0007.
    const Case cases[] = {
        // 10 bits: 0x3FF, 0x001, 0x200, 0x155 = 1111111111 0000000001 1000000000 0101010101.
        {10, false, {0xFF, 0xC0, 0x18, 0x01, 0x55}, {0x3FF, 0x001, 0x200, 0x155}},
        {10, true, {0xFF, 0xC0, 0x18, 0x01, 0x55}, {0xFFFF, 0x007F, 0x803F, 0x557F}},
        {12, false, {0xFF, 0xF0, 0x01, 0xAB, 0xC0, 0x00}, {0xFFF, 0x001, 0xABC, 0x000}},
        {12, true, {0xFF, 0xF0, 0x01, 0xAB, 0xC0, 0x00}, {0xFFFF, 0x001F, 0xABCF, 0x000F}},
        // 14 bits: 0x3FFF then 0x0001.
        {14, false, {0xFF, 0xFC, 0x00, 0x10}, {0x3FFF, 0x0001}},
        {14, true, {0xFF, 0xFC, 0x00, 0x10}, {0xFFFF, 0x0007}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.scale ? " scaled" : ""));
        ExactRow src(c.src);
        Bytes dst(c.expected.size() * 2, 0xEE);
        Kiv::unpackLine(dst.data(), 0, src.data.get(), 0, 0, c.bits, static_cast<long long>(c.expected.size()),
                        c.scale, nullptr);
        EXPECT_EQ(as16(dst), c.expected);
    }
}

TEST(UnpackLine, tenBitRowOfOddLengthStaysInsideItsBytes)
{
    // Three 10-bit samples: 0x3FF, 0x000, 0x2AA = 30 bits in 4 bytes.
    ExactRow src(Bytes{0xFF, 0xC0, 0x0A, 0xA8});
    Bytes dst(6);
    // The fourth byte holds only 6 sample bits, and ExactRow makes a read of a fifth byte visible.
    Kiv::unpackLine(dst.data(), 0, src.data.get(), 0, 0, 10, 3, false, nullptr);
    EXPECT_EQ(as16(dst), (std::vector<std::uint16_t>{0x3FF, 0x000, 0x2AA}));
}

TEST(UnpackLine, twentyFourBitSamplesMoveIntoFourBytes)
{
    ExactRow src(Bytes{1, 2, 3, 4, 5, 6});
    Bytes plain(8), scaled(8);
    Kiv::unpackLine(plain.data(), 0, src.data.get(), 0, 0, 24, 2, false, nullptr);
    Kiv::unpackLine(scaled.data(), 0, src.data.get(), 0, 0, 24, 2, true, nullptr);
    // Unwidened, each 3-byte sample is stored after a zero byte; widened, it is stored first and
    // followed by 0xFF.
    EXPECT_EQ(plain, (Bytes{0, 1, 2, 3, 0, 4, 5, 6}));
    EXPECT_EQ(scaled, (Bytes{1, 2, 3, 0xFF, 4, 5, 6, 0xFF}));
}

TEST(UnpackLine, rowsAreAddressedByStride)
{
    // Row 1 of a source with 3-byte rows goes to row 1 of a destination with
    // 5-byte rows.
    const Bytes src = {0, 0, 0, 0xF0, 0x0F, 0};
    Bytes dst(10, 0xEE);
    // Row 1 starts at source byte 3 and destination byte 5; the 4-bit samples F, 0, 0, F become
    // 0x0F, 0, 0, 0x0F, and the rest of dst keeps its fill.
    Kiv::unpackLine(dst.data(), 5, src.data(), 3, 1, 4, 4, false, nullptr);
    EXPECT_EQ(dst, (Bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x0F, 0x00, 0x00, 0x0F, 0xEE}));
}

TEST(UnpackLine, unsupportedDepthsWriteNothing)
{
    struct Case
    {
        int bits;
        bool reported;
    };
    // Each listed depth up to 31 is reported once with a fixed message, while 33 and 64 are
    // expected to pass silently; in every case the destination is left untouched.
    const Case cases[] = {{0, true}, {3, true}, {5, true}, {7, true}, {9, true}, {11, true}, {13, true},
                          {15, true}, {17, true}, {23, true}, {25, true}, {31, true}, {33, false}, {64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits));
        const Bytes src(64, 0x55);
        Bytes dst(64, 0xEE);
        std::vector<std::string> messages;
        Kiv::unpackLine(dst.data(), 0, src.data(), 0, 0, c.bits, 4, false,
                        [&](const std::string& m) { messages.push_back(m); });
        EXPECT_EQ(dst, Bytes(64, 0xEE));
        if (c.reported)
            EXPECT_EQ(messages, std::vector<std::string>{"unexpected bits per sample"});
        else
            EXPECT_TRUE(messages.empty());
        // Without a callback nothing is reported, and nothing breaks.
        Kiv::unpackLine(dst.data(), 0, src.data(), 0, 0, c.bits, 4, false, nullptr);
        EXPECT_EQ(dst, Bytes(64, 0xEE));
    }
}

TEST(UnpackLine, packedRowBytesRoundsUpAndRefusesOverflow)
{
    // Bits are counted as samples times depth and rounded up to whole bytes: 3 × 10 = 30 bits
    // needs 4 bytes, 10 × 1 = 10 bits needs 2. A product that overflows, as 2^62 × 16 does, or a
    // negative first argument gives -1.
    EXPECT_EQ(Kiv::packedRowBytes(3, 10), 4);
    EXPECT_EQ(Kiv::packedRowBytes(10, 1), 2);
    EXPECT_EQ(Kiv::packedRowBytes(0, 12), 0);
    EXPECT_EQ(Kiv::packedRowBytes(1LL << 62, 16), -1);
    EXPECT_EQ(Kiv::packedRowBytes(-1, 8), -1);
}

TEST(ColorRows, rgbSamplesBecomeBlueGreenRedSkippingExtraSamples)
{
    // Two pixels of 4 samples (red, green, blue, alpha).
    const Bytes rgba = {10, 20, 30, 255, 40, 50, 60, 128};
    Bytes out(6);
    // reverseRgb(source, samples per pixel, bytes per sample, destination, pixels) writes the
    // first three samples of each pixel in reverse order and skips the rest, so alpha 255 and 128
    // are dropped.
    Kiv::ColorRows::reverseRgb(rgba.data(), 4, 1, out.data(), 2);
    EXPECT_EQ(out, (Bytes{30, 20, 10, 60, 50, 40}));

    const std::uint16_t wide[5] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A};
    std::uint16_t wideOut[3];
    // With 2-byte samples and 5 samples per pixel, only the first three 16-bit values are
    // reversed.
    Kiv::ColorRows::reverseRgb(wide, 5, 2, wideOut, 1);
    EXPECT_EQ(wideOut[0], 0x0506);
    EXPECT_EQ(wideOut[1], 0x0304);
    EXPECT_EQ(wideOut[2], 0x0102);
}

TEST(ColorRows, rgbRowsOfEveryLengthStayInsideTheirRows)
{
    // Rows of every length up to a few dozen pixels take every way through
    // the row (whole steps of several pixels, single steps, the pixels that
    // remain): each source row is allocated to its exact size, and the
    // destination has guard bytes after its row.
    for (long long sampleBytes : {1, 2, 4}) {
        for (long long step : {3, 4}) {
            for (long long pixels = 0; pixels <= 40; ++pixels) {
                SCOPED_TRACE(testing::Message() << sampleBytes << "-byte samples, step " << step << ", " << pixels);
                Bytes src(static_cast<std::size_t>(pixels * step * sampleBytes));
                for (std::size_t i = 0; i < src.size(); ++i)
                    src[i] = static_cast<unsigned char>(i * 7 + 1);
                const std::size_t rowBytes = static_cast<std::size_t>(pixels * 3 * sampleBytes);
                Bytes expected(rowBytes + 16, 0xEE);
                for (long long p = 0; p < pixels; ++p)
                    for (long long k = 0; k < 3; ++k)
                        std::memcpy(&expected[static_cast<std::size_t>((p * 3 + k) * sampleBytes)],
                                    &src[static_cast<std::size_t>((p * step + 2 - k) * sampleBytes)],
                                    static_cast<std::size_t>(sampleBytes));
                Bytes out(rowBytes + 16, 0xEE);
                // Output sample k of each pixel must be source sample 2 - k, and the whole of out,
                // guard bytes included, must match.
                Kiv::ColorRows::reverseRgb(src.data(), step, sampleBytes, out.data(), pixels);
                EXPECT_EQ(out, expected);
            }
        }
    }
}

TEST(ColorRows, paletteLookUpByDepth)
{
    // Entry k = (blue, green, red) = (k, 16 + k, 32 + k) for 16 entries.
    Bytes table(16 * 3);
    for (int k = 0; k < 16; ++k) {
        table[3 * k] = static_cast<unsigned char>(k);
        table[3 * k + 1] = static_cast<unsigned char>(16 + k);
        table[3 * k + 2] = static_cast<unsigned char>(32 + k);
    }
    Bytes out(9, 0xEE);
    // Indexes are read most significant bits first: 0x1B holds the 2-bit indexes 0, 1, 2 and an
    // unused 3, and 0xF1 holds the 4-bit indexes 15 and 1. Each index selects three table bytes,
    // and -1 in the eighth argument writes all three per pixel.
    ASSERT_TRUE(Kiv::ColorRows::lookUpPalette(Bytes{0x1B}.data(), 2, 3, 1, table.data(), 16, 1, -1, out.data()));
    EXPECT_EQ(out, (Bytes{0, 16, 32, 1, 17, 33, 2, 18, 34}));
    ASSERT_TRUE(Kiv::ColorRows::lookUpPalette(Bytes{0xF1}.data(), 4, 2, 1, table.data(), 16, 1, -1, out.data()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{15, 31, 47, 1, 17, 33}));

    // One component per pixel; an index beyond the table gives zeros.
    Bytes one(3, 0xEE);
    // With 2 in that position only component 2 of each entry is written, one byte per pixel: entry
    // 2 gives 34, entry 5 gives 37, and index 200 gives 0.
    ASSERT_TRUE(Kiv::ColorRows::lookUpPalette(Bytes{2, 200, 5}.data(), 8, 3, 1, table.data(), 16, 1, 2, one.data()));
    EXPECT_EQ(one, (Bytes{34, 0, 37}));

    // A 3-bit index depth is refused by returning false.
    EXPECT_FALSE(Kiv::ColorRows::lookUpPalette(Bytes{0}.data(), 3, 1, 1, table.data(), 16, 1, -1, out.data()));
}

TEST(ColorRows, paletteIndexesStepOverExtraSamples)
{
    // Entry k = (k, 16 + k, 32 + k); each pixel is its index and one alpha
    // sample, which must not be taken for an index.
    Bytes table(16 * 3);
    for (int k = 0; k < 16; ++k)
        for (int c = 0; c < 3; ++c)
            table[3 * k + c] = static_cast<unsigned char>(16 * c + k);
    const struct
    {
        const char* name;
        int bits;
        Bytes row;
    } cases[] = {
        {"8-bit", 8, Bytes{3, 0xFF, 9, 0x80, 14, 0x00}},
        {"4-bit", 4, Bytes{0x3F, 0x98, 0xE0}},
        {"2-bit", 2, Bytes{0xF7, 0x80}},
        {"16-bit", 16, Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes row = c.row;
        Bytes expected = {3, 19, 35, 9, 25, 41, 14, 30, 46};
        // The 2-bit row 0xF7 0x80 splits into 3, 3, 1, 3, 2, 0; every second sample is an index,
        // giving 3, 1, 2, hence the separate expected list.
        if (c.bits == 2)
            expected = {3, 19, 35, 1, 17, 33, 2, 18, 34};
        if (c.bits == 16) {
            // 16-bit indexes are native values, so the row is built with memcpy rather than
            // written as bytes.
            const std::uint16_t samples[6] = {3, 0xFFFF, 9, 0x8000, 14, 0};
            row.resize(sizeof samples);
            std::memcpy(row.data(), samples, sizeof samples);
        }
        Bytes out(9, 0xEE);
        // Samples per pixel is 2 here, so the alpha sample after each index is skipped.
        ASSERT_TRUE(Kiv::ColorRows::lookUpPalette(row.data(), c.bits, 3, 2, table.data(), 16, 1, -1, out.data()));
        EXPECT_EQ(out, expected);
    }
}

TEST(ColorRows, rgbaRasterPixelsLoseTheirAlpha)
{
    // Each 32-bit value is read with red in its low byte, then green and blue, and its top byte is
    // dropped: 0x80302010 becomes 0x30, 0x20, 0x10.
    const std::uint32_t raster[2] = {0x80302010u, 0xFF060504u};
    Bytes out(6);
    Kiv::ColorRows::rgbaToBgr(raster, 2, out.data());
    EXPECT_EQ(out, (Bytes{0x30, 0x20, 0x10, 0x06, 0x05, 0x04}));
}

} // namespace
