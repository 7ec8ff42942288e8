// Times a JSON descriptor through the SDK's own device (the C interface
// does not open descriptors).
//
//   qv3-json-bench REPS FILE   open + sequenceCount + the last frame's pixels
//
// Prints one JSON object: the minimum seconds over REPS runs ("seconds"),
// the page cache warmed by a first untimed run, with the frame count and
// the last frame's byte count, which the caller checks. The device of each
// run is destroyed before the next starts, outside the time measured.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/JsonFileDevice.h"

namespace {

struct Read
{
    std::unique_ptr<Kiv::JsonFileDevice> device; // kept open: closing is not what is timed
    unsigned frames = 0;
    std::size_t bytes = 0;
};

Read openCountAndReadLast(const char* path)
{
    Read r;
    r.device = std::make_unique<Kiv::JsonFileDevice>(std::string(path));
    if (!r.device->open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr))
        throw std::runtime_error(std::string("cannot open ") + path);
    r.frames = r.device->sequenceCount();
    if (r.frames == 0)
        throw std::runtime_error("no frames");
    auto frame = r.device->imageData(r.frames - 1);
    if (!frame->open(Kiv::IoImageDataDevice::Read))
        throw std::runtime_error("the last frame does not open");
    const long long stride = frame->packedLineSize(1);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(stride * frame->height()));
    frame->packedImage(pixels.data(), stride);
    r.bytes = pixels.size();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv3-json-bench REPS FILE\n");
        return 2;
    }
    const int reps = std::max(1, std::atoi(argv[1]));
    try {
        Read r = openCountAndReadLast(argv[2]); // warms the page cache; not counted
        double best = std::numeric_limits<double>::infinity();
        for (int i = 0; i < reps; ++i) {
            r = Read();
            const auto start = std::chrono::steady_clock::now();
            r = openCountAndReadLast(argv[2]);
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            best = std::min(best, spent.count());
        }
        std::printf("{\"row\": \"json\", \"seconds\": %.9f, \"frames\": %u, \"bytes\": %zu}\n", best, r.frames,
                    r.bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv3-json-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
