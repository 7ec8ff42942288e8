#include "IoImageDataDevice.h"

#include <algorithm>
#include <numeric>

#include "DefaultInitAllocator.h"
#include "Exception.h"
#include "ParallelFor.h"
#include "PixelCopy.h"

namespace Kiv {
namespace {

const char* const kSizeOverflow = "IoImageDataDevice: size overflow";
const char* const kNotReadable = "IoImageDataDevice::readImage: not readible";

long long mul(long long a, long long b)
{
    return Checked::mulOrThrow<long long>(a, b, kSizeOverflow);
}

// A frame made of several planes is packed with one component per plane; a
// device whose planes hold several components each would have all but one
// of them dropped, so it is refused. Planes without components would leave
// the plane buffers empty while the copies still walk width() samples of
// each line, so they are refused too.
void refuseMultiComponentPlanes(long long planes, long long components)
{
    if (planes > 1 && components > 1)
        throw std::logic_error("IoImageDataDevice: planes with several components per pixel are not supported");
    if (planes > 1 && components == 0)
        throw std::logic_error("IoImageDataDevice: planes without components");
}

// Float output keeps floating-point samples as they are, which is only right
// for 32-bit floats.
void requireFloat32(long long sampleWidth)
{
    if (sampleWidth != 4)
        throw std::logic_error("IoImageDataDevice: floating-point samples other than 32 bits");
}

char* offsetBytes(void* p, long long bytes)
{
    return static_cast<char*>(p) + bytes;
}

// The temporaries a device reads into below are made zeroed (ByteVector
// leaves new bytes uninitialised): a device read that fails without an
// exception then hands the caller zeros, never stale heap bytes.

const char* const kWrongDstSize = "IoImageDataDevice::readCurrentDownsampledRect: wrong dst size";
const char* const kSizeTooSmall = "IoImageDataDevice::readCurrentPixels: size too small";

// Holds the strip of the current plane that was read last and reads another
// only when a row lies in a different strip, so rows visited in order read
// each strip once.
class StripReader
{
public:
    // A strip height beyond the frame is common (a TIFF without RowsPerStrip
    // declares 2^32 - 1 rows per strip): the one strip then holds the whole
    // frame. A height below 1 describes no strip at all.
    StripReader(IoImageDataDevice& device, long long stripHeight, long long frameHeight, long long stride,
                std::size_t (*bufferSize)(long long, long long))
        : m_device(device), m_stride(stride)
    {
        if (stripHeight < 1)
            throw std::logic_error("IoImageDataDevice: strip height below 1");
        m_height = std::min(stripHeight, frameHeight);
        m_buffer.assign(bufferSize(m_height, stride), char(0));
    }

