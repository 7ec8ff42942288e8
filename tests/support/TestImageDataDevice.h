#pragma once

// A configurable in-memory pixel-data device for tests: any size, sample
// width, component and plane count, interpretation and line alignment, read
// whole, by rectangle, by strips or by tiles, optionally with its current
// plane exposed as lying in memory. It keeps a log of the plane, strip, tile
// and rectangle operations it was asked for, so tests can check what the
// shared operations read and in which order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/IoImageDataDevice.h"

namespace TestSupport {

struct PixelDeviceConfig
{
    long long width = 4;
    long long height = 3;
    long long bitsUsed = 8;
    long long bitsStored = 8;
    long long components = 1;
    long long planes = 1;
    long long lineAlignment = 1;
    Kiv::IoImageDataDevice::Interpretation interpretation = Kiv::IoImageDataDevice::Independent;
    Kiv::IoImageDataDevice::DataFormat dataFormat = Kiv::IoImageDataDevice::UnsignedInteger;
    bool inMemory = false;       // memoryMappedPlane() returns the current plane
    long long stripHeight = 0;   // > 0: striped, strips of this many rows
    long long tileWidth = 0;     // both > 0: tiled
    long long tileHeight = 0;
};

class TestImageDataDevice : public Kiv::IoImageDataDevice
{
public:
    explicit TestImageDataDevice(const PixelDeviceConfig& config = PixelDeviceConfig());

    const PixelDeviceConfig& config() const { return m_config; }
    // Stored bytes per sample and the device's own line stride.
    long long sampleBytes() const;
    long long stride() const;

    // One stored sample (little-endian, sampleBytes() wide).
    void setSample(long long plane, long long x, long long y, long long component, std::uint64_t value);
    std::uint64_t sample(long long plane, long long x, long long y, long long component) const;
    // Gives every sample a value that tells where it lies; see patternValue.
    void fillPattern();
    // plane * 64 + y * 16 + x * 4 + component, kept to the significant bits.
    std::uint64_t patternValue(long long plane, long long x, long long y, long long component) const;
    // The stored bytes of a plane, lines stride() apart.
    std::vector<unsigned char>& planeBytes(long long plane) { return m_planes.at(static_cast<std::size_t>(plane)); }

    void setThreadCount(int threads) { m_properties[PropertyThreadCount] = threads; }
    void removeProperty(Property key) { m_properties.erase(key); }
    using IoImageDataDevice::throwIfAborted;

    // What was asked of the device, e.g. "setCurrentPlane 1",
    // "readCurrentPlane 12" (the stride), "readCurrentStrip 16" (the strip's
    // first row), "readCurrentTile 32,16", "readCurrentPlaneRect 1,2,3,4".
    std::vector<std::string> log;
    // The buffer handed to the last plane read or write.
    const void* lastBuffer = nullptr;
    // Called after setCurrentPlane, e.g. to make planes differ.
    std::function<void(TestImageDataDevice&, long long)> onSetCurrentPlane;
    // Geometry reported from now on (the stored planes keep their size).
    PixelDeviceConfig reported;

    const char* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* stripHeight) const override;
    Interpretation interpretation() const override { return reported.interpretation; }
    DataFormat dataFormat() const override { return reported.dataFormat; }
    long long width() const override { return reported.width; }
    long long height() const override { return reported.height; }
    long long bitsPerComponentUsed() const override { return reported.bitsUsed; }
    long long bitsPerComponentStored() const override { return reported.bitsStored; }
    long long componentsPerPixel() const override { return reported.components; }
    long long lineAlignment() const override { return reported.lineAlignment; }
    long long planes() const override { return reported.planes; }
    long long currentPlane() const override { return m_plane; }
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override { return m_tileX; }
    long long currentTileY() const override { return m_tileY; }
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override { return m_strip; }
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    void readCurrentPlaneRect(void* dst, long long stride, const Kiv::Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Kiv::Rectangle& rect) override;

private:
    // Copies rows [y0, y0 + rows) and columns [x0, x0 + columns) of the
    // current plane to or from a caller's buffer of `stride`.
    void copyOut(void* dst, long long stride, long long x0, long long y0, long long columns, long long rows) const;
    void copyIn(const void* src, long long stride, long long x0, long long y0, long long columns, long long rows);
    std::vector<unsigned char>& current();
    const std::vector<unsigned char>& current() const;

    PixelDeviceConfig m_config;
    std::vector<std::vector<unsigned char>> m_planes;
    long long m_plane = 0;
    long long m_strip = 0;
    long long m_tileX = 0;
    long long m_tileY = 0;
};

} // namespace TestSupport
