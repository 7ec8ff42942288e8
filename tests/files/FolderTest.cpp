// Files opened by name inside a folder held open: only a regular file is
// opened, a missing one is made only when asked, and a call that fails says
// why with its own error.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "files/FileHandle.h"
#include "files/Folder.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Qv3Test::Call;
using Qv3Test::CallArgs;

namespace {

// A regular file opened to write, made when missing (O_CREAT): when a call
// on the way fails, the open fails with that call's error, a file that was
// there stays as it was, and none is left that was not. A link that leads
// nowhere is never written through, even where links are followed (ELOOP).
// Where /proc is missing, the file looked up is opened again by its name,
// and only while it is still the file looked up (ESTALE).
TEST(Folder, AnOpenOfARegularFileFailsAsItsCallsDo)
{
    struct Case
    {
        const char* what;
        const char* there; // what stands at the name: "file", "dangling link" or nothing
        bool followLink;
        // 0, or the error the call fails with; dir is the folder's path.
        std::function<int(const CallArgs& call, const fs::path& dir)> fail;
        int error;
        const char* left = "the bytes"; // what stands at the name after, when a file stood there
    };
    const auto none = [](const CallArgs&, const fs::path&) { return 0; };
    // Where /proc is missing, a file looked up is opened again by its name.
    const auto noProc = [](const CallArgs& call) {
        return call.call == Call::Open && call.from && std::string(call.from).rfind("/proc/self/fd/", 0) == 0;
    };
    unsigned statuses = 0;
    const Case cases[] = {
        {"the lookup of a file there fails", "file", false,
         [](const CallArgs& call, const fs::path&) {
             return call.call == Call::Openat && (call.flags & O_PATH) ? EIO : 0;
         },
         EIO},
        {"the file cannot be made", "", false,
         [](const CallArgs& call, const fs::path&) {
             return call.call == Call::Openat && (call.flags & O_CREAT) ? ENOSPC : 0;
         },
         ENOSPC},
        {"the new file's status cannot be read", "", false,
         [](const CallArgs& call, const fs::path&) { return call.call == Call::Fstat ? EIO : 0; }, EIO},
        {"without /proc, the file opened again cannot be known", "file", false,
         [&](const CallArgs& call, const fs::path&) {
             if (noProc(call))
                 return ENOENT;
             return call.call == Call::Fstat && ++statuses == 2 ? EIO : 0;
         },
         EIO},
        {"without /proc, another file at the name when it is opened again", "file", false,
         [&](const CallArgs& call, const fs::path& dir) {
             if (noProc(call))
                 return ENOENT;
             if (call.call == Call::Openat && !(call.flags & O_PATH)) {
                 Qv3Test::writeFile((dir / "other.json").string(), "another file");
                 fs::rename(dir / "other.json", dir / "f.json");
             }
             return 0;
         },
         ESTALE, "another file"},
        {"a link leading nowhere, followed", "dangling link", true, none, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        if (std::string(c.there) == "file")
            Qv3Test::writeFile(dir.file("f.json"), "the bytes");
        if (std::string(c.there) == "dangling link")
            fs::create_symlink("nowhere.json", dir.path() / "f.json");
        const Kiv::Folder folder(dir.path().string());
        struct stat st {};
        Kiv::FileHandle file;
        bool created = false;
        {
            statuses = 0;
            const Qv3Test::CallHook hook([&](const CallArgs& call) { return c.fail(call, dir.path()); });
            errno = 0;
            file = Kiv::Folder::openRegularAt(folder.fd(), "f.json", O_RDWR | O_CREAT, c.followLink, st, &created,
                                              0644);
        }
        const int error = errno;
        EXPECT_FALSE(file);
        EXPECT_FALSE(created);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        if (std::string(c.there) == "file") {
            EXPECT_EQ(Qv3Test::readFile(dir.file("f.json")), c.left);
        }
        std::size_t names = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
            ++names;
        EXPECT_EQ(names, std::string(c.there).empty() ? 0u : 1u) << "nothing is made";
    }
}

// A folder name longer than a path may be is refused (ENAMETOOLONG), also
// where the kernel has no openat2 and the folders are entered one by one:
// never cut short, which would enter another folder.
TEST(Folder, AFolderNameLongerThanAPathMayBeIsRefused)
{
    Qv3Test::TempDir dir;
    std::string name;
    while (name.size() <= PATH_MAX)
        name += "t/";
    const Kiv::Folder folder(dir.path().string());
    errno = 0;
    EXPECT_FALSE(Kiv::Folder::enterBeneath(folder.fd(), name.c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
}

// A subfolder is entered below its folder in one lookup (openat2), which
// the kernel fails with EAGAIN when a rename somewhere raced it: the lookup
// is tried again, a bounded number of times. Where the kernel has no
// openat2 (ENOSYS) or a sandbox forbids it (EPERM), the folders on the way
// are entered one by one. Either way the folder entered is the one below;
// any other failure is the lookup's own.
TEST(Folder, ASubfolderIsEnteredWhenTheLookupIsRacedOrForbidden)
{
    struct Case
    {
        const char* what;
        int error;      // what openat2 fails with
        unsigned count; // how many times in a row
        int failure;    // what the entry fails with (0: it enters)
    };
    const Case cases[] = {
        {"a rename racing the lookup twice", EAGAIN, 2, 0},
        {"a rename racing every lookup", EAGAIN, 1000, EAGAIN},
        {"a kernel without openat2", ENOSYS, 1000, 0},
        {"a sandbox forbidding openat2", EPERM, 1000, 0},
        {"a lookup that fails", EIO, 1, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        fs::create_directories(dir.path() / "sub" / "deeper");
        const Kiv::Folder folder(dir.path().string());
        Kiv::FileHandle entered;
        int error = 0;
        {
            const Qv3Test::FailingCall failing(Call::Openat2, c.error, 1, c.count);
            errno = 0;
            entered = Kiv::Folder::enterBeneath(folder.fd(), "sub/deeper");
            error = errno;
        }
        if (c.failure != 0) {
            EXPECT_FALSE(entered);
            EXPECT_EQ(error, c.failure) << std::strerror(error);
            continue;
        }
        ASSERT_TRUE(entered) << std::strerror(error);
        struct stat in {}, deeper {};
        ASSERT_EQ(::fstat(entered.get(), &in), 0);
        ASSERT_EQ(::stat((dir.path() / "sub" / "deeper").c_str(), &deeper), 0);
        EXPECT_EQ(in.st_ino, deeper.st_ino);
        EXPECT_EQ(in.st_dev, deeper.st_dev);
    }
}

// Names a folder places are relative and stay inside it: an empty name, an
// absolute one, one that climbs out (..) or names the folder itself is
// refused (EINVAL), before any lookup.
TEST(Folder, ANameOutsideTheFolderIsNotPlaced)
{
    Qv3Test::TempDir dir;
    fs::create_directory(dir.path() / "sub");
    const Kiv::Folder folder(dir.path().string());
    for (const std::string name : {"", "/sub/f.tif", "../f.tif", "sub/../../f.tif", ".", ".."}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(folder.place(name));
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    }
    EXPECT_TRUE(folder.place("sub/f.tif"));
}

// Hidden names are drawn at random, and a child forked while its parent
// has random bits left over draws none of the names its parent goes on to
// draw: two processes working in one folder would otherwise pick the same
// names aside, and every removal of the later one would fail (EEXIST).
TEST(Folder, AForkedChildDrawsNoneOfTheHiddenNamesItsParentDraws)
{
    const auto draw = [](int count) {
        std::set<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.insert(Kiv::Folder::hiddenName());
            EXPECT_TRUE(Kiv::Folder::isHiddenName(*names.rbegin()));
        }
        return names;
    };
    draw(1); // bits are left over now
    const std::string child = Qv3Test::inLimitedChild([&] {
        std::string text;
        for (const std::string& name : draw(8))
            text += name + "\n";
        return text;
    });
    const std::set<std::string> parent = draw(8);
    ASSERT_EQ(child.size(), 8 * 22u) << child;
    for (std::size_t at = 0; at < child.size(); at += 22)
        EXPECT_EQ(parent.count(child.substr(at, 21)), 0u) << child.substr(at, 21);
}

} // namespace
