// A TIFF write that the disk stops: the file size limit of a child process
// bites at points of a strips and a tiles write (a frame's data, a
// directory, the close). Every run ends, close reports the first failure,
// a frame once failed leaves every later one failing, and a file whose
// close succeeded reads back in libtiff and tifffile, every frame as written.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include "io/IoImageDataDevice.h"
#include "support/LimitedChild.h"
#include "support/TempDir.h"
#include "support/TiffTools.h"
#include "tiff/TifFileDevice.h"

namespace {

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::TifFileDevice;
using nlohmann::json;

constexpr int kFrames = 3;
constexpr int kWidth = 200;
constexpr int kHeight = 150;

// Frame f of 16-bit samples that LZW cannot shrink much.
std::vector<unsigned char> pixels(int f)
{
    std::vector<unsigned char> p(kWidth * kHeight * 2);
    std::uint32_t x = 12345u + 77u * static_cast<std::uint32_t>(f);
    for (auto& b : p) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return p;
}

// Writes the frames; what each write and the close did, as JSON: "frames"
// holds "" for a write that succeeded, else its error, and "close" likewise.
// afterFailure runs once, after the first frame that failed. An open that
// fails (the header cannot be written) gives only "open", its error.
json writeFrames(const std::string& path, bool tiled, const std::function<void()>& afterFailure = {})
{
    json result = {{"frames", json::array()}};
    TifFileDevice device(path);
    bool opened = false;
    const std::string openError = Qv3Test::errorText(
        [&] { opened = device.open(IoDevice::ReadWriteTruncate, Kiv::IoImageFileDevice::NoOptions, nullptr); });
    if (!opened)
        return {{"open", openError.empty() ? "refused" : openError}};
    device.setAttributes({{"widthPx", kWidth},
                          {"heightPx", kHeight},
                          {"componentCount", 1},
                          {"bitsPerComponentInMemory", 16},
                          {"bitsPerComponentSignificant", 16},
                          {"pixelDataType", "unsigned"},
                          {"compressionType", "lossless"},
                          {"tileWidthPx", tiled ? 64 : 0},
                          {"tileHeightPx", tiled ? 64 : 0}});
    bool failed = false;
    for (int f = 0; f < kFrames; ++f) {
        const std::string error = Qv3Test::errorText([&] {
            auto frame = device.imageData(static_cast<unsigned int>(f));
            frame->open(IoImageDataDevice::Write);
            frame->writeCurrentPlane(pixels(f).data(), kWidth * 2);
        });
        result["frames"].push_back(error);
        if (!error.empty() && !failed && afterFailure)
            afterFailure();
        failed = failed || !error.empty();
    }
    result["close"] = Qv3Test::errorText([&] { device.close(); });
    return result;
}

// Where each directory starts, and where the first strip or tile of each
// frame does, in a file libtiff reads.
struct Layout
{
    std::vector<std::uint64_t> directories;
    std::vector<std::uint64_t> firstPieces;
};

Layout layoutOf(const std::string& path)
{
    Layout l;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return l;
    do {
        l.directories.push_back(TIFFCurrentDirOffset(tif));
        l.firstPieces.push_back(TIFFGetStrileOffset(tif, 0));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return l;
}

TEST(TifWriteFailure, aDiskThatFillsEndsTheWriteAndCloseReportsIt)
{
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    Qv3Test::TempDir dir;
    const std::string path = dir.file("frames.tif");
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "64 x 64 tiles" : "strips");
        ASSERT_EQ(writeFrames(path, tiled)["close"], "");
        const std::uint64_t size = Qv3Test::readFile(path).size();
        const Layout whole = layoutOf(path);
        ASSERT_EQ(whole.directories.size(), static_cast<std::size_t>(kFrames));
        const struct
        {
            const char* point;
            std::uint64_t limit;
        } cases[] = {
            {"the header", 0},
            {"frame 0's data", whole.firstPieces[0] + 10},
            {"frame 0's directory", whole.directories[0] + 4},
            {"frame 1's data", (whole.firstPieces[1] + whole.directories[1]) / 2},
            {"frame 1's directory", whole.directories[1] + 4},
            {"the last directory, written by close", whole.directories[2] + 4},
            {"the last byte", size - 1},
            {"nothing: the file fits", size},
        };
        for (const auto& c : cases) {
            for (bool freed : {false, true}) {
                SCOPED_TRACE(std::string(c.point) + ", limit " + std::to_string(c.limit) +
                             (freed ? ", lifted after the first failed frame" : ""));
                const std::string text = Qv3Test::inLimitedChild(
                    [&] {
                        // Past the limit a write fails with EFBIG instead of
                        // ending the process.
                        std::signal(SIGXFSZ, SIG_IGN);
                        rlimit limit{static_cast<rlim_t>(c.limit), RLIM_INFINITY};
                        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                            return std::string("no limit");
                        // A disk that has room again: libtiff would go on over
                        // a file it left inconsistent.
                        const auto lift = [&] {
                            limit.rlim_cur = RLIM_INFINITY;
                            ::setrlimit(RLIMIT_FSIZE, &limit);
                        };
                        return writeFrames(path, tiled, freed ? std::function<void()>(lift) : nullptr).dump();
                    },
                    256, 30);
                json result;
                ASSERT_NO_THROW(result = json::parse(text)) << text;
                if (result.contains("open")) {
                    EXPECT_LT(c.limit, size) << "open failed: " << result["open"];
                    continue;
                }
                std::string first;
                for (const json& frame : result.at("frames")) {
                    const std::string error = frame.get<std::string>();
                    // Once failed, the file takes no more frames, and says why.
                    if (first.empty())
                        first = error;
                    else
                        EXPECT_EQ(error, first);
                }
                const std::string closed = result.at("close").get<std::string>();
                if (c.limit < size) {
                    EXPECT_NE(closed, "") << "close reported success over a file that is not whole";
                    if (!first.empty()) {
                        EXPECT_EQ(closed, first);
                    }
                    continue;
                }
                ASSERT_EQ(closed, "");
                ASSERT_EQ(first, "");
                EXPECT_EQ(layoutOf(path).directories, whole.directories);
                const json pages = json::parse(Qv3Test::tifffileMake(
                    "import json\nt = tifffile.TiffFile(" + std::string("'") + path + "')\n"
                    "open(path, 'w').write(json.dumps([p.asarray().astype('<u2').tobytes().hex() for p in t.pages]))"));
                ASSERT_EQ(pages.size(), static_cast<std::size_t>(kFrames));
                for (int f = 0; f < kFrames; ++f) {
                    const std::vector<unsigned char> p = pixels(f);
                    static const char* digits = "0123456789abcdef";
                    std::string hex;
                    for (unsigned char b : p) {
                        hex += digits[b >> 4];
                        hex += digits[b & 15];
                    }
                    EXPECT_EQ(pages[f], hex) << "frame " << f;
                }
            }
        }
    }
}

} // namespace
