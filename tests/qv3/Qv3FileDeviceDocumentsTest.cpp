// The documents of container files whose metadata chunks are laid out by
// hand (lite variants in version 3, XML variant text in version 2): frame
// addressing, the caches, custom data and the two cache chunks.

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoMemoryBuffer.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/Expect.h"
#include "support/FileSizeLimit.h"
#include "support/Qv3ContainerBytes.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Kiv::Qv3FileDevice;
using Qv3Files::FrameFile;
using json = nlohmann::json;
using Indexes = std::vector<unsigned int>;

// Loads the stored chunk map at open and stores it again on close.
constexpr auto kOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// Builds the container and opens it from memory. A failed open is reported through EXPECT, but the
// device is still returned, so later checks run against it.
std::unique_ptr<Qv3FileDevice> openFile(const FrameFile& f, IoDevice::OpenMode mode = IoDevice::ReadOnly)
{
    const ByteVector bytes = Qv3Files::build(f);
    auto device = std::make_unique<Qv3FileDevice>(bytes.size(), bytes.data());
    int code = -1;
    EXPECT_TRUE(device->open(mode, kOptions, &code));
    EXPECT_EQ(code, 0);
    return device;
}

FrameFile twoLoops(int version)
{
    FrameFile f;
    f.version = version;
    f.loops = {{1, 2}, {4, 3}};  // time 2 x Z stack 3
    f.components = 3;
    f.pictureChannels = 3;
    f.description = "cells";
    return f;
}

// Every TEST_P below runs once with version 3 and once with version 2 containers, named by which
// metadata form they use.
class Qv3Documents : public ::testing::TestWithParam<int>
{
};

INSTANTIATE_TEST_SUITE_P(Versions, Qv3Documents, ::testing::Values(3, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 3 ? std::string("LiteVariants") : std::string("XmlVariants");
                         });

TEST_P(Qv3Documents, DocumentsComeFromTheMetadataChunksOfTheVersion)
{
    // The same documents are expected from both versions, though version 3 stores lite variants
    // and version 2 XML variant text.
    auto device = openFile(twoLoops(GetParam()));
    const json raw = device->rawMetadata();
    EXPECT_EQ(raw["Attributes_dic"]["uiWidth_u32"], 5);
    EXPECT_EQ(raw["TextInfo_dic"]["TextInfoItem_5_str"], "cells");
    EXPECT_EQ(raw["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"], 3);

    const json attributes = device->attributes();
    EXPECT_EQ(attributes["widthPx"], 5);
    EXPECT_EQ(attributes["heightPx"], 3);
    EXPECT_EQ(attributes["componentCount"], 3);
    EXPECT_EQ(attributes["widthBytes"], 16);
    EXPECT_FALSE(attributes.contains("compressionType"));

    const json loops = device->experiment();
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0]["type"], "TimeLoop");
    EXPECT_EQ(loops[0]["count"], 2);
    EXPECT_EQ(loops[1]["type"], "ZStackLoop");
    EXPECT_EQ(loops[1]["count"], 3);
    EXPECT_EQ(device->textInfo(), (json{{"description", "cells"}}));

    const json channels = device->metadata();
    EXPECT_EQ(channels["contents"]["channelCount"], 3);
    EXPECT_EQ(channels["channels"][2]["channel"]["name"], "Channel 2");
    // A JSON pointer as the second argument returns only the value at that path, here a string
    // rather than a whole document.
    EXPECT_EQ(device->frameMetadata(4, "/channels/1/channel/name"), "Channel 1");
}

