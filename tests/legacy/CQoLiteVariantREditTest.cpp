// Extracting, merging, replacing and removing lite-variant items, checked
// against bytes written out by hand; damaged bytes end every walk with -9.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LiteVariantWalk.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoStringW.h"
#include "legacy/LiteVariantTree.h"
#include "support/LiteVariantBytes.h"

using namespace KivLegacy;
using namespace LiteVariantBytes;
using LiteVariantTest::bytesOf;
using LiteVariantTest::load;

namespace {

// The shared starting tree: a level "root" with i32 items x=1 and y=2 and a nested level "sub"
// holding text t and i32 k. Expected results are whole re-encoded trees, so any edit must produce
// exactly the encoder's layout.
Bytes tree()
{
    return encode(level(u"root", {i32(u"x", 1), i32(u"y", 2), level(u"sub", {text(u"t", u"a"), i32(u"k", 4)})}));
}

// A reader standing on the item of `bytes` found by path.
void loadAt(CQoLiteVariantR& r, const Bytes& bytes, const wchar_t* path)
{
    load(r, bytes);
    unsigned long long offset = 0;
    // Find reports the item's byte position without relying on it to move the cursor. An ASSERT
    // inside this void helper only returns from the helper, so the calling test goes on with the
    // reader where load left it.
    ASSERT_EQ(0, r.Find(path, offset));
    // The cursor is placed explicitly, narrowing the 64-bit offset to the reader's unsigned long
    // offsets.
    r.SetCurrentOffset(static_cast<unsigned long>(offset));
}

} // namespace

TEST(LiteVariantEdit, ExtractCopiesOneItemIntoAReaderOfItsOwn)
{
    CQoLiteVariantR r;
    loadAt(r, tree(), L"\\root\\sub");
    // Kept to show that extracting copies the item out without moving the source's cursor.
    const unsigned long at = r.GetCurrentOffset();
    CQoLiteVariantR out;
    // out is preloaded with another item, so the checks show that ExtractCurrent replaces out's
    // bytes rather than appending to them.
    load(out, encode(i32(u"old", 0)));
    EXPECT_EQ(0, r.ExtractCurrent(out));
    EXPECT_EQ(encode(level(u"sub", {text(u"t", u"a"), i32(u"k", 4)})), bytesOf(out));
    EXPECT_EQ(0u, out.GetCurrentOffset());
    // The extracted level is now out's only top-level item, so paths into it start at \sub and no
    // longer at \root.
    EXPECT_EQ(4, out.Get(L"\\sub\\k", 0));
    EXPECT_EQ(at, r.GetCurrentOffset());

    // By name: the cursor ends after the item.
    r.Reset();
    unsigned int count = 0;
    // LevelBegin enters root and stands on x, so the by-name Extract below searches root's
    // children.
    ASSERT_EQ(0, r.LevelBegin(L"root", &count));
    EXPECT_EQ(0, r.Extract(L"y", out));
    EXPECT_EQ(encode(i32(u"y", 2)), bytesOf(out));
    // After a by-name extract the cursor stands on the sibling after y, which is sub.
    EXPECT_EQ(L"sub", std::wstring(r.GetCurrentName().GetString()));
    EXPECT_EQ(-9, r.Extract(L"none", out));

    // Off an item or on a type byte that is no item: -9, out unchanged.
    CQoLiteVariantR empty;
    EXPECT_EQ(-9, empty.ExtractCurrent(out));
    Bytes bad = encode(i32(u"v", 1));
    // Type byte 12 belongs to no item type, so the reader has no item to copy.
    bad[0] = 12;
    load(r, bad);
    EXPECT_EQ(-9, r.ExtractCurrent(out));
    // out still holds y from the earlier extract, which shows that neither failure wrote to it.
    EXPECT_EQ(encode(i32(u"y", 2)), bytesOf(out));
}

