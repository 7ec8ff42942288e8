#include <seccomp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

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

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("QV3_TEST_WITHOUT_OPENAT2") && !takeAwayOpenat2()) {
        std::fprintf(stderr, "cannot take openat2 away\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
