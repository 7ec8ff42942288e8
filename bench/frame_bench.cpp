// Times the C interface against a baseline measured in the same process.
//
//   qv3-frame-bench raw  REPS FILE PLANE_OFFSET MASK   one frame vs malloc + memcpy
//   qv3-frame-bench zlib REPS FILE STREAM_OFFSET STREAM_BYTES
//                                                       one frame vs zlib uncompress
//   qv3-frame-bench open REPS FILE                      open + attributes + experiment + metadata
//   qv3-frame-bench open-memory FILE                    peak memory of a process that does that open
//   qv3-frame-bench random REPS FILE COUNT              COUNT distinct frames in random order, each
//                                                       read once (no baseline: the caller compares
//                                                       two files)
//   qv3-frame-bench tiff REPS FILE                      every frame vs a bare libtiff loop
//   qv3-frame-bench coord-info REPS FILE                one Kiv_FileGetCoordInfo call (no baseline:
//                                                       the caller compares two files)
//
// Each mode prints one JSON object: the minimum seconds over REPS runs of
// the measured work ("seconds") and of the baseline ("baseline_seconds"),
// each run including its own allocation, with the page cache warmed by a
// first untimed run. Every frame read is checked against the baseline's
// bytes, so a fast wrong answer fails (exit status 1).

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivFile.h"

namespace {

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void require(bool ok, const std::string& what)
{
    if (!ok)
        throw Failure(what);
}

// Keeps the optimiser from dropping work whose result nobody reads.
volatile unsigned char g_sink;

void touch(const void* p, std::size_t n)
{
    if (n)
        g_sink = static_cast<const unsigned char*>(p)[n / 2];
}

double minimumSeconds(int reps, const std::function<void()>& work)
{
    work(); // warms the page cache and the allocator; not counted
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count());
    }
    return best;
}

std::vector<unsigned char> fileBytes(const char* path, long long offset, std::size_t length)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::vector<unsigned char> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    require(in.gcount() == static_cast<std::streamsize>(length), "cannot read the expected bytes of the file");
    return bytes;
}

void print(const char* row, double seconds, double baseline, std::size_t bytes)
{
    std::printf("{\"row\": \"%s\", \"seconds\": %.9f, \"baseline_seconds\": %.9f, \"bytes\": %zu}\n", row, seconds,
                baseline, bytes);
}

class File
{
public:
    explicit File(const char* path) : m_handle(Kiv_FileOpenForReadUtf8(path))
    {
        require(m_handle != nullptr, std::string("the C interface cannot open ") + path);
    }
    ~File() { Kiv_FileClose(m_handle); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    KivFileHandle handle() const { return m_handle; }

private:
    KivFileHandle m_handle;
};

// Reads one frame into a new record, hands it to `use` and frees it.
void withFrame(KivFileHandle file, KIVUINT index, const std::function<void(const KivPictureRecord&)>& use)
{
    KivPictureRecord picture{};
    const int rc = Kiv_FileGetImageData(file, index, &picture);
    if (rc == KIV_OK)
        use(picture);
    Kiv_DestroyPicture(&picture);
    require(rc == KIV_OK, "Kiv_FileGetImageData failed");
}

// One raw frame through the C interface against malloc + memcpy of the same
// bytes; with a mask, the expected pixels are the stored ones masked.
int rawRow(int reps, const char* path, long long planeOffset, unsigned mask)
{
    File file(path);
    std::size_t size = 0;
    withFrame(file.handle(), 0, [&](const KivPictureRecord& p) { size = p.size; });
    std::vector<unsigned char> source = fileBytes(path, planeOffset, size);
    std::vector<unsigned char> expected = source;
    if (mask != 0xFFFF) {
        for (std::size_t i = 0; i + 1 < expected.size(); i += 2) {
            const unsigned v = (expected[i] | (expected[i + 1] << 8)) & mask;
            expected[i] = static_cast<unsigned char>(v);
            expected[i + 1] = static_cast<unsigned char>(v >> 8);
        }
    }
    withFrame(file.handle(), 0, [&](const KivPictureRecord& p) {
        require(p.size == expected.size() && std::memcmp(p.pixels, expected.data(), p.size) == 0,
                "the frame read differs from the stored plane");
    });
    const double measured = minimumSeconds(reps, [&] {
        withFrame(file.handle(), 0, [&](const KivPictureRecord& p) { touch(p.pixels, p.size); });
    });
    const double baseline = minimumSeconds(reps, [&] {
        void* copy = std::malloc(size);
        require(copy != nullptr, "out of memory");
        std::memcpy(copy, source.data(), size);
        touch(copy, size);
        std::free(copy);
    });
    print(mask != 0xFFFF ? "raw-masked" : "raw", measured, baseline, size);
    return 0;
}

// One zlib frame through the C interface against zlib's own uncompress of
// the same stream into a buffer that is ready (allocated and touched).
int zlibRow(int reps, const char* path, long long streamOffset, std::size_t streamBytes)
{
    File file(path);
    std::size_t size = 0;
    withFrame(file.handle(), 0, [&](const KivPictureRecord& p) { size = p.size; });
    const std::vector<unsigned char> stream = fileBytes(path, streamOffset, streamBytes);
    std::vector<unsigned char> plane(size, 0);
    uLongf length = static_cast<uLongf>(size);
    require(uncompress(plane.data(), &length, stream.data(), static_cast<uLong>(stream.size())) == Z_OK &&
                length == size,
            "zlib cannot inflate the stored stream into the plane");
    withFrame(file.handle(), 0, [&](const KivPictureRecord& p) {
        require(p.size == size && std::memcmp(p.pixels, plane.data(), size) == 0,
                "the inflated frame differs from zlib's");
    });
    const double measured = minimumSeconds(reps, [&] {
        withFrame(file.handle(), 0, [&](const KivPictureRecord& p) { touch(p.pixels, p.size); });
    });
    const double baseline = minimumSeconds(reps, [&] {
        uLongf n = static_cast<uLongf>(size);
        require(uncompress(plane.data(), &n, stream.data(), static_cast<uLong>(stream.size())) == Z_OK,
                "uncompress failed");
        touch(plane.data(), n);
    });
    print("zlib", measured, baseline, size);
    return 0;
}

void openWithDocuments(const char* path)
{
    File file(path);
    for (char* text : {Kiv_FileGetAttributes(file.handle()), Kiv_FileGetExperiment(file.handle()),
                       Kiv_FileGetMetadata(file.handle())}) {
        require(text != nullptr, "a document is missing");
        touch(text, std::strlen(text));
        Kiv_FileFreeString(text);
    }
}

int openRow(int reps, const char* path)
{
    const double measured = minimumSeconds(reps, [&] { openWithDocuments(path); });
    std::printf("{\"row\": \"open\", \"seconds\": %.9f}\n", measured);
    return 0;
}

// The peak resident size of this program's memory (VmHWM). getrusage's
// maximum would not do: a child inherits its parent's through fork and exec.
long long peakBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long long kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    throw Failure("no VmHWM in /proc/self/status");
}

