#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "metadata/JsonMetadata.h"
#include "support/Expect.h"
#include "support/JsonErrors.h"

using namespace Kiv::JsonMetadata;
using nlohmann::json;

namespace {

// A global document as the channel builder receives it.
const json global = json::parse(R"({
    "contents": {"frameCount": 4},
    "loops": {"TimeLoop": 0},
    "microscope": {"objectiveMagnification": 10.0, "pinholeDiameterUm": 50.0, "modalityFlags": ["stale"]},
    "position": {"stagePositionUm": [0.0, 0.0, 0.0]},
    "time": {"absoluteJulianDayNumber": 1.0},
    "volume": {"voxelCount": [640, 480, 1], "axesCalibrated": [true, true, false], "axesCalibration": [0.1, 0.1, 1.0],
               "cameraTransformationMatrix": [1.0, 0.0, 0.0, 1.0]}})");

// 2.0, -0.5, 0.25, 4.0 as little-endian doubles, Base64; and the first three
// (24 bytes) and the four plus 1.0 (40 bytes).
const char* const matrix32 = "AAAAAAAAAEAAAAAAAADgvwAAAAAAANA/AAAAAAAAEEA=";
const char* const matrix24 = "AAAAAAAAAEAAAAAAAADgvwAAAAAAANA/";
const char* const matrix40 = "AAAAAAAAAEAAAAAAAADgvwAAAAAAANA/AAAAAAAAEEAAAAAAAADwPw==";
// 0.0 to 8.0, a 3 x 3 matrix
const char* const matrix72 =
    "AAAAAAAAAAAAAAAAAADwPwAAAAAAAABAAAAAAAAACEAAAAAAAAAQQAAAAAAAABRAAAAAAAAAGEAAAAAAAAAcQAAAAAAAACBA";

std::string itemKey(int i)
{
    std::string digits = std::to_string(i);
    return "i" + std::string(10 - digits.size(), '0') + digits + "_dic";
}

json list(const std::vector<json>& items)
{
    json l = json::object();
    for (std::size_t i = 0; i < items.size(); ++i)
        l[itemKey(static_cast<int>(i))] = items[i];
    return l;
}

json rawWithPlanes(const std::vector<json>& planes, const std::vector<json>& samples = {})
{
    json p = {{"uiCount_u32", static_cast<std::uint32_t>(planes.size())}, {"sPlaneNew_dic", list(planes)}};
    if (!samples.empty())
        p["sSampleSetting_dic"] = list(samples);
    return {{"Attributes_dic", {{"uiComp_u32", 1u}}}, {"Metadata_dic", {{"sPicturePlanes_dic", p}}}};
}

json sampleWithMatrix(std::uint32_t columns, std::uint32_t rows, const json& data)
{
    json m = {{"Columns_u32", columns}, {"Rows_u32", rows}};
    if (!data.is_null())
        m["Data_bar"] = data;
    return {{"matCameraToStage_dic", m}};
}

} // namespace

