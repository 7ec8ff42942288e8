/*
 * Tests IoMemoryBuffer, an in-memory IoDevice: which open modes succeed and whether they keep or
 * clear the content, append behaviour, writes past the end, the end-of-data flag, seek and map
 * bounds, mode checks with their exact messages, and copying in data that already lives in the
 * buffer. The content outlives close, so each test builds a fresh buffer from a known string,
 * opens it, and inspects it through data() and size().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/IoMemoryBuffer.h"
#include "support/Expect.h"

using Kiv::IoDevice;
using Kiv::IoMemoryBuffer;

namespace {

std::string contentOf(IoMemoryBuffer& b)
{
    // size() gives the length, so embedded zero bytes are kept in the comparison.
    return std::string(b.data(), static_cast<std::size_t>(b.size()));
}

void write(IoMemoryBuffer& b, const std::string& s)
{
    // An ASSERT inside a helper returns only from the helper, so a short write records a failure
    // while the calling test carries on.
    ASSERT_EQ(b.writeData(s.data(), s.size()), s.size());
}

} // namespace

TEST(IoMemoryBuffer, OpenModeDecidesContentAndAppendBase)
{
    struct Case {
        IoDevice::OpenMode mode;
        bool opens;
        long long sizeAfterOpen;
    };
    // WriteOnly and ReadWriteTruncate empty the ten bytes, and the other accepted modes keep them.
    // Rejected modes, including ReadOnly combined with KeepOpen and the raw value 3, leave the
    // device NotOpen with its content unchanged.
    const Case cases[] = {
        {IoDevice::ReadOnly, true, 10},   {IoDevice::WriteOnly, true, 0},
        {IoDevice::Append, true, 10},     {IoDevice::ReadWrite, true, 10},
        {IoDevice::ReadWriteTruncate, true, 0}, {IoDevice::ReadAppend, true, 10},
        {IoDevice::NotOpen, false, 10},   {IoDevice::Update, false, 10},
        {IoDevice::ReadOnly | IoDevice::KeepOpen, false, 10},
        {static_cast<IoDevice::OpenMode>(3), false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        IoMemoryBuffer b(10, "0123456789");
        EXPECT_EQ(b.open(c.mode), c.opens);
        EXPECT_EQ(b.openMode(), c.opens ? c.mode : IoDevice::NotOpen);
        EXPECT_EQ(b.size(), c.sizeAfterOpen);
        if (c.opens) {
            // Every successful open starts at position 0, Append included; appending is decided
            // when writing.
            EXPECT_EQ(b.pos(), 0);
        }
    }
}

TEST(IoMemoryBuffer, AppendModeNeverOverwritesBytesPresentAtOpen)
{
    IoMemoryBuffer b(10, "0123456789");
    ASSERT_TRUE(b.open(IoDevice::Append));
    // Seeking to 0 does not let the write touch the ten original bytes; the write lands after
    // them.
    b.seek(0, IoDevice::Begin);
    write(b, "abc");
    EXPECT_EQ(contentOf(b), "0123456789abc");
    // Byte 11 was added after open, so it is overwritten in place: 'b' becomes 'X'.
    b.seek(11, IoDevice::Begin);
    write(b, "X");
    EXPECT_EQ(contentOf(b), "0123456789aXc");
}

TEST(IoMemoryBuffer, WritingPastTheEndFillsTheGapWithZeros)
{
    IoMemoryBuffer b(10, "0123456789");
    ASSERT_TRUE(b.open(IoDevice::ReadWrite));
    // Seeking 5 past the end reaches 15; writing 2 bytes there gives size 17, with bytes 10 to 14
    // set to zero.
    b.seek(5, IoDevice::End);
    write(b, "ab");
    EXPECT_EQ(b.size(), 17);
    EXPECT_EQ(contentOf(b), std::string("0123456789") + std::string(5, '\0') + "ab");
}

TEST(IoMemoryBuffer, EndFlagIsSetOnlyByAShortRead)
{
    IoMemoryBuffer b(4, "abcd");
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    char buf[8];
    EXPECT_EQ(b.readData(buf, 4), 4u);
    EXPECT_FALSE(b.atEnd());
    // Reading exactly the four bytes left did not set the flag; only a read that returns less than
    // asked sets it, and a seek clears it.
    EXPECT_EQ(b.readData(buf, 1), 0u);
    EXPECT_TRUE(b.atEnd());
    b.seek(2, IoDevice::Begin);
    EXPECT_FALSE(b.atEnd());
    EXPECT_EQ(b.readData(buf, 8), 2u);
    EXPECT_TRUE(b.atEnd());
    EXPECT_EQ(std::string(buf, 2), "cd");
    EXPECT_EQ(b.pos(), 4);
}

TEST(IoMemoryBuffer, SeekErrors)
{
    IoMemoryBuffer b(10, "0123456789");
    // On a closed buffer the open check comes before the origin check, so a bad origin still
    // reports that the device is not open.
    EXPECT_THROW_MSG(b.seek(0, static_cast<IoDevice::Origin>(3)), std::logic_error, "device is not open");
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    b.seek(4, IoDevice::Begin);
    // A negative absolute position and a relative one before 0 (4 - 5) are both refused, and a
    // refused seek leaves the position at 4.
    EXPECT_THROW_MSG(b.seek(-1, IoDevice::Begin), std::invalid_argument, "pos points before origin");
    EXPECT_THROW_MSG(b.seek(-5, IoDevice::Current), std::invalid_argument, "pos points before origin");
    EXPECT_THROW_MSG(b.seek(0, static_cast<IoDevice::Origin>(3)), std::invalid_argument, "origin is incorrect");
    EXPECT_EQ(b.pos(), 4);
    // Seeking beyond the end is allowed (10 + 100 = 110); reading there returns no bytes.
    b.seek(100, IoDevice::End);
    EXPECT_EQ(b.pos(), 110);
    char c;
    EXPECT_EQ(b.readData(&c, 1), 0u);
}

TEST(IoMemoryBuffer, FarSeekThenWriteCannotWrapTheSize)
{
    IoMemoryBuffer b;
    ASSERT_TRUE(b.open(IoDevice::ReadWrite));
    b.seek(std::numeric_limits<long long>::max() - 1, IoDevice::Begin);
    // Position max - 1 plus 4 bytes would overflow the size, so the write throws length_error and
    // the size stays 0.
    EXPECT_THROW(b.writeData("abcd", 4), std::length_error);
    EXPECT_EQ(b.size(), 0);
    // An overflowing relative seek is expected to report the same message as one that lands before
    // 0.
    EXPECT_THROW_MSG(b.seek(std::numeric_limits<long long>::max(), IoDevice::Current), std::invalid_argument,
                     "pos points before origin");
}

TEST(IoMemoryBuffer, ModeChecksNameTheMissingAccess)
{
    IoMemoryBuffer b(4, "abcd");
    char c;
    // Position queries need an open device; reads, map and unmap need read access, writes need
    // write access, and a second open needs a close first.
    EXPECT_THROW_MSG(b.atEnd(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(b.pos(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(b.readData(&c, 1), std::logic_error, "device is not open for read");
    EXPECT_THROW_MSG(b.map(0, 1), std::logic_error, "device is not open for read");
    EXPECT_THROW_MSG(b.unmap(b.data()), std::logic_error, "device is not open for read");
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    EXPECT_THROW_MSG(b.writeData("x", 1), std::logic_error, "device is not open for write");
    EXPECT_THROW_MSG(b.open(IoDevice::ReadOnly), std::logic_error, "already open");
    b.close();
    ASSERT_TRUE(b.open(IoDevice::WriteOnly));
    EXPECT_THROW_MSG(b.readData(&c, 1), std::logic_error, "device is not open for read");
}

TEST(IoMemoryBuffer, MapReturnsContentAddressesInsideTheBuffer)
{
    IoMemoryBuffer b(10, "0123456789");
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    // map(offset, length) returns data() + offset when offset + length fits in the size: 2 + 8 =
    // 10 fits, a zero-length map at the end fits, and 3 + 8 = 11 does not.
    EXPECT_EQ(b.map(2, 8), b.data() + 2);
    EXPECT_EQ(b.map(10, 0), b.data() + 10);
    EXPECT_THROW_MSG(b.map(3, 8), std::logic_error, "cannot map beyond end");
    // A negative offset and a length of ~0ul, whose sum would wrap, are refused with the same
    // message.
    EXPECT_THROW_MSG(b.map(-1, 1), std::logic_error, "cannot map beyond end");
    EXPECT_THROW_MSG(b.map(1, ~0ul), std::logic_error, "cannot map beyond end");
    EXPECT_NO_THROW(b.unmap(b.data() + 2));
    // unmap accepts the address returned by the map at offset 2 and refuses data() + 10 and null.
    EXPECT_THROW_MSG(b.unmap(b.data() + 10), std::logic_error, "invalid address");
    EXPECT_THROW_MSG(b.unmap(nullptr), std::logic_error, "invalid address");
}

TEST(IoMemoryBuffer, CloseKeepsTheContentForTheNextOpen)
{
    IoMemoryBuffer b;
    ASSERT_TRUE(b.open(IoDevice::WriteOnly));
    write(b, "hello");
    b.close();
    // Closing keeps the five written bytes, so the next ReadOnly open reads them back.
    EXPECT_EQ(b.size(), 5);
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    char buf[5];
    EXPECT_EQ(b.readData(buf, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(IoMemoryBuffer, SetDataFromItsOwnContent)
{
    IoMemoryBuffer b(10, "0123456789");
    // setData(size, source) copies size bytes, and the source may point into the buffer's own
    // content, even overlapping it, as with 3 bytes from offset 1 of "6789".
    b.setData(4, b.data() + 6);  // shrinking from the tail
    EXPECT_EQ(contentOf(b), "6789");
    b.setData(3, b.data() + 1);  // overlapping copy
    EXPECT_EQ(contentOf(b), "789");

    IoMemoryBuffer grow(2, "ab");
    // A null source with a larger size grows the buffer and keeps its first bytes.
    grow.setData(64, nullptr);  // growing keeps the old bytes
    EXPECT_EQ(grow.size(), 64);
    EXPECT_EQ(std::string(grow.data(), 2), "ab");

    Kiv::ByteVector v{'x', 'y'};
    IoMemoryBuffer moved(std::move(v));
    EXPECT_EQ(contentOf(moved), "xy");
    EXPECT_EQ(v.size(), 2u);  // both forms copy
}

TEST(IoMemoryBuffer, WritingItsOwnContentPastTheEnd)
{
    IoMemoryBuffer b(4, "abcd");
    ASSERT_TRUE(b.open(IoDevice::ReadWrite));
    b.seek(0, IoDevice::End);
    b.writeData(b.data(), 4);  // growth may reallocate the source
    EXPECT_EQ(contentOf(b), "abcdabcd");
}

TEST(IoMemoryBuffer, ReadSomeIsBoundedByTheBytesLeft)
{
    IoMemoryBuffer b(6, "abcdef");
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    b.seek(2, IoDevice::Begin);
    auto bytes = b.readSome<Kiv::ByteVector>(1ul << 40);  // would be 1 TiB if trusted
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "cdef");
    b.seek(100, IoDevice::Begin);
    // Past the end no bytes are left, so the result is empty rather than an error.
    EXPECT_TRUE(b.readSome<std::string>(10).empty());
}
