// Files written by tifffile and converted by libtiff's tiffcp at test time,
// read back and compared with the values the scripts wrote.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Expect.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffTools.h"
#include "tiff/TifFileDevice.h"
#include "TifReading.h"

namespace {

using TifTest::Bytes;

// The sample the scripts store at column x, row y, channel k: a pattern
// that differs in every byte of 16- and 32-bit samples.
const char* const kPattern = R"(
def pattern(h, w, c, dtype):
    y, x, k = np.indices((h, w, c), dtype=np.uint64)
    v = x * 7 + y * 13 + k * 50
    dt = np.dtype(dtype)
    if dt == np.uint8: v = v % 256
    elif dt == np.uint16: v = (v * 257) % 65536
    elif dt == np.uint32: v = (v * 16843009) % 4294967296
    else: return (v.astype(np.float64) * 0.25).astype(dt)
    return v.astype(dt)
)";

std::uint64_t patternValue(std::uint64_t x, std::uint64_t y, std::uint64_t k, int bytes)
{
    const std::uint64_t v = x * 7 + y * 13 + k * 50;
    switch (bytes) {
    case 1: return v % 256;
    case 2: return (v * 257) % 65536;
    default: return (v * 16843009ULL) % 4294967296ULL;
    }
}

// The packed frame the pattern gives: components of a pixel side by side,
// colour images blue first.
Bytes expectedPacked(int w, int h, int c, int bytes, bool isFloat, bool color)
{
    Bytes out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int i = 0; i < (color ? 3 : c); ++i) {
                const int k = color ? 2 - i : i;
                unsigned char b[4];
                if (isFloat) {
                    const float f = static_cast<float>((x * 7 + y * 13 + k * 50) * 0.25);
                    std::memcpy(b, &f, 4);
                } else {
                    const std::uint64_t v = patternValue(x, y, k, bytes);
                    const std::uint32_t v32 = static_cast<std::uint32_t>(v);
                    const std::uint16_t v16 = static_cast<std::uint16_t>(v);
                    const std::uint8_t v8 = static_cast<std::uint8_t>(v);
                    std::memcpy(b, bytes == 1 ? static_cast<const void*>(&v8)
                                              : bytes == 2 ? static_cast<const void*>(&v16) : &v32,
                                static_cast<std::size_t>(bytes));
                }
                out.insert(out.end(), b, b + bytes);
            }
    return out;
}

std::string make(const std::string& write)
{
    return Qv3Test::tifffileMake(std::string(kPattern) + write);
}

// Images of 37 x 23 pixels: odd sizes leave partial strips and tiles. Each
// file name says what the script wrote; one script writes them all.
const char* const kLayouts = R"(
def save(name, a, **kw):
    tifffile.imwrite(folder + '/' + name, a, **kw)
g8 = pattern(23, 37, 1, np.uint8)[:, :, 0]
rgb8 = pattern(23, 37, 3, np.uint8)
save('grey8.tif', g8)
save('grey8-strips5.tif', g8, rowsperstrip=5)
save('grey16.tif', pattern(23, 37, 1, np.uint16)[:, :, 0])
save('grey16-bigendian.tif', pattern(23, 37, 1, np.uint16)[:, :, 0], byteorder='>')
save('grey32.tif', pattern(23, 37, 1, np.uint32)[:, :, 0])
save('float32.tif', pattern(23, 37, 1, np.float32)[:, :, 0])
save('grey8-deflate.tif', g8, compression='zlib')
save('grey8-bigtiff.tif', g8, bigtiff=True)
save('grey8-tiled.tif', g8, tile=(16, 16))
save('rgb8.tif', rgb8, photometric='rgb')
save('rgb8-separate.tif', np.moveaxis(rgb8, 2, 0), photometric='rgb', planarconfig='separate')
save('rgba8.tif', pattern(23, 37, 4, np.uint8), photometric='rgb')
save('rgb16-tiled.tif', pattern(23, 37, 3, np.uint16), photometric='rgb', tile=(16, 16))
save('grey8x2.tif', pattern(23, 37, 2, np.uint8), photometric='minisblack', planarconfig='contig')
)";

