/*
 * Checks the KIV flavour of TIFF reading, where multi-directory files carrying private blob tags
 * are read as frames of one or more directories. Files come from makeTiff through the flavour
 * helper, or from Python scripts run by tifffileMakeFiles. They are opened either through
 * TifTest::Opened, which gives the flavour object as kiv() and frames by index, or through a
 * TifFileDevice over bytes in memory. The tests cover how KIVCompPlanes sets directories per frame
 * and which directory each frame plane reads. They also cover what the named and per-frame blocks
 * answer, how an experiment sets frame addressing, and when a file is not the flavour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Expect.h"
#include "support/KivBlobBytes.h"
#include "support/LiteVariantBytes.h"
#include "support/TiffMaker.h"
#include "support/TiffTools.h"
#include "tiff/TifFileDevice.h"
#include "tiff/TifPrivateTags.h"
#include "TifReading.h"

namespace {

using nlohmann::json;
using Qv3Test::TiffImage;
using Tags = Kiv::TifPrivateTags::Tag;
namespace lv = LiteVariantBytes;

// n directories of 4 x 3 8-bit pixels, directory d filled with d; the
// blobs and KIVCompPlanes on every directory.
std::string flavour(int n, const std::vector<std::pair<std::uint16_t, std::string>>& blobs,
                    std::vector<double> compPlanes = {})
{
    // Directory d is filled with byte d, so a read plane shows which directory it came from.
    std::vector<TiffImage> dirs;
    for (int d = 0; d < n; ++d) {
        TiffImage im;
        im.width = 4;
        im.height = 3;
        im.pixels = std::string(12, static_cast<char>(d));
        im.blobs = blobs;
        im.compPlanes = compPlanes;
        dirs.push_back(im);
    }
    return Qv3Test::makeTiff(dirs);
}

std::string times(std::initializer_list<double> t)
{
    // The doubles are copied as raw bytes in the host's byte order, 8 per value.
    std::string s(t.size() * 8, '\0');
    std::memcpy(&s[0], t.begin(), s.size());
    return s;
}

std::string xmlTextInfo(const std::string& optics)
{
    // A serialised variant holding one text item, the form the Variant tags carry below.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
           "<SQoImageTextInfo runtype=\"CQoListVariant\">"
           "<TextInfoItem_13 runtype=\"CQoStringW\" value=\"" + optics + "\"/>"
           "</SQoImageTextInfo></variant>";
}

std::string liteTextInfo(const std::u16string& optics)
{
    const lv::Bytes b = lv::encode(lv::level(u"SQoImageTextInfo", {lv::text(u"TextInfoItem_13", optics)}));
    return std::string(b.begin(), b.end());
}

// Two times followed by four stray bytes: 20 bytes, of which only the two whole doubles are
// expected to be read.
const std::pair<std::uint16_t, std::string> kTimesOnly{
    static_cast<std::uint16_t>(Tags::Data), Qv3Test::kivNamedBlob({{"AcqTimesCache", times({1.5, 2.5}) + "xxxx"}})};

TEST(TifKivFormat, directoriesPerFrameFromCompPlanes)
{
    struct Case
    {
        const char* name;
        std::vector<double> compPlanes;
        std::uint32_t expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // KIVCompPlanes counts directories per frame. The value is truncated (2.7 gives 2) and kept
    // only when it lies from 1 up to the six directories, so 0, negatives, NaN, 1e10 and 7 all
    // give 1. The frame count is six divided by it.
    const Case cases[] = {
        {"2.0", {2.0}, 2}, {"absent", {}, 1},      {"0.0", {0.0}, 1},   {"-1", {-1.0}, 1},
        {"NaN", {nan}, 1}, {"1e10", {1e10}, 1},    {"2.7", {2.7}, 2},   {"6", {6.0}, 6},
        {"7 beyond the directories", {7.0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TifTest::Opened file(flavour(6, {kTimesOnly}, c.compPlanes));
        ASSERT_NE(file.kiv(), nullptr);
        EXPECT_EQ(file.kiv()->compPlanes(), c.expected);
        EXPECT_EQ(file.kiv()->frames(), 6 / c.expected);
    }
}

TEST(TifKivFormat, framePlanesReadTheirDirectories)
{
    TifTest::Opened file(flavour(6, {kTimesOnly}, {2.0}));
    // With two directories per frame, frame 1 is directories 2 and 3, whose pixels are 2 and 3.
    auto frame1 = file.frame(true, 1);
    EXPECT_EQ(frame1->planes(), 2);
    std::vector<unsigned char> plane(12);
    frame1->setCurrentPlane(1);
    frame1->readCurrentPlane(plane.data(), 4);
    EXPECT_EQ(plane, std::vector<unsigned char>(12, 3)) << "frame 1, plane 1 is directory 3";
    std::vector<unsigned char> packed(24);
    // packedImage interleaves the frame's planes per pixel, so with 8 bytes per row the first four
    // bytes alternate 2, 3.
    frame1->packedImage(packed.data(), 8);
    EXPECT_EQ(std::vector<unsigned char>(packed.begin(), packed.begin() + 4), (std::vector<unsigned char>{2, 3, 2, 3}));
    frame1->setCurrentPlane(2);
    // Plane 2 is past the frame's two planes, and frame 3 is past the three frames of six
    // directories; both throw out_of_range.
    EXPECT_THROW(frame1->readCurrentPlane(plane.data(), 4), std::out_of_range);
    auto frame3 = file.frame(true, 3);
    EXPECT_THROW(frame3->readCurrentPlane(plane.data(), 4), std::out_of_range);

    const auto* kiv = file.kiv();
    // In the legacy attributes, uiComp is the planes per frame and the sequence count is the frame
    // count.
    EXPECT_EQ(kiv->makeAttributes(kiv->frames()).at("uiComp_u32"), 2);
    EXPECT_EQ(kiv->makeAttributes(kiv->frames()).at("uiSequenceCount_u32"), 3);
    EXPECT_THROW_MSG(file.format->writePlane(0, 0, plane.data(), 4), std::logic_error,
                     "KivFormat::writePlane not implemented");
    EXPECT_THROW_MSG(file.format->writeStrip(0, 0, 0, plane.data(), 4), std::logic_error,
                     "KivFormat::writeStrip not implemented");
    EXPECT_THROW_MSG(file.format->writeTile(0, 0, 0, 0, plane.data(), 4), std::logic_error,
                     "KivFormat::writeTile not implemented");
}

TEST(TifKivFormat, framesReadInAnyOrderReadTheirDirectories)
{
    // Frame by frame the next directory is one step on; a jump back or
    // ahead starts from the first. Either way frame d is directory d.
    TifTest::Opened file(flavour(6, {kTimesOnly}));
    ASSERT_NE(file.kiv(), nullptr);
    // The order holds steps, jumps back, jumps ahead and repeats, so both ways of finding a
    // frame's directory are exercised.
    for (std::uint32_t seq : {0u, 1u, 2u, 3u, 4u, 5u, 2u, 3u, 5u, 0u, 1u, 4u, 4u, 5u}) {
        std::vector<unsigned char> plane(12, 0xEE);
        file.frame(true, seq)->packedImage(plane.data(), 4);
        EXPECT_EQ(plane, std::vector<unsigned char>(12, static_cast<unsigned char>(seq))) << "frame " << seq;
    }
}

TEST(TifKivFormat, framesOfManyDirectoriesReadInAnyOrderAsTifffileReadsThem)
{
    // 300 directories of 6 x 5 16-bit noise, written by tifffile with the
    // named blocks on every directory, and the pages as tifffile reads them
    // back. Each frame is found by its own directory's offset, so a frame
    // read out of order, or again after the last, must be that page.
    const std::string named = Qv3Test::kivNamedBlob({{"AcqTimesCache", times({1.0})}});
    // The named blob is hex-encoded so the script can rebuild it with bytes.fromhex.
    std::string blob;
    for (unsigned char c : named) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        blob += hex;
    }
    // The script writes each page as its own directory carrying the blob, and checks that tifffile
    // reads the pages back unchanged. It then saves them as native uint16 bytes for comparison.
    const auto files = Qv3Test::tifffileMakeFiles("blob = bytes.fromhex('" + blob + R"(')
stack = np.random.default_rng(41).integers(0, 65536, (300, 5, 6), dtype=np.uint16)
with tifffile.TiffWriter(folder + '/stack.tif') as w:
    for page in stack:
        w.write(page, photometric='minisblack', contiguous=False, metadata=None,
                extratags=[(65330, 'B', len(blob), blob, True)])
with tifffile.TiffFile(folder + '/stack.tif') as f:
    pages = np.stack([p.asarray() for p in f.pages])
assert np.array_equal(pages, stack)
with open(folder + '/pages.raw', 'wb') as out:
    out.write(pages.astype('=u2').tobytes())
)");
    const std::string& pages = files.at("pages.raw");
    const std::size_t frameBytes = 5 * 6 * 2;
    TifTest::Opened file(files.at("stack.tif"));
    ASSERT_NE(file.kiv(), nullptr);
    ASSERT_EQ(file.kiv()->frames(), 300u);
    ASSERT_EQ(pages.size(), 300 * frameBytes);

    std::vector<std::uint32_t> order(300);
    for (std::uint32_t i = 0; i < 300; ++i)
        order[i] = i;
    std::vector<std::uint32_t> shuffled = order;
    // A fixed seed gives the same shuffle on every run, so a failing frame number can be
    // reproduced.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(41));
    // In order, out of order, back to the first after the last, and twice
    // the same frame.
    std::vector<std::uint32_t> reads = order;
    reads.insert(reads.end(), shuffled.begin(), shuffled.end());
    reads.insert(reads.end(), {299u, 0u, 0u, 1u, 299u, 298u});
    for (std::uint32_t seq : reads) {
        std::string got(frameBytes, '\xEE');
        // Each row is 6 pixels of 2 bytes, hence 12 bytes per row and 60 per frame.
        file.frame(true, seq)->packedImage(&got[0], 12);
        ASSERT_EQ(got, pages.substr(seq * frameBytes, frameBytes)) << "frame " << seq;
    }
}

TEST(TifKivFormat, separatePlaneDirectoriesHoldSeveralPlanesOfAFrame)
{
    // Four directories of separate red, green, blue planes, two per frame:
    // directory d holds samples 10 d + 1, 10 d + 2, 10 d + 3.
    std::vector<TiffImage> dirs(4);
    for (int d = 0; d < 4; ++d) {
        TiffImage& im = dirs[d];
        im.width = 2;
        im.height = 1;
        im.photometric = 2;
        im.samplesPerPixel = 3;
        im.planarConfig = 2;
        for (int k = 1; k <= 3; ++k)
            im.pixels += std::string(2, static_cast<char>(10 * d + k));
        im.blobs = {kTimesOnly};
        im.compPlanes = {2.0};
    }
    TifTest::Opened file(Qv3Test::makeTiff(dirs));
    ASSERT_NE(file.kiv(), nullptr);
    EXPECT_EQ(file.kiv()->frames(), 2u);
    auto frame = file.frame(true, 1);
    ASSERT_EQ(frame->planes(), 6);
    // Frame 1 is directories 2 and 3: its planes run through directory 2's red, green and blue,
    // then directory 3's, each filled with 10 d + k.
    const unsigned char expected[6] = {21, 22, 23, 31, 32, 33};
    for (int p = 0; p < 6; ++p) {
        std::vector<unsigned char> plane(2, 0xEE);
        frame->setCurrentPlane(p);
        frame->readCurrentPlane(plane.data(), 2);
        EXPECT_EQ(plane, std::vector<unsigned char>(2, expected[p])) << "plane " << p;
    }
}

TEST(TifKivFormat, aFileWithOnlyFrameTimesIsStillTheFlavour)
{
    const std::string bytes = flavour(2, {kTimesOnly});
    // The device reads the file from memory, given its size and bytes.
    Kiv::TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    const json raw = device.rawMetadata();
    EXPECT_EQ(raw.at("Attributes_dic").at("uiSequenceCount_u32"), 2);
    // With only AcqTimesCache present, none of the experiment, metadata or text info documents
    // appears in the raw metadata.
    EXPECT_FALSE(raw.contains("Experiment_dic"));
    EXPECT_FALSE(raw.contains("Metadata_dic"));
    EXPECT_FALSE(raw.contains("TextInfo_dic"));
    EXPECT_EQ(device.attributes().at("sequenceCount"), 2);
    // 20 bytes of times: two whole doubles.
    EXPECT_EQ(device.frameMetadata(0, "").at("channels").at(0).at("time").at("relativeTimeMs"), 1.5);
    // Even without an experiment, the sequence count matches the loop-index list.
    EXPECT_EQ(device.sequenceCount(), device.allLoopIndexes().size());
}

TEST(TifKivFormat, framesAreAddressedByTheExperiment)
{
    // The experiment is one loop of 3 with period 100. With six directories and KIVCompPlanes 2
    // there are three frames, and the times give frame 2 the value 30.
    const lv::Bytes experiment = lv::encode(lv::level(
        u"SQoExperiment", {lv::u32(u"eType", 1), lv::level(u"uLoopPars", {lv::u32(u"uiCount", 3), lv::f64(u"dPeriod", 100.0)})}));
    const std::string bytes = flavour(
        6, {{Tags::Data, Qv3Test::kivNamedBlob({{"ExperimentTiffV1_0", std::string(experiment.begin(), experiment.end())},
                                                {"AcqTimesCache", times({10.0, 20.0, 30.0})}})}},
        {2.0});
    // However the documents are first asked for, the loop-index list is the
    // experiment's, and the frame count never changes afterwards.
    const std::function<void(Kiv::TifFileDevice&)> first[] = {
        [](Kiv::TifFileDevice& d) { d.allLoopIndexes(); },
        [](Kiv::TifFileDevice& d) { d.experiment(); },
        [](Kiv::TifFileDevice& d) { d.metadata(); },
        [](Kiv::TifFileDevice& d) { d.sequenceCount(); },
    };
    // Each ordering gets a fresh device, so the listed call is the first one made on it.
    for (const auto& f : first) {
        Kiv::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        f(device);
        EXPECT_EQ(device.sequenceCount(), 3u);
        device.metadata();
        EXPECT_EQ(device.sequenceCount(), 3u);
        EXPECT_EQ(device.experiment().at(0).at("count"), 3);
        EXPECT_EQ(device.loopIndexes(2), std::vector<unsigned int>{2});
        unsigned int index = 0;
        // Loop index 1 maps back to sequence index 1, and componentCount is the two planes per
        // frame.
        EXPECT_TRUE(device.sequenceIndex({1}, &index));
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(device.frameMetadata(2, "/channels/0/time/relativeTimeMs"), 30.0);
        EXPECT_EQ(device.attributes().at("componentCount"), 2);
    }
}

TEST(TifKivFormat, blobTagsMakeTheFlavourAndCompPlanesAloneDoesNot)
{
    // A plain multi-page file (with KIVCompPlanes but no blob) is one frame:
    // its first page.
    TifTest::Opened plain(flavour(3, {}, {3.0}));
    EXPECT_EQ(plain.kiv(), nullptr);
    std::vector<unsigned char> out(12, 0xEE);
    plain.frame(true)->packedImage(out.data(), 4);
    EXPECT_EQ(out, std::vector<unsigned char>(12, 0));
}

TEST(TifKivFormat, namedBlocksAnswerCustomDataAndMetadata)
{
    const std::string blobs[] = {
        Qv3Test::kivNamedBlob({{"TextInfoTiffV1_0", liteTextInfo(u"lite optics")}, {"Raw", "bytes"}}),
        Qv3Test::kivNamedBlob({{"TextInfoTiffV1_0", xmlTextInfo("xml optics")}, {"Notes", xmlTextInfo("n")}}),
        Qv3Test::kivFrameBlob({{"MetadataTiffV1_0", {{1, "x"}, {2, "y"}}}, {"Per", {{2, "frame two"}}}}),
        Qv3Test::kivFrameBlob({{"MetadataTiffV1_0", {{0, xmlTextInfo("unused")}}}, {"Doc", {{2, xmlTextInfo("two")}}}}),
    };
    // Each private tag carries one blob: Data and Variant hold named tables, and DataSeq and
    // VariantSeq hold per-frame tables. Lite-encoded blocks sit in the Data tags and serialised
    // variants in the Variant tags.
    const std::string bytes = flavour(3, {{Tags::Data, blobs[0]},
                                          {Tags::Variant, blobs[1]},
                                          {Tags::DataSeq, blobs[2]},
                                          {Tags::VariantSeq, blobs[3]}});
    TifTest::Opened file(bytes);
    auto* kiv = file.kiv();
    ASSERT_NE(kiv, nullptr);
    // The lite block wins over the serialised variant of the same name.
    EXPECT_EQ(kiv->textInfo(), json::parse(R"({"optics": "lite optics"})"));
    // The picture metadata comes from the lite per-frame entry's frame 0,
    // which it lacks; the serialised variant is not consulted.
    EXPECT_FALSE(kiv->rawMetadata().contains("Metadata_dic"));
    const Kiv::ByteVector raw = kiv->customData("Raw");
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "bytes");
    const Kiv::ByteVector two = kiv->customData("Per", 2);
    EXPECT_EQ(std::string(two.begin(), two.end()), "frame two");
    // Per has only frame 2, so frame 1 gives empty data; unknown names give empty data and null
    // metadata.
    EXPECT_TRUE(kiv->customData("Per", 1).empty());
    EXPECT_TRUE(kiv->customData("Missing").empty());
    // A serialised variant is answered as JSON whose keys carry type suffixes, such as _dic for a
    // level and _str for text.
    EXPECT_EQ(kiv->customMetadata("Doc", 2).at("SQoImageTextInfo_dic").at("TextInfoItem_13_str"), "two");
    EXPECT_TRUE(kiv->customMetadata("Doc", 1).is_null());
    EXPECT_TRUE(kiv->customMetadata("Notes").is_object());
    EXPECT_TRUE(kiv->customMetadata("Missing").is_null());
}

TEST(TifKivFormat, directoriesLaidOutOtherwiseAreNotRead)
{
    // Equal sizes, but the last directory (whose tags describe the file) has
    // 16-bit samples and the first 8-bit ones.
    std::vector<TiffImage> dirs(2);
    for (int d = 0; d < 2; ++d) {
        dirs[d].width = 4;
        dirs[d].height = 3;
        dirs[d].bitsPerSample = d == 0 ? 8 : 16;
        dirs[d].pixels = std::string(d == 0 ? 12 : 24, '\x05');
        dirs[d].blobs = {kTimesOnly};
    }
    TifTest::Opened file(Qv3Test::makeTiff(dirs));
    ASSERT_NE(file.kiv(), nullptr);
    EXPECT_EQ(file.kiv()->frames(), 2u);
    // Frame 0 is the 8-bit directory 0. Asked for with false, its packedImage leaves zeros in the
    // buffer; asked for with true, it throws. Directory 1 matches the layout and reads its bytes
    // of 5.
    std::vector<unsigned char> out(24, 0xEE);
    file.frame(false, 0)->packedImage(out.data(), 8);
    EXPECT_EQ(out, std::vector<unsigned char>(24, 0));
    EXPECT_THROW_MSG(file.frame(true, 0)->packedImage(out.data(), 8), std::runtime_error,
                     "TIFF directory differs from the first");
    file.frame(true, 1)->packedImage(out.data(), 8);
    EXPECT_EQ(out[1], 0x05);
}

TEST(TifKivFormat, tifffileExtraTagsMakeFlavourFiles)
{
    // Written by tifffile with the private tags as extra tags: three frames
    // of two planes, and one file whose only blob is too long for libtiff.
    const std::string named = Qv3Test::kivNamedBlob({{"AcqTimesCache", times({10.0, 20.0, 30.0})}});
    // The blob becomes a Python bytes literal of \x escapes for the script.
    std::string literal = "b'";
    for (unsigned char c : named) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        literal += hex;
    }
    literal += "'";
    // frames.tif has six pages, each with the blob and a double tag of 2.0, read back as two
    // planes per frame; big.tif carries only a 70000-byte blob.
    const auto files = Qv3Test::tifffileMakeFiles(
        "blob = " + literal + R"(
with tifffile.TiffWriter(folder + '/frames.tif') as w:
    for d in range(6):
        w.write(np.full((3, 4), d, np.uint8), contiguous=False,
                extratags=[(65330, 'B', len(blob), blob, True), (65328, 'd', 1, 2.0, True)])
big = bytes(70000)
tifffile.imwrite(folder + '/big.tif', np.zeros((3, 4), np.uint8), extratags=[(65332, 'B', len(big), big, True)])
)");
    TifTest::Opened frames(files.at("frames.tif"));
    ASSERT_NE(frames.kiv(), nullptr);
    EXPECT_EQ(frames.kiv()->compPlanes(), 2u);
    EXPECT_EQ(frames.kiv()->frames(), 3u);
    EXPECT_EQ(frames.kiv()->frameMetadata(0, "/channels/0/time/relativeTimeMs"), 10.0);
    // Without an experiment the file has one addressable frame: frame
    // metadata stops there while the pixels of every frame stay readable.
    EXPECT_EQ(frames.kiv()->allLoopIndexes().size(), 1u);
    EXPECT_THROW(frames.kiv()->frameMetadata(2, ""), std::out_of_range);
    std::vector<unsigned char> plane(12);
    // Frame 2, plane 1 is directory 5, which the script filled with 5.
    auto frame2 = frames.frame(true, 2);
    frame2->setCurrentPlane(1);
    frame2->readCurrentPlane(plane.data(), 4);
    EXPECT_EQ(plane, std::vector<unsigned char>(12, 5));

    TifTest::Opened big(files.at("big.tif"));
    EXPECT_EQ(big.kiv(), nullptr) << "a blob over 65535 bytes counts as absent";
}

} // namespace
