#include "capi/IoImageFile.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

#include "capi/FirstAcceptingDevice.h"
#include "io/IoFile.h"
#include "files/FileId.h"
#include "files/Folder.h"
#include "files/Journal.h"
#include "files/StagedCopy.h"
#include "json/JsonFileDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "tiff/TifFileDevice.h"

namespace Kiv {

namespace {

namespace fs = std::filesystem;

// The formats in the order in which they are asked (as when opening by name),
// for the whole-file operations: a format's name test and a nameless device of it.
struct Format
{
    bool (*accepts)(const std::string& name);
    std::unique_ptr<IoImageFileDevice> (*makeNameless)();
};

template <typename Device>
bool accepts(const std::string& name)
{
    return Device::isAcceptableFilename(name);
}

template <typename Device>
std::unique_ptr<IoImageFileDevice> makeNameless()
{
    return std::make_unique<Device>();
}

const Format formats[] = {
    {accepts<Qv3FileDevice>, makeNameless<Qv3FileDevice>},
    {accepts<TifFileDevice>, makeNameless<TifFileDevice>},
    {accepts<JsonFileDevice>, makeNameless<JsonFileDevice>},
};

std::unique_ptr<IoImageFileDevice> namelessDeviceFor(const std::string& from, const std::string& to)
{
    for (const Format& format : formats)
        if (format.accepts(from) && format.accepts(to))
            return format.makeNameless();
    throw std::runtime_error("Unsupported format or from/to differ!");
}

std::unique_ptr<IoImageFileDevice> namelessDeviceFor(const std::string& name)
{
    for (const Format& format : formats)
        if (format.accepts(name))
            return format.makeNameless();
    throw std::runtime_error("Unsupported format!");
}

bool hasFlag(IoDevice::OpenMode mode, std::uint32_t bits)
{
    return (static_cast<std::uint32_t>(mode) & bits) != 0;
}

// A file of one name: the folder its name leads to, looked up by the
// kernel once, and its name there, taken as it is. What is done to the file
// is done in that folder, never through the path again.
struct OneFile
{
    explicit OneFile(const std::string& name)
        : folder(fs::path(name).parent_path().string()), leaf(fs::path(name).filename().string())
    {
    }

    Folder folder;
    std::string leaf;

    // Its identity: false with errno set when the name holds no regular file
    // (ELOOP for a link, which is never acted through, EISDIR for a folder)
    // or cannot be looked at.
    bool examine(FileId& file) const
    {
        if (!folder) {
            errno = folder.error();
            return false;
        }
        if (!FileId::at(folder.fd(), leaf.c_str(), file))
            return false;
        if (file.isRegular())
            return true;
        errno = S_ISLNK(file.mode) ? ELOOP : S_ISDIR(file.mode) ? EISDIR : EINVAL;
        return false;
    }
};

// Renames the regular file at from to the name to, which must be free: an
// existing target is never replaced (EEXIST), not even a link there. The
// file is proved at its new name to be the one examined; another one (a
// file swapped in at the source meanwhile) goes back.
bool moveOne(const std::string& from, const std::string& to)
{
    const OneFile source(from), target(to);
    FileId examined;
    if (!source.examine(examined))
        return false;
    if (!target.folder) {
        errno = target.folder.error();
        return false;
    }
    if (!Journal::renameNoReplace(source.folder.fd(), source.leaf.c_str(), target.folder.fd(), target.leaf.c_str()))
        return false;
    // A look that fails tells nothing of what moved: it goes back too, and
    // the look's error is reported.
    FileId moved;
    int error = ESTALE;
    if (!FileId::at(target.folder.fd(), target.leaf.c_str(), moved))
        error = errno;
    else if (moved.is(examined))
        return true;
    const Journal::UndoScope back;
    Journal::renameNoReplace(target.folder.fd(), target.leaf.c_str(), source.folder.fd(), source.leaf.c_str());
    errno = error;
    return false;
}

// Removes the regular file at name, only while the name holds the file
// examined; a name that holds nothing is no failure, a link is refused.
bool deleteOne(const std::string& name)
{
    const OneFile file(name);
    FileId examined;
    if (!file.examine(examined))
        return errno == ENOENT;
    return Journal::removeIfSame(file.folder.fd(), file.leaf.c_str(), examined, false) || errno == ENOENT;
}

} // namespace

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(std::wstring fileName)
{
    return firstAcceptingDevice<Qv3FileDevice, TifFileDevice, JsonFileDevice>(fileName);
}

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(std::string fileNameUtf8)
{
    return firstAcceptingDevice<Qv3FileDevice, TifFileDevice, JsonFileDevice>(fileNameUtf8);
}

IoImageFile::IoImageFile(std::wstring fileName) : m_device(createIoImageFileDevice(std::move(fileName))) {}

IoImageFile::IoImageFile(std::string fileNameUtf8) : m_device(createIoImageFileDevice(std::move(fileNameUtf8))) {}

IoImageFile::IoImageFile(std::unique_ptr<IoImageFileDevice> device) : m_device(std::move(device)) {}

IoImageFile::~IoImageFile() = default;

IoImageFile::IoImageFile(IoImageFile&& other) noexcept : m_device(std::move(other.m_device)) {}

IoImageFile& IoImageFile::operator=(IoImageFile&& other) noexcept
{
    m_device = std::move(other.m_device);
    return *this;
}

IoImageFileDevice& IoImageFile::device() const
{
    if (!m_device)
        throw std::logic_error("IoImageFile: no image-file device");
    return *m_device;
}

bool IoImageFile::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* code)
{
    if (!m_device)
        return false;
    return m_device->open(mode, options, code);
}

