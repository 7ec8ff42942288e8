/*
 * An in-memory image data device for tests. Each of config.planes planes is a zero-filled byte
 * vector of height rows of stride bytes, with samples stored little-endian. Tests seed planes with
 * setSample or fillPattern and check them with sample. The calls under test copy regions of the
 * plane chosen by setCurrentPlane, at the tile or strip chosen by setCurrentTile or
 * setCurrentStrip. Each call is appended to log, and whole-plane and rectangle calls also keep the
 * caller's buffer in lastBuffer. Tile and strip calls throw std::logic_error unless the config
 * gives positive tile or strip sizes.
 */
#include "support/TestImageDataDevice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace TestSupport {

TestImageDataDevice::TestImageDataDevice(const PixelDeviceConfig& config) : reported(config), m_config(config)
{
    const long long bytes = stride() * config.height;
    // A negative plane count gives no planes rather than a huge size.
    m_planes.assign(static_cast<std::size_t>(std::max(config.planes, 0LL)),
                    std::vector<unsigned char>(static_cast<std::size_t>(bytes), 0));
}

long long TestImageDataDevice::sampleBytes() const
{
    return bytesPerComponent(m_config.bitsStored);
}

long long TestImageDataDevice::stride() const
{
    return align(m_config.width * sampleBytes() * m_config.components, m_config.lineAlignment);
}

void TestImageDataDevice::setSample(long long plane, long long x, long long y, long long component, std::uint64_t value)
{
    auto& bytes = planeBytes(plane);
    // The byte offset is the row start plus the sample's place within the row, each component
    // taking sampleBytes bytes.
    const long long at = y * stride() + (x * m_config.components + component) * sampleBytes();
    for (long long b = 0; b < sampleBytes(); ++b)
        bytes.at(static_cast<std::size_t>(at + b)) = static_cast<unsigned char>(value >> (8 * b));
}

std::uint64_t TestImageDataDevice::sample(long long plane, long long x, long long y, long long component) const
{
    const auto& bytes = m_planes.at(static_cast<std::size_t>(plane));
    const long long at = y * stride() + (x * m_config.components + component) * sampleBytes();
    std::uint64_t value = 0;
    // Reassembles the little-endian bytes, the reverse of setSample. m_planes.at and bytes.at
    // throw std::out_of_range for a plane or byte outside the device.
    for (long long b = 0; b < sampleBytes(); ++b)
        value |= std::uint64_t(bytes.at(static_cast<std::size_t>(at + b))) << (8 * b);
    return value;
}

std::uint64_t TestImageDataDevice::patternValue(long long plane, long long x, long long y, long long component) const
{
    // Plane, row, column and component step by 64, 16, 4 and 1, masked to bitsUsed bits: plane 1,
    // x 2, y 3, c 0 gives 120, which 6 bits cut to 56.
    const std::uint64_t v = std::uint64_t(plane * 64 + y * 16 + x * 4 + component);
    return m_config.bitsUsed >= 64 ? v : v & ((std::uint64_t(1) << m_config.bitsUsed) - 1);
}

void TestImageDataDevice::fillPattern()
{
    for (long long p = 0; p < m_config.planes; ++p)
        for (long long y = 0; y < m_config.height; ++y)
            for (long long x = 0; x < m_config.width; ++x)
                for (long long c = 0; c < m_config.components; ++c)
                    setSample(p, x, y, c, patternValue(p, x, y, c));
}

const char* TestImageDataDevice::memoryMappedPlane() const
{
    // Points into the vector of the plane current at the time of the call.
    return m_config.inMemory ? reinterpret_cast<const char*>(current().data()) : nullptr;
}

bool TestImageDataDevice::isTiled(long long* tileWidth, long long* tileHeight) const
{
    if (m_config.tileWidth <= 0 || m_config.tileHeight <= 0)
        return false;
    if (tileWidth)
        *tileWidth = m_config.tileWidth;
    if (tileHeight)
        *tileHeight = m_config.tileHeight;
    return true;
}

bool TestImageDataDevice::isStriped(long long* stripHeight) const
{
    if (m_config.stripHeight <= 0)
        return false;
    if (stripHeight)
        *stripHeight = m_config.stripHeight;
    return true;
}

void TestImageDataDevice::setCurrentPlane(long long plane)
{
    if (plane < 0 || plane >= m_config.planes)
        throw std::out_of_range("TestImageDataDevice: no such plane");
    m_plane = plane;
    log.push_back("setCurrentPlane " + std::to_string(plane));
    // The hook runs after the plane is switched and logged, so it sees the new plane.
    if (onSetCurrentPlane)
        onSetCurrentPlane(*this, plane);
}

void TestImageDataDevice::setCurrentTile(long long x, long long y)
{
    long long tw = 0, th = 0;
    if (!isTiled(&tw, &th))
        throw std::logic_error("Illegal call");
    // Snaps to the tile's origin: x 13 with tiles 8 wide gives 8.
    m_tileX = x - x % tw;
    m_tileY = y - y % th;
}

void TestImageDataDevice::setCurrentStrip(long long row)
{
    long long h = 0;
    if (!isStriped(&h))
        throw std::logic_error("Illegal call");
    // Snaps to the strip's first row: row 9 with strips 4 high gives 8.
    m_strip = row - row % h;
}

