/*
 * Covers the raw JSON form of legacy variants in both directions. CQoVariant trees and
 * CQoLiteVariantR buffers become objects whose keys are item names joined to a type suffix, and
 * makeCQoVariantFromJson and makeCQoLiteVariantWFromJson turn such objects back. Lite buffers are
 * built by hand with LiteVariantBytes so expected layouts are exact, and writtenLite runs a writer
 * through a reader to get comparable bytes. The cases fix which item types each form keeps or
 * drops, how unnamed items are keyed, what damaged or deeply nested input does, and which errors
 * wrong value kinds raise.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"
#include "legacy/CQoVariantData.h"
#include "metadata/JsonMetadata.h"
#include "MetadataTestSupport.h"
#include "support/Expect.h"
#include "support/JsonErrors.h"
#include "support/LiteVariantBytes.h"

using nlohmann::json;
using namespace Kiv::JsonMetadata;
using KivLegacy::CQoLiteVariantR;
using KivLegacy::CQoLiteVariantW;
using KivLegacy::CQoStringW;
using KivLegacy::CQoVariant;
namespace lv = LiteVariantBytes;

namespace {

// Converts hand-built bytes through the same entry the file readers use.
json liteJson(const lv::Bytes& bytes)
{
    return jsonFromLiteVariant(MetadataTest::block(bytes));
}

// The encoding a writer produces for raw, as fixture bytes.
lv::Bytes writtenLite(const json& raw)
{
    CQoLiteVariantW writer;
    makeCQoLiteVariantWFromJson(writer, raw);
    CQoLiteVariantR reader;
    // Finalize hands the written buffer to a reader, whose bytes are then copied out for
    // comparison.
    writer.Finalize(reader, 0);
    return MetadataTest::bytesOf(reader);
}

TEST(RawMetadataKeys, ItemNamesIndexKeysAndSplitting)
{
    // Item names join name and suffix with one underscore, even when the name is empty.
    EXPECT_EQ(makeJsonItemName("uiWidth", "u32"), "uiWidth_u32");
    EXPECT_EQ(makeJsonItemName("", "dic"), "_dic");
    // Index keys are i followed by ten zero-padded digits, enough for the largest 32-bit signed
    // index.
    EXPECT_EQ(makeJsonArrayNameFromIndex(0), "i0000000000");
    EXPECT_EQ(makeJsonArrayNameFromIndex(12), "i0000000012");
    EXPECT_EQ(makeJsonArrayNameFromIndex(2147483647), "i2147483647");

    struct Case {
        std::string key, name, suffix;
    };
    // Splitting cuts at the last underscore: a__b gives a_ and b, and name_ gives an empty suffix.
    // A key with no underscore serves as both name and suffix.
    const Case cases[] = {
        {"m_ePlacement_u32", "m_ePlacement", "u32"},
        {"dbl", "dbl", "dbl"},
        {"count", "count", "count"},
        {"_dic", "", "dic"},
        {"name_", "name", ""},
        {"a__b", "a_", "b"},
    };
    for (const Case& c : cases) {
        // The suffix is preset so each case shows that the call overwrites it.
        std::string suffix = "stale";
        EXPECT_EQ(makeVariantItemName(c.key, suffix), c.name) << c.key;
        EXPECT_EQ(suffix, c.suffix) << c.key;
    }
}

TEST(RawMetadataBase64, StandardAlphabetWithPaddingBothWays)
{
    struct Case {
        std::string bytes, text;
    };
    // The last case produces + and /, showing the standard alphabet, and the shorter inputs show =
    // padding.
    const Case cases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeBase64(c.bytes.data(), c.bytes.size()), json(c.text)) << c.text;
        const Kiv::ByteVector decoded = decodeBase64(json(c.text));
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes) << c.text;
    }
    // A null pointer or zero length encodes to JSON null. Decoding an empty string gives no bytes,
    // and decoding a non-string, null included, raises the type error.
    EXPECT_TRUE(encodeBase64(nullptr, 3).is_null());
    EXPECT_TRUE(encodeBase64("x", 0).is_null());
    EXPECT_TRUE(decodeBase64(json("")).empty());
    EXPECT_EQ(Qv3Test::jsonErrorId([] { decodeBase64(json(5)); }), 302);
    EXPECT_EQ(Qv3Test::jsonErrorId([] { decodeBase64(json(nullptr)); }), 302);
}

TEST(RawMetadataFromVariant, StructMembersKeepTypesAndUnnamedOnesTakeTheirIndex)
{
    CQoVariant pars;
    pars.SetName(CQoStringW(L"uLoopPars"));
    // Members are appended in order. The unnamed one and the one named no_name are keyed by their
    // positions, 1 and 2, while bUseZ keeps its name.
    pars.Append(CQoVariant(true, CQoStringW(L"bUseZ")));
    pars.Append(CQoVariant(2.5));
    pars.Append(CQoVariant(7, CQoStringW(L"no_name")));
    json out;
    makeJsonFromCQoVariant(out, pars);
    EXPECT_EQ(out, json::parse(R"({"uLoopPars_dic": {"bUseZ_bol": true, "i0000000001_dbl": 2.5, "i0000000002_i32": 7}})"));
}

TEST(RawMetadataFromVariant, EveryValueTypeKeepsItsSuffixAndNumberKind)
{
    const unsigned char bytes[] = {1, 2, 3};
    CQoVariant root;
    root.SetName(CQoStringW(L"root"));
    root.Append(CQoVariant(-7, CQoStringW(L"i")));
    root.Append(CQoVariant(4294967295u, CQoStringW(L"u")));
    root.Append(CQoVariant(-5000000000ll, CQoStringW(L"l")));
    root.Append(CQoVariant(18446744073709551615ull, CQoStringW(L"ul")));
    root.Append(CQoVariant(1.0, CQoStringW(L"d")));
    root.Append(CQoVariant(false, CQoStringW(L"b")));
    root.Append(CQoVariant(CQoStringW(L"caf\u00e9"), CQoStringW(L"s")));
    root.Append(CQoVariant(KivLegacy::CQoByteArray(bytes, 3, 1024), CQoStringW(L"bytes")));
    // An empty byte array becomes null under the bar suffix.
    root.Append(CQoVariant(KivLegacy::CQoByteArray(nullptr, 0, 1024), CQoStringW(L"none")));
    // A raw pointer member has no JSON form and is dropped.
    root.Append(CQoVariant(const_cast<void*>(static_cast<const void*>(bytes)), CQoStringW(L"pointer")));
    // A level holding only an empty variant and a null pointer produces no key at all, so
    // onlyNulls is absent from the expected result.
    CQoVariant onlyNulls;
    onlyNulls.SetName(CQoStringW(L"onlyNulls"));
    onlyNulls.Append(CQoVariant());
    onlyNulls.Append(CQoVariant(static_cast<void*>(nullptr), CQoStringW(L"p")));
    root.Append(onlyNulls);

    json out;
    makeJsonFromCQoVariant(out, root);
    const json expected = json::parse(R"({"root_dic": {"i_i32": -7, "u_u32": 4294967295, "l_i64": -5000000000,
        "ul_u64": 18446744073709551615, "d_dbl": 1.0, "b_bol": false, "s_str": "café", "bytes_bar": "AQID",
        "none_bar": null}})");
    // Integer kinds stay distinct: the unsigned 32-bit value is stored unsigned and the signed one
    // signed, and the double prints as 1.0 rather than 1.
    EXPECT_EQ(out, expected);
    const json& r = out["root_dic"];
    EXPECT_TRUE(r["u_u32"].is_number_unsigned());
    EXPECT_TRUE(r["i_i32"].is_number_integer() && !r["i_i32"].is_number_unsigned());
    EXPECT_TRUE(r["d_dbl"].is_number_float());
    EXPECT_EQ(r["d_dbl"].dump(), "1.0");
}

TEST(RawMetadataFromVariant, TopVariantKeepsItsOwnNameAndAddsNothingWithoutValue)
{
    json out = json::object();
    // A variant without a value adds nothing to the target object.
    makeJsonFromCQoVariant(out, CQoVariant());
    EXPECT_EQ(out, json::object());
    // "no_name" stands for an index only among members.
    makeJsonFromCQoVariant(out, CQoVariant(5, CQoStringW(L"no_name")));
    // At the top, no_name stays a plain name, and a null pointer is written as p_ with null rather
    // than being dropped as it is among members.
    makeJsonFromCQoVariant(out, CQoVariant(static_cast<void*>(nullptr), CQoStringW(L"p")));
    EXPECT_EQ(out, json::parse(R"({"no_name_i32": 5, "p_": null})"));
}

// Builds one level holding every lite item type, shared by several tests below.
lv::Node allTypesLevel()
{
    return lv::level(u"root", {
        lv::boolean(u"b", true),
        lv::i32(u"i", -7),
        lv::u32(u"u", 4294967295u),
        lv::i64(u"l", -5000000000ll),
        lv::u64(u"ul", 18446744073709551615ull),
        lv::f64(u"d", 0.5),
        lv::text(u"s", u"caf\u00e9"),
        lv::block(u"bytes", {1, 2, 3}),
        lv::block(u"none", {}),
        lv::pointer(u"p", 0x1234),
        lv::level(u"empty", {}),
        lv::level(u"ptrs", {lv::pointer(u"a", 1), lv::pointer(u"b", 2)}),
        lv::level(u"list", {lv::i32(u"", 10), lv::i32(u"", 11), lv::i32(u"", 12)}),
        lv::i32(u"no_name", 3),
    });
}

// In the lite form an empty block, a pointer and an empty level all become null under an empty
// suffix, and a level of pointers stays a dic of such nulls. Unnamed items take index keys, while
// a member named no_name keeps that name.
const char* const allTypesJson = R"({"root_dic": {"b_bol": true, "i_i32": -7, "u_u32": 4294967295,
    "l_i64": -5000000000, "ul_u64": 18446744073709551615, "d_dbl": 0.5, "s_str": "café",
    "bytes_bar": "AQID", "none_": null, "p_": null, "empty_": null,
    "ptrs_dic": {"a_": null, "b_": null},
    "list_dic": {"i0000000000_i32": 10, "i0000000001_i32": 11, "i0000000002_i32": 12},
    "no_name_i32": 3}})";

TEST(RawMetadataFromLite, HandBuiltLevelOfEveryItemType)
{
    const json expected = json::parse(allTypesJson);
    const json out = liteJson(lv::encode(allTypesLevel()));
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(out["root_dic"]["u_u32"].is_number_unsigned());
    EXPECT_TRUE(out["root_dic"]["l_i64"].is_number_integer() && !out["root_dic"]["l_i64"].is_number_unsigned());
    // The compressed form reads alike.
    EXPECT_EQ(liteJson(lv::compressed(lv::encode(allTypesLevel()))), expected);
}

TEST(RawMetadataFromLite, TopLevelNamesAndForms)
{
    struct Case {
        const char* what;
        lv::Bytes bytes;
        const char* expected;
    };
    // An unnamed root keeps an empty name before its suffix, and the older Lv31 level form reads
    // as a null item. Backslash names are kept literally, an empty buffer gives null, and only the
    // first of two roots is converted.
    const Case cases[] = {
        {"unnamed level", lv::encode(lv::level(u"", {lv::i32(u"x", 1)})), R"({"_dic": {"x_i32": 1}})"},
        {"unnamed scalar", lv::encode(lv::f64(u"", 1.5)), R"({"_dbl": 1.5})"},
        {"older level form", lv::encode(lv::level(u"old", {lv::i32(u"x", 1)}), lv::Form::Lv31), R"({"old_": null})"},
        {"name that looks like a path", lv::encode(lv::level(u"\\x", {lv::level(u"\\x", {lv::i32(u"y", 2)})})),
         R"({"\\x_dic": {"\\x_dic": {"y_i32": 2}}})"},
        {"empty buffer", {}, "null"},
        {"only the first of two top-level items",
         lv::encode(std::vector<lv::Node>{lv::level(u"a", {lv::i32(u"x", 1)}), lv::level(u"b", {lv::i32(u"y", 2)})}),
         R"({"a_dic": {"x_i32": 1}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(liteJson(c.bytes), json::parse(c.expected)) << c.what;
}

TEST(RawMetadataFromLite, ConvertsTheItemUnderTheCursorAndLeavesTheReaderAsItWas)
{
    const lv::Bytes bytes = lv::encode(std::vector<lv::Node>{lv::i32(u"first", 1), lv::level(u"second", {lv::u32(u"z", 2)})});
    CQoLiteVariantR reader;
    reader.SetData(bytes.data(), static_cast<unsigned long>(bytes.size()), 0, 0);
    // Moves the cursor to the second root, so only that item should be converted.
    reader.FirstValue();
    reader.NextValue();
    const unsigned long at = reader.GetCurrentOffset();
    json out;
    makeJsonFromCQoLiteVariantR(out, reader);
    EXPECT_EQ(out, json::parse(R"({"second_dic": {"z_u32": 2}})"));
    // Offset, current type and buffer are compared with their values from before the call, so the
    // conversion must restore the reader's position.
    EXPECT_EQ(reader.GetCurrentOffset(), at);
    EXPECT_EQ(reader.GetCurrentType(), 11);
    EXPECT_EQ(MetadataTest::bytesOf(reader), bytes);
}

TEST(RawMetadataFromLite, DamagedBuffersGiveWhatTheReaderFindsWithoutFailing)
{
    // These loops only require that nothing crashes or throws unexpectedly; the content read from
    // damaged bytes is not checked.
    const lv::Bytes good = lv::encode(allTypesLevel());
    // Every truncation and every single-byte corruption of the header and
    // the level tables.
    for (std::size_t n = 0; n < good.size(); ++n) {
        lv::Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NO_THROW(liteJson(cut)) << n;
    }
    for (std::size_t at = 0; at < good.size(); ++at)
        for (std::uint8_t value : {0x00, 0x0b, 0x7f, 0xff}) {
            lv::Bytes bad = good;
            bad[at] = value;
            try {
                liteJson(bad);
            } catch (const std::range_error&) {
                // A corrupted name or text that is no valid UTF-16.
            }
        }
}

TEST(RawMetadataFromLite, NestingBeyondTheReadersLimitStopsThere)
{
    // Three hundred nested levels are more than the reader follows.
    lv::Node node = lv::i32(u"leaf", 1);
    for (int i = 0; i < 300; ++i)
        node = lv::level(u"n", {node});
    const json out = liteJson(lv::encode(node));
    int depth = 0;
    const json* at = &out;
    while (at->is_object() && at->contains("n_dic")) {
        at = &(*at)["n_dic"];
        ++depth;
    }
    // The walk ends between 200 and 300 levels down, where the level the reader did not enter
    // reads as n_ with null.
    EXPECT_GT(depth, 200);
    EXPECT_LT(depth, 300);
    EXPECT_EQ(*at, json::parse(R"({"n_": null})"));
}

TEST(RawMetadataToVariant, SuffixesChooseTheLegacyType)
{
    // Besides each known suffix, the keys include ones with no usable suffix: count has no
    // underscore, x_ has an empty suffix, y_dic holds no object and w_word has an unknown suffix.
    const json raw = json::parse(R"({"b_bol": true, "i_i32": -2, "u_u32": 7, "l_i64": 5000000000,
        "ul_u64": 18446744073709551615, "d_dbl": 2, "s_str": "é", "bytes_bar": "AQID", "none_bar": null,
        "m_ePlacement_u32": 3, "dbl": 1.5, "count": 4, "x_": 1, "y_dic": 2, "w_word": 3,
        "inner_dic": {"i0000000000_i32": 1}})");
    CQoVariant out;
    makeCQoVariantFromJson(out, raw);

    using namespace KivLegacy;
    struct Case {
        const wchar_t* name;
        const CQoVariantRunType& type;
    };
    // m_ePlacement takes its type from the part after the last underscore, and dbl, which has no
    // underscore, from the whole key.
    const Case cases[] = {
        {L"b", CQoVariantDataBool::GetClassRunType()},        {L"i", CQoVariantDataQo_int32::GetClassRunType()},
        {L"u", CQoVariantDataQo_uint32::GetClassRunType()},   {L"l", CQoVariantDataQo_int64::GetClassRunType()},
        {L"ul", CQoVariantDataQo_uint64::GetClassRunType()},  {L"d", CQoVariantDataDouble::GetClassRunType()},
        {L"s", CQoVariantDataCQoStringW::GetClassRunType()},  {L"bytes", CQoVariantDataCQoByteArray::GetClassRunType()},
        {L"none", CQoVariantDataCQoByteArray::GetClassRunType()},
        {L"m_ePlacement", CQoVariantDataQo_uint32::GetClassRunType()},
        {L"dbl", CQoVariantDataDouble::GetClassRunType()},
    };
    for (const Case& c : cases) {
        const CQoVariant* member = out.SearchFixedOneLevel(c.name);
        ASSERT_NE(member, nullptr) << CQoStringW(c.name).GetUtf8();
        EXPECT_TRUE(member->GetRunType() == c.type) << CQoStringW(c.name).GetUtf8();
    }
    EXPECT_EQ(out.GetCount(), 12); // the eleven above and "inner"; "count", "x", "y", "w" are not carried
    EXPECT_EQ(out[L"i"].GetQo_int32(), -2);
    EXPECT_EQ(out[L"ul"].GetQo_uint64(), 18446744073709551615ull);
    // The JSON integer 2 under d_dbl is stored as the double 2.0.
    EXPECT_EQ(out[L"d"].GetDouble(), 2.0);
    EXPECT_EQ(out[L"s"].GetCQoStringW().GetUtf8(), "é");
    EXPECT_EQ(out[L"bytes"].GetCQoByteArray().GetSize(), 3u);
    // The null under none_bar becomes an empty byte array.
    EXPECT_EQ(out[L"none"].GetCQoByteArray().GetSize(), 0u);
    EXPECT_EQ(out[L"inner"].GetCount(), 1);
    // Members of a dic keep their index key as the variant name.
    EXPECT_EQ(out[L"inner"][0].GetName().GetUtf8(), "i0000000000");
    EXPECT_EQ(out[L"inner"][0].GetQo_int32(), 1);
}

TEST(RawMetadataToVariant, RoundTripThroughTheTreeKeepsTheRawForm)
{
    const json raw = json::parse(R"({"SQoExperiment_dic": {"eType_u32": 2, "uLoopPars_dic": {"bUseZ_bol": true,
        "dPosX_dic": {"i0000000000_dbl": 1.5, "i0000000001_dbl": -2.0}}, "pItemValid_bar": "AQE=",
        "wsName_str": "a b"}})");
    CQoVariant tree;
    // The JSON root becomes a member of the tree, so tree[0], not tree itself, converts back to
    // raw.
    makeCQoVariantFromJson(tree, raw);
    ASSERT_EQ(tree.GetCount(), 1);
    json back;
    makeJsonFromCQoVariant(back, tree[0]);
    EXPECT_EQ(back, raw);
}

// Writers take a JSON object; the value under each key must suit its suffix.
TEST(RawMetadataWriteBack, WrongKindsRaiseTheJsonLibrarysErrors)
{
    struct Case {
        const char* raw;
        int error;
    };
    // A value of the wrong JSON kind raises the library's type error. A non-object where a level
    // belongs gives id 207, and a number outside the suffix's range, 1e20 for i32 or -1 for u64,
    // gives id 406. Both writers must report the same id.
    const Case cases[] = {
        {R"({"uiCount_u32": "7"})", 302},
        {R"({"uiCount_u32": null})", 302},
        {R"({"name_str": 5})", 302},
        {R"({"flag_bol": 1})", 302},
        {R"({"data_bar": 5})", 302},
        {R"({"pPeriod_dic": [1, 2]})", 207},
        {R"([1, 2])", 207},
        {R"(5)", 207},
        {R"({"i_i32": 1e20})", 406},
        {R"({"u_u64": -1})", 406},
    };
    for (const Case& c : cases) {
        const json raw = json::parse(c.raw);
        EXPECT_EQ(Qv3Test::jsonErrorId([&] {
            CQoVariant out;
            makeCQoVariantFromJson(out, raw);
        }),
                  c.error)
            << "variant " << c.raw;
        EXPECT_EQ(Qv3Test::jsonErrorId([&] {
            CQoLiteVariantW writer;
            makeCQoLiteVariantWFromJson(writer, raw);
        }),
                  c.error)
            << "lite " << c.raw;
    }
    // Text that is not valid UTF-8 fails in the lite writer with std::range_error.
    const json badText = {{"s_str", "\xff"}};
    EXPECT_THROW(writtenLite(badText), std::range_error);
}

TEST(RawMetadataToLite, WritesTheLayoutOfTheHandBuiltEncoding)
{
    // skipped_ has an empty suffix and is not written, and the null under none_bar becomes an
    // empty block.
    const json raw = json::parse(R"({"root_dic": {"b_bol": true, "i_i32": -7, "u_u32": 4294967295,
        "l_i64": -5000000000, "ul_u64": 18446744073709551615, "d_dbl": 0.5, "s_str": "café",
        "bytes_bar": "AQID", "none_bar": null, "skipped_": null, "n_dic": {"i0000000000_i32": 1}}})");
    // Items within a level come in key order.
    const lv::Bytes expected = lv::encode(lv::level(u"root", {
        lv::boolean(u"b", true),
        lv::block(u"bytes", {1, 2, 3}),
        lv::f64(u"d", 0.5),
        lv::i32(u"i", -7),
        lv::i64(u"l", -5000000000ll),
        lv::level(u"n", {lv::i32(u"i0000000000", 1)}),
        lv::block(u"none", {}),
        lv::text(u"s", u"caf\u00e9"),
        lv::u32(u"u", 4294967295u),
        lv::u64(u"ul", 18446744073709551615ull),
    }));
    EXPECT_EQ(writtenLite(raw), expected);
    // A null JSON value writes an empty buffer.
    EXPECT_TRUE(writtenLite(json()).empty());
}

TEST(RawMetadataToLite, LiteToJsonAndBackKeepsWhatTheFormCarries)
{
    const json first = liteJson(lv::encode(allTypesLevel()));
    const json second = liteJson(writtenLite(first));
    // Items with an empty suffix are not written (a level of only such
    // items comes back empty); unnamed items come back named by their index
    // key; everything else is unchanged.
    json expected = first;
    for (const char* gone : {"none_", "p_", "empty_"})
        expected["root_dic"].erase(gone);
    // ptrs_dic held only empty-suffix items, so it is written as an empty level and reads back as
    // ptrs_ with null, like empty_.
    expected["root_dic"].erase("ptrs_dic");
    expected["root_dic"]["ptrs_"] = nullptr;
    EXPECT_EQ(second, expected);
}

TEST(RawMetadataNesting, JsonNestedTooDeeplyIsRefusedByBothWriters)
{
    // Three hundred levels exceed the depth both writers accept.
    json deep = {{"leaf_i32", 1}};
    for (int i = 0; i < 300; ++i)
        deep = json{{"n_dic", std::move(deep)}};
    // The variant writer and the lite writer fail with the same runtime_error message.
    EXPECT_THROW_MSG(
        {
            CQoVariant out;
            makeCQoVariantFromJson(out, deep);
        },
        std::runtime_error, "Metadata nested too deeply");
    EXPECT_THROW_MSG(writtenLite(deep), std::runtime_error, "Metadata nested too deeply");

    json fits = {{"leaf_i32", 1}};
    for (int i = 0; i < 200; ++i)
        fits = json{{"n_dic", std::move(fits)}};
    // Two hundred levels are still written, so the limit lies between 200 and 300.
    EXPECT_FALSE(writtenLite(fits).empty());
}

} // namespace
