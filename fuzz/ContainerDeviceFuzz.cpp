// The container device over a memory buffer holding the input: open with
// the options the C interface passes, every document, the first, second and
// last frame (raw or zlib), and custom data.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "FuzzSupport.h"
#include "ImageFileFuzz.h"
#include "legacy/CQoVariant.h"
#include "qv3/Qv3FileDevice.h"

// Registers the struct schemas, as the module does when it loads, and
// silences the legacy layer's diagnostics on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::prepareLegacyLayer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::Qv3FileDevice device(size, data);
    Fuzz::guarded([&] {
        int code = 0;
        if (!device.open(Kiv::IoDevice::ReadOnly,
                         Kiv::IoImageFileDevice::OpenOptions(Kiv::IoImageFileDevice::LoadChunkMap |
                                                             Kiv::IoImageFileDevice::StoreChunkMap),
                         &code))
            return;
        Fuzz::readEverything(device);
        Fuzz::guarded([&] { device.customMetadata("Note"); });
        Fuzz::guarded([&] { device.customMetadata("Note", 0); });
        device.close();
    });
    return 0;
}
