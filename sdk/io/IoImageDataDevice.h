#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "Checked.h"
#include "Rectangle.h"

namespace Kiv {

// The pixels of one frame. A format device describes the frame's geometry
// and sample format and moves raw lines, strips, tiles or rectangles of one
// plane at a time; this base turns those into the buffers that callers want
// (packed, planar, float, rectangles). Every pixel loop shared by the format
// devices lives here, so a format only has to say where its planes are.
//
// Terms used throughout:
//   stored sample width  bytesPerComponent(bitsPerComponentStored()) bytes
//   copy sample width    1, 2, 4 bytes for up to 8, 16, 32 significant bits
//   pixel size           stored sample width * componentsPerPixel()
//   plane line stride    align(width() * pixel size, lineAlignment())
// The shared operations require the two sample widths to agree, so that a
// buffer sized by one is never walked with the other.
class IoImageDataDevice
{
public:
    // Open-mode bit set; 0 is closed, anything else open.
    enum OpenMode : std::int32_t {
        NotOpen = 0,
        Read = 0x1,                // every shared read requires it
        Write = 0x2,               // setPackedImage requires it
        AllowMemoryMapping = 0x4,  // the device may keep its plane mapped
        NoMemoryMapping = 0x8,     // never map, even with AllowMemoryMapping
        PlaneInMemory = 0x10,      // set by a device's own open while its plane lies in memory
    };

    // Keys of the integer property map.
    enum Property : std::int32_t {
        PropertyReserved = 1,        // kept, read by nothing
        PropertyThreadCount = 2,     // worker threads: < 0 hardware concurrency, 0 or 1 calling thread
        PropertyThrowOnReadError = 3,  // non-zero: the TIFF reader throws on decode errors
    };

    // Meaning of the channels, and with it which packed component plane i of
    // a multi-plane frame becomes: Independent i, Rgb 2 - i (three planes,
    // blue first in memory), FourChannelColor 3 - i (four planes).
    enum Interpretation : std::int32_t {
        Independent = 0,
        Rgb = 1,
        FourChannelColor = 2,
    };

    enum DataFormat : std::int32_t {
        UnsignedInteger = 0,
        FloatingPoint = 1,
    };

    // One pixel position (column, row).
    struct Coordinates
    {
        long long x = 0;
        long long y = 0;
    };

    IoImageDataDevice();
    virtual ~IoImageDataDevice();

    // Stores the mode and returns true. A derived open does its own work
    // first, then calls this (possibly with PlaneInMemory added or removed).
    virtual bool open(OpenMode mode);
    // Back to mode 0; throws std::logic_error when already closed.
    virtual void close();
    // True when samples occupy 16 bits of which only the low 9 to 15 are
    // significant; the mask of the significant bits then goes to *mask.
    virtual bool shouldFix16bitDataOverflow(unsigned short* mask) const;
    // True when a read of the whole current plane, with the plane's line
    // size as stride, writes every byte of the caller's rows (line padding
    // included) or throws, so that the caller need not clear its buffer
    // first. False here: a device may leave parts of the buffer as
    // they were, such as a strip its codec could not decode.
    virtual bool fillsWholeRows() const;
    // The most bytes the whole frame may take packed (rows of all channels
    // padded to 4 bytes) by what its file's bytes can code, as the device
    // worked it out before handing the frame out; -1 (here) when the device
    // sets no such bound. A device refuses frames beyond it.
    virtual long long frameBytesBound() const;

