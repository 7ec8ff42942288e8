#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/ReusingFileSystem.h"

namespace {

// QV3_TEST_WITHOUT_OPENAT2 set: openat2 fails with ENOSYS, as on kernels
// older than 5.6 and in sandboxes that forbid it, so that the tests run the
// way folders are opened there. The filter holds for the whole process and
// every child it starts.
bool takeAwayOpenat2()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const bool done = filter && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0 &&
                      seccomp_load(filter) == 0;
    seccomp_release(filter);
    return done;
}

// QV3_TEST_WITHOUT_PROC set: an empty file system over /proc, in a mount
// namespace of the process's own, as in containers and chroots without
// /proc. False where the process may not make one.
bool hideProc()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", MS_RDONLY, "size=4k") == 0;
}

// ctest counts a program that ends with this code as skipped.
constexpr int skipped = 77;

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("QV3_TEST_WITHOUT_OPENAT2") && !takeAwayOpenat2()) {
        std::fprintf(stderr, "cannot take openat2 away\n");
        return 1;
    }
    const bool withoutProc = std::getenv("QV3_TEST_WITHOUT_PROC");
    if (withoutProc && !hideProc()) {
        std::fprintf(stderr, "cannot hide /proc here: skipped\n");
        return skipped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The leak checker reads /proc at exit: it is not run without it.
    if (withoutProc) {
        Qv3Test::ReusingFileSystem::release();
        std::_Exit(result);
    }
    return result;
}
