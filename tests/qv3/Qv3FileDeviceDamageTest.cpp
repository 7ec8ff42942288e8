// Damaged container files: every document and frame is asked for, and each
// either answers or throws an exception; nothing crashes, hangs or allocates
// what the file merely claims.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoImageDataDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;
using Qv3Files::FrameFile;

// Asks for everything a reader would; returns how many requests answered.
int readEverything(const ByteVector& bytes)
{
    // Counts the requests that return normally; an exception derived from std::exception is
    // swallowed and not counted, while any other kind escapes and fails the test.
    int answered = 0;
    auto attempt = [&](const std::function<void()>& f) {
        try {
            f();
            ++answered;
        } catch (const std::exception&) {
        }
    };
    // The device reads straight from the given bytes; if open refuses the damaged file, the count
    // stays 0 because no request has run yet.
    Qv3FileDevice device(bytes.size(), bytes.data());
    if (!device.open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap, nullptr))
        return answered;
    attempt([&] { device.rawMetadata(); });
    attempt([&] { device.attributes(); });
    attempt([&] { device.experiment(); });
    attempt([&] { device.textInfo(); });
    attempt([&] { device.metadata(); });
    attempt([&] { device.customMetadata("Points"); });
    // If sequenceCount throws, frames stays 0 and the frame loop below is skipped.
    unsigned frames = 0;
    attempt([&] { frames = device.sequenceCount(); });
    // At most four frames are tried, so a damaged file that claims billions of frames cannot make
    // this loop run for long.
    for (unsigned seq = 0; seq < std::min(frames, 4u); ++seq) {
        attempt([&] { device.frameMetadata(seq, ""); });
        // Each frame is read twice, once plainly and once with memory mapping allowed, so that
        // both read paths meet the damage.
        for (auto mode : {IoImageDataDevice::Read, IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping}) {
            attempt([&] {
                auto frame = device.imageData(seq);
                // A frame that refuses to open counts as answered: the lambda returns without
                // throwing.
                if (!frame->open(mode))
                    return;
                const long long stride = frame->packedLineSize(4);
                // The output buffer holds height rows of stride bytes each, sized from what the
                // opened frame reports.
                ByteVector out(static_cast<std::size_t>(stride * frame->height()));
                frame->packedImage(out.data(), stride);
            });
        }
    }
    return answered;
}

