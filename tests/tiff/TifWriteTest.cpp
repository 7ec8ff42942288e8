/*
 * Tests that TifFileDevice writes TIFF files that outside readers accept. Attributes set on the
 * device must turn into TIFF tags, which the tifffile Python package checks through a generated
 * script. Frames must turn into pages, written in order, and edge tiles must be padded with zeros.
 * Bad attributes, frames out of order and failing writes must be refused. Each test writes through
 * writeFile or the device directly, then reads the result back with libtiff, tifffile or the
 * TifReading helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include <tiffio.h>

#include "io/IoImageDataDevice.h"
#include "support/Expect.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "support/TiffTools.h"
#include "tiff/TifBaseFormat.h"
#include "tiff/TifFileDevice.h"
#include "TifReading.h"

namespace {

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::TifFileDevice;
using nlohmann::json;

// Builds the attribute json a device takes. A negative significant copies bits, so only a narrower
// value needs passing: attributes(20, 10, 1, 16, "unsigned", "lossy", 0, 0, 12) gives 16 bits in
// memory and 12 significant. With tile sizes left at 0, the first case below expects strips of one
// row.
json attributes(long long w, long long h, int components, int bits, const char* type = "unsigned",
                const char* compression = "lossless", long long tileW = 0, long long tileH = 0, int significant = -1)
{
    return {{"widthPx", w},
            {"heightPx", h},
            {"componentCount", components},
            {"bitsPerComponentInMemory", bits},
            {"bitsPerComponentSignificant", significant < 0 ? bits : significant},
            {"pixelDataType", type},
            {"compressionType", compression},
            {"tileWidthPx", tileW},
            {"tileHeightPx", tileH}};
}

// Writes frames of the attributes' size, frame f filled by fill(f, byte index).
void writeFile(const std::string& path, const json& a, int frames, IoDevice::OpenMode mode,
               const std::function<unsigned char(int, std::size_t)>& fill)
{
    // The calls run in a fixed order: open, setAttributes, then for each frame imageData, open for
    // Write and one writeCurrentPlane, and close last.
    TifFileDevice device(path);
    // A fatal gtest assertion only returns from writeFile, so the calling test carries on after a
    // failed open.
    ASSERT_TRUE(device.open(mode, Kiv::IoImageFileDevice::NoOptions, nullptr));
    device.setAttributes(a);
    for (int f = 0; f < frames; ++f) {
        auto frame = device.imageData(static_cast<unsigned int>(f));
        frame->open(IoImageDataDevice::Write);
        // Rows are laid end to end stride bytes apart, so the buffer holds stride times height
        // bytes.
        const long long stride = frame->packedLineSize(1);
        std::vector<unsigned char> pixels(static_cast<std::size_t>(stride * frame->height()));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = fill(f, i);
        frame->writeCurrentPlane(pixels.data(), stride);
    }
    device.close();
}

TEST(TifWrite, attributesBecomeTagsThatTifffileReads)
{
    // tags uses the same keys as the dict the Python script builds, so a whole case compares as
    // one json value.
    struct Case
    {
        const char* name;
        json attributes;
        json tags;  // what tifffile reports
    };
    // Baseline in TIFF codes: photometric 2 is RGB, planar 1 is contiguous, format 1 is unsigned,
    // compression 5 is LZW. MaxSampleValue is 255, there are no tiles, and strips are one row
    // each.
    const json rgbStrips = {{"width", 640}, {"length", 480}, {"bits", 8}, {"samples", 3}, {"photometric", 2},
                            {"planar", 1}, {"format", 1}, {"compression", 5}, {"max", 255}, {"tile", nullptr},
                            {"rows", 1}};
    // Takes base by value and overlays the top-level keys of changes, so rgbStrips itself stays
    // unchanged.
    auto with = [](json base, const json& changes) {
        base.update(changes);
        return base;
    };
    // Tiles of 100 become 112, the next multiple of 16 (7 times 16). A float image has format 3
    // and no MaxSampleValue. 12 significant bits give max 4095, which is 2^12 - 1, and lossy still
    // expects compression 5. With all 32 bits significant, no max tag is expected.
    const Case cases[] = {
        {"RGB in strips of one row", attributes(640, 480, 3, 8), rgbStrips},
        {"256 x 256 tiles", attributes(640, 480, 3, 8, "unsigned", "lossless", 256, 256),
         with(rgbStrips, {{"tile", {256, 256}}, {"rows", nullptr}})},
        {"tiles rounded up to multiples of 16", attributes(640, 480, 3, 8, "unsigned", "lossless", 100, 100),
         with(rgbStrips, {{"tile", {112, 112}}, {"rows", nullptr}})},
        {"a tile as wide as the image gives strips", attributes(640, 480, 3, 8, "unsigned", "lossless", 640, 100),
         rgbStrips},
        {"float", attributes(20, 10, 1, 32, "float", "none"),
         with(rgbStrips, {{"width", 20}, {"length", 10}, {"bits", 32}, {"samples", 1}, {"photometric", 1},
                          {"format", 3}, {"compression", 1}, {"max", nullptr}})},
        {"12 significant bits", attributes(20, 10, 1, 16, "unsigned", "lossy", 0, 0, 12),
         with(rgbStrips, {{"width", 20}, {"length", 10}, {"bits", 16}, {"samples", 1}, {"photometric", 1},
                          {"max", 4095}})},
        {"all 32 bits significant", attributes(20, 10, 2, 32, "unsigned", "none"),
         with(rgbStrips, {{"width", 20}, {"length", 10}, {"bits", 32}, {"samples", 2}, {"photometric", 1},
                          {"compression", 1}, {"max", nullptr}})},
    };
    Qv3Test::TempDir dir;
    // One script gathers the first page of every case, so Python runs once for the whole table.
    std::string script = "import json\npages = {}\n";
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // File names come from the counter, case0 to case6, and the same counter is replayed at
        // the lookup loop.
        const std::string path = dir.file("case" + std::to_string(i++) + ".tif");
        // Pixel content has no effect on the tags, so any byte pattern will do.
        writeFile(path, c.attributes, 1, IoDevice::WriteOnly, [](int, std::size_t k) {
            return static_cast<unsigned char>(k * 7);
        });
        script += "pages['" + path + "'] = tifffile.TiffFile('" + path + "').pages[0]\n";
    }
    // The script writes one entry per file, with tile and rows never both set. It writes the
    // result to path, and the text tifffileMake returns is parsed as that JSON.
    script += R"(
out = {}
for name, p in pages.items():
    t = p.tags
    out[name] = {'width': p.imagewidth, 'length': p.imagelength, 'bits': p.bitspersample,
        'samples': p.samplesperpixel, 'photometric': int(p.photometric), 'planar': int(p.planarconfig),
        'format': int(p.sampleformat), 'compression': int(p.compression),
        'max': np.ravel(t['MaxSampleValue'].value)[0].item() if 'MaxSampleValue' in t else None,
        'tile': [p.tilewidth, p.tilelength] if p.is_tiled else None,
        'rows': None if p.is_tiled else p.rowsperstrip}
open(path, 'w').write(json.dumps(out))
)";
    const json got = json::parse(Qv3Test::tifffileMake(script));
    i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // at throws if a file is missing from the script's output, instead of comparing against
        // null.
        EXPECT_EQ(got.at(dir.file("case" + std::to_string(i++) + ".tif")), c.tags);
    }
}

TEST(TifWrite, framesBecomePagesInOrder)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("frames.tif");
    // Memory bytes 1, 2, 3 of a three-component pixel are the file's red,
    // green and blue samples.
    // Uncompressed: tifffile decodes LZW only with an optional package.
    writeFile(path, attributes(5, 4, 3, 8, "unsigned", "none"), 2, IoDevice::ReadWriteTruncate,
              [](int f, std::size_t k) { return static_cast<unsigned char>(k % 3 + 1 + 10 * f); });
    // Collects the first pixel of each page, in page order.
    const json pages = json::parse(Qv3Test::tifffileMake(
        "import json\nt = tifffile.TiffFile(" + std::string("'") + path + "')\n"
        "open(path, 'w').write(json.dumps([p.asarray()[0, 0].tolist() for p in t.pages]))"));
    EXPECT_EQ(pages, json::parse("[[1, 2, 3], [11, 12, 13]]"));

    // Read back by the plain format, the first pixel comes out blue first.
    const std::string bytes = Qv3Test::readFile(path);
    // The bytes come back in memory order, with the first pixel's three bytes reversed from the
    // file's samples.
    const TifTest::Bytes first = TifTest::readPacked(bytes, true);
    EXPECT_EQ(TifTest::Bytes(first.begin(), first.begin() + 3), (TifTest::Bytes{3, 2, 1}));
}

TEST(TifWrite, framesAreAppendedStrictlyInOrder)
{
    Qv3Test::TempDir dir;
    {
        TifFileDevice device(dir.file("order.tif"));
        ASSERT_TRUE(device.open(IoDevice::ReadWriteTruncate, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributes(4, 2, 1, 8));
        // Frame 1 is written before frame 0, so the write must throw rather than leave a gap.
        auto frame = device.imageData(1);
        frame->open(IoImageDataDevice::Write);
        // 4 by 2 pixels at one byte each is 8 bytes, so the stride is 4.
        char pixels[8] = {};
        EXPECT_THROW_MSG(frame->writeCurrentPlane(pixels, 4), std::logic_error,
                         "TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
        // Nor is a file being written read back.
        auto reading = device.imageData(0);
        reading->open(IoImageDataDevice::Read);
        EXPECT_THROW_MSG(reading->readCurrentPlane(pixels, 4), std::logic_error, "device is not readible");
    }
    {
        // A write-only device cannot link a second directory: refused, not lost.
        TifFileDevice device(dir.file("one.tif"));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributes(4, 2, 1, 8));
        char pixels[8] = {};
        auto first = device.imageData(0);
        first->open(IoImageDataDevice::Write);
        first->writeCurrentPlane(pixels, 4);
        auto second = device.imageData(1);
        second->open(IoImageDataDevice::Write);
        EXPECT_THROW_MSG(second->writeCurrentPlane(pixels, 4), std::logic_error,
                         "TifFileDevice: a file opened write-only holds one frame");
        device.close();
    }
    TifFileDevice appending(dir.file("one.tif"));
    // Append on a finished file fails, and the device stays NotOpen.
    EXPECT_FALSE(appending.open(IoDevice::Append, Kiv::IoImageFileDevice::NoOptions, nullptr));
    EXPECT_EQ(appending.openMode(), IoDevice::NotOpen);
}

// A disk that fills up: the call that meets it reports it, and a file is
// never closed as if finished. On a file that may not grow past its pixels,
// the directory written at close fails. (/dev/full, a device, is no file the
// SDK writes: it is refused at open.)
TEST(TifWrite, aFailingDiskMakesCloseThrow)
{
    {
        // Opening a device node fails cleanly, with no later write attempted.
        TifFileDevice full(std::string("/dev/full"));
        EXPECT_FALSE(full.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        EXPECT_EQ(full.openMode(), IoDevice::NotOpen);
    }
    Qv3Test::TempDir dir;
    const std::string path = dir.file("full.tif");
    TifFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    device.setAttributes(attributes(64, 64, 1, 16));
    auto frame = device.imageData(0);
    frame->open(IoImageDataDevice::Write);
    // 64 by 64 pixels at 16 bits is 8192 bytes, so rows are 128 bytes apart.
    std::vector<char> pixels(64 * 64 * 2, 1);
    try {
        frame->writeCurrentPlane(pixels.data(), 128);
    } catch (const std::exception&) {
        // The strips may already fail; close must fail either way.
    }
    // Caps the file at its present size, so the directory that close appends cannot be written.
    Qv3Test::FileSizeLimit limit(std::filesystem::file_size(path));
    EXPECT_ANY_THROW(device.close());
    // Even a close that throws leaves the device NotOpen.
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
}

TEST(TifWrite, edgeTilesHoldZerosBeyondTheImage)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("tiles.tif");
    {
        TifFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        // A 20 by 18 image in 16 by 16 tiles makes a 2 by 2 grid.
        device.setAttributes(attributes(20, 18, 1, 8, "unsigned", "none", 16, 16));
        auto frame = device.imageData(0);
        frame->open(IoImageDataDevice::Write);
        // Rows 24 bytes apart: the 4 bytes after each row must not reach the file.
        std::vector<unsigned char> pixels(24 * 18, 0xCD);
        for (int y = 0; y < 18; ++y)
            std::memset(pixels.data() + 24 * y, 0xAB, 20);
        // Only 20 of each 24-byte row is image; the 0xCD bytes in between must be skipped.
        frame->writeCurrentPlane(pixels.data(), 24);
        device.close();
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<unsigned char> tile(16 * 16);
    // Tile 3 is the bottom-right one: 4 columns and 2 rows of image.
    ASSERT_EQ(TIFFReadEncodedTile(tif, 3, tile.data(), static_cast<tmsize_t>(tile.size())), 256);
    TIFFClose(tif);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(tile[static_cast<std::size_t>(y * 16 + x)], (x < 4 && y < 2) ? 0xAB : 0x00)
                << "x " << x << " y " << y;
    // Read back whole, the image is exactly its 360 written bytes, with no padding from the tiles.
    EXPECT_EQ(TifTest::readPacked(Qv3Test::readFile(path), true), TifTest::Bytes(20 * 18, 0xAB));
}

TEST(TifWrite, metadataDecidesWhetherThreeSamplesAreRgb)
{
    const json oneRgbChannel = json::parse(R"({"channels": [{"volume": {"componentCount": 3}}]})");
    const json twoChannels = json::parse(R"({"channels": [{"volume": {"componentCount": 3}}, {}]})");
    Qv3Test::TempDir dir;
    {
        TIFF* tif = TIFFOpen(dir.file("fields.tif").c_str(), "w");
        ASSERT_NE(tif, nullptr);
        // A BaseFormat placed directly on a libtiff handle lets the test watch fields() and their
        // dirty flag without going through the device.
        TifFileDevice::BaseFormat format(tif, TifFileDevice::Fields(), {}, true);
        format.setAttributes(attributes(4, 4, 3, 8));
        ASSERT_TRUE(format.fields().write(tif));
        EXPECT_FALSE(format.fields().dirty);
        // One channel of three components keeps photometric 2 (RGB). Nothing changes, so nothing
        // is marked dirty.
        format.setMetadata(oneRgbChannel);
        EXPECT_EQ(format.fields().photometric, 2u);
        EXPECT_FALSE(format.fields().dirty);
        // A second channel turns the three components into independent grey samples, photometric
        // 1, and marks the fields dirty so they are written again.
        format.setMetadata(twoChannels);
        EXPECT_EQ(format.fields().photometric, 1u);
        EXPECT_TRUE(format.fields().dirty);
        TIFFClose(tif);
    }
    // Set before the first frame, the metadata reaches the file: three
    // independent components rather than colour.
    const std::string path = dir.file("grey3.tif");
    {
        TifFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributes(4, 4, 3, 8, "unsigned", "none"));
        // Set before imageData(0) is written, the metadata decides the photometric of the first
        // directory.
        device.setMetadata(twoChannels);
        auto frame = device.imageData(0);
        frame->open(IoImageDataDevice::Write);
        std::vector<char> pixels(48, 9);
        frame->writeCurrentPlane(pixels.data(), 12);
        device.close();
    }
    TifTest::Opened file(Qv3Test::readFile(path));
    EXPECT_EQ(file.format->fields().photometric, 1u);
    EXPECT_EQ(file.format->interpretation(), IoImageDataDevice::Independent);
    EXPECT_EQ(file.format->componentsPerPixel(), 3);
}

TEST(TifWrite, attributesAreValidated)
{
    Qv3Test::TempDir dir;
    TifFileDevice device(dir.file("bad.tif"));
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    // Bad cases are a width of 0, a height of -1, and a width of 2^32, which does not fit in 32
    // bits. Also 0 components, 12 bits in memory, a 16-bit float, and 9 significant bits held in
    // 8.
    const json bad[] = {
        attributes(0, 4, 1, 8),          attributes(4, -1, 1, 8),  attributes(1LL << 32, 4, 1, 8),
        attributes(4, 4, 0, 8),          attributes(4, 4, 1, 12),  attributes(4, 4, 1, 16, "float"),
        attributes(4, 4, 1, 8, "unsigned", "none", 0, 0, 9),
    };
    for (const json& a : bad) {
        SCOPED_TRACE(a.dump());
        // Each bad set must throw invalid_argument; the same open device is reused for every case.
        EXPECT_THROW(device.setAttributes(a), std::invalid_argument);
    }
}

} // namespace
