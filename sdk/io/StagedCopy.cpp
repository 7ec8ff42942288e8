#include "StagedCopy.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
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

StagedCopy::StagedCopy(Folder::Place to) : m_to(std::move(to)) {}

StagedCopy::~StagedCopy()
{
    discard();
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : m_to(std::move(other.m_to)), m_staged(std::exchange(other.m_staged, {})),
      m_backup(std::exchange(other.m_backup, {})), m_replaces(other.m_replaces), m_stagedFile(other.m_stagedFile),
      m_committed(std::exchange(other.m_committed, false))
{
}

void StagedCopy::discard() noexcept
{
    if (!m_staged.empty())
        Folder::removeOwn(m_to.dir, m_staged);
    if (!m_backup.empty())
        Folder::removeOwn(m_to.dir, m_backup);
    m_staged.clear();
    m_backup.clear();
}

bool StagedCopy::stage(int source, bool overwrite)
{
    struct stat from;
    if (!m_staged.empty() || m_committed || ::fstat(source, &from) != 0 || !S_ISREG(from.st_mode))
        return false;
    // The old target must be a regular file this process could write, as
    // cp would write into it; a link there is refused, not followed.
    struct stat old;
    FileHandle existing = Folder::openRegular(m_to, O_WRONLY, old);
    if (!existing && errno != ENOENT)
        return false;
    m_replaces = static_cast<bool>(existing);
    if (m_replaces && (!overwrite || (old.st_dev == from.st_dev && old.st_ino == from.st_ino)))
        return false;
    existing.close();

    FileHandle file = Folder::createHidden(m_to.dir, m_replaces ? 0600 : (from.st_mode & 0777), m_staged);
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
    if (m_replaces) {
        for (int i = 0; i < attempts && m_backup.empty(); ++i) {
            const std::string name = Folder::hiddenName();
            if (::linkat(m_to.dir, m_to.leaf.c_str(), m_to.dir, name.c_str(), 0) == 0)
                m_backup = name;
            else if (errno != EEXIST)
                return false;
        }
        if (m_backup.empty())
            return false;
        if (::renameat(m_to.dir, m_staged.c_str(), m_to.dir, m_to.leaf.c_str()) != 0) {
            // The backup is one more name of the old target: it goes (the
            // destructor tries again if it will not), the target stays.
            if (Folder::removeOwn(m_to.dir, m_backup))
                m_backup.clear();
            return false;
        }
    } else if (!Folder::renameNoReplace({m_to.subfolder, m_to.dir, m_staged}, m_to)) {
        return false;
    }
    m_staged.clear();
    m_committed = true;
    return true;
}

void StagedCopy::rollback() noexcept
{
    if (!m_committed)
        return;
    if (!m_backup.empty()) {
        // Either way the backup is not removed: put back, it is the target
        // again; left where it is, it is the only copy of the old target.
        ::renameat(m_to.dir, m_backup.c_str(), m_to.dir, m_to.leaf.c_str());
        m_backup.clear();
    } else {
        Folder::removeIfSame(m_to, m_stagedFile);
    }
    m_committed = false;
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
    const auto at = folder.place(target.filename().string());
    if (!at)
        return false;
    StagedCopy copy(*at);
    return copy.stage(source.get(), overwrite) && copy.commit();
}

} // namespace Kiv
