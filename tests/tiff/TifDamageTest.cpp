// Damaged files: every one opens and fails, or reads and fails, with an
// exception or a refusal, never a crash, a hang or a huge allocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include "support/Expect.h"
#include "support/KivBlobBytes.h"
#include "support/LimitedChild.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffMaker.h"
#include "tiff/TifFileDevice.h"
#include "TifReading.h"

namespace {

using Qv3Test::TiffBytes;

enum class Outcome {
    Reads,        // opens and reads the 0x11 pixels
    Refused,      // open returns false
    ReadFails,    // opens; reading throws in both modes
    StrictFails,  // opens; strict reading throws runtime_error, lenient leaves the destination
};

struct Case
{
    const char* name;
    std::string bytes;
    Outcome outcome;
    // What a failing read throws, by mode: the check that refused it.
    std::string lenientError = "";
    std::string strictError = "";
};

std::string greyWith(const std::function<void(TiffBytes&)>& change)
{
    TiffBytes t = TiffBytes::grey(16, 4, 8, std::string(64, '\x11'));
    change(t);
    return t.build();
}

// The device over the bytes hands out frame 0, or, when error is set,
// refuses it with std::runtime_error(error) before a caller sizes a buffer
// from it.
void expectFrameHandedOut(const std::string& bytes, const char* error)
{
    Kiv::TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    if (error)
        EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, error);
    else
        EXPECT_NE(device.imageData(0), nullptr);
}

std::vector<Case> cases()
{
    const std::string kShort = Kiv::TifPlaneReader::kShortDecode;
    const std::string kStripSize = "TifFileDevice: strip size out of range";
    const std::string kFileEnds = "TifFileDevice: the file ends within the frame";
    std::vector<Case> c;
    // libtiff recomputes the byte count of a lone uncompressed strip that
    // does not fit the file; the pixels are still there.
    c.push_back({"byte count shorter than the rows", greyWith([](TiffBytes& t) { t.longEntry(279, 40); }),
                 Outcome::Reads});
    c.push_back({"byte count past the end", greyWith([](TiffBytes& t) { t.longEntry(279, 1u << 30); }),
                 Outcome::Reads});
    c.push_back({"strip offset past the end", greyWith([](TiffBytes& t) { t.longEntry(273, 1u << 30); }),
                 Outcome::ReadFails, kShort, "TIFFReadEncodedStrip failed"});
    c.push_back({"PackBits strip that decodes to too few rows", greyWith([](TiffBytes& t) {
                     t.shortEntry(259, 32773);
                     t.longEntry(279, 2);  // one run of 12 bytes
                 }),
                 Outcome::ReadFails, kShort, "TIFFReadEncodedStrip failed"});
    c.push_back({"huge width", greyWith([](TiffBytes& t) { t.longEntry(256, 0xFFFFFFF0u); }), Outcome::ReadFails,
                 kStripSize, kStripSize});
    c.push_back({"huge width of a deflated strip", greyWith([](TiffBytes& t) {
                     t.longEntry(256, 0xFFFFFFF0u);
                     t.shortEntry(259, 8);
                 }),
                 Outcome::ReadFails, kStripSize, kStripSize});
    c.push_back({"huge width and height", greyWith([](TiffBytes& t) {
                     t.longEntry(256, 0x7FFFFFFFu);
                     t.longEntry(257, 0x7FFFFFFFu);
                 }),
                 Outcome::Refused});
    c.push_back({"zero width", greyWith([](TiffBytes& t) { t.longEntry(256, 0); }), Outcome::Refused});
    c.push_back({"directory offset past the end", "II*\0" + Qv3Test::le32(1u << 30), Outcome::Refused});
    c.push_back({"directory cut in half", greyWith([](TiffBytes&) {}).substr(0, 64 + 8 + 40), Outcome::Refused});
    {
        // Deflate data that is not deflate.
        std::string file = greyWith([](TiffBytes& t) { t.shortEntry(259, 8); });
        c.push_back({"undecodable deflate strip", file, Outcome::ReadFails, kShort, "TIFFReadEncodedStrip failed"});
    }
    {
        // A palette image whose colour map is too short is refused by libtiff.
        TiffBytes t = TiffBytes::grey(16, 4, 4, std::string(32, '\x12'));
        t.shortEntry(262, 3);
        t.shorts(320, std::vector<std::uint16_t>(6, 0));
        c.push_back({"4-bit palette with a short colour map", t.build(), Outcome::Refused});
    }
    {
        TiffBytes t;
        const std::uint32_t tile = t.add(std::string(64, '\x01'));
        t.longEntry(256, 64);
        t.longEntry(257, 64);
        t.shortEntry(258, 8);
        t.shortEntry(262, 1);
        t.longEntry(322, 0x40000000u);
        t.longEntry(323, 0x40000000u);
        t.longEntry(324, tile);
        t.longEntry(325, 64);
        c.push_back({"tiles larger than any buffer", t.build(), Outcome::ReadFails,
                     "TifFileDevice: tile larger than the image", "TifFileDevice: tile larger than the image"});
    }
    {
        // CMYK through the RGBA reader, with a strip the file ends before:
        // libtiff reads the whole strip and gets 8 bytes, which no mode
        // takes for a frame (read without stopping on errors, libtiff would
        // report a raster of zeros as a success).
        TiffBytes t = TiffBytes::grey(16, 4, 8, std::string(8, '\0'));
        t.shortEntry(262, 5);  // separated (CMYK)
        t.shortEntry(277, 4);
        t.longEntry(279, 8);
        c.push_back({"CMYK strip cut short", t.build(), Outcome::ReadFails, kFileEnds, kFileEnds});
    }
    return c;
}

