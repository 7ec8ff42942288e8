// The C interface over container files written out by hand: opening by name,
// the file a handle holds, documents, frame addressing, raw and zlib frames,
// and damaged files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "capi/KivFile.h"
#include "capi/CInterfaceTestSupport.h"
#include "capi/KivFileInternal.h"
#include "qv3/Qv3FileDevice.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"
#include "support/TiffMaker.h"

using nlohmann::json;
using Qv3Files::FrameFile;

using CApiTest::Handle;
using CApiTest::Picture;
using CApiTest::take;

namespace {

// Serializes the described file with Qv3Files::build and writes the bytes under the temporary
// directory. It returns the full path so a test can open the file by name; the name's extension
// picks the device, so callers choose names ending in .qv3 or .QV3.
std::string writeContainer(const Qv3Test::TempDir& dir, const std::string& name, const FrameFile& file)
{
    const Kiv::ByteVector bytes = Qv3Files::build(file);
    const std::string path = dir.file(name);
    Qv3Test::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// 5 x 4 pixels of one 8-bit component, time points 2 by Z planes 3.
FrameFile timeByZ()
{
    // Width, components and bit depth keep FrameFile's defaults. The two loops give 2 x 3 = 6
    // frames, which is the sequence count the addressing test expects.
    FrameFile file;
    file.height = 4;
    file.loops = {{1, 2}, {4, 3}};
    file.description = "test frames";
    return file;
}

// Where the chunk of that name starts: 16 bytes before its name.
std::size_t chunkPosition(const Kiv::ByteVector& bytes, const std::string& name)
{
    // Takes the first match of the name, so callers pass a chunk name that first appears as that
    // chunk's own name. The damage cases read the 16 header bytes before the name: the magic at
    // +0, a 32-bit name field at +4 and a 64-bit data length at +8.
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    return static_cast<std::size_t>(at - bytes.begin()) - 16;
}

// The frame in the record, row by row, against the plane written into the file.
void expectFrame(const KivPictureRecord& r, const FrameFile& file, unsigned frame)
{
    // Only the bytes a row uses are compared, because rows are padded out to the line stride and
    // padding content is not checked. For 5 one-byte pixels, 5 bytes of each 8-byte row are
    // compared, at offsets y * 8.
    ASSERT_NE(r.pixels, nullptr);
    ASSERT_EQ(r.widthBytes, size_t(Qv3Files::lineStride(file)));
    // The record's rows and the written plane share the same stride, which the assertion above
    // checks. That is why one offset, y * r.widthBytes, indexes both buffers.
    const Kiv::ByteVector plane = Qv3Files::framePlane(file, frame);
    const size_t used = size_t(file.width * file.components * (file.bitsStored / 8));
    for (unsigned y = 0; y < file.height; ++y)
        ASSERT_EQ(std::memcmp(static_cast<const char*>(r.pixels) + y * r.widthBytes, plane.data() + y * r.widthBytes,
                              used),
                  0)
            << "row " << y;
}

} // namespace

TEST(CInterfaceContainer, DocumentsAndAddressingOfATwoLoopFile)
{
    Qv3Test::TempDir dir;
    const std::string path = writeContainer(dir, "loops.QV3", timeByZ());
    Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(file.h, nullptr);
    // Two time points times three Z planes give six sequence indices, 0 to 5.
    EXPECT_EQ(Kiv_FileGetSeqCount(file.h), 6u);
    EXPECT_EQ(Kiv_FileGetCoordSize(file.h), 2u);
    char type[16] = {};
    // The call answers the loop's count and writes the loop type's name into the buffer.
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 0, type, sizeof type), 2u);
    EXPECT_STREQ(type, "TimeLoop");
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 1, type, sizeof type), 3u);
    EXPECT_STREQ(type, "ZStackLoop");

    // Time is the slower coordinate: seq = t * 3 + z, so {1, 1} gives 1 * 3 + 1 = 4. The return
    // value 1 marks success.
    const KIVUINT coords[] = {1, 1};
    KIVUINT seq = 0;
    EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(file.h, coords, 2, &seq), 1);
    EXPECT_EQ(seq, 4u);
    KIVUINT back[2] = {};
    // The inverse of the same mapping: 5 = 1 * 3 + 2 gives time 1 and plane 2. The call answers
    // the number of coordinates it wrote.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 5, back, 2), 2u);
    EXPECT_EQ(back[0], 1u);
    EXPECT_EQ(back[1], 2u);

    const json attributes = json::parse(take(Kiv_FileGetAttributes(file.h)));
    EXPECT_EQ(attributes.at("widthPx"), 5);
    EXPECT_EQ(attributes.at("heightPx"), 4);
    // Five one-byte pixels are padded to an 8-byte row, so widthBytes exceeds widthPx here.
    EXPECT_EQ(attributes.at("widthBytes"), 8);
    // A file written without zlib carries no compression entry in its attributes.
    EXPECT_FALSE(attributes.contains("compressionType"));
    EXPECT_EQ(json::parse(take(Kiv_FileGetTextinfo(file.h))).at("description"), "test frames");
    const json experiment = json::parse(take(Kiv_FileGetExperiment(file.h)));
    ASSERT_EQ(experiment.size(), 2u);
    EXPECT_EQ(experiment[1].at("type"), "ZStackLoop");
    // Without picture metadata the file has one channel named after its
    // component count.
    const json metadata = json::parse(take(Kiv_FileGetMetadata(file.h)));
    EXPECT_EQ(metadata.at("/channels/0/channel/name"_json_pointer), "Mono");
    // Frame 5 is the last valid index and still has per-frame metadata with channels.
    EXPECT_TRUE(json::parse(take(Kiv_FileGetFrameMetadata(file.h, 5))).contains("channels"));
    // Index 6 is one past the six frames, so no document comes back, and take renders that as
    // "<null>".
    EXPECT_EQ(take(Kiv_FileGetFrameMetadata(file.h, 6)), "<null>");
}

