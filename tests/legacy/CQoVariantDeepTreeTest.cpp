#include "VariantTestSupport.h"

#include "legacy/CQoVariant.h"

#include <gtest/gtest.h>

using namespace KivLegacy;
using namespace KivLegacyTest;

namespace {

// The XML and lite-variant loaders accept trees a few hundred levels deep;
// copying, comparing, writing and destroying them must not exhaust the stack
// (also not with the larger frames of a sanitizer build).
constexpr int kDepth = 2000;

CQoVariant chain(int depth, int leaf)
{
    CQoVariant root(CQoListVariant(), L"level");
    CQoVariant* node = &root;
    for (int i = 1; i < depth; ++i)
        node = &node->Append(CQoVariant(CQoListVariant(), L"level"));
    node->Append(CQoVariant(leaf, L"leaf"));
    return root;
}

TEST(CQoVariantDeepTree, CopyCompareWriteAndDestroy)
{
    CQoVariant const tree = chain(kDepth, 1);
    CQoVariant const copy(tree);
    EXPECT_TRUE(copy == tree);
    EXPECT_FALSE(chain(kDepth, 2) == tree);
    EXPECT_EQ(CQoVariant::CompareStructure(copy, tree, true), 0);
    EXPECT_EQ(text(tree), L"1");
    ASSERT_NE(tree.Search(L"leaf", nullptr), nullptr);
    EXPECT_EQ(tree.Search(L"leaf", nullptr)->GetQo_int32(), 1);

    CQoVariant assigned = chain(3, 0);
    assigned = tree;
    EXPECT_TRUE(assigned == tree);
    assigned.ClearList();
    EXPECT_EQ(assigned.GetCount(), 0);
}

TEST(CQoVariantDeepTree, StampingASchemaOntoADeepList)
{
    CQoVariant tree = chain(kDepth, 1);
    tree.EnableTypeChange(true);
    EXPECT_EQ(tree.SetRunType(schemaAB()), 0);  // another shape: replaced by the defaults
    EXPECT_EQ(text(tree), L"0 0.000000000000000");
    CQoVariant again = chain(kDepth, 1);
    again.EnableTypeChange(true);
    EXPECT_EQ(again.SetRunTypeCompatible(schemaAB()), 0);
    EXPECT_EQ(text(again), L"0 0.000000000000000");
}

} // namespace