TEST(ChannelMetadata, ChannelsFromPicturePlanes)
{
    const json planes = json::parse(R"([
        {"sDescription_str": "DAPI", "uiColor_u32": 16711680, "uiCompCount_u32": 1, "uiSampleIndex_u32": 0,
         "dPinholeDiameter_dbl": 30.0, "uiModalityMask_u64": 513,
         "pFluorescentProbe_dic": {"m_EmissionSpectrum_dic": {"pPoint_dic": {
             "Point0_dic": {"dWavelength_dbl": 440.0, "eType_u32": 2},
             "Point1_dic": {"dWavelength_dbl": 480.0, "eType_u32": 3}}}}},
        {"sDescription_str": "BF", "uiCompCount_u32": 1, "uiSampleIndex_u32": 0, "dPinholeDiameter_dbl": -1.0,
         "eModality_u32": 1}])");
    const json sample = json::parse(R"({"pObjectiveSetting_dic":
        {"dObjectiveMag_dbl": 60.0, "dObjectiveNA_dbl": 1.4, "dRefractIndex_dbl": 0.0}})");
    const json m = metadata(rawWithPlanes(planes.get<std::vector<json>>(), {sample}), global, {}, {});
    const json expected = json::parse(R"({
        "contents": {"frameCount": 4, "channelCount": 2},
        "channels": [
          {"channel": {"index": 0, "name": "DAPI", "colorRGB": 16711680, "emissionLambdaNm": 460.0},
           "loops": {"TimeLoop": 0},
           "microscope": {"objectiveMagnification": 60.0, "objectiveNumericalAperture": 1.4, "pinholeDiameterUm": 30.0,
                          "modalityFlags": ["fluorescence", "laserScanConfocal"]},
           "volume": {"voxelCount": [640, 480, 1], "axesCalibrated": [true, true, false],
                      "axesCalibration": [0.1, 0.1, 1.0], "cameraTransformationMatrix": [1.0, 0.0, 0.0, 1.0],
                      "componentCount": 1}},
          {"channel": {"index": 1, "name": "BF"},
           "loops": {"TimeLoop": 0},
           "microscope": {"objectiveMagnification": 60.0, "objectiveNumericalAperture": 1.4, "pinholeDiameterUm": 50.0,
                          "modalityFlags": ["brightfield", "camera"]},
           "volume": {"voxelCount": [640, 480, 1], "axesCalibrated": [true, true, false],
                      "axesCalibration": [0.1, 0.1, 1.0], "cameraTransformationMatrix": [1.0, 0.0, 0.0, 1.0],
                      "componentCount": 1}}]})");
    EXPECT_EQ(m, expected);
}

