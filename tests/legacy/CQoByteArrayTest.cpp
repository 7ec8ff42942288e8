/*
 * Tests a growable byte array that tracks the bytes in use (GetSize), the bytes allocated
 * (GetAllocated) and a current offset into the block. SetData replaces or appends bytes under one
 * of three allocation modes, and the table cases trace the size, the allocation and the return
 * code step by step. Copies, assignment and equality are checked against the same split between
 * used and allocated bytes. The offset accessors are checked at the block's edges, after FreeData
 * and after assignment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "legacy/CQoByteArray.h"

using KivLegacy::CQoByteArray;

namespace {

std::vector<unsigned char> bytes(std::size_t n, unsigned char first = 0)
{
    std::vector<unsigned char> v(n);
    // Consecutive values starting at first make any shifted or dropped byte visible in a
    // comparison.
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<unsigned char> contents(const CQoByteArray& a)
{
    const auto* p = static_cast<const unsigned char*>(a.GetData());
    return std::vector<unsigned char>(p, p + a.GetSize());
}

} // namespace

TEST(CQoByteArray, NewArrayIsEmpty)
{
    CQoByteArray a;
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_EQ(a.GetAllocated(), 0u);
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetCurrentOffset(), 0u);
    EXPECT_EQ(a.GetCurrentOffsetPtr(), nullptr);
}

TEST(CQoByteArray, ConstructorFromBytesAllocatesExactly)
{
    const auto src = bytes(5, 1);
    // The block holds exactly the five bytes, not the 16; with a null source the count only
    // reserves space and nothing is in use.
    CQoByteArray a(src.data(), 5, 16);
    EXPECT_EQ(a.GetAllocated(), 5u);
    EXPECT_EQ(contents(a), src);

    CQoByteArray reserved(nullptr, 7, 16);
    EXPECT_EQ(reserved.GetAllocated(), 7u);
    EXPECT_EQ(reserved.GetSize(), 0u);
}

TEST(CQoByteArray, SetDataGrowsByModeAndReportsPartialCopies)
{
    const auto src = bytes(2048);
    // Each step gives the count, op (0 replaces, 1 appends), the allocation mode, the expected
    // return code, and the size and allocation afterwards; going by the case names, mode 0
    // allocates exactly, 1 never grows, and 2 grows by increments.
    struct Step {
        unsigned long n;
        int op, alloc;
        int result;
        unsigned long size, allocated;
    };
    const struct Case {
        const char* name;
        unsigned long increment;
        std::vector<Step> steps;
    } cases[] = {
        {"increment mode rounds to whole increments", 1024, {{10, 0, 2, 0, 10, 1024}, {1020, 1, 2, 0, 1030, 2048}}},
        {"an exact multiple still gets one increment more", 1024, {{1024, 0, 2, 0, 1024, 2048}}},
        {"exact mode allocates what is needed", 1024, {{10, 0, 0, 0, 10, 10}, {5, 1, 0, 0, 15, 15}, {3, 0, 0, 0, 3, 15}}},
        {"never mode drops what does not fit", 1024,
         {{8, 0, 0, 0, 8, 8}, {4, 1, 1, -9, 8, 8}, {6, 0, 1, 0, 6, 8}, {4, 1, 1, -8, 8, 8}}},
        {"increment mode at least doubles", 16, {{16, 0, 2, 0, 16, 32}, {17, 1, 2, 0, 33, 64}, {32, 1, 2, 0, 65, 128}}},
        {"zero bytes change nothing", 1024, {{0, 0, 0, 0, 0, 0}}},
    };
    // Never mode: after an exact 8-byte block, appending 4 copies nothing and returns -9;
    // replacing with 6 fits; appending 4 then copies only the 2 that fit and returns -8. With
    // increment 16, 16 bytes allocate 32, 33 allocate 64, and 65 allocate 128.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CQoByteArray a(c.increment);
        std::vector<unsigned char> expected;
        for (const auto& s : c.steps) {
            // An append keeps the earlier contents in the model; a replace starts it from empty.
            const unsigned long base = s.op == 1 ? a.GetSize() : 0;
            EXPECT_EQ(a.SetData(src.data(), s.n, s.op, s.alloc), s.result);
            EXPECT_EQ(a.GetSize(), s.size);
            EXPECT_EQ(a.GetAllocated(), s.allocated);
            // -9 means nothing was copied, so the model stays as it was; otherwise exactly size -
            // base new bytes were copied.
            if (s.result != -9) {
                expected.resize(base);
                expected.insert(expected.end(), src.begin(), src.begin() + (s.size - base));
            }
            EXPECT_EQ(contents(a), expected);
        }
    }
}

TEST(CQoByteArray, NullSourceOnlyReserves)
{
    CQoByteArray a;
    EXPECT_EQ(a.SetData(nullptr, 100, 0, 0), 0);
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_EQ(a.GetAllocated(), 100u);
    // GetData(n) within the allocation also sets the size to n; beyond the allocation it leaves
    // the size alone, as SetSize(101) does.
    void* p = a.GetData(100);
    EXPECT_EQ(p, a.GetData());
    EXPECT_EQ(a.GetSize(), 100u);
    a.GetData(101); // beyond the block: size stays
    EXPECT_EQ(a.GetSize(), 100u);
    a.SetSize(40);
    EXPECT_EQ(a.GetSize(), 40u);
    a.SetSize(101);
    EXPECT_EQ(a.GetSize(), 40u);
}

TEST(CQoByteArray, GrowthThatWouldWrapIsRefused)
{
    const auto src = bytes(8);
    CQoByteArray a;
    ASSERT_EQ(a.SetData(src.data(), 8, 0, 0), 0);
    const unsigned long huge = std::numeric_limits<unsigned long>::max() - 4;
    for (int alloc : {0, 2}) {
        SCOPED_TRACE(alloc);
        // Appending nearly the maximum to eight bytes would wrap the needed size; both exact and
        // increment mode return -3 and keep the block and its contents.
        EXPECT_EQ(a.SetData(nullptr, huge, 1, alloc), -3);
        EXPECT_EQ(a.GetAllocated(), 8u);
        EXPECT_EQ(contents(a), src);
    }
}

TEST(CQoByteArray, SetDataFromItsOwnBlock)
{
    const auto src = bytes(16);
    CQoByteArray a(4);
    // With increment 4, an exact 16-byte block must grow for the append below.
    ASSERT_EQ(a.SetData(src.data(), 16, 0, 0), 0);
    // Append the array to itself: the block moves while it grows.
    EXPECT_EQ(a.SetData(a.GetData(), 16, 1, 2), 0);
    auto expected = src;
    expected.insert(expected.end(), src.begin(), src.end());
    EXPECT_EQ(contents(a), expected);
    // Replace with its own tail.
    EXPECT_EQ(a.SetData(static_cast<unsigned char*>(a.GetData()) + 20, 12, 0, 0), 0);
    // Bytes 20 to 31 of the doubled array are src[4] to src[15], and the replace must read them
    // before it overwrites the front.
    EXPECT_EQ(contents(a), std::vector<unsigned char>(src.begin() + 4, src.end()));
}

TEST(CQoByteArray, CurrentOffsetStaysWithinTheBlock)
{
    CQoByteArray a;
    a.SetData(nullptr, 10, 0, 0);
    // The offset may equal the allocation, one past the last byte, but 11 on a 10-byte block gives
    // -4 and leaves the offset alone.
    EXPECT_EQ(a.SetCurrentOffset(11), -4);
    EXPECT_EQ(a.GetCurrentOffset(), 0u);
    EXPECT_EQ(a.SetCurrentOffset(10), 0);
    EXPECT_EQ(a.GetCurrentOffset(), 10u);
    EXPECT_EQ(a.GetCurrentOffsetPtr(), static_cast<char*>(a.GetData()) + 10);
    auto* data = static_cast<char*>(a.GetData());
    EXPECT_EQ(a.SetCurrentOffsetPtr(data + 3), 0);
    EXPECT_EQ(a.GetCurrentOffset(), 3u);
    EXPECT_EQ(a.SetCurrentOffsetPtr(data + 11), -4);
    // Null, and any pointer outside data to data + 10, is refused.
    EXPECT_EQ(a.SetCurrentOffsetPtr(nullptr), -4);
    EXPECT_EQ(a.SetCurrentOffsetPtr(data - 1), -4);
    a.FreeData();
    EXPECT_EQ(a.GetCurrentOffset(), 0u);
    // After FreeData the offset is 0 again, and the old block's address no longer counts as
    // inside.
    EXPECT_EQ(a.SetCurrentOffsetPtr(data), -4);
}

TEST(CQoByteArray, OffsetBeyondAShrunkenBlockReadsAsZero)
{
    const auto src = bytes(32);
    CQoByteArray a;
    a.SetData(src.data(), 32, 0, 0);
    ASSERT_EQ(a.SetCurrentOffset(30), 0);
    CQoByteArray small(src.data(), 4, 16);
    // Assigning from a 4-byte array resets the offset, so an offset of 30 cannot point past the
    // smaller block.
    a = small; // block of 4 bytes now
    EXPECT_EQ(a.GetCurrentOffset(), 0u);
}

TEST(CQoByteArray, EqualityLooksOnlyAtTheBytesInUse)
{
    const auto src = bytes(6);
    CQoByteArray a, b(16);
    a.SetData(src.data(), 6, 0, 0);
    b.SetData(src.data(), 6, 0, 2);
    // Increment mode over-allocates and exact mode does not, yet only the six bytes in use are
    // compared.
    ASSERT_NE(a.GetAllocated(), b.GetAllocated());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b.SetSize(5);
    EXPECT_FALSE(a == b);
    // Two empty arrays are equal whatever their increments.
    EXPECT_TRUE(CQoByteArray() == CQoByteArray(64));
}

TEST(CQoByteArray, CopiesTakeExactlyTheBytesInUse)
{
    const auto src = bytes(10);
    CQoByteArray a(100);
    a.SetData(src.data(), 10, 0, 2);
    a.SetCurrentOffset(5);

    CQoByteArray copy(a);
    // The copy allocates only the 10 bytes in use, not a 100-byte increment, and starts at offset
    // 0.
    EXPECT_EQ(copy.GetAllocated(), 10u);
    EXPECT_EQ(copy.GetCurrentOffset(), 0u);
    EXPECT_EQ(contents(copy), src);

    CQoByteArray target(7);
    target.SetData(src.data(), 3, 0, 0);
    target.SetCurrentOffset(2);
    target = a;
    // Assignment likewise sizes the target to the source's bytes in use and drops the target's own
    // offset.
    EXPECT_EQ(target.GetAllocated(), 10u);
    EXPECT_EQ(target.GetCurrentOffset(), 0u);
    EXPECT_EQ(contents(target), src);

    auto& self = target;
    // Self-assignment through a reference must leave the contents intact.
    target = self;
    EXPECT_EQ(contents(target), src);
}
