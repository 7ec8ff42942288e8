#pragma once

#include <sys/types.h>

namespace Kiv {

// What tells one file from every other: its device and inode, and its birth
// time where the file system keeps one. A device and inode number alone
// name a file only while someone holds it: once its last name and handle
// are gone, the number goes to the next file made (ext4 hands it out at
// once), so a file saved over twice the usual way, a temporary renamed over
// the name, can stand there with the number examined. A newer file is born
// later, so where the birth time is kept, no later file shares the
// identity. Where it is not, the file's handle as the kernel gives it out
// (name_to_handle_at, what a file server names a file by) stands in: it
// holds the inode's generation, which changes each time the number is
// handed out again (ext4, XFS, tmpfs, NFS and others). Where neither is
// had, an identity is sound only while a handle on the file is held; the
// operations hold one from examination to act, for as many files as they
// may.
//
// Nothing here allocates: an undo uses it.
struct FileId
{
    dev_t dev = 0;
    ino_t ino = 0;
    long long bornSeconds = 0;
    unsigned bornNanoseconds = 0;
    bool hasBirth = false;
    // Where no birth time is kept: a digest of the kernel's handle of the
    // file (FNV-1a of its type and bytes), and whether there was one.
    unsigned long long handle = 0;
    bool hasHandle = false;
    mode_t mode = 0;
    nlink_t links = 0;

    // The file open as fd; false (errno set) when it cannot be examined.
    static bool of(int fd, FileId& id) noexcept;
    // What stands at name in the folder dir, taken as it is (a link is a
    // file of its own); false (errno set, ENOENT when nothing does).
    static bool at(int dir, const char* name, FileId& id) noexcept;

    // The same file: device and inode, and birth time where both have one,
    // else the handle where both have one.
    bool is(const FileId& other) const noexcept;
    bool isRegular() const noexcept;
};

} // namespace Kiv
