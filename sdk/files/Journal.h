#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "FileHandle.h"
#include "FileId.h"
#include "Subfolders.h"

namespace Kiv {

class JournalRecord;

// The steps of one operation on several files, planned whole before the
// first runs, and run by one piece of code. Planning allocates what the
// steps and their undo need; running allocates nothing, so an undo also
// runs when memory is short.
//
// A run:
// 1. The steps (link, place, exchange, change), in order, each proving its
//    file before it acts. The file that makes an image whole (a
//    descriptor) is planned last.
// 2. When every step stood, the finishing acts: the exchanges and changes
//    settled (what they replaced removed), the keystone removal (the name
//    of the file that makes an image whole), then the other removals.
// 3. A step that fails, or a finishing act that fails before any was done,
//    takes the operation back: the steps done are undone in reverse, and
//    what was staged is removed. An undo that fails leaves its file where
//    it is and never removes what may be a file's last name; while the last
//    step's file cannot be taken back, no other undo runs, so an image is
//    never left mixed. Once a finishing act was done, none is undone: a
//    removal that fails leaves its name and the rest go on, but a failed
//    keystone stops them all.
//
// run() returns true exactly when every step and finishing act was done:
// the operation is complete and nothing hidden is left. Otherwise errno is
// the first failure: that of an undo or removal that left a file under a
// hidden name (see leftOver), else that of the step or act that failed.
class Journal
{
public:
    // A name in a folder of the plan.
    struct Spot
    {
        Subfolders* folders = nullptr;
        const Subfolders::Entry* folder = nullptr;
        std::string leaf;
    };

    // A change of a file that an object of its own makes and keeps (a file
    // rewritten in place, its old bytes kept aside; a new file written
    // beside an old one, to take its place), run among the steps: commit is
    // the step, rollback its undo, and settle removes what the change keeps
    // aside (what it replaced after a commit, what it staged otherwise).
    // Each returns false with errno set when not done. A settle that fails
    // leaves what it would remove, so that a rollback still works; a
    // rollback that fails leaves its files where they are, and settle is not
    // called after it.
    class Change
    {
    public:
        // A change that does not say how to make itself fails its step with
        // ENOSYS and so has nothing to undo or to remove.
        virtual bool commit() noexcept
        {
            errno = ENOSYS;
            return false;
        }
        virtual bool rollback() noexcept { return true; }
        virtual bool settle() noexcept { return true; }
        // Writes the change's step into the plan of a record (see
        // JournalRecord), when it knows its place in an image.
        virtual void describe(JournalRecord&) const {}

    protected:
        Change() = default;
        Change(const Change&) = default;
        Change& operator=(const Change&) = default;
        ~Change() = default;
    };

    Journal();
    // A record kept for a journal that neither ran nor was abandoned goes:
    // none of its steps was taken. (What was staged for them is the
    // caller's to abandon first.)
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // While it lives, the renames and exchanges made on this thread are an
    // undo's. An undo whose usual call keeps failing (a disk going away)
    // takes a second way: a rename by a link and a removal of the old name,
    // an exchange by moving aside and renaming in, and, where links fail
    // too, a plain rename into a name found free a moment before. So a file
    // is not left under a hidden name because one kind of call fails.
    class UndoScope
    {
    public:
        UndoScope() noexcept;
        ~UndoScope();
        UndoScope(const UndoScope&) = delete;
        UndoScope& operator=(const UndoScope&) = delete;

    private:
        bool m_was;
    };

    // Whether /proc, through which a held file can be linked, is mounted;
    // learned once per process.
    static bool hasProc() noexcept;

    // Writes the plan down in record (begun, see JournalRecord), which must
    // outlive the journal: each step and removal planned from now on, the
    // plan before the first step runs, the commit once every step stood.
    // run and abandon end the record: it goes when the operation ended
    // complete and clean or undone with nothing left, and otherwise stays for
    // the next operation on the image to recover. A run whose plan cannot
    // be written acts on nothing and fails as abandon(). With ends false
    // (a record that notes more than this journal's plan, for changes that
    // may still be going on), the record is left to its keeper to end,
    // locked; one that is to stay is marked to stay at that end.
    void keepRecord(JournalRecord& record, bool ends = true)
    {
        m_record = &record;
        m_endsRecord = ends;
    }
    JournalRecord* record() const { return m_record; }

    // Steps. held, where given (open, O_PATH will do), is the file file
    // names, kept open until the journal goes (a removal's, until it is
    // done); a step given none opens the file at its name just before it
    // acts and proves it to be file (a removal of a file whose identity
    // carries its birth time only looks at the name: no later file can be
    // taken for it).

    // Links the file at from at to as well, where to is free. Undone by
    // removing the new name while the file has another. A file the file
    // system will not link fails the step (see refusesLinks).
    void link(Spot from, Spot to, const FileId& file, FileHandle held);
    // Renames the staged file (ours) at from to the free name to. Undone by
    // renaming it back. held, where given, is the file, kept open until the
    // journal goes.
    void place(Spot from, Spot to, const FileId& file, FileHandle held = {});
    // Exchanges the staged file (ours) at staged with the old file at to,
    // in the same folder, only while to holds old (see Exchange). The old
    // file then waits under a hidden name until the finishing acts remove
    // it; undone by exchanging back, only while to holds ours. heldOld and
    // heldMine, where given, are the two files, kept open until the journal
    // goes.
    void exchange(Spot staged, Spot to, const FileId& old, const FileId& mine, FileHandle heldOld = {},
                  FileHandle heldMine = {});
    // A change of its own (see Change), which must outlive the journal's
    // run or abandon.
    void change(Change& change);

