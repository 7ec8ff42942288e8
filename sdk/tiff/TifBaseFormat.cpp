#include "tiff/TifBaseFormat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "io/Checked.h"
#include "io/ColorRows.h"
#include "io/IoBaseDevice.h"
#include "io/IoFileDevice.h"
#include "io/ImageFileAttributes.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/UnpackLine.h"
#include "metadata/JsonMetadata.h"
#include "metadata/JsonMetadataDocuments.h"
#include "tiff/TifClient.h"
#include "tiff/TifPrivateTags.h"
#include "tiff/TifPlaneReader.h"
#include "tiff/TifStreamHeaders.h"

namespace Kiv {
namespace {

// No strip, tile or raster of an image we read is larger than this; a
// directory that asks for more is damaged, and is refused before anything
// is allocated for it.
constexpr long long kMaxBuffer = 1LL << 31;

// libtiff's RGBA reader converts a whole tile into a raster of 4 bytes per
// pixel. Tiles are small pieces of an image, each read and decoded at once,
// which writers make 16 to a few thousand pixels a side: a tile of 2^28
// pixels (16384 x 16384) or more, whose raster alone takes 1 GiB, is
// damaged, and refused before the raster is allocated. A compressed tile's
// stored bytes cannot bound its raster: decoders expand data many thousand
// times.
constexpr long long kMaxRgbaTilePixels = 1LL << 28;

// Writers choose a tile size without looking at the image (256 x 256 tiles
// on a 40-pixel image are common), so a tile may reach beyond the image by
// more than the rounding of its sides to multiples of 16. What lies beyond
// the image is decoded for nothing, though: such a tile is accepted only
// while it stays small, its decoded samples and its RGBA raster within
// 16 MiB. A tile of millions of rows over an image of a few is damage.
constexpr long long kPaddedTileBytes = 16LL << 20;

// A JPEG frame header has room for 255 components, but libjpeg, which
// libtiff decodes JPEG and old-style JPEG with, takes no stream of more
// than 10.
constexpr long long kMaxJpegComponents = 10;

// The bounds below are worked out from each codec's shortest codes; real
// images stay far inside them (a blank frame deflates to about 1,000 to
// one), and they are doubled all the same.
constexpr long long kMargin = 2;

// How many bytes one stored byte can decode to at most, as libtiff lays
// them out; 0 for codecs bounded otherwise (codecBound, below).
long long expansionBound(const TifFileDevice::Fields& f)
{
    switch (f.compression) {
    case COMPRESSION_NONE:
        // Stored as decoded; the bytes are all in the file, no margin.
        return 1;
    case COMPRESSION_PACKBITS:
        // A run of 2 bytes repeats one byte 128 times: 64 to one.
        return 64 * kMargin;
    case COMPRESSION_LZW:
        // A code stands for one string of the decoder's table, which has
        // room for 5,120 strings, each one byte longer than the one it
        // extends; codes that long are 12 bits wide: 5,120 bytes per
        // 1.5 stored bytes, at most 3,414 to one.
        return 3414 * kMargin;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        // The longest match, 258 bytes, coded in 1 bit of length and
        // 1 bit of distance: 1,032 to one.
        return 1032 * kMargin;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: {
        // Every 8 x 8 block of the first component needs a DC code of at
        // least 1 bit (end-of-band runs may cover the rest): one stored
        // bit per 64 pixels of all the components of a stream. Those are
        // what one JPEG stream holds, whatever the directory claims: one
        // per stream when the planes are separate, and samples of at most
        // 16 bits.
        const long long components = f.planarConfig == PLANARCONFIG_SEPARATE
                                         ? 1
                                         : std::clamp<long long>(f.samplesPerPixel, 1, kMaxJpegComponents);
        const long long sampleBytes =
            std::clamp<long long>((static_cast<long long>(f.storedBitsPerSample) + 7) / 8, 1, 2);
        return 8 * 64 * components * sampleBytes * kMargin;
    }
    case COMPRESSION_ZSTD:
        // No block decodes to more than 128 KiB, and every block costs a
        // 3-byte header and at least one byte (a run): 32,768 to one.
        return 32768 * kMargin;
    case COMPRESSION_LZMA:
        // Range coding with 11-bit probabilities that stop 31/2048 short of
        // certainty: every decision costs at least 0.022 bits, and the
        // longest match, 273 bytes, takes 14 decisions: 7,040 to one.
        return 7100 * kMargin;
    default:
        return 0;
    }
}

// Strips or tiles of one plane of the image; the largest number when they
// cannot be counted in 64 bits.
long long piecesPerPlane(const TifFileDevice::Fields& f)
{
    const auto across = [](long long size, long long piece) { return piece <= 0 ? 1 : (size + piece - 1) / piece; };
    if (f.tileWidth == 0 || f.tileLength == 0)
        return across(f.length, f.rowsPerStrip);
    long long tiles = 0;
    if (!Checked::mul(across(f.width, f.tileWidth), across(f.length, f.tileLength), tiles))
        return std::numeric_limits<long long>::max();
    return tiles;
}

// What a frame claims of its codec's output, summed over its planes and the
// directories read.
struct FrameClaim
{
    long long decodedBytes = 0;  // as libtiff lays them out
    long long rows = 0;
    long long pixels = 0;
};

// How much of a frame the stored bytes of its codec must hold: the claim in
// the unit the codec's shortest codes are counted in, and how many such
// units one stored byte codes at most.
struct CodecBound
{
    long long claimed = 0;  // 0: the codec bounds no unit
    long long perByte = 0;
    // The codec codes a frame of any size in a few bytes, at least in one
    // direction: the frame as handed out is held to kMaxBuffer.
    bool anySize = false;
};

// Claimed units, the largest number when they overflow (which no file
// backs).
long long units(long long a, long long b)
{
    long long r = 0;
    return Checked::mul(a, b, r) ? r : std::numeric_limits<long long>::max();
}

// The pixels of a row that one stored bit of 1-D fax codes at most. A row
// is runs of white and black, alternately; a run is make-up codes of 64 to
// 2,560 pixels, as many as it needs, then a terminating code of 0 to 63.
// The make-up code worth most pixels a bit is that of 1,664 white pixels in
// 6 bits; no other code does better than 2,560 pixels in 12 bits.
constexpr long long kFax1dPixelsPerBit = 1664 / 6 + 1;

// fax2d: Group 3 with its 2-D option (T4Options bit 0), or Group 4.
CodecBound codecBound(const TifFileDevice::Fields& f, bool fax2d, const FrameClaim& c)
{
    CodecBound b;
    const long long bitsPerByte = 8 * kMargin;
    const auto perRow = [&](long long bits) {
        b.claimed = units(c.rows, std::max(bits, 1LL));
        b.perByte = bitsPerByte;
    };
    switch (f.compression) {
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        if (fax2d || f.compression == COMPRESSION_CCITTFAX4) {
            // 2-D rows are coded as their changes against the row above:
            // a row with none costs one bit, whatever its width.
            perRow(1);
            b.anySize = true;
            return b;
        }
        [[fallthrough]];
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
        // 1-D rows cost at least a bit, and their width costs bits too: a
        // run longer than 2,560 pixels needs another make-up code.
        perRow(f.width / kFax1dPixelsPerBit);
        return b;
    case COMPRESSION_NEXT:
        // A NeXT row is literal bytes, runs of at most 63 pixels a byte, or
        // a literal span: 5 bytes, an offset and a count of 0, code a white
        // row of any width. A row costs what is less.
        perRow(8 * std::min<long long>(5, (f.width + 62) / 63));
        b.anySize = true;
        return b;
    case COMPRESSION_THUNDERSCAN:
        // A ThunderScan byte is a run of at most 63 pixels, or 1 to 3
        // pixels coded as deltas or raw.
        b.claimed = c.pixels;
        b.perByte = 63 * kMargin;
        return b;
    case COMPRESSION_PIXARLOG:
        // Deflate inside, over 16-bit log values, one a sample: deflate's
        // 1,032 bytes a stored byte are 516 samples.
        b.claimed = units(c.pixels, f.planarConfig == PLANARCONFIG_SEPARATE
                                        ? 1
                                        : std::max<long long>(f.samplesPerPixel, 1));
        b.perByte = 516 * kMargin;
        return b;
    case COMPRESSION_SGILOG:
        // Byte-wise runs: a pixel's value is cut into byte strings (2 for
        // LogL, 4 for LogLuv), each coded on its own, and a run of 2 bytes
        // repeats one byte over at most 129 pixels: 129 pixels per 4 bytes.
        b.claimed = c.pixels;
        b.perByte = (129 / 4 + 1) * kMargin;
        return b;
    case COMPRESSION_SGILOG24:
        // Every pixel is 3 bytes.
        b.claimed = c.pixels;
        b.perByte = kMargin;
        return b;
    case COMPRESSION_JBIG:
        // Typical prediction codes a row like the one above in a bit or so,
        // and the arithmetic coder a row of one colour in about as little.
    case COMPRESSION_LERC:
        // A block of one value costs a few bytes, whatever its size.
    case COMPRESSION_WEBP:
        // Lossless pictures may spend no bit at all on a pixel.
        b.anySize = true;
        return b;
    default:
        b.perByte = expansionBound(f);
        if (b.perByte > 0)
            b.claimed = c.decodedBytes;
        return b;
    }
}

// a + b, the largest number when that overflows.
long long plus(long long a, long long b)
{
    return a > std::numeric_limits<long long>::max() - b ? std::numeric_limits<long long>::max() : a + b;
}

// The bytes that reading one strip or tile fills besides the frame, for
// the codecs that code any size in a few bytes, whose buffers the file's
// bytes do not bound. They are counted for the largest piece, and where a
// buffer may or may not be needed (the piece decodes straight into the
// caller's rows at one stride, not at another), as needed:
// - this reader's own buffer, one piece as libtiff decodes it (libtiff's
//   RGBA reader decodes the piece into a buffer of its own, and converts
//   it into a raster of 4 bytes a pixel);
// - LERC: the blob is decoded into a piece of libtiff's before it is
//   copied out, inflated first into another when it is deflated or
//   zstd-compressed, and the pixels stored together get a byte each for
//   the mask of valid ones;
// - WebP: libtiff decodes the picture into a piece of its own, and
//   libwebp a lossless one into 4 bytes a pixel first;
// - JBIG: libjbig decodes the whole stream into its own bit plane;
// - CCITT fax: two arrays of a 32-bit run length for every pixel of a row
//   (rounded up to 32 pixels), the row's changes and those of the row
//   above;
// - NeXT: nothing but this reader's buffer.
long long pieceBuffers(const TifFileDevice::Fields& f, std::uint16_t lercAdded)
{
    const bool tiled = f.tileWidth != 0 && f.tileLength != 0;
    const long long width = tiled ? f.tileWidth : f.width;
    const long long rows = tiled ? f.tileLength : std::min(f.rowsPerStrip, f.length);
    const long long samples = f.planarConfig == PLANARCONFIG_SEPARATE ? 1 : std::max<long long>(f.samplesPerPixel, 1);
    const long long pixels = units(width, rows);
    const long long rowBits = units(units(width, samples), std::max<long long>(f.storedBitsPerSample, 1));
    const long long piece = units(plus(rowBits, 7) / 8, rows);
    long long bytes = f.rgba ? plus(plus(piece, piece), units(pixels, 4)) : piece;
    switch (f.compression) {
    case COMPRESSION_LERC:
        bytes = plus(bytes, lercAdded != LERC_ADD_COMPRESSION_NONE ? plus(piece, piece) : piece);
        if (samples > 1)
            bytes = plus(bytes, pixels);
        break;
    case COMPRESSION_WEBP:
        bytes = plus(plus(bytes, piece), units(pixels, 4));
        break;
    case COMPRESSION_JBIG:
        bytes = plus(bytes, piece);
        break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        bytes = plus(bytes, units(plus(f.width, 31) / 32 * 32, 2 * 4));
        break;
    default:
        break;
    }
    return bytes;
}

// The largest frame of `bytes` bytes whose claim scales with it that
// `capacity` units back, given that the frame claims `claimed` units: at
// least `bytes` exactly when the claim is backed.
long long scaledBound(long long bytes, long long capacity, long long claimed)
{
    if (bytes <= 0)
        return 0;
    if (claimed <= capacity)
        return units(bytes, capacity / claimed);
    const auto scaled = static_cast<long double>(bytes) * static_cast<long double>(capacity) /
                        static_cast<long double>(claimed);
    return std::clamp<long long>(static_cast<long long>(scaled), 0, bytes - 1);
}

// Each WebP strip or tile is one WebP picture, which holds at most 16,383
// pixels a side, of at most 4 samples (RGB or RGBA).
constexpr long long kWebpMaxSide = 16383;
constexpr long long kWebpMaxSamples = 4;

const char* const kNullDst = "TifFileDevice::BaseFormat::currentData got null dst argument";
const char* const kNullSrc = TifPlaneReader::kShortDecode;
// A read of a frame's directory or pixels that got fewer bytes than libtiff
// asked for.
const char* const kFileEnds = "TifFileDevice: the file ends within the frame";

// True when count samples of bits bits fit in a source row of rowSize bytes.
bool rowFits(long long count, long long bits, long long rowSize)
{
    const long long need = packedRowBytes(count, bits);
    return need >= 0 && need <= rowSize;
}

// Depths that unpackLine turns into whole samples.
bool isUnpackable(std::uint32_t bits)
{
    switch (bits) {
    case 1: case 2: case 4: case 6: case 8: case 10: case 12: case 14: case 16: case 24: case 32:
        return true;
    default:
        return false;
    }
}

long long sampleBytes(std::uint32_t bits)
{
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

char* at(void* p, long long offset)
{
    return static_cast<char*>(p) + offset;
}

long long rowOffset(long long row, long long stride)
{
    return Checked::mulOrThrow<long long>(row, stride, "TifFileDevice: destination offset overflow");
}

} // namespace

std::unique_ptr<TifFileDevice::BaseFormat> TifFileDevice::BaseFormat::create(TIFF* tif)
{
    const IoDevice& device = TifClient::of(tif).device();
    const bool writable = (device.openMode() & IoDevice::OpenMode(0x106)) != 0;
    if (writable)
        return std::make_unique<BaseFormat>(tif, Fields(), std::vector<std::uint64_t>(), true);
    auto format = std::make_unique<BaseFormat>(tif, Fields(tif), std::vector<std::uint64_t>{TIFFCurrentDirOffset(tif)});
    // The fields were just read from the loaded directory: when it is the
    // first, the first read needs no second look at it.
    if (TIFFCurrentDirectory(tif) == 0) {
        format->m_curDir = 0;
        format->m_curDirMatches = true;
    }
    return format;
}

TifFileDevice::BaseFormat::BaseFormat(TIFF* tif, const Fields& fields, std::vector<std::uint64_t> dirOffsets,
                                      bool writing)
    : m_tif(tif),
      m_fields(fields),
      m_dirOffsets(std::move(dirOffsets)),
      m_dirCount(static_cast<std::uint32_t>(m_dirOffsets.size())),
      m_writing(writing),
      m_loopIndexes{{}}
{
}

TifFileDevice::BaseFormat::~BaseFormat() = default;

bool TifFileDevice::BaseFormat::isTiled(long long* w, long long* h) const
{
    if (w)
        *w = m_fields.tileWidth;
    if (h)
        *h = m_fields.tileLength;
    return m_fields.tileWidth != 0 && m_fields.tileLength != 0;
}

bool TifFileDevice::BaseFormat::isStriped(long long* h) const
{
    if (h)
        *h = m_fields.rowsPerStrip;
    return m_fields.rowsPerStrip != 0;
}

IoImageDataDevice::DataFormat TifFileDevice::BaseFormat::dataFormat() const
{
    return m_fields.sampleFormat == SAMPLEFORMAT_IEEEFP ? IoImageDataDevice::FloatingPoint
                                                         : IoImageDataDevice::UnsignedInteger;
}

IoImageDataDevice::Interpretation TifFileDevice::BaseFormat::interpretation() const
{
    return m_fields.color ? IoImageDataDevice::Rgb : IoImageDataDevice::Independent;
}

long long TifFileDevice::BaseFormat::width() const
{
    return m_fields.width;
}

long long TifFileDevice::BaseFormat::height() const
{
    return m_fields.length;
}

long long TifFileDevice::BaseFormat::bitsPerComponentUsed() const
{
    if (m_fields.rgba)
        return 8;
    const std::uint32_t b = std::max<std::uint32_t>(m_fields.bitsPerSample, 8);
    if (b < 9 || b > 16)
        return b;
    // MaxSampleValue tells how many of the 9 to 16 stored bits carry data
    // (a 12-bit camera in 16-bit samples); without it all of them do.
    if (m_fields.maxSampleValue == 0)
        return m_fields.bitsPerSample;
    std::uint32_t m = m_fields.maxSampleValue & ((1u << b) - 1u);
    long long bits = 0;
    while (m != 0) {
        ++bits;
        m >>= 1;
    }
    return bits;
}

long long TifFileDevice::BaseFormat::bitsPerComponentStored() const
{
    if (m_fields.rgba)
        return 8;
    const std::uint32_t b = m_fields.bitsPerSample;
    if (b <= 8)
        return 8;
    if (b <= 16)
        return 16;
    if (b <= 32)
        return 32;
    return 0;
}

long long TifFileDevice::BaseFormat::componentsPerPixel() const
{
    if (m_fields.rgba)
        return 3;
    if (m_fields.planarConfig == PLANARCONFIG_SEPARATE)
        return 1;
    if (m_fields.color)
        return 3;
    return m_fields.samplesPerPixel;
}

long long TifFileDevice::BaseFormat::planes() const
{
    if (m_fields.rgba || m_fields.planarConfig != PLANARCONFIG_SEPARATE)
        return 1;
    return m_fields.color ? 3 : m_fields.samplesPerPixel;
}

void TifFileDevice::BaseFormat::requirePlane(std::uint32_t plane) const
{
    if (plane >= planes())
        throw std::out_of_range("TifFileDevice: plane out of range");
}

namespace {

// The tags that decide how a directory's pixels are laid out.
bool sameLayout(const TifFileDevice::Fields& a, const TifFileDevice::Fields& b)
{
    return a.width == b.width && a.length == b.length && a.bitsPerSample == b.bitsPerSample &&
           a.storedBitsPerSample == b.storedBitsPerSample && a.samplesPerPixel == b.samplesPerPixel &&
           a.planarConfig == b.planarConfig && a.photometric == b.photometric && a.sampleFormat == b.sampleFormat &&
           a.tileWidth == b.tileWidth && a.tileLength == b.tileLength && a.rowsPerStrip == b.rowsPerStrip;
}

} // namespace

bool TifFileDevice::BaseFormat::selectDirectory(std::uint32_t d)
{
    // libtiff cannot read back the directories of a file it is writing.
    if (m_writing)
        throw std::logic_error("device is not readible");
    if (d >= m_dirOffsets.size())
        throw std::out_of_range("TifFileDevice: sequence index out of range");
    if (static_cast<long long>(d) != m_curDir) {
        m_curDir = -1;
        m_curDirMatches = false;
        // One jump to where the walk at open found the directory, wherever
        // it lies in the chain (TIFFSetDirectory would walk the chain from
        // the first directory on every call). The pixels need none of the
        // private tags.
        const std::uint64_t offset = m_dirOffsets[d];
        const TifPrivateTags::Unregistered standardTagsOnly;
        TifClient& client = TifClient::of(m_tif);
        const int ok = client.call([&] { return TIFFSetSubDirectory(m_tif, offset); });
        if (ok == 1) {
            m_curDir = d;
            // Every directory is read with the fields of the one the format
            // was made from; one laid out otherwise is not read at all.
            try {
                m_curDirMatches = sameLayout(Fields(m_tif), m_fields);
            } catch (const std::runtime_error&) {
                m_curDirMatches = false;
            }
        }
        // The file no longer holds the directory whole: it was cut short
        // after it was opened. Its frame is an error, as it is in a file
        // that was short when opened, never a frame of zeros; the directory
        // is read again next time.
        if (!m_curDirMatches && client.readShort()) {
            m_curDir = -1;
            throw std::runtime_error(kFileEnds);
        }
        if (ok != 1) {
            runtimeError("TIFFSetDirectory failed");
            return false;
        }
    }
    if (!m_curDirMatches)
        runtimeError("TIFF directory differs from the first");
    return m_curDirMatches;
}

void TifFileDevice::BaseFormat::requireWritable() const
{
    if (!m_writing)
        throw std::logic_error("device is not writable");
}

void TifFileDevice::BaseFormat::setCurrentDirectory(std::uint32_t d)
{
    if (static_cast<long long>(d) == m_curDir)
        return;
    // After a failure the file takes no frame: each is told why.
    TifClient::of(m_tif).rethrowFailure();
    if (d != m_dirCount)
        throw std::logic_error("TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
    if (d > 0xFFFF)
        throw std::out_of_range("TifFileDevice: too many frames");
    if (d != 0) {
        // libtiff links a new directory to the previous one by reading the
        // file: a device that cannot be read holds one directory.
        const IoDevice& device = TifClient::of(m_tif).device();
        if (!(device.openMode() & IoDevice::OpenMode(0x101)))
            throw std::logic_error("TifFileDevice: a file opened write-only holds one frame");
        TifClient& client = TifClient::of(m_tif);
        if (client.call([&] { return TIFFWriteDirectory(m_tif); }) != 1)
            client.fail("TIFFWriteDirectory failed");
        if (!m_fields.write(m_tif))
            client.fail("TifFileDevice: cannot write the directory's tags");
    }
    m_curDir = d;
    m_dirCount = d + 1;
}

void TifFileDevice::BaseFormat::readPlane(std::uint32_t seq, std::uint32_t plane, void* dst, long long stride)
{
    requirePlane(plane);
    if (selectDirectory(seq))
        readCurrentImage(dst, stride, plane);
    else
        zeroImage(dst, stride);
}

void TifFileDevice::BaseFormat::readTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y,
                                         void* dst, long long stride)
{
    requirePlane(plane);
    if (selectDirectory(seq))
        readCurrentTile(dst, stride, x, y, plane);
    else
        zeroTile(dst, stride, x, y);
}

void TifFileDevice::BaseFormat::readStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, void* dst,
                                          long long stride)
{
    requirePlane(plane);
    if (selectDirectory(seq))
        readCurrentStrip(dst, stride, row, plane);
    else
        zeroStrip(dst, stride, row);
}

void TifFileDevice::BaseFormat::writePlane(std::uint32_t seq, std::uint32_t plane, const void* src, long long stride)
{
    requireWritable();
    setCurrentDirectory(seq);
    writeCurrentImage(src, stride, plane);
}

void TifFileDevice::BaseFormat::writeTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y,
                                          const void* src, long long stride)
{
    requireWritable();
    setCurrentDirectory(seq);
    writeCurrentTile(src, stride, x, y, plane);
}

