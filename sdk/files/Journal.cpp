#include "Journal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include "Exchange.h"
#include "Folder.h"
#include "JournalRecord.h"

namespace Kiv {

namespace {

// Bounds the tries for a hidden name that keeps being taken.
constexpr int attempts = 100;
// How long taking back an exchange waits for someone else's exchanges to
// bring our file within reach (see takeBackExchange).
constexpr std::chrono::seconds undoPatience{1};

// Keeps the first error of a sequence of calls: later calls that fail too
// (a rename back after a failed check) do not overwrite it.
class FirstError
{
public:
    // Records errno unless an error was recorded before; false.
    bool operator()() noexcept
    {
        if (m_error == 0)
            m_error = errno != 0 ? errno : EIO;
        return false;
    }
    bool set(int error) noexcept
    {
        if (m_error == 0)
            m_error = error;
        return false;
    }
    // errno := the first error; false.
    bool report() const noexcept
    {
        errno = m_error != 0 ? m_error : EIO;
        return false;
    }
    int error() const noexcept { return m_error; }

private:
    int m_error = 0;
};

// Errors that a file system may give once and not again: a passing I/O
// fault, a network file system's server busy or restarted.
bool isPassing(int error) noexcept
{
    return error == EIO || error == EINTR || error == EAGAIN || error == EBUSY || error == ESTALE ||
           error == ENOMEM || error == ETIMEDOUT;
}

// Makes a call, and once more when it failed for a passing reason; its
// result.
template <typename Call> int twice(Call call) noexcept
{
    const int result = call();
    return result == 0 || !isPassing(errno) ? result : call();
}

// A step's name aside, drawn when it was planned; nullptr when none was.
const char* drawnName(const char (&aside)[32]) noexcept
{
    return aside[0] != 0 ? aside : nullptr;
}

// Set while an undo runs on this thread (see Journal::UndoScope).
thread_local bool undoing = false;

// Errors that say the names are not as a rename expects them: a target
// taken, a source gone, or names on two file systems. Another way of
// renaming meets them just the same.
bool isAboutTheNames(int error) noexcept
{
    return error == EEXIST || error == ENOENT || error == ENOTDIR || error == EISDIR || error == EXDEV;
}

// Whether a rename or an exchange that failed so is to be done another way:
// where the file system has no such call, and in an undo whose call fails
// for any reason but the names (a passing fault, a disk full for the
// folder's new block, a quota): the undo puts back the only copy of a file.
bool takesSecondWay(int error) noexcept
{
    return error == EINVAL || error == ENOSYS || (undoing && !isAboutTheNames(error));
}

// Removes a name of one's own; a removal the file system refuses once (an
// NFS server answering ESTALE or EIO) is tried once more.
bool unlinkOwn(int dir, const char* name) noexcept
{
    return twice([&] { return ::unlinkat(dir, name, 0); }) == 0 || errno == ENOENT;
}

// Whether what stands at name is file; seen gets what was seen. Otherwise
// false, the failure recorded: the look's own error when nothing could be
// seen (which is not the same as another file), ESTALE for another file.
bool standsThere(int dir, const char* name, const FileId& file, FileId& seen, FirstError& failure) noexcept
{
    if (!FileId::at(dir, name, seen))
        return failure();
    return seen.is(file) || failure.set(ESTALE);
}

// Renames the file at the hidden name aside back to name, as an undo does
// (see Journal::UndoScope); aside is "" once it is back. False (errno set)
// when it stays at aside: the name was taken meanwhile (EEXIST), or the
// renames kept failing.
bool putBack(int dir, char (&aside)[32], const char* name) noexcept
{
    const Journal::UndoScope scope;
    if (!Journal::renameNoReplace(dir, aside, dir, name))
        return false;
    aside[0] = 0;
    return true;
}

// Moves the file at name, while it is file, to a fresh hidden name in the
// same folder, out of everyone's reach, and proves it there. A hidden name
// that is taken (left by a process killed on its way, or drawn alike by a
// forked copy of this one) is passed over for another. A name drawn before
// (and written down in a record, so that a kill finds it named there) is
// the only one tried. When what came is another file, or cannot be known,
// it is put back. False (errno: the first failure, ESTALE for another file)
// when the file is not aside; aside[0] is then 0, unless putting it back
// failed too and it stays there (errno: why).
bool moveAsideIfSame(int dir, const char* name, const FileId& file, char (&aside)[32], FileId& seen,
                     const char* drawn = nullptr) noexcept
{
    for (int i = 0; i < attempts; ++i) {
        if (drawn)
            std::snprintf(aside, sizeof aside, "%s", drawn);
        else
            Folder::hiddenName(aside);
        if (Journal::renameNoReplace(dir, name, dir, aside))
            break;
        if (errno != EEXIST || drawn || i + 1 == attempts) {
            aside[0] = 0;
            return false;
        }
    }
    FirstError failure;
    if (standsThere(dir, aside, file, seen, failure))
        return true;
    if (!putBack(dir, aside, name))
        return false; // errno: why it stays aside
    return failure.report();
}

// Renames from to the free name to, proving that what arrived is file;
// another file, or one that cannot be known, is renamed back.
bool moveIfSame(int fromDir, const char* from, int toDir, const char* to, const FileId& file) noexcept
{
    if (!Journal::renameNoReplace(fromDir, from, toDir, to))
        return false;
    FileId seen;
    FirstError failure;
    if (standsThere(toDir, to, file, seen, failure))
        return true;
    const Journal::UndoScope renameBack;
    Journal::renameNoReplace(toDir, to, fromDir, from);
    return failure.report();
}

// Takes back an exchange that put the file mine, until then under the
// hidden name staged, at target and brought out another file than the one
// expected. Exchanging once more undoes it only while target still holds
// ours. But someone who keeps exchanging target with another name of theirs
// moves ours between the two, and a look taken before an exchange is stale
// by the time the exchange is done: their renames and ours wait on the same
// folder lock, so the two fall into step. So whatever target holds is first
// taken out of everyone's reach, moved to a fresh hidden name (their
// exchanges fail while the name is free), and looked at there. When it is
// ours, what came out goes back to target and ours home; when it is not, it
// goes straight back, and the next try waits for their exchanges to bring
// ours round. Up to a second.
bool takeBackExchange(int dir, const char* target, const char* staged, const FileId& mine) noexcept
{
    const Journal::UndoScope scope;
    const auto giveUp = std::chrono::steady_clock::now() + undoPatience;
    while (std::chrono::steady_clock::now() < giveUp) {
        char held[32];
        FileId seen;
        if (moveAsideIfSame(dir, target, mine, held, seen)) {
            if (Journal::renameNoReplace(dir, staged, dir, target) && Journal::renameNoReplace(dir, held, dir, staged))
                return true;
            // Ours is new, made by this operation: rather than leave it
            // under a hidden name, it goes. Theirs stays where it is.
            FirstError failure;
            failure();
            Journal::removeHidden(dir, held, mine);
            return failure.report();
        }
        if (held[0] != 0)
            return false; // another file stuck aside: nothing more is moved
        ::sched_yield();
    }
    errno = ESTALE;
    return false;
}

// The descriptor of a spot's folder for the step (temp holds it when it
// had to be entered anew); -1 with errno set.
int folderOf(const Journal::Spot& spot, FileHandle& temp, bool patient) noexcept
{
    return spot.folders->open(*spot.folder, temp, patient);
}

// The file a step acts on, held from now until the step is done: the one
// the plan held, else the one at the name opened now, proved to be file.
bool holdFile(int dir, const char* name, const FileId& file, FileHandle& held) noexcept
{
    if (held)
        return true;
    held = FileHandle(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    FileId seen;
    if (!held || !FileId::of(held.get(), seen))
        return false;
    if (!seen.is(file)) {
        held.close();
        errno = ESTALE;
        return false;
    }
    return true;
}

// The file a removal acts on, proved at its name just before: the one the
// plan held; else, where its identity carries a birth time, what a look at
// the name sees (no later file is born with it, so no handle need keep the
// file from handing its number on); else the file at the name, held from
// now until the removal is done (see holdFile). One look instead of an
// open, a look and a close: a delete makes it for nearly every file.
bool standsToBeRemoved(int dir, const char* name, const FileId& file, FileHandle& held) noexcept
{
    if (held || !file.hasBirth)
        return holdFile(dir, name, file, held);
    FileId seen;
    FirstError failure;
    return standsThere(dir, name, file, seen, failure) || failure.report();
}

} // namespace

Journal::UndoScope::UndoScope() noexcept : m_was(undoing)
{
    undoing = true;
}

Journal::UndoScope::~UndoScope()
{
    undoing = m_was;
}

bool Journal::refusesLinks(int error) noexcept
{
    return error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP;
}

bool Journal::hasProc() noexcept
{
    static const bool mounted = ::access("/proc/self/fd", X_OK) == 0;
    return mounted;
}

bool Journal::renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    if (twice([&] { return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE); }) == 0)
        return true;
    if (!takesSecondWay(errno))
        return false;
    FirstError failure;
    if (errno != EINVAL && errno != ENOSYS)
        failure();
    // A hard link, which never replaces either, then the old name goes.
    if (twice([&] { return ::linkat(fromDir, from, toDir, to, 0); }) != 0) {
        failure();
        // An undo whose links fail too puts its file back by a plain rename
        // into the name, which must be free a moment before: the last way
        // left for a file that would otherwise keep only a hidden name.
        FileId there;
        if (undoing && !FileId::at(toDir, to, there) && errno == ENOENT &&
            twice([&] { return ::renameat(fromDir, from, toDir, to); }) == 0)
            return true;
        return failure.report();
    }
    if (unlinkOwn(fromDir, from))
        return true;
    // Both names stand: the new one is taken back while it still holds the
    // file the old one does (a name made a moment ago, so no aside move is
    // needed, and none is made: that would call this again), and the rename
    // fails as the removal did.
    failure();
    FileId old, made;
    if (FileId::at(fromDir, from, old) && FileId::at(toDir, to, made) && made.is(old) && made.links > 1)
        unlinkOwn(toDir, to);
    return failure.report();
}

