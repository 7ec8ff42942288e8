// Times frame rewrites of a zlib container through the SDK's own device (the
// C interface only reads).
//
//   qv3-container-bench rewrite REPS FILE COUNT READ_FIRST
//       COUNT frames spread evenly over FILE's frames, each rewritten once
//       with setImageData; with READ_FIRST 1 a frame is read before, so that
//       the rewrites run while the container knows what each chunk owns
//
// Prints one JSON object: the minimum seconds per rewrite over REPS runs
// ("seconds"), after a first untimed run, and the frame count. Each run
// opens FILE for update without storing a map on close, and FILE is cut
// back to its length afterwards, outside the time measured: the rewritten
// chunks were only appended, so FILE is then as it was.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv3/Qv3FileDevice.h"

namespace {

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;

void require(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The seconds per rewrite of one run.
double rewriteRun(const std::string& path, std::uint32_t count, bool readFirst)
{
    const auto length = std::filesystem::file_size(path);
    double seconds = 0;
    {
        Qv3FileDevice file(path);
        int code = 0;
        require(file.open(IoDevice::ReadWrite, IoImageFileDevice::LoadChunkMap, &code),
                "cannot open the container for update (code " + std::to_string(code) + ")");
        const std::uint32_t frames = file.sequenceCount();
        require(count > 0 && count <= frames, "COUNT must lie between 1 and the frame count");
        auto probe = file.imageData(0);
        require(probe->open(IoImageDataDevice::Read), "frame 0 is missing");
        const long long stride =
            (probe->width() * probe->componentsPerPixel() * (probe->bitsPerComponentStored() / 8) + 3) / 4 * 4;
        Kiv::ByteVector plane(static_cast<std::size_t>(stride * probe->height()));
        probe->readCurrentPlane(plane.data(), stride);
        probe->close();
        probe.reset();
        if (!readFirst) {
            // Opened again, the container has read no frame.
            file.close();
            require(file.open(IoDevice::ReadWrite, IoImageFileDevice::LoadChunkMap, &code), "cannot open again");
        }
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto seq = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * frames / count);
            require(file.setImageData(plane, seq), "setImageData failed");
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        seconds = spent.count() / count;
        file.close();
    }
    std::filesystem::resize_file(path, length);
    return seconds;
}

int rewriteRow(int reps, const std::string& path, std::uint32_t count, bool readFirst)
{
    rewriteRun(path, count, readFirst);  // warms the page cache; not counted
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < reps; ++i)
        best = std::min(best, rewriteRun(path, count, readFirst));
    Qv3FileDevice file(path);
    int code = 0;
    require(file.open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap, &code), "the container no longer opens");
    std::printf("{\"row\": \"rewrite\", \"seconds\": %.9f, \"frames\": %u}\n", best, file.sequenceCount());
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: qv3-container-bench rewrite REPS FILE COUNT READ_FIRST (see the source)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 || std::string(argv[1]) != "rewrite")
        return usage();
    try {
        return rewriteRow(std::max(1, std::atoi(argv[2])), argv[3], static_cast<std::uint32_t>(std::atol(argv[4])),
                          std::atoi(argv[5]) != 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv3-container-bench rewrite: %s\n", e.what());
        return 1;
    }
}
