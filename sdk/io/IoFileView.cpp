/*
 * Reads a file through a descriptor borrowed from an IoFileDevice, keeping its own position and
 * end flag in Impl. Each read goes through IoFileDevice::readAt (pread), so the device's offset
 * and other views are untouched. open(ReadOnly) must come first; until then requireOpen throws
 * std::logic_error.
 */
#include "IoFileView.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "IoFileDevice.h"

namespace Kiv {

class IoFileView::Impl : public IoBaseDevice::Impl
{
public:
    // The descriptor is borrowed: nothing here closes it, and the file device must outlive the
    // view.
    explicit Impl(int fd) : fd(fd) {}

    bool open(OpenMode newMode) override
    {
        // A second open throws rather than resetting position and end flag.
        if (mode != NotOpen)
            throw std::logic_error("already open");
        if (newMode != ReadOnly)
            return false;
        mode = newMode;
        position = 0;
        endFlag = false;
        return true;
    }

    void requireOpen() const
    {
        if (mode == NotOpen)
            throw std::logic_error("device is not open");
    }

    const int fd;
    long long position = 0;
    bool endFlag = false;
};

IoFileView::IoFileView(const IoFileDevice& file) : IoBaseDevice(std::make_unique<Impl>(file.handle())) {}

IoFileView::~IoFileView() = default;

IoFileView::Impl* IoFileView::impl() const
{
    return static_cast<Impl*>(baseImpl());
}

bool IoFileView::open(OpenMode mode)
{
    return impl()->open(mode);
}

bool IoFileView::atEnd() const
{
    impl()->requireOpen();
    return impl()->endFlag;
}

long long IoFileView::pos() const
{
    impl()->requireOpen();
    return impl()->position;
}

void IoFileView::seek(long long offset, Origin origin)
{
    Impl* d = impl();
    d->requireOpen();
    d->endFlag = false;
    long long base = 0;
    switch (origin) {
    case Begin: base = 0; break;
    case Current: base = d->position; break;
    // The size is taken with fstat on each call, so growth of the file since open is seen.
    case End: base = size(); break;
    default: throw std::invalid_argument("origin is incorrect");
    }
    long long target = 0;
    // Overflow or a negative target throws, e.g. position 10, Current, offset -15 gives -5; a
    // target past the end is kept.
    if (!Checked::add(base, offset, target) || target < 0)
        throw std::invalid_argument("pos points before origin");
    d->position = target;
}

long long IoFileView::size()
{
    impl()->requireOpen();
    struct stat st {};
    if (::fstat(impl()->fd, &st) != 0)
        throw std::system_error(errno, std::generic_category());
    return static_cast<long long>(st.st_size);
}

unsigned long IoFileView::readData(void* dst, unsigned long count)
{
    Impl* d = impl();
    if (d->mode == NotOpen)
        throw std::logic_error("device is not open for read");
    const unsigned long done = IoFileDevice::readAt(d->fd, d->position, dst, count);
    d->position += static_cast<long long>(done);
    // For a 100-byte file at position 90, count 20 reads 10, leaving position 100 and endFlag
    // true.
    d->endFlag = done < count;
    return done;
}

unsigned long IoFileView::writeData(const void*, unsigned long)
{
    throw std::logic_error("device is not open for write");
}

void* IoFileView::map(long long, unsigned long)
{
    impl()->requireOpen();
    return nullptr;
}

void IoFileView::unmap(void*)
{
    throw std::logic_error("invalid address");
}

} // namespace Kiv
