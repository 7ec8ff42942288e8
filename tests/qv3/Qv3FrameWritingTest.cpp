// Writing frames into container files: whole frames and rectangles, set and
// added, raw and zlib, with and without a stored frame. The stored bytes are
// found in the written file field by field and zlib streams inflated by zlib
// itself, so nothing is checked only through the device's own reader.

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoMemoryBuffer.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/Expect.h"
#include "support/FileSizeLimit.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;
using Kiv::Rectangle;
using Qv3Files::FrameFile;

constexpr auto kOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;
const std::string kFrame = "ImageDataSeq|0!";

// A memory buffer whose writes can be made to fail: every write, or only
// those of at least `from` bytes.
class FailingBuffer : public Kiv::IoMemoryBuffer
{
public:
    explicit FailingBuffer(const ByteVector& bytes, bool* fail, unsigned long from = 0)
        : IoMemoryBuffer(bytes), m_fail(fail), m_from(from)
    {
    }
    unsigned long writeData(const void* src, unsigned long count) override
    {
        return *m_fail && count >= m_from ? 0 : IoMemoryBuffer::writeData(src, count);
    }

private:
    bool* m_fail;
    unsigned long m_from;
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

// A new container of four 300 x 200 16-bit frames, whose file may not grow
// while frame 1 is written, then may again, as a program that logs the
// error and goes on: every frame reported written reads back exactly, from
// the file's bytes and through the SDK, and a frame never written reads as
// missing (or zeros).
TEST(Qv3FrameWriting, AFailedWriteNeverCostsAFrameReportedWritten)
{
    for (bool zlib : {false, true}) {
        for (bool retry : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (zlib ? "zlib" : "raw") << (retry ? ", retried" : ""));
            FrameFile f;
            f.width = 300;
            f.height = 200;
            f.bitsUsed = f.bitsStored = 16;
            f.loops = {{1, 4}};
            f.pictureChannels = 1;
            f.description = "four frames";
            f.zlib = zlib;
            f.withFrames = false;
            const nlohmann::json raw = [&] {
                const ByteVector bytes = Qv3Files::build(f);
                Qv3FileDevice source(bytes.size(), bytes.data());
                source.open(IoDevice::ReadOnly, kOptions, nullptr);
                return source.rawMetadata();
            }();
            Qv3Test::TempDir dir;
            const std::string path = dir.file("new.qv3");
            bool written[4] = {};
            {
                Qv3FileDevice device(path);
                ASSERT_TRUE(device.open(IoDevice::ReadWriteTruncate, kOptions, nullptr));
                ASSERT_TRUE(device.setRawMetadata(raw));
                for (unsigned seq = 0; seq < 4; ++seq) {
                    const ByteVector plane = Qv3Files::framePlane(f, seq);
                    if (seq == 1) {
                        Qv3Test::FileSizeLimit limit(std::filesystem::file_size(path) + 1000);
                        EXPECT_THROW(device.setImageData(plane, seq), std::exception);
                    }
                    if (seq != 1 || retry) {
                        written[seq] = device.setImageData(plane, seq);
                        EXPECT_TRUE(written[seq]);
                    }
                }
                EXPECT_NO_THROW(device.close());
            }
            const std::string text = Qv3Test::readFile(path);
            const ByteVector file(text.begin(), text.end());
            Qv3FileDevice reader(path);
            ASSERT_TRUE(reader.open(IoDevice::ReadOnly, kOptions, nullptr));
            for (unsigned seq = 0; seq < 4; ++seq) {
                SCOPED_TRACE(seq);
                const ByteVector plane = Qv3Files::framePlane(f, seq);
                const std::string name = "ImageDataSeq|" + std::to_string(seq) + "!";
                ByteVector stored = Qv3Bytes::storedChunkData(file, name);
                if (zlib && stored.size() >= 8)
                    stored = Qv3Bytes::inflated(ByteVector(stored.begin() + 8, stored.end()), plane.size());
                else if (stored.size() >= 8)
                    stored.erase(stored.begin(), stored.begin() + 8);
                const ByteVector read = Qv3Files::readFrame(reader, seq, f);
                if (written[seq]) {
                    EXPECT_TRUE(Qv3Bytes::sameBytes(stored, plane));
                    EXPECT_TRUE(Qv3Bytes::sameBytes(read, plane));
                } else {
                    const ByteVector zeros(plane.size(), '\0');
                    EXPECT_TRUE(stored.empty() || stored == zeros);
                    EXPECT_TRUE(read.empty() || read == zeros);
                }
            }
        }
    }
}

