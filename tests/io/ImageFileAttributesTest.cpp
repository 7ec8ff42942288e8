/*
 * Tests the JSON conversion of Attributes and ExperimentLoop through nlohmann::json. Writing is
 * checked against exact dumped text, which fixes key order and the texts used for numeric codes.
 * Reading uses get_to into a record that is already filled, so the tests show which members are
 * replaced and which absent ones are kept. They also show what a failed read leaves behind and
 * which error id jsonErrorId reports, with 0 meaning nothing was thrown.
 */
#include "io/ImageFileAttributes.h"

#include <gtest/gtest.h>

#include "support/JsonErrors.h"

using nlohmann::json;
using Kiv::ImageFileModel::Attributes;
using Kiv::ImageFileModel::ExperimentLoop;
using Loops = std::vector<ExperimentLoop>;
using Qv3Test::jsonErrorId;

namespace {

// A record with every field away from its default, so that "unchanged" and
// "reset" can be told apart.
Attributes sample()
{
    Attributes a;
    a.bitsPerComponentInMemory = 16;
    a.bitsPerComponentSignificant = 12;
    a.componentCount = 3;
    a.compressionLevel = 5.5;
    // Both codes are in the tables, and the codes test below shows they are written as "lossless"
    // and "float".
    a.compressionType = 1;
    a.heightPx = 480;
    a.pixelDataType = 1;
    a.sequenceCount = 10;
    a.tileHeightPx = 64;
    a.tileWidthPx = 32;
    a.widthBytes = 1920;
    a.widthPx = 640;
    return a;
}

} // namespace

// compressionLevel is written as 0.0 while the counts are written as 0, so the level is held as a
// floating value. Code 0 is written as "none" and "unsigned".
TEST(ImageFileAttributes, DefaultRecordIsWrittenWithAllTwelveMembersInKeyOrder)
{
    EXPECT_EQ(json(Attributes()).dump(),
              R"({"bitsPerComponentInMemory":0,"bitsPerComponentSignificant":0,"componentCount":0,)"
              R"("compressionLevel":0.0,"compressionType":"none","heightPx":0,"pixelDataType":"unsigned",)"
              R"("sequenceCount":0,"tileHeightPx":0,"tileWidthPx":0,"widthBytes":0,"widthPx":0})");
}

TEST(ImageFileAttributes, CodesAreWrittenAsTheirTextsAndOutOfTableCodesAsUnknown)
{
    struct Case { int compression; int pixel; const char* compressionText; const char* pixelText; };
    // Codes past the table, such as 3 for compression, 2 for pixel type, and negative codes, are
    // all written as "unknown".
    const Case cases[] = {
        {1, 1, "lossless", "float"},
        {2, 0, "lossy", "unsigned"},
        {3, 2, "unknown", "unknown"},
        {-1, -1, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compressionText);
        Attributes a;
        a.compressionType = c.compression;
        a.pixelDataType = c.pixel;
        const json j = a;
        EXPECT_EQ(j["compressionType"], c.compressionText);
        EXPECT_EQ(j["pixelDataType"], c.pixelText);
    }
}

