// Times JSON descriptors through the SDK's own device (the C interface does
// not open descriptors).
//
//   qv3-json-bench REPS FILE           open + sequenceCount + the last frame's pixels
//   qv3-json-bench write REPS FRAMES FOLDER
//                                      a new descriptor of FRAMES 64x64 16-bit
//                                      frames vs the same frames as FRAMES TIFF
//                                      files through the TIFF device
//
// Each mode prints one JSON object: the minimum seconds over REPS runs
// ("seconds"; "baseline_seconds" for the TIFF files), after a first untimed
// run, with the frame count and the last frame's byte count as read back,
// which the caller checks. In the read mode the device of each run is
// destroyed before the next starts, outside the time measured. In the write
// mode every run writes into fresh folders below FOLDER, the descriptor and
// the TIFF files taking turns at going first; the folders are emptied again
// outside the time measured.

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

#include "json/JsonFileDevice.h"
#include "json/JsonFramePaths.h"
#include "tiff/TifFileDevice.h"

namespace fs = std::filesystem;

namespace {

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;

void require(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what);
}

template <typename Work>
double secondsOf(Work&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count();
}

// The last frame's pixels, packed.
std::vector<unsigned char> packedPixels(IoImageDataDevice& frame)
{
    const long long stride = frame.packedLineSize(1);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(stride * frame.height()));
    frame.packedImage(pixels.data(), stride);
    return pixels;
}

struct Read
{
    std::unique_ptr<Kiv::JsonFileDevice> device; // kept open: closing is not what is timed
    unsigned frames = 0;
    std::size_t bytes = 0;
};

Read openCountAndReadLast(const std::string& path)
{
    Read r;
    r.device = std::make_unique<Kiv::JsonFileDevice>(path);
    require(r.device->open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr), "cannot open " + path);
    r.frames = r.device->sequenceCount();
    require(r.frames != 0, "no frames");
    auto frame = r.device->imageData(r.frames - 1);
    require(frame->open(IoImageDataDevice::Read), "the last frame does not open");
    r.bytes = packedPixels(*frame).size();
    return r;
}

int readMode(int reps, const std::string& path)
{
    Read r = openCountAndReadLast(path); // warms the page cache; not counted
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < reps; ++i) {
        r = Read();
        best = std::min(best, secondsOf([&] { r = openCountAndReadLast(path); }));
    }
    std::printf("{\"row\": \"json\", \"seconds\": %.9f, \"frames\": %u, \"bytes\": %zu}\n", best, r.frames, r.bytes);
    return 0;
}

// --- writing ----------------------------------------------------------------

constexpr int side = 64;

nlohmann::json writeAttributes(unsigned frames)
{
    return {{"widthPx", side},
            {"heightPx", side},
            {"componentCount", 1},
            {"bitsPerComponentInMemory", 16},
            {"bitsPerComponentSignificant", 16},
            {"compressionType", "none"},
            {"sequenceCount", frames}};
}

void writePlane(IoImageDataDevice& frame, const std::vector<unsigned char>& plane)
{
    require(frame.open(IoImageDataDevice::Write), "a frame does not open to be written");
    frame.writeCurrentPlane(plane.data(), 2 * side);
    frame.close();
}

void writeDescriptor(const fs::path& folder, unsigned frames, const std::vector<unsigned char>& plane)
{
    Kiv::JsonFileDevice device((folder / "run.json").string());
    require(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr), "cannot make the descriptor");
    device.setAttributes(writeAttributes(frames));
    for (unsigned s = 0; s < frames; ++s)
        writePlane(*device.imageData(s), plane);
    device.close();
}

