/*
 * Tests JSON conversion of ChannelMetadata, its ChannelInfo, MicroscopeInfo and VolumeInfo parts,
 * and Metadata, which holds a frame count and a vector of channels. Each reading test fills a
 * record first and then reads with get_to. This shows which members are replaced, which absent
 * ones are kept, and what a failure leaves behind, with jsonErrorId giving 0 for a read that
 * throws nothing. Writing tests compare exact dumped text, which fixes key order, number forms
 * such as 1.0, and the texts used for codes and colours.
 */
#include "io/ImageFileChannelMetadata.h"

#include <gtest/gtest.h>

#include "support/JsonErrors.h"

using nlohmann::json;
using namespace Kiv::ImageFileModel;
using Qv3Test::jsonErrorId;

TEST(ImageFileChannelMetadata, DefaultChannelIsWrittenWithEveryMemberAndFloatsAsFloats)
{
    // The default dump shows identity matrices, code 0 axes written as "distance", loops written
    // as an empty object, and every double written with a fractional part.
    EXPECT_EQ(json(ChannelMetadata()).dump(),
              R"({"channel":{"colorRGB":"#ffffff","emissionLambdaNm":0.0,"excitationLambdaNm":0.0,"index":0,"name":""},)"
              R"("loops":{},)"
              R"("microscope":{"immersionRefractiveIndex":1.0,"modalityFlags":[],"objectiveMagnification":1.0,)"
              R"("objectiveName":"","objectiveNumericalAperture":1.0,"pinholeDiameterUm":1.0,)"
              R"("projectiveMagnification":1.0,"zoomMagnification":1.0},)"
              R"("volume":{"axesCalibrated":[false,false,false],"axesCalibration":[0.0,0.0,0.0],)"
              R"("axesInterpretation":["distance","distance","distance"],"bitsPerComponentInMemory":0,)"
              R"("bitsPerComponentSignificant":0,"cameraTransformationMatrix":[1.0,0.0,0.0,1.0],"componentCount":0,)"
              R"("componentDataFormat":"unsigned","pixelToStageTransformationMatrix":[1.0,0.0,0.0,0.0,1.0,0.0],)"
              R"("voxelCount":[0,0,0]}})");
}

