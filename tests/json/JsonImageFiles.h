#pragma once

// Images laid out in a folder for the whole-file operations (copy, move,
// delete), and what their names may hold once an operation is over. Each
// file has bytes of its own, the descriptor its text and every frame a TIFF
// of 4 x 2 samples that no other frame has, so a name holding another file
// shows, and so does a name holding a file someone else put there.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "JsonDescriptorFixture.h"
#include "JsonInvariants.h"
#include "files/Folder.h"
#include "files/JournalRecord.h"
#include "support/FailingCalls.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"

namespace JsonTest {

// The names of an image relative to its folder, the descriptor's first,
// with the bytes and the inode each was given.
struct ImageFiles
{
    std::vector<std::string> names;
    std::map<std::string, std::string> bytes;
    std::map<std::string, ino_t> inodes;

    const std::string& descriptor() const { return names.front(); }
};

// Whether call links one of files (by inode), however it names the file:
// by a name in a folder, through a handle's entry in /proc/self/fd, or by
// the handle itself. error for those, as a file system without hard links
// (ENOTSUP) or the kernel's link protection for files of another user
// (EPERM) refuses them; 0 otherwise.
inline int refusedLink(const Qv3Test::CallArgs& call, const std::set<ino_t>& files, int error = EPERM)
{
    if (call.call != Qv3Test::Call::Linkat || files.empty())
        return 0;
    struct stat st {};
    const bool byHandle = !call.from || !*call.from;
    const int looked = byHandle ? ::fstat(call.fromDir, &st)
                                : ::fstatat(call.fromDir, call.from, &st,
                                            (call.flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
    return looked == 0 && files.count(st.st_ino) ? error : 0;
}

// A one-strip TIFF of the 4 x 2 frame samples(start).
inline std::string frameTiff(int start)
{
    return Qv3Test::TiffBytes::grey(4, 2, 16, asText(samples(start))).build();
}

// Writes the descriptor listing frames, and frame i as frameTiff(i), into
// folder, making the subfolders the names pass through.
inline ImageFiles layOut(const std::filesystem::path& folder, const std::vector<std::string>& frames,
                         const std::string& descriptor = "run.json")
{
    ImageFiles image;
    image.names.push_back(descriptor);
    image.bytes[descriptor] = descriptorOf(frames).dump();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        image.names.push_back(frames[i]);
        image.bytes[frames[i]] = frameTiff(static_cast<int>(i));
    }
    for (const std::string& name : image.names) {
        std::filesystem::create_directories((folder / name).parent_path());
        Qv3Test::writeFile((folder / name).string(), image.bytes[name]);
        image.inodes[name] = statusOf(folder / name).st_ino;
    }
    return image;
}

// Recovers every record of an operation below folder (see JournalRecord),
// as the next operation on each image would: what one that failed or was
// killed left is taken back or finished. False when one stays.
inline bool recoverRecordsBelow(const std::filesystem::path& folder)
{
    static const std::string suffix = "-journal";
    std::vector<std::filesystem::path> records;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() + 1 && name.front() == '.' &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            records.push_back(entry.path());
    }
    bool all = true;
    for (const auto& record : records) {
        const std::string name = record.filename().string();
        const Kiv::Folder at(record.parent_path().string());
        all = (Kiv::JournalRecord::recover(at, name.substr(1, name.size() - 1 - suffix.size())) ||
               errno == ENOENT) &&
              all;
    }
    return all;
}

// Names below folder that start with "." (files on their way into place or
// out of it, records of operations) once every record there is recovered:
// none of the fixtures makes one. A further link of the file at
// `movedDescriptor` is passed over.
inline std::vector<std::string> hiddenNamesBelow(const std::filesystem::path& folder,
                                                 const std::filesystem::path& movedDescriptor = {})
{
    recoverRecordsBelow(folder);
    struct stat moved {};
    const bool marked = !movedDescriptor.empty() && ::lstat(movedDescriptor.c_str(), &moved) == 0;
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename().string().front() == '.' &&
            !(marked && statusOf(entry.path()).st_ino == moved.st_ino))
            hidden.push_back(entry.path().lexically_relative(folder).string());
    return hidden;
}

// What a failed operation may leave beyond what its undo leaves when every
// step of it can be done.
struct Leeway
{
    // A copy: the new image whole at the target. Every file was in place
    // when a later step (removing the old files' backups) failed.
    bool committed = false;
    // Frames of the image at target names outside any image there (a
    // copy's files, or further links a move made to the files at the
    // source): the undo could not remove them. A descriptor never.
    bool leftOver = false;
};

// Every file below folder (links not followed; folders too where asked):
// inode by name relative to folder.
inline std::map<std::string, ino_t> filesBelow(const std::filesystem::path& folder, bool withFolders = false)
{
    std::map<std::string, ino_t> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (withFolders || !entry.is_directory())
            out[entry.path().lexically_relative(folder).string()] = statusOf(entry.path()).st_ino;
    return out;
}