bool Journal::linkIfSame(int fromDir, const char* from, int held, const FileId& file, int toDir, const char* to,
                         bool* stray, const char* aside) noexcept
{
    if (hasProc()) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", held);
        if (::linkat(AT_FDCWD, entry, toDir, to, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno == ENOENT)
            errno = ESTALE; // the file examined has no name left: the name holds another by now
        return false;
    }
    if (::linkat(fromDir, from, toDir, to, 0) != 0)
        return false;
    FileId made;
    FirstError failure;
    if (standsThere(toDir, to, file, made, failure))
        return true;
    // The new name is taken back while its file has another name: another
    // file that came, or, when the look failed, whatever the link made,
    // looked at again out of everyone's reach.
    const UndoScope takeBack;
    char left[32];
    if (!removeIfSame(toDir, to, made.ino != 0 ? made : file, true, left, aside) && errno != ENOENT && stray)
        *stray = true;
    return failure.report();
}

bool Journal::removeHidden(int dir, const char* name, const FileId& file) noexcept
{
    // A hidden name of our own, drawn at random: nobody else renames there,
    // so no aside move is needed; what it holds is still looked at first.
    FileId seen;
    FirstError failure;
    if (!standsThere(dir, name, file, seen, failure))
        return failure.report();
    return unlinkOwn(dir, name);
}

