#include "json/JsonFileDevice.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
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
#include "files/JournalRecord.h"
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
    std::string text;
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
        image.text = readAll(file.get());
        image.frames = JsonDescriptorDocument::frameFilenames(JsonDescriptorDocument::parse(image.text));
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

// A frame name in the form that tells two names of one file apart.
std::string normalName(const std::string& name)
{
    if (name.find('/') == std::string::npos)
        return name; // one part: normal as it is
    return fs::path(name).lexically_normal().string();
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
        else if (seen.insert(normalName(name)).second)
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

// Names tried for a frame of a copy over an image whose own name the old
// image's file holds: enough for any folder in use, and a bound on the
// look-ups a folder full of planted names can cost.
constexpr unsigned maxFreshNames = 1000;

// A free name for a new frame beside the name it wants, as a new
// descriptor's frames get one: "sub/a.tif" gives "sub/a_2.tif", then
// "sub/a_3.tif"... Free: nothing stands there (a link included) and no
// name of taken (normalised) is it. Empty with errno set when a look fails,
// or when no name tried is free (EEXIST).
std::string freshName(Subfolders& folders, const std::string& wanted, const std::set<std::string>& taken)
{
    const fs::path path(wanted);
    for (unsigned attempt = 1; attempt <= maxFreshNames; ++attempt) {
        const std::string name =
            (path.parent_path() / JsonFramePaths::derivedName({}, path.filename().string(), attempt)).string();
        if (taken.count(normalName(name)))
            continue;
        const Entered at(folders, name);
        FileId id;
        if (!at)
            return {};
        if (FileId::at(at.dir, at.spot.leaf.c_str(), id))
            continue;
        return errno == ENOENT ? name : std::string();
    }
    errno = EEXIST;
    return {};
}

// A file of the old image of a copy over an image, examined: held open where
// the file system keeps no birth time, among the first few examined, and
// beyond them only where it gives out no handle either (see FileId): with a
// handle, a bounded number of descriptors however many frames the old image
// has. Where the new image wants its name, its status and the free name the
// new frame takes instead.
struct OldFile
{
    Journal::Spot at;
    struct stat st {};
    FileId id;
    FileHandle held;
    std::string fresh;
};

// Recovers what an operation recorded beside the descriptor and killed on
// its way left (see JournalRecord): true when no record stands there any
// more, done telling what the recovery did. False (errno set) when one
// stands that cannot be recovered, or whose operation is running (EBUSY).
bool recoverAt(const Folder& folder, const std::string& descriptor, JournalRecord::Recovery* done = nullptr)
{
    return JournalRecord::recover(folder, leafOf(descriptor), done);
}

// Whether a recovery finished a move of the descriptor from into to.
bool finishedMove(const JournalRecord::Recovery& recovery, const Folder& sourceFolder, const std::string& from,
                  const Folder& targetFolder, const std::string& to)
{
    FileId source, target;
    return recovery.outcome == JournalRecord::Outcome::Finished && recovery.operation == "move" &&
           recovery.images.size() == 2 && recovery.images[0].second == leafOf(from) &&
           recovery.images[1].second == leafOf(to) && FileId::of(sourceFolder.fd(), source) &&
           FileId::of(targetFolder.fd(), target) && recovery.images[0].first.is(source) &&
           recovery.images[1].first.is(target);
}

// The name as a recorded operation gives it: absolute, normalised.
std::string absoluteName(const std::string& name)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(name, ec);
    return ec ? name : absolute.lexically_normal().string();
}

// A move as it is planned: every file examined before the first change,
// each linked at the target by a step of the journal (or copied there, see
// moveFile), and what goes at the source once the whole image stands at
// the target.
struct MovePlan
{
    Subfolders& sources;
    Subfolders& targets;
    const FileId& image; // the source descriptor examined
    // For a copy: the plan of links the file system refused, whose files
    // this one copies, each still the file examined there.
    const MovePlan* refused;
    JournalRecord record;
    Journal journal;
    std::vector<FileId> ids; // every file examined, in the order added
    // The source names to remove, the descriptor's apart.
    std::vector<std::pair<Journal::Spot, FileId>> sourceNames;

