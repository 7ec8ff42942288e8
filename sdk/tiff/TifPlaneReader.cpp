#include "tiff/TifPlaneReader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/Checked.h"
#include "io/ColorRows.h"
#include "io/DefaultInitAllocator.h"
#include "io/FloatSamples.h"
#include "io/IoFileDevice.h"
#include "io/IoFileView.h"
#include "io/ParallelFor.h"
#include "tiff/TifClient.h"
#include "tiff/TifStreamHeaders.h"

namespace Kiv {
namespace {

char* at(void* p, long long offset)
{
    return static_cast<char*>(p) + offset;
}

// Strips or tiles as libtiff counts them, with the size of each.
struct Layout
{
    bool tiled = false;
    std::uint32_t pieces = 0;
    long long scanline = 0;
    long long pieceBytes = 0;
};

Layout layoutOf(TIFF* tif)
{
    Layout l;
    l.tiled = TIFFIsTiled(tif) != 0;
    l.pieces = l.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    l.scanline = static_cast<long long>(TIFFScanlineSize64(tif));
    l.pieceBytes = static_cast<long long>(l.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
    return l;
}

bool operator==(const Layout& a, const Layout& b)
{
    return a.tiled == b.tiled && a.pieces == b.pieces && a.scanline == b.scanline && a.pieceBytes == b.pieceBytes;
}

// A further read-only handle on the file the device holds open, through a
// view of that file with a position of its own, on the directory at
// `offset` (its JPEG decoded to RGB when jpegRgb); tif() is null when it
// cannot be opened there or the directory is laid out otherwise than
// `expected`.
class Helper
{
public:
    Helper(const IoFileDevice& file, std::uint64_t offset, bool jpegRgb, const Layout& expected)
        : m_device(file), m_client(m_device)
    {
        try {
            if (!m_device.open(IoDevice::ReadOnly))
                return;
            m_tif = m_client.open("rm");
            // Loading a directory sets up its codec anew, so the colour mode
            // is set after it, and before the sizes it changes are compared.
            if (m_tif && (m_client.call([&] { return TIFFSetSubDirectory(m_tif, offset); }) != 1 ||
                          (jpegRgb && TIFFSetField(m_tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) ||
                          !(layoutOf(m_tif) == expected))) {
                m_client.close(m_tif);
                m_tif = nullptr;
            }
        } catch (const std::exception&) {
            m_tif = nullptr;
        }
    }
    ~Helper()
    {
        if (m_tif) {
            try {
                m_client.close(m_tif);
            } catch (...) {
                // A failed close of a read-only file loses nothing.
            }
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    TIFF* tif() const { return m_tif; }

private:
    IoFileView m_device;
    TifClient m_client;
    TIFF* m_tif = nullptr;
};

} // namespace

namespace TifPlaneReader {

bool codesRowsUnchecked(std::uint32_t compression)
{
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
           compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
           compression == COMPRESSION_JBIG;
}

bool reportsShortPiece(std::uint32_t compression, const char* message)
{
    if (message[0] == '\0')
        return false;
    return codesRowsUnchecked(compression) || compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
}

const char* const kShortDecode = "TifFileDevice::BaseFormat::currentData got null src argument";

void convertRow(Conversion conversion, long long samples, long long sampleBytes, const void* src, void* dst,
                long long pixels)
{
    switch (conversion) {
    case Conversion::None:
        std::memcpy(dst, src, static_cast<std::size_t>(pixels * samples * sampleBytes));
        return;
    case Conversion::ReverseRgb:
        ColorRows::reverseRgb(src, samples, sampleBytes, dst, pixels);
        return;
    case Conversion::HalfToFloat:
        FloatSamples::halfToFloat(src, dst, pixels * samples);
        return;
    case Conversion::DoubleToFloat:
        FloatSamples::doubleToFloat(src, dst, pixels * samples);
        return;
    case Conversion::HalfToFloatBgr:
        FloatSamples::halfToFloatBgr(src, samples, dst, pixels);
        return;
    case Conversion::DoubleToFloatBgr:
        FloatSamples::doubleToFloatBgr(src, samples, dst, pixels);
        return;
    }
}

long long decode(TIFF* tif, DecodeCall call, std::uint32_t index, void* dst, long long bytes)
{
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // A stream that states its size is held to its piece's before the
    // decoder sizes anything by it, in whatever directory the piece lies.
    if (TifStreamHeaders::statesSize(compression))
        TifStreamHeaders::requireStatedSize(tif, index);
    const bool reportsOnlyInMessages = codesRowsUnchecked(compression);
    // Fax and JBIG decoders write every row they count as decoded, and a
    // piece they decode short fails below: clearing it first would only
    // touch a piece that may be as large as the frame.
    if (compression != COMPRESSION_NONE && !reportsOnlyInMessages && bytes > 0)
        std::memset(dst, 0, static_cast<std::size_t>(bytes));
    TifClient& client = TifClient::of(tif);
    const long long n =
        client.call([&] { return static_cast<long long>(call(tif, index, dst, static_cast<tmsize_t>(bytes))); });
    if (n > 0 && reportsShortPiece(compression, client.message()))
        throw std::runtime_error(std::string("TifFileDevice: ") + (call == TIFFReadEncodedTile ? "tile " : "strip ") +
                                 std::to_string(index) + " does not code the rows the frame needs (" +
                                 client.message() + ")");
    return n;
}

void decodeStrip(TIFF* tif, std::uint32_t strip, void* dst, long long bytes, bool invert, bool strict)
{
    const long long n = decode(tif, TIFFReadEncodedStrip, strip, dst, bytes);
    if (n <= 0 && strict)
        throw std::runtime_error("TIFFReadEncodedStrip failed");
    if (n != bytes)
        throw std::invalid_argument(kShortDecode);
    if (invert)
        ColorRows::invertBytes(dst, static_cast<std::size_t>(bytes));
}

} // namespace TifPlaneReader

namespace {

using Plane = TifPlaneReader::Plane;

long long decodedPixelBytes(const Plane& plane)
{
    return plane.conversion == TifPlaneReader::Conversion::None ? plane.pixelBytes
                                                                : plane.decodedSamples * plane.decodedSampleBytes;
}

// Converts `rows` decoded rows, srcRowBytes apart, of `pixels` pixels each
// into the in-memory rows at dst, the plane's row size apart.
void convertRows(const Plane& plane, const char* src, long long srcRowBytes, char* dst, long long pixels,
                 long long rows)
{
    for (long long r = 0; r < rows; ++r)
        TifPlaneReader::convertRow(plane.conversion, plane.decodedSamples, plane.decodedSampleBytes,
                                   src + r * srcRowBytes, dst + r * plane.rowBytes, pixels);
}

void decodeTile(TIFF* tif, long long piece, void* dst, const Plane& plane, ByteVector& buffer)
{
    const long long across = (plane.width + plane.tileWidth - 1LL) / plane.tileWidth;
    const long long x = piece % across * plane.tileWidth;
    const long long y = piece / across * plane.tileLength;
    const long long pixels = std::min<long long>(plane.tileWidth, plane.width - x);
    const long long rows = std::min<long long>(plane.tileLength, plane.length - y);
    const long long tileRow = static_cast<long long>(TIFFTileRowSize64(tif));
    const long long rowBytes = pixels * plane.pixelBytes;
    if (plane.tileBytes <= 0 || pixels * decodedPixelBytes(plane) > tileRow)
        throw std::invalid_argument(TifPlaneReader::kShortDecode);
    buffer.resize(static_cast<std::size_t>(plane.tileBytes));
    const std::uint32_t tile = TIFFComputeTile(tif, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                               static_cast<tsample_t>(plane.sample));
    const long long n = TifPlaneReader::decode(tif, TIFFReadEncodedTile, tile, buffer.data(), plane.tileBytes);
    if (n <= 0 && plane.strict)
        throw std::runtime_error("TIFFReadEncodedTile failed");
    long long needed = 0;
    if (n <= 0 || !Checked::mul(rows, tileRow, needed) || needed > n)
        throw std::invalid_argument(TifPlaneReader::kShortDecode);
    for (long long r = 0; r < rows; ++r) {
        char* out = at(dst, (y + r) * plane.rowBytes + x * plane.pixelBytes);
        const char* in = buffer.data() + r * tileRow;
        if (plane.conversion == TifPlaneReader::Conversion::None) {
            std::memcpy(out, in, static_cast<std::size_t>(rowBytes));
            if (plane.invert)
                ColorRows::invertBytes(out, static_cast<std::size_t>(rowBytes));
        } else {
            convertRows(plane, in, tileRow, out, pixels, 1);
        }
    }
}

// Uncompressed strips lie in the file as they decode: a run of them stored
// one after another is read with one read of the byte device. Returns the
// pieces read so; 0 when the next piece does not begin such a run, -1 when
// the run could not be read (the file ends before it does).
long long readStoredRun(TIFF* tif, void* dst, const Plane& plane, long long first, long long last, ByteVector& scratch)
{
    // libtiff reads an uncompressed strip as the strip's size in bytes from
    // its offset. Strips that follow one another in the file (a lone strip
    // that libtiff cut into pieces of a few KiB, or a writer's strips in
    // order) are read here as one range.
    auto stripAt = [&](long long i) {
        return TIFFComputeStrip(tif, static_cast<std::uint32_t>(i * plane.rowsPerStrip),
                                static_cast<tsample_t>(plane.sample));
    };
    auto bytesOf = [&](long long i) {
        return std::min<long long>(plane.rowsPerStrip, plane.length - i * plane.rowsPerStrip) * plane.decodedRowBytes;
    };
    const std::uint64_t start = TIFFGetStrileOffset(tif, stripAt(first));
    long long total = bytesOf(first);
    long long end = first + 1;
    while (end < last && TIFFGetStrileOffset(tif, stripAt(end)) == start + static_cast<std::uint64_t>(total)) {
        total += bytesOf(end);
        ++end;
    }
    if (end - first < 2)
        return 0;  // libtiff reads a lone strip in one call too
    if (start > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return -1;
    char* out = at(dst, first * plane.rowsPerStrip * plane.rowBytes);
    IoDevice& device = TifClient::of(tif).device();
    const auto readInto = [&](char* to, long long bytes) {
        return device.readData(to, static_cast<unsigned long>(bytes)) == static_cast<unsigned long>(bytes);
    };
    try {
        device.seek(static_cast<long long>(start), IoDevice::Begin);
        if (plane.conversion == TifPlaneReader::Conversion::None) {
            if (!readInto(out, total))
                return -1;
            if (plane.invert)
                ColorRows::invertBytes(out, static_cast<std::size_t>(total));
        } else {
            // Rows to convert are read a few hundred KiB at a time, which
            // stay in the cache until they are converted.
            const long long chunkRows = std::max(1LL, (256LL << 10) / plane.decodedRowBytes);
            const long long runRows = total / plane.decodedRowBytes;
            scratch.resize(static_cast<std::size_t>(std::min(chunkRows, runRows) * plane.decodedRowBytes));
            for (long long row = 0; row < runRows; row += chunkRows) {
                const long long rows = std::min(chunkRows, runRows - row);
                if (!readInto(scratch.data(), rows * plane.decodedRowBytes))
                    return -1;
                convertRows(plane, scratch.data(), plane.decodedRowBytes, out + row * plane.rowBytes, plane.width,
                            rows);
            }
        }
    } catch (const std::exception&) {
        return -1;
    }
    return end - first;
}

// Decodes pieces [first, last) through tif; the first failure is kept in
// *error, and the remaining pieces go on.
void decodePieces(TIFF* tif, void* dst, const Plane& plane, long long first, long long last, bool storedRuns,
                  std::exception_ptr* error)
{
    // Tiles, and strips to convert, are decoded here first.
    ByteVector scratch;
    long long i = first;
    while (i < last) {
        long long done = 1;
        try {
            if (plane.rowsPerStrip == 0) {
                decodeTile(tif, i, dst, plane, scratch);
            } else {
                const long long read = storedRuns ? readStoredRun(tif, dst, plane, i, last, scratch) : 0;
                // After a run that could not be read, libtiff reads the
                // strips one by one and reports what failed; a run is not
                // tried again from each following strip, which would read
                // the rest of a damaged file once per strip.
                if (read < 0)
                    storedRuns = false;
                if (read > 0) {
                    done = read;
                } else {
                    const long long row = i * plane.rowsPerStrip;
                    const long long rows = std::min<long long>(plane.rowsPerStrip, plane.length - row);
                    const std::uint32_t strip =
                        TIFFComputeStrip(tif, static_cast<std::uint32_t>(row), static_cast<tsample_t>(plane.sample));
                    if (plane.conversion == TifPlaneReader::Conversion::None) {
                        TifPlaneReader::decodeStrip(tif, strip, at(dst, row * plane.rowBytes), rows * plane.rowBytes,
                                                    plane.invert, plane.strict);
                    } else {
                        scratch.resize(static_cast<std::size_t>(rows * plane.decodedRowBytes));
                        TifPlaneReader::decodeStrip(tif, strip, scratch.data(), rows * plane.decodedRowBytes, false,
                                                    plane.strict);
                        convertRows(plane, scratch.data(), plane.decodedRowBytes, at(dst, row * plane.rowBytes),
                                    plane.width, rows);
                    }
                }
            }
        } catch (...) {
            if (!*error)
                *error = std::current_exception();
        }
        i += done;
    }
}

// Workers of an uncompressed plane whose rows are converted.
constexpr int kConvertingCopyWorkers = 3;

} // namespace

namespace TifPlaneReader {

void read(TIFF* tif, void* dst, const Plane& described)
{
    Plane plane = described;
    if (plane.conversion == Conversion::None)
        plane.decodedRowBytes = plane.rowBytes;
    if (!dst || plane.rowBytes <= 0 || plane.decodedRowBytes <= 0 || plane.width == 0 || plane.length == 0)
        throw std::invalid_argument("TifFileDevice: null destination");
    long long decodedRow = 0;
    if (!Checked::mul(static_cast<long long>(plane.width), decodedPixelBytes(plane), decodedRow) ||
        decodedRow > plane.decodedRowBytes)
        throw std::invalid_argument(kShortDecode);
    const bool tiled = plane.rowsPerStrip == 0;
    long long pieces = 0;
    if (tiled) {
        if (plane.tileWidth == 0 || plane.tileLength == 0 || plane.tileBytes <= 0)
            throw std::logic_error("Illegal call");
        pieces = Checked::mulOrThrow<long long>((plane.width + plane.tileWidth - 1LL) / plane.tileWidth,
                                                (plane.length + plane.tileLength - 1LL) / plane.tileLength);
    } else {
        pieces = (plane.length + plane.rowsPerStrip - 1LL) / plane.rowsPerStrip;
    }
    const long long bytes = Checked::mulOrThrow<long long>(plane.length, plane.rowBytes,
                                                           "TifFileDevice: destination offset overflow");

    // Uncompressed strips stored in the file's own bit and byte order are
    // what libtiff would copy out of the file unchanged.
    std::uint16_t compression = 0, fillOrder = 0, bits = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    const bool storedRuns = !tiled && compression == COMPRESSION_NONE && fillOrder == FILLORDER_MSB2LSB &&
                            (bits == 8 || !TIFFIsByteSwapped(tif));

    // Further handles read the file the device holds open, through views of
    // it; a device over a memory buffer decodes on the calling thread. So
    // does an uncompressed plane whose rows need no conversion: reading it
    // is a copy out of the file, which workers do not make faster by more
    // than they cost to start, and much slower while the machine's cores
    // are busy and each new thread waits its turn. Converting rows is work
    // of its own, which a few workers share well; more only wait for the
    // copy.
    const auto* file = dynamic_cast<const IoFileDevice*>(&TifClient::of(tif).device());
    int workers = 1;
    if (file && compression != COMPRESSION_NONE)
        workers = workersForBytes(plane.threads, bytes);
    else if (file && plane.conversion != Conversion::None)
        workers = std::min(kConvertingCopyWorkers, workersForBytes(plane.threads, bytes));
    if (workers < 0)
        workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    workers = static_cast<int>(std::min<long long>(std::max(workers, 1), pieces));
    if (plane.maxWorkers > 0)
        workers = std::min(workers, plane.maxWorkers);
    // Each worker has a tile buffer: together they take no more than the
    // frame, whatever tile size a file states.
    if (tiled)
        workers = static_cast<int>(std::min<long long>(workers, std::max(1LL, bytes / plane.tileBytes)));

    // Equal shares of consecutive pieces, none empty.
    const long long share = (pieces + workers - 1) / workers;
    workers = static_cast<int>((pieces + share - 1) / share);
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(workers));
    auto decodeShare = [&](TIFF* handle, long long k) {
        const long long first = std::min(pieces, k * share);
        decodePieces(handle, dst, plane, first, std::min(pieces, first + share), storedRuns,
                     &errors[static_cast<std::size_t>(k)]);
    };
    if (workers == 1) {
        decodeShare(tif, 0);
    } else {
        // Worker 0 decodes through the device's handle, the others each
        // through a handle of its own on the same open file; a share whose
        // handle did not open is
        // decoded through the device's handle once the workers are done.
        const std::uint64_t offset = TIFFCurrentDirOffset(tif);
        const Layout expected = layoutOf(tif);
        std::vector<char> left(static_cast<std::size_t>(workers), 0);
        // ParallelFor cuts [0, workers) into slices of round((workers + 1) /
        // threads) indices: with one thread more than indices every slice is
        // one index, so each worker has a thread of its own.
        ParallelFor<long long>(
            0, workers,
            [&](long long k) {
                if (k == 0) {
                    decodeShare(tif, 0);
                    return;
                }
                Helper helper(*file, offset, plane.jpegRgb, expected);
                if (helper.tif())
                    decodeShare(helper.tif(), k);
                else
                    left[static_cast<std::size_t>(k)] = 1;
            },
            workers + 1);
        for (int k = 1; k < workers; ++k)
            if (left[static_cast<std::size_t>(k)])
                decodeShare(tif, k);
    }
    // Shares hold consecutive pieces in order: the first failure of the
    // first share that failed is the first in the file.
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // namespace TifPlaneReader
} // namespace Kiv
