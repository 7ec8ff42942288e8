// The documents a descriptor yields: what it states, the defaults that fill
// what it leaves out, frame addressing by its loops and per-frame metadata.

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "support/Expect.h"
#include "support/ImageFileDeviceContract.h"
#include "support/JsonErrors.h"
#include "support/LimitedChild.h"

using nlohmann::json;
using JsonTest::attributesFor;
using Indexes = std::vector<unsigned int>;

namespace {

// Tests of the documents a JSON descriptor device hands out, each built by opening a descriptor
// through the fixture's open, from raw text or from a json value. Opening never fails in these
// tests; errors show on the first accessor that needs the broken part, and a failure is not kept,
// so the next call tries again. attributes, experiment and metadata state what the descriptor
// gives and fill what it leaves out from the attributes, while frame addressing checks the loop
// counts against the sequence count. The class adds nothing to the fixture and only names the
// suite.
class JsonDescriptorDocument : public JsonTest::DescriptorTest
{
};

// A channel of a default global metadata document, written out member by
// member: the data model's defaults plus what the default sets.
json defaultChannel(const std::string& name, const std::string& colour, const json& loops, const json& voxels,
                    int bitsInMemory, int components)
{
    // The members every default channel shares, written as raw text so floats stay floats; the six
    // parameters then fill what differs from one descriptor to the next.
    json c = json::parse(R"({
        "channel": {"emissionLambdaNm": 0.0, "excitationLambdaNm": 0.0, "index": 0},
        "microscope": {"immersionRefractiveIndex": 1.0, "modalityFlags": [], "objectiveMagnification": 1.0,
                       "objectiveName": "", "objectiveNumericalAperture": 1.0, "pinholeDiameterUm": 1.0,
                       "projectiveMagnification": 1.0, "zoomMagnification": 1.0},
        "volume": {"axesCalibrated": [false, false, false], "axesCalibration": [0.0, 0.0, 0.0],
                   "axesInterpretation": ["distance", "distance", "distance"],
                   "bitsPerComponentSignificant": 0,
                   "cameraTransformationMatrix": [1.0, 0.0, 0.0, 1.0],
                   "componentDataFormat": "unsigned",
                   "pixelToStageTransformationMatrix": [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]}
    })");
    // Set after parsing so the caller may pass any json; a loops argument of {{"TimeLoop", 0}}
    // becomes the object {"TimeLoop": 0}, and voxels of {4, 2, 1} becomes an array.
    c["channel"]["name"] = name;
    c["channel"]["colorRGB"] = colour;
    c["loops"] = loops;
    c["volume"]["voxelCount"] = voxels;
    c["volume"]["bitsPerComponentInMemory"] = bitsInMemory;
    c["volume"]["componentCount"] = components;
    return c;
}

// Frame records with no metadata member, so frameMetadata must derive time and stage from the
// loops instead of copying a record.
json emptyFrames(int n)
{
    json frames = json::array();
    for (int i = 0; i < n; ++i)
        frames.push_back(json::object());
    return frames;
}

// Attributes alone: 4 by 2 pixels, one 16-bit component, three frames. Kept as text so it can also
// be written straight to the descriptor file.
const char* const threeFrames = R"({"attributes": {"widthPx": 4, "heightPx": 2, "componentCount": 1,
                                     "bitsPerComponentInMemory": 16, "sequenceCount": 3}})";

// With only attributes, every other document comes from defaults: widthBytes is 4 pixels × 1
// component × 2 bytes = 8, the experiment is one TimeLoop of the sequence count whose durationMs
// is 3 × 1000, and the metadata has one blue channel.
TEST_F(JsonDescriptorDocument, AttributesOnlyDescriptorYieldsEveryDefaultDocument)
{
    auto device = open(std::string(threeFrames));

    EXPECT_EQ(device->attributes(), json::parse(R"({
        "widthPx": 4, "heightPx": 2, "componentCount": 1, "bitsPerComponentInMemory": 16, "sequenceCount": 3,
        "compressionType": "none", "compressionLevel": 0.0, "pixelDataType": "unsigned",
        "tileWidthPx": 0, "tileHeightPx": 0, "widthBytes": 8})"));
    // json equality compares 0 and 0.0 as equal numbers, so the types of these two defaults are
    // checked on their own.
    EXPECT_TRUE(device->attributes()["compressionLevel"].is_number_float());
    EXPECT_TRUE(device->attributes()["tileWidthPx"].is_number_integer());

    EXPECT_EQ(device->experiment(), json::parse(R"([{"type": "TimeLoop", "count": 3, "nestingLevel": 0,
        "parameters": {"startMs": 0, "periodMs": 1000.0, "durationMs": 3000.0,
                       "periodDiff": [1000.0, 1000.0, 1000.0]}}])"));

    EXPECT_EQ(device->sequenceCount(), 3u);
    EXPECT_EQ(device->allLoopIndexes(), (std::vector<Indexes>{{0}, {1}, {2}}));

    json expected = {{"contents", {{"channelCount", 1}, {"frameCount", 3}}},
                     {"channels", {defaultChannel("ch0", "#0000ff", {{"TimeLoop", 0}}, {4, 2, 1}, 16, 1)}}};
    EXPECT_EQ(device->metadata(), expected);

    // Documents with no default come back null rather than throwing, whatever name or frame is
    // asked for.
    EXPECT_TRUE(device->textInfo().is_null());
    EXPECT_TRUE(device->rawMetadata().is_null());
    EXPECT_TRUE(device->customMetadata("anything").is_null());
    EXPECT_TRUE(device->customMetadata("anything", 0).is_null());
    Qv3Test::expectFrameAddressingContract(*device);
}

