#include "tiff/TifFileDevice.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "tiff/TifBaseFormat.h"
#include "tiff/TifClient.h"
#include "tiff/TifImageData.h"
#include "tiff/TifKivFormat.h"

namespace Kiv {
namespace {

template <typename Char>
bool hasTiffExtension(const std::basic_string<Char>& name)
{
    const auto dot = name.rfind(Char('.'));
    if (dot == std::basic_string<Char>::npos)
        return false;
    std::string ext;
    for (auto i = dot; i < name.size(); ++i) {
        const Char c = name[i];
        if (c >= Char('A') && c <= Char('Z'))
            ext += static_cast<char>(c - Char('A') + 'a');
        else if (c >= 0 && c < 0x80)
            ext += static_cast<char>(c);
        else
            return false;
    }
    return ext == ".tiff" || ext == ".tif" || ext == ".stk";
}

// libtiff's mode for the byte device's open mode, "m" keeping libtiff from
// mapping the file; null for modes a TIFF cannot be opened in. A file is
// written anew: write-only, or readable as well, which libtiff needs to link
// a second directory to the first. Appending is refused: libtiff would write
// a file without a first directory through an append stream and report
// nothing.
const char* libtiffMode(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::ReadOnly: return "rm";
    case IoDevice::WriteOnly: return "wm";
    case IoDevice::ReadWriteTruncate: return "wm";
    default: return nullptr;
    }
}

// Lower bound over loop-index tuples that compare element by element over
// their common length.
bool tupleBefore(const std::vector<unsigned int>& a, const std::vector<unsigned int>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

} // namespace

class TifFileDevice::Impl
{
public:
    Impl() = default;
    explicit Impl(std::unique_ptr<IoDevice> byteDevice) : device(std::move(byteDevice)) {}
    virtual ~Impl()
    {
        format.reset();
        if (tif) {
            try {
                client->close(tif);
            } catch (...) {
            }
        }
        if (device) {
            try {
                device->close();
            } catch (...) {
            }
        }
    }

    bool open(IoDevice::OpenMode mode)
    {
        if (!device)
            return false;
        if (format)
            throw std::logic_error("already open");
        if (device->openMode() != mode && !device->open(mode))
            return false;
        const char* tiffMode = libtiffMode(device->openMode());
        if (!tiffMode) {
            device->close();
            return false;
        }
        client = std::make_unique<TifClient>(*device);
        TIFF* handle = nullptr;
        try {
            handle = client->open(tiffMode);
        } catch (...) {
            device->close();
            throw;
        }
        if (!handle) {
            device->close();
            return false;
        }
        tif = handle;
        try {
            format = KivFormat::create(tif);
            if (!format) {
                // The flavour's search may have left a later directory loaded.
                const bool writing = (device->openMode() & IoDevice::OpenMode(0x106)) != 0;
                if (!writing && TIFFCurrentDirectory(tif) != 0 &&
                    client->call([&] { return TIFFSetDirectory(tif, 0); }) != 1)
                    throw std::runtime_error("TIFFSetDirectory failed");
                format = BaseFormat::create(tif);
            }
        } catch (...) {
            closeQuietly();
            throw;
        }
        return true;
    }

