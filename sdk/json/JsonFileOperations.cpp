#include "json/JsonFileDevice.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/FileHandle.h"
#include "files/FileId.h"
#include "files/Journal.h"
#include "files/Folder.h"
#include "io/IoFileDevice.h"
#include "files/StagedCopy.h"
#include "files/Subfolders.h"
#include "json/JsonDescriptorDocument.h"
#include "json/JsonFramePaths.h"

namespace fs = std::filesystem;

namespace Kiv {

namespace {

// The whole text of an open file. std::system_error when a read fails.
std::string readAll(int fd)
{
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const unsigned long n = IoFileDevice::readAt(fd, static_cast<long long>(text.size()), buffer, sizeof buffer);
        if (n == 0)
            return text;
        text.append(buffer, n);
    }
}

// A descriptor as a whole-file operation acts on it: the open file and its
// status, and the frame names it lists.
struct Image
{
    FileHandle file;
    struct stat st {};
    std::vector<std::string> frames;
};

// The descriptor in `file` (open, or empty with errno set) read whole:
// nothing when it cannot be opened or read; the JSON library's parse error
// when it is no descriptor.
std::optional<Image> readImage(FileHandle file, const struct stat& st)
{
    if (!file)
        return std::nullopt;
    Image image;
    try {
        image.frames = JsonDescriptorDocument::frameFilenames(JsonDescriptorDocument::parse(readAll(file.get())));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    image.file = std::move(file);
    image.st = st;
    return image;
}

// The descriptor at a place of a folder, never through a link there.
std::optional<Image> readImageAt(const std::optional<Folder::Place>& at)
{
    struct stat st {};
    return readImage(at ? Folder::openRegular(*at, O_RDONLY, st) : FileHandle(), st);
}

// The frame names of whatever lies at a place, read as a descriptor: none
// when nothing is there or it is no descriptor. False (errno set) when it
// cannot be read: what a copy may replace is then unknown.
bool listedFramesAt(const std::optional<Folder::Place>& at, std::vector<std::string>& frames)
{
    frames.clear();
    try {
        auto image = readImageAt(at);
        if (image)
            frames = std::move(image->frames);
        return image || errno == ENOENT;
    } catch (const std::exception&) {
        return true;
    }
}

// The frame names a whole-file operation may act on: those inside the
// descriptor's folder, each file once. allConfined tells whether every name
// stayed inside.
std::vector<std::string> confinedNames(const std::vector<std::string>& names, bool& allConfined)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    allConfined = true;
    for (const std::string& name : names) {
        if (!JsonFramePaths::isConfined(name))
            allConfined = false;
        else if (seen.insert(fs::path(name).lexically_normal().string()).second)
            out.push_back(name);
    }
    return out;
}

// The folder a descriptor's frame names are relative to, and the
// descriptor's own name in it.
std::string folderOf(const std::string& descriptor)
{
    return fs::path(descriptor).parent_path().string();
}

std::string leafOf(const std::string& descriptor)
{
    return fs::path(descriptor).filename().string();
}

// Keeps errno through the cleanup that follows a failure (closing
// descriptors, removing what was staged): declared before what it must
// outlive, it puts the error back last.
class KeepErrno
{
public:
    KeepErrno() = default;
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;
    ~KeepErrno()
    {
        if (m_error != 0)
            errno = m_error;
    }
    // Records errno (EIO when none is set) unless an error was recorded
    // before; false, for `return fail();`.
    bool operator()()
    {
        if (m_error == 0)
            m_error = errno != 0 ? errno : EIO;
        return false;
    }
    // The journal's result, errno kept when it failed.
    bool operator()(bool done) { return done || (*this)(); }

private:
    int m_error = 0;
};

// Descriptors an operation holds for its undo from the start, so that the
// undo can enter the folders it needs, a source and a target at once, also
// when the operation failed for want of descriptors.
constexpr int undoReserve = 4;

// Both folders of an operation open; false with errno set otherwise.
bool bothOpen(const Folder& source, const Folder& target)
{
    errno = !source ? source.error() : target.error();
    return source && target;
}

// Errors of a folder lookup that mean the file is not one the image owns
// there: nothing at the name, or a way that leaves the folder.
bool isAbsentOrOutside(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP;
}

// A name of the plan: the folder holding it, entered now, and its descriptor
// for this moment (dir, -1 with errno set when it cannot be entered).
struct Entered
{
    Journal::Spot spot;
    FileHandle temp;
    int dir = -1;

