#pragma once

#include <cstdarg>
#include <exception>
#include <type_traits>
#include <utility>

#include <tiffio.h>

#include "io/IoDevice.h"

namespace Kiv {

// What libtiff gets as client data: the byte device it reads and writes
// through, and a place for an exception raised by that device. libtiff is C:
// no C++ exception may unwind through its frames, so every callback catches
// everything, keeps the exception here and answers libtiff with its failure
// value; call() rethrows it once the libtiff call has returned.
//
// A file being written fails as a whole at its first failure: a read,
// write, seek or size query that throws or falls short, or a libtiff write
// reported through fail(). libtiff's idea of the file no longer matches the
// file then (a failed flush inside a seek to the end hands it -1 as the end,
// a failed link leaves a chain of directories that loops), so from then on
// every callback fails at once, writing nothing, every call() throws the
// first failure without entering libtiff, and close() frees the handle
// without flushing. A file being read keeps going after a failure: the next
// frame may read.
class TifClient
{
public:
    explicit TifClient(IoDevice& device) : m_device(device) {}
    TifClient(const TifClient&) = delete;
    TifClient& operator=(const TifClient&) = delete;

    IoDevice& device() const { return m_device; }

    // TIFFClientOpen over the device with libtiff's mode string; null when
    // libtiff refuses. Installs the private tags first (TifPrivateTags).
    TIFF* open(const char* mode);
    // TIFFClose, which flushes a file being written that has not failed and
    // closes the byte device through the close callback. Throws the first
    // failure of a file being written, else what the close callback threw.
    void close(TIFF* tif);

    // Runs f, a call into libtiff on a handle of this client, and returns its
    // result; an exception that a callback caught during it is thrown. On a
    // file being written that has failed, throws the first failure and does
    // not run f.
    template <typename F>
    auto call(F&& f) -> decltype(f())
    {
        begin();
        if constexpr (std::is_void<decltype(f())>::value) {
            f();
            end();
        } else {
            auto result = f();
            end();
            return result;
        }
    }

    // Throws the first failure of a file being written that has failed.
    void rethrowFailure() const
    {
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

    // A libtiff write that failed on its own (no callback failed): the file
    // being written fails as a whole. Throws the first failure, which is
    // std::runtime_error(what) unless the file had failed before.
    [[noreturn]] void fail(const char* what);

    // True when a read during the last call() got fewer bytes than libtiff
    // asked for: the file ends before what libtiff was reading.
    bool readShort() const { return m_readShort; }

    // The first error or warning libtiff reported on a handle of this client
    // during the last call(), as libtiff worded it after the name of the part
    // of libtiff that reported it; empty when there was none. Some decoders
    // report damage only so and count the call a success: a fax strip that
    // ends before its rows, a JBIG or JPEG stream of fewer rows than its
    // strip. Notices that say nothing of damage (old-style JPEG is
    // deprecated) are not kept.
    const char* message() const { return m_message; }

    // The client of a handle opened by open().
    static TifClient& of(TIFF* tif) { return *static_cast<TifClient*>(TIFFClientdata(tif)); }

    // For the callbacks. refuses(): a file being written that failed, whose
    // callbacks answer failure at once. keep(): an exception a callback
    // caught. shortRead(), failed(what): a read that fell short, a call that
    // failed without an exception (the latter counts for files being written
    // only).
    bool refuses() const { return m_failure != nullptr; }
    void keep(std::exception_ptr e);
    void shortRead();
    void failed(const char* what);
    // An error or warning of libtiff on a handle of this client.
    void report(const char* module, const char* format, va_list args) noexcept;

private:
    void begin();
    void end();

    IoDevice& m_device;
    bool m_writing = false;
    bool m_readShort = false;
    char m_message[256] = {};
    std::exception_ptr m_pending;
    // The first failure of a file being written.
    std::exception_ptr m_failure;
};

} // namespace Kiv
