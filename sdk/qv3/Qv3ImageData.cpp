#include "qv3/Qv3ImageData.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <libdeflate.h>
// next_in of a z_stream points to const bytes.
#define ZLIB_CONST
#include <zlib.h>

#include "io/Checked.h"
#include "io/IoMemoryBuffer.h"
#include "io/ParallelFor.h"
#include "io/PixelCopy.h"
#include "qv3/Qv3ChunkedDevice.h"

namespace Kiv {

using ImageData = Qv3FileDevice::ImageData;

namespace {

// Every frame chunk starts with 8 bytes that precede the plane or stream.
constexpr long long kPrefix = 8;
constexpr long long kLineAlignment = 4;
// zlib is fed and drained in steps of this many bytes.
constexpr std::size_t kZlibStep = 65536;
// Deflate cannot expand by more than 1032:1; a plane larger than that many
// times the stream (plus slack for the stream's framing) cannot come out of
// it, so it is refused before the buffer is allocated.
constexpr unsigned long long kMaxInflateRatio = 1032;
constexpr unsigned long long kInflateSlack = 65536;
// A plane up to this size is inflated in one call by libdeflate, which is
// about twice as fast as zlib; a larger one keeps zlib's stepwise inflate,
// which looks at the abort flag between steps.
constexpr long long kWholeInflateMax = 64LL << 20;
// Masked whole-plane reads go in blocks of this many bytes (even, so no
// sample is split), masked while they are still in cache.
constexpr long long kMaskBlock = 256 << 10;

const char* const kUncompressFailed = "QV3 ImageData: zlib uncompress failed";
const char* const kChunkTooShort = "Qv3FileDevice::ImageData::open: chunk too short for the frame";
const char* const kFrameTooLarge = "Qv3FileDevice::ImageData: frame too large";
const char* const kReadShort = "Qv3FileDevice::ImageData::readCurrentPlane: could not read all data";
const char* const kStripReadShort = "Qv3FileDevice::ImageData::readCurrentStrip: could not read all data";
const char* const kWriteShort = "Qv3FileDevice::ImageData::writeCurrentStrip: could not write all data";

long long mul(long long a, long long b)
{
    return Checked::mulOrThrow<long long>(a, b, kFrameTooLarge);
}

long long add(long long a, long long b)
{
    return Checked::addOrThrow<long long>(a, b, kFrameTooLarge);
}

// Releases a chunk mapping on every path unless it was handed on.
class MappingGuard
{
public:
    MappingGuard(Qv3FileDevice::ChunkedDevice& device, void* p) : m_device(device), m_p(p) {}
    ~MappingGuard()
    {
        if (m_p) {
            try {
                m_device.unmapChunkData(m_p);
            } catch (...) {
                // The mapping belongs to the byte device, which releases it when it closes.
            }
        }
    }
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;
    void* release()
    {
        void* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    Qv3FileDevice::ChunkedDevice& m_device;
    void* m_p;
};

class InflateStream
{
public:
    InflateStream()
    {
        if (inflateInit(&stream) != Z_OK)
            throw std::runtime_error(kUncompressFailed);
    }
    ~InflateStream() { inflateEnd(&stream); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    z_stream stream{};
};

// Inflates the zlib stream at `in` (whole, possibly followed by other bytes)
// into `out` in one call and returns the bytes it filled. Fails as the
// stepwise inflate does: a damaged stream, or one that would fill more
// than `outBytes`.
std::size_t inflateWhole(const void* in, std::size_t inBytes, void* out, std::size_t outBytes)
{
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!d)
        throw std::bad_alloc();
    std::size_t filled = 0;
    if (libdeflate_zlib_decompress(d.get(), in, inBytes, out, outBytes, &filled) != LIBDEFLATE_SUCCESS)
        throw std::runtime_error(kUncompressFailed);
    return filled;
}

// Copies n plane bytes, masked to the significant bits when mask is given.
void copyRow(const char* src, char* dst, long long n, bool masked, unsigned short mask)
{
    if (n <= 0)
        return;
    if (masked)
        detail::copyMasked16(src, dst, static_cast<std::size_t>(n), mask);
    else
        std::memcpy(dst, src, static_cast<std::size_t>(n));
}

} // namespace

ImageData::ImageData(ChunkedDevice& device, const std::string& chunkName, long long width, long long height,
                     long long bitsPerComponentUsed, long long bitsPerComponentStored, long long componentsPerPixel,
                     Interpretation interpretation, DataFormat dataFormat, Compression compression,
                     int compressionLevel)
    : m_device(device), m_chunkName(chunkName), m_width(width), m_height(height), m_bitsUsed(bitsPerComponentUsed),
      m_bitsStored(bitsPerComponentStored), m_components(componentsPerPixel), m_lineAlignment(kLineAlignment),
      m_dataFormat(dataFormat), m_interpretation(interpretation), m_compression(compression),
      m_compressionLevel(compressionLevel)
{
    // Callers size their buffers from this geometry before opening, so it
    // is checked here. An empty plane is valid.
    if (width < 0 || height < 0 || bitsPerComponentUsed < 0 || bitsPerComponentStored < 0 || componentsPerPixel < 0)
        throw std::runtime_error("Qv3FileDevice::ImageData: negative frame geometry");
    const long long rowBytes = mul(mul(width, IoImageDataDevice::bytesPerComponent(bitsPerComponentStored)),
                                   componentsPerPixel);
    m_lineStride = add(rowBytes, kLineAlignment - 1) / kLineAlignment * kLineAlignment;
    m_planeSize = mul(m_lineStride, height);
    // The chunk holds the prefix and the plane; both must be addressable.
    if (add(m_planeSize, kPrefix) < 0 ||
        static_cast<unsigned long long>(m_planeSize) + kPrefix > std::numeric_limits<std::size_t>::max())
        throw std::runtime_error(kFrameTooLarge);
    m_properties[PropertyThreadCount] = -1;
}

ImageData::~ImageData()
{
    if (openMode() == NotOpen)
        return;
    try {
        close();
    } catch (...) {
        // Destruction cannot report; an explicit close() does.
    }
}

// --- open and close -------------------------------------------------------

bool ImageData::mayKeepMapping() const
{
    // A mapping reads the chunk through the byte device, which needs it
    // readable. Storing a chunk into a memory buffer may move its bytes, so a
    // writable memory-held container is never mapped beyond one call.
    if (!m_device.isReadible())
        return false;
    return !(m_device.isWritable() && dynamic_cast<const IoMemoryBuffer*>(m_device.device()));
}

bool ImageData::open(OpenMode mode)
{
    if (openMode() != NotOpen)
        throw std::logic_error("Qv3FileDevice::ImageData::open: already open");
    const bool reading = (mode & Read) != 0;
    const bool writing = (mode & Write) != 0;
    if (writing && !m_device.isWritable())
        throw std::logic_error("Qv3FileDevice::ImageData::open: write access denied");
    // Rows go where the map puts the frame, and a new frame goes where the
    // map will list it; a map this open did not load (or create) may be one
    // an earlier open left, of a file that has changed since, and is not
    // stored on close.
    if (writing && !m_device.ownsChunkMap())
        throw std::logic_error("Qv3FileDevice::ImageData::open: the container's chunk map is not loaded");
    if (reading && !m_device.isReadible())
        throw std::logic_error("Qv3FileDevice::ImageData::open: read access denied");
    m_modified = false;
    m_plane = nullptr;
    m_rawDataOffset = -1;
    const bool mapAllowed = (mode & (AllowMemoryMapping | NoMemoryMapping)) == AllowMemoryMapping;
    // The chunk is looked up once, where its data is found: a frame read
    // costs one look into the map.
    const bool found = m_compression == Zlib ? openZlib(reading, writing, mapAllowed)
                                             : openRaw(reading, writing, mapAllowed);
    if (!found)
        return false;
    const auto plain = static_cast<OpenMode>(mode & ~PlaneInMemory);
    return IoImageDataDevice::open(m_mappedChunk ? plain | PlaneInMemory : plain);
}

bool ImageData::openRaw(bool reading, bool writing, bool mapAllowed)
{
    const long long needed = add(m_planeSize, kPrefix);
    const auto neededBytes = static_cast<std::size_t>(needed);
    bool created = false;
    if (writing && !m_device.hasChunk(m_chunkName, nullptr)) {
        // A new chunk of prefix and plane, zero, to be written in place.
        if (m_device.storeChunk(m_chunkName, nullptr, neededBytes) < neededBytes)
            throw std::logic_error("Qv3FileDevice::ImageData::open: could not write chunk");
        created = true;
    }
    try {
        return locateRawPlane(reading, writing, mapAllowed, neededBytes);
    } catch (...) {
        // A chunk this open reserved leaves the map again: the frame stays
        // missing rather than listed with bytes nobody wrote.
        if (created)
            m_device.removeChunkFromMap(m_chunkName);
        throw;
    }
}

bool ImageData::locateRawPlane(bool reading, bool writing, bool mapAllowed, std::size_t neededBytes)
{
    // Rows are read and written where the map entry and the chunk's header
    // put them. The chunk layer refuses a chunk that does not carry this
    // frame's name or that runs into the next chunk; here it must also hold
    // the prefix and the whole plane, wherever its data starts.
    if (mapAllowed && (reading || writing) && mayKeepMapping()) {
        std::size_t size = 0;
        void* p = writing ? m_device.mapChunkDataForWriting(m_chunkName, &size)
                          : m_device.mapChunkData(m_chunkName, &size);
        if (p) {
            MappingGuard guard(m_device, p);
            if (size < neededBytes)
                throw std::runtime_error(kChunkTooShort);
            m_mappedChunk = guard.release();
            m_plane = static_cast<char*>(m_mappedChunk) + kPrefix;
            return true;
        }
    }
    std::size_t size = 0;
    const long long offset = writing ? m_device.chunkDataOffset(m_chunkName, &size)
                                     : m_device.findChunkData(m_chunkName, &size);
    if (offset < 0)
        return false;
    if (size < neededBytes)
        throw std::runtime_error(kChunkTooShort);
    m_rawDataOffset = offset + kPrefix;
    return true;
}

bool ImageData::openZlib(bool reading, bool writing, bool mapAllowed)
{
    std::size_t inflated = 0;
    bool found = false;
    if (reading) {
        std::size_t size = 0;
        void* p = mapAllowed ? m_device.mapChunkData(m_chunkName, &size) : nullptr;
        if (p) {
            MappingGuard guard(m_device, p);
            inflated = inflateChunk(static_cast<const char*>(p), size);
            found = true;
        } else if (const long long offset = m_device.findChunkData(m_chunkName, &size); offset >= 0) {
            // Read as a mapped chunk is: only a chunk of this frame's name.
            ByteVector chunk(size);
            if (m_device.readChunkData(offset, chunk.data(), size) != size)
                throw std::runtime_error(kChunkTooShort);
            inflated = inflateChunk(chunk.data(), chunk.size());
            found = true;
        }
    }
    // A frame without chunk is missing to a read, and all zero to a write.
    if (!found) {
        if (!writing)
            return false;
        m_planeBuffer.resize(static_cast<std::size_t>(m_planeSize));
    }
    // The plane never shows a previous frame's bytes or uninitialised memory:
    // whatever the stream did not fill is zero.
    std::fill(m_planeBuffer.begin() + static_cast<std::ptrdiff_t>(inflated), m_planeBuffer.end(), char(0));
    m_plane = m_planeBuffer.data();
    return true;
}

bool ImageData::planeCanComeFrom(unsigned long long storedBytes) const
{
    if (storedBytes < static_cast<unsigned long long>(kPrefix))
        return m_planeSize == 0;
    const unsigned long long input = storedBytes - kPrefix;
    const auto plane = static_cast<unsigned long long>(m_planeSize);
    if (m_compression == Raw)
        return plane <= input;
    unsigned long long limit;
    return !(Checked::mul(input, kMaxInflateRatio, limit) && Checked::add(limit, kInflateSlack, limit)) ||
           plane <= limit;
}

std::size_t ImageData::inflateChunk(const char* data, std::size_t size)
{
    if (size < static_cast<std::size_t>(kPrefix))
        throw std::runtime_error(kChunkTooShort);
    const unsigned long long input = size - kPrefix;
    if (!planeCanComeFrom(size))
        throw std::runtime_error(kUncompressFailed);
    m_planeBuffer.resize(static_cast<std::size_t>(m_planeSize));
    if (m_planeSize > 0 && m_planeSize <= kWholeInflateMax) {
        throwIfAborted();
        const std::size_t filled = inflateWhole(data + kPrefix, static_cast<std::size_t>(input), m_planeBuffer.data(),
                                                m_planeBuffer.size());
        throwIfAborted();
        return filled;
    }

    InflateStream zs;
    z_stream& s = zs.stream;
    const auto* in = reinterpret_cast<const Bytef*>(data + kPrefix);
    unsigned long long inLeft = input;
    auto* out = reinterpret_cast<Bytef*>(m_planeBuffer.data());
    unsigned long long outLeft = m_planeBuffer.size();
    // Once the plane is full, one scratch byte tells a stream that ends
    // there from one that would run past the plane.
    Bytef scratch = 0;
    bool inScratch = false;
    int rc = Z_OK;
    while (rc == Z_OK) {
        throwIfAborted();
        if (s.avail_out == 0) {
            if (outLeft > 0) {
                const auto step = static_cast<uInt>(std::min<unsigned long long>(outLeft, kZlibStep));
                s.next_out = out;
                s.avail_out = step;
                out += step;
                outLeft -= step;
            } else if (!inScratch) {
                s.next_out = &scratch;
                s.avail_out = 1;
                inScratch = true;
            } else {
                break;  // the stream goes on past the plane
            }
        }
        if (s.avail_in == 0 && inLeft > 0) {
            const auto step = static_cast<uInt>(std::min<unsigned long long>(inLeft, kZlibStep));
            s.next_in = in;
            s.avail_in = step;
            in += step;
            inLeft -= step;
        }
        rc = inflate(&s, Z_NO_FLUSH);
    }
    if (rc != Z_STREAM_END || (inScratch && s.avail_out == 0))
        throw std::runtime_error(kUncompressFailed);
    return static_cast<std::size_t>(s.total_out);
}

void ImageData::storeZlibPlane()
{
    const auto planeBytes = static_cast<uLong>(m_planeBuffer.size());
    const uLong bound = compressBound(planeBytes);
    std::size_t total;
    if (bound < planeBytes || !Checked::add(static_cast<std::size_t>(bound), static_cast<std::size_t>(kPrefix), total))
        throw std::runtime_error("zlib compress2 failed");
    ByteVector chunk(total);
    std::memset(chunk.data(), 0, kPrefix);
    uLongf length = bound;
    if (compress2(reinterpret_cast<Bytef*>(chunk.data() + kPrefix), &length,
                  reinterpret_cast<const Bytef*>(m_planeBuffer.data()), planeBytes, m_compressionLevel) != Z_OK)
        throw std::runtime_error("zlib compress2 failed");
    m_device.storeChunk(m_chunkName, chunk.data(), static_cast<std::size_t>(length) + kPrefix);
}

void ImageData::close()
{
    if (openMode() == NotOpen)
        throw std::logic_error("Qv3FileDevice::ImageData::close: already closed");
    if (m_compression == Zlib) {
        if (!m_planeBuffer.empty() && m_modified)
            storeZlibPlane();  // on failure the device stays open with its plane
        m_planeBuffer.clear();
        m_modified = false;
    }
    void* mapped = m_mappedChunk;
    m_mappedChunk = nullptr;
    m_plane = nullptr;
    m_rawDataOffset = -1;
    IoImageDataDevice::close();
    if (mapped)
        m_device.unmapChunkData(mapped);
}

// --- description ------------------------------------------------------------

const char* ImageData::memoryMappedPlane() const
{
    if (openMode() == NotOpen)
        throw std::logic_error("Qv3FileDevice::ImageData::memoryMappedPlane: not open");
    return (openMode() & PlaneInMemory) ? m_plane : nullptr;
}

bool ImageData::fillsWholeRows() const
{
    return true;
}

bool ImageData::isTiled(long long*, long long*) const
{
    return false;
}

bool ImageData::isStriped(long long* stripHeight) const
{
    if (stripHeight)
        *stripHeight = 1;
    return true;
}

IoImageDataDevice::Interpretation ImageData::interpretation() const
{
    return m_interpretation;
}

IoImageDataDevice::DataFormat ImageData::dataFormat() const
{
    return m_dataFormat;
}

long long ImageData::width() const
{
    return m_width;
}

long long ImageData::height() const
{
    return m_height;
}

long long ImageData::bitsPerComponentUsed() const
{
    return m_bitsUsed;
}

long long ImageData::bitsPerComponentStored() const
{
    return m_bitsStored;
}

long long ImageData::componentsPerPixel() const
{
    return m_components;
}

long long ImageData::lineAlignment() const
{
    return m_lineAlignment;
}

long long ImageData::planes() const
{
    return 1;
}

long long ImageData::currentPlane() const
{
    return 0;
}

void ImageData::setCurrentPlane(long long) {}

long long ImageData::currentTileX() const
{
    throw std::logic_error("Illegal call");
}

long long ImageData::currentTileY() const
{
    throw std::logic_error("Illegal call");
}

void ImageData::setCurrentTile(long long, long long)
{
    throw std::logic_error("Illegal call");
}

void ImageData::readCurrentTile(void*, long long)
{
    throw std::logic_error("Illegal call");
}

void ImageData::writeCurrentTile(const void*, long long)
{
    throw std::logic_error("Illegal call");
}

long long ImageData::currentStrip() const
{
    return m_currentStrip;
}

void ImageData::setCurrentStrip(long long row)
{
    m_currentStrip = row;
}

// --- rows ---------------------------------------------------------------------

ImageData::RowSpan ImageData::stripSpan(long long stride) const
{
    if (stride < 0)
        throw std::invalid_argument("Qv3FileDevice::ImageData: negative stride");
    if (m_currentStrip < 0 || m_currentStrip >= m_height)
        throw std::out_of_range("Qv3FileDevice::ImageData: strip outside the frame");
    RowSpan span;
    span.first = m_currentStrip;
    span.end = m_currentStrip + 1;
    span.bytes = std::min(stride, m_lineStride);
    return span;
}

ImageData::RowSpan ImageData::rectSpan(const Rectangle& rect, long long stride) const
{
    if (stride < 0)
        throw std::invalid_argument("Qv3FileDevice::ImageData: negative stride");
    RowSpan span;
    span.end = m_height;
    // A rectangle left of or above the plane, or one without area, stands
    // for the whole plane.
    bool wholePlane = rect.x < 0 || rect.y < 0;
    if (!wholePlane) {
        long long area;
        if (!Checked::mul(rect.width, rect.height, area))
            throw std::out_of_range("Qv3FileDevice::ImageData: rectangle outside the frame");
        wholePlane = area < 1;
    }
    if (!wholePlane) {
        if (rect.x >= m_width)
            throw std::out_of_range("Qv3FileDevice::ImageData: rectangle outside the frame");
        long long bottom;
        if (!Checked::add(rect.y, rect.height, bottom))
            throw std::out_of_range("Qv3FileDevice::ImageData: rectangle outside the frame");
        span.first = std::min(rect.y, m_height);
        span.end = std::max(span.first, std::min(bottom, m_height));
        // Start byte of column x: bits, rounded up to whole bytes.
        span.startByte = add(mul(mul(rect.x, m_bitsStored), m_components), 7) / 8;
    }
    // A copy never runs past the end of its plane row.
    span.bytes = std::max(0LL, std::min(stride, m_lineStride - span.startByte));
    return span;
}

int ImageData::copyThreads(long long bytes) const
{
    // By default a small frame is copied on the calling thread.
    return workersForBytes(propertyInt(PropertyThreadCount), bytes);
}

void ImageData::moveRows(const RowSpan& span, char* caller, long long stride, bool reading, const char* failure)
{
    const long long rows = span.end - span.first;
    if (rows <= 0)
        return;
    // The caller's buffer must be addressable up to its last byte.
    add(mul(rows - 1, stride), span.bytes);
    unsigned short mask = 0;
    const bool masked = shouldFix16bitDataOverflow(&mask);
    if (m_plane) {
        // In memory both directions are masked, on worker threads. The
        // modified flag is set here, not by the workers.
        if (!reading && m_compression == Zlib)
            m_modified = true;
        char* plane = m_plane;
        const long long ls = m_lineStride;
        ParallelFor(
            span.first, span.end,
            [&](long long r) {
                throwIfAborted();
                char* planeRow = plane + r * ls + span.startByte;
                char* callerRow = caller + (r - span.first) * stride;
                if (reading)
                    copyRow(planeRow, callerRow, span.bytes, masked, mask);
                else
                    copyRow(callerRow, planeRow, span.bytes, masked, mask);
            },
            copyThreads(mul(rows, span.bytes)));
        return;
    }
    if (m_rawDataOffset < 0)
        return;
    // Through the file, on the calling thread. Whole rows into a buffer laid
    // out like the plane move with one read or write (masked reads in blocks
    // that are still in cache when they are masked); otherwise row by row.
    // What is read is masked in place; what is written is stored as given.
    const long long first = add(m_rawDataOffset, mul(span.first, m_lineStride));
    auto move = [&](long long at, char* bytes, std::size_t n) {
        throwIfAborted();
        const std::size_t moved = reading ? m_device.readChunkData(at, bytes, n) : m_device.writeChunkData(at, bytes, n);
        if (moved != n)
            throw std::runtime_error(failure);
        if (reading && masked)
            detail::copyMasked16(bytes, bytes, n, mask);
    };
    if (span.startByte == 0 && stride == m_lineStride && span.bytes == m_lineStride) {
        const long long total = mul(rows, m_lineStride);
        const long long block = reading && masked ? kMaskBlock : total;
        for (long long done = 0; done < total; done += block)
            move(first + done, caller + done, static_cast<std::size_t>(std::min(block, total - done)));
        return;
    }
    for (long long r = 0; r < rows; ++r)
        move(first + r * m_lineStride + span.startByte, caller + r * stride, static_cast<std::size_t>(span.bytes));
}

void ImageData::readCurrentStrip(void* dst, long long stride)
{
    if (!(openMode() & Read))
        throw std::logic_error("Qv3FileDevice::ImageData::readCurrentStrip: not readible");
    moveRows(stripSpan(stride), static_cast<char*>(dst), stride, true, kStripReadShort);
}

void ImageData::writeCurrentStrip(const void* src, long long stride)
{
    if (!(openMode() & Write))
        throw std::logic_error("Qv3FileDevice::ImageData::writeCurrentStrip: not writable");
    // The caller's rows are only read from.
    moveRows(stripSpan(stride), const_cast<char*>(static_cast<const char*>(src)), stride, false, kWriteShort);
}

void ImageData::readCurrentPlane(void* dst, long long stride)
{
    readCurrentPlaneRect(dst, stride, Rectangle{0, 0, m_width, m_height});
}

void ImageData::writeCurrentPlane(const void* src, long long stride)
{
    writeCurrentPlaneRect(src, stride, Rectangle{0, 0, m_width, m_height});
}

void ImageData::readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect)
{
    if (!(openMode() & Read))
        throw std::logic_error("Qv3FileDevice::ImageData::readCurrentPlane: not readible");
    moveRows(rectSpan(rect, stride), static_cast<char*>(dst), stride, true, kReadShort);
}

void ImageData::writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect)
{
    if (!(openMode() & Write))
        throw std::logic_error("Qv3FileDevice::ImageData::writeCurrentPlane: not writable");
    moveRows(rectSpan(rect, stride), const_cast<char*>(static_cast<const char*>(src)), stride, false, kWriteShort);
}

} // namespace Kiv
