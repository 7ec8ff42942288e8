/*
 * Reads the directory libtiff has current into a Fields value, each tag widened to 32 bits, and
 * writes such a value back as the tags of the directory libtiff is filling. A read throws for a
 * required tag with no default, while a write reports a refused tag as false and leaves the fields
 * dirty.
 */
#include "tiff/TifFields.h"

#include <stdexcept>

namespace Kiv {
namespace {

// A tag libtiff keeps as a 16-bit value: the directory's own, else libtiff's
// default for it.
std::uint32_t shortTag(TIFF* tif, ttag_t tag, const char* missing)
{
    std::uint16_t v = 0;
    // TIFFGetFieldDefaulted is asked only when the directory itself lacks the tag, so a value
    // stored in the file always wins over libtiff's default.
    if (TIFFGetField(tif, tag, &v) != 1 && TIFFGetFieldDefaulted(tif, tag, &v) != 1)
        throw std::runtime_error(missing);
    return v;
}

} // namespace

TifFileDevice::Fields::Fields(TIFF* tif)
{
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1)
        throw std::runtime_error("missing IMAGEWIDTH tag");
    if (TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) != 1)
        throw std::runtime_error("missing IMAGELENGTH tag");
    bitsPerSample = shortTag(tif, TIFFTAG_BITSPERSAMPLE, "missing BITSPERSAMPLE tag");
    samplesPerPixel = shortTag(tif, TIFFTAG_SAMPLESPERPIXEL, "missing SAMPLESPERPIXEL tag");
    planarConfig = shortTag(tif, TIFFTAG_PLANARCONFIG, "missing PLANARCONFIG tag");
    photometric = shortTag(tif, TIFFTAG_PHOTOMETRIC, "missing PHOTOMETRIC tag");
    sampleFormat = shortTag(tif, TIFFTAG_SAMPLEFORMAT, "missing SAMPLEFORMAT tag");
    compression = shortTag(tif, TIFFTAG_COMPRESSION, "missing COMPRESSION tag");

    // Kept before the override below: a 16-bit floating-point directory ends with
    // storedBitsPerSample 16 and bitsPerSample 32.
    storedBitsPerSample = bitsPerSample;
    if (sampleFormat == SAMPLEFORMAT_IEEEFP)
        bitsPerSample = 32;

    // A TileWidth tag alone makes the directory tiled, and TileLength is then required while
    // rowsPerStrip keeps its 0. A striped directory gets tileWidth 0, and its tileLength stays 0.
    if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) == 1) {
        if (TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) != 1)
            throw std::runtime_error("missing TILELENGTH tag");
    } else {
        tileWidth = 0;
        if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) != 1 &&
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) != 1)
            throw std::runtime_error("missing ROWSPERSTRIP tag");
        // The largest value stands for one strip holding the whole image.
        if (rowsPerStrip == 0xFFFFFFFFu)
            rowsPerStrip = length;
    }

    // maxSampleValue keeps its 0 when the tag is absent.
    std::uint16_t maxSample = 0;
    if (TIFFGetField(tif, TIFFTAG_MAXSAMPLEVALUE, &maxSample) == 1)
        maxSampleValue = maxSample;

    // Photometric 2 or 3 gives color without rgba; 4 or more gives both.
    color = photometric >= PHOTOMETRIC_RGB;
    rgba = photometric >= PHOTOMETRIC_MASK;
    dirty = false;
}

bool TifFileDevice::Fields::write(TIFF* tif)
{
    // libtiff takes its 16-bit tags as int arguments.
    if (TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) != 1 || TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length) != 1 ||
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(bitsPerSample)) != 1 ||
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(samplesPerPixel)) != 1 ||
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<int>(planarConfig)) != 1 ||
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<int>(photometric)) != 1 ||
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<int>(sampleFormat)) != 1 ||
        TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(compression)) != 1)
        return false;
    // MaxSampleValue is a SHORT: a larger value is not written at all.
    if (maxSampleValue != 0 && maxSampleValue <= 0xFFFF)
        TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, static_cast<int>(maxSampleValue));
    // Tiled only when both sizes are set; TIFFDefaultTileSize may change them, and the changed
    // sizes are both written and kept in the fields.
    if (tileWidth != 0 && tileLength != 0) {
        TIFFDefaultTileSize(tif, &tileWidth, &tileLength);
        if (TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileWidth) != 1 ||
            TIFFSetField(tif, TIFFTAG_TILELENGTH, tileLength) != 1)
            return false;
    } else if (rowsPerStrip != 0) {
        // The requested row count goes through TIFFDefaultStripSize and its result is stored back;
        // with neither tiles nor rows set, no layout tag is written.
        rowsPerStrip = TIFFDefaultStripSize(tif, rowsPerStrip);
        if (TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) != 1)
            return false;
    }
    // Reached only once every tag is accepted, so a false return leaves dirty set for a later
    // attempt.
    dirty = false;
    return true;
}

} // namespace Kiv