TEST(TifExternalFiles, tifffileLayouts)
{
    const auto files = Qv3Test::tifffileMakeFiles(std::string(kPattern) + kLayouts);
    const struct
    {
        const char* file;
        Bytes expected;
    } cases[] = {
        {"grey8.tif", expectedPacked(37, 23, 1, 1, false, false)},
        {"grey8-strips5.tif", expectedPacked(37, 23, 1, 1, false, false)},
        {"grey16.tif", expectedPacked(37, 23, 1, 2, false, false)},
        {"grey16-bigendian.tif", expectedPacked(37, 23, 1, 2, false, false)},
        {"grey32.tif", expectedPacked(37, 23, 1, 4, false, false)},
        {"float32.tif", expectedPacked(37, 23, 1, 4, true, false)},
        {"grey8-deflate.tif", expectedPacked(37, 23, 1, 1, false, false)},
        {"grey8-bigtiff.tif", expectedPacked(37, 23, 1, 1, false, false)},
        {"grey8-tiled.tif", expectedPacked(37, 23, 1, 1, false, false)},
        {"rgb8.tif", expectedPacked(37, 23, 3, 1, false, true)},
        {"rgb8-separate.tif", expectedPacked(37, 23, 3, 1, false, true)},
        {"rgba8.tif", expectedPacked(37, 23, 3, 1, false, true)},
        {"rgb16-tiled.tif", expectedPacked(37, 23, 3, 2, false, true)},
        {"grey8x2.tif", expectedPacked(37, 23, 2, 1, false, false)},
    };
    ASSERT_EQ(files.size(), sizeof(cases) / sizeof(cases[0]));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(TifTest::readPacked(files.at(c.file), true), c.expected);
    }
}

TEST(TifExternalFiles, tiffcpCompressionsAndLayouts)
{
    const std::string grey = make("tifffile.imwrite(path, pattern(23, 37, 1, np.uint16)[:, :, 0])");
    const std::string rgb = make("tifffile.imwrite(path, pattern(23, 37, 3, np.uint8), photometric='rgb')");
    const Bytes greyExpected = expectedPacked(37, 23, 1, 2, false, false);
    const Bytes rgbExpected = expectedPacked(37, 23, 3, 1, false, true);
    const struct
    {
        const char* options;
        bool grey;  // tiffcp separates 8-bit samples only
    } layouts[] = {
        {"-c lzw", true},
        {"-c zip", true},
        {"-c packbits", true},
        {"-c lzw:2", true},
        {"-s -r 4", true},
        {"-t -w 16 -l 16", true},
        {"-t -w 16 -l 16 -c zip", true},
        {"-p separate", false},
        {"-p separate -t -w 16 -l 32 -c lzw", false},
        {"-B", true},
        {"-8 -c zip", true},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.options);
        if (l.grey) {
            EXPECT_EQ(TifTest::readPacked(Qv3Test::tiffcp(grey, l.options), true), greyExpected);
        }
        EXPECT_EQ(TifTest::readPacked(Qv3Test::tiffcp(rgb, l.options), true), rgbExpected);
    }
}

TEST(TifExternalFiles, paletteMinIsWhiteAndBilevel)
{
    // Entry k: red k * 257, green (255 - k) * 257, blue 0x1200 + k.
    const std::string paletted = make(R"(
k = np.arange(256, dtype=np.uint16)
cmap = np.stack([k * 257, (255 - k) * 257, 0x1200 + k])
tifffile.imwrite(path, pattern(23, 37, 1, np.uint8)[:, :, 0], photometric='palette', colormap=cmap))");
    Bytes expected;
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const auto k = static_cast<unsigned char>(patternValue(x, y, 0, 1));
            expected.insert(expected.end(), {0x12, static_cast<unsigned char>(255 - k), k});
        }
    EXPECT_EQ(TifTest::readPacked(paletted, true), expected);
    EXPECT_EQ(TifTest::readPacked(Qv3Test::tiffcp(paletted, "-c lzw -t -w 16 -l 16"), true), expected);

    const std::string white = make("tifffile.imwrite(path, pattern(23, 37, 1, np.uint8)[:, :, 0], photometric='miniswhite')");
    Bytes inverted = expectedPacked(37, 23, 1, 1, false, false);
    for (auto& b : inverted)
        b = static_cast<unsigned char>(255 - b);
    EXPECT_EQ(TifTest::readPacked(white, true), inverted);

    // tifffile stores booleans as 1-bit min-is-white: true is 1, shown dark.
    const std::string bilevel = make("a = np.zeros((3, 11), bool)\na[0, 0] = a[1, 10] = a[2, 3] = True\n"
                                     "tifffile.imwrite(path, a)");
    Bytes dots(3 * 11, 0xFF);
    dots[0] = dots[11 + 10] = dots[22 + 3] = 0x00;
    EXPECT_EQ(TifTest::readPacked(bilevel, true), dots);
}

