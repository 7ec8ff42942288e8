#pragma once

#include <cstdint>

namespace Kiv {

// Abstract byte device: a file, a memory buffer, anything that can be read,
// written, sought and mapped by byte ranges.
class IoDevice
{
public:
    // Open-mode bit set. The byte devices accept exactly ReadOnly, WriteOnly,
    // Append, ReadWrite, ReadWriteTruncate and ReadAppend. KeepOpen is only
    // ever set through IoBaseDevice::setOpenMode and makes the destructor
    // leave the device open.
    enum OpenMode : std::uint32_t {
        NotOpen = 0,
        ReadOnly = 0x1,
        WriteOnly = 0x2,  // truncates
        Append = 0x4,
        Update = 0x100,
        ReadWrite = 0x101,
        ReadWriteTruncate = 0x102,
        ReadAppend = 0x104,
        KeepOpen = 0x1000,
    };

    // Values equal SEEK_SET, SEEK_CUR and SEEK_END.
    enum Origin : int { Begin = 0, Current = 1, End = 2 };

    virtual ~IoDevice() = default;
    virtual OpenMode openMode() const = 0;
    virtual bool atEnd() const = 0;
    virtual void close() = 0;
    virtual bool open(OpenMode mode) = 0;
    virtual long long pos() const = 0;
    virtual void seek(long long offset, Origin origin) = 0;
    virtual long long size() = 0;
    virtual unsigned long readData(void* dst, unsigned long count) = 0;
    virtual unsigned long writeData(const void* src, unsigned long count) = 0;
    virtual void* map(long long offset, unsigned long length) = 0;
    virtual void unmap(void* address) = 0;
};

constexpr IoDevice::OpenMode operator|(IoDevice::OpenMode a, IoDevice::OpenMode b)
{
    return static_cast<IoDevice::OpenMode>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr IoDevice::OpenMode operator&(IoDevice::OpenMode a, IoDevice::OpenMode b)
{
    return static_cast<IoDevice::OpenMode>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

} // namespace Kiv
