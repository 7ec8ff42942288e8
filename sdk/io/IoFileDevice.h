#pragma once

#include <string>

#include "IoBaseDevice.h"

namespace Kiv {

// Julian day number of a time given in whole seconds since the Unix epoch
// (0 gives 2440587.5).
double julianDayFromUnixTime(long long seconds);

// Byte device over a file: buffered stdio streams, seeking, size and memory
// mapping of file ranges.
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

    // Julian day of the open file's status-change time.
    double fileCreationTime() const;
    void flush();
    int handle() const;

    bool atEnd() const override;
    void close() override;
    bool open(OpenMode mode) override;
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
