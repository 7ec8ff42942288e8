// Writing frames into container files: whole frames and rectangles, set and
// added, raw and zlib, with and without a stored frame. The stored bytes are
// found in the written file field by field and zlib streams inflated by zlib
// itself, so nothing is checked only through the device's own reader.

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoMemoryBuffer.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/Expect.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;
using Kiv::Rectangle;
using Qv3Files::FrameFile;

constexpr auto kOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;
const std::string kFrame = "ImageDataSeq|0!";

// A memory buffer whose writes can be made to fail.
class FailingBuffer : public Kiv::IoMemoryBuffer
{
public:
    explicit FailingBuffer(const ByteVector& bytes, bool* fail) : IoMemoryBuffer(bytes), m_fail(fail) {}
    unsigned long writeData(const void* src, unsigned long count) override
    {
        return *m_fail ? 0 : IoMemoryBuffer::writeData(src, count);
    }

private:
    bool* m_fail;
};

// 5 pixels of 3 components: 15-byte rows stored 16 apart.
FrameFile smallFrame(bool zlib, bool stored)
{
    FrameFile f;
    f.width = 5;
    f.height = 4;
    f.components = 3;
    f.pictureChannels = 1;
    f.zlib = zlib;
    f.withFrames = stored;
    f.writerLayout = true;  // raw frames are written in place
    return f;
}

// A container device over a copy of the file, opened for update; its bytes
// after close come from its memory buffer.
struct Opened
{
    explicit Opened(const ByteVector& bytes) : device(bytes.size(), bytes.data())
    {
        int code = -1;
        EXPECT_TRUE(device.open(IoDevice::ReadWrite, kOptions, &code));
        EXPECT_EQ(code, 0);
    }
    ByteVector closedBytes()
    {
        device.close();
        auto* buffer = dynamic_cast<Kiv::IoMemoryBuffer*>(device.chunkedDevice().device());
        return ByteVector(buffer->data(), buffer->data() + buffer->size());
    }
    Qv3FileDevice device;
};

// The plane stored for frame 0 of a written file, read field by field.
ByteVector storedPlane(const ByteVector& file, const FrameFile& f, std::uint64_t* pos = nullptr)
{
    const ByteVector data = Qv3Bytes::storedChunkData(file, kFrame, pos);
    if (data.size() < 8) {
        ADD_FAILURE() << "frame chunk of " << data.size() << " bytes";
        return ByteVector();
    }
    EXPECT_EQ(ByteVector(data.begin(), data.begin() + 8), ByteVector(8, '\0'));
    const ByteVector rest(data.begin() + 8, data.end());
    if (f.zlib)
        return Qv3Bytes::inflated(rest, Qv3Files::planeSize(f));
    EXPECT_EQ(rest.size(), Qv3Files::planeSize(f));
    return rest;
}

enum class Operation { Set, Add, SetRect, AddRect };

const char* operationName(Operation op)
{
    switch (op) {
    case Operation::Set: return "setImageData";
    case Operation::Add: return "addImageData";
    case Operation::SetRect: return "setImageDataRect";
    case Operation::AddRect: return "addImageDataRect";
    }
    return "";
}