TEST(Qv3Damage, DamagedCopiesAnswerOrThrow)
{
    // The same damages are applied to a raw and a zlib copy, because the two lay out their frame
    // chunks differently.
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        FrameFile f;
        f.zlib = zlib;
        f.loops = {{1, 2}};
        f.components = 3;
        f.pictureChannels = 1;
        f.description = "d";
        f.extraChunks = {{"CustomData|AcqTimesCache!", Qv3Files::doubles({1, 2})}};
        const ByteVector good = Qv3Files::build(f);
        // With two frames the intact file can answer 6 document requests, sequenceCount, and 3
        // requests per frame: 6 + 1 + 2 × 3 = 13. Asking for more than 10 shows that nearly all of
        // them work before any damage is applied.
        ASSERT_GT(readEverything(good), 10);

        // Both offsets point at a chunk's header. The damages below treat it as a magic at +0, a
        // u32 name length at +4, a u64 data length at +8, and the name starting at +16.
        std::uint64_t attributes = 0, frame = 0;
        Qv3Bytes::storedChunkData(good, "ImageAttributesLV!", &attributes);
        Qv3Bytes::storedChunkData(good, "ImageDataSeq|1!", &frame);
        // The trailer is taken as the last 40 bytes of the file, and the u64 at 32 bytes into it
        // as the position of the chunk map.
        const std::size_t trailer = good.size() - 40;
        const std::uint64_t map = Qv3Bytes::u64At(good, trailer + 32);
        struct Damage
        {
            const char* name;
            std::function<void(ByteVector&)> apply;
        };
        // Just below the largest signed 64-bit value, so any seek, read or allocation sized from
        // it must be refused rather than attempted.
        const std::uint64_t huge = 0x7FFFFFFFFFFFFFF0ull;
        const Damage damages[] = {
            {"cut after the signature", [](ByteVector& b) { b.resize(112); }},
            {"cut inside the first chunk", [](ByteVector& b) { b.resize(4200); }},
            {"cut before the map", [&](ByteVector& b) { b.resize(map); }},
            {"cut inside the trailer", [](ByteVector& b) { b.resize(b.size() - 20); }},
            {"attributes header magic", [&](ByteVector& b) { b[attributes] ^= 0x55; }},
            {"attributes name field huge", [&](ByteVector& b) { Qv3Bytes::setU32At(b, attributes + 4, 0xFFFFFFF0u); }},
            {"attributes data length huge", [&](ByteVector& b) { Qv3Bytes::setU64At(b, attributes + 8, huge); }},
            {"attributes data length short", [&](ByteVector& b) { Qv3Bytes::setU64At(b, attributes + 8, 3); }},
            {"attributes level count huge",
             [&](ByteVector& b) {
                 // The root level's child count follows its head (type, name
                 // length, the UTF-16 name "SQoImageAttributes" and NUL).
                 const std::size_t data = attributes + 16 + Qv3Bytes::u32At(b, attributes + 4);
                 // The count sits 2 + 38 = 40 bytes into the chunk's data, where 38 bytes are the
                 // 19 UTF-16 units of the 18-character name and its NUL.
                 Qv3Bytes::setU32At(b, data + 2 + 2 * 19, 0x7FFFFFFF);
             }},
            {"frame data length huge", [&](ByteVector& b) { Qv3Bytes::setU64At(b, frame + 8, huge); }},
            {"frame data length 4", [&](ByteVector& b) { Qv3Bytes::setU64At(b, frame + 8, 4); }},
            {"frame stream byte",
             [&](ByteVector& b) { b[frame + 16 + Qv3Bytes::u32At(b, frame + 4) + 10] ^= 0x5A; }},
            {"map position huge", [&](ByteVector& b) { Qv3Bytes::setU64At(b, trailer + 32, huge); }},
            {"map data length huge", [&](ByteVector& b) { Qv3Bytes::setU64At(b, map + 8, huge); }},
            {"first map entry position huge",
             [&](ByteVector& b) {
                 // Skips 68 bytes past the start of the map chunk, then searches for the '!' that
                 // ends the first entry name. That entry's position is the u64 right after the
                 // '!', and its length is the u64 8 bytes later.
                 const std::size_t entries = map + 16 + 52;
                 const auto bang = std::find(b.begin() + entries, b.end(), '!');
                 Qv3Bytes::setU64At(b, static_cast<std::size_t>(bang - b.begin()) + 1, huge);
             }},
            {"first map entry length huge",
             [&](ByteVector& b) {
                 const std::size_t entries = map + 16 + 52;
                 const auto bang = std::find(b.begin() + entries, b.end(), '!');
                 Qv3Bytes::setU64At(b, static_cast<std::size_t>(bang - b.begin()) + 9, huge);
             }},
        };
        // Each damage is applied to a fresh copy of the intact file, so the damages never add up.
        for (const Damage& d : damages) {
            SCOPED_TRACE(d.name);
            ByteVector bytes = good;
            d.apply(bytes);
            readEverything(bytes);  // must simply return
        }
        // Every 512th cut.
        for (std::size_t cut = 0; cut < good.size(); cut += 512)
            readEverything(ByteVector(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
}

// Every document, or the text of the exception that replaces it.
std::vector<std::string> documents(const ByteVector& bytes)
{
    Qv3FileDevice device(bytes.size(), bytes.data());
    // err starts at a nonzero value, so the check for 0 shows that open really wrote a result
    // code.
    int err = 42;
    EXPECT_TRUE(device.open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap, &err));
    EXPECT_EQ(err, 0);
    std::vector<std::string> answers;
    // Each answer is the dumped JSON or "throws " plus the message, so comparing two lists
    // compares values and error texts alike.
    auto answer = [&](const std::function<nlohmann::json()>& f) {
        try {
            answers.push_back(f().dump());
        } catch (const std::exception& e) {
            answers.push_back(std::string("throws ") + e.what());
        }
    };
    answer([&] { return device.rawMetadata(); });
    answer([&] { return device.attributes(); });
    answer([&] { return device.experiment(); });
    answer([&] { return device.textInfo(); });
    answer([&] { return device.metadata(); });
    // An empty path asks for the whole metadata of frame 1.
    answer([&] { return device.frameMetadata(1, ""); });
    answer([&] { return device.customMetadata("Points"); });
    return answers;
}

// A metadata, custom data or cache chunk whose map entry points past the end
// of the file counts as missing: the documents are those of the same file
// whose map entry is renamed, so that the reader no longer finds the chunk.
TEST(Qv3Damage, MetadataChunkWhoseEntryPointsPastTheEndCountsAsMissing)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
                            "<pt runtype=\"CQoListVariant\"><x runtype=\"qo_int32\" value=\"3\"/></pt></variant>";
    FrameFile f;
    f.loops = {{1, 2}};
    f.components = 2;
    f.pictureChannels = 2;
    f.description = "d";
    f.extraChunks = {{"CustomData|AcqTimesCache!", Qv3Files::doubles({1, 2})},
                     {"CustomData|FloatRangeCache!", Qv3Files::floats({1, 5, -2, 3})},
                     {"CustomDataVar|Points!", ByteVector(xml.begin(), xml.end())}};
    // intact gives the reference documents. Each listed chunk is then either renamed (missing) or
    // pointed past the end (outside).
    const ByteVector intact = Qv3Files::build(f);
    const std::vector<std::string> intactDocuments = documents(intact);
    for (const std::string name : {"ImageAttributesLV!", "ImageMetadataLV!", "ImageMetadataSeqLV|0!",
                                   "ImageTextInfoLV!", "CustomData|AcqTimesCache!", "CustomData|FloatRangeCache!",
                                   "CustomDataVar|Points!"}) {
        SCOPED_TRACE(name);
        // mapEntryValues gives the offset of the values that follow the entry's name, so the '!'
        // sits at entry − 1. The position written into outside is the first u64 of those values.
        const std::size_t entry = Qv3Bytes::mapEntryValues(intact, name);
        ASSERT_NE(entry, 0u);
        ByteVector missing = intact;
        missing[entry - 2] = '~';  // the last character before the "!"
        ByteVector outside = intact;
        Qv3Bytes::setU64At(outside, entry, intact.size() + 4096);
        // missing is the reference, and it must differ from intact, which shows that each listed
        // chunk really feeds some document.
        const std::vector<std::string> expected = documents(missing);
        EXPECT_NE(expected, intactDocuments);
        // A position 4096 bytes past the end has to give exactly the documents of a file without
        // the chunk, error texts included.
        EXPECT_EQ(documents(outside), expected);
    }
}

} // namespace
