#include "StagedCopy.h"
#include "JournalRecord.h"
#include "RetryInterrupted.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Kiv {
namespace StagedCopy {

namespace {

// Copies from the start of from to to, up to from's end. A read that fails
// is a failure, never the end of the file: a copy cut short must never take
// the target's place. The buffer is no larger than the file, up to 1 MiB:
// an image of many small frame files copies each with little memory to
// fill.
bool copyBytes(int from, off_t size, int to)
{
    const std::size_t length = static_cast<std::size_t>(std::clamp<off_t>(size, 4096, 1 << 20));
    const std::unique_ptr<char[]> buffer(new char[length]);
    off_t offset = 0;
    for (;;) {
        ssize_t n = retryInterrupted([&] { return ::pread(from, buffer.get(), length, offset); });
        if (n <= 0)
            return n == 0;
        offset += n;
        for (const char* p = buffer.get(); n > 0;) {
            const ssize_t written = retryInterrupted([&] { return ::write(to, p, static_cast<std::size_t>(n)); });
            if (written <= 0)
                return false;
            p += written;
            n -= written;
        }
    }
}

// Writes the whole text to the new file to.
bool writeText(const std::string& text, int to)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written =
            retryInterrupted([&] { return ::write(to, text.data() + done, text.size() - done); });
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Gives the new file the old target's owner, group and permission bits.
// Only root can give a file away, and only a group of our own is kept
// otherwise; failing both, the copy stays ours. Permission bits only: a
// set-user-ID, set-group-ID or sticky bit of the old target would make the
// copier's file run as the copier.
bool takeOver(int file, const struct stat& old)
{
    if (::fchown(file, old.st_uid, old.st_gid) != 0 && ::fchown(file, static_cast<uid_t>(-1), old.st_gid) != 0)
        errno = 0;
    return ::fchmod(file, old.st_mode & 0777) == 0;
}

} // namespace

bool stage(Journal& journal, Subfolders& folders, const std::string& to, int source, bool overwrite,
           const std::string* text, const struct stat* replaces, bool keepTimes)
{
    struct stat from;
    if (::fstat(source, &from) != 0)
        return false;
    if (!S_ISREG(from.st_mode)) {
        errno = EINVAL;
        return false;
    }
    Journal::Spot target{&folders, nullptr, {}};
    target.folder = folders.enter(to, target.leaf);
    FileHandle temp;
    const int dir = target.folder ? folders.open(*target.folder, temp, false) : -1;
    if (dir < 0)
        return false;
    // The old target must be a regular file this process could write, as
    // cp would write into it; a link there is refused, not followed.
    struct stat old;
    FileHandle existing = Folder::openRegularAt(dir, target.leaf, O_WRONLY, false, old);
    if (!existing && errno != ENOENT)
        return false;
    FileId oldId;
    if (existing) {
        if (!overwrite) {
            errno = EEXIST;
            return false;
        }
        if (!FileId::of(existing.get(), oldId))
            return false;
        if (old.st_dev == from.st_dev && old.st_ino == from.st_ino) {
            errno = EINVAL; // a file is never copied over itself
            return false;
        }
    }
    // Where the file system keeps a birth time, the identity alone proves
    // the old target at the exchange. Where it keeps none, the old target is
    // held open until the journal is over, and so is the copy that replaces
    // it: neither inode number can go to a file that another program saves
    // over the name meanwhile, so device and inode prove the file at the
    // exchange and at its undo. A copy into a free name is held so only
    // among the first files of the plan, as a move holds its files: a copy
    // of an image of many frames must not run out of descriptors.
    if (oldId.hasBirth)
        existing.close();

    // The staged file is written down in the journal's record, if it keeps
    // one, before it has its name, and planned at once: from then on the
    // journal's abandon removes it when the copy fails.
    Journal::Spot staged{&folders, target.folder, {}};
    FileId mine;
    JournalRecord none;
    FileHandle file = (journal.record() ? *journal.record() : none)
                          .createMade(staged, dir, oldId.ino != 0 || replaces ? 0600 : (from.st_mode & 0777), mine);
    if (!file)
        return false;
    const bool hold = !mine.hasBirth && (oldId.ino != 0 || journal.planned() < Journal::heldAtOnce);
    FileHandle held(hold ? ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0) : -1);
    const bool holding = !hold || held;
    const int error = errno;
    if (oldId.ino != 0)
        journal.exchange(std::move(staged), std::move(target), oldId, mine, std::move(existing), std::move(held));
    else
        journal.place(std::move(staged), std::move(target), mine, std::move(held));
    errno = error;
    // A file system that writes late may report a failed write only at the
    // close.
    const struct stat* like = oldId.ino != 0 ? &old : replaces;
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    return holding && (text ? writeText(*text, file.get()) : copyBytes(source, from.st_size, file.get())) &&
           (!like || takeOver(file.get(), *like)) && (!keepTimes || ::futimens(file.get(), times) == 0) &&
           file.close();
}

bool copy(const std::string& from, const std::string& to, bool overwrite)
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
    Journal journal;
    if (stage(journal, folders, target.filename().string(), source.get(), overwrite))
        return journal.run();
    const int error = errno != 0 ? errno : EIO;
    journal.abandon();
    errno = error;
    return false;
}

} // namespace StagedCopy
} // namespace Kiv
