#include "Folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kiv {

namespace {

// The real path of an existing path, every link resolved; nothing when it
// does not exist or cannot be searched.
std::optional<fs::path> realPath(const fs::path& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return std::nullopt;
    return fs::path(real.get());
}

} // namespace

Folder::Folder(const std::string& path)
{
    const auto real = realPath(path.empty() ? fs::path(".") : fs::path(path));
    if (!real)
        return;
    m_real = *real;
    m_fd = FileHandle(::open(m_real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<Folder::Place> Folder::place(const std::string& name, bool followLast)
{
    const fs::path relative(name);
    if (!m_fd || relative.has_root_path())
        return std::nullopt;
    const fs::path full = m_real / relative;
    fs::path leaf = full.filename();
    if (leaf.empty() || leaf == "." || leaf == "..")
        return std::nullopt;
    auto dir = realPath(full.parent_path());
    if (!dir)
        return std::nullopt;
    if (followLast) {
        struct stat st;
        if (::lstat((*dir / leaf).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            const auto target = realPath(*dir / leaf);
            if (!target)
                return std::nullopt;
            dir = target->parent_path();
            leaf = target->filename();
        }
    }
    // Both paths are real, so a place inside the folder is a plain
    // continuation of the folder's path.
    const fs::path inside = dir->lexically_relative(m_real);
    if (inside.empty() || *inside.begin() == "..")
        return std::nullopt;

    int at = m_fd.get();
    fs::path walked;
    for (const fs::path& part : inside) {
        if (part == ".")
            continue;
        walked /= part;
        auto entered = m_entered.find(walked.string());
        if (entered == m_entered.end()) {
            FileHandle sub(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub)
                return std::nullopt;
            entered = m_entered.emplace(walked.string(), std::move(sub)).first;
        }
        at = entered->second.get();
    }
    return Place{at, leaf.string()};
}

FileHandle Folder::openRegular(const Place& at, int flags, struct stat& st)
{
    // Non-blocking, so that a FIFO planted at the name cannot stall the
    // open; it is refused just after.
    FileHandle file(::openat(at.dir, at.leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

FileHandle Folder::createNew(const Place& at, unsigned mode)
{
    return FileHandle(::openat(at.dir, at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode)));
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

void Folder::removeIfSame(const Place& at, const struct stat& st)
{
    struct stat now;
    if (::fstatat(at.dir, at.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        ::unlinkat(at.dir, at.leaf.c_str(), 0);
}

} // namespace Kiv
