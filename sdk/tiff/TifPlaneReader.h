#pragma once

#include <cstdint>

#include <tiffio.h>

namespace Kiv {

// Reading whole planes: rows that decode into the in-memory layout as they
// are (grey samples of 8, 16 or 32 bits, which libtiff delivers in native
// byte order) go straight into the caller's rows, with no buffer between;
// rows that need a conversion on the way (colour samples into blue, green,
// red order, 16- and 64-bit floats into 32-bit ones) are decoded a strip or
// tile at a time into a buffer of the decoding thread and converted from
// there into the caller's rows, in the same pass.
//
// A large plane is decoded on several threads. A libtiff handle holds the
// state of one decode (its codec, the file position) and must not be shared
// between threads, so each further thread decodes through a handle of its
// own: a read-only handle over a view of the file the device holds open
// (IoFileView: the same descriptor, a position of its own; the file's name
// is never looked up again, so a file saved over by rename or a changed
// working directory cannot slip another file's pixels into the frame),
// moved to the directory that the device's handle has loaded, and closed
// when the read is done.
// Every strip or tile decodes on its own, so a plane gives the same bytes
// whichever handle decoded which piece. A piece that fails does not stop the
// others; once all are done, the failure of the first failing piece in file
// order is raised, however the pieces were shared out.
namespace TifPlaneReader {

// How a decoded row becomes a row of the in-memory layout.
enum class Conversion
{
    None,           // the decoded row is the row
    ReverseRgb,     // red, green, blue (and extra samples) to blue, green, red
    HalfToFloat,    // 16-bit floats to 32-bit ones
    DoubleToFloat,  // 64-bit floats to 32-bit ones
    // Contiguous red, green, blue (and extra samples) of 16- or 64-bit
    // floats to 32-bit blue, green, red.
    HalfToFloatBgr,
    DoubleToFloatBgr,
};

// One plane of the loaded directory, as the format describes it.
struct Plane
{
    std::uint32_t sample = 0;   // sample plane of a separate-plane directory, else 0
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::uint32_t rowsPerStrip = 0;  // 0 when tiled
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;
    long long rowBytes = 0;     // one row in memory, which is also the caller's stride
    long long pixelBytes = 0;   // one pixel in memory
    long long tileBytes = 0;    // one decoded tile, a size the format has checked
    Conversion conversion = Conversion::None;
    // One decoded row (libtiff's scanline), and a decoded pixel's samples
    // and their width; with no conversion, the row is rowBytes long.
    long long decodedRowBytes = 0;
    long long decodedSamples = 1;
    long long decodedSampleBytes = 1;
    bool invert = false;        // min-is-white: every decoded byte is inverted
    // JPEG YCbCr decoded by libjpeg to RGB (JPEGCOLORMODE_RGB), which every
    // handle of the read is set to.
    bool jpegRgb = false;
    bool strict = false;        // libtiff failures raise the name of the call that failed
    int threads = -1;           // the pixel-data device's thread count property
    // The most handles that may decode at once, each with its buffers (0:
    // as many as the thread count gives).
    int maxWorkers = 0;
};

// Converts one decoded row of `pixels` pixels, each `samples` samples of
// sampleBytes bytes, at src into the in-memory row at dst; reads no byte
// beyond those pixels. Conversion::None copies the row.
void convertRow(Conversion conversion, long long samples, long long sampleBytes, const void* src, void* dst,
                long long pixels);

// Decodes every strip or tile of the plane into plane.length rows of
// plane.rowBytes bytes at dst, through tif (the device's handle, on the
// directory to read) and, for a large plane of a file, further handles.
// Either every row is written or an exception leaves.
void read(TIFF* tif, void* dst, const Plane& plane);

// Codecs whose decoders libtiff counts as successful when their piece codes
// fewer rows than it holds, or rows of another width, and which say so only
// in an error or warning message: the fax decoders, which take a strip that
// ends early (cut, or zeroed by a write that never finished) or an end of
// page before the last row for a badly terminated strip and leave the rest
// as it was, and JBIG, which warns when the stream it decoded is smaller
// than the piece. A decode of these that reports anything is refused.
bool codesRowsUnchecked(std::uint32_t compression);

// True when `message`, what libtiff reported while it decoded a piece it
// counts as read, says that the piece codes fewer rows or columns than it
// holds, or that its stream ended or was damaged before them: any message
// of the codecs of codesRowsUnchecked, and of JPEG and old-style JPEG,
// whose decoder takes the rows a stream's frame header states (fewer than
// the strip or tile claims, or a stream that ends early) and leaves the
// rest of the piece as it was. (The client keeps no notice that says
// nothing of damage, such as a JPEG last strip that codes more rows than
// the image has left.)
bool reportsShortPiece(std::uint32_t compression, const char* message);

// libtiff's TIFFReadEncodedStrip or TIFFReadEncodedTile.
using DecodeCall = tmsize_t (*)(TIFF*, std::uint32_t, void*, tmsize_t);

// Decodes strip or tile `index` into `bytes` bytes at dst through `call`:
// libtiff's byte count, <= 0 when it failed. Whatever the codec reports, dst
// then holds decoded bytes or zeros, never what it held before: libtiff
// takes a deflate stream that fills the piece before it ends as a success
// (writers leave such pieces), yet libdeflate stops short of the end when
// the next match or stored block does not fit, and leaves the piece's last
// bytes unwritten. A compressed piece is cleared before it is decoded;
// an uncompressed one is copied whole or reported short by libtiff.
// A fax or JBIG piece is not cleared. A piece that libtiff decoded with a
// message that it is short (reportsShortPiece) throws std::runtime_error
// saying so.
long long decode(TIFF* tif, DecodeCall call, std::uint32_t index, void* dst, long long bytes);

// Decodes strip `strip` of `bytes` bytes into dst: std::runtime_error
// "TIFFReadEncodedStrip failed" when libtiff fails and strict is set,
// std::invalid_argument (kShortDecode) when the strip gives fewer bytes,
// either way.
void decodeStrip(TIFF* tif, std::uint32_t strip, void* dst, long long bytes, bool invert, bool strict);

// What a decode that gives fewer bytes than its rows need raises.
extern const char* const kShortDecode;

} // namespace TifPlaneReader
} // namespace Kiv
