#include "IoFileDevice.h"

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Checked.h"
#include "files/FileHandle.h"
#include "files/Folder.h"
#include "files/RetryInterrupted.h"
#include "StringConversions.h"

namespace Kiv {

namespace {

[[noreturn]] void throwErrno()
{
    throw std::system_error(errno, std::generic_category());
}

// The open(2) flags of each mode, as fopen gives them ("r", "w", "a", "r+",
// "w+", "a+"). O_CLOEXEC: a program the caller starts does not inherit the
// files the SDK holds open.
int openFlags(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::ReadOnly: return O_RDONLY;
    case IoDevice::WriteOnly: return O_WRONLY | O_CREAT | O_TRUNC;
    case IoDevice::Append: return O_WRONLY | O_CREAT | O_APPEND;
    case IoDevice::ReadWrite: return O_RDWR;
    case IoDevice::ReadWriteTruncate: return O_RDWR | O_CREAT | O_TRUNC;
    case IoDevice::ReadAppend: return O_RDWR | O_CREAT | O_APPEND;
    default: return -1;
    }
}

} // namespace

double julianDayFromUnixTime(long long seconds)
{
    return static_cast<double>(seconds) / 86400.0 + 2440587.5;
}

unsigned long IoFileDevice::readAt(int fd, long long offset, void* dst, unsigned long count)
{
    unsigned long done = 0;
    while (done < count) {
        const ssize_t n = retryInterrupted(
            [&] { return ::pread(fd, static_cast<char*>(dst) + done, count - done, static_cast<off_t>(offset)); });
        if (n < 0)
            throwErrno();
        if (n == 0)
            break;
        done += static_cast<unsigned long>(n);
        offset += n;
    }
    return done;
}

// The device's position is its own: reads and writes go straight to the
// descriptor at that position (pread, pwrite), never through the
// descriptor's offset, which every process forked while the file is open
// shares. A reader opened before a fork reads right in the parent and the
// children alike.
//
// Nothing is buffered. A write returns once the file has its bytes, and a
// failure is reported by the write that failed: no later call, and no
// close, can find that bytes reported written earlier never reached the
// file.
class IoFileDevice::Impl : public IoBaseDevice::Impl
{
public:
    ~Impl() override
    {
        for (auto& [address, record] : mappings)
            ::munmap(address - record.first, record.second);
        // A device marked KeepOpen is deliberately left open.
        if (fd >= 0 && !(mode & KeepOpen))
            ::close(fd);
    }

    bool open(OpenMode newMode) override
    {
        if (fd >= 0 || mode != NotOpen)
            throw std::logic_error("already open");
        const int flags = openFlags(newMode);
        if (flags < 0)
            return false;
        // Only a regular file, looked at before it is opened: a FIFO or a
        // device at the name is refused without being opened (opening a
        // FIFO wakes its writer; opening a serial port resets the board
        // behind it), and nothing is truncated before it is refused.
        const std::string path = StringConversions::wstring_to_utf8(name);
        struct stat st {};
        FileHandle file = Folder::openRegularAt(AT_FDCWD, path, flags & ~O_TRUNC, true, st);
        if (file && (flags & O_TRUNC) && st.st_size != 0 && ::ftruncate(file.get(), 0) != 0)
            return false;
        const int f = file.release();
        return start(f, newMode);
    }

    bool adopt(int descriptor, OpenMode newMode)
    {
        if (fd >= 0 || mode != NotOpen) {
            ::close(descriptor);
            throw std::logic_error("already open");
        }
        if (openFlags(newMode) < 0) {
            ::close(descriptor);
            return false;
        }
        return start(descriptor, newMode);
    }

    bool start(int f, OpenMode newMode)
    {
        if (f < 0)
            return false;
        fd = f;
        position = 0;
        endFlag = false;
        // A write-only append device starts at the end, a read-append one at
        // the start (where its reads begin).
        if (newMode == Append) {
            struct stat st {};
            if (::fstat(fd, &st) == 0)
                position = static_cast<long long>(st.st_size);
        }
        mode = newMode;
        return true;
    }

    void close() override
    {
        const int f = fd;
        fd = -1;
        mode = NotOpen;
        // Closed whatever close(2) answers (after EINTR the descriptor is
        // gone too); its failure is reported.
        if (f >= 0 && ::close(f) != 0 && errno != EINTR)
            throwErrno();
    }

    void requireOpen() const
    {
        if (fd < 0)
            throw std::logic_error("device is not open");
    }

    std::wstring name;
    int fd = -1;
    std::map<char*, std::pair<int, unsigned long>> mappings;
    long long position = 0;
    // A read ran into the end of the file; a seek clears it.
    bool endFlag = false;
};

IoFileDevice::IoFileDevice() : IoBaseDevice(std::make_unique<Impl>()) {}

IoFileDevice::IoFileDevice(const std::wstring& name) : IoFileDevice()
{
    impl()->name = name;
}

IoFileDevice::IoFileDevice(const std::string& nameUtf8) : IoFileDevice()
{
    impl()->name = StringConversions::utf8_to_wstring(nameUtf8);
}

IoFileDevice::~IoFileDevice() = default;

IoFileDevice::Impl* IoFileDevice::impl() const
{
    return static_cast<Impl*>(baseImpl());
}

void IoFileDevice::setFileName(const std::wstring& name)
{
    impl()->name = name;
}

void IoFileDevice::setFileName(const std::string& nameUtf8)
{
    impl()->name = StringConversions::utf8_to_wstring(nameUtf8);
}

std::wstring IoFileDevice::fileName() const
{
    return impl()->name;
}

