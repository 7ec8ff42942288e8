#include "StagedCopy.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kiv {

namespace {

constexpr int attempts = 100;

// Copies from the start of from to to. The buffer is no larger than the
// file, up to 1 MiB: an image of many small frame files copies each with
// little memory to fill.
bool copyBytes(int from, off_t size, int to)
{
    const std::size_t length = static_cast<std::size_t>(std::clamp<off_t>(size, 4096, 1 << 20));
    const std::unique_ptr<char[]> buffer(new char[length]);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(from, buffer.get(), length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        offset += n;
        for (const char* p = buffer.get(); n > 0;) {
            const ssize_t written = ::write(to, p, static_cast<std::size_t>(n));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            p += written;
            n -= written;
        }
    }
}

} // namespace

StagedCopy::StagedCopy(Subfolders& folders, std::string to) : m_folders(&folders), m_to(std::move(to)) {}

StagedCopy::~StagedCopy()
{
    const int error = errno;
    discard();
    errno = error;
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : m_folders(other.m_folders), m_to(std::move(other.m_to)), m_staged(std::exchange(other.m_staged, {})),
      m_backup(std::exchange(other.m_backup, {})), m_replaces(other.m_replaces), m_stagedFile(other.m_stagedFile),
      m_committed(std::exchange(other.m_committed, false))
{
}

bool StagedCopy::discard() noexcept
{
    if (m_staged.empty() && m_backup.empty())
        return true;
    const auto at = m_folders->placeForUndo(m_to);
    if (!at)
        return false;
    for (std::string* name : {&m_staged, &m_backup})
        if (!name->empty()) {
            if (!Folder::removeOwn(at->dir, *name))
                return false;
            name->clear();
        }
    return true;
}

bool StagedCopy::stage(int source, bool overwrite)
{
    struct stat from;
    if (!m_staged.empty() || m_committed || ::fstat(source, &from) != 0 || !S_ISREG(from.st_mode))
        return false;
    const auto at = m_folders->place(m_to);
    if (!at)
        return false;
    // The old target must be a regular file this process could write, as
    // cp would write into it; a link there is refused, not followed.
    struct stat old;
    FileHandle existing = Folder::openRegular(*at, O_WRONLY, old);
    if (!existing && errno != ENOENT)
        return false;
    m_replaces = static_cast<bool>(existing);
    if (m_replaces && (!overwrite || (old.st_dev == from.st_dev && old.st_ino == from.st_ino)))
        return false;
    existing.close();

    FileHandle file = Folder::createHidden(at->dir, m_replaces ? 0600 : (from.st_mode & 0777), m_staged);
    if (!file)
        return false;
    bool ok = copyBytes(source, from.st_size, file.get()) && ::fstat(file.get(), &m_stagedFile) == 0;
    if (ok && m_replaces) {
        // Only root can give a file away, and only a group of our own is
        // kept otherwise; failing both, the copy stays ours. Permission bits
        // only: a set-user-ID, set-group-ID or sticky bit of the old target
        // would make the copier's file run as the copier.
        if (::fchown(file.get(), old.st_uid, old.st_gid) != 0 &&
            ::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid) != 0)
            errno = 0;
        ok = ::fchmod(file.get(), old.st_mode & 0777) == 0;
    }
    ok = file.close() && ok;
    if (!ok)
        discard();
    return ok;
}

bool StagedCopy::commit()
{
    if (m_staged.empty())
        return false;
    const auto at = m_folders->place(m_to);
    if (!at)
        return false;
    if (m_replaces) {
        for (int i = 0; i < attempts && m_backup.empty(); ++i) {
            const std::string name = Folder::hiddenName();
            if (::linkat(at->dir, at->leaf.c_str(), at->dir, name.c_str(), 0) == 0)
                m_backup = name;
            else if (errno != EEXIST)
                return false;
        }
        if (m_backup.empty())
            return false;
        if (::renameat(at->dir, m_staged.c_str(), at->dir, at->leaf.c_str()) != 0) {
            // The backup is one more name of the old target: it goes (the
            // destructor tries again if it will not), the target stays.
            if (Folder::removeOwn(at->dir, m_backup))
                m_backup.clear();
            return false;
        }
    } else if (!Folder::renameNoReplace({nullptr, at->dir, m_staged}, *at)) {
        return false;
    }
    m_staged.clear();
    m_committed = true;
    return true;
}

bool StagedCopy::rollback() noexcept
{
    if (!m_committed)
        return true;
    const auto at = m_folders->placeForUndo(m_to);
    if (!at)
        return false; // the backup, if any, stays: the only copy of the old target
    if (!m_backup.empty()) {
        // Put back, the backup is the target again; left where it is, it is
        // the only copy of the old target, and stays.
        if (::renameat(at->dir, m_backup.c_str(), at->dir, at->leaf.c_str()) != 0)
            return false;
        m_backup.clear();
    } else if (!Folder::removeIfSame(*at, m_stagedFile) && errno != ENOENT && errno != ESTALE) {
        return false;
    }
    m_committed = false;
    return true;
}

bool StagedCopy::copy(const std::string& from, const std::string& to, bool overwrite)
{
    struct stat st;
    const FileHandle source = Folder::openRegularAt(AT_FDCWD, from, O_RDONLY, true, st);
    if (!source)
        return false;
    // The target's folder is looked up by the kernel, once; the target's own
    // name is taken as it is, so a link there is refused, not written
    // through.
    const fs::path target(to);
    const Folder folder(target.parent_path().string());
    if (!folder) {
        errno = folder.error();
        return false;
    }
    Subfolders folders(folder);
    StagedCopy copy(folders, target.filename().string());
    return copy.stage(source.get(), overwrite) && copy.commit() && copy.discard();
}

} // namespace Kiv
