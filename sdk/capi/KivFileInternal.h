#pragma once

// What the exported C functions are built from, for the SDK's own callers and
// tests: opening an image-file device that someone else has chosen, the
// choice of device by file name, and the file an open handle reads.

#include <memory>
#include <string>

#include "capi/KivFile.h"
#include "io/IoImageFileDevice.h"

namespace Kiv {
namespace CApi {

// Opens the device for reading with the chunk map loaded (and stored on
// close, for a writable container) and hands it over as a handle; null, with
// the device deleted and errno set as Kiv_FileOpenForRead sets it, when it
// does not open or throws. A null device gives null (EINVAL).
KivFileHandle openForRead(std::unique_ptr<IoImageFileDevice> device) noexcept;

// The device behind a handle; null for a null handle.
inline IoImageFileDevice* deviceOf(KivFileHandle file)
{
    return static_cast<IoImageFileDevice*>(file);
}

// A closed device for the file name, chosen by its extension: the container
// device first, then the TIFF device. Throws std::runtime_error
// "unrecognized file format" when neither accepts the name.
std::unique_ptr<IoImageFileDevice> deviceForName(const std::string& utf8Name);
std::unique_ptr<IoImageFileDevice> deviceForName(const std::wstring& name);

// The descriptor of the file that the handle's device reads (a container's
// or a TIFF file's byte device, open on a file), for a caller that reads
// that very file otherwise as well (a memory map of it, a reader of its
// own) instead of opening its name again, where another file may stand by
// then. The handle keeps it: valid until the handle is closed, and read by
// the device at positions of its own (pread), never at the descriptor's
// offset. -1 for a null handle or a device that reads no open file.
int fileDescriptorOf(KivFileHandle file) noexcept;

} // namespace CApi
} // namespace Kiv
