#include "support/FailingCalls.h"

// No system header that declares the calls below is included here: with
// 64-bit file offsets they would rename them, and this file must define
// each name as the C library exports it.
#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>

namespace Qv3Test {

namespace {

std::atomic<int> armed{-1};
std::atomic<unsigned> remaining{0};
std::atomic<bool> hasFired{false};
int armedError = 0;

// True for the armed call's nth occurrence, which then fails with the
// armed error.
bool failNow(Call call)
{
    if (armed.load() != static_cast<int>(call) || remaining.fetch_sub(1) != 1)
        return false;
    armed = -1;
    hasFired = true;
    errno = armedError;
    return true;
}

template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

FailingCall::FailingCall(Call call, int error, unsigned nth)
{
    armedError = error;
    hasFired = false;
    remaining = nth;
    armed = static_cast<int>(call);
}

FailingCall::~FailingCall()
{
    armed = -1;
}

bool FailingCall::fired() const
{
    return hasFired;
}

} // namespace Qv3Test

using Qv3Test::Call;
using Qv3Test::failNow;
using Qv3Test::real;

// The buffers are passed on untouched, so their types do not matter here.
extern "C" {

int fstat(int fd, void* st)
{
    static const auto next = real<int (*)(int, void*)>("fstat");
    return failNow(Call::Fstat) ? -1 : next(fd, st);
}

int fstat64(int fd, void* st)
{
    static const auto next = real<int (*)(int, void*)>("fstat64");
    return failNow(Call::Fstat) ? -1 : next(fd, st);
}

int ftruncate(int fd, off_t length)
{
    static const auto next = real<int (*)(int, off_t)>("ftruncate");
    return failNow(Call::Ftruncate) ? -1 : next(fd, length);
}

int ftruncate64(int fd, off_t length)
{
    static const auto next = real<int (*)(int, off_t)>("ftruncate64");
    return failNow(Call::Ftruncate) ? -1 : next(fd, length);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return failNow(Call::Pwrite) ? -1 : next(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    return failNow(Call::Pwrite) ? -1 : next(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return failNow(Call::Write) ? -1 : next(fd, buffer, count);
}

int unlinkat(int dir, const char* name, int flags)
{
    static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
    return failNow(Call::Unlinkat) ? -1 : next(dir, name, flags);
}

} // extern "C"
