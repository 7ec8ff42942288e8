#pragma once

#include <string>

#include <sys/stat.h>

#include "Journal.h"
#include "Subfolders.h"

namespace Kiv {

// Copies of files that reach their targets only whole. The bytes go to a
// new file created exclusively beside the target, under a hidden name of its
// own, and the journal's step renames that file into place, so nobody can
// redirect the writes by swapping a link in at the target's name, and a copy
// that fails half-way (a full file system, a file size limit) leaves the old
// target as it was. Modes follow cp: a new target gets the source's
// permission bits less the umask; an existing target keeps its own
// permission bits (and, as far as the system permits, its owner and group).
// A copy never carries the set-user-ID, set-group-ID or sticky bit.
namespace StagedCopy {

// Copies the open regular file source (read from its start) into a new file
// beside the file at the relative name `to` among folders, and plans its
// commit in journal: into the free name, or, with overwrite, in exchange for
// the old target examined now, which the commit replaces only while the name
// still holds it. Where the file system keeps no birth time, the old target
// and the copy that replaces it are held open until the journal goes (a
// copy into a free name only among the journal's first files), so that no
// other file takes their inode numbers meanwhile. The copy is written down
// in the journal's record, when it keeps one, before it has its name (see
// JournalRecord::createMade). False (errno set) when the target exists and
// overwrite is false (EEXIST), when it exists but is not a regular file
// this process may write (a link included) or is the source itself, when
// any read, write or the copy's close fails (a read is never taken for the
// end of the source), and when a file to hold cannot be held (EMFILE); a
// copy begun is then planned all the same, for the journal's abandon, which
// the caller owes, to remove.
// text, where given, is written instead of the source's bytes (the source
// still gives the new file's mode, and is still refused as its own target).
// replaces, where given, is the status of an old file that the copy takes
// the place of under another name: the copy, into a free name, then takes
// that file's owner, group and permission bits, as an overwritten target
// keeps its own. With keepTimes, the copy also keeps the source's access
// and modification times, as a file moved keeps them.
bool stage(Journal& journal, Subfolders& folders, const std::string& to, int source, bool overwrite,
           const std::string* text = nullptr, const struct stat* replaces = nullptr, bool keepTimes = false);

// One file copied by name: the source is opened following links, as any
// reader follows them; a target name that is a link is refused, never
// written through, and a missing target is created.
bool copy(const std::string& from, const std::string& to, bool overwrite);

} // namespace StagedCopy
} // namespace Kiv
