#pragma once

// Reading TIFF bytes in tests: the format over a memory buffer, and
// pixel-data devices whose read-error property a test can set.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "tiff/TifBaseFormat.h"
#include "tiff/TifClient.h"
#include "tiff/TifImageData.h"
#include "tiff/TifKivFormat.h"

namespace TifTest {

using Bytes = std::vector<unsigned char>;

// The pixel-data device with PropertyThrowOnReadError set as asked, and
// PropertyThreadCount when a count is given.
class ImageData : public Kiv::TifFileDevice::ImageData
{
public:
    ImageData(std::weak_ptr<Kiv::TifFileDevice::BaseFormat> format, std::uint32_t seq, bool strict,
              std::optional<int> threads = std::nullopt)
        : Kiv::TifFileDevice::ImageData(std::move(format), seq)
    {
        m_properties[PropertyThrowOnReadError] = strict ? 1 : 0;
        if (threads)
            m_properties[PropertyThreadCount] = *threads;
        open(Read);
    }
};

// libtiff and the format over a copy of the bytes, or over a file.
class Opened
{
public:
    explicit Opened(const std::string& bytes)
        : Opened(std::make_unique<Kiv::IoMemoryBuffer>(static_cast<unsigned long>(bytes.size()), bytes.data()))
    {
    }

    static Opened file(const std::string& path) { return Opened(std::make_unique<Kiv::IoFileDevice>(path)); }

    explicit Opened(std::unique_ptr<Kiv::IoDevice> bytes) : owned(std::move(bytes)), device(*owned), client(device)
    {
        device.open(Kiv::IoDevice::ReadOnly);
        tif = client.open("rm");
        if (!tif)
            throw std::runtime_error("libtiff refused the test file");
        // As the device chooses: the flavour when the file has its blobs.
        format = Kiv::TifFileDevice::KivFormat::create(tif);
        if (!format) {
            TIFFSetDirectory(tif, 0);
            format = Kiv::TifFileDevice::BaseFormat::create(tif);
        }
    }

    Kiv::TifFileDevice::KivFormat* kiv() const { return dynamic_cast<Kiv::TifFileDevice::KivFormat*>(format.get()); }
    ~Opened()
    {
        format.reset();
        client.close(tif);
    }

    std::unique_ptr<ImageData> frame(bool strict, std::uint32_t seq = 0,
                                     std::optional<int> threads = std::nullopt)
    {
        return std::make_unique<ImageData>(format, seq, strict, threads);
    }

    std::unique_ptr<Kiv::IoDevice> owned;
    Kiv::IoDevice& device;
    Kiv::TifClient client;
    TIFF* tif = nullptr;
    std::shared_ptr<Kiv::TifFileDevice::BaseFormat> format;
};

// The whole frame packed, rows packedLineSize(1) apart (or `stride`), in a
// buffer prefilled with 0xEE.
inline Bytes readPacked(const std::string& bytes, bool strict = false, long long stride = 0)
{
    Opened file(bytes);
    auto data = file.frame(strict);
    if (stride == 0)
        stride = data->packedLineSize(1);
    Bytes out(static_cast<std::size_t>(stride * data->height()), 0xEE);
    data->packedImage(out.data(), stride);
    return out;
}

// The whole frame packed as a caller gets it: through the file device,
// whose imageData refuses frames the file cannot back, with the device's
// default (lenient) reading, so rows that fail to decode stay 0xEE.
inline Bytes readFrame(const std::string& bytes)
{
    Kiv::TifFileDevice device(bytes.size(), bytes.data());
    if (!device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr))
        throw std::runtime_error("the TIFF device refused the test file");
    auto data = device.imageData(0);
    data->open(Kiv::IoImageDataDevice::Read);
    const long long stride = data->packedLineSize(1);
    Bytes out(static_cast<std::size_t>(stride * data->height()), 0xEE);
    data->packedImage(out.data(), stride);
    return out;
}

} // namespace TifTest