TEST(ImageFileAttributes, ReadingUpdatesFieldByFieldAndKeepsWhatIsAbsent)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        void (*expect)(Attributes& a); // applied to sample() to give the expected record
    };
    // Worked cases: 512.9 reads as 512 and -3.7 as -3. "jpeg" and "LOSSLESS" reset compression to
    // 0 rather than keeping 1. In the string-height case, componentCount 7 is read before heightPx
    // fails and stays; widthPx 9 comes after the failure and is not applied. INT64_MAX is
    // accepted, while one past it fails with 406.
    const Case cases[] = {
        {"empty object changes nothing", "{}", 0, [](Attributes&) {}},
        {"null is not an object", "null", 306, [](Attributes&) {}},
        {"array is not an object", "[1]", 306, [](Attributes&) {}},
        {"every member", R"({"bitsPerComponentInMemory":8,"bitsPerComponentSignificant":8,"componentCount":1,
                             "compressionLevel":2,"compressionType":"lossy","heightPx":2,"pixelDataType":"unsigned",
                             "sequenceCount":4,"tileHeightPx":0,"tileWidthPx":0,"widthBytes":6,"widthPx":5})",
         0, [](Attributes& a) {
             // Every present member replaces its field: "lossy" becomes code 2, "unsigned" becomes
             // 0, and the integer 2 is stored as the double level 2.0.
             a.bitsPerComponentInMemory = 8; a.bitsPerComponentSignificant = 8; a.componentCount = 1;
             a.compressionLevel = 2.0; a.compressionType = 2; a.heightPx = 2; a.pixelDataType = 0;
             a.sequenceCount = 4; a.tileHeightPx = 0; a.tileWidthPx = 0; a.widthBytes = 6; a.widthPx = 5;
         }},
        {"texts compare case-sensitively", R"({"compressionType":"LOSSLESS","pixelDataType":"Float"})", 0,
         [](Attributes& a) { a.compressionType = 0; a.pixelDataType = 0; }},
        {"unknown compression text is none", R"({"compressionType":"jpeg"})", 0,
         [](Attributes& a) { a.compressionType = 0; }},
        {"float truncates toward zero", R"({"heightPx":512.9,"widthPx":-3.7})", 0,
         [](Attributes& a) { a.heightPx = 512; a.widthPx = -3; }},
        {"null member counts as present", R"({"heightPx":null})", 302, [](Attributes&) {}},
        {"null code text counts as present", R"({"compressionType":null})", 302, [](Attributes&) {}},
        {"string height fails after the earlier fields", R"({"componentCount":7,"heightPx":"9","widthPx":9})", 302,
         [](Attributes& a) { a.componentCount = 7; }},
        {"boolean is not a signed 64-bit number", R"({"widthPx":true})", 302, [](Attributes&) {}},
        {"boolean is not a double", R"({"compressionLevel":false})", 302, [](Attributes&) {}},
        {"float beyond 64 bits", R"({"widthPx":1e300})", 406, [](Attributes&) {}},
        {"unsigned beyond signed 64 bits", R"({"sequenceCount":9223372036854775808})", 406, [](Attributes&) {}},
        {"largest signed 64-bit value", R"({"sequenceCount":9223372036854775807})", 0,
         [](Attributes& a) { a.sequenceCount = INT64_MAX; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from sample(), so a field that was kept can be told apart from one that
        // was reset to its default.
        Attributes a = sample();
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(a); }), c.errorId);
        Attributes expected = sample();
        c.expect(expected);
        // The records are compared through their JSON form, which depends on to_json writing all
        // twelve members.
        EXPECT_EQ(json(a), json(expected));
    }
}

TEST(ImageFileAttributes, AbsentCodeKeepsItsValueButAnOutOfTableCodeReadsAsZero)
{
    Attributes a;
    a.compressionType = 2;
    a.pixelDataType = 1;
    json::object().get_to(a);
    EXPECT_EQ(a.compressionType, 2);
    EXPECT_EQ(a.pixelDataType, 1);

    // The object is still empty here, yet stored codes outside the table (9 and -4) are reset to 0
    // by the read. Only codes the table knows survive an absent member.
    a.compressionType = 9;
    a.pixelDataType = -4;
    json::object().get_to(a);
    EXPECT_EQ(a.compressionType, 0);
    EXPECT_EQ(a.pixelDataType, 0);
}

TEST(ImageFileExperimentLoop, DefaultLoopIsWrittenAsUnknownWithNullParametersAndReadsBackSo)
{
    const json j = ExperimentLoop();
    EXPECT_EQ(j.dump(), R"({"count":0,"nestingLevel":0,"parameters":null,"type":"unknown"})");
    ExperimentLoop back;
    // parameters is first set to an object, so reading the written null visibly replaces it.
    back.parameters = json::object();
    j.get_to(back);
    EXPECT_TRUE(back.parameters.is_null());
}

TEST(ImageFileExperimentLoop, ReadingOneLoop)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        int type, count, nestingLevel;
        const char* parameters;
    };
    // Every case reads into a loop of type 2, count 9, nesting 1, parameters {"old":1}.
    const Case cases[] = {
        {"type and count only", R"({"type":"ZStackLoop","count":5})", 0, 4, 5, 1, "{}"},
        {"every type text", R"({"type":"XYPosLoop"})", 0, 1, 9, 1, "{}"},
        {"time loop in periods", R"({"type":"NETimeLoop","parameters":{"p":[1,2]}})", 0, 3, 9, 1, R"({"p":[1,2]})"},
        {"loop type outside the table", R"({"type":"XYDiscrLoop"})", 0, 0, 9, 1, "{}"},
        {"absent type keeps the code", R"({"count":3,"nestingLevel":0})", 0, 2, 3, 0, "{}"},
        {"boolean count", R"({"count":true})", 0, 2, 1, 1, "{}"},
        {"null parameters stay null", R"({"parameters":null})", 0, 2, 9, 1, "null"},
        {"integer keeps its low 32 bits", R"({"count":4294967301})", 0, 2, 5, 1, "{}"},
        {"negative float truncates", R"({"nestingLevel":-2.7})", 0, 2, 9, -2, "{}"},
        {"float beyond 32 bits", R"({"count":3e10})", 406, 2, 9, 1, R"({"old":1})"},
        {"count as text", R"({"type":"TimeLoop","count":"5"})", 302, 2, 9, 1, R"({"old":1})"},
        {"not an object", "5", 306, 2, 9, 1, R"({"old":1})"},
    };
    // These cases show the type table: XYPosLoop is 1, TimeLoop 2, NETimeLoop 3 and ZStackLoop 4,
    // and an unknown text gives 0. A successful read with no parameters member leaves an empty
    // object, not {"old":1}. true reads as count 1, 4294967301 (2^32+5) keeps its low 32 bits as
    // 5, and -2.7 truncates to -2. Every failing case leaves all four fields at their starting
    // values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExperimentLoop l;
        l.type = 2;
        l.count = 9;
        l.nestingLevel = 1;
        // A distinct starting object shows whether each read replaced, emptied or kept the
        // parameters.
        l.parameters = {{"old", 1}};
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(l); }), c.errorId);
        EXPECT_EQ(l.type, c.type);
        EXPECT_EQ(l.count, c.count);
        EXPECT_EQ(l.nestingLevel, c.nestingLevel);
        EXPECT_EQ(l.parameters, json::parse(c.parameters));
    }
}

