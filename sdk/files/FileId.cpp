#include "FileId.h"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Kiv {

namespace {

// The handle of the file at name in dir (of dir itself with AT_EMPTY_PATH),
// where no birth time tells a file from a later one with its inode number;
// none where the file system gives out no handles.
void takeHandle(int dir, const char* name, int flags, FileId& id) noexcept
{
    const int error = errno;
    alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
    file_handle* const handle = reinterpret_cast<file_handle*>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    // Without AT_SYMLINK_FOLLOW, a link is a file of its own, as for statx.
    id.hasHandle = ::name_to_handle_at(dir, name, handle, &mount, flags & AT_EMPTY_PATH) == 0 &&
                   handle->handle_bytes <= MAX_HANDLE_SZ;
    if (id.hasHandle) {
        unsigned long long hash = 14695981039346656037ULL;
        const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ULL; };
        for (unsigned shift = 0; shift < 32; shift += 8)
            mix(static_cast<unsigned char>(static_cast<unsigned>(handle->handle_type) >> shift));
        const unsigned char* const bytes = buffer + offsetof(file_handle, f_handle);
        for (unsigned i = 0; i < handle->handle_bytes; ++i)
            mix(bytes[i]);
        id.handle = hash;
    }
    errno = error;
}

// The identity by the older calls, where statx keeps failing: an open of
// the name that opens nothing (O_PATH) and its status. No birth time then.
bool fromStat(int dir, const char* name, int flags, FileId& id) noexcept
{
    const int error = errno;
    int fd = dir;
    if (!(flags & AT_EMPTY_PATH)) {
        fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            errno = error;
            return false;
        }
    }
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (known) {
        id = FileId{};
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.mode = st.st_mode;
        id.links = st.st_nlink;
        takeHandle(fd, "", AT_EMPTY_PATH, id);
    }
    if (fd != dir)
        ::close(fd);
    errno = error;
    return known;
}

// A look that fails for a passing reason (an I/O fault, a network file
// system's server busy) is taken once more, by the older calls: a file that
// cannot be known is not another file, and an operation must not fail, or
// leave a file, for one such fault.
bool fromStatx(int dir, const char* name, int flags, FileId& id) noexcept
{
    struct statx st;
    if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return errno != EIO && errno != EAGAIN && errno != ETIMEDOUT ? false : fromStat(dir, name, flags, id);
    id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    id.hasBirth = (st.stx_mask & STATX_BTIME) != 0;
    id.bornSeconds = id.hasBirth ? st.stx_btime.tv_sec : 0;
    id.bornNanoseconds = id.hasBirth ? st.stx_btime.tv_nsec : 0;
    id.mode = st.stx_mode;
    id.links = st.stx_nlink;
    id.hasHandle = false;
    if (!id.hasBirth)
        takeHandle(dir, name, flags, id);
    return true;
}

} // namespace

bool FileId::of(int fd, FileId& id) noexcept
{
    return fromStatx(fd, "", AT_EMPTY_PATH, id);
}

bool FileId::at(int dir, const char* name, FileId& id) noexcept
{
    return fromStatx(dir, name, AT_SYMLINK_NOFOLLOW, id);
}

bool FileId::is(const FileId& other) const noexcept
{
    if (dev != other.dev || ino != other.ino)
        return false;
    if (hasBirth && other.hasBirth)
        return bornSeconds == other.bornSeconds && bornNanoseconds == other.bornNanoseconds;
    return !hasHandle || !other.hasHandle || handle == other.handle;
}

bool FileId::isRegular() const noexcept
{
    return S_ISREG(mode);
}

} // namespace Kiv
