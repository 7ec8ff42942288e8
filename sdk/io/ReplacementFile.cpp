#include "ReplacementFile.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace Kiv {

namespace {

[[noreturn]] void throwErrno()
{
    throw std::system_error(errno, std::generic_category());
}

} // namespace

std::optional<ReplacementFile> ReplacementFile::make(const Folder::Place& at, const struct stat& old)
{
    if (old.st_nlink > 1)
        return std::nullopt;
    ReplacementFile replacement(at, old);
    replacement.m_file = Folder::createHidden(at.dir, 0600, replacement.m_hidden);
    if (!replacement.m_file) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return std::nullopt;
        throwErrno();
    }
    if (::fstat(replacement.m_file.get(), &replacement.m_new) != 0) {
        // Made exclusively a moment ago: the name is ours, though the file
        // cannot be known again by its status.
        const int error = errno;
        Folder::removeOwn(at.dir, replacement.m_hidden);
        replacement.m_hidden.clear();
        errno = error;
        throwErrno();
    }
    if (::fchown(replacement.m_file.get(), old.st_uid, old.st_gid) != 0) {
        if (errno == EPERM)
            return std::nullopt;
        throwErrno();
    }
    // After the owner, and permission bits only: a set-user-ID bit of the
    // old file would make the writer's file run as the writer.
    if (::fchmod(replacement.m_file.get(), old.st_mode & 0777) != 0)
        throwErrno();
    return replacement;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : m_at(std::move(other.m_at)), m_old(other.m_old), m_new(other.m_new),
      m_hidden(std::exchange(other.m_hidden, {})), m_file(std::move(other.m_file)),
      m_committed(std::exchange(other.m_committed, false))
{
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept
{
    if (this != &other) {
        settle();
        m_at = std::move(other.m_at);
        m_old = other.m_old;
        m_new = other.m_new;
        m_hidden = std::exchange(other.m_hidden, {});
        m_file = std::move(other.m_file);
        m_committed = std::exchange(other.m_committed, false);
    }
    return *this;
}

ReplacementFile::~ReplacementFile()
{
    settle();
}

bool ReplacementFile::commit()
{
    if (m_committed || m_hidden.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string displaced;
    if (!Folder::exchangeIfSame(m_hidden, m_at, m_old, displaced)) {
        // Where an exchange that could not be taken back whole left the new
        // file under another hidden name, that name is the one settle
        // removes; our own hidden name then holds a file that is not ours.
        if (!displaced.empty())
            m_hidden = displaced;
        return false;
    }
    m_hidden = displaced;
    m_committed = true;
    return true;
}

void ReplacementFile::rollback() noexcept
{
    if (!m_committed)
        return;
    std::string displaced;
    if (Folder::exchangeIfSame(m_hidden, m_at, m_new, displaced)) {
        m_hidden = displaced;
    } else {
        // Left where it is, under the hidden name (or under the one an
        // exchange that could not be taken back whole moved it to), it is
        // the only copy of the old file: it is not removed.
        m_hidden.clear();
    }
    m_committed = false;
}

void ReplacementFile::settle() noexcept
{
    // Our own hidden name, which only this object changes; it is removed
    // only while it holds the file it should (a commit or rollback that
    // someone else's renames kept from being taken back may have left
    // another file there).
    const struct stat& expected = m_committed ? m_old : m_new;
    if (!m_hidden.empty())
        Folder::removeOwnIfSame({nullptr, m_at.dir, m_hidden}, expected);
    m_hidden.clear();
}

} // namespace Kiv
