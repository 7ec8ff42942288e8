// Shared lite-variant readers and their holders. Under the sanitizers a
// reference miscounted either way shows as a leak or a use after free.

#include <gtest/gtest.h>

#include "LiteVariantWalk.h"
#include "legacy/CQoLiteVariantRHolder.h"
#include "legacy/CQoRefLiteVariantR.h"
#include "support/LiteVariantBytes.h"

using namespace KivLegacy;
using namespace LiteVariantBytes;
using LiteVariantTest::bytesOf;
using LiteVariantTest::load;

TEST(LiteVariantSharing, CopiesOwnTheirBytesAndStartUncounted)
{
    const Bytes bytes = encode(level(u"a", {i32(u"b", 7)}));
    CQoLiteVariantR plain;
    load(plain, bytes);
    unsigned int count = 0;
    ASSERT_EQ(0, plain.LevelBegin(L"a", &count));

    auto* fromPlain = new CQoRefLiteVariantR(plain);
    auto* fromRef = new CQoRefLiteVariantR(*fromPlain);
    for (CQoRefLiteVariantR* copy : {fromPlain, fromRef}) {
        EXPECT_EQ(bytes, bytesOf(*copy));
        EXPECT_NE(plain.GetData(), copy->GetData());
        EXPECT_EQ(0u, copy->GetCurrentOffset());
        EXPECT_FALSE(copy->IsReferencedNonUniquely());
        // The entered level came along: the cursor can go to its first child.
        EXPECT_EQ(0, copy->FirstValue());
        EXPECT_EQ(7, copy->GetCurrentValue(0));
    }
    EXPECT_NE(fromPlain->GetData(), fromRef->GetData());
    EXPECT_EQ(1u, fromRef->AddRef());
    EXPECT_EQ(2u, fromRef->AddRef());
    EXPECT_TRUE(fromRef->IsReferencedNonUniquely());
    EXPECT_EQ(1u, fromRef->Release());
    EXPECT_EQ(0u, fromRef->Release());  // deleted
    EXPECT_EQ(0u, fromPlain->Release());  // never added to: deleted as well
}

TEST(LiteVariantSharing, HoldersShareOneReader)
{
    CQoLiteVariantRHolder a;
    EXPECT_FALSE(a.IsNotNull());
    EXPECT_EQ(nullptr, a.Get());
    a.MakeNotNull();
    ASSERT_TRUE(a.IsNotNull());
    CQoRefLiteVariantR* object = a.Get();
    a.MakeNotNull();
    EXPECT_EQ(object, a.Get());
    EXPECT_FALSE(object->IsReferencedNonUniquely());
    load(*object, encode(i32(u"v", 3)));

    {
        CQoLiteVariantRHolder b(a);
        EXPECT_EQ(object, b.Get());
        EXPECT_TRUE(object->IsReferencedNonUniquely());
        CQoLiteVariantRHolder c;
        c = b;
        const CQoLiteVariantRHolder& itself = c;
        c = itself;  // keeps its reference
        EXPECT_EQ(object, c.Get());
        EXPECT_EQ(3, c.Get()->Get(L"v", 0));

        // Shared: a new, empty reader of its own; the others keep theirs.
        c.MakeNotNullAndUnique();
        EXPECT_NE(object, c.Get());
        EXPECT_EQ(0ul, c.Get()->GetSize());
        EXPECT_EQ(object, b.Get());
        EXPECT_EQ(Bytes(encode(i32(u"v", 3))), bytesOf(*b.Get()));

        // Assigning an empty holder lets the reader go.
        b = CQoLiteVariantRHolder();
        EXPECT_FALSE(b.IsNotNull());
    }
    EXPECT_FALSE(object->IsReferencedNonUniquely());
    // Unshared: nothing changes.
    a.MakeNotNullAndUnique();
    EXPECT_EQ(object, a.Get());
    a.Get()->Reset();
    EXPECT_EQ(3, a.Get()->Get(L"v", 0));

    CQoLiteVariantRHolder empty;
    empty.MakeNotNullAndUnique();
    EXPECT_TRUE(empty.IsNotNull());
}
