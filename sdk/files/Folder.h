#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "FileHandle.h"

namespace Kiv {

// A folder held open by its descriptor, so that what is done in it stays in
// it even in a folder shared with others who may rename it, plant links in
// it or swap a subfolder for a link at any moment. The folder is looked up
// by name once, by the kernel, when it is made; every later open, creation,
// rename and removal goes relative to its descriptor. A folder renamed
// afterwards is still the one acted on; one put in its place is never seen.
//
// Nothing here follows a link in the program: a link is followed only by
// the kernel, during a lookup, where its protections for links in shared
// sticky folders apply.
class Folder
{
public:
    // A file's place: the descriptor of the folder holding it and its name
    // there. A place below a subfolder holds that subfolder open itself, for
    // as long as the place (or a copy of it) lives; dir is then its
    // descriptor, else the Folder's, valid while the Folder lives.
    struct Place
    {
        std::shared_ptr<const FileHandle> subfolder;
        int dir = -1;
        std::string leaf;
    };

    Folder() = default;
    // The folder at path ("" is the working directory), looked up by the
    // kernel, links on the way followed. One that cannot be opened holds no
    // descriptor; error() then tells why.
    explicit Folder(const std::string& path);

    explicit operator bool() const { return static_cast<bool>(m_fd); }
    int error() const { return m_error; }
    int fd() const { return m_fd.get(); }

    // Where the relative name leads, its last component taken as it is,
    // link or not. The folders on the way are entered from this folder's
    // descriptor, for this place only: links among them are followed only
    // as long as they stay below it. Nothing (errno set) when the name is
    // absolute, leads out of the folder, names the folder itself, or a
    // folder on the way is missing or cannot be entered (EMFILE included).
    std::optional<Place> place(const std::string& name) const;
    // A relative name as place() takes it: the folder path it passes
    // through (normalised, "" for none) and its last component. False
    // (errno EINVAL) for a name place() refuses by its form.
    static bool split(const std::string& name, std::string& parent, std::string& leaf);

    // The regular file at name, opened for reading without ever opening
    // anything else: a relative name from this folder (links followed by
    // the kernel, as any reader follows them), an absolute one as it
    // stands. An empty handle with errno set when it cannot be opened or is
    // no regular file (EISDIR for a folder, else EINVAL). st receives its
    // status.
    FileHandle openToRead(const std::string& name, struct stat& st) const;

    // Opens the regular file at name in the folder dir (AT_FDCWD: a path as
    // given), looking before it opens: the name is looked up without
    // opening what it leads to (O_PATH), examined, and only a regular file
    // is then opened, by that very lookup, so that a FIFO waiting for a
    // reader, or a device whose opening acts on its hardware, is never
    // opened. flags: O_RDONLY, O_WRONLY or O_RDWR, maybe O_CREAT; nothing is
    // truncated. A link at the last component is followed (by the kernel)
    // only when followLink is true, else refused (ELOOP). With O_CREAT a
    // missing name is created exclusively, never through a link, with mode
    // less the umask, and created (when given) says so. An empty handle
    // with errno set otherwise (EISDIR for a folder, EINVAL for anything
    // else that is no regular file). st receives the file's status.
    static FileHandle openRegularAt(int dir, const std::string& name, int flags, bool followLink, struct stat& st,
                                    bool* created = nullptr, unsigned mode = 0666);
    // The same at a place, never through a link there.
    static FileHandle openRegular(const Place& at, int flags, struct stat& st, unsigned mode = 0666);
    // Opens again, with flags (close-on-exec, no controlling terminal,
    // nothing created or truncated), the file that the descriptor fd holds,
    // st being its status: an open file of its own, with its own offset,
    // through fd's entry in /proc/self/fd, which leads to the very file fd
    // holds whatever has happened to its name since. Where /proc is not
    // mounted, the name at dir (AT_FDCWD: a path as given) that fd was
    // opened by is opened once more instead, non-blocking, a link at its
    // last component followed only when followLink is true, and kept only
    // when it is still that file (device and inode; ESTALE otherwise). An
    // empty handle with errno set when it cannot be opened.
    static FileHandle reopen(int fd, const struct stat& st, int dir, const std::string& name, int flags,
                             bool followLink);
    // A new file at a place, created exclusively (nothing there yet, not
    // even a dangling link) for writing, with mode less the umask; an empty
    // handle with errno set otherwise.
    static FileHandle createNew(const Place& at, unsigned mode);

    // What stands at a place, taken as it is: its status, or nothing with
    // errno set (ENOENT when nothing does).
    static std::optional<struct stat> status(const Place& at);
    static bool isFree(const Place& at);
    // True when the file at a place, taken as it is, is the file st
    // describes (device and inode). Otherwise false with errno ENOENT when
    // nothing stands there, ESTALE when another file does, and the look's
    // own error (EINTR, ENOMEM, EIO...) when it could not be seen: a look
    // that fails tells nothing of the file, so it is a failure, never
    // another file.
    static bool isSame(const Place& at, const struct stat& st);

    // A hidden name (".", 16 random hexadecimal digits, ".tmp") for a file
    // on its way into place. Short whatever the file is for, so it fits
    // wherever any name fits.
    static std::string hiddenName();
    // Whether a name has the form hiddenName gives.
    static bool isHiddenName(const std::string& name);
    // The same into a buffer, allocating nothing.
    static void hiddenName(char (&name)[32]) noexcept;
    // The folder at the relative path below dir, entered without ever
    // leaving dir (links on the way followed only while they stay below it),
    // as an O_PATH handle; an empty one with errno set. Allocates nothing.
    static FileHandle enterBeneath(int dir, const char* relative) noexcept;
    // Removes the file made at name a moment ago and held open as fd, which
    // cannot be used after all (its status could not be read, say), while
    // the name still holds it: someone else's file renamed over the name
    // stays. Left as it is when even the descriptor tells nothing.
    static void forgetMade(int dir, const char* name, int fd) noexcept;
    // A new file under a hidden name in the folder dir, made exclusively
    // (another name is tried while one is taken) for reading and writing,
    // with mode less the umask. Its name goes to name.
    static FileHandle createHidden(int dir, unsigned mode, std::string& name);

private:
    explicit Folder(FileHandle fd) : m_fd(std::move(fd)) {}

    FileHandle m_fd;
    int m_error = 0;
};

} // namespace Kiv
