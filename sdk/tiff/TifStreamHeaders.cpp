#include "tiff/TifStreamHeaders.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <webp/decode.h>
#include <zlib.h>

#include "tiff/TifClient.h"

namespace Kiv {
namespace {

// A stream's stated size: `rows` exactly, or at least when the stream may
// end its image earlier (a JBIG stream of variable length).
struct StatedSize
{
    long long width = 0;
    long long rows = 0;
    bool rowsAtMost = false;
    long long values = 1;  // values a pixel (a LERC blob's depth)
};

// The header of every stream here lies in its first few dozen bytes.
constexpr std::size_t kHeaderBytes = 64;
// A LERC blob inside deflate: raw bytes inflated to find its header, which
// the first block of the stream yields after its code tables at most.
constexpr std::size_t kDeflatedHeaderBytes = 4096;

std::uint32_t bigEndian32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint32_t littleEndian32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// A JBIG bi-level image header: DL, D, P (bit planes), a zero byte, then
// XD and YD (width and rows, 32 bits big-endian), L0, MX, MY, the order
// byte and the options byte. libtiff decodes one bit plane. With VLENGTH
// (options bit 0x20) YD is the most rows, which a NEWLEN marker later in
// the stream may lower.
std::optional<StatedSize> jbigSize(const unsigned char* p, std::size_t n)
{
    if (n < 20 || p[2] != 1 || p[3] != 0)
        return std::nullopt;
    StatedSize s;
    s.width = bigEndian32(p + 4);
    s.rows = bigEndian32(p + 8);
    s.rowsAtMost = (p[19] & 0x20) != 0;
    return s;
}

// A WebP picture: the RIFF container's header and the first chunk (lossy,
// lossless or extended), which libwebp reads without the picture's data.
std::optional<StatedSize> webpSize(const unsigned char* p, std::size_t n)
{
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(p, n, &width, &height))
        return std::nullopt;
    StatedSize s;
    s.width = width;
    s.rows = height;
    return s;
}

// A LERC blob: "Lerc2 ", its version (32 bits little-endian), from version
// 3 on a checksum of the blob, then its rows and columns (32 bits each),
// and from version 4 on the values a pixel has.
// liblerc reads a blob's header only from the whole blob, whose checksum
// it verifies first.
std::optional<StatedSize> lercSize(const unsigned char* p, std::size_t n)
{
    static const char kKeyword[] = "Lerc2 ";
    constexpr std::size_t keyword = sizeof kKeyword - 1;
    if (n < keyword + 4 || std::memcmp(p, kKeyword, keyword) != 0)
        return std::nullopt;
    const std::uint32_t version = littleEndian32(p + keyword);
    const std::size_t at = keyword + 4 + (version >= 3 ? 4 : 0);
    if (n < at + 12)
        return std::nullopt;
    StatedSize s;
    s.rows = littleEndian32(p + at);
    s.width = littleEndian32(p + at + 4);
    if (version >= 4)
        s.values = littleEndian32(p + at + 8);
    return s;
}

// The first bytes of the zlib stream at raw, inflated into out; how many.
std::size_t inflateStart(const unsigned char* raw, std::size_t n, unsigned char* out, std::size_t size)
{
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return 0;
    z.next_in = const_cast<unsigned char*>(raw);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    inflate(&z, Z_SYNC_FLUSH);
    const std::size_t got = size - z.avail_out;
    inflateEnd(&z);
    return got;
}

const char* codecName(std::uint32_t compression)
{
    switch (compression) {
    case COMPRESSION_JBIG: return "JBIG stream";
    case COMPRESSION_WEBP: return "WebP picture";
    default: return "LERC blob";
    }
}

} // namespace

namespace TifStreamHeaders {

bool statesSize(std::uint32_t compression)
{
    return compression == COMPRESSION_JBIG || compression == COMPRESSION_WEBP || compression == COMPRESSION_LERC;
}

void requireStatedSize(TIFF* tif, std::uint32_t index)
{
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!statesSize(compression))
        return;
    int lercAdded = LERC_ADD_COMPRESSION_NONE;
    if (compression == COMPRESSION_LERC && TIFFGetField(tif, TIFFTAG_LERC_ADD_COMPRESSION, &lercAdded) != 1)
        lercAdded = LERC_ADD_COMPRESSION_NONE;
    if (lercAdded != LERC_ADD_COMPRESSION_NONE && lercAdded != LERC_ADD_COMPRESSION_DEFLATE)
        return;

