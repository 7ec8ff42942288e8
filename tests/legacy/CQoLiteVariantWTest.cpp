/*
 * Checks the bytes that CQoLiteVariantW produces against a literal byte layout and against
 * encode() of hand-built nodes. The bytes are built through LevelBegin, Set and LevelEnd calls,
 * then handed over by Finalize into a reader. Other tests check how long names are cut in UTF-16
 * units and how the name table is sorted. Further tests cover the top level accepting only one
 * item, and Finalize closing open levels and writing a compressed form. Append is checked for
 * copying a reader's current item, converting older forms and refusing invalid readers with -9.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "LiteVariantWalk.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "support/LiteVariantBytes.h"

using namespace KivLegacy;
using namespace LiteVariantBytes;
using LiteVariantTest::bytesOf;
using LiteVariantTest::walk;

namespace {

// Finalize writes the finished stream into the fresh reader r, and the bytes are read back from
// it. The writer is left empty, so one writer can be finished more than once.
Bytes finish(CQoLiteVariantW& w, int compress = 0)
{
    CQoLiteVariantR r;
    w.Finalize(r, compress);
    return bytesOf(r);
}

// Root "a" holding the signed 32-bit item "b" = 7.
const Bytes kExample = {
    0x0B, 0x02, 0x61, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x62, 0x00, 0x00, 0x00,
    0x07, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

} // namespace

TEST(LiteVariantWriter, ExampleTreeIsThe36BytesByteForByte)
{
    CQoLiteVariantW w;
    EXPECT_EQ(0, w.LevelBegin(L"a"));
    EXPECT_EQ(0, w.Set(7, L"b"));
    EXPECT_EQ(0, w.LevelEnd());
    const Bytes out = finish(w);
    EXPECT_EQ(kExample, out);
    // Comparing with both the literal and encode() ties the hand-built encoder to the known 36
    // bytes.
    EXPECT_EQ(encode(level(u"a", {i32(u"b", 7)})), out);
}

// Writes one item per Set overload under a single root. Both the pointer-and-length form and
// CQoByteArray become byte blocks. The array is built from two of raw's bytes with a third
// argument of 16, and only those two bytes appear. A null name gives an unnamed item inside the
// sub-level too.
TEST(LiteVariantWriter, EveryValueTypeMatchesTheHandWrittenLayout)
{
    CQoLiteVariantW w;
    w.LevelBegin(L"root");
    w.Set(true, L"flag");
    w.Set(-5, L"i");
    w.Set(4000000000u, L"u");
    w.Set(-9000000000ll, L"ll");
    w.Set(18000000000000000000ull, L"ull");
    w.Set(2.5, L"d");
    w.Set(reinterpret_cast<void*>(0x1234), L"p");
    w.Set(L"h\u00e9llo \U0001F600", L"t");
    const unsigned char raw[] = {1, 2, 3};
    w.Set(static_cast<const void*>(raw), 3ull, L"blk");
    CQoByteArray array(raw, 2, 16);
    w.Set(array, L"arr");
    w.LevelBegin(L"sub");
    w.Set(false, nullptr);
    w.LevelEnd();
    w.LevelEnd();

    const Bytes expected = encode(level(u"root", {
        boolean(u"flag", true), i32(u"i", -5), u32(u"u", 4000000000u), i64(u"ll", -9000000000ll),
        u64(u"ull", 18000000000000000000ull), f64(u"d", 2.5), pointer(u"p", 0x1234),
        text(u"t", u"h\u00e9llo \U0001F600"), block(u"blk", {1, 2, 3}), block(u"arr", {1, 2}),
        level(u"sub", {boolean(u"", false)})}));
    EXPECT_EQ(expected, finish(w));
}

TEST(LiteVariantWriter, UnnamedAndEmptyNamesStoreNoNameBytes)
{
    // A null name and an empty name give the same six bytes.
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L""}) {
        CQoLiteVariantW w;
        w.Set(5, name);
        EXPECT_EQ((Bytes{0x02, 0x00, 0x05, 0x00, 0x00, 0x00}), finish(w));
    }
}

TEST(LiteVariantWriter, EmptyLevelIsHeadCountAndTableOffsetOnly)
{
    CQoLiteVariantW w;
    w.LevelBegin(L"e");
    w.LevelEnd();
    const Bytes out = finish(w);
    ASSERT_EQ(18u, out.size());  // 14 + 2N with N = 2
    // Offset 10 holds the table position, as the next test shows. Here it equals the whole size of
    // 18, so no table entries follow.
    EXPECT_EQ(0u, out[6]);
    EXPECT_EQ(18u, getU64(out, 10));
}

TEST(LiteVariantWriter, ChildrenKeepWrittenOrderWhileTheTableIsSortedByName)
{
    CQoLiteVariantW w;
    w.LevelBegin(L"r");
    w.Set(1, L"b");
    w.Set(2, L"a");
    w.Set(3, L"ab");
    w.Set(4, nullptr);
    w.LevelEnd();
    const Bytes out = finish(w);
    // Children at 18 (b), 28 (a), 38 (ab), 50 (unnamed); table at 56.
    ASSERT_EQ(56u + 32u, out.size());
    EXPECT_EQ('b', out[20]);
    EXPECT_EQ('a', out[30]);
    EXPECT_EQ(56u, getU64(out, 10));
    EXPECT_EQ(50u, getU64(out, 56));  // unnamed first
    EXPECT_EQ(28u, getU64(out, 64));  // a
    EXPECT_EQ(38u, getU64(out, 72));  // ab: a prefix sorts first
    EXPECT_EQ(18u, getU64(out, 80));  // b
}

// Long names are cut in UTF-16 units, not wchar_t units. Traced: 254 x's plus a surrogate pair
// would end at unit 256, so the pair and everything after it are dropped, leaving 254 x's. With
// 253 x's, the pair ends exactly at unit 255 and is kept whole.
TEST(LiteVariantWriter, NameLengthCountsUtf16UnitsAndCutsLongNamesAtCodePoints)
{
    struct Case {
        const char* what;
        std::wstring name;
        std::u16string stored;  // the name as the hand-written layout stores it
    };
    const std::wstring grin = L"\U0001F600";
    const std::vector<Case> cases = {
        {"254 units keep their NUL", std::wstring(254, L'x'), std::u16string(254, u'x')},
        {"255 units, no NUL", std::wstring(255, L'x'), std::u16string(255, u'x')},
        {"300 units cut to 255", std::wstring(300, L'x'), std::u16string(255, u'x')},
        {"non-BMP counts two units", L"a" + grin, u"a\U0001F600"},
        {"pair across unit 255 is not split", std::wstring(254, L'x') + grin + L"yy", std::u16string(254, u'x')},
        {"pair ending at unit 255 is kept", std::wstring(253, L'x') + grin + L"yy", std::u16string(253, u'x') + u"\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQoLiteVariantW w;
        w.Set(1, c.name.c_str());
        const Bytes out = finish(w);
        EXPECT_EQ(encode(i32(c.stored, 1)), out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_LE(out[1], 255u);
    }
}

// At the top only one item may be written. Once a value or a closed root exists, LevelBegin
// returns -9, as does LevelEnd with no level open. The refused calls add nothing to the output.
TEST(LiteVariantWriter, RefusesLevelsAtTheTopOnceSomethingIsWritten)
{
    CQoLiteVariantW afterValue;
    afterValue.Set(1, L"x");
    EXPECT_EQ(-9, afterValue.LevelBegin(L"r"));
    EXPECT_EQ(encode(i32(u"x", 1)), finish(afterValue));

    CQoLiteVariantW afterRoot;
    afterRoot.LevelBegin(L"r");
    EXPECT_EQ(0, afterRoot.LevelBegin(L"child"));
    afterRoot.LevelEnd();
    afterRoot.LevelEnd();
    EXPECT_EQ(-9, afterRoot.LevelBegin(L"second"));
    EXPECT_EQ(-9, afterRoot.LevelEnd());
    EXPECT_EQ(encode(level(u"r", {level(u"child", {})})), finish(afterRoot));
}

TEST(LiteVariantWriter, NullTextWritesNothing)
{
    CQoLiteVariantW w;
    w.LevelBegin(L"r");
    // A null text pointer returns -9 and writes no item, leaving the level empty.
    EXPECT_EQ(-9, w.Set(static_cast<const wchar_t*>(nullptr), L"t"));
    EXPECT_EQ(encode(level(u"r", {})), finish(w));
}

TEST(LiteVariantWriter, FinalizeClosesOpenLevelsAndLeavesAnEmptyWriter)
{
    CQoLiteVariantW w;
    w.LevelBegin(L"a");
    w.LevelBegin(L"b");
    w.Set(1u, L"c");
    // Levels a and b were left open, so finish must close both.
    EXPECT_EQ(encode(level(u"a", {level(u"b", {u32(u"c", 1)})})), finish(w));

    // Finalize emptied the writer, so this value is the first top-level item of a new stream.
    w.Set(2, L"again");  // a value at the top of a fresh buffer
    EXPECT_EQ(encode(i32(u"again", 2)), finish(w));
}

// One hundred children are written in descending name order, and twenty levels are left open for
// finish to close. The expected tree nests "d" twenty times, with the innermost level empty.
TEST(LiteVariantWriter, ManyChildrenAndDeepLevelsGrowTheirTables)
{
    CQoLiteVariantW w;
    std::vector<Node> children;
    w.LevelBegin(L"r");
    for (int i = 99; i >= 0; --i) {
        const std::wstring name = L"n" + std::to_wstring(i);
        w.Set(i, name.c_str());
        children.push_back(i32(std::u16string(name.begin(), name.end()), i));
    }
    for (int d = 0; d < 20; ++d)
        w.LevelBegin(L"d");
    Node deep = level(u"d", {});
    for (int d = 1; d < 20; ++d)
        deep = level(u"d", {deep});
    children.push_back(deep);
    EXPECT_EQ(encode(level(u"r", children)), finish(w));
}

// The root is left open and closed by Finalize. With compress set, the output starts with 'LV0Z',
// then holds the uncompressed size 36, read with getU64 at offset 4. From offset 12 comes a zlib
// stream that must uncompress to the example bytes.
TEST(LiteVariantWriter, CompressedFinalizeWrapsTheStreamWithMagicAndSize)
{
    CQoLiteVariantW w;
    w.LevelBegin(L"a");
    w.Set(7, L"b");
    const Bytes out = finish(w, 1);
    ASSERT_GT(out.size(), 12u);
    EXPECT_EQ((Bytes{'L', 'V', '0', 'Z'}), Bytes(out.begin(), out.begin() + 4));
    EXPECT_EQ(36u, getU64(out, 4));
    Bytes inflated(36);
    uLongf n = inflated.size();
    ASSERT_EQ(Z_OK, uncompress(inflated.data(), &n, out.data() + 12, out.size() - 12));
    EXPECT_EQ(kExample, inflated);
}

// LevelBegin enters "r" and NextValue moves past "first" onto "sub". Append must copy sub together
// with its nested level, and "first" must not appear.
TEST(LiteVariantWriter, AppendCopiesTheReadersCurrentItemWhole)
{
    const Node sub = level(u"sub", {text(u"t", u"x"), level(u"in", {u64(u"v", 3)})});
    CQoLiteVariantR source;
    LiteVariantTest::load(source, encode(level(u"r", {i32(u"first", 1), sub})));
    unsigned int count = 0;
    ASSERT_EQ(0, source.LevelBegin(L"r", &count));
    ASSERT_EQ(0, source.NextValue());

    CQoLiteVariantW w;
    w.LevelBegin(L"copy");
    EXPECT_EQ(0, w.Append(source));
    EXPECT_EQ(encode(level(u"copy", {sub})), finish(w));
}

TEST(LiteVariantWriter, AppendConvertsOlderLevelsToTheCurrentForm)
{
    const Node tree = level(u"r", {i32(u"a", 1), level(u"s", {i32(u"b", 2)})});
    CQoLiteVariantR source;
    // The source holds the tree in the Lv31 form. Append writes the current form of the same tree,
    // so the result equals encode(tree) with its default form.
    LiteVariantTest::load(source, encode(tree, Form::Lv31));
    CQoLiteVariantW w;
    EXPECT_EQ(0, w.Append(source));
    EXPECT_EQ(encode(tree), finish(w));
    EXPECT_EQ(10, bytesOf(source)[0]);  // the source is left as it was
}

TEST(LiteVariantWriter, AppendRefusesReadersWithoutAValidItem)
{
    const Bytes good = encode(level(u"r", {i32(u"a", 1)}));
    Bytes badCount = good;
    // Sets the 32-bit field at offset 8 to 1000 for the case labelled child count beyond the data.
    putU32(badCount, 8, 1000);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"no bytes", {}},
        {"compressed form", compressed(good)},
        {"unknown type code", {0x0C, 0x00, 0, 0, 0, 0}},
        {"child count beyond the data", badCount},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        CQoLiteVariantR source;
        LiteVariantTest::load(source, c.second);
        CQoLiteVariantW w;
        // Every case returns -9 and writes nothing, so finishing gives empty bytes.
        EXPECT_EQ(-9, w.Append(source));
        EXPECT_TRUE(finish(w).empty());
    }
}
