// The TIFF device over a memory buffer holding the input: open, every
// document (plain TIFF and the private-tag flavour), the first, second and
// last frame.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "FuzzSupport.h"
#include "ImageFileFuzz.h"
#include "legacy/CQoVariant.h"
#include "tiff/TifFileDevice.h"

// Registers the struct schemas, as the module does when it loads, and
// silences the legacy layer's diagnostics on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::prepareLegacyLayer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::TifFileDevice device(size, data);
    Fuzz::guarded([&] {
        int code = 0;
        if (!device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, &code))
            return;
        Fuzz::readEverything(device);
        device.close();
    });
    return 0;
}
