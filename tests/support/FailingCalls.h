#pragma once

// Calls of the C library made to fail, as a disk, a file system or a
// kernel fails them, or watched, so that a test can act at the very moment
// one is made, for tests of what a failure, a change by someone else or a
// kill half-way leaves behind. The test program defines the calls itself
// (a definition in the program wins over the C library's) and forwards each
// to the C library's own unless it is to fail. Only programs that use this
// header carry the definitions.

#include <functional>
#include <string>

namespace Qv3Test {

enum class Call {
    Close,
    Fchmod,
    Fchown,
    Fcntl,
    Fdopendir,
    Fstat,
    Fstatat,
    Ftruncate,
    Futimens,
    Linkat,
    MemfdCreate,
    NameToHandleAt,
    Open,
    Openat,
    Openat2, // made through syscall: the C library has no call of its own for it
    Pread,
    Pwrite,
    Read,
    Readdir, // fails as the C library's does: no entry, errno set
    Renameat,
    Renameat2,
    Statx,
    Unlinkat,
    Write
};

// While it lives, the nth call of `call` from now fails with `error` and
// does nothing, and so do the count - 1 calls of it that come next (a call
// and the retry that follows it); every other call passes through. One at
// a time. A close that fails releases its descriptor all the same, as the
// kernel's does: only what it reports is the failure (a file system that
// writes late, NFS, reports a lost write there).
class FailingCall
{
public:
    FailingCall(Call call, int error, unsigned nth = 1, unsigned count = 1);
    ~FailingCall();
    FailingCall(const FailingCall&) = delete;
    FailingCall& operator=(const FailingCall&) = delete;

    // The call failed: the nth came.
    bool fired() const;
};

// While it lives, every renameat2 given flags (RENAME_NOREPLACE,
// RENAME_EXCHANGE) fails with EINVAL and does nothing, as on a file system
// that has no such renames (some network file systems do not); a rename
// without flags passes.
class WithoutRenameFlags
{
public:
    WithoutRenameFlags();
    ~WithoutRenameFlags();
    WithoutRenameFlags(const WithoutRenameFlags&) = delete;
    WithoutRenameFlags& operator=(const WithoutRenameFlags&) = delete;
};

// While it lives, statx gives no birth time, as on a file system that
// keeps none (or an older kernel), and name_to_handle_at gives no handle
// (EOPNOTSUPP), as on a file system that gives out none, unless handles
// is true: a file is then known by its device and inode alone, or by them
// and its handle.
class WithoutBirthTime
{
public:
    explicit WithoutBirthTime(bool handles = false);
    ~WithoutBirthTime();
    WithoutBirthTime(const WithoutBirthTime&) = delete;
    WithoutBirthTime& operator=(const WithoutBirthTime&) = delete;
};

// While it lives, a write or pwrite writes at most `most` bytes (0: no
// limit), however many it was given, and returns that count, as a write
// into a failing disk or a network file system may return having written a
// part.
class ShortWrites
{
public:
    explicit ShortWrites(unsigned long most);
    ~ShortWrites();
    ShortWrites(const ShortWrites&) = delete;
    ShortWrites& operator=(const ShortWrites&) = delete;
};

// While it lives, each `call` (Write or Pwrite) writes nothing and returns
// 0 however many bytes it was given, as a file system that takes no more
// without an error may: a writer that counts on progress must stop.
class WritesOfNothing
{
public:
    explicit WritesOfNothing(Call call);
    ~WritesOfNothing();
    WritesOfNothing(const WritesOfNothing&) = delete;
    WritesOfNothing& operator=(const WritesOfNothing&) = delete;
};

// What a call was given: the folders and names it acts on (from alone for a
// call of one name, neither for a call on an open file) and its flags (an
// fcntl's command); fd for a call on an open file (a read, a write, a
// status, an fcntl, a close).
struct CallArgs
{
    Call call;
    int fromDir = -1;
    const char* from = nullptr;
    int toDir = -1;
    const char* to = nullptr;
    unsigned flags = 0;
    int fd = -1;

    // A link, a rename or an unlink: a call that adds, moves or removes a
    // name.
    bool changesNames() const;
    // Whether the last component of either name is leaf.
    bool names(const std::string& leaf) const;
};

// While it lives, hook runs just before each of the calls above, on
// whatever thread makes it, with what the call was given. It returns 0 to
// let the call go on, or an errno value to make it fail with that error
// and do nothing. The calls the hook makes itself go straight through,
// neither hooked nor failed, nor counted by a FailingCall. One at a time.
class CallHook
{
public:
    explicit CallHook(std::function<int(const CallArgs&)> hook);
    ~CallHook();
    CallHook(const CallHook&) = delete;
    CallHook& operator=(const CallHook&) = delete;

private:
    std::function<int(const CallArgs&)> m_hook;
};

} // namespace Qv3Test
