/*
 * Checks how the nlohmann::json conversions of the frame metadata types write and read: which
 * members are written, and which fields a read replaces, resets, keeps or stops at. Each reading
 * test first fills every field with non-zero values, then parses a text into the same object with
 * get_to, so a field reset to zero can be told from one left alone. The reading tests are tables
 * of cases looped under SCOPED_TRACE, each giving the text, the error id jsonErrorId should report
 * and the field values expected afterwards.
 */
#include "io/ImageFileFrameMetadata.h"

#include <gtest/gtest.h>

#include "support/JsonErrors.h"

using nlohmann::json;
using namespace Kiv::ImageFileModel;
using Qv3Test::jsonErrorId;

namespace {

// Non-zero values in all three fields, so a read that keeps a field shows 12.5, 2459000.25 or 1,
// and one that resets it shows zero.
FrameTime someTime()
{
    FrameTime t;
    t.relativeTimeMs = 12.5;
    t.absoluteJulianDayNumber = 2459000.25;
    t.timerSourceHardware = 1;
    return t;
}

FramePosition somePosition()
{
    FramePosition p;
    p.stagePositionUm = {7.0, 8.0, 9.0};
    return p;
}

} // namespace

TEST(ImageFileFrameTime, WrittenWithTwoMembersAndTheTimerSourceOnlyWhenSet)
{
    // A default time has no timer source, so only the two numbers appear; any non-zero source,
    // here 5, is written as the text NIDAQ.
    EXPECT_EQ(json(FrameTime()).dump(), R"({"absoluteJulianDayNumber":0.0,"relativeTimeMs":0.0})");
    FrameTime t;
    t.timerSourceHardware = 5;
    EXPECT_EQ(json(t).dump(), R"({"absoluteJulianDayNumber":0.0,"relativeTimeMs":0.0,"timerSourceHardware":"NIDAQ"})");
}

TEST(ImageFileFrameTime, ReadingFallsBackToZeroNotToTheCurrentValues)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        double relative, absolute;
        int timer;
    };
    // Every case reads into someTime(): 12.5, 2459000.25, flag set.
    const Case cases[] = {
        {"empty object", "{}", 0, 0.0, 0.0, 0},
        {"all three", R"({"relativeTimeMs":3,"absoluteJulianDayNumber":2.5,"timerSourceHardware":"NIDAQ"})", 0, 3.0, 2.5, 1},
        {"any non-empty timer text", R"({"timerSourceHardware":"other"})", 0, 0.0, 0.0, 1},
        {"empty timer text", R"({"relativeTimeMs":1,"timerSourceHardware":""})", 0, 1.0, 0.0, 0},
        {"boolean timer source", R"({"relativeTimeMs":1,"timerSourceHardware":true})", 302, 1.0, 0.0, 1},
        {"null time counts as present", R"({"relativeTimeMs":null})", 302, 12.5, 2459000.25, 1},
        {"not an object", "[]", 306, 12.5, 2459000.25, 1},
    };
    // Fields are read in order and a failure stops the read, so earlier fields keep their new
    // values: in the boolean case relativeTimeMs becomes 1 and absoluteJulianDayNumber falls back
    // to 0 before the timer source throws, leaving its old 1. A non-object, or a null time, throws
    // before any field changes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameTime t = someTime();
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(t); }), c.errorId);
        EXPECT_EQ(t.relativeTimeMs, c.relative);
        EXPECT_EQ(t.absoluteJulianDayNumber, c.absolute);
        EXPECT_EQ(t.timerSourceHardware, c.timer);
    }
}

TEST(ImageFileFramePosition, ReadingTakesAllThreeComponentsOrNone)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        std::array<double, 3> um;
    };
    // Every case reads into somePosition(): 7, 8, 9.
    const Case cases[] = {
        {"two elements", R"({"stagePositionUm":[1.5,2.5]})", 0, {1.5, 2.5, 0.0}},
        {"empty object", "{}", 0, {0.0, 0.0, 0.0}},
        {"object with index members", R"({"stagePositionUm":{"0":1,"1":2,"2":3}})", 0, {1.0, 2.0, 3.0}},
        {"members that are not indexes", R"({"stagePositionUm":{"x":1}})", 0, {0.0, 0.0, 0.0}},
        {"a number on the way", R"({"stagePositionUm":4})", 0, {0.0, 0.0, 0.0}},
        {"a text element", R"({"stagePositionUm":[1,"2",3]})", 302, {7.0, 8.0, 9.0}},
        {"not an object", "null", 306, {7.0, 8.0, 9.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePosition p = somePosition();
        // Missing elements become 0, so two elements give 1.5, 2.5, 0; an object keyed by indexes
        // reads like an array, and other shapes give zeros. A text element throws and leaves all
        // three old values, not only the ones after it.
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(p); }), c.errorId);
        EXPECT_EQ(p.stagePositionUm, c.um);
    }
}

TEST(ImageFileFramePosition, WrittenAsAnArrayOfThreeFloats)
{
    // A default position still writes its three zeros rather than dropping the member.
    EXPECT_EQ(json(FramePosition()).dump(), R"({"stagePositionUm":[0.0,0.0,0.0]})");
    EXPECT_EQ(json(somePosition()).dump(), R"({"stagePositionUm":[7.0,8.0,9.0]})");
}

