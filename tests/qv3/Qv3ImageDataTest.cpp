// The pixel-data device of one container frame, over frame chunks laid out
// by hand (raw planes, zlib streams made by zlib itself): reading mapped and
// through the file, inflating, rectangles and strips, the 16-bit mask,
// writing in place and storing a written zlib plane.

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerStore.h"
#include "io/Exception.h"
#include "qv3/Qv3ImageData.h"
#include "support/Expect.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::Rectangle;
using ImageData = Kiv::Qv3FileDevice::ImageData;

// The same name is the chunk's name in the container map and the name the device is built with;
// the device finds its chunk by this name.
const std::string kFrame = "ImageDataSeq|0!";
constexpr auto kRead = IoImageDataDevice::Read;
constexpr auto kWrite = IoImageDataDevice::Write;
constexpr auto kMap = IoImageDataDevice::AllowMemoryMapping;
// NoMemoryMapping outranks AllowMemoryMapping: in the read-back test a mode holding both is
// expected to give no mapped plane.
constexpr auto kNoMap = IoImageDataDevice::NoMemoryMapping;

// The device's geometry arguments, kept here so the tests can work out the expected stride and
// plane size on their own instead of asking the device.
struct Geometry
{
    long long width;
    long long height;
    long long bitsUsed;
    long long bitsStored;
    long long components;

    // Storage width follows bitsStored, not bitsUsed: 12 used bits stored in 16 take 2 bytes, and
    // anything over 16 bits takes 4.
    long long sampleBytes() const { return bitsStored <= 8 ? 1 : bitsStored <= 16 ? 2 : 4; }
    // Rows are padded to a multiple of 4 bytes.
    long long lineStride() const { return (width * sampleBytes() * components + 3) / 4 * 4; }
    // For example {5, 3, 8, 8, 3}: 5 × 1 × 3 = 15 bytes per row, padded to 16, so 16 × 3 = 48
    // bytes.
    std::size_t planeSize() const { return static_cast<std::size_t>(lineStride() * height); }
};

// A container whose only chunk is the frame chunk with this data.
ByteVector containerWith(const ByteVector& chunkData, const std::string& name = kFrame)
{
    ContainerBuilder b;
    // The map entry records where the chunk starts and how many data bytes it has; the device
    // locates its frame through this entry.
    const std::uint64_t pos = b.addChunk(name, Qv3Bytes::writerNameFieldLength(name, chunkData.size()), chunkData);
    b.addMap({{name, pos, chunkData.size()}});
    return b.bytes();
}

// A container without any frame chunk (its map lists one unrelated chunk).
ByteVector containerWithoutFrame()
{
    // The map is not empty, but no entry bears the frame's name, so a frame device over this
    // container finds no chunk.
    return containerWith(pattern(10), "Other!");
}

// The frame device with its worker count settable, as a caller's device
// subclass would set it.
class Frame : public ImageData
{
public:
    using ImageData::ImageData;
    // Writes the protected property table directly. Setting -1 restores the device's default,
    // which the geometry test checks. Erasing the entry shows that the in-memory rectangle copy
    // looks the property up.
    void setThreadCount(int threads) { m_properties[PropertyThreadCount] = threads; }
    void dropThreadCount() { m_properties.erase(PropertyThreadCount); }
};

// Every device here uses Independent planes and UnsignedInteger samples. The level only matters
// when a written zlib plane is compressed at close.
std::unique_ptr<Frame> frameDevice(ChunkedDevice& container, const Geometry& g, ImageData::Compression c,
                                   const std::string& name = kFrame, int level = 6)
{
    return std::make_unique<Frame>(container, name, g.width, g.height, g.bitsUsed, g.bitsStored, g.components,
                                   IoImageDataDevice::Independent, IoImageDataDevice::UnsignedInteger, c, level);
}

// Chunk data for a plane stored raw or as a zlib stream.
ByteVector chunkFor(const ByteVector& plane, ImageData::Compression c)
{
    // frameData puts the chunk's 8-byte prefix in front of the raw plane or the zlib stream. Cases
    // that need a chunk without that prefix build the bytes themselves.
    return frameData(c == ImageData::Zlib ? deflated(plane) : plane);
}