    // Examines the file at the source name and plans its link (or its
    // copy) at the target name: a regular file, the descriptor the one
    // read, and no target there yet. False (errno set) when the file cannot
    // be moved; a copy begun is then planned all the same, for abandon().
    bool add(const std::string& name, const std::string& target, bool isDescriptor);
    // Plans the finishing removals: the source descriptor first, the
    // keystone, then the frames' source names. Linked, a source name goes
    // only while its file has the target's name besides; copied, its file
    // goes with it.
    void planRemovals(const Journal::Spot& descriptor);
};

bool MovePlan::add(const std::string& name, const std::string& target, bool isDescriptor)
{
    const Entered at(sources, name);
    if (!at)
        return false;
    const Entered there(targets, target);
    if (!there)
        return false;
    FileId id, existing;
    FileHandle file;
    struct stat st {};
    if (refused) {
        // Read to be copied; the file the plan of links examined, which
        // that plan's journal still holds (the first files), or which its
        // identity proves.
        file = Folder::openRegularAt(at.dir, at.spot.leaf, O_RDONLY, false, st);
        if (!file || !FileId::of(file.get(), id))
            return false;
        if (ids.size() >= refused->ids.size() || !id.is(refused->ids[ids.size()])) {
            errno = ESTALE;
            return false;
        }
    } else if (!examine(at, ids.size() < Journal::heldAtOnce, id, file)) {
        return false;
    }
    if (!id.isRegular()) {
        errno = EINVAL;
        return false;
    }
    if (isDescriptor && !id.is(image)) {
        errno = ESTALE;
        return false;
    }
    if (FileId::at(there.dir, there.spot.leaf.c_str(), existing)) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false; // a target that cannot be examined is not known to be free
    if (refused) {
        // The copy keeps the source's permission bits, owner and group (as
        // far as the system permits) and times, as a file moved keeps them.
        if (!StagedCopy::stage(journal, targets, target, file.get(), false, nullptr, &st, true))
            return false;
    } else {
        // The journal holds the file until it goes, so also while a copy
        // that follows a refusal of the links proves it.
        journal.link(at.spot, there.spot, id, std::move(file));
    }
    ids.push_back(id);
    if (!isDescriptor)
        sourceNames.push_back({at.spot, id});
    return true;
}