// CCITT fax codes bilevel images. tiffcp codes the dots of a tifffile
// bilevel file; its coded strip, in directories written out by hand, reads
// back as those dots while the directory says one sample of one bit, and is
// refused, naming the layout, when it says more, whatever its photometric
// interpretation or planar configuration.
TEST(TifExternalFiles, faxFramesOfMoreThanOneSampleOrBitAreRefused)
{
    const std::string bilevel = make("a = np.zeros((3, 11), bool)\na[0, 0] = a[1, 10] = a[2, 3] = True\n"
                                     "tifffile.imwrite(path, a)");
    Bytes dots(3 * 11, 0xFF);
    dots[0] = dots[11 + 10] = dots[22 + 3] = 0x00;
    // The coded strip of tiffcp's file, as stored.
    const auto codedStrip = [](const std::string& file) {
        TifTest::Opened opened(file);
        std::string strip(static_cast<std::size_t>(TIFFRawStripSize64(opened.tif, 0)), '\0');
        EXPECT_EQ(TIFFReadRawStrip(opened.tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
                  static_cast<tmsize_t>(strip.size()));
        return strip;
    };
    const std::string g4 = Qv3Test::tiffcp(bilevel, "-c g4");
    const std::string g3 = Qv3Test::tiffcp(bilevel, "-c g3:2d");
    EXPECT_EQ(TifTest::readFrame(g4), dots);
    EXPECT_EQ(TifTest::readFrame(g3), dots);

    struct Case
    {
        const char* name;
        std::uint16_t compression;  // 3: G3 with 2-D coding, 4: G4
        std::uint16_t samples;
        std::uint16_t bits;
        std::uint16_t photometric;
        std::uint16_t planar;
        const char* refusal;  // nullptr: reads the dots
    };
    const Case cases[] = {
        {"G4 bilevel", 4, 1, 1, 0, 1, nullptr},
        {"G3 bilevel", 3, 1, 1, 0, 1, nullptr},
        {"G4 of 3 samples", 4, 3, 1, 0, 1, "TifFileDevice: CCITT fax images with 3 samples per pixel are not supported"},
        {"G3 of 115 samples", 3, 115, 1, 1, 1,
         "TifFileDevice: CCITT fax images with 115 samples per pixel are not supported"},
        {"G4 of 8-bit samples", 4, 1, 8, 0, 1, "TifFileDevice: CCITT fax images with 8-bit samples are not supported"},
        {"G4 RGB, planes apart", 4, 3, 1, 2, 2,
         "TifFileDevice: CCITT fax images with 3 samples per pixel are not supported"},
        // A colour model of libtiff's RGBA reader.
        {"G4 CMYK", 4, 4, 1, 5, 1, "TifFileDevice: CCITT fax images with 4 samples per pixel are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string strip = codedStrip(c.compression == 4 ? g4 : g3);
        Qv3Test::TiffBytes t = Qv3Test::TiffBytes::grey(11, 3, c.bits, strip);
        t.shortEntry(259, c.compression);
        if (c.compression == 3)
            t.longEntry(292, 1);  // T4Options: 2-D coding
        t.shortEntry(262, c.photometric);
        t.shortEntry(277, c.samples);
        if (c.planar == 2) {
            // A strip for every plane, each the coded dots at byte 8.
            t.shortEntry(284, 2);
            t.longs(273, std::vector<std::uint32_t>(c.samples, 8));
            t.longs(279, std::vector<std::uint32_t>(c.samples, static_cast<std::uint32_t>(strip.size())));
        }
        const std::string file = t.build();
        if (!c.refusal) {
            EXPECT_EQ(TifTest::readFrame(file), dots);
            continue;
        }
        Kiv::TifFileDevice device(file.size(), file.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        EXPECT_EQ(device.attributes().at("widthPx"), 11);
        EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, c.refusal);
    }
}

// Mean absolute difference per byte.
double meanError(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

TEST(TifExternalFiles, jpegThroughTheRgbaReaderKeepsTheTopRowOnTop)
{
    // A smooth image (JPEG keeps it closely) whose top and bottom differ.
    const std::string smooth = make(R"(
y, x, k = np.indices((40, 48, 3))
tifffile.imwrite(path, (x * 2 + y * 2 + k * 20).astype(np.uint8), photometric='rgb'))");
    Bytes expected;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x)
            for (int k = 2; k >= 0; --k)
                expected.push_back(static_cast<unsigned char>(x * 2 + y * 2 + k * 20));
    const char* options[] = {"-c jpeg", "-c jpeg -r 16", "-c jpeg -t -w 16 -l 16", "-c jpeg -r 40"};
    for (const char* o : options) {
        SCOPED_TRACE(o);
        const std::string jpeg = Qv3Test::tiffcp(smooth, o);
        TifTest::Opened opened(jpeg);
        EXPECT_EQ(opened.format->fields().photometric, 6u);
        const Bytes got = TifTest::readPacked(jpeg, true);
        EXPECT_LT(meanError(got, expected), 3.0);
        // Flipped rows would be off by up to 2 * 39 at the top and bottom.
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_NEAR(got[0], expected[0], 8);
        EXPECT_NEAR(got[got.size() - 1], expected[expected.size() - 1], 8);

        // The device's check of the colour model before it hands out the
        // frame leaves the reads as they were.
        Kiv::TifFileDevice device(jpeg.size(), jpeg.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        auto frame = device.imageData(0);
        frame->open(Kiv::IoImageDataDevice::Read);
        Bytes viaDevice(got.size(), 0xEE);
        frame->packedImage(viaDevice.data(), 48 * 3);
        EXPECT_EQ(viaDevice, got);
    }

    // Grey JPEG stays min-is-black and decodes through the strips.
    const std::string grey = make("y, x = np.indices((40, 48))\n"
                                  "tifffile.imwrite(path, (x * 2 + y * 2).astype(np.uint8))");
    Bytes greyExpected;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x)
            greyExpected.push_back(static_cast<unsigned char>(x * 2 + y * 2));
    EXPECT_LT(meanError(TifTest::readPacked(Qv3Test::tiffcp(grey, "-c jpeg -r 16"), true), greyExpected), 3.0);
}

// Grey frames decode straight into the caller's rows, a large one on several
// threads, each through a libtiff handle of its own. Frames of 40 x 203
// 16-bit pixels, stored each way the benchmark measures, read on one thread
// and on four give tifffile's frame.
const char* const kThreadedFrames = R"(
def save(name, a, **kw):
    tifffile.imwrite(folder + '/' + name, a, photometric='minisblack', **kw)
g16 = pattern(203, 40, 1, np.uint16)[:, :, 0]
save('one-strip.tif', g16)
save('strips.tif', g16, rowsperstrip=5)
save('strips-bigendian.tif', g16, rowsperstrip=5, byteorder='>')
save('deflate.tif', g16, rowsperstrip=5, compression='zlib')
save('tiles.tif', g16, tile=(16, 16), compression='zlib')
save('deflate-other.tif', ~g16, rowsperstrip=5, compression='zlib')
save('tiles-other.tif', ~g16, tile=(16, 16), compression='zlib')
open(folder + '/tifffile.raw', 'wb').write(tifffile.imread(folder + '/strips.tif').tobytes())
# Strip 7 of the deflate file made undecodable; the uncompressed strips cut
# off by the end of the file in strip 20.
with tifffile.TiffFile(folder + '/deflate.tif') as t:
    damaged_at = t.pages[0].dataoffsets[7]
    cut_at = damaged_at
with tifffile.TiffFile(folder + '/strips.tif') as t:
    cut_at = t.pages[0].dataoffsets[20] + 10
b = bytearray(open(folder + '/deflate.tif', 'rb').read())
b[damaged_at:damaged_at + 2] = b'\xff\xff'
open(folder + '/deflate-damaged.tif', 'wb').write(bytes(b))
open(folder + '/strips-cut.tif', 'wb').write(open(folder + '/strips.tif', 'rb').read()[:cut_at])
)";

// The frame read whole at its own line size into a buffer of `fill` bytes,
// with the read's exception text ("" when it read).
struct ThreadedRead
{
    Bytes pixels;
    std::string error;
};

ThreadedRead readWhole(Kiv::IoImageDataDevice& data, unsigned char fill = 0xEE)
{
    ThreadedRead r;
    const long long stride = data.packedLineSize(1);
    r.pixels.assign(static_cast<std::size_t>(stride * data.height()), fill);
    try {
        data.packedImage(r.pixels.data(), stride);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

ThreadedRead readOnThreads(const std::string& path, int threads, bool strict)
{
    TifTest::Opened file = TifTest::Opened::file(path);
    return readWhole(*file.frame(strict, 0, threads));
}

TEST(TifExternalFiles, framesReadOnSeveralThreadsAreTifffiles)
{
    auto files = Qv3Test::tifffileMakeFiles(std::string(kPattern) + kThreadedFrames);
    files["lzw.tif"] = Qv3Test::tiffcp(files.at("strips.tif"), "-c lzw -r 5");
    files["deflate-predictor.tif"] = Qv3Test::tiffcp(files.at("strips.tif"), "-c zip:2 -r 5");
    const std::string expected = files.at("tifffile.raw");
    ASSERT_EQ(expected.size(), 40u * 203u * 2u);
    Qv3Test::TempDir dir;
    for (const auto& f : files)
        Qv3Test::writeFile(dir.file(f.first), f.second);

    for (const char* name : {"one-strip.tif", "strips.tif", "strips-bigendian.tif", "deflate.tif", "tiles.tif",
                             "lzw.tif", "deflate-predictor.tif"}) {
        SCOPED_TRACE(name);
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const ThreadedRead r = readOnThreads(dir.file(name), threads, true);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(std::string(r.pixels.begin(), r.pixels.end()), expected);
        }
    }

    // A damaged strip stops neither the strips before it nor those after it,
    // on any thread; the read then fails as one handle's read fails, and
    // leaves the same bytes behind.
    const struct
    {
        const char* name;
        std::size_t firstBadRow;
        std::size_t goodRowsAfter;  // rows after the bad strip that still decode
        const char* strictError;
    } damaged[] = {
        {"deflate-damaged.tif", 35, 203 - 40, "TIFFReadEncodedStrip failed"},
        {"strips-cut.tif", 100, 0, "TIFFReadEncodedStrip failed"},
    };
    const std::size_t line = 80;
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        for (bool strict : {false, true}) {
            SCOPED_TRACE(strict ? "strict" : "lenient");
            const ThreadedRead one = readOnThreads(dir.file(d.name), 1, strict);
            const ThreadedRead four = readOnThreads(dir.file(d.name), 4, strict);
            EXPECT_EQ(one.error, strict ? d.strictError : "TifFileDevice::BaseFormat::currentData got null src argument");
            EXPECT_EQ(four.error, one.error);
            EXPECT_EQ(four.pixels, one.pixels);
            const std::string got(one.pixels.begin(), one.pixels.end());
            EXPECT_EQ(got.substr(0, d.firstBadRow * line), expected.substr(0, d.firstBadRow * line));
            const std::size_t tail = d.goodRowsAfter * line;
            EXPECT_EQ(got.substr(got.size() - tail), expected.substr(expected.size() - tail));
        }
    }
}

// Deflate frames as tifffile writes them (a ramp with a little noise, whose
// long matches stretch across rows), each with 64 bytes in the middle of
// one strip or tile overwritten. Some still decode as a success that stops
// short of the piece's end; whatever the damage gives, a read into rows
// filled with 0x00 and one into rows filled with 0xFF, on four threads,
// fail alike or give the same bytes.
const char* const kDamagedDeflate = R"(
rng = np.random.default_rng(7)
y, x = np.indices((256, 256))
frame = (x * 64 + y * 16 + rng.integers(0, 4, (256, 256))).astype(np.uint16)
kinds = {'strips': dict(rowsperstrip=32), 'predictor': dict(rowsperstrip=32, predictor=True),
         'tiles': dict(tile=(64, 64))}
for name, kw in kinds.items():
    path = folder + '/' + name + '.tif'
    tifffile.imwrite(path, frame, photometric='minisblack', compression='zlib', **kw)
    with tifffile.TiffFile(path) as t:
        offsets, counts = t.pages[0].dataoffsets, t.pages[0].databytecounts
    data = open(path, 'rb').read()
    for seed in range(32):
        piece = seed % len(offsets)
        at = offsets[piece] + counts[piece] // 2 - 32
        b = bytearray(data)
        b[at:at + 64] = np.random.default_rng(seed).integers(0, 256, 64, dtype=np.uint8).tobytes()
        open(folder + '/%s-damaged-%02d.tif' % (name, seed), 'wb').write(bytes(b))
)";

