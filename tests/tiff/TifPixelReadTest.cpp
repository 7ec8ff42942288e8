/*
 * Tests that TIFF pixel reading puts samples into memory in the packed order the readers promise.
 * The helpers describe small images as TiffImage values whose pixels are raw byte strings,
 * Qv3Test::makeTiff turns them into TIFF bytes, and TifTest::readPacked or TifTest::Opened reads
 * them back through the pixel-data device. A table of cases covers depths, photometric modes,
 * planar layouts, strips, tiles and compression. Each case is read both leniently and strictly.
 * Further tests cover caller strides, single planes, layouts refused before reading, strip and
 * tile navigation, and the device's open-mode guards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Expect.h"
#include "support/TiffMaker.h"
#include "tiff/TifFileDevice.h"
#include "TifReading.h"

namespace {

using Qv3Test::TiffImage;
using TifTest::Bytes;

// Each int is narrowed to one char, so 255 gives the byte 0xFF.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// Copies the values' object bytes in host order, which matches how the reader hands back 16-bit,
// 32-bit and float samples in the expected strings.
template <typename T>
std::string native(std::initializer_list<T> values)
{
    std::string s(values.size() * sizeof(T), '\0');
    std::memcpy(&s[0], values.begin(), s.size());
    return s;
}

Bytes asBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Sets only size, depth and pixel bytes; every other TiffImage field keeps its default.
TiffImage grey(std::uint32_t w, std::uint32_t h, std::uint16_t bits, const std::string& pixels)
{
    TiffImage im;
    im.width = w;
    im.height = h;
    im.bitsPerSample = bits;
    im.pixels = pixels;
    return im;
}

// Always one row high; photometric 2 marks RGB, and samples counts above 3 add extra samples after
// red, green and blue.
TiffImage rgb(std::uint32_t w, std::uint16_t samples, std::uint16_t bits, const std::string& pixels)
{
    TiffImage im = grey(w, 1, bits, pixels);
    im.photometric = 2;
    im.samplesPerPixel = samples;
    return im;
}

// Colour map entry k: red (k << 8) | 0x11, green (255 - k) << 8, blue (k / 2) << 8
// for 8-bit maps; for deeper maps k, ~k and k / 2 as whole 16-bit values.
TiffImage palette(std::uint32_t w, std::uint16_t bits, const std::string& indexes)
{
    TiffImage im = grey(w, 1, bits, indexes);
    im.photometric = 3;
    // One entry per possible index, so 4 bits give 16 entries and 16 bits give 65536.
    const std::size_t n = std::size_t(1) << bits;
    for (std::size_t k = 0; k < n; ++k) {
        if (bits <= 8) {
            // The 0x11 low byte of red lets the 8-bit cases show that only each entry's high byte
            // reaches memory.
            im.red.push_back(static_cast<std::uint16_t>((k << 8) | 0x11));
            im.green.push_back(static_cast<std::uint16_t>((255 - k) << 8));
            im.blue.push_back(static_cast<std::uint16_t>((k / 2) << 8));
        } else {
            im.red.push_back(static_cast<std::uint16_t>(k));
            // Truncated to 16 bits, so k = 3 gives green 0xFFFC and blue 1.
            im.green.push_back(static_cast<std::uint16_t>(~k));
            im.blue.push_back(static_cast<std::uint16_t>(k / 2));
        }
    }
    return im;
}

// Blue, green, red bytes of 8-bit-map entry k.
std::string entry(int k)
{
    // For k = 255 this is {127, 0, 255}, the high bytes of the palette entry in reversed order.
    return bytes({k / 2, 255 - k, k});
}

// Rows of w samples v(x, y) = x * 7 + y * 13 (mod 256).
std::string pattern(std::uint32_t w, std::uint32_t h)
{
    // The value wraps by masking, so for example v(2, 1) = 14 + 13 = 27.
    std::string s;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            s += static_cast<char>((x * 7 + y * 13) & 0xFF);
    return s;
}

// 12-bit samples v(x, y) = x * 100 + y, packed, and the same as 16-bit values.
std::string packed12(std::uint32_t w, std::uint32_t h, std::string* unpacked)
{
    // Takes two samples per step, so w must be even. The first sample's top eight bits come first,
    // then its low nibble beside the second's top nibble, then the second's low byte. For x = 0, y
    // = 1, a = 1 and b = 101 give 0x00, 0x10, 0x65.
    std::string s;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; x += 2) {
            const std::uint16_t a = static_cast<std::uint16_t>(x * 100 + y);
            const std::uint16_t b = static_cast<std::uint16_t>((x + 1) * 100 + y);
            s += static_cast<char>(a >> 4);
            s += static_cast<char>(((a & 0xF) << 4) | (b >> 8));
            s += static_cast<char>(b & 0xFF);
            *unpacked += native<std::uint16_t>({a, b});
        }
    return s;
}

// One table row: a trace label, the image to write, and the exact bytes the packed read must give.
struct Case
{
    const char* name;
    TiffImage image;
    std::string expected;
};

std::vector<Case> layoutCases()
{
    std::vector<Case> cases;
    {
        // Five rows in strips of two give strips of 2, 2 and 1 rows. The same image is then pushed
        // again under compression codes 5 and 8.
        TiffImage im = grey(3, 5, 8, pattern(3, 5));
        im.rowsPerStrip = 2;
        cases.push_back({"8-bit grey in strips of 2 rows, the last one short", im, pattern(3, 5)});
        im.compression = 5;
        cases.push_back({"the same LZW-compressed", im, pattern(3, 5)});
        im.compression = 8;
        cases.push_back({"the same deflated", im, pattern(3, 5)});
    }
    // Bits are taken high first, and the row ends mid-byte. 0xA5 gives 1,0,1,0,0,1,0,1 and the top
    // two bits of 0x80 give 1,0.
    cases.push_back({"1-bit samples become 0x00 and 0xFF", grey(10, 1, 1, bytes({0xA5, 0x80})),
                     bytes({0xFF, 0, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0xFF, 0})});
    // Narrow samples are shifted to the top and filled with ones. The 2-bit values 0 to 3 become
    // 0x3F to 0xFF, and the 4-bit values 1 and 15 become 0x1F and 0xFF.
    cases.push_back({"2-bit samples are widened", grey(4, 1, 2, bytes({0x1B})), bytes({0x3F, 0x7F, 0xBF, 0xFF})});
    cases.push_back({"4-bit min-is-black", grey(2, 1, 4, bytes({0x1F})), bytes({0x1F, 0xFF})});
    {
        TiffImage im = grey(2, 1, 4, bytes({0x1F}));
        im.photometric = 0;
        // The values 1 and 15 invert to 14 and 0 and then widen to 0xEF and 0x0F.
        cases.push_back({"4-bit min-is-white is inverted before widening", im, bytes({0xEF, 0x0F})});
        im = grey(3, 1, 8, bytes({0, 255, 16}));
        im.photometric = 0;
        cases.push_back({"8-bit min-is-white", im, bytes({255, 0, 239})});
        im = grey(2, 1, 16, native<std::uint16_t>({0, 0x1234}));
        im.photometric = 0;
        // Inversion takes 0xFFFF minus the value: 0xFFFF - 0x1234 = 0xEDCB.
        cases.push_back({"16-bit min-is-white", im, native<std::uint16_t>({0xFFFF, 0xEDCB})});
    }
    {
        // Six bytes hold four 12-bit samples, 0xFFF, 0x001, 0xABC and 0x000. They are kept
        // unscaled in 16-bit slots.
        TiffImage im = grey(4, 1, 12, bytes({0xFF, 0xF0, 0x01, 0xAB, 0xC0, 0x00}));
        im.maxSampleValue = 4095;
        cases.push_back({"12-bit samples become 16-bit values 0 to 4095", im,
                         native<std::uint16_t>({0xFFF, 0x001, 0xABC, 0x000})});
    }
    cases.push_back({"16-bit", grey(2, 1, 16, native<std::uint16_t>({0x0102, 0xFFFE})),
                     native<std::uint16_t>({0x0102, 0xFFFE})});
    // Each three-byte sample gets a zero byte in front of it, making four bytes per sample.
    cases.push_back({"24-bit samples move up into 32 bits", grey(2, 1, 24, bytes({1, 2, 3, 4, 5, 6})),
                     bytes({0, 1, 2, 3, 0, 4, 5, 6})});
    cases.push_back({"32-bit", grey(2, 1, 32, native<std::uint32_t>({7, 0xFFFFFFFFu})),
                     native<std::uint32_t>({7, 0xFFFFFFFFu})});
    {
        TiffImage im = grey(2, 1, 32, native<float>({1.5f, -2.0f}));
        im.sampleFormat = 3;
        cases.push_back({"32-bit float", im, native<float>({1.5f, -2.0f})});
    }
    // The three samples of each pixel come out in reversed order.
    cases.push_back({"8-bit RGB becomes blue, green, red", rgb(2, 3, 8, bytes({10, 20, 30, 40, 50, 60})),
                     bytes({30, 20, 10, 60, 50, 40})});
    cases.push_back({"RGB with alpha drops the alpha", rgb(2, 4, 8, bytes({10, 20, 30, 255, 40, 50, 60, 0})),
                     bytes({30, 20, 10, 60, 50, 40})});
    cases.push_back({"RGB with two extra samples steps over both",
                     rgb(2, 5, 8, bytes({10, 20, 30, 1, 2, 40, 50, 60, 3, 4})), bytes({30, 20, 10, 60, 50, 40})});
    cases.push_back({"16-bit RGB", rgb(1, 3, 16, native<std::uint16_t>({0x0102, 0x0304, 0x0506})),
                     native<std::uint16_t>({0x0506, 0x0304, 0x0102})});
    // The bytes 0x12 and 0x30 hold the samples 1, 2 and 3 plus a padding nibble. They widen to
    // 0x1F, 0x2F and 0x3F, then reverse.
    cases.push_back({"4-bit RGB is unpacked, widened and reversed", rgb(1, 3, 4, bytes({0x12, 0x30})),
                     bytes({0x3F, 0x2F, 0x1F})});
    {
        // With planar configuration 2 the pixel string is whole planes: red {10, 40}, green {20,
        // 50}, blue {30, 60}.
        TiffImage im = rgb(2, 3, 8, bytes({10, 40, 20, 50, 30, 60}));
        im.planarConfig = 2;
        cases.push_back({"separate RGB planes are packed blue, green, red", im, bytes({30, 20, 10, 60, 50, 40})});
    }
    cases.push_back({"8-bit palette gives the entries' high bytes", palette(3, 8, bytes({0, 1, 255})),
                     entry(0) + entry(1) + entry(255)});
    // 0x1F and 0x70 unpack to the indexes 1, 15 and 7; the fourth nibble lies past the three-pixel
    // row.
    cases.push_back({"4-bit palette", palette(3, 4, bytes({0x1F, 0x70})), entry(1) + entry(15) + entry(7)});
    cases.push_back({"2-bit palette", palette(4, 2, bytes({0x1B})), entry(0) + entry(1) + entry(2) + entry(3)});
    cases.push_back({"16-bit palette gives 16-bit entries",
                     palette(2, 16, native<std::uint16_t>({3, 0xFFFF})),
                     native<std::uint16_t>({1, 0xFFFC, 3, 0x7FFF, 0x0000, 0xFFFF})});
    {
        TiffImage im = palette(3, 8, bytes({0, 1, 255}));
        im.planarConfig = 2;
        cases.push_back({"a separate-plane palette image packs like a contiguous one", im,
                         entry(0) + entry(1) + entry(255)});
    }
    {
        // The same two-sample image, first interleaved and then as planes {1, 3} and {2, 4}, must
        // come out identical.
        TiffImage im = grey(2, 1, 8, bytes({1, 2, 3, 4}));
        im.samplesPerPixel = 2;
        cases.push_back({"two contiguous grey samples", im, bytes({1, 2, 3, 4})});
        im.pixels = bytes({1, 3, 2, 4});
        im.planarConfig = 2;
        cases.push_back({"two separate grey planes are interleaved", im, bytes({1, 2, 3, 4})});
    }
    {
        // 20 by 18 over 16-pixel tiles gives two by two tiles, with the right and bottom tiles
        // only 4 columns and 2 rows inside the image.
        TiffImage im = grey(20, 18, 8, pattern(20, 18));
        im.tileWidth = 16;
        im.tileLength = 16;
        cases.push_back({"8-bit tiles with edge tiles", im, pattern(20, 18)});
        im.compression = 8;
        cases.push_back({"the same deflated", im, pattern(20, 18)});
    }
    {
        std::string unpacked;
        // Each 16-sample tile row is 24 packed bytes, and the expected string is the 16-bit
        // unpacking built alongside.
        TiffImage im = grey(32, 3, 12, packed12(32, 3, &unpacked));
        im.tileWidth = 16;
        im.tileLength = 16;
        cases.push_back({"12-bit tiles two tiles wide", im, unpacked});
    }
    return cases;
}

TEST(TifPixelRead, layoutsReadIntoMemoryOrder)
{
    // makeTiff runs once per case, and both read modes must give the same bytes.
    for (const Case& c : layoutCases()) {
        SCOPED_TRACE(c.name);
        const std::string file = Qv3Test::makeTiff(c.image);
        for (bool strict : {false, true}) {
            Bytes got;
            // An exception in either mode ends the whole test rather than just the case.
            ASSERT_NO_THROW(got = TifTest::readPacked(file, strict));
            EXPECT_EQ(got, asBytes(c.expected));
        }
    }
}

TEST(TifPixelRead, rowsLandAtTheCallersStride)
{
    // Decoding straight into the caller's rows is only right when they are as
    // long as the file's; a wider stride must leave the padding alone.
    TiffImage im = grey(3, 4, 16, native<std::uint16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Four rows in strips of three give strips of 3 and 1 rows. Stride 6 equals the packed row of
    // 3 by 2 bytes.
    im.rowsPerStrip = 3;
    const std::string file = Qv3Test::makeTiff(im);
    for (long long stride : {6LL, 7LL, 10LL}) {
        SCOPED_TRACE("stride " + std::to_string(stride));
        const Bytes got = TifTest::readPacked(file, true, stride);
        for (int y = 0; y < 4; ++y) {
            std::uint16_t row[3];
            // memcpy is used because an odd stride such as 7 leaves rows unaligned for uint16_t
            // access. Row y holds 3y+1 to 3y+3.
            std::memcpy(row, got.data() + y * stride, 6);
            EXPECT_EQ(row[0], 3 * y + 1);
            EXPECT_EQ(row[2], 3 * y + 3);
            for (long long pad = 6; pad < stride; ++pad)
                EXPECT_EQ(got[static_cast<std::size_t>(y * stride + pad)], 0xEE);
        }
    }
}

TEST(TifPixelRead, separatePlaneZeroIsTheRedPlane)
{
    TiffImage im = rgb(2, 3, 8, bytes({10, 40, 20, 50, 30, 60}));
    im.planarConfig = 2;
    // A separate-plane frame reports one component per pixel and one plane per sample.
    TifTest::Opened file(Qv3Test::makeTiff(im));
    auto data = file.frame(true);
    EXPECT_EQ(data->componentsPerPixel(), 1);
    EXPECT_EQ(data->planes(), 3);
    Bytes plane(2, 0xEE);
    data->setCurrentPlane(0);
    data->readCurrentPlane(plane.data(), 2);
    EXPECT_EQ(plane, (Bytes{10, 40}));
    data->setCurrentPlane(2);
    data->readCurrentPlane(plane.data(), 2);
    EXPECT_EQ(plane, (Bytes{30, 60}));
    // Setting an out-of-range plane does not throw; only the read that follows does.
    data->setCurrentPlane(3);
    EXPECT_THROW(data->readCurrentPlane(plane.data(), 2), std::out_of_range);
    data->setCurrentPlane(-1);
    EXPECT_THROW(data->readCurrentPlane(plane.data(), 2), std::out_of_range);
}

TEST(TifPixelRead, undecodableLayoutsAreRefusedBeforeAnyRead)
{
    // The device refuses these layouts when asked for a frame, before any
    // frame exists whose strict property could matter, naming the layout;
    // its documents stay readable. The format's own reads raise only when
    // strict, and leave zeros otherwise.
    struct Refused
    {
        const char* name;
        TiffImage image;
        const char* message;  // the format's, when strict
        const char* refusal;  // the device's
    };
    std::vector<Refused> cases;
    cases.push_back({"3-bit grey", grey(8, 1, 3, bytes({0x12, 0x34, 0x56})), "unexpected bits per sample",
                     "TifFileDevice: 3-bit samples are not supported"});
    {
        TiffImage im = grey(8, 1, 3, bytes({0x12, 0x34, 0x56}));
        im.photometric = 0;
        cases.push_back({"3-bit min-is-white", im, "unexpected bits per sample",
                         "TifFileDevice: 3-bit samples are not supported"});
    }
    cases.push_back({"3-bit RGB", rgb(8, 3, 3, std::string(9, '\x55')), "unexpected bits per sample",
                     "TifFileDevice: 3-bit samples are not supported"});
    cases.push_back({"RGB with two samples", rgb(4, 2, 8, std::string(8, '\x55')), "unexpected samples per pixel (RGB)",
                     "TifFileDevice: RGB images with 2 samples per pixel are not supported"});
    cases.push_back({"1-bit palette", palette(8, 1, bytes({0x5A})), "unexpected bits per sample (palette)",
                     "TifFileDevice: 1-bit palette images are not supported"});
    cases.push_back({"3-bit palette", palette(8, 3, bytes({1, 2, 3})), "unexpected bits per sample (palette)",
                     "TifFileDevice: 3-bit palette images are not supported"});
    {
        // Floats of 16 and 64 bits are converted; other widths are not.
        TiffImage im = grey(4, 1, 8, bytes({1, 2, 3, 4}));
        im.sampleFormat = 3;
        cases.push_back({"8-bit float", im, "unexpected bits per sample",
                         "TifFileDevice: 8-bit floating-point samples are not supported"});
    }
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Qv3Test::makeTiff(c.image);
        // The device opens and reports attributes and metadata for these files; only imageData
        // refuses them.
        Kiv::TifFileDevice device(file.size(), file.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        EXPECT_EQ(device.attributes().at("widthPx"), c.image.width);
        EXPECT_FALSE(device.metadata().is_null());
        EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, c.refusal);

        // The same bytes read through the format directly, with no device check in front.
        TifTest::Opened opened(file);
        auto lenient = opened.frame(false);
        const long long stride = lenient->packedLineSize(1);
        // The 0xEE prefill lets the zero comparison prove that the lenient read wrote zeros
        // everywhere.
        Bytes out(static_cast<std::size_t>(stride * lenient->height()), 0xEE);
        ASSERT_NO_THROW(lenient->packedImage(out.data(), stride));
        EXPECT_EQ(out, Bytes(out.size(), 0));
        auto strict = opened.frame(true);
        EXPECT_THROW_MSG(strict->packedImage(out.data(), stride), std::runtime_error, c.message);
    }

    // 64-bit integers have no in-memory width at all.
    TiffImage wide = grey(2, 1, 64, native<std::uint64_t>({1, 2}));
    // This width is refused only by the device, so there is no format-level read here.
    const std::string file = Qv3Test::makeTiff(wide);
    Kiv::TifFileDevice device(file.size(), file.data());
    ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    EXPECT_THROW_MSG(device.imageData(0), std::runtime_error,
                     "TifFileDevice: 64-bit integer samples are not supported");
}

TEST(TifPixelRead, stripsAndTilesAreReadOneAtATime)
{
    TiffImage striped = grey(4, 40, 8, pattern(4, 40));
    // 40 rows in strips of 16 give strips starting at rows 0, 16 and 32, the last one 8 rows long.
    striped.rowsPerStrip = 16;
    TifTest::Opened file(Qv3Test::makeTiff(striped));
    auto data = file.frame(true);
    long long rows = 0;
    ASSERT_TRUE(data->isStriped(&rows));
    EXPECT_EQ(rows, 16);
    EXPECT_FALSE(data->isTiled(nullptr, nullptr));
    // A row inside a strip selects the strip that holds it, reported by its first row, so 37 gives
    // 32.
    data->setCurrentStrip(37);
    EXPECT_EQ(data->currentStrip(), 32);
    Bytes strip(4 * 8, 0xEE);
    data->readCurrentStrip(strip.data(), 4);
    EXPECT_EQ(strip, asBytes(pattern(4, 40).substr(32 * 4)));
    EXPECT_THROW_MSG(data->currentTileX(), std::logic_error, "Illegal call");
    EXPECT_THROW_MSG(data->setCurrentTile(0, 0), std::logic_error, "Illegal call");
    EXPECT_THROW_MSG(data->readCurrentTile(strip.data(), 4), std::logic_error, "Illegal call");
    // Row 48 is past the 40-row image, and the read throws.
    data->setCurrentStrip(48);
    EXPECT_THROW(data->readCurrentStrip(strip.data(), 4), std::out_of_range);

    TiffImage tiled = grey(300, 20, 8, std::string(300 * 20, '\x07'));
    tiled.tileWidth = 256;
    tiled.tileLength = 256;
    TifTest::Opened tiledFile(Qv3Test::makeTiff(tiled));
    auto tiles = tiledFile.frame(true);
    // The position snaps to the origin of the tile that holds it, so (300, 5) gives (256, 0).
    tiles->setCurrentTile(300, 5);
    EXPECT_EQ(tiles->currentTileX(), 256);
    EXPECT_EQ(tiles->currentTileY(), 0);
    // The edge tile holds 44 columns and 20 rows of the image.
    Bytes tile(44 * 20, 0xEE);
    tiles->readCurrentTile(tile.data(), 44);
    EXPECT_EQ(tile, Bytes(44 * 20, 7));
    EXPECT_THROW_MSG(tiles->currentStrip(), std::logic_error, "Illegal call");
    EXPECT_THROW_MSG(tiles->readCurrentStrip(tile.data(), 44), std::logic_error, "Illegal call");
    // Column 512 lies beyond the 300-pixel width, so no tile holds it.
    tiles->setCurrentTile(512, 0);
    EXPECT_THROW(tiles->readCurrentTile(tile.data(), 44), std::out_of_range);
}

TEST(TifPixelRead, pixelDeviceGuards)
{
    TifTest::Opened file(Qv3Test::makeTiff(grey(2, 2, 8, bytes({1, 2, 3, 4}))));
    // Built directly rather than through TifTest::ImageData, so the open mode is set by hand.
    Kiv::TifFileDevice::ImageData data(file.format, 0);
    char buffer[4];
    // In Write mode every read is refused, and so are the rectangle calls in both directions.
    data.open(Kiv::IoImageDataDevice::Write);
    EXPECT_THROW_MSG(data.readCurrentPlane(buffer, 2), std::logic_error,
                     "TifFileDevice::ImageData::readCurrentPlane: not radible");
    EXPECT_THROW_MSG(data.readCurrentStrip(buffer, 2), std::logic_error,
                     "TifFileDevice::ImageData::readCurrentStrip: not radible");
    EXPECT_THROW_MSG(data.readCurrentTile(buffer, 2), std::logic_error,
                     "TifFileDevice::ImageData::readCurrentTile: not radible");
    EXPECT_THROW_MSG(data.readCurrentPlaneRect(buffer, 2, Kiv::Rectangle{}), std::logic_error,
                     "TifFileDevice::ImageData::readCurrentPlane: not implemented");
    EXPECT_THROW_MSG(data.writeCurrentPlaneRect(buffer, 2, Kiv::Rectangle{}), std::logic_error,
                     "TifFileDevice::ImageData::writeCurrentPlane: not implemented");
    EXPECT_EQ(data.memoryMappedPlane(), nullptr);
    EXPECT_EQ(data.lineAlignment(), 1);
    data.close();
    // Reopening for Read turns the refusals round: writes now throw, and a null destination is
    // rejected as an argument error.
    data.open(Kiv::IoImageDataDevice::Read);
    EXPECT_THROW_MSG(data.writeCurrentPlane(buffer, 2), std::logic_error,
                     "TifFileDevice::ImageData::writeCurrentPlane: not writable");
    EXPECT_THROW_MSG(data.writeCurrentStrip(buffer, 2), std::logic_error,
                     "TifFileDevice::ImageData::writeCurrentStrip: not writable");
    EXPECT_THROW_MSG(data.writeCurrentTile(buffer, 2), std::logic_error,
                     "TifFileDevice::ImageData::writeCurrentTile: not writable");
    EXPECT_THROW(data.readCurrentPlane(nullptr, 2), std::invalid_argument);

    // A frame past the file's one directory names nothing.
    Kiv::TifFileDevice::ImageData beyond(file.format, 1);
    beyond.open(Kiv::IoImageDataDevice::Read);
    EXPECT_THROW(beyond.readCurrentPlane(buffer, 2), std::out_of_range);
}

} // namespace
