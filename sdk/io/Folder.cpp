#include "Folder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sched.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kiv {

namespace {

// Bounds the tries of a lookup that a rename keeps racing and of a hidden
// name that keeps being taken.
constexpr int attempts = 100;
// How long taking back an exchange waits for someone else's exchanges to
// bring our file within reach (see undoExchange).
constexpr std::chrono::seconds undoPatience{1};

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

// Takes back an exchange that put the file `mine`, until then under the
// hidden name staged, at the place at and brought out another file than
// the one expected. Exchanging once more undoes it only while at still
// holds ours. But someone who keeps exchanging at with another name of
// theirs moves ours between the two, and a look taken before an exchange is
// stale by the time the exchange is done: their renames and ours wait on
// the same folder lock, so the two fall into step and each of ours lands
// just after one of theirs. So whatever at holds is first taken out of
// everyone's reach, moved to a fresh hidden name (their exchanges fail
// while the name is free), and looked at there. When it is ours, what came out
// goes back to at and ours home, exactly as if our exchange had never been
// made; when it is not, it goes straight back to at, and the next try waits
// for their exchanges to bring ours round. Up to a second. False when ours
// did not come back; staged then holds a file that is not ours, and left
// names the hidden name where ours was left, if it was ("" when it is
// wherever their exchanges took it).
bool undoExchange(const Folder::Place& at, const std::string& staged, const struct stat& mine, std::string& left)
{
    left.clear();
    const Folder::Place home{nullptr, at.dir, staged};
    const auto giveUp = std::chrono::steady_clock::now() + undoPatience;
    while (std::chrono::steady_clock::now() < giveUp) {
        // Should a new file take the name before theirs is back there,
        // theirs stays under staged and ours under held (it may be the
        // only copy of an old file).
        const Folder::Place held{nullptr, at.dir, Folder::hiddenName()};
        if (Folder::moveIfSame(at, held, mine)) {
            if (Folder::renameNoReplace(home, at) && Folder::renameNoReplace(held, home))
                return true;
            left = held.leaf;
            return false;
        }
        ::sched_yield(); // the name was away for the moment, or held theirs
    }
    return false;
}

// Moves the file st describes from at to a fresh hidden name beside it,
// which aside then gives (see Folder::moveIfSame). A hidden name that is
// taken (left by a process killed on its way, or drawn alike by a forked
// copy of this one) is passed over for another.
bool moveAside(const Folder::Place& at, const struct stat& st, Folder::Place& aside)
{
    aside = Folder::Place{at.subfolder, at.dir, {}};
    for (int i = 0; i < attempts; ++i) {
        aside.leaf = Folder::hiddenName();
        if (Folder::moveIfSame(at, aside, st))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

Folder::Folder(const std::string& path)
    : m_fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (!m_fd)
        m_error = errno;
}

bool Folder::split(const std::string& name, std::string& parent, std::string& leaf)
{
    const fs::path relative(name);
    bool valid = !name.empty() && !relative.has_root_path();
    for (const fs::path& part : relative)
        valid = valid && part != "..";
    const fs::path normal = relative.lexically_normal();
    if (!valid || normal.filename().empty() || normal.filename() == ".") {
        errno = EINVAL;
        return false;
    }
    parent = normal.parent_path().string();
    leaf = normal.filename().string();
    return true;
}

std::optional<Folder::Place> Folder::place(const std::string& name) const
{
    std::string parent, leaf;
    if (!m_fd) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (!split(name, parent, leaf))
        return std::nullopt;
    if (parent.empty())
        return Place{nullptr, m_fd.get(), leaf};
    auto sub = std::make_shared<FileHandle>(enterBeneath(m_fd.get(), parent));
    if (!*sub)
        return std::nullopt;
    const int dir = sub->get();
    return Place{std::move(sub), dir, leaf};
}

FileHandle Folder::openToRead(const std::string& name, struct stat& st) const
{
    return openRegularAt(m_fd.get(), name, O_RDONLY, true, st);
}

FileHandle Folder::openRegularAt(int dir, const std::string& name, int flags, bool followLink, struct stat& st,
                                 bool* created, unsigned mode)
{
    if (created)
        *created = false;
    for (int i = 0; i < attempts; ++i) {
        FileHandle looked(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
        if (looked) {
            if (::fstat(looked.get(), &st) != 0)
                return FileHandle();
            if (!S_ISREG(st.st_mode)) {
                errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                return FileHandle();
            }
            return reopen(looked.get(), st, dir, name, flags, followLink);
        }
        if (errno != ENOENT || !(flags & O_CREAT))
            return looked;
        // Nothing there: the file is made exclusively, so it is a new
        // regular file, and a link at the name (a dangling one) is never
        // written through.
        FileHandle made(::openat(dir, name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                 static_cast<mode_t>(mode)));
        if (made) {
            if (::fstat(made.get(), &st) != 0) {
                const int error = errno;
                ::unlinkat(dir, name.c_str(), 0);
                errno = error;
                return FileHandle();
            }
            if (created)
                *created = true;
            return made;
        }
        struct stat there;
        if (errno != EEXIST)
            return made;
        if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode)) {
            errno = ELOOP; // a link leading nowhere
            return made;
        }
        // Something came to be at the name meanwhile: looked at again.
    }
    errno = EAGAIN;
    return FileHandle();
}

FileHandle Folder::reopen(int fd, const struct stat& st, int dir, const std::string& name, int flags, bool followLink)
{
    const int how = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC | O_NOCTTY;
    char entry[32];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    FileHandle file(::open(entry, how));
    if (file || errno != ENOENT)
        return file;
    file = FileHandle(::openat(dir, name.c_str(), how | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW)));
    struct stat now;
    if (file && (::fstat(file.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        errno = ESTALE;
        return FileHandle();
    }
    return file;
}

FileHandle Folder::openRegular(const Place& at, int flags, struct stat& st, unsigned mode)
{
    return openRegularAt(at.dir, at.leaf, flags, false, st, nullptr, mode);
}

FileHandle Folder::createNew(const Place& at, unsigned mode)
{
    return FileHandle(::openat(at.dir, at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode)));
}

std::optional<struct stat> Folder::status(const Place& at)
{
    struct stat st;
    if (::fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

bool Folder::isFree(const Place& at)
{
    return !status(at) && errno == ENOENT;
}

bool Folder::isSame(const Place& at, const struct stat& st)
{
    const auto now = status(at);
    return now && now->st_dev == st.st_dev && now->st_ino == st.st_ino;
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
    if (removeOwn(from.dir, from.leaf))
        return true;
    // Both names stand: the new one is taken back, while it still holds the
    // file the old one does, and the rename fails as the removal did.
    const int error = errno;
    if (const auto old = status(from))
        removeOwnIfSame(to, *old);
    errno = error;
    return false;
}

bool Folder::moveIfSame(const Place& from, const Place& to, const struct stat& st)
{
    if (!renameNoReplace(from, to))
        return false;
    if (isSame(to, st))
        return true;
    renameNoReplace(to, from);
    errno = ESTALE;
    return false;
}

bool Folder::exchangeIfSame(const std::string& staged, const Place& at, const struct stat& st, std::string& displaced)
{
    displaced.clear();
    struct stat mine;
    if (::fstatat(at.dir, staged.c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (::renameat2(at.dir, staged.c_str(), at.dir, at.leaf.c_str(), RENAME_EXCHANGE) == 0) {
        if (isSame({nullptr, at.dir, staged}, st)) {
            displaced = staged;
            return true;
        }
        undoExchange(at, staged, mine, displaced);
        errno = ESTALE;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    Place aside;
    if (!moveAside(at, st, aside))
        return false;
    if (!renameNoReplace({nullptr, at.dir, staged}, at)) {
        const int error = errno;
        renameNoReplace(aside, at);
        errno = error;
        return false;
    }
    displaced = aside.leaf;
    return true;
}

bool Folder::linkIfSame(const Place& from, const Place& to, const struct stat& st)
{
    const FileHandle looked(::openat(from.dir, from.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!looked || ::fstat(looked.get(), &now) != 0)
        return false;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = ESTALE;
        return false;
    }
    // The handle's entry in /proc/self/fd leads to the very file looked at,
    // whatever has happened to its name since.
    char entry[32];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", looked.get());
    if (::linkat(AT_FDCWD, entry, to.dir, to.leaf.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    if (::linkat(from.dir, from.leaf.c_str(), to.dir, to.leaf.c_str(), 0) != 0)
        return false;
    const auto made = status(to);
    if (made && made->st_dev == st.st_dev && made->st_ino == st.st_ino)
        return true;
    if (made)
        removeIfSame(to, *made);
    errno = ESTALE;
    return false;
}

bool Folder::removeIfSame(const Place& at, const struct stat& st)
{
    // A file seen to be another is left as it stands, its name never
    // freed.
    const auto now = status(at);
    if (!now)
        return false;
    if (now->st_dev != st.st_dev || now->st_ino != st.st_ino) {
        errno = ESTALE;
        return false;
    }
    // The name may be given to another file between that look and any act
    // on it, in any folder: the owner's other programs and root rename
    // there too, and a network mount shows whatever owner and mode its
    // client chose. So the name is moved out of everyone's reach first, to a
    // hidden one, and what came is checked there.
    Place aside;
    if (!moveAside(at, st, aside))
        return false;
    if (removeOwn(aside.dir, aside.leaf))
        return true;
    const int error = errno;
    renameNoReplace(aside, at);
    errno = error;
    return false;
}

bool Folder::removeOwn(int dir, const std::string& name)
{
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool Folder::removeOwnIfSame(const Place& at, const struct stat& st)
{
    auto now = status(at);
    if (!now && errno != ENOENT)
        now = status(at);
    if (!now)
        return errno == ENOENT;
    if (now->st_dev != st.st_dev || now->st_ino != st.st_ino) {
        errno = ESTALE;
        return false;
    }
    return removeOwn(at.dir, at.leaf);
}

} // namespace Kiv
