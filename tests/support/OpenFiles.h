#pragma once

// The descriptors this process holds open on a file, found through
// /proc/self/fd (or, where /proc is missing, by trying every descriptor
// number the process may have), for tests of what a started program
// inherits; and descriptors spent, for tests of a process that has none
// left.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace Qv3Test {

// Descriptors open on the file at path (compared by device and inode) that
// lack FD_CLOEXEC: a program started now would inherit them.
std::vector<int> inheritedDescriptorsOf(const std::string& path);

// Every descriptor open on the file at path.
std::vector<int> descriptorsOf(const std::string& path);

// Limits the descriptors this process may hold to count (for a child).
bool limitOpenFiles(unsigned count);

// Opens /dev/null until no descriptor is left; the descriptors spent.
std::vector<int> spendAllDescriptors();

// Another thread of the process that takes every free descriptor for a
// moment, as a busy program's threads may: none is left when the
// constructor returns, any that comes free meanwhile is taken too, and all
// come free again once `moment` has passed, or, made without one, only
// when the object goes. Meant for a child whose
// descriptors are limited to a few hundred.
class DescriptorShortage
{
public:
    explicit DescriptorShortage(std::chrono::milliseconds moment);
    DescriptorShortage();
    ~DescriptorShortage();
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    std::atomic<bool> m_spent{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// For a moment no descriptor can be opened at all, whatever comes free:
// the process's limit on descriptors is set below every descriptor number
// (its ceiling left as it is) and put back by another thread once `moment`
// has passed. Only waiting helps then.
class NoNewDescriptors
{
public:
    explicit NoNewDescriptors(std::chrono::milliseconds moment);
    ~NoNewDescriptors();
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

private:
    std::atomic<bool> m_lowered{false};
    std::thread m_thread;
};

} // namespace Qv3Test
