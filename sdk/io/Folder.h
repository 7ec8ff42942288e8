#pragma once

#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "FileHandle.h"

namespace Kiv {

// A folder held open by its descriptor, so that what is done in it stays in
// it even in a folder shared with others who may rename it, plant links in
// it or swap a subfolder for a link at any moment. The folder is looked up
// by name once, when it is made; every later open, creation, rename and
// removal goes relative to its descriptor. A folder renamed afterwards is
// still the one acted on; one put in its place is never seen.
class Folder
{
public:
    // A file's place: the descriptor of the folder holding it (owned by the
    // Folder, valid while it lives) and its name there.
    struct Place
    {
        int dir;
        std::string leaf;
    };

    Folder() = default;
    // The folder at path ("" is the working directory), links on the way
    // followed. One that cannot be opened holds no descriptor; error() then
    // tells why.
    explicit Folder(const std::string& path);
    // The folder at a path already resolved (absolute, every link followed,
    // as realpath gives it). A link found on the way now was put there
    // since: the folder then holds no descriptor (error() ELOOP).
    static Folder resolved(const std::string& realPath);

    explicit operator bool() const { return static_cast<bool>(m_fd); }
    int error() const { return m_error; }
    int fd() const { return m_fd.get(); }
    // The same folder, on a descriptor of its own.
    Folder duplicate() const;

    // Where the relative name leads, its last component taken as it is,
    // link or not. The folders on the way are entered from this folder's
    // descriptor: links among them are followed only as long as they stay
    // below it. Nothing (errno set) when the name is absolute, leads out of
    // the folder, names the folder itself, or a folder on the way is
    // missing or cannot be entered.
    std::optional<Place> place(const std::string& name);

    // The regular file at name, opened for reading without blocking: a
    // relative name from this folder (links followed, as any reader follows
    // them), an absolute one as it stands. An empty handle with errno set
    // when it cannot be opened or is no regular file (EINVAL): a FIFO or a
    // device there is refused, never waited on. st receives its status.
    FileHandle openToRead(const std::string& name, struct stat& st) const;

    // The regular file at a place, opened with flags (O_RDONLY, O_WRONLY or
    // O_RDWR, maybe O_CREAT), never through a link, never truncated, never
    // blocking; an empty handle with errno set when it is a link, not a
    // regular file (EINVAL) or not permitted. st receives its status.
    static FileHandle openRegular(const Place& at, int flags, struct stat& st, unsigned mode = 0666);
    // A new file at a place, created exclusively (nothing there yet, not
    // even a dangling link) for writing, with mode less the umask; an empty
    // handle with errno set otherwise.
    static FileHandle createNew(const Place& at, unsigned mode);
    // A hidden name (".", 16 random hexadecimal digits, ".tmp") for a file
    // on its way into place. Short whatever the file is for, so it fits
    // wherever any name fits.
    static std::string hiddenName();
    // A new file under a hidden name in the folder dir, made exclusively
    // (another name is tried while one is taken) for reading and writing,
    // with mode less the umask. Its name goes to name.
    static FileHandle createHidden(int dir, unsigned mode, std::string& name);
    // Renames from one place to another only where the target name is
    // free: nothing is ever replaced. False (errno set) otherwise.
    static bool renameNoReplace(const Place& from, const Place& to);
    // True when the file at a place, taken as it is, is the file st
    // describes (device and inode).
    static bool isSame(const Place& at, const struct stat& st);
    // Removes the file at a place when it is still the file st describes:
    // someone who replaced it meanwhile keeps theirs.
    static void removeIfSame(const Place& at, const struct stat& st);

private:
    explicit Folder(FileHandle fd) : m_fd(std::move(fd)) {}

    FileHandle m_fd;
    int m_error = 0;
    // Subfolders already entered, by their path relative to the folder.
    std::map<std::string, FileHandle> m_entered;
};

} // namespace Kiv
