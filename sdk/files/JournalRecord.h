#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FileHandle.h"
#include "FileId.h"
#include "Folder.h"
#include "Journal.h"
#include "Subfolders.h"

namespace Kiv {

// The plan of one operation on several files, written down beside each
// descriptor it changes before the first change, and locked while the
// operation runs, so that whoever touches that image next can tell an
// operation still running from one that died, and take back (before the
// commit point) or finish (after it) what the dead one began.
//
// The record of the descriptor "name" is the file ".name-journal" in the
// descriptor's folder ("." and a shortened name with a hash of the whole,
// where that would be longer than a name may be). It holds lines of JSON,
// each ended by a newline; a last line without one is the torn tail of a
// process killed while writing it, and is not read:
// - first, what the operation is and which images it changes: for each, its
//   folder (as a path, so that one image's record finds the others, and by
//   identity, so that a folder put in its place is refused), and its
//   descriptor's name; and a random token the records of one operation
//   share;
// - a hidden file the operation made (a staged copy, a replacement), by
//   name and identity, written as soon as it exists, or before it has its
//   name (see createMade); a name written before its file existed, whose
//   identity was not known yet, has null for it;
// - a new file the operation made at a visible name of the image (a new
//   frame's file), by name and identity, written before it has its name
//   (see createNew): it belongs to no image until a descriptor listing it
//   is saved, so a recovery removes it unless a plan that replaced the
//   descriptor committed;
// - the old bytes of a file rewritten in place: the hidden copy, the file,
//   and the file's old length;
// - the plan, written when the operation starts acting: every step (a link,
//   a file placed, an exchange) and every finishing removal, each file by
//   name (image, path below its folder, the folder's identity) and by
//   identity (see FileId), and the hidden name a step that removes a name
//   moves it to first;
// - "commit", once every step stood, before the first finishing act: from
//   then on the operation is finished, never taken back; unless an "undo"
//   follows, written when the first finishing act failed and the operation
//   is taken back after all.
//
// An operation holds an open-file-description lock on each of its records
// (F_OFD_SETLK) from before they appear at their names until it is over;
// records appear whole, already locked. Where a record cannot be linked
// into place (no hard links), it is made at its name, locked, and only then
// written: an empty record belongs to an operation that has changed nothing
// yet, and counts as none. A record nobody holds belongs to an
// operation that died. Records are removed when the operation ends complete
// and clean, or undone with nothing left; otherwise they stay, unlocked, and
// the next operation on the image recovers them.
//
// Nothing in a record is trusted: recovery acts only on files that stand
// where the record says with the identities it names, removes no visible
// name but those the plan changes in the image's own folders, and puts
// nothing back over a name that is taken. A record that is no regular file,
// has further links, is larger than a record can be, does not read as one,
// or names another folder or descriptor than the one it stands beside, is
// refused and nothing is changed. Its owner and mode, and its folder's, as
// they show, are not looked at, in any folder: they tell nothing of who
// made it (root, a server that maps owners, another program of the same
// user, a network mount showing the mode its client chose).
//
// Nothing is synced: after a power cut a record may be missing or torn, and
// what it describes only partly on disk.
class JournalRecord
{
public:
    // An image an operation changes: the folder holding its descriptor (the
    // descriptor of a folder held open while the record lives), the path it
    // was opened by (made absolute, it lets the records of the other images
    // find this folder), the descriptor's name there, and the subfolders
    // the plan's steps act in, when they go through one.
    struct Image
    {
        int dir = -1;
        std::string path;
        std::string leaf;
        const Subfolders* folders = nullptr;
    };

    // A name in an image, for a file the plan reaches otherwise than through
    // its subfolders: the image's number among those begun with, and the
    // name below its folder.
    struct Name
    {
        std::size_t image = 0;
        std::string path;
    };

    // What a recovery did.
    enum class Outcome { Nothing, Undone, Finished };
    struct Recovery
    {
        Outcome outcome = Outcome::Nothing;
        std::string operation, source;
        // The images of the operation recovered: folder identity and
        // descriptor name, in the order the operation named them.
        std::vector<std::pair<FileId, std::string>> images;
    };

