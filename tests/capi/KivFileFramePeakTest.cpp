// TIFF files read through the C interface as a C caller reads them: open,
// every document, every frame. A file that claims a frame no stream of its
// codec and size decodes to ends with that frame refused, and the process
// never holds much more memory than before; a real JPEG file reads whole.

#include <gtest/gtest.h>
#include <tiff.h>
#include <tiffio.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "capi/CInterfaceTestSupport.h"
#include "capi/KivFile.h"
#include "support/KivBlobBytes.h"
#include "support/LimitedChild.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffMaker.h"
#include "support/TiffTools.h"
#include "tiff/TifFileDevice.h"

namespace {

using Qv3Test::TiffBytes;

// A refused frame costs its directory and the documents; a read one its
// picture and libtiff's buffers, a few MB.
constexpr long kSmallPeakKiB = 32 * 1024;

// A value of /proc/self/status in KiB; -1 when it is not there.
long statusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == key) {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

struct Outcome
{
    bool measured = false;
    std::string result;  // what work said, or how the child ended
    long peakKiB = 0;    // how far resident memory rose above its start
};

// Runs work in a child (of a 4 GiB address space at most, so that a fault
// costs the machine nothing), measuring how far the child's resident
// memory rises while it runs: the kernel's high-water mark, reset first.
// A child that does not end well says so in the result.
Outcome withPeak(const std::function<std::string()>& work)
{
    const char* const unmeasured = "unmeasured";
    const std::string text = Qv3Test::inLimitedChild(
        [&]() -> std::string {
            std::ofstream reset("/proc/self/clear_refs");
            const long start = (reset << "5" << std::flush) ? statusKiB("VmHWM:") : -1;
            if (start < 0)
                return unmeasured;
            const std::string result = work();
            return std::to_string(statusKiB("VmHWM:") - start) + " " + result;
        },
        4096);
    Outcome out;
    out.result = text;
    if (text == unmeasured)
        return out;
    out.measured = true;
    const auto space = text.find(' ');
    if (space != std::string::npos && space > 0 && text.find_first_not_of("0123456789") == space) {
        out.peakKiB = std::stol(text.substr(0, space));
        out.result = text.substr(space + 1);
    }
    return out;
}

// What the TIFF device throws when it hands out the file's first frame and
// reads it, in a child of a small address space: the check that refused
// the frame ("" when it reads).
std::string refusal(const std::string& path)
{
    return Qv3Test::inLimitedChild([&] {
        return Qv3Test::errorText([&] {
            Kiv::TifFileDevice device(path);
            if (!device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr))
                throw std::runtime_error("not opened");
            auto frame = device.imageData(0);
            frame->open(Kiv::IoImageDataDevice::Read);
            std::vector<char> pixels(static_cast<std::size_t>(frame->packedLineSize(4) * frame->height()));
            frame->packedImage(pixels.data(), frame->packedLineSize(4));
        });
    });
}

// Opens the file and reads every document and every frame: "read" when
// every frame read, else how the first failure showed.
std::string readAll(const std::string& path, std::vector<unsigned char>* firstFrame = nullptr)
{
    CApiTest::Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
    if (!file.h)
        return "not opened";
    for (auto get : {Kiv_FileGetAttributes, Kiv_FileGetMetadata, Kiv_FileGetTextinfo, Kiv_FileGetExperiment})
        CApiTest::take(get(file.h));
    const KIVUINT frames = Kiv_FileGetSeqCount(file.h);
    if (frames == 0)
        return "no frames";
    std::string outcome = "read";
    for (KIVUINT seq = 0; seq < frames; ++seq) {
        CApiTest::take(Kiv_FileGetFrameMetadata(file.h, seq));
        CApiTest::Picture picture;
        const int result = Kiv_FileGetImageData(file.h, seq, &picture.r);
        if (result != KIV_OK && outcome == "read")
            outcome = result == KIV_ERR_FAIL ? "frame refused" : "frame result " + std::to_string(result);
        if (result == KIV_OK && seq == 0 && firstFrame) {
            const auto* p = static_cast<const unsigned char*>(picture.r.pixels);
            firstFrame->assign(p, p + picture.r.size);
        }
    }
    return outcome;
}

// A frame of width x length pixels of `samples` 8-bit samples, stored
// together (planar 1) or in separate planes (planar 2), each strip 256
// bytes that are no JPEG stream.
std::string claiming(std::uint16_t compression, std::uint32_t width, std::uint32_t length, std::uint16_t samples,
                     std::uint16_t planar = 1)
{
    TiffBytes t = TiffBytes::samples(width, length, 8, samples, planar, std::string(256, '\x11'));
    t.shortEntry(259, compression);
    return t.build();
}

