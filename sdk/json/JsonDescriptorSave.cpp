#include "json/JsonDescriptorSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "files/InPlaceBackup.h"
#include "files/Journal.h"
#include "files/JournalRecord.h"
#include "files/ReplacementFile.h"

namespace Kiv {
namespace JsonDescriptorSave {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Writes the text at the start of the open file, reserving its room first.
void writeFrom0(IoFileDevice& file, const std::string& text, const std::string& name)
{
    try {
        file.allocate(0, static_cast<long long>(text.size()));
        file.seek(0, IoDevice::Begin);
        if (file.writeData(text.data(), text.size()) != text.size())
            throw std::runtime_error("JsonFileDevice: could not write " + name);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: could not write " + name);
    }
}

// Whether every write into the file reached it: closing a second
// descriptor of it makes a file system that writes late (a network one)
// report a write lost on the way, as closing the last one would, so that a
// text that did not reach its file is never committed.
void checkWritten(int fd, const std::string& name)
{
    const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0 || (::close(second) != 0 && errno != EINTR))
        throwErrno(errno, "JsonFileDevice: could not write " + name);
}

std::runtime_error notTheFileOpened(const std::string& name)
{
    return std::runtime_error("JsonFileDevice: " + name + " is no longer the file that was opened; not written");
}

} // namespace

void replaceText(std::unique_ptr<IoFileDevice>& file, const Folder::Place& at, const std::string& name,
                 const std::string& text, JournalRecord* shared)
{
    struct stat old {};
    if (::fstat(file->handle(), &old) != 0)
        throwErrno(errno, "JsonFileDevice: could not write " + name);
    if (!Folder::isSame(at, old)) {
        if (errno == ESTALE || errno == ENOENT)
            throw notTheFileOpened(name);
        throwErrno(errno, "JsonFileDevice: could not write " + name);
    }

    // The save is written down beside the descriptor before anything is
    // made (see JournalRecord). A folder that takes no new file takes no
    // record either: the text is then rewritten in place, unrecorded. A
    // record given is the caller's to end.
    JournalRecord own;
    JournalRecord& record = shared ? *shared : own;
    const std::string folderPath = std::filesystem::path(name).parent_path().string();
    if (!shared && !record.begin("save", {{at.dir, folderPath, at.leaf, nullptr}}) && errno != EACCES &&
        errno != EPERM && errno != EROFS)
        throwErrno(errno, "JsonFileDevice: could not write down the save of " + name);
    const JournalRecord::Name here{0, at.leaf};
    Journal journal;
    journal.keepRecord(record, !shared);

    std::optional<ReplacementFile> replacement;
    try {
        replacement = ReplacementFile::make(at, file->handle(), &record, here);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: could not write a file beside " + name);
    }
    if (replacement) {
        auto written = std::make_unique<IoFileDevice>(name);
        if (!written->adopt(replacement->takeFile().release(), IoDevice::ReadWrite))
            throw std::runtime_error("JsonFileDevice: could not write " + name);
        writeFrom0(*written, text, name);
        checkWritten(written->handle(), name);
        // The new text goes in, and the old file, under its hidden name
        // then, goes. Should it stay, the save says so, and the record
        // names it for the next writer to remove.
        journal.change(*replacement);
        const bool done = journal.run();
        const int error = errno;
        if (!journal.undone())
            file = std::move(written); // the new text stands
        if (done)
            return;
        if (!journal.undone())
            throwErrno(error, "JsonFileDevice: could not remove the old text of " + name);
        if ((error == ESTALE || error == ENOENT) && !journal.leftOver())
            throw notTheFileOpened(name);
        throwErrno(error, "JsonFileDevice: could not replace " + name);
    }

    // In place. The old bytes are kept aside first (see InPlaceBackup) and
    // go back should the save fail, a write that stopped part-way included.
    // Where they cannot be kept (a file opened to write only, or one too
    // large for memory where no file can be made beside it), a failure
    // gives the file back its old length alone. The text is padded with
    // spaces to the old length, so that a save killed between the write and
    // the cut leaves the new text followed by blanks, a whole document,
    // never by the old text's tail. The room is reserved before the first
    // byte is written.
    std::optional<InPlaceBackup> backup;
    try {
        backup.emplace(at, file->handle(), old, &record, here);
    } catch (const std::system_error& e) {
        if (e.code().value() != EACCES)
            throw std::system_error(e.code(), "JsonFileDevice: could not keep the old text of " + name);
    }
    if (backup)
        journal.change(*backup);
    std::string padded = text;
    if (static_cast<long long>(padded.size()) < static_cast<long long>(old.st_size))
        padded.resize(static_cast<std::size_t>(old.st_size), ' ');
    try {
        writeFrom0(*file, padded, name);
        try {
            file->resize(static_cast<long long>(text.size()));
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "JsonFileDevice: could not write " + name);
        }
        checkWritten(file->handle(), name);
    } catch (...) {
        // The write's failure is the one reported, also when the old bytes
        // cannot be given back either.
        if (backup) {
            journal.abandon();
        } else {
            [[maybe_unused]] const int restored = ::ftruncate(file->handle(), old.st_size);
        }
        throw;
    }
    // The new text stands; the copy of the old one goes.
    if (!journal.run())
        throwErrno(errno, "JsonFileDevice: could not remove the old text of " + name);
}

} // namespace JsonDescriptorSave
} // namespace Kiv