    Entered(Subfolders& folders, const std::string& name) : spot{&folders, nullptr, {}}
    {
        spot.folder = folders.enter(name, spot.leaf);
        if (spot.folder)
            dir = folders.open(*spot.folder, temp, false);
    }
    explicit operator bool() const { return dir >= 0; }
};

// The file at an entered name examined: held open (O_PATH) when hold is
// true, so that no later file can take its identity until its step is done;
// else its identity alone, which carries its birth time where the file
// system keeps one. False (errno set, ENOENT when nothing is there).
bool examine(const Entered& at, bool hold, FileId& id, FileHandle& held)
{
    if (!hold)
        return FileId::at(at.dir, at.spot.leaf.c_str(), id);
    held = FileHandle(::openat(at.dir, at.spot.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return held && FileId::of(held.get(), id);
}

// The hidden names in an open folder that hold a further link of one of the
// files (by identity): what a move killed between moving a name aside and
// removing it left, or the mark of a move begun. False (errno set) when the
// folder cannot be listed: what it holds is then unknown.
bool hiddenLinksOf(int dir, const std::vector<FileId>& files, std::vector<std::pair<std::string, FileId>>& found)
{
    found.clear();
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        errno = error;
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        FileId id;
        if (Folder::isHiddenName(name) && FileId::at(dir, name.c_str(), id) && id.isRegular() && id.links > 1 &&
            std::any_of(files.begin(), files.end(), [&](const FileId& file) { return id.is(file); }))
            found.emplace_back(name, id);
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    errno = error;
    return error == 0;
}

// Plans the removal of the hidden further links of the moved files that a
// move killed between moving a source name aside and removing it left in
// the source folders.
bool planLeftovers(Journal& journal, Subfolders& sources, const std::vector<const Subfolders::Entry*>& folders,
                   const std::vector<FileId>& moved)
{
    for (const Subfolders::Entry* folder : folders) {
        FileHandle temp;
        const int dir = sources.open(*folder, temp, false);
        if (dir < 0)
            return false;
        std::vector<std::pair<std::string, FileId>> left;
        if (!hiddenLinksOf(dir, moved, left))
            return false;
        for (auto& [name, id] : left)
            journal.remove(Journal::Spot{&sources, folder, name}, id, {}, true);
    }
    return true;
}

// Adds the folder holding a source name to those searched for leftovers.
void addFolder(std::vector<const Subfolders::Entry*>& folders, const Subfolders::Entry* folder)
{
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(folder);
}

// A move run again where the source names no descriptor: one killed once it
// had moved the source descriptor aside, on its way out (it goes last of
// all, and its hidden name after its mark), left the image whole at the
// target, the source descriptor under a hidden name, maybe its mark, source
// names and hidden further links of the moved files. Found by that hidden
// further link of the target's descriptor in the source folder, it is
// finished: those go. Otherwise there is nothing to move (ENOENT), and
// nothing changes.
bool finishGoneDescriptor(Subfolders& sources, Subfolders& targets, const std::string& from, const std::string& to)
{
    const Entered targetRoot(targets, to);
    const auto image = targetRoot ? readImageAt(Folder::Place{nullptr, targetRoot.dir, targetRoot.spot.leaf})
                                  : std::nullopt;
    FileId descriptor;
    if (!image || !FileId::of(image->file.get(), descriptor)) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::pair<std::string, FileId>> marks, aside;
    if (!hiddenLinksOf(targetRoot.dir, {descriptor}, marks))
        return false;
    // The source descriptor left under a hidden name in the source folder
    // proves that the move came from here.
    const Entered sourceRoot(sources, from);
    if (!sourceRoot)
        return false;
    if (!hiddenLinksOf(sourceRoot.dir, {descriptor}, aside))
        return false;
    if (aside.empty()) {
        errno = ENOENT;
        return false;
    }
    Journal journal;
    std::vector<FileId> moved;
    std::vector<const Subfolders::Entry*> folders;
    addFolder(folders, sourceRoot.spot.folder);
    bool allConfined = false;
    for (const std::string& name : confinedNames(image->frames, allConfined)) {
        const Entered there(targets, name);
        const Entered at(sources, name);
        FileId file, left;
        if (!there || !at || !FileId::at(there.dir, there.spot.leaf.c_str(), file) || !file.isRegular())
            continue;
        moved.push_back(file);
        addFolder(folders, at.spot.folder);
        if (FileId::at(at.dir, at.spot.leaf.c_str(), left) && left.is(file))
            journal.remove(at.spot, file, {}, true);
    }
    if (!planLeftovers(journal, sources, folders, moved))
        return false;
    // The proof goes last, after the mark.
    for (const auto& [name, id] : marks)
        journal.remove(Journal::Spot{&targets, targetRoot.spot.folder, name}, id, {}, true,
                       Journal::Gate::LastOfAll);
    for (const auto& [name, id] : aside)
        journal.remove(Journal::Spot{&sources, sourceRoot.spot.folder, name}, id, {}, true,
                       Journal::Gate::LastOfAll);
    return journal.run();
}

// A move begins by linking the descriptor at a hidden name in the target
// folder: the mark that a move of this very image into this folder has
// begun. A move run again after one was killed finds it, and only then
// takes what stands at the target for what the killed one made: further
// links of the source's files, or files it renamed there. Without it, a
// target name that holds anything refuses the move: a snapshot made of
// hard links looks like a move half done, but no move of it began.

// The mark a move of the image into the target folder left: "" when there
// is none. False (errno set) when the folder cannot be listed.
bool findMark(const Entered& targetRoot, const FileId& image, std::string& mark)
{
    std::vector<std::pair<std::string, FileId>> marks;
    if (!hiddenLinksOf(targetRoot.dir, {image}, marks))
        return false;
    mark = marks.empty() ? std::string() : marks.back().first;
    return true;
}

// Makes the mark: the descriptor, open as source, linked at a fresh hidden
// name beside the target. mark stays "" where the file system will not
// link it: a move killed there is not finished by running it again. False
// (errno set) when it cannot be made for any other reason: ESTALE when the
// descriptor read has no name left (saved over meanwhile).
bool makeMark(const Entered& descriptor, int source, const FileId& image, const Entered& targetRoot,
              std::string& mark)
{
    char hidden[32];
    for (int i = 0; i < 100 && mark.empty(); ++i) {
        Folder::hiddenName(hidden);
        if (Journal::linkIfSame(descriptor.dir, descriptor.spot.leaf.c_str(), source, image, targetRoot.dir, hidden))
            mark = hidden;
        else if (errno != EEXIST)
            break;
    }
    if (mark.empty() && errno == ENOENT)
        errno = ESTALE;
    return !mark.empty() || Journal::refusesLinks(errno);
}

// Whether the mark holds the descriptor. False (errno set) otherwise: a
// mark that cannot be looked at stays, as it may be the descriptor's; one
// that holds another file (never linked by us, or gone already) is taken
// back when this run made it (ESTALE).
bool proveMark(const Entered& targetRoot, const std::string& mark, const FileId& image, bool resumed)
{
    FileId markId;
    if (FileId::at(targetRoot.dir, mark.c_str(), markId) && markId.is(image))
        return true;
    if (markId.ino == 0)
        return false;
    if (!resumed)
        Journal::removeIfSame(targetRoot.dir, mark.c_str(), markId, true);
    errno = ESTALE;
    return false;
}

// A move as it is planned: every file examined before the first change,
// each linked at the target by a step of the journal, and what goes at the
// source once the whole image stands at the target.
struct MovePlan
{
    Subfolders& sources;
    Subfolders& targets;
    const FileId& image; // the source descriptor examined
    bool resumed;        // a run again: the mark of a move begun was found
    Journal journal;
    // The files moved, and the source names to remove (the descriptor's
    // apart), by the folders they are in.
    std::vector<FileId> moved;
    std::vector<std::pair<Journal::Spot, FileId>> sourceNames;
    std::vector<const Subfolders::Entry*> sourceFolders;

    // Examines the file at the source name and plans its link at the
    // target name: a regular file, the descriptor the one read, and no
    // target there yet (or, resumed, the very file, which the killed move
    // linked there). A file the file system will not link (no hard links
    // there, or the kernel's protection of files others own) is renamed
    // instead. False (errno set) when the file cannot be moved.
    bool add(const std::string& name, const std::string& target, bool isDescriptor);
    // Plans the finishing removals: the source descriptor first, the
    // keystone (with a mark, moved aside until the mark is gone), then the
    // frames' source names and, resumed, the hidden further links a killed
    // move left. False (errno set) when a source folder cannot be listed.
    bool planRemovals(const Journal::Spot& descriptor, const std::optional<Journal::Spot>& mark);
};

bool MovePlan::add(const std::string& name, const std::string& target, bool isDescriptor)
{
    const Entered at(sources, name);
    if (!at)
        return false;
    const Entered there(targets, target);
    if (!there)
        return false;
    addFolder(sourceFolders, at.spot.folder);
    FileId id, existing;
    FileHandle held;
    if (!examine(at, journal.planned() < Journal::heldAtOnce, id, held)) {
        // Resumed, a frame missing at the source and standing at the target
        // was renamed there by the killed move.
        if (errno != ENOENT || !resumed || isDescriptor ||
            !FileId::at(there.dir, there.spot.leaf.c_str(), existing) || !existing.isRegular())
            return false;
        moved.push_back(existing);
        return true;
    }
    if (!id.isRegular()) {
        errno = EINVAL;
        return false;
    }
    if (isDescriptor && !id.is(image)) {
        errno = ESTALE;
        return false;
    }
    moved.push_back(id);
    if (FileId::at(there.dir, there.spot.leaf.c_str(), existing)) {
        if (!resumed || !existing.is(id) || existing.links < 2) {
            errno = EEXIST;
            return false;
        }
    } else if (errno != ENOENT) {
        return false; // a target that cannot be examined is not known to be free
    } else {
        journal.link(at.spot, there.spot, id, std::move(held), true);
    }
    // The source name goes once the target holds the file too, proved to be
    // the file examined here.
    if (!isDescriptor)
        sourceNames.push_back({at.spot, id});
    return true;
}

bool MovePlan::planRemovals(const Journal::Spot& descriptor, const std::optional<Journal::Spot>& mark)
{
    if (mark)
        journal.removeMarked(descriptor, *mark, image);
    else
        journal.remove(descriptor, image, {}, true, Journal::Gate::Keystone);
    for (auto& [spot, id] : sourceNames)
        journal.remove(std::move(spot), id, {}, true);
    return !resumed || planLeftovers(journal, sources, sourceFolders, moved);
}

} // namespace

// The whole-file operations look each folder up once and act inside it
// from then on. They act on a frame file only where it lies inside the
// descriptor's folder, and never on a link at a frame's or a descriptor's
// own name: in a folder others may write, a link could otherwise lead a
// copy, move or delete to any file of the caller's. Every file they open
// because a descriptor names it is opened only when regular, without
// blocking.
//
// Each is planned whole before its first change (see Journal): everything
// is examined first, so a descriptor or a frame that cannot be read or
// examined fails the operation with nothing changed, and each file is
// proved to be the one examined when it is acted on, by a handle held since
// the examination (for the first files of the plan; the later ones by an
// identity that carries the file's birth time).
//
// They hold a bounded number of file descriptors however many frames and
// subfolders an image has (a folder per time point is a common layout):
// the two folders, the descriptor, a few held in reserve for an undo, the
// first subfolders entered (see Subfolders), the files held for the first
// steps, and for each later step the subfolders it acts in and its file.
// A call that fails reports why in errno (EMFILE when descriptors ran out);
// one whose undo left a file behind reports the undo's error.

bool JsonFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const
{
    KeepErrno fail;
    const Folder sourceFolder(folderOf(from));
    const Folder targetFolder(folderOf(to));
    if (!bothOpen(sourceFolder, targetFolder))
        return fail();
    // The descriptor read and copied may be reached through a link, as any
    // reader reaches it; its frames may not.
    struct stat st {};
    const auto source = readImage(sourceFolder.openToRead(leafOf(from), st), st);
    if (!source)
        return fail();
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined) {
        errno = EXDEV;
        return fail();
    }

    // Overwriting replaces the image at the target: its descriptor, and of
    // the files already at the frames' names only those it lists. Any other
    // file there belongs to another image of the folder and is never
    // replaced.
    std::set<std::string> replaceable;
    std::vector<std::string> listed;
    if (overwrite && !listedFramesAt(targetFolder.place(leafOf(to)), listed))
        return fail();
    for (const std::string& name : listed)
        replaceable.insert(fs::path(name).lexically_normal().string());

    // Every file is staged beside its target first; only when all are
    // staged do they go into place, frames before the descriptor, so a copy
    // that fails leaves no file of its own and every old target whole.
    Subfolders sources(sourceFolder), targets(targetFolder, undoReserve);
    if (!targets)
        return fail();
    Journal journal;
    const auto stage = [&](int file, const std::string& target, bool replace) {
        if (file >= 0 && StagedCopy::stage(journal, targets, target, file, replace))
            return true;
        fail();
        journal.abandon();
        return false;
    };
    for (const std::string& name : names) {
        const Entered at(sources, name);
        struct stat frameStatus;
        const FileHandle frame =
            at ? Folder::openRegularAt(at.dir, at.spot.leaf, O_RDONLY, false, frameStatus) : FileHandle();
        if (!stage(frame.get(), name, replaceable.count(fs::path(name).lexically_normal().string()) != 0))
            return false;
    }
    return stage(source->file.get(), leafOf(to), overwrite) && fail(journal.run());
}

bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const
{
    KeepErrno fail;
    const Folder sourceFolder(folderOf(from));
    const Folder targetFolder(folderOf(to));
    if (!bothOpen(sourceFolder, targetFolder))
        return fail();
    Subfolders sources(sourceFolder, undoReserve / 2), targets(targetFolder, undoReserve / 2);
    if (!sources || !targets)
        return fail();
    // A name that holds no descriptor: nothing to move, nothing changed.
    const Entered descriptor(sources, leafOf(from));
    if (!descriptor)
        return fail();
    const auto source = readImageAt(Folder::Place{nullptr, descriptor.dir, descriptor.spot.leaf});
    if (!source && errno == ENOENT)
        return fail(finishGoneDescriptor(sources, targets, leafOf(from), leafOf(to)));
    FileId image;
    if (!source || !FileId::of(source->file.get(), image))
        return fail();
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined) {
        errno = EXDEV;
        return fail();
    }
    const Entered targetRoot(targets, leafOf(to));
    std::string mark;
    if (!targetRoot || !findMark(targetRoot, image, mark))
        return fail();