TEST(TifDamage, damagedFilesFailCleanly)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Kiv::TifFileDevice device(c.bytes.size(), c.bytes.data());
        bool opened = false;
        try {
            opened = device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr);
        } catch (const std::runtime_error&) {
        }
        if (c.outcome == Outcome::Refused) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(device.openMode(), Kiv::IoDevice::NotOpen);
            continue;
        }
        ASSERT_TRUE(opened);
        for (bool strict : {false, true}) {
            SCOPED_TRACE(strict ? "strict" : "lenient");
            TifTest::Opened file(c.bytes);
            auto frame = file.frame(strict);
            // A small destination: whatever the file claims, reads must not
            // write more than one strip of 16 x 4 x 4 bytes into it.
            std::vector<unsigned char> out(16 * 4 * 4, 0xEE);
            const std::string& error = strict ? c.strictError : c.lenientError;
            if (frame->width() != 16) {
                EXPECT_EQ(Qv3Test::errorText([&] {
                              if (frame->isTiled(nullptr, nullptr))
                                  frame->readCurrentTile(out.data(), 64);
                              else
                                  frame->readCurrentStrip(out.data(), 64);
                          }),
                          error);
                continue;
            }
            const long long stride = frame->packedLineSize(1);
            if (c.outcome == Outcome::Reads) {
                frame->packedImage(out.data(), stride);
                EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 64),
                          std::vector<unsigned char>(64, 0x11));
            } else if (c.outcome == Outcome::ReadFails || strict) {
                EXPECT_EQ(Qv3Test::errorText([&] { frame->packedImage(out.data(), stride); }), error);
            } else {
                // Zeros where the frame goes, never what the buffer held.
                EXPECT_NO_THROW(frame->packedImage(out.data(), stride));
                std::vector<unsigned char> zeros(out.size(), 0xEE);
                std::fill_n(zeros.begin(), stride * frame->height(), 0);
                EXPECT_EQ(out, zeros);
            }
        }
    }
}

TEST(TifDamage, strictReadsNameTheLibtiffCallThatFailed)
{
    const std::string truncated = greyWith([](TiffBytes& t) {
        t.shortEntry(259, 8);
        t.longEntry(278, 2);
        t.longs(273, {8, 8 + 32});
        t.longs(279, {32, 32});
    });
    TifTest::Opened file(truncated);
    auto strict = file.frame(true);
    std::vector<unsigned char> out(64, 0xEE);
    EXPECT_THROW_MSG(strict->packedImage(out.data(), 16), std::runtime_error, "TIFFReadEncodedStrip failed");
    // Strips that decode straight into the rows are cleared first: failed,
    // they hold zeros, not what the rows held before.
    EXPECT_EQ(out, std::vector<unsigned char>(64, 0));
    out.assign(64, 0xEE);
    // Without the flag the short decode is still refused, before anything
    // reaches the destination.
    auto lenient = file.frame(false);
    EXPECT_THROW_MSG(lenient->packedImage(out.data(), 17), std::invalid_argument,
                     "TifFileDevice::BaseFormat::currentData got null src argument");
    EXPECT_EQ(out, std::vector<unsigned char>(64, 0xEE));
}

} // namespace