TEST(TifExternalFiles, damagedDeflatePiecesGiveTheSameBytesWhateverTheRowsHeld)
{
    const auto files = Qv3Test::tifffileMakeFiles(kDamagedDeflate);
    Qv3Test::TempDir dir;
    int decoded = 0;
    for (const auto& f : files) {
        if (f.first.find("-damaged-") == std::string::npos)
            continue;
        SCOPED_TRACE(f.first);
        const std::string path = dir.file(f.first);
        Qv3Test::writeFile(path, f.second);
        ThreadedRead reads[2];
        for (int i = 0; i < 2; ++i) {
            TifTest::Opened file = TifTest::Opened::file(path);
            reads[i] = readWhole(*file.frame(false, 0, 4), i == 0 ? 0x00 : 0xFF);
        }
        // A read that fails hands out no pixels (the C interface clears its
        // record then); one that succeeds hands out only what was decoded.
        EXPECT_EQ(reads[1].error, reads[0].error);
        if (reads[0].error.empty()) {
            EXPECT_EQ(reads[1].pixels, reads[0].pixels);
            ++decoded;
        }
    }
    // Damage the decoder does not notice is among them.
    EXPECT_GT(decoded, 0);
}

// Every thread reads the file the device holds open, never what its name
// leads to by the time of the read. A file opened by a relative name, then
// saved over by rename (as editors save), renamed, deleted, or shadowed by a
// change of the working directory to a folder holding the same name with a
// frame of the same layout, reads as the file that was opened, on one
// thread and on four.
TEST(TifExternalFiles, framesReadOnSeveralThreadsComeFromTheOpenedFile)
{
    namespace fs = std::filesystem;
    const auto files = Qv3Test::tifffileMakeFiles(std::string(kPattern) + kThreadedFrames);
    const std::string expected = files.at("tifffile.raw");
    const struct
    {
        const char* what;
        void (*change)(const fs::path& opened, const fs::path& other);
    } changes[] = {
        {"saved over by rename",
         [](const fs::path& opened, const fs::path& other) {
             fs::copy_file(other / "img/cells.tif", opened / "img/cells.tif.new");
             fs::rename(opened / "img/cells.tif.new", opened / "img/cells.tif");
         }},
        {"renamed", [](const fs::path& opened, const fs::path&) {
             fs::rename(opened / "img/cells.tif", opened / "img/moved.tif");
         }},
        {"deleted", [](const fs::path& opened, const fs::path&) { fs::remove(opened / "img/cells.tif"); }},
        {"working directory changed", [](const fs::path&, const fs::path& other) { fs::current_path(other); }},
    };
    // The process's working directory, given back however a case ends.
    struct WorkingDirectory
    {
        const fs::path saved = fs::current_path();
        ~WorkingDirectory()
        {
            std::error_code ignored;
            fs::current_path(saved, ignored);
        }
    };
    for (const char* kind : {"deflate", "tiles"}) {
        for (const auto& c : changes) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << kind << ", " << c.what << ", " << threads << " threads");
                Qv3Test::TempDir opened, other;
                fs::create_directory(opened.path() / "img");
                fs::create_directory(other.path() / "img");
                Qv3Test::writeFile(opened.file("img/cells.tif"), files.at(std::string(kind) + ".tif"));
                Qv3Test::writeFile(other.file("img/cells.tif"), files.at(std::string(kind) + "-other.tif"));
                ThreadedRead r;
                {
                    const WorkingDirectory restore;
                    fs::current_path(opened.path());
                    TifTest::Opened file = TifTest::Opened::file("img/cells.tif");
                    auto data = file.frame(true, 0, threads);
                    c.change(opened.path(), other.path());
                    r = readWhole(*data);
                }
                EXPECT_EQ(r.error, "");
                EXPECT_EQ(std::string(r.pixels.begin(), r.pixels.end()), expected);
            }
        }
    }
}

