#include "support/NoFolderCalls.h"

#include <seccomp.h>

#include <cerrno>

namespace Qv3Test {

bool refuseCallsThroughNoFolder()
{
    struct FolderArgument
    {
        int call;
        unsigned index;
    };
    const FolderArgument folders[] = {
        {SCMP_SYS(openat), 0},    {SCMP_SYS(openat2), 0},  {SCMP_SYS(newfstatat), 0}, {SCMP_SYS(statx), 0},
        {SCMP_SYS(unlinkat), 0},  {SCMP_SYS(renameat), 0}, {SCMP_SYS(renameat), 2},   {SCMP_SYS(renameat2), 0},
        {SCMP_SYS(renameat2), 2}, {SCMP_SYS(linkat), 0},   {SCMP_SYS(linkat), 2},     {SCMP_SYS(mkdirat), 0},
        {SCMP_SYS(mknodat), 0},   {SCMP_SYS(symlinkat), 1}, {SCMP_SYS(readlinkat), 0}, {SCMP_SYS(fchownat), 0},
        {SCMP_SYS(fchmodat), 0},  {SCMP_SYS(faccessat), 0}, {SCMP_SYS(faccessat2), 0}, {SCMP_SYS(utimensat), 0},
    };
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    bool done = filter != nullptr;
    // A descriptor is an int: only the low 32 bits of the argument count.
    // A call this machine does not have (a negative number) needs no rule.
    for (const FolderArgument& f : folders) {
        if (!done || f.call < 0)
            continue;
        done = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EBADF), f.call, 1,
                                SCMP_CMP(f.index, SCMP_CMP_MASKED_EQ, 0xffffffffu, 0xffffffffu)) == 0;
    }
    done = done && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return done;
}

} // namespace Qv3Test