// An uncompressed frame whose samples alone take more bytes than the whole
// file cannot be there: the device refuses to hand out its pixel-data device
// before a caller sizes a buffer from it. A deflated one may decode to more
// than the file holds, but not to 400 MB from a few hundred bytes.
TEST(TifDamage, uncompressedFrameLargerThanTheFileIsRefused)
{
    struct Case
    {
        const char* name;
        std::uint32_t width;
        std::uint32_t length;
        std::uint16_t compression;
        bool refused;
        const char* error = "";
    };
    const Case cases[] = {
        {"fits", 16, 4, 1, false},
        {"20000 x 20000 uncompressed", 20000, 20000, 1, true, "TifFileDevice: image larger than the file"},
        {"20000 x 20000 deflated", 20000, 20000, 8, true,
         "TifFileDevice: image larger than its compressed data can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = greyWith([&](TiffBytes& t) {
            t.longEntry(256, c.width);
            t.longEntry(257, c.length);
            // Two strips, as listed (libtiff would cut one strip of
            // uncompressed rows into strips of a few KiB, which this small
            // file could not list).
            t.longEntry(278, (c.length + 1) / 2);
            t.longs(273, {8, 8});
            t.longs(279, {64, 64});
            t.shortEntry(259, c.compression);
        });
        expectFrameHandedOut(bytes, c.refused ? c.error : nullptr);
    }
}

// Tiles of a colour model libtiff converts to RGBA are decoded into a raster
// of 4 bytes per pixel, sized from the tile's stated geometry: a geometry
// the file cannot hold is refused before that raster is allocated. Here a
// CMYK image, 8 bits per ink, as large as its one tile.
TEST(TifDamage, rgbaTileRefusedBeforeItsRasterIsAllocated)
{
    struct Case
    {
        const char* name;
        std::uint16_t photometric;
        std::uint16_t compression;
        std::uint32_t tileSide;
        const char* strictError;  // null: reads
    };
    const Case cases[] = {
        {"a tile that fits", 5, 1, 16, nullptr},
        // 4096 x 4096 x 4 bytes stored as they are: 64 MiB in a small file.
        {"uncompressed tile larger than the file", 5, 1, 4096, "TifFileDevice: tile size out of range"},
        // Compressed, the stored bytes say nothing of the decoded size;
        // a raster of 1 GiB is more than any tile needs.
        {"deflated tile of 16384 x 16384 pixels", 5, 8, 16384, "TifFileDevice: tile size out of range"},
        // libtiff has no conversion for the colour model: its own refusal,
        // before a raster of 1 GiB is allocated.
        {"colour model libtiff cannot convert", 32000, 8, 16384, "TIFFReadRGBATile failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t;
        const std::uint32_t tile = t.add(std::string(16 * 16 * 4, '\0'));
        t.longEntry(256, c.tileSide);
        t.longEntry(257, c.tileSide);
        t.shorts(258, {8, 8, 8, 8});
        t.shortEntry(259, c.compression);
        t.shortEntry(262, c.photometric);
        t.shortEntry(277, 4);
        t.longEntry(322, c.tileSide);
        t.longEntry(323, c.tileSide);
        t.longEntry(324, tile);
        t.longEntry(325, 16 * 16 * 4);
        TifTest::Opened file(t.build());
        std::vector<unsigned char> out(16 * 16 * 3, 0xEE);
        if (!c.strictError) {
            file.frame(true)->packedImage(out.data(), 16 * 3);
            // No ink: white.
            EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0xFF));
            continue;
        }
        // Refused before the first row reaches the destination.
        EXPECT_THROW_MSG(file.frame(true)->readCurrentTile(out.data(), 16 * 3), std::runtime_error, c.strictError);
        EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0xEE));
    }
}