// Each claims a frame of about a GB in a few hundred bytes (or 1,000
// planes of a MB in 8 KB); unchecked, reading it took that much memory.
TEST(KivFileJpegFramePeak, framesNoJpegStreamCanHoldEndCleanlyWithASmallPeak)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* error;  // the check that refuses it
    };
    const char* const larger = "TifFileDevice: image larger than its compressed data can hold";
    const Case cases[] = {
        {"fuzz finding: 2352 x 40 pixels of 11,521 samples",
         Qv3Test::readFile(std::string(QV3_FUZZ_REGRESSIONS) + "/capi/jpeg-frame-of-11521-samples-in-228-bytes.tif"),
         "TifFileDevice: JPEG images with 11521 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components"},
        {"1000 x 100 pixels of 10,000 samples", claiming(7, 1000, 100, 10000), "TifFileDevice: JPEG images with 10000 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components"},
        {"old-style JPEG, 1000 x 100 pixels of 10,000 samples", claiming(6, 1000, 100, 10000), "TifFileDevice: JPEG images with 10000 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components"},
        {"1000 x 333 pixels of 3,000 samples", claiming(7, 1000, 333, 3000), "TifFileDevice: JPEG images with 3000 samples per pixel in one plane are not supported: "
         "a JPEG stream holds at most 10 components"},
        {"1,000 separate planes of 1000 x 1000 pixels", claiming(7, 1000, 1000, 1000, 2), larger},
        // A WebP picture holds at most 4 samples a pixel.
        {"WebP, 1000 x 333 pixels of 3,000 samples", claiming(50001, 1000, 333, 3000),
         "TifFileDevice: WebP images with 3000 samples per pixel in one plane are not supported: "
         "a WebP picture holds RGB or RGBA pixels"},
    };
    Qv3Test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("claims.tif");
        Qv3Test::writeFile(path, c.bytes);
        const Outcome outcome = withPeak([&] { return readAll(path); });
        if (!outcome.measured)
            GTEST_SKIP() << "the kernel does not reset the high-water mark here";
        EXPECT_EQ(outcome.result, "frame refused");
        EXPECT_LT(outcome.peakKiB, kSmallPeakKiB);
        EXPECT_EQ(refusal(path), c.error);
    }
}

// A blank frame in separate planes, which JPEG compresses most and whose
// planes each cost one component: read whole, its pixels zero, as tifffile
// wrote it.
TEST(KivFileJpegFramePeak, blankJpegInSeparatePlanesReadsWhole)
{
    const auto files = Qv3Test::tifffileMakeFiles(
        "tifffile.imwrite(folder + '/blank.tif', np.zeros((3, 1024, 1024), np.uint8), photometric='rgb',\n"
        "                 planarconfig='separate', compression='jpeg')\n");
    Qv3Test::TempDir dir;
    const std::string path = dir.file("blank.tif");
    Qv3Test::writeFile(path, files.at("blank.tif"));
    std::vector<unsigned char> frame;
    const Outcome outcome = withPeak([&] {
        const std::string result = readAll(path, &frame);
        const bool blank = frame.size() == 1024u * 1024u * 3u && frame == std::vector<unsigned char>(frame.size(), 0);
        return result + (blank ? ", blank" : ", not blank");
    });
    if (!outcome.measured)
        GTEST_SKIP() << "the kernel does not reset the high-water mark here";
    EXPECT_EQ(outcome.result, "read, blank");
    EXPECT_LT(outcome.peakKiB, kSmallPeakKiB);
}

