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

const char* streamMode(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::ReadOnly: return "rb";
    case IoDevice::WriteOnly: return "wb";
    case IoDevice::Append: return "ab";
    case IoDevice::ReadWrite: return "r+b";
    case IoDevice::ReadWriteTruncate: return "w+b";
    case IoDevice::ReadAppend: return "a+b";
    default: return nullptr;
    }
}

} // namespace

double julianDayFromUnixTime(long long seconds)
{
    return static_cast<double>(seconds) / 86400.0 + 2440587.5;
}

class IoFileDevice::Impl : public IoBaseDevice::Impl
{
public:
    // C requires a positioning call between output and input on an update
    // stream; we remember the last transfer and insert one when it changes.
    enum class LastOp { None, Read, Write };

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
        FILE* f = std::fopen(path.c_str(), m);
        if (!f)
            return false;
        stream = f;
        lastOp = LastOp::None;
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
        mode = NotOpen;
        if (std::fclose(f) != 0)
            throwErrno();
    }

    FILE* openStream() const
    {
        if (!stream)
            throw std::logic_error("device is not open");
        return stream;
    }

    void switchTo(LastOp op)
    {
        if (lastOp != LastOp::None && lastOp != op && ::fseeko(stream, 0, SEEK_CUR) != 0)
            throwErrno();
        lastOp = op;
    }

    std::wstring name;
    FILE* stream = nullptr;
    std::map<char*, std::pair<int, unsigned long>> mappings;
    LastOp lastOp = LastOp::None;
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
    FILE* f = impl()->openStream();
    if (std::fflush(f) != 0 && std::ferror(f))
        throwErrno();
    impl()->lastOp = Impl::LastOp::None;
}

int IoFileDevice::handle() const
{
    const int fd = ::fileno(impl()->openStream());
    if (fd < 0)
        throwErrno();
    return fd;
}

bool IoFileDevice::atEnd() const
{
    return std::feof(impl()->openStream()) != 0;
}

void IoFileDevice::close()
{
    impl()->close();
}

bool IoFileDevice::open(OpenMode mode)
{
    return impl()->open(mode);
}

long long IoFileDevice::pos() const
{
    return static_cast<long long>(::ftello(impl()->openStream()));
}

void IoFileDevice::seek(long long offset, Origin origin)
{
    FILE* f = impl()->openStream();
    if (::fseeko(f, static_cast<off_t>(offset), origin) != 0)
        throwErrno();
    impl()->lastOp = Impl::LastOp::None;
}

long long IoFileDevice::size()
{
    FILE* f = impl()->openStream();
    const long long at = static_cast<long long>(::ftello(f));
    seek(0, End);
    const long long end = static_cast<long long>(::ftello(f));
    seek(at, Begin);
    return end;
}

unsigned long IoFileDevice::readData(void* dst, unsigned long count)
{
    Impl* d = impl();
    if ((d->mode & 0x101) == 0 || !d->stream)
        throw std::logic_error("device is not open for read");
    d->switchTo(Impl::LastOp::Read);
    const std::size_t got = std::fread(dst, 1, count, d->stream);
    if (got < count && std::ferror(d->stream))
        throwErrno();
    return got;
}

unsigned long IoFileDevice::writeData(const void* src, unsigned long count)
{
    Impl* d = impl();
    if ((d->mode & 0x106) == 0 || !d->stream)
        throw std::logic_error("device is not open for write");
    d->switchTo(Impl::LastOp::Write);
    const std::size_t put = std::fwrite(src, 1, count, d->stream);
    if (put < count && std::ferror(d->stream))
        throwErrno();
    return put;
}

void* IoFileDevice::map(long long offset, unsigned long length)
{
    Impl* d = impl();
    if ((d->mode & 0x101) == 0 || !d->stream || offset < 0)
        throw std::logic_error("device is not open for read");
    const bool writable = (d->mode & 0x106) != 0;
    if (writable)
        flush();  // the mapping must show what was written through the stream
    // A mapping past the end of the file faults when touched: refuse it. The
    // size comes from the descriptor (the stream was flushed above), so the
    // stream's position and read buffer stay as they are.
    const int fd = handle();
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
