#include "ReplacementFile.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "Journal.h"

namespace Kiv {

namespace {

[[noreturn]] void throwErrno()
{
    throw std::system_error(errno, std::generic_category());
}

} // namespace

std::optional<ReplacementFile> ReplacementFile::make(const Folder::Place& at, int old, JournalRecord* record,
                                                     const JournalRecord::Name& name)
{
    struct stat st;
    if (::fstat(old, &st) != 0)
        throwErrno();
    if (st.st_nlink > 1)
        return std::nullopt;
    ReplacementFile replacement(at);
    replacement.m_heldOld = FileHandle(::fcntl(old, F_DUPFD_CLOEXEC, 0));
    FileId oldId, newId;
    if (!replacement.m_heldOld || !FileId::of(old, oldId))
        throwErrno();
    // Noted in the record before it appears at its hidden name.
    std::string hidden;
    FileId folder;
    JournalRecord unrecorded;
    JournalRecord& noting = record ? *record : unrecorded;
    replacement.m_file = noting.createMade(at.dir, name, 0600, hidden, folder, newId);
    if (!replacement.m_file) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return std::nullopt;
        throwErrno();
    }
    // Where the file system has no exchange, the old file is moved aside
    // first, to a name that the record gives before it appears.
    char aside[32] = {};
    if (noting.active())
        Folder::hiddenName(aside);
    replacement.m_exchange = Exchange(hidden, at.leaf, oldId, newId, aside[0] ? aside : nullptr);
    if (noting.active())
        replacement.m_recorded =
            Recorded{JournalRecord::beside(name, hidden), name, folder, oldId, newId, aside};
    // A file made but not to be used goes now; should it stay, the record
    // that names it stays too.
    const auto drop = [&] {
        const int error = errno;
        if (!replacement.settle())
            noting.keepMade();
        errno = error;
    };
    if (::fchown(replacement.m_file.get(), st.st_uid, st.st_gid) != 0) {
        drop();
        if (errno == EPERM)
            return std::nullopt;
        throwErrno();
    }
    // After the owner, and permission bits only: a set-user-ID bit of the
    // old file would make the writer's file run as the writer.
    if (::fchmod(replacement.m_file.get(), st.st_mode & 0777) != 0) {
        drop();
        throwErrno();
    }
    return replacement;
}

void ReplacementFile::describe(JournalRecord& record) const
{
    if (m_recorded)
        record.planExchange(m_recorded->staged, m_recorded->name, m_recorded->folder, m_recorded->old,
                            m_recorded->mine, m_recorded->aside.c_str());
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : m_at(std::move(other.m_at)), m_recorded(std::move(other.m_recorded)), m_heldOld(std::move(other.m_heldOld)),
      m_exchange(std::exchange(other.m_exchange, Exchange())), m_file(std::move(other.m_file))
{
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept
{
    if (this != &other) {
        settle();
        m_at = std::move(other.m_at);
        m_recorded = std::move(other.m_recorded);
        m_heldOld = std::move(other.m_heldOld);
        m_exchange = std::exchange(other.m_exchange, Exchange());
        m_file = std::move(other.m_file);
    }
    return *this;
}

ReplacementFile::~ReplacementFile()
{
    const int error = errno;
    settle();
    errno = error;
}

bool ReplacementFile::commit() noexcept
{
    return m_exchange.commit(m_at.dir);
}

bool ReplacementFile::rollback() noexcept
{
    return m_exchange.rollback(m_at.dir);
}

bool ReplacementFile::settle() noexcept
{
    return m_exchange.settle(m_at.dir);
}

} // namespace Kiv
