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
// nothing changed.

bool JsonFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const
{
    Folder sourceFolder(folderOf(from));
    Folder targetFolder(folderOf(to));
    // The descriptor read and copied may be reached through a link, as any
    // reader reaches it; its frames may not.
    struct stat st {};
    const auto source = readImage(sourceFolder.openToRead(leafOf(from), st), st);
    if (!source)
        return false;
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined)
        return false;
    const auto targetPlace = targetFolder.place(leafOf(to));

    // Overwriting replaces the image at the target: its descriptor, and of
    // the files already at the frames' names only those it lists. Any other
    // file there belongs to another image of the folder and is never
    // replaced.
    std::set<std::string> replaceable;
    if (overwrite)
        for (const std::string& name : listedFramesAt(targetPlace))
            replaceable.insert(fs::path(name).lexically_normal().string());

    // Every file is staged beside its target first; only when all are
    // staged do they go into place, frames before the descriptor, so a copy
    // that fails leaves no file of its own and every old target whole.
    std::vector<StagedCopy> copies;
    copies.reserve(names.size() + 1);
    const auto stage = [&](int file, const std::optional<Folder::Place>& target, bool replace) {
        if (!target)
            return false;
        copies.emplace_back(*target);
        return copies.back().stage(file, replace);
    };
    for (const std::string& name : names) {
        const auto at = sourceFolder.place(name);
        const FileHandle frame = at ? Folder::openRegular(*at, O_RDONLY, st) : FileHandle();
        if (!frame || !stage(frame.get(), targetFolder.place(name),
                             replaceable.count(fs::path(name).lexically_normal().string()) != 0))
            return false;
    }
    if (!stage(source->file.get(), targetPlace, overwrite))
        return false;
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!copies[i].commit()) {
            while (i-- > 0)
                copies[i].rollback();
            return false;
        }
    return true;
}

bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const
{
    Folder sourceFolder(folderOf(from));
    Folder targetFolder(folderOf(to));
    const auto descriptor = sourceFolder.place(leafOf(from));
    const auto source = readImageAt(descriptor);
    if (!source)
        return false;
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined)
        return false;
    struct Move
    {
        Folder::Place from, to;
        struct stat file;
    };
    std::vector<Move> moves;
    moves.reserve(names.size() + 1);
    // Everything is checked before the first rename: each source a regular
    // file, no target there yet.
    const auto plan = [&](const std::optional<Folder::Place>& source, const std::optional<Folder::Place>& target) {
        if (!source || !target || !Folder::isFree(*target))
            return false;
        const auto st = Folder::status(*source);
        if (!st || !S_ISREG(st->st_mode))
            return false;
        moves.push_back({*source, *target, *st});
        return true;
    };
    for (const std::string& name : names)
        if (!plan(sourceFolder.place(name), targetFolder.place(name)))
            return false;
    // The descriptor moved is the one whose frames were read.
    if (!Folder::isSame(*descriptor, source->st) || !plan(descriptor, targetFolder.place(leafOf(to))))
        return false;
    // Each rename is proved by what then stands at the target: a file
    // swapped in at a source name meanwhile is renamed back, and so is
    // everything moved before it, so the image stays whole in one place.
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (!Folder::moveIfSame(moves[i].from, moves[i].to, moves[i].file)) {
            while (i-- > 0)
                Folder::moveIfSame(moves[i].to, moves[i].from, moves[i].file);
            return false;
        }
    return true;
}

bool JsonFileDevice::deleteFile(const std::string& name) const
{
    Folder folder(folderOf(name));
    if (!folder)
        return folder.error() == ENOENT || folder.error() == ENOTDIR;
    const auto descriptor = folder.place(leafOf(name));
    if (!descriptor)
        return false;
    // Nothing at the name: nothing to delete. A link there is not the
    // image's descriptor, and is left alone.
    const auto st = Folder::status(*descriptor);
    if (!st)
        return errno == ENOENT;
    if (!S_ISREG(st->st_mode))
        return false;
    const auto image = readImageAt(descriptor);
    if (!image)
        return false;

    // Names reaching outside the descriptor's folder are not deleted, and
    // neither is what at a frame's name is missing, a link or no regular
    // file: it is not a file this image owns.
    bool allConfined = false;
    std::vector<std::pair<Folder::Place, struct stat>> doomed;
    for (const std::string& frame : confinedNames(image->frames, allConfined)) {
        const auto at = folder.place(frame);
        if (!at) {
            if (isAbsentOrOutside(errno))
                continue;
            return false;
        }
        const auto frameStatus = Folder::status(*at);
        if (!frameStatus && errno != ENOENT)
            return false;
        if (frameStatus && S_ISREG(frameStatus->st_mode))
            doomed.emplace_back(*at, *frameStatus);
    }

    // The descriptor goes first, aside under a hidden name where it is
    // proved to be the one read: from then on nobody finds a descriptor
    // that lists frames which are gone. Each frame is removed only when it
    // is still the file examined. When no frame could be removed the
    // descriptor is put back, and the image stays whole.
    const Folder::Place aside{descriptor->subfolder, descriptor->dir, Folder::hiddenName()};
    if (!Folder::moveIfSame(*descriptor, aside, image->st))
        return false;
    bool removedAll = true;
    bool removedAny = false;
    for (const auto& [at, file] : doomed) {
        if (Folder::removeIfSame(at, file))
            removedAny = true;
        else if (errno != ENOENT)
            removedAll = false;
    }
    if (!removedAll && !removedAny) {
        Folder::moveIfSame(aside, *descriptor, image->st);
        return false;
    }
    if (::unlinkat(aside.dir, aside.leaf.c_str(), 0) == 0)
        return removedAll;
    if (!removedAny)
        Folder::moveIfSame(aside, *descriptor, image->st);
    return false;
}

} // namespace Kiv
