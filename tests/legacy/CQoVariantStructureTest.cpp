/*
 * Checks how a variant takes on a registered runtype: SetRunType stamps a list whose member count
 * and runtypes fit the schema and otherwise replaces the value by the schema's defaults,
 * SetRunTypeCompatible carries values over by member name, and CompareStructure compares runtypes
 * and shapes. Results are 0 on success, -4 for an unknown or unregistered target runtype on a
 * value, and -9 when type change is off and the runtype differs.
 */
#include "VariantTestSupport.h"

#include "legacy/CQoVariant.h"

#include <gtest/gtest.h>

using namespace KivLegacy;
using namespace KivLegacyTest;

namespace {

TEST(CQoVariantStructure, SetRunTypeOnNullAndBasicValues)
{
    struct Case {
        char const* what;
        CQoVariant target;
        bool typeChange;
        char const* runtype;
        int result;
        char const* resultRuntype;
        wchar_t const* text;
    };
    Case const cases[] = {
        {"null to struct: the schema's defaults", CQoVariant(), true, "TestSchemaAB", 0, "TestSchemaAB", L"0 0.000000000000000"},
        {"null to string", CQoVariant(), true, "CQoStringW", 0, "CQoStringW", L""},
        {"null to unknown: nothing to do", CQoVariant(), true, "unknown", 0, "unknown", L""},
        {"value to unknown refused", CQoVariant(5), true, "unknown", -4, "qo_int32", L"5"},
        {"value to unregistered refused", CQoVariant(5), true, "NoSuchSchema", -4, "qo_int32", L"5"},
        {"double to int32 is replaced, not converted", CQoVariant(2.5), true, "qo_int32", 0, "qo_int32", L"0"},
        {"own runtype without type change", CQoVariant(2.5), false, "double", 0, "double", L"2.500000000000000"},
        {"other runtype without type change", CQoVariant(2.5), false, "qo_int32", -9, "double", L"2.500000000000000"},
    };
    // Ensures TestSchemaAB is registered before the cases refer to it by name.
    schemaAB();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        v.SetName(L"kept");
        v.EnableTypeChange(c.typeChange);
        int result = 0;
        // Printed messages are discarded here; the message of the unregistered case is checked
        // after the loop.
        printed([&] { result = v.SetRunType(CQoVariantRunType(c.runtype)); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(runtypeName(v), c.resultRuntype);
        EXPECT_EQ(text(v), c.text);
        // The variant's own name survives every outcome, success or refusal.
        EXPECT_STREQ(v.GetName().GetString(), L"kept");
    }
    CQoVariant v(5);
    v.EnableTypeChange(true);
    EXPECT_EQ(printed([&] { v.SetRunType(CQoVariantRunType("NoSuchSchema")); }),
              "Error: CQoVariant::GetRunTypeSample(), can't find: 'NoSuchSchema' runtype!");
}

TEST(CQoVariantStructure, SetRunTypeStampsAMatchingListAndReplacesAnotherShape)
{
    CQoVariant two = listOf({7, 2.5});
    two.EnableTypeChange(true);
    // Two members of runtypes qo_int32 and double fit the schema, so the values stay and only
    // member names and runtype are stamped.
    EXPECT_EQ(two.SetRunType(schemaAB()), 0);
    EXPECT_EQ(runtypeName(two), "TestSchemaAB");
    EXPECT_STREQ(two[0].GetName().GetString(), L"a");
    EXPECT_STREQ(two[1].GetName().GetString(), L"b");
    EXPECT_EQ(two[L"a"].GetQo_int32(), 7);
    EXPECT_EQ(two[L"b"].GetDouble(), 2.5);
    EXPECT_STREQ(two.GetName().GetString(), L"list");  // the top node keeps its name

    CQoVariant three = listOf({7, 2.5, 1});
    three.EnableTypeChange(true);
    EXPECT_EQ(three.SetRunType(schemaAB()), 0);
    EXPECT_EQ(runtypeName(three), "TestSchemaAB");
    // A third member breaks the shape, so all values are replaced by the schema's defaults.
    EXPECT_EQ(text(three), L"0 0.000000000000000");

    // Nested: member names and the runtypes of nested structs come from the schema.
    CQoVariant nested = listOf({listOf({1, 2.0}), 4});
    nested.EnableTypeChange(true);
    EXPECT_EQ(nested.SetRunType(schemaNested()), 0);
    EXPECT_EQ(runtypeName(nested[L"inner"]), "TestSchemaAB");
    // The inner list is stamped as TestSchemaAB too and keeps its 2.0.
    EXPECT_EQ(nested[L"inner"][L"b"].GetDouble(), 2.0);
    EXPECT_EQ(nested[L"n"].GetQo_int32(), 4);
}

TEST(CQoVariantStructure, SetRunTypeCompatibleCarriesValuesByName)
{
    CQoVariant list = listOf({CQoVariant(2.5, L"b"), CQoVariant(7, L"x"), CQoVariant(L"text", L"a")});
    list.EnableTypeChange(true);
    EXPECT_EQ(list.SetRunTypeCompatible(schemaAB()), 0);
    EXPECT_EQ(runtypeName(list), "TestSchemaAB");
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(runtypeName(list[L"a"]), "qo_int32");
    EXPECT_EQ(list[L"a"].GetQo_int32(), 0);  // runtypes differ: the default stays
    EXPECT_EQ(list[L"b"].GetDouble(), 2.5);
    // Members whose names the schema lacks are dropped, leaving exactly the schema's two.
    EXPECT_EQ(list.SearchFixedOneLevel(L"x"), nullptr);

    // Nested structs are filled member by member.
    CQoVariant inner(CQoListVariant(), L"inner");
    inner.Append(CQoVariant(3.5, L"b"));
    CQoVariant outer = listOf({inner, CQoVariant(9, L"n"), CQoVariant(1, L"extra")});
    outer.EnableTypeChange(true);
    EXPECT_EQ(outer.SetRunTypeCompatible(schemaNested()), 0);
    EXPECT_EQ(runtypeName(outer[L"inner"]), "TestSchemaAB");
    EXPECT_EQ(outer[L"inner"][L"a"].GetQo_int32(), 0);
    EXPECT_EQ(outer[L"inner"][L"b"].GetDouble(), 3.5);
    // The member named extra is dropped the same way, while n keeps its 9.
    EXPECT_EQ(outer[L"n"].GetQo_int32(), 9);

    CQoVariant refused = listOf({1});
    // Without type change the call returns -9 and leaves the plain list as it was.
    EXPECT_EQ(refused.SetRunTypeCompatible(schemaAB()), -9);
    EXPECT_EQ(runtypeName(refused), "CQoListVariant");
}

TEST(CQoVariantStructure, CompareStructure)
{
    CQoVariant const ab(schemaAB(), L"s");
    CQoVariant const nested(schemaNested(), L"n");
    struct Case {
        char const* what;
        CQoVariant a;
        CQoVariant b;
        bool deep;
        int result;
    };
    Case const cases[] = {
        {"same basic runtype", CQoVariant(1), CQoVariant(2), true, 0},
        {"different basic runtypes", CQoVariant(1), CQoVariant(1U), true, -1},
        {"null and null", CQoVariant(), CQoVariant(), true, 0},
        {"list and basic value", listOf({}), CQoVariant(1), true, -1},
        {"shallow: two structs of equal count and runtype", ab, [&] {
             CQoVariant other(ab);
             other.EnableTypeChange(true);
             // With type change enabled on the member, assigning 2.0 turns a into a double, so the
             // two structs differ only in a member runtype.
             other[0].EnableTypeChange(true);
             other[0] = 2.0;  // members differ
             return other;
         }(), false, 0},
        {"deep: member runtypes differ", ab, listOf({1.0, 1.0}), true, -1},
        {"deep: list runtypes ignored", ab, listOf({5, 5.0}), true, 0},
        {"deep: empty lists agree whatever their runtype", listOf({}), [] {
             CQoVariant empty = listOf({});
             // Relabels the empty list's holder with another runtype.
             empty.GetData()->SetRunType(CQoVariantRunType("Other"));
             return empty;
         }(), true, 0},
        {"deep: nested counts differ", nested, listOf({listOf({1}), 1}), true, -1},
        {"shallow: list runtypes compared", ab, listOf({5, 5.0}), false, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Shallow comparison checks only the top runtypes and member counts; deep comparison walks
        // the members and compares basic runtypes but ignores the runtypes of lists, so a struct
        // and a plain list with the same member runtypes agree.
        EXPECT_EQ(CQoVariant::CompareStructure(c.a, c.b, c.deep), c.result);
    }
}

} // namespace