// Whether path is the regular file of that inode, not a link to it,
// holding bytes.
inline bool holdsFile(const std::filesystem::path& path, ino_t inode, const std::string& bytes)
{
    const struct stat st = statusOf(path);
    return S_ISREG(st.st_mode) && st.st_ino == inode && Qv3Test::readFile(path.string()) == bytes;
}

// The names below folder, relative to it, that hold the file of that inode.
inline std::vector<std::string> namesOf(const std::filesystem::path& folder, ino_t inode)
{
    std::vector<std::string> names;
    for (const auto& [name, file] : filesBelow(folder))
        if (file == inode)
            names.push_back(name);
    return names;
}

// Another program saving bytes over path the way editors, sync clients and
// pipelines save: a new file written beside it and renamed over it, `times`
// times in a row. Saved twice, the file that stood there is freed by the
// first rename, and ext4 gives its inode number to the second new file at
// once: the name then holds another file under the number examined before.
// The inode of the file saved last.
inline ino_t saveOver(const std::filesystem::path& path, const std::string& bytes, unsigned times = 1)
{
    const std::filesystem::path temporary = path.string() + ".new";
    for (unsigned i = 0; i < times; ++i) {
        Qv3Test::writeFile(temporary.string(), bytes);
        std::filesystem::rename(temporary, path);
    }
    return statusOf(path).st_ino;
}

// What an operation left at the names of an image. Names in `planted`
// (whole paths) hold files someone else made once the name was free: they
// count as free.
class ImageAfter
{
public:
    ImageAfter(const ImageFiles& image, std::set<std::string> planted = {})
        : m_image(image), m_planted(std::move(planted))
    {
    }

    bool isFree(const std::filesystem::path& folder, const std::string& name) const
    {
        const std::string path = (folder / name).string();
        struct stat st {};
        return m_planted.count(path) || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
    }

    // Whether the name in folder is a regular file with the image's bytes
    // for it; with `asMade`, the very file made there.
    bool holds(const std::filesystem::path& folder, const std::string& name, bool asMade = false) const
    {
        const struct stat st = statusOf(folder / name);
        return S_ISREG(st.st_mode) && (!asMade || st.st_ino == m_image.inodes.at(name)) &&
               Qv3Test::readFile((folder / name).string()) == m_image.bytes.at(name);
    }

    // "" when every name of the image in folder holds its file.
    std::string wholeAt(const std::filesystem::path& folder, bool asMade) const
    {
        for (const std::string& name : m_image.names)
            if (!holds(folder, name, asMade))
                return name + " does not hold its file";
        return "";
    }

    // "" when what a move from src to dst left is what a move may leave.
    // Done: the image whole at the target, nothing of it at the source.
    // Not done: the image whole at the source and nothing of it at the
    // target; or whole at the target, source names left over only as
    // further links to the files moved, or holding the very files made
    // there (copied where links were refused). A descriptor left visible at the
    // source, further link of the target's or not, lists frames that are
    // all there: nobody finds an image whose frames are gone. With
    // leeway.leftOver, a move not done, whole at the source, may leave
    // further links to its frames at the target.
    std::string afterMove(const std::filesystem::path& src, const std::filesystem::path& dst, bool done,
                          const Leeway& leeway = {}) const
    {
        if (!done && holds(src, m_image.descriptor())) {
            const std::string fault = descriptorWithoutFrames(src);
            if (!fault.empty())
                return "not moved, but " + fault;
        }
        const std::string atTarget = wholeAt(dst, false);
        if (!atTarget.empty()) {
            if (done)
                return "moved, but at the target " + atTarget;
            const std::string atSource = wholeAt(src, true);
            if (!atSource.empty())
                return "not moved, and whole neither at the target (" + atTarget + ") nor at the source (" +
                       atSource + ")";
            for (const std::string& name : m_image.names) {
                if (isFree(dst, name))
                    continue;
                if (!leeway.leftOver || name == m_image.descriptor())
                    return "not moved, but the target holds " + name;
                if (statusOf(dst / name).st_ino != statusOf(src / name).st_ino)
                    return "not moved, and the target's " + name + " is no further link to the source's";
            }
            return "";
        }
        for (const std::string& name : m_image.names) {
            if (isFree(src, name))
                continue;
            if (done)
                return "moved, but " + name + " is left at the source";
            if (statusOf(src / name).st_ino != statusOf(dst / name).st_ino && !holds(src, name, true))
                return "moved in part: the source's " + name + " holds neither the target's file nor its own";
        }
        return "";
    }