// A new raw frame's chunk is reserved and listed before its rows are
// written; when the rows fail, the frame is not left listed with part of
// them: it stays missing, and a later write gives it a chunk of its own.
TEST(Qv3FrameWriting, ANewRawFrameWhoseRowsFailStaysMissing)
{
    const FrameFile f = smallFrame(false, false);
    bool fail = true;
    const ByteVector plane = Qv3Files::framePlane(f, 0);
    Qv3FileDevice device(std::make_unique<FailingBuffer>(Qv3Files::build(f), &fail, plane.size()));
    ASSERT_TRUE(device.open(IoDevice::ReadWrite, kOptions, nullptr));
    EXPECT_THROW_MSG(device.setImageData(plane, 0), std::runtime_error,
                     "Qv3FileDevice::ImageData::writeCurrentStrip: could not write all data");
    EXPECT_FALSE(device.chunkedDevice().hasChunk(kFrame, nullptr));
    auto frame = device.imageData(0);
    EXPECT_FALSE(frame->open(Kiv::IoImageDataDevice::Read));
    fail = false;
    EXPECT_TRUE(device.setImageData(plane, 0));
    device.close();
    auto* buffer = dynamic_cast<Kiv::IoMemoryBuffer*>(device.chunkedDevice().device());
    EXPECT_TRUE(Qv3Bytes::sameBytes(storedPlane(ByteVector(buffer->data(), buffer->data() + buffer->size()), f), plane));
}

// Three raw frames, laid out as the writer lays them or as other writers
// do (the name area the name and 20 zero bytes, the padding after the data).
struct ThreeFrames
{
    FrameFile f;
    ByteVector bytes;
    std::uint64_t pos[3] = {};
    explicit ThreeFrames(bool writerLayout, std::size_t frameTail = 0)
    {
        f.width = 6;
        f.height = 5;
        f.loops = {{1, 3}};
        f.writerLayout = writerLayout;
        f.frameTail = frameTail;
        bytes = Qv3Files::build(f);
        for (unsigned seq = 0; seq < 3; ++seq)
            pos[seq] = Qv3Bytes::u64At(bytes, Qv3Bytes::mapEntryValues(bytes, name(seq)));
    }
    static std::string name(unsigned seq) { return "ImageDataSeq|" + std::to_string(seq) + "!"; }
    // Where the stored map begins: every byte before it is chunks.
    std::size_t mapPos() const { return Qv3Bytes::u64At(bytes, bytes.size() - 8); }
    // Where frame seq's plane starts, after the chunk's name area and prefix.
    std::size_t planeAt(unsigned seq) const { return pos[seq] + 16 + Qv3Bytes::u32At(bytes, pos[seq] + 4) + 8; }
    // Sets frame seq's data length so that its chunk ends one byte past `end`.
    void runInto(unsigned seq, std::uint64_t end)
    {
        Qv3Bytes::setU64At(bytes, pos[seq] + 8, end + 1 - pos[seq] - 16 - Qv3Bytes::u32At(bytes, pos[seq] + 4));
    }
};

// Other writers lay chunks out as the format allows: the name area the name
// and 20 zero bytes with the padding after the data, or a data area longer
// than prefix + plane. Such frames are written in place as ours are, through
// the file and through a mapping: exactly their planes' bytes change.
TEST(Qv3FrameWriting, FramesInOtherWritersLayoutsAreWrittenInPlace)
{
    for (std::size_t tail : {std::size_t(0), std::size_t(100)}) {
        SCOPED_TRACE(tail == 0 ? "padding after the data" : "data 100 bytes longer than the frame");
        const ThreeFrames d(false, tail);
        const std::size_t planeSize = Qv3Files::planeSize(d.f);
        const long long stride = Qv3Files::lineStride(d.f);
        const ByteVector set = Qv3Bytes::pattern(planeSize, 40);
        const ByteVector mapped = Qv3Bytes::pattern(planeSize, 80);
        const ByteVector added = Qv3Bytes::pattern(planeSize, 120);
        ByteVector expected = d.bytes;
        std::copy(set.begin(), set.end(), expected.begin() + d.planeAt(1));
        std::copy(mapped.begin(), mapped.end(), expected.begin() + d.planeAt(2));
        for (std::size_t i = 0; i < planeSize; ++i)
            expected[d.planeAt(0) + i] = static_cast<char>(expected[d.planeAt(0) + i] + added[i]);

        Qv3Test::TempDir dir;
        const std::string path = dir.file("other.qv3");
        Qv3Test::writeFile(path, std::string(d.bytes.begin(), d.bytes.end()));
        {
            Qv3FileDevice device(path);
            ASSERT_TRUE(device.open(IoDevice::ReadWrite, kOptions, nullptr));
            EXPECT_TRUE(device.setImageData(set, 1));
            EXPECT_TRUE(device.addImageData(added, 0));
            auto frame = device.imageData(2);
            ASSERT_TRUE(frame->open(Kiv::IoImageDataDevice::Write | Kiv::IoImageDataDevice::AllowMemoryMapping));
            EXPECT_NE(frame->memoryMappedPlane(), nullptr);
            frame->writeCurrentPlane(mapped.data(), stride);
            frame->close();
            device.close();
        }
        const std::string text = Qv3Test::readFile(path);
        const ByteVector after(text.begin(), text.end());
        ASSERT_GE(after.size(), d.mapPos());
        EXPECT_TRUE(Qv3Bytes::sameBytes(ByteVector(after.begin(), after.begin() + d.mapPos()),
                                        ByteVector(expected.begin(), expected.begin() + d.mapPos())));
    }
}

