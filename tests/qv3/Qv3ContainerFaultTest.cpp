// Container writes on a disk that fills up: the file size limit, or a tiny
// file system where the machine lets a test make one. Every call that
// reports success has its bytes in the file, a failed update leaves the
// container as it opened, and a mapped frame without room is an error, not
// a crash.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "io/IoImageDataDevice.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/FileSizeLimit.h"
#include "support/LimitedChild.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;
using Qv3Files::FrameFile;
using Qv3Test::FileSizeLimit;

constexpr auto kOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// Four 64 x 32 16-bit frames, described but not stored.
FrameFile fourFrames(bool zlib, long long width = 64, long long height = 32)
{
    FrameFile f;
    f.width = width;
    f.height = height;
    f.bitsUsed = f.bitsStored = 16;
    f.loops = {{1, 4}};
    f.pictureChannels = 1;
    f.description = "four frames";
    f.zlib = zlib;
    f.withFrames = false;
    return f;
}

// The raw metadata of such a file, for setRawMetadata.
nlohmann::json rawMetadata(const FrameFile& f)
{
    const ByteVector bytes = Qv3Files::build(f);
    Qv3FileDevice source(bytes.size(), bytes.data());
    source.open(IoDevice::ReadOnly, kOptions, nullptr);
    return source.rawMetadata();
}

std::uintmax_t fileSize(const std::string& path)
{
    return std::filesystem::file_size(path);
}

// The container opens and frame seq reads as `plane`; an empty plane: the
// frame is missing.
void expectFrames(const std::string& path, const FrameFile& f, const std::vector<ByteVector>& planes)
{
    Qv3FileDevice reader(path);
    int code = -1;
    ASSERT_TRUE(reader.open(IoDevice::ReadOnly, kOptions, &code));
    EXPECT_EQ(code, 0);
    for (unsigned seq = 0; seq < planes.size(); ++seq) {
        SCOPED_TRACE(seq);
        EXPECT_TRUE(Qv3Bytes::sameBytes(Qv3Files::readFrame(reader, seq, f), planes[seq]));
    }
}

// The first writes of a new container fail while the disk is full: the
// signature at open (open fails with 103), or the first chunk after it. The
// failing call says so; the caller retries once there is room, and every
// frame reported written is in the file.
TEST(Qv3ContainerFaults, AFailedFirstWriteIsReportedAndARetryMakesAWholeContainer)
{
    enum class Fails { Signature, FirstChunk };
    for (bool zlib : {false, true}) {
        for (Fails fails : {Fails::Signature, Fails::FirstChunk}) {
            SCOPED_TRACE(::testing::Message() << (zlib ? "zlib" : "raw")
                                              << (fails == Fails::Signature ? ", signature" : ", first chunk"));
            const FrameFile f = fourFrames(zlib);
            const nlohmann::json raw = rawMetadata(f);
            Qv3Test::TempDir dir;
            const std::string path = dir.file("new.qv3");
            std::vector<ByteVector> planes;
            {
                Qv3FileDevice device(path);
                if (fails == Fails::Signature) {
                    FileSizeLimit limit(0);
                    int code = 0;
                    EXPECT_FALSE(device.open(IoDevice::ReadWriteTruncate, kOptions, &code));
                    EXPECT_EQ(code, 103);
                    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
                }
                ASSERT_TRUE(device.open(IoDevice::ReadWriteTruncate, kOptions, nullptr));
                EXPECT_EQ(fileSize(path), 112u);  // the signature is in the file, not held back
                if (fails == Fails::FirstChunk) {
                    FileSizeLimit limit(fileSize(path) + 10);
                    EXPECT_THROW(device.setRawMetadata(raw), std::system_error);
                }
                ASSERT_TRUE(device.setRawMetadata(raw));
                for (unsigned seq = 0; seq < 4; ++seq) {
                    planes.push_back(Qv3Files::framePlane(f, seq));
                    EXPECT_TRUE(device.setImageData(planes.back(), seq));
                }
                EXPECT_NO_THROW(device.close());
            }
            expectFrames(path, f, planes);
        }
    }
}

