// The subfolders an operation on many files acts in, entered again by name
// once they are no longer held open: only the very folder entered first is
// acted in.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "files/FileHandle.h"
#include "files/Folder.h"
#include "files/Subfolders.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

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
    // More folders than are kept open, entered in order: the last is let go.
    constexpr int count = 40;
    for (int i = 0; i < count; ++i)
        fs::create_directory(root.path() / ("t" + std::to_string(i)));
    const Kiv::Folder folder(root.path().string());
    Kiv::Subfolders folders(folder);
    const Kiv::Subfolders::Entry* last = nullptr;
    for (int i = 0; i < count; ++i) {
        std::string leaf;
        last = folders.enter("t" + std::to_string(i) + "/f.tif", leaf);
        ASSERT_NE(last, nullptr) << std::strerror(errno);
    }
    ASSERT_FALSE(last->held) << "every folder is kept open: none is entered again";
    {
        Kiv::FileHandle temp;
        EXPECT_GE(folders.open(*last, temp, false), 0) << std::strerror(errno);
    }

    const fs::path made = root.path() / ("t" + std::to_string(count - 1));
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

} // namespace
