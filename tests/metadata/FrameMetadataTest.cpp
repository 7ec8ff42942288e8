/*
 * Tests frameMetadata, which builds one frame's document from the global document, the channel
 * document, the experiment loops, the frame's time in ms and its loop indexes. It can instead
 * return only the part that a JSON pointer selects. Each channel of the result is the channel
 * document with a time and a stage position added. The time comes from the frame, or from the
 * global document when the frame time is not finite. The position starts from the global position
 * and is moved by the XY point and Z plane that the indexes select.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "metadata/JsonMetadataDocuments.h"
#include "support/JsonErrors.h"

using namespace Kiv::JsonMetadata;
using nlohmann::json;

namespace {

// NaN, like infinity, makes each channel copy the global time unchanged.
const double noTime = std::numeric_limits<double>::quiet_NaN();

// The position [1, 2, 100] is where each stage position starts. Missing loops or unusable indexes
// leave it as it is.
const json global = json::parse(R"({
    "contents": {"frameCount": 12},
    "loops": {"TimeLoop": 0, "XYPosLoop": 1, "ZStackLoop": 2},
    "microscope": null,
    "position": {"stagePositionUm": [1.0, 2.0, 100.0]},
    "time": {"absoluteJulianDayNumber": 2459000.5, "relativeTimeMs": 12.0, "timerSourceHardware": "NIDAQ"},
    "volume": {"voxelCount": [8, 8, 10]}})");

const json channels = json::parse(R"({
    "contents": {"frameCount": 12, "channelCount": 2},
    "channels": [{"channel": {"index": 0, "name": "a"}, "microscope": null, "volume": {"componentCount": 1}},
                 {"channel": {"index": 1, "name": "b"}, "volume": {"componentCount": 1}}]})");

// Time 2, XY 3 and Z 10 loops sit at levels 0 to 2, so the indexes are {time, point, plane}.
// settingZ decides whether a point's Z replaces the global Z.
json experiment(bool settingZ, double step = 0.5, int home = 5)
{
    return {{{"type", "TimeLoop"}, {"count", 2}, {"nestingLevel", 0}},
            {{"type", "XYPosLoop"},
             {"count", 3},
             {"nestingLevel", 1},
             {"parameters",
              {{"isSettingZ", settingZ},
               {"points",
                {{{"stagePositionUm", {10.0, 20.0, 30.0}}},
                 {{"stagePositionUm", {11.0, 21.0, 31.0}}},
                 {{"stagePositionUm", {12.0, 22.0, 32.0}}}}}}}},
            {{"type", "ZStackLoop"},
             {"count", 10},
             {"nestingLevel", 2},
             {"parameters", {{"homeIndex", home}, {"stepUm", step}}}}};
}

json stageOf(const json& frame, std::size_t channel = 0)
{
    return frame["channels"][channel]["position"]["stagePositionUm"];
}

} // namespace

TEST(FrameMetadata, TimeFromTheFrameOrTheGlobalDocument)
{
    for (double none : {noTime, std::numeric_limits<double>::infinity()}) {
        const json f = frameMetadata(global, channels, nullptr, none, {}, "");
        for (const json& ch : f["channels"])
            EXPECT_EQ(ch["time"], global["time"]);
    }
    const json f = frameMetadata(global, channels, nullptr, 1500.0, {}, "");
    // A finite time sets relativeTimeMs and is added to the global day number at 86400000 ms per
    // day. timerSourceHardware is not carried over.
    const json expected = {{"relativeTimeMs", 1500.0}, {"absoluteJulianDayNumber", 2459000.5 + 1500.0 / 86400000.0}};
    for (const json& ch : f["channels"])
        EXPECT_EQ(ch["time"], expected);
    // without a global time the day number counts from 0
    EXPECT_EQ(frameMetadata(json::object(), channels, nullptr, 8640000.0, {}, "")["channels"][1]["time"],
              json({{"relativeTimeMs", 8640000.0}, {"absoluteJulianDayNumber", 0.1}}));
}

TEST(FrameMetadata, KeepsTheChannelDocument)
{
    const json f = frameMetadata(global, channels, nullptr, noTime, {}, "");
    ASSERT_EQ(f["channels"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        json ch = f["channels"][i];
        ch.erase("time");
        ch.erase("position");
        EXPECT_EQ(ch, channels["channels"][i]);
    }
    EXPECT_EQ(f["contents"], channels["contents"]);
    // A channel document without channels comes back as it is, with no time or position added. An
    // empty one gives null.
    EXPECT_EQ(frameMetadata(global, {{"contents", {{"frameCount", 1}}}}, nullptr, 5.0, {}, ""),
              json({{"contents", {{"frameCount", 1}}}}));
    EXPECT_TRUE(frameMetadata(global, json::object(), nullptr, 5.0, {}, "").is_null());
}

TEST(FrameMetadata, StagePositionFromTheLoops)
{
    struct Case
    {
        const char* name;
        json experiment;
        std::vector<unsigned int> indexes;
        json stage;
    };
    // Z moves from the global 100, or from the point's Z when isSettingZ is set, by (plane - home)
    // x step. For example, {0, 1, 2} gives 100 + (2 - 5) x 0.5 = 98.5, and {0, 2, 7} gives 32 + (7
    // - 5) x 0.5 = 33. An index at its count, a short vector or missing loops leave that part at
    // the global value.
    const Case cases[] = {
        {"XY point without Z", experiment(false), {0, 1, 5}, {11.0, 21.0, 100.0}},
        {"Z below home", experiment(false), {0, 1, 2}, {11.0, 21.0, 98.5}},
        {"negative step", experiment(false, -0.5), {0, 1, 2}, {11.0, 21.0, 101.5}},
        {"XY point sets Z, Z loop moves it", experiment(true), {0, 2, 7}, {12.0, 22.0, 33.0}},
        {"XY index at the count", experiment(false), {0, 3, 5}, {1.0, 2.0, 100.0}},
        {"Z index at the count", experiment(false), {0, 0, 10}, {10.0, 20.0, 100.0}},
        {"index vector too short", experiment(false), {0}, {1.0, 2.0, 100.0}},
        {"no experiment", nullptr, {0, 1, 2}, {1.0, 2.0, 100.0}},
        {"experiment shorter than the loops", json::array({experiment(false)[0]}), {0, 1, 2}, {1.0, 2.0, 100.0}},
        // home and frame index differ by more than 2^31: the difference
        // wraps in 32 bits as stored indexes do
        {"home index far away", experiment(false, 1.0, std::numeric_limits<int>::min()), {0, 0, 0},
         {10.0, 20.0, 100.0 - 2147483648.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json f = frameMetadata(global, channels, c.experiment, noTime, c.indexes, "");
        EXPECT_EQ(stageOf(f, 0), c.stage);
        EXPECT_EQ(stageOf(f, 1), c.stage);
    }

    // loop parameters absent: home 0, step 1, no points
    json bare = experiment(false);
    bare[1].erase("parameters");
    bare[2].erase("parameters");
    // Plane 3 with home 0 and step 1 gives 100 + 3 = 103. X and Y stay at the global 1 and 2.
    EXPECT_EQ(stageOf(frameMetadata(global, channels, bare, noTime, {0, 1, 3}, "")), json({1.0, 2.0, 103.0}));

    // without a global position, Z starts at 0
    json noPosition = global;
    noPosition.erase("position");
    // The point's Z of 30 is set, and plane 6 adds (6 - 5) x 0.5, giving 30.5.
    EXPECT_EQ(stageOf(frameMetadata(noPosition, channels, experiment(true), noTime, {0, 0, 6}, "")),
              json({10.0, 20.0, 30.5}));
}

TEST(FrameMetadata, PointerSelectsAPart)
{
    const json e = experiment(false);
    // The pointer applies to the finished frame document. With no frame time, the first channel's
    // time is the global one.
    EXPECT_EQ(frameMetadata(global, channels, e, noTime, {0, 0, 0}, "/channels/0/time"), global["time"]);
    EXPECT_EQ(frameMetadata(global, channels, e, noTime, {0, 0, 0}, "/contents/channelCount"), 2);
    // A member or array index that is not there, including the past-the-end -, gives null.
    for (const char* missing : {"/nothing", "/channels/5", "/channels/-", "/channels/0/microscope/objectiveName",
                                "/channels/0/volume/x/y"})
        EXPECT_TRUE(frameMetadata(global, channels, e, noTime, {0, 0, 0}, missing).is_null()) << missing;
    EXPECT_TRUE(frameMetadata(global, json::object(), e, noTime, {}, "/channels").is_null());
    // through a text or a number, or a pointer that is no pointer
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { frameMetadata(global, channels, e, noTime, {0, 0, 0}, "/channels/0/channel/name/x"); }),
              404);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { frameMetadata(global, channels, e, noTime, {0, 0, 0}, "/contents/frameCount/0"); }),
              404);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { frameMetadata(global, channels, e, noTime, {0, 0, 0}, "channels"); }), 107);
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { frameMetadata(global, channels, e, noTime, {0, 0, 0}, "/channels/x1"); }), 109);
}

TEST(FrameMetadata, Failures)
{
    // A global document that is an array, or a loop entry that is not an object, gives id 306. A
    // NaN count gives 406.
    EXPECT_EQ(Qv3Test::jsonErrorId([] { frameMetadata(json::array(), channels, nullptr, noTime, {}, ""); }), 306);
    json e = experiment(false);
    e[1] = 4;
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { frameMetadata(global, channels, e, noTime, {0, 0, 0}, ""); }), 306);
    e = experiment(false);
    e[2]["count"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { frameMetadata(global, channels, e, noTime, {0, 0, 0}, ""); }), 406);
}
