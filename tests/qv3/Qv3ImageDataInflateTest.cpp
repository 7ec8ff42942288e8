// Zlib frames are inflated in one call when their stream lies in memory.
// Whatever the stream, the device must give what zlib's own stepwise inflate
// gives: the same bytes, zeros after a stream that ends early, and the same
// error for a stream that is damaged or would fill more than the plane. The
// expectation of every case is worked out here with zlib itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ContainerStore.h"
#include "qv3/Qv3ImageData.h"
#include "support/Expect.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoImageDataDevice;
using ImageData = Kiv::Qv3FileDevice::ImageData;

const std::string kFrame = "ImageDataSeq|0!";

// Noisy 16-bit samples around a gradient, as a camera gives them.
ByteVector noisyPlane(std::size_t samples, unsigned seed)
{
    std::mt19937 random(seed);
    std::poisson_distribution<int> noise(40);
    ByteVector plane;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>(300 + (i % 997) + noise(random));
        plane.push_back(static_cast<char>(v & 0xFF));
        plane.push_back(static_cast<char>(v >> 8));
    }
    return plane;
}

// zlib's stepwise inflate into a plane of `size` bytes: the plane, zero
// after what the stream filled, or nothing when zlib fails or the stream
// would go on past the plane.
std::optional<ByteVector> zlibReference(const ByteVector& stream, std::size_t size)
{
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return std::nullopt;
    ByteVector out(size + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    s.avail_in = static_cast<uInt>(stream.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    const uLong filled = s.total_out;
    inflateEnd(&s);
    if (rc != Z_STREAM_END || filled > size)
        return std::nullopt;
    out.resize(size);
    return out;
}

TEST(Qv3ImageDataInflate, FramesInflateAsZlibInflatesThem)
{
    const long long width = 96;
    const long long height = 40;
    const std::size_t size = static_cast<std::size_t>(width * 2 * height);
    const ByteVector plane = noisyPlane(size / 2, 11);
    ByteVector withTrailer = deflated(plane);
    withTrailer.insert(withTrailer.end(), 37, '\x5A');
    ByteVector badCheck = deflated(plane);
    badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
    const ByteVector whole = deflated(plane);
    const ByteVector cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    ByteVector longer = plane;
    longer.push_back('\x01');
    ByteVector muchLonger = plane;
    muchLonger.insert(muchLonger.end(), plane.begin(), plane.end());
    struct Case
    {
        const char* name;
        ByteVector stream;
    };
    const Case cases[] = {
        {"stored blocks (level 0)", deflated(plane, 0)},
        {"level 1", deflated(plane, 1)},
        {"level 6", whole},
        {"level 9", deflated(plane, 9)},
        {"stream of a third of the plane", deflated(ByteVector(plane.begin(), plane.begin() + size / 3))},
        {"empty stream", deflated(ByteVector())},
        {"other bytes after the stream's end", withTrailer},
        {"stream one byte longer than the plane", deflated(longer)},
        {"stream twice the plane", deflated(muchLonger)},
        {"stream cut in the middle", cut},
        {"wrong check value", badCheck},
    };
    for (Backing backing : {Backing::Memory, Backing::File}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (backing == Backing::File ? ", file" : ", memory"));
            const ByteVector data = frameData(c.stream);
            ContainerBuilder b;
            const std::uint64_t pos = b.addChunk(kFrame, static_cast<std::uint32_t>(kFrame.size() + 20), data);
            b.addMap({{kFrame, pos, data.size()}});
            const ByteVector file = b.bytes();
            ContainerStore store(backing, &file);
            int err = -1;
            ASSERT_TRUE(store->open(Kiv::IoDevice::ReadOnly, kLoadAndStore, &err));
            const std::optional<ByteVector> expected = zlibReference(c.stream, size);
            for (auto mode : {IoImageDataDevice::Read,
                              static_cast<IoImageDataDevice::OpenMode>(IoImageDataDevice::Read |
                                                                       IoImageDataDevice::AllowMemoryMapping)}) {
                ImageData d(*store, kFrame, width, height, 16, 16, 1, IoImageDataDevice::Independent,
                            IoImageDataDevice::UnsignedInteger, ImageData::Zlib, 6);
                if (!expected) {
                    EXPECT_THROW_MSG(d.open(mode), std::runtime_error, "QV3 ImageData: zlib uncompress failed");
                    continue;
                }
                ASSERT_TRUE(d.open(mode));
                ByteVector out(size, 'x');
                d.readCurrentPlane(out.data(), width * 2);
                EXPECT_TRUE(sameBytes(out, *expected));
            }
        }
    }
}

} // namespace
} // namespace Qv3Test