std::vector<unsigned char>& TestImageDataDevice::current()
{
    return m_planes.at(static_cast<std::size_t>(m_plane));
}

const std::vector<unsigned char>& TestImageDataDevice::current() const
{
    return m_planes.at(static_cast<std::size_t>(m_plane));
}

void TestImageDataDevice::copyOut(void* dst, long long stride, long long x0, long long y0, long long columns,
                                  long long rows) const
{
    const long long pixel = sampleBytes() * m_config.components;
    // Copies whole rows of columns x pixel bytes with no bounds check here, so each caller clips
    // or checks its region first.
    if (columns * pixel <= 0)
        return; // nothing to copy, and an empty buffer may be null
    for (long long y = 0; y < rows; ++y)
        std::memcpy(static_cast<char*>(dst) + y * stride, current().data() + (y0 + y) * this->stride() + x0 * pixel,
                    static_cast<std::size_t>(columns * pixel));
}

void TestImageDataDevice::copyIn(const void* src, long long stride, long long x0, long long y0, long long columns,
                                 long long rows)
{
    const long long pixel = sampleBytes() * m_config.components;
    if (columns * pixel <= 0)
        return; // nothing to copy, and an empty buffer may be null
    for (long long y = 0; y < rows; ++y)
        std::memcpy(current().data() + (y0 + y) * this->stride() + x0 * pixel,
                    static_cast<const char*>(src) + y * stride, static_cast<std::size_t>(columns * pixel));
}

void TestImageDataDevice::readCurrentPlane(void* dst, long long stride)
{
    log.push_back("readCurrentPlane " + std::to_string(stride));
    lastBuffer = dst;
    // Copies the whole current plane into rows stride bytes apart in dst.
    copyOut(dst, stride, 0, 0, m_config.width, m_config.height);
}

void TestImageDataDevice::writeCurrentPlane(const void* src, long long stride)
{
    log.push_back("writeCurrentPlane " + std::to_string(stride));
    lastBuffer = src;
    copyIn(src, stride, 0, 0, m_config.width, m_config.height);
}

void TestImageDataDevice::readCurrentStrip(void* dst, long long stride)
{
    if (!isStriped(nullptr))
        throw std::logic_error("Illegal call");
    log.push_back("readCurrentStrip " + std::to_string(m_strip));
    // The last strip is clipped to the rows left: with height 10, strips 4 high and the strip at
    // row 8, min(4, 2) = 2 rows are read.
    copyOut(dst, stride, 0, m_strip, m_config.width, std::min(m_config.stripHeight, m_config.height - m_strip));
}

void TestImageDataDevice::writeCurrentStrip(const void* src, long long stride)
{
    if (!isStriped(nullptr))
        throw std::logic_error("Illegal call");
    log.push_back("writeCurrentStrip " + std::to_string(m_strip));
    copyIn(src, stride, 0, m_strip, m_config.width, std::min(m_config.stripHeight, m_config.height - m_strip));
}

void TestImageDataDevice::readCurrentTile(void* dst, long long stride)
{
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    log.push_back("readCurrentTile " + std::to_string(m_tileX) + "," + std::to_string(m_tileY));
    // Tiles on the right or bottom edge are clipped the same way in both directions.
    copyOut(dst, stride, m_tileX, m_tileY, std::min(m_config.tileWidth, m_config.width - m_tileX),
            std::min(m_config.tileHeight, m_config.height - m_tileY));
}

void TestImageDataDevice::writeCurrentTile(const void* src, long long stride)
{
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    log.push_back("writeCurrentTile " + std::to_string(m_tileX) + "," + std::to_string(m_tileY));
    copyIn(src, stride, m_tileX, m_tileY, std::min(m_config.tileWidth, m_config.width - m_tileX),
           std::min(m_config.tileHeight, m_config.height - m_tileY));
}

namespace {

std::string describe(const Kiv::Rectangle& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

bool inside(const Kiv::Rectangle& r, const PixelDeviceConfig& c)
{
    // Compares x with the plane width minus the rectangle width instead of adding, so large values
    // cannot overflow. With width 5, x 3 and width 2 fits, but x 4 and width 2 does not.
    return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && r.x <= c.width - r.width &&
           r.y <= c.height - r.height;
}

} // namespace

void TestImageDataDevice::readCurrentPlaneRect(void* dst, long long stride, const Kiv::Rectangle& rect)
{
    // Logged and remembered before the check, so a rejected rectangle still shows in log and
    // lastBuffer.
    log.push_back("readCurrentPlaneRect " + describe(rect));
    lastBuffer = dst;
    if (!inside(rect, m_config))
        throw std::out_of_range("TestImageDataDevice: rectangle outside the plane");
    copyOut(dst, stride, rect.x, rect.y, rect.width, rect.height);
}

void TestImageDataDevice::writeCurrentPlaneRect(const void* src, long long stride, const Kiv::Rectangle& rect)
{
    // As in the read, the call is logged and its buffer kept before the range check.
    log.push_back("writeCurrentPlaneRect " + describe(rect));
    lastBuffer = src;
    if (!inside(rect, m_config))
        throw std::out_of_range("TestImageDataDevice: rectangle outside the plane");
    copyIn(src, stride, rect.x, rect.y, rect.width, rect.height);
}

} // namespace TestSupport
