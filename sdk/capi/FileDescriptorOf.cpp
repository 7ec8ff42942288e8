// The file an open handle reads, for callers inside the SDK's build (the
// Python module) that read it otherwise too.

#include <stdexcept>

#include "capi/KivFileInternal.h"
#include "io/IoFileDevice.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "tiff/TifFileDevice.h"

namespace Kiv {
namespace CApi {

int fileDescriptorOf(KivFileHandle file) noexcept
{
    const IoImageFileDevice* device = deviceOf(file);
    const IoDevice* bytes = nullptr;
    if (const auto* container = dynamic_cast<const Qv3FileDevice*>(device))
        bytes = container->chunkedDevice().device();
    else if (const auto* tiff = dynamic_cast<const TifFileDevice*>(device))
        bytes = tiff->byteDevice();
    const auto* onFile = dynamic_cast<const IoFileDevice*>(bytes);
    if (!onFile)
        return -1;
    try {
        return onFile->handle();
    } catch (const std::logic_error&) {
        return -1; // not open
    }
}

} // namespace CApi
} // namespace Kiv