// The codecs of imagecodecs through tifffile, and CCITT through tiffcp:
// files as other tools write them read to the values written. Blank frames
// are what compresses best in real files, so they show that the limits on
// how far a codec expands its stored bytes refuse nothing real.
const char* const kCodecs = R"(
def save(name, a, **kw):
    tifffile.imwrite(folder + '/' + name, a, **kw)
g16 = pattern(23, 37, 1, np.uint16)[:, :, 0]
rgb8 = pattern(23, 37, 3, np.uint8)
save('lzw-predictor.tif', g16, compression='lzw', predictor=True)
save('deflate-predictor-tiled.tif', g16, compression='zlib', predictor=True, tile=(16, 16))
save('zstd.tif', g16, compression='zstd')
save('lzma.tif', g16, compression='lzma')
save('bigtiff-lzw.tif', g16, compression='lzw', bigtiff=True)
save('rgb-separate-lzw.tif', np.moveaxis(rgb8, 2, 0), photometric='rgb', planarconfig='separate',
     compression='lzw')
save('rgb-tiles-256-deflate.tif', rgb8, photometric='rgb', tile=(256, 256), compression='zlib')
save('float-predictor.tif', pattern(23, 37, 1, np.float32)[:, :, 0], compression='zlib', predictor=True)
blank = np.zeros((1024, 1024), np.uint16)
save('blank-deflate.tif', blank, compression='zlib', compressionargs={'level': 9})
save('blank-lzw.tif', blank, compression='lzw')
save('blank-packbits.tif', blank, compression='packbits')
save('blank-zstd.tif', blank, compression='zstd')
save('blank-jpeg.tif', np.zeros((1024, 1024), np.uint8), compression='jpeg')
save('blank-bilevel.tif', np.zeros((4096, 4096), bool))
y, x, k = np.indices((40, 48, 3))
save('jpeg-ycbcr-tiles.tif', (x * 2 + y * 2 + k * 20).astype(np.uint8), photometric='rgb', compression='jpeg',
     tile=(16, 16))
)";

