/*
 * Tests the list side of the variant type: counting and indexing, lookup by member name, path
 * searches, edits that may change a variant's kind, equality, membership and the flat text form. A
 * failed read returns the shared null variant or a null pointer, and some failures also print an
 * error, so many cases compare printed(...) with the expected message as well as checking the
 * result. Whether an edit may turn a struct, a basic value or null into a plain list depends on
 * EnableTypeChange, so several tables run the same edit with the flag off and on. The shared null
 * variant and the shared empty list, which failures hand out, are checked to refuse every edit.
 */
#include "VariantTestSupport.h"

#include "legacy/CQoVariant.h"

#include <gtest/gtest.h>

#include <string>

using namespace KivLegacy;
using namespace KivLegacyTest;

namespace {

// The message printed when an index accessor is used on a variant that holds no list.
char const* const kNotAList = "Error: invalid variant runtype for array operation.";

TEST(CQoListVariantAccess, CountAndIndex)
{
    struct Case {
        char const* what;
        CQoVariant v;
        int count;
    } const cases[] = {
        {"null variant", CQoVariant(), -1},
        {"int32 variant", CQoVariant(1), -1},
        {"empty plain list", listOf({}), 0},
        {"struct", CQoVariant(schemaAB(), L"s"), 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.v.GetCount(), c.count);
    }

    CQoVariant const list = listOf({CQoVariant(1, L"a"), CQoVariant(2, L"b"), CQoVariant(3, L"b")});
    EXPECT_EQ(list[1].GetQo_int32(), 2);
    EXPECT_EQ(list[0UL].GetQo_int32(), 1);
    // An index past the end of a real list quietly yields the shared null variant with nothing
    // printed; only a variant without a list prints kNotAList.
    EXPECT_EQ(printed([&] { EXPECT_EQ(&list[5], &CQoVariant::SharedNullVariant()); }), "");
    // IndexPtr accepts 0 to count - 1; both -1 and the count itself give nullptr.
    EXPECT_EQ(list.IndexPtr(-1), nullptr);
    EXPECT_EQ(list.IndexPtr(3), nullptr);
    EXPECT_EQ(printed([&] { EXPECT_EQ(&CQoVariant(2.0)[0], &CQoVariant::SharedNullVariant()); }), kNotAList);
    EXPECT_EQ(printed([&] { EXPECT_EQ(CQoVariant(2.0).IndexPtr(0), nullptr); }), kNotAList);
}

TEST(CQoListVariantAccess, LookupByName)
{
    CQoVariant list = listOf({CQoVariant(1, L"a"), CQoVariant(2, L"b"), CQoVariant(3, L"b")});
    struct Case {
        wchar_t const* name;
        int index;       // IndexOf
        int value;       // value found by operator[], -1 for the shared null
    } const cases[] = {
        {L"a", 0, 1},
        {L"b", 1, 2},  // the first of two
        {L"B", -9, -1},
        {L"", -9, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(CQoStringW(c.name, 0).GetUtf8());
        // Names match case-sensitively, the first of duplicate names wins, and a missing name
        // gives -9 on a list.
        EXPECT_EQ(list.IndexOf(CQoStringW(c.name, 0)), c.index);
        CQoVariant const& found = list[c.name];
        if (c.value < 0) {
            EXPECT_EQ(&found, &CQoVariant::SharedNullVariant());
            // SearchFixedOneLevel agrees with operator[]: it returns the same element's address
            // when the name is found, and nullptr when it is not.
            EXPECT_EQ(list.SearchFixedOneLevel(c.name), nullptr);
        } else {
            EXPECT_EQ(found.GetQo_int32(), c.value);
            EXPECT_EQ(list.SearchFixedOneLevel(c.name), &found);
        }
    }
    // On a variant without list: no member, IndexOf -1, no message.
    EXPECT_EQ(printed([] {
                  CQoVariant const d(1.0);
                  EXPECT_EQ(d.IndexOf(CQoStringW(L"a", 0)), -1);
                  EXPECT_EQ(&d[L"a"], &CQoVariant::SharedNullVariant());
              }),
              "");
}

TEST(CQoListVariantAccess, PathSearches)
{
    // root "a" { "b" { "c" = 1 }, "d" = 2 }
    CQoVariant root(CQoListVariant(), L"a");
    CQoVariant b(CQoListVariant(), L"b");
    b.Append(CQoVariant(1, L"c"));
    root.Append(b);
    root.Append(CQoVariant(2, L"d"));
    // c is the member "c" inside "b", the target of the successful searches.
    CQoVariant const* c = &root[0][0];

    struct Case {
        // For Search the root's own name may come first and the names may skip levels; SearchFixed
        // starts at the root's direct members, and each next name must be a direct member of the
        // previous member's list.
        char const* what;
        CQoVariant const* found;
        CQoVariant const* expected;
    } const cases[] = {
        {"Search a, c", root.Search(L"a", L"c", nullptr), c},
        {"Search c", root.Search(L"c", nullptr), c},
        {"Search b, c", root.Search(L"b", L"c", nullptr), c},
        {"Search c, b fails", root.Search(L"c", L"b", nullptr), nullptr},
        {"Search x fails", root.Search(L"x", nullptr), nullptr},
        {"Search null", root.Search(nullptr), nullptr},
        {"SearchFixed b, c", root.SearchFixed(L"b", L"c", nullptr), c},
        {"SearchFixed a fails: the root is no member", root.SearchFixed(L"a", nullptr), nullptr},
        {"SearchFixed c fails: not a direct member", root.SearchFixed(L"c", nullptr), nullptr},
        {"SearchFixed d, x fails: d holds no list", root.SearchFixed(L"d", L"x", nullptr), nullptr},
        {"SearchFixed null", root.SearchFixed(nullptr), nullptr},
    };
    for (auto const& cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(cs.found, cs.expected);
    }
    CQoVariant const& constRoot = root;
    // The const overloads return the same elements as the non-const ones.
    EXPECT_EQ(constRoot.Search(L"d", nullptr), &root[1]);
    EXPECT_EQ(constRoot.SearchFixed(L"d", nullptr), &root[1]);
}

TEST(CQoListVariantAccess, BreadthFirstSearchPrefersTheShallowerMatch)
{
    // root { "x" { "t" = 1 }, "t" = 2 }: the direct member wins although the
    // deeper one comes first in index order.
    CQoVariant inner(CQoListVariant(), L"x");
    inner.Append(CQoVariant(1, L"t"));
    CQoVariant root = listOf({inner, CQoVariant(2, L"t")});
    // ASSERT stops the test before the dereference below could use a null result.
    ASSERT_NE(root.Search(L"t", nullptr), nullptr);
    EXPECT_EQ(root.Search(L"t", nullptr)->GetQo_int32(), 2);
}

// --- edits ------------------------------------------------------------------

TEST(CQoListVariantEdits, SetOrAppend)
{
    // Each case applies SetOrAppend with name and value to a copy of target, then checks the
    // return value, the text of the result and the printed message.
    struct Case {
        char const* what;
        CQoVariant target;
        wchar_t const* name;
        CQoVariant value;
        int result;
        wchar_t const* text;
        char const* message;
    };
    Case const cases[] = {
        {"new name on a null variant", CQoVariant(), L"n", CQoVariant(1), -1, L"1", ""},
        {"new name on a plain list", listOf({CQoVariant(1, L"a")}), L"n", CQoVariant(2), -9, L"1 2", ""},
        {"existing name assigns", listOf({CQoVariant(1, L"a"), CQoVariant(2, L"b")}), L"b", CQoVariant(5), 1, L"1 5", ""},
        {"existing name, other runtype refused", listOf({CQoVariant(1, L"a")}), L"a", CQoVariant(5.0), 0, L"1",
         "Error: can't do assignment from type: double to: qo_int32, type change not enabled!"},
        {"struct member assigns", CQoVariant(schemaAB(), L"s"), L"b", CQoVariant(2.5), 1, L"0 2.500000000000000", ""},
        {"new name on a struct refused", CQoVariant(schemaAB(), L"s"), L"z", CQoVariant(1), -9, L"0 0.000000000000000",
         "Error: invalid variant type (TestSchemaAB) for array operation."},
        {"basic value refused", CQoVariant(3), L"n", CQoVariant(1), -1, L"3",
         "Error: invalid variant type (qo_int32) for array operation."},
    };
    // Each expected result equals IndexOf for that name on the target: -1 without a list, -9 for a
    // missing name, the index when found. A null target becomes a list holding the value, a plain
    // list appends, and a struct or basic value refuses a new name with a message. A value of
    // another runtype is refused, so the old 1 stays.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        int result = 0;
        EXPECT_EQ(printed([&] { result = v.SetOrAppend(CQoStringW(c.name, 0), c.value); }), c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(text(v), c.text);
    }
    CQoVariant named;
    named.SetOrAppend(L"1st", CQoVariant(1, L"ignored"));
    // The name given to SetOrAppend replaces the value's own name "ignored", and its leading digit
    // becomes '_'.
    EXPECT_STREQ(named[0].GetName().GetString(), L"_st");  // the given name, validated
}

TEST(CQoListVariantEdits, AppendAndInsert)
{
    CQoVariant list = listOf({1, 2, 3});
    // Insert at index count appends, while an index beyond the count or a negative one changes
    // nothing.
    struct Case {
        int index;
        wchar_t const* text;
    } const cases[] = {
        {3, L"1 2 3 9"},  // at the count: appends
        {0, L"9 1 2 3"},
        {4, L"1 2 3"},    // beyond the count: nothing
        {-1, L"1 2 3"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.index);
        // Each case starts from a fresh copy, so the cases do not affect each other or list.
        CQoVariant v(list);
        v.Insert(CQoVariant(9), c.index);
        EXPECT_EQ(text(v), c.text);
    }

    // Appended copies keep their name unvalidated-as-given and their flag.
    CQoVariant member(1, L"m");
    member.EnableTypeChange(true);
    // Append returns a reference to the stored element, which is list[3].
    CQoVariant& added = list.Append(member);
    EXPECT_TRUE(added.IsEnabledTypeChange());
    EXPECT_STREQ(added.GetName().GetString(), L"m");
    EXPECT_EQ(&added, &list[3]);

    // A list appended to itself is copied before it grows.
    list.Append(list);
    // Four members plus the appended list make 5; the flat text shows that the nested copy holds
    // the four members as they were before the append.
    EXPECT_EQ(list.GetCount(), 5);
    EXPECT_EQ(text(list), L"1 2 3 1 1 2 3 1");
}

TEST(CQoListVariantEdits, AppendChangesKindOnlyWhereAllowed)
{
    // Each case appends 7 to a copy of target with the type-change flag set as given, then checks
    // the runtype name, the count and the message.
    struct Case {
        char const* what;
        CQoVariant target;
        bool typeChange;
        char const* runtype;
        int count;
        char const* message;
    };
    Case const cases[] = {
        {"null becomes a plain list", CQoVariant(), false, "CQoListVariant", 1, ""},
        {"struct refused", CQoVariant(schemaAB(), L"s"), false, "TestSchemaAB", 2,
         "Error: invalid variant type (TestSchemaAB) for array operation."},
        {"struct with type change becomes a plain list", CQoVariant(schemaAB(), L"s"), true, "CQoListVariant", 3, ""},
        {"basic value refused", CQoVariant(1.5), false, "double", -1,
         "Error: invalid variant type (double) for array operation."},
        {"basic value with type change becomes a list", CQoVariant(1.5), true, "CQoListVariant", 1, ""},
    };
    // Without type change only null becomes a list. With it, a struct becomes a plain list that
    // keeps its two fields as members and adds the new one (count 3), while a basic value becomes
    // a list holding only the appended value (count 1).
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        v.EnableTypeChange(c.typeChange);
        CQoVariant* added = nullptr;
        EXPECT_EQ(printed([&] { added = &v.Append(CQoVariant(7)); }), c.message);
        EXPECT_EQ(runtypeName(v), c.runtype);
        EXPECT_EQ(v.GetCount(), c.count);
        // A refused Append returns the shared null variant, so added points there and is not
        // dereferenced.
        if (*c.message)
            EXPECT_EQ(added, &CQoVariant::SharedNullVariant());
        else
            EXPECT_EQ(added->GetQo_int32(), 7);
    }
    CQoVariant d(1.0);
    // Insert on a basic value prints a message without the type name, unlike Append.
    EXPECT_EQ(printed([&] { d.Insert(CQoVariant(1), 0); }), "Error: invalid variant type for array operation.");
}

TEST(CQoListVariantEdits, DeleteAndClearList)
{
    enum Op { DeleteFirst, DeleteThird, Clear };
    struct Case {
        char const* what;
        CQoVariant target;
        bool typeChange;
        Op op;
        bool result;  // Delete only
        char const* runtype;
        int count;
        char const* message;
    };
    Case const cases[] = {
        {"delete from a plain list", listOf({1, 2}), false, DeleteFirst, true, "CQoListVariant", 1, ""},
        {"delete beyond the count", listOf({1, 2}), false, DeleteThird, false, "CQoListVariant", 2,
         "Error: invalid index to delete!"},
        {"delete from an empty list", listOf({}), false, DeleteFirst, false, "CQoListVariant", 0,
         "Error: invalid index to delete!"},
        {"delete from a struct refused", CQoVariant(schemaAB(), L"s"), false, DeleteFirst, false, "TestSchemaAB", 2,
         "Error: can't delete member in this runtype."},
        {"delete from a struct with type change", CQoVariant(schemaAB(), L"s"), true, DeleteFirst, true,
         "CQoListVariant", 1, ""},
        {"delete from a basic value", CQoVariant(1), true, DeleteFirst, false, "qo_int32", -1,
         "Error: invalid index to delete!"},
        {"delete from null refused", CQoVariant(), false, DeleteFirst, false, "unknown", -1,
         "Error: can't delete member in this runtype."},
        {"clear a plain list", listOf({1, 2}), false, Clear, false, "CQoListVariant", 0, ""},
        {"clear a struct refused", CQoVariant(schemaAB(), L"s"), false, Clear, false, "TestSchemaAB", 2,
         "Error: can't ClearList in this runtype."},
        {"clear a struct with type change", CQoVariant(schemaAB(), L"s"), true, Clear, false, "CQoListVariant", 0, ""},
        {"clear a basic value with type change", CQoVariant(1), true, Clear, false, "CQoListVariant", 0, ""},
        {"clear null with type change", CQoVariant(), true, Clear, false, "CQoListVariant", 0, ""},
    };
    // Delete refuses a struct unless type change is on, and then the struct becomes a plain list
    // first. On a basic value it reports an invalid index and the runtype stays. On null it is
    // refused. With type change, ClearList turns a struct, a basic value or null into an empty
    // plain list.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        v.EnableTypeChange(c.typeChange);
        bool result = false;
        EXPECT_EQ(printed([&] {
                      if (c.op == Clear)
                          v.ClearList();
                      else
                          result = v.Delete(c.op == DeleteFirst ? 0 : 2);
                  }),
                  c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(runtypeName(v), c.runtype);
        EXPECT_EQ(v.GetCount(), c.count);
    }
}

TEST(CQoListVariantEdits, SharedObjectsRefuseEveryEdit)
{
    CQoVariant list = listOf({1});
    // A missing name yields a non-const reference to the shared null variant, so every edit
    // through it must be refused.
    CQoVariant& missing = list[L"missing"];
    ASSERT_EQ(&missing, &CQoVariant::SharedNullVariant());

    // All the edits in the lambda are refused and print errors; afterwards the shared null still
    // has no data, no name and no type-change flag, so later missing lookups see it unchanged with
    // count -1.
    std::string const message = printed([&] {
        EXPECT_FALSE(missing.EnableTypeChange(true));
        EXPECT_EQ(&missing.Append(CQoVariant(1)), &missing);
        EXPECT_EQ(&missing.Insert(CQoVariant(1), 0), &missing);
        EXPECT_EQ(missing.SetOrAppend(L"x", CQoVariant(1)), -4);
        EXPECT_FALSE(missing.SetName(L"x"));
        missing = 5;
        missing = CQoVariant(5);
        missing.ClearList();
        EXPECT_FALSE(missing.Delete(0));
        EXPECT_EQ(missing.SetRunType(CQoVariantRunType("qo_int32")), -9);
    });
    EXPECT_NE(message, "");
    EXPECT_EQ(missing.GetData(), nullptr);
    EXPECT_FALSE(missing.IsEnabledTypeChange());
    EXPECT_STREQ(missing.GetName().GetString(), L"");
    EXPECT_EQ(list[L"missing"].GetCount(), -1);

    bool ok = true;
    // GetCQoListVariant on a basic value sets ok to false and returns the shared empty list; the
    // const_cast makes its editing methods callable here.
    CQoListVariant& empty = const_cast<CQoListVariant&>(CQoVariant(1).GetCQoListVariant(&ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(&empty, &CQoListVariant::SharedEmpty());
    printed([&] {
        EXPECT_EQ(empty.Append(CQoVariant(1)), nullptr);
        EXPECT_EQ(empty.Insert(CQoVariant(1), 0), nullptr);
        empty.SetValue(listOf({1}).GetCQoListVariant());
    });
    // Append and Insert return nullptr and SetValue leaves it unfilled, so the shared empty list
    // keeps a count of 0.
    EXPECT_EQ(empty.GetCount(), 0);
}

// --- lists as values --------------------------------------------------------

TEST(CQoListVariantValues, Equality)
{
    struct Case {
        char const* what;
        CQoVariant a;
        CQoVariant b;
        bool equal;
    };
    Case const cases[] = {
        {"named members in any order", listOf({CQoVariant(1, L"x"), CQoVariant(2, L"y")}),
         listOf({CQoVariant(2, L"y"), CQoVariant(1, L"x")}), true},
        {"unnamed members by position", listOf({1, 2}), listOf({2, 1}), false},
        {"unnamed members equal", listOf({1, 2}), listOf({1, 2}), true},
        {"a name the other lacks", listOf({CQoVariant(1, L"x")}), listOf({CQoVariant(1, L"z")}), false},
        {"different counts", listOf({1}), listOf({1, 1}), false},
        {"member runtypes differ", listOf({1}), listOf({1U}), false},
        {"nested lists", listOf({listOf({1.0})}), listOf({listOf({1.0})}), true},
        {"members without holder", listOf({CQoVariant()}), listOf({CQoVariant()}), true},
    };
    // Named members match by name in any order, and unnamed ones by position; member runtypes must
    // agree, so a signed 1 and an unsigned 1 differ. The three comparisons pair variant with
    // variant, list with list, and variant with list.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a.GetCQoListVariant() == c.b.GetCQoListVariant(), c.equal);
        EXPECT_EQ(c.a == c.b.GetCQoListVariant(), c.equal);
    }
    // A struct never equals a bare list; a variant without list prints.
    CQoVariant const s(schemaAB(), L"s");
    // A struct compared with a bare list is simply false, while a basic value compared with a list
    // prints an error and is unequal both ways.
    EXPECT_FALSE(s == listOf({0, 0.0}).GetCQoListVariant());
    EXPECT_EQ(printed([] { EXPECT_FALSE(CQoVariant(1) == CQoListVariant()); }),
              "Error: invalid variant type for array operation.");
    EXPECT_EQ(printed([] { EXPECT_TRUE(CQoVariant(1) != CQoListVariant()); }),
              "Error: invalid variant type for array operation.");
}

TEST(CQoListVariantValues, MemberFindsValuesNotNames)
{
    CQoVariant const list = listOf({CQoVariant(1, L"a"), CQoVariant(L"t", L"b")});
    // Member compares values only: the name "other" is ignored, but the runtype matters (1U), and
    // a null variant is not found in this list.
    EXPECT_TRUE(list.Member(CQoVariant(1, L"other")));
    EXPECT_TRUE(list.Member(CQoVariant(L"t")));
    EXPECT_FALSE(list.Member(CQoVariant(1U)));
    EXPECT_FALSE(list.Member(CQoVariant()));
    EXPECT_EQ(printed([] { EXPECT_FALSE(CQoVariant(1).Member(CQoVariant(1))); }),
              "Error: invalid variant type for array operation.");
}

TEST(CQoListVariantValues, TextFormIsFlat)
{
    struct Case {
        char const* what;
        CQoVariant list;
        wchar_t const* text;
    };
    Case const cases[] = {
        {"basic members", listOf({1, L"ab", true}), L"1 ab true"},
        {"member without holder", listOf({1, CQoVariant(), true}), L"1  true"},
        {"empty byte array", listOf({1, bytesVariant(""), 2}), L"1  2"},
        {"nested list", listOf({1, listOf({2, 3}), 4}), L"1 2 3 4"},
        {"empty list", listOf({}), L""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(c.list), c.text);
        // Converting the bare list to CQoStringW gives the same text as the variant.
        EXPECT_STREQ(static_cast<CQoStringW>(c.list.GetCQoListVariant()).GetString(), c.text);
    }
}

TEST(CQoListVariantValues, SetValueCopiesDeeply)
{
    CQoListVariant list = listOf({1, listOf({2})}).GetCQoListVariant();
    // Assigning a list to itself leaves both members in place.
    list.SetValue(list);
    EXPECT_EQ(list.GetCount(), 2);
    CQoListVariant copy;
    copy.SetValue(list);
    EXPECT_TRUE(copy == list);
    // The copy owns new member variants: the values are equal, but the addresses differ.
    EXPECT_NE(copy.IndexPtr(1), list.IndexPtr(1));
    // From a list inside its own tree.
    CQoListVariant const inner = copy.IndexPtr(1)->GetCQoListVariant();
    // The source is a member of copy itself, so its value must be taken before copy's old members
    // are released; afterwards copy equals that inner list of one member.
    copy.SetValue(copy.IndexPtr(1)->GetCQoListVariant());
    EXPECT_TRUE(copy == inner);
    EXPECT_TRUE(copy.Delete(0));
    // Only one member was left, so the second Delete(0) fails and the count ends at 0.
    EXPECT_FALSE(copy.Delete(0));
    EXPECT_EQ(copy.GetCount(), 0);
}

} // namespace
