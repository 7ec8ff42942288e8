#pragma once

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

#include "FileHandle.h"
#include "FileId.h"
#include "Folder.h"
#include "Journal.h"
#include "JournalRecord.h"

namespace Kiv {

// The old bytes of a regular file that is rewritten in place, where no new
// file can take its place (see ReplacementFile: other hard links that must
// go on sharing its contents, an owner the process cannot give a new file,
// a folder where it cannot make one). They are copied aside before the
// file is cut and kept until the new contents stand, so that a rewrite that
// fails half-way gives the file back the bytes and the length it had.
//
// The copy is a new file under a hidden name in the file's own folder, made
// exclusively and readable by its maker only: a large file costs room on
// its own disk, not memory. Where the folder lets nobody make a file there,
// a file of up to 64 MiB is kept in memory instead, and a larger one not at
// all.
//
// The new contents are committed as a change of a journal, with whatever
// must land together with them. Until the commit, the old bytes go back
// into the file when the change settles or the object goes; after it,
// rollback puts them back. Putting them back (the bytes, then the old
// length) is tried twice, and the copy is removed once the file holds them
// again or the new contents stand. When the file cannot get them back, a
// copy on disk is the only copy of the old bytes left: it stays where it
// is, under its hidden name. One in memory is lost.
class InPlaceBackup final : public Journal::Change
{
public:
    // Keeps the bytes of file, the file st describes at the place at, open
    // for reading and writing (it is written back through a descriptor of
    // the backup's own). std::system_error when they cannot be kept, and
    // nothing is left behind then: EACCES for a file opened otherwise, or
    // too large for memory in a folder where no copy can be made; ENOSPC,
    // EIO and the like when the copy cannot be written.
    // With record (begun for the image whose file stands at name), the copy
    // is noted there as soon as it exists and once it holds the old bytes,
    // so that a recovery puts them back, and its step is written into the
    // plan when it is committed as a change of a journal keeping that
    // record. A note that cannot be written throws (nothing left); a copy
    // in memory, which no recovery could reach, is refused then (EXDEV).
    InPlaceBackup(const Folder::Place& at, int file, const struct stat& st, JournalRecord* record = nullptr,
                  const JournalRecord::Name& name = {});
    InPlaceBackup(const InPlaceBackup&) = delete;
    InPlaceBackup& operator=(const InPlaceBackup&) = delete;
    ~InPlaceBackup();

    void describe(JournalRecord& record) const override;

    // The new contents stand.
    bool commit() noexcept override;
    // After a commit: the old bytes back in the file. False (errno set)
    // when the file could not get them back.
    bool rollback() noexcept override;
    // The old bytes back in the file when the new contents were never
    // committed; then the copy removed. False (errno set) when it stays,
    // under its hidden name.
    bool settle() noexcept override;

private:
    enum class State { Rewriting, Committed, Restored, Failed };

    void restore() noexcept;
    bool removeCopy() noexcept;

    // The copy's place: the folder of the file and its hidden name there,
    // "" for a copy in memory.
    Folder::Place m_at;
    FileHandle m_file;
    FileHandle m_copy;
    FileId m_copyId;
    std::optional<JournalRecord::Name> m_name;
    FileId m_folder, m_fileId;
    off_t m_length = 0;
    State m_state = State::Rewriting;
};

} // namespace Kiv
