/*
 * Runs damaged or oversized metadata through the whole chain. Raw metadata is read from encoded
 * lite-variant blocks, or has a JSON experiment tree swapped in. It is then passed through
 * attributes, textInfo, experiment and frameCount, and finally written back to lite variants. Each
 * case states the expected loop summary or error text, and whether writing back produced attribute
 * data. Writing back is tried even when reading the experiment failed, so one failure does not
 * hide the other outcome.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "legacy/CQoLiteVariantR.h"
#include "metadata/JsonMetadata.h"
#include "MetadataTestSupport.h"
#include "support/LiteVariantBytes.h"

using nlohmann::json;
using namespace Kiv::JsonMetadata;
namespace lv = LiteVariantBytes;

namespace {

// The attribute block shared by every case uses the largest 32-bit sequence count, which
// documentsOf expects to come through unchanged.
const lv::Node attributesBlock = lv::level(u"SQoImageAttributes", {lv::u32(u"uiWidth", 8), lv::u32(u"uiHeight", 8),
                                                                    lv::u32(u"uiSequenceCount", 4294967295u)});

// Encodes the shared attribute block and the given experiment root, then reads both back as raw
// metadata; the two remaining sources are passed empty.
json fromLite(const lv::Node& experimentRoot)
{
    return readRawMetadataFromLiteVariants(MetadataTest::block(lv::encode(attributesBlock)),
                                           MetadataTest::block(lv::encode(experimentRoot)), {}, {});
}

// Reads an empty experiment through the lite path and then replaces Experiment_dic. This lets JSON
// shapes that the lite encoding cannot produce reach the later steps.
json fromJson(const json& tree)
{
    json raw = fromLite(lv::level(u"SQoExperiment", {}));
    raw["Experiment_dic"] = tree;
    return raw;
}

// A lite loop level with its type and count, followed by any extra nodes in the given order.
lv::Node loopLevel(const std::u16string& name, std::uint32_t type, std::uint32_t count, std::vector<lv::Node> more = {})
{
    std::vector<lv::Node> items{lv::u32(u"eType", type), lv::level(u"uLoopPars", {lv::u32(u"uiCount", count)})};
    for (auto& m : more)
        items.push_back(std::move(m));
    return lv::level(name, std::move(items));
}

// A raw-form JSON loop node; a nested loop becomes the single child i0000000000_dic of
// ppNextLevelEx_dic.
json loopJson(int type, long long count, const json& nested = nullptr)
{
    json n = {{"eType_u32", type}, {"uLoopPars_dic", {{"uiCount_u32", count}}}};
    if (!nested.is_null())
        n["ppNextLevelEx_dic"] = {{"i0000000000_dic", nested}};
    return n;
}

// What every document of one file gives: the loops (or the error text of
// the experiment), and whether its raw metadata can be saved again.
struct Outcome {
    std::string loops;
    bool saved = false;
};

// The attribute and textInfo checks sit outside the try blocks, so they must hold for every case.
// An experiment failure is kept as its message text. Writing back counts as saved only when the
// attribute variant is non-empty, and any exception leaves saved false.
Outcome documentsOf(const json& raw)
{
    Outcome o;
    EXPECT_EQ(attributes(raw)["sequenceCount"], 4294967295u);
    EXPECT_TRUE(textInfo(raw).is_null());
    try {
        std::vector<unsigned int> counts;
        // experiment fills counts, which frameCount then multiplies; a null loop list is reported
        // as 0 loops.
        const json loops = experiment(raw, counts);
        o.loops = std::to_string(loops.is_null() ? 0 : loops.size()) + " loops, " +
                  std::to_string(frameCount(counts)) + " frames";
    } catch (const std::exception& e) {
        o.loops = e.what();
    }
    try {
        KivLegacy::CQoLiteVariantR a, e, m, t;
        writeRawMetadataToLiteVariants(raw, a, e, m, t);
        o.saved = a.GetSize() > 0;
    } catch (const std::exception&) {
    }
    return o;
}

TEST(HostileMetadata, EveryDocumentOfADamagedOrBoastfulFileFailsCleanly)
{
    struct Case {
        const char* what;
        std::function<json()> raw;
        const char* loops;
        bool saved;
    };
    const Case cases[] = {
        {"levels named like a path",
         [] {
             return fromLite(loopLevel(u"SQoExperiment", 7, 2,
                                       {lv::level(u"\\x", {lv::level(u"\\x", {lv::i32(u"\\", 1)})})}));
         },
         "1 loops, 2 frames", true},
        {"lite nesting beyond the reader's limit",
         [] {
             // Wraps the innermost level 150 times from the inside out; only the outermost level
             // is named SQoExperiment.
             lv::Node n = loopLevel(u"i0000000000", 7, 1);
             for (int i = 0; i < 150; ++i)
                 n = loopLevel(i == 149 ? u"SQoExperiment" : u"i0000000000", 7, 1, {lv::level(u"ppNextLevelEx", {n})});
             return fromLite(n);
         },
         // The reader leaves the level it cannot enter as a null member,
         // which the loop walk refuses as a node.
         "[json.exception.type_error.306] cannot use value() with null", true},
        {"JSON nesting 300 deep",
         [] {
             json n = loopJson(7, 1);
             for (int i = 0; i < 300; ++i)
                 n = loopJson(7, 1, n);
             return fromJson(n);
         },
         "Metadata nested too deeply", false},
        {"declared nested count 2^31 - 1",
         [] {
             // The declared nested count of 2^31 - 1 is ignored. The result is the two real loops
             // and 2*3 = 6 frames.
             json n = loopJson(1, 2, loopJson(4, 3));
             n["uiNextLevelCount_u32"] = 2147483647;
             return fromJson(n);
         },
         "2 loops, 6 frames", true},
        {"loop counts whose product overflows",
         [] { return fromJson(loopJson(1, 2147483647, loopJson(4, 2147483647, loopJson(5, 2147483647)))); },
         "Experiment describes too many frames", true},
        {"negative counts", [] { return fromJson(loopJson(1, -5, loopJson(4, 3))); }, "0 loops, 1 frames", true},
        {"null validity bytes",
         [] {
             json n = json::parse(R"({"eType_u32": 2, "pItemValid_bar": null,
                 "uLoopPars_dic": {"dPosX_dic": {"a_dbl": 1.0, "b_dbl": 2.0}}})");
             return fromJson(n);
         },
         "1 loops, 2 frames", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = documentsOf(c.raw());
        EXPECT_EQ(o.loops, c.loops);
        EXPECT_EQ(o.saved, c.saved);
    }
}

} // namespace
