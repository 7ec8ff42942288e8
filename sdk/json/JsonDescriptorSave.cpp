#include "json/JsonDescriptorSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "io/Journal.h"
#include "io/ReplacementFile.h"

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

std::runtime_error notTheFileOpened(const std::string& name)
{
    return std::runtime_error("JsonFileDevice: " + name + " is no longer the file that was opened; not written");
}

} // namespace

void replaceText(std::unique_ptr<IoFileDevice>& file, const Folder::Place& at, const std::string& name,
                 const std::string& text)
{
    struct stat old {};
    if (::fstat(file->handle(), &old) != 0)
        throwErrno(errno, "JsonFileDevice: could not write " + name);
    if (!Folder::isSame(at, old))
        throw notTheFileOpened(name);

    std::optional<ReplacementFile> replacement;
    try {
        replacement = ReplacementFile::make(at, file->handle());
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: could not write a file beside " + name);
    }
    if (replacement) {
        auto written = std::make_unique<IoFileDevice>(name);
        if (!written->adopt(replacement->takeFile().release(), IoDevice::ReadWrite))
            throw std::runtime_error("JsonFileDevice: could not write " + name);
        writeFrom0(*written, text, name);
        // The new text goes in, and the old file, under its hidden name
        // then, goes. Should it stay, the save says so: nothing hidden is
        // left quietly.
        Journal journal;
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

    // In place. The text is padded with spaces to the old length, so that
    // the file holds a whole document at every moment: a cut that fails
    // leaves the new text followed by blanks, never by the old text's tail.
    // The room is reserved before the first byte is written, and a write
    // that fails gives the file back its old length.
    std::string padded = text;
    if (static_cast<long long>(padded.size()) < static_cast<long long>(old.st_size))
        padded.resize(static_cast<std::size_t>(old.st_size), ' ');
    try {
        writeFrom0(*file, padded, name);
    } catch (...) {
        // The write's failure is the one reported, also when the old length
        // cannot be given back either.
        [[maybe_unused]] const int restored = ::ftruncate(file->handle(), old.st_size);
        throw;
    }
    try {
        file->resize(static_cast<long long>(text.size()));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: could not write " + name);
    }
}

} // namespace JsonDescriptorSave
} // namespace Kiv