// A compressed frame can decode to more bytes than the file holds, but no
// more than its codec can expand them to: one that claims more is refused
// before a caller sizes a buffer from it. Each case claims a frame of
// `ratio` times the file's size (of `ratio` rows per file byte for CCITT,
// whose rows may cost one bit each), just inside or well beyond the codec's
// bound. A JPEG stream holds at most 10 components of at most 16 bits,
// one per stream when the planes are separate, and a WebP picture at most
// 4 samples a pixel, whatever the file claims.
TEST(TifDamage, frameBeyondWhatItsCodecCanExpandTheFileToIsRefused)
{
    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::uint16_t bits;
        long long ratio;
        const char* error;  // null: handed out
        std::uint16_t samples = 1;
        std::uint16_t planar = PLANARCONFIG_CONTIG;
    };
    const char* const larger = "TifFileDevice: image larger than its compressed data can hold";
    const Case cases[] = {
        {"uncompressed, as large as the file", 1, 8, 1, nullptr},
        {"uncompressed, twice the file", 1, 8, 2, "TifFileDevice: image larger than the file"},
        {"PackBits at 120 to one", 32773, 8, 120, nullptr},
        {"PackBits at 200 to one", 32773, 8, 200, larger},
        {"LZW at 6,000 to one", 5, 8, 6000, nullptr},
        {"LZW at 10,000 to one", 5, 8, 10000, larger},
        {"deflate at 2,000 to one", 8, 8, 2000, nullptr},
        {"deflate at 3,000 to one", 8, 8, 3000, larger},
        {"Adobe deflate at 3,000 to one", 32946, 8, 3000, larger},
        {"grey JPEG at 1,000 to one", 7, 8, 1000, nullptr},
        {"grey JPEG at 1,500 to one", 7, 8, 1500, larger},
        {"10-sample JPEG at 10,000 to one", 7, 8, 10000, nullptr, 10},
        {"11-sample JPEG", 7, 8, 11,
         "TifFileDevice: JPEG images with 11 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components",
         11},
        {"11-sample old-style JPEG", 6, 8, 11,
         "TifFileDevice: JPEG images with 11 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components",
         11},
        {"JPEG in 3 separate planes at 1,000 to one", 7, 8, 1000, nullptr, 3, PLANARCONFIG_SEPARATE},
        {"JPEG in 3 separate planes at 1,500 to one", 7, 8, 1500, larger, 3, PLANARCONFIG_SEPARATE},
        {"32-bit grey JPEG at 2,000 to one", 7, 32, 2000, nullptr},
        {"32-bit grey JPEG at 3,000 to one", 7, 32, 3000, larger},
        {"CCITT group 4, 15 rows per byte", 4, 1, 15, nullptr},
        {"CCITT group 4, 17 rows per byte", 4, 1, 17, larger},
        {"CCITT group 3, 17 rows per byte", 3, 1, 17, larger},
        {"CCITT RLE, 17 rows per byte", 2, 1, 17, larger},
        {"zstd at 60,000 to one", 50000, 8, 60000, nullptr},
        {"zstd at 70,000 to one", 50000, 8, 70000, larger},
        {"LZMA at 14,000 to one", 34925, 8, 14000, nullptr},
        {"LZMA at 15,000 to one", 34925, 8, 15000, larger},
        // No bound but the size of one WebP picture, 16,383 pixels a side:
        // the strip holds all rows, its width is the ratio.
        {"WebP at 16,000 to one", 50001, 8, 16000, nullptr},
        {"WebP strip 20,000 pixels wide", 50001, 8, 20000, larger},
        {"4-sample WebP at 16,000 to one", 50001, 8, 16000, nullptr, 4},
        {"5-sample WebP", 50001, 8, 5,
         "TifFileDevice: WebP images with 5 samples per pixel in one plane are not supported: "
         "a WebP picture holds RGB or RGBA pixels",
         5},
        // JBIG codes one bit plane, as CCITT fax does.
        {"3-sample JBIG", COMPRESSION_JBIG, 1, 3, "TifFileDevice: JBIG images with 3 samples per pixel are not supported",
         3},
        {"JBIG of 8-bit samples", COMPRESSION_JBIG, 8, 1, "TifFileDevice: JBIG images with 8-bit samples are not supported"},
        {"a compression libtiff has no decoder for", 34999, 8, 1,
         "TifFileDevice: no decoder for the image's compression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = [&](std::uint32_t width, std::uint32_t length) {
            // A WebP strip is a picture that states the strip's size.
            const std::string strip = c.compression == COMPRESSION_WEBP ? Qv3Test::webpHeader(width, length, 64)
                                                                        : std::string(64, '\x11');
            TiffBytes t = TiffBytes::samples(width, length, c.bits, c.samples, c.planar, strip);
            t.shortEntry(259, c.compression);
            return t.build();
        };
        // The geometry entries have a fixed size: the file's size does not
        // depend on what they say.
        const auto size = static_cast<std::uint32_t>(file(1, 1).size());
        const bool rows = c.bits == 1;
        const long long pixelBytes = c.samples * std::max(c.bits / 8, 1);
        const std::string bytes = rows ? file(1728, static_cast<std::uint32_t>(c.ratio * size))
                                       : file(static_cast<std::uint32_t>(c.ratio / pixelBytes), size);
        ASSERT_EQ(bytes.size(), size);
        expectFrameHandedOut(bytes, c.error);
    }
}

