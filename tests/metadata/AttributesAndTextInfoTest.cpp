#include <gtest/gtest.h>

#include <string>

#include "io/ImageFileAttributes.h"
#include "io/ImageFileFrameMetadata.h"
#include "metadata/JsonMetadata.h"
#include "MetadataTestSupport.h"
#include "support/Expect.h"
#include "support/JsonErrors.h"
#include "support/LiteVariantBytes.h"

using nlohmann::json;
using namespace Kiv::JsonMetadata;
namespace lv = LiteVariantBytes;

namespace {

json attributesOf(const char* section)
{
    return attributes(json{{"Attributes_dic", json::parse(section)}});
}

TEST(AttributesDocument, LegacyMembersToDocumentKeys)
{
    struct Case {
        const char* what;
        const char* section;
        const char* expected;
    };
    const Case cases[] = {
        {"unsigned bits win over signed", R"({"uiBpcInMemory_i32": 8, "uiBpcInMemory_u32": 16, "eCompression_i32": 2})",
         R"({"bitsPerComponentInMemory": 16, "pixelDataType": "unsigned"})"},
        {"unsigned 0 keeps the signed", R"({"uiBpcInMemory_i32": 8, "uiBpcInMemory_u32": 0, "eCompression_i32": 2})",
         R"({"bitsPerComponentInMemory": 8, "pixelDataType": "unsigned"})"},
        {"signed below 1 is not written", R"({"uiBpcInMemory_i32": -1, "uiBpcSignificant_i32": 0, "eCompression_i32": 2})",
         R"({"pixelDataType": "unsigned"})"},
        {"32 significant bits are float", R"({"uiBpcSignificant_u32": 32, "uiBpcInMemory_u32": 16, "eCompression_i32": 2})",
         R"({"bitsPerComponentSignificant": 32, "bitsPerComponentInMemory": 16, "pixelDataType": "float"})"},
        {"32 bits in memory are not", R"({"uiBpcSignificant_i32": 16, "uiBpcInMemory_u32": 32, "eCompression_i32": 2})",
         R"({"bitsPerComponentSignificant": 16, "bitsPerComponentInMemory": 32, "pixelDataType": "unsigned"})"},
        {"sizes and count", R"({"uiWidth_u32": 512, "uiWidthBytes_u32": 1024, "uiHeight_u32": 256, "uiComp_u32": 1,
            "uiSequenceCount_u32": 7, "eCompression_i32": 2})",
         R"({"widthPx": 512, "widthBytes": 1024, "heightPx": 256, "componentCount": 1, "sequenceCount": 7,
            "pixelDataType": "unsigned"})"},
        {"zero counts are left out", R"({"uiWidth_u32": 0, "uiHeight_u32": 0, "uiComp_u32": 0, "uiSequenceCount_u32": 0,
            "eCompression_i32": 2})",
         R"({"pixelDataType": "unsigned"})"},
        {"tile as large as the image", R"({"uiWidth_u32": 1024, "uiHeight_u32": 1024, "uiTileWidth_u32": 1024,
            "uiTileHeight_u32": 1024, "eCompression_i32": 2})",
         R"({"widthPx": 1024, "heightPx": 1024, "pixelDataType": "unsigned"})"},
        {"tile rows only", R"({"uiWidth_u32": 1024, "uiHeight_u32": 1024, "uiTileWidth_u32": 0,
            "uiTileHeight_u32": 256, "eCompression_i32": 2})",
         R"({"widthPx": 1024, "heightPx": 1024, "tileWidthPx": 0, "tileHeightPx": 256, "pixelDataType": "unsigned"})"},
        {"tile without width", R"({"uiTileWidth_u32": 64, "eCompression_i32": 2})",
         R"({"tileWidthPx": 64, "tileHeightPx": 0, "pixelDataType": "unsigned"})"},
        {"no code is lossless", R"({"dCompressionParam_dbl": 0.0})",
         R"({"compressionType": "lossless", "compressionLevel": 0.0, "pixelDataType": "unsigned"})"},
        {"code 1 is lossy", R"({"eCompression_i32": 1, "dCompressionParam_dbl": 75.0})",
         R"({"compressionType": "lossy", "compressionLevel": 75.0, "pixelDataType": "unsigned"})"},
        {"code 2 is uncompressed", R"({"eCompression_i32": 2, "dCompressionParam_dbl": 3.0})",
         R"({"pixelDataType": "unsigned"})"},
        {"negative code", R"({"eCompression_i32": -1, "dCompressionParam_dbl": 3.0})", R"({"pixelDataType": "unsigned"})"},
        {"lossless without level", R"({"eCompression_i32": 0})",
         R"({"compressionType": "lossless", "pixelDataType": "unsigned"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attributesOf(c.section), json::parse(c.expected)) << c.what;
}

