#include "Folder.h"
#include "FileId.h"
#include "Journal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kiv {

namespace {

// Bounds the tries of a lookup that a rename keeps racing and of a hidden
// name that keeps being taken.
constexpr int attempts = 100;

// Random bits for hidden names, taken from the kernel some names at a time:
// an operation on an image draws a name for each of its files, and one call
// for many names costs what one call for a name did. Each thread draws its
// own. A child forked while some are left forgets them (the handler below),
// so that it never draws the names its parent goes on to draw; where the
// handler could not be set up, every name takes its own call.
struct DrawnBits
{
    unsigned long long bits[32];
    unsigned left = 0;
};
thread_local DrawnBits drawn;

void forgetDrawn() noexcept
{
    drawn.left = 0;
}

const bool forgottenInChild = ::pthread_atfork(nullptr, nullptr, forgetDrawn) == 0;

// Random bits from the kernel, false when it has none to give at once.
bool randomBits(unsigned long long& bits) noexcept
{
    if (forgottenInChild && drawn.left == 0 &&
        ::getrandom(drawn.bits, sizeof drawn.bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof drawn.bits))
        drawn.left = sizeof drawn.bits / sizeof drawn.bits[0];
    if (forgottenInChild && drawn.left > 0) {
        bits = drawn.bits[--drawn.left];
        return true;
    }
    return ::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits);
}

} // namespace

void Folder::forgetMade(int dir, const char* name, int fd) noexcept
{
    // Someone may have renamed another file over the name since it was
    // made: only the file this descriptor holds is removed.
    FileId made;
    if (FileId::of(fd, made))
        Journal::removeIfSame(dir, name, made, false);
}

Folder::Folder(const std::string& path)
    : m_fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (!m_fd)
        m_error = errno;
}

bool Folder::split(const std::string& name, std::string& parent, std::string& leaf)
{
    // A name of one part, as most frames' are, is its own leaf, in the
    // folder itself: no path need be taken apart for it.
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
        parent.clear();
        leaf = name;
        return true;
    }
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
    auto sub = std::make_shared<FileHandle>(enterBeneath(m_fd.get(), parent.c_str()));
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
                forgetMade(dir, name.c_str(), made.get());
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
    if (file && ::fstat(file.get(), &now) != 0)
        return FileHandle();
    if (file && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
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
    if (!now)
        return false;
    if (now->st_dev == st.st_dev && now->st_ino == st.st_ino)
        return true;
    errno = ESTALE;
    return false;
}

std::string Folder::hiddenName()
{
    char name[32];
    hiddenName(name);
    return name;
}

bool Folder::isHiddenName(const std::string& name)
{
    return name.size() == 21 && name.front() == '.' && name.compare(17, 4, ".tmp") == 0 &&
           name.find_first_not_of("0123456789abcdef", 1) == 17;
}

void Folder::hiddenName(char (&name)[32]) noexcept
{
    // Random bits from the kernel; should it have none to give at once, a
    // sequence of this thread's, seeded by the clock and the thread, is as
    // good: a taken name is passed over anyway.
    unsigned long long bits = 0;
    if (!randomBits(bits)) {
        thread_local unsigned long long state =
            static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&state);
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        bits = state;
    }
    std::snprintf(name, sizeof name, ".%016llx.tmp", bits);
}

FileHandle Folder::enterBeneath(int dir, const char* relative) noexcept
{
    // The kernel resolves the path under RESOLVE_BENEATH, so a link on the
    // way is followed only while it stays below dir, and ".." never climbs
    // above it. Where the kernel has no openat2 (or a sandbox forbids it),
    // every folder on the way is entered one by one without following any
    // link.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; tried again a few times.
    long fd = -1;
    for (int i = 0; i < attempts; ++i) {
        fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            break;
    }
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return FileHandle(static_cast<int>(fd));

    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s", relative) >= static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return FileHandle();
    }
    FileHandle at;
    char* rest = nullptr;
    for (char* part = ::strtok_r(path, "/", &rest); part; part = ::strtok_r(nullptr, "/", &rest)) {
        FileHandle next(::openat(at ? at.get() : dir, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        at = std::move(next);
    }
    if (!at)
        return FileHandle(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    return at;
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

} // namespace Kiv