// The peak memory of this process after one open of FILE with its
// documents; two files' peaks differ by what the open costs per frame.
int openMemory(const char* path)
{
    openWithDocuments(path);
    std::printf("{\"row\": \"open-memory\", \"peak_bytes\": %lld}\n", peakBytes());
    return 0;
}

// COUNT distinct frames of FILE, drawn with a fixed seed and read in random
// order, each once, on a file opened afresh for each run; one frame is read
// before the time starts, so that what the first read sets up is not
// counted. Prints the minimum seconds per frame. Every frame of the bench's
// containers holds the same plane, so each is checked against frame 0.
int randomRow(int reps, const char* path, KIVUINT count)
{
    std::vector<KIVUINT> order;
    std::vector<unsigned char> first;
    {
        File file(path);
        const KIVUINT frames = Kiv_FileGetSeqCount(file.handle());
        require(count > 0 && count <= frames, "COUNT must lie between 1 and the frame count");
        order.resize(frames);
        for (KIVUINT i = 0; i < frames; ++i)
            order[i] = i;
        std::mt19937 random(20261215);
        std::shuffle(order.begin(), order.end(), random);
        order.resize(count);
        withFrame(file.handle(), 0, [&](const KivPictureRecord& p) {
            const auto* pixels = static_cast<const unsigned char*>(p.pixels);
            first.assign(pixels, pixels + p.size);
        });
        for (KIVUINT index : order) {
            withFrame(file.handle(), index, [&](const KivPictureRecord& p) {
                require(p.size == first.size() && std::memcmp(p.pixels, first.data(), p.size) == 0,
                        "frame " + std::to_string(index) + " differs from frame 0");
            });
        }
    }
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r <= reps; ++r) {  // the first run warms the page cache; not counted
        File file(path);
        withFrame(file.handle(), 0, [&](const KivPictureRecord& p) { touch(p.pixels, p.size); });
        const auto start = std::chrono::steady_clock::now();
        for (KIVUINT index : order)
            withFrame(file.handle(), index, [&](const KivPictureRecord& p) { touch(p.pixels, p.size); });
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (r > 0)
            best = std::min(best, spent.count() / count);
    }
    std::printf("{\"row\": \"random\", \"seconds\": %.9f, \"frames\": %u}\n", best, count);
    return 0;
}

