#pragma once

// Shared by the fuzz harnesses.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include "legacy/CQoVariant.h"

namespace Fuzz {

// The legacy layer prints its diagnostics on standard output; libFuzzer
// reports on standard error, so the former goes to /dev/null.
inline void silenceDiagnostics()
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::fprintf(stderr, "diagnostics stay on standard output\n");
}

// Frames the harness has allocated are kept small: a size stated by the
// file is the reader's to check, not a reason for the harness to run out of
// memory. A frame the reader accepts may well need more than the fuzzer's
// memory limit from a few KB of input (a blank frame compresses a thousand
// times and more).
constexpr long long kMaxFrameBytes = 64ll << 20;

// Registers the struct schemas, as the module does when it loads (so that
// struct runtypes convert), and silences the diagnostics.
inline void prepareLegacyLayer()
{
    KivLegacy::CQoVariant::RegisterRuntypes();
    silenceDiagnostics();
}

// Runs one step of a harness. Damaged input is reported by the readers'
// exceptions, which end the step; an allocation that fails or a length
// beyond what a container can hold means a size from the input was used
// unchecked, which is a finding.
template <typename F>
void guarded(F&& step)
{
    try {
        step();
    } catch (const std::bad_alloc& e) {
        std::fprintf(stderr, "allocation failed: %s\n", e.what());
        std::abort();
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "length beyond limits: %s\n", e.what());
        std::abort();
    } catch (const std::exception&) {
    }
}

// Reads the first and last byte of a block handed out, so that a range that
// does not lie in its buffer shows under the address sanitizer.
inline unsigned touch(const void* p, std::size_t size)
{
    if (!p || size == 0)
        return 0;
    const auto* bytes = static_cast<const volatile unsigned char*>(p);
    return bytes[0] + bytes[size - 1];
}

} // namespace Fuzz
