// Lite variants to and from variant trees, checked against lite-variant
// bytes written out by hand.

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "LiteVariantWalk.h"
#include "VariantTestSupport.h"
#include "legacy/LiteVariantTree.h"
#include "support/LiteVariantBytes.h"

using namespace KivLegacy;
using namespace KivLegacyTest;
using namespace LiteVariantBytes;
using LiteVariantTest::bytesOf;
using LiteVariantTest::load;

namespace {

// Writes one variant into a writer, under name when one is given, and expects rc 0. It then
// finalises into a reader and returns the reader's bytes for comparison with hand-encoded items.
Bytes written(const CQoVariant& v, const wchar_t* name = nullptr)
{
    CQoLiteVariantW w;
    EXPECT_EQ(0, w.Set(v, name));
    CQoLiteVariantR r;
    w.Finalize(r, 0);
    return bytesOf(r);
}

// The item at the top of these bytes as a variant (rc 0 expected).
CQoVariant readBack(const Bytes& bytes)
{
    CQoLiteVariantR r;
    load(r, bytes);
    CQoVariant out;
    EXPECT_EQ(0, r.GetCurrentValue(out));
    // Reading the current value must leave the cursor where it was, at offset 0.
    EXPECT_EQ(0u, r.GetCurrentOffset());
    return out;
}

CQoVariant point(int a, double b)
{
    // A TestSchemaAB struct named pt with both members set.
    CQoVariant v(schemaAB(), L"pt");
    v[L"a"] = a;
    v[L"b"] = b;
    return v;
}

} // namespace

