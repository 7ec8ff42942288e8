// Times JSON descriptors through the SDK's own device (the C interface does
// not open descriptors).
//
//   qv3-json-bench REPS FILE           open + sequenceCount + the last frame's pixels
//   qv3-json-bench write REPS FRAMES FOLDER
//                                      a new descriptor of FRAMES 64x64 16-bit
//                                      frames vs the same frames as FRAMES TIFF
//                                      files through the TIFF device
//   qv3-json-bench move REPS FRAMES FOLDER [MODE]
//                                      moveFile of a descriptor of FRAMES
//                                      frames, one small TIFF file each, into
//                                      an empty folder vs renaming its
//                                      FRAMES + 1 files one by one
//   qv3-json-bench delete REPS FRAMES FOLDER [MODE]
//                                      deleteFile of such a descriptor vs
//                                      unlinking its FRAMES + 1 files one by one
//
// Each mode prints one JSON object: the minimum seconds over REPS runs
// ("seconds"; "baseline_seconds" for the TIFF files or the plain file-system
// calls), after a first untimed run, with the frame count and, where frames
// are read back, the last frame's byte count, which the caller checks. In the
// read mode the device of each run is destroyed before the next starts,
// outside the time measured. In the write mode every run writes into fresh
// folders below FOLDER, the descriptor and the TIFF files taking turns at
// going first; the folders are emptied again outside the time measured.
//
// The move and delete modes work in a folder of their own made below FOLDER
// and removed at the end. MODE, in octal (0755 when not given), is the mode
// of that folder and of every folder made in it, the image's source and
// target folders among them, whatever the umask: 0755 is a folder of the
// process's user that no one else may write, 0777 one that everyone may.
// Every run first makes (untimed) two copies of the image, one for the SDK
// and one for the plain calls, which then take turns at going first; only
// the SDK call or the loop of calls is timed, and what it leaves is checked
// and cleared, untimed. They also print the folders' mode ("folder_mode")
// and the sum of the timed calls over the REPS runs ("total_seconds",
// "baseline_total_seconds"): a whole-process timer of two builds of this
// program, given the same arguments, sees those same calls plus the
// identical untimed work.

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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

nlohmann::json writeAttributes(unsigned frames, int width = side)
{
    return {{"widthPx", width},
            {"heightPx", width},
            {"componentCount", 1},
            {"bitsPerComponentInMemory", 16},
            {"bitsPerComponentSignificant", 16},
            {"compressionType", "none"},
            {"sequenceCount", frames}};
}

void writePlane(IoImageDataDevice& frame, const std::vector<unsigned char>& plane, int width = side)
{
    require(frame.open(IoImageDataDevice::Write), "a frame does not open to be written");
    frame.writeCurrentPlane(plane.data(), 2 * width);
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


// --- moving and deleting ----------------------------------------------------

constexpr int smallSide = 16;
const std::string descriptorName = "run.json";

// The bytes of one 16x16 16-bit TIFF frame, written once through the TIFF
// device into folder and read back; every frame file is a copy of them.
std::string smallTiff(const fs::path& folder)
{
    const fs::path path = folder / "frame.tif";
    std::vector<unsigned char> plane(2 * smallSide * smallSide);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<unsigned char>(i * 5 + 3);
    {
        Kiv::TifFileDevice device(path.string());
        require(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr), "cannot make a TIFF file");
        device.setAttributes(writeAttributes(1, smallSide));
        writePlane(*device.imageData(0), plane, smallSide);
        device.close();
    }
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0 && ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
            "cannot read back the TIFF file");
    ::close(fd);
    fs::remove(path);
    return bytes;
}

// A new folder of exactly the given mode, owned by the process's user.
void makeFolder(const fs::path& folder, mode_t mode)
{
    require(fs::create_directory(folder), "cannot make " + folder.string());
    require(::chmod(folder.c_str(), mode) == 0, "cannot set the mode of " + folder.string());
}

