#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Qv3Test {

// A TIFF written by libtiff from exact sample bytes, for tests that need
// layouts other tools do not write (odd bit depths, missing tags).
struct TiffImage
{
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t bitsPerSample = 8;
    std::uint16_t samplesPerPixel = 1;
    std::uint16_t photometric = 1;   // min-is-black
    std::uint16_t planarConfig = 1;  // contiguous
    std::uint16_t sampleFormat = 1;  // unsigned
    std::uint16_t compression = 1;   // none
    std::uint32_t rowsPerStrip = 0;  // 0: one strip for the whole image
    std::uint32_t tileWidth = 0;     // both non-zero: tiled
    std::uint32_t tileLength = 0;
    int maxSampleValue = -1;         // -1: no tag
    // Colour map, 2^bitsPerSample entries each, for palette images.
    std::vector<std::uint16_t> red, green, blue;
    // The image as stored: rows of ceil(width * samples * bits / 8) bytes
    // (ceil(width * bits / 8) and one plane after the other when planar
    // config is 2), top row first.
    std::string pixels;
};

// The bytes of a one-directory file. Tiles are cut from the rows at byte
// boundaries (tile widths whose bits fill whole bytes); edge tiles are
// padded with zeros.
std::string makeTiff(const TiffImage& image);

// Several directories in one file.
std::string makeTiff(const std::vector<TiffImage>& directories);

// Bytes of one stored row: ceil(samples * bits / 8).
std::size_t tiffRowBytes(std::uint32_t samples, std::uint16_t bits);

} // namespace Qv3Test
