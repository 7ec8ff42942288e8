/*
 * Identifies a file by device and inode, read by statx either from an open descriptor or from a
 * name in a folder without following a final link. Two identities match when device and inode
 * agree and, if both recorded a birth time, the birth times agree too, so a later file that reuses
 * the inode number is told apart.
 */
#include "FileId.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Kiv {

namespace {

bool fromStatx(int dir, const char* name, int flags, FileId& id) noexcept
{
    struct statx st;
    if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    // The birth time is only requested: where a file system keeps none, stx_mask lacks STATX_BTIME
    // and both birth fields stay 0.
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