    // Everything is examined before the first change; the mark is made
    // then, before the first link. Every file is linked at the target, each
    // link proved to be the file examined, the descriptor last, so no
    // source name is freed before the whole image stands at the target.
    MovePlan plan{sources, targets, image, !mark.empty(), {}, {}, {}, {}};
    for (const std::string& name : names)
        if (!plan.add(name, name, false))
            return fail();
    if (!plan.add(leafOf(from), leafOf(to), true))
        return fail();
    if (!plan.resumed && !makeMark(descriptor, source->file.get(), image, targetRoot, mark))
        return fail();
    if (!mark.empty() && !proveMark(targetRoot, mark, image, plan.resumed))
        return fail();
    std::optional<Journal::Spot> markSpot;
    if (!mark.empty())
        markSpot = Journal::Spot{&targets, targetRoot.spot.folder, mark};
    if (!plan.planRemovals(descriptor.spot, markSpot))
        return fail();
    if (plan.journal.run())
        return true;
    fail();
    // Undone whole, there is nothing for a run again to finish; the mark, a
    // name of our own added to the descriptor, is taken back (even when it
    // is the descriptor's last name by now: someone saved over the source
    // meanwhile, and the file is as it would have been without us).
    // Otherwise the image stands whole at the target and the mark stays
    // with it.
    if (plan.journal.undone() && !plan.journal.leftOver() && !mark.empty() && !plan.resumed)
        Journal::removeHidden(targetRoot.dir, mark.c_str(), image);
    return false;
}

