#pragma once

namespace Qv3Test {

// From now on, every call that acts relative to a folder's descriptor
// (openat, fstatat, renameat, linkat, unlinkat and the like) fails at once
// with EBADF when it is given -1 for a folder, as a folder that failed to
// open leaves it. The kernel finds room for a new descriptor before it
// looks at the folder, so without this an openat through no folder, made
// with no descriptor left, fails with EMFILE as if all were well. For the
// rest of the process and every child it starts: call it in a child.
// False when the filter cannot be put in place.
bool refuseCallsThroughNoFolder();

} // namespace Qv3Test
