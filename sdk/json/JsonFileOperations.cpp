#include "json/JsonFileDevice.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/FileHandle.h"
#include "io/Folder.h"
#include "io/IoFileDevice.h"
#include "io/StagedCopy.h"
#include "io/Subfolders.h"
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
// when it is missing or is no descriptor.
std::vector<std::string> listedFramesAt(const std::optional<Folder::Place>& at)
{
    try {
        auto image = readImageAt(at);
        return image ? image->frames : std::vector<std::string>{};
    } catch (const std::exception&) {
        return {};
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

// Keeps the errno of a failure for the caller through the cleanup that
// follows it (the destructors that remove what a copy staged call the file
// system too): declared before whatever it must outlive, it puts the error
// back last.
class Failure
{
public:
    Failure() = default;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure()
    {
        if (m_error != 0)
            errno = m_error;
    }

    // Records errno as the error to report, unless an earlier one was;
    // false, for `return fail();`.
    bool operator()()
    {
        if (m_error == 0)
            m_error = errno != 0 ? errno : EIO;
        return false;
    }
    bool failed() const { return m_error != 0; }
    // An undo that could not be done whole (ok false) reports its own error
    // instead: what the caller must know first is that files were left
    // over.
    void undone(bool ok)
    {
        if (!ok)
            m_error = errno != 0 ? errno : EIO;
    }

private:
    int m_error = 0;
};

// Descriptors an operation holds for its undo from the start, so that the
// undo can enter the folders it needs, a source and a target at once, also
// when the operation failed for want of descriptors.
constexpr int undoReserve = 4;

// True when the file at a place is st's and has another name too: the
// name is a further link to it (one a killed move made), not the very name
// st was looked at under, nor that name seen again through a file system
// that ignores the case of names.
bool isFurtherLink(const Folder::Place& at, const struct stat& st)
{
    const auto there = Folder::status(at);
    return there && there->st_dev == st.st_dev && there->st_ino == st.st_ino && there->st_nlink > 1;
}

// True when two places are the same name in the same folder.
bool isSameName(const Folder::Place& a, const Folder::Place& b)
{
    struct stat x, y;
    return a.leaf == b.leaf && ::fstat(a.dir, &x) == 0 && ::fstat(b.dir, &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// A move whose source descriptor is gone, run again: one killed after it
// removed that descriptor left the image whole at the target, some source
// frame names still further links to its frames, which go now. False
// (ENOENT) when none is left: there is nothing to move.
bool finishMove(Subfolders& sources, Subfolders& targets, const std::string& descriptor)
{
    const auto image = readImageAt(targets.place(descriptor));
    bool allConfined = false;
    bool finished = false;
    for (const std::string& name : image ? confinedNames(image->frames, allConfined) : std::vector<std::string>{}) {
        const auto source = sources.place(name);
        const auto target = targets.place(name);
        const auto st = target ? Folder::status(*target) : std::nullopt;
        if (!source || !st || isSameName(*source, *target) || !isFurtherLink(*source, *st))
            continue;
        if (!Folder::removeIfSame(*source, *st) && errno != ENOENT)
            return false;
        finished = true;
    }
    errno = ENOENT;
    return finished;
}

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

} // namespace

// The whole-file operations look each folder up once and act inside it
// from then on. They act on a frame file only where it lies inside the
// descriptor's folder, and never on a link at a frame's or a descriptor's
// own name: in a folder others may write, a link could otherwise lead a
// copy, move or delete to any file of the caller's. Every file they open
// because a descriptor names it is opened only when regular, without
// blocking. Everything is examined before the first change, so a descriptor
// or a frame that cannot be read or examined fails the operation with
// nothing changed; each file is proved to be the one examined when it is
// acted on.
//
// They hold a bounded number of file descriptors however many frames and
// subfolders an image has (a folder per time point is a common layout):
// the two folders, the descriptor, a few held in reserve for an undo, the
// first subfolders entered (see Subfolders), and for each step the other
// subfolders it acts in, entered for that step only and proved to be the
// ones entered first. A call that fails reports why in errno (EMFILE when
// descriptors ran out); one whose undo left a file behind reports the
// undo's error.

bool JsonFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const
{
    Failure fail;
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
    if (overwrite)
        for (const std::string& name : listedFramesAt(targetFolder.place(leafOf(to))))
            replaceable.insert(fs::path(name).lexically_normal().string());

    // Every file is staged beside its target first; only when all are
    // staged do they go into place, frames before the descriptor, so a copy
    // that fails leaves no file of its own and every old target whole.
    Subfolders sources(sourceFolder), targets(targetFolder, undoReserve);
    if (!targets)
        return fail();
    std::vector<StagedCopy> copies;
    copies.reserve(names.size() + 1);
    const auto stage = [&](int file, const std::string& target, bool replace) {
        copies.emplace_back(targets, target);
        return copies.back().stage(file, replace);
    };
    // Every committed copy rolled back, every staged file and backup gone.
    const auto undo = [&](std::size_t committed) {
        fail();
        bool whole = true;
        while (committed-- > 0)
            whole = copies[committed].rollback() && whole;
        for (StagedCopy& copy : copies)
            whole = copy.discard() && whole;
        fail.undone(whole);
        return false;
    };
    for (const std::string& name : names) {
        FileHandle frame;
        if (const auto at = sources.place(name))
            frame = Folder::openRegular(*at, O_RDONLY, st);
        if (!frame || !stage(frame.get(), name, replaceable.count(fs::path(name).lexically_normal().string()) != 0))
            return undo(0);
    }
    if (!stage(source->file.get(), leafOf(to), overwrite))
        return undo(0);
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!copies[i].commit())
            return undo(i);
    // The backups of the old targets go. One that stays is a hidden second
    // name of an old file: the copy is done, but the call says so.
    bool clean = true;
    for (StagedCopy& copy : copies)
        clean = copy.discard() && clean;
    return clean || fail();
}

bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const
{
    Failure fail;
    const Folder sourceFolder(folderOf(from));
    const Folder targetFolder(folderOf(to));
    if (!bothOpen(sourceFolder, targetFolder))
        return fail();
    Subfolders sources(sourceFolder, undoReserve / 2), targets(targetFolder, undoReserve / 2);
    if (!sources || !targets)
        return fail();
    const auto descriptor = sources.place(leafOf(from));
    if (descriptor && Folder::isFree(*descriptor))
        return finishMove(sources, targets, leafOf(to)) || fail();
    const auto source = readImageAt(descriptor);
    if (!source)
        return fail();
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined) {
        errno = EXDEV;
        return fail();
    }

    // Everything is checked before the first change: each source a regular
    // file, no target there yet. A target name that already holds the very
    // file of the source as a further link was linked by a move that was
    // killed before it was done: this one finishes it.
    struct Move
    {
        std::string from, to;
        struct stat file;
        bool linked = false;  // at the target before this move began
        bool made = false;    // linked, or renamed, by this move
        bool renamed = false; // moved by a rename: the file system refused a link
    };
    std::vector<Move> moves;
    moves.reserve(names.size() + 1);
    const auto plan = [&](const std::string& from, const std::string& to) {
        const auto source = sources.place(from);
        const auto target = targets.place(to);
        if (!source || !target)
            return false;
        const auto st = Folder::status(*source);
        if (!st)
            return false;
        if (!S_ISREG(st->st_mode)) {
            errno = EINVAL;
            return false;
        }
        bool linked = false;
        if (Folder::status(*target)) {
            linked = !isSameName(*source, *target) && isFurtherLink(*target, *st);
            if (!linked) {
                errno = EEXIST;
                return false;
            }
        } else if (errno != ENOENT) {
            return false;
        }
        moves.push_back({from, to, *st, linked});
        return true;
    };
    for (const std::string& name : names)
        if (!plan(name, name))
            return fail();
    // The descriptor moved is the one whose frames were read.
    if (!plan(leafOf(from), leafOf(to)))
        return fail();
    if (!Folder::isSame(*descriptor, source->st)) {
        errno = ESTALE;
        return fail();
    }

    // Every file is first linked at the target, each link proved to be the
    // file examined, so no source name is freed before the whole image
    // stands at the target. A file the file system will not link (no hard
    // links there, or the kernel's protection of files others own) is
    // renamed instead, proved the same way. A failure takes back every step
    // this move made, leaving the image whole at its source; a link that
    // someone replaced at the target meanwhile is theirs, and stays.
    const auto undo = [&]() {
        fail();
        bool whole = true;
        for (std::size_t i = moves.size(); i-- > 0;) {
            const Move& move = moves[i];
            if (!move.made)
                continue;
            const auto target = targets.placeForUndo(move.to);
            const auto source = move.renamed ? sources.placeForUndo(move.from) : std::nullopt;
            bool undone = false;
            if (target && move.renamed)
                undone = source && Folder::moveIfSame(*target, *source, move.file);
            else if (target)
                undone = Folder::removeIfSame(*target, move.file) || errno == ENOENT || errno == ESTALE;
            whole = undone && whole;
        }
        fail.undone(whole);
        return false;
    };
    for (Move& move : moves) {
        if (move.linked)
            continue;
        const auto source = sources.place(move.from);
        const auto target = targets.place(move.to);
        bool done = source && target && Folder::linkIfSame(*source, *target, move.file);
        if (!done && source && target && errno == EPERM) {
            done = Folder::moveIfSame(*source, *target, move.file);
            move.renamed = done;
        }
        if (!done)
            return undo();
        move.made = true;
    }

    // Then the sources go, the descriptor first: from then on nobody finds
    // a descriptor at the source that lists frames which are gone. Should it
    // not go, the links at the target are taken back.
    if (!moves.back().renamed && !Folder::removeIfSame(*descriptor, source->st))
        return undo();
    // A frame name that holds another file by now is someone else's, and
    // stays; the frame may then still have a name of the image's elsewhere.
    // A name that cannot be removed is left as a further link to the moved
    // frame. Either way the call fails.
    moves.pop_back();
    for (const Move& move : moves) {
        if (move.renamed)
            continue;
        const auto source = sources.place(move.from);
        if (!(source && Folder::removeIfSame(*source, move.file)) && errno != ENOENT)
            fail();
    }
    return !fail.failed();
}

bool JsonFileDevice::deleteFile(const std::string& name) const
{
    Failure fail;
    const Folder folder(folderOf(name));
    if (!folder) {
        errno = folder.error();
        return errno == ENOENT || errno == ENOTDIR || fail();
    }
    Subfolders folders(folder);
    const auto descriptor = folders.place(leafOf(name));
    if (!descriptor)
        return fail();
    // Nothing at the name: nothing to delete. A link there is not the
    // image's descriptor, and is left alone.
    const auto st = Folder::status(*descriptor);
    if (!st)
        return errno == ENOENT || fail();
    if (!S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return fail();
    }
    const auto image = readImageAt(descriptor);
    if (!image)
        return fail();

    // Names reaching outside the descriptor's folder are not deleted, and
    // neither is what at a frame's name is missing, a link or no regular
    // file: it is not a file this image owns.
    bool allConfined = false;
    std::vector<std::pair<std::string, struct stat>> doomed;
    for (const std::string& frame : confinedNames(image->frames, allConfined)) {
        const auto at = folders.place(frame);
        if (!at) {
            if (isAbsentOrOutside(errno))
                continue;
            return fail();
        }
        const auto frameStatus = Folder::status(*at);
        if (!frameStatus && errno != ENOENT)
            return fail();
        if (frameStatus && S_ISREG(frameStatus->st_mode))
            doomed.emplace_back(frame, *frameStatus);
    }

    // The descriptor goes first, proved to be the one read: from then on
    // nobody finds a descriptor that lists frames which are gone, and
    // nothing is ever put back. Each frame is then removed only while it is
    // still the file examined; one that holds another file by now is left
    // to whoever put it there, and the call fails.
    if (!Folder::removeIfSame(*descriptor, image->st))
        return fail();
    for (const auto& [frame, file] : doomed) {
        const auto at = folders.place(frame);
        if (!(at && Folder::removeIfSame(*at, file)) && errno != ENOENT)
            fail();
    }
    return !fail.failed();
}

} // namespace Kiv