// Writers choose tile sizes without looking at the image, so a tile may
// reach well beyond a small image; one whose padding is more than a usual
// tile holds is damage, refused before any buffer is sized from it, both
// when the frame is handed out and when a tile is read.
TEST(TifDamage, tileFarBeyondTheImageIsRefused)
{
    struct Case
    {
        const char* name;
        std::uint32_t width, length;
        std::uint32_t tileWidth, tileLength;
        std::uint16_t bits, samples, photometric, compression;
        bool refused;
    };
    const Case cases[] = {
        {"tile inside the image", 64, 64, 32, 32, 8, 1, 1, 8, false},
        {"tile of the image rounded up to 16", 37, 23, 48, 32, 8, 1, 1, 8, false},
        {"256 x 256 tile over 37 x 23 pixels", 37, 23, 256, 256, 8, 1, 1, 8, false},
        {"2048 x 2048 RGB tile over 16 x 16 pixels", 16, 16, 2048, 2048, 8, 3, 2, 8, false},
        {"4096 x 4096 16-bit tile over 16 x 16 pixels", 16, 16, 4096, 4096, 16, 1, 1, 8, true},
        {"tile of 16,724,000 rows over 100", 130, 100, 32, 16724000, 16, 1, 1, 8, true},
        {"tile of a billion columns over 130", 130, 100, 1073741856, 1, 16, 1, 1, 8, true},
        // The RGBA raster is 4 bytes per pixel whatever the samples.
        {"YCbCr JPEG tile of 7,995,424 rows over 25", 65413, 25, 32, 7995424, 8, 3, 6, 7, true},
        {"CMYK tile of 2048 x 2048 over 16 x 16", 16, 16, 2048, 2048, 8, 4, 5, 8, false},
        {"CMYK tile of 2048 x 4096 over 16 x 16", 16, 16, 2048, 4096, 8, 4, 5, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t;
        const std::uint32_t tile = t.add(std::string(64, '\0'));
        t.longEntry(256, c.width);
        t.longEntry(257, c.length);
        t.shorts(258, std::vector<std::uint16_t>(c.samples, c.bits));
        t.shortEntry(259, c.compression);
        t.shortEntry(262, c.photometric);
        t.shortEntry(277, c.samples);
        t.longEntry(322, c.tileWidth);
        t.longEntry(323, c.tileLength);
        // One tile offset and byte count per tile across the image.
        const std::uint32_t tiles = static_cast<std::uint32_t>(((c.width + c.tileWidth - 1ull) / c.tileWidth) *
                                                               ((c.length + c.tileLength - 1ull) / c.tileLength));
        t.longs(324, std::vector<std::uint32_t>(tiles, tile));
        t.longs(325, std::vector<std::uint32_t>(tiles, 64));
        const std::string bytes = t.build();

        Kiv::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        TifTest::Opened file(bytes);
        std::vector<unsigned char> out(64 * 64 * 3, 0xEE);
        if (c.refused) {
            EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, "TifFileDevice: tile larger than the image");
            EXPECT_THROW_MSG(file.frame(false)->readCurrentTile(out.data(), 64 * 3), std::runtime_error,
                             "TifFileDevice: tile larger than the image");
        } else {
            EXPECT_NE(device.imageData(0), nullptr);
        }
    }
}

// Inputs the fuzzers found, small files of other tools' making damaged into
// claiming buffers of 1 to 3.6 GB: each is refused when its frame is handed
// out, before any buffer is sized from what it claims, by the first check
// it fails.
TEST(TifDamage, fuzzFindingsAreRefusedWhenTheirFrameIsHandedOut)
{
    const struct
    {
        const char* file;
        const char* error;
    } cases[] = {
        {"tiff/jpeg-ycbcr-tile-of-8-million-rows", "TifFileDevice: tile larger than the image"},
        // Its samples are of 15 bits, refused first; a table above has its
        // tiles with 16-bit samples.
        {"tiff/tile-of-a-billion-columns", "TifFileDevice: 15-bit samples are not supported"},
        {"capi/bigtiff-tile-of-16-million-rows.tif", "TifFileDevice: tile larger than the image"},
        {"capi/deflated-frame-of-1.4-GB-in-733-bytes.tif",
         "TifFileDevice: image larger than its compressed data can hold"},
        {"capi/webp-frame-of-16-million-rows-in-one-strip-offset.tif",
         "TifFileDevice: more strips or tiles than the file can list"},
        {"tiff/webp-strip-of-2048-bit-samples", "TifFileDevice: 2048-bit integer samples are not supported"},
        // 3,307 x 4,677 pixels of 115 samples, within the rows that CCITT
        // can code in their bytes.
        {"capi/g4-frame-of-115-samples-in-315-bytes.tif",
         "TifFileDevice: CCITT fax images with 115 samples per pixel are not supported"},
        {"capi/g4-frame-of-115-samples-in-395-bytes.tif",
         "TifFileDevice: CCITT fax images with 115 samples per pixel are not supported"},
        // 2352 x 40 pixels of 11,521 samples: 1.08 GB in 228 bytes.
        {"capi/jpeg-frame-of-11521-samples-in-228-bytes.tif",
         "TifFileDevice: JPEG images with 11521 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = Qv3Test::readFile(std::string(QV3_FUZZ_REGRESSIONS) + "/" + c.file);
        Kiv::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, c.error);
    }
}

