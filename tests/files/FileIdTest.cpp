// What tells a file from the next one given its inode number: a file
// removed and another made at once gets the same number on ext4, and is
// then told apart by its birth time, or where none is kept by its handle
// (which holds the inode's generation); only by neither is it taken for the
// old one, which the operations meet by holding the file open.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "files/FileId.h"
#include "support/FailingCalls.h"
#include "support/TempDir.h"

namespace {

// A file made at name in dir, closed.
bool make(int dir, const char* name)
{
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
}

} // namespace

TEST(FileId, AFileIsItselfOnlyOnItsDeviceByItsNumberAndBirthOrHandle)
{
    const auto id = [](dev_t dev, ino_t ino, bool hasBirth, long long seconds, bool hasHandle = false,
                       unsigned long long handle = 0) {
        Kiv::FileId file;
        file.dev = dev;
        file.ino = ino;
        file.hasBirth = hasBirth;
        file.bornSeconds = seconds;
        file.hasHandle = hasHandle;
        file.handle = handle;
        return file;
    };
    struct Case
    {
        const char* what;
        Kiv::FileId a, b;
        bool same;
    };
    const Case cases[] = {
        {"the same", id(1, 7, true, 100), id(1, 7, true, 100), true},
        {"another number", id(1, 7, true, 100), id(1, 8, true, 100), false},
        {"the same number on another device", id(1, 7, true, 100), id(2, 7, true, 100), false},
        {"the number born again later", id(1, 7, true, 100), id(1, 7, true, 101), false},
        {"one of them without a birth time", id(1, 7, true, 100), id(1, 7, false, 0), true},
        {"no birth time, the same handle", id(1, 7, false, 0, true, 42), id(1, 7, false, 0, true, 42), true},
        {"no birth time, the number handed out again", id(1, 7, false, 0, true, 42), id(1, 7, false, 0, true, 43),
         false},
        {"birth times decide over handles", id(1, 7, true, 100, true, 42), id(1, 7, true, 100, true, 43), true},
        {"one of them without a handle", id(1, 7, false, 0, true, 42), id(1, 7, false, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.is(c.b), c.same);
        EXPECT_EQ(c.b.is(c.a), c.same);
    }
}

TEST(FileId, AFileThatTakesTheInodeNumberOfOneRemovedIsAnotherFile)
{
    struct Case
    {
        const char* what;
        bool birthTime;
        bool handles;
        bool takenForTheOld;
    };
    const Case cases[] = {
        {"birth time kept", true, true, false},
        {"no birth time, handles given", false, true, false},
        {"neither", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        std::optional<Qv3Test::WithoutBirthTime> without;
        if (!c.birthTime)
            without.emplace(c.handles);
        ASSERT_TRUE(make(folder, "old"));
        Kiv::FileId old, again, next;
        ASSERT_TRUE(Kiv::FileId::at(folder, "old", old)) << std::strerror(errno);
        ASSERT_TRUE(Kiv::FileId::at(folder, "old", again));
        EXPECT_TRUE(again.is(old));
        if (!c.birthTime) {
            EXPECT_FALSE(old.hasBirth);
        }
        // Removed, and new files made until one gets its number (each kept,
        // so that the next takes another free number).
        ASSERT_EQ(::unlinkat(folder, "old", 0), 0);
        bool reused = false;
        for (int i = 0; i < 256 && !reused; ++i) {
            const std::string name = "new" + std::to_string(i);
            ASSERT_TRUE(make(folder, name.c_str()));
            ASSERT_TRUE(Kiv::FileId::at(folder, name.c_str(), next));
            reused = next.dev == old.dev && next.ino == old.ino;
        }
        ::close(folder);
        if (!reused)
            GTEST_SKIP() << "this file system hands no inode number out again at once";
        if (c.birthTime && !old.hasBirth)
            GTEST_SKIP() << "this file system keeps no birth time";
        if (c.handles && !old.hasBirth && !old.hasHandle)
            GTEST_SKIP() << "this file system gives out no handles";
        EXPECT_EQ(next.is(old), c.takenForTheOld);
    }
}
