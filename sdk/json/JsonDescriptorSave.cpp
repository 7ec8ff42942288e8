#include "json/JsonDescriptorSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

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

// The file that takes the text beside the old one, made exclusively under a
// hidden name, so nothing that stands in the folder beforehand (a link to
// some other file, say) is ever opened. It is removed unless kept.
class Replacement
{
public:
    explicit Replacement(int dir) : m_dir(dir) {}
    ~Replacement()
    {
        if (!m_name.empty())
            ::unlinkat(m_dir, m_name.c_str(), 0);
    }

    // False when the folder does not let the process make a file, or when
    // the process may not give the new file the owner and group of `old`.
    bool make(const struct stat& old, const std::string& name)
    {
        FileHandle file = Folder::createHidden(m_dir, 0600, m_name);
        if (!file) {
            if (errno == EACCES || errno == EPERM || errno == EROFS)
                return false;
            throwErrno(errno, "JsonFileDevice: could not write a file beside " + name);
        }
        if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
            if (errno == EPERM)
                return false;
            throwErrno(errno, "JsonFileDevice: could not write " + name);
        }
        // After the owner, and permission bits only: the text is no program
        // to run as its owner.
        if (::fchmod(file.get(), old.st_mode & 0777) != 0)
            throwErrno(errno, "JsonFileDevice: could not write " + name);
        device = std::make_unique<IoFileDevice>(name);
        if (!device->adopt(file.release(), IoDevice::ReadWrite))
            throw std::runtime_error("JsonFileDevice: could not write " + name);
        return true;
    }

    const std::string& name() const { return m_name; }
    void keep() { m_name.clear(); }

    std::unique_ptr<IoFileDevice> device;

private:
    int m_dir;
    std::string m_name;
};

} // namespace

void replaceText(std::unique_ptr<IoFileDevice>& file, const Folder::Place& at, const std::string& name,
                 const std::string& text)
{
    struct stat old {};
    if (::fstat(file->handle(), &old) != 0)
        throwErrno(errno, "JsonFileDevice: could not write " + name);
    if (!Folder::isSame(at, old))
        throw std::runtime_error("JsonFileDevice: " + name + " is no longer the file that was opened; not written");

    if (old.st_nlink <= 1) {
        Replacement replacement(at.dir);
        if (replacement.make(old, name)) {
            writeFrom0(*replacement.device, text, name);
            if (::renameat(at.dir, replacement.name().c_str(), at.dir, at.leaf.c_str()) != 0)
                throwErrno(errno, "JsonFileDevice: could not replace " + name);
            replacement.keep();
            file = std::move(replacement.device);
            return;
        }
    }
    // In place: the room first, then the text, then the end cut off, so that
    // a file system without room refuses before a byte of the old text goes.
    writeFrom0(*file, text, name);
    try {
        file->resize(static_cast<long long>(text.size()));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: could not write " + name);
    }
}

} // namespace JsonDescriptorSave
} // namespace Kiv
