// Damaged files: every one opens and fails, or reads and fails, with an
// exception or a refusal, never a crash, a hang or a huge allocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include "support/Expect.h"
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
};

std::string greyWith(const std::function<void(TiffBytes&)>& change)
{
    TiffBytes t = TiffBytes::grey(16, 4, 8, std::string(64, '\x11'));
    change(t);
    return t.build();
}

std::vector<Case> cases()
{
    std::vector<Case> c;
    // libtiff recomputes the byte count of a lone uncompressed strip that
    // does not fit the file; the pixels are still there.
    c.push_back({"byte count shorter than the rows", greyWith([](TiffBytes& t) { t.longEntry(279, 40); }),
                 Outcome::Reads});
    c.push_back({"byte count past the end", greyWith([](TiffBytes& t) { t.longEntry(279, 1u << 30); }),
                 Outcome::Reads});
    c.push_back({"strip offset past the end", greyWith([](TiffBytes& t) { t.longEntry(273, 1u << 30); }),
                 Outcome::ReadFails});
    c.push_back({"PackBits strip that decodes to too few rows", greyWith([](TiffBytes& t) {
                     t.shortEntry(259, 32773);
                     t.longEntry(279, 2);  // one run of 12 bytes
                 }),
                 Outcome::ReadFails});
    c.push_back({"huge width", greyWith([](TiffBytes& t) { t.longEntry(256, 0xFFFFFFF0u); }),
                 Outcome::ReadFails});
    c.push_back({"huge width of a deflated strip", greyWith([](TiffBytes& t) {
                     t.longEntry(256, 0xFFFFFFF0u);
                     t.shortEntry(259, 8);
                 }),
                 Outcome::ReadFails});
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
        c.push_back({"undecodable deflate strip", file, Outcome::ReadFails});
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
        c.push_back({"tiles larger than any buffer", t.build(), Outcome::ReadFails});
    }
    {
        // YCbCr through the RGBA reader with strips that hold nothing.
        TiffBytes t = TiffBytes::grey(16, 4, 8, std::string(8, '\0'));
        t.shortEntry(262, 5);  // separated (CMYK)
        t.shortEntry(277, 4);
        t.longEntry(279, 8);
        c.push_back({"CMYK strip cut short", t.build(), Outcome::StrictFails});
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
            if (frame->width() != 16) {
                EXPECT_ANY_THROW(frame->readCurrentStrip(out.data(), 64));
                continue;
            }
            const long long stride = frame->packedLineSize(1);
            if (c.outcome == Outcome::Reads) {
                frame->packedImage(out.data(), stride);
                EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 64),
                          std::vector<unsigned char>(64, 0x11));
            } else if (c.outcome == Outcome::ReadFails || strict) {
                EXPECT_ANY_THROW(frame->packedImage(out.data(), stride));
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
// before a caller sizes a buffer from it. Compressed frames may decode to
// more than the file holds and are checked when read.
TEST(TifDamage, uncompressedFrameLargerThanTheFileIsRefused)
{
    struct Case
    {
        const char* name;
        std::uint32_t width;
        std::uint32_t length;
        std::uint16_t compression;
        bool refused;
    };
    const Case cases[] = {
        {"fits", 16, 4, 1, false},
        {"20000 x 20000 uncompressed", 20000, 20000, 1, true},
        {"20000 x 20000 deflated", 20000, 20000, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = greyWith([&](TiffBytes& t) {
            t.longEntry(256, c.width);
            t.longEntry(257, c.length);
            t.shortEntry(259, c.compression);
        });
        Kiv::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        if (c.refused)
            EXPECT_THROW(device.imageData(0), std::runtime_error);
        else
            EXPECT_NE(device.imageData(0), nullptr);
    }
}

// Tiles of a colour model libtiff converts to RGBA are decoded into a raster
// of 4 bytes per pixel, sized from the tile's stated geometry: a geometry
// the file cannot hold is refused before that raster is allocated. Here a
// 16 x 16 CMYK image, 8 bits per ink, one tile.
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
        t.longEntry(256, 16);
        t.longEntry(257, 16);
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
        EXPECT_THROW_MSG(file.frame(true)->packedImage(out.data(), 16 * 3), std::runtime_error, c.strictError);
        EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0xEE));
    }
}
