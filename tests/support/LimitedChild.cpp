/*
 * Forks a child that runs test work under a memory and time limit and sends back its text result
 * over a pipe. The parent reads until the child closes its end, then reaps the child. It replaces
 * the result with a description when the child was killed or exited non-zero. errorText turns a
 * thrown exception into text, so the work can return it as its result.
 */
#include "support/LimitedChild.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace Qv3Test {

namespace {

// The size of this process's address space (VmSize); 0 without /proc.
std::size_t addressSpaceBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            // The field is in kilobytes, e.g. "VmSize: 2048 kB" gives 2097152 bytes.
            return kilobytes * 1024;
        }
        // Skips the rest of a line whose key did not match.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A failed or zero write stops the loop, and the parent then sees a short result.
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string inLimitedChild(const std::function<std::string()>& work, std::size_t megabytes, unsigned seconds)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("inLimitedChild: no pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("inLimitedChild: no fork");
    if (pid == 0) {
        ::close(fds[0]);
        // Without /proc the size is unknown, and the space is not limited.
        if (const std::size_t inherited = addressSpaceBytes()) {
            // The soft limit is what the child already maps plus the allowance, e.g. 100 MB
            // inherited plus the default 256 gives 356 MB. The hard limit stays unlimited.
            const rlimit limit{inherited + megabytes * 1024 * 1024, RLIM_INFINITY};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::alarm(seconds);
        std::string result;
        try {
            result = work();
        } catch (const std::exception& e) {
            result = std::string("exception left the work: ") + e.what();
        }
        writeAll(fds[1], result);
        ::close(fds[1]);
        // No destructors, no test framework teardown: the parent owns those.
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    // The parent reads to EOF before waitpid, so a child with a large result does not block on a
    // full pipe while the parent waits for it.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "child killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child exited with status " + std::to_string(WEXITSTATUS(status));
    return result;
}

std::string errorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace Qv3Test
