// A raw 12-bit frame larger than the blocks in which the file read masks
// its samples: every block, the last partial one included, comes back masked,
// whether the plane is read through the byte device or from a mapping.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ContainerStore.h"
#include "qv3/Qv3ImageData.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoImageDataDevice;
using ImageData = Kiv::Qv3FileDevice::ImageData;

class Qv3ImageDataLargeMask : public ::testing::TestWithParam<Backing>
{
};

INSTANTIATE_TEST_SUITE_P(Backings, Qv3ImageDataLargeMask, ::testing::Values(Backing::Memory, Backing::File),
                         backingName);

TEST_P(Qv3ImageDataLargeMask, EveryBlockOfALargePlaneIsMasked)
{
    // 301 samples of 16 bits: 602-byte rows padded to 604; 250 rows make
    // 151000 bytes, more than one masking block and not a multiple of one.
    const long long width = 301;
    const long long height = 250;
    const long long stride = 604;
    const ByteVector plane = pattern(static_cast<std::size_t>(stride * height), 7);
    ByteVector expected = plane;
    for (std::size_t i = 0; i + 1 < expected.size(); i += 2)
        expected[i + 1] = static_cast<char>(expected[i + 1] & 0x0F);

    const std::string name = "ImageDataSeq|0!";
    const ByteVector data = frameData(plane);
    ContainerBuilder b;
    const std::uint64_t pos = b.addChunk(name, static_cast<std::uint32_t>(name.size() + 20), data);
    b.addMap({{name, pos, data.size()}});
    const ByteVector file = b.bytes();
    ContainerStore store(GetParam(), &file);
    int err = -1;
    ASSERT_TRUE(store->open(Kiv::IoDevice::ReadOnly, kLoadAndStore, &err));

    for (auto mode : {IoImageDataDevice::Read, IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping}) {
        SCOPED_TRACE(mode);
        ImageData d(*store, name, width, height, 12, 16, 1, IoImageDataDevice::Independent,
                    IoImageDataDevice::UnsignedInteger, ImageData::Raw, 0);
        ASSERT_TRUE(d.open(static_cast<IoImageDataDevice::OpenMode>(mode)));
        ByteVector out(expected.size(), 'x');
        d.readCurrentPlane(out.data(), stride);
        EXPECT_TRUE(sameBytes(out, expected));
    }
}

} // namespace
} // namespace Qv3Test
