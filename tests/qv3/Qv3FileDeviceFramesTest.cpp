// Frames of whole container files through the device's pixel-data devices:
// the frame's description taken from the attributes and channel metadata,
// every stored frame read back byte for byte, and attributes that describe
// frames no buffer could hold.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoImageDataDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "qv3/Qv3ImageData.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;
using Qv3Files::FrameFile;

// Both chunk-map flags; every open in this file uses them.
constexpr auto kOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// Builds the container bytes for `f` and opens a read-only device over them. A failed open is only
// recorded by EXPECT_TRUE, so the device is still returned and the calling case goes on.
std::unique_ptr<Qv3FileDevice> openFile(const FrameFile& f)
{
    const ByteVector bytes = Qv3Files::build(f);
    auto device = std::make_unique<Qv3FileDevice>(bytes.size(), bytes.data());
    EXPECT_TRUE(device->open(IoDevice::ReadOnly, kOptions, nullptr));
    return device;
}

TEST(Qv3Frames, EveryStoredFrameReadsBackAsStored)
{
    struct Layout
    {
        long long width, bits, components;
    };
    // Rows of different lengths: 5, 15, 14, 30, 12 and 60 bytes, from width times components times
    // bytes per sample. Each layout is read at 8, 16 and 32 bits with one and three components.
    const Layout layouts[] = {{5, 8, 1}, {5, 8, 3}, {7, 16, 1}, {5, 16, 3}, {3, 32, 1}, {5, 32, 3}};
    // Each layout is built as a version 3 and a version 2 file, raw and zlib: 24 files in all.
    for (int version : {3, 2}) {
        for (bool zlib : {false, true}) {
            for (const Layout& l : layouts) {
                SCOPED_TRACE(::testing::Message() << "version " << version << " zlib " << zlib << " width " << l.width
                                                  << " bits " << l.bits << " components " << l.components);
                FrameFile f;
                f.version = version;
                f.zlib = zlib;
                f.width = l.width;
                f.height = 4;
                f.bitsUsed = f.bitsStored = l.bits;
                f.components = l.components;
                // These loops are expected to give the 6 sequences asserted below. Each sequence
                // has its own stored frame.
                f.loops = {{1, 2}, {4, 3}};
                auto device = openFile(f);
                ASSERT_EQ(device->sequenceCount(), 6u);
                for (unsigned seq = 0; seq < 6; ++seq) {
                    auto frame = device->imageData(seq);
                    // Memory mapping is allowed, so whichever path the device takes for this file
                    // is the one compared byte for byte.
                    ASSERT_TRUE(frame->open(IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping));
                    EXPECT_EQ(frame->width(), l.width);
                    EXPECT_EQ(frame->height(), 4);
                    EXPECT_EQ(frame->componentsPerPixel(), l.components);
                    // Only 32 stored bits read as floating point; 8 and 16 bits read as unsigned
                    // integers.
                    EXPECT_EQ(frame->dataFormat(),
                              l.bits == 32 ? IoImageDataDevice::FloatingPoint : IoImageDataDevice::UnsignedInteger);
                    const long long stride = Qv3Files::lineStride(f);
                    // The 'x' fill makes any byte that packedImage leaves unwritten show up as a
                    // mismatch against the stored plane.
                    ByteVector out(Qv3Files::planeSize(f), 'x');
                    frame->packedImage(out.data(), stride);
                    EXPECT_EQ(out, Qv3Files::framePlane(f, seq)) << "frame " << seq;
                    // The concrete frame type exposes its chunk name and compression. If the frame
                    // were another type, the ASSERT ends this case before the null pointer is
                    // used.
                    auto* qv3 = dynamic_cast<Kiv::Qv3FileDevice::ImageData*>(frame.get());
                    ASSERT_NE(qv3, nullptr);
                    // For example, sequence 3 is stored in the chunk named "ImageDataSeq|3!".
                    EXPECT_EQ(qv3->chunkName(), "ImageDataSeq|" + std::to_string(seq) + "!");
                    EXPECT_EQ(qv3->compression(), zlib ? Kiv::Qv3FileDevice::ImageData::Zlib
                                                       : Kiv::Qv3FileDevice::ImageData::Raw);
                }
            }
        }
    }
}

