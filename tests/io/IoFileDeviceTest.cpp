/*
 * Exercises IoFileDevice against real files in a temporary directory: which modes and kinds of
 * file it opens, how reading, writing, seeking, sizing and memory mapping behave, which errors
 * carry which texts, and how failing or interrupted system calls surface. Support helpers read and
 * write files directly, list open descriptors, run calls in a limited child, keep a FIFO writer
 * waiting and make chosen system calls fail. Each test thus checks the device against the file's
 * real state rather than against the device's own view. The fixture gives each test a fresh
 * directory and a path in it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/DefaultInitAllocator.h"
#include "io/IoFileDevice.h"
#include "support/Expect.h"
#include "support/FailingCalls.h"
#include "support/FifoWriter.h"
#include "support/LimitedChild.h"
#include "support/OpenFiles.h"
#include "support/TempDir.h"

using Kiv::IoDevice;
using Kiv::IoFileDevice;
using Qv3Test::readFile;
using Qv3Test::TempDir;
using Qv3Test::writeFile;

namespace {

class IoFileDeviceTest : public ::testing::Test
{
protected:
    TempDir dir;
    // path is built from dir, so dir must be declared first; members are initialised in
    // declaration order.
    std::string path = dir.file("data.bin");
};

} // namespace

TEST_F(IoFileDeviceTest, OpenRefusesModesOutsideTheSixAndMissingFiles)
{
    writeFile(path, "abc");
    IoFileDevice f(path);
    // A bit pattern outside the six accepted combinations, and Update alone, are refused like
    // NotOpen, leaving the device closed.
    EXPECT_FALSE(f.open(static_cast<IoDevice::OpenMode>(0x1001)));
    EXPECT_FALSE(f.open(IoDevice::Update));
    EXPECT_FALSE(f.open(IoDevice::NotOpen));
    EXPECT_EQ(f.openMode(), IoDevice::NotOpen);

    IoFileDevice missing(dir.file("missing.bin"));
    EXPECT_FALSE(missing.open(IoDevice::ReadOnly));
    EXPECT_EQ(missing.openMode(), IoDevice::NotOpen);

    IoFileDevice unnamed;
    EXPECT_FALSE(unnamed.open(IoDevice::ReadOnly));
}

// A FIFO at the name (a reader would wait for a writer, a writer for a
// reader) and a folder are refused in every mode, at once.
TEST_F(IoFileDeviceTest, OnlyRegularFilesOpenAndNothingWaits)
{
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    for (const char* name : {"fifo", "."}) {
        for (IoDevice::OpenMode mode : {IoDevice::ReadOnly, IoDevice::WriteOnly, IoDevice::Append, IoDevice::ReadWrite,
                                        IoDevice::ReadWriteTruncate, IoDevice::ReadAppend}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(mode));
            const std::string opened = Qv3Test::inLimitedChild(
                [&] { return std::string(IoFileDevice(dir.file(name)).open(mode) ? "opened" : "refused"); }, 64, 10);
            EXPECT_EQ(opened, "refused");
        }
    }
}

// Nor is a FIFO opened to be refused: a process waiting to write into it
// would wake as soon as it is opened for reading.
TEST_F(IoFileDeviceTest, AFifoIsRefusedWithoutWakingItsWriter)
{
    for (IoDevice::OpenMode mode : {IoDevice::ReadOnly, IoDevice::WriteOnly, IoDevice::Append, IoDevice::ReadWrite,
                                    IoDevice::ReadWriteTruncate, IoDevice::ReadAppend}) {
        SCOPED_TRACE(mode);
        const std::string name = dir.file("fifo" + std::to_string(mode));
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            Qv3Test::FifoWriter writer(name);
            const bool opened = IoFileDevice(name).open(mode);
            // An empty result is the only pass: any text means the open succeeded or the waiting
            // writer was released.
            return std::string(opened ? "opened; " : "") + (writer.stillWaiting() ? "" : "the writer was woken");
        }, 64, 10);
        EXPECT_EQ(result, "");
    }
}

TEST_F(IoFileDeviceTest, TruncateAndAppendModes)
{
    writeFile(path, "0123456789");
    {
        IoFileDevice f(path);
        ASSERT_TRUE(f.open(IoDevice::WriteOnly));
        // WriteOnly truncates the existing ten bytes at open.
        EXPECT_EQ(f.size(), 0);
        f.close();
    }
    EXPECT_EQ(readFile(path), "");

    writeFile(path, "0123");
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::Append));
    // Append writes at the end whatever the position, so the seek to 0 must not overwrite 0123.
    f.seek(0, IoDevice::Begin);
    EXPECT_EQ(f.writeData("ab", 2), 2u);
    f.close();
    EXPECT_EQ(readFile(path), "0123ab");
}

TEST_F(IoFileDeviceTest, EveryModeOpensTheFileCloseOnExec)
{
    for (auto mode : {IoDevice::ReadOnly, IoDevice::WriteOnly, IoDevice::Append, IoDevice::ReadWrite,
                      IoDevice::ReadWriteTruncate, IoDevice::ReadAppend}) {
        SCOPED_TRACE(mode);
        writeFile(path, "abc");
        IoFileDevice f(path);
        ASSERT_TRUE(f.open(mode));
        // Exactly one descriptor refers to the file, the device's own, and none would be inherited
        // across an exec.
        EXPECT_EQ(Qv3Test::descriptorsOf(path), std::vector<int>{f.handle()});
        EXPECT_TRUE(Qv3Test::inheritedDescriptorsOf(path).empty());
    }
}

TEST_F(IoFileDeviceTest, ShortReadAtTheEndSetsAtEnd)
{
    writeFile(path, "0123456789");
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadOnly));
    f.seek(0, IoDevice::End);
    EXPECT_FALSE(f.atEnd());  // seeking to the end does not set it
    // atEnd is set by a read returning fewer bytes than asked, here 4 of 10 read from 4 before the
    // end.
    f.seek(-4, IoDevice::End);
    char buf[10];
    EXPECT_EQ(f.readData(buf, 10), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_TRUE(f.atEnd());
}

TEST_F(IoFileDeviceTest, SizeKeepsThePositionAndCountsBufferedBytes)
{
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadWriteTruncate));
    f.writeData("abcdef", 6);
    f.seek(2, IoDevice::Begin);
    // size counts all six written bytes without moving the position left at 2.
    EXPECT_EQ(f.size(), 6);
    EXPECT_EQ(f.pos(), 2);
}

TEST_F(IoFileDeviceTest, UpdateStreamSwitchesBetweenReadingAndWriting)
{
    writeFile(path, "abcdefgh");
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadWrite));
    char buf[2];
    ASSERT_EQ(f.readData(buf, 2), 2u);
    // Read and write share one position: reading 2 leaves it at 2, XY replaces cd, and the next
    // read starts at 4 and gets ef.
    ASSERT_EQ(f.writeData("XY", 2), 2u);  // a read followed directly by a write
    ASSERT_EQ(f.readData(buf, 2), 2u);    // and a write followed by a read
    EXPECT_EQ(std::string(buf, 2), "ef");
    f.close();
    EXPECT_EQ(readFile(path), "abXYefgh");
}

TEST_F(IoFileDeviceTest, BytesWrittenWithoutCloseReachTheDisk)
{
    {
        IoFileDevice f(path);
        ASSERT_TRUE(f.open(IoDevice::WriteOnly));
        // No close or flush: destruction alone must leave the bytes in the file.
        f.writeData("kept", 4);
    }
    EXPECT_EQ(readFile(path), "kept");
}

TEST_F(IoFileDeviceTest, ClosedDeviceAndMissingAccessThrowTheirTexts)
{
    writeFile(path, "abc");
    IoFileDevice f(path);
    char c;
    // Each call on a never-opened device throws logic_error, reads and writes naming the missing
    // direction.
    EXPECT_THROW_MSG(f.atEnd(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.pos(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.seek(0, IoDevice::Begin), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.size(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.flush(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.handle(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.fileCreationTime(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.readData(&c, 1), std::logic_error, "device is not open for read");
    EXPECT_THROW_MSG(f.writeData(&c, 1), std::logic_error, "device is not open for write");
    ASSERT_TRUE(f.open(IoDevice::ReadOnly));
    EXPECT_THROW_MSG(f.open(IoDevice::ReadOnly), std::logic_error, "already open");
    EXPECT_THROW_MSG(f.writeData(&c, 1), std::logic_error, "device is not open for write");
    EXPECT_THROW_MSG(f.map(-1, 1), std::logic_error, "device is not open for read");
    EXPECT_THROW_MSG(f.unmap(&c), std::logic_error, "invalid address");
    // A seek before the start fails as a system error, not a logic error.
    EXPECT_THROW(f.seek(-1, IoDevice::Begin), std::system_error);
    f.close();
    f.close();  // closing a closed device is allowed
}

TEST_F(IoFileDeviceTest, NamesAreUtf8)
{
    const std::string name = dir.file("caf\xC3\xA9.bin");
    writeFile(name, "x");
    IoFileDevice f(name);
    // The UTF-8 name comes back unchanged, and the wide name ends in the same last character.
    EXPECT_EQ(f.fileNameUtf8(), name);
    EXPECT_EQ(f.fileName().back(), L'n');
    EXPECT_TRUE(f.open(IoDevice::ReadOnly));
    // A byte sequence that is not valid UTF-8 is rejected at construction; a wide name that cannot
    // become UTF-8 is accepted until open converts it.
    EXPECT_THROW_MSG(IoFileDevice(std::string("\xC0\x80")), std::range_error, "wstring_convert: from_bytes error");
    IoFileDevice bad(std::wstring(1, static_cast<wchar_t>(0xD800)));
    EXPECT_THROW_MSG(bad.open(IoDevice::ReadOnly), std::range_error, "wstring_convert: to_bytes error");
}

TEST(IoFileDeviceTime, JulianDayOfUnixTime)
{
    // Unix time 0 is Julian day 2440587.5; each 86400 seconds adds one day, so -43200 seconds,
    // half a day earlier, gives 2440587.0.
    EXPECT_DOUBLE_EQ(Kiv::julianDayFromUnixTime(0), 2440587.5);
    EXPECT_DOUBLE_EQ(Kiv::julianDayFromUnixTime(86400), 2440587.5 + 1);
    EXPECT_DOUBLE_EQ(Kiv::julianDayFromUnixTime(-43200), 2440587.0);
}

TEST_F(IoFileDeviceTest, FileCreationTimeIsToday)
{
    writeFile(path, "x");
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadOnly));
    const double now = Kiv::julianDayFromUnixTime(static_cast<long long>(::time(nullptr)));
    // A file written a moment ago must have a creation time within one hour, 1/24 of a day, of
    // now.
    EXPECT_NEAR(f.fileCreationTime(), now, 1.0 / 24);
}

TEST_F(IoFileDeviceTest, MapStartsOnAPageAndReturnsTheRequestedByte)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    std::string bytes(static_cast<std::size_t>(2 * page + 100), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    writeFile(path, bytes);
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadOnly));
    // page + 904 lies inside the second page; map returns a pointer to the requested byte itself,
    // unmap accepts that pointer, and a second unmap of it throws.
    const long long offset = page + 904;  // not page aligned
    auto* p = static_cast<const char*>(f.map(offset, 10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 10), bytes.substr(static_cast<std::size_t>(offset), 10));
    EXPECT_NO_THROW(f.unmap(const_cast<char*>(p)));
    EXPECT_THROW_MSG(f.unmap(const_cast<char*>(p)), std::logic_error, "invalid address");
}

TEST_F(IoFileDeviceTest, MapBeyondTheEndReturnsNull)
{
    writeFile(path, std::string(100, 'a'));
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadOnly));
    // With 100 bytes, 90 plus 11 ends one past the file, 101 starts past it even with length 0,
    // and a length of all ones would overflow offset plus length; 90 plus 10 ends exactly at the
    // end and maps.
    EXPECT_EQ(f.map(90, 11), nullptr);
    EXPECT_EQ(f.map(101, 0), nullptr);
    EXPECT_EQ(f.map(1, ~0ul), nullptr);
    void* p = f.map(90, 10);
    ASSERT_NE(p, nullptr);
    f.unmap(p);
}

TEST_F(IoFileDeviceTest, WritableMappingSeesAndChangesTheFile)
{
    IoFileDevice w(path);
    ASSERT_TRUE(w.open(IoDevice::WriteOnly));
    // A write-only device cannot be mapped.
    EXPECT_THROW_MSG(w.map(0, 4), std::logic_error, "device is not open for read");
    w.close();

    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadWriteTruncate));
    f.writeData("abcdefgh", 8);
    auto* p = static_cast<char*>(f.map(0, 8));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 8), "abcdefgh");
    // A store through the mapping reaches the file, and the mapping stays valid and can be
    // unmapped after close.
    p[0] = 'Z';
    f.close();
    f.unmap(p);  // a mapping outlives close
    EXPECT_EQ(readFile(path), "Zbcdefgh");
}

// Nothing is buffered: the write that fails reports it, and no byte
// reported written can be lost by a later flush or close.
// A disk that is full: /dev/full, handed to the device open (by name it
// opens only regular files).
bool adoptFullDisk(IoFileDevice& f)
{
    // Writes to /dev/full fail with ENOSPC; the descriptor is opened close-on-exec and handed to
    // adopt as write-only.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    return fd >= 0 && f.adopt(fd, IoDevice::WriteOnly);
}

TEST(IoFileDeviceClose, AFailedWriteIsReportedByTheWriteItself)
{
    IoFileDevice f;
    if (!adoptFullDisk(f))
        GTEST_SKIP() << "/dev/full is not available";
    EXPECT_THROW(f.writeData("x", 1), std::system_error);  // ENOSPC
    // The failed write already threw, so flush reports nothing more and close still leaves the
    // device closed.
    EXPECT_NO_THROW(f.flush());
    f.close();
    EXPECT_FALSE(f.isOpen());
}

TEST(IoFileDeviceClose, DestructorOfADeviceWhoseWriteFailedDoesNotThrow)
{
    auto f = std::make_unique<IoFileDevice>();
    if (!adoptFullDisk(*f))
        GTEST_SKIP() << "/dev/full is not available";
    EXPECT_THROW(f->writeData("x", 1), std::system_error);
    // Destroying the device after the failed write must not throw.
    EXPECT_NO_THROW(f.reset());
}

TEST_F(IoFileDeviceTest, ReadSomeStopsAtTheEndOfTheFile)
{
    writeFile(path, "abcdef");
    IoFileDevice f(path);
    ASSERT_TRUE(f.open(IoDevice::ReadOnly));
    f.seek(4, IoDevice::Begin);
    // The count asked, 2^40, far exceeds the two bytes left after position 4; readSome returns
    // only those.
    auto bytes = f.readSome<Kiv::ByteVector>(1ul << 40);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ef");
}

// A read, a write or a cut that a signal interrupts is made again, a few
// interruptions over; one that keeps being interrupted (a signal that keeps
// coming) fails with EINTR rather than hold the caller forever, and leaves
// the file as it was.
TEST_F(IoFileDeviceTest, AnInterruptedCallIsMadeAgainButNotForever)
{
    struct Case
    {
        const char* what;
        Qv3Test::Call call;
        std::function<void(IoFileDevice&)> act;
        const char* after; // what the file holds once the call is done
    };
    const Case cases[] = {
        {"a read", Qv3Test::Call::Pread,
         [](IoFileDevice& f) {
             char got[3];
             EXPECT_EQ(f.readData(got, 3), 3ul);
             EXPECT_EQ(std::string(got, 3), "abc");
         },
         "abcdef"},
        {"a write", Qv3Test::Call::Pwrite, [](IoFileDevice& f) { EXPECT_EQ(f.writeData("xyz", 3), 3ul); },
         "xyzdef"},
        {"a cut", Qv3Test::Call::Ftruncate, [](IoFileDevice& f) { f.resize(2); }, "ab"},
    };
    // always is an interruption count far beyond any retry, set against 3, which the device must
    // retry through.
    constexpr unsigned always = 1000000;
    for (const Case& c : cases)
        for (const unsigned interruptions : {3u, always}) {
            SCOPED_TRACE(std::string(c.what) +
                         (interruptions == always ? ", always interrupted" : ", interrupted 3 times"));
            writeFile(path, "abcdef");
            IoFileDevice f(path);
            ASSERT_TRUE(f.open(IoDevice::ReadWrite));
            int code = 0;
            {
                // The chosen call fails with EINTR only while this object lives; fired shows the
                // failure was actually injected, so a pass cannot come from the call never being
                // made.
                const Qv3Test::FailingCall interrupted(c.call, EINTR, 1, interruptions);
                try {
                    c.act(f);
                } catch (const std::system_error& e) {
                    code = e.code().value();
                }
                EXPECT_TRUE(interrupted.fired());
            }
            f.close();
            // After three interruptions the call succeeds and the file shows its effect; when
            // always interrupted it throws EINTR and the file still holds abcdef.
            EXPECT_EQ(code, interruptions == always ? EINTR : 0);
            EXPECT_EQ(readFile(path), interruptions == always ? "abcdef" : c.after);
        }
}
