#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

#include "FileHandle.h"
#include "Folder.h"

namespace Kiv {

// A new file written beside a regular file that it is to replace whole. It
// is made under a hidden name in the same folder, with the old file's
// permission bits, owner and group, and swapped in only while the name
// still holds the old file, so a change that fails half-way leaves the old
// file as it was, and a file put at the name meanwhile (a link to another
// file, say) is neither written nor replaced.
//
// Several replacements that must land together commit one by one and
// settle once all are in; a failed commit rolls the committed ones back.
// An object that goes without having settled removes what it made: before
// the commit the new file, after it the old one (the commit stands).
class ReplacementFile
{
public:
    // The replacement of the file `old` describes, standing at the place
    // at. Nothing (and no file made) where swapping a new file in would
    // change what the file is: when it has other hard links, which would
    // keep the old contents, when the process may not give a new file the
    // old one's owner and group, or when the folder does not let it make a
    // file; such a file is to be written in place. std::system_error for
    // any other failure.
    static std::optional<ReplacementFile> make(const Folder::Place& at, const struct stat& old);

    ReplacementFile(ReplacementFile&& other) noexcept;
    // Ends this replacement as its destructor would, then takes the other.
    ReplacementFile& operator=(ReplacementFile&& other) noexcept;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // The new file, open for reading and writing, for the caller to take.
    FileHandle takeFile() { return std::move(m_file); }
    // Swaps the new file in at the name, while the name still holds the old
    // file; the old one waits under the hidden name until settle. False
    // with errno set when it was not done, and nothing changed then: ESTALE
    // when the name no longer holds the old file. (Only an exchange that
    // could not be taken back whole changes something: see
    // Folder::exchangeIfSame. The new file still goes with this object.)
    bool commit();
    // After a commit: the old file back at the name, the new one gone.
    void rollback() noexcept;
    // After a commit: the old file removed; the replacement is done.
    void settle() noexcept;

private:
    ReplacementFile(const Folder::Place& at, const struct stat& old) : m_at(at), m_old(old) {}

    Folder::Place m_at;
    struct stat m_old {};
    struct stat m_new {};
    // What stands under the hidden name: the new file before the commit,
    // the old one after it; "" once it is gone.
    std::string m_hidden;
    FileHandle m_file;
    bool m_committed = false;
};

} // namespace Kiv