TEST(ImageFileChannelFrameMetadata, PresentMembersReplaceTheirFieldAbsentOnesKeepIt)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        json time, position; // expected, written out
    };
    const json keptTime = someTime();
    const json keptPosition = somePosition();
    const Case cases[] = {
        {"only position", R"({"position":{"stagePositionUm":[1,2,3]}})", 0, keptTime,
         R"({"stagePositionUm":[1.0,2.0,3.0]})"_json},
        {"only time, partial", R"({"time":{"relativeTimeMs":4}})", 0,
         R"({"absoluteJulianDayNumber":0.0,"relativeTimeMs":4.0})"_json, keptPosition},
        {"null", "null", 0, keptTime, keptPosition},
        {"array", R"([{"time":{}}])", 0, keptTime, keptPosition},
        {"time that is a number", R"({"time":3})", 306, keptTime, keptPosition},
        {"time that is null", R"({"time":null})", 306, keptTime, keptPosition},
    };
    // A present member replaces its whole field, so the partial time resets
    // absoluteJulianDayNumber to 0 and drops the timer source. Null or an array changes nothing
    // without error, while a time that is a number or null reaches the FrameTime read and fails
    // there, keeping both fields.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFrameMetadata m;
        m.time = someTime();
        m.position = somePosition();
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(m); }), c.errorId);
        EXPECT_EQ(json(m.time), c.time);
        EXPECT_EQ(json(m.position), c.position);
    }
}

TEST(ImageFileFrameMetadata, ReadingAppendsOneChannelPerArrayElement)
{
    struct Case
    {
        const char* name;
        const char* text;
        std::vector<double> relativeTimes; // of the channels appended
    };
    const Case cases[] = {
        {"channels is a number", R"({"channels":5})", {}},
        {"channels is null", R"({"channels":null})", {}},
        {"no channels", R"({"contents":{}})", {}},
        {"not an object", "[1,2]", {}},
        {"number then a channel", R"({"channels":[5,{"time":{"relativeTimeMs":3}}]})", {0.0, 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMetadata f;
        f.channels.resize(1);
        f.channels[0].time.relativeTimeMs = 99.0;
        // The parse is not wrapped in jsonErrorId, so none of these inputs may throw.
        json::parse(c.text).get_to(f);
        std::vector<double> appended;
        // Only channels after index 0 were appended; a number in the channels array still appends
        // a channel, with time 0.
        for (std::size_t i = 1; i < f.channels.size(); ++i)
            appended.push_back(f.channels[i].time.relativeTimeMs);
        EXPECT_EQ(f.channels[0].time.relativeTimeMs, 99.0);
        EXPECT_EQ(appended, c.relativeTimes);
    }
}

TEST(ImageFileFrameMetadata, WrittenWithAChannelsArray)
{
    // The channels member is written even when empty; keys come out sorted, so position precedes
    // time.
    EXPECT_EQ(json(FrameMetadata()).dump(), R"({"channels":[]})");
    FrameMetadata f;
    f.channels.resize(1);
    f.channels[0].time = someTime();
    f.channels[0].position = somePosition();
    EXPECT_EQ(json(f).dump(),
              R"({"channels":[{"position":{"stagePositionUm":[7.0,8.0,9.0]},)"
              R"("time":{"absoluteJulianDayNumber":2459000.25,"relativeTimeMs":12.5,"timerSourceHardware":"NIDAQ"}}]})");
}

TEST(ImageFileTextInfo, WrittenWithAllFifteenMembersEvenWhenEmpty)
{
    const json j = TextInfo();
    ASSERT_EQ(j.size(), 15u);
    for (const char* key : {"imageId", "type", "group", "sampleId", "author", "description", "capturing", "sampling",
                            "location", "date", "conclusion", "info1", "info2", "optics", "appVersion"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(j.contains(key));
        EXPECT_EQ(j[key], "");
    }
    TextInfo t;
    t.optics = "60x";
    t.appVersion = "1.2";
    EXPECT_EQ(json(t)["optics"], "60x");
    EXPECT_EQ(json(t)["appVersion"], "1.2");
}

TEST(ImageFileTextInfo, ReadingEmptiesWhatIsMissing)
{
    struct Case
    {
        const char* name;
        const char* text;
        int errorId;
        std::vector<std::string> fields; // imageId, type, group, sampleId, author, ..., appVersion
    };
    // kept means nothing changed; partial has the four fields before author emptied and the rest
    // old; given sets only type and appVersion, positions 1 and 14 in the field order.
    const std::vector<std::string> kept(15, "old");
    std::vector<std::string> partial(4, "");
    partial.resize(15, "old");
    std::vector<std::string> given(15, "");
    given[1] = "t";
    given[14] = "v";
    const Case cases[] = {
        {"null", "null", 0, kept},
        {"array", R"(["a"])", 0, kept},
        {"empty object", "{}", 0, std::vector<std::string>(15, "")},
        {"two members", R"({"type":"t","appVersion":"v"})", 0, given},
        {"numeric author after four fields", R"({"author":1})", 302, partial},
        {"null member", R"({"imageId":null})", 302, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextInfo t;
        // Pointers follow the order reading visits the fields, which the partial case relies on.
        std::string* fields[] = {&t.imageId, &t.type, &t.group, &t.sampleId, &t.author, &t.description,
                                 &t.capturing, &t.sampling, &t.location, &t.date, &t.conclusion, &t.info1,
                                 &t.info2, &t.optics, &t.appVersion};
        for (std::string* f : fields)
            *f = "old";
        // Unlike FrameTime, null or an array is ignored without error, while a null imageId throws
        // before any field, the first one, is emptied.
        EXPECT_EQ(jsonErrorId([&] { json::parse(c.text).get_to(t); }), c.errorId);
        std::vector<std::string> got;
        for (std::string* f : fields)
            got.push_back(*f);
        EXPECT_EQ(got, c.fields);
    }
}