TEST(Qv3Frames, FrameDescriptionFromTheDocuments)
{
    struct Case
    {
        const char* name;
        long long components;
        int pictureChannels;
        long long bitsUsed;
        long long bitsStored;
        bool lossy;
        IoImageDataDevice::Interpretation interpretation;
        IoImageDataDevice::DataFormat format;
    };
    const auto rgb = IoImageDataDevice::Rgb;
    const auto separate = IoImageDataDevice::Independent;
    const auto uint = IoImageDataDevice::UnsignedInteger;
    // Interpretation follows components and picture channels. Three components in one channel read
    // as Rgb, in three channels as Independent. A file with no picture metadata (0 channels) is
    // treated as one channel, so it is Rgb too.
    const Case cases[] = {
        {"three components in one channel", 3, 1, 8, 8, false, rgb, uint},
        {"three channels", 3, 3, 8, 8, false, separate, uint},
        {"no picture metadata: one channel", 3, 0, 8, 8, false, rgb, uint},
        {"one component", 1, 1, 8, 8, false, separate, uint},
        {"32 significant bits are floats", 1, 1, 32, 32, false, separate, IoImageDataDevice::FloatingPoint},
        {"16 bits", 1, 1, 16, 16, false, separate, uint},
        {"lossy compression reads raw", 1, 1, 8, 8, true, separate, uint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameFile f;
        f.components = c.components;
        f.pictureChannels = c.pictureChannels;
        f.bitsUsed = c.bitsUsed;
        f.bitsStored = c.bitsStored;
        f.lossy = c.lossy;
        auto device = openFile(f);
        // The description is queried before the frame is opened, so interpretation, format and bit
        // counts must come from the documents alone.
        auto frame = device->imageData(0);
        EXPECT_EQ(frame->interpretation(), c.interpretation);
        EXPECT_EQ(frame->dataFormat(), c.format);
        EXPECT_EQ(frame->bitsPerComponentUsed(), c.bitsUsed);
        EXPECT_EQ(frame->bitsPerComponentStored(), c.bitsStored);
        // After the description checks, the plane must still read back exactly as stored,
        // including for the lossy case.
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        ByteVector out(Qv3Files::planeSize(f));
        frame->packedImage(out.data(), Qv3Files::lineStride(f));
        EXPECT_EQ(out, Qv3Files::framePlane(f, 0));
    }
}

TEST(Qv3Frames, SignificantBitsShapeTheSamplesRead)
{
    struct Case
    {
        const char* name;
        long long bitsUsed;
        std::uint16_t mask;
    };
    // 12 bits are masked; 8 used in 16 stored and 0 bits read as stored.
    const Case cases[] = {{"12 of 16", 12, 0x0FFF}, {"8 of 16", 8, 0xFFFF}, {"0 of 16", 0, 0xFFFF}};
    // Masking is expected for raw and zlib frames alike, so it cannot belong to only one of the
    // two read paths.
    for (bool zlib : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " zlib " << zlib);
            FrameFile f;
            f.width = 3;
            f.height = 2;
            f.bitsUsed = c.bitsUsed;
            f.bitsStored = 16;
            f.zlib = zlib;
            auto device = openFile(f);
            auto frame = device->imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            ByteVector out(Qv3Files::planeSize(f));
            frame->packedImage(out.data(), Qv3Files::lineStride(f));
            ByteVector expected = Qv3Files::framePlane(f, 0);
            // The high byte of each two-byte sample sits at the odd offset. Only that byte is
            // masked, with mask >> 8: for 12 of 16, 0x0F keeps its low four bits, so 0xABCD reads
            // as 0x0BCD. A mask of 0xFFFF leaves every byte as stored.
            for (std::size_t i = 0; i + 1 < expected.size(); i += 2)
                expected[i + 1] = static_cast<char>(expected[i + 1] & (c.mask >> 8));
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(Qv3Frames, FramesNoBufferCouldHoldAreRefused)
{
    struct Case
    {
        const char* name;
        long long width;
        long long height;
        long long components;
        bool zlib;
        std::size_t filler;       // bytes of an unrelated chunk that make the file larger
        bool refusedByImageData;  // else by open
    };
    const Case cases[] = {
        // uiWidth 3e9 reads as a negative int.
        {"width beyond int", 3000000000LL, 2, 1, false, 0, true},
        {"plane size overflows", 2147483647LL, 2147483647LL, 4, false, 0, true},
        // Callers allocate from the frame before opening it: a plane the
        // whole file could not give is refused first.
        {"raw plane larger than the whole file", 65536, 65536, 4, false, 0, true},
        {"zlib plane beyond 1032 times the whole file", 65536, 65536, 4, true, 0, true},
        {"raw plane larger than its chunk", 64, 64, 4, false, 70000, false},
        {"zlib plane larger than its stream can give", 512, 512, 4, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameFile f;
        f.width = c.width;
        f.height = c.height;
        f.components = c.components;
        f.bitsUsed = f.bitsStored = 32;
        f.zlib = c.zlib;
        f.withFrames = false;
        // No frames are generated, so frame 0's chunk holds just 64 zero bytes, deflated for zlib.
        // The attributes still describe the much larger frame of the case.
        f.extraChunks = {{"ImageDataSeq|0!", Qv3Bytes::frameData(c.zlib ? Qv3Bytes::deflated(ByteVector(64, '\0'))
                                                                         : ByteVector(64, '\0'))}};
        // 64 x 64 pixels x 4 components x 4 bytes is a 65,536-byte plane. The 70,000-byte filler
        // makes the whole file larger than that, so imageData accepts the frame. Open must still
        // refuse it, because the chunk itself holds only 64 bytes.
        if (c.filler)
            f.extraChunks.push_back({"Filler!", ByteVector(c.filler, '\0')});
        auto device = openFile(f);
        // These sizes are refused when the frame is created, so there is no frame to open.
        if (c.refusedByImageData) {
            EXPECT_THROW(device->imageData(0), std::runtime_error);
            continue;
        }
        auto frame = device->imageData(0);
        // Both read modes must throw, and openMode() must stay 0 afterwards: a failed open leaves
        // the frame closed.
        for (auto mode : {IoImageDataDevice::Read, IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping}) {
            EXPECT_THROW(frame->open(mode), std::runtime_error);
            EXPECT_EQ(frame->openMode(), 0);
        }
    }
}

// The last frame's map entry points past the end of the file, as in a copy
// cut short and then given its old map: that frame fails as a damaged frame
// does, the others read byte for byte and the documents are those of the
// intact file.
TEST(Qv3Frames, FrameWhoseEntryPointsPastTheEndFailsAlone)
{
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        FrameFile f;
        f.zlib = zlib;
        f.loops = {{1, 4}};
        f.components = 3;
        f.pictureChannels = 3;
        f.description = "four frames";
        const ByteVector intactBytes = Qv3Files::build(f);
        ByteVector bytes = intactBytes;
        // The offset of frame 3's map entry values; 0 means the entry was not found.
        const std::size_t entry = Qv3Bytes::mapEntryValues(bytes, "ImageDataSeq|3!");
        ASSERT_NE(entry, 0u);
        // The entry's first value is the chunk position; it now lies 4096 bytes past the end of
        // the file.
        Qv3Bytes::setU64At(bytes, entry, bytes.size() + 4096);

        Qv3FileDevice intact(intactBytes.size(), intactBytes.data());
        ASSERT_TRUE(intact.open(IoDevice::ReadOnly, kOptions, nullptr));
        Qv3FileDevice device(bytes.size(), bytes.data());
        // err starts at 42, so reading 0 afterwards proves open wrote its code.
        int err = 42;
        ASSERT_TRUE(device.open(IoDevice::ReadOnly, kOptions, &err));
        EXPECT_EQ(err, 0);
        ASSERT_EQ(device.sequenceCount(), 4u);
        // Every document, and frame 3's metadata, must match the intact file: the damaged entry
        // affects only frame 3's pixel data.
        EXPECT_EQ(device.attributes(), intact.attributes());
        EXPECT_EQ(device.experiment(), intact.experiment());
        EXPECT_EQ(device.metadata(), intact.metadata());
        EXPECT_EQ(device.textInfo(), intact.textInfo());
        EXPECT_EQ(device.frameMetadata(3, "").dump(), intact.frameMetadata(3, "").dump());

        for (auto mode : {IoImageDataDevice::Read, IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping}) {
            // Frames 0 to 2 still read exactly in each mode. The loop then checks that frame 3
            // alone throws and stays closed.
            for (unsigned seq = 0; seq < 3; ++seq) {
                auto frame = device.imageData(seq);
                ASSERT_TRUE(frame->open(mode));
                ByteVector out(Qv3Files::planeSize(f), 'x');
                frame->packedImage(out.data(), Qv3Files::lineStride(f));
                EXPECT_EQ(out, Qv3Files::framePlane(f, seq)) << "frame " << seq;
            }
            auto last = device.imageData(3);
            EXPECT_THROW(last->open(mode), std::runtime_error);
            EXPECT_EQ(last->openMode(), 0);
        }
    }
}

TEST(Qv3Frames, FrameWithoutChunkOpensForReadingAsFalse)
{
    FrameFile f;
    f.loops = {{1, 3}};
    // No frame chunks exist. A sequence within range still yields a frame object, but opening it
    // for reading returns false rather than throwing.
    f.withFrames = false;
    auto device = openFile(f);
    auto frame = device->imageData(1);
    EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
    // Three sequences: index 3, one past the end, and the largest unsigned value are both out of
    // range and throw std::out_of_range.
    EXPECT_THROW(device->imageData(3), std::out_of_range);
    EXPECT_THROW(device->imageData(0xFFFFFFFFu), std::out_of_range);
}

} // namespace