TEST(TifExternalFiles, tifffileCodecsAndBlankFramesRead)
{
    const auto files = Qv3Test::tifffileMakeFiles(std::string(kPattern) + kCodecs);
    const Bytes grey = expectedPacked(37, 23, 1, 2, false, false);
    const Bytes rgb = expectedPacked(37, 23, 3, 1, false, true);
    const struct
    {
        const char* file;
        Bytes expected;
    } exact[] = {
        {"lzw-predictor.tif", grey},
        {"deflate-predictor-tiled.tif", grey},
        {"zstd.tif", grey},
        {"lzma.tif", grey},
        {"bigtiff-lzw.tif", grey},
        {"rgb-separate-lzw.tif", rgb},
        {"rgb-tiles-256-deflate.tif", rgb},
        {"float-predictor.tif", expectedPacked(37, 23, 1, 4, true, false)},
        {"blank-deflate.tif", Bytes(1024 * 1024 * 2, 0)},
        {"blank-lzw.tif", Bytes(1024 * 1024 * 2, 0)},
        {"blank-packbits.tif", Bytes(1024 * 1024 * 2, 0)},
        {"blank-zstd.tif", Bytes(1024 * 1024 * 2, 0)},
        {"blank-jpeg.tif", Bytes(1024 * 1024, 0)},
        // tifffile stores booleans as min-is-white: false is white.
        {"blank-bilevel.tif", Bytes(4096 * 4096, 0xFF)},
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(TifTest::readFrame(files.at(c.file)), c.expected);
    }
    for (const char* g4 : {"-c g4", "-c g3:2d"}) {
        SCOPED_TRACE(g4);
        EXPECT_EQ(TifTest::readFrame(Qv3Test::tiffcp(files.at("blank-bilevel.tif"), g4)), Bytes(4096 * 4096, 0xFF));
    }

    // YCbCr JPEG tiles go through the RGBA reader.
    Bytes smooth;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x)
            for (int k = 2; k >= 0; --k)
                smooth.push_back(static_cast<unsigned char>(x * 2 + y * 2 + k * 20));
    const std::string jpeg = files.at("jpeg-ycbcr-tiles.tif");
    EXPECT_EQ(TifTest::Opened(jpeg).format->fields().photometric, 6u);
    EXPECT_LT(meanError(TifTest::readFrame(jpeg), smooth), 3.0);
}