TEST(CInterfaceContainer, WideNameOpensTheSameFile)
{
    Qv3Test::TempDir dir;
    const std::string path = writeContainer(dir, "wide.qv3", timeByZ());
    // Each byte of the UTF-8 path becomes one wide character. The two names therefore match as
    // long as the temporary path is ASCII.
    const std::wstring wide(path.begin(), path.end());
    Handle file(Kiv_FileOpenForRead(wide.c_str()));
    ASSERT_NE(file.h, nullptr);
    EXPECT_EQ(Kiv_FileGetSeqCount(file.h), 6u);
}

TEST(CInterfaceContainer, FramesReadRawAndInflated)
{
    struct Case
    {
        const char* what;
        FrameFile file;
        unsigned frame;
    };
    // bitsUsed and bitsStored are set equal, so every stored bit carries data and the record's
    // bitsPerComponent can be compared with bitsStored.
    auto make = [](bool zlib, long long width, long long components, long long bits) {
        FrameFile f = timeByZ();
        f.zlib = zlib;
        f.width = width;
        f.components = components;
        f.bitsUsed = f.bitsStored = bits;
        return f;
    };
    // The cases cover a padded 8-bit row (5 bytes), a 16-bit three-component row (7 * 3 * 2 = 42
    // bytes), and deflated 8-bit and 32-bit rows (3 * 2 * 4 = 24 bytes). Every frame index is
    // within 0 to 5.
    const Case cases[] = {
        {"raw, 8 bits, padded rows", make(false, 5, 1, 8), 4},
        {"raw, 16 bits, three components", make(false, 7, 3, 16), 5},
        {"zlib, 8 bits", make(true, 5, 1, 8), 3},
        {"zlib, 32-bit float", make(true, 3, 2, 32), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        Handle file(Kiv_FileOpenForReadUtf8(writeContainer(dir, "frames.qv3", c.file).c_str()));
        ASSERT_NE(file.h, nullptr);
        Picture p;
        ASSERT_EQ(Kiv_FileGetImageData(file.h, c.frame, &p.r), KIV_OK);
        EXPECT_EQ(p.r.width, KIVUINT(c.file.width));
        EXPECT_EQ(p.r.height, KIVUINT(c.file.height));
        EXPECT_EQ(p.r.components, KIVUINT(c.file.components));
        EXPECT_EQ(p.r.bitsPerComponent, KIVUINT(c.file.bitsStored));
        // The record's size is the whole plane, padding included, not width times height times
        // bytes per pixel.
        EXPECT_EQ(p.r.size, Qv3Files::planeSize(c.file));
        expectFrame(p.r, c.file, c.frame);
    }
}

TEST(CInterfaceContainer, MissingFrameChunkFailsAfterAllocating)
{
    FrameFile f = timeByZ();
    // Default frame chunks are suppressed, and each frame chunk except number 2 is added by hand.
    // The file then has six addressable frames but no data for frame 2.
    f.withFrames = false;
    for (unsigned n = 0; n < 6; ++n)
        if (n != 2)
            f.extraChunks.push_back({"ImageDataSeq|" + std::to_string(n) + "!",
                                     Qv3Bytes::frameData(Qv3Files::framePlane(f, n))});
    Qv3Test::TempDir dir;
    Handle file(Kiv_FileOpenForReadUtf8(writeContainer(dir, "gap.qv3", f).c_str()));
    ASSERT_NE(file.h, nullptr);
    Picture missing;
    // The buffer is allocated from the file's geometry before the frame's chunk is looked up. The
    // failure therefore leaves 4 rows * 8 bytes = 32 bytes allocated.
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 2, &missing.r), KIV_ERR_FAIL);
    EXPECT_NE(missing.r.pixels, nullptr);
    EXPECT_EQ(missing.r.size, 32u);
    Picture past;
    // Index 6 is out of range, so the call fails before anything is allocated.
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 6, &past.r), KIV_ERR_FAIL);
    EXPECT_EQ(past.r.pixels, nullptr);
    Picture next;
    // A failed read does not affect later reads of other frames on the same handle.
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 3, &next.r), KIV_OK);
    expectFrame(next.r, f, 3);
}