TEST_P(Qv3Documents, FramesAreAddressedByTheirLoopIndexes)
{
    auto device = openFile(twoLoops(GetParam()));
    EXPECT_EQ(device->sequenceCount(), 6u);
    // The last loop varies fastest: seq = time × 3 + z, so seq 4 is {1, 1}.
    const std::vector<Indexes> all = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(device->allLoopIndexes(), all);
    for (unsigned seq = 0; seq < 6; ++seq) {
        EXPECT_EQ(device->loopIndexes(seq), all[seq]);
        unsigned found = 99;
        EXPECT_TRUE(device->sequenceIndex(all[seq], &found));
        EXPECT_EQ(found, seq);
    }
    struct Miss
    {
        Indexes indexes;
    };
    // Misses are an index past either loop's count, too few indexes, none at all, and too many. On
    // a miss, found is left untouched at 99.
    for (const Indexes& v : {Indexes{2, 0}, Indexes{1, 3}, Indexes{1}, Indexes{}, Indexes{0, 0, 0}}) {
        unsigned found = 99;
        EXPECT_FALSE(device->sequenceIndex(v, &found));
        EXPECT_EQ(found, 99u);
    }
    EXPECT_THROW(device->loopIndexes(6), std::out_of_range);
    EXPECT_THROW(device->frameMetadata(6, ""), std::out_of_range);
    // The largest unsigned index is out of range too, not wrapped around to a valid frame.
    EXPECT_THROW(device->frameMetadata(0xFFFFFFFFu, ""), std::out_of_range);
}

TEST_P(Qv3Documents, FileWithoutLoopsHasOneFrame)
{
    // A default FrameFile has no loops. Its single frame is addressed by the empty index list, and
    // any non-empty list misses.
    FrameFile f;
    f.version = GetParam();
    auto device = openFile(f);
    EXPECT_EQ(device->sequenceCount(), 1u);
    EXPECT_TRUE(device->experiment().is_null());
    unsigned found = 99;
    EXPECT_TRUE(device->sequenceIndex({}, &found));
    EXPECT_EQ(found, 0u);
    EXPECT_FALSE(device->sequenceIndex({0}, &found));
    EXPECT_EQ(device->loopIndexes(0), Indexes{});
    EXPECT_EQ(device->allLoopIndexes(), std::vector<Indexes>{Indexes{}});
    EXPECT_THROW(device->loopIndexes(1), std::out_of_range);
    // No text info chunk: an empty block, a null document.
    EXPECT_TRUE(device->textInfo().is_null());
    // No picture metadata: one channel from the attributes.
    EXPECT_EQ(device->metadata()["contents"]["channelCount"], 1);
}

TEST(Qv3DocumentsCache, DocumentsAreCachedAcrossCloseAndOpen)
{
    const ByteVector bytes = Qv3Files::build(twoLoops(3));
    Qv3FileDevice device(bytes.size(), bytes.data());
    // Opened read-write so that setRawMetadata below is allowed.
    ASSERT_TRUE(device.open(IoDevice::ReadWrite, kOptions, nullptr));
    json attributes = device.attributes();
    attributes["widthPx"] = 77;  // a copy: the cache keeps its value
    EXPECT_EQ(device.attributes()["widthPx"], 5);
    const json raw = device.rawMetadata();

    // Raw metadata written back is not read again: the caches keep what
    // they derived.
    json changed = raw;
    // The stored width becomes 9, but the checks that follow show that neither the raw cache nor
    // the derived attributes pick it up.
    changed["Attributes_dic"]["uiWidth_u32"] = 9;
    EXPECT_TRUE(device.setRawMetadata(changed));
    EXPECT_EQ(device.rawMetadata(), raw);
    EXPECT_EQ(device.attributes()["widthPx"], 5);

    device.close();
    // Once closed, requests throw instead of serving the cache. After the reopen the cached 5
    // comes back, not the 9 that was written.
    EXPECT_THROW_MSG(device.attributes(), std::logic_error, "device is not open");
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, kOptions, nullptr));
    EXPECT_EQ(device.attributes()["widthPx"], 5);
    EXPECT_EQ(device.rawMetadata(), raw);
}