// Every NAME.tif among the files gives NAME.raw: read whole on one thread and
// on four (each worker through a handle of its own), and a strip or tile at
// a time (at a stride wider than the frame's rows).
void expectFramesAreTheirRaws(const std::map<std::string, std::string>& files)
{
    Qv3Test::TempDir dir;
    int frames = 0;
    for (const auto& f : files) {
        const std::string& name = f.first;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tif") != 0)
            continue;
        ++frames;
        SCOPED_TRACE(name);
        const std::string raw = files.at(name.substr(0, name.size() - 4) + ".raw");
        Qv3Test::writeFile(dir.file(name), f.second);
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const ThreadedRead r = readOnThreads(dir.file(name), threads, true);
            EXPECT_EQ(r.error, "");
            EXPECT_TRUE(std::string(r.pixels.begin(), r.pixels.end()) == raw);
        }
        const auto line = static_cast<std::size_t>(TifTest::Opened(f.second).frame(true)->packedLineSize(1));
        const Bytes padded = TifTest::readPacked(f.second, true, static_cast<long long>(line) + 8);
        std::string rows;
        for (std::size_t at = 0; at < padded.size(); at += line + 8)
            rows.append(padded.begin() + static_cast<std::ptrdiff_t>(at),
                        padded.begin() + static_cast<std::ptrdiff_t>(at + line));
        EXPECT_TRUE(rows == raw);
    }
    EXPECT_GT(frames, 0);
}

// Colour frames as tifffile writes them, each beside tifffile's own read of
// it with the samples of a pixel in blue, green, red order and alpha
// dropped: the frame the reader hands out.
const char* const kColourLayouts = R"(
def save(name, a, **kw):
    path = folder + '/' + name
    tifffile.imwrite(path + '.tif', a, **kw)
    b = tifffile.imread(path + '.tif')
    if kw.get('planarconfig') == 'separate':
        b = np.moveaxis(b, 0, -1)
    open(path + '.raw', 'wb').write(np.ascontiguousarray(b[..., 2::-1]).tobytes())
pieces = {'strips': dict(rowsperstrip=8), 'tiles': dict(tile=(16, 16))}
for dtype in (np.uint8, np.uint16):
    for c in (3, 4):
        a = pattern(45, 37, c, dtype)
        for piece, kw in pieces.items():
            for compression in (None, 'zlib', 'lzw'):
                name = '%s-%s-%s-%s' % (np.dtype(dtype).name, 'rgba' if c == 4 else 'rgb', piece, compression)
                save(name + '-contig', a, photometric='rgb', compression=compression, **kw)
                save(name + '-separate', np.moveaxis(a, 2, 0), photometric='rgb', planarconfig='separate',
                     compression=compression, **kw)
save('uint16-rgb-strips-big-endian-contig', pattern(45, 37, 3, np.uint16), photometric='rgb', rowsperstrip=8,
     byteorder='>')
y, x, k = np.indices((45, 37, 3))
smooth = (x * 5 + y * 3 + k * 40).astype(np.uint8)
for piece, kw in pieces.items():
    save('jpeg-ycbcr-' + piece, smooth, photometric='rgb', compression='jpeg', **kw)
)";

// The frame libtiff's RGBA reader makes of a file, as blue, green, red rows.
Bytes rgbaReaderFrame(const std::string& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return {};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> raster(std::size_t(w) * h);
    Bytes out;
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 1)
        for (std::uint32_t v : raster)
            for (int shift : {16, 8, 0})
                out.push_back(static_cast<unsigned char>(v >> shift));
    TIFFClose(tif);
    return out;
}