    // "" when what a delete in folder left is what a delete may leave.
    // Done: nothing of the image is left, but the files of the names in
    // `mayStay` (frames swapped away while they were examined). Not done:
    // the image whole, as made; or its descriptor gone, with some of its
    // frames left over.
    std::string afterDelete(const std::filesystem::path& folder, bool done,
                            const std::set<std::string>& mayStay = {}) const
    {
        if (!isFree(folder, m_image.descriptor())) {
            if (done)
                return "deleted, but the descriptor's name holds a file";
            const std::string whole = wholeAt(folder, true);
            return whole.empty() ? "" : "the descriptor is there, but " + whole;
        }
        for (std::size_t i = 1; i < m_image.names.size(); ++i) {
            const std::string& name = m_image.names[i];
            if (isFree(folder, name) || (done && mayStay.count(name)))
                continue;
            if (done)
                return "deleted, but " + name + " is there";
            const struct stat st = statusOf(folder / name);
            if (!S_ISREG(st.st_mode) || st.st_ino != m_image.inodes.at(name))
                return "the frame name " + name + " holds another file";
        }
        return "";
    }

    // "" when the image stands whole in dst as a copy of it in src stands:
    // its descriptor's text the source's, or (a copy over an image gives a
    // frame whose name the old image holds a free name) the same document
    // but for the frames' file names, each frame file it lists holding the
    // bytes of the source's.
    std::string copiedAt(const std::filesystem::path& src, const std::filesystem::path& dst) const
    {
        const std::string descriptor = m_image.descriptor();
        if (!S_ISREG(statusOf(dst / descriptor).st_mode))
            return descriptor + " does not hold its file";
        const std::string text = Qv3Test::readFile((dst / descriptor).string());
        const std::string& wanted = m_image.bytes.at(descriptor);
        if (text == wanted)
            return wholeAt(dst, false);
        const auto listed = framesOf(text), expected = framesOf(wanted);
        if (!listed || !expected || listed->size() != expected->size() || !isSameButFrameNames(text, wanted))
            return descriptor + " does not hold its file";
        for (std::size_t i = 0; i < listed->size(); ++i) {
            const std::filesystem::path frame = dst / (*listed)[i];
            if (!S_ISREG(statusOf(frame).st_mode) ||
                Qv3Test::readFile(frame.string()) != Qv3Test::readFile((src / (*expected)[i]).string()))
                return "the frame " + (*listed)[i] + " does not hold the source's " + (*expected)[i];
        }
        return "";
    }

    // "" when what a copy with overwrite from src to dst, over the image
    // `old` laid out there, left is what a copy may leave: the source whole
    // as made and, done, the image whole at the target; not done, the old
    // image whole there as made, and nothing at the names of the image that
    // the old one lacks; or, with leeway.committed, the image whole at the
    // target; with leeway.leftOver, frames of the image may stand at names
    // the old one lacks.
    std::string afterCopyOver(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const ImageFiles& old, bool done, const Leeway& leeway = {}) const
    {
        const std::string atSource = wholeAt(src, true);
        if (!atSource.empty())
            return "the source changed: " + atSource;
        const std::string atTarget = copiedAt(src, dst);
        if (done)
            return atTarget.empty() ? "" : "copied, but at the target " + atTarget;
        if (leeway.committed && atTarget.empty())
            return "";
        const std::string oldImage = ImageAfter(old).wholeAt(dst, true);
        if (!oldImage.empty())
            return "not copied, and of the old image " + oldImage;
        for (const std::string& name : m_image.names) {
            if (old.bytes.count(name) || isFree(dst, name))
                continue;
            if (!leeway.leftOver || name == m_image.descriptor())
                return "not copied, but the target holds " + name;
            if (!holds(dst, name))
                return "not copied, and the target's " + name + " holds another file than the copy's";
        }
        return "";
    }

private:
    // "" when every frame name beside the descriptor holds its frame's
    // bytes: nobody finds a descriptor listing files of another, or none.
    std::string descriptorWithoutFrames(const std::filesystem::path& folder) const
    {
        for (std::size_t i = 1; i < m_image.names.size(); ++i)
            if (isFree(folder, m_image.names[i]) || !holds(folder, m_image.names[i]))
                return "the descriptor is left at " + folder.string() + " without its frame " + m_image.names[i];
        return "";
    }

    const ImageFiles& m_image;
    std::set<std::string> m_planted;
};

enum class Operation { Copy, Move, Delete };

inline const char* nameOf(Operation operation)
{
    switch (operation) {
    case Operation::Copy: return "copy";
    case Operation::Move: return "move";
    case Operation::Delete: return "delete";
    }
    return "";
}

// The image whose descriptor is src/run.json copied (over an image there
// only with overwrite) or moved to dst/run.json, or deleted.
inline bool operate(Operation operation, const std::filesystem::path& src, const std::filesystem::path& dst,
                    bool overwrite = false)
{
    const Kiv::JsonFileDevice files;
    const std::string from = (src / "run.json").string(), to = (dst / "run.json").string();
    switch (operation) {
    case Operation::Copy: return files.copyFile(from, to, overwrite);
    case Operation::Move: return files.moveFile(from, to);
    case Operation::Delete: return files.deleteFile(from);
    }
    return false;
}

} // namespace JsonTest