bool Journal::removeIfSame(int dir, const char* name, const FileId& file, bool withAnotherName) noexcept
{
    char left[32];
    return removeIfSame(dir, name, file, withAnotherName, left);
}

bool Journal::removeIfSame(int dir, const char* name, const FileId& file, bool withAnotherName, char (&left)[32],
                           const char* aside) noexcept
{
    // The name may be given to another file between any look and any act on
    // it, in any folder: the owner's other programs and root rename there
    // too. So it is moved out of everyone's reach first, to a hidden name,
    // and what came is checked there.
    FileId seen;
    if (!moveAsideIfSame(dir, name, file, left, seen, aside))
        return false;
    FirstError failure;
    if (withAnotherName && seen.links < 2) {
        failure.set(ESTALE); // it may be the file's last name: it stays
    } else if (unlinkOwn(dir, left)) {
        left[0] = 0;
        return true;
    } else {
        failure();
    }
    if (!putBack(dir, left, name))
        return false; // errno: why it stays at left
    return failure.report();
}

bool Journal::exchangeIfSame(int dir, const char* staged, const char* target, const FileId& old, const FileId& mine,
                             char (&aside)[32], const char* drawn) noexcept
{
    aside[0] = 0;
    if (twice([&] { return ::renameat2(dir, staged, dir, target, RENAME_EXCHANGE); }) == 0) {
        FileId out;
        FirstError failure;
        if (standsThere(dir, staged, old, out, failure)) {
            std::snprintf(aside, sizeof aside, "%s", staged);
            return true;
        }
        if (!takeBackExchange(dir, target, staged, mine))
            failure();
        return failure.report();
    }
    if (!takesSecondWay(errno))
        return false;
    FirstError failure;
    if (errno != EINVAL && errno != ENOSYS)
        failure();
    // Without the exchange: the old file aside first, proved there, then
    // ours into the free name. Should ours not go in, the old one goes back;
    // should that fail too, it stays aside, under its hidden name, and the
    // caller learns where.
    FileId seen;
    if (!moveAsideIfSame(dir, target, old, aside, seen, drawn)) {
        failure();
        if (aside[0] != 0)
            return failure.report(); // the old file stuck aside: the caller learns where
        // In an undo, what stands at the target is ours. Should it not move
        // aside because the removal of its name keeps failing, it has a
        // second name by now, and the file to put back goes over it: nothing
        // is lost, and ours is left under its other name.
        FileId there;
        if (undoing && FileId::at(dir, target, there) && there.is(old) && there.links > 1 &&
            twice([&] { return ::renameat(dir, staged, dir, target); }) == 0) {
            failure.report(); // aside is "": ours is left, and errno says why
            return true;
        }
        return failure.report();
    }
    if (renameNoReplace(dir, staged, dir, target))
        return true;
    failure();
    const Journal::UndoScope scope;
    if (renameNoReplace(dir, aside, dir, target)) {
        aside[0] = 0;
    } else if (errno == EEXIST) {
        // Ours came in but could not leave its staged name (a removal that
        // keeps failing): it stands under both. The old file then goes back
        // over ours, while the name holds ours and ours has the other name
        // besides, so that nothing is lost either way.
        FileId there;
        if (FileId::at(dir, target, there) && there.is(mine) && there.links > 1 &&
            twice([&] { return ::renameat(dir, aside, dir, target); }) == 0)
            aside[0] = 0;
    }
    return failure.report();
}

