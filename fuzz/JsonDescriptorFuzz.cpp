// The JSON descriptor device over a descriptor written from the input: open
// for reading, every count and document, frame addressing, the frames'
// metadata and their pixel-data devices. The frame files it names are not
// opened (no pixel data is read): the descriptor text is what comes from
// outside.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "FuzzSupport.h"
#include "json/JsonFileDevice.h"

using Fuzz::guarded;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = "/tmp/qv3-fuzz-descriptor-" + std::to_string(getpid()) + ".json";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return 0;
    const bool written = std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !written) {
        std::remove(path.c_str());
        return 0;
    }
    {
        Kiv::JsonFileDevice device(path);
        guarded([&] {
            int code = 0;
            if (!device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, &code))
                return;
            std::uint32_t frames = 0;
            guarded([&] { frames = device.sequenceCount(); });
            guarded([&] { device.attributes(); });
            guarded([&] { device.metadata(); });
            guarded([&] { device.experiment(); });
            guarded([&] { device.textInfo(); });
            guarded([&] { device.rawMetadata(); });
            for (std::uint32_t f : {0u, 1u, frames - 1}) {
                guarded([&] {
                    const std::vector<unsigned int> loops = device.loopIndexes(f);
                    unsigned int back = 0;
                    device.sequenceIndex(loops, &back);
                });
                guarded([&] { device.frameMetadata(f, ""); });
                guarded([&] { device.frameMetadata(f, "/channels/0"); });
                guarded([&] { device.imageData(f); });
            }
            device.close();
        });
    }
    std::remove(path.c_str());
    return 0;
}