void TifFileDevice::BaseFormat::writeStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, const void* src,
                                           long long stride)
{
    requireWritable();
    setCurrentDirectory(seq);
    writeCurrentStrip(src, stride, row, plane);
}

void TifFileDevice::BaseFormat::writeCurrentImage(const void* src, long long stride, std::uint32_t plane)
{
    long long rowsPerStrip = 0, tileWidth = 0, tileLength = 0;
    const long long h = height();
    const long long w = width();
    if (isStriped(&rowsPerStrip)) {
        for (long long row = 0; row < h; row += rowsPerStrip)
            writeCurrentStrip(static_cast<const char*>(src) + rowOffset(row, stride), stride,
                              static_cast<std::uint32_t>(row), plane);
    } else if (isTiled(&tileWidth, &tileLength)) {
        const long long pixelBytes = componentsPerPixel() * sampleBytes(m_fields.bitsPerSample);
        for (long long y = 0; y < h; y += tileLength)
            for (long long x = 0; x < w; x += tileWidth)
                writeCurrentTile(static_cast<const char*>(src) + rowOffset(y, stride) + rowOffset(x, pixelBytes),
                                 stride, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), plane);
    }
}

void TifFileDevice::BaseFormat::writeCurrentStrip(const void* src, long long stride, std::uint32_t row,
                                                  std::uint32_t plane)
{
    if (!src || stride <= 0)
        throw std::invalid_argument("TifFileDevice: null source");
    const Region region = stripRegion(row);
    row = region.y;
    const long long rows = region.rows;
    const long long rowSize = static_cast<long long>(TIFFScanlineSize64(m_tif));
    const long long bytes = Checked::mulOrThrow<long long>(rowSize, rows, "TifFileDevice: strip size out of range");
    sizeBuffer(bytes, "TifFileDevice: strip size out of range");
    // Zeroed, so that a caller's row shorter than the file's never leaves
    // earlier bytes of the buffer in the file.
    std::memset(m_buffer.data(), 0, static_cast<std::size_t>(bytes));
    const long long copy = std::min(stride, rowSize);
    for (long long i = 0; i < rows; ++i)
        std::memcpy(m_buffer.data() + i * rowSize, static_cast<const char*>(src) + rowOffset(i, stride),
                    static_cast<std::size_t>(copy));
    const std::uint32_t strip = TIFFComputeStrip(m_tif, row, static_cast<tsample_t>(plane));
    const long long n = TifClient::of(m_tif).call([&] {
        return static_cast<long long>(
            TIFFWriteEncodedStrip(m_tif, strip, m_buffer.data(), static_cast<tmsize_t>(bytes)));
    });
    if (n <= 0)
        TifClient::of(m_tif).fail("TIFFWriteEncodedStrip failed");
}

