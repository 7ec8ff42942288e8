#pragma once

#include <string>

#include "IoBaseDevice.h"

namespace Kiv {

// Julian day number of a time given in whole seconds since the Unix epoch
// (0 gives 2440587.5).
double julianDayFromUnixTime(long long seconds);

// Byte device over a file: reads and writes at a position of its own,
// seeking, size and memory mapping of file ranges. Nothing is buffered: a
// write returns once the file has its bytes, or throws. Files are opened
// close-on-exec, and only regular files: a FIFO or a device at the name is
// refused without waiting for it.
class IoFileDevice : public IoBaseDevice
{
public:
    class Impl;

    IoFileDevice();
    explicit IoFileDevice(const std::wstring& name);
    explicit IoFileDevice(const std::string& nameUtf8);
    ~IoFileDevice() override;

    void setFileName(const std::wstring& name);
    void setFileName(const std::string& nameUtf8);
    std::wstring fileName() const;
    std::string fileNameUtf8() const;

    // Reads up to count bytes at offset of the descriptor fd with pread,
    // which leaves the descriptor's offset (shared with forked processes)
    // alone; fewer only at the end of the file. std::system_error when the
    // read fails.
    static unsigned long readAt(int fd, long long offset, void* dst, unsigned long count);

    // Julian day of the open file's status-change time.
    double fileCreationTime() const;
    // Nothing to do (writes are not buffered); kept for callers that flush.
    void flush();
    int handle() const;
    // Cuts or extends the file to `length` bytes (ftruncate); needs a
    // writable mode. std::system_error when it fails.
    void resize(long long length);
    // Gives the file blocks for the range on disk (posix_fallocate, which
    // writes them where the file system cannot reserve them), so that a
    // write through a mapping of the range cannot fault for want of room.
    // Needs a writable mode; std::system_error (ENOSPC, EFBIG) when the room
    // is not there.
    void allocate(long long offset, long long length);

    bool atEnd() const override;
    void close() override;
    bool open(OpenMode mode) override;
    // Opens the device on the descriptor fd, which the caller opened in a
    // matching mode (no truncation is done here); the device owns fd from
    // then on, also when this fails and returns false. For files that must
    // be opened otherwise than by their name: exclusively, or inside a
    // folder without following links.
    bool adopt(int fd, OpenMode mode);
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    long long size() override;
    unsigned long readData(void* dst, unsigned long count) override;
    unsigned long writeData(const void* src, unsigned long count) override;
    // Returns null when the range does not lie inside the file or mmap fails;
    // callers then read the bytes instead.
    void* map(long long offset, unsigned long length) override;
    void unmap(void* address) override;

private:
    Impl* impl() const;
};

} // namespace Kiv
