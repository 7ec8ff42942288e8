#pragma once

// Reads everything an image-file device offers, as the access layer would:
// counts, addressing, every document, and the first, second and last
// frame whole and by rectangle.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "io/Checked.h"
#include "io/IoImageDataDevice.h"
#include "io/IoImageFileDevice.h"
#include "io/Rectangle.h"

namespace Fuzz {

// A frame handed out claims no more than the bound its device worked out
// from the file's bytes (when it works one out): frames beyond
// kMaxFrameBytes are not read here, so a frame that costs more than its
// bytes back is found by its claim. One beyond the bound is a finding.
inline void requireWithinBound(const Kiv::IoImageDataDevice& frame)
{
    const long long bound = frame.frameBytesBound();
    if (bound < 0)
        return;
    long long bytes = 0;
    if (!Kiv::Checked::mul(frame.packedLineSize(4), frame.height(), bytes) || bytes > bound) {
        std::fprintf(stderr, "a frame of %lld x %lld pixels handed out beyond its bound of %lld bytes\n",
                     frame.width(), frame.height(), bound);
        std::abort();
    }
}

inline void readFrame(Kiv::IoImageFileDevice& device, unsigned int index)
{
    guarded([&] {
        std::unique_ptr<Kiv::IoImageDataDevice> frame = device.imageData(index);
        if (!frame)
            return;
        requireWithinBound(*frame);
        if (!frame->open(Kiv::IoImageDataDevice::Read | Kiv::IoImageDataDevice::AllowMemoryMapping))
            return;
        const long long stride = frame->packedLineSize(1);
        const long long height = frame->height();
        if (stride > 0 && height > 0 && stride <= kMaxFrameBytes / height) {
            std::vector<unsigned char> plane(static_cast<std::size_t>(stride * height));
            frame->packedImage(plane.data(), stride);
            if (frame->width() >= 2 && height >= 2) {
                std::vector<unsigned char> rect(static_cast<std::size_t>(stride * 2));
                frame->packedImageRect(rect.data(), stride, Kiv::Rectangle{1, 1, 1, 1});
            }
        }
        frame->close();
    });
}

inline void readEverything(Kiv::IoImageFileDevice& device)
{
    std::uint32_t frames = 0;
    guarded([&] { frames = device.sequenceCount(); });
    guarded([&] { device.rawMetadata(); });
    guarded([&] { device.attributes(); });
    guarded([&] { device.metadata(); });
    guarded([&] { device.experiment(); });
    guarded([&] { device.textInfo(); });
    std::vector<unsigned int> picked;
    for (std::uint32_t f : {0u, 1u, frames - 1})
        if (f < frames && std::find(picked.begin(), picked.end(), f) == picked.end())
            picked.push_back(f);
    for (unsigned int f : picked) {
        guarded([&] {
            const std::vector<unsigned int> loops = device.loopIndexes(f);
            unsigned int back = 0;
            device.sequenceIndex(loops, &back);
        });
        guarded([&] { device.frameMetadata(f, ""); });
        readFrame(device, f);
    }
}

} // namespace Fuzz
