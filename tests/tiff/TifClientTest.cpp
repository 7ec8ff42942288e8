// libtiff reaches our byte devices through C callbacks: a device that throws
// must neither unwind through libtiff nor be lost; its exception surfaces
// after the libtiff call, and the handle stays usable.

#include <gtest/gtest.h>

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

    bool failRead = false;
    bool failSeek = false;
    bool failSize = false;
    bool failClose = false;

    unsigned long readData(void* dst, unsigned long count) override
    {
        if (failRead)
            throw std::system_error(EIO, std::generic_category(), "read failed");
        return Kiv::IoMemoryBuffer::readData(dst, count);
    }
    void seek(long long offset, Origin origin) override
    {
        if (failSeek)
            throw std::runtime_error("seek failed");
        Kiv::IoMemoryBuffer::seek(offset, origin);
    }
    long long size() override
    {
        if (failSize)
            throw std::runtime_error("size failed");
        return Kiv::IoMemoryBuffer::size();
    }
    void close() override
    {
        Kiv::IoMemoryBuffer::close();
        if (failClose)
            throw std::runtime_error("close failed");
    }
};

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
        device.*c.flag = true;
        Kiv::TifClient client(device);
        try {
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
        for (bool FailingBuffer::*flag : {&FailingBuffer::failRead, &FailingBuffer::failSeek}) {
            device.*flag = true;
            EXPECT_THROW(format->readStrip(0, 0, 4, &out[0], 8), std::exception);
            device.*flag = false;
        }
        format->readPlane(0, 0, &out[0], 8);
        EXPECT_EQ(out, std::string(64, '\x2A'));
    }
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
        try {
            format->readPlane(0, 0, &out[0], 8);
            EXPECT_EQ(out, std::string(64, '\x2A'));
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "size failed");
        }
    }
    client.close(tif);
}

} // namespace
