#include "IoFileDevice.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Checked.h"
#include "StringConversions.h"

namespace Kiv {

namespace {

[[noreturn]] void throwErrno()
{
    throw std::system_error(errno, std::generic_category());
}

// "e" opens the descriptor close-on-exec: a program the caller starts does
// not inherit the files the SDK holds open.
const char* streamMode(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::ReadOnly: return "rbe";
    case IoDevice::WriteOnly: return "wbe";
    case IoDevice::Append: return "abe";
    case IoDevice::ReadWrite: return "r+be";
    case IoDevice::ReadWriteTruncate: return "w+be";
    case IoDevice::ReadAppend: return "a+be";
    default: return nullptr;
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
        const ssize_t n = ::pread(fd, static_cast<char*>(dst) + done, count - done, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno();
        }
        if (n == 0)
            break;
        done += static_cast<unsigned long>(n);
        offset += n;
    }
    return done;
}

// The device's position is its own. Reads go straight to the descriptor
// with pread at that position; writes go through the stdio stream, which is
// moved to the position before the first write after a seek or a read. The
// descriptor's own offset is shared with every process forked while the file
// is open, so nothing here depends on it: a reader opened before a fork reads
// right in the parent and the children alike.
class IoFileDevice::Impl : public IoBaseDevice::Impl
{
public:
    ~Impl() override
    {
        for (auto& [address, record] : mappings)
            ::munmap(address - record.first, record.second);
        // A device marked KeepOpen is deliberately left open.
        if (stream && !(mode & KeepOpen))
            std::fclose(stream);
    }

    bool open(OpenMode newMode) override
    {
        if (stream || mode != NotOpen)
            throw std::logic_error("already open");
        const char* m = streamMode(newMode);
        if (!m)
            return false;
        const std::string path = StringConversions::wstring_to_utf8(name);
        return start(std::fopen(path.c_str(), m), newMode);
    }

    bool adopt(int descriptor, OpenMode newMode)
    {
        if (stream || mode != NotOpen) {
            ::close(descriptor);
            throw std::logic_error("already open");
        }
        const char* m = streamMode(newMode);
        FILE* f = m ? ::fdopen(descriptor, m) : nullptr;
        if (!f)
            ::close(descriptor);
        return start(f, newMode);
    }

    bool start(FILE* f, OpenMode newMode)
    {
        if (!f)
            return false;
        stream = f;
        fd = ::fileno(f);
        position = 0;
        endFlag = false;
        streamAtPosition = false;
        pendingWrites = false;
        // A write-only append stream starts at the end, a read-append one at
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
        if (!stream) {
            mode = NotOpen;
            return;
        }
        FILE* f = stream;
        stream = nullptr;
        fd = -1;
        mode = NotOpen;
        if (std::fclose(f) != 0)
            throwErrno();
    }

    void requireOpen() const
    {
        if (!stream)
            throw std::logic_error("device is not open");
    }

    // Hands what the stream holds to the file. A failed flush drops it
    // (the stream keeps nothing it could not write) and is reported here.
    void flushStream()
    {
        if (!pendingWrites)
            return;
        pendingWrites = false;
        if (std::fflush(stream) != 0 && std::ferror(stream))
            throwStreamError();
    }

    // Reports the stream's failure and leaves it ready for the next call,
    // which moves it to the device's position first.
    [[noreturn]] void throwStreamError()
    {
        const int error = errno;
        std::clearerr(stream);
        streamAtPosition = false;
        throw std::system_error(error, std::generic_category());
    }

    std::wstring name;
    FILE* stream = nullptr;
    int fd = -1;
    std::map<char*, std::pair<int, unsigned long>> mappings;
    long long position = 0;
    // A read ran into the end of the file; a seek clears it.
    bool endFlag = false;
    // The stream's own offset is the device's position: a write needs no seek.
    bool streamAtPosition = false;
    // The stream may hold written bytes the file does not have yet.
    bool pendingWrites = false;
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
    Impl* d = impl();
    d->requireOpen();
    d->flushStream();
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
    d->streamAtPosition = d->streamAtPosition && target == d->position;
    d->position = target;
    d->endFlag = false;
}

long long IoFileDevice::size()
{
    Impl* d = impl();
    d->requireOpen();
    // Bytes written but still in the stream count.
    d->flushStream();
    struct stat st {};
    if (::fstat(d->fd, &st) != 0)
        throwErrno();
    return static_cast<long long>(st.st_size);
}

unsigned long IoFileDevice::readData(void* dst, unsigned long count)
{
    Impl* d = impl();
    if ((d->mode & 0x101) == 0 || !d->stream)
        throw std::logic_error("device is not open for read");
    // pread sees the file, not the stream's buffer.
    d->flushStream();
    d->streamAtPosition = false;
    const unsigned long got = readAt(d->fd, d->position, dst, count);
    d->position += static_cast<long long>(got);
    if (got < count)
        d->endFlag = true;
    return got;
}

unsigned long IoFileDevice::writeData(const void* src, unsigned long count)
{
    Impl* d = impl();
    if ((d->mode & 0x106) == 0 || !d->stream)
        throw std::logic_error("device is not open for write");
    if (!d->streamAtPosition) {
        if (::fseeko(d->stream, static_cast<off_t>(d->position), SEEK_SET) != 0)
            d->throwStreamError();
        d->streamAtPosition = true;
    }
    d->pendingWrites = true;
    const std::size_t put = std::fwrite(src, 1, count, d->stream);
    if (put < count && std::ferror(d->stream))
        d->throwStreamError();
    // An append stream writes at the end of the file, wherever the position was.
    if (d->mode & Append) {
        const off_t at = ::ftello(d->stream);
        if (at < 0)
            d->throwStreamError();
        d->position = static_cast<long long>(at);
    } else {
        d->position += static_cast<long long>(put);
    }
    return put;
}

void* IoFileDevice::map(long long offset, unsigned long length)
{
    Impl* d = impl();
    if ((d->mode & 0x101) == 0 || !d->stream || offset < 0)
        throw std::logic_error("device is not open for read");
    const bool writable = (d->mode & 0x106) != 0;
    // The mapping must show what was written through the stream.
    d->flushStream();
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