void TifFileDevice::BaseFormat::writeCurrentTile(const void* src, long long stride, std::uint32_t x, std::uint32_t y,
                                                 std::uint32_t plane)
{
    if (!src || stride <= 0)
        throw std::invalid_argument("TifFileDevice: null source");
    const Region region = tileRegion(x, y);
    x = region.x;
    y = region.y;
    const long long rows = region.rows;
    const long long tileRow = static_cast<long long>(TIFFTileRowSize64(m_tif));
    const long long bytes = static_cast<long long>(TIFFTileSize64(m_tif));
    sizeBuffer(bytes, "TifFileDevice: tile size out of range");
    // Zeroed: the part of an edge tile beyond the image is stored as zeros.
    std::memset(m_buffer.data(), 0, static_cast<std::size_t>(bytes));
    const long long pixelBytes = componentsPerPixel() * sampleBytes(m_fields.bitsPerSample);
    const long long inRow = Checked::mulOrThrow<long long>(m_fields.width - x, pixelBytes);
    const long long copy = std::min(tileRow, inRow);
    for (long long i = 0; i < rows; ++i)
        std::memcpy(m_buffer.data() + i * tileRow, static_cast<const char*>(src) + rowOffset(i, stride),
                    static_cast<std::size_t>(copy));
    const std::uint32_t tile = TIFFComputeTile(m_tif, x, y, 0, static_cast<tsample_t>(plane));
    const long long n = TifClient::of(m_tif).call([&] {
        return static_cast<long long>(TIFFWriteEncodedTile(m_tif, tile, m_buffer.data(), static_cast<tmsize_t>(bytes)));
    });
    if (n <= 0)
        TifClient::of(m_tif).fail("TIFFWriteEncodedTile failed");
}

void TifFileDevice::BaseFormat::runtimeError(const char* message) const
{
    if (m_strict)
        throw std::runtime_error(message);
}

void TifFileDevice::BaseFormat::sizeBuffer(long long bytes, const char* what)
{
    if (bytes <= 0 || bytes > kMaxBuffer)
        throw std::runtime_error(what);
    m_buffer.resize(static_cast<std::size_t>(bytes));
}

void TifFileDevice::BaseFormat::requireEncodedFits(long long bytes, const char* what)
{
    requireStoredFits(bytes, what);
    if (bytes <= 0 || bytes > kMaxBuffer)
        throw std::runtime_error(what);
}

