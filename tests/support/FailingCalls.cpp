#include "support/FailingCalls.h"

// No system header that declares the calls below with types of its own
// (unistd.h, sys/stat.h) is included here: with 64-bit file offsets they
// would rename them, and this file must define each name as the C library
// exports it.
#include <dlfcn.h>
#include <linux/fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace Qv3Test {

namespace {

std::atomic<int> armed{-1};
std::atomic<unsigned> seen{0};
std::atomic<bool> hasFired{false};
unsigned firstFailing = 1, failingCount = 1;
int armedError = 0;
std::atomic<bool> noRenameFlags{false};
std::atomic<bool> noBirthTime{false};
std::atomic<bool> noHandles{false};
std::atomic<unsigned long> mostWritten{0}; // 0: no limit
std::atomic<int> writesNothing{-1};        // the call that writes nothing, -1: none
std::atomic<const std::function<int(const CallArgs&)>*> currentHook{nullptr};
// Set while the hook runs on this thread: its own calls go straight through.
thread_local bool inHook = false;

// True for the armed call's occurrences that are to fail, which then fail
// with the armed error.
bool failNow(Call call)
{
    if (armed.load() != static_cast<int>(call))
        return false;
    const unsigned n = ++seen;
    if (n < firstFailing)
        return false;
    if (n - firstFailing + 1 >= failingCount)
        armed = -1;
    hasFired = true;
    errno = armedError;
    return true;
}

// True, with errno set, when the call is to fail without being made.
bool fails(const CallArgs& args)
{
    if (inHook)
        return false;
    if (const auto* hook = currentHook.load()) {
        const int before = errno;
        inHook = true;
        const int error = (*hook)(args);
        inHook = false;
        errno = error != 0 ? error : before;
        if (error != 0)
            return true;
    }
    if (failNow(args.call))
        return true;
    if (args.call == Call::Renameat2 && args.flags != 0 && noRenameFlags) {
        errno = EINVAL;
        return true;
    }
    return false;
}

// A call on the open file fd.
bool failsOn(Call call, int fd, unsigned flags = 0)
{
    CallArgs args{call};
    args.flags = flags;
    args.fd = fd;
    return fails(args);
}

// The part of name after its last "/".
std::string leafOf(const char* name)
{
    const std::string text(name);
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The bytes a write of count makes by call.
size_t shortened(size_t count, Call call)
{
    if (writesNothing == static_cast<int>(call))
        return 0;
    const unsigned long most = mostWritten;
    return most != 0 && count > most ? most : count;
}

// The mode an open was given: there only when its flags make a file.
unsigned modeOf(int flags, va_list rest)
{
    return (flags & O_CREAT) || (flags & __O_TMPFILE) ? va_arg(rest, unsigned) : 0;
}

template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

FailingCall::FailingCall(Call call, int error, unsigned nth, unsigned count)
{
    armedError = error;
    hasFired = false;
    seen = 0;
    firstFailing = nth;
    failingCount = count > 0 ? count : 1;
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

WithoutRenameFlags::WithoutRenameFlags()
{
    noRenameFlags = true;
}

WithoutRenameFlags::~WithoutRenameFlags()
{
    noRenameFlags = false;
}

WithoutBirthTime::WithoutBirthTime(bool handles)
{
    noBirthTime = true;
    noHandles = !handles;
}

WithoutBirthTime::~WithoutBirthTime()
{
    noBirthTime = false;
    noHandles = false;
}

ShortWrites::ShortWrites(unsigned long most)
{
    mostWritten = most;
}

ShortWrites::~ShortWrites()
{
    mostWritten = 0;
}

WritesOfNothing::WritesOfNothing(Call call)
{
    writesNothing = static_cast<int>(call);
}

WritesOfNothing::~WritesOfNothing()
{
    writesNothing = -1;
}

bool CallArgs::changesNames() const
{
    return call == Call::Linkat || call == Call::Renameat || call == Call::Renameat2 || call == Call::Unlinkat;
}

bool CallArgs::names(const std::string& leaf) const
{
    return (from && leafOf(from) == leaf) || (to && leafOf(to) == leaf);
}

CallHook::CallHook(std::function<int(const CallArgs&)> hook) : m_hook(std::move(hook))
{
    currentHook = &m_hook;
}

CallHook::~CallHook()
{
    currentHook = nullptr;
}

} // namespace Qv3Test

using Qv3Test::Call;
using Qv3Test::CallArgs;
using Qv3Test::fails;
using Qv3Test::failsOn;
using Qv3Test::real;

// The buffers are passed on untouched, so their types do not matter here.
extern "C" {

int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    if (!failsOn(Call::Close, fd))
        return next(fd);
    // The descriptor goes whatever close reports.
    const int error = errno;
    next(fd);
    errno = error;
    return -1;
}

// The argument, where the command takes one, is an integer or a pointer,
// passed on as the C library's own wrapper passes it.
int fchmod(int fd, mode_t mode)
{
    static const auto next = real<int (*)(int, mode_t)>("fchmod");
    return failsOn(Call::Fchmod, fd) ? -1 : next(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    static const auto next = real<int (*)(int, uid_t, gid_t)>("fchown");
    return failsOn(Call::Fchown, fd) ? -1 : next(fd, owner, group);
}

int futimens(int fd, const struct timespec times[2])
{
    static const auto next = real<int (*)(int, const struct timespec*)>("futimens");
    return failsOn(Call::Futimens, fd) ? -1 : next(fd, times);
}

int fcntl(int fd, int command, ...)
{
    static const auto next = real<int (*)(int, int, ...)>("fcntl");
    va_list rest;
    va_start(rest, command);
    void* const argument = va_arg(rest, void*);
    va_end(rest);
    return failsOn(Call::Fcntl, fd, static_cast<unsigned>(command)) ? -1 : next(fd, command, argument);
}

// fcntl64, open64, openat64 and pread64 are the plain calls by other names
// where offsets have 64 bits: each goes through the plain call here.
int fcntl64(int fd, int command, ...)
{
    va_list rest;
    va_start(rest, command);
    void* const argument = va_arg(rest, void*);
    va_end(rest);
    return fcntl(fd, command, argument);
}

// A listing of a folder: the C library's DIR is opaque here.
void* fdopendir(int fd)
{
    static const auto next = real<void* (*)(int)>("fdopendir");
    return failsOn(Call::Fdopendir, fd) ? nullptr : next(fd);
}

void* readdir(void* listing)
{
    static const auto next = real<void* (*)(void*)>("readdir");
    return failsOn(Call::Readdir, -1) ? nullptr : next(listing);
}

int memfd_create(const char* name, unsigned flags)
{
    static const auto next = real<int (*)(const char*, unsigned)>("memfd_create");
    return fails(CallArgs{Call::MemfdCreate, -1, name}) ? -1 : next(name, flags);
}

int fstat(int fd, void* st)
{
    static const auto next = real<int (*)(int, void*)>("fstat");
    return failsOn(Call::Fstat, fd) ? -1 : next(fd, st);
}

int fstat64(int fd, void* st)
{
    static const auto next = real<int (*)(int, void*)>("fstat64");
    return failsOn(Call::Fstat, fd) ? -1 : next(fd, st);
}

int fstatat(int dir, const char* name, void* st, int flags)
{
    static const auto next = real<int (*)(int, const char*, void*, int)>("fstatat");
    return fails(CallArgs{Call::Fstatat, dir, name}) ? -1 : next(dir, name, st, flags);
}

int fstatat64(int dir, const char* name, void* st, int flags)
{
    static const auto next = real<int (*)(int, const char*, void*, int)>("fstatat64");
    return fails(CallArgs{Call::Fstatat, dir, name}) ? -1 : next(dir, name, st, flags);
}

int ftruncate(int fd, off_t length)
{
    static const auto next = real<int (*)(int, off_t)>("ftruncate");
    return failsOn(Call::Ftruncate, fd) ? -1 : next(fd, length);
}

int ftruncate64(int fd, off_t length)
{
    static const auto next = real<int (*)(int, off_t)>("ftruncate64");
    return failsOn(Call::Ftruncate, fd) ? -1 : next(fd, length);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    const CallArgs args{Call::Linkat, fromDir, from, toDir, to, static_cast<unsigned>(flags)};
    return fails(args) ? -1 : next(fromDir, from, toDir, to, flags);
}

// A path opened by itself, as a name of no folder: from holds it.
int name_to_handle_at(int dir, const char* name, struct file_handle* handle, int* mount, int flags)
{
    static const auto next = real<int (*)(int, const char*, struct file_handle*, int*, int)>("name_to_handle_at");
    if (fails(CallArgs{Call::NameToHandleAt, dir, name}))
        return -1;
    if (Qv3Test::noHandles) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(dir, name, handle, mount, flags);
}

int open(const char* path, int flags, ...)
{
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    va_list rest;
    va_start(rest, flags);
    const unsigned mode = Qv3Test::modeOf(flags, rest);
    va_end(rest);
    const CallArgs args{Call::Open, -1, path, -1, nullptr, static_cast<unsigned>(flags)};
    return fails(args) ? -1 : next(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const unsigned mode = Qv3Test::modeOf(flags, rest);
    va_end(rest);
    return open(path, flags, mode);
}

int openat(int dir, const char* name, int flags, ...)
{
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
    va_list rest;
    va_start(rest, flags);
    const unsigned mode = Qv3Test::modeOf(flags, rest);
    va_end(rest);
    const CallArgs args{Call::Openat, dir, name, -1, nullptr, static_cast<unsigned>(flags)};
    return fails(args) ? -1 : next(dir, name, flags, mode);
}

int openat64(int dir, const char* name, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const unsigned mode = Qv3Test::modeOf(flags, rest);
    va_end(rest);
    return openat(dir, name, flags, mode);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return failsOn(Call::Pread, fd) ? -1 : next(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    return pread(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return failsOn(Call::Pwrite, fd) ? -1 : next(fd, buffer, Qv3Test::shortened(count, Call::Pwrite), offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    return failsOn(Call::Pwrite, fd) ? -1 : next(fd, buffer, Qv3Test::shortened(count, Call::Pwrite), offset);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    return failsOn(Call::Read, fd) ? -1 : next(fd, buffer, count);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return fails(CallArgs{Call::Renameat, fromDir, from, toDir, to}) ? -1 : next(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const CallArgs args{Call::Renameat2, fromDir, from, toDir, to, flags};
    return fails(args) ? -1 : next(fromDir, from, toDir, to, flags);
}

int statx(int dir, const char* name, int flags, unsigned mask, void* st)
{
    static const auto next = real<int (*)(int, const char*, int, unsigned, void*)>("statx");
    if (fails(CallArgs{Call::Statx, dir, name}))
        return -1;
    if (!Qv3Test::noBirthTime)
        return next(dir, name, flags, mask, st);
    const int result = next(dir, name, flags, mask & ~STATX_BTIME, st);
    if (result == 0)
        static_cast<struct statx*>(st)->stx_mask &= ~STATX_BTIME;
    return result;
}

// openat2 has no wrapper in the C library: it is made through syscall,
// watched here for that call alone (its folder and name as an openat's);
// every other call goes on as given. A call takes six arguments at most,
// each the size of a long, and all are passed on. The C library's own
// syscall is looked up without a guarded static: the C++ runtime waits on
// a guard by way of syscall itself.
long syscall(long number, ...)
{
    static std::atomic<long (*)(long, ...)> next{nullptr};
    if (!next.load())
        next = real<long (*)(long, ...)>("syscall");
    va_list rest;
    va_start(rest, number);
    long a[6];
    for (long& argument : a)
        argument = va_arg(rest, long);
    va_end(rest);
    if (number == SYS_openat2 &&
        fails(CallArgs{Call::Openat2, static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1])}))
        return -1;
    return next.load()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int unlinkat(int dir, const char* name, int flags)
{
    static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
    const CallArgs args{Call::Unlinkat, dir, name, -1, nullptr, static_cast<unsigned>(flags)};
    return fails(args) ? -1 : next(dir, name, flags);
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return failsOn(Call::Write, fd) ? -1 : next(fd, buffer, Qv3Test::shortened(count, Call::Write));
}

} // extern "C"
