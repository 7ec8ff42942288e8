#pragma once

#include "IoBaseDevice.h"

namespace Kiv {

class IoFileDevice;

// Read-only byte device over a file that an IoFileDevice holds open. It
// reads at a position of its own (pread on the file device's descriptor),
// so several threads, each with a view of its own, read the one open file
// at once, and none of them looks the file's name up again: by then the
// name may lead to another file (saved over by rename, or relative to a
// working directory that changed). The file device must stay open while its
// views are used; closing a view leaves the file open.
class IoFileView : public IoBaseDevice
{
public:
    class Impl;

    // std::logic_error "device is not open" when the file device is not.
    explicit IoFileView(const IoFileDevice& file);
    ~IoFileView() override;

    // Only ReadOnly opens.
    bool open(OpenMode mode) override;
    bool atEnd() const override;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    long long size() override;
    unsigned long readData(void* dst, unsigned long count) override;
    // std::logic_error "device is not open for write".
    unsigned long writeData(const void* src, unsigned long count) override;
    // Null: a view reads, it does not map.
    void* map(long long offset, unsigned long length) override;
    // std::logic_error "invalid address".
    void unmap(void* address) override;

private:
    Impl* impl() const;
};

} // namespace Kiv