// An image as the move and delete modes make it again for every run: a
// descriptor listing one TIFF file per frame, all in one folder.
struct Image
{
    std::vector<std::string> frames; // the frame files' names
    std::string descriptor;          // the descriptor's text
    std::string tiff;                // the bytes of every frame file

    Image(unsigned count, const fs::path& scratch)
        : tiff(smallTiff(scratch))
    {
        nlohmann::json listed = nlohmann::json::array();
        for (unsigned s = 0; s < count; ++s) {
            frames.push_back(Kiv::JsonFramePaths::inventedName(s, count, 0, 1));
            listed.push_back({{"files", {frames.back()}}});
        }
        const nlohmann::json attributes = writeAttributes(count, smallSide);
        descriptor = nlohmann::json{{"attributes", attributes}, {"frames", listed}}.dump(2);
    }

    // Every file's name, the descriptor's last.
    std::vector<std::string> files() const
    {
        std::vector<std::string> all = frames;
        all.push_back(descriptorName);
        return all;
    }

    // A new folder of the given mode holding the image.
    void make(const fs::path& folder, mode_t mode) const
    {
        makeFolder(folder, mode);
        for (const std::string& name : frames)
            put(folder / name, tiff);
        put(folder / descriptorName, descriptor);
    }

private:
    static void put(const fs::path& path, const std::string& bytes)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        require(fd >= 0, "cannot make " + path.string());
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        require(::close(fd) == 0 && written, "cannot write " + path.string());
    }
};

std::size_t filesIn(const fs::path& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A folder of the mode's own below root, of the given folder mode, removed
// again with all it holds.
struct WorkFolder
{
    fs::path path;

    WorkFolder(const fs::path& root, const std::string& mode, mode_t folderMode)
    {
        std::string name = (root / ("qv3-json-" + mode + "-XXXXXX")).string();
        require(::mkdtemp(name.data()) != nullptr, "cannot make a folder below " + root.string());
        path = name;
        if (::chmod(path.c_str(), folderMode) != 0) {
            fs::remove(path);
            throw std::runtime_error("cannot set the mode of " + path.string());
        }
    }
    ~WorkFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
};

// The plain file-system work of a move: every file renamed into the target
// folder by itself, both folders opened once.
void renameAll(const fs::path& from, const fs::path& to, const std::vector<std::string>& names)
{
    const int source = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int target = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = source >= 0 && target >= 0;
    for (const std::string& name : names)
        ok = ok && ::renameat(source, name.c_str(), target, name.c_str()) == 0;
    ::close(source);
    ::close(target);
    require(ok, "a plain rename failed");
}

// The plain file-system work of a delete: every file unlinked by itself,
// the folder opened once.
void unlinkAll(const fs::path& folder, const std::vector<std::string>& names)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir >= 0;
    for (const std::string& name : names)
        ok = ok && ::unlinkat(dir, name.c_str(), 0) == 0;
    ::close(dir);
    require(ok, "a plain unlink failed");
}

struct Timed
{
    double best = std::numeric_limits<double>::infinity();
    double total = 0;

    void add(double seconds)
    {
        best = std::min(best, seconds);
        total += seconds;
    }
};