TEST(Qv3DocumentsCache, FailedDerivationIsTriedAgain)
{
    // Attributes chunk that is no lite variant at all: the raw metadata
    // cannot be made, every request says so again.
    FrameFile f;
    ByteVector bytes = Qv3Files::build(f);
    Qv3FileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(IoDevice::ReadWrite, kOptions, nullptr));
    // Taking the entry out of the map makes the chunk unreachable, so deriving the attributes
    // fails.
    device.chunkedDevice().removeChunkFromMap("ImageAttributesLV!");
    EXPECT_THROW_MSG(device.attributes(), std::runtime_error, "Cannot parse image attributes");
    // The failure is not cached: each request derives again and throws again, imageData included,
    // since a frame needs the attributes.
    EXPECT_THROW_MSG(device.rawMetadata(), std::runtime_error, "Cannot parse image attributes");
    EXPECT_THROW(device.imageData(0), std::runtime_error);
    // Once the chunk is there again, the documents come.
    const ByteVector attributes = Qv3Files::attributesChunk(f);
    // Putting the chunk back is enough for the next request to succeed, which proves no failure
    // was remembered.
    device.setChunkedData("ImageAttributesLV!", attributes);
    EXPECT_EQ(device.attributes()["widthPx"], 5);
}

TEST(Qv3DocumentsCache, FileClaimingFourBillionFramesOpensInBoundedMemory)
{
    FrameFile f;
    // 65535 × 65537 = 4294967295 = 2^32 − 1 frames, the largest count an unsigned 32-bit index
    // holds.
    f.loops = {{1, 65535}, {4, 65537}};  // 2^32 - 1 frames, none stored
    f.withFrames = false;
    f.attributeFrames = 0;
    auto device = openFile(f);
    EXPECT_EQ(device->sequenceCount(), 4294967295u);
    // The last frame, 4294967294, is 65534 × 65537 + 65536, i.e. the last index in both loops. It
    // is computed without listing every frame.
    EXPECT_EQ(device->loopIndexes(4294967294u), (Indexes{65534, 65536}));
    unsigned found = 0;
    EXPECT_TRUE(device->sequenceIndex({65534, 65536}, &found));
    EXPECT_EQ(found, 4294967294u);
    // Listing all 2^32 − 1 index vectors is refused with length_error instead of being allocated.
    EXPECT_THROW(device->allLoopIndexes(), std::length_error);
    // A frame without chunk: the device is made, a read-only open says no.
    auto frame = device->imageData(123456789);
    EXPECT_FALSE(frame->open(Kiv::IoImageDataDevice::Read));

    FrameFile more = f;
    // 65536 × 65536 = 2^32 no longer fits in an unsigned 32-bit count. Opening works, and the
    // refusal comes when the count is asked for.
    more.loops = {{1, 65536}, {4, 65536}};  // 2^32 frames: more than an index can reach
    auto refused = openFile(more);
    EXPECT_THROW_MSG(refused->sequenceCount(), std::runtime_error, "Experiment describes too many frames");
}

// --- custom data and cache chunks ---------------------------------------------

TEST(Qv3CustomData, CustomMetadataIsTheStoredXmlVariant)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
                            "<pt runtype=\"CQoListVariant\"><x runtype=\"qo_int32\" value=\"3\"/></pt></variant>";
    FrameFile f;
    f.extraChunks = {{"CustomDataVar|Points!", ByteVector(xml.begin(), xml.end())},
                     {"CustomDataVarSeq|Points7!", ByteVector(xml.begin(), xml.end())},
                     {"CustomDataVar|Broken!", ByteVector(5, 'x')}};
    auto device = openFile(f);
    const json expected = {{"pt_dic", {{"x_i32", 3}}}};
    // The XML variant text becomes JSON whose keys carry a type suffix, here pt_dic and x_i32.
    EXPECT_EQ(device->customMetadata("Points"), expected);
    // A second argument reads the per-frame chunk "CustomDataVarSeq|<name><seq>!". Frame 8 has
    // none and gives null.
    EXPECT_EQ(device->customMetadata("Points", 7), expected);
    EXPECT_TRUE(device->customMetadata("Points", 8).is_null());
    EXPECT_TRUE(device->customMetadata("Absent").is_null());
    // Custom data that does not parse gives null, like an absent chunk; only an empty name throws.
    EXPECT_TRUE(device->customMetadata("Broken").is_null());
    EXPECT_THROW_MSG(device->customMetadata(""), std::invalid_argument, "name is empty");
    EXPECT_THROW_MSG(device->customMetadata("", 1), std::invalid_argument, "name is empty");
}

