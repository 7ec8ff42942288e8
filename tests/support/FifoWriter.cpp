#include "support/FifoWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace Qv3Test {

namespace {

// The scheduler's state of a process: 'S' while it sleeps (in open(), for
// the writer), 'Z' once it ended and was not reaped yet.
char stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

} // namespace

FifoWriter::FifoWriter(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("FifoWriter: cannot make " + path);
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("FifoWriter: no fork");
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(60);
        const int fd = ::open(path.c_str(), O_WRONLY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    // Asleep in open(): there is nothing else it could sleep in.
    for (int i = 0; i < 5000 && stateOf(m_pid) != 'S'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FifoWriter::~FifoWriter()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool FifoWriter::stillWaiting()
{
    for (int i = 0; i < 100; ++i) {
        if (m_pid <= 0 || ::waitpid(m_pid, nullptr, WNOHANG) != 0) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Qv3Test