// The last frame's map entry points past the end of the file (a copy cut
// short and then given its old map): the file opens, that frame is an error,
// the other frames read byte for byte and the documents are as written.
TEST(CInterfaceContainer, FrameWhoseEntryPointsPastTheEndIsTheOnlyError)
{
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        FrameFile f;
        f.zlib = zlib;
        f.height = 4;
        // A single loop of four frames, so frame 3 is the last one.
        f.loops = {{1, 4}};
        f.description = "four frames";
        const Kiv::ByteVector intactBytes = Qv3Files::build(f);
        Kiv::ByteVector bytes = intactBytes;
        // A result of 0 would mean no map entry for the last frame was found.
        const std::size_t entry = Qv3Bytes::mapEntryValues(bytes, "ImageDataSeq|3!");
        ASSERT_NE(entry, 0u);
        // The entry now points 4096 bytes past the end of the file, while the chunks themselves
        // stay intact.
        Qv3Bytes::setU64At(bytes, entry, bytes.size() + 4096);
        Qv3Test::TempDir dir;
        const std::string intactPath = dir.file("intact.qv3");
        const std::string path = dir.file("cut.qv3");
        Qv3Test::writeFile(intactPath, std::string(intactBytes.begin(), intactBytes.end()));
        Qv3Test::writeFile(path, std::string(bytes.begin(), bytes.end()));
        // The unaltered copy serves as the reference, so the documents must compare equal to those
        // of a file without the damage.
        Handle intact(Kiv_FileOpenForReadUtf8(intactPath.c_str()));
        Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        ASSERT_NE(intact.h, nullptr);
        ASSERT_NE(file.h, nullptr);

        EXPECT_EQ(Kiv_FileGetSeqCount(file.h), 4u);
        EXPECT_EQ(take(Kiv_FileGetAttributes(file.h)), take(Kiv_FileGetAttributes(intact.h)));
        EXPECT_EQ(take(Kiv_FileGetMetadata(file.h)), take(Kiv_FileGetMetadata(intact.h)));
        EXPECT_EQ(take(Kiv_FileGetExperiment(file.h)), take(Kiv_FileGetExperiment(intact.h)));
        EXPECT_EQ(take(Kiv_FileGetTextinfo(file.h)), take(Kiv_FileGetTextinfo(intact.h)));
        EXPECT_EQ(take(Kiv_FileGetFrameMetadata(file.h, 3)), take(Kiv_FileGetFrameMetadata(intact.h, 3)));
        for (unsigned n = 0; n < 3; ++n) {
            Picture p;
            ASSERT_EQ(Kiv_FileGetImageData(file.h, n, &p.r), KIV_OK) << "frame " << n;
            expectFrame(p.r, f, n);
        }
        Picture last;
        EXPECT_EQ(Kiv_FileGetImageData(file.h, 3, &last.r), KIV_ERR_FAIL);
        // Reading frame 0 again after the failure checks that the bad entry does not spoil the
        // handle for later reads.
        Picture again;
        ASSERT_EQ(Kiv_FileGetImageData(file.h, 0, &again.r), KIV_OK);
        expectFrame(again.r, f, 0);
    }
}

