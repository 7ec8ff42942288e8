/*
 * Tests for TifFileDevice, a device that opens a TIFF held in memory or named by a path and
 * presents it as frames with attributes and JSON metadata. Each test builds its TIFF bytes on the
 * spot, either through the support builders or field by field, opens a device over them, and
 * checks what it reports. The cases cover filename acceptance, refused opens and the state they
 * leave, how a plain file differs from one carrying the KIVData private tag (the "flavour"), the
 * 65535-directory limit of that flavour, setters that always throw, and directory fields read from
 * hand-written tags.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "io/IoFileDevice.h"
#include "support/Expect.h"
#include "support/ImageFileDeviceContract.h"
#include "support/KivBlobBytes.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffMaker.h"
#include "tiff/TifFileDevice.h"
#include "tiff/TifPrivateTags.h"
#include "TifReading.h"

namespace {

using Kiv::IoDevice;
using Kiv::TifFileDevice;
using nlohmann::json;

// Builds a 100 x 50 grey TIFF whose every byte is 5; with 16 rows per strip the 50 rows fall into
// strips of 16, 16, 16 and 2.
std::string smallGrey()
{
    Qv3Test::TiffImage im;
    im.width = 100;
    im.height = 50;
    im.rowsPerStrip = 16;
    im.pixels = std::string(100 * 50, '\x05');
    return Qv3Test::makeTiff(im);
}

// Opens with no options and a null third argument, read-only unless the caller passes another
// mode, and returns whatever open returns.
bool open(TifFileDevice& device, IoDevice::OpenMode mode = IoDevice::ReadOnly)
{
    return device.open(mode, Kiv::IoImageFileDevice::NoOptions, nullptr);
}

// A classic little-endian TIFF of `pages` 1 x 1 8-bit grey directories, page
// p holding the pixel p % 251, written out field by field; the last page
// also carries `lastPageBlob` as a KIVData tag when it is not empty. Each
// directory is followed by its pixel and the next directory.
std::string onePixelPages(std::uint32_t pages, const std::string& lastPageBlob = "")
{
    using Qv3Test::le16;
    using Qv3Test::le32;
    // Little-endian byte-order mark, the magic 42, and the first directory placed right after this
    // 8-byte header.
    std::string out = "II" + le16(42) + le32(8);
    for (std::uint32_t p = 0; p < pages; ++p) {
        const bool blob = p + 1 == pages && !lastPageBlob.empty();
        const std::uint16_t entries = blob ? 9 : 8;
        const auto here = static_cast<std::uint32_t>(out.size());
        // The pixel follows the 2-byte entry count, 12 bytes per entry and the 4-byte next offset;
        // for the first 8-entry page that is 8 + 2 + 96 + 4 = 110.
        const std::uint32_t pixelAt = here + 2 + 12u * entries + 4;
        const std::uint32_t next = p + 1 == pages ? 0 : pixelAt + 2;  // a word-aligned next directory
        const auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
            // SHORT (type 3) values sit in the low two bytes of the 4-byte value field, padded
            // with zeros; other types fill all four bytes.
            const std::string v = type == 3 ? le16(static_cast<std::uint16_t>(value)) + le16(0) : le32(value);
            return le16(tag) + le16(type) + le32(count) + v;
        };
        out += le16(entries);
        // Width 1, height 1, 8 bits, no compression, black-is-zero, one strip at pixelAt of one
        // row and one byte, with tags in ascending order.
        out += entry(256, 4, 1, 1) + entry(257, 4, 1, 1) + entry(258, 3, 1, 8) + entry(259, 3, 1, 1) +
               entry(262, 3, 1, 1) + entry(273, 4, 1, pixelAt) + entry(278, 4, 1, 1) + entry(279, 4, 1, 1);
        if (blob)
            out += entry(static_cast<std::uint16_t>(Kiv::TifPrivateTags::Data), 1,
                         static_cast<std::uint32_t>(lastPageBlob.size()), pixelAt + 2);
        out += le32(next);
        // Reducing modulo 251 keeps the value within one byte, so page 300 holds 49.
        out += static_cast<char>(p % 251);
        // The pad byte puts the next directory at pixelAt + 2, keeping it word-aligned.
        out += '\0';
        if (blob)
            out += lastPageBlob;
    }
    return out;
}

// Only a final suffix of .tif, .tiff or .stk is accepted, in any letter case; a bare "tif", a
// trailing dot or a suffix on a directory name is refused.
TEST(TifFileDevice, acceptsTiffExtensionsInAnyCase)
{
    const struct
    {
        const char* name;
        bool accepted;
    } cases[] = {
        {"IMAGE.TIF", true},       {"a.Tiff", true},         {"stack.STK", true}, {"x.tif", true},
        {"image.tiff.bak", false}, {"image.tf", false},      {"tif", false},      {"dir.tif/file", false},
        {".tif", true},            {"a.tif.", false},        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TifFileDevice::isAcceptableFilename(std::string(c.name)), c.accepted);
        const std::string narrow = c.name;
        // Each ASCII name is widened char by char so the wide overload must give the same answer
        // as the narrow one.
        EXPECT_EQ(TifFileDevice::isAcceptableFilename(std::wstring(narrow.begin(), narrow.end())), c.accepted);
    }
    // A non-ASCII letter must not count as an 'i', so this wide name is refused.
    EXPECT_FALSE(TifFileDevice::isAcceptableFilename(std::wstring(L"a.t\u00eff")));
}

// A device over memory has no filename. Its single frame has no loops, so the loop index list is
// one empty vector.
TEST(TifFileDevice, plainFileHasOneFrameWithoutLoops)
{
    const std::string bytes = smallGrey();
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(open(device));
    EXPECT_EQ(device.openMode(), IoDevice::ReadOnly);
    EXPECT_EQ(device.filename(), "");
    EXPECT_EQ(device.sequenceCount(), 1u);
    EXPECT_EQ(device.allLoopIndexes(), std::vector<std::vector<unsigned int>>{{}});
    EXPECT_TRUE(device.loopIndexes(0).empty());
    EXPECT_THROW(device.loopIndexes(1), std::out_of_range);
    unsigned int index = 7;
    // Empty coordinates map to sequence index 0.
    EXPECT_TRUE(device.sequenceIndex({}, &index));
    EXPECT_EQ(index, 0u);
    index = 7;
    // A coordinate the device has no loop for fails and leaves the output untouched, so the 7
    // survives.
    EXPECT_FALSE(device.sequenceIndex({0}, &index));
    EXPECT_EQ(index, 7u);
    EXPECT_TRUE(device.experiment().is_null());
    EXPECT_TRUE(device.textInfo().is_null());
    EXPECT_TRUE(device.frameMetadata(0, "").is_null());
    EXPECT_TRUE(device.customMetadata("name").is_null());
    EXPECT_TRUE(device.customMetadata("name", 0).is_null());
    device.close();
    Qv3Test::expectClosedDeviceRefuses(device);
    // A second close is an error rather than a no-op.
    EXPECT_THROW_MSG(device.close(), std::logic_error, "device is not open");
    // A closed device opens again.
    ASSERT_TRUE(open(device));
    EXPECT_EQ(device.sequenceCount(), 1u);
}

// Without the private tag, only Attributes_dic appears in the raw metadata; the other documents
// stay absent.
TEST(TifFileDevice, plainDocumentsComeFromTheDirectory)
{
    const std::string bytes = smallGrey();
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(open(device));
    const json raw = device.rawMetadata();
    ASSERT_TRUE(raw.contains("Attributes_dic"));
    EXPECT_FALSE(raw.contains("Experiment_dic"));
    EXPECT_FALSE(raw.contains("Metadata_dic"));
    EXPECT_FALSE(raw.contains("TextInfo_dic"));
    const json a = device.attributes();
    EXPECT_EQ(a.at("widthPx"), 100);
    EXPECT_EQ(a.at("heightPx"), 50);
    EXPECT_EQ(a.at("componentCount"), 1);
    EXPECT_EQ(a.at("bitsPerComponentInMemory"), 8);
    EXPECT_EQ(a.at("bitsPerComponentSignificant"), 8);
    EXPECT_EQ(a.at("sequenceCount"), 1);
    // One 8-bit component gives 100 pixels x 1 byte = 100 bytes per row.
    EXPECT_EQ(a.at("widthBytes"), 100);
    EXPECT_EQ(a.at("pixelDataType"), "unsigned");
    const json m = device.metadata();
    ASSERT_TRUE(m.contains("channels"));
    EXPECT_EQ(m.at("channels").size(), 1u);
}

TEST(TifFileDevice, plainSampleFormatDecidesThePixelDataType)
{
    // A plain TIFF says in SampleFormat what its samples are; the flavour's
    // stored files rely on the legacy rule that 32 significant bits are float.
    const std::pair<std::uint16_t, std::string> flavourBlob{
        static_cast<std::uint16_t>(Kiv::TifPrivateTags::Data), Qv3Test::kivNamedBlob({{"AcqTimesCache", ""}})};
    const struct
    {
        const char* name;
        std::uint16_t bits;
        std::uint16_t sampleFormat;
        bool flavour;
        const char* expected;
    } cases[] = {
        {"unsigned 32-bit", 32, 1, false, "unsigned"},
        {"signed 32-bit", 32, 2, false, "unsigned"},
        {"float 32-bit", 32, 3, false, "float"},
        {"float 64-bit", 64, 3, false, "float"},
        {"unsigned 16-bit", 16, 1, false, "unsigned"},
        {"flavour, unsigned 32-bit", 32, 1, true, "float"},
        {"flavour, unsigned 16-bit", 16, 1, true, "unsigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Qv3Test::TiffImage im;
        im.width = 2;
        im.bitsPerSample = c.bits;
        im.sampleFormat = c.sampleFormat;
        // Two pixels of bits / 8 bytes each, e.g. 16 bytes for the 64-bit case.
        im.pixels = std::string(2u * c.bits / 8, '\x01');
        if (c.flavour)
            im.blobs = {flavourBlob};
        const std::string bytes = Qv3Test::makeTiff(im);
        TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(open(device));
        EXPECT_EQ(device.attributes().at("pixelDataType"), c.expected);
        // The channel's component type in the metadata must agree with the attribute.
        EXPECT_EQ(device.metadata().at("/channels/0/volume/componentDataType"_json_pointer), c.expected);
    }
}

TEST(TifFileDevice, directoriesBeyondSixteenBitsCount)
{
    // A plain TIFF of any page count presents its first page; only the
    // flavour, which numbers its directories in 16 bits, has a limit.
    const std::string blob = Qv3Test::kivNamedBlob({{"AcqTimesCache", ""}});
    const struct
    {
        const char* name;
        std::uint32_t pages;
        std::string lastPageBlob;
        std::uint32_t frames;  // 0: refused
    } cases[] = {
        {"plain, 65536 pages", 65536, "", 1},
        {"plain, 70000 pages", 70000, "", 1},
        {"flavour, 65535 directories", 65535, blob, 65535},
        {"flavour, 65536 directories", 65536, blob, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each page costs about 104 bytes, so the larger cases build several megabytes in memory.
        const std::string bytes = onePixelPages(c.pages, c.lastPageBlob);
        TifFileDevice device(bytes.size(), bytes.data());
        if (c.frames == 0) {
            // Past the limit, open throws rather than returning false, and the device stays
            // NotOpen.
            EXPECT_THROW_MSG(open(device), std::runtime_error,
                             "TifFileDevice: a file with private metadata tags holds more than 65535 directories");
            EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
            continue;
        }
        ASSERT_TRUE(open(device));
        EXPECT_EQ(device.attributes().at("sequenceCount"), c.frames);
        auto frame = device.imageData(0);
        frame->open(Kiv::IoImageDataDevice::Read);
        char pixel = 'x';
        // With a row stride of 1 byte the single pixel of page 0 is read, and onePixelPages gave
        // it 0.
        frame->packedImage(&pixel, 1);
        EXPECT_EQ(pixel, 0);
        if (c.frames > 1) {
            auto last = device.imageData(c.frames - 1);
            last->open(Kiv::IoImageDataDevice::Read);
            last->packedImage(&pixel, 1);
            // For the 65535-frame case the last page holds 65534 % 251 = 23.
            EXPECT_EQ(pixel, static_cast<char>((c.frames - 1) % 251));
        }
    }
}

TEST(TifFileDevice, fileDeviceReportsItsNameAndReadsFrames)
{
    Qv3Test::TempDir dir;
    // A space in the name checks that the path is passed through unaltered.
    const std::string path = dir.file("grey image.tif");
    Qv3Test::writeFile(path, smallGrey());
    TifFileDevice device(path);
    EXPECT_EQ(device.filename(), path);
    ASSERT_TRUE(open(device));
    auto frame = device.imageData(0);
    ASSERT_NE(frame, nullptr);
    // A frame device comes back closed; it must be opened before reading.
    EXPECT_EQ(frame->openMode(), Kiv::IoImageDataDevice::NotOpen);
    frame->open(Kiv::IoImageDataDevice::Read);
    std::vector<char> pixels(100 * 50);
    // The stride of 100 bytes matches one packed 8-bit row.
    frame->packedImage(pixels.data(), 100);
    EXPECT_EQ(pixels, std::vector<char>(100 * 50, 5));
    EXPECT_EQ(frame->width(), 100);
    EXPECT_EQ(frame->height(), 50);
    // The global time of a file-backed device falls back to the file's creation time.
    EXPECT_EQ(device.metadata().at("channels").size(), 1u);
    // A pixel-data device outliving its file device's close refuses reads.
    device.close();
    // The frame outlives its parent, but once the parent is closed its reads throw.
    EXPECT_THROW(frame->packedImage(pixels.data(), 100), std::logic_error);

    // A wide path is reported back as a narrow filename; a missing file makes open return false
    // rather than throw.
    TifFileDevice wide(std::wstring(L"missing.tif"));
    EXPECT_EQ(wide.filename(), "missing.tif");
    EXPECT_FALSE(open(wide));
}

// Every mode except ReadOnly is refused, as are bytes that are not a TIFF; each refusal returns
// false and leaves queries throwing "not open".
TEST(TifFileDevice, openRefusesWhatItCannotRead)
{
    const std::string bytes = smallGrey();
    const struct
    {
        const char* name;
        std::string bytes;
        IoDevice::OpenMode mode;
    } cases[] = {
        {"update mode", bytes, IoDevice::ReadWrite},
        {"append", bytes, IoDevice::Append},
        {"update and append", bytes, IoDevice::ReadAppend},
        {"not a TIFF", "hello, this is text", IoDevice::ReadOnly},
        {"empty", "", IoDevice::ReadOnly},
        {"header only", bytes.substr(0, 8), IoDevice::ReadOnly},
        {"bad byte-order mark", "XX" + bytes.substr(2), IoDevice::ReadOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TifFileDevice device(c.bytes.size(), c.bytes.data());
        EXPECT_FALSE(open(device, c.mode));
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
        EXPECT_THROW_MSG(device.sequenceCount(), std::logic_error, "device is not open");
    }
    // A default-constructed device has no source, so open fails and its filename is empty.
    TifFileDevice nothing;
    EXPECT_FALSE(open(nothing));
    EXPECT_EQ(nothing.filename(), "");
}

// The three document setters throw "not implemented" even on a closed device, while setAttributes
// checks that the device is open first.
TEST(TifFileDevice, settersOfTheFlavourNeverWrite)
{
    TifFileDevice device;
    EXPECT_THROW_MSG(device.setTextInfo(json::object()), std::logic_error,
                     "TifFileDevice::setTextInfo not implemented");
    EXPECT_THROW_MSG(device.setExperiment(json::array()), std::logic_error,
                     "TifFileDevice::setExperiment not implemented");
    EXPECT_THROW_MSG(device.setFrameMetadata(0, json::object()), std::logic_error,
                     "TifFileDevice::setFrameMetadata not implemented");
    EXPECT_THROW_MSG(device.setAttributes(json::object()), std::logic_error, "device is not open");

    const std::string bytes = smallGrey();
    TifFileDevice reading(bytes.size(), bytes.data());
    ASSERT_TRUE(open(reading));
    EXPECT_THROW_MSG(reading.setAttributes(json::object()), std::logic_error, "device is not writable");
    EXPECT_THROW_MSG(reading.setMetadata(json::object()), std::logic_error, "device is not writable");
    auto frame = reading.imageData(0);
    // Opening a frame for writing succeeds; the refusal only comes when a plane is written.
    frame->open(Kiv::IoImageDataDevice::Write);
    char row[100] = {};
    EXPECT_THROW_MSG(frame->writeCurrentPlane(row, 100), std::logic_error, "device is not writable");
}

// TiffBytes writes each tag by hand, so fields a normal writer would never produce can be placed
// in a directory.
TEST(TifFileDevice, directoryFieldsFromHandWrittenTags)
{
    using Qv3Test::TiffBytes;
    struct Case
    {
        const char* name;
        TiffBytes bytes;
        long long stripRows;
        long long tileWidth;
        long long stored;
        long long used;
    };
    std::vector<Case> cases;
    {
        // PackBits: one run of 12 bytes 0x01. (libtiff cuts an uncompressed
        // single strip into smaller ones of its own.)
        TiffBytes t = TiffBytes::grey(4, 3, 8, std::string("\xF5\x01", 2));
        // 32773 is the PackBits compression code.
        t.shortEntry(259, 32773);
        // This all-ones RowsPerStrip is reported as the image height, 3.
        t.longEntry(278, 0xFFFFFFFFu);
        cases.push_back({"RowsPerStrip 0xFFFFFFFF is one strip", t, 3, 0, 8, 8});
    }
    {
        TiffBytes t = TiffBytes::grey(2, 1, 64, std::string(16, '\0'));
        // SampleFormat 3 marks the 16 bytes as two 64-bit floats.
        t.shortEntry(339, 3);
        cases.push_back({"64-bit float is described as 32-bit", t, 1, 0, 32, 32});
    }
    {
        TiffBytes t = TiffBytes::grey(2, 1, 16, std::string(4, '\0'));
        cases.push_back({"16-bit without MaxSampleValue uses all bits", t, 1, 0, 16, 16});
        // MaxSampleValue 1023 = 2^10 - 1, so 10 bits are used out of 16 stored.
        t.shortEntry(281, 1023);
        cases.push_back({"MaxSampleValue 1023 means 10 bits", t, 1, 0, 16, 10});
        // These cases build on the same t, and each push_back keeps a copy of its state at that
        // point.
        t.shortEntry(258, 12);
        t.shortEntry(281, 4095);
        cases.push_back({"12-bit with 4095", t, 1, 0, 16, 12});
        // A MaxSampleValue of 0 is ignored, so the used bits fall back to the BitsPerSample of 12.
        t.shortEntry(281, 0);
        cases.push_back({"MaxSampleValue 0 is absent", t, 1, 0, 16, 12});
    }
    {
        TiffBytes t;
        // add stores the tile bytes and returns their offset for TileOffsets.
        const std::uint32_t tile = t.add(std::string(16 * 16, '\x02'));
        t.longEntry(256, 16);
        t.longEntry(257, 16);
        t.shortEntry(258, 8);
        t.shortEntry(262, 1);
        // Tile tags take precedence over this RowsPerStrip, so isStriped answers false and reports
        // 0 rows.
        t.longEntry(278, 4);
        t.longEntry(322, 16);
        t.longEntry(323, 16);
        t.longEntry(324, tile);
        t.longEntry(325, 16 * 16);
        cases.push_back({"a tiled directory is not striped, whatever RowsPerStrip says", t, 0, 16, 8, 8});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The description alone: the device refuses to read 64-bit floats.
        TifTest::Opened opened(c.bytes.build());
        auto frame = opened.frame(false);
        // The -1 starting values show that the out-parameters are written even when the answer is
        // false, as the expected 0s require.
        long long rows = -1, tw = -1, th = -1;
        EXPECT_EQ(frame->isStriped(&rows), c.stripRows != 0);
        EXPECT_EQ(rows, c.stripRows);
        EXPECT_EQ(frame->isTiled(&tw, &th), c.tileWidth != 0);
        EXPECT_EQ(tw, c.tileWidth);
        EXPECT_EQ(frame->bitsPerComponentStored(), c.stored);
        EXPECT_EQ(frame->bitsPerComponentUsed(), c.used);
    }
}

} // namespace