TEST(LiteVariantTree, VariantsWriteTheItemsOfTheirKind)
{
    CQoVariant nullNamed;
    nullNamed.SetName(L"n");
    // Each case pairs a variant with the bytes it must write exactly.
    struct Case {
        const char* what;
        CQoVariant value;
        Bytes bytes;
    } const cases[] = {
        {"struct leads with its runtype", point(3, 0.5),
         encode(level(u"pt", {text(u"__m_runType", u"TestSchemaAB"), i32(u"a", 3), f64(u"b", 0.5)}))},
        {"plain list", listOf({CQoVariant(true, L"f"), CQoVariant(CQoStringW(L"h\u00e9"), L"s")}),
         encode(level(u"list", {boolean(u"f", true), text(u"s", u"h\u00e9")}))},
        {"named null variant is an empty level", nullNamed, encode(level(u"n", {}))},
        {"qo_int32", CQoVariant(-7, L"v"), encode(i32(u"v", -7))},
        {"qo_uint32", CQoVariant(4000000000u, L"v"), encode(u32(u"v", 4000000000u))},
        {"qo_int64", CQoVariant(-9000000000ll, L"v"), encode(i64(u"v", -9000000000ll))},
        {"qo_uint64", CQoVariant(18000000000000000000ull, L"v"), encode(u64(u"v", 18000000000000000000ull))},
        {"double", CQoVariant(2.25, L"v"), encode(f64(u"v", 2.25))},
        {"pointer", CQoVariant(reinterpret_cast<void*>(0x1234), L"v"), encode(pointer(u"v", 0x1234))},
        {"byte array", bytesVariant("\x01\xff"), encode(block(u"bytes", {1, 0xff}))},
        {"empty byte array", bytesVariant(""), encode(block(u"bytes", {}))},
        {"nested struct", [] {
             // Only inner.a is set here, so the expected bytes carry b as 0 and n as 3 from the
             // schemas.
             CQoVariant v(schemaNested(), L"o");
             v[L"inner"][L"a"] = 9;
             return v;
         }(),
         encode(level(u"o", {text(u"__m_runType", u"TestSchemaNested"),
                             level(u"inner", {text(u"__m_runType", u"TestSchemaAB"), i32(u"a", 9), f64(u"b", 0)}),
                             i32(u"n", 3)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole byte sequences are compared, so item order, names and encodings must all match.
        EXPECT_EQ(c.bytes, written(c.value));
    }
    // A given name replaces the variant's own; an unnamed null writes nothing.
    EXPECT_EQ(encode(i32(u"other", 1)), written(CQoVariant(1, L"v"), L"other"));
    EXPECT_EQ(Bytes(), written(CQoVariant(), L""));
}

TEST(LiteVariantTree, ItemsReadBackAsVariants)
{
    // The members are written b first, but reading back puts them in schema order, as the check
    // below shows.
    const CQoVariant s = readBack(encode(level(u"pt", {text(u"__m_runType", u"TestSchemaAB"), f64(u"b", 0.5), i32(u"a", 3)})));
    EXPECT_EQ("TestSchemaAB", runtypeName(s));
    EXPECT_EQ(L"pt", std::wstring(s.GetName().GetString()));
    ASSERT_EQ(2, s.GetCount());
    EXPECT_EQ(L"a", std::wstring(s[0].GetName().GetString()));  // schema order
    EXPECT_EQ(3, s[L"a"].GetQo_int32());
    EXPECT_EQ(0.5, s[L"b"].GetDouble());

    // One level that holds every item kind, including odd names and an empty level.
    const CQoVariant all = readBack(encode(level(u"root", {
        boolean(u"f", true), i32(u"i", -5), u32(u"u", 4000000000u), i64(u"ll", -9000000000ll),
        u64(u"ull", 18000000000000000000ull), f64(u"d", 2.5), pointer(u"p", 0x1234), text(u"t", u"h\u00e9"),
        block(u"blk", {1, 2, 0xff}), i32(u"3rd", 1), i32(u"", 2), level(u"empty", {})})));
    // A level without a __m_runType item reads back as a plain list.
    EXPECT_EQ("CQoListVariant", runtypeName(all));
    // Expected name, runtype and Trace-style text for each member, in the order written.
    struct Member {
        const char* name;
        const char* runtype;
        std::wstring text;
    } const members[] = {
        {"f", "bool", L"true"}, {"i", "qo_int32", L"-5"}, {"u", "qo_uint32", L"4000000000"},
        {"ll", "qo_int64", L"-9000000000"}, {"ull", "qo_uint64", L"18000000000000000000"},
        {"d", "double", L"2.500000000000000"}, {"p", "voidPtr", L"0x1234"}, {"t", "CQoStringW", L"h\u00e9"},
        {"blk", "CQoByteArray", L"AQL/"}, {"_rd", "qo_int32", L"1"}, {"no_name", "qo_int32", L"2"},
        {"empty", "CQoListVariant", L""},
    };
    // Every item written must come back as one member, the empty level included.
    ASSERT_EQ(static_cast<int>(std::size(members)), all.GetCount());
    for (int i = 0; i < all.GetCount(); ++i) {
        SCOPED_TRACE(members[i].name);
        const CQoVariant& m = all[i];
        // The name "3rd" comes back as "_rd" and the empty name as "no_name", as this table
        // expects.
        EXPECT_EQ(members[i].name, std::string(CQoStringA(m.GetName().GetString()).GetString()));
        EXPECT_EQ(members[i].runtype, runtypeName(m));
        EXPECT_EQ(members[i].text, text(m));
        // Every member read from bytes has type change disabled.
        EXPECT_FALSE(m.IsEnabledTypeChange());
    }
    EXPECT_EQ(0, all[L"empty"].GetCount());
}

TEST(LiteVariantTree, RoundTripsKeepTreesAndFlags)
{
    // The tree mixes a struct, a string, a byte array and, appended below, a nested list.
    CQoVariant tree = listOf({point(-1, 1e300), CQoVariant(CQoStringW(L"x"), L"s"), bytesVariant("abc")});
    tree.Append(listOf({CQoVariant(7ull, L"deep")}));
    CQoVariant out(5, L"old");  // type change stays disabled
    CQoLiteVariantR r;
    load(r, written(tree));
    // Reading replaces both the int value and the name of out with the whole tree, even though
    // type change is disabled; the flag itself stays disabled.
    EXPECT_EQ(0, r.GetCurrentValue(out));
    EXPECT_TRUE(out == tree);
    EXPECT_EQ(L"list", std::wstring(out.GetName().GetString()));
    EXPECT_FALSE(out.IsEnabledTypeChange());

    // By name or path: found, read, the cursor left on the item.
    load(r, encode(level(u"a", {i32(u"b", 7), level(u"c", {text(u"d", u"x")})})));
    CQoVariant d;
    // The path is a backslash-separated list of names that starts at the top level.
    EXPECT_EQ(0, r.Get(L"\\a\\c\\d", d));
    EXPECT_EQ(L"x", text(d));
    CQoVariant missing(1, L"m");
    // A path that is not found returns -9 and leaves the target exactly as it was.
    EXPECT_EQ(-9, r.Get(L"\\a\\zz", missing));
    EXPECT_EQ(1, missing.GetQo_int32());
}

TEST(LiteVariantTree, OlderAndCompressedFormsRead)
{
    const Node tree = level(u"a", {i32(u"b", 7), level(u"c", {u32(u"d", 1)})});
    // The older Lv31 form and a compressed encoding must read back to the same values.
    for (const Bytes& bytes : {encode(tree, Form::Lv31), compressed(encode(tree))}) {
        const CQoVariant v = readBack(bytes);
        ASSERT_EQ(2, v.GetCount());
        EXPECT_EQ(7, v[L"b"].GetQo_int32());
        EXPECT_EQ(1u, v[L"c"][L"d"].GetQo_uint32());
    }
}

TEST(LiteVariantTree, RefusedWritesChangeNothing)
{
    // A second tree cannot open a level at the top after another item.
    CQoLiteVariantW w;
    w.Set(1, L"first");
    // After an item at the top, a list, which would open a level, is refused with -9.
    EXPECT_EQ(-9, w.Set(listOf({CQoVariant(2, L"x")}), nullptr));
    CQoVariant nullNamed;
    nullNamed.SetName(L"n");
    // A named null variant writes a level too, so it is refused in the same way.
    EXPECT_EQ(-9, w.Set(nullNamed, nullptr));
    // A plain item is still accepted after the refusals. The bytes hold only first and third, so
    // the refused writes left nothing behind.
    EXPECT_EQ(0, w.Set(3, L"third"));
    CQoLiteVariantR r;
    w.Finalize(r, 0);
    EXPECT_EQ(encode(std::vector<Node>{i32(u"first", 1), i32(u"third", 3)}), bytesOf(r));

    // Reading into the shared null variant, or off an item.
    load(r, encode(i32(u"b", 7)));
    // The shared null variant is refused as a target and stays null, which its count of -1 shows.
    EXPECT_EQ(-9, r.GetCurrentValue(CQoVariant::SharedNullVariant()));
    EXPECT_EQ(-1, CQoVariant::SharedNullVariant().GetCount());
    r.SetCurrentOffset(5);
    CQoVariant out(1, L"o");
    // Offset 5 lies inside the item rather than at its start, so the read fails and out keeps its
    // value of 1.
    EXPECT_EQ(-9, r.GetCurrentValue(out));
    EXPECT_EQ(1, out.GetQo_int32());
}

TEST(LiteVariantTree, DeepChainsWriteAndStopAtTheReadersDepth)
{
    constexpr int kDepth = 2000;
    // Writing a 2000-level chain succeeds.
    const Bytes bytes = written(listChain(kDepth, L"l", CQoVariant(1, L"leaf")));
    // The expected size is a fixed number of bytes per level plus a fixed remainder, so each level
    // adds the same amount.
    EXPECT_EQ(static_cast<std::size_t>(kDepth) * (14 + 4 + 8) + 6 + 10, bytes.size());

    CQoLiteVariantR r;
    load(r, bytes);
    CQoVariant out(4, L"kept");
    // Reading the whole chain goes past the reader's depth limit. It returns -9 and leaves out
    // unchanged.
    EXPECT_EQ(-9, r.GetCurrentValue(out));
    EXPECT_EQ(4, out.GetQo_int32());
    // The walk left every level it entered.
    EXPECT_EQ(0u, r.GetCurrentOffset());
    // NextValue skips the top item as a whole, which moves the cursor to the end of the bytes.
    EXPECT_EQ(0, r.NextValue());
    EXPECT_EQ(bytes.size(), r.GetCurrentOffset());
}