TEST(LiteVariantEdit, MergeUnitesLevelsOfTheSameName)
{
    // mine and other are the two readers' trees, and merged is what mine must hold afterwards.
    // Mine's items come first in their own order, followed by the other's missing items in the
    // other's order.
    struct Case {
        const char* what;
        Node mine;
        Node other;
        Node merged;
    } const cases[] = {
        {"values of this reader win, the other's missing items follow",
         level(u"r", {i32(u"x", 1), i32(u"y", 2)}), level(u"r", {i32(u"y", 5), i32(u"z", 3)}),
         level(u"r", {i32(u"x", 1), i32(u"y", 2), i32(u"z", 3)})},
        {"nested levels merge member by member",
         level(u"r", {level(u"n", {i32(u"a", 1)}), text(u"t", u"mine")}),
         level(u"r", {level(u"n", {i32(u"a", 9), i32(u"b", 2)}), level(u"o", {})}),
         level(u"r", {level(u"n", {i32(u"a", 1), i32(u"b", 2)}), text(u"t", u"mine"), level(u"o", {})})},
        {"a level meets a value of its name: kept whole",
         level(u"r", {level(u"n", {i32(u"a", 1)})}), level(u"r", {i32(u"n", 5)}),
         level(u"r", {level(u"n", {i32(u"a", 1)})})},
        {"unnamed items of the other reader are left out",
         level(u"r", {i32(u"x", 1)}), level(u"r", {i32(u"", 5)}), level(u"r", {i32(u"x", 1)})},
        {"a stored name that looks like a path is only a name",
         level(u"r", {i32(u"\\r", 1)}), level(u"r", {i32(u"z", 3)}),
         level(u"r", {i32(u"\\r", 1), i32(u"z", 3)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CQoLiteVariantR mine;
        CQoLiteVariantR other;
        load(mine, encode(c.mine));
        load(other, encode(c.other));
        // Merge rewrites mine in place and puts its cursor back at the top, whatever the case.
        EXPECT_EQ(0, mine.Merge(other));
        EXPECT_EQ(encode(c.merged), bytesOf(mine));
        EXPECT_EQ(0u, mine.GetCurrentOffset());
    }

    // Refused: the first item is no level, or the other has no such level.
    for (const auto& pair : {std::make_pair(encode(i32(u"r", 1)), encode(level(u"r", {}))),
                             std::make_pair(encode(level(u"r", {})), encode(level(u"q", {}))),
                             std::make_pair(encode(level(u"r", {})), encode(i32(u"r", 1)))}) {
        // The pairs fail for three reasons: mine's first item is an i32, the other's level is
        // named q, or the other's r is a value. Each must return -9 with mine's bytes untouched.
        CQoLiteVariantR mine;
        CQoLiteVariantR other;
        load(mine, pair.first);
        load(other, pair.second);
        EXPECT_EQ(-9, mine.Merge(other));
        EXPECT_EQ(pair.first, bytesOf(mine));
    }
}

TEST(LiteVariantEdit, ReplaceAndRemoveRewriteThePath)
{
    CQoLiteVariantR w;
    // w's single item is a u32 named "w". Replace copies that whole item, name included, so the
    // slot it fills is renamed.
    load(w, encode(u32(u"w", 8)));
    struct Case {
        const char* what;
        std::function<int(CQoLiteVariantR&)> edit;
        Bytes expected;
    } const cases[] = {
        {"replace takes the whole item, its name included",
         [&](CQoLiteVariantR& r) { return r.Replace(L"\\root\\x", w); },
         encode(level(u"root", {u32(u"w", 8), i32(u"y", 2), level(u"sub", {text(u"t", u"a"), i32(u"k", 4)})}))},
        {"replace inside a nested level",
         [&](CQoLiteVariantR& r) { return r.Replace(L"\\root\\sub\\k", w); },
         encode(level(u"root", {i32(u"x", 1), i32(u"y", 2), level(u"sub", {text(u"t", u"a"), u32(u"w", 8)})}))},
        {"replace a whole level",
         [&](CQoLiteVariantR& r) { return r.Replace(L"\\root", w); }, encode(u32(u"w", 8))},
        {"remove", [](CQoLiteVariantR& r) { return r.Remove(L"\\root\\x"); },
         encode(level(u"root", {i32(u"y", 2), level(u"sub", {text(u"t", u"a"), i32(u"k", 4)})}))},
        {"remove a nested level", [](CQoLiteVariantR& r) { return r.Remove(L"\\root\\sub"); },
         encode(level(u"root", {i32(u"x", 1), i32(u"y", 2)}))},
        {"a path that names nothing leaves the same items",
         [](CQoLiteVariantR& r) { return r.Remove(L"\\root\\nothing"); }, tree()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CQoLiteVariantR r;
        // The cursor starts on y, inside root, to show that absolute paths do not depend on where
        // the cursor is.
        loadAt(r, tree(), L"\\root\\y");  // the rewrite starts from the top anyway
        EXPECT_EQ(0, c.edit(r));
        EXPECT_EQ(c.expected, bytesOf(r));
        EXPECT_EQ(0u, r.GetCurrentOffset());
        // LevelEnd succeeding with offset 0 confirms that the rewrite leaves the cursor on the top
        // item.
        EXPECT_EQ(0, r.LevelEnd());
    }

    // Paths without the leading backslash, and edits that cannot be
    // written (a level on the path after another top-level item), change
    // nothing.
    const Bytes twoTops = encode(std::vector<Node>{i32(u"v", 1), level(u"root", {i32(u"x", 1)})});
    struct Refusal {
        const char* what;
        Bytes bytes;
        std::function<int(CQoLiteVariantR&)> edit;
    } const refusals[] = {
        {"relative replace", tree(), [&](CQoLiteVariantR& r) { return r.Replace(L"root\\x", w); }},
        {"relative remove", tree(), [](CQoLiteVariantR& r) { return r.Remove(L"root\\x"); }},
        {"null path", tree(), [](CQoLiteVariantR& r) { return r.Remove(nullptr); }},
        {"replace below a second top item", twoTops, [&](CQoLiteVariantR& r) { return r.Replace(L"\\root\\x", w); }},
        {"remove below a second top item", twoTops, [](CQoLiteVariantR& r) { return r.Remove(L"\\root\\x"); }},
        {"replace by a reader without item", tree(),
         [](CQoLiteVariantR& r) { CQoLiteVariantR none; return r.Replace(L"\\root\\x", none); }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        CQoLiteVariantR r;
        load(r, c.bytes);
        EXPECT_EQ(-9, c.edit(r));
        // Each refusal must leave the loaded bytes unchanged, including the case where the
        // replacement reader has no item at all.
        EXPECT_EQ(c.bytes, bytesOf(r));
    }
}

TEST(LiteVariantEdit, SourceAndTargetMayBeOneReader)
{
    const Bytes sub = encode(level(u"sub", {text(u"t", u"a"), i32(u"k", 4)}));
    CQoLiteVariantR r;
    loadAt(r, tree(), L"\\root\\sub");
    // Extracting into its own reader leaves only sub in r.
    EXPECT_EQ(0, r.ExtractCurrent(r));
    EXPECT_EQ(sub, bytesOf(r));

    load(r, tree());
    // Merging r with itself changes nothing: every item of the other is already present, and
    // mine's values win.
    EXPECT_EQ(0, r.Merge(r));
    EXPECT_EQ(tree(), bytesOf(r));

    // The replacement is the item under the cursor when Replace is called.
    loadAt(r, tree(), L"\\root\\sub");
    // The replacement is read before r is rewritten. x therefore becomes a copy of the whole sub
    // level, and the original sub stays last.
    EXPECT_EQ(0, r.Replace(L"\\root\\x", r));
    EXPECT_EQ(encode(level(u"root", {level(u"sub", {text(u"t", u"a"), i32(u"k", 4)}), i32(u"y", 2),
                                     level(u"sub", {text(u"t", u"a"), i32(u"k", 4)})})),
              bytesOf(r));

    load(r, tree());
    unsigned int count = 0;
    ASSERT_EQ(0, r.LevelBegin(L"root", &count));
    CQoLiteVariantW out;
    out.LevelBegin(L"root");
    // MergeLevel writes into out, which has root already opened. Both readers are the same one,
    // positioned on root's first child, and the result must be the unchanged tree.
    EXPECT_EQ(0, CQoLiteVariantR::MergeLevel(out, r, r));
    CQoLiteVariantR merged;
    // Finalize hands the written buffer to merged, which is then compared with the plain encoding.
    out.Finalize(merged, 0);
    EXPECT_EQ(tree(), bytesOf(merged));
}

namespace {

// Wraps a leaf in depth levels all named "l". For example, nested(2) is l{l{leaf}}, so reaching
// the leaf takes depth "\l" steps.
Node nested(int depth)
{
    Node node = i32(u"leaf", 1);
    for (int i = 0; i < depth; ++i)
        node = level(u"l", {node});
    return node;
}

// Damaged trees under a root level "root" (its first child at 24) holding
// "x" (10 bytes) before the damage at 34; the path leads into the damage.
struct Damage {
    const char* what;
    Bytes bytes;
    // An absolute path that leads the walk into the damaged part.
    std::wstring path;
};

std::vector<Damage> damagedTrees()
{
    std::vector<Damage> out;
    {
        Bytes b = encode(level(u"root", {i32(u"x", 1), i32(u"bad", 2)}));
        // Byte 34 is the type byte of the second child, right after x.
        b[34] = 12;  // no type this format knows
        out.push_back({"invalid type byte", b, L"\\root\\x"});
    }
    {
        Bytes b = encode(level(u"root", {i32(u"x", 1), block(u"b", {1, 2, 3})}));
        // As with "b" at 40 and its count at 46 in the reader tests, the block's 64-bit count sits
        // 6 bytes into the item. 2^40 elements cannot fit inside the buffer.
        putU64(b, 34 + 6, 1ull << 40);  // the block's count
        out.push_back({"oversized block", b, L"\\root\\x"});
    }
    {
        Bytes b = encode(level(u"root", {i32(u"x", 1), text(u"t", u"abc")}));
        // The text loses its NUL and runs into the level's table.
        b[34 + 6 + 6] = 'd';
        // The text's characters start at 40, so bytes 46 and 47 hold its NUL unit. Both are made
        // non-zero.
        b[34 + 6 + 7] = 0x01;
        out.push_back({"unterminated text", b, L"\\root\\x"});
    }
    std::wstring deep = L"\\root";
    for (int i = 0; i < 300; ++i)
        deep += L"\\l";
    // With 300 nested levels the path goes deeper than the reader allows, so it fails before
    // reaching the leaf.
    out.push_back({"nesting beyond the reader's depth", encode(level(u"root", {i32(u"x", 1), nested(300)})),
                   deep + L"\\leaf"});
    return out;
}

} // namespace

// Every damaged tree must fail each reading, printing, editing and merging call with -9, and leave
// the value, the text, the reader's bytes and its cursor as they were. The source reader holds one
// valid item, so a failing Replace can only come from the damage in the target.
TEST(LiteVariantEdit, DamagedTreesEndEveryWalkWithFailure)
{
    CQoLiteVariantR source;
    load(source, encode(i32(u"w", 1)));
    for (const Damage& d : damagedTrees()) {
        SCOPED_TRACE(d.what);
        CQoLiteVariantR r;
        load(r, d.bytes);
        CQoVariant v(5, L"v");
        EXPECT_EQ(-9, r.GetCurrentValue(v));
        // v began as the int32 5, and it still holding 5 shows the failed read did not write to
        // it.
        EXPECT_EQ(5, v.GetQo_int32());
        EXPECT_EQ(0u, r.GetCurrentOffset());

        CQoStringW text(L"kept");
        EXPECT_EQ(-9, r.LiteVariantToXML(text));
        EXPECT_EQ(L"kept", std::wstring(text.GetString()));
        EXPECT_EQ(-9, r.Trace());

        EXPECT_EQ(-9, r.Remove(d.path.c_str()));
        EXPECT_EQ(-9, r.Replace(d.path.c_str(), source));
        CQoLiteVariantR other;
        load(other, d.bytes);
        EXPECT_EQ(-9, r.Merge(other));
        EXPECT_EQ(d.bytes, bytesOf(r));
        EXPECT_EQ(0, r.LevelEnd());
        // LevelEnd at the top succeeds and changes nothing, so the failed edits did not leave the
        // reader inside a level.
        EXPECT_EQ(0u, r.GetCurrentOffset());
    }
}