// The same frames, each its own TIFF file of the name the descriptor gives
// it, straight through the TIFF device.
void writeTiffFiles(const fs::path& folder, unsigned frames, const std::vector<unsigned char>& plane)
{
    const nlohmann::json attributes = writeAttributes(1);
    for (unsigned s = 0; s < frames; ++s) {
        Kiv::TifFileDevice device((folder / Kiv::JsonFramePaths::inventedName(s, frames, 0, 1)).string());
        require(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr), "cannot make a TIFF file");
        device.setAttributes(attributes);
        writePlane(*device.imageData(0), plane);
        device.close();
    }
}

// What was written, read back: the descriptor's frame count, every file in
// its place, and the last frame's pixels through the descriptor and through
// the TIFF file alike.
std::size_t checkWritten(const fs::path& descriptorFolder, const fs::path& tiffFolder, unsigned frames,
                         const std::vector<unsigned char>& plane)
{
    const auto files = [](const fs::path& folder) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    };
    require(files(descriptorFolder) == frames + 1u && files(tiffFolder) == frames, "files missing");
    Read r = openCountAndReadLast((descriptorFolder / "run.json").string());
    require(r.frames == frames, "the descriptor lists " + std::to_string(r.frames) + " frames");
    auto last = r.device->imageData(frames - 1);
    require(last->open(IoImageDataDevice::Read) && packedPixels(*last) == plane,
            "the descriptor's last frame differs from what was written");
    Kiv::TifFileDevice tiff((tiffFolder / Kiv::JsonFramePaths::inventedName(frames - 1, frames, 0, 1)).string());
    require(tiff.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr), "the last TIFF file does not open");
    auto frame = tiff.imageData(0);
    require(frame->open(IoImageDataDevice::Read) && packedPixels(*frame) == plane,
            "the last TIFF file differs from what was written");
    return r.bytes;
}

int writeMode(int reps, unsigned frames, const fs::path& root)
{
    require(frames > 0, "no frames to write");
    std::vector<unsigned char> plane(2 * side * side);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<unsigned char>(i * 7 + i / 128);

    double best = std::numeric_limits<double>::infinity();
    double baseline = std::numeric_limits<double>::infinity();
    std::size_t bytes = 0;
    for (int i = 0; i <= reps; ++i) {
        const fs::path descriptorFolder = root / ("descriptor" + std::to_string(i));
        const fs::path tiffFolder = root / ("tiff" + std::to_string(i));
        fs::create_directory(descriptorFolder);
        fs::create_directory(tiffFolder);
        double measured = 0, tiffOnly = 0;
        if (i % 2 == 0) {
            measured = secondsOf([&] { writeDescriptor(descriptorFolder, frames, plane); });
            tiffOnly = secondsOf([&] { writeTiffFiles(tiffFolder, frames, plane); });
        } else {
            tiffOnly = secondsOf([&] { writeTiffFiles(tiffFolder, frames, plane); });
            measured = secondsOf([&] { writeDescriptor(descriptorFolder, frames, plane); });
        }
        if (i == 0)
            bytes = checkWritten(descriptorFolder, tiffFolder, frames, plane); // the first run is not counted
        else {
            best = std::min(best, measured);
            baseline = std::min(baseline, tiffOnly);
        }
        fs::remove_all(descriptorFolder);
        fs::remove_all(tiffFolder);
    }
    std::printf("{\"row\": \"json-write\", \"seconds\": %.9f, \"baseline_seconds\": %.9f, \"frames\": %u, "
                "\"bytes\": %zu}\n",
                best, baseline, frames, bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool write = argc > 1 && std::string(argv[1]) == "write";
    if (write ? argc != 5 : argc != 3) {
        std::fprintf(stderr, "usage: qv3-json-bench REPS FILE | qv3-json-bench write REPS FRAMES FOLDER\n");
        return 2;
    }
    try {
        if (write)
            return writeMode(std::max(1, std::atoi(argv[2])), static_cast<unsigned>(std::atoi(argv[3])), argv[4]);
        return readMode(std::max(1, std::atoi(argv[1])), argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv3-json-bench: %s\n", e.what());
        return 1;
    }
}