TEST(Qv3FrameWriting, EveryOperationOnRawAndZlibFramesWithAndWithoutAStoredFrame)
{
    const Rectangle rect{1, 1, 3, 2};  // 9 bytes per row, 12 when rounded up
    for (bool zlib : {false, true}) {
        for (bool stored : {false, true}) {
            for (Operation op : {Operation::Set, Operation::Add, Operation::SetRect, Operation::AddRect}) {
                SCOPED_TRACE(::testing::Message() << operationName(op) << (zlib ? ", zlib" : ", raw")
                                                  << (stored ? ", stored frame" : ", no frame"));
                const FrameFile f = smallFrame(zlib, stored);
                const ByteVector original = Qv3Files::build(f);
                const ByteVector before =
                    stored ? Qv3Files::framePlane(f, 0) : ByteVector(Qv3Files::planeSize(f), '\0');
                std::uint64_t oldPos = 0;
                if (stored)
                    Qv3Bytes::storedChunkData(original, kFrame, &oldPos);

                ByteVector expected = before;
                ByteVector data;
                bool ok = false;
                Opened file(original);
                switch (op) {
                case Operation::Set:
                case Operation::Add: {
                    data = Qv3Bytes::pattern(Qv3Files::planeSize(f), 100);
                    ok = op == Operation::Set ? file.device.setImageData(data, 0) : file.device.addImageData(data, 0);
                    for (std::size_t i = 0; i < expected.size(); ++i)
                        expected[i] = static_cast<char>(op == Operation::Add ? expected[i] + data[i] : data[i]);
                    break;
                }
                case Operation::SetRect:
                case Operation::AddRect: {
                    const bool adding = op == Operation::AddRect;
                    const std::size_t rowStride = adding ? 9 : 12;  // adding takes unrounded rows
                    data = Qv3Bytes::pattern(rowStride * 2, 50);
                    ok = adding ? file.device.addImageDataRect(data, 0, rect)
                                : file.device.setImageDataRect(data, 0, rect);
                    for (std::size_t r = 0; r < 2; ++r)
                        for (std::size_t b = 0; b < 9; ++b) {
                            char& target = expected[(1 + r) * 16 + 3 + b];
                            const char given = data[r * rowStride + b];
                            target = static_cast<char>(adding && stored ? target + given : given);
                        }
                    break;
                }
                }
                EXPECT_TRUE(ok);
                const ByteVector after = file.closedBytes();
                std::uint64_t newPos = 0;
                EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(after, f, &newPos), expected));
                // A raw frame keeps its place; a zlib frame is a new chunk.
                if (stored) {
                    EXPECT_EQ(newPos == oldPos, !zlib);
                }
                // The other chunks are as they were.
                EXPECT_TRUE(Qv3Bytes::sameBytes(Qv3Bytes::storedChunkData(after, "ImageAttributesLV!"),
                                                Qv3Files::attributesChunk(f)));
            }
        }
    }
}

TEST(Qv3FrameWriting, RectanglesTouchOnlyTheirOwnSamples)
{
    struct Case
    {
        const char* name;
        Rectangle rect;
        bool written;
        long long rows;  // rows actually inside the frame
    };
    const Case cases[] = {
        {"right edge", {2, 0, 3, 1}, true, 1},
        {"clipped at the bottom", {1, 3, 2, 5}, true, 1},
        {"whole frame", {0, 0, 5, 4}, true, 4},
        {"past the right edge", {3, 0, 3, 1}, false, 0},
        {"x + width overflows", {LLONG_MAX, 0, 2, 1}, false, 0},
        {"width overflows", {1, 0, LLONG_MAX, 1}, false, 0},
        {"negative x", {-1, 0, 1, 1}, false, 0},
        {"negative y", {0, -1, 1, 1}, false, 0},
        {"no width", {0, 0, 0, 1}, false, 0},
        {"no height", {0, 0, 1, 0}, false, 0},
        {"below the frame", {0, 4, 1, 1}, false, 0},
    };
    for (bool zlib : {false, true}) {
        for (bool adding : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.name << (zlib ? ", zlib" : ", raw") << (adding ? ", add" : ", set"));
                const FrameFile f = smallFrame(zlib, true);
                const ByteVector original = Qv3Files::build(f);
                Opened file(original);
                const long long rowBytes = c.written ? c.rect.width * 3 : 3;
                const long long stride = adding ? rowBytes : (rowBytes + 3) / 4 * 4;
                const long long height = c.rect.height > 0 && c.rect.height < 100 ? c.rect.height : 1;
                const ByteVector data = Qv3Bytes::pattern(static_cast<std::size_t>(stride * height), 9);
                const bool ok = adding ? file.device.addImageDataRect(data, 0, c.rect)
                                       : file.device.setImageDataRect(data, 0, c.rect);
                EXPECT_EQ(ok, c.written);
                ByteVector expected = Qv3Files::framePlane(f, 0);
                for (long long r = 0; r < c.rows; ++r)
                    for (long long b = 0; b < rowBytes; ++b) {
                        char& target = expected[static_cast<std::size_t>((c.rect.y + r) * 16 + c.rect.x * 3 + b)];
                        const char given = data[static_cast<std::size_t>(r * stride + b)];
                        target = static_cast<char>(adding ? target + given : given);
                    }
                EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(file.closedBytes(), f), expected));
            }
        }
    }
}