ByteVector bytesAt(const ByteVector& all, std::size_t offset, std::size_t count)
{
    // No bounds check is made, so offset + count must stay within all.
    return ByteVector(all.begin() + static_cast<std::ptrdiff_t>(offset),
                      all.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// Each TEST_P below runs once over a container held in memory and once over one in a file.
class Qv3ImageData : public ::testing::TestWithParam<Backing>
{
protected:
    // Opens the stored container, read-only or for update.
    void openContainer(ContainerStore& store, IoDevice::OpenMode mode = IoDevice::ReadOnly)
    {
        // err starts at -1 so that an open that never sets it fails the check that it is 0.
        int err = -1;
        ASSERT_TRUE(store->open(mode, kLoadAndStore, &err));
        ASSERT_EQ(err, 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Backings, Qv3ImageData, ::testing::Values(Backing::Memory, Backing::File), backingName);

// Stride and plane size come from the constructor arguments alone, so the container is never
// opened.
TEST(Qv3ImageDataGeometry, LineStrideAndPlaneSizeFollowTheSampleLayout)
{
    struct Case
    {
        Geometry g;
        long long stride;
    };
    // {3, 4, 12, 16, 1}: 3 samples × 2 bytes = 6, padded to 8. {3, 1, 32, 32, 3}: 36, already a
    // multiple of 4. Width 0 gives stride 0. Height 0 still gives stride 8 (7 padded), but a plane
    // size of 0.
    const Case cases[] = {
        {{5, 2, 8, 8, 3}, 16},       // 15 bytes padded to 16
        {{1023, 1, 16, 16, 1}, 2048}, // 2046 bytes padded to 2048
        {{3, 4, 12, 16, 1}, 8},
        {{3, 1, 32, 32, 3}, 36},
        {{4, 3, 8, 8, 1}, 4},
        {{0, 5, 8, 8, 1}, 0},
        {{7, 0, 8, 8, 1}, 8},
    };
    ContainerStore store(Backing::Memory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.g.width);
        const auto d = frameDevice(*store, c.g, ImageData::Raw);
        EXPECT_EQ(d->lineStride(), c.stride);
        EXPECT_EQ(d->planeSize(), c.stride * c.g.height);
        EXPECT_EQ(d->lineAlignment(), 4);
        EXPECT_EQ(d->planes(), 1);
        // The thread count defaults to -1. The device is striped with one row per strip and is
        // never tiled.
        EXPECT_EQ(d->propertyInt(IoImageDataDevice::PropertyThreadCount), -1);
        long long rows = 0;
        EXPECT_TRUE(d->isStriped(&rows));
        EXPECT_EQ(rows, 1);
        EXPECT_FALSE(d->isTiled(nullptr, nullptr));
    }
}

TEST(Qv3ImageDataGeometry, NegativeOrOverflowingGeometryIsRefusedAtConstruction)
{
    // Negative dimensions, then sizes that overflow long long: LLONG_MAX/2 × 2 bytes, 2^30 × 2^40,
    // LLONG_MAX/2 × 3 components, and LLONG_MAX - 2 + 3 in the padding.
    const Geometry cases[] = {
        {-1, 2, 8, 8, 1},
        {2, -1, 8, 8, 1},
        {2, 2, 8, 8, -3},
        {2, 2, -8, 8, 1},
        {2, 2, 8, -8, 1},
        {LLONG_MAX / 2, 1, 16, 16, 1},
        {1 << 30, 1LL << 40, 8, 8, 1},
        {LLONG_MAX / 2, 1, 8, 8, 3},
        {LLONG_MAX - 2, 1, 8, 8, 1},  // the row padding overflows
    };
    ContainerStore store(Backing::Memory);
    for (const Geometry& g : cases) {
        SCOPED_TRACE(std::to_string(g.width) + " x " + std::to_string(g.height));
        // The refusal comes from the constructor, before any open or container access.
        EXPECT_THROW(frameDevice(*store, g, ImageData::Raw), std::runtime_error);
    }
}

// Every sample layout, raw and zlib, mapped and read through the file: the
// frame comes back exactly as stored, padding included.
TEST_P(Qv3ImageData, FramesReadBackAsStored)
{
    // These cover 1-, 2- and 4-byte samples with one and three components. Most rows need padding.
    // {3, 2, 32, 32, 1} gives 12-byte rows, which need none.
    const Geometry geometries[] = {
        {5, 3, 8, 8, 1}, {5, 3, 8, 8, 3}, {1023, 2, 16, 16, 1}, {5, 2, 16, 16, 3}, {3, 2, 32, 32, 1},
        {5, 2, 32, 32, 3},
    };
    const ImageData::Compression compressions[] = {ImageData::Raw, ImageData::Zlib};
    const IoImageDataDevice::OpenMode modes[] = {kRead, kRead | kMap, kRead | kMap | kNoMap};
    for (const Geometry& g : geometries) {
        // Seeding the pattern with the width gives each geometry its own bytes, so a read from the
        // wrong geometry would not match by chance.
        const ByteVector plane = pattern(g.planeSize(), static_cast<unsigned>(g.width));
        for (auto compression : compressions) {
            ContainerStore store(GetParam(), containerWith(chunkFor(plane, compression)));
            openContainer(store);
            for (auto mode : modes) {
                SCOPED_TRACE(::testing::Message() << "width " << g.width << " bits " << g.bitsStored << " components "
                                                  << g.components << " zlib " << compression << " mode " << mode);
                auto d = frameDevice(*store, g, compression);
                ASSERT_TRUE(d->open(mode));
                // Only a raw plane opened with exactly Read|AllowMemoryMapping is mapped. A zlib
                // plane is always inflated into memory the device holds, and adding
                // NoMemoryMapping turns mapping off.
                const bool mapped = compression == ImageData::Raw && mode == (kRead | kMap);
                EXPECT_EQ(d->memoryMappedPlane() != nullptr, mapped);
                // The PlaneInMemory bit in openMode must agree with whether a mapped plane is
                // returned.
                EXPECT_EQ((d->openMode() & IoImageDataDevice::PlaneInMemory) != 0, mapped);

                ByteVector out(g.planeSize(), 'x');
                // With the caller's stride equal to the line stride, packedImage must give the
                // stored plane byte for byte, padding included.
                d->packedImage(out.data(), g.lineStride());
                EXPECT_TRUE(sameBytes(out, plane));

                // A wider caller stride: each row moves one line stride of
                // bytes and leaves the caller's gap alone.
                const long long wide = g.lineStride() + 3;
                // Each row of the destination is 3 bytes wider than a line stride. Those 3 bytes
                // start as 'x' and must still be 'x' afterwards.
                ByteVector spaced(static_cast<std::size_t>(wide * g.height), 'x');
                d->readCurrentPlane(spaced.data(), wide);
                for (long long y = 0; y < g.height; ++y) {
                    const auto row = static_cast<std::size_t>(y * g.lineStride());
                    const auto at = static_cast<std::size_t>(y * wide);
                    EXPECT_TRUE(sameBytes(bytesAt(spaced, at, g.lineStride()), bytesAt(plane, row, g.lineStride())));
                    EXPECT_EQ(bytesAt(spaced, at + g.lineStride(), 3), text("xxx"));
                }
                d->close();
                // Closing resets openMode to 0, and the next iteration builds a fresh device.
                EXPECT_EQ(d->openMode(), 0);
            }
        }
    }
}

TEST_P(Qv3ImageData, TwelveBitSamplesReadMaskedFromMemoryAndFile)
{
    // Each row holds 3 samples (6 bytes), followed by 2 padding bytes of 0xFF.
    const Geometry g{3, 2, 12, 16, 1};  // 6-byte rows padded to 8
    ByteVector plane;
    // Every sample has bits set above bit 11, so a read that skips the mask cannot match the
    // expected bytes.
    const std::uint16_t samples[] = {0xFFFF, 0x1234, 0xF00F, 0xABCD};
    for (long long i = 0; i < g.height; ++i) {
        for (long long x = 0; x < g.width; ++x)
            appendText(plane, std::string(reinterpret_cast<const char*>(&samples[(i + x) % 4]), 2));
        appendText(plane, "\xFF\xFF");  // padding
    }
    ByteVector expected = plane;
    // Every odd byte, padding included, keeps only its low nibble. For example, sample 0xFFFF
    // reads back as 0x0FFF.
    for (std::size_t i = 0; i + 1 < expected.size(); i += 2)
        expected[i + 1] = static_cast<char>(expected[i + 1] & 0x0F);

    for (auto compression : {ImageData::Raw, ImageData::Zlib}) {
        ContainerStore store(GetParam(), containerWith(chunkFor(plane, compression)));
        openContainer(store);
        for (auto mode : {kRead, kRead | kMap}) {
            SCOPED_TRACE(::testing::Message() << "zlib " << compression << " mode " << mode);
            auto d = frameDevice(*store, g, compression);
            ASSERT_TRUE(d->open(mode));
            // Odd destination: the samples land unaligned.
            ByteVector out(g.planeSize() + 1, 'x');
            // Writing at out.data() + 1 puts every 16-bit sample at an odd address. The masked
            // copy must still produce the right bytes there.
            d->readCurrentPlane(out.data() + 1, g.lineStride());
            EXPECT_TRUE(sameBytes(bytesAt(out, 1, g.planeSize()), expected));
            // Row by row (a rectangle) and one strip take the masked path too.
            ByteVector rect(g.planeSize(), 'x');
            // Rectangle row 1 is copied from column 0 to the end of the line stride. It must match
            // bytes 8 to 15 of the expected plane, masked padding included.
            d->readCurrentPlaneRect(rect.data(), g.lineStride(), Rectangle{0, 1, 3, 1});
            EXPECT_TRUE(sameBytes(bytesAt(rect, 0, 8), bytesAt(expected, 8, 8)));
            ByteVector strip(5, 'x');
            d->setCurrentStrip(0);
            d->readCurrentStrip(strip.data(), 5);  // a trailing odd byte is not copied in memory
            // Only the first 4 bytes are compared, because reading from the file and reading from
            // memory may treat the odd fifth byte differently.
            EXPECT_TRUE(sameBytes(bytesAt(strip, 0, 4), bytesAt(expected, 0, 4)));
        }
    }
}

// 600 samples × 2 bytes gives 1200-byte rows. 300 rows make 360000 bytes.
TEST_P(Qv3ImageData, LargeTwelveBitPlaneReadsMaskedThroughTheFile)
{
    // 1200-byte rows, 300 of them: more than one block of a whole-plane read.
    const Geometry g{600, 300, 12, 16, 1};
    const ByteVector plane = pattern(g.planeSize(), 77);
    ByteVector expected = plane;
    // Starting at 1 and stepping by 2 reaches every high byte, the same mask as the loop in the
    // 12-bit test.
    for (std::size_t i = 1; i < expected.size(); i += 2)
        expected[i] = static_cast<char>(expected[i] & 0x0F);
    ContainerStore store(GetParam(), containerWith(frameData(plane)));
    openContainer(store);
    auto d = frameDevice(*store, g, ImageData::Raw);
    // Opening without AllowMemoryMapping forces the whole-plane read through the file, which masks
    // block by block.
    ASSERT_TRUE(d->open(kRead));
    ByteVector out(g.planeSize(), 'x');
    d->readCurrentPlane(out.data(), g.lineStride());
    EXPECT_TRUE(sameBytes(out, expected));
}

TEST_P(Qv3ImageData, RectanglesSelectRowsAndStartColumn)
{
    // 10 rows of 6 one-byte pixels, stride 8.
    const Geometry g{6, 10, 8, 8, 1};
    const ByteVector plane = pattern(g.planeSize(), 7);
    struct Case
    {
        const char* name;
        Rectangle rect;
        long long stride;
        // Each caller row is copied from column startByte to the end of the plane row, capped at
        // the caller's stride. The rectangle's width does not limit it.
        long long firstRow;  // plane row of the caller's row 0
        long long rows;
        long long startByte;
        long long bytes;     // per row
    };
    // {2, 3, 4, 100}: rows 3 to 9 are copied, 7 of them, each from byte 2, giving 8 - 2 = 6 bytes.
    // {5, 9, 1, 1}: only row 9, 3 bytes. Stride 2 caps {1, 0, 2, 2} at 2 bytes per row. A negative
    // x or y, or a zero area, means the whole plane. y = 10 selects no row.
    const Case cases[] = {
        {"rows clipped at the bottom", {2, 3, 4, 100}, 8, 3, 7, 2, 6},
        {"narrow caller stride", {1, 0, 2, 2}, 2, 0, 2, 1, 2},
        {"negative x is the whole plane", {-1, 4, 1, 1}, 8, 0, 10, 0, 8},
        {"negative y is the whole plane", {3, -2, 1, 1}, 8, 0, 10, 0, 8},
        {"no area is the whole plane", {3, 3, 0, 5}, 8, 0, 10, 0, 8},
        {"below the plane reads nothing", {0, 10, 2, 2}, 8, 0, 0, 0, 0},
        {"last column", {5, 9, 1, 1}, 8, 9, 1, 5, 3},
    };
    for (auto compression : {ImageData::Raw, ImageData::Zlib}) {
        ContainerStore store(GetParam(), containerWith(chunkFor(plane, compression)));
        openContainer(store);
        for (auto mode : {kRead, kRead | kMap}) {
            // Results must not depend on the worker count. 1, 8 and the default -1 must all copy
            // the same bytes.
            for (int threads : {1, 8, -1}) {
                auto d = frameDevice(*store, g, compression);
                ASSERT_TRUE(d->open(mode));
                d->setThreadCount(threads);
                for (const Case& c : cases) {
                    SCOPED_TRACE(::testing::Message() << c.name << ", zlib " << compression << ", mode " << mode
                                                      << ", threads " << threads);
                    // 120 bytes is more than 10 rows × stride 8. Any byte written beyond a case's
                    // rows or row length would show up as a changed 'x'.
                    ByteVector out(120, 'x');
                    d->readCurrentPlaneRect(out.data(), c.stride, c.rect);
                    ByteVector expected(120, 'x');
                    for (long long r = 0; r < c.rows; ++r)
                        for (long long b = 0; b < c.bytes; ++b)
                            expected[static_cast<std::size_t>(r * c.stride + b)] =
                                plane[static_cast<std::size_t>((c.firstRow + r) * 8 + c.startByte + b)];
                    EXPECT_TRUE(sameBytes(out, expected));
                }
            }
        }
    }
}

// Out-of-range coordinates and sizes that overflow when added throw out_of_range. A negative
// stride throws invalid_argument.
TEST_P(Qv3ImageData, RequestsOutsideThePlaneAreRefused)
{
    const Geometry g{6, 10, 8, 8, 1};
    for (auto compression : {ImageData::Raw, ImageData::Zlib}) {
        ContainerStore store(GetParam(), containerWith(chunkFor(pattern(g.planeSize()), compression)));
        openContainer(store);
        auto d = frameDevice(*store, g, compression);
        ASSERT_TRUE(d->open(kRead | kMap));
        ByteVector out(200, 'x');
        // x = 6 equals the width, so the start column lies outside the plane.
        EXPECT_THROW(d->readCurrentPlaneRect(out.data(), 8, Rectangle{6, 0, 1, 1}), std::out_of_range);
        EXPECT_THROW(d->readCurrentPlaneRect(out.data(), 8, Rectangle{0, 2, 1, LLONG_MAX}), std::out_of_range);
        EXPECT_THROW(d->readCurrentPlaneRect(out.data(), 8, Rectangle{0, 0, LLONG_MAX, 3}), std::out_of_range);
        EXPECT_THROW(d->readCurrentPlaneRect(out.data(), -8, Rectangle{0, 0, 1, 1}), std::invalid_argument);
        EXPECT_THROW(d->readCurrentPlane(out.data(), -1), std::invalid_argument);
        // The strip row is stored as given and checked when used.
        for (long long row : {-1LL, 10LL, LLONG_MAX}) {
            d->setCurrentStrip(row);
            EXPECT_EQ(d->currentStrip(), row);
            EXPECT_THROW(d->readCurrentStrip(out.data(), 8), std::out_of_range);
        }
        // None of the refused calls wrote a byte into the buffer.
        EXPECT_EQ(out, ByteVector(200, 'x'));
        d->setCurrentStrip(9);
        // The caller's stride is 100, but only the 8 bytes of plane row 9, which starts at offset
        // 72, are copied. Byte 8 stays 'x'.
        d->readCurrentStrip(out.data(), 100);  // at most one line stride
        EXPECT_TRUE(sameBytes(bytesAt(out, 0, 8), bytesAt(pattern(g.planeSize()), 72, 8)));
        EXPECT_EQ(out[8], 'x');
    }
}

TEST_P(Qv3ImageData, DamagedZlibChunksFailToOpen)
{
    const Geometry g{8, 4, 8, 8, 1};
    const ByteVector plane = pattern(g.planeSize(), 3);
    ByteVector stream = deflated(plane);
    // Dropping the last 6 bytes leaves a stream that never reaches its end.
    ByteVector cut(stream.begin(), stream.end() - 6);
    // Inflated, this stream would give one byte more than the 32-byte plane, so it must be refused
    // rather than cut.
    ByteVector longer = plane;
    longer.push_back('!');
    struct Case
    {
        const char* name;
        ByteVector chunk;
        Geometry geometry;
    };
    // Seven bytes cannot hold the prefix and give "chunk too short". A prefix with no stream after
    // it fails in zlib.
    const Case cases[] = {
        {"garbage", frameData(pattern(100, 9)), g},
        {"stream cut short", frameData(cut), g},
        {"stream one byte longer than the plane", frameData(deflated(longer)), g},
        {"chunk under 8 bytes", pattern(7), g},
        {"prefix without stream", frameData(ByteVector()), g},
        // A 2^40-byte plane cannot come out of a 30-byte stream: refused
        // before anything is allocated.
        {"absurd width", frameData(stream), {1LL << 30, 1LL << 10, 8, 8, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerStore store(GetParam(), containerWith(c.chunk));
        openContainer(store);
        for (auto mode : {kRead, kRead | kMap}) {
            auto d = frameDevice(*store, c.geometry, ImageData::Zlib);
            try {
                d->open(mode);
                ADD_FAILURE() << "opened";
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                // Either message is accepted: which check fires first differs between these cases.
                EXPECT_TRUE(what == "QV3 ImageData: zlib uncompress failed" ||
                            what == "Qv3FileDevice::ImageData::open: chunk too short for the frame")
                    << what;
            }
            // A failed open leaves the device closed, ready for another open.
            EXPECT_EQ(d->openMode(), 0);
        }
    }
}

TEST_P(Qv3ImageData, ZlibStreamShorterThanThePlaneLeavesTheTailZero)
{
    const Geometry g{8, 4, 8, 8, 1};
    const ByteVector full = pattern(g.planeSize(), 1);
    // 12 bytes of a different pattern: when inflated they cover row 0 and half of row 1 of the
    // 32-byte plane.
    const ByteVector half = bytesAt(pattern(g.planeSize(), 2), 0, 12);
    ContainerStore store(GetParam(), containerWith(frameData(deflated(full))));
    // The container is opened for update so the chunk can be replaced below while the same device
    // object is kept.
    openContainer(store, IoDevice::ReadWrite);
    auto d = frameDevice(*store, g, ImageData::Zlib);
    ASSERT_TRUE(d->open(kRead));
    ByteVector out(g.planeSize());
    d->readCurrentPlane(out.data(), g.lineStride());
    EXPECT_TRUE(sameBytes(out, full));
    d->close();

    // The same device over a shorter stream: the previous frame's bytes do
    // not show through.
    const ByteVector shorter = frameData(deflated(half));
    // The new chunk replaces the old one under the same name. The device's next open finds the
    // shorter stream.
    store->storeChunk(kFrame, shorter.data(), shorter.size());
    ASSERT_TRUE(d->open(kRead | kMap));
    d->readCurrentPlane(out.data(), g.lineStride());
    ByteVector expected = half;
    // Bytes 12 to 31 must be zero. They must not be left over from the first frame.
    expected.resize(g.planeSize(), '\0');
    EXPECT_TRUE(sameBytes(out, expected));
}

TEST_P(Qv3ImageData, RawChunkShorterThanThePlaneIsRefused)
{
    const Geometry g{8, 4, 8, 8, 1};
    // One byte short: 31 bytes against a plane of 8 × 4 = 32.
    ContainerStore store(GetParam(), containerWith(frameData(pattern(g.planeSize() - 1))));
    openContainer(store, IoDevice::ReadWrite);
    // Write-only and read-write opens are refused as well: the device does not extend an existing
    // chunk that is too short.
    for (auto mode : {kRead, kRead | kMap, kWrite, kWrite | kMap, kRead | kWrite}) {
        SCOPED_TRACE(mode);
        auto d = frameDevice(*store, g, ImageData::Raw);
        EXPECT_THROW_MSG(d->open(mode), std::runtime_error,
                         "Qv3FileDevice::ImageData::open: chunk too short for the frame");
        EXPECT_EQ(d->openMode(), 0);
    }
}

TEST_P(Qv3ImageData, OpenAndCloseRules)
{
    const Geometry g{4, 2, 8, 8, 1};
    const ByteVector bytes = containerWith(frameData(pattern(g.planeSize())));
    {
        SCOPED_TRACE("read-only open of a frame without chunk");
        ContainerStore store(GetParam(), containerWithoutFrame());
        openContainer(store);
        auto d = frameDevice(*store, g, ImageData::Raw);
        // With no chunk, a read-only open returns false instead of throwing, whether the frame is
        // raw or zlib.
        EXPECT_FALSE(d->open(kRead | kMap));
        EXPECT_EQ(d->openMode(), 0);
        auto z = frameDevice(*store, g, ImageData::Zlib);
        EXPECT_FALSE(z->open(kRead));
    }
    {
        SCOPED_TRACE("read-only container");
        ContainerStore store(GetParam(), bytes);
        openContainer(store);
        auto d = frameDevice(*store, g, ImageData::Raw);
        // Write access needs a container that is open for writing. The check fires before any
        // chunk lookup.
        EXPECT_THROW_MSG(d->open(kWrite), std::logic_error, "Qv3FileDevice::ImageData::open: write access denied");
        EXPECT_THROW_MSG(d->memoryMappedPlane(), std::logic_error,
                         "Qv3FileDevice::ImageData::memoryMappedPlane: not open");
        EXPECT_THROW_MSG(d->close(), std::logic_error, "Qv3FileDevice::ImageData::close: already closed");
        ASSERT_TRUE(d->open(kRead));
        EXPECT_THROW_MSG(d->open(kRead), std::logic_error, "Qv3FileDevice::ImageData::open: already open");
        // The open used Read without AllowMemoryMapping, so there is no mapped plane.
        EXPECT_EQ(d->memoryMappedPlane(), nullptr);
        ByteVector buffer(64);
        EXPECT_THROW_MSG(d->writeCurrentStrip(buffer.data(), 4), std::logic_error,
                         "Qv3FileDevice::ImageData::writeCurrentStrip: not writable");
        EXPECT_THROW_MSG(d->writeCurrentPlane(buffer.data(), 4), std::logic_error,
                         "Qv3FileDevice::ImageData::writeCurrentPlane: not writable");
        // The device is striped, so every tile call is refused.
        EXPECT_THROW_MSG(d->readCurrentTile(buffer.data(), 4), std::logic_error, "Illegal call");
        EXPECT_THROW_MSG(d->writeCurrentTile(buffer.data(), 4), std::logic_error, "Illegal call");
        EXPECT_THROW_MSG(d->setCurrentTile(0, 0), std::logic_error, "Illegal call");
        EXPECT_THROW_MSG(d->currentTileX(), std::logic_error, "Illegal call");
        EXPECT_THROW_MSG(d->currentTileY(), std::logic_error, "Illegal call");
        d->close();
        // Closed and reopened with another mode.
        ASSERT_TRUE(d->open(kRead | kMap));
        d->close();
    }
    {
        SCOPED_TRACE("write-only container");
        // The store starts empty and is opened write-only, so only a write open can succeed.
        ContainerStore store(GetParam());
        openContainer(store, IoDevice::WriteOnly);
        auto d = frameDevice(*store, g, ImageData::Zlib);
        EXPECT_THROW_MSG(d->open(kRead), std::logic_error, "Qv3FileDevice::ImageData::open: read access denied");
        ASSERT_TRUE(d->open(kWrite));
        ByteVector buffer(64);
        d->setCurrentStrip(0);
        EXPECT_THROW_MSG(d->readCurrentStrip(buffer.data(), 4), std::logic_error,
                         "Qv3FileDevice::ImageData::readCurrentStrip: not readible");
        EXPECT_THROW_MSG(d->readCurrentPlane(buffer.data(), 4), std::logic_error,
                         "Qv3FileDevice::ImageData::readCurrentPlane: not readible");
        // packedImage goes through the base class's readImage, which reports the error under its
        // own name.
        EXPECT_THROW_MSG(d->packedImage(buffer.data(), 4), std::logic_error,
                         "IoImageDataDevice::readImage: not readible");
    }
}

// A raw frame written through the device lands in the chunk's data after the
// 8-byte prefix, read back from the stored bytes by offset.
TEST_P(Qv3ImageData, RawFrameWrittenInPlaceIntoAReservedChunk)
{
    // Rows are 15 bytes padded to 16, 3 rows, so a 48-byte plane.
    const Geometry g{5, 3, 8, 8, 3};  // 15-byte rows padded to 16
    const ByteVector plane = pattern(g.planeSize(), 11);
    for (auto mode : {kWrite, kWrite | kMap, kRead | kWrite | kMap}) {
        SCOPED_TRACE(mode);
        // A container without the frame, so opening for writing has to reserve a new chunk for it.
        const ByteVector before = containerWithoutFrame();
        ContainerStore store(GetParam(), before);
        openContainer(store, IoDevice::ReadWrite);
        {
            auto d = frameDevice(*store, g, ImageData::Raw);
            ASSERT_TRUE(d->open(mode));
            // A writable container in memory is never mapped: storing a
            // chunk may move the buffer.
            const bool mapped = (mode & kMap) && GetParam() == Backing::File;
            EXPECT_EQ(d->memoryMappedPlane() != nullptr, mapped);
            // The whole plane is written first. Strip 1 is then overwritten with different bytes,
            // which end up at offsets 16 to 31.
            d->writeCurrentPlane(plane.data(), g.lineStride());
            d->setCurrentStrip(1);
            d->writeCurrentStrip(pattern(16, 99).data(), 16);
            d->close();
        }
        // The container is closed before its bytes are read, so the map and the chunk are final.
        store->close();
        const ByteVector after = store.bytes();
        // The reserved chunk sits where the old file ended.
        const std::size_t pos = before.size();
        ASSERT_GT(after.size(), pos + 16);
        // The chunk header: magic, the length of the name field, then a 64-bit data size.
        EXPECT_EQ(u32At(after, pos), kMagic);
        const std::uint32_t nameField = u32At(after, pos + 4);
        // The data size is 48 plane bytes plus the 8-byte prefix, so 56.
        EXPECT_EQ(u64At(after, pos + 8), g.planeSize() + 8);
        EXPECT_EQ(bytesAt(after, pos + 16, kFrame.size()), text(kFrame));
        // Data starts after the 16-byte header and the name field, whose length is read from the
        // header.
        const std::size_t data = pos + 16 + nameField;
        EXPECT_EQ(bytesAt(after, data, 8), ByteVector(8, '\0'));
        ByteVector expected = plane;
        const ByteVector strip = pattern(16, 99);
        std::copy(strip.begin(), strip.end(), expected.begin() + 16);
        EXPECT_TRUE(sameBytes(bytesAt(after, data + 8, g.planeSize()), expected));
        // The reserved chunk's data ends on a 4096-byte boundary.
        EXPECT_EQ((data + 8 + g.planeSize()) % 4096, 0u);
    }
}

TEST_P(Qv3ImageData, RawRowsWrittenThroughTheFileKeepTheirBytesUnmasked)
{
    // Rows of 2 samples × 2 bytes. The stored data is 8 zero bytes.
    const Geometry g{2, 2, 12, 16, 1};  // 4-byte rows
    ContainerStore store(GetParam(), containerWith(frameData(ByteVector(g.planeSize(), '\0'))));
    openContainer(store, IoDevice::ReadWrite);
    auto d = frameDevice(*store, g, ImageData::Raw);
    ASSERT_TRUE(d->open(kRead | kWrite));
    const ByteVector ones(4, '\xFF');
    d->setCurrentStrip(1);
    d->writeCurrentStrip(ones.data(), 4);
    ByteVector out(8, 'x');
    d->readCurrentPlane(out.data(), 4);
    // Reading applies the 12-bit mask, so 0xFF high bytes come back as 0x0F.
    EXPECT_EQ(bytesAt(out, 4, 4), text("\xFF\x0F\xFF\x0F"));
    d->close();
    // The chunk itself holds the written bytes unmasked: 4 zeros for row 0, then four 0xFF.
    EXPECT_EQ(store->loadChunk(kFrame), frameData(text(std::string(4, '\0') + "\xFF\xFF\xFF\xFF")));
}

TEST_P(Qv3ImageData, WrittenZlibPlaneIsStoredAsANewChunkAtClose)
{
    const Geometry g{5, 4, 8, 8, 1};  // stride 8
    const ByteVector plane = pattern(g.planeSize(), 5);
    const ByteVector row = pattern(8, 200);
    ContainerStore store(GetParam(), containerWith(frameData(deflated(plane))));
    openContainer(store, IoDevice::ReadWrite);
    long long oldPos = 0;
    // The chunk's position before any write, to tell a rewrite apart from the untouched chunk.
    ASSERT_TRUE(store->hasChunkInMap(kFrame, &oldPos, nullptr));
    {
        SCOPED_TRACE("closing without a write stores nothing");
        auto d = frameDevice(*store, g, ImageData::Zlib);
        ASSERT_TRUE(d->open(kRead | kWrite));
        d->close();
        long long pos = 0;
        ASSERT_TRUE(store->hasChunkInMap(kFrame, &pos, nullptr));
        // Closing with no write leaves the chunk where it was: nothing is compressed or stored.
        EXPECT_EQ(pos, oldPos);
    }
    {
        SCOPED_TRACE("one strip written, destroyed without close");
        auto d = frameDevice(*store, g, ImageData::Zlib);
        // The device goes out of scope without close. Its destructor stores the written plane.
        ASSERT_TRUE(d->open(kRead | kWrite | kMap));
        d->setCurrentStrip(2);
        d->writeCurrentStrip(row.data(), 8);
    }
    long long pos = 0, size = 0;
    ASSERT_TRUE(store->hasChunkInMap(kFrame, &pos, &size));
    // The written plane is stored as a new chunk placed after the old one, and the map now points
    // to it.
    EXPECT_GT(pos, oldPos);
    const ByteVector stored = store->loadChunk(kFrame);
    ASSERT_GE(stored.size(), 8u);
    EXPECT_EQ(bytesAt(stored, 0, 8), ByteVector(8, '\0'));
    ByteVector expected = plane;
    // Row 2 (bytes 16 to 23) holds the written row. Every other row still comes from the old
    // stream.
    std::copy(row.begin(), row.end(), expected.begin() + 16);
    EXPECT_TRUE(sameBytes(inflated(bytesAt(stored, 8, stored.size() - 8), g.planeSize()), expected));
    {
        SCOPED_TRACE("a write-only open starts from zeros");
        auto d = frameDevice(*store, g, ImageData::Zlib);
        // A write-only open does not inflate the old chunk. The plane starts as zeros, and only
        // row 0 is set here.
        ASSERT_TRUE(d->open(kWrite));
        d->setCurrentStrip(0);
        d->writeCurrentStrip(row.data(), 8);
        d->close();
        const ByteVector again = store->loadChunk(kFrame);
        ByteVector zeros(g.planeSize(), '\0');
        std::copy(row.begin(), row.end(), zeros.begin());
        EXPECT_TRUE(sameBytes(inflated(bytesAt(again, 8, again.size() - 8), g.planeSize()), zeros));
    }
}

TEST_P(Qv3ImageData, ZlibFrameWithoutChunkOpensForUpdateAsZeros)
{
    const Geometry g{4, 3, 8, 8, 1};
    ContainerStore store(GetParam(), containerWithoutFrame());
    openContainer(store, IoDevice::ReadWrite);
    auto d = frameDevice(*store, g, ImageData::Zlib);
    // Unlike a read-only open, which returns false, an update open of a zlib frame with no chunk
    // succeeds with a zero plane.
    ASSERT_TRUE(d->open(kRead | kWrite | kMap));
    ByteVector out(g.planeSize(), 'x');
    d->readCurrentPlane(out.data(), g.lineStride());
    EXPECT_EQ(out, ByteVector(g.planeSize(), '\0'));
    d->close();
    // The device stores a plane only when something was written to it.
    EXPECT_FALSE(store->hasChunk(kFrame, nullptr));  // nothing written, nothing stored
}

TEST_P(Qv3ImageData, AbortFlagStopsReads)
{
    const Geometry g{16, 8, 8, 8, 1};
    const ByteVector plane = pattern(g.planeSize());
    // The flag is true from the start, so every call that checks it stops.
    std::atomic<bool> abort{true};
    for (auto compression : {ImageData::Raw, ImageData::Zlib}) {
        ContainerStore store(GetParam(), containerWith(chunkFor(plane, compression)));
        openContainer(store);
        for (auto mode : {kRead, kRead | kMap}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(::testing::Message() << "zlib " << compression << " mode " << mode << " threads " << threads);
                auto d = frameDevice(*store, g, compression);
                d->setThreadCount(threads);
                // Only a zlib open inflates, so only a zlib open checks the flag. A raw open must
                // succeed with the flag set.
                if (compression == ImageData::Zlib) {
                    d->setAbortFlag(&abort);
                    EXPECT_THROW(d->open(mode), Kiv::Exception::Aborted);
                    d->setAbortFlag(nullptr);
                }
                // The flag is cleared for this open, then set again for the reads.
                ASSERT_TRUE(d->open(mode));
                d->setAbortFlag(&abort);
                ByteVector out(g.planeSize(), 'x');
                EXPECT_THROW(d->readCurrentPlane(out.data(), g.lineStride()), Kiv::Exception::Aborted);
                EXPECT_THROW(d->readCurrentPlaneRect(out.data(), 5, Rectangle{1, 1, 2, 2}), Kiv::Exception::Aborted);
                // Both reads stop before copying any byte.
                EXPECT_EQ(out, ByteVector(g.planeSize(), 'x'));
            }
        }
    }
}

TEST_P(Qv3ImageData, FailedStoreOfAWrittenPlaneIsReportedByCloseOnly)
{
    const Geometry g{4, 2, 8, 8, 1};
    ContainerStore store(GetParam(), containerWith(frameData(deflated(pattern(g.planeSize())))));
    openContainer(store, IoDevice::ReadWrite);
    long long before = 0;
    ASSERT_TRUE(store->hasChunkInMap(kFrame, &before, nullptr));
    const ByteVector row(4, 'r');
    {
        // 42 is not a level zlib accepts, so compress2 fails when close stores the plane.
        auto d = frameDevice(*store, g, ImageData::Zlib, kFrame, 42);  // no zlib level
        ASSERT_TRUE(d->open(kRead | kWrite));
        d->setCurrentStrip(0);
        d->writeCurrentStrip(row.data(), 4);
        EXPECT_THROW_MSG(d->close(), std::runtime_error, "zlib compress2 failed");
        // Still open with its plane; destruction swallows the same failure.
        EXPECT_NE(d->openMode(), 0);
        ByteVector out(4);
        d->readCurrentStrip(out.data(), 4);
        EXPECT_EQ(out, row);
    }
    long long after = 0;
    ASSERT_TRUE(store->hasChunkInMap(kFrame, &after, nullptr));
    // Neither the failed close nor the destructor changed the chunk in the map.
    EXPECT_EQ(after, before);
}

TEST_P(Qv3ImageData, RectangleCopyInMemoryNeedsTheThreadCountProperty)
{
    const Geometry g{4, 2, 8, 8, 1};
    ContainerStore store(GetParam(), containerWith(frameData(deflated(pattern(g.planeSize())))));
    openContainer(store);
    // A zlib plane is always held in memory, so the rectangle copy takes the in-memory path that
    // reads the thread count.
    auto d = frameDevice(*store, g, ImageData::Zlib);
    ASSERT_TRUE(d->open(kRead));
    d->dropThreadCount();
    ByteVector out(g.planeSize());
    EXPECT_THROW_MSG(d->readCurrentPlane(out.data(), 4), std::logic_error,
                     "IoImageDataDevice::propertyInt: no such property");
}

} // namespace
} // namespace Qv3Test