TEST(ChannelMetadata, FallbackWithoutPictureMetadata)
{
    struct Case
    {
        json comps;
        const char* name;
    };
    const Case cases[] = {{3u, "RGB"}, {1u, "Mono"}, {4u, "Mono"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json m = metadata({{"Attributes_dic", {{"uiComp_u32", c.comps}}}}, global, {}, {});
        json volume = global["volume"];
        volume["componentCount"] = c.comps;
        const json expected = {
            {"contents", {{"frameCount", 4}, {"channelCount", 1}}},
            {"channels",
             {{{"channel", {{"index", 0}, {"name", c.name}, {"colorRGB", 16777215}}},
               {"loops", global["loops"]},
               {"volume", volume}}}}};
        EXPECT_EQ(m, expected);
    }
    EXPECT_THROW_MSG(metadata(json::object(), global, {}, {}), std::runtime_error, "Cannot parse image attributes");
    EXPECT_THROW_MSG(metadata(json::array(), global, {}, {}), std::runtime_error, "Cannot parse image attributes");
    for (const json& comps : {json(0u), json(-1), json(4294967295u)})
        EXPECT_THROW_MSG(metadata({{"Attributes_dic", {{"uiComp_u32", comps}}}}, global, {}, {}), std::runtime_error,
                         "Wrong component count");
    EXPECT_THROW_MSG(metadata({{"Attributes_dic", json::object()}}, global, {}, {}), std::runtime_error,
                     "Wrong component count");
}

TEST(ChannelMetadata, NoPlanesNoChannels)
{
    const json noPlanes = {{"Attributes_dic", json::object()}, {"Metadata_dic", json::object()}};
    EXPECT_EQ(metadata(noPlanes, global, {}, {}), json({{"contents", {{"frameCount", 4}}}}));
    EXPECT_TRUE(metadata(noPlanes, json::object(), {}, {}).is_null());
    json zero = rawWithPlanes({json::object()});
    zero["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 0u;
    EXPECT_EQ(metadata(zero, global, {}, {}), json({{"contents", {{"frameCount", 4}}}}));
    // a count that is negative as a signed number makes no channel either
    zero["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 4294967295u;
    EXPECT_EQ(metadata(zero, global, {}, {}), json({{"contents", {{"frameCount", 4}}}}));
}

TEST(ChannelMetadata, EntriesUnderEitherKeyForm)
{
    json raw = rawWithPlanes({});
    json& planes = raw["Metadata_dic"]["sPicturePlanes_dic"];
    planes["uiCount_u32"] = 2u;
    planes.erase("sPlaneNew_dic");
    // the older layout, named items, no sample index: sample 1 applies
    planes["sPlane_dic"] = {{"a0_dic", {{"sDescription_str", "first"}}}, {"a1_dic", {{"sDescription_str", "second"}}}};
    planes["sSampleSetting_dic"] = {{"a0_dic", {{"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 20.0}}}}},
                                    {"a1_dic", {{"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 40.0}}}}}};
    json m = metadata(raw, global, {}, {});
    ASSERT_EQ(m["channels"].size(), 2u);
    EXPECT_EQ(m["channels"][1]["channel"]["name"], "second");
    EXPECT_EQ(m["channels"][0]["microscope"]["objectiveMagnification"], 40.0);

    // the unnamed form is tried first
    planes["sSampleSetting_dic"][itemKey(1)] = {{"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 100.0}}}};
    m = metadata(raw, global, {}, {});
    EXPECT_EQ(m["channels"][0]["microscope"]["objectiveMagnification"], 100.0);

    // a sample index naming no entry: the global settings stay
    planes["sPlane_dic"]["a0_dic"]["uiSampleIndex_u32"] = 7u;
    m = metadata(raw, global, {}, {});
    EXPECT_EQ(m["channels"][0]["microscope"]["objectiveMagnification"], 10.0);
}

TEST(ChannelMetadata, ComponentRanges)
{
    struct Case
    {
        const char* name;
        std::vector<std::int64_t> comps;
        std::vector<float> minima, maxima;
        std::vector<std::vector<double>> expectedMinima; // per channel; empty: no key
    };
    const Case cases[] = {
        {"one after another", {3, 1}, {1, 2, 3, 4}, {10, 20, 30, 40}, {{1, 2, 3}, {4}}},
        // channel 0 does not fit; channel 1's range lies behind channel 0's
        // components, also beyond the list
        {"too short for the first", {3, 1}, {1}, {10}, {{}, {}}},
        {"too short for the second", {1, 2}, {1, 2}, {10, 20}, {{1}, {}}},
        {"a channel of no components takes nothing", {0, 1}, {5}, {50}, {{}, {5}}},
        {"negative component count", {-4, 1}, {5}, {50}, {{}, {5}}},
        {"unequal lengths", {1}, {1, 2}, {10}, {{}}},
        {"none known", {2, 1}, {}, {}, {{}, {}}},
        // the sum of the counts does not fit 32 bits
        {"counts beyond 32 bits", {2147483647, 2147483647, 1}, {1, 2}, {10, 20}, {{}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<json> planes;
        for (std::int64_t n : c.comps)
            planes.push_back({{"uiCompCount_u32", n}});
        const json m = metadata(rawWithPlanes(planes), global, c.minima, c.maxima);
        ASSERT_EQ(m["channels"].size(), c.comps.size());
        for (std::size_t i = 0; i < c.comps.size(); ++i) {
            const json& volume = m["channels"][i]["volume"];
            EXPECT_EQ(volume["componentCount"], c.comps[i]);
            if (c.expectedMinima[i].empty()) {
                EXPECT_FALSE(volume.contains("componentMinima")) << i;
                EXPECT_FALSE(volume.contains("componentMaxima")) << i;
                continue;
            }
            EXPECT_EQ(volume["componentMinima"], json(c.expectedMinima[i])) << i;
            std::vector<double> maxima;
            for (double v : c.expectedMinima[i])
                maxima.push_back(v * 10);
            EXPECT_EQ(volume["componentMaxima"], json(maxima)) << i;
        }
    }
    // floats widen exactly
    const json m = metadata(rawWithPlanes({json::object()}), global, {0.1f}, {0.2f});
    EXPECT_EQ(m["channels"][0]["volume"]["componentMinima"][0].get<double>(), static_cast<double>(0.1f));
}

TEST(ChannelMetadata, CameraAndPixelToStageMatrices)
{
    struct Case
    {
        const char* name;
        json sample;
        json camera; // expected "cameraTransformationMatrix"
    };
    const json identity = {1.0, 0.0, 0.0, 1.0};
    const json stored = {2.0, -0.5, 0.25, 4.0};
    const Case cases[] = {
        {"2 x 2 of 32 bytes", sampleWithMatrix(2, 2, matrix32), stored},
        {"24 bytes", sampleWithMatrix(2, 2, matrix24), identity},
        {"40 bytes", sampleWithMatrix(2, 2, matrix40), identity},
        {"3 x 3", sampleWithMatrix(3, 3, matrix72), identity},
        {"counts that say 3 x 3 over 32 bytes", sampleWithMatrix(3, 3, matrix32), identity},
        {"no data", sampleWithMatrix(2, 2, nullptr), identity},
        {"null data", {{"matCameraToStage_dic", {{"Columns_u32", 2u}, {"Rows_u32", 2u}, {"Data_bar", nullptr}}}}, identity},
        {"no matrix", json::object(), identity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json m = metadata(rawWithPlanes({{{"uiSampleIndex_u32", 0u}}}, {c.sample}), global, {}, {});
        EXPECT_EQ(m["channels"][0]["volume"]["cameraTransformationMatrix"], c.camera);
        EXPECT_FALSE(m["channels"][0]["volume"].contains("pixelToStageTransformationMatrix"));
    }
    EXPECT_EQ(Qv3Test::jsonErrorId([] {
                  metadata(rawWithPlanes({{{"uiSampleIndex_u32", 0u}}}, {sampleWithMatrix(2, 2, 7)}), global, {}, {});
              }),
              302);
}

TEST(ChannelMetadata, PixelToStageMatrix)
{
    json sample = sampleWithMatrix(2, 2, matrix32);
    sample["pDeviceSetting_dic"] = {{"m_iXYUse0_i32", 1}, {"m_iXOrientation0_i32", 1}, {"m_iYOrientation0_i32", -1}};
    const json raw = rawWithPlanes({{{"uiSampleIndex_u32", 0u}}}, {sample});
    const json m = metadata(raw, global, {}, {});
    // a = 2 * 0.1, b = -0.5 * 0.1, d = 0.25 * 0.1 * -1, e = 4 * 0.1 * -1;
    // translations -(640 a + 480 b) / 2 and -(640 d + 480 e) / 2
    const std::vector<double> expected = {0.2, -0.05, -52.0, -0.025, -0.4, 104.0};
    const json& got = m["channels"][0]["volume"]["pixelToStageTransformationMatrix"];
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_DOUBLE_EQ(got[k].get<double>(), expected[k]) << k;

    // without the stage axes in use, or without calibrated axes: none
    json unused = raw;
    unused["Metadata_dic"]["sPicturePlanes_dic"]["sSampleSetting_dic"][itemKey(0)]["pDeviceSetting_dic"]["m_iXYUse0_i32"] = 0;
    EXPECT_FALSE(metadata(unused, global, {}, {})["channels"][0]["volume"].contains("pixelToStageTransformationMatrix"));
    json uncalibrated = global;
    uncalibrated["volume"]["axesCalibrated"][1] = false;
    EXPECT_FALSE(metadata(raw, uncalibrated, {}, {})["channels"][0]["volume"].contains("pixelToStageTransformationMatrix"));

    // the global camera matrix is used when the sample stores none
    json globalOnly = raw;
    globalOnly["Metadata_dic"]["sPicturePlanes_dic"]["sSampleSetting_dic"][itemKey(0)].erase("matCameraToStage_dic");
    const json g = metadata(globalOnly, global, {}, {})["channels"][0]["volume"]["pixelToStageTransformationMatrix"];
    EXPECT_EQ(g, json({0.1, 0.0, -32.0, 0.0, -0.1, 24.0}));

    // a global matrix of fewer than four numbers is an error
    json shortMatrix = global;
    shortMatrix["volume"]["cameraTransformationMatrix"] = {1.0, 0.0};
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { metadata(globalOnly, shortMatrix, {}, {}); }), 401);
}

TEST(ChannelMetadata, HostileEntries)
{
    // a plane count far beyond the entries: the first missing entry is an error
    json raw = rawWithPlanes({json::object()});
    raw["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 2147483647u;
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { metadata(raw, global, {}, {}); }), 306);
    EXPECT_EQ(Qv3Test::jsonErrorId([] { metadata(rawWithPlanes({json(3)}), global, {}, {}); }), 306);
    // integers expected, numbers that fit none
    EXPECT_EQ(Qv3Test::jsonErrorId([] {
                  metadata(rawWithPlanes({{{"uiCompCount_u32", std::numeric_limits<double>::quiet_NaN()}}}), global, {}, {});
              }),
              406);
    raw["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 1e300;
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { metadata(raw, global, {}, {}); }), 406);
}