void TifFileDevice::BaseFormat::sizeEncodedBuffer(long long bytes, const char* what)
{
    requireEncodedFits(bytes, what);
    sizeBuffer(bytes, what);
}

void TifFileDevice::BaseFormat::requireStoredFits(long long bytes, const char* what)
{
    // Uncompressed strips and tiles are stored as they decode: one larger
    // than the whole file cannot be there.
    if (m_fields.compression == COMPRESSION_NONE && bytes > fileSize())
        throw std::runtime_error(what);
}

bool TifFileDevice::BaseFormat::rgbaConvertible(const char* failure)
{
    // libtiff's RGBA reads begin with this check, which allocates nothing:
    // asked first, a directory libtiff cannot convert (an unknown colour
    // model, a depth it has no conversion for) costs no raster.
    char message[1024] = {};
    if (TifClient::of(m_tif).call([&] { return TIFFRGBAImageOK(m_tif, message); }) == 1)
        return true;
    runtimeError(failure);
    return false;
}

void TifFileDevice::BaseFormat::requireDecodable()
{
    if (m_writing)
        return;
    const Fields& f = m_fields;
    const auto refuse = [](const std::string& layout, const std::string& why = std::string()) {
        throw std::runtime_error("TifFileDevice: " + layout + " not supported" + (why.empty() ? "" : ": " + why));
    };
    const std::string bits = std::to_string(f.storedBitsPerSample);
    const std::string samples = std::to_string(f.samplesPerPixel);
    // CCITT fax codes bilevel images: one sample of one bit per pixel,
    // whatever the photometric interpretation says. A directory claiming
    // more has no such rows: libtiff would decode its rows of one bit into
    // a frame of that many samples, or fail only after the frame is sized.
    // JBIG codes bilevel images as well, one bit plane of which libtiff
    // decodes.
    if (TifPlaneReader::codesRowsUnchecked(f.compression)) {
        const std::string codec = f.compression == COMPRESSION_JBIG ? "JBIG" : "CCITT fax";
        if (f.samplesPerPixel != 1)
            refuse(codec + " images with " + samples + " samples per pixel are");
        if (f.storedBitsPerSample != 1)
            refuse(codec + " images with " + bits + "-bit samples are");
    }
    // The samples of a pixel stored together are one JPEG stream's
    // components, or one WebP picture's: a directory claiming more than
    // those hold has no such pixels, and libtiff would fail only after the
    // frame is sized.
    if (f.planarConfig != PLANARCONFIG_SEPARATE) {
        if ((f.compression == COMPRESSION_JPEG || f.compression == COMPRESSION_OJPEG) &&
            f.samplesPerPixel > kMaxJpegComponents)
            refuse("JPEG images with " + samples + " samples per pixel in one plane are",
                   "a JPEG stream holds at most " + std::to_string(kMaxJpegComponents) + " components");
        if (f.compression == COMPRESSION_WEBP && f.samplesPerPixel > kWebpMaxSamples)
            refuse("WebP images with " + samples + " samples per pixel in one plane are",
                   "a WebP picture holds RGB or RGBA pixels");
    }
    if (readsRgba()) {
        // libtiff's RGBA reader converts these colour models. Only
        // TIFFRGBAImageBegin, which picks the conversion routine, knows all
        // it cannot convert (TIFFRGBAImageOK takes 16-bit CMYK, for which
        // there is none); it reads no pixels and its colour tables are small
        // and released at once.
        char message[1024] = {};
        const bool ok = TifClient::of(m_tif).call([&] {
            TIFFRGBAImage image = {};
            if (TIFFRGBAImageOK(m_tif, message) != 1 || TIFFRGBAImageBegin(&image, m_tif, 0, message) != 1)
                return false;
            TIFFRGBAImageEnd(&image);
            return true;
        });
        if (!ok)
            throw std::runtime_error("TifFileDevice: photometric interpretation " + std::to_string(f.photometric) +
                                     " with " + bits + "-bit samples is not supported" +
                                     (message[0] ? std::string(": ") + message : std::string()));
        return;
    }
    if (f.planarConfig != PLANARCONFIG_CONTIG && f.planarConfig != PLANARCONFIG_SEPARATE)
        refuse("planar configuration " + std::to_string(f.planarConfig) + " is");
    // Floating-point samples are handed out as 32-bit floats: as stored, or
    // converted from 16 or 64 bits.
    if (f.sampleFormat == SAMPLEFORMAT_IEEEFP && f.storedBitsPerSample != 32 && !floatConversion())
        refuse(bits + "-bit floating-point samples are");
    if (f.sampleFormat != SAMPLEFORMAT_IEEEFP && f.storedBitsPerSample > 32)
        refuse(bits + "-bit integer samples are");
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        if (!ColorRows::isPaletteDepth(static_cast<int>(f.bitsPerSample)))
            refuse(bits + "-bit palette images are");
        return;
    }
    if (f.photometric == PHOTOMETRIC_RGB && f.samplesPerPixel < 3)
        refuse("RGB images with " + std::to_string(f.samplesPerPixel) + " samples per pixel are");
    if (!isUnpackable(f.bitsPerSample))
        refuse(bits + "-bit samples are");
}

long long TifFileDevice::BaseFormat::fileSize()
{
    if (m_fileSize < 0)
        m_fileSize = std::max(TifClient::of(m_tif).device().size(), 0LL);
    return m_fileSize;
}

long long TifFileDevice::BaseFormat::frameBytes() const
{
    // Rows of packed samples, each padded to 4 bytes, as the C interface
    // hands a frame out: 1- to 6-bit samples widened to bytes.
    long long row = 0;
    long long frame = 0;
    if (!Checked::mul(width(), componentsPerPixel(), row) || !Checked::mul(row, planes(), row) ||
        !Checked::mul(row, (bitsPerComponentStored() + 7) / 8, row) ||
        row > std::numeric_limits<long long>::max() - 3 || !Checked::mul((row + 3) / 4 * 4, height(), frame))
        return std::numeric_limits<long long>::max();
    return frame;
}

TifFileDevice::BaseFormat::Backing TifFileDevice::BaseFormat::backing()
{
    const Fields& f = m_fields;
    Backing b;
    b.frameBytes = frameBytes();
    // Every directory read holds a frame of this layout, and all of them
    // together come from the file's bytes.
    const long long directories = std::max<long long>(m_dirCount, 1);
    const long long planes = f.planarConfig == PLANARCONFIG_SEPARATE ? std::max<long long>(f.samplesPerPixel, 1) : 1;
    FrameClaim claim;
    claim.rows = units(units(f.length, planes), directories);
    claim.pixels = units(claim.rows, f.width);
    if (expansionBound(f) > 0) {
        // The decoded size as libtiff lays it out (subsampled YCbCr
        // included); from the fields when libtiff cannot tell.
        long long plane = static_cast<long long>(TIFFVStripSize64(m_tif, f.length));
        if (plane <= 0) {
            const long long rowBits = static_cast<long long>(f.storedBitsPerSample) *
                                      (f.planarConfig == PLANARCONFIG_SEPARATE ? 1 : f.samplesPerPixel);
            const long long row = units(f.width, rowBits);
            plane = row == std::numeric_limits<long long>::max() ? row : units((row + 7) / 8, f.length);
        }
        claim.decodedBytes = units(units(plane, planes), directories);
    }
    std::uint32_t group3 = 0;
    const bool fax2d = f.compression == COMPRESSION_CCITTFAX3 &&
                       TIFFGetField(m_tif, TIFFTAG_GROUP3OPTIONS, &group3) == 1 && (group3 & GROUP3OPT_2DENCODING);
    const CodecBound codec = codecBound(f, fax2d, claim);
    if (codec.claimed > 0)
        b.codecBound = scaledBound(b.frameBytes, units(fileSize(), codec.perByte), codec.claimed);
    b.anySize = codec.anySize;
    if (b.anySize) {
        std::uint16_t lercAdded = LERC_ADD_COMPRESSION_NONE;
        int added = LERC_ADD_COMPRESSION_NONE;
        if (f.compression == COMPRESSION_LERC && TIFFGetField(m_tif, TIFFTAG_LERC_ADD_COMPRESSION, &added) == 1)
            lercAdded = static_cast<std::uint16_t>(added);
        b.pieceBuffers = pieceBuffers(f, lercAdded);
    }
    return b;
}

long long TifFileDevice::BaseFormat::frameBytesBound()
{
    const Backing b = backing();
    if (!b.anySize)
        return b.codecBound;
    const long long cap = std::max(0LL, kMaxBuffer - std::min(b.pieceBuffers, kMaxBuffer));
    return b.codecBound < 0 ? cap : std::min(b.codecBound, cap);
}

