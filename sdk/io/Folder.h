#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "FileHandle.h"

namespace Kiv {

// A folder whose files are acted on only where they lie inside it once
// every symbolic link on the way is resolved, even in a folder shared with
// others who may plant links or swap a subfolder for a link at any moment.
// A name is resolved to its real place first (links that stay inside are
// fine), then reached from the folder's own descriptor one folder at a time
// without following any link, so that a link swapped in after the check
// makes the step fail instead of leading elsewhere. Files are then opened,
// created, renamed and removed relative to the descriptor of their folder.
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

    // The folder at path ("" is the working directory), links resolved. It
    // holds a descriptor of its own: a folder renamed later is still the
    // one acted on. One that cannot be opened holds no place.
    explicit Folder(const std::string& path);

    // Where name, relative to the folder, leads: nothing when it leads
    // outside the folder, names the folder itself, has a root, or a folder
    // on the way is missing or cannot be entered. followLast resolves a link
    // in the last place too (a dangling one gives nothing); otherwise the
    // last component is taken as it is, link or not.
    std::optional<Place> place(const std::string& name, bool followLast);

    // The regular file at a place, opened with flags (O_RDONLY or O_WRONLY,
    // never through a link, never truncated); an empty handle with errno
    // set when it is missing, a link, not a regular file or not permitted.
    // st receives its status.
    static FileHandle openRegular(const Place& at, int flags, struct stat& st);
    // A new file at a place, created exclusively (nothing there yet, not
    // even a dangling link) for writing, with mode less the umask; an empty
    // handle with errno set otherwise.
    static FileHandle createNew(const Place& at, unsigned mode);
    // Renames from one place to another only where the target name is
    // free: nothing is ever replaced. False (errno set) otherwise.
    static bool renameNoReplace(const Place& from, const Place& to);
    // Removes the file at a place when it is still the file st describes
    // (device and inode): someone who replaced it meanwhile keeps theirs.
    static void removeIfSame(const Place& at, const struct stat& st);

private:
    std::filesystem::path m_real;
    FileHandle m_fd;
    // Subfolders already entered, by their path relative to the folder.
    std::map<std::string, FileHandle> m_entered;
};

} // namespace Kiv
