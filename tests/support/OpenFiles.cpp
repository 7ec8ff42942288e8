/*
 * Finds the descriptors open on a file by comparing device and inode, and starves the process of
 * descriptors. DescriptorShortage's thread holds every free descriptor, and in its timed form
 * keeps taking any that come free until the moment ends. NoNewDescriptors' thread drops the soft
 * limit to 0 instead. Both constructors spin until their thread has acted, and both destructors
 * join, so they block until a timed moment is over.
 */
#include "support/OpenFiles.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Qv3Test {

std::vector<int> descriptorsOf(const std::string& path)
{
    std::vector<int> found;
    struct stat target {};
    // stat follows a symbolic link, and a path that cannot be stat'ed gives an empty result.
    if (::stat(path.c_str(), &target) != 0)
        return found;
    const auto check = [&](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            found.push_back(fd);
    };
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc/self/fd", ec);
    if (ec) {
        // Without /proc, every number below the soft limit is tried, and fstat fails on numbers
        // that are not open. If getrlimit fails, the limit stays zero and nothing is tried.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd)
            check(static_cast<int>(fd));
        return found;
    }
    for (const auto& entry : entries) {
        // Entries whose names are not numbers make stoi throw and are skipped.
        try {
            check(std::stoi(entry.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    return found;
}

std::vector<int> inheritedDescriptorsOf(const std::string& path)
{
    std::vector<int> inherited;
    for (int fd : descriptorsOf(path)) {
        const int flags = ::fcntl(fd, F_GETFD);
        // F_GETFD fails on a descriptor closed since it was listed, and such a descriptor is left
        // out.
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            inherited.push_back(fd);
    }
    return inherited;
}

bool limitOpenFiles(unsigned count)
{
    // The soft and the hard limit are both set to count, so an unprivileged process cannot raise
    // them again afterwards.
    const rlimit limit{count, count};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The shortage's own opens and closes go to the kernel directly, past the
// test hooks on open and close: its thread outlives the hook of the test
// that made the shortage, and must neither call it nor be failed by it.
std::vector<int> spendAllDescriptors()
{
    std::vector<int> spent;
    // Each open takes the lowest free number, so the loop runs until an open fails, normally at
    // the limit, with every free slot below it held.
    for (long fd; (fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        spent.push_back(static_cast<int>(fd));
    return spent;
}

DescriptorShortage::DescriptorShortage(std::chrono::milliseconds moment)
{
    m_thread = std::thread([this, moment] {
        // The end is fixed before spending, so the moment counts from the thread's start. The
        // destructor only joins here, so it waits out the moment.
        const auto end = std::chrono::steady_clock::now() + moment;
        std::vector<int> spent = spendAllDescriptors();
        m_spent = true;
        while (std::chrono::steady_clock::now() < end) {
            const std::vector<int> more = spendAllDescriptors();
            spent.insert(spent.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        for (int fd : spent)
            ::syscall(SYS_close, fd);
    });
    while (!m_spent)
        std::this_thread::yield();
}

NoNewDescriptors::NoNewDescriptors(std::chrono::milliseconds moment)
{
    // The thread is running before the limit drops: starting one may need a
    // descriptor (a sanitizer's check of the thread's start does).
    m_thread = std::thread([this, moment] {
        rlimit was{};
        if (::getrlimit(RLIMIT_NOFILE, &was) == 0) {
            rlimit none = was;
            none.rlim_cur = 0;
            if (::setrlimit(RLIMIT_NOFILE, &none) == 0) {
                m_lowered = true;
                std::this_thread::sleep_for(moment);
                ::setrlimit(RLIMIT_NOFILE, &was);
            }
        }
        // Also set when getrlimit or setrlimit failed, so the constructor never waits forever; in
        // that case no shortage takes place.
        m_lowered = true;
    });
    while (!m_lowered)
        std::this_thread::yield();
}

NoNewDescriptors::~NoNewDescriptors()
{
    if (m_thread.joinable())
        m_thread.join();
}

DescriptorShortage::DescriptorShortage()
{
    m_thread = std::thread([this] {
        const std::vector<int> spent = spendAllDescriptors();
        m_spent = true;
        while (!m_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int fd : spent)
            ::syscall(SYS_close, fd);
    });
    while (!m_spent)
        std::this_thread::yield();
}

DescriptorShortage::~DescriptorShortage()
{
    m_ended = true;
    m_thread.join();
}

} // namespace Qv3Test