// Every frame the C interface presents of a multi-page TIFF, each into its
// own record, against a bare libtiff loop reading every strip of every
// directory into one buffer. The frames must be the directories, all of
// them: a file presented as fewer frames fails the check.
int tiffRow(int reps, const char* path)
{
    KivFileHandle probe = Kiv_FileOpenForReadUtf8(path);
    if (!probe) {
        std::printf("{\"row\": \"tiff\", \"unavailable\": \"the C interface does not open TIFF files\"}\n");
        return 0;
    }
    const KIVUINT presented = Kiv_FileGetSeqCount(probe);
    Kiv_FileClose(probe);

    std::vector<unsigned char> stack;
    KIVUINT pages = 0;
    // libtiff reads an uncompressed strip straight into the buffer when it
    // is told the room there and the file is not mapped; the buffer is
    // allocated once for every directory, left uninitialised.
    const auto libtiffLoop = [&](bool keep) {
        TIFF* tif = TIFFOpen(path, "rm");
        require(tif != nullptr, "libtiff cannot open the file");
        const tmsize_t stripSize = TIFFStripSize(tif);
        const tstrip_t strips = TIFFNumberOfStrips(tif);
        const std::size_t total =
            static_cast<std::size_t>(TIFFNumberOfDirectories(tif)) * strips * static_cast<std::size_t>(stripSize);
        std::unique_ptr<unsigned char[]> all(new unsigned char[total]);
        std::size_t at = 0;
        KIVUINT directories = 0;
        do {
            ++directories;
            require(TIFFStripSize(tif) == stripSize && TIFFNumberOfStrips(tif) == strips &&
                        at + static_cast<std::size_t>(strips) * static_cast<std::size_t>(stripSize) <= total,
                    "the directories differ in layout");
            for (tstrip_t s = 0; s < strips; ++s) {
                const tmsize_t n = TIFFReadEncodedStrip(tif, s, all.get() + at, stripSize);
                require(n > 0, "TIFFReadEncodedStrip failed");
                at += static_cast<std::size_t>(n);
            }
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
        touch(all.get(), at);
        if (keep) {
            stack.assign(all.get(), all.get() + at);
            pages = directories;
        }
    };
    libtiffLoop(true);
    require(presented == pages, "the C interface presents " + std::to_string(presented) + " frames of " +
                                    std::to_string(pages) + " directories");

    const auto sdkLoop = [&](bool check) {
        File file(path);
        const KIVUINT frames = Kiv_FileGetSeqCount(file.handle());
        std::size_t at = 0;
        for (KIVUINT i = 0; i < frames; ++i) {
            withFrame(file.handle(), i, [&](const KivPictureRecord& p) {
                touch(p.pixels, p.size);
                if (check) {
                    const std::size_t row = static_cast<std::size_t>(p.width) * p.components * 2;
                    for (KIVUINT y = 0; y < p.height; ++y, at += row)
                        require(at + row <= stack.size() &&
                                    std::memcmp(static_cast<const unsigned char*>(p.pixels) + y * p.widthBytes,
                                                stack.data() + at, row) == 0,
                                "a TIFF frame differs from libtiff's");
                }
            });
        }
        if (check)
            require(at == stack.size(), "the C interface read another number of TIFF frames");
    };
    sdkLoop(true);
    const double measured = minimumSeconds(reps, [&] { sdkLoop(false); });
    const double baseline = minimumSeconds(reps, [&] { libtiffLoop(false); });
    std::printf("{\"row\": \"tiff\", \"seconds\": %.9f, \"baseline_seconds\": %.9f, \"bytes\": %zu, "
                "\"frames\": %u}\n",
                measured, baseline, stack.size(), presented);
    return 0;
}

// The time of one Kiv_FileGetCoordInfo call on loop 0 of an open file,
// after a first call has filled the device's caches: each of REPS runs
// calls it for at least 20 ms, and the fastest run's time per call counts.
int coordInfoRow(int reps, const char* path)
{
    File file(path);
    char type[256] = {};
    const KIVUINT count = Kiv_FileGetCoordInfo(file.handle(), 0, type, sizeof type);
    require(count > 0 && type[0] != '\0', "Kiv_FileGetCoordInfo gives no loop 0");
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < reps; ++r) {
        const auto start = std::chrono::steady_clock::now();
        long long calls = 0;
        std::chrono::duration<double> spent{};
        do {
            require(Kiv_FileGetCoordInfo(file.handle(), 0, type, sizeof type) == count, "the loop size changed");
            ++calls;
            spent = std::chrono::steady_clock::now() - start;
        } while (spent.count() < 0.02);
        best = std::min(best, spent.count() / static_cast<double>(calls));
    }
    std::printf("{\"row\": \"coord-info\", \"seconds\": %.12f, \"count\": %u}\n", best, count);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: qv3-frame-bench raw|zlib|open|open-memory|random|tiff|coord-info ... (see the source)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    try {
        if (mode == "open-memory")
            return openMemory(argv[2]);
        const int reps = std::max(1, std::atoi(argv[2]));
        if (mode == "raw" && argc == 6)
            return rawRow(reps, argv[3], std::atoll(argv[4]), static_cast<unsigned>(std::strtoul(argv[5], nullptr, 0)));
        if (mode == "zlib" && argc == 6)
            return zlibRow(reps, argv[3], std::atoll(argv[4]), static_cast<std::size_t>(std::atoll(argv[5])));
        if (mode == "open" && argc == 4)
            return openRow(reps, argv[3]);
        if (mode == "random" && argc == 5)
            return randomRow(reps, argv[3], static_cast<KIVUINT>(std::strtoul(argv[4], nullptr, 10)));
        if (mode == "tiff" && argc == 4)
            return tiffRow(reps, argv[3]);
        if (mode == "coord-info" && argc == 4)
            return coordInfoRow(reps, argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv3-frame-bench %s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    return usage();
}