TEST(Qv3CustomData, ChunksByRawNameAreReadAndAppended)
{
    FrameFile f;
    f.extraChunks = {{"Any Name!", Qv3Bytes::pattern(33)}};
    const ByteVector bytes = Qv3Files::build(f);
    {
        auto readOnly = openFile(f);
        EXPECT_EQ(readOnly->chunkedData("Any Name!"), Qv3Bytes::pattern(33));
        // Names are matched exactly, with the trailing '!', so "Any Name" finds nothing and gives
        // an empty vector.
        EXPECT_TRUE(readOnly->chunkedData("Any Name").empty());
        EXPECT_THROW_MSG(readOnly->setChunkedData("New!", ByteVector(10)), std::logic_error, "device is not writable");
    }
    auto device = openFile(f, IoDevice::ReadWrite);
    auto* buffer = dynamic_cast<Kiv::IoMemoryBuffer*>(device->chunkedDevice().device());
    ASSERT_NE(buffer, nullptr);
    const long long before = buffer->size();
    EXPECT_THROW_MSG(device->setChunkedData("New!", ByteVector()), std::invalid_argument, "size is zero");
    // Returns the number of data bytes stored, yet the memory buffer grows by a whole 4096 bytes
    // for this 10-byte chunk.
    EXPECT_EQ(device->setChunkedData("New!", Qv3Bytes::pattern(10, 4)), 10u);
    EXPECT_EQ(buffer->size(), before + 4096);
    EXPECT_EQ(device->chunkedData("New!"), Qv3Bytes::pattern(10, 4));
}

TEST(Qv3CustomData, FrameTimesComeFromTheCacheAndAreNaNPastIt)
{
    FrameFile f;
    f.loops = {{1, 5}};
    f.extraChunks = {{"CustomData|AcqTimesCache!", Qv3Files::doubles({10.0, 20.5})}};
    // 20 bytes hold two 8-byte doubles and 4 stray bytes. The stray bytes are ignored, and only
    // frames 0 and 1 get a stored time.
    f.extraChunks[0].second.resize(20);  // two doubles and 4 stray bytes
    auto device = openFile(f);
    EXPECT_EQ(device->frameMetadata(0, "/channels/0/time/relativeTimeMs"), 10.0);
    EXPECT_EQ(device->frameMetadata(1, "/channels/0/time/relativeTimeMs"), 20.5);
    // Frames without a stored time read as a file without the cache does.
    FrameFile none;
    none.loops = {{1, 5}};
    auto without = openFile(none);
    const json untimed = without->frameMetadata(3, "/channels/0/time");
    EXPECT_NE(untimed, device->frameMetadata(1, "/channels/0/time"));
    // Frames 2 to 4, past the cache's two values, must read exactly like a frame of a file with no
    // cache at all.
    for (unsigned seq = 2; seq < 5; ++seq)
        EXPECT_EQ(device->frameMetadata(seq, "/channels/0/time"), untimed) << seq;
}

