#pragma once

namespace Kiv {

// A file descriptor of the system, closed when the handle goes. Moving hands
// it over; -1 holds none.
class FileHandle
{
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : m_fd(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor; false (errno set) when close reports a failure,
    // as a file system that writes late may.
    bool close();

private:
    int m_fd = -1;
};

} // namespace Kiv