    // Null, or the first byte of the whole current plane lying readable in
    // memory with lines the plane line stride apart.
    virtual const char* memoryMappedPlane() const = 0;
    virtual bool isTiled(long long* tileWidth, long long* tileHeight) const = 0;
    virtual bool isStriped(long long* stripHeight) const = 0;
    virtual Interpretation interpretation() const = 0;
    virtual DataFormat dataFormat() const = 0;
    virtual long long width() const = 0;
    virtual long long height() const = 0;
    virtual long long bitsPerComponentUsed() const = 0;
    virtual long long bitsPerComponentStored() const = 0;
    virtual long long componentsPerPixel() const = 0;
    virtual long long lineAlignment() const = 0;
    virtual long long planes() const = 0;
    virtual long long currentPlane() const = 0;
    virtual void setCurrentPlane(long long plane) = 0;
    virtual long long currentTileX() const = 0;
    virtual long long currentTileY() const = 0;
    // Makes the tile containing pixel (x, y) current.
    virtual void setCurrentTile(long long x, long long y) = 0;
    // First row of the current strip.
    virtual long long currentStrip() const = 0;
    // Makes the strip containing the row current.
    virtual void setCurrentStrip(long long row) = 0;
    // Each read writes its lines `stride` bytes apart into dst.
    virtual void readCurrentPlane(void* dst, long long stride) = 0;
    virtual void readCurrentTile(void* dst, long long stride) = 0;
    virtual void readCurrentStrip(void* dst, long long stride) = 0;
    virtual void writeCurrentPlane(const void* src, long long stride) = 0;
    virtual void writeCurrentTile(const void* src, long long stride) = 0;
    virtual void writeCurrentStrip(const void* src, long long stride) = 0;
    virtual void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) = 0;
    virtual void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) = 0;

    OpenMode openMode() const { return m_openMode; }

    // The abort flag is not owned and must outlive the reads that poll it;
    // null detaches it. Workers read it with atomic loads.
    void setAbortFlag(const std::atomic<bool>* flag) { m_abortFlag = flag; }
    const std::atomic<bool>* abortFlag() const { return m_abortFlag; }

    long long channels() const
    {
        return Checked::mulOrThrow<long long>(componentsPerPixel(), planes(), "IoImageDataDevice: size overflow");
    }

    // Line size of the whole frame with all channels interleaved, aligned.
    long long packedLineSize(long long alignment) const
    {
        const long long bytes = Checked::mulOrThrow<long long>(
            Checked::mulOrThrow<long long>(width(), bytesPerComponent(), "IoImageDataDevice: size overflow"),
            channels(), "IoImageDataDevice: size overflow");
        return align(bytes, alignment);
    }

    // value rounded up to a multiple of alignment (quotient truncated toward
    // zero); alignment must be at least 1.
    long long align(long long value, long long alignment) const
    {
        if (alignment < 1)
            throw std::invalid_argument("IoImageDataDevice::align: alignment below 1");
        const long long v = Checked::addOrThrow<long long>(value, alignment - 1, "IoImageDataDevice: size overflow");
        return (v / alignment) * alignment;
    }

    long long bytesPerComponent() const { return bytesPerComponent(bitsPerComponentStored()); }

    // Bytes a sample of `bits` bits occupies: 1, 2, 4, 8, or 0 above 64 bits.
    static long long bytesPerComponent(long long bits)
    {
        if (bits <= 8)
            return 1;
        if (bits <= 16)
            return 2;
        if (bits <= 32)
            return 4;
        if (bits <= 64)
            return 8;
        return 0;
    }

    int propertyInt(Property key) const
    {
        const auto it = m_properties.find(key);
        if (it == m_properties.end())
            throw std::logic_error("IoImageDataDevice::propertyInt: no such property");
        return it->second;
    }

    // Shared operations. Strides are the distance in bytes between two line
    // starts in the caller's buffer.

    // Whole frame, all channels of a pixel side by side.
    void packedImage(void* dst, long long stride);
    // Writes a packed frame into the device.
    void setPackedImage(const void* src, long long stride);
    // Whole frame, channel k in a block of height() lines at k * height() * stride.
    void planarImage(void* dst, long long stride);
    // Whole frame packed, every sample a 32-bit float.
    void packedImageToFloat(float* dst, long long stride);
    // A rectangle of a single-plane frame, packed.
    void packedImageRect(void* dst, long long stride, const Rectangle& rect);
    void packedImageRectToFloat(float* dst, long long stride, const Rectangle& rect);

    // Nearest-sample reads of a rectangle of the frame scaled down to
    // targetWidth x targetHeight (at most the frame's size); the rectangle is
    // in target pixels. Output pixel (i, j) is the source pixel
    // (width() * (rectX + i) / targetWidth + halfStepX, rows alike), near the
    // middle of its cell, with halfStepX = (width() / targetWidth) / 2.
    // Packed output holds planes() samples per pixel by the plane order rule;
    // planar blocks lie height() * dstStride apart, like planarImage's.
    void readCurrentDownsampledRect(long long targetWidth, long long targetHeight, long long rectX, long long rectY,
                                    long long rectWidth, long long rectHeight, void* dst, long long dstStride);
    void packedDownsampledRect(long long targetWidth, long long targetHeight, long long rectX, long long rectY,
                               long long rectWidth, long long rectHeight, void* dst, long long dstStride);
    void planarDownsampledRect(long long targetWidth, long long targetHeight, long long rectX, long long rectY,
                               long long rectWidth, long long rectHeight, void* dst, long long dstStride);

    // The pixels at a list of positions, pixel i of the list at slot i;
    // dstSize must hold every channel of every position. Packed pixels hold
    // planes() samples by the plane order rule; planar blocks hold
    // positions.size() samples each.
    void readCurrentPixels(const std::vector<Coordinates>& positions, void* dst, long long dstSize);
    void packedPixels(const std::vector<Coordinates>& positions, void* dst, long long dstSize);
    void planarPixels(const std::vector<Coordinates>& positions, void* dst, long long dstSize);

