#include "support/OpenFiles.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

namespace Qv3Test {

std::vector<int> descriptorsOf(const std::string& path)
{
    std::vector<int> found;
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0)
        return found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            found.push_back(fd);
    }
    return found;
}

std::vector<int> inheritedDescriptorsOf(const std::string& path)
{
    std::vector<int> inherited;
    for (int fd : descriptorsOf(path)) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            inherited.push_back(fd);
    }
    return inherited;
}

} // namespace Qv3Test
