#include "FileId.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Kiv {

namespace {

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
    if (fd != dir)
        ::close(fd);
    errno = error;
    if (!known)
        return false;
    id = FileId{};
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mode = st.st_mode;
    id.links = st.st_nlink;
    return true;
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
    return !hasBirth || !other.hasBirth ||
           (bornSeconds == other.bornSeconds && bornNanoseconds == other.bornNanoseconds);
}

bool FileId::isRegular() const noexcept
{
    return S_ISREG(mode);
}

} // namespace Kiv
