#pragma once

// A file system that hands the inode number of a file just freed to the
// next file made, as ext4 does: there, a file saved over twice by another
// program may carry the number of the file an operation examined at that
// name, so that where no birth time is kept device and inode alone cannot
// tell the two apart. The root file system of a test machine may not do so
// at once (it spreads new files over its inode tables), so the tests that
// show what a hold on an examined file is for run on one of their own.

#include <filesystem>
#include <string>

namespace Qv3Test {

// A small ext4 made from an image file in a temporary folder and mounted
// through a loop device, once per test process at its first use, and
// unmounted and removed when the process ends. The process first moves
// into a mount namespace of its own where it may, so that a test killed on
// its way leaves no mount behind (where it may not, one with threads, the
// mount is made where the process stands).
class ReusingFileSystem
{
public:
    // The folder the file system is mounted at, made, mounted and checked at
    // the first call; empty where it cannot be had: not root, no mkfs.ext4,
    // no loop device, a mount refused, or a file system that does not hand
    // a freed number out again at once after all.
    static const std::filesystem::path& root();
    // Why root() is empty ("" when it is not): for a test's skip.
    static const std::string& missing();
    // Unmounts and removes it now, where a process ends without running
    // its destructors (std::_Exit); root() is empty from then on.
    static void release();
};

} // namespace Qv3Test