    // Finishing removals: the name, while it holds file. withAnotherName:
    // only while the file has another name besides (a further link). A
    // name found gone counts as removed, but for a keystone, which runs
    // first of the removals: its name gone means someone else took it, and
    // a keystone that fails stops the removals.
    enum class Gate { None, Keystone };
    void remove(Spot at, const FileId& file, FileHandle held, bool withAnotherName, Gate gate = Gate::None);
    // For a plan given up before it ran: runs no step, removes what was
    // staged for them (ours) and settles the changes.
    void abandon() noexcept;

    // How many steps hold their file open from planning on; the others are
    // opened when their turn comes.
    static constexpr std::size_t heldAtOnce = 64;
    std::size_t planned() const;

    // See the class comment.
    bool run() noexcept;

    // Whether the operation was taken back (a step or the first finishing
    // act failed, and the undo ran); whether a file was left where it could
    // not be put back (by that undo, or by a removal), or a record that was
    // to go could not be removed.
    bool undone() const { return m_undone; }
    // Whether the step that failed was a link the file system refused
    // (see refusesLinks).
    bool linkRefused() const { return m_linkRefused; }
    bool leftOver() const { return m_leftOver != 0; }
    // The first change whose commit or settle failed, if one did.
    const Change* failedChange() const { return m_failedChange; }

    // The primitives the steps use, for a single file, now.

    // Removes the name while it holds file (see remove). False (errno set)
    // when the name stays; or when the file, moved aside to be looked at,
    // could not come back (its name taken meanwhile, or the renames
    // failing): it then stays at the hidden name left, errno telling why.
    // left is "" otherwise. aside, where given, is the hidden name to move
    // it to, drawn beforehand (and written down in a record): the only one
    // tried, EEXIST when it is taken.
    static bool removeIfSame(int dir, const char* name, const FileId& file, bool withAnotherName) noexcept;
    static bool removeIfSame(int dir, const char* name, const FileId& file, bool withAnotherName, char (&left)[32],
                             const char* aside = nullptr) noexcept;
    // Removes a hidden name of our own (see Folder::hiddenName) while it
    // holds file; a removal the file system refuses once is tried again.
    static bool removeHidden(int dir, const char* name, const FileId& file) noexcept;
    // Links the file held open as held (examined as file, standing at from)
    // at the free name to. Through /proc the very file held is linked,
    // whatever has happened to its name since; there, ENOENT means that it
    // has no name left (ESTALE). Without /proc the name is linked and what
    // the new name then holds is proved; when it is another file (ESTALE),
    // or the look fails, the new name is taken back while its file has
    // another (by way of aside, as removeIfSame). stray, where given, is set
    // when a new name may be left.
    static bool linkIfSame(int fromDir, const char* from, int held, const FileId& file, int toDir, const char* to,
                           bool* stray = nullptr, const char* aside = nullptr) noexcept;
    // Whether a link that failed with error is one the file system will
    // never make of that file (no hard links there, too many, or the
    // kernel's link protection), so that a rename is the only way to move
    // it; any other error is a failure of its own.
    static bool refusesLinks(int error) noexcept;
    // Renames from to the free name to, never replacing anything: where the
    // file system has no such rename, by a link and a removal of the old
    // name, the new link taken back when the old name stays. False (errno
    // set) when the file is not at to; it is then at from.
    static bool renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept;
    // Exchanges the file at staged with the file at target, in one folder,
    // while target holds old; the old file then stands at the name put in
    // aside. Without the kernel's exchange the old file is moved aside first
    // and the staged one renamed in. False (errno set) when not done; the
    // old file is then at target again or, when putting it back failed too,
    // at aside (aside is "" when it is at target). In an undo, true with
    // aside "" (errno set) when the file came in but the old one could only
    // be left under a name of its own that is not known.
    // drawn, where given, is the hidden name the old file is moved aside to
    // (EEXIST when it is taken); else one is drawn then.
    static bool exchangeIfSame(int dir, const char* staged, const char* target, const FileId& old,
                               const FileId& mine, char (&aside)[32], const char* drawn = nullptr) noexcept;

private:
    // Failed: the step's act failed; Stuck: its undo failed, and its file
    // stays where that left it.
    enum class State { Planned, Done, Failed, Undone, Stuck };

    // The kinds of step (link, place, exchange, change) and the finishing
    // removal, as the run keeps them.
    struct Link;
    struct Place;
    struct Swap;
    struct Own;
    struct Step;
    struct Removal;

    bool act(Link& step) noexcept;
    bool act(Place& step) noexcept;
    bool act(Swap& step) noexcept;
    bool act(Own& step) noexcept;
    bool undo(Link& step) noexcept;
    bool undo(Place& step) noexcept;
    bool undo(Swap& step) noexcept;
    bool undo(Own& step) noexcept;
    // For an exchange or a change: settles it, settled telling how that
    // went; false for any other step.
    bool settle(Step& step, bool& settled) noexcept;
    void dropStaged(Step& step) noexcept;
    bool finish(Removal& step, bool goneIsDone) noexcept;
    void takeBack(std::size_t count) noexcept;
    void leftAt(int error) noexcept;
    void failed(const Change* change) noexcept;

    bool endRecord(bool clean) noexcept;
    const char* drawnAside(char (&aside)[32]) const noexcept;

    std::vector<Step> m_steps;
    std::vector<Removal> m_removals;
    JournalRecord* m_record = nullptr;
    bool m_endsRecord = true;
    bool m_ended = false;
    bool m_undone = false;
    bool m_linkRefused = false;
    const Change* m_failedChange = nullptr;
    int m_leftOver = 0; // the first error of an undo or a removal that left a file behind
};

} // namespace Kiv
