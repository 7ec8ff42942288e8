#pragma once

#include <cerrno>

namespace Kiv {

// How many times in a row a call that a signal interrupts (EINTR) is made.
// A signal that keeps coming (a profiler's timer, a debugger stepping) must
// not hold an operation forever: the last interruption is its failure.
constexpr int interruptedTries = 100;

// Makes the call, and again while it fails with EINTR, at most
// interruptedTries times in all; the last result (errno set when it is
// negative).
template <typename Call>
auto retryInterrupted(Call call) noexcept(noexcept(call())) -> decltype(call())
{
    for (int tries = 1;; ++tries) {
        const auto result = call();
        if (result >= 0 || errno != EINTR || tries == interruptedTries)
            return result;
    }
}

} // namespace Kiv