std::string IoFileDevice::fileNameUtf8() const
{
    return StringConversions::wstring_to_utf8(impl()->name);
}

double IoFileDevice::fileCreationTime() const
{
    struct stat st {};
    if (::fstat(handle(), &st) != 0)
        throwErrno();
    return julianDayFromUnixTime(static_cast<long long>(st.st_ctim.tv_sec));
}

void IoFileDevice::flush()
{
    // Nothing is buffered: every write has reached the file when it returns.
    impl()->requireOpen();
}

void IoFileDevice::resize(long long length)
{
    Impl* d = impl();
    d->requireOpen();
    if ((d->mode & 0x106) == 0)
        throw std::logic_error("device is not open for write");
    if (retryInterrupted([&] { return ::ftruncate(d->fd, static_cast<off_t>(length)); }) != 0)
        throwErrno();
}

void IoFileDevice::allocate(long long offset, long long length)
{
    Impl* d = impl();
    d->requireOpen();
    if ((d->mode & 0x106) == 0)
        throw std::logic_error("device is not open for write");
    if (length <= 0)
        return;
    int rc = EINTR;
    for (int tries = 0; rc == EINTR && tries < interruptedTries; ++tries)
        rc = ::posix_fallocate(d->fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (rc != 0)
        throw std::system_error(rc, std::generic_category());
}

int IoFileDevice::handle() const
{
    impl()->requireOpen();
    return impl()->fd;
}

bool IoFileDevice::atEnd() const
{
    impl()->requireOpen();
    return impl()->endFlag;
}

void IoFileDevice::close()
{
    impl()->close();
}

bool IoFileDevice::open(OpenMode mode)
{
    return impl()->open(mode);
}

bool IoFileDevice::adopt(int fd, OpenMode mode)
{
    return impl()->adopt(fd, mode);
}

long long IoFileDevice::pos() const
{
    impl()->requireOpen();
    return impl()->position;
}

void IoFileDevice::seek(long long offset, Origin origin)
{
    Impl* d = impl();
    d->requireOpen();
    long long base = 0;
    switch (origin) {
    case Begin: base = 0; break;
    case Current: base = d->position; break;
    case End: base = size(); break;
    default: throw std::system_error(EINVAL, std::generic_category());
    }
    long long target = 0;
    if (!Checked::add(base, offset, target))
        throw std::system_error(EOVERFLOW, std::generic_category());
    if (target < 0)
        throw std::system_error(EINVAL, std::generic_category());
    d->position = target;
    d->endFlag = false;
}

long long IoFileDevice::size()
{
    Impl* d = impl();
    d->requireOpen();
    struct stat st {};
    if (::fstat(d->fd, &st) != 0)
        throwErrno();
    return static_cast<long long>(st.st_size);
}

unsigned long IoFileDevice::readData(void* dst, unsigned long count)
{
    Impl* d = impl();
    if ((d->mode & 0x101) == 0 || d->fd < 0)
        throw std::logic_error("device is not open for read");
    const unsigned long got = readAt(d->fd, d->position, dst, count);
    d->position += static_cast<long long>(got);
    if (got < count)
        d->endFlag = true;
    return got;
}

unsigned long IoFileDevice::writeData(const void* src, unsigned long count)
{
    Impl* d = impl();
    if ((d->mode & 0x106) == 0 || d->fd < 0)
        throw std::logic_error("device is not open for write");
    // An append device writes at the end of the file, wherever the position
    // was; pwrite would too, so it writes with write().
    const bool append = (d->mode & Append) != 0;
    const char* p = static_cast<const char*>(src);
    unsigned long done = 0;
    while (done < count) {
        const ssize_t n = retryInterrupted([&] {
            return append ? ::write(d->fd, p + done, count - done)
                          : ::pwrite(d->fd, p + done, count - done, static_cast<off_t>(d->position));
        });
        if (n < 0)
            throwErrno();
        if (n == 0)
            break;
        done += static_cast<unsigned long>(n);
        if (!append)
            d->position += n;
    }
    if (append) {
        struct stat st {};
        if (::fstat(d->fd, &st) != 0)
            throwErrno();
        d->position = static_cast<long long>(st.st_size);
    }
    return done;
}

void* IoFileDevice::map(long long offset, unsigned long length)
{
    Impl* d = impl();
    if ((d->mode & 0x101) == 0 || d->fd < 0 || offset < 0)
        throw std::logic_error("device is not open for read");
    const bool writable = (d->mode & 0x106) != 0;
    // A mapping past the end of the file faults when touched: refuse it.
    const int fd = d->fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !Checked::rangeInside(offset, length, static_cast<long long>(st.st_size)))
        return nullptr;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return nullptr;
    const long long delta = offset % page;
    const unsigned long total = length + static_cast<unsigned long>(delta);
    void* base = ::mmap(nullptr, total, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                        static_cast<off_t>(offset - delta));
    if (base == MAP_FAILED)
        return nullptr;
    char* address = static_cast<char*>(base) + delta;
    auto existing = d->mappings.find(address);
    if (existing != d->mappings.end()) {
        ::munmap(address - existing->second.first, existing->second.second);
        d->mappings.erase(existing);
    }
    d->mappings.emplace(address, std::make_pair(static_cast<int>(delta), total));
    return address;
}

void IoFileDevice::unmap(void* address)
{
    Impl* d = impl();
    auto found = d->mappings.find(static_cast<char*>(address));
    if (found == d->mappings.end())
        throw std::logic_error("invalid address");
    if (::munmap(found->first - found->second.first, found->second.second) != 0)
        throw std::logic_error("invalid address");
    d->mappings.erase(found);
}

} // namespace Kiv