TEST(Qv3FrameWriting, SizesThatDoNotMatchTheFrameWriteNothing)
{
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        const FrameFile f = smallFrame(zlib, true);
        const ByteVector original = Qv3Files::build(f);
        Opened file(original);
        const std::size_t plane = Qv3Files::planeSize(f);
        EXPECT_FALSE(file.device.setImageData(ByteVector(plane - 1, 'x'), 0));
        EXPECT_FALSE(file.device.addImageData(ByteVector(plane - 1, 'x'), 0));
        EXPECT_FALSE(file.device.addImageData(ByteVector(plane + 1, 'x'), 0));
        // A 2 x 2 rectangle: 6-byte rows, 8 when rounded up.
        EXPECT_FALSE(file.device.setImageDataRect(ByteVector(15, 'x'), 0, Rectangle{0, 0, 2, 2}));
        EXPECT_FALSE(file.device.addImageDataRect(ByteVector(13, 'x'), 0, Rectangle{0, 0, 2, 2}));
        EXPECT_FALSE(file.device.addImageDataRect(ByteVector(16, 'x'), 0, Rectangle{0, 0, 2, 2}));
        // A height no buffer could hold is just too much for the data.
        EXPECT_FALSE(file.device.setImageDataRect(ByteVector(16, 'x'), 0, Rectangle{0, 0, 2, LLONG_MAX}));
        EXPECT_FALSE(file.device.addImageDataRect(ByteVector(16, 'x'), 0, Rectangle{0, 0, 2, LLONG_MAX}));
        EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(file.closedBytes(), f), Qv3Files::framePlane(f, 0)));
    }
}

TEST(Qv3FrameWriting, AddingTwiceDoublesSixteenBitSamples)
{
    FrameFile f;
    f.width = 3;
    f.height = 2;
    f.bitsUsed = f.bitsStored = 16;
    f.withFrames = false;
    const ByteVector original = Qv3Files::build(f);
    Opened file(original);
    ByteVector data(Qv3Files::planeSize(f));
    for (std::size_t i = 0; i < data.size(); i += 2) {
        data[i] = static_cast<char>(0x01);
        data[i + 1] = static_cast<char>(0x90);  // 0x9001: doubled it wraps to 0x2002
    }
    EXPECT_TRUE(file.device.addImageData(data, 0));  // no frame yet: set
    EXPECT_TRUE(file.device.addImageData(data, 0));
    ByteVector expected(data.size());
    for (std::size_t i = 0; i < expected.size(); i += 2) {
        expected[i] = 0x02;
        expected[i + 1] = 0x20;
    }
    EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(file.closedBytes(), f), expected));
}

TEST(Qv3FrameWriting, ThirtyTwoBitFramesAddByTheirDataFormat)
{
    for (long long bitsUsed : {32LL, 24LL}) {
        SCOPED_TRACE(bitsUsed);
        FrameFile f;
        f.width = 1;
        f.height = 1;
        f.bitsUsed = bitsUsed;
        f.bitsStored = 32;
        f.withFrames = false;
        Opened file(Qv3Files::build(f));
        const ByteVector first = Qv3Files::floats({2.0f});
        const ByteVector second = Qv3Files::floats({1.5f});
        EXPECT_TRUE(file.device.setImageData(first, 0));
        EXPECT_TRUE(file.device.addImageData(second, 0));
        ByteVector expected = Qv3Files::floats({3.5f});
        if (bitsUsed != 32) {
            // Integer samples: the bit patterns add modulo 2^32.
            const std::uint32_t sum = Qv3Bytes::u32At(first, 0) + Qv3Bytes::u32At(second, 0);
            expected = ByteVector();
            Qv3Bytes::appendU32(expected, sum);
        }
        EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(file.closedBytes(), f), expected));
    }
}

