#pragma once

// Another user, for files and folders shared with them. The tests run as
// root, and give up root in a child for the work of an ordinary user.

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

namespace Qv3Test {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
inline const char* const notOrdinary = "cannot become an ordinary user";

inline bool becomeNobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(nogroup) == 0 && ::setuid(nobody) == 0;
}

// Every file and folder below (and at) root handed to nobody.
inline bool giveToNobody(const std::filesystem::path& root)
{
    if (::lchown(root.c_str(), nobody, nogroup) != 0)
        return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), nobody, nogroup) != 0)
            return false;
    return true;
}

} // namespace Qv3Test