    // The name of the record of the descriptor named leaf.
    static std::string nameOf(const std::string& leaf);

    // For an open for reading: false with errno EBUSY when a record of the
    // descriptor leaf, not empty, stands in the folder dir, whoever it
    // shows as its owner: its image may be part old and part new. True when
    // none stands.
    static bool isClear(int dir, const std::string& leaf) noexcept;

    // Recovers the record of the descriptor leaf in folder, when there is
    // one and nobody holds it: takes back or finishes its operation in
    // every image it names, then removes its records (an empty one is
    // simply removed, as are the empty records of the other images). True
    // when no record stands any more, done telling what was done. False
    // with errno set otherwise, the record left where it is: EBUSY when its
    // operation is still running; EBADMSG for a record that does not read
    // as one, or that names another folder or descriptor; EPERM for one
    // that is no regular file or is linked elsewhere too (ELOOP for a
    // link); ESTALE when a folder it names is no longer the one it names;
    // the error of a step of the recovery that failed (the record then stays
    // for the next to continue).
    static bool recover(const Folder& folder, const std::string& leaf, Recovery* done = nullptr);

    JournalRecord() = default;
    JournalRecord(const JournalRecord&) = delete;
    JournalRecord& operator=(const JournalRecord&) = delete;
    // Lets the records go as end(false) does.
    ~JournalRecord();

    // Writes the records of an operation beside each image's descriptor,
    // locked, before its first change; source names what a copy copies.
    // With now false they are written only with their first line after the
    // header (a file made, the plan): an operation that examines everything
    // first and fails there leaves none. False (errno set), and no record
    // left, when one cannot be written, or one stands already (EBUSY:
    // another operation on the image began).
    bool begin(const std::string& operation, std::vector<Image> images, const std::string& source = {},
               bool now = true);
    // The name of a file beside the named one, in the same folder.
    static Name beside(const Name& name, const std::string& leaf);
    bool active() const { return !m_headers.empty(); }

    // A hidden file the operation made, noted as soon as it exists (see
    // above); at a spot of the plan, or at a name. False (errno set) when it
    // could not be written: the operation should not go on.
    bool made(const Journal::Spot& at, const FileId& file);
    bool made(const Name& at, const FileId& folder, const FileId& file);
    // A new hidden file of the operation at a spot of the plan, in its
    // folder dir, open for reading and writing, with mode less the umask,
    // written down as made before it has a name, so that a kill at any
    // moment leaves no file or one the record names. It is made without a
    // name (O_TMPFILE), noted with its identity, then linked at a hidden
    // name; where the file system or the process cannot do that, the hidden
    // name is noted first, the file created there exclusively and noted
    // again with its identity before anything is written into it. at.leaf
    // gets its name, id its identity. An empty handle with errno set
    // otherwise; should a file made on the way stay, so does the record (see
    // end). Without a record begun, a hidden file as Folder::createHidden
    // makes one.
    FileHandle createMade(Journal::Spot& at, int dir, unsigned mode, FileId& id);
    // The same for a hidden file beside the file at name, in that file's
    // folder dir: hidden, folder and id receive its name, its folder's
    // identity and its own.
    FileHandle createMade(int dir, const Name& name, unsigned mode, std::string& hidden, FileId& folder,
                          FileId& id);
    // A new file at the free visible name `name`, in that name's folder
    // dir, open for reading and writing, with mode less the umask, noted as
    // new before it appears there: made without a name (O_TMPFILE), noted
    // with its identity, then linked at its name. Where the file system or
    // the process cannot make a file without a name, or cannot link one
    // (no /proc, and no right to link it by its handle), its name is noted
    // first (with a null identity), the file created there exclusively, and
    // noted again with its identity; a recovery that finds the name without
    // an identity removes what stands there only while it is as that file
    // was made: empty, regular, with no other name. id gets its identity. An empty handle with errno set
    // otherwise (EEXIST: the name is taken). Without a record begun, the
    // file is created as Folder::createNew makes one.
    FileHandle createNew(int dir, const Name& name, unsigned mode, FileId& id);
    // The hidden copy of the old bytes of the file at of, taken before the
    // file is rewritten in place; length is the file's old length.
    bool backup(const Name& copy, const FileId& copyFolder, const FileId& copyId, const Name& of,
                const FileId& ofFolder, const FileId& ofId, off_t length);