// A name in a step is in a folder of the plan (see Spot); the file is
// proved by its identity when the step acts.
struct Journal::Link
{
    Spot from, to;
    FileId file;
    FileHandle held;
    bool stray = false;   // failed, but the name it made may stand
    char aside[32] = {};  // where the new name is moved to be removed, when a record names it
};

struct Journal::Place
{
    Spot from, to;
    FileId file;
    FileHandle held;     // where given, the file, kept open until the journal goes
    char aside[32] = {}; // where an undo moves it to be removed, when a record names it
};

struct Journal::Swap
{
    Spot at; // the folder, and the old file's name in it
    Exchange exchange;
    // Where given, the old file and ours, kept open until the journal goes.
    FileHandle heldOld, heldMine;
};

struct Journal::Own
{
    Change* change;
};

struct Journal::Step
{
    std::variant<Link, Place, Swap, Own> kind;
    State state = State::Planned;
};

struct Journal::Removal
{
    Spot at;
    FileId file;
    FileHandle held;
    bool withAnotherName = false;
    Gate gate = Gate::None;
    char left[32] = {};  // where the file stayed when it could not be put back
    char aside[32] = {}; // where the name is moved to be removed, when a record names it
};

Journal::Journal() = default;

Journal::~Journal()
{
    // Never run nor abandoned: none of its steps was taken, and the record
    // goes.
    endRecord(true);
}