void TifFileDevice::BaseFormat::requireBackedFrame(std::uint32_t index)
{
    requireTileFitsImage();
    const Fields& f = m_fields;
    const long long directories = std::max<long long>(m_dirCount, 1);
    const long long planes = f.planarConfig == PLANARCONFIG_SEPARATE ? std::max<long long>(f.samplesPerPixel, 1) : 1;
    const char* const tooLarge = f.compression == COMPRESSION_NONE
                                     ? "TifFileDevice: image larger than the file"
                                     : "TifFileDevice: image larger than its compressed data can hold";
    // libtiff can decode nothing else of the frame.
    if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(f.compression)))
        throw std::runtime_error("TifFileDevice: no decoder for the image's compression");
    // Every strip or tile has its entry in the file's table of offsets, of
    // 2 bytes at the least; the few that fit in the directory entry itself
    // aside, a frame of more than the file can list is damage (libtiff
    // fills a table that is too short with zeros).
    long long pieces = 0;
    if (!Checked::mul(piecesPerPlane(f), planes, pieces) || !Checked::mul(pieces, directories, pieces) ||
        (pieces > 4 * directories && pieces > fileSize() / 2))
        throw std::runtime_error("TifFileDevice: more strips or tiles than the file can list");
    if (f.compression == COMPRESSION_WEBP) {
        const long long pictureWidth = f.tileWidth != 0 ? f.tileWidth : f.width;
        const long long pictureRows = f.tileWidth != 0 ? f.tileLength : std::min(f.rowsPerStrip, f.length);
        if (pictureWidth > kWebpMaxSide || pictureRows > kWebpMaxSide)
            throw std::runtime_error(tooLarge);
    }
    const Backing b = backing();
    if (b.codecBound >= 0 && b.frameBytes > b.codecBound)
        throw std::runtime_error(tooLarge);
    if (b.anySize && b.frameBytes > kMaxBuffer)
        throw std::runtime_error("TifFileDevice: image of more than 2 GiB in a compression that codes any size "
                                 "in a few bytes");
    // Decoded, a piece of such an image fills buffers of its own: of
    // libtiff's, of the codec's library, and of this reader. The frame and
    // one read's buffers together stay within the same 2 GiB.
    if (b.anySize && plus(b.frameBytes, b.pieceBuffers) > kMaxBuffer)
        throw std::runtime_error("TifFileDevice: image and the buffers that decode a strip or tile of it take more "
                                 "than 2 GiB in a compression that codes any size in a few bytes");
    // Streams that state their size are held to their pieces' before any
    // of them is decoded; the file has the pieces listed (above). Only the
    // directory libtiff has loaded can be looked at here without loading
    // another; the pieces of any other are held to it as they are decoded.
    if (TifStreamHeaders::statesSize(f.compression) && index < m_dirOffsets.size() &&
        TIFFCurrentDirOffset(m_tif) == m_dirOffsets[index]) {
        const std::uint32_t n = TIFFIsTiled(m_tif) ? TIFFNumberOfTiles(m_tif) : TIFFNumberOfStrips(m_tif);
        for (std::uint32_t i = 0; i < n; ++i)
            TifStreamHeaders::requireStatedSize(m_tif, i);
    }
}

void TifFileDevice::BaseFormat::requireTileFitsImage() const
{
    const Fields& f = m_fields;
    if (f.tileWidth == 0 || f.tileLength == 0)
        return;
    const auto rounded = [](std::uint32_t side) { return (static_cast<long long>(side) + 15) / 16 * 16; };
    if (f.tileWidth <= rounded(f.width) && f.tileLength <= rounded(f.length))
        return;
    const long long pixelBits = static_cast<long long>(f.storedBitsPerSample) *
                                (f.planarConfig == PLANARCONFIG_SEPARATE ? 1 : f.samplesPerPixel);
    long long pixels = 0;
    long long bits = 0;
    if (!Checked::mul(static_cast<long long>(f.tileWidth), static_cast<long long>(f.tileLength), pixels) ||
        !Checked::mul(pixels, std::max<long long>(pixelBits, f.rgba ? 32 : 0), bits) || bits / 8 > kPaddedTileBytes)
        throw std::runtime_error("TifFileDevice: tile larger than the image");
}

TifFileDevice::BaseFormat::Region TifFileDevice::BaseFormat::stripRegion(std::uint32_t row) const
{
    long long rowsPerStrip = 0;
    if (!isStriped(&rowsPerStrip))
        throw std::logic_error("Illegal call");
    if (row >= m_fields.length)
        throw std::out_of_range("TifFileDevice: strip beyond the image");
    Region r;
    r.y = static_cast<std::uint32_t>(row / rowsPerStrip * rowsPerStrip);
    r.pixels = m_fields.width;
    r.rows = std::min<long long>(rowsPerStrip, m_fields.length - r.y);
    return r;
}

TifFileDevice::BaseFormat::Region TifFileDevice::BaseFormat::tileRegion(std::uint32_t x, std::uint32_t y) const
{
    long long tileWidth = 0, tileLength = 0;
    if (!isTiled(&tileWidth, &tileLength))
        throw std::logic_error("Illegal call");
    if (x >= m_fields.width || y >= m_fields.length)
        throw std::out_of_range("TifFileDevice: tile beyond the image");
    Region r;
    r.x = static_cast<std::uint32_t>(x / tileWidth * tileWidth);
    r.y = static_cast<std::uint32_t>(y / tileLength * tileLength);
    r.pixels = std::min<long long>(tileWidth, m_fields.width - r.x);
    r.rows = std::min<long long>(tileLength, m_fields.length - r.y);
    return r;
}

void TifFileDevice::BaseFormat::readCurrentImage(void* dst, long long stride, std::uint32_t plane)
{
    prepareDecode();
    if (readWholePlane(dst, stride, plane))
        return;
    long long rowsPerStrip = 0, tileWidth = 0, tileLength = 0;
    const long long h = height();
    const long long w = width();
    if (isStriped(&rowsPerStrip)) {
        for (long long row = 0; row < h; row += rowsPerStrip)
            readCurrentStrip(at(dst, rowOffset(row, stride)), stride, static_cast<std::uint32_t>(row), plane);
    } else if (isTiled(&tileWidth, &tileLength)) {
        const long long pixelBytes = componentsPerPixel() * bitsPerComponentStored() / 8;
        for (long long y = 0; y < h; y += tileLength)
            for (long long x = 0; x < w; x += tileWidth)
                readCurrentTile(at(dst, rowOffset(y, stride) + rowOffset(x, pixelBytes)), stride,
                                static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), plane);
    } else if (readsRgba()) {
        if (loadImageRGBA())
            currentDataRGB(dst, stride, h - 1, h, w, w);
        else
            zeroRows(dst, stride, h, w);
    } else {
        runtimeError("no strips or tiles");
        zeroRows(dst, stride, h, w);
    }
}

void TifFileDevice::BaseFormat::readCurrentStrip(void* dst, long long stride, std::uint32_t row, std::uint32_t plane)
{
    const Region region = stripRegion(row);
    row = region.y;
    const auto rows = static_cast<std::uint32_t>(region.rows);
    prepareDecode();
    if (readsRgba()) {
        if (loadCurrentStripRGBA(row, rows))
            currentDataRGB(dst, stride, rows - 1, rows, width(), width());
        else
            zeroRows(dst, stride, rows, width());
        return;
    }
    if (readStripInPlace(dst, stride, row, rows, plane))
        return;
    const std::uint32_t sample = m_fields.photometric == PHOTOMETRIC_PALETTE ? 0 : plane;
    const std::uint32_t strip = TIFFComputeStrip(m_tif, row, static_cast<tsample_t>(sample));
    const long long n = loadCurrentStrip(strip);
    if (!currentData(dst, stride, m_buffer.data(), n, static_cast<long long>(TIFFScanlineSize64(m_tif)), width(),
                     rows, plane))
        zeroRows(dst, stride, rows, width());
}

void TifFileDevice::BaseFormat::readCurrentTile(void* dst, long long stride, std::uint32_t x, std::uint32_t y,
                                                std::uint32_t plane)
{
    const Region region = tileRegion(x, y);
    requireTileFitsImage();
    x = region.x;
    y = region.y;
    const long long pixels = region.pixels;
    const long long rows = region.rows;
    const long long tileWidth = m_fields.tileWidth;
    const long long tileLength = m_fields.tileLength;
    prepareDecode();
    if (readsRgba()) {
        // libtiff puts the tile's top row at the raster's last row and pads
        // an edge tile to the whole tile size.
        if (loadCurrentTileRGBA(x, y))
            currentDataRGB(dst, stride, tileLength - 1, rows, pixels, tileWidth);
        else
            zeroRows(dst, stride, rows, pixels);
        return;
    }
    const std::uint32_t sample = m_fields.photometric == PHOTOMETRIC_PALETTE ? 0 : plane;
    const std::uint32_t tile = TIFFComputeTile(m_tif, x, y, 0, static_cast<tsample_t>(sample));
    const long long n = loadCurrentTile(tile);
    if (!currentData(dst, stride, m_buffer.data(), n, static_cast<long long>(TIFFTileRowSize64(m_tif)), pixels, rows,
                     plane))
        zeroRows(dst, stride, rows, pixels);
}

void TifFileDevice::BaseFormat::zeroImage(void* dst, long long stride)
{
    zeroRows(dst, stride, height(), width());
}

void TifFileDevice::BaseFormat::zeroStrip(void* dst, long long stride, std::uint32_t row)
{
    const Region region = stripRegion(row);
    zeroRows(dst, stride, region.rows, region.pixels);
}

void TifFileDevice::BaseFormat::zeroTile(void* dst, long long stride, std::uint32_t x, std::uint32_t y)
{
    const Region region = tileRegion(x, y);
    zeroRows(dst, stride, region.rows, region.pixels);
}

void TifFileDevice::BaseFormat::zeroRows(void* dst, long long stride, long long rows, long long pixels) const
{
    if (!dst || stride <= 0)
        throw std::invalid_argument(kNullDst);
    const long long rowBytes = Checked::mulOrThrow<long long>(
        pixels, componentsPerPixel() * bitsPerComponentStored() / 8, "TifFileDevice: destination offset overflow");
    for (long long i = 0; i < rows; ++i)
        std::memset(at(dst, rowOffset(i, stride)), 0, static_cast<std::size_t>(rowBytes));
}

