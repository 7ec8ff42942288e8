/*
 * Tests the storage layer shared by the narrow and wide strings: each string points at a counted
 * buffer block that copies share until one of them changes, capacities are one below a power of
 * two with 15 as the smallest, and default-constructed strings of a kind start on one common
 * block. Probe reads m_pBuff to expose the reference count and the block address. Other tests
 * cover conversion between UTF-8 and wide text, the range_error thrown for input that cannot be
 * converted, assignment from the string's own text, and copying and reassigning from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"

using KivLegacy::CQoStringA;
using KivLegacy::CQoStringW;
using KivLegacy::SQoStrBuffW;

namespace {

// Exposes the shared buffer so that tests can watch counts and capacities.
template <typename S>
struct Probe : S {
    using S::S;
    // Reads how many strings share the block, so tests can compare it before and after copies,
    // assignments and changes.
    int refCount() const { return this->m_pBuff->iRefCount; }
    const void* buffer() const { return this->m_pBuff; }
};
using ProbeW = Probe<CQoStringW>;
using ProbeA = Probe<CQoStringA>;

} // namespace

TEST(CQoString, DefaultStringIsEmptyWithCapacity15)
{
    CQoStringW w;
    CQoStringA a;
    EXPECT_EQ(w.GetLength(), 0u);
    EXPECT_TRUE(w.IsEmpty());
    EXPECT_EQ(w.GetBufferLength(), 15u);
    ASSERT_NE(w.GetString(), nullptr);
    EXPECT_STREQ(w.GetString(), L"");
    EXPECT_EQ(w.GetUtf8(), "");
    EXPECT_EQ(a.GetBufferLength(), 15u);
    EXPECT_STREQ(static_cast<const char*>(a), "");
    // All empty strings of a kind share one block.
    EXPECT_EQ(CQoStringW().GetString(), w.GetString());
}

TEST(CQoString, BlocksGrowInPowersOfTwo)
{
    // Capacity is the smallest value of the form 2^k - 1 that holds the request and is never below
    // 15: 16 needs 31, 100 fits in 127, and 128 needs 255.
    const struct Case {
        std::size_t request;
        unsigned long capacity;
    } cases[] = {{0, 15}, {15, 15}, {16, 31}, {31, 31}, {100, 127}, {128, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        SQoStrBuffW buffer(c.request);
        EXPECT_EQ(buffer.nCapacity, c.capacity);
        EXPECT_EQ(buffer.nLength, 0u);
        EXPECT_EQ(buffer.pChars[0], L'\0');
        CQoStringA a(static_cast<unsigned long>(c.request));
        EXPECT_EQ(a.GetBufferLength(), c.capacity);
    }
}

TEST(CQoString, ConstructionConvertsBetweenEncodings)
{
    // The second argument sets the requested capacity, not a length: 0 gives 15, 100 gives 127,
    // and 4 still keeps all 20 characters.
    const CQoStringW abc("abc", 0);
    EXPECT_EQ(abc.GetLength(), 3u);
    EXPECT_EQ(abc.GetBufferLength(), 15u);
    EXPECT_STREQ(abc.GetString(), L"abc");
    EXPECT_EQ(CQoStringW("abc", 100).GetBufferLength(), 127u);
    EXPECT_EQ(CQoStringW("abcdefghijklmnopqrst", 4).GetLength(), 20u); // n never limits

    const CQoStringW accented("\xC3\xA9t\xE2\x82\xAC", 0);
    EXPECT_STREQ(accented.GetString(), L"\u00E9t\u20AC");
    EXPECT_EQ(accented.GetUtf8(), "\xC3\xA9t\xE2\x82\xAC");
    const CQoStringA narrow(L"\u00E9\U0001F600", 0);
    EXPECT_STREQ(narrow.GetString(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_STREQ(CQoStringA::Utf8FromUtf16(L"\u20AC").GetString(), "\xE2\x82\xAC");
    EXPECT_STREQ(CQoStringA("plain", 0).GetString(), "plain");
}

TEST(CQoString, IllFormedTextThrowsRangeError)
{
    // Text that cannot be converted throws std::range_error in either direction, whether at
    // construction or in GetUtf8.
    EXPECT_THROW(CQoStringW("\xFF", 0), std::range_error);
    const wchar_t bad[] = {wchar_t(0x110000), 0};
    EXPECT_THROW(CQoStringW(bad, 0).GetUtf8(), std::range_error);
    EXPECT_THROW(CQoStringA(bad, 0), std::range_error);

    CQoStringW w(L"keep");
    EXPECT_THROW(w = "\xC3", std::range_error);
    EXPECT_THROW(w += "\x80", std::range_error);
    // A failed assignment or append leaves the earlier text in place.
    EXPECT_STREQ(w.GetString(), L"keep");
    EXPECT_THROW(w = char(0xE9), std::range_error); // already emptied
    EXPECT_TRUE(w.IsEmpty());
}

TEST(CQoString, CopiesShareUntilOneChanges)
{
    ProbeW original(L"shared");
    ProbeW copy(original);
    EXPECT_EQ(copy.GetString(), original.GetString());
    // Copy construction shares the block and raises the count to 2, and the assignment below
    // raises it to 3.
    EXPECT_EQ(original.refCount(), 2);

    CQoStringW assigned;
    assigned = original;
    EXPECT_EQ(assigned.GetString(), original.GetString());
    EXPECT_EQ(original.refCount(), 3);

    // Appending to a sharer detaches it onto its own block, so the original's count drops back to
    // 2.
    assigned += L"!";
    EXPECT_STREQ(assigned.GetString(), L"shared!");
    EXPECT_STREQ(original.GetString(), L"shared");
    EXPECT_NE(assigned.GetString(), original.GetString());
    EXPECT_EQ(original.refCount(), 2);

    {
        ProbeW third(original);
        EXPECT_EQ(original.refCount(), 3);
    }
    // Destroying the scoped copy releases its share.
    EXPECT_EQ(original.refCount(), 2);
    // SetAt on copy detaches it as well, leaving original as the only holder of the old block.
    copy.SetAt(0, L'S');
    EXPECT_EQ(original.refCount(), 1);
    EXPECT_STREQ(original.GetString(), L"shared");
    EXPECT_STREQ(copy.GetString(), L"Shared");
}

TEST(CQoString, SelfAssignmentChangesNothing)
{
    CQoStringW w(L"self");
    const wchar_t* before = w.GetString();
    auto& alias = w;
    w = alias;
    // Assigning the string's own pointer must keep the same block and the same text.
    w = w.GetString();
    EXPECT_EQ(w.GetString(), before);
    EXPECT_STREQ(w.GetString(), L"self");
}

TEST(CQoString, AssigningAPartOfItselfWorks)
{
    CQoStringA a("0123456789");
    // The source pointer lies inside the block being assigned into, so the tail must be read
    // before the text is replaced.
    a = a.GetString() + 4;
    EXPECT_STREQ(a.GetString(), "456789");
    CQoStringW w(L"prefix-body");
    w = w.GetString() + 7;
    EXPECT_STREQ(w.GetString(), L"body");
}

TEST(CQoString, AssignmentForms)
{
    CQoStringW w;
    w = "caf\xC3\xA9";
    EXPECT_STREQ(w.GetString(), L"caf\u00E9");
    // Assignment from std::wstring stops at the first null character, so only 'ab' is kept.
    w = std::wstring(L"ab\0cd", 5);
    EXPECT_STREQ(w.GetString(), L"ab");
    w = L'x';
    EXPECT_STREQ(w.GetString(), L"x");
    w = 'y';
    EXPECT_STREQ(w.GetString(), L"y");
    // Assigning a null character of either width empties the string.
    w = L'\0';
    EXPECT_TRUE(w.IsEmpty());

    CQoStringA a;
    a = L"\u20AC";
    EXPECT_STREQ(a.GetString(), "\xE2\x82\xAC");
    a = wchar_t(0xE9);
    EXPECT_STREQ(a.GetString(), "\xC3\xA9");
    a = 'z';
    EXPECT_STREQ(a.GetString(), "z");
    a = '\0';
    EXPECT_TRUE(a.IsEmpty());
    a = "text";
    EXPECT_STREQ(a.GetString(), "text");
}

TEST(CQoString, CapacityManagement)
{
    ProbeA staticEmpty;
    const void* shared = staticEmpty.buffer();
    // Empty on a string that still holds the shared empty block gives it a private block of
    // capacity 15.
    staticEmpty.Empty();
    EXPECT_NE(staticEmpty.buffer(), shared);
    EXPECT_EQ(staticEmpty.GetBufferLength(), 15u);

    CQoStringA a("text");
    // Preallocate never shrinks: 10 fits in 15, while 40 moves the text to a block of 63.
    a.Preallocate(10);
    EXPECT_EQ(a.GetBufferLength(), 15u);
    a.Preallocate(40);
    EXPECT_EQ(a.GetBufferLength(), 63u);
    EXPECT_STREQ(a.GetString(), "text");
    a.Empty();
    // Empty keeps the capacity, while Reset goes back to the default capacity of 15.
    EXPECT_EQ(a.GetBufferLength(), 63u);
    EXPECT_TRUE(a.IsEmpty());
    a = "again";
    a.Reset();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetBufferLength(), 15u);

    CQoStringW w;
    w.Preallocate(100);
    EXPECT_EQ(w.GetBufferLength(), 127u);
}

TEST(CQoString, SharedCopiesSurviveConcurrentUse)
{
    const CQoStringW base(L"base");
    std::vector<std::thread> threads;
    std::vector<CQoStringW> results(8);
    for (int t = 0; t < 8; ++t) {
        // Each thread copies base, appends to copies and assigns them, so the reference count of
        // base's block changes from several threads at once.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                CQoStringW copy(base);
                CQoStringW other = copy;
                other += L"x";
                results[t] = copy;
                results[t] += static_cast<wchar_t>(L'0' + t);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_STREQ(base.GetString(), L"base");
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(results[t], (CQoStringW(L"base") + static_cast<wchar_t>(L'0' + t)));
}

TEST(CQoString, AssigningFromAStringThatAnotherThreadReassigns)
{
    // Readers assign from `source` while two threads keep assigning into it
    // (a string and a text): every reader ends up with one of the texts,
    // whole. (A thread sanitizer flags either string being looked at outside
    // its own lock.)
    CQoStringW source(L"first");
    const CQoStringW first(L"first");
    const CQoStringW second(L"second");
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    // Two writers alternate between assigning string objects and raw texts into source.
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i)
            source = (i % 2) ? first : second;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i)
            source = (i % 2) ? L"first" : L"second";
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                CQoStringW mine;
                mine = source;
                // A reader that sees any value other than the two whole texts counts it in its own
                // slot, so the final check expects all zeros.
                if (!(mine == first) && !(mine == second))
                    ++bad[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}
