// Damaged files: every one opens and fails, or reads and fails, with an
// exception or a refusal, never a crash, a hang or a huge allocation.

#include <gtest/gtest.h>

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
                EXPECT_NO_THROW(frame->packedImage(out.data(), stride));
                EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0xEE));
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