TEST(Qv3FrameWriting, NewFileGetsMetadataAndFrames)
{
    // All four metadata sections: each becomes a chunk.
    FrameFile f = smallFrame(true, false);
    f.loops = {{1, 2}};
    f.description = "new";
    const nlohmann::json raw = [&] {
        const ByteVector bytes = Qv3Files::build(f);
        Qv3FileDevice source(bytes.size(), bytes.data());
        source.open(IoDevice::ReadOnly, kOptions, nullptr);
        return source.rawMetadata();
    }();
    Qv3FileDevice device(0, nullptr);
    ASSERT_TRUE(device.open(IoDevice::ReadWriteTruncate, kOptions, nullptr));
    ASSERT_TRUE(device.setRawMetadata(raw));
    const ByteVector plane = Qv3Files::framePlane(f, 3);
    EXPECT_TRUE(device.setImageData(plane, 0));
    EXPECT_EQ(device.sequenceCount(), 2u);
    device.close();
    auto* buffer = dynamic_cast<Kiv::IoMemoryBuffer*>(device.chunkedDevice().device());
    const ByteVector file(buffer->data(), buffer->data() + buffer->size());
    EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(file, f), plane));
}

TEST(Qv3FrameWriting, GuardsOfTheContainer)
{
    const FrameFile f = smallFrame(false, true);
    const ByteVector bytes = Qv3Files::build(f);
    Qv3FileDevice device(bytes.size(), bytes.data());
    const ByteVector data(Qv3Files::planeSize(f));
    EXPECT_THROW_MSG(device.setImageData(data, 0), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(device.addImageDataRect(data, 0, Rectangle{0, 0, 1, 1}), std::logic_error, "device is not open");
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, kOptions, nullptr));
    EXPECT_THROW_MSG(device.setImageData(data, 0), std::logic_error, "device is not writable");
    EXPECT_THROW_MSG(device.addImageData(data, 0), std::logic_error, "device is not writable");
    EXPECT_THROW_MSG(device.setImageDataRect(data, 0, Rectangle{0, 0, 1, 1}), std::logic_error,
                     "device is not writable");
    EXPECT_THROW_MSG(device.addImageDataRect(data, 0, Rectangle{0, 0, 1, 1}), std::logic_error,
                     "device is not writable");
    EXPECT_THROW_MSG(device.addImageData(data, 1), std::logic_error, "device is not writable");

    // Opened for update without loading the map: a new chunk would be lost.
    Qv3FileDevice unloaded(bytes.size(), bytes.data());
    ASSERT_TRUE(unloaded.open(IoDevice::ReadWrite, IoImageFileDevice::StoreChunkMap, nullptr));
    unloaded.chunkedDevice().setChunkIntoMap("ImageAttributesLV!", 4096, -1);
    EXPECT_THROW(unloaded.setImageData(data, 0), std::logic_error);
}

TEST(Qv3FrameWriting, FailedWritesAreReported)
{
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        const FrameFile f = smallFrame(zlib, true);
        bool fail = false;
        Qv3FileDevice device(std::make_unique<FailingBuffer>(Qv3Files::build(f), &fail));
        ASSERT_TRUE(device.open(IoDevice::ReadWrite, IoImageFileDevice::LoadChunkMap, nullptr));
        device.attributes();  // the documents are read before writes fail
        fail = true;
        const ByteVector data(Qv3Files::planeSize(f), 'd');
        const char* expected = zlib ? "Could not write all data" : "Qv3FileDevice::ImageData::writeCurrentStrip: could not write all data";
        EXPECT_THROW_MSG(device.setImageData(data, 0), std::runtime_error, expected);
        EXPECT_THROW_MSG(device.setImageDataRect(data, 0, Rectangle{0, 0, 2, 2}), std::runtime_error, expected);
        EXPECT_THROW_MSG(device.addImageData(data, 0), std::runtime_error, expected);
        fail = false;
    }
}

} // namespace