TEST(TifExternalFiles, colourFramesAreTifffilesInBlueGreenRedOrder)
{
    const auto files = Qv3Test::tifffileMakeFiles(std::string(kPattern) + kColourLayouts);
    expectFramesAreTheirRaws(files);

    // JPEG YCbCr is decoded by libjpeg to RGB, which is what the RGBA
    // reader does for it too: the same bytes.
    Qv3Test::TempDir dir;
    for (const char* piece : {"strips", "tiles"}) {
        SCOPED_TRACE(piece);
        const std::string name = std::string("jpeg-ycbcr-") + piece + ".tif";
        EXPECT_EQ(TifTest::Opened(files.at(name)).format->fields().photometric, 6u);
        Qv3Test::writeFile(dir.file(name), files.at(name));
        const Bytes rgba = rgbaReaderFrame(dir.file(name));
        ASSERT_EQ(rgba.size(), 45u * 37u * 3u);
        EXPECT_EQ(TifTest::readFrame(files.at(name)), rgba);
        for (int threads : {1, 4})
            EXPECT_EQ(readOnThreads(dir.file(name), threads, true).pixels, rgba);
    }

    // Uncompressed colour strips cut off by the end of the file fail alike
    // on one thread and on four, and leave the same bytes behind.
    for (const char* name : {"uint8-rgba-strips-None-contig.tif", "uint16-rgb-strips-None-contig.tif"}) {
        SCOPED_TRACE(name);
        const std::string& whole = files.at(name);
        Qv3Test::writeFile(dir.file("cut.tif"), whole.substr(0, whole.size() * 2 / 3));
        for (bool strict : {false, true}) {
            const ThreadedRead one = readOnThreads(dir.file("cut.tif"), 1, strict);
            const ThreadedRead four = readOnThreads(dir.file("cut.tif"), 4, strict);
            EXPECT_EQ(one.error, strict ? "TIFFReadEncodedStrip failed"
                                        : "TifFileDevice::BaseFormat::currentData got null src argument");
            EXPECT_EQ(four.error, one.error);
            EXPECT_EQ(four.pixels, one.pixels);
        }
    }
}

// Float frames of 16 and 64 bits, each beside NumPy's conversion of what was
// written to 32-bit floats. The half-precision frames hold every one of the
// 65,536 half values (subnormals, infinities and NaN payloads among them);
// the double ones zeros of both signs, fractions, the largest half values,
// values that round to float subnormals or to zero, ties, values beyond the
// float range and at its rounding edge, infinities and NaN, and random
// values of every magnitude.
const char* const kFloatLayouts = R"(
rng = np.random.default_rng(5)
mid = 2.0 ** 128 - 2.0 ** 103
special = [0.0, -0.0, 0.5, -0.25, 1 / 3, 65504.0, -65504.0, 2.0 ** -24, 1e-40, -1e-45, 1e-50,
           float(np.finfo(np.float32).max), np.nextafter(mid, 0), mid, -mid, 1e39, -1e300, np.inf, -np.inf,
           np.nan, 1 + 2.0 ** -24, 1 + 3 * 2.0 ** -24]
n = 65536 - len(special)
values = {
    np.float16: np.arange(65536, dtype=np.uint16).view(np.float16),
    np.float64: np.concatenate([special, rng.standard_normal(n) * 10.0 ** rng.integers(-60, 60, n)]),
}
storage = {'strips': dict(rowsperstrip=24), 'big-endian': dict(rowsperstrip=24, byteorder='>'),
           'deflate': dict(rowsperstrip=24, compression='zlib'),
           'predictor': dict(rowsperstrip=24, compression='zlib', predictor=3),
           'tiles': dict(tile=(48, 48), compression='zlib', predictor=3)}
for dtype, v in values.items():
    grey = dict(photometric='minisblack')
    rgb = v[:256 * 85 * 3].reshape(256, 85, 3)
    rgba = v[:256 * 64 * 4].reshape(256, 64, 4)
    # (stored array, how it is stored, the frame: RGB comes blue first)
    layouts = {'one': (v.reshape(256, 256), grey, v.reshape(256, 256)),
               'two': (v.reshape(256, 128, 2), dict(grey, planarconfig='contig'), v.reshape(256, 128, 2)),
               'two-separate': (np.moveaxis(v.reshape(256, 128, 2), 2, 0), dict(grey, planarconfig='separate'),
                                v.reshape(256, 128, 2)),
               'rgb': (rgb, dict(photometric='rgb'), rgb[..., ::-1]),
               'rgba': (rgba, dict(photometric='rgb', extrasamples=['unassalpha']), rgba[..., 2::-1])}
    for layout, (stored, kw, frame) in layouts.items():
        for store, skw in storage.items():
            name = folder + '/%s-%s-%s' % (np.dtype(dtype).name, layout, store)
            tifffile.imwrite(name + '.tif', stored, **kw, **skw)
            with np.errstate(over='ignore'):
                open(name + '.raw', 'wb').write(np.ascontiguousarray(frame).astype(np.float32).tobytes())
)";

TEST(TifExternalFiles, halfAndDoubleFloatFramesAreNumpysFloat32)
{
    expectFramesAreTheirRaws(Qv3Test::tifffileMakeFiles(kFloatLayouts));
}

} // namespace
