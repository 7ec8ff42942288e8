#pragma once

// The descriptors this process holds open on a file, found through
// /proc/self/fd (or, where /proc is missing, by trying every descriptor
// number the process may have), for tests of what a started program
// inherits.

#include <string>
#include <vector>

namespace Qv3Test {

// Descriptors open on the file at path (compared by device and inode) that
// lack FD_CLOEXEC: a program started now would inherit them.
std::vector<int> inheritedDescriptorsOf(const std::string& path);

// Every descriptor open on the file at path.
std::vector<int> descriptorsOf(const std::string& path);

} // namespace Qv3Test
