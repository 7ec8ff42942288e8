#pragma once

#include <cstdint>
#include <memory>

#include "io/IoImageDataDevice.h"
#include "tiff/TifFileDevice.h"

namespace Kiv {

// The pixel-data device of one frame of a TIFF device. It reads and writes
// through the format of the device that made it; once that device is closed
// or destroyed every read and write throws std::logic_error.
class TifFileDevice::ImageData : public IoImageDataDevice
{
public:
    ImageData(std::weak_ptr<BaseFormat> format, std::uint32_t seq);
    ~ImageData() override;

    bool fillsWholeRows() const override;
    long long frameBytesBound() const override;
    const char* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* stripHeight) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long long width() const override;
    long long height() const override;
    long long bitsPerComponentUsed() const override;
    long long bitsPerComponentStored() const override;
    long long componentsPerPixel() const override;
    long long lineAlignment() const override;
    long long planes() const override;
    long long currentPlane() const override;
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

private:
    BaseFormat& format() const;
    // The format, with its strict flag set from PropertyThrowOnReadError.
    BaseFormat& formatForRead();

    std::weak_ptr<BaseFormat> m_format;
    std::uint32_t m_seq;
    long long m_currentPlane = 0;
    long long m_currentStrip = 0;
    long long m_currentTileX = 0;
    long long m_currentTileY = 0;
};

} // namespace Kiv