TEST_F(JsonDescriptorDocument, StatedDocumentsAreHandedOutAsTheyAre)
{
    // This metadata claims nine frames and no channels against three frames, yet it is returned
    // unchanged, with its extra member; stated metadata is not checked against the attributes.
    const json metadata = {{"contents", {{"frameCount", 9}}}, {"channels", json::array()}, {"extra", "kept"}};
    const json textInfo = {{"author", "A"}, {"unknown", 1}};
    const json raw = {{"Attributes_dic", {{"x_i32", 1}}}};
    auto device = open(json{{"attributes", attributesFor(3)},
                            {"metadata", metadata},
                            {"textInfo", textInfo},
                            {"rawMetadata", raw},
                            {"unread", "member"}});
    EXPECT_EQ(device->metadata(), metadata);
    EXPECT_EQ(device->textInfo(), textInfo);
    EXPECT_EQ(device->rawMetadata(), raw);
    // Members the device never reads stay in contents() as written.
    EXPECT_EQ(device->contents()["unread"], "member");
}

TEST_F(JsonDescriptorDocument, MembersOfAnotherTypeFallBackToTheirDefaults)
{
    // An empty experiment array falls back to the default experiment, an array in place of the
    // metadata object to the default metadata, and a string textInfo to null.
    auto device = open(json{{"attributes", attributesFor(2)},
                            {"experiment", json::array()},
                            {"metadata", json::array({1})},
                            {"textInfo", "text"}});
    EXPECT_EQ(device->experiment()[0]["type"], "TimeLoop");
    EXPECT_EQ(device->experiment()[0]["count"], 2);
    EXPECT_EQ(device->metadata()["channels"][0]["channel"]["name"], "ch0");
    EXPECT_TRUE(device->textInfo().is_null());
}

TEST_F(JsonDescriptorDocument, MissingAttributesFailEveryDocumentBuiltOnThem)
{
    // A missing attributes member, an array and null all count as missing attributes.
    for (const char* text : {R"({})", R"({"attributes": [1, 2]})", R"({"attributes": null})"}) {
        SCOPED_TRACE(text);
        auto device = open(std::string(text));
        const char* message = "JsonFileDevice: object attributes missing";
        EXPECT_THROW_MSG(device->attributes(), std::runtime_error, message);
        EXPECT_THROW_MSG(device->experiment(), std::runtime_error, message);
        EXPECT_THROW_MSG(device->metadata(), std::runtime_error, message);
        EXPECT_THROW_MSG(device->sequenceCount(), std::runtime_error, message);
        // textInfo does not rest on the attributes, so it still answers.
        EXPECT_TRUE(device->textInfo().is_null());
    }
}

