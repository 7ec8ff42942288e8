/*
 * Tests the open-mode bookkeeping, single-character reads and destructor behaviour shared by
 * devices built on IoBaseDevice, using an in-memory buffer and a stub device whose Impl counts
 * closes. The counter lives in the test, so it can be checked after the device is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "io/IoMemoryBuffer.h"
#include "support/Expect.h"

using Kiv::IoBaseDevice;
using Kiv::IoDevice;
using Kiv::IoMemoryBuffer;

namespace {

// A device that records whether its close ran, to observe the destructor.
class RecordingDevice : public IoBaseDevice
{
public:
    // Increments the caller's counter and then runs the base close, so each close the base class
    // makes is counted.
    struct Impl : IoBaseDevice::Impl {
        explicit Impl(int* closes) : closes(closes) {}
        void close() override
        {
            ++*closes;
            IoBaseDevice::Impl::close();
        }
        int* closes;
    };

    explicit RecordingDevice(int* closes) : IoBaseDevice(std::make_unique<Impl>(closes)) {}

    // Stubs only; these tests exercise open, close and destruction.
    bool atEnd() const override { return false; }
    long long pos() const override { return 0; }
    void seek(long long, Origin) override {}
    long long size() override { return 0; }
    unsigned long readData(void*, unsigned long) override { return 0; }
    unsigned long writeData(const void*, unsigned long n) override { return n; }
    void* map(long long, unsigned long) override { return nullptr; }
    void unmap(void*) override {}
};

} // namespace

TEST(IoBaseDevice, ModeTests)
{
    struct Case {
        IoDevice::OpenMode mode;
        bool readable, writable, truncated;
    };
    // Only WriteOnly and ReadWriteTruncate truncate; Append and ReadAppend write without
    // truncating.
    const Case cases[] = {
        {IoDevice::NotOpen, false, false, false},
        {IoDevice::ReadOnly, true, false, false},
        {IoDevice::WriteOnly, false, true, true},
        {IoDevice::Append, false, true, false},
        {IoDevice::ReadWrite, true, true, false},
        {IoDevice::ReadWriteTruncate, true, true, true},
        {IoDevice::ReadAppend, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        IoMemoryBuffer b;
        b.setOpenMode(c.mode);
        EXPECT_EQ(b.isOpen(), c.mode != IoDevice::NotOpen);
        EXPECT_EQ(b.isReadible(), c.readable);
        EXPECT_EQ(b.isWritable(), c.writable);
        EXPECT_EQ(b.isTruncated(), c.truncated);
        EXPECT_FALSE(b.isSequential());
        b.setOpenMode(IoDevice::NotOpen);
    }
}

TEST(IoBaseDevice, OpenWithZeroFailsAndLeavesTheDeviceClosed)
{
    int closes = 0;
    RecordingDevice d(&closes);
    // Zero as a mode fails without opening, and a second open while open throws and keeps the
    // first mode.
    EXPECT_FALSE(d.open(IoDevice::NotOpen));
    EXPECT_FALSE(d.isOpen());
    EXPECT_TRUE(d.open(IoDevice::ReadOnly));
    EXPECT_THROW_MSG(d.open(IoDevice::ReadWrite), std::logic_error, "already open");
    EXPECT_EQ(d.openMode(), IoDevice::ReadOnly);
}

TEST(IoBaseDevice, GetCharAndPutChar)
{
    IoMemoryBuffer b(2, "xy");
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    char c = 'q';
    EXPECT_TRUE(b.getChar(&c));
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(b.getChar(nullptr));  // consumes 'y'
    EXPECT_FALSE(b.getChar(&c));
    // At the end getChar returns false and sets its target to 0.
    EXPECT_EQ(c, 0);
    EXPECT_THROW_MSG(b.putChar('z'), std::logic_error, "device is not open for write");
}

TEST(IoBaseDevice, DestructorClosesUnlessKeepOpen)
{
    int closes = 0;
    {
        RecordingDevice d(&closes);
        ASSERT_TRUE(d.open(IoDevice::ReadOnly));
    }
    EXPECT_EQ(closes, 1);
    {
        RecordingDevice d(&closes);
        ASSERT_TRUE(d.open(IoDevice::ReadOnly));
        // Adding KeepOpen to the mode stops the destructor from closing, so the count stays at 1.
        d.setOpenMode(d.openMode() | IoDevice::KeepOpen);
    }
    EXPECT_EQ(closes, 1);
    {
        RecordingDevice d(&closes);  // never opened: nothing to close
    }
    EXPECT_EQ(closes, 1);
}