void IoImageFile::close()
{
    device().close();
}

IoDevice::OpenMode IoImageFile::openMode() const
{
    return device().openMode();
}

bool IoImageFile::isOpen() const
{
    return openMode() != IoDevice::NotOpen;
}

bool IoImageFile::isOpenForRead() const
{
    return hasFlag(openMode(), IoDevice::ReadOnly | IoDevice::Update);
}

bool IoImageFile::isOpenForWrite() const
{
    return hasFlag(openMode(), IoDevice::WriteOnly | IoDevice::Append | IoDevice::Update);
}

std::string IoImageFile::filename() const
{
    return device().filename();
}

std::uint32_t IoImageFile::sequenceCount()
{
    return device().sequenceCount();
}

bool IoImageFile::sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index)
{
    return device().sequenceIndex(loopIndexes, index);
}

std::vector<unsigned int> IoImageFile::loopIndexes(unsigned int index)
{
    return device().loopIndexes(index);
}

std::vector<std::vector<unsigned int>> IoImageFile::allLoopIndexes()
{
    return device().allLoopIndexes();
}

std::unique_ptr<IoImageDataDevice> IoImageFile::imageData(unsigned int index)
{
    return device().imageData(index);
}

IoImageFile::Attributes IoImageFile::attributes()
{
    return device().attributes().get<Attributes>();
}

void IoImageFile::setAttributes(const Attributes& attributes)
{
    device().setAttributes(nlohmann::json(attributes));
}

IoImageFile::Metadata IoImageFile::metadata()
{
    return device().metadata().get<Metadata>();
}

void IoImageFile::setMetadata(const Metadata& metadata)
{
    device().setMetadata(nlohmann::json(metadata));
}

IoImageFile::FrameMetadata IoImageFile::frameMetadata(unsigned int index)
{
    return device().frameMetadata(index, std::string()).get<FrameMetadata>();
}

void IoImageFile::setFrameMetadata(unsigned int index, const FrameMetadata& frameMetadata)
{
    device().setFrameMetadata(index, nlohmann::json(frameMetadata));
}

std::vector<IoImageFile::ExperimentLoop> IoImageFile::experiment()
{
    return device().experiment().get<std::vector<ExperimentLoop>>();
}

void IoImageFile::setExperiment(const std::vector<ExperimentLoop>& experiment)
{
    device().setExperiment(nlohmann::json(experiment));
}

IoImageFile::TextInfo IoImageFile::textInfo()
{
    return device().textInfo().get<TextInfo>();
}

void IoImageFile::setTextInfo(const TextInfo& textInfo)
{
    device().setTextInfo(nlohmann::json(textInfo));
}

bool IoImageFile::copyFile(const std::string& from, const std::string& to, bool overwrite)
{
    const std::unique_ptr<IoImageFileDevice> format = namelessDeviceFor(from, to);
    if (const auto* files = dynamic_cast<const IoFile*>(format.get()))
        return files->copyFile(from, to, overwrite);
    return StagedCopy::copy(from, to, overwrite);
}

bool IoImageFile::moveFile(const std::string& from, const std::string& to)
{
    const std::unique_ptr<IoImageFileDevice> format = namelessDeviceFor(from, to);
    if (const auto* files = dynamic_cast<const IoFile*>(format.get()))
        return files->moveFile(from, to);
    return moveOne(from, to);
}

bool IoImageFile::deleteFile(const std::string& name)
{
    const std::unique_ptr<IoImageFileDevice> format = namelessDeviceFor(name);
    if (const auto* files = dynamic_cast<const IoFile*>(format.get()))
        return files->deleteFile(name);
    return deleteOne(name);
}

} // namespace Kiv