TEST(ImageFileChannelInfo, ColourIsWrittenAsSixLowerCaseDigitsRedFirst)
{
    struct Case { std::uint32_t rgb; const char* text; };
    // The low byte is red, so 0x00FF8000 is red 00, green 80 and blue ff, written "#0080ff".
    // Likewise 0x000A0B0C is written "#0c0b0a".
    const Case cases[] = {
        {0x00FF8000, "#0080ff"},
        {0x7FFF8000, "#0080ff"}, // bits 24-31 have no text form
        {0xFFFFFFFF, "#ffffff"},
        {0x00000000, "#000000"},
        {0x000A0B0C, "#0c0b0a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ChannelInfo info;
        info.colorRGB = c.rgb;
        EXPECT_EQ(json(info)["colorRGB"], c.text);
    }
}

TEST(ImageFileChannelInfo, ColourIsReadFromTextOrNumber)
{
    constexpr std::uint32_t before = 0xAABBCCDD;
    struct Case
    {
        const char* name;
        const char* colour; // the member's JSON value, or null pointer for an absent member
        int errorId;
        std::uint32_t rgb;
    };
    // Text is read as hex pairs, red first, after an optional # or 0x, and digits after the sixth
    // are ignored. "#ff00f" gives red ff, green 00, blue 0f, which is 0x000F00FF. An empty last
    // piece or a text with no hex digit gives 0 for the whole value. Numbers are stored as they
    // are: 16744448 is 0xFF8000, -1 becomes 0xFFFFFFFF, and 2^32+1 becomes 1. A negative float, or
    // a float of 2^32 or more, fails with 406 and keeps the old value.
    const Case cases[] = {
        {"hash prefix", R"("#0080ff")", 0, 0x00FF8000},
        {"0x prefix", R"("0x0080ff")", 0, 0x00FF8000},
        {"no prefix", R"("0080ff")", 0, 0x00FF8000},
        {"number", "16744448", 0, 0x00FF8000},
        {"upper-case digits", R"("#FFFFFF")", 0, 0x00FFFFFF},
        {"trailing characters ignored", R"("#0080ffee")", 0, 0x00FF8000},
        {"one-digit last piece", R"("#ff00f")", 0, 0x000F00FF},
        {"empty last piece", R"("#ff00")", 0, 0},
        {"empty text", R"("")", 0, 0},
        {"no hexadecimal digit", R"("zz0000")", 0, 0},
        {"minus one", "-1", 0, 0xFFFFFFFF},
        {"integer beyond 32 bits wraps", "4294967297", 0, 1},
        {"float truncates", "2.9", 0, 2},
        {"boolean leaves it", "true", 0, before},
        {"null leaves it", "null", 0, before},
        {"array leaves it", "[1,2,3]", 0, before},
        {"absent leaves it", nullptr, 0, before},
        {"negative float", "-1.0", 406, before},
        {"float beyond 32 bits", "4294967296.0", 406, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelInfo info;
        info.colorRGB = before;
        // The name is "n" after every case, including failing ones, so the colour outcome never
        // stops the name from being read.
        json j = {{"name", "n"}};
        if (c.colour)
            j["colorRGB"] = json::parse(c.colour);
        EXPECT_EQ(jsonErrorId([&] { j.get_to(info); }), c.errorId);
        EXPECT_EQ(info.colorRGB, c.rgb);
        EXPECT_EQ(info.name, "n");
    }
}

TEST(ImageFileChannelInfo, WhiteReadIntoADefaultChannelLosesTheTopByte)
{
    ChannelInfo info;
    R"({"colorRGB":"#ffffff"})"_json.get_to(info);
    // A text colour leaves bits 24-31 zero, whatever the record held before.
    EXPECT_EQ(info.colorRGB, 0x00FFFFFFu);
}

TEST(ImageFileChannelInfo, OtherFieldsAndTheirErrors)
{
    ChannelInfo info;
    info.index = 4;
    // A text fails with 306 as "not an object" before any field is touched.
    EXPECT_EQ(jsonErrorId([&] { json("x").get_to(info); }), 306);
    // The name is applied and then index true fails with 302, leaving index at 4. The next read
    // has no name, so "DAPI" is kept, and the integer 358 is stored as a double.
    EXPECT_EQ(jsonErrorId([&] { R"({"name":"DAPI","index":true})"_json.get_to(info); }), 302);
    EXPECT_EQ(info.name, "DAPI");
    EXPECT_EQ(info.index, 4);
    R"({"index":2,"excitationLambdaNm":358,"emissionLambdaNm":461.5})"_json.get_to(info);
    EXPECT_EQ(info.name, "DAPI");
    EXPECT_EQ(info.index, 2);
    EXPECT_EQ(info.excitationLambdaNm, 358.0);
    EXPECT_EQ(info.emissionLambdaNm, 461.5);
}

TEST(ImageFileMicroscopeInfo, ModalityFlagsAreAddedToTheSetAndWrittenSorted)
{
    MicroscopeInfo m;
    R"({"modalityFlags":["b","a","a"]})"_json.get_to(m);
    EXPECT_EQ(m.modalityFlags, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(json(m)["modalityFlags"], R"(["a","b"])"_json);

    struct Case { const char* name; const char* text; int errorId; std::set<std::string> flags; };
    // null keeps the set. An array, an object's member values and a single text each add. A number
    // among texts fails with 302 and adds nothing, not even the "c" read before it.
    const Case cases[] = {
        {"null leaves the set", R"({"modalityFlags":null})", 0, {"a", "b"}},
        {"a third text is added", R"({"modalityFlags":["c"]})", 0, {"a", "b", "c"}},
        {"object member values", R"({"modalityFlags":{"x":"c"}})", 0, {"a", "b", "c"}},
        {"a single text", R"({"modalityFlags":"c"})", 0, {"a", "b", "c"}},
        {"a number among texts adds nothing", R"({"modalityFlags":["c",1]})", 302, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicroscopeInfo copy = m;
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(copy); }), c.errorId);
        EXPECT_EQ(copy.modalityFlags, c.flags);
    }
}

TEST(ImageFileMicroscopeInfo, NumbersAreReadInOrderAndAbsentOnesKept)
{
    MicroscopeInfo m;
    // Object keys are read in sorted order: objectiveMagnification and objectiveName are applied
    // before zoomMagnification fails. zoom and the absent pinhole keep their defaults of 1.0.
    EXPECT_EQ(jsonErrorId([&] { R"({"objectiveName":"Plan 60x","objectiveMagnification":60,)"
                                R"("zoomMagnification":"2"})"_json.get_to(m); }),
              302);
    EXPECT_EQ(m.objectiveName, "Plan 60x");
    EXPECT_EQ(m.objectiveMagnification, 60.0);
    EXPECT_EQ(m.zoomMagnification, 1.0);
    EXPECT_EQ(m.pinholeDiameterUm, 1.0);
    EXPECT_EQ(jsonErrorId([&] { json::array().get_to(m); }), 306);
}

TEST(ImageFileVolumeInfo, Reading)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        void (*expect)(VolumeInfo& v); // applied to start() to give the expected record
    };
    static const auto start = [] {
        VolumeInfo v;
        v.axesCalibrated = {true, false, true};
        v.axesCalibration = {0.5, 0.25, 2.0};
        v.axesInterpretation = {0, 0, 1};
        v.voxelCount = {1, 2, 3};
        v.componentCount = 2;
        v.componentDataFormat = 1;
        return v;
    };
    // Worked cases: two voxel counts replace the first two and keep the third, and {"1":9} sets
    // index 1 only. A failing voxel element changes none of the three. By contrast, the camera
    // matrix [5,6,"x",8] writes 5 and 6 before failing and keeps the later defaults 0 and 1.
    // Matrices of 3 or 5 numbers are ignored. A numeric flag fails with 302. "time" reads as 1 and
    // "Time" as 0. componentDataType is used only when componentDataFormat is absent.
    // componentCount 3 is applied before the numeric format fails.
    const Case cases[] = {
        {"empty object", "{}", 0, [](VolumeInfo&) {}},
        {"two voxel counts", R"({"voxelCount":[512,256]})", 0, [](VolumeInfo& v) { v.voxelCount = {512, 256, 3}; }},
        {"voxel count that is a number", R"({"voxelCount":7})", 0, [](VolumeInfo&) {}},
        {"voxel count as object with index member", R"({"voxelCount":{"1":9}})", 0,
         [](VolumeInfo& v) { v.voxelCount[1] = 9; }},
        {"a failing element changes none of three", R"({"voxelCount":[10,"x",30]})", 302, [](VolumeInfo&) {}},
        {"voxel count beyond 64 bits", R"({"voxelCount":[1e300]})", 406, [](VolumeInfo&) {}},
        {"calibrated flags", R"({"axesCalibrated":[false],"axesCalibration":[1,2,3]})", 0,
         [](VolumeInfo& v) { v.axesCalibrated[0] = false; v.axesCalibration = {1.0, 2.0, 3.0}; }},
        {"numeric calibrated flag", R"({"axesCalibrated":[1]})", 302, [](VolumeInfo&) {}},
        {"interpretation compares case-sensitively", R"({"axesInterpretation":["time","Time"]})", 0,
         [](VolumeInfo& v) { v.axesInterpretation = {1, 0, 1}; }},
        {"format float", R"({"componentDataFormat":"float"})", 0, [](VolumeInfo& v) { v.componentDataFormat = 1; }},
        {"format Float", R"({"componentDataFormat":"Float"})", 0, [](VolumeInfo& v) { v.componentDataFormat = 0; }},
        {"format as number", R"({"componentCount":3,"componentDataFormat":1})", 302,
         [](VolumeInfo& v) { v.componentCount = 3; }},
        {"format under the derived documents' key", R"({"componentDataType":"unsigned"})", 0,
         [](VolumeInfo& v) { v.componentDataFormat = 0; }},
        {"format key wins over the derived key", R"({"componentDataFormat":"float","componentDataType":"unsigned"})",
         0, [](VolumeInfo&) {}},
        {"matrix of 3 numbers", R"({"cameraTransformationMatrix":[1,2,3]})", 0, [](VolumeInfo&) {}},
        {"matrix of 5 numbers", R"({"cameraTransformationMatrix":[1,2,3,4,5]})", 0, [](VolumeInfo&) {}},
        {"matrix with a text third element", R"({"cameraTransformationMatrix":[5,6,"x",8]})", 302,
         [](VolumeInfo& v) { v.cameraTransformationMatrix = {5.0, 6.0, 0.0, 1.0}; }},
        {"stage matrix of 6 integers", R"({"pixelToStageTransformationMatrix":[2,0,10,0,2,20]})", 0,
         [](VolumeInfo& v) { v.pixelToStageTransformationMatrix = {2.0, 0.0, 10.0, 0.0, 2.0, 20.0}; }},
        {"not an object", "null", 306, [](VolumeInfo&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeInfo v = start();
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(v); }), c.errorId);
        VolumeInfo expected = start();
        c.expect(expected);
        // The dumps are compared as text, which also checks that number forms match.
        EXPECT_EQ(json(v).dump(), json(expected).dump());
    }
}

TEST(ImageFileVolumeInfo, WritesTheFormatUnderItsOwnKeyOnlyAndMatricesAsFloats)
{
    VolumeInfo v;
    v.componentDataFormat = 1;
    R"({"pixelToStageTransformationMatrix":[2,0,10,0,2,20]})"_json.get_to(v);
    // Code 7 has no text in the table and is written as "unknown".
    v.axesInterpretation = {1, 0, 7};
    const json j = v;
    EXPECT_EQ(j["componentDataFormat"], "float");
    EXPECT_FALSE(j.contains("componentDataType"));
    EXPECT_EQ(j["axesInterpretation"], R"(["time","distance","unknown"])"_json);
    // Matrix entries read from integers are written back as floats with ".0".
    EXPECT_EQ(j["pixelToStageTransformationMatrix"].dump(), "[2.0,0.0,10.0,0.0,2.0,20.0]");
}

TEST(ImageFileChannelMetadata, PresentMembersReplaceWholeFieldsAbsentOnesKeepThem)
{
    ChannelMetadata before;
    before.channel.name = "old";
    before.channel.index = 3;
    before.channel.colorRGB = 0x123456;
    before.channel.emissionLambdaNm = 500.0;
    before.loops = {{"TimeLoop", 0}};
    before.microscope.objectiveName = "obj";
    before.volume.componentCount = 4;

    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        void (*expect)(ChannelMetadata& c);
    };
    // Inputs that are not objects (null, a number, an array) leave the record and raise no error,
    // unlike the parts. A present channel member replaces the whole ChannelInfo with a fresh one,
    // so index and colour return to their defaults. A channel replaced before a later failure
    // stays replaced. Loops from an array are keyed "0" and "1", a number is keyed "", null clears
    // the map, and true counts as 1. A text member fails and leaves every loop unchanged.
    const Case cases[] = {
        {"null", "null", 0, [](ChannelMetadata&) {}},
        {"number", "4", 0, [](ChannelMetadata&) {}},
        {"array", R"([{"channel":{}}])", 0, [](ChannelMetadata&) {}},
        {"channel with only a name", R"({"channel":{"name":"GFP"}})", 0,
         [](ChannelMetadata& c) { c.channel = ChannelInfo(); c.channel.name = "GFP"; }},
        {"microscope that is a text", R"({"microscope":"x"})", 306, [](ChannelMetadata&) {}},
        {"failure after a replaced field", R"({"channel":{},"volume":{"componentCount":"2"}})", 302,
         [](ChannelMetadata& c) { c.channel = ChannelInfo(); }},
        {"loops object", R"({"loops":{"ZStackLoop":2,"XYPosLoop":0}})", 0,
         [](ChannelMetadata& c) { c.loops = {{"ZStackLoop", 2}, {"XYPosLoop", 0}}; }},
        {"loops array", R"({"loops":[5,7]})", 0, [](ChannelMetadata& c) { c.loops = {{"0", 5}, {"1", 7}}; }},
        {"loops number", R"({"loops":3})", 0, [](ChannelMetadata& c) { c.loops = {{"", 3}}; }},
        {"loops null", R"({"loops":null})", 0, [](ChannelMetadata& c) { c.loops.clear(); }},
        {"loops boolean member", R"({"loops":{"TimeLoop":true}})", 0,
         [](ChannelMetadata& c) { c.loops = {{"TimeLoop", 1}}; }},
        {"loops text member", R"({"loops":{"ZStackLoop":1,"TimeLoop":"x"}})", 302, [](ChannelMetadata&) {}},
        {"loops float beyond 32 bits", R"({"loops":{"TimeLoop":1e12}})", 406, [](ChannelMetadata&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMetadata m = before;
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(m); }), c.errorId);
        ChannelMetadata expected = before;
        c.expect(expected);
        EXPECT_EQ(json(m), json(expected));
        // The colour is compared on its own because the JSON form drops bits 24-31, so a
        // difference in the top byte would not show in the line above.
        EXPECT_EQ(m.channel.colorRGB, expected.channel.colorRGB);
    }
}

TEST(ImageFileMetadata, Reading)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        std::int64_t frameCount;
        std::size_t channels; // after reading into a record holding one channel
    };
    // Starting from frame count 5 and one channel: a successful read with no usable contents sets
    // the frame count to 1, while a failing one keeps 5. channelCount 99 is ignored. Channels are
    // appended to those already held, so [null,{}] gives 3, and an object adds none. A channel
    // that fails is not appended, but the ones before it are.
    const Case cases[] = {
        {"empty object", "{}", 0, 1, 1},
        {"frame count and no channels", R"({"contents":{"frameCount":7,"channelCount":99},"channels":[]})", 0, 7, 1},
        {"null and empty channel appended", R"({"channels":[null,{}]})", 0, 1, 3},
        {"channels that are an object", R"({"channels":{"a":{}}})", 0, 1, 1},
        {"contents that is a number", R"({"contents":5})", 0, 1, 1},
        {"contents that is an empty array", R"({"contents":[]})", 0, 1, 1},
        {"contents that is an array", R"({"contents":[{"frameCount":4}]})", 0, 1, 1},
        {"frame count as text", R"({"contents":{"frameCount":"7"}})", 302, 5, 1},
        {"frame count beyond 64 bits", R"({"contents":{"frameCount":1e19}})", 406, 5, 1},
        {"failing channel is not appended", R"({"channels":[{},{"microscope":"x"}]})", 306, 1, 2},
        {"array", "[]", 306, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Metadata m;
        m.frameCount = 5;
        m.channels.resize(1);
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(m); }), c.errorId);
        EXPECT_EQ(m.frameCount, c.frameCount);
        EXPECT_EQ(m.channels.size(), c.channels);
    }
}

