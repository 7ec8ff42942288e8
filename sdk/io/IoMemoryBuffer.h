#pragma once

#include "DefaultInitAllocator.h"
#include "IoBaseDevice.h"

namespace Kiv {

// Byte device over a growable byte vector that it owns.
class IoMemoryBuffer : public IoBaseDevice
{
public:
    class Impl;

    IoMemoryBuffer();
    IoMemoryBuffer(unsigned long size, const void* data);
    explicit IoMemoryBuffer(const ByteVector& content);
    explicit IoMemoryBuffer(ByteVector&& content);
    ~IoMemoryBuffer() override;

    // Resizes the content to size bytes and, when data is not null, copies
    // size bytes from data to its start. data may point into the content.
    void setData(unsigned long size, const void* data);
    void setData(const ByteVector& content);
    void setData(ByteVector&& content);

    char* data();
    const char* data() const;
    long long size() override;

    bool atEnd() const override;
    bool open(OpenMode mode) override;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    unsigned long readData(void* dst, unsigned long count) override;
    unsigned long writeData(const void* src, unsigned long count) override;
    void* map(long long offset, unsigned long length) override;
    void unmap(void* address) override;

private:
    Impl* impl() const;
};

} // namespace Kiv