// Loop parameters are carried as they are, but copying a JSON value recurses
// once per level: a few kilobytes of nested brackets would overflow the stack.
TEST(ImageFileExperimentLoop, ParametersNestedTooDeeplyAreRefused)
{
    // Builds depth opening brackets followed by as many closing ones. For example, depth 2 gives
    // "parameters":[[]].
    const auto loopText = [](std::size_t depth) {
        return R"({"type":"TimeLoop","parameters":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    struct Case
    {
        std::size_t depth;
        int errorId;
    };
    // 512 levels are accepted and 513 are refused with 408, so the limit lies between them. 200000
    // checks that an input far deeper is refused as well.
    for (const Case& c : {Case{512, 0}, Case{513, 408}, Case{200000, 408}}) {
        SCOPED_TRACE(c.depth);
        ExperimentLoop l;
        l.parameters = {{"old", 1}};
        EXPECT_EQ(jsonErrorId([&] { json::parse(loopText(c.depth)).get_to(l); }), c.errorId);
        // A default loop is written as "unknown", not as TimeLoop's code 2. So type 2 in refused
        // cases shows the type is applied before the parameters are refused.
        EXPECT_EQ(l.type, 2);
        EXPECT_EQ(l.parameters.is_array(), c.errorId == 0);

        Loops loops;
        // The same limit holds inside a loop array, and a refused loop is not appended.
        EXPECT_EQ(jsonErrorId([&] { json::parse("[" + loopText(c.depth) + "]").get_to(loops); }), c.errorId);
        EXPECT_EQ(loops.size(), c.errorId == 0 ? 1u : 0u);
    }
}

TEST(ImageFileExperimentLoop, LoopArrays)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        std::vector<int> types; // of the loops appended
    };
    const Case cases[] = {
        {"null", "null", 0, {}},
        {"empty array", "[]", 0, {}},
        {"empty object", "{}", 0, {}},
        {"object with a member", R"({"a":{"type":"TimeLoop"}})", 305, {}},
        {"string", R"("TimeLoop")", 305, {}},
        {"number element", "[5]", 306, {}},
        {"good loop then a number", R"([{"type":"TimeLoop"},5])", 306, {2}},
        {"two loops in order", R"([{"type":"TimeLoop","count":3},{"type":"XYPosLoop","count":2}])", 0, {2, 1}},
    };
    // null, [] and {} append nothing and raise no error. An object with a member or a string fails
    // with 305, and a non-object element fails with 306. Loops read before a failing element stay
    // appended, as {2} shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loops loops;
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(loops); }), c.errorId);
        std::vector<int> types;
        for (const ExperimentLoop& l : loops)
            types.push_back(l.type);
        EXPECT_EQ(types, c.types);
    }
}

TEST(ImageFileExperimentLoop, ArraysAreWrittenInVectorOrderAndEmptyAsEmptyArray)
{
    // An empty vector is written as an empty array, not as null.
    EXPECT_EQ(json(Loops()), json::array());

    Loops loops(2);
    loops[0].type = 2;
    loops[0].count = 3;
    loops[1].type = 4;
    loops[1].count = 5;
    loops[1].nestingLevel = 1;
    loops[1].parameters = {{"stepUm", 0.5}};
    // Code 4 is written as "ZStackLoop", matching the read table, and a loop without parameters is
    // written with null.
    EXPECT_EQ(json(loops).dump(),
              R"([{"count":3,"nestingLevel":0,"parameters":null,"type":"TimeLoop"},)"
              R"({"count":5,"nestingLevel":1,"parameters":{"stepUm":0.5},"type":"ZStackLoop"}])");
}