    // The line of the given row, its strip read if it is not the last one.
    const char* line(long long row)
    {
        m_device.setCurrentStrip(row);
        if (m_device.currentStrip() != m_last) {
            m_device.readCurrentStrip(m_buffer.data(), m_stride);
            m_last = m_device.currentStrip();
        }
        return m_buffer.data() + (row % m_height) * m_stride;
    }

private:
    IoImageDataDevice& m_device;
    long long m_stride;
    long long m_height = 0;
    long long m_last = -1;
    ByteVector m_buffer;
};

void requireTileSize(long long tileWidth, long long tileHeight)
{
    if (tileWidth < 1 || tileHeight < 1)
        throw std::logic_error("IoImageDataDevice: tile size below 1");
}

} // namespace

IoImageDataDevice::IoImageDataDevice()
    : m_properties{{PropertyReserved, 0}, {PropertyThreadCount, -1}, {PropertyThrowOnReadError, 0}}
{
}

IoImageDataDevice::~IoImageDataDevice() = default;

bool IoImageDataDevice::open(OpenMode mode)
{
    m_openMode = mode;
    return true;
}

void IoImageDataDevice::close()
{
    if (m_openMode == NotOpen)
        throw std::logic_error("IoImageDataDevice::close: already closed");
    m_openMode = NotOpen;
}

bool IoImageDataDevice::fillsWholeRows() const
{
    return false;
}

long long IoImageDataDevice::frameBytesBound() const
{
    return -1;
}

bool IoImageDataDevice::shouldFix16bitDataOverflow(unsigned short* mask) const
{
    const long long bits = bitsPerComponentUsed();
    if (bits < 9 || bits > 15)
        return false;
    if (mask)
        *mask = static_cast<unsigned short>((1u << bits) - 1u);
    return true;
}

void IoImageDataDevice::throwIfAborted() const
{
    if (m_abortFlag && m_abortFlag->load(std::memory_order_relaxed))
        throw Exception::Aborted();
}

IoImageDataDevice::Layout IoImageDataDevice::layout(bool sameWidths) const
{
    Layout l;
    l.width = width();
    l.height = height();
    l.components = componentsPerPixel();
    l.planes = planes();
    l.bitsUsed = bitsPerComponentUsed();
    l.interpretation = interpretation();
    if (l.width < 0 || l.height < 0 || l.components < 0 || l.planes < 0)
        throw std::logic_error("IoImageDataDevice: negative image geometry");
    // Buffers are sized with the stored width and walked with the copy
    // width; were they different, a copy would run past the buffer.
    const long long stored = bytesPerComponent(bitsPerComponentStored());
    if (stored == 0 || (sameWidths && stored != bytesPerComponent(l.bitsUsed)))
        throw std::logic_error("IoImageDataDevice: stored and significant sample widths differ");
    l.sampleWidth = stored;
    l.pixelSize = mul(l.sampleWidth, l.components);
    l.lineBytes = mul(l.width, l.pixelSize);
    l.planeStride = align(l.lineBytes, lineAlignment());
    return l;
}

void IoImageDataDevice::selectPlane(long long plane, const Layout& expected, bool sameWidths)
{
    setCurrentPlane(plane);
    const Layout now = layout(sameWidths);
    if (now.width != expected.width || now.height != expected.height || now.components != expected.components ||
        now.planes != expected.planes || now.bitsUsed != expected.bitsUsed || now.sampleWidth != expected.sampleWidth ||
        now.planeStride != expected.planeStride || now.interpretation != expected.interpretation)
        throw std::logic_error("IoImageDataDevice: planes differ in geometry");
}

long long IoImageDataDevice::componentOfPlane(long long plane, long long planes, Interpretation interpretation)
{
    if (planes == 1)
        return 0;
    switch (interpretation) {
    case Independent:
        return plane;
    case Rgb:
        if (planes == 3)
            return 2 - plane;
        break;
    case FourChannelColor:
        if (planes == 4)
            return 3 - plane;
        break;
    }
    throw std::logic_error("IoImageDataDevice: interpretation does not fit the number of planes");
}

std::size_t IoImageDataDevice::bufferSize(long long lines, long long stride)
{
    if (lines < 0 || stride < 0)
        throw std::logic_error("IoImageDataDevice: negative buffer size");
    const long long bytes = mul(lines, stride);
    if (static_cast<unsigned long long>(bytes) > std::numeric_limits<std::size_t>::max())
        throw std::length_error(kSizeOverflow);
    return static_cast<std::size_t>(bytes);
}

void IoImageDataDevice::requireReadable(const char* message) const
{
    if (!(m_openMode & Read))
        throw std::logic_error(message);
}

void IoImageDataDevice::requirePackable(const Layout& l)
{
    refuseMultiComponentPlanes(l.planes, l.components);
    // The plane order rule depends on the plane count alone, so an unfit
    // count fails here, before any plane is read or written.
    if (l.planes > 1)
        componentOfPlane(0, l.planes, l.interpretation);
}

void IoImageDataDevice::packPlanes(void* dst, long long stride, const Layout& l, bool toFloat)
{
    requirePackable(l);
    ByteVector plane(bufferSize(l.height, l.planeStride));
    for (long long i = 0; i < l.planes; ++i) {
        selectPlane(i, l);
        // Cleared for every plane: a read that fails without an exception
        // (a lenient device) leaves zeros, never stale heap bytes or the
        // plane before it.
        std::fill(plane.begin(), plane.end(), char(0));
        readCurrentPlane(plane.data(), l.planeStride);
        const long long k = componentOfPlane(i, l.planes, l.interpretation);
        if (toFloat)
            detail::copyPlaneToComponentFloat(k, l.planes, l.bitsUsed, plane.data(), l.planeStride,
                                              static_cast<float*>(dst), stride, l.width, l.height);
        else
            detail::copyPlaneToComponent(k, l.planes, l.bitsUsed, plane.data(), l.planeStride, dst, stride, l.width,
                                         l.height);
    }
}

void IoImageDataDevice::packedImage(void* dst, long long stride)
{
    requireReadable(kNotReadable);
    // A single plane goes to the caller as the device stores it, so its
    // significant bits (0, or 8 used of 16 stored) do not matter.
    const Layout single = layout(false);
    if (single.planes == 1) {
        selectPlane(0, single, false);
        readCurrentPlane(dst, stride);
        return;
    }
    const Layout l = layout();
    packPlanes(dst, stride, l, false);
}

void IoImageDataDevice::setPackedImage(const void* src, long long stride)
{
    if (!(m_openMode & Write))
        throw std::logic_error("IoImageDataDevice::readImage: not writable");
    const Layout l = layout();
    if (l.planes == 1) {
        selectPlane(0, l);
        writeCurrentPlane(src, stride);
        return;
    }
    requirePackable(l);
    // Cleared so that the padding at the end of each line, which the device
    // stores too, holds zeros rather than stale heap bytes.
    ByteVector plane(bufferSize(l.height, l.planeStride));
    std::fill(plane.begin(), plane.end(), char(0)); // memset would be handed null for an empty frame
    for (long long i = 0; i < l.planes; ++i) {
        selectPlane(i, l);
        const long long k = componentOfPlane(i, l.planes, l.interpretation);
        detail::copyComponentToPlane(k, l.planes, l.bitsUsed, src, stride, plane.data(), l.planeStride, l.width,
                                     l.height);
        writeCurrentPlane(plane.data(), l.planeStride);
    }
}

void IoImageDataDevice::planarImage(void* dst, long long stride)
{
    requireReadable(kNotReadable);
    const Layout l = layout();
    refuseMultiComponentPlanes(l.planes, l.components);
    const long long block = mul(l.height, stride);
    if (l.components == 1) {
        // Each plane lands directly in its own block; no reordering.
        for (long long i = 0; i < l.planes; ++i) {
            selectPlane(i, l);
            readCurrentPlane(offsetBytes(dst, mul(i, block)), stride);
        }
        return;
    }
    if (l.planes == 0)
        return;
    // One plane of interleaved components: split it, components in stored order.
    ByteVector plane(bufferSize(l.height, l.planeStride), char(0));
    selectPlane(0, l);
    readCurrentPlane(plane.data(), l.planeStride);
    for (long long k = 0; k < l.components; ++k)
        detail::copyComponentToPlane(k, l.components, l.bitsUsed, plane.data(), l.planeStride,
                                     offsetBytes(dst, mul(k, block)), stride, l.width, l.height);
}

void IoImageDataDevice::packedImageToFloat(float* dst, long long stride)
{
    requireReadable(kNotReadable);
    const Layout l = layout();
    if (dataFormat() == FloatingPoint) {
        requireFloat32(l.sampleWidth);
        packedImage(dst, stride);
        return;
    }
    if (l.planes == 1) {
        ByteVector plane(bufferSize(l.height, l.planeStride), char(0));
        selectPlane(0, l);
        readCurrentPlane(plane.data(), l.planeStride);
        // The components of a line are converted as one run of samples.
        detail::copyPlaneToComponentFloat(0, 1, l.bitsUsed, plane.data(), l.planeStride, dst, stride,
                                          mul(l.width, l.components), l.height);
        return;
    }
    packPlanes(dst, stride, l, true);
}

void IoImageDataDevice::packedImageRect(void* dst, long long stride, const Rectangle& rect)
{
    requireReadable(kNotReadable);
    const Layout l = layout(false);
    if (l.planes != 1)
        throw std::logic_error("IoImageDataDevice::packedImageRect: not implemented for multiple plane images");
    selectPlane(0, l, false);
    readCurrentPlaneRect(dst, stride, rect);
}

void IoImageDataDevice::packedImageRectToFloat(float* dst, long long stride, const Rectangle& rect)
{
    requireReadable(kNotReadable);
    const Layout l = layout();
    if (dataFormat() == FloatingPoint) {
        requireFloat32(l.sampleWidth);
        packedImageRect(dst, stride, rect);
        return;
    }
    if (l.planes != 1)
        throw std::logic_error("IoImageDataDevice::packedImageRect: not implemented for multiple plane images");
    const long long samples = mul(rect.width, l.components);
    const long long rectStride = align(mul(samples, l.sampleWidth), lineAlignment());
    ByteVector lines(bufferSize(rect.height, rectStride), char(0));
    selectPlane(0, l);
    readCurrentPlaneRect(lines.data(), rectStride, rect);
    detail::copyPlaneToComponentFloat(0, 1, l.bitsUsed, lines.data(), rectStride, dst, stride, samples, rect.height);
}

// --- downsampled rectangles -----------------------------------------------

void IoImageDataDevice::requireCopyWidth(const Layout& l, const char* message)
{
    if (l.bitsUsed > 32)
        throw std::logic_error(message);
}

void IoImageDataDevice::checkDownsampling(const Layout& l, long long targetWidth, long long targetHeight,
                                          long long rectX, long long rectY, long long rectWidth, long long rectHeight,
                                          long long dstStride)
{
    requireCopyWidth(l, "IoImageDataDevice::readCurrentDownsampledRect: unsupported bitdepth for conversion");
    if (targetWidth < 1 || targetHeight < 1 || rectX < 0 || rectY < 0 || rectWidth < 0 || rectHeight < 0)
        throw std::invalid_argument(kWrongDstSize);
    // Compared by subtraction: rectX + rectWidth could wrap.
    if (l.width < targetWidth || l.height < targetHeight || rectWidth > targetWidth - rectX ||
        rectHeight > targetHeight - rectY)
        throw std::invalid_argument(kWrongDstSize);
    // Source positions are width() * column / targetWidth (rows alike) with
    // column < targetWidth; the whole plane must be addressable, and so must
    // the start of the caller's last line.
    mul(l.width, targetWidth);
    mul(l.height, targetHeight);
    bufferSize(l.height, l.planeStride);
    if (rectHeight > 0)
        mul(rectHeight - 1, dstStride);
}

void IoImageDataDevice::readCurrentDownsampledRect(long long targetWidth, long long targetHeight, long long rectX,
                                                   long long rectY, long long rectWidth, long long rectHeight,
                                                   void* dst, long long dstStride)
{
    requireReadable("IoImageDataDevice::readCurrentDownsampledRect: not readible");
    const Layout l = layout();
    checkDownsampling(l, targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight, dstStride);
    const int threads = propertyInt(PropertyThreadCount);
    if (rectWidth == 0 || rectHeight == 0)
        return;

    // Each output pixel takes the source pixel near the middle of its cell.
    const long long halfStepX = (l.width / targetWidth) / 2;
    const long long halfStepY = (l.height / targetHeight) / 2;
    std::vector<long long> columns(static_cast<std::size_t>(rectWidth));
    for (long long i = 0; i < rectWidth; ++i)
        columns[static_cast<std::size_t>(i)] = l.width * (rectX + i) / targetWidth + halfStepX;
    auto sourceRow = [&](long long j) { return l.height * (rectY + j) / targetHeight + halfStepY; };
    auto dstLine = [&](long long j) { return offsetBytes(dst, j * dstStride); };

    // A whole plane in memory: rows in parallel, each worker writing its own lines.
    auto sampleRows = [&](const char* plane, unsigned short mask) {
        ParallelFor<long long>(
            0, rectHeight,
            [&](long long j) {
                throwIfAborted();
                detail::quickScaleLine(dstLine(j), plane + sourceRow(j) * l.planeStride, columns, 0, l.components,
                                       l.bitsUsed, mask);
            },
            threads);
    };

    if (const char* plane = memoryMappedPlane()) {
        // The stored samples are read raw, so bits above the significant
        // ones are cleared here; the device's own reads do that themselves.
        unsigned short mask = 0;
        shouldFix16bitDataOverflow(&mask);
        sampleRows(plane, mask);
        return;
    }

    long long stripHeight = 0;
    if (isStriped(&stripHeight)) {
        StripReader strips(*this, stripHeight, l.height, l.planeStride, &bufferSize);
        for (long long j = 0; j < rectHeight; ++j) {
            throwIfAborted();
            detail::quickScaleLine(dstLine(j), strips.line(sourceRow(j)), columns, 0, l.components, l.bitsUsed, 0);
        }
        return;
    }

    long long tileWidth = 0, tileHeight = 0;
    if (isTiled(&tileWidth, &tileHeight)) {
        requireTileSize(tileWidth, tileHeight);
        if (tileWidth >= l.width / targetWidth || tileHeight >= l.height / targetHeight) {
            // Tiles at least as large as the sampling step: read the row of
            // tiles under the rectangle side by side, once per tile row.
            const long long first = columns.front();
            const long long last = columns.back();
            const long long spanStart = first - first % tileWidth;
            const long long spanEnd = Checked::addOrThrow<long long>(last - last % tileWidth, tileWidth, kSizeOverflow);
            const long long spanLine = mul(spanEnd - spanStart, l.pixelSize);
            ByteVector span(bufferSize(tileHeight, spanLine), char(0));
            long long lastTileRow = -1;
            for (long long j = 0; j < rectHeight; ++j) {
                throwIfAborted();
                const long long y = sourceRow(j);
                setCurrentTile(spanStart, y);
                if (currentTileY() != lastTileRow) {
                    for (long long tx = spanStart; tx < spanEnd; tx += tileWidth) {
                        setCurrentTile(tx, y);
                        readCurrentTile(span.data() + (tx - spanStart) * l.pixelSize, spanLine);
                    }
                    lastTileRow = currentTileY();
                }
                detail::quickScaleLine(dstLine(j), span.data() + (y % tileHeight) * spanLine, columns, spanStart,
                                       l.components, l.bitsUsed, 0);
            }
            return;
        }
        // Tiles smaller than the step: no two output pixels share a tile, so
        // each one reads its own.
        const long long tileStride = align(mul(tileWidth, l.pixelSize), lineAlignment());
        ByteVector tile(bufferSize(tileHeight, tileStride), char(0));
        for (long long j = 0; j < rectHeight; ++j) {
            throwIfAborted();
            const long long y = sourceRow(j);
            char* line = dstLine(j);
            for (long long i = 0; i < rectWidth; ++i) {
                const long long x = columns[static_cast<std::size_t>(i)];
                setCurrentTile(x, y);
                readCurrentTile(tile.data(), tileStride);
                detail::copyPixel(line + i * l.pixelSize,
                                  tile.data() + (y % tileHeight) * tileStride + (x % tileWidth) * l.pixelSize,
                                  l.components, l.bitsUsed);
            }
        }
        return;
    }

    // Neither in memory, nor striped, nor tiled: the plane is read whole.
    throwIfAborted();
    ByteVector plane(bufferSize(l.height, l.planeStride), char(0));
    readCurrentPlane(plane.data(), l.planeStride);
    sampleRows(plane.data(), 0);
}

void IoImageDataDevice::packedDownsampledRect(long long targetWidth, long long targetHeight, long long rectX,
                                              long long rectY, long long rectWidth, long long rectHeight, void* dst,
                                              long long dstStride)
{
    requireReadable("IoImageDataDevice::packedDownsampledRect: not readible");
    const Layout l = layout();
    requirePackable(l);
    checkDownsampling(l, targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight, dstStride);
    if (l.planes == 1) {
        selectPlane(0, l);
        readCurrentDownsampledRect(targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight, dst, dstStride);
        return;
    }
    mul(mul(rectWidth, l.planes), l.sampleWidth);  // the packed output line
    const long long stride = align(mul(rectWidth, l.pixelSize), lineAlignment());
    ByteVector plane(bufferSize(rectHeight, stride), char(0));
    for (long long i = 0; i < l.planes; ++i) {
        selectPlane(i, l);
        readCurrentDownsampledRect(targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight, plane.data(),
                                   stride);
        detail::copyPlaneToComponent(componentOfPlane(i, l.planes, l.interpretation), l.planes, l.bitsUsed,
                                     plane.data(), stride, dst, dstStride, rectWidth, rectHeight);
    }
}

void IoImageDataDevice::planarDownsampledRect(long long targetWidth, long long targetHeight, long long rectX,
                                              long long rectY, long long rectWidth, long long rectHeight, void* dst,
                                              long long dstStride)
{
    requireReadable("IoImageDataDevice::planarDownsampledRect: not readible");
    const Layout l = layout();
    refuseMultiComponentPlanes(l.planes, l.components);
    checkDownsampling(l, targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight, dstStride);
    // Channel blocks lie as far apart as the source frame is high.
    const long long block = mul(l.height, dstStride);
    mul(std::max(mul(l.planes, l.components) - 1, 0LL), block);
    if (l.components == 1) {
        for (long long i = 0; i < l.planes; ++i) {
            selectPlane(i, l);
            readCurrentDownsampledRect(targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight,
                                       offsetBytes(dst, i * block), dstStride);
        }
        return;
    }
    if (l.planes == 0)
        return;
    const long long stride = align(mul(rectWidth, l.pixelSize), lineAlignment());
    ByteVector plane(bufferSize(rectHeight, stride), char(0));
    selectPlane(0, l);
    readCurrentDownsampledRect(targetWidth, targetHeight, rectX, rectY, rectWidth, rectHeight, plane.data(), stride);
    for (long long k = 0; k < l.components; ++k)
        detail::copyComponentToPlane(k, l.components, l.bitsUsed, plane.data(), stride, offsetBytes(dst, k * block),
                                     dstStride, rectWidth, rectHeight);
}

// --- pixel gathering ------------------------------------------------------

void IoImageDataDevice::checkPixels(const Layout& l, const std::vector<Coordinates>& positions,
                                    long long bytesPerPosition, long long dstSize)
{
    requireCopyWidth(l, "IoImageDataDevice::readCurrentPixels: unsupported bitdepth for conversion");
    for (const Coordinates& p : positions)
        if (p.x < 0 || p.y < 0 || p.x >= l.width || p.y >= l.height)
            throw std::invalid_argument("IoImageDataDevice::readCurrentPixels: position outside the image");
    bufferSize(l.height, l.planeStride);  // every position's offset in the plane fits
    long long needed = 0;
    if (!Checked::mul(static_cast<long long>(positions.size()), bytesPerPosition, needed) || needed > dstSize)
        throw std::invalid_argument(kSizeTooSmall);
}

void IoImageDataDevice::readCurrentPixels(const std::vector<Coordinates>& positions, void* dst, long long dstSize)
{
    requireReadable("IoImageDataDevice::readCurrentPixels: not readible");
    const Layout l = layout();
    checkPixels(l, positions, l.pixelSize, dstSize);
    const int threads = propertyInt(PropertyThreadCount);
    if (positions.empty())
        return;

    // Visit the positions row by row, then column by column, so that each
    // strip or tile is read once per run of neighbouring positions; among
    // equal positions the later one comes first.
    const long long n = static_cast<long long>(positions.size());
    std::vector<long long> order(positions.size());
    std::iota(order.begin(), order.end(), 0LL);
    std::sort(order.begin(), order.end(), [&](long long a, long long b) {
        const Coordinates& pa = positions[static_cast<std::size_t>(a)];
        const Coordinates& pb = positions[static_cast<std::size_t>(b)];
        if (pa.y != pb.y)
            return pa.y < pb.y;
        if (pa.x != pb.x)
            return pa.x < pb.x;
        return a > b;
    });
    auto slot = [&](long long i) { return offsetBytes(dst, i * l.pixelSize); };
    auto position = [&](long long e) -> const Coordinates& {
        return positions[static_cast<std::size_t>(order[static_cast<std::size_t>(e)])];
    };

    auto gather = [&](const char* plane) {
        ParallelFor<long long>(
            0, n,
            [&](long long e) {
                throwIfAborted();
                const Coordinates& p = position(e);
                detail::copyPixel(slot(order[static_cast<std::size_t>(e)]),
                                  plane + p.y * l.planeStride + p.x * l.pixelSize, l.components, l.bitsUsed);
            },
            threads);
    };

    if (const char* plane = memoryMappedPlane()) {
        gather(plane);
        return;
    }

    long long stripHeight = 0;
    if (isStriped(&stripHeight)) {
        StripReader strips(*this, stripHeight, l.height, l.planeStride, &bufferSize);
        for (long long e = 0; e < n; ++e) {
            throwIfAborted();
            const Coordinates& p = position(e);
            detail::copyPixel(slot(order[static_cast<std::size_t>(e)]), strips.line(p.y) + p.x * l.pixelSize,
                              l.components, l.bitsUsed);
        }
        return;
    }

    long long tileWidth = 0, tileHeight = 0;
    if (isTiled(&tileWidth, &tileHeight)) {
        requireTileSize(tileWidth, tileHeight);
        const long long tileStride = align(mul(tileWidth, l.pixelSize), lineAlignment());
        ByteVector tile(bufferSize(tileHeight, tileStride), char(0));
        long long lastTileX = -1, lastTileY = -1;
        for (long long e = 0; e < n; ++e) {
            throwIfAborted();
            const Coordinates& p = position(e);
            setCurrentTile(p.x, p.y);
            if (currentTileX() != lastTileX || currentTileY() != lastTileY) {
                readCurrentTile(tile.data(), tileStride);
                lastTileX = currentTileX();
                lastTileY = currentTileY();
            }
            detail::copyPixel(slot(order[static_cast<std::size_t>(e)]),
                              tile.data() + (p.y % tileHeight) * tileStride + (p.x % tileWidth) * l.pixelSize,
                              l.components, l.bitsUsed);
        }
        return;
    }

    // Neither in memory, nor striped, nor tiled: the plane is read whole.
    throwIfAborted();
    ByteVector plane(bufferSize(l.height, l.planeStride), char(0));
    readCurrentPlane(plane.data(), l.planeStride);
    gather(plane.data());
}

void IoImageDataDevice::packedPixels(const std::vector<Coordinates>& positions, void* dst, long long dstSize)
{
    requireReadable("IoImageDataDevice::packedPixels: not readible");
    const Layout l = layout();
    requirePackable(l);
    checkPixels(l, positions, mul(l.planes, l.pixelSize), dstSize);
    if (l.planes == 1) {
        selectPlane(0, l);
        readCurrentPixels(positions, dst, dstSize);
        return;
    }
    // One plane's values side by side, interleaved into dst as one line.
    const long long n = static_cast<long long>(positions.size());
    const long long valuesSize = mul(n, l.pixelSize);
    ByteVector values(bufferSize(1, valuesSize), char(0));
    for (long long i = 0; i < l.planes; ++i) {
        selectPlane(i, l);
        readCurrentPixels(positions, values.data(), valuesSize);
        detail::copyPlaneToComponent(componentOfPlane(i, l.planes, l.interpretation), l.planes, l.bitsUsed,
                                     values.data(), valuesSize, dst, dstSize, n, 1);
    }
}

void IoImageDataDevice::planarPixels(const std::vector<Coordinates>& positions, void* dst, long long dstSize)
{
    requireReadable("IoImageDataDevice::planarPixels: not readible");
    const Layout l = layout();
    refuseMultiComponentPlanes(l.planes, l.components);
    checkPixels(l, positions, mul(mul(l.planes, l.components), l.sampleWidth), dstSize);
    const long long n = static_cast<long long>(positions.size());
    const long long block = mul(n, l.sampleWidth);
    if (l.components == 1) {
        // Each plane's block gets the room that remains after the blocks before it.
        for (long long i = 0; i < l.planes; ++i) {
            selectPlane(i, l);
            readCurrentPixels(positions, offsetBytes(dst, i * block), dstSize - i * block);
        }
        return;
    }
    if (l.planes == 0)
        return;
    const long long valuesSize = mul(n, l.pixelSize);
    ByteVector values(bufferSize(1, valuesSize), char(0));
    selectPlane(0, l);
    readCurrentPixels(positions, values.data(), valuesSize);
    for (long long k = 0; k < l.components; ++k)
        detail::copyComponentToPlane(k, l.components, l.bitsUsed, values.data(), valuesSize,
                                     offsetBytes(dst, k * block), dstSize, n, 1);
}

} // namespace Kiv
