#pragma once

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
    // TIFFClose, which closes the byte device through the close callback.
    void close(TIFF* tif);

    // Runs f, a call into libtiff on a handle of this client, and returns its
    // result; an exception that a callback caught during it is thrown.
    template <typename F>
    auto call(F&& f) -> decltype(f())
    {
        m_pending = nullptr;
        if constexpr (std::is_void<decltype(f())>::value) {
            f();
            rethrowPending();
        } else {
            auto result = f();
            rethrowPending();
            return result;
        }
    }

    // The client of a handle opened by open().
    static TifClient& of(TIFF* tif) { return *static_cast<TifClient*>(TIFFClientdata(tif)); }

    // For the callbacks.
    void keep(std::exception_ptr e)
    {
        if (!m_pending)
            m_pending = std::move(e);
    }

private:
    void rethrowPending()
    {
        if (m_pending) {
            std::exception_ptr e = std::move(m_pending);
            m_pending = nullptr;
            std::rethrow_exception(e);
        }
    }

    IoDevice& m_device;
    std::exception_ptr m_pending;
};

} // namespace Kiv
