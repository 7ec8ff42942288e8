#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <thread>
#include <limits>
#include <type_traits>

#include "Checked.h"

namespace Kiv {

// Starting a worker costs about as much as copying a MiB, so by default a
// frame gets one worker per MiB, at most one per hardware thread.
constexpr long long kBytesPerWorker = 1 << 20;

// The worker count for a loop that moves `bytes` bytes, given a pixel-data
// device's thread count property: -1 (the default) gives one worker per
// kBytesPerWorker bytes, at least 1 and at most the hardware concurrency;
// any other value is used as given.
inline int workersForBytes(int threads, long long bytes)
{
    if (threads != -1)
        return threads;
    const long long hardware = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min(hardware, std::max(1LL, bytes / kBytesPerWorker)));
}

// Runs body(i) for every i in [first, last).
//
// threads < 0 means the hardware concurrency; 0 or 1 runs everything on the
// calling thread, in order. Otherwise the range is cut into consecutive
// slices of round((last - first + 1) / threads) indices (at least 1), one per
// freshly started worker, the last worker taking whatever remains, so every
// worker fills one contiguous band of output. An unknown hardware concurrency
// (0) runs the whole range on a single worker.
//
// Workers take no locks: each body call must write only what belongs to its
// own index. An exception in a worker ends that worker's slice; the others
// run to the end, and after all are joined the exception of the earliest
// started worker that failed is rethrown here. On the calling thread an
// exception leaves at once.
template <typename T, typename F>
void ParallelFor(T first, T last, F body, int threads)
{
    static_assert(std::is_integral<T>::value && std::is_signed<T>::value, "ParallelFor needs a signed index type");

    // A hardware concurrency of 0 means unknown: then the whole range runs
    // on one worker rather than on the calling thread.
    bool unknownConcurrency = false;
    if (threads < 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        if (hardware == 0)
            unknownConcurrency = true;
        else
            threads = hardware > static_cast<unsigned>(std::numeric_limits<int>::max())
                          ? std::numeric_limits<int>::max()
                          : static_cast<int>(hardware);
    }
    if (!unknownConcurrency && threads <= 1) {
        for (T i = first; i < last; ++i)
            body(i);
        return;
    }
    if (first >= last)
        return;

    // Returns begin + chunk, but never beyond last (and never overflowing).
    auto advance = [last](T begin, T chunk) {
        T next;
        return !Checked::add(begin, chunk, next) || next > last ? last : next;
    };

    struct Worker
    {
        std::thread thread;
        std::exception_ptr error;
    };
    // A deque never moves its elements, so each running worker may keep a
    // pointer to its own error slot.
    std::deque<Worker> workers;

    auto run = [&body](T begin, T end, std::exception_ptr* error) {
        try {
            for (T i = begin; i < end; ++i)
                body(i);
        } catch (...) {
            *error = std::current_exception();
        }
    };

    auto joinAll = [&workers] {
        for (auto& w : workers)
            if (w.thread.joinable())
                w.thread.join();
    };

    // Whatever fails while starting a worker (no memory for its slot, no
    // thread), the ones already running are joined before the error leaves.
    auto start = [&](T begin, T end) {
        bool added = false;
        try {
            workers.emplace_back();
            added = true;
            Worker& w = workers.back();
            w.thread = std::thread(run, begin, end, &w.error);
        } catch (...) {
            if (added)
                workers.pop_back();
            joinAll();
            throw;
        }
    };

    T begin = first;
    if (!unknownConcurrency) {
        // The span is taken exactly (as unsigned) before it becomes a double.
        using U = typename std::make_unsigned<T>::type;
        const U span = static_cast<U>(static_cast<U>(last) - static_cast<U>(first));
        const double exact = (static_cast<double>(span) + 1.0) / threads;
        T chunk = exact >= static_cast<double>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                              : static_cast<T>(std::llround(exact));
        if (chunk < 1)
            chunk = 1;
        T end = advance(first, chunk);
        for (int started = 0; started < threads - 1 && begin < last; ++started) {
            start(begin, end);
            begin = end;
            end = advance(end, chunk);
        }
    }
    if (begin < last)
        start(begin, last);

    joinAll();
    for (auto& w : workers)
        if (w.error)
            std::rethrow_exception(w.error);
}

} // namespace Kiv