// A tiny file in each codec that has no bound of bytes a byte (those the
// test above covers aside), claiming a large frame: unchecked, reading it
// took up to 12.9 GB of memory and handed out frames that no strip coded,
// or touched a frame-sized buffer before it failed. Each strip is a few
// hundred bytes; those of codecs whose streams state their size say what
// the claim says where noted, else a small picture.
TEST(KivFileFramePeak, framesNoCodecStreamOfTheirSizeHoldsEndCleanlyWithASmallPeak)
{
    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::uint32_t width, length;
        std::uint16_t bits, samples, photometric;
        std::string strip;
        // The check that refuses it; the one frame here handed out fails
        // as its strip fails to decode.
        const char* error;
        std::uint32_t group3 = 0;  // T4Options
    };
    const std::string noise(256, '\x11');
    const char* const larger = "TifFileDevice: image larger than its compressed data can hold";
    const char* const over =
        "TifFileDevice: image of more than 2 GiB in a compression that codes any size in a few bytes";
    const char* const buffers = "TifFileDevice: image and the buffers that decode a strip or tile of it take more "
                                "than 2 GiB in a compression that codes any size in a few bytes";
    const Case cases[] = {
        // 1-bit rows widen to a byte a pixel: 12 GB handed out.
        {"JBIG, 4,000,000 x 3,000", COMPRESSION_JBIG, 4000000, 3000, 1, 1, 0,
         Qv3Test::jbigHeader(4000000, 3000, 256), over},
        {"JBIG, 30,000 x 30,000 of a 64 x 64 stream", COMPRESSION_JBIG, 30000, 30000, 1, 1, 0,
         Qv3Test::jbigHeader(64, 64, 256),
         "TifFileDevice: strip 0 holds a JBIG stream of 64 x 64 pixels, not the 30000 x 30000 of the strip"},
        {"G4, 4,000,000 x 3,000", COMPRESSION_CCITTFAX4, 4000000, 3000, 1, 1, 0, noise, over},
        {"G3 2-D, 4,000,000 x 3,000", COMPRESSION_CCITTFAX3, 4000000, 3000, 1, 1, 0, noise, over,
         GROUP3OPT_2DENCODING},
        {"G3 1-D, 4,000,000 x 300", COMPRESSION_CCITTFAX3, 4000000, 300, 1, 1, 0, noise, larger},
        {"CCITT RLE/W, 4,000,000 x 300", COMPRESSION_CCITTRLEW, 4000000, 300, 1, 1, 0, noise, larger},
        {"CCITT RLE, 4,000,000 x 300", COMPRESSION_CCITTRLE, 4000000, 300, 1, 1, 0, noise, larger},
        {"SGILog, 23,000 x 23,000", COMPRESSION_SGILOG, 23000, 23000, 16, 1, PHOTOMETRIC_LOGL, noise, larger},
        {"SGILog24, 13,000 x 13,000", COMPRESSION_SGILOG24, 13000, 13000, 8, 3, PHOTOMETRIC_LOGLUV, noise, larger},
        {"PixarLog, 30,000 x 30,000", COMPRESSION_PIXARLOG, 30000, 30000, 8, 1, 1, noise, larger},
        {"PixarLog, 1,000 x 333 x 3,000 samples", COMPRESSION_PIXARLOG, 1000, 333, 8, 3000, 1, noise, larger},
        {"LERC, 30,000 x 30,000 of a 64 x 64 blob", COMPRESSION_LERC, 30000, 30000, 8, 1, 1,
         Qv3Test::lercHeader(64, 64, 256), buffers},
        {"LERC, 1,000 x 333 x 3,000 samples", COMPRESSION_LERC, 1000, 333, 8, 3000, 1,
         Qv3Test::lercHeader(1000, 333, 256), buffers},
        {"WebP, 16,383 x 16,383 x 3 of a 64 x 64 picture", COMPRESSION_WEBP, 16383, 16383, 8, 3, 2,
         Qv3Test::webpHeader(64, 64, 256), buffers},
        {"NeXT, 30,000 x 30,000", COMPRESSION_NEXT, 30000, 30000, 2, 1, 1, noise, larger},
        {"NeXT, 1,000,000 x 50 in literal spans", COMPRESSION_NEXT, 1000000, 50, 2, 1, 1, noise,
         "TifFileDevice::BaseFormat::currentData got null src argument"},
        {"ThunderScan, 30,000 x 30,000", COMPRESSION_THUNDERSCAN, 30000, 30000, 4, 1, 1, noise, larger},
    };
    Qv3Test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t = TiffBytes::samples(c.width, c.length, c.bits, c.samples, 1, c.strip);
        t.shortEntry(259, c.compression);
        t.shortEntry(262, c.photometric);
        if (c.group3)
            t.longEntry(292, c.group3);
        const std::string path = dir.file("claims.tif");
        Qv3Test::writeFile(path, t.build());
        const Outcome outcome = withPeak([&] { return readAll(path); });
        if (!outcome.measured)
            GTEST_SKIP() << "the kernel does not reset the high-water mark here";
        EXPECT_EQ(outcome.result, "frame refused");
        EXPECT_LT(outcome.peakKiB, kSmallPeakKiB);
        EXPECT_EQ(refusal(path), c.error);
    }
}