    // A file being written is flushed (its last directory written) unless
    // it failed before, and closed; the first failure is thrown once
    // everything is closed, so a partial file is never taken for a finished
    // one.
    void close()
    {
        requireOpen();
        const bool writing = (device->openMode() & IoDevice::OpenMode(0x106)) != 0;
        format.reset();
        TIFF* handle = tif;
        tif = nullptr;
        std::exception_ptr failure;
        if (writing) {
            try {
                if (client->call([&] { return TIFFFlush(handle); }) != 1)
                    client->fail("TIFFFlush failed");
            } catch (...) {
                failure = std::current_exception();
            }
        }
        try {
            client->close(handle);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        try {
            device->close();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    // After a failed open: nothing of it stays open, whatever goes wrong.
    void closeQuietly() noexcept
    {
        format.reset();
        if (tif) {
            TIFF* handle = tif;
            tif = nullptr;
            try {
                client->close(handle);
            } catch (...) {
            }
        }
        try {
            device->close();
        } catch (...) {
        }
    }

    BaseFormat& requireOpen() const
    {
        if (!format)
            throw std::logic_error("device is not open");
        return *format;
    }

    ByteVector customData(const std::string& name) { return requireOpen().customData(name); }
    ByteVector customData(const std::string& name, std::uint32_t seq) { return requireOpen().customData(name, seq); }

    std::unique_ptr<IoDevice> device;
    std::unique_ptr<TifClient> client;
    TIFF* tif = nullptr;
    // Shared with the pixel-data devices only so that they can tell when it
    // is gone; the file device alone keeps it alive.
    std::shared_ptr<BaseFormat> format;
};

bool TifFileDevice::isAcceptableFilename(const std::wstring& name)
{
    return hasTiffExtension(name);
}

bool TifFileDevice::isAcceptableFilename(const std::string& name)
{
    return hasTiffExtension(name);
}

TifFileDevice::TifFileDevice() : d(std::make_unique<Impl>()) {}

TifFileDevice::TifFileDevice(const std::wstring& name)
    : d(std::make_unique<Impl>(std::make_unique<IoFileDevice>(name)))
{
}

TifFileDevice::TifFileDevice(const std::string& nameUtf8)
    : d(std::make_unique<Impl>(std::make_unique<IoFileDevice>(nameUtf8)))
{
}

TifFileDevice::TifFileDevice(std::size_t size, const void* data)
    : d(std::make_unique<Impl>(
          std::make_unique<IoMemoryBuffer>(data ? static_cast<unsigned long>(size) : 0UL, data)))
{
}

TifFileDevice::TifFileDevice(std::unique_ptr<IoDevice> byteDevice) : d(std::make_unique<Impl>(std::move(byteDevice))) {}

TifFileDevice::TifFileDevice(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

TifFileDevice::~TifFileDevice() = default;

bool TifFileDevice::open(IoDevice::OpenMode mode, OpenOptions, int*)
{
    return d->open(mode);
}

void TifFileDevice::close()
{
    d->close();
}

IoDevice::OpenMode TifFileDevice::openMode() const
{
    return d->device ? d->device->openMode() : IoDevice::NotOpen;
}

std::string TifFileDevice::filename() const
{
    if (const auto* file = dynamic_cast<const IoFileDevice*>(d->device.get()))
        return file->fileNameUtf8();
    return {};
}

const IoDevice* TifFileDevice::byteDevice() const
{
    return d->device.get();
}

std::uint32_t TifFileDevice::sequenceCount()
{
    return static_cast<std::uint32_t>(d->requireOpen().allLoopIndexes().size());
}

bool TifFileDevice::sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index)
{
    const auto& all = d->requireOpen().allLoopIndexes();
    const auto it = std::lower_bound(all.begin(), all.end(), loopIndexes, tupleBefore);
    if (it == all.end() || *it != loopIndexes)
        return false;
    if (index)
        *index = static_cast<unsigned int>(it - all.begin());
    return true;
}

std::vector<unsigned int> TifFileDevice::loopIndexes(unsigned int index)
{
    const auto& all = d->requireOpen().allLoopIndexes();
    if (all.empty())
        return {};
    if (index >= all.size())
        throw std::out_of_range("TifFileDevice: sequence index out of range");
    return all[index];
}

std::vector<std::vector<unsigned int>> TifFileDevice::allLoopIndexes()
{
    return d->requireOpen().allLoopIndexes();
}

nlohmann::json TifFileDevice::rawMetadata()
{
    return d->requireOpen().rawMetadata();
}

nlohmann::json TifFileDevice::attributes()
{
    return d->requireOpen().attributes();
}

void TifFileDevice::checkWritableAttributes(const nlohmann::json& attributes)
{
    BaseFormat::writableAttributes(attributes);
}

void TifFileDevice::setAttributes(const nlohmann::json& attributes)
{
    d->requireOpen().setAttributes(attributes);
}

nlohmann::json TifFileDevice::metadata()
{
    return d->requireOpen().metadata();
}

void TifFileDevice::setMetadata(const nlohmann::json& metadata)
{
    d->requireOpen().setMetadata(metadata);
}

nlohmann::json TifFileDevice::frameMetadata(unsigned int index, const std::string& pointer)
{
    return d->requireOpen().frameMetadata(index, pointer);
}

void TifFileDevice::setFrameMetadata(unsigned int, const nlohmann::json&)
{
    throw std::logic_error("TifFileDevice::setFrameMetadata not implemented");
}

nlohmann::json TifFileDevice::experiment()
{
    return experimentRef();
}

const nlohmann::json& TifFileDevice::experimentRef()
{
    return d->requireOpen().experiment();
}

void TifFileDevice::setExperiment(const nlohmann::json&)
{
    throw std::logic_error("TifFileDevice::setExperiment not implemented");
}

nlohmann::json TifFileDevice::textInfo()
{
    return d->requireOpen().textInfo();
}

void TifFileDevice::setTextInfo(const nlohmann::json&)
{
    throw std::logic_error("TifFileDevice::setTextInfo not implemented");
}

std::unique_ptr<IoImageDataDevice> TifFileDevice::imageData(unsigned int index)
{
    // A layout this reader cannot decode is refused before a caller sizes a
    // buffer for it, whether or not its reads would be strict.
    d->requireOpen().requireDecodable();
    Fields& fields = d->requireOpen().fields();
    if (fields.dirty && !fields.write(d->tif))
        d->client->fail("TifFileDevice: cannot write the directory's tags");
    // A frame that cannot be in the file is refused here, before a caller
    // sizes a buffer from its stated geometry. A file opened for writing
    // may still be growing to hold its frames.
    const bool writable = (openMode() & (IoDevice::WriteOnly | IoDevice::Append | IoDevice::Update)) != 0;
    if (!writable)
        d->requireOpen().requireBackedFrame(index);
    return std::make_unique<ImageData>(d->format, index);
}

nlohmann::json TifFileDevice::customMetadata(const std::string& name)
{
    return d->requireOpen().customMetadata(name);
}

nlohmann::json TifFileDevice::customMetadata(const std::string& name, unsigned int index)
{
    return d->requireOpen().customMetadata(name, index);
}

} // namespace Kiv