bool TifFileDevice::BaseFormat::decodesJpegToRgb() const
{
    // libjpeg converts YCbCr to RGB itself, upsampling the chroma as the
    // RGBA reader has it do: 8-bit pixels of 3 samples.
    const Fields& f = m_fields;
    return f.compression == COMPRESSION_JPEG && f.photometric == PHOTOMETRIC_YCBCR && f.bitsPerSample == 8 &&
           f.samplesPerPixel == 3 && f.planarConfig == PLANARCONFIG_CONTIG;
}

bool TifFileDevice::BaseFormat::readsRgba() const
{
    return m_fields.rgba && !decodesJpegToRgb();
}

void TifFileDevice::BaseFormat::prepareDecode()
{
    // Loading a directory sets its codec up afresh, with JPEG's raw YCbCr
    // output; the colour mode also changes libtiff's row and strip sizes.
    if (decodesJpegToRgb())
        TIFFSetField(m_tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

std::optional<TifPlaneReader::Conversion> TifFileDevice::BaseFormat::floatConversion() const
{
    // 16- and 64-bit floats become 32-bit ones sample by sample: grey
    // samples, the planes of a separate-plane RGB image, or contiguous RGB
    // pixels, turned to blue, green, red on the way.
    using Conversion = TifPlaneReader::Conversion;
    const Fields& f = m_fields;
    const bool half = f.storedBitsPerSample == 16;
    if (!half && f.storedBitsPerSample != 64)
        return std::nullopt;
    if (f.photometric == PHOTOMETRIC_MINISBLACK ||
        (f.photometric == PHOTOMETRIC_RGB && f.planarConfig == PLANARCONFIG_SEPARATE))
        return half ? Conversion::HalfToFloat : Conversion::DoubleToFloat;
    if (f.photometric == PHOTOMETRIC_RGB && f.planarConfig == PLANARCONFIG_CONTIG && f.samplesPerPixel >= 3)
        return half ? Conversion::HalfToFloatBgr : Conversion::DoubleToFloatBgr;
    return std::nullopt;
}

bool TifFileDevice::BaseFormat::describePlane(TifPlaneReader::Plane& p) const
{
    using Conversion = TifPlaneReader::Conversion;
    const Fields& f = m_fields;
    if (!isStriped(nullptr) && !isTiled(nullptr, nullptr))
        return false;
    if (f.planarConfig != PLANARCONFIG_CONTIG && f.planarConfig != PLANARCONFIG_SEPARATE)
        return false;
    const bool separate = f.planarConfig == PLANARCONFIG_SEPARATE;
    const std::uint32_t bits = f.storedBitsPerSample;
    const bool whole = (bits == 8 || bits == 16 || bits == 32) && f.bitsPerSample == bits;
    const bool grey = f.photometric == PHOTOMETRIC_MINISWHITE || f.photometric == PHOTOMETRIC_MINISBLACK;
    const bool rgb = f.photometric == PHOTOMETRIC_RGB || decodesJpegToRgb();
    p.decodedSamples = separate ? 1 : f.samplesPerPixel;
    p.decodedSampleBytes = bits / 8;
    if (f.sampleFormat == SAMPLEFORMAT_IEEEFP && bits != 32) {
        const auto conversion = floatConversion();
        if (!conversion)
            return false;
        p.conversion = *conversion;
    } else if (rgb && !separate) {
        if (!whole || f.samplesPerPixel < 3)
            return false;
        p.conversion = Conversion::ReverseRgb;
    } else if (grey || (rgb && separate)) {
        if (!whole)
            return false;
        p.conversion = Conversion::None;
    } else {
        return false;
    }
    p.width = f.width;
    p.length = f.length;
    p.rowsPerStrip = f.rowsPerStrip;
    p.tileWidth = f.tileWidth;
    p.tileLength = f.tileLength;
    p.pixelBytes = componentsPerPixel() * bitsPerComponentStored() / 8;
    p.rowBytes = p.pixelBytes * f.width;
    p.invert = f.photometric == PHOTOMETRIC_MINISWHITE;
    p.jpegRgb = decodesJpegToRgb();
    return true;
}

bool TifFileDevice::BaseFormat::fillsPlaneRows() const
{
    TifPlaneReader::Plane p;
    return describePlane(p);
}

long long TifFileDevice::BaseFormat::inPlaceRowBytes(const void* dst, long long stride) const
{
    TifPlaneReader::Plane p;
    if (!dst || !describePlane(p) || p.conversion != TifPlaneReader::Conversion::None)
        return 0;
    const Fields& f = m_fields;
    const long long samples = f.planarConfig == PLANARCONFIG_SEPARATE ? f.width : f.width * f.samplesPerPixel;
    const long long rowBytes = static_cast<long long>(TIFFScanlineSize64(m_tif));
    if (rowBytes <= 0 || stride != rowBytes || packedRowBytes(samples, f.bitsPerSample) != rowBytes)
        return 0;
    return rowBytes;
}

bool TifFileDevice::BaseFormat::readWholePlane(void* dst, long long stride, std::uint32_t plane)
{
    TifPlaneReader::Plane p;
    if (!dst || !describePlane(p) || stride != p.rowBytes)
        return false;
    // Decoded rows hold whole pixels of whole samples, each row packed.
    const long long scanline = static_cast<long long>(TIFFScanlineSize64(m_tif));
    if (scanline <= 0 || scanline != p.decodedSamples * p.decodedSampleBytes * m_fields.width ||
        (p.conversion == TifPlaneReader::Conversion::None && scanline != p.rowBytes))
        return false;
    p.decodedRowBytes = scanline;
    p.sample = plane;
    p.strict = m_strict;
    p.threads = m_threads;
    // Each worker decodes through a handle of its own, with buffers of its
    // own: in a compression that codes any size in a few bytes, as many as
    // keep the frame and their buffers within 2 GiB.
    const Backing b = backing();
    if (b.anySize && b.pieceBuffers > 0)
        p.maxWorkers = static_cast<int>(
            std::clamp<long long>((kMaxBuffer - std::min(b.frameBytes, kMaxBuffer)) / b.pieceBuffers, 1, 1 << 16));
    if (m_fields.rowsPerStrip == 0) {
        // Each worker decodes its tiles into a buffer of its own, held to
        // the rules of the format's own buffer.
        p.tileBytes = static_cast<long long>(TIFFTileSize64(m_tif));
        requireEncodedFits(p.tileBytes, "TifFileDevice: tile size out of range");
    }
    TifPlaneReader::read(m_tif, dst, p);
    return true;
}

bool TifFileDevice::BaseFormat::readStripInPlace(void* dst, long long stride, std::uint32_t row, std::uint32_t rows,
                                                 std::uint32_t plane)
{
    const long long rowSize = inPlaceRowBytes(dst, stride);
    if (rowSize == 0 || !isStriped(nullptr))
        return false;
    const long long size = Checked::mulOrThrow<long long>(rowSize, rows, "TifFileDevice: strip size overflow");
    const std::uint32_t strip = TIFFComputeStrip(m_tif, row, static_cast<tsample_t>(plane));
    TifPlaneReader::decodeStrip(m_tif, strip, dst, size, m_fields.photometric == PHOTOMETRIC_MINISWHITE, m_strict);
    return true;
}

long long TifFileDevice::BaseFormat::decode(DecodeCall call, std::uint32_t index, void* dst, long long size,
                                            const char* failure)
{
    const long long n = TifPlaneReader::decode(m_tif, call, index, dst, size);
    if (n <= 0)
        runtimeError(failure);
    return n;
}

long long TifFileDevice::BaseFormat::loadCurrentStrip(std::uint32_t strip)
{
    sizeEncodedBuffer(static_cast<long long>(TIFFStripSize64(m_tif)), "TifFileDevice: strip size out of range");
    return decode(TIFFReadEncodedStrip, strip, m_buffer.data(), static_cast<long long>(m_buffer.size()),
                  "TIFFReadEncodedStrip failed");
}

long long TifFileDevice::BaseFormat::loadCurrentTile(std::uint32_t tile)
{
    sizeEncodedBuffer(static_cast<long long>(TIFFTileSize64(m_tif)), "TifFileDevice: tile size out of range");
    return decode(TIFFReadEncodedTile, tile, m_buffer.data(), static_cast<long long>(m_buffer.size()),
                  "TIFFReadEncodedTile failed");
}

bool TifFileDevice::BaseFormat::loadImageRGBA()
{
    if (!rgbaConvertible("TIFFReadRGBAImage failed"))
        return false;
    const long long pixels =
        Checked::mulOrThrow<long long>(m_fields.width, m_fields.length, "TifFileDevice: image size out of range");
    sizeBuffer(Checked::mulOrThrow<long long>(pixels, 4, "TifFileDevice: image size out of range"),
               "TifFileDevice: image size out of range");
    const int ok = TifClient::of(m_tif).call([&] {
        return TIFFReadRGBAImage(m_tif, m_fields.width, m_fields.length,
                                 reinterpret_cast<std::uint32_t*>(m_buffer.data()), 1);
    });
    return rgbaRead(ok, "TIFFReadRGBAImage failed", "image");
}

bool TifFileDevice::BaseFormat::loadCurrentStripRGBA(std::uint32_t row, std::uint32_t rows)
{
    if (!rgbaConvertible("TIFFReadRGBAStrip failed"))
        return false;
    // libtiff fills width x (rows of this strip) pixels.
    const long long rasterRows = std::min(m_fields.rowsPerStrip, m_fields.length);
    const long long pixels =
        Checked::mulOrThrow<long long>(m_fields.width, rasterRows, "TifFileDevice: strip size out of range");
    sizeBuffer(Checked::mulOrThrow<long long>(pixels, 4, "TifFileDevice: strip size out of range"),
               "TifFileDevice: strip size out of range");
    TifClient& client = TifClient::of(m_tif);
    // libtiff stops at a strip it cannot decode; read on, it would convert
    // the rows the strip never coded as zeros, and report success.
    const int ok = client.call([&] {
        return TIFFReadRGBAStripExt(m_tif, row, reinterpret_cast<std::uint32_t*>(m_buffer.data()), 1);
    });
    const std::string piece = "strip " + std::to_string(TIFFComputeStrip(m_tif, row, 0));
    // A strip that holds the whole image can still be read as an image,
    // unless the file ends before it.
    if (ok != 1 && !client.readShort() && row == 0 && rows == m_fields.length) {
        return rgbaRead(client.call([&] {
                            return TIFFReadRGBAImage(m_tif, m_fields.width, m_fields.length,
                                                     reinterpret_cast<std::uint32_t*>(m_buffer.data()), 1);
                        }),
                        "TIFFReadRGBAStrip failed", piece);
    }
    return rgbaRead(ok, "TIFFReadRGBAStrip failed", piece);
}

bool TifFileDevice::BaseFormat::loadCurrentTileRGBA(std::uint32_t x, std::uint32_t y)
{
    if (!rgbaConvertible("TIFFReadRGBATile failed"))
        return false;
    const char* const outOfRange = "TifFileDevice: tile size out of range";
    // libtiff decodes the tile whole before converting it.
    requireStoredFits(static_cast<long long>(TIFFTileSize64(m_tif)), outOfRange);
    const long long pixels = Checked::mulOrThrow<long long>(m_fields.tileWidth, m_fields.tileLength, outOfRange);
    if (pixels >= kMaxRgbaTilePixels)
        throw std::runtime_error(outOfRange);
    sizeBuffer(pixels * 4, outOfRange);
    const int ok = TifClient::of(m_tif).call([&] {
        return TIFFReadRGBATileExt(m_tif, x, y, reinterpret_cast<std::uint32_t*>(m_buffer.data()), 1);
    });
    return rgbaRead(ok, "TIFFReadRGBATile failed", "tile " + std::to_string(TIFFComputeTile(m_tif, x, y, 0, 0)));
}

bool TifFileDevice::BaseFormat::rgbaRead(int result, const char* failure, const std::string& piece) const
{
    // A piece the file no longer holds (it was cut short after it was
    // opened) is told apart from one that does not decode.
    const TifClient& client = TifClient::of(m_tif);
    if (client.readShort())
        throw std::runtime_error(kFileEnds);
    // Rows libtiff could not decode are no rows of the frame, whatever the
    // mode: as when the pieces are decoded directly, the read is refused.
    if (result != 1) {
        runtimeError(failure);
        throw std::invalid_argument(kNullSrc);
    }
    if (TifPlaneReader::reportsShortPiece(m_fields.compression, client.message()))
        throw std::runtime_error("TifFileDevice: " + piece + " does not code the rows the frame needs (" +
                                 client.message() + ")");
    return true;
}

void TifFileDevice::BaseFormat::currentDataRGB(void* dst, long long stride, long long top, long long rows,
                                               long long pixels, long long rasterWidth) const
{
    if (!dst || stride <= 0)
        throw std::invalid_argument(kNullDst);
    const auto* raster = reinterpret_cast<const std::uint32_t*>(m_buffer.data());
    for (long long i = 0; i < rows; ++i)
        ColorRows::rgbaToBgr(raster + (top - i) * rasterWidth, pixels, at(dst, rowOffset(i, stride)));
}

bool TifFileDevice::BaseFormat::checkPaletteLoaded()
{
    const std::uint32_t b = m_fields.bitsPerSample;
    if (m_fields.photometric != PHOTOMETRIC_PALETTE || (m_paletteBits == b && !m_palette.empty()))
        return true;
    if (b > 16) {
        runtimeError("unsupported bitdepth");
        return false;
    }
    // libtiff holds 2^bits entries per colour for the directory's own depth.
    std::uint16_t directoryBits = 0;
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetFieldDefaulted(m_tif, TIFFTAG_BITSPERSAMPLE, &directoryBits) != 1 || directoryBits != b ||
        TIFFGetField(m_tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue) {
        runtimeError("missing colormap");
        return false;
    }
    const std::size_t entries = std::size_t(1) << b;
    if (b <= 8) {
        m_palette.resize(entries * 3);
        for (std::size_t k = 0; k < entries; ++k) {
            m_palette[3 * k] = static_cast<char>(blue[k] >> 8);
            m_palette[3 * k + 1] = static_cast<char>(green[k] >> 8);
            m_palette[3 * k + 2] = static_cast<char>(red[k] >> 8);
        }
    } else {
        m_palette.resize(entries * 6);
        for (std::size_t k = 0; k < entries; ++k) {
            const std::uint16_t entry[3] = {blue[k], green[k], red[k]};
            std::memcpy(m_palette.data() + 6 * k, entry, 6);
        }
    }
    m_paletteBits = b;
    return true;
}

bool TifFileDevice::BaseFormat::currentData(void* dst, long long stride, void* src, long long srcSize,
                                            long long rowSize, long long pixels, long long rows,
                                            std::uint32_t plane)
{
    if (!dst || stride <= 0)
        throw std::invalid_argument(kNullDst);
    long long needed = 0;
    if (!src || srcSize <= 0 || pixels <= 0 || rows <= 0 || rowSize <= 0 ||
        !Checked::mul(rows, rowSize, needed) || needed > srcSize)
        throw std::invalid_argument(kNullSrc);

    const Fields& f = m_fields;
    const std::uint32_t bits = f.bitsPerSample;
    const auto onError = [this](const std::string& message) { runtimeError(message.c_str()); };
    const auto* in = static_cast<const char*>(src);

    // 16- and 64-bit floats are converted to the 32-bit floats the frame
    // holds.
    if (f.sampleFormat == SAMPLEFORMAT_IEEEFP && f.storedBitsPerSample != 32) {
        const long long samples = f.planarConfig == PLANARCONFIG_CONTIG ? f.samplesPerPixel : 1;
        const auto conversion = floatConversion();
        if (!conversion || !rowFits(pixels * samples, f.storedBitsPerSample, rowSize)) {
            runtimeError("unexpected bits per sample");
            return false;
        }
        for (long long r = 0; r < rows; ++r)
            TifPlaneReader::convertRow(*conversion, samples, f.storedBitsPerSample / 8, in + r * rowSize,
                                       at(dst, rowOffset(r, stride)), pixels);
        return true;
    }

    if (f.photometric == PHOTOMETRIC_RGB || decodesJpegToRgb()) {
        if (f.samplesPerPixel < 3) {
            runtimeError("unexpected samples per pixel (RGB)");
            return false;
        }
        if (f.planarConfig == PLANARCONFIG_SEPARATE) {
            if (!isUnpackable(bits) || !rowFits(pixels, bits, rowSize)) {
                runtimeError("unexpected bits per sample");
                return false;
            }
            for (long long r = 0; r < rows; ++r)
                unpackLine(dst, stride, src, rowSize, r, static_cast<int>(bits), pixels, bits < 9, onError);
            return true;
        }
        if (f.planarConfig != PLANARCONFIG_CONTIG) {
            runtimeError("unknown planarconfig");
            return false;
        }
        if (bits > 32) {
            runtimeError("unexpected bits per sample (RGB contig)");
            return false;
        }
        const long long count = pixels * f.samplesPerPixel;
        if (!isUnpackable(bits) || !rowFits(count, bits, rowSize)) {
            runtimeError("unexpected bits per sample");
            return false;
        }
        const long long width = sampleBytes(bits);
        if (bits == 8 || bits == 16 || bits == 32) {
            for (long long r = 0; r < rows; ++r)
                ColorRows::reverseRgb(in + r * rowSize, f.samplesPerPixel, width, at(dst, rowOffset(r, stride)),
                                      pixels);
            return true;
        }
        ByteVector scratch(static_cast<std::size_t>(count * width));
        for (long long r = 0; r < rows; ++r) {
            unpackLine(scratch.data(), 0, src, rowSize, r, static_cast<int>(bits), count, bits < 9, onError);
            ColorRows::reverseRgb(scratch.data(), f.samplesPerPixel, width, at(dst, rowOffset(r, stride)), pixels);
        }
        return true;
    }

    if (f.photometric == PHOTOMETRIC_PALETTE) {
        if (!checkPaletteLoaded())
            return false;
        if (bits > 16)
            return false;
        if (!ColorRows::isPaletteDepth(static_cast<int>(bits))) {
            runtimeError("unexpected bits per sample (palette)");
            return false;
        }
        if (f.planarConfig != PLANARCONFIG_CONTIG && f.planarConfig != PLANARCONFIG_SEPARATE) {
            runtimeError("unknown planarconfig");
            return false;
        }
        // A contiguous pixel may carry extra samples (alpha) after its
        // index; they are dropped, as they are for RGB.
        const long long step = f.planarConfig == PLANARCONFIG_CONTIG ? f.samplesPerPixel : 1;
        if (!rowFits(pixels * step, bits, rowSize)) {
            runtimeError("unexpected bits per sample (palette)");
            return false;
        }
        const int entryBytes = bits <= 8 ? 1 : 2;
        const long long entries = 1LL << bits;
        // The table holds blue, green, red; plane p of a separate-plane file
        // is the file's sample plane p, red first.
        const int component = f.planarConfig == PLANARCONFIG_SEPARATE ? 2 - static_cast<int>(plane) : -1;
        for (long long r = 0; r < rows; ++r)
            ColorRows::lookUpPalette(in + r * rowSize, static_cast<int>(bits), pixels, step, m_palette.data(),
                                     entries, entryBytes, component, at(dst, rowOffset(r, stride)));
        return true;
    }

    const long long count = f.planarConfig == PLANARCONFIG_CONTIG ? pixels * f.samplesPerPixel : pixels;
    if (!isUnpackable(bits) || !rowFits(count, bits, rowSize)) {
        runtimeError("unexpected bits per sample");
        return false;
    }
    if (f.photometric == PHOTOMETRIC_MINISWHITE)
        ColorRows::invertBytes(src, static_cast<std::size_t>(srcSize));
    for (long long r = 0; r < rows; ++r)
        unpackLine(dst, stride, src, rowSize, r, static_cast<int>(bits), count, bits < 9, onError);
    return true;
}

double TifFileDevice::BaseFormat::creationTime() const
{
    if (const auto* file = dynamic_cast<const IoFileDevice*>(&TifClient::of(m_tif).device()))
        return file->fileCreationTime();
    return 0.0;
}

nlohmann::json TifFileDevice::BaseFormat::makeAttributes(std::uint32_t sequenceCount) const
{
    const long long components = Checked::mulOrThrow<long long>(componentsPerPixel(), planes());
    const long long stored = bitsPerComponentStored();
    // Rows of the legacy layout are padded to 4 bytes.
    long long widthBytes = Checked::mulOrThrow<long long>(
        Checked::mulOrThrow<long long>(components, (stored + 7) / 8), static_cast<long long>(m_fields.width));
    widthBytes = (widthBytes + 3) / 4 * 4;
    if (widthBytes > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("TifFileDevice: image row too large");

    nlohmann::json a = nlohmann::json::object();
    a["uiWidth_u32"] = static_cast<std::uint32_t>(m_fields.width);
    a["uiWidthBytes_u32"] = static_cast<std::uint32_t>(widthBytes);
    a["uiHeight_u32"] = static_cast<std::uint32_t>(m_fields.length);
    a["uiComp_u32"] = static_cast<std::uint32_t>(components);
    a["uiBpcInMemory_u32"] = static_cast<std::uint32_t>(stored);
    a["uiBpcSignificant_u32"] = static_cast<std::uint32_t>(bitsPerComponentUsed());
    a["uiSequenceCount_u32"] = sequenceCount;
    a["eCompression_i32"] = std::int32_t(0);
    a["dCompressionParam_dbl"] = 1.0;
    long long tileWidth = 0, tileLength = 0, rowsPerStrip = 0;
    if (isTiled(&tileWidth, &tileLength)) {
        a["uiTileWidth_u32"] = static_cast<std::uint32_t>(tileWidth);
        a["uiTileHeight_u32"] = static_cast<std::uint32_t>(tileLength);
    } else if (isStriped(&rowsPerStrip)) {
        a["uiTileWidth_u32"] = static_cast<std::uint32_t>(m_fields.width);
        a["uiTileHeight_u32"] = static_cast<std::uint32_t>(rowsPerStrip);
    }
    return a;
}

const std::vector<std::vector<unsigned int>>& TifFileDevice::BaseFormat::allLoopIndexes()
{
    return m_loopIndexes;
}

// A plain TIFF has no legacy metadata of its own: its raw metadata is made
// of the directory's attributes alone, anew on every call.
nlohmann::json TifFileDevice::BaseFormat::rawMetadata()
{
    return JsonMetadata::composeRawMetadata(nlohmann::json::array({makeAttributes(1)}), nullptr, nullptr, nullptr);
}

// The legacy attributes tell float samples by their 32 significant bits; a
// plain TIFF says what its samples are in SampleFormat, and 32-bit integers
// are as common there as 32-bit floats.
const char* TifFileDevice::BaseFormat::pixelDataType() const
{
    return m_fields.sampleFormat == SAMPLEFORMAT_IEEEFP ? "float" : "unsigned";
}

nlohmann::json TifFileDevice::BaseFormat::attributes()
{
    nlohmann::json a = JsonMetadata::attributes(rawMetadata());
    a["pixelDataType"] = pixelDataType();
    return a;
}

nlohmann::json TifFileDevice::BaseFormat::metadata()
{
    const nlohmann::json raw = rawMetadata();
    nlohmann::json global = JsonMetadata::globalMetadata(raw, nullptr, nullptr, creationTime());
    // Every channel copies its volume from here.
    if (global.contains("volume"))
        global["volume"]["componentDataType"] = pixelDataType();
    return JsonMetadata::metadata(raw, global, {}, {});
}

ImageFileModel::Attributes TifFileDevice::BaseFormat::writableAttributes(const nlohmann::json& attributes)
{
    ImageFileModel::Attributes a;
    nlohmann::adl_serializer<ImageFileModel::Attributes>::from_json(attributes, a);
    const auto fits32 = [](std::int64_t v) { return v > 0 && v <= 0xFFFFFFFFLL; };
    if (!fits32(a.widthPx) || !fits32(a.heightPx))
        throw std::invalid_argument("TifFileDevice::setAttributes: image size out of range");
    if (a.componentCount <= 0 || a.componentCount > 0xFFFF)
        throw std::invalid_argument("TifFileDevice::setAttributes: component count out of range");
    const bool isFloat = a.pixelDataType == 1;
    const std::int64_t bits = a.bitsPerComponentInMemory;
    if (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 32))
        throw std::invalid_argument("TifFileDevice::setAttributes: bits per component out of range");
    if (a.bitsPerComponentSignificant < 0 || a.bitsPerComponentSignificant > bits)
        throw std::invalid_argument("TifFileDevice::setAttributes: significant bits out of range");
    return a;
}

void TifFileDevice::BaseFormat::setAttributes(const nlohmann::json& attributes)
{
    requireWritable();
    const ImageFileModel::Attributes a = writableAttributes(attributes);
    const bool isFloat = a.pixelDataType == 1;
    const std::int64_t bits = a.bitsPerComponentInMemory;

    Fields& f = m_fields;
    f.width = static_cast<std::uint32_t>(a.widthPx);
    f.length = static_cast<std::uint32_t>(a.heightPx);
    f.bitsPerSample = static_cast<std::uint32_t>(bits);
    f.storedBitsPerSample = f.bitsPerSample;
    const std::int64_t n = a.bitsPerComponentSignificant;
    f.sampleFormat = isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
    // 0 and all 32 bits give no MaxSampleValue.
    f.maxSampleValue = isFloat || n == 0 || n >= 32 ? 0 : (1u << n) - 1u;
    f.samplesPerPixel = static_cast<std::uint32_t>(a.componentCount);
    f.planarConfig = PLANARCONFIG_CONTIG;
    f.photometric = a.componentCount == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    f.compression = a.compressionType == 0 ? COMPRESSION_NONE : COMPRESSION_LZW;
    if (a.tileWidthPx > 0 && a.tileWidthPx < a.widthPx && a.tileHeightPx > 0 && a.tileHeightPx < a.heightPx) {
        f.tileWidth = static_cast<std::uint32_t>(a.tileWidthPx);
        f.tileLength = static_cast<std::uint32_t>(a.tileHeightPx);
        f.rowsPerStrip = 0;
    } else {
        f.tileWidth = 0;
        f.tileLength = 0;
        f.rowsPerStrip = 1;
    }
    f.dirty = true;
}

void TifFileDevice::BaseFormat::setMetadata(const nlohmann::json& metadata)
{
    requireWritable();
    ImageFileModel::Metadata m;
    nlohmann::adl_serializer<ImageFileModel::Metadata>::from_json(metadata, m);
    // Three samples are written as RGB only when the metadata has one
    // three-component channel.
    const std::uint32_t photometric =
        m_fields.samplesPerPixel == 3 && m.channels.size() == 1 && m.channels[0].volume.componentCount == 3
            ? PHOTOMETRIC_RGB
            : PHOTOMETRIC_MINISBLACK;
    if (photometric != m_fields.photometric) {
        m_fields.photometric = photometric;
        m_fields.dirty = true;
    }
}

ByteVector TifFileDevice::BaseFormat::customData(const std::string&)
{
    return {};
}

ByteVector TifFileDevice::BaseFormat::customData(const std::string&, std::uint32_t)
{
    return {};
}

nlohmann::json TifFileDevice::BaseFormat::customMetadata(const std::string&)
{
    return nullptr;
}

nlohmann::json TifFileDevice::BaseFormat::customMetadata(const std::string&, std::uint32_t)
{
    return nullptr;
}

const nlohmann::json& TifFileDevice::BaseFormat::experiment()
{
    static const nlohmann::json none;
    return none;
}

nlohmann::json TifFileDevice::BaseFormat::frameMetadata(std::uint32_t, const std::string&)
{
    return nullptr;
}

nlohmann::json TifFileDevice::BaseFormat::textInfo()
{
    return nullptr;
}

} // namespace Kiv