    // The piece as libtiff decodes it: full tiles, and strips of the rows
    // per strip but the last.
    const bool tiled = TIFFIsTiled(tif) != 0;
    std::uint32_t width = 0, length = 0, pieceWidth = 0, pieceRows = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &pieceWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &pieceRows);
    } else {
        std::uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // Strips of separate planes follow one another, plane by plane.
        const long long rows = std::max<long long>(rowsPerStrip, 1);
        const long long perPlane = std::max<long long>(1, (length + rows - 1) / rows);
        const long long first = static_cast<long long>(index) % perPlane * rowsPerStrip;
        pieceWidth = width;
        pieceRows = static_cast<std::uint32_t>(
            std::max<long long>(0, std::min<long long>(rowsPerStrip, static_cast<long long>(length) - first)));
    }

    const bool deflated = lercAdded == LERC_ADD_COMPRESSION_DEFLATE;
    unsigned char raw[kDeflatedHeaderBytes];
    const std::size_t want = deflated ? sizeof raw : kHeaderBytes;
    TifClient& client = TifClient::of(tif);
    const tmsize_t got = client.call([&] {
        return tiled ? TIFFReadRawTile(tif, index, raw, static_cast<tmsize_t>(want))
                     : TIFFReadRawStrip(tif, index, raw, static_cast<tmsize_t>(want));
    });
    const std::string piece = std::string(tiled ? "tile " : "strip ") + std::to_string(index);
    const std::string stream = codecName(compression);
    if (got <= 0)
        throw std::runtime_error("TifFileDevice: " + piece + " cannot be read");
    std::size_t n = static_cast<std::size_t>(got);
    // libtiff hands a JBIG decoder its bytes reversed when the fill order is
    // the one the handle reads in, and other decoders when it is not.
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    const bool handleOrder = (fillOrder == FILLORDER_MSB2LSB) == (TIFFIsMSB2LSB(tif) != 0);
    if (compression == COMPRESSION_JBIG ? handleOrder : !handleOrder)
        TIFFReverseBits(raw, static_cast<tmsize_t>(n));
    const unsigned char* header = raw;
    unsigned char inflated[kHeaderBytes];
    if (deflated) {
        n = inflateStart(raw, n, inflated, sizeof inflated);
        header = inflated;
    }

    std::optional<StatedSize> stated = compression == COMPRESSION_JBIG   ? jbigSize(header, n)
                                       : compression == COMPRESSION_WEBP ? webpSize(header, n)
                                                                         : lercSize(header, n);
    if (!stated)
        throw std::runtime_error("TifFileDevice: " + piece + " holds no " + stream + " header");
    const bool rowsFit = stated->rowsAtMost ? stated->rows >= pieceRows : stated->rows == pieceRows;
    // A LERC blob holds the samples of a pixel stored together, or one
    // plane's; an alpha sample may travel as the blob's mask instead.
    std::uint16_t samples = 1, planar = PLANARCONFIG_CONTIG, extra = 0;
    std::uint16_t* extraKinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraKinds);
    const long long values = planar == PLANARCONFIG_SEPARATE ? 1 : samples;
    if (compression == COMPRESSION_LERC && stated->values != values && !(extra > 0 && stated->values == values - 1))
        throw std::runtime_error("TifFileDevice: " + piece + " holds a " + stream + " of " +
                                 std::to_string(stated->values) + " values a pixel, not the " +
                                 std::to_string(values) + " of the image");
    if (stated->width != pieceWidth || !rowsFit)
        throw std::runtime_error("TifFileDevice: " + piece + " holds a " + stream + " of " +
                                 std::to_string(stated->width) + " x " + std::to_string(stated->rows) +
                                 " pixels, not the " + std::to_string(pieceWidth) + " x " +
                                 std::to_string(pieceRows) + " of the " + (tiled ? "tile" : "strip"));
}

} // namespace TifStreamHeaders
} // namespace Kiv
