/*
 * Encodes four metadata blocks by hand, reads them into one raw JSON document, and then derives,
 * in order, the attributes, the experiment loops with each frame's loop indexes, the text info,
 * the global document and the per-channel document. Each later call takes the earlier results.
 * Each document is then read into the data model's typed records and checked against numbers that
 * follow from the blocks. Last, three frame documents are built from the global, channel and loop
 * documents plus a frame time and that frame's loop indexes, and their stage positions and times
 * are checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "MetadataTestSupport.h"
#include "io/ImageFileAttributes.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/ImageFileFrameMetadata.h"
#include "metadata/JsonMetadata.h"
#include "support/LiteVariantBytes.h"

// Four metadata blocks as a file stores them, written out byte by byte,
// through every document and into the data model's typed records.

using namespace Kiv::JsonMetadata;
using namespace LiteVariantBytes;
using nlohmann::json;

namespace {

Bytes attributesBlock()
{
    // A width of 4 px at 16 bits in memory gives 8 bytes per row. The sequence count of 6 matches
    // the experiment's 2 positions times 3 planes.
    return encode(level(u"SQoImageAttributes",
                        {u32(u"uiWidth", 4), u32(u"uiWidthBytes", 8), u32(u"uiHeight", 2), u32(u"uiComp", 1),
                         u32(u"uiBpcInMemory", 16), u32(u"uiBpcSignificant", 12), u32(u"uiSequenceCount", 6)}));
}

// Two stage positions, each with a Z stack of three planes 2 um apart
// around the middle plane.
Bytes experimentBlock()
{
    // The home value 2.0 sits in the middle of the planes at 0, 2 and 4 um. That is why a frame
    // with Z index 1 keeps the picture's Z of 50 in the frame checks below.
    Node zStack = level(u"", {u32(u"eType", 4),
                              level(u"uLoopPars", {u32(u"uiCount", 3), f64(u"dZLow", 0.0), f64(u"dZHigh", 4.0),
                                                   f64(u"dZStep", 2.0), f64(u"dZHome", 2.0), i32(u"iType", 0)})});
    // No uiCount is given here. The position loop's expected count of 2 matches the two points.
    Node points = level(u"Points", {level(u"", {f64(u"dPosX", 10.0), f64(u"dPosY", 20.0)}),
                                    level(u"", {f64(u"dPosX", 30.0), f64(u"dPosY", 40.0), text(u"pPosName", u"B")})});
    // With bUseZ false, the points carry no Z, so a frame's Z comes from the picture's dZPos moved
    // by the Z stack.
    return encode(level(u"SQoExperiment", {u32(u"eType", 2), level(u"uLoopPars", {boolean(u"bUseZ", false), points}),
                                           u32(u"uiNextLevelCount", 1), level(u"ppNextLevelEx", {zStack})}));
}

Bytes pictureBlock()
{
    // Two emission points, at 500 and 550 nm. The channel's emission wavelength is expected as
    // 525, their midpoint.
    Node emission = level(u"m_EmissionSpectrum",
                          {boolean(u"bPoints", false),
                           level(u"pPoint", {level(u"Point0", {f64(u"dWavelength", 500.0), u32(u"eType", 2)}),
                                             level(u"Point1", {f64(u"dWavelength", 550.0), u32(u"eType", 3)})})});
    // The description is expected back as the channel name and uiColor as its RGB value. Sample
    // index 0 points at the only sample setting.
    Node plane = level(u"", {text(u"sDescription", u"GFP"), u32(u"uiColor", 0x00FF00), u32(u"uiCompCount", 1),
                             u32(u"uiSampleIndex", 0), u32(u"eModality", 2), f64(u"dPinholeDiameter", 30.0),
                             level(u"pFluorescentProbe", {emission})});
    // The numerical aperture of 0.75 reappears as the channel's objectiveNumericalAperture.
    Node sample = level(u"", {level(u"pObjectiveSetting", {f64(u"dObjectiveNA", 0.75)})});
    // dCalibration 0.5 becomes the X and Y axis calibration. dZPos 50 is the Z that frame
    // positions start from. dTimeAbsolute is the Julian day that frame times are added to.
    return encode(level(u"SQoPictureMetadata",
                        {boolean(u"bCalibrated", true), f64(u"dCalibration", 0.5), f64(u"dObjectiveMag", 20.0),
                         f64(u"dTimeAbsolute", 2459000.5), f64(u"dXPos", 1.0), f64(u"dYPos", 2.0), f64(u"dZPos", 50.0),
                         level(u"sPicturePlanes", {u32(u"uiCount", 1), level(u"sPlaneNew", {plane}),
                                                   level(u"sSampleSetting", {sample})})}));
}

Bytes textBlock()
{
    // Items 0 and 13 are expected back as the image id and the optics text.
    return encode(level(u"SQoImageTextInfo", {text(u"TextInfoItem_0", u"img-1"), text(u"TextInfoItem_13", u"Plan 20x")}));
}

} // namespace

TEST(MetadataDocuments, FromStoredBlocksToTypedRecords)
{
    using MetadataTest::block;
    // The blocks are passed in attributes, experiment, picture, text order, each wrapped by the
    // test support helper.
    const json raw =
        readRawMetadataFromLiteVariants(block(attributesBlock()), block(experimentBlock()), block(pictureBlock()),
                                        block(textBlock()));

    const json attributesDoc = attributes(raw);
    std::vector<std::vector<unsigned int>> loopIndexes;
    // loopIndexes receives one index vector per frame, outer loop first: 2 x 3 = 6 vectors, with
    // frame s at {s / 3, s % 3}.
    const json loops = experiment(raw, attributesDoc, loopIndexes);
    const json text = textInfo(raw);
    // Built after the loops and text info because it takes both.
    const json global = globalMetadata(raw, loops, text, 0.0);
    // Each list holds one value for the single channel. The 4000 reappears as the channel's
    // component maximum, checked below.
    const json channels = metadata(raw, global, {100.0f}, {4000.0f});

    const auto a = attributesDoc.get<Kiv::ImageFileModel::Attributes>();
    EXPECT_EQ(a.widthPx, 4);
    EXPECT_EQ(a.heightPx, 2);
    EXPECT_EQ(a.sequenceCount, 6);

    const auto typedLoops = loops.get<std::vector<Kiv::ImageFileModel::ExperimentLoop>>();
    ASSERT_EQ(typedLoops.size(), 2u);
    EXPECT_EQ(typedLoops[0].type, 1); // stage positions outside
    EXPECT_EQ(typedLoops[0].count, 2);
    EXPECT_EQ(typedLoops[1].type, 4); // Z stack inside
    EXPECT_EQ(typedLoops[1].count, 3);
    EXPECT_EQ(typedLoops[1].nestingLevel, 1);
    ASSERT_EQ(loopIndexes.size(), 6u);

    const auto t = text.get<Kiv::ImageFileModel::TextInfo>();
    EXPECT_EQ(t.imageId, "img-1");
    EXPECT_EQ(t.optics, "Plan 20x");

    const auto m = channels.get<Kiv::ImageFileModel::Metadata>();
    EXPECT_EQ(m.frameCount, 6);
    ASSERT_EQ(m.channels.size(), 1u);
    const auto& ch = m.channels[0];
    EXPECT_EQ(ch.channel.name, "GFP");
    EXPECT_EQ(ch.channel.colorRGB, 0x00FF00u);
    EXPECT_EQ(ch.channel.emissionLambdaNm, 525.0);
    EXPECT_EQ(ch.channel.excitationLambdaNm, 0.0); // nothing to estimate it from
    EXPECT_EQ(ch.loops, (std::map<std::string, int>{{"XYPosLoop", 0}, {"ZStackLoop", 1}}));
    EXPECT_EQ(ch.microscope.objectiveMagnification, 20.0);
    EXPECT_EQ(ch.microscope.objectiveNumericalAperture, 0.75);
    EXPECT_EQ(ch.microscope.pinholeDiameterUm, 30.0);
    EXPECT_EQ(ch.microscope.modalityFlags, (std::set<std::string>{"fluorescence", "laserScanConfocal"}));
    // The voxels are width 4, height 2 and the 3 Z planes.
    EXPECT_EQ(ch.volume.voxelCount, (std::array<std::int64_t, 3>{4, 2, 3}));
    // X and Y take dCalibration 0.5, and Z takes the 2 um step of the stack.
    EXPECT_EQ(ch.volume.axesCalibration, (std::array<double, 3>{0.5, 0.5, 2.0}));
    EXPECT_EQ(ch.volume.axesCalibrated, (std::array<bool, 3>{true, true, true}));
    EXPECT_EQ(ch.volume.bitsPerComponentSignificant, 12);
    EXPECT_EQ(ch.volume.componentCount, 1);
    EXPECT_EQ(ch.volume.componentDataFormat, 0);
    EXPECT_EQ(channels["channels"][0]["volume"]["componentMaxima"], json({4000.0}));

    // frame 5: second position, top plane; the middle plane is home
    struct Frame
    {
        unsigned seq;
        std::array<double, 3> stage;
    };
    // Frame 0 is {0, 0}: first point, lowest plane, 50 - 2 = 48. Frame 4 is {1, 1}: second point,
    // home plane, 50. Frame 5 is {1, 2}: 50 + 2 = 52.
    for (const Frame& f : {Frame{0, {10.0, 20.0, 48.0}}, Frame{4, {30.0, 40.0, 50.0}}, Frame{5, {30.0, 40.0, 52.0}}}) {
        SCOPED_TRACE(f.seq);
        // Frames are given 250 ms each. The empty pointer asks for the whole frame document.
        const json doc = frameMetadata(global, channels, loops, 250.0 * f.seq, loopIndexes[f.seq], "");
        const auto frame = doc.get<Kiv::ImageFileModel::FrameMetadata>();
        ASSERT_EQ(frame.channels.size(), 1u);
        EXPECT_EQ(frame.channels[0].position.stagePositionUm, f.stage);
        EXPECT_EQ(frame.channels[0].time.relativeTimeMs, 250.0 * f.seq);
        // Dividing by 86400000 ms per day turns the relative time into a day offset; frame 5 adds
        // 1250 ms.
        EXPECT_EQ(frame.channels[0].time.absoluteJulianDayNumber, 2459000.5 + 250.0 * f.seq / 86400000.0);
    }
}