bool JsonFileDevice::deleteFile(const std::string& name) const
{
    KeepErrno fail;
    const Folder folder(folderOf(name));
    if (!folder) {
        errno = folder.error();
        return errno == ENOENT || errno == ENOTDIR || fail();
    }
    Subfolders folders(folder);
    const Entered descriptor(folders, leafOf(name));
    if (!descriptor)
        return fail();
    // Nothing at the name: nothing to delete. A link there is not the
    // image's descriptor, and is left alone.
    FileId image;
    FileHandle held;
    if (!examine(descriptor, true, image, held))
        return errno == ENOENT || fail();
    if (!image.isRegular()) {
        errno = EINVAL;
        return fail();
    }
    const auto read = readImageAt(Folder::Place{nullptr, descriptor.dir, descriptor.spot.leaf});
    FileId readId;
    if (!read || !FileId::of(read->file.get(), readId))
        return fail();
    if (!readId.is(image)) {
        errno = ESTALE;
        return fail();
    }

    // The descriptor goes first, proved to be the one read: from then on
    // nobody finds a descriptor that lists frames which are gone, and
    // nothing is ever put back; should it stay, no frame goes. Each frame is
    // then removed only while it is still the file examined; one that holds
    // another file by now is left to whoever put it there, and the call
    // fails. Names reaching outside the descriptor's folder are not deleted,
    // and neither is what at a frame's name is missing, a link or no regular
    // file: it is not a file this image owns.
    Journal journal;
    journal.remove(descriptor.spot, image, std::move(held), false, Journal::Gate::Keystone);
    bool allConfined = false;
    for (const std::string& frame : confinedNames(read->frames, allConfined)) {
        const Entered at(folders, frame);
        if (!at) {
            if (isAbsentOrOutside(errno))
                continue;
            return fail();
        }
        FileId id;
        FileHandle file;
        if (!examine(at, journal.planned() < Journal::heldAtOnce, id, file)) {
            if (errno == ENOENT)
                continue;
            return fail();
        }
        if (id.isRegular())
            journal.remove(at.spot, id, std::move(file), false);
    }
    return fail(journal.run());
}

} // namespace Kiv