// Each strip or tile has an entry in the file's offset table; libtiff fills
// a table that lists fewer with zeros, so a frame of 40 rows per strip may
// claim millions of rows in a file of 300 bytes.
TEST(TifDamage, moreStripsOrTilesThanTheFileCanListAreRefused)
{
    struct Case
    {
        const char* name;
        std::uint32_t length;
        std::uint32_t tileSide;  // 0: strips of one row
        std::uint32_t listed;    // offsets and byte counts in the file
        bool refused;
    };
    const Case cases[] = {
        {"64 strips, all listed", 64, 0, 64, false},
        {"a few strips, one listed", 4, 0, 1, false},
        {"100,000 strips, one listed", 100000, 0, 1, true},
        {"100,000 strips, all listed", 100000, 0, 100000, false},
        {"6,250 tiles, one listed", 100000, 16, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t = TiffBytes::grey(16, c.length, 8, std::string(16, '\x11'));
        t.shortEntry(259, 8);
        const std::uint16_t offsets = c.tileSide ? 324 : 273;
        const std::uint16_t counts = c.tileSide ? 325 : 279;
        t.remove(273);
        t.remove(279);
        t.longs(offsets, std::vector<std::uint32_t>(c.listed, 8));
        t.longs(counts, std::vector<std::uint32_t>(c.listed, 16));
        if (c.tileSide) {
            t.remove(278);
            t.longEntry(322, c.tileSide);
            t.longEntry(323, c.tileSide);
        } else {
            t.longEntry(278, 1);
        }
        expectFrameHandedOut(t.build(), c.refused ? "TifFileDevice: more strips or tiles than the file can list"
                                                  : nullptr);
    }
}

// A deflate piece whose stream holds more than the piece decodes as a
// success that leaves the piece's end unwritten: the caller's rows and
// every buffer between must hold the decoded bytes and zeros there, never
// what they held before. Read whole into buffers of two fills, at the line
// size (straight into the rows, on one thread and on four) and at a wider
// stride (through the format's own buffer), strips and tiles.
TEST(TifDamage, piecesThatDecodeShortHoldZerosWhereNothingWasDecoded)
{
    Qv3Test::TempDir dir;
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiles" : "strips");
        const Qv3Test::OverlongDeflateTiff file = Qv3Test::overlongDeflateTiff(tiled);
        const std::string path = dir.file(tiled ? "tiles.tif" : "strips.tif");
        Qv3Test::writeFile(path, file.bytes);
        for (long long stride : {32, 40}) {
            for (int threads : {1, 4}) {
                for (unsigned char fill : {0x00, 0xFF}) {
                    SCOPED_TRACE(testing::Message() << "stride " << stride << ", " << threads << " threads, fill "
                                                    << int(fill));
                    TifTest::Opened opened = TifTest::Opened::file(path);
                    auto data = opened.frame(true, 0, threads);
                    std::string got(static_cast<std::size_t>(stride * 32), static_cast<char>(fill));
                    data->packedImage(&got[0], stride);
                    for (std::size_t row = 0; row < 32; ++row)
                        EXPECT_EQ(got.substr(row * stride, 32), file.frame.substr(row * 32, 32)) << "row " << row;
                }
            }
        }
    }
}