bool Journal::endRecord(bool clean) noexcept
{
    // A record that notes more than this plan stays its keeper's to end,
    // held: another change it notes may still be going on. Left unclean,
    // it is marked to stay at that end.
    if (m_record && !m_ended && !m_endsRecord && !clean)
        m_record->keepMade();
    const bool ended = !m_record || m_ended || !m_endsRecord || m_record->end(clean);
    m_ended = true;
    return ended;
}

std::size_t Journal::planned() const
{
    return m_steps.size() + m_removals.size();
}

// A name aside drawn for a step written down in a record: the hidden name a
// step's file is moved to, to be removed, is in the record before it
// appears. Without a record none is drawn (aside ""), and each move aside
// draws its own.
const char* Journal::drawnAside(char (&aside)[32]) const noexcept
{
    if (!m_record)
        return nullptr;
    Folder::hiddenName(aside);
    return aside;
}

void Journal::link(Spot from, Spot to, const FileId& file, FileHandle held)
{
    Link link{std::move(from), std::move(to), file, std::move(held)};
    if (m_record)
        m_record->planLink(link.from, link.to, file, drawnAside(link.aside));
    m_steps.push_back(Step{std::move(link)});
}

void Journal::place(Spot from, Spot to, const FileId& file, FileHandle held)
{
    Place place{std::move(from), std::move(to), file, std::move(held)};
    if (m_record)
        m_record->planPlace(place.from, place.to, file, drawnAside(place.aside));
    m_steps.push_back(Step{std::move(place)});
}

void Journal::exchange(Spot staged, Spot to, const FileId& old, const FileId& mine, FileHandle heldOld,
                       FileHandle heldMine)
{
    char aside[32];
    const char* drawn = drawnAside(aside);
    if (m_record)
        m_record->planExchange(staged, to, old, mine, drawn);
    Exchange exchange(staged.leaf, to.leaf, old, mine, drawn);
    m_steps.push_back(Step{Swap{std::move(to), std::move(exchange), std::move(heldOld), std::move(heldMine)}});
}

void Journal::change(Change& change)
{
    if (m_record)
        change.describe(*m_record);
    m_steps.push_back(Step{Own{&change}});
}

void Journal::remove(Spot at, const FileId& file, FileHandle held, bool withAnotherName, Gate gate)
{
    Removal removal{std::move(at), file, std::move(held), withAnotherName, gate};
    if (m_record)
        m_record->planRemove(removal.at, file, withAnotherName, drawnAside(removal.aside));
    m_removals.push_back(std::move(removal));
}

bool Journal::act(Link& step) noexcept
{
    FileHandle fromTemp, toTemp;
    const int to = folderOf(step.to, toTemp, false);
    const int from = to < 0 ? -1 : folderOf(step.from, fromTemp, false);
    // A file held since planning stays held until the journal goes; one
    // opened only now is let go again, so that a plan of many files holds
    // few at once.
    FileHandle opened;
    FileHandle& held = step.held ? step.held : opened;
    if (from < 0 || !holdFile(from, step.from.leaf.c_str(), step.file, held))
        return false;
    if (linkIfSame(from, step.from.leaf.c_str(), held.get(), step.file, to, step.to.leaf.c_str(), &step.stray,
                   drawnName(step.aside)))
        return true;
    m_linkRefused = refusesLinks(errno);
    return false;
}

