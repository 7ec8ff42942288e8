#include "JournalRecord.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace Kiv {

namespace {

const char* const suffix = "-journal";
// A record lists every name of an image twice at most (a move's link and
// removal of each file) in well under a kilobyte each: this is room for an
// image of some tens of thousands of files, and the most that is read.
constexpr off_t largestRecord = off_t(64) << 20;
constexpr int version = 1;

// A record is written by hand, not built as a document: an operation on
// thousands of files writes thousands of names, and the record must cost
// little beside the renames it describes.

// A name as a JSON string. Names are bytes, not always UTF-8: every byte
// outside printable ASCII is written as the code point of the same value
// (\u00XX), and read back as that byte (see bytesOf).
void appendText(std::string& out, const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7f) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string text(const std::string& bytes)
{
    std::string out;
    appendText(out, bytes);
    return out;
}

// The bytes of a name written by appendText; throws for a code point that
// is no byte.
std::string bytesOf(const std::string& utf8)
{
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            bytes += static_cast<char>(b);
        } else if ((b == 0xc2 || b == 0xc3) && i + 1 < utf8.size()) {
            bytes += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        } else {
            throw std::invalid_argument("name");
        }
    }
    return bytes;
}

// A number in decimal, appended to out.
template <typename Number> void appendNumber(std::string& out, Number value)
{
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// An identity: [device, inode, birth seconds, birth nanoseconds, whether
// the birth time is kept], appended to out.
void appendId(std::string& out, const FileId& id)
{
    out += '[';
    appendNumber(out, static_cast<unsigned long long>(id.dev));
    out += ',';
    appendNumber(out, static_cast<unsigned long long>(id.ino));
    out += ',';
    appendNumber(out, id.hasBirth ? id.bornSeconds : 0LL);
    out += ',';
    appendNumber(out, id.hasBirth ? id.bornNanoseconds : 0U);
    out += id.hasBirth ? ",true" : ",false";
    // The handle's digest, where the file system keeps no birth time.
    if (id.hasHandle) {
        out += ',';
        appendNumber(out, id.handle);
    }
    out += ']';
}

std::string idText(const FileId& id)
{
    std::string out;
    appendId(out, id);
    return out;
}

// A name as the record gives a file: its image's number, its path below the
// image's folder (parent, when not empty, then leaf), and that folder's
// identity; appended to out.
void appendName(std::string& out, std::size_t image, const std::string& parent, const std::string& leaf,
                const FileId& folder)
{
    out += "{\"image\":";
    appendNumber(out, image);
    out += ",\"path\":";
    if (parent.empty()) {
        appendText(out, leaf);
    } else {
        appendText(out, parent + "/" + leaf);
    }
    out += ",\"folder\":";
    appendId(out, folder);
    out += '}';
}

std::string nameText(const JournalRecord::Name& at, const FileId& folder)
{
    std::string out;
    appendName(out, at.image, std::string(), at.path, folder);
    return out;
}

// The identity a record names; throws json's errors for one that is not.
FileId idOf(const json& j)
{
    if (!j.is_array() || j.size() < 5 || j.size() > 6)
        throw std::invalid_argument("identity");
    FileId id;
    id.dev = static_cast<dev_t>(j.at(0).get<unsigned long long>());
    id.ino = static_cast<ino_t>(j.at(1).get<unsigned long long>());
    id.hasBirth = j.at(4).get<bool>();
    id.bornSeconds = j.at(2).get<long long>();
    id.bornNanoseconds = j.at(3).get<unsigned>();
    id.hasHandle = j.size() == 6;
    id.handle = id.hasHandle ? j.at(5).get<unsigned long long>() : 0;
    return id;
}

// Writes all of text at the end of the file. EIO for a write that wrote
// nothing.
bool writeAll(int fd, const char* text, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool lock(int fd) noexcept
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (int i = 0; i < 3; ++i) {
        if (::fcntl(fd, F_OFD_SETLK, &whole) == 0)
            return true;
        if (errno != EINTR)
            break;
    }
    if (errno == EAGAIN || errno == EACCES)
        errno = EBUSY;
    return false;
}

// Removes the record at name in dir while it is the record held. Not by
// way of a hidden name, as other files go: a kill on the way would leave
// the record under a name nobody looks for, and its image unrecovered. The
// name is the record's own, whose lock this process holds.
bool removeRecord(int dir, const char* name, const FileId& record) noexcept
{
    FileId seen;
    if (!FileId::at(dir, name, seen))
        return errno == ENOENT;
    if (!seen.is(record)) {
        errno = ESTALE;
        return false;
    }
    for (int i = 0; i < 2; ++i)
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT)
            return true;
    return false;
}

// Gives the file fd, made without a name (O_TMPFILE), the free name in
// dir: by its descriptor where the process may (AT_EMPTY_PATH), else
// through its entry in /proc. A link that fails for a passing reason (EIO,
// ESTALE on NFS) is tried once more: the ways by a hidden name that follow
// where this fails leave more behind when killed. False (errno set; EEXIST
// when the name is taken).
bool linkNameless(int fd, int dir, const char* name) noexcept
{
    for (int tries = 0; tries < 2; ++tries) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != EIO && errno != EINTR && errno != EAGAIN && errno != EBUSY && errno != ESTALE)
            break;
    }
    if (errno == EEXIST || !Journal::hasProc())
        return false;
    char entry[32];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, entry, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

// How many hidden names a file made for an operation tries while each is
// taken: names are random, so a taken one was planted.
constexpr int namesToTry = 8;

