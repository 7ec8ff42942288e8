#include "FileHandle.h"

#include <unistd.h>

namespace Kiv {

FileHandle::~FileHandle()
{
    close();
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

int FileHandle::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool FileHandle::close()
{
    if (m_fd < 0)
        return true;
    // Linux releases the descriptor even when close fails: never retried.
    return ::close(release()) == 0;
}

} // namespace Kiv
