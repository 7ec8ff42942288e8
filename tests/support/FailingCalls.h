#pragma once

// One call of the C library made to fail, as a disk, a file system or a
// kernel fails it, for tests of what a failure half-way leaves behind. The
// test program defines the calls itself (a definition in the program wins
// over the C library's) and forwards each to the C library's own unless one
// is armed to fail. Only programs that use this header carry the
// definitions.

namespace Qv3Test {

enum class Call { Fstat, Ftruncate, Pwrite, Write, Unlinkat };

// While it lives, the nth call of `call` from now fails with `error` and
// does nothing; every other call passes through. One at a time.
class FailingCall
{
public:
    FailingCall(Call call, int error, unsigned nth = 1);
    ~FailingCall();
    FailingCall(const FailingCall&) = delete;
    FailingCall& operator=(const FailingCall&) = delete;

    // The call failed: the nth came.
    bool fired() const;
};

} // namespace Qv3Test
