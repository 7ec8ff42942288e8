#include "IoImageDataDevice.h"

#include <algorithm>

#include "DefaultInitAllocator.h"
#include "Exception.h"
#include "PixelCopy.h"

namespace Kiv {
namespace {

const char* const kSizeOverflow = "IoImageDataDevice: size overflow";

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

void IoImageDataDevice::requireReadable() const
{
    if (!(m_openMode & Read))
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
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
    requireReadable();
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
    requireReadable();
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
    ByteVector plane(bufferSize(l.height, l.planeStride));
    selectPlane(0, l);
    readCurrentPlane(plane.data(), l.planeStride);
    for (long long k = 0; k < l.components; ++k)
        detail::copyComponentToPlane(k, l.components, l.bitsUsed, plane.data(), l.planeStride,
                                     offsetBytes(dst, mul(k, block)), stride, l.width, l.height);
}

void IoImageDataDevice::packedImageToFloat(float* dst, long long stride)
{
    requireReadable();
    const Layout l = layout();
    if (dataFormat() == FloatingPoint) {
        requireFloat32(l.sampleWidth);
        packedImage(dst, stride);
        return;
    }
    if (l.planes == 1) {
        ByteVector plane(bufferSize(l.height, l.planeStride));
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
    requireReadable();
    const Layout l = layout(false);
    if (l.planes != 1)
        throw std::logic_error("IoImageDataDevice::packedImageRect: not implemented for multiple plane images");
    selectPlane(0, l, false);
    readCurrentPlaneRect(dst, stride, rect);
}

void IoImageDataDevice::packedImageRectToFloat(float* dst, long long stride, const Rectangle& rect)
{
    requireReadable();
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
    ByteVector lines(bufferSize(rect.height, rectStride));
    selectPlane(0, l);
    readCurrentPlaneRect(lines.data(), rectStride, rect);
    detail::copyPlaneToComponentFloat(0, 1, l.bitsUsed, lines.data(), rectStride, dst, stride, samples, rect.height);
}

} // namespace Kiv