// Decoders of the codecs that code any size in a few bytes fill buffers of
// their own besides the frame: libtiff's LERC decoder decodes a strip or
// tile into a piece of its own before it copies it into the frame, and a
// read of NeXT goes through a strip buffer of the reader's, as its 2-bit
// samples are widened to bytes. Each frame below is within the
// 2 GiB a frame of such a codec may take, but read with those buffers it
// took up to 4 GB, or touched half a GB before it failed; refused, it
// takes nothing. A blob of 58 bytes codes a LERC frame of one value of any
// size: a small one reads whole, every pixel its value.
TEST(KivFileFramePeak, framesWhoseReadTakesMoreThanTwoGiBWithTheDecodersBuffersAreRefused)
{
    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::uint32_t width, length;
        std::uint16_t bits;
        std::string strip;
        const char* result;
        const char* error;  // the check that refuses it, "" when it reads
    };
    const char* const buffers = "TifFileDevice: image and the buffers that decode a strip or tile of it take more "
                                "than 2 GiB in a compression that codes any size in a few bytes";
    const Case cases[] = {
        {"LERC, 50,000 x 40,000 in one strip", COMPRESSION_LERC, 50000, 40000, 8,
         Qv3Test::lercConstantBlob(50000, 40000, 0x5a), "frame refused", buffers},
        {"NeXT, 2,147,483,647 x 1", COMPRESSION_NEXT, 2147483647, 1, 2, std::string(3000, '\x11'), "frame refused",
         buffers},
        {"LERC, 2,000 x 1,000 in one strip", COMPRESSION_LERC, 2000, 1000, 8,
         Qv3Test::lercConstantBlob(2000, 1000, 0x5a), "read, every pixel 0x5a", ""},
    };
    Qv3Test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBytes t = TiffBytes::grey(c.width, c.length, c.bits, c.strip);
        t.shortEntry(259, c.compression);
        const std::string path = dir.file("claims.tif");
        Qv3Test::writeFile(path, t.build());
        std::vector<unsigned char> frame;
        const Outcome outcome = withPeak([&] {
            const std::string result = readAll(path, &frame);
            if (result != "read")
                return result;
            const bool all = frame.size() == std::size_t(c.width) * c.length &&
                             frame == std::vector<unsigned char>(frame.size(), 0x5a);
            return result + (all ? ", every pixel 0x5a" : ", other pixels");
        });
        if (!outcome.measured)
            GTEST_SKIP() << "the kernel does not reset the high-water mark here";
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_LT(outcome.peakKiB, kSmallPeakKiB);
        EXPECT_EQ(refusal(path), c.error);
    }
}

// A file of the private tags presents every directory as a frame, each
// held to what its own strips' streams state. A JBIG strip that states a
// picture of 4,000,000 x 3,000 pixels (1.5 GB for the decoder) refuses its
// own frame, without the memory, and only its own: in the first directory,
// the second frame still reads; in the second, it is refused though libtiff
// holds the first directory when it is asked for.
TEST(KivFileFramePeak, eachDirectorysStreamsAreHeldToItsOwnPieces)
{
    constexpr int kFrames = 2;
    const std::pair<std::uint16_t, std::string> blob = Qv3Test::kivExperimentTag(kFrames);
    std::vector<Qv3Test::TiffImage> dirs(kFrames);
    for (int d = 0; d < kFrames; ++d) {
        dirs[d].width = 64;
        dirs[d].height = 64;
        dirs[d].bitsPerSample = 1;
        dirs[d].compression = COMPRESSION_JBIG;
        for (int i = 0; i < 64 * 64 / 8; ++i)
            dirs[d].pixels.push_back(static_cast<char>((i * 37 + d) % 251));
        dirs[d].blobs = {blob};
    }
    const std::string bytes = Qv3Test::makeTiff(dirs);
    Qv3Test::TempDir dir;
    const std::string path = dir.file("flavour.tif");
    // Each frame in order: '+' read, 'E' refused.
    const auto framesRead = [&] {
        CApiTest::Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        std::string seen;
        for (KIVUINT seq = 0; file.h && seq < Kiv_FileGetSeqCount(file.h); ++seq) {
            CApiTest::Picture picture;
            seen += Kiv_FileGetImageData(file.h, seq, &picture.r) == KIV_OK ? '+' : 'E';
        }
        return seen;
    };
    Qv3Test::writeFile(path, bytes);
    ASSERT_EQ(framesRead(), "++");

    for (const int damaged : {0, 1}) {
        SCOPED_TRACE("directory " + std::to_string(damaged) + " damaged");
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetDirectory(tif, static_cast<tdir_t>(damaged)), 1);
        const auto offset = static_cast<std::size_t>(TIFFGetStrileOffset(tif, 0));
        const auto size = static_cast<std::size_t>(TIFFGetStrileByteCount(tif, 0));
        TIFFClose(tif);
        ASSERT_GE(size, 20u);
        std::string file = bytes;
        file.replace(offset, size, Qv3Test::jbigHeader(4000000, 3000, size));
        Qv3Test::writeFile(path, file);
        const Outcome outcome = withPeak(framesRead);
        if (!outcome.measured)
            GTEST_SKIP() << "the kernel does not reset the high-water mark here";
        EXPECT_EQ(outcome.result, damaged == 0 ? "E+" : "+E");
        EXPECT_LT(outcome.peakKiB, kSmallPeakKiB);
        Qv3Test::writeFile(path, bytes);
    }
}

} // namespace
