#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

#include "FileHandle.h"
#include "FileId.h"
#include "Folder.h"
#include "Journal.h"
#include "JournalRecord.h"

namespace Kiv {

// A new file written beside a regular file that it is to replace whole. It
// is made under a hidden name in the same folder, with the old file's
// permission bits, owner and group, and exchanged in only while the name
// still holds the old file (held open from the start, so no later file can
// pass for it), so a change that fails half-way leaves the old file as it
// was, and a file put at the name meanwhile (a link to another file, say)
// is neither written nor replaced.
//
// It is committed as a change of a journal, with whatever must land
// together with it: the journal rolls it back when a later step fails, and
// settles it once the run is over. An object that goes without having
// settled removes what it made: before the commit the new file, after it
// the old one (the commit stands).
class ReplacementFile final : public Journal::Change
{
public:
    // The replacement of the file open as old, standing at the place at.
    // Nothing (and no file made) where swapping a new file in would change
    // what the file is: when it has other hard links, which would keep the
    // old contents, when the process may not give a new file the old one's
    // owner and group, or when the folder does not let it make a file; such
    // a file is to be written in place. std::system_error for any other
    // failure.
    // With record (begun for the image whose file stands at name), the new
    // file is noted there as soon as it exists, and its step written into
    // the plan when it is committed as a change of a journal keeping that
    // record; a note that cannot be written fails the make (nothing left).
    static std::optional<ReplacementFile> make(const Folder::Place& at, int old, JournalRecord* record = nullptr,
                                               const JournalRecord::Name& name = {});

    ReplacementFile(ReplacementFile&& other) noexcept;
    // Ends this replacement as its destructor would, then takes the other.
    ReplacementFile& operator=(ReplacementFile&& other) noexcept;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    void describe(JournalRecord& record) const override;

    // The new file, open for reading and writing, for the caller to take.
    FileHandle takeFile() { return std::move(m_file); }
    // Exchanges the new file in at the name, while the name still holds the
    // old file; the old one waits under a hidden name until settle. False
    // with errno set when it was not done: ESTALE when the name no longer
    // holds the old file. Nothing changed then, unless putting the old file
    // back failed too: it then stays under its hidden name, which settle
    // leaves and reports, and the name is free.
    bool commit() noexcept override;
    // After a commit: the old file back at the name, only while the name
    // holds the new one, which then goes. False (errno set) when that could
    // not be done: each file stays where it is.
    bool rollback() noexcept override;
    // Removes what is no longer wanted: after a commit the old file, before
    // it the new one. False (errno set) when a name of it stays, or when a
    // failed commit left the old file under a hidden name.
    bool settle() noexcept override;

private:
    ReplacementFile(const Folder::Place& at) : m_at(at) {}

    Folder::Place m_at;
    std::optional<JournalRecord::Name> m_name;
    FileId m_folder;
    FileHandle m_heldOld;
    FileId m_old, m_new;
    // Where the file to remove at settle stands: the new file before the
    // commit, the old one after it; "" once it is gone, or when it must stay.
    char m_hidden[32] = {};
    FileHandle m_file;
    bool m_committed = false;
    // Why the old file was left under a hidden name by a commit that could
    // not put it back; 0 when it was not.
    int m_stranded = 0;
};

} // namespace Kiv