// In the compressions that code any size in a few bytes, a frame is held to
// 2 GiB as handed out (1-bit samples widened to bytes), and to the same
// 2 GiB together with the buffers that decode one strip or tile of it:
// libtiff's, its codec library's, and the reader's own. Each frame below is
// within what its bytes can code, and is refused by the check it fails;
// libtiff would refuse some of them itself, later, after memory was spent.
TEST(TifDamage, framesOfCodecsThatCodeAnySizeAreHeldToTwoGiBWithTheirBuffers)
{
    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::uint32_t width, length, rowsPerStrip;
        std::uint16_t bits, samples, photometric;
        std::string strip;  // every strip's bytes
        const char* error;  // null: handed out
        std::uint32_t group3 = 0;
    };
    const char* const over =
        "TifFileDevice: image of more than 2 GiB in a compression that codes any size in a few bytes";
    const char* const buffers = "TifFileDevice: image and the buffers that decode a strip or tile of it take more "
                                "than 2 GiB in a compression that codes any size in a few bytes";
    const std::string noise(512, '\x11');
    const Case cases[] = {
        // Just over: rows of 2,147,483,652 bytes; 4,000 rows of 536,872.
        {"NeXT, 2,147,483,652 x 1", COMPRESSION_NEXT, 2147483652u, 1, 1, 2, 1, 1, noise, over},
        {"CCITT group 4, 536,872 x 4,000", COMPRESSION_CCITTFAX4, 536872, 4000, 4000, 1, 1, 0, noise, over},
        {"CCITT group 3 2-D, 536,872 x 4,000", COMPRESSION_CCITTFAX3, 536872, 4000, 4000, 1, 1, 0, noise, over,
         GROUP3OPT_2DENCODING},
        // Within 2 GiB as handed out, beyond with the buffers.
        {"NeXT, 2,147,483,647 x 1", COMPRESSION_NEXT, 2147483647u, 1, 1, 2, 1, 1, noise, buffers},
        {"LERC, 50,000 x 40,000 in one strip", COMPRESSION_LERC, 50000, 40000, 40000, 8, 1, 1,
         Qv3Test::lercConstantBlob(50000, 40000, 0), buffers},
        {"JBIG, 46,000 x 46,000", COMPRESSION_JBIG, 46000, 46000, 46000, 1, 1, 0,
         Qv3Test::jbigHeader(46000, 46000, 512), buffers},
        {"WebP, 16,383 x 16,383 RGB", COMPRESSION_WEBP, 16383, 16383, 16383, 8, 3, 2,
         Qv3Test::webpHeader(16383, 16383, 512), buffers},
        // The same LERC frame in strips of 64 rows: a few MB of buffers.
        {"LERC, 50,000 x 40,000 in strips of 64 rows", COMPRESSION_LERC, 50000, 40000, 64, 8, 1, 1,
         Qv3Test::lercConstantBlob(50000, 64, 0), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t = TiffBytes::samples(c.width, c.length, c.bits, c.samples, 1, c.strip);
        t.shortEntry(259, c.compression);
        t.shortEntry(262, c.photometric);
        t.longEntry(278, c.rowsPerStrip);
        const std::uint32_t strips = (c.length + c.rowsPerStrip - 1) / c.rowsPerStrip;
        if (strips > 1) {
            const std::uint32_t offset = t.add(c.strip);
            t.longs(273, std::vector<std::uint32_t>(strips, offset));
            t.longs(279, std::vector<std::uint32_t>(strips, static_cast<std::uint32_t>(c.strip.size())));
        }
        if (c.group3)
            t.longEntry(292, c.group3);
        expectFrameHandedOut(t.build(), c.error);
    }
}