    // The plan, gathered while it is made and written by writePlan.
    // aside, where given, is the hidden name beside "to" (or at) that the
    // step moves a name to before removing it (see Journal::removeIfSame),
    // or, for an exchange, that the old file is moved to where the file
    // system has no exchange.
    void planLink(const Journal::Spot& from, const Journal::Spot& to, const FileId& file,
                  const char* aside = nullptr);
    void planPlace(const Journal::Spot& staged, const Journal::Spot& to, const FileId& file,
                   const char* aside = nullptr);
    void planExchange(const Journal::Spot& staged, const Journal::Spot& to, const FileId& old, const FileId& mine,
                      const char* aside);
    void planExchange(const Name& staged, const Name& to, const FileId& folder, const FileId& old,
                      const FileId& mine, const char* aside);
    void planRestore(const Name& copy, const FileId& copyFolder, const FileId& copyId, const Name& of,
                     const FileId& ofFolder, const FileId& ofId, off_t length);
    void planRemove(const Journal::Spot& at, const FileId& file, bool withAnotherName, const char* aside = nullptr);

    // Writes the plan gathered; then the commit. Each allocates nothing;
    // false (errno set) when the write failed.
    bool writePlan() noexcept;
    bool commit() noexcept;
    // After the commit, before any finishing act was done: the operation is
    // taken back after all, and a recovery takes it back too.
    bool takeBack() noexcept;
    // The operation is over. With clean (everything done, or undone with
    // nothing left), its records go; otherwise they stay for the next
    // operation on the image to recover, and only the lock goes; they stay
    // too when a file createMade made could not be removed. False
    // (errno set) when a record that was to go stays.
    bool end(bool clean) noexcept;
    // A file createMade made stays where it was made (its removal failed),
    // or something else the record names is left: the records stay at the
    // end, for the next operation to remove it.
    void keepMade() noexcept { m_leftMade = true; }

private:
    struct Record
    {
        int dir = -1; // the image's folder, held by the caller's Folder
        std::string name;
        FileHandle file;
        FileId id;
    };

    bool place();
    bool append(const std::string& line) noexcept;
    // A made line for at, with the file's identity, or without one (null)
    // for a name noted before its file exists.
    // A made line for the file at `at` (a name as the record writes one;
    // empty: outside the images the record covers, noted nowhere), of
    // identity file, or of one not known yet (null).
    bool noteMade(const std::string& at, const FileId* file);
    // createMade, the made lines at(leaf) for each hidden name tried.
    FileHandle createNoted(int dir, unsigned mode, std::string& leaf, FileId& id,
                           const std::function<std::string(const std::string&)>& at);
    // A spot of the plan as the record names a file (image, path below its
    // folder, the folder's identity); empty outside the images the record
    // covers.
    std::string spot(const Journal::Spot& at) const;
    // The same appended to out; false (nothing appended) for a spot outside
    // the images the record covers.
    bool appendSpot(std::string& out, const Journal::Spot& at) const;
    // A step that gives a file a name (kind "link" or "place"), gathered.
    void planNaming(const char* kind, const Journal::Spot& from, const Journal::Spot& to, const FileId& file,
                    const char* aside);

    std::vector<Image> m_images;
    std::vector<FileId> m_roots;
    std::vector<Record> m_records;
    std::vector<std::string> m_headers; // one for each image, once begun
    std::string m_plan, m_commit, m_takeBack;
    std::size_t m_steps = 0;
    int m_error = 0; // a line that could not be written
    bool m_leftMade = false; // a file createMade made could not be removed
};

} // namespace Kiv