// A new record, written whole and locked, at the free name in dir; its
// handle, or an empty one with errno set (EEXIST when the name is taken).
// It is made without a name (O_TMPFILE) and linked at its name once whole,
// so that a kill on the way leaves nothing. Where the file system or the
// process cannot link it, it is made at its name itself and locked before
// anything is written: a kill on the way leaves it there empty, which a
// recovery takes for no record and removes. (Not under a hidden name
// renamed into place: a kill would leave a hidden file that no record
// names.) Locked, it is proved to be still at its name: a recovery that
// took it for a dead one's while it was empty may have removed it.
FileHandle placeRecord(int dir, const std::string& name, const std::string& text, FileId& id)
{
    FileHandle file(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file) {
        if (!FileId::of(file.get(), id) || !writeAll(file.get(), text.data(), text.size()) || !lock(file.get()))
            return FileHandle();
        if (linkNameless(file.get(), dir, name.c_str()))
            return file;
        if (errno == EEXIST)
            return FileHandle();
    }
    file = FileHandle(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return file;
    if (!FileId::of(file.get(), id)) {
        const int error = errno;
        Folder::forgetMade(dir, name.c_str(), file.get());
        errno = error;
        return FileHandle();
    }
    FileId there;
    bool placed = lock(file.get());
    if (placed && !FileId::at(dir, name.c_str(), there)) {
        placed = false;
        if (errno == ENOENT)
            errno = EBUSY;
    }
    if (placed && !there.is(id)) {
        // Removed meanwhile, and maybe another record made at the name: an
        // operation on the image began.
        errno = EBUSY;
        placed = false;
    }
    if (placed && writeAll(file.get(), text.data(), text.size()))
        return file;
    const int error = errno;
    removeRecord(dir, name.c_str(), id);
    errno = error;
    return FileHandle();
}

std::string randomToken()
{
    char token[32];
    Folder::hiddenName(token);
    return std::string(token + 1, 16);
}

// A record opened to be recovered: examined before it is read, locked.
// An empty one is no record: its operation died as it made it (see
// placeRecord), before it had changed anything.
struct Opened
{
    FileHandle file;
    FileId id;
    bool empty = false;
    json header;
    std::vector<json> lines;
};

// Opens, checks, locks and reads the record name in dir. False (errno set)
// as recover says; ENOENT when none stands.
bool openRecord(int dir, const std::string& name, Opened& record)
{
    struct stat st;
    record.file = Folder::openRegularAt(dir, name, O_RDWR, false, st);
    if (!record.file) {
        if (errno == EINVAL || errno == EISDIR)
            errno = EPERM;
        return false;
    }
    // Who owns a record, and the mode of its folder, as they show, prove
    // nothing: root, a server mapping owners, or another program of the same
    // user may have made it, and a network mount shows the mode its client
    // chose. It is proved, in every folder alike, by what it names (this
    // folder and descriptor by identity, every file by identity), by its
    // lock, and by being this file and no other's second name.
    if (st.st_nlink != 1) {
        errno = EPERM;
        return false;
    }
    if (!FileId::of(record.file.get(), record.id) || !lock(record.file.get()))
        return false;
    // Its length once locked: its maker, while alive, locks it before
    // writing anything.
    if (::fstat(record.file.get(), &st) != 0)
        return false;
    if (st.st_size > largestRecord) {
        errno = EBADMSG;
        return false;
    }
    if (st.st_size == 0) {
        record.empty = true;
        return true;
    }
    // Read whole, within the bound examined: a record grown since is cut at it.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(record.file.get(), &text[got], text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // Whole lines only: a last one without its newline was being written
    // when its writer died.
    const std::size_t end = text.rfind('\n');
    std::size_t start = 0;
    try {
        while (end != std::string::npos && start <= end) {
            const std::size_t stop = text.find('\n', start);
            record.lines.push_back(json::parse(text.begin() + static_cast<long>(start),
                                               text.begin() + static_cast<long>(stop)));
            start = stop + 1;
        }
    } catch (const json::exception&) {
        errno = EBADMSG;
        return false;
    }
    if (record.lines.empty() || !record.lines[0].is_object() || record.lines[0].value("journal", 0) != version) {
        errno = EBADMSG;
        return false;
    }
    record.header = record.lines[0];
    record.lines.erase(record.lines.begin());
    return true;
}

// A file as the record names it.
struct Named
{
    std::size_t image = 0;
    std::string parent, leaf;
    FileId folder, file;
    bool known = true; // false: a file made, noted before its identity was known
};

// One step of a plan, read back.
struct Step
{
    std::string kind; // link, place, exchange, restore, remove
    Named from, to;
    FileId other;
    bool withAnotherName = false;
    long long length = 0;
};

// The recovery of one record: the images' folders, the folders below them
// entered by the names the record gives (each proved to be the folder it
// names), and what their hidden names hold.
class Recoverer
{
public:
    std::vector<std::shared_ptr<const Folder>> roots;
    std::vector<FileId> rootIds;
    std::vector<std::string> descriptors;
    int error = 0;

    // The folder of a named file, or -1 (errno set).
    int folderOf(const Named& at)
    {
        if (at.image >= roots.size()) {
            errno = EBADMSG;
            return -1;
        }
        if (at.parent.empty())
            return at.folder.is(rootIds[at.image]) ? roots[at.image]->fd() : (errno = ESTALE, -1);
        auto& held = m_entered[{at.image, at.parent}];
        if (!held) {
            FileHandle dir = Folder::enterBeneath(roots[at.image]->fd(), at.parent.c_str());
            FileId seen;
            if (!dir || !FileId::of(dir.get(), seen))
                return -1;
            if (!seen.is(at.folder)) {
                errno = ESTALE;
                return -1;
            }
            held = std::make_shared<FileHandle>(std::move(dir));
        }
        return held->get();
    }

    bool holds(int dir, const std::string& leaf, const FileId& file, FileId* seen = nullptr)
    {
        FileId there;
        const bool same = FileId::at(dir, leaf.c_str(), there) && there.is(file);
        if (seen)
            *seen = there;
        return same;
    }

    // The hidden names of a folder that hold file.
    std::vector<std::string> hiddenHolding(int dir, const FileId& file)
    {
        auto& listed = m_hidden[dir];
        if (!listed.scanned) {
            listed.scanned = true;
            const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
            if (!listing) {
                if (fd >= 0)
                    ::close(fd);
                listed.error = errno;
            } else {
                // A listing cut short by an error is no whole listing: a
                // name it did not reach may hold what the record names.
                for (;;) {
                    errno = 0;
                    const dirent* entry = ::readdir(listing);
                    if (!entry) {
                        listed.error = errno;
                        break;
                    }
                    FileId id;
                    if (Folder::isHiddenName(entry->d_name) && FileId::at(dir, entry->d_name, id))
                        listed.names.emplace_back(entry->d_name, id);
                }
                ::closedir(listing);
            }
        }
        // A folder that cannot be listed may hold what the record names
        // under a hidden name: the record stays.
        if (listed.error != 0) {
            errno = listed.error;
            failed();
        }
        std::vector<std::string> found;
        for (const auto& [name, id] : listed.names)
            if (id.is(file))
                found.push_back(name);
        return found;
    }

    // Records a failure; the record then stays.
    void failed()
    {
        if (error == 0)
            error = errno != 0 ? errno : EIO;
    }

    // The file goes from every hidden name of its folder (the finishing
    // removals move a name aside before removing it). With anotherName, only
    // while it has a name besides.
    void dropHidden(int dir, const FileId& file, bool anotherName)
    {
        for (const std::string& name : hiddenHolding(dir, file)) {
            FileId seen;
            if (!holds(dir, name, file, &seen))
                continue;
            if (anotherName && seen.links < 2)
                continue;
            if (!Journal::removeHidden(dir, name.c_str(), file) && errno != ENOENT)
                failed();
        }
    }

    // The file back at its name from a hidden name of its folder, or of
    // the other folder given; only into a free name.
    bool putBack(int dir, const std::string& leaf, const FileId& file, int elsewhere = -1)
    {
        if (holds(dir, leaf, file))
            return true;
        for (const int from : {dir, elsewhere}) {
            if (from < 0)
                continue;
            for (const std::string& name : hiddenHolding(from, file)) {
                // The hidden name may have been given to another file since
                // it was listed: what came must be the file (else ESTALE).
                FileId there;
                if (Journal::renameNoReplace(from, name.c_str(), dir, leaf.c_str()) &&
                    FileId::at(dir, leaf.c_str(), there)) {
                    if (there.is(file))
                        return true;
                    errno = ESTALE;
                }
                failed();
                return false;
            }
        }
        return true; // not found: nothing of it to put back
    }

    void undo(const Step& step)
    {
        // Removals never ran before the commit; a file rewritten in place
        // gets its old bytes back with the backups, which name every copy
        // from the moment it is made.
        if (step.kind == "remove" || step.kind == "restore")
            return;
        const int to = folderOf(step.to);
        if (to < 0)
            return failed();
        if (step.kind == "link") {
            const int from = folderOf(step.from);
            if (from < 0)
                return failed();
            if (holds(from, step.from.leaf, step.to.file)) {
                // Linked: the new name goes while the old one holds the file.
                if (holds(to, step.to.leaf, step.to.file) &&
                    !Journal::removeIfSame(to, step.to.leaf.c_str(), step.to.file, true) && errno != ENOENT)
                    failed();
                dropHidden(to, step.to.file, true);
                return;
            }
            // Renamed, as moves once did where links were refused (records
            // they left may still stand): back into the free old name.
            if (holds(to, step.to.leaf, step.to.file)) {
                if (!Journal::renameNoReplace(to, step.to.leaf.c_str(), from, step.from.leaf.c_str()))
                    failed();
                return;
            }
            putBack(from, step.from.leaf, step.to.file, to);
            return;
        }
        if (step.kind == "place") {
            if (holds(to, step.to.leaf, step.to.file) &&
                !Journal::removeIfSame(to, step.to.leaf.c_str(), step.to.file, false))
                failed();
            // An undo killed on the way leaves it at its aside name; the
            // staged file goes with the files made.
            dropHidden(to, step.to.file, false);
            return;
        }
        if (step.kind == "exchange") {
            // to.file: the old file, other: ours.
            FileId ours;
            if (holds(to, step.to.leaf, step.other, &ours)) {
                // Where renames take no flags, ours comes in by a link and
                // a removal of its staged name: killed between the two, it
                // stands under both, and the name simply goes again.
                if (ours.links > 1 && holds(to, step.from.leaf, step.other)) {
                    if (!Journal::removeIfSame(to, step.to.leaf.c_str(), step.other, true) && errno != ENOENT)
                        return failed();
                    putBack(to, step.to.leaf, step.to.file);
                    return;
                }
                // Ours goes back to its staged name, where it goes with
                // the files made: exchanged there, or, without the
                // exchange, moved aside there unless the old file waits
                // there. Where it waits there (exchanged with flags that
                // the file system takes no more), or ours was exchanged
                // with it at another hidden name, ours ends under a name
                // of its own, and goes from there: it was never committed.
                for (const std::string& name : hiddenHolding(to, step.to.file)) {
                    char back[32];
                    if (!Journal::exchangeIfSame(to, name.c_str(), step.to.leaf.c_str(), step.other, step.to.file,
                                                 back, name == step.from.leaf ? nullptr : step.from.leaf.c_str()))
                        return failed();
                    if (step.from.leaf != back &&
                        (back[0] == 0 || (!Journal::removeHidden(to, back, step.other) && errno != ENOENT)))
                        failed();
                    return;
                }
                return failed_(ENOENT); // the old file is nowhere: ours stays
            }
            // Whatever stands at the name, the old file goes back only into
            // it while free; a look that fails is a failure.
            if (!FileId::at(to, step.to.leaf.c_str(), m_seen) && errno != ENOENT)
                return failed();
            putBack(to, step.to.leaf, step.to.file);
            // Where renames take no flags, the old file is moved aside by a
            // link and a removal of its name: killed between the two, it
            // stands under a hidden name too, which goes while it has its
            // own. (A file of one name needs no look for others.)
            FileId home;
            if (holds(to, step.to.leaf, step.to.file, &home) && home.links > 1)
                dropHidden(to, step.to.file, true);
            return;
        }
    }

    // The old bytes of a file rewritten in place back from their copy; the
    // copy then goes with the files made. Without its file, the copy stays.
    void restore(const Step& step)
    {
        const int copyDir = folderOf(step.from);
        const int fileDir = folderOf(step.to);
        if (copyDir < 0 || fileDir < 0)
            return failed();
        struct stat st;
        FileHandle copy = Folder::openRegularAt(copyDir, step.from.leaf, O_RDONLY, false, st);
        FileHandle file = Folder::openRegularAt(fileDir, step.to.leaf, O_WRONLY, false, st);
        FileId copyId, fileId;
        const bool opened = copy && file && FileId::of(copy.get(), copyId) && FileId::of(file.get(), fileId);
        if (!opened || !copyId.is(step.from.file) || !fileId.is(step.to.file)) {
            // Gone (ENOENT), the file has nothing to get back, or the copy
            // nothing to give. Another file (ESTALE), or a call that
            // failed, keeps the record.
            if (opened)
                errno = ESTALE;
            if (errno != ENOENT)
                failed();
            m_keep.push_back(step.from.file);
            return;
        }
        char buffer[1 << 14];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(copy.get(), buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (n > 0 && ::pwrite(file.get(), buffer, static_cast<std::size_t>(n), offset) != n)) {
                failed();
                m_keep.push_back(step.from.file);
                return;
            }
            if (n == 0)
                break;
            offset += n;
        }
        if (offset != step.length || ::ftruncate(file.get(), step.length) != 0) {
            failed_(errno != 0 ? errno : EIO);
            m_keep.push_back(step.from.file);
        }
    }

    void finish(const Step& step)
    {
        const int to = folderOf(step.to);
        if (to < 0)
            return failed();
        if (step.kind == "remove") {
            if (holds(to, step.to.leaf, step.to.file) &&
                !Journal::removeIfSame(to, step.to.leaf.c_str(), step.to.file, step.withAnotherName) &&
                errno != ENOENT)
                failed();
            dropHidden(to, step.to.file, step.withAnotherName);
        } else if (step.kind == "exchange") {
            dropHidden(to, step.to.file, false); // the old file replaced
        }
    }

    // A hidden file the operation made goes, unless it is the only copy of
    // old bytes that could not be put back.
    void dropMade(const Named& at)
    {
        for (const FileId& kept : m_keep)
            if (kept.is(at.file))
                return;
        const int dir = folderOf(at);
        if (dir < 0)
            return errno == ENOENT ? void() : failed();
        FileId file = at.file;
        if (!at.known && !isMadeUnknown(dir, at.leaf, file))
            return;
        if (holds(dir, at.leaf, file) && !Journal::removeHidden(dir, at.leaf.c_str(), file) && errno != ENOENT)
            failed();
    }

    // A new file the operation made at a visible name goes from every
    // hidden name of its folder (a removal moves the name aside first), and,
    // unless kept (a saved descriptor lists it), from its name while the
    // name holds it.
    void dropNew(const Named& at, bool kept)
    {
        const int dir = folderOf(at);
        if (dir < 0)
            return errno == ENOENT ? void() : failed();
        FileId file = at.file;
        if (!at.known && (kept || !isMadeUnknown(dir, at.leaf, file)))
            return;
        if (!kept && holds(dir, at.leaf, file) && !Journal::removeIfSame(dir, at.leaf.c_str(), file, false) &&
            errno != ENOENT)
            failed();
        dropHidden(dir, file, false);
    }

    // Whether the file at a name written down before its file was created
    // (see JournalRecord::createMade) is the one made there; file gets its
    // identity. The name is random, and was written before an exclusive
    // create made the file there, whose identity was written before a byte
    // went into it. So a file whose identity the record lacks is taken for
    // the one made only while it is as that file was: a regular file, empty,
    // with no other name. Removing it then loses no bytes, whoever put it
    // there. Any other file is left.
    bool isMadeUnknown(int dir, const std::string& leaf, FileId& file)
    {
        struct stat st;
        if (!FileId::at(dir, leaf.c_str(), file) || ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failed();
            return false;
        }
        return S_ISREG(st.st_mode) && st.st_ino == file.ino && st.st_nlink == 1 &&
               st.st_size == 0;
    }

private:
    void failed_(int e)
    {
        errno = e;
        failed();
    }

    struct Listed
    {
        bool scanned = false;
        int error = 0;
        std::vector<std::pair<std::string, FileId>> names;
    };
    std::map<std::pair<std::size_t, std::string>, std::shared_ptr<FileHandle>> m_entered;
    std::map<int, Listed> m_hidden;
    std::vector<FileId> m_keep;
    FileId m_seen;
};

