#pragma once

// What the exported C functions are built from, for the SDK's own callers and
// tests: opening an image-file device that someone else has chosen, and the
// choice of device by file name.

#include <memory>
#include <string>

#include "capi/KivFile.h"
#include "io/IoImageFileDevice.h"

namespace Kiv {
namespace CApi {

// Opens the device for reading with the chunk map loaded (and stored on
// close, for a writable container) and hands it over as a handle; null, with
// the device deleted, when it does not open or throws. A null device gives
// null.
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

} // namespace CApi
} // namespace Kiv