// widthBytes is only filled when the key is absent. It is widthPx × componentCount × the bits
// rounded up to whole bytes: 5 × 1 × 2 = 10 for 12 bits, not 60 bits rounded to 8 bytes.
TEST_F(JsonDescriptorDocument, AttributeDefaultsFillOnlyMissingKeys)
{
    struct Case
    {
        const char* name;
        json attributes;
        json expectWidthBytes;
    };
    const Case cases[] = {
        {"no line padding", {{"widthPx", 5}, {"componentCount", 3}, {"bitsPerComponentInMemory", 8}}, 15},
        {"12 bits take two bytes", {{"widthPx", 5}, {"componentCount", 1}, {"bitsPerComponentInMemory", 12}}, 10},
        {"bits beyond 32 bits of bytes",
         {{"widthPx", 1}, {"componentCount", 1}, {"bitsPerComponentInMemory", 2147483647}},
         268435456},
        {"stated width kept", {{"widthBytes", 100}}, 100},
        {"null counts as present", {{"widthBytes", nullptr}, {"compressionType", nullptr}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = open(json{{"attributes", c.attributes}});
        const json a = device->attributes();
        EXPECT_EQ(a["widthBytes"], c.expectWidthBytes);
        // Every stated key comes back with its stated value.
        for (const auto& [key, value] : c.attributes.items())
            EXPECT_EQ(a[key], value) << key;
    }
}

// A missing widthPx and a string widthPx both fail with error id 302, nlohmann's type_error for a
// value read as the wrong type.
TEST_F(JsonDescriptorDocument, WidthBytesNeedsNumericSources)
{
    for (const json& attributes : {json{{"componentCount", 1}, {"bitsPerComponentInMemory", 8}},
                                   json{{"widthPx", "4"}, {"componentCount", 1}, {"bitsPerComponentInMemory", 8}}}) {
        auto device = open(json{{"attributes", attributes}});
        EXPECT_EQ(Qv3Test::jsonErrorId([&] { device->attributes(); }), 302) << attributes;
    }
    // widthPx × 3 overflows a 64-bit integer, and the width computation refuses it instead of
    // wrapping.
    auto huge = open(json{{"attributes",
                           {{"widthPx", std::numeric_limits<std::int64_t>::max()},
                            {"componentCount", 3},
                            {"bitsPerComponentInMemory", 8}}}});
    EXPECT_THROW(huge->attributes(), std::runtime_error);
}

// Stated loops keep their members and gain a nestingLevel and defaults for their type, placed
// under jsonParameters.
TEST_F(JsonDescriptorDocument, LoopsGainNestingLevelAndDefaultParametersOfTheirType)
{
    const json experiment = json::parse(R"([
        {"type": "TimeLoop", "count": 4},
        {"type": "NETimeLoop", "count": 2, "nestingLevel": 7},
        {"type": "ZStackLoop", "count": 5},
        {"type": "XYPosLoop", "count": 2, "parameters": {"own": true}},
        {"type": "Spiral", "count": 1, "nestingLevel": null},
        {"count": 1, "jsonParameters": "given"}
    ])");
    auto device = open(json{{"attributes", attributesFor(80)}, {"experiment", experiment}});
    const json e = device->experiment();
    ASSERT_EQ(e.size(), 6u);

    // The counter counts only the loops that lacked a level.
    EXPECT_EQ(e[0]["nestingLevel"], 0);
    EXPECT_EQ(e[1]["nestingLevel"], 7);
    EXPECT_EQ(e[2]["nestingLevel"], 1);
    EXPECT_EQ(e[3]["nestingLevel"], 2);
    EXPECT_TRUE(e[4]["nestingLevel"].is_null());
    EXPECT_EQ(e[5]["nestingLevel"], 3);

    // A stated TimeLoop without parameters steps by 1.0 ms, so a count of 4 gives durationMs 4.0;
    // the default experiment uses 1000 instead.
    EXPECT_EQ(e[0]["jsonParameters"], json::parse(R"({"startMs": 0, "periodMs": 1.0, "durationMs": 4.0,
                                                      "periodDiff": [1.0, 1.0, 1.0]})"));
    EXPECT_EQ(e[1]["jsonParameters"], json::parse(R"({"periods": {"count": 2, "startMs": 0, "periodMs": 1.0,
                                                      "durationMs": 2.0, "periodDiff": [1.0, 1.0, 1.0]}})"));
    EXPECT_EQ(e[2]["jsonParameters"], json::parse(R"({"bottomToTop": true, "deviceName": "ZDrive",
                                                      "homeIndex": 2, "stepUm": 1.0})"));
    // The invented XY points lie 10 µm apart on x and y and are named from #1, even though this
    // loop states its own parameters.
    EXPECT_EQ(e[3]["jsonParameters"], json::parse(R"({"isSettingZ": false, "points": [
        {"stagePositionUm": [0.0, 0.0, 0.0], "ktrOffset": 0, "name": "#1"},
        {"stagePositionUm": [10.0, 10.0, 0.0], "ktrOffset": 0, "name": "#2"}]})"));
    // The Spiral loop gains no jsonParameters, and a jsonParameters that is already stated is kept
    // rather than replaced by defaults.
    EXPECT_FALSE(e[4].contains("jsonParameters"));
    EXPECT_EQ(e[5]["jsonParameters"], "given");

    // Defaults never land under "parameters".
    EXPECT_FALSE(e[0].contains("parameters"));
    EXPECT_FALSE(e[2].contains("parameters"));
    EXPECT_EQ(e[3]["parameters"], (json{{"own", true}}));
}

// A loop without count fails with the same type_error id 302 as a missing widthPx.
TEST_F(JsonDescriptorDocument, LoopWithoutCountFailsWithTheLibraryTypeError)
{
    auto device = open(json{{"attributes", attributesFor(1)}, {"experiment", {{{"type", "TimeLoop"}}}}});
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { device->experiment(); }), 302);
}