// A named file as the record gives it. A name that climbs out of its
// folder, or any other form recovery would not act on, throws.
Named namedOf(const json& j, const json* file = nullptr)
{
    Named at;
    at.image = j.at("image").get<std::size_t>();
    const std::string path = bytesOf(j.at("path").get<std::string>());
    if (!Folder::split(path, at.parent, at.leaf) || path != (at.parent.empty() ? at.leaf : at.parent + "/" + at.leaf))
        throw std::invalid_argument("path");
    at.folder = idOf(j.at("folder"));
    if (file)
        at.file = idOf(*file);
    return at;
}

} // namespace

std::string JournalRecord::nameOf(const std::string& leaf)
{
    const std::string plain = "." + leaf + suffix;
    if (plain.size() <= NAME_MAX)
        return plain;
    // FNV-1a of the whole name keeps records of long names apart.
    unsigned long long hash = 14695981039346656037ULL;
    for (const unsigned char c : leaf)
        hash = (hash ^ c) * 1099511628211ULL;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", hash);
    return "." + leaf.substr(0, 200) + tail + suffix;
}

bool JournalRecord::isClear(int dir, const std::string& leaf) noexcept
{
    try {
        struct stat st;
        if (::fstatat(dir, nameOf(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        // An empty record is none yet: its operation has changed nothing.
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            errno = EBUSY;
            return false;
        }
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

bool JournalRecord::recover(const Folder& folder, const std::string& leaf, Recovery* done)
{
    if (done)
        *done = Recovery{};
    Opened here;
    if (!openRecord(folder.fd(), nameOf(leaf), here))
        return errno == ENOENT;
    if (here.empty)
        return removeRecord(folder.fd(), nameOf(leaf).c_str(), here.id);
    Recoverer recoverer;
    std::vector<Opened> others;
    std::vector<Step> plan;
    std::vector<Named> made, created;
    std::vector<Step> backups;
    std::vector<bool> committed;
    Recovery recovery;
    try {
        const json& images = here.header.at("images");
        const std::size_t self = here.header.at("here").get<std::size_t>();
        const std::string token = here.header.at("token").get<std::string>();
        recovery.operation = here.header.at("operation").get<std::string>();
        recovery.source = bytesOf(here.header.value("source", std::string()));
        if (!images.is_array() || self >= images.size())
            throw std::invalid_argument("images");
        FileId selfId;
        if (!FileId::of(folder.fd(), selfId))
            return false;
        for (std::size_t i = 0; i < images.size(); ++i) {
            const json& image = images[i];
            const FileId id = idOf(image.at("folder"));
            const std::string name = bytesOf(image.at("leaf").get<std::string>());
            std::string parent, checked;
            if (!Folder::split(name, parent, checked) || !parent.empty())
                throw std::invalid_argument("leaf");
            std::shared_ptr<const Folder> root;
            if (i == self) {
                if (!id.is(selfId) || name != leaf)
                    throw std::invalid_argument("here");
                root = std::shared_ptr<const Folder>(&folder, [](const Folder*) {});
            } else {
                auto opened = std::make_shared<Folder>(bytesOf(image.at("path").get<std::string>()));
                FileId seen;
                if (!*opened || !FileId::of(opened->fd(), seen) || !seen.is(id)) {
                    errno = ESTALE;
                    return false;
                }
                // The other image's record, of the same operation, is held
                // too; one that is gone, or another's, is left alone.
                Opened other;
                if (openRecord(opened->fd(), nameOf(name), other)) {
                    if (other.empty || other.header.value("token", std::string()) == token)
                        others.push_back(std::move(other));
                } else if (errno == EBUSY) {
                    return false;
                }
                root = std::move(opened);
            }
            recoverer.roots.push_back(std::move(root));
            recoverer.rootIds.push_back(id);
            recoverer.descriptors.push_back(name);
            recovery.images.emplace_back(id, name);
        }
        // The lines after the header; plans are numbered, and so are their
        // commits.
        for (const json& line : here.lines) {
            if (line.contains("made")) {
                const json& m = line.at("made");
                made.push_back(namedOf(m.at("at"), m.at("id").is_null() ? nullptr : &m.at("id")));
                made.back().known = !m.at("id").is_null();
                if (!Folder::isHiddenName(made.back().leaf))
                    throw std::invalid_argument("made");
            } else if (line.contains("new")) {
                // A new file is made at a visible name that is no
                // descriptor: one named as a descriptor, or hidden, was
                // never an operation's.
                const json& m = line.at("new");
                created.push_back(namedOf(m.at("at"), m.at("id").is_null() ? nullptr : &m.at("id")));
                created.back().known = !m.at("id").is_null();
                const Named& at = created.back();
                if (Folder::isHiddenName(at.leaf) || at.image >= images.size() ||
                    (at.parent.empty() && at.leaf == bytesOf(images[at.image].at("leaf").get<std::string>())))
                    throw std::invalid_argument("new");
            } else if (line.contains("plan")) {
                for (const json& s : line.at("plan")) {
                    Step step;
                    step.kind = s.at("kind").get<std::string>();
                    step.to = namedOf(s.at("to"), &s.at("file"));
                    if (s.contains("from"))
                        step.from = namedOf(s.at("from"), s.contains("copy") ? &s.at("copy") : &s.at("file"));
                    if (s.contains("other"))
                        step.other = idOf(s.at("other"));
                    step.withAnotherName = s.value("another", false);
                    step.length = s.value("length", 0LL);
                    plan.push_back(std::move(step));
                }
                committed.push_back(false);
            } else if (line.contains("backup")) {
                const json& b = line.at("backup");
                Step step;
                step.kind = "restore";
                step.from = namedOf(b.at("copy"), &b.at("copyId"));
                step.to = namedOf(b.at("of"), &b.at("id"));
                step.length = b.at("length").get<long long>();
                if (!Folder::isHiddenName(step.from.leaf) || step.length < 0)
                    throw std::invalid_argument("backup");
                backups.push_back(std::move(step));
            } else if (line.contains("commit")) {
                const std::size_t n = line.at("commit").get<std::size_t>();
                if (n >= committed.size())
                    throw std::invalid_argument("commit");
                committed[n] = true;
            } else if (line.contains("undo")) {
                const std::size_t n = line.at("undo").get<std::size_t>();
                if (n >= committed.size())
                    throw std::invalid_argument("undo");
                committed[n] = false;
            } else {
                throw std::invalid_argument("line");
            }
        }
        // Names the recovery may act on: hidden names, and the visible names
        // the steps name as their own. A visible name is never removed
        // unless the plan said so, and then only while it holds the file.
        for (const Step& step : plan) {
            static const std::set<std::string> kinds{"link", "place", "exchange", "restore", "remove"};
            if (!kinds.count(step.kind))
                throw std::invalid_argument("kind");
            if ((step.kind == "place" || step.kind == "exchange" || step.kind == "restore") &&
                !Folder::isHiddenName(step.from.leaf))
                throw std::invalid_argument("staged");
        }
    } catch (const std::exception&) {
        errno = EBADMSG;
        return false;
    }

    // The plans in reverse, each taken back or finished by its own commit.
    // A record holds one plan for each journal run under it, in the order
    // they ran; only the last can have stopped mid-way.
    std::vector<std::pair<std::size_t, std::size_t>> runs; // each plan's steps
    std::size_t at = 0;
    for (const json& line : here.lines)
        if (line.contains("plan")) {
            runs.emplace_back(at, at + line.at("plan").size());
            at += line.at("plan").size();
        }
    bool anyCommitted = false, anyUndone = false;
    for (std::size_t r = runs.size(); r-- > 0;) {
        const auto [begin, end] = runs[r];
        if (committed[r]) {
            anyCommitted = true;
            for (std::size_t i = begin; i < end; ++i)
                recoverer.finish(plan[i]);
        } else {
            anyUndone = true;
            for (std::size_t i = end; i-- > begin;)
                recoverer.undo(plan[i]);
        }
    }
    // The old bytes of a file rewritten in place go back unless a plan
    // that holds them committed; their copy then goes with the files made.
    for (const Step& backup : backups) {
        bool kept = false;
        for (std::size_t r = 0; r < runs.size(); ++r)
            for (std::size_t i = runs[r].first; i < runs[r].second; ++i)
                kept = kept || (committed[r] && plan[i].kind == "restore" && plan[i].from.file.is(backup.from.file));
        if (!kept) {
            recoverer.restore(backup);
            anyUndone = true;
        }
        made.push_back(backup.from);
    }
    for (const Named& at : made)
        recoverer.dropMade(at);
    // New files stay where a plan that replaced their image's descriptor
    // committed: the descriptor saved lists them. Otherwise they go, each
    // while its name holds it. A new file replaced by a committed exchange
    // (a frame written twice) is new in the file that replaced it.
    std::vector<bool> saved(recoverer.roots.size(), false);
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (std::size_t i = runs[r].first; i < runs[r].second && committed[r]; ++i) {
            const Step& step = plan[i];
            if (step.to.parent.empty() && step.to.image < saved.size() &&
                step.to.leaf == recoverer.descriptors[step.to.image])
                saved[step.to.image] = true;
            if (step.kind == "exchange")
                for (Named& at : created)
                    if (at.image == step.to.image && at.parent == step.to.parent && at.leaf == step.to.leaf &&
                        at.file.is(step.to.file))
                        at.file = step.other;
        }
    for (const Named& at : created) {
        recoverer.dropNew(at, saved[at.image]);
        anyUndone = anyUndone || !saved[at.image];
    }
    if (recoverer.error != 0) {
        errno = recoverer.error;
        return false;
    }
    recovery.outcome = anyCommitted && !anyUndone ? Outcome::Finished : Outcome::Undone;
    // Every record of the operation goes, each while it is still the one
    // read; this one last.
    for (Opened& other : others)
        for (std::size_t i = 0; i < recoverer.roots.size(); ++i) {
            const std::string name = nameOf(recoverer.descriptors[i]);
            FileId seen;
            if (FileId::at(recoverer.roots[i]->fd(), name.c_str(), seen) && seen.is(other.id))
                removeRecord(recoverer.roots[i]->fd(), name.c_str(), other.id);
        }
    if (!removeRecord(folder.fd(), nameOf(leaf).c_str(), here.id))
        return false;
    if (done)
        *done = std::move(recovery);
    return true;
}

JournalRecord::~JournalRecord()
{
    end(false);
}

JournalRecord::Name JournalRecord::beside(const Name& name, const std::string& leaf)
{
    const std::string parent = fs::path(name.path).parent_path().string();
    return Name{name.image, parent.empty() ? leaf : parent + "/" + leaf};
}

bool JournalRecord::begin(const std::string& operation, std::vector<Image> images, const std::string& source,
                          bool now)
{
    end(true);
    m_images = std::move(images);
    m_roots.clear();
    std::string list;
    for (const Image& image : m_images) {
        FileId id;
        if (!FileId::of(image.dir, id))
            return false;
        m_roots.push_back(id);
        std::error_code ec;
        const fs::path absolute = fs::absolute(image.path.empty() ? fs::path(".") : fs::path(image.path), ec);
        if (ec) {
            errno = ec.value();
            return false;
        }
        list += list.empty() ? "[" : ",";
        list += "{\"path\":" + text(absolute.lexically_normal().string()) + ",\"folder\":" + idText(id) +
                ",\"leaf\":" + text(image.leaf) + "}";
    }
    const std::string token = randomToken();
    for (std::size_t i = 0; i < m_images.size(); ++i) {
        m_headers.push_back("{\"journal\":" + std::to_string(version) + ",\"operation\":" + text(operation) +
                            ",\"source\":" + text(source) + ",\"token\":" + text(token) +
                            ",\"here\":" + std::to_string(i) + ",\"images\":" + list + "]}\n");
    }
    m_plan.clear();
    m_steps = 0;
    m_error = 0;
    m_leftMade = false;
    return !now || place();
}

bool JournalRecord::place()
{
    if (!m_records.empty() || m_headers.empty())
        return true;
    // The last image's record first, and gone last (see end): a record left
    // alone by a kill between two stands beside a move's target, where no
    // reader of the source is held up by it, and where the next operation
    // on the target finds it.
    for (std::size_t i = m_images.size(); i-- > 0;) {
        const int dir = m_images[i].dir;
        Record record{dir, nameOf(m_images[i].leaf), {}, {}};
        // Written whole and locked before it appears at its name: nobody
        // ever finds it half written, or unlocked while its operation runs.
        record.file = placeRecord(dir, record.name, m_headers[i], record.id);
        if (!record.file) {
            // A record at the name belongs to an operation begun meanwhile.
            const int error = errno == EEXIST ? EBUSY : errno;
            end(true);
            errno = error;
            return false;
        }
        m_records.push_back(std::move(record));
    }
    return true;
}

bool JournalRecord::append(const std::string& line) noexcept
{
    try {
        if (!place()) {
            m_error = m_error != 0 ? m_error : errno;
            return false;
        }
    } catch (...) {
        errno = ENOMEM;
        m_error = m_error != 0 ? m_error : errno;
        return false;
    }
    for (Record& record : m_records)
        if (!writeAll(record.file.get(), line.data(), line.size())) {
            m_error = m_error != 0 ? m_error : errno;
            return false;
        }
    return true;
}

bool JournalRecord::appendSpot(std::string& out, const Journal::Spot& at) const
{
    for (std::size_t i = 0; i < m_images.size(); ++i) {
        if (m_images[i].folders != at.folders)
            continue;
        const std::string& parent = at.folder ? at.folder->path : std::string();
        appendName(out, i, parent, at.leaf, parent.empty() ? m_roots[i] : at.folder->id);
        return true;
    }
    return false;
}

std::string JournalRecord::spot(const Journal::Spot& at) const
{
    std::string out;
    appendSpot(out, at);
    return out;
}

bool JournalRecord::made(const Journal::Spot& at, const FileId& file)
{
    return !active() || noteMade(spot(at), &file);
}

bool JournalRecord::made(const Name& at, const FileId& folder, const FileId& file)
{
    return !active() || noteMade(nameText(at, folder), &file);
}

bool JournalRecord::noteMade(const std::string& at, const FileId* file)
{
    if (at.empty())
        return true; // not in an image the record covers
    return append("{\"made\":{\"at\":" + at + ",\"id\":" + (file ? idText(*file) : "null") + "}}\n");
}

FileHandle JournalRecord::createNoted(int dir, unsigned mode, std::string& leaf, FileId& id,
                                      const std::function<std::string(const std::string&)>& at)
{
    if (!active()) {
        FileHandle file = Folder::createHidden(dir, mode, leaf);
        if (file && !FileId::of(file.get(), id)) {
            const int error = errno;
            Folder::forgetMade(dir, leaf.c_str(), file.get());
            errno = error;
            return FileHandle();
        }
        return file;
    }
    FileHandle file(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (file) {
        if (!FileId::of(file.get(), id))
            return FileHandle();
        for (int i = 0; i < namesToTry; ++i) {
            leaf = Folder::hiddenName();
            if (!noteMade(at(leaf), &id))
                return FileHandle();
            if (linkNameless(file.get(), dir, leaf.c_str()))
                return file;
            if (errno != EEXIST)
                break;
        }
        if (errno == EEXIST)
            return FileHandle();
        file.close();
    }
    // The name first, then the file, then its identity. Until that is
    // written, what proves the file is what only the file made here can be
    // (see dropMade).
    for (int i = 0; i < namesToTry && !file; ++i) {
        leaf = Folder::hiddenName();
        if (!noteMade(at(leaf), nullptr))
            return FileHandle();
        file = FileHandle(::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   static_cast<mode_t>(mode)));
        if (!file && errno != EEXIST)
            return file;
    }
    if (file && (!FileId::of(file.get(), id) || !noteMade(at(leaf), &id))) {
        const int error = errno;
        Folder::forgetMade(dir, leaf.c_str(), file.get());
        FileId left;
        m_leftMade = m_leftMade || FileId::at(dir, leaf.c_str(), left) || errno != ENOENT;
        errno = error;
        return FileHandle();
    }
    return file;
}

FileHandle JournalRecord::createMade(Journal::Spot& at, int dir, unsigned mode, FileId& id)
{
    // A spot outside the images the record covers is noted nowhere.
    return createNoted(dir, mode, at.leaf, id, [&](const std::string&) { return spot(at); });
}

FileHandle JournalRecord::createMade(int dir, const Name& name, unsigned mode, std::string& hidden, FileId& folder,
                                     FileId& id)
{
    if (!FileId::of(dir, folder))
        return FileHandle();
    return createNoted(dir, mode, hidden, id,
                       [&](const std::string& leaf) { return nameText(beside(name, leaf), folder); });
}

FileHandle JournalRecord::createNew(int dir, const Name& name, unsigned mode, FileId& id)
{
    const std::string leaf = fs::path(name.path).filename().string();
    const auto create = [&] {
        return FileHandle(::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   static_cast<mode_t>(mode)));
    };
    FileId folder;
    if (active() && !FileId::of(dir, folder))
        return FileHandle();
    const auto note = [&](const FileId* file) {
        return !active() || append("{\"new\":{\"at\":" + nameText(name, folder) +
                                   ",\"id\":" + (file ? idText(*file) : "null") + "}}\n");
    };
    FileHandle file;
    if (active())
        file = FileHandle(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (file) {
        if (!FileId::of(file.get(), id) || !note(&id))
            return FileHandle();
        if (linkNameless(file.get(), dir, leaf.c_str()))
            return file;
        // A process that may not link a file by its handle (ENOENT), where
        // there is no /proc to link it through, goes on by the name; the
        // nameless file goes with its handle.
        if (errno != ENOENT)
            return FileHandle();
        file.close();
    } else if (active() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // Only a file system or process that makes no file without a name
        // goes on by the name itself; any other failure is the operation's.
        return file;
    }
    // The name first, then the file, then its identity, as for a hidden
    // file (see createMade): a kill at any moment leaves the file named.
    if (!note(nullptr))
        return FileHandle();
    file = create();
    if (file && (!FileId::of(file.get(), id) || !note(&id))) {
        const int error = errno;
        Folder::forgetMade(dir, leaf.c_str(), file.get());
        errno = error;
        return FileHandle();
    }
    return file;
}

bool JournalRecord::backup(const Name& copy, const FileId& copyFolder, const FileId& copyId, const Name& of,
                           const FileId& ofFolder, const FileId& ofId, off_t length)
{
    if (!active())
        return true;
    return append("{\"backup\":{\"copy\":" + nameText(copy, copyFolder) + ",\"copyId\":" + idText(copyId) +
                  ",\"of\":" + nameText(of, ofFolder) + ",\"id\":" + idText(ofId) +
                  ",\"length\":" + std::to_string(static_cast<long long>(length)) + "}}\n");
}

namespace {

// The hidden name a step moves its name to before removing it, in the
// folder of its "to": recovery finds such a file by its identity, and the
// name tells anyone who looks at the folder whose file it is.
void appendAside(std::string& out, const char* aside)
{
    if (!aside)
        return;
    out += ",\"aside\":";
    appendText(out, aside);
}

// The plan, for a step to be appended: steps are parted by commas. The
// steps of a plan are appended in place, part by part: an operation on
// thousands of files plans a step or two for each.
std::string& nextStep(std::string& plan)
{
    if (!plan.empty())
        plan += ',';
    return plan;
}

void addStep(std::string& plan, const std::string& step)
{
    nextStep(plan) += step;
}

} // namespace

void JournalRecord::planNaming(const char* kind, const Journal::Spot& from, const Journal::Spot& to,
                               const FileId& file, const char* aside)
{
    if (!active())
        return;
    std::string& out = nextStep(m_plan);
    out += "{\"kind\":\"";
    out += kind;
    out += "\",\"from\":";
    appendSpot(out, from);
    out += ",\"to\":";
    appendSpot(out, to);
    out += ",\"file\":";
    appendId(out, file);
    appendAside(out, aside);
    out += '}';
}

void JournalRecord::planLink(const Journal::Spot& from, const Journal::Spot& to, const FileId& file,
                             const char* aside)
{
    planNaming("link", from, to, file, aside);
}

void JournalRecord::planPlace(const Journal::Spot& staged, const Journal::Spot& to, const FileId& file,
                              const char* aside)
{
    planNaming("place", staged, to, file, aside);
}

void JournalRecord::planExchange(const Journal::Spot& staged, const Journal::Spot& to, const FileId& old,
                                 const FileId& mine, const char* aside)
{
    if (!active())
        return;
    std::string step = "{\"kind\":\"exchange\",\"from\":" + spot(staged) + ",\"to\":" + spot(to) +
                       ",\"file\":" + idText(old) + ",\"other\":" + idText(mine);
    appendAside(step, aside);
    addStep(m_plan, step + "}");
}

void JournalRecord::planExchange(const Name& staged, const Name& to, const FileId& folder, const FileId& old,
                                 const FileId& mine, const char* aside)
{
    if (!active())
        return;
    std::string step = "{\"kind\":\"exchange\",\"from\":" + nameText(staged, folder) +
                       ",\"to\":" + nameText(to, folder) + ",\"file\":" + idText(old) + ",\"other\":" + idText(mine);
    appendAside(step, aside);
    addStep(m_plan, step + "}");
}

void JournalRecord::planRestore(const Name& copy, const FileId& copyFolder, const FileId& copyId, const Name& of,
                                const FileId& ofFolder, const FileId& ofId, off_t length)
{
    if (active())
        addStep(m_plan, "{\"kind\":\"restore\",\"from\":" + nameText(copy, copyFolder) +
                            ",\"copy\":" + idText(copyId) + ",\"to\":" + nameText(of, ofFolder) +
                            ",\"file\":" + idText(ofId) +
                            ",\"length\":" + std::to_string(static_cast<long long>(length)) + "}");
}

void JournalRecord::planRemove(const Journal::Spot& at, const FileId& file, bool withAnotherName, const char* aside)
{
    if (!active())
        return;
    std::string& out = nextStep(m_plan);
    out += "{\"kind\":\"remove\",\"to\":";
    appendSpot(out, at);
    out += ",\"file\":";
    appendId(out, file);
    out += withAnotherName ? ",\"another\":true" : ",\"another\":false";
    appendAside(out, aside);
    out += '}';
}

bool JournalRecord::writePlan() noexcept
{
    if (!active())
        return true;
    if (m_error != 0) {
        errno = m_error;
        return false;
    }
    try {
        const std::string number = std::to_string(m_steps++);
        const bool done = append("{\"plan\":[" + m_plan + "],\"number\":" + number + "}\n");
        m_commit = "{\"commit\":" + number + "}\n";
        m_takeBack = "{\"undo\":" + number + "}\n";
        m_plan.clear();
        return done;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

bool JournalRecord::commit() noexcept
{
    return !active() || append(m_commit);
}

bool JournalRecord::takeBack() noexcept
{
    return !active() || append(m_takeBack);
}

bool JournalRecord::end(bool clean) noexcept
{
    int error = 0;
    clean = clean && !m_leftMade;
    for (std::size_t i = m_records.size(); clean && i-- > 0;)
        if (!removeRecord(m_records[i].dir, m_records[i].name.c_str(), m_records[i].id) && error == 0)
            error = errno;
    m_records.clear();
    m_images.clear();
    m_headers.clear();
    errno = error != 0 ? error : errno;
    return error == 0;
}

} // namespace Kiv
