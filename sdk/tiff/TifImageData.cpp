/*
 * Serves the pixels of one frame, named by its index, by forwarding geometry queries, reads and
 * writes to the format object of the open file device. The format is held only weakly, so each
 * call locks it first and throws std::logic_error once the file device has let it go. A caller
 * picks a position with setCurrentPlane, setCurrentTile or setCurrentStrip and then reads or
 * writes there; tile and strip positions are stored snapped down to the origin of the tile or
 * strip holding the given pixel or row. Plane, tile and strip reads first hand the device's read
 * properties to the format through beginRead, while writes go straight to the format.
 */
#include "tiff/TifImageData.h"

#include <limits>
#include <stdexcept>

#include "tiff/TifBaseFormat.h"

namespace Kiv {
namespace {

// Planes, strip rows and tile origins travel to the format as 32-bit values;
// one that does not fit names nothing in the file.
std::uint32_t narrow(long long v, const char* what)
{
    // A plane of -1, or a tile origin past 4294967295, throws std::out_of_range with the caller's
    // text instead of wrapping to another plane or tile.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
        throw std::out_of_range(what);
    return static_cast<std::uint32_t>(v);
}

} // namespace

TifFileDevice::ImageData::ImageData(std::weak_ptr<BaseFormat> format, std::uint32_t seq)
    : m_format(std::move(format)), m_seq(seq)
{
}

TifFileDevice::ImageData::~ImageData() = default;

TifFileDevice::BaseFormat& TifFileDevice::ImageData::format() const
{
    // Null once the file device has dropped its shared pointer on close or destruction, the only
    // owner that keeps the format alive.
    const std::shared_ptr<BaseFormat> f = m_format.lock();
    if (!f)
        throw std::logic_error("device is not open");
    // The file device keeps the format alive until it is closed; this
    // device may not be used across that close, which the check above
    // catches.
    return *f;
}

TifFileDevice::BaseFormat& TifFileDevice::ImageData::formatForRead()
{
    BaseFormat& f = format();
    // Both properties are read again on every read call, so a change made between two reads
    // applies from the next one; a non-zero PropertyThrowOnReadError asks for strict reads.
    f.beginRead(propertyInt(PropertyThrowOnReadError) != 0, propertyInt(PropertyThreadCount));
    return f;
}

bool TifFileDevice::ImageData::fillsWholeRows() const
{
    return format().fillsPlaneRows();
}

long long TifFileDevice::ImageData::frameBytesBound() const
{
    return format().frameBytesBound();
}

const char* TifFileDevice::ImageData::memoryMappedPlane() const
{
    // Planes are never exposed as mapped memory; pixels are only decoded into the caller's buffer.
    return nullptr;
}

bool TifFileDevice::ImageData::isTiled(long long* tileWidth, long long* tileHeight) const
{
    return format().isTiled(tileWidth, tileHeight);
}

bool TifFileDevice::ImageData::isStriped(long long* stripHeight) const
{
    return format().isStriped(stripHeight);
}

IoImageDataDevice::Interpretation TifFileDevice::ImageData::interpretation() const
{
    return format().interpretation();
}

IoImageDataDevice::DataFormat TifFileDevice::ImageData::dataFormat() const
{
    return format().dataFormat();
}

long long TifFileDevice::ImageData::width() const
{
    return format().width();
}

long long TifFileDevice::ImageData::height() const
{
    return format().height();
}

long long TifFileDevice::ImageData::bitsPerComponentUsed() const
{
    return format().bitsPerComponentUsed();
}

long long TifFileDevice::ImageData::bitsPerComponentStored() const
{
    return format().bitsPerComponentStored();
}

long long TifFileDevice::ImageData::componentsPerPixel() const
{
    return format().componentsPerPixel();
}

long long TifFileDevice::ImageData::lineAlignment() const
{
    // Rows need no alignment beyond the stride the caller passes.
    return 1;
}

long long TifFileDevice::ImageData::planes() const
{
    return format().planes();
}

long long TifFileDevice::ImageData::currentPlane() const
{
    return m_currentPlane;
}

void TifFileDevice::ImageData::setCurrentPlane(long long plane)
{
    // Any value is kept; a negative or too large plane throws only when a read or write narrows
    // it.
    m_currentPlane = plane;
}

long long TifFileDevice::ImageData::currentTileX() const
{
    // A tile position means nothing on a striped frame.
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    return m_currentTileX;
}

long long TifFileDevice::ImageData::currentTileY() const
{
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    return m_currentTileY;
}

void TifFileDevice::ImageData::setCurrentTile(long long x, long long y)
{
    long long w = 0, h = 0;
    if (!isTiled(&w, &h))
        throw std::logic_error("Illegal call");
    // Integer division snaps to the tile's origin: with 256 by 256 tiles, x 700 gives 700 / 256 =
    // 2, times 256 = 512.
    m_currentTileX = x / w * w;
    m_currentTileY = y / h * h;
}

long long TifFileDevice::ImageData::currentStrip() const
{
    if (!isStriped(nullptr))
        throw std::logic_error("Illegal call");
    return m_currentStrip;
}

void TifFileDevice::ImageData::setCurrentStrip(long long row)
{
    long long rows = 0;
    if (!isStriped(&rows))
        throw std::logic_error("Illegal call");
    // With 16 rows per strip, row 37 gives 37 / 16 * 16 = 32, the first row of its strip.
    m_currentStrip = row / rows * rows;
}

void TifFileDevice::ImageData::readCurrentPlane(void* dst, long long stride)
{
    if (!(openMode() & Read))
        throw std::logic_error("TifFileDevice::ImageData::readCurrentPlane: not radible");
    BaseFormat& f = formatForRead();
    f.readPlane(m_seq, narrow(m_currentPlane, "TifFileDevice: plane out of range"), dst, stride);
}

void TifFileDevice::ImageData::readCurrentTile(void* dst, long long stride)
{
    if (!(openMode() & Read))
        throw std::logic_error("TifFileDevice::ImageData::readCurrentTile: not radible");
    // Checked before formatForRead, so an illegal call never reaches beginRead.
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    BaseFormat& f = formatForRead();
    // The tile goes to the format as the pixel coordinates of its origin, not as tile numbers.
    f.readTile(m_seq, narrow(m_currentPlane, "TifFileDevice: plane out of range"),
               narrow(m_currentTileX, "TifFileDevice: tile beyond the image"),
               narrow(m_currentTileY, "TifFileDevice: tile beyond the image"), dst, stride);
}

void TifFileDevice::ImageData::readCurrentStrip(void* dst, long long stride)
{
    if (!(openMode() & Read))
        throw std::logic_error("TifFileDevice::ImageData::readCurrentStrip: not radible");
    if (!isStriped(nullptr))
        throw std::logic_error("Illegal call");
    BaseFormat& f = formatForRead();
    // The strip goes to the format as its first row.
    f.readStrip(m_seq, narrow(m_currentPlane, "TifFileDevice: plane out of range"),
                narrow(m_currentStrip, "TifFileDevice: strip beyond the image"), dst, stride);
}

void TifFileDevice::ImageData::writeCurrentPlane(const void* src, long long stride)
{
    if (!(openMode() & Write))
        throw std::logic_error("TifFileDevice::ImageData::writeCurrentPlane: not writable");
    // Writes skip beginRead, so the read properties have no effect on them.
    format().writePlane(m_seq, narrow(m_currentPlane, "TifFileDevice: plane out of range"), src, stride);
}

void TifFileDevice::ImageData::writeCurrentTile(const void* src, long long stride)
{
    if (!(openMode() & Write))
        throw std::logic_error("TifFileDevice::ImageData::writeCurrentTile: not writable");
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    format().writeTile(m_seq, narrow(m_currentPlane, "TifFileDevice: plane out of range"),
                       narrow(m_currentTileX, "TifFileDevice: tile beyond the image"),
                       narrow(m_currentTileY, "TifFileDevice: tile beyond the image"), src, stride);
}

void TifFileDevice::ImageData::writeCurrentStrip(const void* src, long long stride)
{
    if (!(openMode() & Write))
        throw std::logic_error("TifFileDevice::ImageData::writeCurrentStrip: not writable");
    if (!isStriped(nullptr))
        throw std::logic_error("Illegal call");
    format().writeStrip(m_seq, narrow(m_currentPlane, "TifFileDevice: plane out of range"),
                        narrow(m_currentStrip, "TifFileDevice: strip beyond the image"), src, stride);
}

void TifFileDevice::ImageData::readCurrentPlaneRect(void*, long long, const Rectangle&)
{
    // Rectangular reads and writes always throw; only whole planes, tiles and strips can be moved.
    throw std::logic_error("TifFileDevice::ImageData::readCurrentPlane: not implemented");
}

void TifFileDevice::ImageData::writeCurrentPlaneRect(const void*, long long, const Rectangle&)
{
    throw std::logic_error("TifFileDevice::ImageData::writeCurrentPlane: not implemented");
}

} // namespace Kiv
