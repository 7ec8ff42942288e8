/*
 * Builds TIFF files in memory by driving libtiff's writer on a temporary file. makeTiff opens the
 * file, and writeDirectory sets each directory's tags from a TiffImage and then encodes its pixel
 * bytes as strips or tiles. TIFFWriteDirectory ends each directory before the next one begins. Any
 * libtiff call that reports failure becomes a std::runtime_error through require, and the handle
 * is closed before that exception leaves. The finished file is read back whole and returned as
 * bytes.
 */
#include "support/TiffMaker.h"

#include <algorithm>
#include <stdexcept>

#include <tiffio.h>

#include "support/TempDir.h"

namespace Qv3Test {
namespace {

// The message is "makeTiff: " plus the step's name, so a failing test names the tag or write that
// libtiff refused.
void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("makeTiff: ") + what);
}

// All tags are set before any strip or tile is encoded, because TIFFComputeStrip, TIFFComputeTile
// and the encoders size their work from width, length, bits, samples and planar configuration.
void writeDirectory(TIFF* tif, const TiffImage& im)
{
    require(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width) == 1, "width");
    require(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height) == 1, "length");
    require(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, im.bitsPerSample) == 1, "bits");
    require(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, im.samplesPerPixel) == 1, "samples");
    require(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, im.photometric) == 1, "photometric");
    require(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, im.planarConfig) == 1, "planar");
    require(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, im.sampleFormat) == 1, "sample format");
    require(TIFFSetField(tif, TIFFTAG_COMPRESSION, im.compression) == 1, "compression");
    // The default of -1 leaves the tag out.
    if (im.maxSampleValue >= 0)
        require(TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, static_cast<std::uint16_t>(im.maxSampleValue)) == 1, "max");
    // Only a non-empty red vector writes a colour map; libtiff reads 2^bitsPerSample entries from
    // each of the three arrays, so green and blue must be at least that long too.
    if (!im.red.empty())
        require(TIFFSetField(tif, TIFFTAG_COLORMAP, im.red.data(), im.green.data(), im.blue.data()) == 1, "colormap");
    // Only four samples with RGB photometric get an ExtraSamples tag, naming the fourth sample
    // unassociated alpha.
    if (im.samplesPerPixel == 4 && im.photometric == PHOTOMETRIC_RGB) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        require(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra) == 1, "extra samples");
    }

    // In separate planes a row holds one sample a pixel and the planes follow each other, so both
    // layouts total the same bytes: width 8, 3 samples of 8 bits gives rowBytes 24 × 1 plane
    // contiguous, or 8 × 3 planes separate.
    const bool separate = im.planarConfig == PLANARCONFIG_SEPARATE;
    const std::uint32_t rowSamples = separate ? im.width : im.width * im.samplesPerPixel;
    const std::size_t rowBytes = tiffRowBytes(rowSamples, im.bitsPerSample);
    const std::uint32_t planes = separate ? im.samplesPerPixel : 1;
    require(im.pixels.size() == rowBytes * im.height * planes, "pixel byte count");

    if (im.tileWidth && im.tileLength) {
        require(TIFFSetField(tif, TIFFTAG_TILEWIDTH, im.tileWidth) == 1, "tile width");
        require(TIFFSetField(tif, TIFFTAG_TILELENGTH, im.tileLength) == 1, "tile length");
        // pixelBits counts one pixel within one plane; the tile width times it must fill whole
        // bytes so each tile's left edge starts on a byte of the source rows, e.g. 1-bit grey with
        // tiles 16 wide starts every 2 bytes.
        const std::uint32_t pixelBits = (separate ? 1 : im.samplesPerPixel) * im.bitsPerSample;
        require(im.tileWidth * pixelBits % 8 == 0, "tile width must fill whole bytes");
        const std::size_t tileRow = tiffRowBytes(im.tileWidth * (separate ? 1 : im.samplesPerPixel), im.bitsPerSample);
        for (std::uint32_t p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < im.height; y += im.tileLength)
                for (std::uint32_t x = 0; x < im.width; x += im.tileWidth) {
                    // Zero-filled first, so rows below the image and columns past its right edge
                    // stay zero.
                    std::string tile(tileRow * im.tileLength, '\0');
                    const std::size_t from = std::size_t(x) * pixelBits / 8;
                    for (std::uint32_t r = 0; r < im.tileLength && y + r < im.height; ++r) {
                        const std::size_t rowStart = (std::size_t(p) * im.height + y + r) * rowBytes;
                        // n clips the copy at the row's end for right-edge tiles: rowBytes 40 and
                        // tileRow 16 copy only 8 bytes at x = 32 and leave 8 zeros.
                        const std::size_t n = std::min(tileRow, rowBytes - from);
                        tile.replace(r * tileRow, n, im.pixels, rowStart + from, n);
                    }
                    // TIFFComputeTile turns the tile's top-left pixel and plane into its index;
                    // the encoder returns -1 on failure.
                    require(TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, static_cast<tsample_t>(p)),
                                                 tile.data(), static_cast<tmsize_t>(tile.size())) >= 0,
                            "tile");
                }
    } else {
        const std::uint32_t rps = im.rowsPerStrip ? im.rowsPerStrip : im.height;
        require(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps) == 1, "rows per strip");
        for (std::uint32_t p = 0; p < planes; ++p)
            for (std::uint32_t row = 0; row < im.height; row += rps) {
                // The last strip may be shorter: height 48 with 20 rows a strip gives strips of
                // 20, 20 and 8 rows.
                const std::uint32_t rows = std::min(rps, im.height - row);
                const std::size_t start = (std::size_t(p) * im.height + row) * rowBytes;
                std::string strip = im.pixels.substr(start, rowBytes * rows);
                require(TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, row, static_cast<tsample_t>(p)),
                                              strip.data(), static_cast<tmsize_t>(strip.size())) >= 0,
                        "strip");
            }
    }
}

} // namespace

// Widens to size_t before multiplying and rounds up to whole bytes: 10 one-bit samples give (10 +
// 7) / 8 = 2.
std::size_t tiffRowBytes(std::uint32_t samples, std::uint16_t bits)
{
    return (std::size_t(samples) * bits + 7) / 8;
}

std::string makeTiff(const TiffImage& image)
{
    return makeTiff(std::vector<TiffImage>{image});
}

std::string makeTiff(const std::vector<TiffImage>& directories)
{
    TempDir dir;
    const std::string path = dir.file("made.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    require(tif != nullptr, "open");
    // On any failure the handle is closed before rethrowing, so no libtiff handle outlives the
    // call.
    try {
        for (const TiffImage& im : directories) {
            writeDirectory(tif, im);
            require(TIFFWriteDirectory(tif) == 1, "directory");
        }
    } catch (...) {
        TIFFClose(tif);
        throw;
    }
    // The file is read only after TIFFClose has flushed and closed it.
    TIFFClose(tif);
    return readFile(path);
}

} // namespace Qv3Test
