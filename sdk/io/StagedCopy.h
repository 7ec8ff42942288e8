#pragma once

#include <string>

#include "Folder.h"
#include "Subfolders.h"

namespace Kiv {

// A copy of one file that reaches its target only whole. The bytes go to a
// new file created exclusively beside the target, under a name of its own,
// and commit renames that file into place, so nobody can redirect the
// writes by swapping a link in at the target's name, and a copy that fails
// half-way (a full file system, a file size limit) leaves the old target as
// it was. Modes follow cp: a new target gets the source's permission bits
// less the umask; an existing target keeps its own permission bits (and, as
// far as the system permits, its owner and group). A copy never carries the
// set-user-ID, set-group-ID or sticky bit.
//
// Several copies that must land together stage first and then commit one
// by one; a failed commit rolls the committed ones back, which puts every
// old target back, since a replaced target is kept as a backup link until
// discarded.
class StagedCopy
{
public:
    // A copy to the file at the relative name `to` among subfolders that
    // outlive this object, which enter the subfolder holding it for each
    // step and prove it to be the one the copy was staged in.
    StagedCopy(Subfolders& folders, std::string to);
    // Discards what discard() was not called for.
    ~StagedCopy();
    StagedCopy(StagedCopy&& other) noexcept;
    StagedCopy& operator=(StagedCopy&&) = delete;
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    // Copies the open regular file source (read from its start) into a new
    // file beside the target. False, leaving nothing behind, when the
    // target exists and overwrite is false, when it exists but is not a
    // regular file this process may write (a link included) or is the
    // source itself, and when any read or write fails.
    bool stage(int source, bool overwrite);
    // Renames the staged file into place: over the old target when one was
    // seen while staging (kept as a backup), else only where the name is
    // still free. False when that fails; nothing changed then.
    bool commit();
    // Undoes a commit: the old target back, or the new file removed. False
    // (errno set) when that could not be done; an old target then stays
    // under its backup name, the only copy of it.
    bool rollback() noexcept;
    // Removes a staged file not committed and the backup of a replaced
    // target; false (errno set) when one of them stays.
    bool discard() noexcept;

    // One file copied by name, staged and committed: the source is opened
    // following links, as any reader follows them; a target name that is a
    // link is refused, never written through, and a missing target is
    // created.
    static bool copy(const std::string& from, const std::string& to, bool overwrite);

private:
    Subfolders* m_folders;
    std::string m_to;
    std::string m_staged;   // name of the staged file, "" when none
    std::string m_backup;   // name of the old target's backup link, "" when none
    bool m_replaces = false; // an old target was seen while staging
    struct stat m_stagedFile {}; // the staged file, to know it again on rollback
    bool m_committed = false;
};

} // namespace Kiv