void MovePlan::planRemovals(const Journal::Spot& descriptor)
{
    journal.remove(descriptor, image, {}, !refused, Journal::Gate::Keystone);
    for (auto& [spot, id] : sourceNames)
        journal.remove(std::move(spot), id, {}, !refused);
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
    // What a killed operation left at either name is recovered first: the
    // source is then read whole, and the target holds one image. A copy of
    // this very source that its recovery finished is done.
    JournalRecord::Recovery recovered;
    if (!recoverAt(sourceFolder, from) || !recoverAt(targetFolder, to, &recovered))
        return fail();
    if (recovered.outcome == JournalRecord::Outcome::Finished && recovered.operation == "copy" &&
        recovered.source == absoluteName(from))
        return true;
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

    // Overwriting replaces the image at the target: its descriptor, and
    // the files it lists (those inside its folder that are regular files).
    // Any other file there belongs to another image of the folder and is
    // never replaced.
    std::vector<std::string> listed;
    if (overwrite && !listedFramesAt(targetFolder.place(leafOf(to)), listed))
        return fail();
    bool allListedConfined = false;
    listed = confinedNames(listed, allListedConfined);

    // A frame whose name a file of the old image holds takes a free name
    // instead, which the new descriptor lists: the old image stays whole and
    // visible until the new descriptor takes its place in one exchange, the
    // commit, and its files go after it. (Were they exchanged one by one,
    // the old descriptor would list new frames for a moment.) Every old file
    // is examined before the record is begun, and the new descriptor's text
    // made.
    Subfolders sources(sourceFolder), targets(targetFolder, undoReserve);
    if (!targets)
        return fail();
    std::set<std::string> wanted, taken; // normalised: the new image's names; those of either image
    for (const std::string& name : names)
        wanted.insert(normalName(name));
    taken = wanted;
    for (const std::string& name : listed)
        taken.insert(normalName(name));
    std::map<std::string, OldFile> old; // by name, normalised
    for (const std::string& name : listed) {
        const Entered at(targets, name);
        if (!at) {
            if (isAbsentOrOutside(errno))
                continue;
            return fail();
        }
        OldFile file;
        FileHandle handle;
        const bool replaced = wanted.count(normalName(name)) != 0;
        if (replaced) {
            // As cp would write into it: a regular file this process may
            // write, a link refused.
            handle = Folder::openRegularAt(at.dir, at.spot.leaf, O_WRONLY, false, file.st);
            if (!handle && errno == ENOENT)
                continue;
            if (!handle || !FileId::of(handle.get(), file.id))
                return fail();
        } else if (!examine(at, old.size() < Journal::heldAtOnce, file.id, handle)) {
            if (errno == ENOENT)
                continue;
            return fail();
        } else if (!file.id.isRegular()) {
            continue; // not a file this image owns
        }
        if (!file.id.hasBirth && (old.size() < Journal::heldAtOnce || !file.id.hasHandle))
            file.held = std::move(handle);
        if (replaced) {
            file.fresh = freshName(targets, normalName(name), taken);
            if (file.fresh.empty())
                return fail();
            taken.insert(normalName(file.fresh));
        }
        file.at = at.spot;
        old.emplace(normalName(name), std::move(file));
    }
    std::string text;
    std::map<std::string, std::string> renamed; // as written
    for (const std::string& name : source->frames) {
        const auto file = old.find(normalName(name));
        if (file != old.end() && !file->second.fresh.empty())
            renamed[name] = file->second.fresh;
    }
    if (!renamed.empty()) {
        auto document = JsonDescriptorDocument::parse(source->text);
        JsonDescriptorDocument::renameFrameFilenames(document, renamed);
        text = document.dump(2, ' ');
    }

    // Every file is staged beside its target first; only when all are
    // staged do they go into place, frames before the descriptor, so a copy
    // that fails leaves no file of its own and every old target whole.
    // Written down beside the target before the first file is staged.
    JournalRecord record;
    if (!record.begin("copy", {{targetFolder.fd(), folderOf(to), leafOf(to), &targets}}, absoluteName(from)))
        return fail();
    Journal journal;
    journal.keepRecord(record);
    const auto giveUp = [&] {
        fail();
        journal.abandon();
        return false;
    };
    const auto stage = [&](int file, const std::string& target, bool replace, const std::string* bytes = nullptr,
                           const struct stat* replaces = nullptr) {
        return (file >= 0 && StagedCopy::stage(journal, targets, target, file, replace, bytes, replaces)) ||
               giveUp();
    };
    for (const std::string& name : names) {
        const Entered at(sources, name);
        struct stat frameStatus;
        const FileHandle frame =
            at ? Folder::openRegularAt(at.dir, at.spot.leaf, O_RDONLY, false, frameStatus) : FileHandle();
        const auto file = old.find(normalName(name));
        if (file == old.end()) {
            if (!stage(frame.get(), name, false))
                return false;
            continue;
        }
        if (frame && frameStatus.st_dev == file->second.st.st_dev && frameStatus.st_ino == file->second.st.st_ino) {
            errno = EINVAL; // a file is never copied over itself
            return giveUp();
        }
        if (!stage(frame.get(), file->second.fresh, false, nullptr, &file->second.st))
            return false;
    }
    if (!stage(source->file.get(), leafOf(to), overwrite, renamed.empty() ? nullptr : &text))
        return false;
    for (auto& [name, file] : old)
        journal.remove(std::move(file.at), file.id, std::move(file.held), false);
    return fail(journal.run());
}

bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const
{
    KeepErrno fail;
    const Folder sourceFolder(folderOf(from));
    const Folder targetFolder(folderOf(to));
    if (!bothOpen(sourceFolder, targetFolder))
        return fail();
    // A move killed on its way is recovered first, from its record at either
    // name; one it finished is done, and a run again of it says so.
    JournalRecord::Recovery atSource, atTarget;
    if (!recoverAt(sourceFolder, from, &atSource) || !recoverAt(targetFolder, to, &atTarget))
        return fail();
    if (finishedMove(atSource, sourceFolder, from, targetFolder, to) ||
        finishedMove(atTarget, sourceFolder, from, targetFolder, to))
        return true;
    Subfolders sources(sourceFolder, undoReserve / 2), targets(targetFolder, undoReserve / 2);
    if (!sources || !targets)
        return fail();
    // A name that holds no descriptor: nothing to move, nothing changed.
    const Entered descriptor(sources, leafOf(from));
    if (!descriptor)
        return fail();
    const auto source = readImageAt(Folder::Place{nullptr, descriptor.dir, descriptor.spot.leaf});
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
    if (!targetRoot)
        return fail();

    // The move is written down beside both descriptors with its plan,
    // before its first change (see JournalRecord): a run killed on its way
    // is recovered from either record, and a record that stays after a
    // failure (an undo or a removal that could not be done) is continued by
    // the next operation on either image. Everything is examined first.
    // Every file is then linked at the target, each link proved to be the
    // file examined, the descriptor last, so no source name is freed before
    // the whole image stands at the target; then the source descriptor
    // leaves its name, before any source frame goes.
    //
    // Where the file system will not link the files (no hard links there,
    // too many links, the kernel's protection of files others own), the
    // links are taken back and the image is copied to the target instead,
    // as a copy stages and places it, and its source files removed once
    // the copy stands whole: renamed one by one, the frames would stand
    // split between two descriptors, each listing files it lacks.
    const auto run = [&](MovePlan& plan) {
        if (!plan.record.begin("move",
                               {{sourceFolder.fd(), folderOf(from), leafOf(from), &sources},
                                {targetFolder.fd(), folderOf(to), leafOf(to), &targets}},
                               {}, false))
            return false;
        plan.journal.keepRecord(plan.record);
        bool planned = true;
        for (const std::string& name : names)
            planned = planned && plan.add(name, name, false);
        if (!(planned && plan.add(leafOf(from), leafOf(to), true))) {
            const int error = errno;
            plan.journal.abandon();
            errno = error;
            return false;
        }
        plan.planRemovals(descriptor.spot);
        return plan.journal.run();
    };
    MovePlan linked{sources, targets, image, nullptr, {}, {}, {}, {}};
    if (run(linked))
        return true;
    if (!linked.journal.linkRefused() || linked.journal.leftOver())
        return fail();
    MovePlan copied{sources, targets, image, &linked, {}, {}, {}, {}};
    return fail(run(copied));
}

bool JsonFileDevice::deleteFile(const std::string& name) const
{
    KeepErrno fail;
    const Folder folder(folderOf(name));
    if (!folder) {
        errno = folder.error();
        return errno == ENOENT || errno == ENOTDIR || fail();
    }
    // A delete killed on its way is finished first, from its record; any
    // other operation that stopped there is recovered.
    if (!recoverAt(folder, name))
        return fail();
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
    JournalRecord record;
    if (!record.begin("delete", {{folder.fd(), folderOf(name), leafOf(name), &folders}}, {}, false))
        return fail();
    Journal journal;
    journal.keepRecord(record);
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