TEST(Qv3CustomData, ComponentRangesFromTheRangeCaches)
{
    auto cache = [](const std::vector<std::pair<float, float>>& pairs) {
        std::vector<float> values;
        for (const auto& p : pairs) {
            values.push_back(p.first);
            values.push_back(p.second);
        }
        return Qv3Files::floats(values);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        long long frames;  // attributes' "sequenceCount"
        int components;
        std::vector<std::pair<std::string, ByteVector>> chunks;
        std::vector<float> minima;
        std::vector<float> maxima;
    };
    // Each component's range is the minimum and maximum over its cache's per-frame pairs. For
    // example, component 0 of the second case takes min(1, −2) = −2 and max(5, 3) = 5, while
    // component 1 skips the NaN pair and gets 7 and 8.
    const Case cases[] = {
        {"no caches", 4, 3, {}, {0, 0, 0}, {0, 0, 0}},
        {"a cache per component",
         2,
         2,
         {{"CustomData|FloatCompRangeCache0!", cache({{1, 5}, {-2, 3}})},
          {"CustomData|FloatCompRangeCache1!", cache({{7, 8}, {nan, nan}})}},
         {-2, 7},
         {5, 8}},
        {"frame count 0 takes one pair", 0, 1, {{"CustomData|FloatCompRangeCache0!", cache({{4, 6}})}}, {4}, {6}},
        {"all negative", 2, 1, {{"CustomData|FloatCompRangeCache0!", cache({{-9, -5}, {-8, -3}})}}, {-9}, {-3}},
        {"a missing component cache hands over to the shared one",
         4,
         2,
         {{"CustomData|FloatCompRangeCache0!", cache({{100, 200}, {100, 200}, {100, 200}, {100, 200}})},
          {"CustomData|FloatRangeCache!", cache({{1, 2}, {0, 3}, {2, 9}, {1, 1}})}},
         {0, 0},
         {9, 9}},
        {"a cache of the wrong size does not count",
         3,
         1,
         {{"CustomData|FloatCompRangeCache0!", cache({{1, 2}, {0, 3}})}},
         {0},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameFile f;
        f.components = c.components;
        f.pictureChannels = 1;
        f.attributeFrames = c.frames;
        f.extraChunks = c.chunks;
        auto device = openFile(f);
        const json volume = device->metadata()["channels"][0]["volume"];
        EXPECT_EQ(volume["componentMinima"].get<std::vector<float>>(), c.minima);
        EXPECT_EQ(volume["componentMaxima"].get<std::vector<float>>(), c.maxima);
    }
}

TEST(Qv3CustomData, AbsurdComponentCountGivesNoRanges)
{
    FrameFile f;
    f.components = 70000;
    f.pictureChannels = 1;
    f.width = 1;
    f.height = 1;
    auto device = openFile(f);
    const json volume = device->metadata()["channels"][0]["volume"];
    EXPECT_EQ(volume["componentCount"], 70000);
    // With 70000 components no per-component range lists are made, though the count itself is
    // reported.
    EXPECT_FALSE(volume.contains("componentMinima"));
}

TEST(Qv3CustomData, RawMetadataIsWrittenAsFourLiteVariantChunks)
{
    const json raw = openFile(twoLoops(3))->rawMetadata();
    // Empty memory device. After ReadWriteTruncate it holds no chunks, and the first chunk starts
    // at 4096.
    Qv3FileDevice device(0, nullptr);
    ASSERT_TRUE(device.open(IoDevice::ReadWriteTruncate, kOptions, nullptr));
    EXPECT_TRUE(device.setRawMetadata(raw));
    // Appended in this order, one after the other.
    auto& chunks = device.chunkedDevice();
    std::vector<std::string> names;
    long long pos = 4096;
    for (int i = 0; i < 4; ++i) {
        std::string name;
        // readChunk gives the name of the chunk at pos, and nextChunk moves pos to the chunk after
        // it, failing at the end.
        chunks.readChunk(pos, &name);
        names.push_back(name);
        ASSERT_TRUE(chunks.nextChunk(pos, &pos));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ImageAttributesLV!", "ImageMetadataLV!", "ImageTextInfoLV!",
                                               "ImageMetadataSeqLV|0!"}));
    device.close();

    // The stored container reads back the same raw metadata.
    auto* buffer = dynamic_cast<Kiv::IoMemoryBuffer*>(device.chunkedDevice().device());
    ASSERT_NE(buffer, nullptr);
    // Reopens from the bytes written by close, so the stored map and chunks are read back from
    // scratch.
    Qv3FileDevice again(static_cast<std::size_t>(buffer->size()), buffer->data());
    ASSERT_TRUE(again.open(IoDevice::ReadOnly, kOptions, nullptr));
    EXPECT_EQ(again.rawMetadata(), raw);

    // Version 2 containers are not written.
    auto v2 = openFile(twoLoops(2), IoDevice::ReadWrite);
    EXPECT_THROW_MSG(v2->setRawMetadata(raw), std::logic_error, "QV3 output file interface ver 2.0 not implemented");
    // A read-only device refuses before anything else, even for a valid version 3 document.
    EXPECT_THROW_MSG(openFile(twoLoops(3))->setRawMetadata(raw), std::logic_error, "device is not writable");
}

