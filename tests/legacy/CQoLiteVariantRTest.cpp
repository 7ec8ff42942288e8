/*
 * These tests exercise the lite-variant reader over trees built with the LiteVariantBytes encoder
 * and loaded with load: walking, entering and leaving levels, lookup by name and path, typed
 * getters, and the older and compressed forms. walk renders a reader or raw bytes as
 * name=type:value text and reports whether it reached the end. Many checks pin the byte offsets of
 * the encoding, so cursor positions double as layout checks. The damage cases patch those offsets
 * and require every access to return failure or its default without leaving the data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LiteVariantWalk.h"
#include "io/StringConversions.h"
#include "legacy/CQoAlloc.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoStringW.h"
#include "support/LiteVariantBytes.h"

using namespace KivLegacy;
using namespace LiteVariantBytes;
using LiteVariantTest::bytesOf;
using LiteVariantTest::load;
using LiteVariantTest::walk;

namespace {

// Root "a" holding the signed 32-bit item "b" = 7 (36 bytes; "b" at 18,
// the table at 28).
Bytes example()
{
    return encode(level(u"a", {i32(u"b", 7)}));
}

// A tree with every value type, levels and an unnamed item, and its walk.
Node richTree()
{
    return level(u"root", {
        boolean(u"flag", true), i32(u"i", -5), u32(u"u", 4000000000u), i64(u"ll", -9000000000ll),
        u64(u"ull", 18000000000000000000ull), f64(u"d", 2.5), pointer(u"p", 0x1234),
        text(u"t", u"h\u00e9\U0001F600"), block(u"blk", {1, 2, 0xff}), block(u"none", {}),
        level(u"sub", {i32(u"", 3), level(u"deeper", {text(u"x", u"")})}), level(u"empty", {})});
}

// Each item is printed as name=type:value, with levels in braces and the unnamed item under an
// empty name. Text is the UTF-8 of the stored UTF-16, blocks are hex, and the pointer 0x1234
// prints in decimal as 4660.
const char* const kRichWalk =
    "root={flag=bool:1,i=i32:-5,u=u32:4000000000,ll=i64:-9000000000,ull=u64:18000000000000000000,"
    "d=dbl:2.5,p=ptr:4660,t=txt:h\xc3\xa9\xf0\x9f\x98\x80,blk=blk:0102ff,none=blk:,"
    "sub={=i32:3,deeper={x=txt:}},empty={}}";

// Names come back as wide strings. They are converted to UTF-8 so they compare against narrow
// literals.
std::string name(CQoLiteVariantR& r)
{
    const CQoStringW n = r.GetCurrentName();
    return Kiv::StringConversions::wstring_to_utf8(n.GetString());
}

} // namespace

TEST(LiteVariantReader, WalksTheExampleTree)
{
    CQoLiteVariantR r;
    load(r, example());
    unsigned long long offset = 99;
    // A name without a backslash is looked up at the current level. At the top, a is found at 0,
    // overwriting the 99 sentinel.
    EXPECT_EQ(0, r.Find(L"a", offset));
    EXPECT_EQ(0u, offset);

    unsigned int count = 0;
    ASSERT_EQ(0, r.LevelBegin(L"a", &count));
    // count receives a's number of children, and the cursor moves to the first child at 18, right
    // after a's head.
    EXPECT_EQ(1u, count);
    EXPECT_EQ(18u, r.GetCurrentOffset());
    EXPECT_EQ("b", name(r));
    EXPECT_EQ(2, r.GetCurrentType());
    EXPECT_EQ(7, r.GetCurrentValue(0));
    EXPECT_EQ(0, r.NextValue());
    // 28 is the start of a's table, which marks the end of its children. IsNextValue therefore
    // reports no next item, and NextValue fails.
    EXPECT_EQ(28u, r.GetCurrentOffset());
    EXPECT_EQ(0, r.IsNextValue());
    EXPECT_EQ(-9, r.NextValue());
    // Leaving a level puts the cursor back on the level item itself, not past it.
    EXPECT_EQ(0, r.LevelEnd());
    EXPECT_EQ(0u, r.GetCurrentOffset());
    EXPECT_EQ(0, r.LevelEnd());  // at the top nothing changes
    EXPECT_EQ(0u, r.GetCurrentOffset());
    EXPECT_EQ("a={b=i32:7}", walk(r).text);
}

TEST(LiteVariantReader, PathFromAnywhereEntersTheLevelsItNames)
{
    CQoLiteVariantR r;
    load(r, example());
    unsigned long long offset = 0;
    ASSERT_EQ(0, r.LevelBegin(L"a", nullptr));
    r.NextValue();  // stand at the end of level a
    // An absolute path is resolved from the top even when the cursor stands at the end of a. It
    // enters every level it names, which leaves the reader inside a.
    EXPECT_EQ(0, r.Find(L"\\a\\b", offset));
    EXPECT_EQ(18u, offset);
    EXPECT_EQ(0, r.LevelEnd());  // inside a: back on a
    EXPECT_EQ(0u, r.GetCurrentOffset());
}

TEST(LiteVariantReader, ByNameGettersCheckTheStoredWidth)
{
    CQoLiteVariantR r;
    load(r, example());
    ASSERT_EQ(0, r.LevelBegin(L"a", nullptr));
    // The long long overload asks for an 8-byte item and b holds 4, so the default comes back and
    // nothing is consumed. The unsigned overload reads b and moves past it to 28.
    EXPECT_EQ(-1ll, r.Get(L"b", -1ll));
    EXPECT_EQ(18u, r.GetCurrentOffset());  // not read, cursor stays on b
    EXPECT_EQ(7u, r.Get(L"b", 0u));
    EXPECT_EQ(28u, r.GetCurrentOffset());

    CQoLiteVariantR u;
    load(u, encode(level(u"r", {u64(u"v", 5)})));
    ASSERT_EQ(0, u.LevelBegin(L"r", nullptr));
    EXPECT_EQ(-1ll, u.GetCurrentValue(-1ll));  // the current getter takes only its own type
    // By name, only the stored width is checked, so the 8-byte u64 satisfies the long long
    // request. The current getter at 482 refused the same item.
    EXPECT_EQ(5ll, u.Get(L"v", -1ll));
}

TEST(LiteVariantReader, ReadsEveryFormOfTheSameTree)
{
    const Bytes plain = encode(richTree());
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"current form", plain},
        {"older form", encode(richTree(), Form::Lv31)},
        {"compressed", compressed(plain)},
        {"compressed older form", compressed(encode(richTree(), Form::Lv31))},
        {"our writer's compressed form", [] {
             CQoLiteVariantR r;
             load(r, encode(richTree()));
             CQoLiteVariantW w;
             w.Append(r);
             CQoLiteVariantR out;
             // The richTree bytes are copied through the writer's Append and finalized with 1, the
             // form this case names compressed. The copy must walk to the same text.
             w.Finalize(out, 1);
             return bytesOf(out);
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LiteVariantTest::Walk w = walk(c.bytes);
        EXPECT_TRUE(w.complete);
        EXPECT_EQ(kRichWalk, w.text);
    }
}

TEST(LiteVariantReader, CompressedBytesAreReplacedOnFirstUse)
{
    CQoLiteVariantR r;
    load(r, compressed(example()));
    // Asking for the type inflates the bytes first. The reported type is the plain root level's,
    // and the stored bytes become the plain encoding.
    EXPECT_EQ(11, r.GetCurrentType());
    EXPECT_EQ(example(), bytesOf(r));
}

TEST(LiteVariantReader, SetPointerTakesTheBlockItselfAndGoesBackToTheTop)
{
    const Bytes bytes = example();
    void* block = CQoAlloc::Alloc(0, 64, 16);
    ASSERT_NE(nullptr, block);
    std::memcpy(block, bytes.data(), bytes.size());
    CQoLiteVariantR r;
    load(r, bytes);
    ASSERT_EQ(0, r.LevelBegin(L"a", nullptr));
    // The block from CQoAlloc is 64 bytes, of which the first 36 are data. Even though the cursor
    // was inside a, it returns to the top.
    ASSERT_EQ(0, r.SetPointer(block, static_cast<unsigned long>(bytes.size()), 64));
    EXPECT_EQ(block, r.GetData());  // the reader frees it
    EXPECT_EQ(0u, r.GetCurrentOffset());
    EXPECT_EQ("a={b=i32:7}", walk(r).text);

    // The writer's finished buffer is handed over the same way.
    CQoLiteVariantW w;
    w.Set(7, L"b");
    // Finalize returns the buffer it gave to r, and that buffer replaces the block set above.
    void* finished = w.Finalize(r, 0);
    EXPECT_EQ(finished, r.GetData());
    EXPECT_EQ(encode(i32(u"b", 7)), bytesOf(r));
}

TEST(LiteVariantReader, OlderFormIsConvertedInPlaceWhenALevelIsEntered)
{
    CQoLiteVariantR r;
    load(r, encode(richTree(), Form::Lv31));
    EXPECT_EQ(10, r.GetCurrentType());
    // The older-form root reports 10. Entering it rewrites the whole buffer into the current form,
    // byte for byte equal to encoding the tree directly.
    ASSERT_EQ(0, r.CurrentLevelBegin(nullptr));
    EXPECT_EQ(encode(richTree()), bytesOf(r));
}

TEST(LiteVariantReader, FindsEveryChildByBinarySearch)
{
    std::vector<Node> children;
    for (int i = 0; i < 57; ++i) {
        // 37 and 57 are coprime, so (i*37)%57 gives each of 0..56 exactly once in a scrambled
        // order (for example, i=2 gives k17). Every child's value equals the number in its name.
        const std::string n = "k" + std::to_string((i * 37) % 57);
        children.push_back(i32(std::u16string(n.begin(), n.end()), (i * 37) % 57));
    }
    children.push_back(i32(u"", -1));
    CQoLiteVariantR r;
    load(r, encode(level(u"r", children)));
    ASSERT_EQ(0, r.LevelBegin(L"r", nullptr));
    for (int i = 56; i >= 0; --i) {
        const std::wstring n = L"k" + std::to_wstring(i);
        SCOPED_TRACE(i);
        // A successful Get moves past the item, so each lookup starts again from the first child.
        r.FirstValue();
        EXPECT_EQ(i, r.Get(n.c_str(), -100));
    }
    r.FirstValue();
    EXPECT_EQ(-1, r.Get(L"", -100));  // the unnamed item by the empty name
    EXPECT_EQ(-100, r.Get(L"k", -100));
    EXPECT_EQ(-100, r.Get(L"k570", -100));
    EXPECT_EQ(-100, r.Get(L"zzz", -100));
    EXPECT_EQ(1, r.IsValueSet(L"k5"));
    // Names compare as whole strings, so k05 is not k5. Neither k, which is a prefix of them all,
    // nor k570 nor zzz matches any name.
    EXPECT_EQ(0, r.IsValueSet(L"k05"));
}

TEST(LiteVariantReader, PathLookup)
{
    const Bytes tree = encode(level(u"R", {
        level(u"C", {i32(u"L", 1), i32(u"", 2), i32(u"\\x", 3)}),
        i32(u"L", 4)}));
    struct Case {
        const wchar_t* path;
        int expected;  // -100: not found
    };
    const std::vector<Case> cases = {
        {L"\\R\\C\\L", 1},
        {L"\\R\\L", 4},
        {L"\\R\\C\\", 2},        // trailing backslash: the unnamed item
        {L"\\R\\C\\\\x", 3},     // doubled backslash: the rest is one name
        {L"\\R\\X\\L", -100},
        {L"\\C\\L", -100},       // C is not a top-level item
        {L"\\R\\L\\x", -100},    // L is not a level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Kiv::StringConversions::wstring_to_utf8(c.path));
        CQoLiteVariantR r;
        load(r, tree);
        // Each path is looked up by a fresh reader standing at the top.
        EXPECT_EQ(c.expected, r.Get(c.path, -100));
    }
}

TEST(LiteVariantReader, LongAndSurrogateNames)
{
    const std::u16string long300(300, u'n');
    const std::u16string splitPair = std::u16string(254, u's') + u"\U0001F600";  // stored by an older writer: unit 254 is a lone high surrogate
    const Bytes tree = encode(level(u"r", {
        i32(long300, 1), i32(u"\xD800" u"x", 2), i32(u"g\U0001F600", 3), i32(splitPair, 4)}));
    CQoLiteVariantR r;
    load(r, tree);
    ASSERT_EQ(0, r.LevelBegin(L"r", nullptr));

    EXPECT_EQ(1, r.Get(std::wstring(300, L'n').c_str(), -1));
    EXPECT_EQ(1, r.Get(std::wstring(255, L'n').c_str(), -1));
    // Only the first 255 units of a name take part in a lookup. The full 300 and 255 units both
    // match the stored name, while 254 does not.
    EXPECT_EQ(-1, r.Get(std::wstring(254, L'n').c_str(), -1));
    EXPECT_EQ(3, r.Get(L"g\U0001F600", -1));

    // A name holding a lone surrogate reads as U+FFFD; the walk goes on.
    r.FirstValue();
    // The second child in stored order is the one whose name begins with the lone surrogate
    // 0xD800.
    r.NextValue();
    EXPECT_EQ(std::wstring(L"\uFFFDx"), r.GetCurrentName().GetString());
    // The walk of the whole tree completes despite the names with lone surrogates.
    const LiteVariantTest::Walk w = walk(tree);
    EXPECT_TRUE(w.complete);
}

TEST(LiteVariantReader, GetCurrentNameNeverWritesPastLength)
{
    CQoLiteVariantR r;
    load(r, encode(i32(u"abcdef", 1)));
    struct Case {
        unsigned int length;
        std::wstring expected;
    };
    for (const Case& c : std::vector<Case>{{1, L""}, {4, L"abc"}, {7, L"abcdef"}, {10, L"abcdef"}}) {
        SCOPED_TRACE(c.length);
        std::vector<wchar_t> buffer(c.length + 4, L'#');
        // length counts wide characters including the terminator. For example, 4 yields "abc", and
        // the '#' fill beyond length must stay untouched.
        EXPECT_EQ(0, r.GetCurrentName(buffer.data(), c.length));
        EXPECT_EQ(c.expected, std::wstring(buffer.data()));
        for (unsigned i = c.length; i < buffer.size(); ++i)
            EXPECT_EQ(L'#', buffer[i]);
    }
    wchar_t one[1];
    // A buffer length of 0 leaves no room even for the terminator, so the call fails.
    EXPECT_EQ(-9, r.GetCurrentName(one, 0));
}

TEST(LiteVariantReader, ShortTrailingItemIsSeenOnlyByTheCurrentGetters)
{
    CQoLiteVariantR r;
    load(r, encode(boolean(u"", true)));  // 3 bytes
    EXPECT_EQ(0, r.IsNextValue());
    // The 3-byte item is too short to be found by NextValue or Find, but GetCurrentValue and
    // GetCurrentType still read it, returning true and type 1.
    EXPECT_EQ(-9, r.NextValue());
    unsigned long long offset = 0;
    EXPECT_EQ(-9, r.Find(L"", offset));
    EXPECT_TRUE(r.GetCurrentValue(false));
    EXPECT_EQ(1, r.GetCurrentType());
}

TEST(LiteVariantReader, TextAndBlockGetters)
{
    CQoLiteVariantR r;
    load(r, encode(level(u"r", {text(u"t", u"hello"), block(u"b", {9, 8, 7}), block(u"z", {})})));
    ASSERT_EQ(0, r.LevelBegin(L"r", nullptr));

    CQoStringW s;
    EXPECT_EQ(std::wstring(L"hello"), r.GetCQoStringW(s, L"t", L"def").GetString());
    EXPECT_EQ(std::wstring(L"def"), r.GetCQoStringW(s, L"missing", L"def").GetString());
    wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
    r.FirstValue();
    EXPECT_EQ(0, r.GetStringIntoBuffer(buffer, 3, L"t", L""));
    // With a length of 3 the buffer gets "hel", and index 3 keeps its '#', so nothing is written
    // past the three units.
    EXPECT_EQ(std::wstring(L"hel#"), std::wstring(buffer, 4));

    CQoByteArray out;
    r.FirstValue();
    EXPECT_EQ(0, r.Get(L"b", out));
    EXPECT_EQ((Bytes{9, 8, 7}), bytesOf(out));
    r.FirstValue();
    EXPECT_EQ(0, r.Get(L"z", out));
    EXPECT_EQ(0u, out.GetSize());
    unsigned char two[2] = {0, 0};
    r.FirstValue();
    // A 2-byte buffer receives the first two of b's three bytes.
    EXPECT_EQ(0, r.Get(L"b", two, 2));
    EXPECT_EQ(9, two[0]);
    EXPECT_EQ(8, two[1]);
    r.FirstValue();
    EXPECT_EQ(-9, r.Get(L"t", out));  // not a block
    unsigned long long size = 0;
    r.FirstValue();
    // This overload returns the address of b's bytes inside the reader and stores their count in
    // size.
    const auto* p = static_cast<const unsigned char*>(r.Get(L"b", &size));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(7, p[2]);
}

TEST(LiteVariantReader, DamagedBuffersFailCleanly)
{
    const Bytes good = encode(level(u"r", {i32(u"a", 1), text(u"t", u"xy"), block(u"b", {1, 2}), level(u"s", {u32(u"c", 2)})}));
    // r's child count at 6 and table offset at 10; "a" at 18, "t" at 28,
    // "b" at 40 (its count at 46), "s" at 56 (its table offset at 66); r's
    // table at 92, sorted a, b, s, t.
    const std::size_t rTable = 92;
    ASSERT_EQ(rTable, getU64(good, 10));
    // Table entries are 8 bytes in a, b, s, t order, so the third entry, at rTable+16, holds s's
    // offset 56.
    ASSERT_EQ(56u, getU64(good, rTable + 16));
    // Returns a copy of good with a 4-byte, 8-byte or 1-byte value written at the given offset.
    auto patched = [&](std::size_t at, std::uint64_t value, int width) {
        Bytes b = good;
        if (width == 4)
            putU32(b, at, static_cast<std::uint32_t>(value));
        else if (width == 8)
            putU64(b, at, value);
        else
            b.at(at) = static_cast<std::uint8_t>(value);
        return b;
    };
    struct Case {
        std::string what;
        Bytes bytes;
        bool tableOnly;  // a walk in stored order still succeeds; lookups fail
    };
    std::vector<Case> cases = {
        {"child count beyond the data", patched(6, 0xFFFFFFFF, 4), false},
        {"table offset beyond the data", patched(10, 1u << 20, 8), false},
        {"table offset huge", patched(10, ~0ull, 8), false},
        {"table offset inside the head", patched(10, 4, 8), false},
        {"zero-size level", [&] { Bytes b = patched(10, 0, 8); putU32(b, 6, 0); return b; }(), false},
        {"child table offset outside its parent", patched(66, 200, 8), false},
        {"block count beyond the level", patched(46, 1000, 8), false},
        {"block count huge", patched(46, ~0ull - 3, 8), false},
        {"text without NUL", [&] {
             Bytes b = encode(level(u"r", {text(u"t", u"xy")}));
             b.at(28) = 0x41;  // the NUL unit; the table follows at 30
             return b;
         }(), false},
        {"name length beyond the level", patched(19, 200, 1), false},
        {"unknown type code", patched(18, 12, 1), false},
        {"child offset past the table", patched(rTable + 16, 5000, 8), true},
        {"child offset inside the table", patched(rTable + 16, rTable + 8, 8), true},
        {"child offset pointing at the level itself", patched(rTable + 16, 0, 8), true},
        {"LV0Z stated size too large", [&] { Bytes b = compressed(good); putU64(b, 4, good.size() + 1); return b; }(), false},
        {"LV0Z stated size too small", [&] { Bytes b = compressed(good); putU64(b, 4, good.size() - 1); return b; }(), false},
        {"LV0Z stated size absurd", [&] { Bytes b = compressed(good); putU64(b, 4, 1ull << 40); return b; }(), false},
        {"LV0Z stated size beyond the ratio", [&] { Bytes b = compressed(good); putU64(b, 4, 1ull << 20); return b; }(), false},
        {"LV0Z stream damaged", [&] { Bytes b = compressed(good); b[14] ^= 0x55; b[15] ^= 0x55; return b; }(), false},
        {"LV0Z stream truncated", [&] { Bytes b = compressed(good); b.resize(b.size() - 6); return b; }(), false},
    };
    // good is 124 bytes, with the table at 92 holding four entries. The cuts fall around the item
    // starts listed above, and 123 drops only the final byte.
    for (std::size_t cut : {5u, 17u, 18u, 27u, 45u, 60u, 91u, 100u, 123u})
        cases.push_back({"truncated to " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut), false});
    // Older form: r at 0, s at 18, "a" at 36, s's table at 46, r's at 54.
    const Bytes lv31 = encode(level(u"r", {level(u"s", {i32(u"a", 1)})}), Form::Lv31);
    ASSERT_EQ(54u, getU64(lv31, 10));
    cases.push_back({"older form truncated", Bytes(lv31.begin(), lv31.end() - 1), false});
    {
        Bytes b = lv31;
        // The lv31 patches mirror the current-form cases: a child entry pointing back at r, r's
        // table inside its head, and s's table beyond r's.
        putU64(b, 54, 0);  // r's only child offset back at r
        cases.push_back({"older form child offset at its parent", b, false});
    }
    {
        Bytes b = lv31;
        putU64(b, 10, 3);  // r's table inside its own head
        cases.push_back({"older form table offset inside the head", b, false});
    }
    {
        Bytes b = lv31;
        putU64(b, 18 + 10, 100);  // s's table beyond r's table
        cases.push_back({"older form child table outside its parent", b, false});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LiteVariantTest::Walk w = walk(c.bytes);
        EXPECT_EQ(c.tableOnly, w.complete) << w.text;
        if (c.tableOnly) {
            CQoLiteVariantR r;
            load(r, c.bytes);
            unsigned long long offset = 0;
            EXPECT_EQ(-9, r.Find(L"\\r\\b", offset));
            EXPECT_EQ(-9, r.Find(L"\\r\\s\\c", offset));
        }

        // Every access path stays inside the data and reports failure or
        // defaults.
        CQoLiteVariantR r;
        load(r, c.bytes);
        // The results are ignored. This part only requires every getter, lookup and Append over
        // damaged data to return.
        r.Get(L"\\r\\s\\c", 0);
        r.Reset();
        r.LevelBegin(L"r", nullptr);
        for (const wchar_t* n : {L"a", L"t", L"b", L"s", L"zz"}) {
            r.FirstValue();
            r.Get(n, 0);
            unsigned long long size = 0;
            r.Get(n, &size);
            CQoStringW s;
            r.GetCQoStringW(s, n, L"");
            r.GetCurrentType();
            r.GetCurrentName();
            r.ReadCurrentValue(&size, 8);
            CQoLiteVariantW copy;
            copy.Append(r);
            r.NextValue();
        }
    }
}

TEST(LiteVariantReader, DamagedCompressedBytesStayAsTheyWere)
{
    Bytes b = compressed(example());
    // The plain example is 36 bytes, so a stated size of 37 cannot match the inflated data.
    putU64(b, 4, 37);
    CQoLiteVariantR r;
    load(r, b);
    EXPECT_EQ(-9, r.Decompress());
    // When decompression fails, the current type is the raw first byte of the compressed header,
    // and the bytes stay as loaded.
    EXPECT_EQ('L', r.GetCurrentType());
    EXPECT_EQ(b, bytesOf(r));
}

TEST(LiteVariantReader, CompressedBytesInsideCompressedBytesAreRefused)
{
    // Each layer may inflate by zlib's full ratio, so a wrapped stream would
    // let a tiny buffer reach the absolute size cap.
    const Bytes b = compressed(compressed(example()));
    CQoLiteVariantR r;
    load(r, b);
    EXPECT_EQ(-9, r.Decompress());
    EXPECT_EQ('L', r.GetCurrentType());
    EXPECT_EQ(-9, r.NextValue());
    EXPECT_EQ(b, bytesOf(r));
}

TEST(LiteVariantReader, NestingDeeperThanTheLimitFailsCleanly)
{
    auto nested = [](int depth) {
        Node n = i32(u"leaf", 1);
        for (int d = 0; d < depth; ++d)
            n = level(u"d", {n});
        return n;
    };
    for (Form form : {Form::Lv32, Form::Lv31}) {
        SCOPED_TRACE(form == Form::Lv32 ? "current form" : "older form");
        // LiteVariantMaxDepth levels above the leaf still walk completely, and one level more must
        // fail, in both forms.
        EXPECT_TRUE(walk(encode(nested(LiteVariantMaxDepth), form)).complete);
        EXPECT_FALSE(walk(encode(nested(LiteVariantMaxDepth + 1), form)).complete);
    }
}

TEST(LiteVariantReader, OlderFormSharedChildrenAreConvertedOnce)
{
    // Two table entries of r point at the same child level s.
    Bytes b = encode(level(u"r", {level(u"s", {i32(u"a", 1)}), i32(u"t", 2)}), Form::Lv31);
    const std::uint64_t sAt = 18;
    ASSERT_EQ(10, b[sAt]);
    // The table's last 8 bytes are t's entry, because t sorts after s.
    putU64(b, b.size() - 8, sAt);  // t's entry (sorted last) now names s too
    CQoLiteVariantR r;
    load(r, b);
    EXPECT_EQ(0, r.CurrentLevelBegin(nullptr));
    // Entering r converts s once: its type byte becomes 11, and it can still be entered and read.
    EXPECT_EQ(11, bytesOf(r)[sAt]);
    EXPECT_EQ(0, r.LevelBegin(L"s", nullptr));
    EXPECT_EQ(1, r.Get(L"a", -1));
}
