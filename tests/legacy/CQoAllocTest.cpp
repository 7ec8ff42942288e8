/*
 * Tests an aligned allocator. Alloc returns a block aligned to a power of two no smaller than 16,
 * records the byte count for Size, and stores the underlying system pointer 16 bytes below the
 * block, where systemAddressOf reads it back. ReAlloc, Free, FreeAndSetNull and IsBadPtr take such
 * blocks. The tests check zero filling, refused sizes, the copy on resize, and what a failed
 * resize leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "legacy/CQoAlloc.h"

using KivLegacy::CQoAlloc;

namespace {

std::uintptr_t addressOf(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

void* systemAddressOf(void* block)
{
    void* system;
    // memcpy reads the stored pointer without an aliasing cast and without relying on how that
    // address is aligned.
    std::memcpy(&system, static_cast<char*>(block) - 16, sizeof system);
    return system;
}

} // namespace

TEST(CQoAlloc, ZeroFilledBlockIsAlignedAndCarriesItsSize)
{
    void* block = CQoAlloc::Alloc(8, 5, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(addressOf(block) % 16, 0u);
    const auto* bytes = static_cast<unsigned char*>(block);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(CQoAlloc::Size(block), 5u);
    // The stored system pointer must lie at least 16 bytes below the returned block, so the header
    // never overlaps the caller's bytes.
    EXPECT_LE(addressOf(systemAddressOf(block)) + 16, addressOf(block));
    CQoAlloc::Free(block);
}

TEST(CQoAlloc, AlignmentIsRaisedToAPowerOfTwo)
{
    const struct Case {
        unsigned long requested;
        std::uintptr_t expected;
    } cases[] = {{0, 16}, {8, 16}, {16, 16}, {24, 32}, {64, 64}, {100, 128}, {4096, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Varying the size over eight rounds lets the system allocator return different start
        // addresses, so the alignment padding is tried in more than one position.
        for (int round = 0; round < 8; ++round) {
            void* block = CQoAlloc::Alloc(0, 10 + round, c.requested);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(addressOf(block) % c.expected, 0u);
            EXPECT_LE(addressOf(systemAddressOf(block)) + 16, addressOf(block));
            // Filling all 10 + round bytes shows that the padding did not shorten the usable
            // block.
            std::memset(block, 0xAB, 10 + round); // whole block writable
            CQoAlloc::Free(block);
        }
    }
}

TEST(CQoAlloc, SizeZeroAndOverflowingSizesGiveNull)
{
    EXPECT_EQ(CQoAlloc::Alloc(8, 0, 16), nullptr);
    // A size near the maximum is refused instead of wrapping when the header and padding are
    // added, and a maximal alignment cannot be raised to a power of two.
    EXPECT_EQ(CQoAlloc::Alloc(0, std::numeric_limits<unsigned long>::max() - 8, 16), nullptr);
    EXPECT_EQ(CQoAlloc::Alloc(0, 16, std::numeric_limits<unsigned long>::max()), nullptr);
}

TEST(CQoAlloc, ReAllocAlwaysMovesAndKeepsTheCommonPrefix)
{
    auto make = [] {
        auto* b = static_cast<unsigned char*>(CQoAlloc::Alloc(0, 10, 16));
        for (int i = 0; i < 10; ++i)
            b[i] = static_cast<unsigned char>(i + 1);
        return b;
    };
    unsigned char* block = make();
    auto* smaller = static_cast<unsigned char*>(CQoAlloc::ReAlloc(block, 4, 8, 16));
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(CQoAlloc::Size(smaller), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(smaller[i], i + 1);
    CQoAlloc::Free(smaller);

    block = make();
    auto* larger = static_cast<unsigned char*>(CQoAlloc::ReAlloc(block, 20, 8, 16));
    ASSERT_NE(larger, nullptr);
    // Growing gives a different block in which the ten old bytes are copied and the ten new ones
    // are zero.
    EXPECT_NE(larger, block);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(larger[i], i + 1);
    for (int i = 10; i < 20; ++i)
        EXPECT_EQ(larger[i], 0) << i;

    EXPECT_EQ(CQoAlloc::ReAlloc(larger, 0, 8, 16), nullptr); // frees
    // ReAlloc with size 0 frees the block and returns null, and with a null block it allocates
    // like Alloc.
    EXPECT_EQ(CQoAlloc::ReAlloc(nullptr, 0, 8, 16), nullptr);
    void* fresh = CQoAlloc::ReAlloc(nullptr, 3, 8, 16);
    EXPECT_EQ(CQoAlloc::Size(fresh), 3u);
    CQoAlloc::FreeAndSetNull(&fresh);
    EXPECT_EQ(fresh, nullptr);
    // FreeAndSetNull accepts a variable that is already null, and also a null address of a
    // variable.
    CQoAlloc::FreeAndSetNull(&fresh);
    CQoAlloc::FreeAndSetNull(nullptr);
}

TEST(CQoAlloc, FailedReAllocKeepsTheOldBlock)
{
    auto* block = static_cast<unsigned char*>(CQoAlloc::Alloc(0, 4, 16));
    std::memcpy(block, "abc", 4);
    // The oversized request fails without freeing or changing the old block, so the caller still
    // owns it and its size.
    EXPECT_EQ(CQoAlloc::ReAlloc(block, std::numeric_limits<unsigned long>::max(), 0, 16), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(block), "abc");
    EXPECT_EQ(CQoAlloc::Size(block), 4u);
    CQoAlloc::Free(block);
}

TEST(CQoAlloc, IsBadPtrComparesOnlyTheStoredSize)
{
    // IsBadPtr compares the length with the stored size only: a null pointer passes for length 0,
    // and a 5-byte block fails for 6.
    EXPECT_FALSE(CQoAlloc::IsBadPtr(nullptr, 0));
    EXPECT_TRUE(CQoAlloc::IsBadPtr(nullptr, 1));
    void* block = CQoAlloc::Alloc(8, 5, 16);
    EXPECT_FALSE(CQoAlloc::IsBadPtr(block, 5));
    EXPECT_TRUE(CQoAlloc::IsBadPtr(block, 6));
    EXPECT_EQ(CQoAlloc::Size(nullptr), 0u);
    EXPECT_TRUE(CQoAlloc::CheckAllMemory());
    EXPECT_TRUE(CQoAlloc::CheckAllMemoryInAllHeaps());
    CQoAlloc::Free(block);
    CQoAlloc::Free(nullptr);
}