// A JBIG stream, a WebP picture and a LERC blob each state their size in a
// header; a strip whose stream states another size than the strip's is
// refused by that check, named in its message, before anything is decoded
// or sized for it (libtiff's decoders refuse some of them too, after they
// sized their buffers by the strip). A LERC blob's header has a checksum
// from version 3 on, before the size.
TEST(TifDamage, streamsThatStateAnotherSizeThanTheirStripAreRefusedByName)
{
    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::uint16_t bits, samples, photometric;
        std::string strip;
        const char* error;
    };
    std::string lercVersion4 = "Lerc2 " + Qv3Test::le32(4) + Qv3Test::le32(0) + Qv3Test::le32(128) +
                               Qv3Test::le32(128) + Qv3Test::le32(3);
    lercVersion4.resize(512, '\0');
    const Case cases[] = {
        {"JBIG", COMPRESSION_JBIG, 1, 1, 0, Qv3Test::jbigHeader(64, 64, 512),
         "TifFileDevice: strip 0 holds a JBIG stream of 64 x 64 pixels, not the 128 x 128 of the strip"},
        {"WebP", COMPRESSION_WEBP, 8, 3, 2, Qv3Test::webpHeader(64, 64, 512),
         "TifFileDevice: strip 0 holds a WebP picture of 64 x 64 pixels, not the 128 x 128 of the strip"},
        {"LERC, version 3", COMPRESSION_LERC, 8, 1, 1, Qv3Test::lercHeader(64, 64, 512),
         "TifFileDevice: strip 0 holds a LERC blob of 64 x 64 pixels, not the 128 x 128 of the strip"},
        {"LERC, version 2", COMPRESSION_LERC, 8, 1, 1, Qv3Test::lercConstantBlob(64, 32, 0) + std::string(400, '\0'),
         "TifFileDevice: strip 0 holds a LERC blob of 64 x 32 pixels, not the 128 x 128 of the strip"},
        // From version 4 on, the values a pixel has follow the columns.
        {"LERC, version 4, of 3 values a pixel", COMPRESSION_LERC, 8, 1, 1, lercVersion4,
         "TifFileDevice: strip 0 holds a LERC blob of 3 values a pixel, not the 1 of the image"},
        {"no LERC blob", COMPRESSION_LERC, 8, 1, 1, std::string(512, '\x11'),
         "TifFileDevice: strip 0 holds no LERC blob header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t = TiffBytes::samples(128, 128, c.bits, c.samples, 1, c.strip);
        t.shortEntry(259, c.compression);
        t.shortEntry(262, c.photometric);
        const std::string bytes = t.build();
        Kiv::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, c.error);
        // Read without the device's look at the frame, the strip is held to
        // its stream's size as it is decoded.
        for (bool strict : {false, true}) {
            TifTest::Opened file(bytes);
            std::vector<unsigned char> out(128 * 128 * 3, 0xEE);
            EXPECT_THROW_MSG(file.frame(strict)->packedImage(out.data(), 128 * c.samples), std::runtime_error,
                             c.error);
        }
    }
}

// A file of the private tags presents every directory as a frame; the
// streams of a directory other than the one libtiff holds when the frame is
// handed out are held to their pieces as they are decoded. Here the second
// of two LERC or WebP directories of 32 x 32 pixels, its first strip's
// stream stating 64 x 64.
TEST(TifDamage, streamsOfALaterDirectoryAreHeldToTheirStripsWhenDecoded)
{
    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::uint16_t samples, photometric;
        std::string (*header)(std::uint32_t, std::uint32_t, std::size_t);
        const char* error;
    };
    const Case cases[] = {
        {"LERC", COMPRESSION_LERC, 1, 1, Qv3Test::lercHeader,
         "TifFileDevice: strip 0 holds a LERC blob of 64 x 64 pixels, not the 32 x 32 of the strip"},
        {"WebP", COMPRESSION_WEBP, 3, 2, Qv3Test::webpHeader,
         "TifFileDevice: strip 0 holds a WebP picture of 64 x 64 pixels, not the 32 x 32 of the strip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Qv3Test::TiffImage> dirs(2);
        for (int d = 0; d < 2; ++d) {
            dirs[d].width = 32;
            dirs[d].height = 32;
            dirs[d].samplesPerPixel = c.samples;
            dirs[d].photometric = c.photometric;
            dirs[d].compression = c.compression;
            for (int i = 0; i < 32 * 32 * c.samples; ++i)
                dirs[d].pixels.push_back(static_cast<char>((i * 37 + d) % 251));
            dirs[d].blobs = {Qv3Test::kivExperimentTag(2)};
        }
        std::string bytes = Qv3Test::makeTiff(dirs);
        {
            TifTest::Opened opened(bytes);
            ASSERT_EQ(TIFFSetDirectory(opened.tif, 1), 1);
            const auto offset = static_cast<std::size_t>(TIFFGetStrileOffset(opened.tif, 0));
            const auto size = static_cast<std::size_t>(TIFFGetStrileByteCount(opened.tif, 0));
            ASSERT_GE(size, 30u);
            bytes.replace(offset, size, c.header(64, 64, size));
        }
        TifTest::Opened file(bytes);
        ASSERT_NE(file.kiv(), nullptr);
        std::vector<unsigned char> out(32 * 32 * 3, 0xEE);
        file.frame(true, 0)->packedImage(out.data(), 32 * c.samples);
        EXPECT_THROW_MSG(file.frame(true, 1)->packedImage(out.data(), 32 * c.samples), std::runtime_error, c.error);
    }
}
