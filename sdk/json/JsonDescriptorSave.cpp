#include "json/JsonDescriptorSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Kiv {
namespace JsonDescriptorSave {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Writes the text at the start of the open file, which holds nothing after it.
void writeFrom0(IoFileDevice& file, const std::string& text, const std::string& name)
{
    try {
        file.seek(0, IoDevice::Begin);
        if (file.writeData(text.data(), text.size()) != text.size())
            throw std::runtime_error("JsonFileDevice: could not write " + name);
        file.flush();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: could not write " + name);
    }
}

// The file that takes the text beside the old one. mkostemp makes it with a
// name of its own choosing and O_EXCL, so nothing that stands in the folder
// beforehand (a link to some other file, say) is ever opened. It is removed
// unless kept.
class Replacement
{
public:
    ~Replacement()
    {
        if (!m_name.empty())
            ::unlink(m_name.c_str());
    }

    // False when the folder does not let the process make a file, or when
    // the process may not give the new file the owner and group of `old`.
    bool make(const fs::path& target, const struct stat& old)
    {
        std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS)
                return false;
            throwErrno(errno, "JsonFileDevice: could not write a file beside " + target.string());
        }
        m_name = name;
        // The device takes the descriptor mkostemp made, so it writes the
        // file made there, whatever is put at its name afterwards.
        device = std::make_unique<IoFileDevice>(m_name);
        if (!device->adopt(fd, IoDevice::ReadWrite))
            throw std::runtime_error("JsonFileDevice: could not write " + m_name);
        if (::fchown(device->handle(), old.st_uid, old.st_gid) != 0) {
            if (errno == EPERM)
                return false;
            throwErrno(errno, "JsonFileDevice: could not write " + m_name);
        }
        // After the owner: changing it may clear the set-user and set-group bits.
        if (::fchmod(device->handle(), old.st_mode & 07777) != 0)
            throwErrno(errno, "JsonFileDevice: could not write " + m_name);
        return true;
    }

    const std::string& name() const { return m_name; }
    void keep() { m_name.clear(); }

    std::unique_ptr<IoFileDevice> device;

private:
    std::string m_name;
};

} // namespace

void replaceText(std::unique_ptr<IoFileDevice>& file, const std::string& path, const std::string& text)
{
    std::error_code linkError;
    fs::path target = fs::weakly_canonical(path, linkError);
    if (linkError)
        target = path;
    struct stat old {};
    if (::fstat(file->handle(), &old) != 0)
        throwErrno(errno, "JsonFileDevice: could not write " + target.string());

    if (old.st_nlink <= 1) {
        Replacement replacement;
        if (replacement.make(target, old)) {
            writeFrom0(*replacement.device, text, replacement.name());
            if (::rename(replacement.name().c_str(), target.c_str()) != 0)
                throwErrno(errno, "JsonFileDevice: could not replace " + target.string());
            replacement.keep();
            file = std::move(replacement.device);
            return;
        }
    }
    if (::ftruncate(file->handle(), 0) != 0)
        throwErrno(errno, "JsonFileDevice: could not write " + target.string());
    writeFrom0(*file, text, target.string());
}

} // namespace JsonDescriptorSave
} // namespace Kiv
