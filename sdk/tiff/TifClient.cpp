#include "tiff/TifClient.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "tiff/TifPrivateTags.h"

namespace Kiv {
namespace {

TifClient& client(thandle_t handle)
{
    return *static_cast<TifClient*>(handle);
}

// Runs f on the client's byte device; an exception is kept for call() and
// libtiff gets `failure`.
template <typename R, typename F>
R guarded(thandle_t handle, R failure, F f) noexcept
{
    try {
        return f(client(handle).device());
    } catch (...) {
        client(handle).keep(std::current_exception());
        return failure;
    }
}

// Byte counts larger than a device call takes are read or written in parts.
// A failure answers 0 bytes, never -1: libtiff adds the count it gets to
// its buffer position before it clears the rest of the buffer.
tmsize_t transfer(thandle_t handle, void* buffer, tmsize_t size, bool write)
{
    if (client(handle).refuses())
        return 0;
    const tmsize_t done = guarded(handle, tmsize_t(0), [&](IoDevice& device) -> tmsize_t {
        if (size <= 0)
            return 0;
        constexpr auto kPart = static_cast<tmsize_t>(std::numeric_limits<unsigned long>::max() / 2);
        tmsize_t done = 0;
        while (done < size) {
            const tmsize_t part = size - done < kPart ? size - done : kPart;
            char* at = static_cast<char*>(buffer) + done;
            const unsigned long n = write ? device.writeData(at, static_cast<unsigned long>(part))
                                          : device.readData(at, static_cast<unsigned long>(part));
            done += static_cast<tmsize_t>(n);
            if (static_cast<tmsize_t>(n) != part)
                break;
        }
        return done;
    });
    if (done < size && !client(handle).refuses()) {
        if (write)
            client(handle).failed("TifFileDevice: the file took fewer bytes than were written");
        else
            client(handle).shortRead();
    }
    return done;
}

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size)
{
    return transfer(handle, buffer, size, false);
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size)
{
    return transfer(handle, buffer, size, true);
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence)
{
    if (client(handle).refuses())
        return toff_t(-1);
    const toff_t pos = guarded(handle, toff_t(-1), [&](IoDevice& device) -> toff_t {
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
            return toff_t(-1);
        // An absolute offset out of the device's range is a damaged file's
        // offset, which libtiff reports itself; relative offsets come as
        // wrapped unsigned values.
        if (whence == SEEK_SET && offset > static_cast<toff_t>(std::numeric_limits<long long>::max()))
            return toff_t(-1);
        device.seek(static_cast<long long>(offset), static_cast<IoDevice::Origin>(whence));
        const long long pos = device.pos();
        return pos < 0 ? toff_t(-1) : static_cast<toff_t>(pos);
    });
    // libtiff takes some answers of -1 for an offset, and would write there.
    if (pos == toff_t(-1))
        client(handle).failed("TifFileDevice: seek failed");
    return pos;
}

int closeProc(thandle_t handle)
{
    return guarded(handle, -1, [](IoDevice& device) {
        device.close();
        return 0;
    });
}

toff_t sizeProc(thandle_t handle)
{
    if (client(handle).refuses())
        return 0;
    return guarded(handle, toff_t(0), [](IoDevice& device) -> toff_t {
        const long long size = device.size();
        return size < 0 ? 0 : static_cast<toff_t>(size);
    });
}

// The device opens libtiff with "m": libtiff never maps the file, and these
// only answer that nothing can be mapped.
int mapProc(thandle_t, void** base, toff_t* size)
{
    *base = nullptr;
    *size = 0;
    return 0;
}

void unmapProc(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings on a handle of ours go to its client; 1:
// libtiff's process-wide handlers are not called.
int reportProc(TIFF*, void* userData, const char* module, const char* format, va_list args)
{
    static_cast<TifClient*>(userData)->report(module, format, args);
    return 1;
}

struct OpenOptionsFree
{
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

} // namespace

TIFF* TifClient::open(const char* mode)
{
    TifPrivateTags::install();
    m_writing = mode[0] != 'r';
    m_failure = nullptr;
    const std::unique_ptr<TIFFOpenOptions, OpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options)
        throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), reportProc, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), reportProc, this);
    begin();
    TIFF* tif = TIFFClientOpenExt("", mode, static_cast<thandle_t>(this), readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options.get());
    if ((m_pending || m_failure) && tif) {
        // Frees the handle without the close callback: the caller closes the
        // byte device.
        TIFFSetMode(tif, O_RDONLY);
        TIFFCleanup(tif);
        tif = nullptr;
    }
    end();
    return tif;
}

void TifClient::close(TIFF* tif)
{
    // libtiff flushes a file being written when it closes it, unless it
    // takes it for one being read.
    if (m_failure)
        TIFFSetMode(tif, O_RDONLY);
    m_pending = nullptr;
    TIFFClose(tif);
    end();
}

void TifClient::fail(const char* what)
{
    failed(what);
    if (m_failure)
        std::rethrow_exception(m_failure);
    throw std::runtime_error(what);
}

void TifClient::keep(std::exception_ptr e)
{
    if (m_writing && !m_failure)
        m_failure = e;
    if (!m_pending)
        m_pending = std::move(e);
}

void TifClient::shortRead()
{
    m_readShort = true;
    failed("TifFileDevice: the file being written ends before what was read back");
}

void TifClient::failed(const char* what)
{
    if (m_writing && !m_failure)
        m_failure = std::make_exception_ptr(std::runtime_error(what));
}

namespace {

// What libtiff says of pieces whose rows are all there: that old-style JPEG
// is deprecated (on every directory in it), and that a JPEG last strip
// codes the full rows per strip where the image has fewer left (writers
// leave such strips; libtiff decodes the rows the image has).
bool isNotice(const char* text)
{
    for (const char* notice : {"Deprecated and troublesome old-style JPEG",
                               "JPEG strip size exceeds expected dimensions"})
        if (std::strstr(text, notice))
            return true;
    return false;
}

} // namespace

void TifClient::report(const char* module, const char* format, va_list args) noexcept
{
    if (m_message[0] != '\0')
        return;
    // Messages name a row and a strip or tile at most: a few dozen bytes.
    char text[sizeof m_message];
    const int n = std::snprintf(text, sizeof text, "%s: ", module && *module ? module : "libtiff");
    if (n > 0 && static_cast<std::size_t>(n) < sizeof text)
        std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, args);
    if (!isNotice(text))
        std::memcpy(m_message, text, sizeof text);
}

void TifClient::begin()
{
    rethrowFailure();
    m_pending = nullptr;
    m_readShort = false;
    m_message[0] = '\0';
}

void TifClient::end()
{
    // A file being written reports its first failure, whatever failed after.
    std::exception_ptr e = m_failure ? m_failure : std::move(m_pending);
    m_pending = nullptr;
    if (e)
        std::rethrow_exception(e);
}

} // namespace Kiv