protected:
    // Throws Kiv::Exception::Aborted when an attached abort flag is set.
    void throwIfAborted() const;

    // Derived devices may assign entries directly; PropertyThreadCount must
    // stay present.
    std::map<Property, std::int32_t> m_properties;

private:
    // The geometry and sample format of the current plane, read once and
    // checked: the stored sample width is 1, 2, 4 or 8 bytes, no dimension is
    // negative, and every size below fits. sameWidths also requires the copy
    // sample width to agree; only reads that hand one plane's lines over at
    // the stored width (packedImage and packedImageRect of a single plane)
    // go without it.
    struct Layout
    {
        long long width = 0;
        long long height = 0;
        long long components = 0;
        long long planes = 0;
        long long bitsUsed = 0;
        long long sampleWidth = 0;   // bytes, stored and copied alike
        long long pixelSize = 0;     // sampleWidth * components
        long long lineBytes = 0;     // width * pixelSize
        long long planeStride = 0;   // lineBytes aligned to lineAlignment()
        Interpretation interpretation = Independent;
    };
    Layout layout(bool sameWidths = true) const;
    // setCurrentPlane, then a check that the plane's geometry is still the
    // one the operation's buffers were sized for (a device whose planes are
    // separate files may describe each plane anew).
    void selectPlane(long long plane, const Layout& expected, bool sameWidths = true);
    // Packed component that plane `plane` of `planes` becomes.
    static long long componentOfPlane(long long plane, long long planes, Interpretation interpretation);
    // lines * stride as a buffer size; throws when negative or too large.
    static std::size_t bufferSize(long long lines, long long stride);
    // Throws std::logic_error(message) unless the read bit is set.
    void requireReadable(const char* message) const;
    // Refuses what cannot be packed with one component per plane by the
    // plane order rule.
    static void requirePackable(const Layout& l);
    // Refuses samples wider than 32 bits, which the line and pixel copiers
    // cannot move, before anything is read.
    static void requireCopyWidth(const Layout& l, const char* message);
    // Refuses a downsampling request that does not fit the frame: a target
    // below 1 pixel or larger than the frame, a rectangle that is negative or
    // reaches past the target, and sizes whose arithmetic would overflow.
    static void checkDownsampling(const Layout& l, long long targetWidth, long long targetHeight, long long rectX,
                                  long long rectY, long long rectWidth, long long rectHeight, long long dstStride);
    // Refuses positions outside the frame and a destination of fewer than
    // positions.size() * bytesPerPosition bytes.
    static void checkPixels(const Layout& l, const std::vector<Coordinates>& positions, long long bytesPerPosition,
                            long long dstSize);
    // Reads every plane and interleaves it into dst by the plane order
    // rule, converting the samples to float when toFloat is set.
    void packPlanes(void* dst, long long stride, const Layout& l, bool toFloat);

    OpenMode m_openMode = NotOpen;
    const std::atomic<bool>* m_abortFlag = nullptr;
};

constexpr IoImageDataDevice::OpenMode operator|(IoImageDataDevice::OpenMode a, IoImageDataDevice::OpenMode b)
{
    return static_cast<IoImageDataDevice::OpenMode>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}

constexpr IoImageDataDevice::OpenMode operator&(IoImageDataDevice::OpenMode a, IoImageDataDevice::OpenMode b)
{
    return static_cast<IoImageDataDevice::OpenMode>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}

} // namespace Kiv
