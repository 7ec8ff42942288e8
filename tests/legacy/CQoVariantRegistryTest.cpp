/*
 * Checks the runtype registry of CQoVariant, which maps each runtype name to an index and to a
 * sample variant that new values of that runtype start from. The basic runtypes are entered in a
 * fixed order, structs are entered by RegisterRunType from a list sample, and a name is entered
 * once, later registrations only being checked against the first. Lookups of unknown names print
 * an error and hand out one shared empty sample. The last test runs registration and struct copies
 * on several threads inside a child process with a time limit.
 */
#include "VariantTestSupport.h"

#include "legacy/CQoVariant.h"
#include "support/LimitedChild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace KivLegacy;
using namespace KivLegacyTest;

namespace {

TEST(CQoVariantRegistry, BasicRuntypesRegisteredInTableOrder)
{
    char const* const basics[] = {"unknown", "qo_int32", "qo_uint32", "qo_int64", "qo_uint64", "double",
                                  "bool", "voidPtr", "CQoStringW", "CQoByteArray", "CQoListVariant"};
    // Reading the index of unknown after that gives the base that the other basics follow in table
    // order.
    CQoVariant::GetRunTypeSample(CQoVariantRunType("qo_int32"));  // registers the basics on first use
    int const first = CQoVariant::GetRunTypeIndex(CQoVariantRunType("unknown"), false);
    ASSERT_GE(first, 0);
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(basics[i]);
        EXPECT_EQ(CQoVariant::GetRunTypeIndex(CQoVariantRunType(basics[i]), false), first + i);
        CQoVariant const& sample = CQoVariant::GetRunTypeSample(CQoVariantRunType(basics[i]));
        EXPECT_EQ(runtypeName(sample), basics[i]);
        EXPECT_EQ(sample.GetName().GetUtf8(), basics[i]);
        // Only the sample of unknown has no value holder; every other basic sample carries one.
        EXPECT_EQ(sample.GetData() != nullptr, i > 0);
    }
    CQoVariant const& list = CQoVariant::GetRunTypeSample(CQoVariantRunType("CQoListVariant"));
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(CQoVariantRegistry, UnregisteredNames)
{
    // The second argument selects whether a failed lookup prints an error; both calls report -1.
    EXPECT_EQ(printed([] { EXPECT_EQ(CQoVariant::GetRunTypeIndex(CQoVariantRunType("NotThere"), false), -1); }), "");
    EXPECT_EQ(printed([] { EXPECT_EQ(CQoVariant::GetRunTypeIndex(CQoVariantRunType("NotThere"), true), -1); }),
              "Error: CQoVariant::GetRunTypeIndex(), can't find: 'NotThere' runtype!");
    CQoVariant const* first = nullptr;
    EXPECT_EQ(printed([&] { first = &CQoVariant::GetRunTypeSample(CQoVariantRunType("NotThere")); }),
              "Error: CQoVariant::GetRunTypeSample(), can't find: 'NotThere' runtype!");
    CQoVariant const* second = nullptr;
    printed([&] { second = &CQoVariant::GetRunTypeSample(CQoVariantRunType("AlsoNotThere")); });
    // Every failed lookup returns the same empty sample object, which is still a different object
    // from SharedNullVariant.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetData(), nullptr);
    EXPECT_STREQ(first->GetName().GetString(), L"");
    EXPECT_NE(first, &CQoVariant::SharedNullVariant());
}

TEST(CQoVariantRegistry, RegisteredStructSampleCarriesTheSchemaName)
{
    CQoVariant const& sample = CQoVariant::GetRunTypeSample(CQoVariantRunType("RQoIPoint"));
    EXPECT_STREQ(sample.GetName().GetString(), L"RQoIPoint");
    EXPECT_EQ(runtypeName(sample), "RQoIPoint");
    ASSERT_EQ(sample.GetCount(), 2);
    EXPECT_STREQ(sample[0].GetName().GetString(), L"x");
    EXPECT_STREQ(sample[1].GetName().GetString(), L"y");
    EXPECT_EQ(runtypeName(sample[1]), "qo_int32");
    EXPECT_EQ(sample[1].GetQo_int32(), 0);
    EXPECT_EQ(CQoVariant::GetRunTypeIndex(CQoVariantRunType("RQoIPoint"), false), 0);

    // Copying a struct copies the schema's sample first, then the members.
    CQoVariant point(CQoVariantRunType("RQoIPoint"), L"p");
    point[L"y"] = 4;
    CQoVariant const copy(point);
    EXPECT_EQ(runtypeName(copy), "RQoIPoint");
    EXPECT_EQ(copy[L"y"].GetQo_int32(), 4);
    EXPECT_EQ(copy, point);
}

TEST(CQoVariantRegistry, SecondRegistrationKeepsTheFirstDefinition)
{
    CQoVariantRunType const type("TestTwice");
    // Registration takes the struct's name as the runtype name and returns 0 when it is entered.
    ASSERT_EQ(CQoVariant::RegisterRunType(CQoVariant::CreateStruct(L"TestTwice", {CQoVariant(1, L"a"), CQoVariant(L"s", L"b")})), 0);
    int const index = CQoVariant::GetRunTypeIndex(type, false);

    struct Case {
        char const* what;
        CQoVariant sample;
        int result;
        char const* message;
    };
    char const* const differs = "Error: same Runtype already registered with different definition!";
    // Same shape means equal member count and member runtypes; names and values may differ and
    // still return 0 without a message, while any other difference returns -9 and prints the
    // error.
    Case const cases[] = {
        {"same shape, other names and values", CQoVariant::CreateStruct(L"TestTwice", {CQoVariant(9, L"x"), CQoVariant(L"t", L"y")}), 0, ""},
        {"one member more", CQoVariant::CreateStruct(L"TestTwice", {CQoVariant(1, L"a"), CQoVariant(L"s", L"b"), CQoVariant(1, L"c")}), -9, differs},
        {"a member of another runtype", CQoVariant::CreateStruct(L"TestTwice", {CQoVariant(1, L"a"), CQoVariant(1.0, L"b")}), -9, differs},
        {"not a list", CQoVariant(1, L"TestTwice"), -9, differs},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        EXPECT_EQ(printed([&] { result = CQoVariant::RegisterRunType(c.sample); }), c.message);
        EXPECT_EQ(result, c.result);
        // Whatever the outcome, the stored sample and its index stay those of the first
        // registration.
        CQoVariant const& sample = CQoVariant::GetRunTypeSample(type);
        EXPECT_STREQ(sample[0].GetName().GetString(), L"a");
        EXPECT_EQ(sample[0].GetQo_int32(), 1);
        EXPECT_EQ(CQoVariant::GetRunTypeIndex(type, false), index);
    }
    // A basic sample registered again under its own name agrees.
    EXPECT_EQ(CQoVariant::RegisterRunType(CQoVariant(5, L"qo_int32")), 0);
    // The registered qo_int32 sample keeps its value 0, so the 5 offered again is not stored.
    EXPECT_EQ(CQoVariant::GetRunTypeSample(CQoVariantRunType("qo_int32")).GetQo_int32(), 0);
}

TEST(CQoVariantRegistry, NewEntriesTakeConsecutiveIndexes)
{
    CQoVariant::GetRunTypeSample(CQoVariantRunType("qo_int32"));
    CQoVariant::RegisterRunType(CQoVariant::CreateStruct(L"TestIndexA", {CQoVariant(1, L"a")}));
    // A second registration of an already entered name adds no entry, so TestIndexB lands exactly
    // one index after TestIndexA.
    CQoVariant::RegisterRunType(CQoVariant::CreateStruct(L"TestIndexA", {CQoVariant(1, L"a")}));  // no new entry
    CQoVariant::RegisterRunType(CQoVariant::CreateStruct(L"TestIndexB", {CQoVariant(1, L"a")}));
    EXPECT_EQ(CQoVariant::GetRunTypeIndex(CQoVariantRunType("TestIndexB"), false),
              CQoVariant::GetRunTypeIndex(CQoVariantRunType("TestIndexA"), false) + 1);
}

TEST(CQoVariantRegistry, CreateStruct)
{
    CQoVariant const empty = CQoVariant::CreateStruct(L"", {});
    // An empty name is replaced by no_name, as ValidateName does.
    EXPECT_STREQ(empty.GetName().GetString(), L"no_name");
    // CreateStruct only builds a plain list of named members and registers nothing, so the runtype
    // stays CQoListVariant and type change starts off.
    EXPECT_EQ(runtypeName(empty), "CQoListVariant");
    EXPECT_EQ(empty.GetCount(), 0);
    EXPECT_FALSE(empty.IsEnabledTypeChange());

    CQoVariant const a(1, L"a");
    CQoVariant const b(2.0, L"b");
    CQoVariant const end;
    CQoVariant const byList = CQoVariant::CreateStruct(L"1s", {a, b});
    CQoVariant const byPointer = CQoVariant::CreateStruct(L"1s", &a, &b, &end);
    for (CQoVariant const* s : {&byList, &byPointer}) {
        // The leading digit of 1s is replaced, giving _s.
        EXPECT_STREQ(s->GetName().GetString(), L"_s");
        EXPECT_EQ(runtypeName(*s), "CQoListVariant");
        ASSERT_EQ(s->GetCount(), 2);
        EXPECT_STREQ((*s)[1].GetName().GetString(), L"b");
        EXPECT_EQ((*s)[1].GetDouble(), 2.0);
    }
    // A lone terminator yields a struct with no members.
    EXPECT_EQ(CQoVariant::CreateStruct(L"e", &end).GetCount(), 0);
    EXPECT_EQ(CQoVariant::CreateStruct(L"e", &a, &end, &b).GetCount(), 1);  // the list ends at the first null
}

TEST(CQoVariantRegistry, CreateStructNamedFillsMembersByName)
{
    CQoVariant const b(2.5, L"b");
    CQoVariant const stranger(1, L"zz");
    CQoVariant const wrongType(L"text", L"a");
    CQoVariant const end;
    // CreateStructNamed starts from the schema's sample and overwrites only members whose names
    // match: b takes 2.5, a keeps its default 0 and zz is dropped, so the count stays 2.
    CQoVariant made = CQoVariant::CreateStructNamed(schemaAB(), L"made", &b, &stranger, &end);
    EXPECT_EQ(runtypeName(made), "TestSchemaAB");
    EXPECT_STREQ(made.GetName().GetString(), L"made");
    EXPECT_EQ(made[L"b"].GetDouble(), 2.5);
    EXPECT_EQ(made[L"a"].GetQo_int32(), 0);
    EXPECT_EQ(made.GetCount(), 2);

    // A member of another runtype is refused by the member's assignment.
    CQoVariant refused;
    EXPECT_NE(printed([&] { refused = CQoVariant::CreateStructNamed(schemaAB(), L"r", &wrongType, &end); }), "");

    CQoVariant none;
    none.EnableTypeChange(true);
    EXPECT_EQ(printed([&] { none = CQoVariant::CreateStructNamed(CQoVariantRunType("NoSchemaHere"), L"n", &end); }),
              "Error: CQoVariant::GetRunTypeSample(), can't find: 'NoSchemaHere' runtype!");
    // An unregistered schema prints the lookup error and yields a variant without a value holder.
    EXPECT_EQ(none.GetData(), nullptr);
}

// Registering copies the sample, and copying a sample that holds a list
// locks the lists; copying a struct into a list (under the list lock) clones
// the struct from its registered sample. One thread registers structs with
// a list member, and the basic runtypes again, while three others copy
// structs, among them the newest registered one, into lists and read
// samples. A registration that waits for the lists while a list copy waits
// for the registry hangs all of them, so the work runs in a child that is
// killed after a time limit.
TEST(CQoVariantRegistry, RegistrationAndStructCopiesOnOtherThreadsNeverWaitOnEachOther)
{
    std::string const result = Qv3Test::inLimitedChild(
        [] {
            constexpr int kSchemas = 300;
            constexpr int kCopiers = 3;
            CQoVariantRunType const point("RQoIPoint");
            auto schemaName = [](int i) { return "TestConcurrent" + std::to_string(i); };

            // newest holds the number of the last registered TestConcurrent struct, or -1 before
            // the first, so copiers only name structs that are already entered.
            std::atomic<int> newest{-1};
            std::atomic<bool> registering{true};
            std::atomic<int> wrongCopies{0};
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                // Each round registers one struct with an int n and a one-element list of points,
                // then enters the basic runtypes again through RegisterKnownTypes.
                for (int i = 0; i < kSchemas; ++i) {
                    CQoVariant points(CQoListVariant(), L"points");
                    points.Append(CQoVariant(point, L"p"));
                    CQoVariant::RegisterRunType(CQoVariant::CreateStruct(schemaName(i).c_str(), {CQoVariant(i, L"n"), points}));
                    // Set only after RegisterRunType has returned, so a copier that reads it finds
                    // the name entered.
                    newest = i;
                    CQoVariant::RegisterKnownTypes();
                }
                // Ends the copiers' loops once all schemas are entered.
                registering = false;
            });
            for (int t = 0; t < kCopiers; ++t)
                threads.emplace_back([&] {
                    while (registering) {
                        CQoVariant list(CQoListVariant(), L"list");
                        for (int k = 0; k < 4; ++k)
                            list.Append(CQoVariant(point, L"p"));
                        // Each appended point must come out as a two-member RQoIPoint cloned from
                        // its sample; mismatches are counted and reported through the returned
                        // text.
                        if (list.GetCount() != 4 || list[3].GetRunType() != point || list[3].GetCount() != 2)
                            ++wrongCopies;
                        // The result is discarded; the call adds a registry lookup alongside the
                        // list copies.
                        CQoVariant::GetRunTypeSample(CQoVariantRunType("RQoExperiment.RQoExpTimeLoop"));
                        int const i = newest;
                        if (i < 0)
                            continue;
                        // Append returns a reference to the stored element, so the checks read the
                        // copy inside the list, which must carry the registered n and one point.
                        CQoVariant const& s = list.Append(CQoVariant(CQoVariantRunType(schemaName(i).c_str()), L"s"));
                        if (s[L"n"].GetQo_int32() != i || s[L"points"].GetCount() != 1)
                            ++wrongCopies;
                    }
                });
            for (auto& thread : threads)
                thread.join();

            // The child reports failure as text; the parent accepts only an empty string.
            if (wrongCopies != 0)
                return std::to_string(wrongCopies) + " wrong copies";
            int const first = CQoVariant::GetRunTypeIndex(CQoVariantRunType(schemaName(0).c_str()), false);
            for (int i = 0; i < kSchemas; ++i) {
                CQoVariantRunType const type(schemaName(i).c_str());
                CQoVariant const& sample = CQoVariant::GetRunTypeSample(type);
                // Indexes must run consecutively from the first schema, and each sample must keep
                // its own n and its point member's runtype.
                if (CQoVariant::GetRunTypeIndex(type, false) != first + i || sample.GetRunType() != type ||
                    sample[L"n"].GetQo_int32() != i || sample[L"points"][0].GetRunType() != point)
                    return "schema " + std::to_string(i) + " registered wrongly";
            }
            return std::string();
        },
        256, 60);
    EXPECT_EQ(result, "");
}

} // namespace