// An update appends its chunks, then its new map, after the stored map.
// When that map cannot be stored (the disk is full at close, or at the
// destructor's close), the file is cut back to its length at open: it opens
// with the frames it had, and a raw frame written in place keeps its new
// pixels. close reports the failure, and a second close does again.
TEST(Qv3ContainerFaults, AnUpdateWhoseMapCannotBeStoredLeavesTheContainerAsItOpened)
{
    for (bool zlib : {false, true}) {
        for (bool byDestructor : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (zlib ? "zlib" : "raw") << (byDestructor ? ", destructor" : ", close"));
            const FrameFile f = fourFrames(zlib);
            Qv3Test::TempDir dir;
            const std::string path = dir.file("update.qv3");
            std::vector<ByteVector> planes;
            {
                Qv3FileDevice device(path);
                ASSERT_TRUE(device.open(IoDevice::ReadWriteTruncate, kOptions, nullptr));
                ASSERT_TRUE(device.setRawMetadata(rawMetadata(f)));
                for (unsigned seq = 0; seq < 3; ++seq) {
                    planes.push_back(Qv3Files::framePlane(f, seq));
                    ASSERT_TRUE(device.setImageData(planes.back(), seq));
                }
                device.close();
            }
            const std::uintmax_t lengthAtOpen = fileSize(path);
            const ByteVector newPlane = Qv3Bytes::pattern(Qv3Files::planeSize(f), 33);
            auto device = std::make_unique<Qv3FileDevice>(path);
            ASSERT_TRUE(device->open(IoDevice::ReadWrite, kOptions, nullptr));
            EXPECT_TRUE(device->setImageData(newPlane, 0));  // raw: in place; zlib: a new chunk
            EXPECT_TRUE(device->setImageData(Qv3Files::framePlane(f, 3), 3));
            ASSERT_GT(fileSize(path), lengthAtOpen);
            {
                FileSizeLimit limit(fileSize(path));
                if (byDestructor) {
                    device.reset();
                } else {
                    EXPECT_THROW(device->close(), std::system_error);
                    EXPECT_THROW(device->close(), std::system_error);
                }
            }
            EXPECT_EQ(fileSize(path), lengthAtOpen);
            if (!zlib)
                planes[0] = newPlane;
            planes.push_back(ByteVector());  // frame 3 is missing
            expectFrames(path, f, planes);
        }
    }
}

// A new raw frame opened for writing through a mapping: its chunk is
// reserved by writing its ends only, so the rows need blocks the disk may
// not have. Without room, the open fails with a clear error (the blocks are
// reserved before the mapping is handed out), not SIGBUS at the first row,
// and the frame stays missing. On a tiny file system where the machine
// allows one, else under the file size limit; in a child either way.
TEST(Qv3ContainerFaults, AMappedNewFrameWithoutRoomOnDiskIsAnErrorNotACrash)
{
    const FrameFile f = fourFrames(false, 300, 200);
    const nlohmann::json raw = rawMetadata(f);
    Qv3Test::TempDir dir;
    const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
        const bool tiny = Qv3Test::mountTinyFileSystem(dir.path().string(), 64 * 1024);
        const std::string path = dir.file("mapped.qv3");
        std::string error;
        {
            Qv3FileDevice device(path);
            if (!device.open(IoDevice::ReadWriteTruncate, kOptions, nullptr) || !device.setRawMetadata(raw))
                return "the container was not made";
            std::unique_ptr<FileSizeLimit> limit;
            if (!tiny)
                limit = std::make_unique<FileSizeLimit>(fileSize(path) + 8192);
            auto frame = device.imageData(0);
            const ByteVector plane = Qv3Files::framePlane(f, 0);
            error = Qv3Test::errorText([&] {
                frame->open(static_cast<IoImageDataDevice::OpenMode>(IoImageDataDevice::Write |
                                                                      IoImageDataDevice::AllowMemoryMapping));
                frame->writeCurrentPlane(plane.data(), Qv3Files::lineStride(f));
                frame->close();
            });
            limit.reset();
            if (device.chunkedDevice().hasChunk("ImageDataSeq|0!", nullptr))
                return "the frame is listed";
            device.close();
        }
        Qv3FileDevice reader(path);
        if (!reader.open(IoDevice::ReadOnly, kOptions, nullptr) || !Qv3Files::readFrame(reader, 0, f).empty())
            return "the container does not open, or frame 0 reads";
        return (tiny ? "tiny file system: " : "size limit: ") + error;
    });
    EXPECT_TRUE(result == "tiny file system: No space left on device" || result == "size limit: File too large")
        << result;
}

} // namespace