bool Journal::act(Place& step) noexcept
{
    FileHandle fromTemp, toTemp;
    const int to = folderOf(step.to, toTemp, false);
    const int from = to < 0 ? -1 : folderOf(step.from, fromTemp, false);
    return from >= 0 && moveIfSame(from, step.from.leaf.c_str(), to, step.to.leaf.c_str(), step.file);
}

bool Journal::act(Swap& step) noexcept
{
    FileHandle temp;
    const int dir = folderOf(step.at, temp, false);
    return dir >= 0 && step.exchange.commit(dir);
}

bool Journal::act(Own& step) noexcept
{
    if (step.change->commit())
        return true;
    failed(step.change);
    return false;
}

bool Journal::undo(Link& step) noexcept
{
    FileHandle temp;
    const int to = folderOf(step.to, temp, true);
    char left[32];
    return to >= 0 &&
           (removeIfSame(to, step.to.leaf.c_str(), step.file, true, left, drawnName(step.aside)) || errno == ENOENT);
}

bool Journal::undo(Place& step) noexcept
{
    // Our own new file, made by this operation: its only name goes, by way
    // of the hidden name the record gives it.
    FileHandle temp;
    const int to = folderOf(step.to, temp, true);
    char left[32];
    return to >= 0 && removeIfSame(to, step.to.leaf.c_str(), step.file, false, left, drawnName(step.aside));
}

bool Journal::undo(Swap& step) noexcept
{
    FileHandle temp;
    const int dir = folderOf(step.at, temp, true);
    return dir >= 0 && step.exchange.rollback(dir);
}

bool Journal::undo(Own& step) noexcept
{
    return step.change->rollback();
}

bool Journal::settle(Step& step, bool& settled) noexcept
{
    if (Own* own = std::get_if<Own>(&step.kind)) {
        settled = own->change->settle();
        if (!settled)
            failed(own->change);
        return true;
    }
    if (Swap* swap = std::get_if<Swap>(&step.kind)) {
        FileHandle temp;
        const int dir = folderOf(swap->at, temp, true);
        settled = dir >= 0 && swap->exchange.settle(dir);
        return true;
    }
    return false;
}

void Journal::dropStaged(Step& step) noexcept
{
    // A staged file that never went into place, or came back out: ours,
    // under the name it was staged at, or where the undo left it.
    if (step.state == State::Done || step.state == State::Stuck)
        return;
    bool settled = true;
    if (settle(step, settled)) {
        if (!settled)
            leftAt(errno);
        return;
    }
    const Place* place = std::get_if<Place>(&step.kind);
    if (!place)
        return;
    FileHandle temp;
    const int dir = folderOf(place->from, temp, true);
    if ((dir < 0 || !removeHidden(dir, place->from.leaf.c_str(), place->file)) && errno != ENOENT)
        leftAt(errno);
}

bool Journal::finish(Removal& step, bool goneIsDone) noexcept
{
    FileHandle temp;
    const int dir = folderOf(step.at, temp, true);
    if (dir < 0)
        return false;
    const char* name = step.at.leaf.c_str();
    if (!standsToBeRemoved(dir, name, step.file, step.held))
        return goneIsDone && errno == ENOENT;
    const bool done = removeIfSame(dir, name, step.file, step.withAnotherName, step.left, drawnName(step.aside)) ||
                      (goneIsDone && errno == ENOENT && step.left[0] == 0);
    step.held.close();
    if (step.left[0] != 0)
        leftAt(errno);
    return done;
}

void Journal::abandon() noexcept
{
    const UndoScope scope;
    for (Step& step : m_steps)
        dropStaged(step);
    bool stuck = false;
    for (const Step& step : m_steps)
        stuck = stuck || step.state == State::Stuck;
    // A record that was to go and stays is left over too: the next
    // operation on the image has it to recover.
    if (!endRecord(m_leftOver == 0 && !stuck))
        leftAt(errno);
}

