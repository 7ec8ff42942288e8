/*
 * Tests the functions that assemble and split the four metadata sections: Attributes, Experiment,
 * Metadata and TextInfo. composeRawMetadata joins blocks that are already parsed, the read
 * functions first parse lite-variant or XML variant bytes, and writeRawMetadataToLiteVariants
 * sends each section back to its own CQoLiteVariantR. Every read path requires attributes and
 * fails with the noAttributes message without them. The other sections are left out when their
 * block is empty or unreadable. Small JSON helpers used by the metadata code are checked at the
 * end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/CQoLiteVariantR.h"
#include "metadata/JsonMetadata.h"
#include "MetadataTestSupport.h"
#include "support/Expect.h"
#include "support/JsonErrors.h"
#include "support/LiteVariantBytes.h"

using nlohmann::json;
using namespace Kiv::JsonMetadata;
using KivLegacy::CQoLiteVariantR;
using MetadataTest::block;
using MetadataTest::xmlVariant;
namespace lv = LiteVariantBytes;

namespace {

const char* const noAttributes = "Cannot parse image attributes";

TEST(RawMetadataCompose, SectionsAreTheFirstElementsOfNonEmptyBlocks)
{
    // Each section is the value of the first element of its block: an object's key, such as
    // SQoImageAttributes_dic, is dropped and only the value is kept.
    const json a = json::parse(R"({"SQoImageAttributes_dic": {"uiWidth_u32": 5}})");
    EXPECT_EQ(composeRawMetadata(a, nullptr, json::object(), json::parse(R"({"SQoImageTextInfo_dic": {}})")),
              json::parse(R"({"Attributes_dic": {"uiWidth_u32": 5}, "TextInfo_dic": {}})"));
    const json inner = json::parse(R"({"uiWidth_u32": 5})");
    // An array block gives its first element and a scalar block is taken as it is, so [1, 2] gives
    // 1 and "t" stays "t". Null and empty objects add no key.
    EXPECT_EQ(composeRawMetadata(json::array({inner}), nullptr, nullptr, nullptr), json({{"Attributes_dic", inner}}));
    EXPECT_EQ(composeRawMetadata(a, json::parse(R"({"E_dic": {"eType_u32": 1}})"), json::array({1, 2}), json("t")),
              json::parse(R"({"Attributes_dic": {"uiWidth_u32": 5}, "Experiment_dic": {"eType_u32": 1},
                  "Metadata_dic": 1, "TextInfo_dic": "t"})"));
    // Null, an empty object and an empty array as attributes all throw, whatever the other blocks
    // hold.
    for (const json& empty : {json(), json::object(), json::array()})
        EXPECT_THROW_MSG(composeRawMetadata(empty, a, a, a), std::runtime_error, noAttributes);
}

// Four blocks as a version 3 file stores them: one top-level level each.
struct LiteBlocks {
    // Each member's lite type picks the JSON suffix the reader adds: u32, i32, dbl, str for text
    // and dic for a nested level.
    Kiv::ByteVector attributes = block(lv::encode(lv::level(u"SQoImageAttributes",
        {lv::u32(u"uiWidth", 640), lv::u32(u"uiHeight", 480), lv::i32(u"eCompression", 2)})));
    Kiv::ByteVector experiment = block(lv::encode(lv::level(u"SQoExperiment",
        {lv::u32(u"eType", 1), lv::level(u"uLoopPars", {lv::u32(u"uiCount", 3), lv::f64(u"dPeriod", 100.0)})})));
    Kiv::ByteVector metadata = block(lv::encode(lv::level(u"SQoPictureMetadata", {lv::f64(u"dCalibration", 0.25)})));
    Kiv::ByteVector textInfo = block(lv::encode(lv::level(u"SQoImageTextInfo", {lv::text(u"TextInfoItem_13", u"x10")})));
};

TEST(RawMetadataFromBlocks, LiteBlocksMakeTheFourSections)
{
    const LiteBlocks b;
    EXPECT_EQ(readRawMetadataFromLiteVariants(b.attributes, b.experiment, b.metadata, b.textInfo),
              json::parse(R"({"Attributes_dic": {"uiWidth_u32": 640, "uiHeight_u32": 480, "eCompression_i32": 2},
                  "Experiment_dic": {"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": 3, "dPeriod_dbl": 100.0}},
                  "Metadata_dic": {"dCalibration_dbl": 0.25},
                  "TextInfo_dic": {"TextInfoItem_13_str": "x10"}})"));
    // An empty TextInfo block only omits that section, while an empty attributes block throws.
    const json noText = readRawMetadataFromLiteVariants(b.attributes, b.experiment, b.metadata, {});
    EXPECT_FALSE(noText.contains("TextInfo_dic"));
    EXPECT_TRUE(noText.contains("Metadata_dic"));
    EXPECT_THROW_MSG(readRawMetadataFromLiteVariants({}, b.experiment, b.metadata, b.textInfo), std::runtime_error,
                     noAttributes);
    // An empty buffer converts to null rather than to an empty object.
    EXPECT_TRUE(jsonFromLiteVariant({}).is_null());
}

TEST(RawMetadataFromBlocks, XmlBlocksMakeTheFourSections)
{
    // The XML form names each item's type in its runtype attribute. The voidPtr item is left out
    // of the result, and the empty CQoByteArray becomes a null under the bar suffix.
    const std::string attributes = xmlVariant("<SQoImageAttributes runtype=\"CQoListVariant\">"
                                              "<uiWidth runtype=\"qo_uint32\" value=\"640\"/>"
                                              "<eCompression runtype=\"qo_int32\" value=\"-1\"/>"
                                              "<pNothing runtype=\"voidPtr\" value=\"0\"/>"
                                              "</SQoImageAttributes>");
    // The no_name child of ppNextLevelEx is keyed by its position, as i0000000000.
    const std::string experiment = xmlVariant("<SQoExperiment runtype=\"CQoListVariant\">"
                                              "<eType runtype=\"qo_uint32\" value=\"2\"/>"
                                              "<pItemValid runtype=\"CQoByteArray\" value=\"\"/>"
                                              "<ppNextLevelEx runtype=\"CQoListVariant\">"
                                              "<no_name runtype=\"CQoListVariant\"><eType runtype=\"qo_uint32\" value=\"4\"/></no_name>"
                                              "</ppNextLevelEx></SQoExperiment>");
    const std::string textInfo = xmlVariant("<SQoImageTextInfo runtype=\"CQoListVariant\">"
                                            "<TextInfoItem_0 runtype=\"CQoStringW\" value=\"id &#x0026; more\"/>"
                                            "</SQoImageTextInfo>");
    // The Metadata block that is not XML drops that section without failing the read, and the
    // character reference in TextInfo decodes to an ampersand.
    EXPECT_EQ(readRawMetadataFromVariants(block(attributes), block(experiment), block(std::string("not xml")),
                                          block(textInfo)),
              json::parse(R"({"Attributes_dic": {"uiWidth_u32": 640, "eCompression_i32": -1},
                  "Experiment_dic": {"eType_u32": 2, "pItemValid_bar": null,
                      "ppNextLevelEx_dic": {"i0000000000_dic": {"eType_u32": 4}}},
                  "TextInfo_dic": {"TextInfoItem_0_str": "id & more"}})"));
    EXPECT_EQ(jsonFromSerializedVariant(block(attributes)).begin().key(), "SQoImageAttributes_dic");
    // Empty text, non-XML, a variant element of another version and a document cut in half each
    // convert to null.
    for (const std::string& bad : {std::string(), std::string("not xml"), std::string("<variant version=\"2.0\"/>"),
                                   attributes.substr(0, attributes.size() / 2)})
        EXPECT_TRUE(jsonFromSerializedVariant(block(bad)).is_null()) << bad;
    // XML that parses but is no variant gives no attributes, so the read throws.
    EXPECT_THROW_MSG(readRawMetadataFromVariants(block(std::string("<x/>")), {}, {}, {}), std::runtime_error,
                     noAttributes);
}

TEST(RawMetadataWriteToLite, EachSectionBecomesOneRootLevel)
{
    const json raw = json::parse(R"({"Attributes_dic": {"uiWidth_u32": 5},
        "Experiment_dic": {"eType_u32": 1}, "Metadata_dic": {"dCalibration_dbl": 0.5}})");
    CQoLiteVariantR a, e, m, t;
    const lv::Bytes before = lv::encode(lv::i32(u"untouched", 1));
    // TextInfo is preloaded with other bytes to show that a section missing from the JSON leaves
    // its variant untouched.
    t.SetData(before.data(), static_cast<unsigned long>(before.size()), 0, 0);
    writeRawMetadataToLiteVariants(raw, a, e, m, t);

    // Each section is written as one root level under its structure name, with the suffixes turned
    // back into lite types.
    EXPECT_EQ(MetadataTest::bytesOf(a), lv::encode(lv::level(u"SQoImageAttributes", {lv::u32(u"uiWidth", 5)})));
    EXPECT_EQ(MetadataTest::bytesOf(e), lv::encode(lv::level(u"SQoExperiment", {lv::u32(u"eType", 1)})));
    EXPECT_EQ(MetadataTest::bytesOf(m), lv::encode(lv::level(u"SQoPictureMetadata", {lv::f64(u"dCalibration", 0.5)})));
    EXPECT_EQ(MetadataTest::bytesOf(t), before);
    // Reading the written attributes gives back the keyed level, which closes the round trip.
    EXPECT_EQ(jsonFromLiteVariant(block(MetadataTest::bytesOf(a))),
              json::parse(R"({"SQoImageAttributes_dic": {"uiWidth_u32": 5}})"));
}

TEST(RawMetadataWriteToLite, RawMetadataOfEitherFileVersionSavesAndReadsBackTheSame)
{
    // A version 2 file's empty byte array comes as null under "_bar"; it is
    // written as an empty array, which the lite form keeps without suffix.
    const json raw = json::parse(R"({"Attributes_dic": {"uiWidth_u32": 5, "pData_bar": null, "pMore_bar": "AQID"},
        "TextInfo_dic": {"TextInfoItem_1_str": "t"}})");
    CQoLiteVariantR a, e, m, t;
    // Experiment and Metadata are absent from the JSON, so their variants stay at size zero.
    writeRawMetadataToLiteVariants(raw, a, e, m, t);
    EXPECT_EQ(e.GetSize(), 0u);
    EXPECT_EQ(m.GetSize(), 0u);
    // The null under pData_bar reads back under pData_ with an empty suffix, while the base64
    // bytes under pMore_bar come back unchanged.
    const json back = readRawMetadataFromLiteVariants(block(MetadataTest::bytesOf(a)), {}, {},
                                                      block(MetadataTest::bytesOf(t)));
    EXPECT_EQ(back, json::parse(R"({"Attributes_dic": {"uiWidth_u32": 5, "pData_": null, "pMore_bar": "AQID"},
        "TextInfo_dic": {"TextInfoItem_1_str": "t"}})"));
}

TEST(RawMetadataWriteToLite, SectionsThatAreNoObjectsWriteNothing)
{
    CQoLiteVariantR a, e, m, t;
    // Section values that are a number or null are skipped, not refused.
    writeRawMetadataToLiteVariants(json::parse(R"({"Attributes_dic": 3, "Experiment_dic": null})"), a, e, m, t);
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_EQ(e.GetSize(), 0u);
    // A top level that is no object is skipped as a whole.
    writeRawMetadataToLiteVariants(json::array({1}), a, e, m, t);
    EXPECT_EQ(a.GetSize(), 0u);
    // A section that is an array is not skipped: it raises the JSON library's error with id 207.
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { writeRawMetadataToLiteVariants(json::parse(R"({"Attributes_dic": [1]})"), a, e, m, t); }),
              207);
}

TEST(ChunkNames, PrefixNameDecimalIndexAndBang)
{
    // A name is the prefix, an optional name, the index in decimal without padding, and a bang.
    // 4294967295 shows the full 32-bit range.
    EXPECT_EQ(chunkName("ImageDataSeq|", 12u), "ImageDataSeq|12!");
    EXPECT_EQ(chunkName("ImageDataSeq|", 0u), "ImageDataSeq|0!");
    EXPECT_EQ(chunkName("ImageDataSeq|", 4294967295u), "ImageDataSeq|4294967295!");
    EXPECT_EQ(chunkName("CustomDataSeq|", "Name", 0u), "CustomDataSeq|Name0!");
    EXPECT_EQ(chunkName("CustomData|", std::string("Name")), "CustomData|Name!");
    // With both parts empty, only the bang remains.
    EXPECT_EQ(chunkName("", std::string("")), "!");
}

TEST(JsonHelpers, LosslessTestAndCopies)
{
    // The match is exact and case-sensitive, a non-object gives false, and a compressionType that
    // is no string raises the type error.
    EXPECT_TRUE(isCompressionLossLess(json::parse(R"({"compressionType": "lossless"})")));
    EXPECT_FALSE(isCompressionLossLess(json::parse(R"({"compressionType": "Lossless"})")));
    EXPECT_FALSE(isCompressionLossLess(json::parse(R"({"other": 1})")));
    EXPECT_FALSE(isCompressionLossLess(json("lossless")));
    EXPECT_EQ(Qv3Test::jsonErrorId([] { isCompressionLossLess(json::parse(R"({"compressionType": 1})")); }), 302);

    const json src = json::parse(R"({"a": null, "b": 1})");
    // The first key present wins even when its value is null, so the null under a hides the 1
    // under b. Missing keys are passed over.
    EXPECT_TRUE(jgetnotnull(src, {"a", "b"}).is_null());
    EXPECT_EQ(jgetnotnull(src, {"c", "b"}), json(1));
    EXPECT_TRUE(jgetnotnull(src, {}).is_null());
    // An empty key list or a non-object source gives null.
    EXPECT_TRUE(jgetnotnull(json(5), {"b"}).is_null());

    auto always = [](const json&) { return true; };
    auto positive = [](const json& v) { return v.is_number() && v.get<double>() > 0; };
    auto same = [](const json& v) { return v; };
    auto twice = [](const json& v) { return json(v.get<double>() * 2); };

    json dst;
    // jcpy writes dst[x] only if the source key exists and the predicate accepts its value,
    // passing that value through the transform, so 1 doubles to 2.0. It returns whether it wrote.
    EXPECT_TRUE(jcpy(dst, "x", src, "b", always, twice));
    EXPECT_FALSE(jcpy(dst, "y", src, "a", positive, same));
    EXPECT_FALSE(jcpy(dst, "y", src, "missing", always, same));
    EXPECT_FALSE(jcpy(dst, "y", json(3), "b", always, same));
    // The three refused copies leave dst holding only x.
    EXPECT_EQ(dst, json::parse(R"({"x": 2.0})"));

    // Without a fill value, missing keys are skipped, so c, b, a gives [3, 1]. A non-object source
    // still replaces the array with an empty one.
    jcpyarray(dst, "list", json::parse(R"({"a": 1, "c": 3})"), {"c", "b", "a"});
    EXPECT_EQ(dst["list"], json::parse("[3, 1]"));
    jcpyarray(dst, "list", json(5), {"a"});
    EXPECT_EQ(dst["list"], json::array());

    // With a fill value every key yields an entry: missing keys and rejected values take the fill,
    // and the transform is applied to it as well. So -1 fails the predicate, takes fill 1 and
    // doubles to 2.0, while 4 doubles to 8.0.
    jcpyarray(dst, "filled", json::parse(R"({"a": 1})"), {"a", "x"}, json(0), always, same);
    EXPECT_EQ(dst["filled"], json::parse("[1, 0]"));
    jcpyarray(dst, "filled", json(5), {"a", "x"}, json(0), always, same);
    EXPECT_EQ(dst["filled"], json::parse("[0, 0]"));
    jcpyarray(dst, "filled", json::parse(R"({"a": -1, "x": 4})"), {"a", "x"}, json(1), positive, twice);
    EXPECT_EQ(dst["filled"], json::parse("[2.0, 8.0]"));
}

} // namespace