TEST(ImageFileMetadata, ReadsADerivedDocumentWithNumericColourAndMissingMembers)
{
    const json document = R"({
        "contents": {"channelCount": 2, "frameCount": 12},
        "channels": [
            {"channel": {"name": "DAPI", "index": 0, "colorRGB": 16711680},
             "loops": {"TimeLoop": 0, "ZStackLoop": 1},
             "microscope": {"objectiveName": "Plan Apo 60x", "objectiveMagnification": 60,
                            "modalityFlags": ["fluorescence", "camera"]},
             "volume": {"voxelCount": [512, 256, 1], "axesCalibrated": [true, true, false],
                        "axesCalibration": [0.1, 0.1, 1.0], "componentCount": 1,
                        "bitsPerComponentInMemory": 32, "bitsPerComponentSignificant": 32,
                        "componentDataType": "float"}},
            {"channel": {"name": "GFP", "index": 1, "colorRGB": "#00ff00"}}
        ]})"_json;
    // The numeric colour 16711680 (0xFF0000) is stored as it is, while the text "#00ff00" gives
    // 0x0000FF00. Fields absent from the document, such as zoom, the camera matrix, loops and the
    // format, keep their defaults.
    const Metadata m = document.get<Metadata>();
    EXPECT_EQ(m.frameCount, 12);
    ASSERT_EQ(m.channels.size(), 2u);
    const ChannelMetadata& dapi = m.channels[0];
    EXPECT_EQ(dapi.channel.colorRGB, 0x00FF0000u);
    EXPECT_EQ(dapi.loops, (std::map<std::string, int>{{"TimeLoop", 0}, {"ZStackLoop", 1}}));
    EXPECT_EQ(dapi.microscope.objectiveMagnification, 60.0);
    EXPECT_EQ(dapi.microscope.zoomMagnification, 1.0);
    EXPECT_EQ(dapi.microscope.modalityFlags, (std::set<std::string>{"camera", "fluorescence"}));
    EXPECT_EQ(dapi.volume.voxelCount, (std::array<std::int64_t, 3>{512, 256, 1}));
    EXPECT_EQ(dapi.volume.componentDataFormat, 1);
    EXPECT_EQ(dapi.volume.cameraTransformationMatrix, (std::array<double, 4>{1.0, 0.0, 0.0, 1.0}));
    const ChannelMetadata& gfp = m.channels[1];
    EXPECT_EQ(gfp.channel.index, 1);
    EXPECT_EQ(gfp.channel.colorRGB, 0x0000FF00u);
    EXPECT_TRUE(gfp.loops.empty());
    EXPECT_EQ(gfp.volume.componentDataFormat, 0);
}

TEST(ImageFileMetadata, WrittenWithContentsAndAChannelsArray)
{
    // Even an empty record is written with a contents object, holding channelCount 0 and
    // frameCount 1.
    EXPECT_EQ(json(Metadata()).dump(), R"({"channels":[],"contents":{"channelCount":0,"frameCount":1}})");

    Metadata m;
    m.frameCount = 20;
    m.channels.resize(2);
    m.channels[1].channel.name = "second";
    const json j = m;
    // channelCount is written from the vector's size as an unsigned number, ignoring any stored
    // value.
    EXPECT_TRUE(j["contents"]["channelCount"].is_number_unsigned());
    EXPECT_EQ(j["contents"]["channelCount"], 2);
    EXPECT_EQ(j["contents"]["frameCount"], 20);
    ASSERT_EQ(j["channels"].size(), 2u);
    // Each channel is written exactly as a ChannelMetadata is written on its own.
    EXPECT_EQ(j["channels"][0], json(ChannelMetadata()));
    EXPECT_EQ(j["channels"][1]["channel"]["name"], "second");
}
