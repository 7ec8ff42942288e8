/*
 * Exercises IoImageDataDevice's downsampled rectangle reads and pixel gathering through
 * TestImageDataDevice, whose log records each strip, tile and plane read and each plane switch.
 * Most frames are filled so that each 32-bit sample encodes its plane, component, row and column,
 * and each output sample can be traced to its source. Output buffers are prefilled with 0xEE so
 * that a byte written outside the requested area shows. Table-driven cases cover mapped, striped,
 * tiled and whole-plane storage with one and three threads. Each refusal is checked to leave both
 * the log and the destination untouched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/Exception.h"
#include "io/IoImageDataDevice.h"
#include "support/Expect.h"
#include "support/TestImageDataDevice.h"

// Downsampled rectangle reads and pixel gathering. Most frames here hold
// 32-bit samples that spell out where they lie, so every output sample
// shows which source pixel it was taken from.

namespace {

using Kiv::IoImageDataDevice;
using Coordinates = Kiv::IoImageDataDevice::Coordinates;
using TestSupport::PixelDeviceConfig;
using TestSupport::TestImageDataDevice;

std::uint32_t where(long long plane, long long x, long long y, long long component = 0)
{
    // Places the plane from bit 28 up, the component in bits 24 to 27, the row in bits 12 to 23
    // and the column in the low 12 bits, so rows and columns must stay below 4096; where(1, 5, 3)
    // is 0x10003005.
    return std::uint32_t(plane << 28 | component << 24 | y << 12 | x);
}

PixelDeviceConfig frame(long long width, long long height, long long components = 1, long long planes = 1)
{
    PixelDeviceConfig c;
    c.width = width;
    c.height = height;
    // All 32 stored bits are significant, so no masking can change a sample written by fillWhere.
    c.bitsUsed = c.bitsStored = 32;
    c.components = components;
    c.planes = planes;
    return c;
}

// Fills every 32-bit sample with where() it lies.
void fillWhere(TestImageDataDevice& device)
{
    const PixelDeviceConfig& c = device.config();
    for (long long p = 0; p < c.planes; ++p)
        for (long long y = 0; y < c.height; ++y)
            for (long long x = 0; x < c.width; ++x)
                for (long long k = 0; k < c.components; ++k) {
                    const std::uint32_t v = where(p, x, y, k);
                    // Components of a pixel lie side by side within a line, and lines start
                    // stride() bytes apart, so sample k of column x in row y sits at y*stride +
                    // (x*components + k)*4.
                    std::memcpy(device.planeBytes(p).data() + y * device.stride() + (x * c.components + k) * 4, &v, 4);
                }
}

std::uint32_t at(const std::vector<unsigned char>& bytes, long long offset)
{
    std::uint32_t v;
    // memcpy reads the sample without assuming that the offset is aligned for a 32-bit load.
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// The storage kinds a frame can be read by.
PixelDeviceConfig striped(PixelDeviceConfig c, long long rows)
{
    c.stripHeight = rows;
    return c;
}

PixelDeviceConfig tiled(PixelDeviceConfig c, long long width, long long height)
{
    c.tileWidth = width;
    c.tileHeight = height;
    return c;
}

PixelDeviceConfig mapped(PixelDeviceConfig c)
{
    c.inMemory = true;
    return c;
}

PixelDeviceConfig aligned(PixelDeviceConfig c, long long alignment)
{
    c.lineAlignment = alignment;
    return c;
}

std::vector<long long> steps(long long first, long long step, long long count)
{
    std::vector<long long> out;
    for (long long i = 0; i < count; ++i)
        out.push_back(first + i * step);
    return out;
}

std::vector<std::string> tiles(const std::vector<std::pair<long long, long long>>& origins)
{
    std::vector<std::string> out;
    for (const auto& o : origins)
        out.push_back("readCurrentTile " + std::to_string(o.first) + "," + std::to_string(o.second));
    return out;
}

// A device that reports strips or tiles the test device's configuration
// cannot describe (sizes below 1, sizes that overflow).
class MisreportingDevice : public TestImageDataDevice
{
public:
    using TestImageDataDevice::TestImageDataDevice;
    // Until a flag is set the base class answers; once it is set the fields are reported as they
    // stand, so setting striped alone reports a strip height of 0.
    bool striped = false;
    long long stripHeight = 0;
    bool tiled = false;
    long long tileWidth = 0;
    long long tileHeight = 0;

    bool isStriped(long long* h) const override
    {
        if (!striped)
            return TestImageDataDevice::isStriped(h);
        if (h)
            *h = stripHeight;
        return true;
    }
    bool isTiled(long long* w, long long* h) const override
    {
        if (!tiled)
            return TestImageDataDevice::isTiled(w, h);
        if (w)
            *w = tileWidth;
        if (h)
            *h = tileHeight;
        return true;
    }
};

// --- downsampled rectangles -------------------------------------------------

TEST(DownsampledRect, samplesTheMiddleOfEachCellOnEveryStorageKind)
{
    struct Case
    {
        const char* name;
        PixelDeviceConfig config;
        long long targetWidth, targetHeight, x, y, width, height;
        std::vector<long long> columns, rows;
        std::vector<std::string> log;
    };
    // Expected columns and rows follow one rule: cell i starts at i*frame/target rounded down, and
    // the sample lies half a whole step further in. For 1000 columns into 300 the step is 3 and
    // half of it 1, so cells starting at 0, 3, 6 and 10 give 1, 4, 7 and 11; for 4096 into 1024
    // the step is 4, so output column 10 takes 40 + 2 = 42.
    const Case cases[] = {
        {"mapped, a tenth", mapped(frame(1000, 800)), 100, 80, 0, 0, 100, 80, steps(5, 10, 100), steps(5, 10, 80), {}},
        {"mapped, 300 of 1000", mapped(frame(1000, 2)), 300, 2, 0, 0, 4, 2, {1, 4, 7, 11}, {0, 1}, {}},
        {"mapped, target is the frame: a crop", mapped(frame(6, 5)), 6, 5, 1, 2, 3, 2, {1, 2, 3}, {2, 3}, {}},
        {"strips of 16, a quarter of the height", striped(frame(8, 64), 16), 8, 16, 0, 0, 8, 16, steps(0, 1, 8),
         steps(2, 4, 16),
         {"readCurrentStrip 0", "readCurrentStrip 16", "readCurrentStrip 32", "readCurrentStrip 48"}},
        {"one strip taller than the frame", striped(frame(8, 8), 1LL << 40), 4, 4, 0, 0, 4, 4, {1, 3, 5, 7},
         {1, 3, 5, 7}, {"readCurrentStrip 0"}},
        {"tiles wider than the step: one span", tiled(frame(4096, 512), 256, 256), 1024, 128, 10, 0, 20, 3,
         steps(42, 4, 20), {2, 6, 10}, tiles({{0, 0}})},
        {"spans over three tile rows", tiled(frame(64, 64), 16, 16), 32, 32, 4, 4, 16, 16, steps(9, 2, 16),
         steps(9, 2, 16),
         tiles({{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {32, 16}, {0, 32}, {16, 32}, {32, 32}})},
        {"tiles as wide as an uneven step: a span, with tiles no sample falls in", tiled(frame(10, 4), 2, 1), 4, 2, 0,
         0, 4, 1, {1, 3, 6, 8}, {1}, tiles({{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}})},
        {"tiles smaller than the step: one per pixel", tiled(frame(512, 512), 16, 16), 16, 16, 1, 1, 2, 2, {48, 80},
         {48, 80}, tiles({{48, 48}, {80, 48}, {48, 80}, {80, 80}})},
        {"no mapping, strips or tiles: the plane read whole", aligned(frame(6, 4), 16), 3, 2, 0, 0, 3, 2, {1, 3, 5},
         {1, 3}, {"readCurrentPlane 32"}},
    };
    // In the uneven-tile case the sampled columns 1, 3, 6 and 8 lie in tiles at 0, 2, 6 and 8, yet
    // the tile at 4 is read too, since one span runs from the first sampled tile to the last. The
    // whole-plane case logs 32, which matches 6 samples of 4 bytes rounded up to the 16-byte line
    // alignment.
    for (const auto& c : cases) {
        TestImageDataDevice device(c.config);
        fillWhere(device);
        device.open(IoImageDataDevice::Read);
        // One spare sample at the end of each output line must stay 0xEE, showing that no read
        // goes past its rectangle.
        const long long stride = c.width * 4 + 4;
        // One thread and three threads must give the same pixels and the same log, in the same
        // order.
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            device.setThreadCount(threads);
            device.log.clear();
            std::vector<unsigned char> dst(std::size_t(c.height * stride), 0xEE);
            device.readCurrentDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, c.width, c.height, dst.data(),
                                              stride);
            EXPECT_EQ(device.log, c.log);
            for (long long j = 0; j < c.height; ++j) {
                for (long long i = 0; i < c.width; ++i)
                    ASSERT_EQ(at(dst, j * stride + i * 4), where(0, c.columns[std::size_t(i)], c.rows[std::size_t(j)]))
                        << "output pixel " << i << "," << j;
                EXPECT_EQ(at(dst, j * stride + c.width * 4), 0xEEEEEEEEu) << "slack of line " << j;
            }

            // An abort flag already set stops every path before it writes.
            std::atomic<bool> abort{true};
            device.setAbortFlag(&abort);
            std::vector<unsigned char> untouched(dst.size(), 0xEE);
            EXPECT_THROW_MSG(device.readCurrentDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, c.width,
                                                               c.height, untouched.data(), stride),
                             Kiv::Exception::Aborted, "aborted");
            EXPECT_EQ(untouched, std::vector<unsigned char>(dst.size(), 0xEE));
            device.setAbortFlag(nullptr);
        }

        // An empty rectangle reads nothing.
        device.log.clear();
        // A zero width or a zero height returns before any read, even with a null destination and
        // a zero stride.
        device.readCurrentDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, 0, c.height, nullptr, 0);
        device.readCurrentDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, c.width, 0, nullptr, 0);
        EXPECT_TRUE(device.log.empty()) << c.name;
    }
}

TEST(DownsampledRect, strayHighBitsAreClearedOnlyWhenReadRawFromMemory)
{
    PixelDeviceConfig c = frame(4, 2);
    c.bitsUsed = 12;
    // Twelve significant bits are stored in 16, so the 0xF000 set on top of each value lies
    // outside the used bits.
    c.bitsStored = 16;
    c.stripHeight = 1;
    for (bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory ? "mapped" : "strips");
        c.inMemory = inMemory;
        TestImageDataDevice device(c);
        for (long long x = 0; x < 4; ++x)
            device.setSample(0, x, 1, 0, 0xF000 | std::uint64_t(0x100 + x));
        device.open(IoImageDataDevice::Read);
        std::uint16_t line[4];
        // The 4x2 target equals the frame, so each output sample is its own source pixel; the
        // stride is the 8 bytes of one line.
        device.readCurrentDownsampledRect(4, 2, 0, 1, 4, 1, line, sizeof line);
        for (std::uint16_t x = 0; x < 4; ++x)
            EXPECT_EQ(line[x], (inMemory ? 0x0100 : 0xF100) + x);
    }
}

TEST(DownsampledRect, packedInterleavesPlanesByThePlaneOrderRule)
{
    PixelDeviceConfig c = frame(8, 8, 1, 3);
    c.interpretation = IoImageDataDevice::Rgb;
    c.stripHeight = 4;
    c.lineAlignment = 8;
    TestImageDataDevice device(c);
    fillWhere(device);
    device.open(IoImageDataDevice::Read);
    const long long stride = 2 * 3 * 4 + 4;
    std::vector<unsigned char> dst(2 * stride, 0xEE);
    // The 8x8 frame into a 4x4 target steps by 2 with samples 1 in, so output columns 1 and 2 and
    // rows 2 and 3 come from source columns 3 and 5 and rows 5 and 7.
    device.packedDownsampledRect(4, 4, 1, 2, 2, 2, dst.data(), stride);
    for (long long j = 0; j < 2; ++j) {
        for (long long i = 0; i < 2; ++i)
            for (long long p = 0; p < 3; ++p)
                EXPECT_EQ(at(dst, j * stride + (i * 3 + 2 - p) * 4), where(p, 2 * (1 + i) + 1, 2 * (2 + j) + 1))
                    << i << "," << j << " plane " << p;
        // Two pixels of three 4-byte samples fill 24 bytes; the 4 bytes after them are slack.
        EXPECT_EQ(at(dst, j * stride + 24), 0xEEEEEEEEu);
    }
    // Sampled rows 5 and 7 lie in one strip, read once per plane.
    EXPECT_EQ(device.log, (std::vector<std::string>{"setCurrentPlane 0", "readCurrentStrip 4", "setCurrentPlane 1",
                                                    "readCurrentStrip 4", "setCurrentPlane 2", "readCurrentStrip 4"}));
}

TEST(DownsampledRect, planarBlocksLieAFrameHeightApart)
{
    struct Case
    {
        const char* name;
        long long components, planes;
    };
    for (const Case& c : {Case{"one plane of three components", 3, 1}, Case{"three planes", 1, 3}}) {
        SCOPED_TRACE(c.name);
        PixelDeviceConfig cfg = frame(20, 800, c.components, c.planes);
        cfg.interpretation = IoImageDataDevice::Rgb;  // planar output is never reordered
        cfg.inMemory = true;
        TestImageDataDevice device(cfg);
        fillWhere(device);
        device.open(IoImageDataDevice::Read);
        const long long stride = 2 * 4 + 4;
        // Each of the three channel blocks gets room for 800 lines although only 10 are written,
        // because blocks start a full frame height apart.
        std::vector<unsigned char> dst(std::size_t(3 * 800 * stride), 0xEE);
        // 20x800 into 10x80 steps by 2 across and 10 down, sampling column 2i + 1 and row 10j + 5.
        device.planarDownsampledRect(10, 80, 0, 0, 2, 10, dst.data(), stride);
        for (long long k = 0; k < 3; ++k) {
            const long long block = k * 800 * stride;
            for (long long j = 0; j < 10; ++j)
                for (long long i = 0; i < 2; ++i) {
                    const std::uint32_t expected =
                        c.planes == 1 ? where(0, 2 * i + 1, 10 * j + 5, k) : where(k, 2 * i + 1, 10 * j + 5);
                    EXPECT_EQ(at(dst, block + j * stride + i * 4), expected) << k << ": " << i << "," << j;
                }
            EXPECT_EQ(at(dst, block + 10 * stride), 0xEEEEEEEEu) << "block " << k << " is ten lines long";
        }
    }
}

// Requests that do not fit the frame are refused before anything is read.
TEST(DownsampledRect, requestsThatDoNotFitTheFrameAreRefused)
{
    struct Case
    {
        const char* name;
        long long targetWidth, targetHeight, x, y, width, height;
    };
    const Case cases[] = {
        {"target width 0", 0, 3, 0, 0, 0, 1},
        {"target height 0", 4, 0, 0, 0, 1, 0},
        {"negative target", -4, 3, 0, 0, 1, 1},
        {"negative x", 4, 3, -1, 0, 1, 1},
        {"negative y", 4, 3, 0, -1, 1, 1},
        {"negative width", 4, 3, 0, 0, -1, 1},
        {"negative height", 4, 3, 0, 0, 1, -1},
        {"target wider than the frame", 9, 3, 0, 0, 1, 1},
        {"target taller than the frame", 4, 7, 0, 0, 1, 1},
        {"rectangle past the target's right edge", 4, 3, 3, 0, 2, 1},
        {"rectangle past the target's bottom edge", 4, 3, 0, 2, 1, 2},
        {"x + width wraps", 4, 3, LLONG_MAX, 0, 2, 1},
        {"y + height wraps", 4, 3, 0, LLONG_MAX, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelDeviceConfig cfg = frame(8, 6, 1, 2);
        cfg.stripHeight = 2;
        TestImageDataDevice device(cfg);
        device.open(IoImageDataDevice::Read);
        std::vector<unsigned char> dst(256, 0xEE);
        const std::vector<std::function<void()>> operations = {
            [&] { device.readCurrentDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, c.width, c.height, dst.data(), 32); },
            [&] { device.packedDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, c.width, c.height, dst.data(), 32); },
            [&] { device.planarDownsampledRect(c.targetWidth, c.targetHeight, c.x, c.y, c.width, c.height, dst.data(), 32); },
        };
        for (std::size_t i = 0; i < operations.size(); ++i) {
            // The packed and planar reads refuse with the same message, which names
            // readCurrentDownsampledRect.
            EXPECT_THROW_MSG(operations[i](), std::invalid_argument,
                             "IoImageDataDevice::readCurrentDownsampledRect: wrong dst size");
            EXPECT_TRUE(device.log.empty()) << "operation " << i;
            EXPECT_EQ(dst, std::vector<unsigned char>(256, 0xEE)) << "operation " << i;
        }
    }
}

// Devices whose storage description would divide by zero, overflow or
// allocate without bound are refused before anything is read.
TEST(DownsampledRect, unusableStorageDescriptionsAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(MisreportingDevice&)> describe;
        long long targetWidth, x, width;
    };
    const Case cases[] = {
        {"strip height 0", [](MisreportingDevice& d) { d.striped = true; }, 4, 0, 4},
        {"negative strip height", [](MisreportingDevice& d) { d.striped = true; d.stripHeight = -16; }, 4, 0, 4},
        {"tile width 0", [](MisreportingDevice& d) { d.tiled = true; d.tileHeight = 4; }, 4, 0, 4},
        {"negative tile height", [](MisreportingDevice& d) { d.tiled = true; d.tileWidth = 4; d.tileHeight = -4; }, 4, 0, 4},
        {"tile span overflows",
         [](MisreportingDevice& d) { d.tiled = true; d.tileWidth = LLONG_MAX / 2; d.tileHeight = 1; }, 4, 0, 4},
        {"tile line overflows",
         [](MisreportingDevice& d) { d.tiled = true; d.tileWidth = 1LL << 61; d.tileHeight = 1; }, 8, 0, 8},
        {"width times target overflows",
         [](MisreportingDevice& d) { d.reported.width = 1LL << 33; }, 1LL << 32, (1LL << 32) - 1, 1},
        {"samples of 64 bits", [](MisreportingDevice& d) { d.reported.bitsUsed = d.reported.bitsStored = 64; }, 4, 0, 4},
        {"12 significant bits stored in 32", [](MisreportingDevice& d) { d.reported.bitsUsed = 12; }, 4, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisreportingDevice device(frame(8, 4));
        c.describe(device);
        device.open(IoImageDataDevice::Read);
        std::vector<unsigned char> dst(256, 0xEE);
        // Any exception is accepted; what matters is that it comes before a strip or tile is read
        // or a byte is written.
        EXPECT_ANY_THROW(device.readCurrentDownsampledRect(c.targetWidth, 2, c.x, 0, c.width, 2, dst.data(), 64));
        EXPECT_TRUE(device.log.empty());
        EXPECT_EQ(dst, std::vector<unsigned char>(256, 0xEE));
    }
}

// --- pixel gathering --------------------------------------------------------

TEST(GatherPixels, visitsPositionsRowByRowOnEveryStorageKind)
{
    struct Case
    {
        const char* name;
        PixelDeviceConfig config;
        std::vector<Coordinates> positions;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"strips of one row", striped(frame(8, 2), 1), {{5, 1}, {2, 0}, {7, 0}},
         {"readCurrentStrip 0", "readCurrentStrip 1"}},
        {"one strip taller than the frame", striped(frame(8, 2), 1LL << 40), {{5, 1}, {2, 0}, {7, 0}},
         {"readCurrentStrip 0"}},
        {"a tile left and come back to is read again", tiled(frame(512, 2), 256, 256), {{0, 0}, {300, 0}, {1, 1}},
         tiles({{0, 0}, {256, 0}, {0, 0}})},
        {"neighbours and repeats share a tile read", tiled(frame(16, 4), 4, 1), {{1, 1}, {2, 1}, {1, 1}, {9, 3}, {0, 0}},
         tiles({{0, 0}, {0, 1}, {8, 3}})},
        {"mapped", mapped(frame(8, 2)), {{5, 1}, {2, 0}, {5, 1}}, {}},
        {"no mapping, strips or tiles: the plane read whole", aligned(frame(5, 3), 16), {{4, 2}, {0, 1}},
         {"readCurrentPlane 32"}},
    };
    for (const auto& c : cases) {
        TestImageDataDevice device(c.config);
        fillWhere(device);
        device.open(IoImageDataDevice::Read);
        const long long n = static_cast<long long>(c.positions.size());
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            device.setThreadCount(threads);
            device.log.clear();
            std::vector<unsigned char> dst(std::size_t(n * 4 + 4), 0xEE);
            // Each position's 4 bytes go to its slot in list order, not in reading order; the size
            // passed leaves out the 4 slack bytes.
            device.readCurrentPixels(c.positions, dst.data(), n * 4);
            EXPECT_EQ(device.log, c.log);
            for (long long i = 0; i < n; ++i)
                EXPECT_EQ(at(dst, i * 4), where(0, c.positions[std::size_t(i)].x, c.positions[std::size_t(i)].y))
                    << "slot " << i;
            EXPECT_EQ(at(dst, n * 4), 0xEEEEEEEEu);

            std::atomic<bool> abort{true};
            device.setAbortFlag(&abort);
            std::vector<unsigned char> untouched(dst.size(), 0xEE);
            // With the abort flag already set, gathering stops before it writes any slot.
            EXPECT_THROW_MSG(device.readCurrentPixels(c.positions, untouched.data(), n * 4), Kiv::Exception::Aborted,
                             "aborted");
            EXPECT_EQ(untouched, std::vector<unsigned char>(dst.size(), 0xEE));
            device.setAbortFlag(nullptr);
        }

        // An empty list reads nothing and needs no room.
        device.log.clear();
        // An empty list is accepted with a null destination and a size of 0.
        device.readCurrentPixels({}, nullptr, 0);
        EXPECT_TRUE(device.log.empty()) << c.name;
    }
}

TEST(GatherPixels, mappedPlaneGivesTheStripPathsValuesWithoutMasking)
{
    PixelDeviceConfig c = frame(4, 2);
    c.bitsUsed = 12;
    c.bitsStored = 16;
    c.stripHeight = 1;
    const std::vector<Coordinates> positions = {{3, 1}, {0, 0}, {1, 1}};
    std::vector<std::vector<std::uint16_t>> results;
    for (bool inMemory : {true, false}) {
        c.inMemory = inMemory;
        TestImageDataDevice device(c);
        for (long long y = 0; y < 2; ++y)
            for (long long x = 0; x < 4; ++x)
                device.setSample(0, x, y, 0, 0xF000 | std::uint64_t(y << 4 | x));
        device.open(IoImageDataDevice::Read);
        std::vector<std::uint16_t> out(3);
        // Size 6 is three positions of 2 bytes.
        device.readCurrentPixels(positions, out.data(), 6);
        results.push_back(out);
    }
    // Unlike the downsampled read from memory, gathering from the mapped plane keeps the stray
    // high bits, which matches the strip path.
    EXPECT_EQ(results[0], (std::vector<std::uint16_t>{0xF013, 0xF000, 0xF011}));
    EXPECT_EQ(results[1], results[0]);
}

TEST(GatherPixels, packedAndPlanarArrangeThePlanes)
{
    // Three 8-bit planes, colour: packed pixels hold planes 2, 1, 0.
    PixelDeviceConfig rgb = frame(4, 2, 1, 3);
    rgb.bitsUsed = rgb.bitsStored = 8;
    rgb.interpretation = IoImageDataDevice::Rgb;
    TestImageDataDevice colour(rgb);
    colour.fillPattern();
    colour.open(IoImageDataDevice::Read);
    unsigned char packed[7];
    std::memset(packed, 0xEE, sizeof packed);
    // Two positions of three 8-bit samples fill 6 bytes; the seventh stays 0xEE.
    colour.packedPixels({{1, 0}, {3, 1}}, packed, 6);
    const unsigned char expected[7] = {
        (unsigned char)colour.patternValue(2, 1, 0, 0), (unsigned char)colour.patternValue(1, 1, 0, 0),
        (unsigned char)colour.patternValue(0, 1, 0, 0), (unsigned char)colour.patternValue(2, 3, 1, 0),
        (unsigned char)colour.patternValue(1, 3, 1, 0), (unsigned char)colour.patternValue(0, 3, 1, 0), 0xEE};
    EXPECT_EQ(std::memcmp(packed, expected, sizeof packed), 0);

    // Three 16-bit planes, five positions: blocks at bytes 0, 10 and 20,
    // never reordered; one plane of three components splits the same way.
    const std::vector<Coordinates> five = {{0, 0}, {3, 1}, {1, 0}, {3, 1}, {2, 1}};
    for (long long components : {1, 3}) {
        SCOPED_TRACE(components);
        // One component gives three planes and three components give one plane, so there are three
        // channels either way.
        PixelDeviceConfig cfg = frame(4, 2, components, 4 - components);
        cfg.bitsUsed = cfg.bitsStored = 16;
        cfg.interpretation = IoImageDataDevice::Rgb;
        cfg.stripHeight = 1;
        TestImageDataDevice device(cfg);
        device.fillPattern();
        device.open(IoImageDataDevice::Read);
        std::vector<std::uint16_t> planar(16, 0xEEEE);
        // Five positions of 2 bytes make 10-byte blocks, 30 bytes in all; the repeated (3,1) fills
        // two slots.
        device.planarPixels(five, planar.data(), 30);
        for (long long k = 0; k < 3; ++k)
            for (long long i = 0; i < 5; ++i) {
                const Coordinates& p = five[std::size_t(i)];
                EXPECT_EQ(planar[std::size_t(k * 5 + i)],
                          components == 1 ? device.patternValue(k, p.x, p.y, 0) : device.patternValue(0, p.x, p.y, k))
                    << k << ", " << i;
            }
        // Element 15, the first past the 30 bytes, stays untouched.
        EXPECT_EQ(planar[15], 0xEEEE);
    }
}

TEST(GatherPixels, destinationMustHoldEveryChannelOfEveryPosition)
{
    struct Case
    {
        const char* name;
        long long components, planes;
        std::function<void(TestImageDataDevice&, const std::vector<Coordinates>&, void*, long long)> read;
    };
    auto current = [](TestImageDataDevice& d, const std::vector<Coordinates>& p, void* dst, long long size) {
        d.readCurrentPixels(p, dst, size);
    };
    auto packed = [](TestImageDataDevice& d, const std::vector<Coordinates>& p, void* dst, long long size) {
        d.packedPixels(p, dst, size);
    };
    auto planar = [](TestImageDataDevice& d, const std::vector<Coordinates>& p, void* dst, long long size) {
        d.planarPixels(p, dst, size);
    };
    const Case cases[] = {
        {"current plane of two components", 2, 1, current},
        {"packed, three planes", 1, 3, packed},
        {"packed, one plane of two components", 2, 1, packed},
        {"planar, three planes", 1, 3, planar},
        {"planar, one plane of three components", 3, 1, planar},
    };
    const std::vector<Coordinates> positions = {{1, 1}, {0, 0}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelDeviceConfig cfg = frame(2, 2, c.components, c.planes);
        cfg.bitsUsed = cfg.bitsStored = 16;
        cfg.stripHeight = 1;
        TestImageDataDevice device(cfg);
        device.fillPattern();
        device.open(IoImageDataDevice::Read);
        // Three positions of 2 bytes per channel: 12 bytes for the two-component plane, 18 for
        // three planes or three components.
        const long long needed = 3 * c.components * c.planes * 2;
        std::vector<unsigned char> dst(std::size_t(needed), 0xEE);
        // One byte short, a negative size and zero are all refused, with the message naming
        // readCurrentPixels whichever operation is called.
        for (long long size : {needed - 1, -1LL, 0LL}) {
            EXPECT_THROW_MSG(c.read(device, positions, dst.data(), size), std::invalid_argument,
                             "IoImageDataDevice::readCurrentPixels: size too small");
            EXPECT_TRUE(device.log.empty());
            EXPECT_EQ(dst, std::vector<unsigned char>(std::size_t(needed), 0xEE));
        }
        c.read(device, positions, dst.data(), needed);
        EXPECT_NE(dst, std::vector<unsigned char>(std::size_t(needed), 0xEE));

        // An empty list reads nothing and needs no room.
        device.log.clear();
        // An empty list may switch planes but must read nothing, so every log entry has to start
        // with setCurrentPlane.
        c.read(device, {}, nullptr, 0);
        for (const auto& entry : device.log)
            EXPECT_EQ(entry.rfind("setCurrentPlane", 0), 0u) << entry;
    }
}

TEST(GatherPixels, positionsOutsideTheFrameAreRefused)
{
    // Column 5 and row 3 lie just past the 5x3 frame; LLONG_MIN and LLONG_MAX probe the extremes.
    const Coordinates outside[] = {{-1, 0}, {0, -1}, {5, 0}, {0, 3}, {LLONG_MIN, 0}, {0, LLONG_MAX}};
    for (const Coordinates& p : outside) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        PixelDeviceConfig cfg = frame(5, 3, 1, 2);
        cfg.inMemory = true;
        TestImageDataDevice device(cfg);
        device.open(IoImageDataDevice::Read);
        // The valid pixel (4,2) comes first, so the whole list must be checked before anything is
        // written.
        const std::vector<Coordinates> positions = {{4, 2}, p};
        std::vector<unsigned char> dst(64, 0xEE);
        const std::vector<std::function<void()>> operations = {
            [&] { device.readCurrentPixels(positions, dst.data(), 64); },
            [&] { device.packedPixels(positions, dst.data(), 64); },
            [&] { device.planarPixels(positions, dst.data(), 64); },
        };
        for (std::size_t i = 0; i < operations.size(); ++i) {
            EXPECT_THROW(operations[i](), std::invalid_argument) << "operation " << i;
            EXPECT_TRUE(device.log.empty());
            EXPECT_EQ(dst, std::vector<unsigned char>(64, 0xEE));
        }
    }
}

TEST(GatherPixels, unusableStorageDescriptionsAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(MisreportingDevice&)> describe;
    };
    const Case cases[] = {
        {"strip height 0", [](MisreportingDevice& d) { d.striped = true; }},
        {"tile height 0", [](MisreportingDevice& d) { d.tiled = true; d.tileWidth = 4; }},
        {"negative tile width", [](MisreportingDevice& d) { d.tiled = true; d.tileWidth = -4; d.tileHeight = 4; }},
        {"tile line overflows", [](MisreportingDevice& d) { d.tiled = true; d.tileWidth = 1LL << 61; d.tileHeight = 1; }},
        {"samples of 64 bits", [](MisreportingDevice& d) { d.reported.bitsUsed = d.reported.bitsStored = 64; }},
        {"12 significant bits stored in 32", [](MisreportingDevice& d) { d.reported.bitsUsed = 12; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisreportingDevice device(frame(8, 4));
        c.describe(device);
        device.open(IoImageDataDevice::Read);
        std::vector<unsigned char> dst(64, 0xEE);
        // As for downsampled reads, the unusable description must throw before any strip or tile
        // is read or the destination is touched.
        EXPECT_ANY_THROW(device.readCurrentPixels({{1, 1}}, dst.data(), 64));
        EXPECT_TRUE(device.log.empty());
        EXPECT_EQ(dst, std::vector<unsigned char>(64, 0xEE));
    }
}

// --- both kinds of read -----------------------------------------------------

// Frames whose planes cannot be arranged are refused before a plane is read.
TEST(DownsampledRectAndGatherPixels, planesThatCannotBeArrangedAreRefused)
{
    struct Case
    {
        const char* name;
        long long components, planes;
        IoImageDataDevice::Interpretation interpretation;
        bool packedOnly;
    };
    const Case cases[] = {
        {"colour of two planes", 1, 2, IoImageDataDevice::Rgb, true},
        {"four-channel colour of three planes", 1, 3, IoImageDataDevice::FourChannelColor, true},
        {"several planes of several components", 2, 2, IoImageDataDevice::Independent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelDeviceConfig cfg = frame(4, 4, c.components, c.planes);
        cfg.interpretation = c.interpretation;
        TestImageDataDevice device(cfg);
        device.open(IoImageDataDevice::Read);
        std::vector<unsigned char> dst(1024, 0xEE);
        const std::vector<Coordinates> one = {{1, 1}};
        EXPECT_THROW(device.packedDownsampledRect(2, 2, 0, 0, 2, 2, dst.data(), 64), std::logic_error);
        EXPECT_THROW(device.packedPixels(one, dst.data(), 1024), std::logic_error);
        // For the two colour cases only the packed reads are checked; with several planes of
        // several components the planar reads are refused too.
        if (!c.packedOnly) {
            EXPECT_THROW(device.planarDownsampledRect(2, 2, 0, 0, 2, 2, dst.data(), 64), std::logic_error);
            EXPECT_THROW(device.planarPixels(one, dst.data(), 1024), std::logic_error);
        }
        EXPECT_TRUE(device.log.empty());
        EXPECT_EQ(dst, std::vector<unsigned char>(1024, 0xEE));
    }
}

TEST(DownsampledRectAndGatherPixels, eachOperationNamesItselfWhenNotReadable)
{
    TestImageDataDevice device(frame(4, 4));
    std::vector<unsigned char> dst(256);
    const std::vector<Coordinates> one = {{0, 0}};
    struct Case
    {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { device.readCurrentDownsampledRect(2, 2, 0, 0, 1, 1, dst.data(), 16); },
         "IoImageDataDevice::readCurrentDownsampledRect: not readible"},
        {[&] { device.packedDownsampledRect(2, 2, 0, 0, 1, 1, dst.data(), 16); },
         "IoImageDataDevice::packedDownsampledRect: not readible"},
        {[&] { device.planarDownsampledRect(2, 2, 0, 0, 1, 1, dst.data(), 16); },
         "IoImageDataDevice::planarDownsampledRect: not readible"},
        {[&] { device.readCurrentPixels(one, dst.data(), 16); }, "IoImageDataDevice::readCurrentPixels: not readible"},
        {[&] { device.packedPixels(one, dst.data(), 16); }, "IoImageDataDevice::packedPixels: not readible"},
        {[&] { device.planarPixels(one, dst.data(), 16); }, "IoImageDataDevice::planarPixels: not readible"},
    };
    for (auto mode : {IoImageDataDevice::NotOpen, IoImageDataDevice::Write})
        for (const auto& c : cases) {
            // The device is reopened in the tested mode before each call; an unopened device and
            // one opened for writing are both refused, each message naming its operation.
            device.open(mode);
            EXPECT_THROW_MSG(c.call(), std::logic_error, c.message);
        }
    EXPECT_TRUE(device.log.empty());

    // The thread count is looked up before anything is read, even when
    // there is nothing to read.
    device.open(IoImageDataDevice::Read);
    // With the thread count property removed, each call below fails while looking it up.
    device.removeProperty(IoImageDataDevice::PropertyThreadCount);
    const std::vector<std::function<void()>> empty = {
        [&] { device.readCurrentDownsampledRect(2, 2, 0, 0, 0, 1, dst.data(), 16); },
        [&] { device.readCurrentDownsampledRect(2, 2, 1, 1, 1, 1, dst.data(), 16); },
        [&] { device.readCurrentPixels({}, nullptr, 0); },
        [&] { device.readCurrentPixels(one, dst.data(), 16); },
    };
    for (const auto& call : empty)
        EXPECT_THROW_MSG(call(), std::logic_error, "IoImageDataDevice::propertyInt: no such property");
    EXPECT_TRUE(device.log.empty());
}

} // namespace
