#include "Folder.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kiv {

namespace {

// Bounds the tries of a lookup that a rename keeps racing and of a hidden
// name that keeps being taken.
constexpr int attempts = 100;

// The folder `relative` below dir, entered without ever leaving dir: the
// kernel resolves it under RESOLVE_BENEATH, so a link on the way is followed
// only while it stays below dir, and ".." never climbs above it. Where the
// kernel has no openat2 (or a sandbox forbids it), every folder on the way
// is entered one by one without following any link.
FileHandle enterBeneath(int dir, const fs::path& relative)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; tried again a few times.
    long fd = -1;
    for (int i = 0; i < attempts; ++i) {
        fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            break;
    }
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return FileHandle(static_cast<int>(fd));

    FileHandle at;
    for (const fs::path& part : relative) {
        FileHandle next(::openat(at ? at.get() : dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        at = std::move(next);
    }
    return at;
}

// An open file that is not a regular file goes back closed, errno EINVAL.
FileHandle regularOnly(FileHandle file, struct stat& st)
{
    if (!file)
        return file;
    if (::fstat(file.get(), &st) != 0)
        return FileHandle();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileHandle();
    }
    return file; // a regular file ignores the non-blocking flag
}

} // namespace

Folder::Folder(const std::string& path)
    : m_fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (!m_fd)
        m_error = errno;
}

Folder Folder::resolved(const std::string& realPath)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, realPath.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        return Folder(realPath); // no openat2: looked up as any path is
    Folder folder(FileHandle(static_cast<int>(fd)));
    if (!folder)
        folder.m_error = errno;
    return folder;
}

Folder Folder::duplicate() const
{
    return Folder(FileHandle(m_fd ? ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0) : -1));
}

std::optional<Folder::Place> Folder::place(const std::string& name)
{
    const fs::path relative(name);
    errno = EINVAL;
    if (!m_fd || name.empty() || relative.has_root_path())
        return std::nullopt;
    for (const fs::path& part : relative)
        if (part == "..")
            return std::nullopt;
    const fs::path normal = relative.lexically_normal();
    const fs::path leaf = normal.filename();
    if (leaf.empty() || leaf == ".")
        return std::nullopt;
    const fs::path parent = normal.parent_path();
    if (parent.empty())
        return Place{m_fd.get(), leaf.string()};

    auto entered = m_entered.find(parent.string());
    if (entered == m_entered.end()) {
        FileHandle sub = enterBeneath(m_fd.get(), parent);
        if (!sub)
            return std::nullopt;
        entered = m_entered.emplace(parent.string(), std::move(sub)).first;
    }
    return Place{entered->second.get(), leaf.string()};
}

FileHandle Folder::openToRead(const std::string& name, struct stat& st) const
{
    // Non-blocking, so that a FIFO at the name cannot stall the open; it is
    // refused just after.
    return regularOnly(FileHandle(::openat(m_fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
                       st);
}

FileHandle Folder::openRegular(const Place& at, int flags, struct stat& st, unsigned mode)
{
    const int how = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    return regularOnly(FileHandle(::openat(at.dir, at.leaf.c_str(), how, static_cast<mode_t>(mode))), st);
}

FileHandle Folder::createNew(const Place& at, unsigned mode)
{
    return FileHandle(::openat(at.dir, at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode)));
}

std::string Folder::hiddenName()
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    char name[32];
    std::snprintf(name, sizeof name, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    return name;
}

FileHandle Folder::createHidden(int dir, unsigned mode, std::string& name)
{
    for (int i = 0; i < attempts; ++i) {
        const std::string candidate = hiddenName();
        FileHandle file(::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 static_cast<mode_t>(mode)));
        if (file) {
            name = candidate;
            return file;
        }
        if (errno != EEXIST)
            return file;
    }
    return FileHandle();
}

bool Folder::renameNoReplace(const Place& from, const Place& to)
{
    if (::renameat2(from.dir, from.leaf.c_str(), to.dir, to.leaf.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the kernel's no-replace rename: a hard link,
    // which never replaces either, then the old name goes.
    if (::linkat(from.dir, from.leaf.c_str(), to.dir, to.leaf.c_str(), 0) != 0)
        return false;
    ::unlinkat(from.dir, from.leaf.c_str(), 0);
    return true;
}

bool Folder::isSame(const Place& at, const struct stat& st)
{
    struct stat now;
    return ::fstatat(at.dir, at.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

void Folder::removeIfSame(const Place& at, const struct stat& st)
{
    if (isSame(at, st))
        ::unlinkat(at.dir, at.leaf.c_str(), 0);
}

} // namespace Kiv
