#include "support/ReusingFileSystem.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace Qv3Test {

namespace {

// Big enough for the files of any test, small enough to be made in a moment.
// Inodes of 128 bytes keep no birth time, as on file systems made for old
// kernels.
constexpr off_t imageSize = 64 << 20;

// Runs a program found on the path with its arguments, without a shell,
// its output discarded: its exit status, or -1 where it cannot be started.
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int error = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The inode number of a new file made at name in folder, or 0.
ino_t madeAt(const fs::path& folder, const char* name)
{
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    return known ? st.st_ino : 0;
}

// Whether a file made just after another was removed gets its number.
bool handsOutAgain(const fs::path& root)
{
    const fs::path probe = root / "probe";
    if (::mkdir(probe.c_str(), 0700) != 0)
        return false;
    const ino_t first = madeAt(probe, "first");
    const bool removed = first != 0 && ::unlink((probe / "first").c_str()) == 0;
    const ino_t second = removed ? madeAt(probe, "second") : 0;
    std::error_code ec;
    fs::remove_all(probe, ec);
    return removed && second == first;
}

struct Mounted
{
    fs::path folder; // the temporary folder: the image, and the folder mounted at
    fs::path root;   // where the file system is mounted; empty when it is not
    std::string missing;
    pid_t owner = ::getpid();

    Mounted() { missing = make(); }
    ~Mounted() { release(); }

    void release()
    {
        // A child that ends the normal way (a test's fork) leaves the file
        // system to the process that made it.
        if (::getpid() != owner || folder.empty())
            return;
        if (!root.empty() && ::umount2(root.c_str(), MNT_DETACH) != 0)
            return; // never removes what may still be mounted
        root.clear();
        std::error_code ec;
        fs::remove_all(folder, ec);
        folder.clear();
    }

    std::string make()
    {
        if (::geteuid() != 0)
            return "not root: no file system can be mounted";
        // A namespace of our own first: its mounts go with the process,
        // however it ends. unshare fails in a process with threads.
        if (::unshare(CLONE_NEWNS) == 0)
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        std::string pattern = (fs::temp_directory_path() / "qv3-reusing-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return "cannot make a temporary folder";
        folder = pattern;
        const fs::path image = folder / "ext4.img", at = folder / "mounted";
        const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        const bool sized = fd >= 0 && ::ftruncate(fd, imageSize) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!sized || ::mkdir(at.c_str(), 0755) != 0)
            return "cannot make the image of a file system";
        if (run({"mkfs.ext4", "-q", "-F", "-I", "128", image.string()}) != 0)
            return "mkfs.ext4 is missing or failed";
        if (run({"mount", "-t", "ext4", "-o", "loop", image.string(), at.string()}) != 0)
            return "an ext4 image cannot be mounted through a loop device here";
        // The loop device holds the image from now on: a process killed
        // leaves no image behind.
        ::unlink(image.c_str());
        root = at;
        if (!handsOutAgain(root)) {
            const fs::path mounted = root;
            root.clear();
            if (::umount2(mounted.c_str(), MNT_DETACH) != 0)
                folder.clear(); // left: it may still be mounted
            return "the ext4 mounted does not hand a freed inode number out again at once";
        }
        return "";
    }
};

Mounted* made = nullptr;

Mounted& mounted()
{
    static Mounted fileSystem;
    made = &fileSystem;
    return fileSystem;
}

} // namespace

const fs::path& ReusingFileSystem::root()
{
    return mounted().root;
}

const std::string& ReusingFileSystem::missing()
{
    return mounted().missing;
}

void ReusingFileSystem::release()
{
    if (made)
        made->release();
}

} // namespace Qv3Test