// The move or delete mode: per run, the image made twice, the SDK's call and
// the plain calls timed in turns, what each left checked, everything
// cleared. Every folder is made of folderMode.
int moveOrDeleteMode(bool move, int reps, unsigned frames, const fs::path& root, mode_t folderMode)
{
    require(frames > 0, "no frames");
    const WorkFolder work(root, move ? "move" : "delete", folderMode);
    const Image image(frames, work.path);
    const std::vector<std::string> files = image.files();
    const Kiv::JsonFileDevice device;

    Timed measured, baseline;
    for (int i = 0; i <= reps; ++i) {
        const fs::path sdkFrom = work.path / "sdk-from", sdkTo = work.path / "sdk-to";
        const fs::path plainFrom = work.path / "plain-from", plainTo = work.path / "plain-to";
        image.make(sdkFrom, folderMode);
        image.make(plainFrom, folderMode);
        if (move) {
            makeFolder(sdkTo, folderMode);
            makeFolder(plainTo, folderMode);
        }
        const std::string from = (sdkFrom / descriptorName).string();
        const std::string to = (sdkTo / descriptorName).string();
        if (i == 0) { // the image made is a descriptor the SDK reads, every frame of it a TIFF file
            const Read r = openCountAndReadLast(from);
            require(r.frames == frames && r.bytes == 2 * smallSide * smallSide, "the image made does not read back");
            struct stat st{};
            require(::stat(sdkFrom.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
                        (st.st_mode & 07777) == folderMode,
                    "the image's folder is not of the mode asked for");
        }
        bool done = false;
        const auto sdk = [&] {
            return secondsOf([&] { done = move ? device.moveFile(from, to) : device.deleteFile(from); });
        };
        const auto plain = [&] {
            return secondsOf([&] { move ? renameAll(plainFrom, plainTo, files) : unlinkAll(plainFrom, files); });
        };
        double sdkSeconds = 0, plainSeconds = 0;
        if (i % 2 == 0) {
            sdkSeconds = sdk();
            plainSeconds = plain();
        } else {
            plainSeconds = plain();
            sdkSeconds = sdk();
        }
        require(done, move ? "moveFile returned false" : "deleteFile returned false");
        require(filesIn(sdkFrom) == 0, move ? "files left behind by the move" : "files left behind by the delete");
        if (move)
            require(filesIn(sdkTo) == files.size() && fs::file_size(sdkTo / files.front()) == image.tiff.size() &&
                        fs::file_size(sdkTo / descriptorName) == image.descriptor.size(),
                    "the files moved are not all at the target");
        if (i > 0) { // the first run is not counted
            measured.add(sdkSeconds);
            baseline.add(plainSeconds);
        }
        for (const fs::path& folder : {sdkFrom, sdkTo, plainFrom, plainTo})
            fs::remove_all(folder);
    }
    std::printf("{\"row\": \"json-%s\", \"seconds\": %.9f, \"baseline_seconds\": %.9f, \"total_seconds\": %.9f, "
                "\"baseline_total_seconds\": %.9f, \"reps\": %d, \"frames\": %u, \"folder_mode\": \"%04o\"}\n",
                move ? "move" : "delete", measured.best, baseline.best, measured.total, baseline.total, reps, frames,
                static_cast<unsigned>(folderMode));
    return 0;
}

// A folder mode in octal, as chmod takes it; false for anything else.
bool parseFolderMode(const char* text, mode_t& mode)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 8);
    if (*text < '0' || *text > '7' || *end != '\0' || value > 07777)
        return false;
    mode = static_cast<mode_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool withFolder = mode == "write" || mode == "move" || mode == "delete";
    const bool withFolderMode = (mode == "move" || mode == "delete") && argc == 6;
    mode_t folderMode = 0755;
    if ((withFolder ? argc != 5 && !withFolderMode : argc != 3) ||
        (withFolderMode && !parseFolderMode(argv[5], folderMode))) {
        std::fprintf(stderr, "usage: qv3-json-bench REPS FILE | qv3-json-bench write REPS FRAMES FOLDER\n"
                             "       | qv3-json-bench move|delete REPS FRAMES FOLDER [MODE]\n");
        return 2;
    }
    try {
        if (!withFolder)
            return readMode(std::max(1, std::atoi(argv[1])), argv[2]);
        const int reps = std::max(1, std::atoi(argv[2]));
        const auto frames = static_cast<unsigned>(std::atoi(argv[3]));
        if (mode == "write")
            return writeMode(reps, frames, argv[4]);
        return moveOrDeleteMode(mode == "move", reps, frames, argv[4], folderMode);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv3-json-bench: %s\n", e.what());
        return 1;
    }
}
