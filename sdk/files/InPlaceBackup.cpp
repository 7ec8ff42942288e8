#include "InPlaceBackup.h"
#include "Journal.h"
#include "RetryInterrupted.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Kiv {

namespace {

// The most a copy in memory may hold: a frame of a folder where no copy can
// be made on disk, which the process holds twice while it is rewritten.
constexpr off_t inMemoryBytes = off_t(64) << 20;

[[noreturn]] void throwErrno()
{
    throw std::system_error(errno, std::generic_category());
}

// Copies the whole of from over the start of to, both at explicit offsets
// (neither descriptor's offset moves), but no more than most bytes: a file
// that holds more by now fails the copy (EACCES). The buffer is no larger
// than the file, up to 1 MiB; where memory is short, a small one on the
// stack. The number of bytes copied, or -1 with errno set. It throws
// nothing and needs no memory: putting old bytes back must not end the
// process, nor fail for want of memory.
off_t copyFromStart(int from, off_t size, int to, off_t most = std::numeric_limits<off_t>::max()) noexcept
{
    std::size_t length = static_cast<std::size_t>(std::clamp<off_t>(size, 4096, 1 << 20));
    const std::unique_ptr<char[]> allocated(new (std::nothrow) char[length]);
    char small[4096];
    char* const buffer = allocated ? allocated.get() : small;
    if (!allocated)
        length = sizeof small;
    off_t offset = 0;
    for (;;) {
        const ssize_t n = retryInterrupted([&] { return ::pread(from, buffer, length, offset); });
        if (n < 0)
            return -1;
        if (n == 0)
            return offset;
        if (n > most - offset) {
            errno = EACCES;
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = retryInterrupted(
                [&] { return ::pwrite(to, buffer + done, static_cast<std::size_t>(n - done), offset + done); });
            if (written <= 0) {
                if (written == 0)
                    errno = EIO;
                return -1;
            }
            done += written;
        }
        offset += n;
    }
}

} // namespace

InPlaceBackup::InPlaceBackup(const Folder::Place& at, int file, const struct stat& st, JournalRecord* record,
                             const JournalRecord::Name& name)
    : m_at{at.subfolder, at.dir, {}}
{
    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0)
        throwErrno();
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        throwErrno();
    }
    m_file = FileHandle(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (!m_file)
        throwErrno();
    // Examined, the file may have grown since: a copy in memory holds no
    // more than its bound whatever the file holds by now.
    off_t most = std::numeric_limits<off_t>::max();
    const bool recorded = record && record->active();
    JournalRecord unrecorded;
    m_copy = (recorded ? *record : unrecorded).createMade(at.dir, name, 0600, m_at.leaf, m_folder, m_copyId);
    if (!m_copy) {
        if ((errno != EACCES && errno != EPERM && errno != EROFS) || st.st_size > inMemoryBytes)
            throwErrno();
        if (recorded) { // no recovery could reach a copy in memory
            errno = EXDEV;
            throwErrno();
        }
        m_copy = FileHandle(::memfd_create("old bytes", MFD_CLOEXEC));
        if (!m_copy)
            throwErrno();
        most = inMemoryBytes;
    }
    // A copy that cannot be used goes, and the backup is refused; should
    // the copy stay, the record that names it stays too.
    const auto refuse = [&] {
        const int error = errno;
        if (!removeCopy() && recorded)
            record->keepMade();
        errno = error;
        throwErrno();
    };
    if (recorded && !FileId::of(file, m_fileId))
        refuse();
    m_length = copyFromStart(file, st.st_size, m_copy.get(), most);
    if (m_length >= 0 && recorded) {
        m_name = name;
        if (!record->backup(JournalRecord::beside(name, m_at.leaf), m_folder, m_copyId, name, m_folder, m_fileId,
                            m_length))
            m_length = -1;
    }
    if (m_length < 0)
        refuse();
}

InPlaceBackup::~InPlaceBackup()
{
    if (m_state == State::Rewriting)
        restore();
    if (m_state != State::Failed)
        removeCopy();
}

void InPlaceBackup::describe(JournalRecord& record) const
{
    if (m_name)
        record.planRestore(JournalRecord::beside(*m_name, m_at.leaf), m_folder, m_copyId, *m_name, m_folder,
                           m_fileId, m_length);
}

bool InPlaceBackup::commit() noexcept
{
    if (m_state == State::Rewriting)
        m_state = State::Committed;
    return true;
}

bool InPlaceBackup::rollback() noexcept
{
    if (m_state == State::Committed)
        restore();
    return m_state != State::Failed;
}

void InPlaceBackup::restore() noexcept
{
    // The bytes first, over the blocks the file holds, then the length:
    // cut first, the file would give up room that the old bytes might not
    // get back on a disk that others fill meanwhile.
    for (int i = 0; i < 2; ++i) {
        if (copyFromStart(m_copy.get(), m_length, m_file.get()) == m_length &&
            ::ftruncate(m_file.get(), m_length) == 0) {
            m_state = State::Restored;
            return;
        }
    }
    m_state = State::Failed;
}

bool InPlaceBackup::settle() noexcept
{
    if (m_state == State::Rewriting)
        restore();
    if (m_state == State::Failed) {
        errno = EIO; // the old bytes are in the copy alone, which stays
        return false;
    }
    return removeCopy();
}

bool InPlaceBackup::removeCopy() noexcept
{
    if (m_at.leaf.empty())
        return true;
    if (!Journal::removeHidden(m_at.dir, m_at.leaf.c_str(), m_copyId) && errno != ENOENT)
        return false;
    m_at.leaf.clear();
    return true;
}

} // namespace Kiv