namespace {

// The bytes of a small TIFF file of one 3x2 frame.
std::string smallTiff()
{
    // Six pixel bytes fill a 3 x 2 frame.
    Qv3Test::TiffImage image;
    image.width = 3;
    image.height = 2;
    image.pixels = "abcdef";
    return Qv3Test::makeTiff(image);
}

} // namespace

TEST(CInterfaceContainer, NamesChooseTheDeviceAndNeverFallBack)
{
    Qv3Test::TempDir dir;
    const Kiv::ByteVector bytes = Qv3Files::build(timeByZ());
    const std::string container(bytes.begin(), bytes.end());
    const std::string tiff = smallTiff();
    struct Case
    {
        const char* name;
        std::string content;
        bool opens;
    };
    // Extensions match regardless of case (.qv3, .Qv3, .TIFF), while .qv3.json, .qv3x and a bare
    // name are refused. Content of the wrong kind fails outright instead of being handed to the
    // other device.
    const Case cases[] = {
        {"a.qv3", container, true},
        {"b.Qv3", container, true},
        {"c.tif", tiff, true},
        {"d.TIFF", tiff, true},
        {"e.stk", tiff, true},
        {"f.qv3.json", container, false},
        {"g", container, false},
        {"h.qv3x", container, false},
        {"i.json", tiff, false},
        // Each name goes to one device only; the other is not tried when
        // the file is not of its kind.
        {"j.qv3", tiff, false},
        {"k.tif", container, false},
        {"missing.qv3", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // missing.qv3 is never written, so its open must fail on a name that does not exist.
        if (std::string(c.name) != "missing.qv3")
            Qv3Test::writeFile(path, c.content);
        Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        EXPECT_EQ(file.h != nullptr, c.opens);
    }
}

// The descriptor a handle holds is the file its name led to when it opened,
// also once another file has been renamed over the name; a device on bytes
// in memory holds none.
TEST(CInterfaceContainer, TheHandlesDescriptorIsTheFileItOpened)
{
    Qv3Test::TempDir dir;
    const Kiv::ByteVector bytes = Qv3Files::build(timeByZ());
    const std::string container(bytes.begin(), bytes.end());
    for (const auto& [name, content] : {std::pair{"a.qv3", container}, std::pair{"b.tif", smallTiff()}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        Qv3Test::writeFile(path, content);
        // The device and inode recorded before opening identify the file that the name led to at
        // that moment.
        struct stat opened {};
        ASSERT_EQ(::stat(path.c_str(), &opened), 0);
        Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        ASSERT_NE(file.h, nullptr);
        // Renaming a new file over the path gives the name a different inode. A handle that
        // reopened by name would now fail the comparison below.
        Qv3Test::writeFile(dir.file("new"), content);
        ASSERT_EQ(std::rename(dir.file("new").c_str(), path.c_str()), 0);
        struct stat held {};
        ASSERT_EQ(::fstat(Kiv::CApi::fileDescriptorOf(file.h), &held), 0);
        EXPECT_EQ(held.st_dev, opened.st_dev);
        EXPECT_EQ(held.st_ino, opened.st_ino);
    }
    // The device reads straight from the given size and pointer, so it has no descriptor. The
    // handle is opened through the internal entry point instead of by name.
    Handle inMemory(Kiv::CApi::openForRead(std::make_unique<Kiv::Qv3FileDevice>(bytes.size(), bytes.data())));
    ASSERT_NE(inMemory.h, nullptr);
    // -1 answers both a handle without a file and a null handle.
    EXPECT_EQ(Kiv::CApi::fileDescriptorOf(inMemory.h), -1);
    EXPECT_EQ(Kiv::CApi::fileDescriptorOf(nullptr), -1);
}

// Damaged copies of a small file: every call answers with its failure value
// or with data, and nothing crashes (the sanitizer build checks the rest).
TEST(CInterfaceContainer, DamagedFilesGiveFailureValues)
{
    const Kiv::ByteVector good = Qv3Files::build(timeByZ());
    struct Case
    {
        const char* what;
        std::function<void(Kiv::ByteVector&)> damage;
        bool opens;
    };
    // The offsets are found once in the good bytes. They stay valid for every case because each
    // case damages a fresh copy of those same bytes.
    const std::size_t attributes = chunkPosition(good, "ImageAttributesLV!");
    const std::size_t experiment = chunkPosition(good, "ImageMetadataLV!");
    const std::size_t frame0 = chunkPosition(good, "ImageDataSeq|0!");
    // Damage to the signature, version, trailer or map position makes the open fail. Damage inside
    // one chunk lets the file open, and the later calls must then cope with it.
    const Case cases[] = {
        {"truncated to the signature", [](Kiv::ByteVector& b) { b.resize(112); }, false},
        {"trailer cut off", [](Kiv::ByteVector& b) { b.resize(b.size() - 1); }, false},
        {"version 4", [](Kiv::ByteVector& b) { b[51] = '4'; }, false},
        {"map position past the end", [](Kiv::ByteVector& b) { Qv3Bytes::setU64At(b, b.size() - 8, 1ULL << 60); },
         false},
        {"attributes chunk magic", [=](Kiv::ByteVector& b) { b[attributes] ^= 0x55; }, true},
        {"attributes lite bytes", [=](Kiv::ByteVector& b) { std::memset(b.data() + attributes + 16 + 38, 0xFF, 40); },
         true},
        {"experiment lite bytes", [=](Kiv::ByteVector& b) { std::memset(b.data() + experiment + 16 + 36, 0x7F, 64); },
         true},
        {"frame data length huge", [=](Kiv::ByteVector& b) { Qv3Bytes::setU64At(b, frame0 + 8, 1ULL << 62); }, true},
        {"frame name field huge", [=](Kiv::ByteVector& b) { Qv3Bytes::setU32At(b, frame0 + 4, 0xFFFFFFF0u); }, true},
    };
    Qv3Test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kiv::ByteVector bytes = good;
        c.damage(bytes);
        const std::string path = dir.file("damaged.qv3");
        Qv3Test::writeFile(path, std::string(bytes.begin(), bytes.end()));
        Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        EXPECT_EQ(file.h != nullptr, c.opens);
        if (!file.h)
            continue;
        // Damage may lower the frame count, but it must never raise it above the six frames
        // written.
        const KIVUINT count = Kiv_FileGetSeqCount(file.h);
        EXPECT_LE(count, 6u);
        take(Kiv_FileGetAttributes(file.h));
        take(Kiv_FileGetMetadata(file.h));
        take(Kiv_FileGetExperiment(file.h));
        take(Kiv_FileGetTextinfo(file.h));
        take(Kiv_FileGetFrameMetadata(file.h, 0));
        // An 8-byte buffer is shorter than "TimeLoop" with its terminator (9 bytes), so the call
        // runs with a buffer too small for the name.
        char type[8];
        Kiv_FileGetCoordInfo(file.h, 0, type, sizeof type);
        // The loop runs one index past the count, so an out-of-range read is exercised on every
        // damaged file as well.
        for (KIVUINT n = 0; n < count + 1; ++n) {
            Picture p;
            const int result = Kiv_FileGetImageData(file.h, n, &p.r);
            EXPECT_TRUE(result == KIV_OK || result == KIV_ERR_FAIL) << result;
            if (result == KIV_OK) {
                // A successful read must return a buffer large enough to hold every row at its
                // stated stride.
                EXPECT_GE(p.r.size, size_t(p.r.widthBytes) * p.r.height);
            }
        }
    }
}

// A TIFF whose frame could not come from the file is refused before the
// record's buffer is sized from its stated geometry: uncompressed and larger
// than the file, or deflated and larger than deflate expands any data.
TEST(CInterfaceContainer, TiffFrameLargerThanItsFileAllocatesNothing)
{
    Qv3Test::TempDir dir;
    for (const bool deflated : {false, true}) {
        SCOPED_TRACE(deflated ? "deflated" : "uncompressed");
        Qv3Test::TiffImage image;
        image.width = 4;
        image.height = 2;
        // 1 and 8 are the TIFF codes for no compression and deflate.
        image.compression = deflated ? 8 : 1;
        image.pixels = std::string(8, '\x11');
        std::string tiff = Qv3Test::makeTiff(image);
        // Width and length say 20000 x 20000 (400 MB) in the directory.
        for (const std::uint16_t tag : {256, 257}) {
            bool patched = false;
            // Directory entries are 12 bytes: a tag, a type (3 is SHORT, 4 is LONG), a count and a
            // value, all little-endian. The scan steps by 2 from the end of the 8-byte header, so
            // it finds the entry wherever the directory sits.
            for (std::size_t p = 8; p + 12 <= tiff.size() && !patched; p += 2) {
                if (static_cast<unsigned char>(tiff[p]) == (tag & 0xFF) && static_cast<unsigned char>(tiff[p + 1]) == (tag >> 8) &&
                    (tiff[p + 2] == 3 || tiff[p + 2] == 4) && tiff[p + 3] == 0 && tiff[p + 4] == 1) {
                    // Only the low two bytes of the value are written. The original width of 4 and
                    // height of 2 have zero upper bytes, so the result reads as 20000 for both
                    // SHORT and LONG.
                    const std::uint32_t value = 20000;
                    tiff[p + 8] = static_cast<char>(value & 0xFF);
                    tiff[p + 9] = static_cast<char>(value >> 8);
                    patched = true;
                }
            }
            ASSERT_TRUE(patched);
        }
        const std::string path = dir.file(deflated ? "d.tif" : "u.tif");
        Qv3Test::writeFile(path, tiff);
        Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        ASSERT_NE(file.h, nullptr);
        Picture picture;
        // At one byte per pixel, 20000 x 20000 is 400,000,000 bytes for a file of a few hundred
        // bytes. The read must fail with no buffer left in the record.
        EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, &picture.r), KIV_ERR_FAIL);
        EXPECT_EQ(picture.r.pixels, nullptr);
    }
}

