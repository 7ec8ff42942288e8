#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/DefaultInitAllocator.h"
#include "io/IoImageDataDevice.h"
#include "qv3/Qv3FileDevice.h"

namespace Kiv {

// The pixels of one frame of a Qv3 container.
//
// The frame chunk ("ImageDataSeq|" n "!") holds an 8-byte prefix (written as
// zeros, never interpreted) and then either the plane itself (raw) or one
// zlib stream that inflates to the plane. The plane is `height` rows, each
// `width` pixels of `componentsPerPixel` interleaved samples, padded to the
// line stride, a multiple of 4 bytes.
//
// A raw plane is memory-mapped when the open mode allows it, else read and
// written in place through the file; a zlib plane is inflated once at open
// into a buffer, and stored again as a new chunk at close when it was
// written. Rectangles of a plane in memory are copied on worker threads.
//
// The device borrows the container's chunk layer: close and destroy it before
// the container. Every size is checked before anything is allocated: a frame
// whose geometry is negative or overflows is refused at construction.
class Qv3FileDevice::ImageData : public IoImageDataDevice
{
public:
    enum Compression : std::int32_t {
        Raw = 0,
        Zlib = 1,
    };

    ImageData(ChunkedDevice& device, const std::string& chunkName, long long width, long long height,
              long long bitsPerComponentUsed, long long bitsPerComponentStored, long long componentsPerPixel,
              Interpretation interpretation, DataFormat dataFormat, Compression compression, int compressionLevel);
    // Closes an open device; a failure to store the frame is lost here (call
    // close() to see it).
    ~ImageData() override;

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Read, Write or both, with AllowMemoryMapping (and not NoMemoryMapping)
    // to map a raw plane. False only for a read-only open of a frame that has
    // no chunk; every other failure throws and leaves the device closed.
    bool open(OpenMode mode) override;
    // Stores a written zlib plane as a new chunk, releases a mapping and
    // closes. A failed store throws and leaves the device open.
    void close() override;

    // The plane while a raw chunk is mapped (PlaneInMemory set); else null.
    const char* memoryMappedPlane() const override;
    // Every row is copied or read whole, or the read throws.
    bool fillsWholeRows() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    // One row per strip.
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
    // Stores the row as given; it is checked when the strip is read or written.
    void setCurrentStrip(long long row) override;

    // Each row access moves min(stride, bytes left in the row) bytes; a
    // negative stride, a row outside the plane, or a rectangle starting at or
    // right of the plane's width is refused. A rectangle with x or y below 0
    // or without area means the whole plane; its rows are clipped at the
    // bottom. Samples of 9 to 15 significant bits are masked on reading.
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

    const std::string& chunkName() const { return m_chunkName; }
    Compression compression() const { return m_compression; }
    // Distance of two rows in the chunk, and the bytes of the whole plane.
    long long lineStride() const { return m_lineStride; }
    long long planeSize() const { return m_planeSize; }
    // Whether `storedBytes` of chunk data (prefix included) can give the
    // whole plane: raw planes are stored whole, and deflate expands at most
    // 1032:1 (plus slack for the stream's framing).
    bool planeCanComeFrom(unsigned long long storedBytes) const;

private:
    // Rows [first, end) of the plane exchange `bytes` bytes each, from
    // `startByte` of the plane row, with the caller's rows `stride` apart.
    struct RowSpan
    {
        long long first = 0;
        long long end = 0;
        long long startByte = 0;
        long long bytes = 0;
    };
    RowSpan rectSpan(const Rectangle& rect, long long stride) const;
    RowSpan stripSpan(long long stride) const;
    // Moves the span's rows between the plane and the caller's buffer (only
    // read from when writing); a short file transfer throws failure.
    void moveRows(const RowSpan& span, char* caller, long long stride, bool reading, const char* failure);
    // Worker threads for copying this many bytes of a plane in memory.
    int copyThreads(long long bytes) const;

    // These three return false when a read-only open finds no chunk.
    bool openRaw(bool reading, bool writing, bool mapAllowed);
    // Maps the raw chunk's data or notes where the plane starts in the file.
    bool locateRawPlane(bool reading, bool writing, bool mapAllowed, std::size_t neededBytes);
    bool openZlib(bool reading, bool writing, bool mapAllowed);
    // Inflates the zlib chunk data (prefix included) into the plane buffer;
    // returns the bytes the stream filled.
    std::size_t inflateChunk(const char* data, std::size_t size);
    void storeZlibPlane();
    // Whether a mapping of this container's chunk may be kept while open.
    bool mayKeepMapping() const;

    ChunkedDevice& m_device;
    std::string m_chunkName;
    long long m_width;
    long long m_height;
    long long m_bitsUsed;
    long long m_bitsStored;
    long long m_components;
    long long m_currentStrip = 0;
    long long m_lineAlignment = 4;
    DataFormat m_dataFormat;
    Interpretation m_interpretation;
    Compression m_compression;
    int m_compressionLevel;
    long long m_lineStride = 0;
    long long m_planeSize = 0;
    long long m_rawDataOffset = -1;
    void* m_mappedChunk = nullptr;
    char* m_plane = nullptr;
    ByteVector m_planeBuffer;
    bool m_modified = false;
};

} // namespace Kiv
