#include "ReplacementFile.h"

#include <cerrno>
#include <cstdio>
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
    if (!replacement.m_heldOld || !FileId::of(old, replacement.m_old))
        throwErrno();
    std::string hidden;
    replacement.m_file = Folder::createHidden(at.dir, 0600, hidden);
    if (!replacement.m_file) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return std::nullopt;
        throwErrno();
    }
    if (!FileId::of(replacement.m_file.get(), replacement.m_new)) {
        const int error = errno;
        Folder::forgetMade(at.dir, hidden.c_str(), replacement.m_file.get());
        errno = error;
        throwErrno();
    }
    std::snprintf(replacement.m_hidden, sizeof replacement.m_hidden, "%s", hidden.c_str());
    if (record && record->active()) {
        if (!FileId::of(at.dir, replacement.m_folder) ||
            !record->made(JournalRecord::beside(name, hidden), replacement.m_folder, replacement.m_new))
            throwErrno(); // the new file goes with the object
        replacement.m_name = name;
    }
    if (::fchown(replacement.m_file.get(), st.st_uid, st.st_gid) != 0) {
        if (errno == EPERM)
            return std::nullopt;
        throwErrno();
    }
    // After the owner, and permission bits only: a set-user-ID bit of the
    // old file would make the writer's file run as the writer.
    if (::fchmod(replacement.m_file.get(), st.st_mode & 0777) != 0)
        throwErrno();
    return replacement;
}

void ReplacementFile::describe(JournalRecord& record) const
{
    if (m_name)
        record.planExchange(JournalRecord::beside(*m_name, m_hidden), *m_name, m_folder, m_old, m_new);
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : m_at(std::move(other.m_at)), m_name(std::move(other.m_name)), m_folder(other.m_folder), m_heldOld(std::move(other.m_heldOld)), m_old(other.m_old), m_new(other.m_new),
      m_file(std::move(other.m_file)), m_committed(std::exchange(other.m_committed, false)),
      m_stranded(std::exchange(other.m_stranded, 0))
{
    std::snprintf(m_hidden, sizeof m_hidden, "%s", other.m_hidden);
    other.m_hidden[0] = 0;
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept
{
    if (this != &other) {
        settle();
        m_at = std::move(other.m_at);
        m_name = std::move(other.m_name);
        m_folder = other.m_folder;
        m_heldOld = std::move(other.m_heldOld);
        m_old = other.m_old;
        m_new = other.m_new;
        std::snprintf(m_hidden, sizeof m_hidden, "%s", other.m_hidden);
        other.m_hidden[0] = 0;
        m_file = std::move(other.m_file);
        m_committed = std::exchange(other.m_committed, false);
        m_stranded = std::exchange(other.m_stranded, 0);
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
    if (m_committed || !m_hidden[0]) {
        errno = EINVAL;
        return false;
    }
    char aside[32];
    if (!Journal::exchangeIfSame(m_at.dir, m_hidden, m_at.leaf.c_str(), m_old, m_new, aside)) {
        // The old file stuck under a hidden name is the only copy of it:
        // settle leaves it and says so; ours is still at m_hidden and goes.
        if (aside[0] != 0)
            m_stranded = errno;
        return false;
    }
    std::snprintf(m_hidden, sizeof m_hidden, "%s", aside);
    m_committed = true;
    return true;
}

bool ReplacementFile::rollback() noexcept
{
    if (!m_committed)
        return true;
    const Journal::UndoScope scope;
    char back[32];
    if (!Journal::exchangeIfSame(m_at.dir, m_hidden, m_at.leaf.c_str(), m_new, m_old, back)) {
        // Left where it is, under the hidden name, it is the only copy of
        // the old file: it is not removed, and neither is the new file.
        m_hidden[0] = 0;
        m_committed = false;
        return false;
    }
    std::snprintf(m_hidden, sizeof m_hidden, "%s", back);
    m_committed = false;
    return true;
}

bool ReplacementFile::settle() noexcept
{
    bool done = !m_hidden[0] || Journal::removeHidden(m_at.dir, m_hidden, m_committed ? m_old : m_new) ||
                errno == ENOENT;
    m_hidden[0] = 0;
    if (done && m_stranded != 0) {
        errno = std::exchange(m_stranded, 0);
        done = false;
    }
    return done;
}

} // namespace Kiv