// A file cut short by another program after the interface opened it: each
// document that must still be read from it fails with errno set (EBADMSG:
// the chunks are not there), where a document the file does not hold (a
// file without loops or text info) answers null and leaves errno alone.
TEST(CInterfaceContainer, ErrnoTellsAFailedReadFromADocumentTheFileDoesNotHold)
{
    Qv3Test::TempDir dir;
    // A default FrameFile has no loops and no description, so the experiment and text documents
    // are absent rather than unreadable.
    FrameFile plain;
    const std::string complete = writeContainer(dir, "complete.qv3", plain);
    Handle whole(Kiv_FileOpenForReadUtf8(complete.c_str()));
    ASSERT_NE(whole.h, nullptr);
    // errno is cleared first, so any value a call sets would show in the check below.
    errno = 0;
    EXPECT_EQ(take(Kiv_FileGetExperiment(whole.h)), "<null>");
    EXPECT_EQ(take(Kiv_FileGetTextinfo(whole.h)), "<null>");
    EXPECT_EQ(Kiv_FileGetCoordSize(whole.h), 0u);
    EXPECT_EQ(errno, 0);

    const std::string cut = writeContainer(dir, "cut.qv3", timeByZ());
    Handle file(Kiv_FileOpenForReadUtf8(cut.c_str()));
    ASSERT_NE(file.h, nullptr);
    // The file is shortened after the open, so the chunks are read on demand through the held
    // descriptor and fail at that point. The open itself already succeeded.
    ASSERT_EQ(::truncate(cut.c_str(), 4096), 0);
    struct Call
    {
        const char* what;
        std::function<bool(KivFileHandle)> failed;
    };
    const Call calls[] = {
        {"attributes", [](KivFileHandle h) { return take(Kiv_FileGetAttributes(h)) == "<null>"; }},
        {"metadata", [](KivFileHandle h) { return take(Kiv_FileGetMetadata(h)) == "<null>"; }},
        {"experiment", [](KivFileHandle h) { return take(Kiv_FileGetExperiment(h)) == "<null>"; }},
        {"text info", [](KivFileHandle h) { return take(Kiv_FileGetTextinfo(h)) == "<null>"; }},
        {"frame metadata", [](KivFileHandle h) { return take(Kiv_FileGetFrameMetadata(h, 0)) == "<null>"; }},
        {"sequence count", [](KivFileHandle h) { return Kiv_FileGetSeqCount(h) == 0; }},
        {"coordinate count", [](KivFileHandle h) { return Kiv_FileGetCoordSize(h) == 0; }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        // errno is reset before each call, so each failure must set EBADMSG on its own rather than
        // inherit it from the previous call.
        errno = 0;
        EXPECT_TRUE(c.failed(file.h));
        EXPECT_EQ(errno, EBADMSG);
    }
}
