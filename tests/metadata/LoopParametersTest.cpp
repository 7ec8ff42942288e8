/*
 * Tests loadExperimentLoopOld, which turns one raw-form loop node into a record of type name,
 * count and optional parameters. The node holds eType_u32 and uLoopPars_dic, and may carry
 * validity flags. The file also tests readTimePeriod, which reads one time period. Most tests
 * compare the whole record against parsed JSON text through check. The Z-stack test reads single
 * parameters instead, and the last test checks the JSON library's error ids for members of the
 * wrong kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "metadata/JsonMetadata.h"
#include "support/JsonErrors.h"

using nlohmann::json;
using namespace Kiv::JsonMetadata;

namespace {

// A loop node of the given type whose parameters are pars (raw-form JSON
// text), with further node members merged in.
json node(int type, const char* pars, const char* extra = "{}")
{
    // The extra members are parsed first, so any eType_u32 or uLoopPars_dic among them is
    // overwritten.
    json n = json::parse(extra);
    n["eType_u32"] = type;
    n["uLoopPars_dic"] = json::parse(pars);
    return n;
}

// One table row: a label, the raw loop node, and the expected record as JSON text, where "null"
// means no record.
struct Case {
    const char* what;
    json node;
    const char* expected;
};

// The expected text is parsed on each call, and the label is printed only when the comparison
// fails.
void check(const Case& c)
{
    EXPECT_EQ(loadExperimentLoopOld(c.node), json::parse(c.expected)) << c.what;
}

TEST(LoopRecord, TypesCountsAndNodesWithoutParameters)
{
    // A node with missing or null parameters, or type 11, gives no record. A parameter list uses
    // its first entry, so the count is 6, not the outer 2. A spectral loop takes its plane count
    // when that count is nonzero, and otherwise falls back to uiCount_u32.
    const Case cases[] = {
        {"no parameters", json::parse(R"({"eType_u32": 1})"), "null"},
        {"type 11", node(11, R"({"uiCount_u32": 3})"), "null"},
        {"null parameters", json::parse(R"({"eType_u32": 1, "uLoopPars_dic": null})"), "null"},
        {"first of a parameter list", node(7, R"({"i0000000000_dic": {"uiCount_u32": 6}, "uiCount_u32": 2})"),
         R"({"type": "CustomLoop", "count": 6})"},
        {"unknown type", node(0, R"({"uiCount_u32": 3})"), R"({"type": "Unknown", "count": 3})"},
        {"polar", node(5, R"({"uiCount_u32": 2})"), R"({"type": "PolarLoop", "count": 2})"},
        {"accurate Z", node(10, R"({})"), R"({"type": "ZStackLoopAccurate", "count": 0})"},
        {"spectral planes", node(6, R"({"pPlanes_dic": {"uiCount_u32": 3}, "uiCount_u32": 1})"),
         R"({"type": "SpectLoop", "count": 3})"},
        {"spectral without planes", node(6, R"({"uiCount_u32": 1})"), R"({"type": "SpectLoop", "count": 1})"},
        {"spectral with 0 planes", node(6, R"({"pPlanes_dic": {"uiCount_u32": 0}, "uiCount_u32": 4})"),
         R"({"type": "SpectLoop", "count": 4})"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(LoopRecord, TimeLapse)
{
    // A negative period difference (-1) is left out while 0 and 5 are kept. A count of 0 drops
    // every parameter. Non-numeric differences are skipped rather than raising an error.
    const Case cases[] = {
        {"period and one difference",
         node(1, R"({"uiCount_u32": 10, "dPeriod_dbl": 100.0, "dMinPeriodDiff_dbl": -1.0, "dMaxPeriodDiff_dbl": 5.0})"),
         R"({"type": "TimeLoop", "count": 10, "parameters": {"periodMs": 100.0, "periodDiff": {"max": 5.0}}})"},
        {"no steps", node(1, R"({"uiCount_u32": 0, "dPeriod_dbl": 100.0})"), R"({"type": "TimeLoop", "count": 0})"},
        {"count only", node(1, R"({"uiCount_u32": 4})"), R"({"type": "TimeLoop", "count": 4})"},
        {"every member", node(1, R"({"uiCount_u32": 2, "dStart_dbl": 1.5, "dPeriod_dbl": 2.0, "dDuration_dbl": 4.0,
            "dMinPeriodDiff_dbl": 0, "dMaxPeriodDiff_dbl": 0.5, "dAvgPeriodDiff_dbl": 0.25})"),
         R"({"type": "TimeLoop", "count": 2, "parameters": {"startMs": 1.5, "periodMs": 2.0, "durationMs": 4.0,
            "periodDiff": {"min": 0, "max": 0.5, "avg": 0.25}}})"},
        {"non-numeric difference ignored", node(1, R"({"uiCount_u32": 1, "dAvgPeriodDiff_dbl": "x"})"),
         R"({"type": "TimeLoop", "count": 1})"},
    };
    for (const Case& c : cases)
        check(c);

    // readTimePeriod returns null and leaves the count untouched when uiCount_u32 is missing. With
    // a count it writes that count through the pointer. A null pointer is accepted.
    int count = -5;
    EXPECT_TRUE(readTimePeriod(json::parse(R"({"dPeriod_dbl": 1.0})"), &count).is_null());
    EXPECT_EQ(count, -5);
    EXPECT_EQ(readTimePeriod(json::parse(R"({"uiCount_u32": 3, "dStart_dbl": 0})"), &count), json::parse(R"({"startMs": 0})"));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(readTimePeriod(json::parse(R"({"uiCount_u32": 3})"), nullptr).is_null());
}

TEST(LoopRecord, StagePositions)
{
    // In relative mode the reference is added only to entries that exist: X 1+100 = 101 and Y
    // 5+200 = 205, but the missing second Y stays 0.0. Parallel lists omit a negative KTR offset
    // and empty names. Point entries default a missing offset to 0.0 and ignore dPosZ unless
    // bUseZ_bol is set.
    const Case cases[] = {
        {"parallel lists, relative",
         node(2, R"({"bRelativeXY_bol": true, "dReferenceX_dbl": 100, "dReferenceY_dbl": 200,
            "dPosX_dic": {"i0000000000_dbl": 1, "i0000000001_dbl": 2}, "dPosY_dic": {"i0000000000_dbl": 5}})"),
         R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": false, "points": [
            {"stagePositionUm": [101.0, 205.0, 0.0]}, {"stagePositionUm": [102.0, 0.0, 0.0]}]}})"},
        {"parallel lists with Z, offsets and names",
         node(2, R"({"bUseZ_bol": true, "dPosX_dic": {"i0000000000_dbl": 1, "i0000000001_dbl": 2},
            "dPosZ_dic": {"i0000000000_dbl": 7}, "dKTROffset_dic": {"i0000000000_dbl": -1, "i0000000001_dbl": 3},
            "pPosName_dic": {"i0000000000_str": "", "i0000000001_str": "B"}})"),
         R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": true, "points": [
            {"stagePositionUm": [1.0, 0.0, 7.0]}, {"stagePositionUm": [2.0, 0.0, 0.0], "ktrOffset": 3.0, "name": "B"}]}})"},
        {"point entries",
         node(2, R"({"bRelativeXY_bol": false, "dReferenceX_dbl": 100, "Points_dic": {
            "i0000000000_dic": {"dPosX_dbl": 1, "dPosY_dbl": 2, "dPosZ_dbl": 3, "pPosName_str": "A"},
            "i0000000001_dic": {"dPosX_dbl": 4, "dKTROffset_dbl": 1.5, "pPosName_str": ""}}})"),
         R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": false, "points": [
            {"stagePositionUm": [1.0, 2.0, 0.0], "ktrOffset": 0.0, "name": "A"},
            {"stagePositionUm": [4.0, 0.0, 0.0], "ktrOffset": 1.5}]}})"},
        {"no positions", node(2, R"({"bUseZ_bol": true})"), R"({"type": "XYPosLoop", "count": 0})"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(LoopRecord, StagePositionValidityFlagsOfTheNode)
{
    const char* const three = R"({"dPosX_dic": {"i0000000000_dbl": 1, "i0000000001_dbl": 2, "i0000000002_dbl": 3}})";
    const char* const firstTwo = R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": false, "points": [
        {"stagePositionUm": [1.0, 0.0, 0.0]}, {"stagePositionUm": [2.0, 0.0, 0.0]}]}})";
    const char* const all = R"({"type": "XYPosLoop", "count": 3, "parameters": {"isSettingZ": false, "points": [
        {"stagePositionUm": [1.0, 0.0, 0.0]}, {"stagePositionUm": [2.0, 0.0, 0.0]}, {"stagePositionUm": [3.0, 0.0, 0.0]}]}})";
    // Validity flags on the node select points. Per the case names, byte flags take precedence
    // over boolean flags, and a missing boolean counts as invalid. Null bytes count as no flags at
    // all. When every flag is 0 the count is 0, but the parameters remain with null points, unlike
    // a node that has no positions.
    const Case cases[] = {
        {"bytes 1, 0", node(2, three, R"({"pItemValid_bar": "AQA="})"),
         R"({"type": "XYPosLoop", "count": 1, "parameters": {"isSettingZ": false, "points": [
            {"stagePositionUm": [1.0, 0.0, 0.0]}]}})"},
        {"booleans true, true", node(2, three, R"({"pItemValid_dic": {"i0000000000_bol": true, "i0000000001_bol": true}})"),
         firstTwo},
        {"all flags 0", node(2, three, R"({"pItemValid_bar": "AAAA"})"),
         R"({"type": "XYPosLoop", "count": 0, "parameters": {"isSettingZ": false, "points": null}})"},
        {"bytes win over booleans", node(2, three, R"({"pItemValid_bar": "AQEA", "pItemValid_dic": {"i0000000000_bol": false}})"),
         firstTwo},
        {"no flags", node(2, three), all},
        {"null bytes count as absent", node(2, three, R"({"pItemValid_bar": null})"), all},
        {"flags in the parameters do not count", node(2, R"({"pItemValid_bar": "AA==", "dPosX_dic": {"i0000000000_dbl": 1,
            "i0000000001_dbl": 2, "i0000000002_dbl": 3}})"), all},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(LoopRecord, ZStackHomeIndex)
{
    // One Z-stack case: the step-list parameters and the expected homeIndex, stepUm and
    // bottomToTop.
    struct Z {
        const char* what;
        const char* pars;
        long long home;
        double step;
        bool bottomToTop;
    };
    // With count 5 over the range 0 to 8 the step is 8/4 = 2, so home 4 gives index 2. Home 100 is
    // capped at 4. Inversion mirrors 1 to 3. Without a range the index is (count-1)/2, which gives
    // 2 for 5 and -1073741824 for the lowest count. A given step is reported as is, even when the
    // index comes from the range. Kinds 5, 6 and 7 run top to bottom.
    const Z cases[] = {
        {"kind 2 from the low end", R"({"uiCount_u32": 5, "dZLow_dbl": 0, "dZHigh_dbl": 8, "dZHome_dbl": 4, "iType_i32": 2})", 2, 2.0, true},
        {"kind 7 from the high end", R"({"uiCount_u32": 5, "dZLow_dbl": 0, "dZHigh_dbl": 8, "dZHome_dbl": 4, "iType_i32": 7})", 2, 2.0, false},
        {"kind 3 near the low end", R"({"uiCount_u32": 5, "dZLow_dbl": 0, "dZHigh_dbl": 8, "dZHome_dbl": 2, "iType_i32": 3})", 1, 2.0, true},
        {"kind 3 inverted", R"({"uiCount_u32": 5, "dZLow_dbl": 0, "dZHigh_dbl": 8, "dZHome_dbl": 2, "iType_i32": 3, "bZInverted_bol": true})", 3, 2.0, true},
        {"home beyond the stack is capped", R"({"uiCount_u32": 5, "dZLow_dbl": 0, "dZHigh_dbl": 8, "dZHome_dbl": 100, "iType_i32": 2})", 4, 2.0, true},
        {"kind 0 middle", R"({"uiCount_u32": 5, "iType_i32": 0})", 2, 0.0, true},
        {"kind 0 even count", R"({"uiCount_u32": 4})", 1, 0.0, true},
        {"kind 0 no count", R"({"uiCount_u32": 0})", 0, 0.0, true},
        {"kind 5", R"({"uiCount_u32": 9, "iType_i32": 5, "dZStep_dbl": 0.5})", 4, 0.5, false},
        {"given negative step uses the range", R"({"uiCount_u32": 3, "dZLow_dbl": 0, "dZHigh_dbl": 10, "dZHome_dbl": 10,
            "dZStep_dbl": -1.0, "iType_i32": 2})", 2, -1.0, true},
        {"empty range and home at the end", R"({"uiCount_u32": 3, "dZLow_dbl": 5, "dZHigh_dbl": 5, "dZHome_dbl": 5, "iType_i32": 6})", 0, 0.0, false},
        {"empty range, home away", R"({"uiCount_u32": 3, "dZLow_dbl": 5, "dZHigh_dbl": 5, "dZHome_dbl": 9, "iType_i32": 6})", 2, 0.0, false},
        {"lowest count", R"({"uiCount_u32": -2147483648, "iType_i32": 1})", -1073741824, 0.0, true},
    };
    for (const Z& c : cases) {
        const json record = loadExperimentLoopOld(node(4, c.pars));
        ASSERT_TRUE(record.contains("parameters")) << c.what;
        const json& p = record["parameters"];
        EXPECT_EQ(record["type"], "ZStackLoop") << c.what;
        EXPECT_EQ(p["homeIndex"].get<long long>(), c.home) << c.what;
        EXPECT_EQ(p["stepUm"].get<double>(), c.step) << c.what;
        EXPECT_EQ(p["bottomToTop"].get<bool>(), c.bottomToTop) << c.what;
        EXPECT_FALSE(p.contains("deviceName")) << c.what;
    }
    // deviceName appears only when wsZDevice_str is given.
    const json named = loadExperimentLoopOld(node(4, R"({"uiCount_u32": 2, "wsZDevice_str": "Piezo"})"));
    EXPECT_EQ(named["parameters"]["deviceName"], "Piezo");
    EXPECT_EQ(named["count"], 2);
}

TEST(LoopRecord, TimeLapseWithPhases)
{
    const char* const periods = R"({"i0000000000_dic": {"uiCount_u32": 5, "dPeriod_dbl": 50.0},
        "i0000000001_dic": {"uiCount_u32": 0, "dPeriod_dbl": 50.0}, "i0000000002_dic": {"uiCount_u32": 5},
        "i0000000003_dic": {"uiCount_u32": 7, "dStart_dbl": 1.0}})";
    // Merges the flag members with the shared four-period list and returns JSON text, because node
    // takes its parameters as text.
    auto pars = [&](const char* flags) {
        json p = json::parse(flags);
        p["pPeriod_dic"] = json::parse(periods);
        return p.dump();
    };
    // A period is listed only when it is valid and readTimePeriod gives it parameters. With all
    // four valid, the count-only period and the zero-count period are dropped, so the total is 5+7
    // = 12. A negative count is listed but adds nothing. A sum beyond 32 bits is kept at full
    // width.
    const Case cases[] = {
        {"first two valid", node(8, pars(R"({"pPeriodValid_bar": "AQE="})").c_str()),
         R"({"type": "NETimeLoop", "count": 5, "parameters": {"periods": [{"count": 5, "periodMs": 50.0}]}})"},
        {"all valid", node(8, pars(R"({"pPeriodValid_dic": {"a_bol": true, "b_bol": true, "c_bol": true, "d_bol": true}})").c_str()),
         R"({"type": "NETimeLoop", "count": 12, "parameters": {"periods": [{"count": 5, "periodMs": 50.0},
            {"count": 7, "startMs": 1.0}]}})"},
        {"only the last", node(8, pars(R"({"pPeriodValid_bar": "AAAAAQ=="})").c_str()),
         R"({"type": "NETimeLoop", "count": 7, "parameters": {"periods": [{"count": 7, "startMs": 1.0}]}})"},
        {"no flags", node(8, pars("{}").c_str()), R"({"type": "NETimeLoop", "count": 0})"},
        {"null flag bytes", node(8, pars(R"({"pPeriodValid_bar": null})").c_str()), R"({"type": "NETimeLoop", "count": 0})"},
        {"negative count adds nothing",
         node(8, R"({"pPeriodValid_bar": "AQE=", "pPeriod_dic": {"a_dic": {"uiCount_u32": -3, "dPeriod_dbl": 1.0},
            "b_dic": {"uiCount_u32": 2, "dPeriod_dbl": 1.0}}})"),
         R"({"type": "NETimeLoop", "count": 2, "parameters": {"periods": [{"count": -3, "periodMs": 1.0},
            {"count": 2, "periodMs": 1.0}]}})"},
        {"sum beyond 32 bits",
         node(8, R"({"pPeriodValid_bar": "AQE=", "pPeriod_dic": {"a_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0},
            "b_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0}}})"),
         R"({"type": "NETimeLoop", "count": 4294967294, "parameters": {"periods": [{"count": 2147483647, "periodMs": 1.0},
            {"count": 2147483647, "periodMs": 1.0}]}})"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(LoopRecord, WrongKindsRaiseTheJsonLibrarysErrors)
{
    struct Bad {
        const char* what;
        json node;
        int error;
    };
    // Id 306 comes from value() on a node, parameters or entry that is not an object. Id 302 comes
    // from a member of the wrong type. Id 406 comes from a count of 1e12 that fits no 32-bit
    // integer.
    const Bad cases[] = {
        {"node not an object", json(3), 306},
        {"count as text", node(1, R"({"uiCount_u32": "3"})"), 302},
        {"parameters not an object", node(4, "5"), 306},
        {"position entry not an object", node(2, R"({"Points_dic": {"i0000000000_dic": 1}})"), 306},
        {"name not a string", node(2, R"({"Points_dic": {"i0000000000_dic": {"pPosName_str": 1}}})"), 302},
        {"validity member not a boolean", node(2, R"({"dPosX_dic": {"a_dbl": 1}})", R"({"pItemValid_dic": {"a_i32": 1}})"), 302},
        {"validity bytes not a string", node(2, R"({"dPosX_dic": {"a_dbl": 1}})", R"({"pItemValid_bar": 1})"), 302},
        {"count beyond 32 bits", node(7, R"({"uiCount_u32": 1e12})"), 406},
        {"type code as NaN-like text", json::parse(R"({"eType_u32": "x"})"), 302},
    };
    for (const Bad& c : cases)
        EXPECT_EQ(Qv3Test::jsonErrorId([&] { loadExperimentLoopOld(c.node); }), c.error) << c.what;
}

} // namespace