void Journal::leftAt(int error) noexcept
{
    if (m_leftOver == 0)
        m_leftOver = error != 0 ? error : EIO;
}

void Journal::failed(const Change* change) noexcept
{
    if (!m_failedChange)
        m_failedChange = change;
}

void Journal::takeBack(std::size_t count) noexcept
{
    m_undone = true;
    const UndoScope scope;
    // Undone in reverse, each proving its file; a failed undo leaves its
    // file where it is and reports its own error, which the caller must
    // learn first: files were left over. The last step makes the image
    // whole: while it stands, the files it lists stay too.
    for (std::size_t i = count; i-- > 0;) {
        Step& step = m_steps[i];
        if (std::visit([this](auto& kind) { return undo(kind); }, step.kind)) {
            step.state = State::Undone;
            continue;
        }
        step.state = State::Stuck;
        leftAt(errno);
        if (i + 1 == m_steps.size())
            break;
    }
    abandon();
}

bool Journal::run() noexcept
{
    FirstError failure;
    // The plan is written down before the first step: a run killed from
    // now on is recovered from the record.
    if (m_record && !m_record->writePlan()) {
        failure();
        abandon();
        return failure.report();
    }
    std::size_t done = 0;
    for (; done < m_steps.size(); ++done) {
        Step& step = m_steps[done];
        if (!std::visit([this](auto& kind) { return act(kind); }, step.kind)) {
            step.state = State::Failed;
            break;
        }
        step.state = State::Done;
    }
    // Reports the failure recorded: the undo's error when files were left
    // over.
    const auto report = [&] {
        if (m_leftOver == 0)
            return failure.report();
        errno = m_leftOver;
        return false;
    };
    if (done < m_steps.size()) {
        failure();
        // A link whose new name could not be taken back is undone with the
        // rest.
        const Link* link = std::get_if<Link>(&m_steps[done].kind);
        takeBack(link && link->stray ? done + 1 : done);
        return report();
    }
    // The commit point: every step stood, and the record says so before
    // the first finishing act; from then on a recovery finishes the
    // operation. Until the record says so, it would take the steps back:
    // they are taken back now.
    if (m_record && !m_record->commit()) {
        failure();
        takeBack(m_steps.size());
        return report();
    }
    // Until an act of the finishing that cannot be undone is done, a
    // failure of it takes the whole operation back: the old files replaced
    // and the changes settled, then the keystone removal (a move's source
    // descriptor, which leaves its name before any other). The record then
    // says so first, so that a recovery takes it back too.
    bool committed = false;
    const auto finishing = [&](bool done) {
        if (done) {
            committed = true;
            return true;
        }
        failure();
        if (!committed && m_leftOver == 0 && !m_steps.empty()) {
            if (m_record)
                m_record->takeBack();
            takeBack(m_steps.size());
        }
        return false;
    };
    for (Step& step : m_steps) {
        bool settled = true;
        if (settle(step, settled) && !finishing(settled) && m_undone)
            return report();
    }
    for (Removal& removal : m_removals) {
        if (removal.gate != Gate::Keystone)
            continue;
        if (finishing(finish(removal, false)))
            continue;
        // A keystone that failed before anything changed, its file still
        // at its name, leaves the image as it was: nothing to recover.
        FileHandle temp;
        const int dir = committed || m_undone ? -1 : folderOf(removal.at, temp, true);
        FileId seen;
        endRecord(dir >= 0 && FileId::at(dir, removal.at.leaf.c_str(), seen) && seen.is(removal.file));
        return report();
    }
    for (Removal& removal : m_removals)
        if (removal.gate == Gate::None && !finish(removal, true))
            failure();
    // A record that stays after a run that went through is something
    // hidden left: the run is not clean.
    if (!endRecord(failure.error() == 0) && failure.error() == 0)
        failure();
    return failure.error() == 0 || report();
}

} // namespace Kiv
