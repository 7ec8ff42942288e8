#include "capi/IoImageFile.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "capi/FirstAcceptingDevice.h"
#include "io/IoFile.h"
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
    std::error_code error;
    fs::rename(fs::path(from), fs::path(to), error);
    return !error;
}

bool IoImageFile::deleteFile(const std::string& name)
{
    const std::unique_ptr<IoImageFileDevice> format = namelessDeviceFor(name);
    if (const auto* files = dynamic_cast<const IoFile*>(format.get()))
        return files->deleteFile(name);
    std::error_code error;
    fs::remove(fs::path(name), error);
    return !error;
}

} // namespace Kiv