// The four metadata chunks are one document: raw metadata without its
// picture metadata section is refused before any chunk is written, and a
// store that fails at the third chunk (the disk is full) lists none of them.
// On an update the reopened file holds the metadata and frames it had, on a
// new container no metadata chunk, and the cached documents keep their
// values; once there is room, the whole document is stored.
TEST(Qv3CustomData, RawMetadataIsStoredWholeOrNotAtAll)
{
    FrameFile f = twoLoops(3);
    f.writerLayout = true;
    const ByteVector original = Qv3Files::build(f);
    const json raw = openFile(f)->rawMetadata();
    json changed = raw;
    changed["Attributes_dic"]["uiWidth_u32"] = 9;
    json incomplete = changed;
    // Without its picture metadata section the document is incomplete, and the store is refused
    // with "size is zero" before any chunk is written.
    incomplete.erase("Metadata_dic");
    const std::vector<std::string> metadataChunks = {"ImageAttributesLV!", "ImageMetadataLV!", "ImageTextInfoLV!",
                                                     "ImageMetadataSeqLV|0!"};
    for (bool update : {true, false}) {
        for (bool diskFull : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (update ? "update" : "new container")
                                              << (diskFull ? ", disk full" : ", no picture metadata"));
            Qv3Test::TempDir dir;
            const std::string path = dir.file("metadata.qv3");
            if (update)
                Qv3Test::writeFile(path, std::string(original.begin(), original.end()));
            {
                Qv3FileDevice device(path);
                ASSERT_TRUE(device.open(update ? IoDevice::ReadWrite : IoDevice::ReadWriteTruncate, kOptions, nullptr));
                if (update) {
                    EXPECT_EQ(device.rawMetadata(), raw);
                }
                if (diskFull) {
                    // Room for two 4096-byte chunks after the aligned end.
                    const auto end = (std::filesystem::file_size(path) + 4095) / 4096 * 4096;
                    Qv3Test::FileSizeLimit limit(end + 2 * 4096 + 100);
                    EXPECT_THROW(device.setRawMetadata(changed), std::exception);
                } else {
                    EXPECT_THROW_MSG(device.setRawMetadata(incomplete), std::invalid_argument, "size is zero");
                }
                if (update) {
                    // A failed store leaves the cached raw metadata of an update unchanged.
                    EXPECT_EQ(device.rawMetadata(), raw);
                }
                // An update still lists the four chunks it opened with, and a new container lists
                // none of them, not even the two that fit.
                for (const std::string& name : metadataChunks)
                    EXPECT_EQ(device.chunkedDevice().hasChunk(name, nullptr), update) << name;
                device.close();
            }
            Qv3FileDevice reader(path);
            ASSERT_TRUE(reader.open(IoDevice::ReadWrite, kOptions, nullptr));
            if (update) {
                EXPECT_EQ(reader.rawMetadata(), raw);
                for (unsigned seq = 0; seq < 6; ++seq)
                    EXPECT_TRUE(Qv3Bytes::sameBytes(Qv3Files::readFrame(reader, seq, f), Qv3Files::framePlane(f, seq)));
            } else {
                // The new container holds no chunk at all after the failed store.
                EXPECT_TRUE(reader.chunkedDevice().chunkNames().empty());
            }
            // With the limit gone, storing the changed document works, and a fresh open reads it
            // back whole.
            EXPECT_TRUE(reader.setRawMetadata(changed));
            reader.close();
            Qv3FileDevice again(path);
            ASSERT_TRUE(again.open(IoDevice::ReadOnly, kOptions, nullptr));
            EXPECT_EQ(again.rawMetadata(), changed);
        }
    }
}

} // namespace
