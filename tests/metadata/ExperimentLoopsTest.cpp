/*
 * Tests how experiment() flattens the nested loop tree of the raw metadata into an array of loops
 * with type, count and nesting level, and how frames are addressed by one index per loop. Small
 * helpers build raw documents around a hand-written loop tree and render the result as a short
 * text, so each case reads as a one-line expected shape. Two overloads are used: one fills a list
 * of loop counts, and the other takes the attributes document and fills every frame's index
 * vector. Frame addressing converts between a sequence index and mixed-radix loop indexes. The
 * last tests feed overflowing counts and deep nesting.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/ImageFileAttributes.h"
#include "metadata/JsonMetadata.h"
#include "MetadataTestSupport.h"
#include "support/Expect.h"
#include "support/LiteVariantBytes.h"

using nlohmann::json;
using namespace Kiv::JsonMetadata;
namespace lv = LiteVariantBytes;

namespace {

using Indexes = std::vector<std::vector<unsigned int>>;

// Expected when loop counts multiply, or a period list sums, past the number of frames that can be
// counted.
const char* const tooMany = "Experiment describes too many frames";

// Raw metadata with this loop tree as its experiment section.
json rawWith(const json& tree)
{
    // Attributes_dic is present, though empty, because the overload that takes attributes throws
    // without it.
    return json{{"Attributes_dic", json::object()}, {"Experiment_dic", tree}};
}

// A loop node: type, step count, nested nodes.
json loopNode(int type, long long count, std::vector<json> nested = {}, long long declared = -1)
{
    json n = {{"eType_u32", type}, {"uLoopPars_dic", {{"uiCount_u32", count}}}};
    if (!nested.empty()) {
        json next = json::object();
        for (std::size_t i = 0; i < nested.size(); ++i)
            next[makeJsonArrayNameFromIndex(static_cast<int>(i)) + "_dic"] = nested[i];
        n["ppNextLevelEx_dic"] = next;
        // A negative declared count writes the real number of nested nodes, so a case can declare
        // a count that disagrees with the members.
        n["uiNextLevelCount_u32"] = declared >= 0 ? declared : static_cast<long long>(nested.size());
    }
    return n;
}

// "type:count@level" for each loop of the array.
std::string shape(const json& loops)
{
    std::string out;
    // experiment returns null when it finds no loop.
    if (loops.is_null())
        return "none";
    for (const json& l : loops)
        out += (out.empty() ? "" : " ") + l["type"].get<std::string>() + ":" + std::to_string(l["count"].get<long long>()) +
               "@" + std::to_string(l["nestingLevel"].get<int>());
    return out;
}

std::string shapeOf(const json& tree)
{
    std::vector<unsigned int> counts;
    // Uses the overload that only fills the counts.
    return shape(experiment(rawWith(tree), counts));
}

TEST(ExperimentLoops, MergeOfTheLoopTree)
{
    struct Case {
        const char* what;
        json tree;
        const char* expected;
    };
    // Type numbers map to names: 1 TimeLoop, 4 ZStackLoop, 5 PolarLoop, 7 CustomLoop. Type 6 is
    // dropped, and its child takes its nesting level. An unknown type, or a zero or negative count
    // at the top, yields no loops at all, even below it. Siblings merge into one loop per level:
    // the same type keeps the larger count, and different types keep the first. A later sibling
    // still adds loops at depths not reached yet. Once the first sibling has a deeper branch, a
    // later same-type sibling's larger count is not taken.
    const Case cases[] = {
        {"one loop", loopNode(7, 5), "CustomLoop:5@0"},
        {"time over Z", loopNode(1, 3, {loopNode(4, 2)}), "TimeLoop:3@0 ZStackLoop:2@1"},
        {"spectral loop lends its level", loopNode(6, 4, {loopNode(4, 2)}), "ZStackLoop:2@0"},
        {"unknown top stops everything", loopNode(0, 3, {loopNode(4, 2)}), "none"},
        {"zero count top stops everything", loopNode(1, 0, {loopNode(4, 2)}), "none"},
        {"negative count stops like zero", loopNode(7, -4, {loopNode(4, 2)}), "none"},
        {"siblings of one type keep the larger 4, 7", loopNode(1, 2, {loopNode(4, 4), loopNode(4, 7)}),
         "TimeLoop:2@0 ZStackLoop:7@1"},
        {"siblings of one type keep the larger 7, 4", loopNode(1, 2, {loopNode(4, 7), loopNode(4, 4)}),
         "TimeLoop:2@0 ZStackLoop:7@1"},
        {"siblings of different types keep the first", loopNode(1, 2, {loopNode(4, 4), loopNode(7, 9)}),
         "TimeLoop:2@0 ZStackLoop:4@1"},
        {"a deeper loop of a later sibling is added", loopNode(1, 2, {loopNode(4, 4), loopNode(7, 9, {loopNode(5, 3)})}),
         "TimeLoop:2@0 ZStackLoop:4@1 PolarLoop:3@2"},
        {"a deeper branch blocks a shallower sibling", loopNode(1, 2, {loopNode(4, 4, {loopNode(5, 3)}), loopNode(4, 9)}),
         "TimeLoop:2@0 ZStackLoop:4@1 PolarLoop:3@2"},
        {"node without parameters stops its branch", loopNode(1, 2, {json{{"eType_u32", 4}, {"ppNextLevelEx_dic",
                                                                         {{"i0000000000_dic", loopNode(5, 3)}}}}}),
         "TimeLoop:2@0"},
        {"type 11 and above is no loop", loopNode(11, 3), "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shapeOf(c.tree), c.expected) << c.what;
}

TEST(ExperimentLoops, DeclaredNestedCountSelectsIndexKeys)
{
    json tree = loopNode(1, 2);
    // One member under an index name, i0000000001, and one member that has no index name.
    tree["ppNextLevelEx_dic"] = {{"i0000000001_dic", loopNode(4, 3)}, {"x_dic", loopNode(7, 8)}};
    struct Case {
        const char* what;
        long long declared;
        const char* expected;
    };
    // A declared count n visits only the index keys 0 to n-1 that exist, so x_dic is skipped. A
    // count of 0, no count, or a value that reads as negative in 32 bits visits every member in
    // key order. There i0000000001_dic sorts before x_dic, so its ZStackLoop is kept.
    const Case cases[] = {
        {"count 2, only index 1 present", 2, "TimeLoop:2@0 ZStackLoop:3@1"},
        {"count 1 excludes index 1", 1, "TimeLoop:2@0"},
        {"count 0 visits every member in key order", 0, "TimeLoop:2@0 ZStackLoop:3@1"},
        {"no count visits every member", -1, "TimeLoop:2@0 ZStackLoop:3@1"},
        {"huge count visits only what is there", 2147483647, "TimeLoop:2@0 ZStackLoop:3@1"},
        {"count above 31 bits reads as negative", 4294967295, "TimeLoop:2@0 ZStackLoop:3@1"},
    };
    for (const Case& c : cases) {
        json t = tree;
        if (c.declared >= 0)
            t["uiNextLevelCount_u32"] = c.declared;
        EXPECT_EQ(shapeOf(t), c.expected) << c.what;
    }
    // Without a declared count the non-index member is visited too.
    tree["ppNextLevelEx_dic"] = {{"a_dic", loopNode(7, 8)}, {"i0000000001_dic", loopNode(7, 3)}};
    EXPECT_EQ(shapeOf(tree), "TimeLoop:2@0 CustomLoop:8@1");
}

TEST(ExperimentLoops, LoopIndexesOfEveryFrame)
{
    // An XY loop with no uiCount. Its count of 2 follows the two dPosX entries, and the missing Y
    // and Z read as 0.
    const json positions = json::parse(R"({"eType_u32": 2, "uLoopPars_dic": {"dPosX_dic":
        {"i0000000000_dbl": 1, "i0000000001_dbl": 2}}})");
    json tree = loopNode(1, 3);
    // dPeriod comes back as the time loop's periodMs.
    tree["uLoopPars_dic"]["dPeriod_dbl"] = 100.0;
    tree["uiNextLevelCount_u32"] = 1;
    tree["ppNextLevelEx_dic"] = {{"i0000000000_dic", positions}};

    Indexes indexes;
    const json loops = experiment(rawWith(tree), json::object(), indexes);
    EXPECT_EQ(loops, json::parse(R"([
        {"type": "TimeLoop", "count": 3, "nestingLevel": 0, "parameters": {"periodMs": 100.0}},
        {"type": "XYPosLoop", "count": 2, "nestingLevel": 1, "parameters": {"isSettingZ": false,
            "points": [{"stagePositionUm": [1.0, 0.0, 0.0]}, {"stagePositionUm": [2.0, 0.0, 0.0]}]}}])"));
    // The innermost loop varies fastest: 3 times x 2 positions = 6 frames.
    EXPECT_EQ(indexes, (Indexes{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));

    // The array reads into the data model's loops.
    const auto typed = loops.get<std::vector<Kiv::ImageFileModel::ExperimentLoop>>();
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].type, 2); // the data model's code of "TimeLoop"
    EXPECT_EQ(typed[1].count, 2);
    EXPECT_EQ(typed[1].nestingLevel, 1);

    Indexes single;
    experiment(rawWith(loopNode(7, 5)), json::object(), single);
    // A single loop gives a one-element index vector for each of its steps.
    EXPECT_EQ(single, (Indexes{{0}, {1}, {2}, {3}, {4}}));
}

TEST(ExperimentLoops, FileWithoutLoopsHasOneFrame)
{
    // No experiment, an unknown top type, an empty experiment and a null document all count as a
    // file without loops.
    const json raws[] = {
        json::parse(R"({"Attributes_dic": {}})"),
        rawWith(loopNode(0, 3)),
        rawWith(json::object()),
        json(nullptr),
    };
    for (const json& raw : raws) {
        Indexes indexes;
        EXPECT_TRUE(experiment(raw, json::object(), indexes).is_null()) << raw.dump();
        // One frame with an empty index vector, rather than an empty list.
        EXPECT_EQ(indexes, Indexes{{}}) << raw.dump();
        std::vector<unsigned int> counts{9};
        EXPECT_TRUE(experiment(raw, counts).is_null());
        // The counts overload clears what the vector held before. An empty count list still means
        // one frame.
        EXPECT_TRUE(counts.empty());
        EXPECT_EQ(frameCount(counts), 1u);
    }
    Indexes indexes;
    // The overload that takes attributes throws when Attributes_dic is missing, even with a valid
    // loop.
    EXPECT_THROW_MSG(experiment(json{{"Experiment_dic", loopNode(7, 2)}}, json::object(), indexes), std::runtime_error,
                     "Cannot parse image attributes");
}

TEST(ExperimentLoops, FromHandBuiltLiteBlocks)
{
    // Z runs from 0 to 3 um over 4 planes. The expected stepUm of 1 matches (3 - 0) / (4 - 1), and
    // dZHome 0 gives homeIndex 0.
    const lv::Node zstack = lv::level(u"i0000000000", {
        lv::u32(u"eType", 4),
        lv::level(u"uLoopPars", {lv::u32(u"uiCount", 4), lv::f64(u"dZLow", 0.0), lv::f64(u"dZHigh", 3.0),
                                 lv::f64(u"dZHome", 0.0), lv::i32(u"iType", 2)}),
    });
    // The valid flags 1, 0, 1 drop the second period, so the NETimeLoop count is 2 + 1 = 3.
    const lv::Bytes experimentBlock = lv::encode(lv::level(u"SQoExperiment", {
        lv::u32(u"eType", 8),
        lv::level(u"uLoopPars", {
            lv::block(u"pPeriodValid", {1, 0, 1}),
            lv::level(u"pPeriod", {
                lv::level(u"", {lv::u32(u"uiCount", 2), lv::f64(u"dPeriod", 10.0)}),
                lv::level(u"", {lv::u32(u"uiCount", 9), lv::f64(u"dPeriod", 20.0)}),
                lv::level(u"", {lv::u32(u"uiCount", 1), lv::f64(u"dPeriod", 30.0)}),
            }),
        }),
        lv::u32(u"uiNextLevelCount", 1),
        lv::level(u"ppNextLevelEx", {zstack}),
    }));
    // The picture and text blocks are left empty. A sequenceCount of 12 matches 3 period frames
    // times 4 planes.
    const json raw = readRawMetadataFromLiteVariants(
        MetadataTest::block(lv::encode(lv::level(u"SQoImageAttributes", {lv::u32(u"uiSequenceCount", 12)}))),
        MetadataTest::block(experimentBlock), {}, {});
    Indexes indexes;
    const json loops = experiment(raw, attributes(raw), indexes);
    EXPECT_EQ(loops, json::parse(R"([
        {"type": "NETimeLoop", "count": 3, "nestingLevel": 0, "parameters": {"periods": [
            {"count": 2, "periodMs": 10.0}, {"count": 1, "periodMs": 30.0}]}},
        {"type": "ZStackLoop", "count": 4, "nestingLevel": 1, "parameters": {"homeIndex": 0, "stepUm": 1.0,
            "bottomToTop": true}}])"));
    EXPECT_EQ(indexes.size(), 12u);
    // The last frame is the last period step and the top plane.
    EXPECT_EQ(indexes.back(), (std::vector<unsigned int>{2, 3}));
    EXPECT_NO_THROW(loops.get<std::vector<Kiv::ImageFileModel::ExperimentLoop>>());
}

TEST(FrameAddressing, MixedRadixBothWays)
{
    // A sequence index is a mixed-radix number with the last loop fastest: 13 = 1 x 8 + 1 x 4 + 1
    // gives {1, 1, 1}.
    const std::vector<unsigned int> counts{3, 2, 4};
    ASSERT_EQ(frameCount(counts), 24u);
    const Indexes all = allLoopIndexes(counts);
    ASSERT_EQ(all.size(), 24u);
    for (std::uint32_t s = 0; s < 24; ++s) {
        std::vector<unsigned int> at;
        ASSERT_TRUE(loopIndexesOf(counts, s, at));
        EXPECT_EQ(at, all[s]);
        std::uint32_t back = 99;
        ASSERT_TRUE(sequenceIndexOf(counts, at, back));
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(all[13], (std::vector<unsigned int>{1, 1, 1}));

    std::vector<unsigned int> untouched{7};
    // Index 24 is past the 24 frames. The call fails and leaves the output vector as it was.
    EXPECT_FALSE(loopIndexesOf(counts, 24, untouched));
    EXPECT_EQ(untouched, std::vector<unsigned int>{7});
    struct Miss {
        std::vector<unsigned int> indexes;
    };
    // An index at or past its count, or a vector of the wrong length, fails without writing the
    // output.
    const Miss misses[] = {{{3, 0, 0}}, {{0, 2, 0}}, {{0, 0, 4}}, {{0, 0}}, {{0, 0, 0, 0}}, {{}}};
    for (const Miss& m : misses) {
        std::uint32_t s = 99;
        EXPECT_FALSE(sequenceIndexOf(counts, m.indexes, s));
        EXPECT_EQ(s, 99u);
    }

    // No loops: one frame with no indexes.
    std::vector<unsigned int> none;
    // With no loops, only sequence index 0 exists, and its index vector is empty.
    EXPECT_TRUE(loopIndexesOf({}, 0, none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(loopIndexesOf({}, 1, none));
    std::uint32_t s = 99;
    EXPECT_TRUE(sequenceIndexOf({}, {}, s));
    EXPECT_EQ(s, 0u);
    EXPECT_FALSE(sequenceIndexOf({}, {0}, s));
    EXPECT_EQ(allLoopIndexes({}), Indexes{{}});
}

TEST(FrameAddressing, HostileLoopTrees)
{
    // Claims of billions of frames are addressed without listing them.
    const json huge = rawWith(loopNode(1, 65536, {loopNode(4, 65535)}));
    std::vector<unsigned int> counts;
    EXPECT_EQ(shape(experiment(huge, counts)), "TimeLoop:65536@0 ZStackLoop:65535@1");
    // 65536 x 65535 = 4294901760 still fits in 32 bits. The last frame, 4294901759, is {65535,
    // 65534}.
    EXPECT_EQ(frameCount(counts), 4294901760u);
    std::vector<unsigned int> at;
    ASSERT_TRUE(loopIndexesOf(counts, 4294901759u, at));
    EXPECT_EQ(at, (std::vector<unsigned int>{65535, 65534}));
    // Listing every frame is refused with length_error above maxListedFrames, by the overload that
    // lists indexes as well.
    EXPECT_THROW(allLoopIndexes(counts), std::length_error);
    Indexes listed;
    EXPECT_THROW(experiment(huge, json::object(), listed), std::length_error);
    EXPECT_THROW(allLoopIndexes({maxListedFrames + 1}), std::length_error);
    // 2 x (maxListedFrames / 2 + 1) is more than the limit whether the limit is even or odd.
    EXPECT_THROW(allLoopIndexes({2, maxListedFrames / 2 + 1}), std::length_error);

    struct Case {
        const char* what;
        json raw;
    };
    // 65536 x 65536 = 2^32 is already too many. Both overloads must throw the same message.
    const Case overflowing[] = {
        {"product beyond 32 bits", rawWith(loopNode(1, 65536, {loopNode(4, 65536)}))},
        {"product beyond 64 bits", rawWith(loopNode(1, 2147483647, {loopNode(4, 2147483647, {loopNode(5, 2147483647)})}))},
        {"one loop beyond 32 bits",
         rawWith(json::parse(R"({"eType_u32": 8, "uLoopPars_dic": {"pPeriodValid_bar": "AQEB", "pPeriod_dic": {
            "a_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0},
            "b_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0},
            "c_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0}}}})"))},
    };
    for (const Case& c : overflowing) {
        EXPECT_THROW_MSG(experiment(c.raw, counts), std::runtime_error, tooMany);
        Indexes indexes;
        EXPECT_THROW_MSG(experiment(c.raw, json::object(), indexes), std::runtime_error, tooMany);
    }
    EXPECT_THROW_MSG(frameCount({65536, 65536}), std::runtime_error, tooMany);

    // 32-bit counts read back from the unsigned legacy field: 2^32 - 1 is
    // -1 as a signed count, and makes no loop.
    EXPECT_EQ(shapeOf(loopNode(7, 4294967295)), "none");

    // The attributes' sequenceCount reserves nothing.
    Indexes indexes;
    // A sequenceCount of 2^32 - 1 in the attributes does not size the index list. Only the 2 real
    // frames are stored.
    experiment(rawWith(loopNode(7, 2)), json::parse(R"({"sequenceCount": 4294967295})"), indexes);
    EXPECT_EQ(indexes, (Indexes{{0}, {1}}));
    EXPECT_LT(indexes.capacity(), 1000u);

    // Nesting driven by the document stops at a fixed depth.
    json deep = loopNode(7, 1);
    // 301 nested levels pass the depth limit. The 101 levels below do not, and their counts of 1
    // leave 2 frames.
    for (int i = 0; i < 300; ++i)
        deep = loopNode(7, 1, {deep});
    EXPECT_THROW_MSG(shapeOf(deep), std::runtime_error, "Metadata nested too deeply");
    json fits = loopNode(7, 2);
    for (int i = 0; i < 100; ++i)
        fits = loopNode(7, 1, {fits});
    EXPECT_EQ(frameCount([&] {
                  std::vector<unsigned int> c;
                  experiment(rawWith(fits), c);
                  return c;
              }()),
              2u);
}

} // namespace