// A chunk owns the bytes from its start up to the next chunk the map lists
// (or the map chunk). A frame whose map entry leads to another frame's
// chunk, or whose header declares data beyond its own bytes (a name area
// one byte longer, a data length one byte too long), is that frame's error
// when read, and a write into it, which would overwrite its neighbour, is
// refused before anything is written.
TEST(Qv3FrameWriting, ChunksThatAreNotTheFramesOwnAreNeitherReadNorWritten)
{
    const char* const otherName = "the map entry leads to a chunk of another name";
    const char* const runsOn = "the chunk runs into the next chunk";
    struct Case
    {
        const char* what;
        bool writerLayout;
        unsigned frame;
        void (*damage)(ThreeFrames&);
        const char* readError;
    };
    const Case cases[] = {
        {"entry of frame 1 leads to frame 2", true, 1,
         [](ThreeFrames& d) { Qv3Bytes::setU64At(d.bytes, Qv3Bytes::mapEntryValues(d.bytes, d.name(1)), d.pos[2]); },
         otherName},
        {"name area of frame 1 one byte longer", true, 1,
         [](ThreeFrames& d) { Qv3Bytes::setU32At(d.bytes, d.pos[1] + 4, Qv3Bytes::u32At(d.bytes, d.pos[1] + 4) + 1); },
         runsOn},
        {"data of frame 1 one byte into frame 2", false, 1, [](ThreeFrames& d) { d.runInto(1, d.pos[2]); }, runsOn},
        {"data of frame 2 one byte into the map", false, 2, [](ThreeFrames& d) { d.runInto(2, d.mapPos()); }, runsOn},
    };
    using Kiv::IoImageDataDevice;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThreeFrames d(c.writerLayout);
        c.damage(d);
        {
            Qv3FileDevice reader(d.bytes.size(), d.bytes.data());
            ASSERT_TRUE(reader.open(IoDevice::ReadOnly, kOptions, nullptr));
            for (int mode : {IoImageDataDevice::Read, IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping}) {
                SCOPED_TRACE(mode);
                auto frame = reader.imageData(c.frame);
                EXPECT_THROW_MSG(frame->open(static_cast<IoImageDataDevice::OpenMode>(mode)), std::runtime_error,
                                 c.readError);
            }
        }
        Opened file(d.bytes);
        const ByteVector plane(Qv3Files::planeSize(d.f), '\x5A');
        EXPECT_THROW(file.device.setImageData(plane, c.frame), std::runtime_error);
        EXPECT_THROW(file.device.setImageDataRect(plane, c.frame, Rectangle{0, 0, 2, 2}), std::runtime_error);
        EXPECT_THROW(file.device.addImageData(plane, c.frame), std::runtime_error);
        const ByteVector after = file.closedBytes();
        ASSERT_GE(after.size(), d.mapPos());
        EXPECT_TRUE(Qv3Bytes::sameBytes(ByteVector(after.begin(), after.begin() + d.mapPos()),
                                        ByteVector(d.bytes.begin(), d.bytes.begin() + d.mapPos())));
        Qv3FileDevice reader(after.size(), after.data());
        ASSERT_TRUE(reader.open(IoDevice::ReadOnly, kOptions, nullptr));
        for (unsigned seq = 0; seq < 3; ++seq) {
            if (seq != c.frame) {
                EXPECT_TRUE(Qv3Bytes::sameBytes(Qv3Files::readFrame(reader, seq, d.f), Qv3Files::framePlane(d.f, seq)));
            }
        }
    }
}

} // namespace
