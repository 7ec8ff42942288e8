// The subfolders an operation on many files acts in, entered again by name
// once they are no longer held open: only the very folder entered first is
// acted in.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/FileHandle.h"
#include "files/Folder.h"
#include "files/Subfolders.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// More folders than are kept open, t0 to t39 below root, made and entered
// in order: last is the last entered, and is let go.
constexpr int manyFolders = 40;

void enterMany(const fs::path& root, Kiv::Subfolders& folders, const Kiv::Subfolders::Entry*& last)
{
    for (int i = 0; i < manyFolders; ++i)
        fs::create_directory(root / ("t" + std::to_string(i)));
    for (int i = 0; i < manyFolders; ++i) {
        std::string leaf;
        last = folders.enter("t" + std::to_string(i) + "/f.tif", leaf);
        ASSERT_NE(last, nullptr) << std::strerror(errno);
    }
    ASSERT_FALSE(last->held) << "every folder is kept open: none is entered again";
}

ino_t inodeOf(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
}

// A folder beyond those kept open, removed and made anew at its name: a
// file system that hands the freed inode number straight to the new folder
// (ext4 does, often) gives it the number entered, but not the birth time. It is
// not the folder entered, and is refused (ESTALE); one left alone is
// entered again.
TEST(Subfolders, AFolderMadeAnewAtTheNameOfOneLetGoIsNotIt)
{
    Qv3Test::TempDir root;
    const Kiv::Folder folder(root.path().string());
    Kiv::Subfolders folders(folder);
    const Kiv::Subfolders::Entry* last = nullptr;
    ASSERT_NO_FATAL_FAILURE(enterMany(root.path(), folders, last));
    {
        Kiv::FileHandle temp;
        EXPECT_GE(folders.open(*last, temp, false), 0) << std::strerror(errno);
    }

    const fs::path made = root.path() / ("t" + std::to_string(manyFolders - 1));
    // Made anew until the file system hands it the number entered.
    const ino_t entered = inodeOf(made);
    for (int i = 0; i < 100 && (i == 0 || inodeOf(made) != entered); ++i) {
        fs::remove(made);
        fs::create_directory(made);
    }
    if (inodeOf(made) != entered)
        GTEST_SKIP() << "this file system gives a new folder another inode number";
    Kiv::FileHandle again;
    errno = 0;
    EXPECT_LT(folders.open(*last, again, false), 0);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
}

// A folder beyond those kept open, entered again by name: while it is the
// folder entered, it is entered; gone from its name (removed, or something
// else there), it is stale (ESTALE); one that cannot be looked at fails
// with the look's own error, which says nothing of another folder.
TEST(Subfolders, AFolderLetGoIsEnteredAgainOnlyWhileItIsTheOneEntered)
{
    struct Case
    {
        const char* what;
        void (*change)(const fs::path& folder);
        bool lookFails;
        int error; // 0: entered
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, false, 0},
        {"removed", [](const fs::path& folder) { fs::remove(folder); }, false, ESTALE},
        {"a file at its name",
         [](const fs::path& folder) {
             fs::remove(folder);
             Qv3Test::writeFile(folder.string(), "");
         },
         false, ESTALE},
        {"its look fails", [](const fs::path&) {}, true, ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const Kiv::Folder folder(root.path().string());
        Kiv::Subfolders folders(folder);
        const Kiv::Subfolders::Entry* last = nullptr;
        ASSERT_NO_FATAL_FAILURE(enterMany(root.path(), folders, last));
        c.change(root.path() / ("t" + std::to_string(manyFolders - 1)));
        Kiv::FileHandle temp;
        int dir = -1;
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                return c.lookFails && call.call == Qv3Test::Call::Statx ? ENOMEM : 0;
            });
            errno = 0;
            dir = folders.open(*last, temp, false);
        }
        if (c.error == 0) {
            EXPECT_GE(dir, 0) << std::strerror(errno);
        } else {
            EXPECT_LT(dir, 0);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
    }
}

// A subfolder whose identity cannot be known when it is first entered is
// not entered: it could never be proved again (ENOMEM, the look's error).
TEST(Subfolders, AFolderThatCannotBeKnownIsNotEntered)
{
    Qv3Test::TempDir root;
    fs::create_directory(root.path() / "t0");
    const Kiv::Folder folder(root.path().string());
    Kiv::Subfolders folders(folder);
    std::string leaf;
    const Kiv::Subfolders::Entry* entered = nullptr;
    {
        const Qv3Test::CallHook hook([](const Qv3Test::CallArgs& call) {
            return call.call == Qv3Test::Call::Statx && call.from && *call.from == 0 ? ENOMEM : 0;
        });
        errno = 0;
        entered = folders.enter("t0/f.tif", leaf);
    }
    EXPECT_EQ(entered, nullptr);
    EXPECT_EQ(errno, ENOMEM) << std::strerror(errno);
}

// An undo that must enter a folder again while no descriptor comes free
// waits for one a while, then gives up (EMFILE) rather than hold the
// operation forever.
TEST(Subfolders, AnUndoWaitsForADescriptorOnlyAWhile)
{
    Qv3Test::TempDir root;
    constexpr int count = 40; // more than are kept open: the last is let go
    for (int i = 0; i < count; ++i)
        fs::create_directory(root.path() / ("t" + std::to_string(i)));
    const std::string result = Qv3Test::inLimitedChild(
        [&]() -> std::string {
            const Kiv::Folder folder(root.path().string());
            Kiv::Subfolders folders(folder);
            const Kiv::Subfolders::Entry* last = nullptr;
            for (int i = 0; i < count; ++i) {
                std::string leaf;
                last = folders.enter("t" + std::to_string(i) + "/f.tif", leaf);
                if (!last)
                    return std::string("not entered: ") + std::strerror(errno);
            }
            if (last->held)
                return "every folder is kept open";
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return "no limit";
            std::vector<int> taken;
            for (int fd; (fd = ::dup(0)) >= 0;)
                taken.push_back(fd);
            Kiv::FileHandle temp;
            errno = 0;
            const int dir = folders.open(*last, temp, true);
            return dir < 0 && errno == EMFILE ? "" : std::string("entered, or: ") + std::strerror(errno);
        },
        256, 20);
    EXPECT_EQ(result, "");
}

} // namespace