// A count of 2 billion stays as stated and frames are still addressed by it, but the invented
// points stop at 65536, named up to #65536.
TEST_F(JsonDescriptorDocument, HugeXYLoopKeepsItsCountButListsABoundedNumberOfPoints)
{
    auto device = open(json{{"attributes", attributesFor(2000000000)},
                            {"experiment", {{{"type", "XYPosLoop"}, {"count", 2000000000}}}}});
    const json e = device->experiment();
    EXPECT_EQ(e[0]["count"], 2000000000);
    const json& points = e[0]["jsonParameters"]["points"];
    ASSERT_EQ(points.size(), 65536u);
    EXPECT_EQ(points.back()["name"], "#65536");
    EXPECT_EQ(device->sequenceCount(), 2000000000u);
    EXPECT_EQ(device->loopIndexes(1999999999), Indexes{1999999999});
}

// The 65536 bound gives way in two cases: when no frames are listed, and when every listed frame
// backs a point. The last point of 5000 lies at 10 × 4999 = 49990 µm on x and y.
TEST_F(JsonDescriptorDocument, XYLoopOfARealPlateGetsEveryInventedPoint)
{
    // A plate about to be written lists no frames yet and still gets all
    // its positions; beyond the least bound, each listed frame backs one.
    struct Case
    {
        const char* what;
        int points;
        bool framesListed;
    };
    const Case cases[] = {
        {"5,000 points, no frames listed yet", 5000, false},
        {"5,000 points, every frame listed", 5000, true},
        {"70,000 points, every frame listed", 70000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json descriptor = {{"attributes", attributesFor(c.points)},
                           {"experiment", {{{"type", "XYPosLoop"}, {"count", c.points}}}}};
        if (c.framesListed) {
            json frames = json::array();
            for (int i = 0; i < c.points; ++i)
                frames.push_back({{"files", {"f" + std::to_string(i) + ".tif"}}});
            descriptor["frames"] = std::move(frames);
        }
        auto device = open(descriptor);
        // experimentRef avoids copying a document of up to 70,000 points.
        const json& points = device->experimentRef()[0]["jsonParameters"]["points"];
        ASSERT_EQ(points.size(), static_cast<std::size_t>(c.points));
        EXPECT_EQ(points.back()["name"], "#" + std::to_string(c.points));
        const double last = 10.0 * (c.points - 1);
        EXPECT_EQ(points.back()["stagePositionUm"], (json{last, last, 0.0}));
    }
}

// Descriptors of a few hundred bytes whose counts claim more than any file
// holds. Each runs in a child process with 256 MB more address space and
// half a minute, so that one costing gigabytes fails here instead of ending
// the test program; each must give its refusal, or its bounded answer, at
// once.
TEST_F(JsonDescriptorDocument, CountsOfAHostileDescriptorCostNoMoreThanItsBytes)
{
    // 2^31 - 1, the largest signed 32-bit count.
    const std::int64_t big = 2147483647;
    const auto xyLoops = [&](int n, std::int64_t count) {
        json loops = json::array();
        for (int i = 0; i < n; ++i)
            loops.push_back({{"type", "XYPosLoop"}, {"count", count}});
        return loops;
    };
    // The refusal all the oversized loop counts are expected to give.
    const std::string loopsRefused = "JsonFileDevice: LoopIndex count differs from SequenceCount";
    const json oneFrameFile = {{{"files", {"a.tif"}}}};
    // Loops of 2^31 - 1 points each; the sequence count is that of one.
    const auto xyDescriptor = [&](const json& loops) {
        return json{{"attributes", attributesFor(big, 1)}, {"experiment", loops}, {"frames", oneFrameFile}};
    };
    json besideNoSteps = xyDescriptor(xyLoops(3, big));
    // With a zero sequence count and a zero-count loop first, the loop product equals the claimed
    // count, yet it is still refused.
    besideNoSteps["attributes"]["sequenceCount"] = 0;
    // First, so that the product is 0 before it could grow.
    besideNoSteps["experiment"].insert(besideNoSteps["experiment"].begin(), json{{"type", "TimeLoop"}, {"count", 0}});
    // 65536 × 65535 frames fits in 32 unsigned bits; two XY loops of 65536 and 65535 points would
    // invent 131071 points without the shared bound.
    json twoPlates = xyDescriptor(xyLoops(1, 65536));
    twoPlates["attributes"]["sequenceCount"] = std::int64_t{65536} * 65535;
    twoPlates["experiment"].push_back({{"type", "XYPosLoop"}, {"count", 65535}});
    // 65535 components against a single frame file.
    const json manyComponents = {{"attributes", attributesFor(1, 65535)}, {"frames", oneFrameFile}};

    using Operation = std::function<std::string(Kiv::JsonFileDevice&)>;
    const Operation sequenceCount = [](Kiv::JsonFileDevice& d) {
        return Qv3Test::errorText([&] { d.sequenceCount(); });
    };
    const Operation experiment = [](Kiv::JsonFileDevice& d) { return Qv3Test::errorText([&] { d.experiment(); }); };
    const Operation metadata = [](Kiv::JsonFileDevice& d) { return Qv3Test::errorText([&] { d.metadata(); }); };
    // The frame cases expect an empty text, so reading frame 0 must finish within the child's
    // limits.
    const Operation frame = [](Kiv::JsonFileDevice& d) { return Qv3Test::errorText([&] { d.imageData(0); }); };
    // The points invented for all XY loops together.
    const Operation points = [](Kiv::JsonFileDevice& d) {
        // Adds up the invented points over every loop, so a bound shared by the loops shows as one
        // total.
        std::size_t n = 0;
        for (const json& loop : d.experiment())
            n += loop["jsonParameters"]["points"].size();
        return std::to_string(n);
    };
    struct Case
    {
        const char* name;
        json descriptor;
        Operation operation;
        std::string expected;
    };
    const Case cases[] = {
        {"200 XY loops, sequence count", xyDescriptor(xyLoops(200, big)), sequenceCount, loopsRefused},
        {"10 XY loops, sequence count", xyDescriptor(xyLoops(10, big)), sequenceCount, loopsRefused},
        {"10 XY loops, experiment", xyDescriptor(xyLoops(10, big)), experiment, loopsRefused},
        {"10 XY loops, frame", xyDescriptor(xyLoops(10, big)), frame, ""},
        {"XY loops beside a loop of no steps", besideNoSteps, sequenceCount, loopsRefused},
        {"two XY loops within the frame range share the invented points", twoPlates, points, "65536"},
        {"65,535 components, metadata", manyComponents, metadata, "JsonFileDevice: componentCount out of range"},
        {"65,535 components, frame", manyComponents, frame, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = open(c.descriptor);
        EXPECT_EQ(Qv3Test::inLimitedChild([&] { return c.operation(*device); }, 256, 30), c.expected);
    }
}

// Default channels follow the component count. Zero components give none, 1 or 2 give one
// single-component channel each, and 3 give one white "rgb" channel holding all three.
TEST_F(JsonDescriptorDocument, DefaultChannelsFollowTheComponentCount)
{
    struct Case
    {
        int components;
        std::vector<std::pair<std::string, std::string>> channels; // name, colour
        int volumeComponents;
    };
    const Case cases[] = {
        {0, {}, 0},
        {1, {{"ch0", "#0000ff"}}, 1},
        {2, {{"ch0", "#0000ff"}, {"ch1", "#00ff00"}}, 1},
        {3, {{"rgb", "#ffffff"}}, 3},
        {7,
         {{"ch0", "#0000ff"},
          {"ch1", "#00ff00"},
          {"ch2", "#ff0000"},
          {"ch3", "#ffff00"},
          {"ch4", "#ff00ff"},
          {"ch5", "#00ffff"},
          {"ch6", "#0000ff"}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.components);
        // Each descriptor is 4 by 2 pixels with 16 bits and two frames, matching the fixed voxel
        // and bit arguments below.
        auto device = open(json{{"attributes", attributesFor(2, c.components)}});
        const json m = device->metadata();
        EXPECT_EQ(m["contents"]["channelCount"], c.channels.size());
        ASSERT_EQ(m["channels"].size(), c.channels.size());
        for (std::size_t i = 0; i < c.channels.size(); ++i) {
            // Every channel is a copy of the first but for name and colour.
            EXPECT_EQ(m["channels"][i],
                      defaultChannel(c.channels[i].first, c.channels[i].second, {{"TimeLoop", 0}}, {4, 2, 1}, 16,
                                     c.volumeComponents));
        }
    }
}

// The loop map takes each loop type to its position in the experiment. TimeLoop is at positions 0
// and 2, and the later one, 2, wins.
TEST_F(JsonDescriptorDocument, LoopMapNamesTheLaterOfTwoLoopsOfOneType)
{
    auto device = open(json{{"attributes", attributesFor(12)},
                            {"experiment",
                             {{{"type", "TimeLoop"}, {"count", 2}},
                              {{"type", "ZStackLoop"}, {"count", 3}},
                              {{"type", "TimeLoop"}, {"count", 2}}}}});
    EXPECT_EQ(device->metadata()["channels"][0]["loops"], (json{{"TimeLoop", 2}, {"ZStackLoop", 1}}));
}

TEST_F(JsonDescriptorDocument, LoopsAddressFramesLastLoopFastest)
{
    // Frame index is t × 3 + z with two time points and three planes, so {1, 2} is 5 and frame 4
    // is {1, 1}.
    auto device = open(json{{"attributes", attributesFor(6)},
                            {"experiment", {{{"type", "TimeLoop"}, {"count", 2}}, {{"type", "ZStackLoop"}, {"count", 3}}}}});
    EXPECT_EQ(device->allLoopIndexes(), (std::vector<Indexes>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    // 77 is a sentinel: a failed lookup must leave the output untouched.
    unsigned int index = 77;
    EXPECT_TRUE(device->sequenceIndex({1, 2}, &index));
    EXPECT_EQ(index, 5u);
    index = 77;
    EXPECT_FALSE(device->sequenceIndex({0, 3}, &index));
    EXPECT_FALSE(device->sequenceIndex({2, 0}, &index));
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(device->loopIndexes(4), (Indexes{1, 1}));
    // Frame 6 is one past the last, and loopIndexes throws out_of_range for it.
    EXPECT_THROW(device->loopIndexes(6), std::out_of_range);
    Qv3Test::expectFrameAddressingContract(*device);
}

// With zero frames, loopIndexes does no range check and answers {0} for any index, and
// sequenceIndex fails without writing, even through a null pointer.
TEST_F(JsonDescriptorDocument, NoFramesGivesAnEmptyListAndLoopIndexesZero)
{
    auto device = open(json{{"attributes", attributesFor(0)}});
    EXPECT_EQ(device->sequenceCount(), 0u);
    EXPECT_TRUE(device->allLoopIndexes().empty());
    EXPECT_EQ(device->loopIndexes(0), Indexes{0});
    EXPECT_EQ(device->loopIndexes(9), Indexes{0});
    EXPECT_FALSE(device->sequenceIndex({0}, nullptr));
}

// Counts that do not multiply to the sequence count, or are no counts at
// all, fail loop addressing and the default metadata, not the attributes.
TEST_F(JsonDescriptorDocument, LoopCountsMustMultiplyToTheSequenceCount)
{
    // All cases use ZStackLoops against a stated sequenceCount, and each must be refused.
    const std::int64_t big = 2147483647;
    // (2^31 - 1)^3 modulo 2^64, the product a wrapping multiplication gives.
    const std::uint64_t wrapped = static_cast<std::uint64_t>(big) * big * big;
    struct Case
    {
        const char* name;
        json counts;
        json sequenceCount;
    };
    const Case cases[] = {
        {"2 x 3 against 5", {2, 3}, 5},
        {"negative counts", {-2, -3}, 6},
        {"one negative count", {-1}, -1},
        // 32-bit wrapping makes this product 2^31 - 1, 64-bit wrapping `wrapped`.
        {"three maximal counts", {big, big, big}, big},
        {"three maximal counts, 64-bit wrap", {big, big, big}, wrapped & 0xFFFFFFFFu},
        {"count beyond 32 bits", {std::int64_t{1} << 32 | 3}, 3},
        {"count beyond 31 bits", {std::int64_t{3000000000}}, std::int64_t{3000000000}},
        {"maximal counts past 32 bits of frames", {big, 4}, std::int64_t{4} * big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json experiment = json::array();
        for (const json& n : c.counts)
            experiment.push_back({{"type", "ZStackLoop"}, {"count", n}});
        json attributes = attributesFor(0);
        attributes["sequenceCount"] = c.sequenceCount;
        auto device = open(json{{"attributes", attributes}, {"experiment", experiment}});
        // attributes reads the stated values without checking them against the loops.
        EXPECT_NO_THROW(device->attributes());
        EXPECT_THROW(device->sequenceCount(), std::runtime_error);
        EXPECT_THROW(device->allLoopIndexes(), std::runtime_error);
        EXPECT_THROW(device->sequenceIndex({0}, nullptr), std::runtime_error);
        EXPECT_THROW(device->metadata(), std::runtime_error);
    }
}

// Two loops of 2 and 3 against five frames fail with a different message in loop addressing and in
// metadata.
TEST_F(JsonDescriptorDocument, LoopCountMismatchMessages)
{
    auto device = open(json{{"attributes", attributesFor(5)},
                            {"experiment", {{{"type", "TimeLoop"}, {"count", 2}}, {{"type", "ZStackLoop"}, {"count", 3}}}}});
    EXPECT_THROW_MSG(device->loopIndexes(0), std::runtime_error,
                     "JsonFileDevice: LoopIndex count differs from SequenceCount");
    EXPECT_THROW_MSG(device->metadata(), std::runtime_error,
                     "JsonFileDevice: seqCount differs from count derived from experiment loops");
    EXPECT_EQ(device->attributes()["sequenceCount"], 5);
    // Nothing failed is kept: the error repeats.
    EXPECT_THROW(device->sequenceCount(), std::runtime_error);
}

// metadata refuses componentCount outside 0 to 1024 and sequenceCount outside a 32-bit unsigned
// range, while attributes still returns the stated values.
TEST_F(JsonDescriptorDocument, CountsOutsideTheirRangesAreRefused)
{
    struct Case
    {
        json attributes;
        const char* message;
    };
    const Case cases[] = {
        {attributesFor(2, -1), "JsonFileDevice: componentCount out of range"},
        {attributesFor(2, 65536), "JsonFileDevice: componentCount out of range"},
        {attributesFor(2, 1025), "JsonFileDevice: componentCount out of range"},
        {attributesFor(-1), "JsonFileDevice: sequenceCount out of range"},
        {attributesFor(std::int64_t{1} << 32), "JsonFileDevice: sequenceCount out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes.dump());
        auto device = open(json{{"attributes", c.attributes}});
        EXPECT_NO_THROW(device->attributes());
        EXPECT_THROW_MSG(device->metadata(), std::runtime_error, c.message);
    }
    // experiment checks the sequence count as well, since its default loop is built from it.
    auto device = open(json{{"attributes", attributesFor(-1)}});
    EXPECT_THROW_MSG(device->experiment(), std::runtime_error, "JsonFileDevice: sequenceCount out of range");
    // The most components a descriptor may claim, a channel each.
    EXPECT_EQ(open(json{{"attributes", attributesFor(2, 1024)}})->metadata()["channels"].size(), 1024u);
}

// Frame 0's record has two channels against three global ones, so the global metadata comes back
// unchanged. Frame 1 has three, so each channel takes that record's time and position.
TEST_F(JsonDescriptorDocument, FrameRecordsReplaceTimeAndPositionOfEqualChannelLists)
{
    const json global = {{"channels", {{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}}};
    const json two = {{"channels", {{{"time", 1}}, {{"time", 2}}}}};
    const json three = {{"channels",
                         {{{"time", {{"relativeTimeMs", 5.0}}}, {"position", "p0"}, {"other", "ignored"}},
                          json::object(),
                          {{"position", "p2"}}}}};
    auto device = open(json{{"attributes", attributesFor(2)},
                            {"metadata", global},
                            {"frames", {{{"metadata", two}}, {{"metadata", three}}}}});
    EXPECT_EQ(device->frameMetadata(0, ""), global);
    // The member "other" is dropped, and an empty record leaves channel b as it was.
    EXPECT_EQ(device->frameMetadata(1, ""), json::parse(R"({"channels": [
        {"name": "a", "time": {"relativeTimeMs": 5.0}, "position": "p0"},
        {"name": "b"},
        {"name": "c", "position": "p2"}]})"));
    // The second argument is a JSON pointer into the result, and a pointer to nothing gives null.
    EXPECT_EQ(device->frameMetadata(1, "/channels/2/position"), "p2");
    EXPECT_TRUE(device->frameMetadata(1, "/channels/7").is_null());
}

TEST_F(JsonDescriptorDocument, FramesWithoutRecordsGetTimeFromLoopsAndStageFromPoints)
{
    const json experiment = json::parse(R"([
        {"type": "XYPosLoop", "count": 2, "parameters": {"points": [
            {"stagePositionUm": [1.0, 2.0, 3.0, 4.0, 5.0]}, {"stagePositionUm": [7.0]}]}},
        {"type": "TimeLoop", "count": 2, "parameters": {"periodMs": 250.0}},
        {"type": "ZStackLoop", "count": 3}
    ])");
    // Loops run xy, then t, then z, so frame = xy × 6 + t × 3 + z. For example, 7 is (1, 0, 1),
    // which gives 100 + 10 ms.
    auto device = open(json{{"attributes", attributesFor(12, 2)},
                            {"experiment", experiment},
                            {"frames", emptyFrames(12)}});
    struct Case
    {
        unsigned int frame;
        double timeMs;
        std::vector<double> stage;
    };
    // Frame (xy, t, z): 100 ms per position, 250 per time point, 10 per plane.
    const Case cases[] = {
        {0, 0.0, {1.0, 2.0, 3.0}},
        {5, 250.0 + 20.0, {1.0, 2.0, 3.0}},
        {7, 100.0 + 10.0, {7.0, 0.0, 0.0}},
        {11, 100.0 + 250.0 + 20.0, {7.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const json m = device->frameMetadata(c.frame, "");
        ASSERT_EQ(m["channels"].size(), 2u);
        for (const json& channel : m["channels"]) {
            EXPECT_EQ(channel["time"], json({{"relativeTimeMs", c.timeMs}}));
            EXPECT_EQ(channel["position"], json({{"stagePositionUm", c.stage}}));
            EXPECT_EQ(channel["channel"]["name"].get<std::string>().substr(0, 2), "ch");
        }
    }
}

// Frame 7 is (1, 1, 1), so the time is 1000 + 1 + 1 = 1002 ms. There is no XY loop, so the stage
// stays at the origin.
TEST_F(JsonDescriptorDocument, LoopsWithoutPeriodsUseTheirTypesStep)
{
    // NE time lapse 1000, unknown 1, time lapse without a period 1.
    auto device = open(json{{"attributes", attributesFor(8)},
                            {"experiment",
                             {{{"type", "NETimeLoop"}, {"count", 2}},
                              {{"type", "Other"}, {"count", 2}},
                              {{"type", "TimeLoop"}, {"count", 2}}}},
                            {"frames", emptyFrames(8)}});
    EXPECT_EQ(device->frameMetadata(7, "/channels/0/time/relativeTimeMs"), 1002.0);
    EXPECT_EQ(device->frameMetadata(7, "/channels/0/position/stagePositionUm"), json({0.0, 0.0, 0.0}));
}

// Frame metadata is bounded by the listed frame records, not by the sequence count: one record
// allows only index 0, and a descriptor with no frames allows none.
TEST_F(JsonDescriptorDocument, FrameMetadataBeyondTheFrameEntriesOfAReadOnlyDevice)
{
    auto device = open(json{{"attributes", attributesFor(3)}, {"frames", {json::object()}}});
    EXPECT_NO_THROW(device->frameMetadata(0, ""));
    EXPECT_THROW_MSG(device->frameMetadata(1, ""), std::runtime_error, "JsonFileDevice: seqIndex out of range");
    auto bare = open(std::string(threeFrames));
    EXPECT_THROW_MSG(bare->frameMetadata(0, ""), std::runtime_error, "JsonFileDevice: seqIndex out of range");
}

// Descriptor text must be an object nested at most 512 levels deep. The outer object plus 512
// arrays is 513 levels and is refused, as is a far deeper nesting.
TEST_F(JsonDescriptorDocument, DescriptorTextThatIsNoDescriptorIsRefused)
{
    struct Case
    {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"array", "[1, 2]"},
        {"number", "42"},
        {"string", R"("attributes")"},
        {"513 levels", R"({"attributes": {}, "x": )" + std::string(512, '[') + std::string(512, ']') + "}"},
        {"far too deep", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = open(c.text);
        EXPECT_THROW(device->attributes(), std::runtime_error);
        EXPECT_THROW(device->contents(), std::runtime_error);
    }
    // 512 levels are still read.
    const std::string deep = std::string(511, '[') + std::string(511, ']');
    auto device = open(R"({"attributes": {}, "x": )" + deep + "}");
    EXPECT_NO_THROW(device->contents());
    // Brackets in strings, an escaped quote among them, are text, not levels.
    const std::string text = std::string(600, '[') + "\\\"" + std::string(600, '{') + "\\";
    auto strings = open(json{{"attributes", json::object()}, {"x", text}, {"y", {{"[", 1}}}});
    EXPECT_EQ(strings->contents()["x"], text);
    EXPECT_EQ(strings->contents()["y"]["["], 1);
}

TEST_F(JsonDescriptorDocument, TextThatDoesNotParseIsReadAgainOnTheNextUse)
{
    // A truncated descriptor fails with nlohmann's parse_error. Once the file is rewritten, the
    // next call reads it again instead of repeating the old failure.
    auto device = open(std::string(R"({"attributes": )"));
    EXPECT_THROW(device->attributes(), nlohmann::json::parse_error);
    Qv3Test::writeFile(dir.file("run.json"), threeFrames);
    EXPECT_EQ(device->attributes()["sequenceCount"], 3);
}

// The name must end in ".json" in any letter case; a bare ".json" counts, while "json" without the
// dot does not. Narrow and wide strings must agree.
TEST_F(JsonDescriptorDocument, FileNamesEndingInJsonAreAcceptable)
{
    struct Case
    {
        const char* name;
        bool acceptable;
    };
    const Case cases[] = {
        {"RUN.JSON", true}, {"a.b.json", true}, {"/d.x/run.Json", true}, {".json", true},
        {"run.json5", false}, {"json", false}, {"run", false}, {"run.json.tif", false}, {"runjson", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Kiv::JsonFileDevice::isAcceptableFilename(std::string(c.name)), c.acceptable) << c.name;
        const std::string n(c.name);
        EXPECT_EQ(Kiv::JsonFileDevice::isAcceptableFilename(std::wstring(n.begin(), n.end())), c.acceptable)
            << c.name;
    }
}

} // namespace
