#pragma once

#include <string>

#include <sys/resource.h>

namespace Qv3Test {

// Limits the size of the files this process writes, as a disk that fills up,
// while it lives. SIGXFSZ is ignored meanwhile, so a write past the limit
// fails with EFBIG instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int);
};

// For a child process only (it leaves the process in a mount namespace of
// its own): mounts an empty file system of `bytes` bytes over the folder
// `dir`, a disk that is full once they are used. False when this machine
// does not let the process make one (no namespaces, no tmpfs).
bool mountTinyFileSystem(const std::string& dir, unsigned long bytes);

} // namespace Qv3Test
