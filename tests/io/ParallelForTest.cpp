/*
 * Tests Kiv::ParallelFor(first, last, body, threads), which runs body once for each index of the
 * half-open range: how the range is cut into per-thread slices, that zero or one thread runs
 * everything in order on the caller, that -1 still covers every index once, and how an exception
 * in a slice reaches the caller. Recorder logs, under a mutex, which thread ran which index, so
 * the tests can rebuild each worker's slice and prove the calling thread ran none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "io/Exception.h"
#include "io/ParallelFor.h"

namespace {

using Slice = std::pair<long long, long long>;

// Which thread ran which indices, in the order each thread ran them.
struct Recorder
{
    std::mutex mutex;
    std::map<std::thread::id, std::vector<long long>> byThread;

    void operator()(long long i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Workers call this concurrently, so the map is touched only under the lock.
        byThread[std::this_thread::get_id()].push_back(i);
    }

    // The half-open range each thread ran, sorted; fails the test when a
    // thread's indices were not consecutive and increasing.
    std::vector<Slice> slices()
    {
        std::vector<Slice> out;
        for (auto& entry : byThread) {
            const auto& indices = entry.second;
            for (std::size_t k = 1; k < indices.size(); ++k)
                EXPECT_EQ(indices[k], indices[k - 1] + 1);
            // Each thread's run becomes [first index, last index + 1); no vector is empty, since
            // each is created by its first push.
            out.emplace_back(indices.front(), indices.back() + 1);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(ParallelFor, cutsTheRangeIntoRoundedSlicesWithTheLastTakingTheRest)
{
    struct Case
    {
        long long first, last;
        int threads;
        std::vector<Slice> slices;
    };
    // The slices are equal-length pieces with a shorter last one: 4 indices on 2 threads give 3
    // then 1, and 9 on 4 threads give three slices of 3 and no empty fourth. Empty or reversed
    // ranges run nothing, and the LLONG_MAX case must reach the end without overflowing.
    const Case cases[] = {
        {0, 100, 8, {{0, 13}, {13, 26}, {26, 39}, {39, 52}, {52, 65}, {65, 78}, {78, 91}, {91, 100}}},
        {0, 100, 3, {{0, 34}, {34, 68}, {68, 100}}},
        {0, 10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {0, 4, 2, {{0, 3}, {3, 4}}},
        {0, 9, 4, {{0, 3}, {3, 6}, {6, 9}}},
        {0, 1, 8, {{0, 1}}},
        {0, 0, 4, {}},
        {5, 2, 4, {}},
        {10, 20, 3, {{10, 14}, {14, 18}, {18, 20}}},
        {LLONG_MAX - 10, LLONG_MAX, 3, {{LLONG_MAX - 10, LLONG_MAX - 6}, {LLONG_MAX - 6, LLONG_MAX - 2},
                                        {LLONG_MAX - 2, LLONG_MAX}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " on " + std::to_string(c.threads));
        Recorder recorder;
        Kiv::ParallelFor(c.first, c.last, [&](long long i) { recorder(i); }, c.threads);
        EXPECT_EQ(recorder.slices(), c.slices);
        EXPECT_EQ(recorder.byThread.count(std::this_thread::get_id()), 0u) << "workers, not the caller, run slices";
    }
}

TEST(ParallelFor, zeroOrOneThreadRunsEveryIndexInOrderOnTheCallingThread)
{
    // 0 and 1 both mean no worker threads: indices 3 to 8 run in order on the caller.
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads);
        std::vector<int> seen;
        const auto caller = std::this_thread::get_id();
        Kiv::ParallelFor(3, 9, [&](int i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            seen.push_back(i);
        }, threads);
        EXPECT_EQ(seen, (std::vector<int>{3, 4, 5, 6, 7, 8}));
    }
}

TEST(ParallelFor, hardwareConcurrencyRunsEveryIndexOnce)
{
    std::vector<int> hits(1000, 0);
    // -1 asks for the hardware thread count; each of the 1000 indices must be hit exactly once.
    Kiv::ParallelFor(0, 1000, [&](int i) { ++hits[static_cast<std::size_t>(i)]; }, -1);
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
}

TEST(ParallelFor, workerExceptionReachesCallerAfterTheOtherSlicesFinish)
{
    std::vector<int> hits(40, 0);
    // The exception must surface only after the other slices have run to their ends.
    EXPECT_THROW(Kiv::ParallelFor(0, 40,
                                  [&](int i) {
                                      if (i == 15)
                                          throw Kiv::Exception::Aborted();
                                      ++hits[static_cast<std::size_t>(i)];
                                  },
                                  4),
                 Kiv::Exception::Aborted);
    // Slices of 10: the one holding 15 stops there, the others run out.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(hits[static_cast<std::size_t>(i)], (i >= 15 && i < 20) ? 0 : 1) << i;
}

TEST(ParallelFor, earliestStartedFailingWorkerWins)
{
    try {
        // Indices 12 and 35 throw in different slices; the runtime_error from the earlier slice is
        // expected, and a logic_error escaping instead would fail the test.
        Kiv::ParallelFor(0, 40,
                         [](int i) {
                             if (i == 35)
                                 throw std::logic_error("last slice");
                             if (i == 12)
                                 throw std::runtime_error("second slice");
                         },
                         4);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second slice");
    }
}

TEST(ParallelFor, exceptionOnTheCallingThreadStopsAtOnce)
{
    std::vector<int> seen;
    // With one thread the loop runs on the caller, and the throw at 3 ends it, so only 0 to 2 were
    // recorded.
    EXPECT_THROW(Kiv::ParallelFor(0, 10,
                                  [&](int i) {
                                      if (i == 3)
                                          throw Kiv::Exception::Aborted();
                                      seen.push_back(i);
                                  },
                                  1),
                 Kiv::Exception::Aborted);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

} // namespace
