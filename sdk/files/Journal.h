#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "FileHandle.h"
#include "FileId.h"
#include "Subfolders.h"

namespace Kiv {

class JournalRecord;

// The steps of one operation on several files, planned whole before the
// first of them runs, and run by one piece of code.
//
// A plan lists every change of a name the operation will make: in which
// held folder, on which file (by an identity no later file shares, see
// FileId), and how it is undone; and the changes of files that objects of
// their own make and undo (see Change). Planning allocates whatever the steps and
// their undo need; running allocates nothing, so an undo also runs when
// memory is short.
//
// The run has three parts:
// - the steps proper, in order. Each proves its file before it acts. When
//   one fails, those done are undone in reverse, each undo proving its file
//   too. An undo that fails leaves its file where it is, under whatever name
//   it has, and never removes what may be a file's last name. The file that
//   makes an image whole (a descriptor) is planned last of the steps, so no
//   undo ever runs with it in place: an image is never left mixed.
// - when every step stood: the removals that finish the operation (old names
//   of files moved, old files replaced, the changes settled). They cannot be undone and are not:
//   a removal that fails leaves its name and the rest go on, but a removal
//   marked as last of all runs only when every one before it was done, so
//   that what marks an unfinished operation (a move's source descriptor)
//   stays until the operation is finished.
// - when a step failed: the files the operation staged and that no name of
//   the result holds, removed while they are still those files, and the
//   changes settled back.
//
// The result is true exactly when every step and every removal was done.
// Otherwise errno tells the first failure: that of the undo when an undo
// left something behind, else that of the step or removal that failed.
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
    // aside, once the run is over (what it replaced when every step stood,
    // what it staged when not) or when the change was never run. Each
    // reports failure with false and errno set; a rollback that fails
    // leaves its files where they are, and settle is not called after it.
    class Change
    {
    public:
        virtual bool commit() noexcept = 0;
        virtual bool rollback() noexcept = 0;
        virtual bool settle() noexcept = 0;
        // Writes the change's step into the plan of a record (see
        // JournalRecord), when it knows its place in an image.
        virtual void describe(JournalRecord&) const {}

    protected:
        Change() = default;
        Change(const Change&) = default;
        Change& operator=(const Change&) = default;
        ~Change() = default;
    };

    Journal() = default;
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
    // be written acts on nothing and fails as abandon().
    void keepRecord(JournalRecord& record) { m_record = &record; }
    JournalRecord* record() const { return m_record; }

    // Steps. held, where given (open, O_PATH will do), is the file file
    // names, kept open until the step is done; a step given none opens the
    // file at its name just before it acts and proves it to be file.

    // Links the file at from at to as well, where to is free. With
    // renameWhenRefused, a file the file system will not link (no hard
    // links there, or the kernel's link protection) is renamed instead.
    // Undone by removing the new name while the file has another, or by
    // renaming it back.
    void link(Spot from, Spot to, const FileId& file, FileHandle held, bool renameWhenRefused);
    // Renames the staged file (ours) at from to the free name to. Undone by
    // renaming it back.
    void place(Spot from, Spot to, const FileId& file);
    // Exchanges the staged file (ours) at from with the old file at to, only
    // while to holds old. The old file then waits under a hidden name until
    // the finishing removals remove it; undone by exchanging back, only
    // while to holds ours.
    void exchange(Spot staged, Spot to, const FileId& old, const FileId& mine);
    // A change of its own (see Change), which must outlive the journal's
    // run or abandon.
    void change(Change& change);

    // Finishing removals: the name, while it holds file. withAnotherName:
    // only while the file has another name besides (a further link). A
    // keystone removal that fails stops the removals after it; one that
    // comes last of all runs only when every removal before it was done.
    enum class Gate { None, Keystone, LastOfAll };
    void remove(Spot at, const FileId& file, FileHandle held, bool withAnotherName, Gate gate = Gate::None);
    // Last of all: the name at, while it holds file and file has another
    // name, and the hidden name mark of the same file. The name at is moved
    // aside first and removed last, so that a kill on the way leaves the
    // file under a hidden name beside at, which a run again can find.
    void removeMarked(Spot at, Spot mark, const FileId& file);
    // Removes what was staged for the steps planned, ours, without running
    // any (and settles the changes): for a plan given up before it ran.
    void abandon() noexcept;

    // How many steps hold their file open from planning on; the others are
    // opened when their turn comes.
    static constexpr std::size_t heldAtOnce = 64;
    std::size_t planned() const { return m_steps.size() + m_removals.size(); }

    bool run() noexcept;

    // Whether a step failed and its undo ran; whether that undo left a file
    // where it could not be put back.
    bool undone() const { return m_undone; }
    bool leftOver() const { return m_leftOver != 0; }
    // The first change whose commit or settle failed, if one did.
    const Change* failedChange() const { return m_failedChange; }

    // Removes the name while it holds file (see remove), now. One of the
    // primitives the steps use, for a single file.
    static bool removeIfSame(int dir, const char* name, const FileId& file, bool withAnotherName) noexcept;
    // Removes a hidden name of our own (see Folder::hiddenName) while it
    // holds file; a removal the file system refuses once is tried again.
    static bool removeHidden(int dir, const char* name, const FileId& file) noexcept;
    // Links the file held open as held (examined as file, standing at from)
    // at the free name to. Through /proc the very file held is linked,
    // whatever has happened to its name since; there, ENOENT means that it
    // has no name left (ESTALE). Without /proc the name is linked and what
    // the new name then holds is proved, the link taken back while its file
    // has another name when it is another file (ESTALE).
    static bool linkIfSame(int fromDir, const char* from, int held, const FileId& file, int toDir,
                           const char* to) noexcept;
    // Renames from to the free name to, never replacing anything: where the
    // file system has no such rename, by a link and a removal of the old
    // name, the new link taken back when the old name stays.
    static bool renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept;
    // Exchanges the file at staged with the file at target, in one folder,
    // while target holds old; the old file then stands at the name put in
    // aside. Without the kernel's exchange the old file is moved aside first
    // and the staged one renamed in. False (errno set) when not done; the
    // old file is then at target again or, when putting it back failed too,
    // at aside (aside is "" when it is at target). In an undo, true with
    // aside "" (errno set) when the file came in but the old one could only
    // be left under a name of its own that is not known.
    static bool exchangeIfSame(int dir, const char* staged, const char* target, const FileId& old,
                               const FileId& mine, char (&aside)[32]) noexcept;

private:
    enum class Kind { Link, Place, Exchange, Remove, Change };
    // Failed: the step's act failed; Stuck: its undo failed, and its file
    // stays where that left it.
    enum class State { Planned, Done, Failed, Undone, Stuck };
    struct Step
    {
        Kind kind;
        Spot from, to;
        FileId file, other;
        FileHandle held;
        Change* change = nullptr;
        bool renameWhenRefused = false, keystone = false, withAnotherName = false, lastOfAll = false;
        bool renamed = false;
        State state = State::Planned;
        char aside[32] = {};
    };

    bool act(Step& step) noexcept;
    bool undo(Step& step) noexcept;
    bool finish(Step& step) noexcept;
    void dropStaged(Step& step) noexcept;

    bool endRecord(bool clean) noexcept;

    std::vector<Step> m_steps, m_removals;
    JournalRecord* m_record = nullptr;
    bool m_ended = false;
    bool m_undone = false;
    const Change* m_failedChange = nullptr;
    int m_leftOver = 0; // the first error of an undo that left a file behind
};

} // namespace Kiv
