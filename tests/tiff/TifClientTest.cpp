// libtiff reaches our byte devices through C callbacks: a device that throws
// must neither unwind through libtiff nor be lost; its exception surfaces
// after the libtiff call, and the handle stays usable.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "io/IoMemoryBuffer.h"
#include "support/TiffMaker.h"
#include "tiff/TifBaseFormat.h"
#include "tiff/TifClient.h"

namespace {

// A memory buffer whose operations can be made to fail.
class FailingBuffer : public Kiv::IoMemoryBuffer
{
public:
    using Kiv::IoMemoryBuffer::IoMemoryBuffer;

    // While a flag is set, the matching operation throws on every call; clearing it lets the
    // device work again.
    bool failRead = false;
    bool failWrite = false;
    bool failSeek = false;
    bool failSize = false;
    bool failClose = false;
    // Reads, writes, seeks and size queries asked for.
    int calls = 0;

    unsigned long readData(void* dst, unsigned long count) override
    {
        // The call is counted before the failure check, so calls that throw are counted too.
        ++calls;
        if (failRead)
            throw std::system_error(EIO, std::generic_category(), "read failed");
        return Kiv::IoMemoryBuffer::readData(dst, count);
    }
    unsigned long writeData(const void* src, unsigned long count) override
    {
        ++calls;
        if (failWrite)
            throw std::system_error(ENOSPC, std::generic_category(), "write failed");
        return Kiv::IoMemoryBuffer::writeData(src, count);
    }
    void seek(long long offset, Origin origin) override
    {
        ++calls;
        if (failSeek)
            throw std::runtime_error("seek failed");
        Kiv::IoMemoryBuffer::seek(offset, origin);
    }
    long long size() override
    {
        ++calls;
        if (failSize)
            throw std::runtime_error("size failed");
        return Kiv::IoMemoryBuffer::size();
    }
    void close() override
    {
        // The base close runs before the throw, so even a failing close leaves the device NotOpen.
        Kiv::IoMemoryBuffer::close();
        if (failClose)
            throw std::runtime_error("close failed");
    }
};

// An 8 × 8 grey image of byte 0x2A, deflate-compressed (compression 8) in two strips of 4 rows, so
// reads pass through a decoder and more than one strip.
std::string file()
{
    Qv3Test::TiffImage im;
    im.width = 8;
    im.height = 8;
    im.rowsPerStrip = 4;
    im.compression = 8;
    im.pixels = std::string(64, '\x2A');
    return Qv3Test::makeTiff(im);
}

TEST(TifClient, deviceFailuresDuringOpenSurfaceAfterLibtiffReturns)
{
    const std::string bytes = file();
    const struct
    {
        const char* name;
        // A pointer to member lets one loop switch on either failure.
        bool FailingBuffer::*flag;
        const char* message;
    } cases[] = {
        {"read", &FailingBuffer::failRead, "read failed"},
        {"seek", &FailingBuffer::failSeek, "seek failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingBuffer device(static_cast<unsigned long>(bytes.size()), bytes.data());
        device.open(Kiv::IoDevice::ReadOnly);
        // The flag is set after the device is opened, so only calls made through libtiff fail.
        device.*c.flag = true;
        Kiv::TifClient client(device);
        try {
            // libtiff's 'm' mode flag turns off memory mapping, so every read goes through the
            // device callbacks.
            client.open("rm");
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The device is left for the caller to close.
        EXPECT_EQ(device.openMode(), Kiv::IoDevice::ReadOnly);
    }
}

TEST(TifClient, deviceFailuresWhileReadingPixelsKeepTheHandleUsable)
{
    const std::string bytes = file();
    FailingBuffer device(static_cast<unsigned long>(bytes.size()), bytes.data());
    device.open(Kiv::IoDevice::ReadOnly);
    Kiv::TifClient client(device);
    TIFF* tif = client.open("rm");
    ASSERT_NE(tif, nullptr);
    {
        auto format = Kiv::TifFileDevice::BaseFormat::create(tif);
        std::string out(64, '\0');
        // Each failure is raised and cleared in turn; the later readPlane then shows that neither
        // left state behind in the handle.
        for (bool FailingBuffer::*flag : {&FailingBuffer::failRead, &FailingBuffer::failSeek}) {
            device.*flag = true;
            EXPECT_THROW(format->readStrip(0, 0, 4, &out[0], 8), std::exception);
            device.*flag = false;
        }
        format->readPlane(0, 0, &out[0], 8);
        // 64 bytes are 8 rows of 8 bytes, each 0x2A as written.
        EXPECT_EQ(out, std::string(64, '\x2A'));
    }
    // The close failure reaches the caller, yet the device ends NotOpen because
    // FailingBuffer::close closes before it throws.
    device.failClose = true;
    EXPECT_THROW(client.close(tif), std::runtime_error);
    EXPECT_EQ(device.openMode(), Kiv::IoDevice::NotOpen);
}

TEST(TifClient, aDeviceThatCannotTellItsSize)
{
    // libtiff asks for the size only to check strip lengths against it.
    const std::string bytes = file();
    FailingBuffer device(static_cast<unsigned long>(bytes.size()), bytes.data());
    device.open(Kiv::IoDevice::ReadOnly);
    device.failSize = true;
    Kiv::TifClient client(device);
    TIFF* tif = client.open("rm");
    ASSERT_NE(tif, nullptr);
    {
        auto format = Kiv::TifFileDevice::BaseFormat::create(tif);
        std::string out(64, '\0');
        // Either outcome passes: the plane reads right despite the failed size query, or the read
        // throws exactly the size failure's message.
        try {
            format->readPlane(0, 0, &out[0], 8);
            EXPECT_EQ(out, std::string(64, '\x2A'));
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "size failed");
        }
    }
    client.close(tif);
}

// A file being written whose device fails once: the failure ends the file.
// libtiff links the second directory to the first by seeking, reading and
// writing; whichever fails first, no later call reaches the device (though
// it would work again), and close frees the handle without flushing over
// the file and throws that first failure.
TEST(TifClient, aFileBeingWrittenFailsAsAWholeAtItsFirstFailure)
{
    const struct
    {
        const char* name;
        bool FailingBuffer::*flag;
        const char* message;
    } cases[] = {
        {"read", &FailingBuffer::failRead, "read failed"},
        {"write", &FailingBuffer::failWrite, "write failed"},
        {"seek", &FailingBuffer::failSeek, "seek failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingBuffer device;
        // The buffer starts empty, so everything in it is what libtiff wrote.
        device.open(Kiv::IoDevice::ReadWriteTruncate);
        Kiv::TifClient client(device);
        TIFF* tif = client.open("wm");
        ASSERT_NE(tif, nullptr);
        std::string row(8, '\x2A');
        // Tags are set on every call because after TIFFWriteDirectory libtiff starts a new, empty
        // directory; one 8-byte row in one strip. client.call makes a device exception surface
        // after the libtiff call returns.
        const auto writeFrame = [&] {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
            return client.call([&] { return TIFFWriteEncodedStrip(tif, 0, &row[0], 8); });
        };
        ASSERT_EQ(writeFrame(), 8);
        ASSERT_EQ(client.call([&] { return TIFFWriteDirectory(tif); }), 1);
        ASSERT_EQ(writeFrame(), 8);
        // The failure is switched on only after the first directory and the second strip are
        // written, so it strikes while the second directory is linked to the first.
        device.*c.flag = true;
        const auto expectFirstFailure = [&](const std::function<void()>& f) {
            try {
                f();
                ADD_FAILURE() << "no exception";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        };
        expectFirstFailure([&] { client.call([&] { return TIFFWriteDirectory(tif); }); });
        // The device works again from here; the bytes and call count are snapshotted so the checks
        // below prove that nothing further reached it.
        device.*c.flag = false;
        const std::string bytes(device.data(), device.size());
        const int calls = device.calls;
        // The next write and the close both throw the first failure's message again, not a new
        // one.
        expectFirstFailure([&] { writeFrame(); });
        expectFirstFailure([&] { client.close(tif); });
        EXPECT_EQ(device.calls, calls);
        EXPECT_EQ(std::string(device.data(), device.size()), bytes);
        EXPECT_EQ(device.openMode(), Kiv::IoDevice::NotOpen);
    }
}

} // namespace
