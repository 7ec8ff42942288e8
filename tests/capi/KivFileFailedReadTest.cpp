// A frame read that fails after the C interface allocated the record's
// buffer hands back zeros, never what the heap held before: the buffer is
// left uncleared for reads that fill it whole, so every failure path must
// clear it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "capi/KivFile.h"
#include "support/KivBlobBytes.h"
#include "support/LimitedChild.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffMaker.h"
#include "tiff/TifPrivateTags.h"

using Qv3Files::FrameFile;

namespace {

std::uint64_t getU64(const Kiv::ByteVector& b, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

void putU64(Kiv::ByteVector& b, std::size_t at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Header position of a chunk, from its entry in the chunk map (the last
// place the name occurs: the name, then the u64 position).
std::size_t chunkPosition(const Kiv::ByteVector& file, const std::string& name)
{
    const auto it = std::find_end(file.begin(), file.end(), name.begin(), name.end());
    EXPECT_NE(it, file.end());
    return static_cast<std::size_t>(getU64(file, static_cast<std::size_t>(it - file.begin()) + name.size()));
}

// Fills freed heap blocks of the record's size with a pattern, so that a
// buffer handed out uncleared shows it (the sanitizer build fills new blocks
// with its own non-zero byte).
void dirtyHeap(std::size_t size)
{
    for (int i = 0; i < 8; ++i) {
        void* p = std::malloc(size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, size);
        std::free(p);
    }
}

} // namespace

TEST(CInterfaceFailedRead, BufferAllocatedForAFailedReadHoldsZeros)
{
    struct Case
    {
        const char* what;
        bool zlib;
        // Damages the file bytes; frame 1 is the frame read.
        void (*damage)(Kiv::ByteVector& file);
    };
    const Case cases[] = {
        {"raw chunk shorter than the plane", false,
         [](Kiv::ByteVector& f) { putU64(f, chunkPosition(f, "ImageDataSeq|1!") + 8, 8); }},
        {"zlib stream with a wrong check value", true,
         [](Kiv::ByteVector& f) {
             const std::size_t pos = chunkPosition(f, "ImageDataSeq|1!");
             std::uint32_t nameField = 0;
             std::memcpy(&nameField, f.data() + pos + 4, 4);
             const std::size_t end = pos + 16 + nameField + getU64(f, pos + 8);
             f[end - 1] = static_cast<char>(f[end - 1] ^ 0x5A);
         }},
        {"frame chunk missing from the map", false,
         [](Kiv::ByteVector& f) {
             const std::string name = "ImageDataSeq|1!";
             const auto it = std::find_end(f.begin(), f.end(), name.begin(), name.end());
             *(it + 13) = 'X'; // the map now names "ImageDataSeq|X!" instead
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameFile f;
        f.width = 64;
        f.height = 16;
        f.bitsUsed = 16;
        f.bitsStored = 16;
        f.zlib = c.zlib;
        f.loops = {{1, 3}};
        Kiv::ByteVector bytes = Qv3Files::build(f);
        c.damage(bytes);
        Qv3Test::TempDir dir;
        const std::string path = dir.file("damaged.qv3");
        Qv3Test::writeFile(path, std::string(bytes.begin(), bytes.end()));

        KivFileHandle file = Kiv_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(file, nullptr);
        const std::size_t size = static_cast<std::size_t>(Qv3Files::lineStride(f) * f.height);
        dirtyHeap(size);
        KivPictureRecord picture = {};
        EXPECT_EQ(Kiv_FileGetImageData(file, 1, &picture), KIV_ERR_FAIL);
        ASSERT_NE(picture.pixels, nullptr);
        ASSERT_EQ(picture.size, size);
        const auto* p = static_cast<const unsigned char*>(picture.pixels);
        EXPECT_TRUE(std::all_of(p, p + size, [](unsigned char b) { return b == 0; }));
        Kiv_DestroyPicture(&picture);

        // The undamaged frames still read.
        KivPictureRecord good = {};
        EXPECT_EQ(Kiv_FileGetImageData(file, 2, &good), KIV_OK);
        const Kiv::ByteVector plane = Qv3Files::framePlane(f, 2);
        ASSERT_EQ(good.size, plane.size());
        EXPECT_EQ(std::memcmp(good.pixels, plane.data(), plane.size()), 0);
        Kiv_DestroyPicture(&good);
        Kiv_FileClose(file);
    }
}

// TIFF frames whose grey rows decode straight into the record are read into
// an uncleared buffer too; whatever keeps a row from being written, the
// caller sees zeros there.
TEST(CInterfaceFailedRead, TiffRowsNotWrittenHoldZeros)
{
    using Qv3Test::TiffImage;
    const std::string times(16, '\0');  // two frame times of 0.0
    const std::pair<std::uint16_t, std::string> flavour{static_cast<std::uint16_t>(Kiv::TifPrivateTags::Data),
                                                        Qv3Test::kivNamedBlob({{"AcqTimesCache", times}})};
    struct Case
    {
        const char* what;
        std::vector<TiffImage> directories;
        int result;
        std::size_t size;  // of the record
        // Bytes of each record line the frame fills; the rest must be zero.
        std::size_t written;
        std::size_t line;
    };
    std::vector<Case> cases;
    {
        // The first strip of four is deflate data that is not deflate.
        TiffImage t;
        t.width = 64;
        t.height = 16;
        t.bitsPerSample = 16;
        t.rowsPerStrip = 4;
        t.compression = 8;
        t.pixels = std::string(64 * 16 * 2, '\x07');
        cases.push_back({"undecodable strip", {t}, KIV_ERR_FAIL, 64 * 16 * 2, 0, 128});
    }
    {
        // Frame 0 of a flavour file is a directory laid out otherwise than
        // the one its fields come from: a lenient read leaves it unread.
        std::vector<TiffImage> dirs(2);
        for (int d = 0; d < 2; ++d) {
            dirs[d].width = 4;
            dirs[d].height = 3;
            dirs[d].bitsPerSample = d == 0 ? 8 : 16;
            dirs[d].pixels = std::string(d == 0 ? 12 : 24, '\x05');
            dirs[d].blobs = {flavour};
        }
        cases.push_back({"directory left unread", dirs, KIV_OK, 24, 0, 8});
    }
    {
        // Lines of 3 bytes in a record whose lines are padded to 4.
        TiffImage t;
        t.width = 3;
        t.height = 5;
        t.pixels = std::string(15, '\x09');
        cases.push_back({"record lines padded", {t}, KIV_OK, 20, 3, 4});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = Qv3Test::makeTiff(c.directories);
        if (c.result == KIV_ERR_FAIL) {
            // The first strip's zlib header made invalid.
            const std::string header = "\x78";
            const std::size_t at = bytes.find(header, 8);
            ASSERT_NE(at, std::string::npos);
            bytes[at] = '\x00';
        }
        Qv3Test::TempDir dir;
        const std::string path = dir.file("frame.tif");
        Qv3Test::writeFile(path, bytes);
        KivFileHandle file = Kiv_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(file, nullptr);
        dirtyHeap(c.size);
        KivPictureRecord picture = {};
        EXPECT_EQ(Kiv_FileGetImageData(file, 0, &picture), c.result);
        ASSERT_NE(picture.pixels, nullptr);
        ASSERT_EQ(picture.size, c.size);
        const auto* p = static_cast<const unsigned char*>(picture.pixels);
        std::size_t unwrittenNonZero = 0;
        for (std::size_t i = 0; i < c.size; ++i)
            unwrittenNonZero += i % c.line >= c.written && p[i] != 0;
        EXPECT_EQ(unwrittenNonZero, 0u);
        Kiv_DestroyPicture(&picture);
        Kiv_FileClose(file);
    }
}

// Deflate strips and tiles whose streams hold more than the piece decode as
// a success that leaves each piece's end unwritten: the record holds the
// decoded bytes and zeros there, whether the caller hands it in (filled
// with 0x00 or 0xFF) or the interface allocates it over a dirty heap.
TEST(CInterfaceFailedRead, TiffPiecesThatDecodeShortHoldZerosWhereNothingWasDecoded)
{
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiles" : "strips");
        const Qv3Test::OverlongDeflateTiff tiff = Qv3Test::overlongDeflateTiff(tiled);
        Qv3Test::TempDir dir;
        const std::string path = dir.file("frame.tif");
        Qv3Test::writeFile(path, tiff.bytes);
        KivFileHandle file = Kiv_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(file, nullptr);
        for (int fill : {0x00, 0xFF, -1}) {
            SCOPED_TRACE(fill < 0 ? "allocated by the interface" : fill == 0 ? "handed in, 0x00" : "handed in, 0xFF");
            KivPictureRecord picture = {};
            if (fill < 0) {
                dirtyHeap(tiff.frame.size());
            } else {
                ASSERT_EQ(Kiv_InitPicture(&picture, 32, 32, 8, 1), tiff.frame.size());
                std::memset(picture.pixels, fill, picture.size);
            }
            EXPECT_EQ(Kiv_FileGetImageData(file, 0, &picture), KIV_OK);
            ASSERT_EQ(picture.size, tiff.frame.size());
            EXPECT_EQ(std::string(static_cast<const char*>(picture.pixels), picture.size), tiff.frame);
            Kiv_DestroyPicture(&picture);
        }
        Kiv_FileClose(file);
    }
}

// Another program cuts a flavour file short while a reader has it open: a
// frame whose directory or pixels the file no longer holds is an error, as
// it is for a file that was already short when it was opened, never a
// frame of zeros. Run in a child process, so that a read that hangs or
// crashes on the changed file fails the test alone.
TEST(CInterfaceFailedRead, TiffFlavourCutShortWhileOpen)
{
    constexpr int kFrames = 20;
    const std::pair<std::uint16_t, std::string> blob = Qv3Test::kivExperimentTag(kFrames);
    std::vector<Qv3Test::TiffImage> dirs(kFrames);
    for (int d = 0; d < kFrames; ++d) {
        dirs[d].width = 32;
        dirs[d].height = 8;
        dirs[d].bitsPerSample = 16;
        dirs[d].pixels = std::string(32 * 8 * 2, static_cast<char>(d + 1));
        dirs[d].blobs = {blob};
    }
    const std::string bytes = Qv3Test::makeTiff(dirs);
    Qv3Test::TempDir dir;
    const std::string path = dir.file("flavour.tif");

    // One letter per frame: '+' its own pixels, 'E' an error, 'Z' zeros
    // with success, '?' other bytes.
    const auto readAll = [&](KivFileHandle file) {
        std::string seen;
        for (int d = 0; d < kFrames; ++d) {
            KivPictureRecord picture = {};
            const int result = Kiv_FileGetImageData(file, static_cast<KIVUINT>(d), &picture);
            const auto* p = static_cast<const unsigned char*>(picture.pixels);
            const auto all = [&](unsigned char v) { return std::all_of(p, p + picture.size, [v](unsigned char b) { return b == v; }); };
            seen += result != KIV_OK ? 'E' : all(static_cast<unsigned char>(d + 1)) ? '+' : all(0) ? 'Z' : '?';
            Kiv_DestroyPicture(&picture);
        }
        return seen;
    };
    for (const std::size_t cut : {bytes.size() / 2, std::size_t(0)}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Qv3Test::writeFile(path, bytes);
        const std::string seen = Qv3Test::inLimitedChild([&] {
            KivFileHandle file = Kiv_FileOpenForReadUtf8(path.c_str());
            if (!file)
                return std::string("no open");
            if (Kiv_FileGetSeqCount(file) != kFrames)
                return std::string("frames: ") + std::to_string(Kiv_FileGetSeqCount(file));
            const std::string before = readAll(file);
            if (::truncate(path.c_str(), static_cast<off_t>(cut)) != 0)
                return std::string("no truncate");
            const std::string after = readAll(file);
            Kiv_FileClose(file);
            return before + " " + after;
        }, 256, 60);
        ASSERT_EQ(seen.size(), 2 * kFrames + 1) << seen;
        EXPECT_EQ(seen.substr(0, kFrames), std::string(kFrames, '+'));
        const std::string after = seen.substr(kFrames + 1);
        // The frames wholly before the cut still read; every other one fails.
        const std::size_t kept = after.find_first_not_of('+');
        EXPECT_EQ(after.substr(kept == std::string::npos ? after.size() : kept),
                  std::string(kFrames - std::min<std::size_t>(kept, kFrames), 'E'))
            << after;
        EXPECT_EQ(after.back(), 'E') << after;
        if (cut == 0) {
            EXPECT_EQ(after, std::string(kFrames, 'E'));
        }
    }
}
