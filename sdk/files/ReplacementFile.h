#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

#include "Exchange.h"
#include "FileHandle.h"
#include "FileId.h"
#include "Folder.h"
#include "Journal.h"
#include "JournalRecord.h"

namespace Kiv {

// A new file written beside a regular file that it is to replace whole. It
// is made under a hidden name in the same folder, with the old file's
// permission bits, owner and group, and exchanged in (see Exchange) only
// while the name still holds the old file (held open from the start, so no
// later file can pass for it), so a change that fails half-way leaves the
// old file as it was, and a file put at the name meanwhile (a link to
// another file, say) is neither written nor replaced.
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
    // See Exchange: commit, rollback and settle of the new file at the name.
    bool commit() noexcept override;
    bool rollback() noexcept override;
    bool settle() noexcept override;

private:
    ReplacementFile(const Folder::Place& at) : m_at(at) {}

    Folder::Place m_at;
    // The step a record is given when the replacement is committed as a
    // change of a journal keeping it.
    struct Recorded
    {
        JournalRecord::Name staged, name;
        FileId folder, old, mine;
        std::string aside;
    };
    std::optional<Recorded> m_recorded;
    FileHandle m_heldOld;
    Exchange m_exchange;
    FileHandle m_file;
};

} // namespace Kiv
