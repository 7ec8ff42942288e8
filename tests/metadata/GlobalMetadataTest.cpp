/*
 * Tests globalMetadata, which combines a raw document, a list of converted loop records, optional
 * text info and a default Julian day into one summary. The raw document holds image attributes
 * under Attributes_dic and optional picture metadata under Metadata_dic. The summary has contents,
 * loops, microscope, position, time and volume sections. The helpers build the shared attributes
 * and loop records, and each test compares either the whole result or single members reached by
 * JSON pointer. Table-driven tests run every case under SCOPED_TRACE so that a failure names its
 * case.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "metadata/JsonMetadataDocuments.h"
#include "support/Expect.h"
#include "support/JsonErrors.h"

using namespace Kiv::JsonMetadata;
using nlohmann::json;

namespace {

// Image attributes shared by most tests: 640 by 480 pixels, 10 frames, 16 bits stored and 12
// significant. These values reappear as the X/Y voxel count, contents.frameCount and the two bit
// members of the volume section.
const json attributes = json::parse(R"({"uiWidth_u32": 640, "uiHeight_u32": 480, "uiSequenceCount_u32": 10,
                                        "uiBpcInMemory_u32": 16, "uiBpcSignificant_u32": 12})");

// Builds a loop record in the converted form (type, count, nestingLevel, parameters.stepUm). The
// count defaults to 10, so it agrees with uiSequenceCount_u32 in the shared attributes.
json zLoop(json step, unsigned count = 10)
{
    return {{"type", "ZStackLoop"}, {"count", count}, {"nestingLevel", 0}, {"parameters", {{"stepUm", step}}}};
}

// Pairs the given picture metadata with the shared attributes in the raw layout that
// globalMetadata reads.
json withPicture(const json& picture)
{
    return {{"Attributes_dic", attributes}, {"Metadata_dic", picture}};
}

} // namespace

// With no Metadata_dic at all, microscope is null, the stage position is zero, relativeTimeMs is
// 0.0 and every axis stays uncalibrated with factor 1. The ten-step Z loop still gives a Z voxel
// count of 1 and does not calibrate Z. The loops section maps each loop type to its index in the
// list.
TEST(GlobalMetadata, WithoutPictureMetadataTheDefaultsStand)
{
    const json g = globalMetadata({{"Attributes_dic", attributes}}, json::array({zLoop(0.5)}), nullptr, 2459000.5);
    const json expected = json::parse(R"({
        "contents": {"frameCount": 10},
        "loops": {"ZStackLoop": 0},
        "microscope": null,
        "position": {"stagePositionUm": [0.0, 0.0, 0.0]},
        "time": {"absoluteJulianDayNumber": 2459000.5, "relativeTimeMs": 0.0},
        "volume": {"voxelCount": [640, 480, 1], "bitsPerComponentInMemory": 16, "bitsPerComponentSignificant": 12,
                   "componentDataType": "unsigned", "axesInterpretation": ["distance", "distance", "distance"],
                   "axesCalibrated": [false, false, false], "axesCalibration": [1.0, 1.0, 1.0]}})");
    EXPECT_EQ(g, expected);
}

// The pinhole radius of 12.5 is doubled to a 25.0 diameter, and no member appears for dZoom_dbl.
// frameCount stays 10 from the attributes rather than the loop product 3*2*10 = 60. The Z factor
// 0.5 is the magnitude of the -0.5 um step. The camera matrix takes the three given terms in order
// and fills the fourth with 0.0. Timer source 1 becomes a named timer hardware string.
TEST(GlobalMetadata, PictureMetadataFillsEverySection)
{
    const json picture = json::parse(R"({
        "ePictureXAxis_i32": 2, "ePictureYAxis_i32": 0, "bCalibrated_bol": true, "dCalibration_dbl": 0.1,
        "dStgLgCT11_dbl": 1.0, "dStgLgCT12_dbl": 0.5, "dStgLgCT21_dbl": -0.5,
        "wsObjectiveName_str": "Plan Fluor 20x", "dObjectiveMag_dbl": 20.0, "dObjectiveNA_dbl": 0.75,
        "dProjectiveMag_dbl": 1.5, "dZoom_dbl": 0.0, "dRefractIndex1_dbl": 1.0, "dPinholeRadius_dbl": 12.5,
        "dTimeMSec_dbl": 17.25, "eTimeSource_i32": 1, "dTimeAbsolute_dbl": 2459001.25,
        "dXPos_dbl": 100.5, "dYPos_dbl": -200.0})");
    const json experiment = json::parse(R"([{"type": "TimeLoop", "count": 3}, {"type": "XYPosLoop", "count": 2},
                                           {"type": "ZStackLoop", "count": 10, "parameters": {"stepUm": -0.5}}])");
    // The default day 7.0 is overridden because the picture carries a nonzero dTimeAbsolute_dbl.
    const json g = globalMetadata(withPicture(picture), experiment, nullptr, 7.0);
    const json expected = json::parse(R"({
        "contents": {"frameCount": 10},
        "loops": {"TimeLoop": 0, "XYPosLoop": 1, "ZStackLoop": 2},
        "microscope": {"objectiveName": "Plan Fluor 20x", "objectiveMagnification": 20.0,
                       "objectiveNumericalAperture": 0.75, "projectiveMagnification": 1.5,
                       "immersionRefractiveIndex": 1.0, "pinholeDiameterUm": 25.0},
        "position": {"stagePositionUm": [100.5, -200.0, 0.0]},
        "time": {"absoluteJulianDayNumber": 2459001.25, "relativeTimeMs": 17.25, "timerSourceHardware": "NIDAQ"},
        "volume": {"voxelCount": [640, 480, 10], "bitsPerComponentInMemory": 16, "bitsPerComponentSignificant": 12,
                   "componentDataType": "unsigned", "axesInterpretation": ["time", "distance", "distance"],
                   "axesCalibrated": [true, true, true], "axesCalibration": [0.1, 0.1, 0.5],
                   "cameraTransformationMatrix": [1.0, 0.5, -0.5, 0.0]}})");
    EXPECT_EQ(g, expected);
}

// Each case builds a raw document from its own attributes and picture, runs it with its
// experiment, and compares one member chosen by JSON pointer.
TEST(GlobalMetadata, VolumeRules)
{
    struct Case
    {
        const char* name;
        json attributes, picture, experiment;
        const char* pointer;
        json expected;
    };
    // Calibrated picture metadata: the X and Y factors become 0.1 and their calibrated flags
    // become true.
    const json calibrated = {{"bCalibrated_bol", true}, {"dCalibration_dbl", 0.1}};
    // A zero Z step leaves Z uncalibrated with factor 1.0. A negative dCalibration_dbl resets the
    // factors to 1.0 but still copies the true flag. Z stays uncalibrated without a Z loop. Of two
    // Z loops (counts 4 then 6), the later one gives Z = 6. When both bit keys exist, the _u32
    // value 0 is what appears. The _i32 key alone still counts: 32 bits there gives "float".
    const Case cases[] = {
        {"zero step leaves the Z axis uncalibrated", attributes, calibrated, json::array({zLoop(0.0)}),
         "/volume/axesCalibrated", {true, true, false}},
        {"zero step calibration", attributes, calibrated, json::array({zLoop(0.0)}), "/volume/axesCalibration",
         {0.1, 0.1, 1.0}},
        {"negative calibration", attributes, {{"bCalibrated_bol", true}, {"dCalibration_dbl", -1.0}}, nullptr,
         "/volume/axesCalibration", {1.0, 1.0, 1.0}},
        {"calibrated flag copied unchanged", attributes, {{"bCalibrated_bol", true}, {"dCalibration_dbl", -1.0}},
         nullptr, "/volume/axesCalibrated", {true, true, false}},
        {"no loops keeps Z uncalibrated", attributes, calibrated, nullptr, "/volume/axesCalibrated",
         {true, true, false}},
        {"loops without Z still decide Z", attributes, calibrated, json::parse(R"([{"type": "TimeLoop"}])"),
         "/volume/axesCalibrated", {true, true, false}},
        {"Z loop without a count", attributes, calibrated, json::parse(R"([{"type": "ZStackLoop"}])"),
         "/volume/voxelCount", {640, 480, 1}},
        {"last loop of a type wins", attributes, calibrated,
         json::array({zLoop(2.0, 4), {{"type", "TimeLoop"}}, zLoop(3.0, 6)}), "/volume/voxelCount", {640, 480, 6}},
        {"size defaults", json::object(), calibrated, nullptr, "/volume/voxelCount", {1, 1, 1}},
        {"zero significant bits copied", json::parse(R"({"uiBpcSignificant_i32": 12, "uiBpcSignificant_u32": 0})"),
         calibrated, nullptr, "/volume/bitsPerComponentSignificant", 0},
        {"32 significant bits are floating point", json::parse(R"({"uiBpcSignificant_i32": 32})"), calibrated,
         nullptr, "/volume/componentDataType", "float"},
        {"no bits, no bit keys", json::object(), calibrated, nullptr, "/volume/componentDataType", "unsigned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Text info is null and the default day is 0, so only attributes, picture and experiment
        // vary between cases.
        const json g = globalMetadata({{"Attributes_dic", c.attributes}, {"Metadata_dic", c.picture}}, c.experiment,
                                      nullptr, 0.0);
        EXPECT_EQ(g.at(json::json_pointer(c.pointer)), c.expected);
    }
    // With empty attributes and no experiment, the bit members are absent rather than null, and
    // contents and loops are null.
    const json noBits = globalMetadata({{"Attributes_dic", json::object()}}, nullptr, nullptr, 0.0);
    EXPECT_FALSE(noBits["volume"].contains("bitsPerComponentInMemory"));
    EXPECT_TRUE(noBits["contents"].is_null());
    EXPECT_TRUE(noBits["loops"].is_null());
}

// When dObjectiveMag_dbl is 0, the magnification comes from the first number followed by x or X in
// the optics text: "5.3.7x" gives 3.7, and "1.x" is skipped so 40 is found. Numbers outside the
// double range, and non-object text info, give no member. A nonzero second refractive index
// replaces the first, but the second alone does not count. An empty objective name is dropped. An
// absolute time of 0 falls back to the default day 5.5. Timer source 0 gives no hardware member,
// while 2 gives the same name as 1.
TEST(GlobalMetadata, MicroscopeAndTime)
{
    struct Case
    {
        const char* name;
        json picture, textInfo;
        const char* key; // in "microscope", or a pointer when it starts with "/"
        json expected;   // null: the key is absent
    };
    const json optics = {{"dObjectiveMag_dbl", 0.0}};
    const Case cases[] = {
        {"magnification from optics", optics, {{"optics", "Plan Apo 60X Oil"}}, "objectiveMagnification", 60.0},
        {"first magnification in optics", optics, {{"optics", "Fluor 4x/0.13 then 10x"}}, "objectiveMagnification",
         4.0},
        {"fractional magnification", optics, {{"optics", "1.45x"}}, "objectiveMagnification", 1.45},
        {"a fraction's digits start a new number", optics, {{"optics", "5.3.7x"}}, "objectiveMagnification", 3.7},
        {"a point without digits", optics, {{"optics", "NA 1.x 40x"}}, "objectiveMagnification", 40.0},
        {"no number", optics, {{"optics", "Plan"}}, "objectiveMagnification", nullptr},
        {"no optics", optics, {{"author", "x"}}, "objectiveMagnification", nullptr},
        {"a number beyond the double range", optics, {{"optics", std::string(400, '9') + "x"}},
         "objectiveMagnification", nullptr},
        {"stored magnification wins", {{"dObjectiveMag_dbl", 40.0}}, {{"optics", "60x"}}, "objectiveMagnification",
         40.0},
        {"text info without object", optics, "60x", "objectiveMagnification", nullptr},
        {"second refractive index replaces the first", {{"dRefractIndex1_dbl", 1.515}, {"dRefractIndex2_dbl", 1.33}},
         nullptr, "immersionRefractiveIndex", 1.33},
        {"second refractive index 0", {{"dRefractIndex1_dbl", 1.515}, {"dRefractIndex2_dbl", 0.0}}, nullptr,
         "immersionRefractiveIndex", 1.515},
        {"second refractive index alone", {{"dRefractIndex1_dbl", 0.0}, {"dRefractIndex2_dbl", 1.33}}, nullptr,
         "immersionRefractiveIndex", nullptr},
        {"empty objective name", {{"wsObjectiveName_str", ""}}, nullptr, "objectiveName", nullptr},
        {"absolute time 0 takes the default", {{"dTimeAbsolute_dbl", 0.0}}, nullptr, "/time/absoluteJulianDayNumber",
         5.5},
        {"absolute time absent takes the default", json::object(), nullptr, "/time/absoluteJulianDayNumber", 5.5},
        {"timer source 0", {{"eTimeSource_i32", 0}}, nullptr, "/time/timerSourceHardware", nullptr},
        {"timer source 2", {{"eTimeSource_i32", 2}}, nullptr, "/time/timerSourceHardware", "NIDAQ"},
        {"no relative time without the member", json::object(), nullptr, "/time/relativeTimeMs", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json g = globalMetadata(withPicture(c.picture), nullptr, c.textInfo, 5.5);
        // A key starting with "/" is used as a full pointer; any other key is looked up inside the
        // microscope section.
        const json::json_pointer at(c.key[0] == '/' ? c.key : std::string("/microscope/") + c.key);
        // A null expectation checks that the member is absent and dumps the whole result on
        // failure. value() with a null fallback makes a missing member fail the comparison instead
        // of throwing.
        if (c.expected.is_null())
            EXPECT_FALSE(g.contains(at)) << g.dump();
        else
            EXPECT_EQ(g.value(at, json()), c.expected);
    }
}

// A picture that is an array is read as having no members. Only the text-derived magnification and
// the default day survive. The camera matrix still appears, as four zeros, and every calibration
// factor stays 1.0.
TEST(GlobalMetadata, PictureMetadataThatIsNoObjectHasNoMembers)
{
    const json g = globalMetadata(withPicture(json::array({1, 2})), nullptr, {{"optics", "10x"}}, 3.0);
    EXPECT_EQ(g["microscope"], json({{"objectiveMagnification", 10.0}}));
    EXPECT_EQ(g["time"], json({{"absoluteJulianDayNumber", 3.0}}));
    EXPECT_EQ(g["volume"]["cameraTransformationMatrix"], json({0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(g["volume"]["axesCalibration"], json({1.0, 1.0, 1.0}));
}

TEST(GlobalMetadata, LongOpticsTextIsScannedOnce)
{
    // A text of many digit runs with points that never end in "x": a
    // backtracking matcher would exhaust the stack here.
    std::string text;
    // Each repetition of "12.34." adds digit runs split by points with no x after them, making the
    // text at least 100000 characters long.
    while (text.size() < 100000)
        text += "12.34.";
    json g = globalMetadata(withPicture(json::object()), nullptr, {{"optics", text}}, 0.0);
    EXPECT_FALSE(g.contains(json::json_pointer("/microscope/objectiveMagnification")));
    // Appending a valid " 63x" after the long prefix shows that the scan still reaches and reads a
    // match at the very end.
    text += " 63x";
    g = globalMetadata(withPicture(json::object()), nullptr, {{"optics", text}}, 0.0);
    EXPECT_EQ(g["/microscope/objectiveMagnification"_json_pointer], 63.0);
    // a number of 10^5 digits is no finite magnification
    g = globalMetadata(withPicture(json::object()), nullptr, {{"optics", std::string(100000, '7') + ".5X"}}, 0.0);
    EXPECT_FALSE(g.contains(json::json_pointer("/microscope/objectiveMagnification")));
}

// Missing attributes, or a root that is not an object, raise runtime_error with a fixed message.
// Members of the wrong JSON kind surface as the JSON library's own error ids instead.
TEST(GlobalMetadata, Failures)
{
    EXPECT_THROW_MSG(globalMetadata(json::array(), nullptr, nullptr, 0.0), std::runtime_error,
                     "Cannot parse image attributes");
    EXPECT_THROW_MSG(globalMetadata({{"Metadata_dic", json::object()}}, nullptr, nullptr, 0.0), std::runtime_error,
                     "Cannot parse image attributes");
    // A valid raw document with empty picture metadata, reused where only the other arguments are
    // faulty.
    const json raw = withPicture(json::object());
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { globalMetadata(withPicture({{"dCalibration_dbl", "0.1"}}), nullptr, nullptr, 0); }), 302);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { globalMetadata(withPicture({{"wsObjectiveName_str", 3}}), nullptr, nullptr, 0); }), 302);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { globalMetadata(raw, nullptr, {{"optics", 60}}, 0); }), 302);
    // A loop record that is a number rather than an object gives id 306.
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { globalMetadata(raw, json::array({3}), nullptr, 0); }), 306);
    // integers expected, numbers that fit none
    EXPECT_EQ(Qv3Test::jsonErrorId([&] {
                  // NaN where an integer axis code is expected, and the 1e300 count below, both
                  // give id 406 because they fit no integer.
                  globalMetadata(withPicture({{"ePictureXAxis_i32", std::numeric_limits<double>::quiet_NaN()}}),
                                 nullptr, nullptr, 0);
              }),
              406);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] {
                  globalMetadata(raw, json::array({{{"type", "ZStackLoop"}, {"count", 1e300}}}), nullptr, 0);
              }),
              406);
}