TEST(AttributesDocument, NumbersKeepTheirKindAndReadIntoTheDataModel)
{
    json section = json::parse(R"({"uiWidth_u32": 512, "uiHeight_u32": 256, "uiComp_u32": 3,
        "uiSequenceCount_u32": 10, "uiTileWidth_u32": 128, "uiTileHeight_u32": 64, "dCompressionParam_dbl": 1.0})");
    // Signed members as the converters give them (the parser reads 16 as unsigned).
    section["uiBpcInMemory_i32"] = 16;
    section["uiBpcSignificant_i32"] = 12;
    section["eCompression_i32"] = 0;
    const json doc = attributes(json{{"Attributes_dic", section}});
    EXPECT_EQ(doc.dump(), R"({"bitsPerComponentInMemory":16,"bitsPerComponentSignificant":12,"componentCount":3,)"
                          R"("compressionLevel":1.0,"compressionType":"lossless","heightPx":256,)"
                          R"("pixelDataType":"unsigned","sequenceCount":10,"tileHeightPx":64,"tileWidthPx":128,)"
                          R"("widthPx":512})");
    EXPECT_TRUE(doc["widthPx"].is_number_unsigned());
    EXPECT_TRUE(doc["bitsPerComponentInMemory"].is_number_integer() && !doc["bitsPerComponentInMemory"].is_number_unsigned());

    const auto typed = doc.get<Kiv::ImageFileModel::Attributes>();
    EXPECT_EQ(typed.widthPx, 512);
    EXPECT_EQ(typed.heightPx, 256);
    EXPECT_EQ(typed.bitsPerComponentSignificant, 12);
    EXPECT_EQ(typed.tileWidthPx, 128);
    EXPECT_EQ(typed.compressionType, 1);
    EXPECT_EQ(typed.compressionLevel, 1.0);
    EXPECT_EQ(typed.sequenceCount, 10);
}

TEST(AttributesDocument, FromHandBuiltLiteBlock)
{
    const json raw = readRawMetadataFromLiteVariants(
        MetadataTest::block(lv::encode(lv::level(u"SQoImageAttributes",
            {lv::u32(u"uiWidth", 640), lv::u32(u"uiHeight", 480), lv::u32(u"uiComp", 1), lv::i32(u"uiBpcInMemory", 16),
             lv::i32(u"uiBpcSignificant", 16), lv::u32(u"uiSequenceCount", 4), lv::i32(u"eCompression", 2),
             lv::f64(u"dCompressionParam", 0.0)}))),
        {}, {}, {});
    const json doc = attributes(raw);
    EXPECT_EQ(doc, json::parse(R"({"widthPx": 640, "heightPx": 480, "componentCount": 1,
        "bitsPerComponentInMemory": 16, "bitsPerComponentSignificant": 16, "sequenceCount": 4,
        "pixelDataType": "unsigned"})"));
    EXPECT_NO_THROW(doc.get<Kiv::ImageFileModel::Attributes>());
}

TEST(AttributesDocument, Errors)
{
    for (const json& raw : {json(), json::array(), json::parse(R"({"TextInfo_dic": {}})")})
        EXPECT_THROW_MSG(attributes(raw), std::runtime_error, "Cannot parse image attributes");
    struct Case {
        const char* section;
        int error;
    };
    const Case cases[] = {
        {R"(5)", 306},                                  // a lookup on a number
        {R"({"uiWidth_u32": "640"})", 302},             // text where a count belongs
        {R"({"eCompression_i32": null})", 302},
        {R"({"uiTileWidth_u32": [1]})", 302},
        {R"({"uiWidth_u32": 1e300})", 406},             // does not fit 32 bits
        {R"({"eCompression_i32": 1e300})", 406},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Qv3Test::jsonErrorId([&] { attributesOf(c.section); }), c.error) << c.section;
}

json textOf(const json& section)
{
    return textInfo(json{{"Attributes_dic", json::object()}, {"TextInfo_dic", section}});
}

TEST(TextInfoDocument, NonEmptyItemsUnderTheirNames)
{
    const char* const keys[] = {"imageId", "type",  "group", "sampleId", "author", "description", "capturing", "sampling",
                                "location", "date", "conclusion", "info1", "info2", "optics", "appVersion"};
    json all = json::object();
    for (int i = 0; i < 15; ++i)
        all["TextInfoItem_" + std::to_string(i) + "_str"] = std::string("text ") + keys[i];
    const json doc = textOf(all);
    ASSERT_EQ(doc.size(), 15u);
    for (const char* key : keys)
        EXPECT_EQ(doc[key], std::string("text ") + key) << key;
    const auto typed = doc.get<Kiv::ImageFileModel::TextInfo>();
    EXPECT_EQ(typed.optics, "text optics");
    EXPECT_EQ(typed.appVersion, "text appVersion");

    struct Case {
        const char* section;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"TextInfoItem_13_str": "Plan Apo 60x"})", R"({"optics": "Plan Apo 60x"})"},
        {R"({"TextInfoItem_0_str": "id"})", R"({"imageId": "id"})"},
        {R"({"TextInfoItem_1_str": "  "})", R"({"type": "  "})"},
        {R"({"TextInfoItem_0_str": "", "TextInfoItem_14_str": ""})", "null"},
        {R"({"TextInfoItem_01_str": "x", "TextInfoItem_15_str": "y", "TextInfoItem_2": "z"})", "null"},
        {R"({})", "null"},
        {R"(7)", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(textOf(json::parse(c.section)), json::parse(c.expected)) << c.section;
    EXPECT_TRUE(textInfo(json::parse(R"({"Attributes_dic": {}})")).is_null());
    EXPECT_TRUE(textInfo(json("text")).is_null());
    EXPECT_EQ(Qv3Test::jsonErrorId([] { textOf(json::parse(R"({"TextInfoItem_3_str": 3})")); }), 302);
}

} // namespace
