#pragma once

#include <cstdint>

#include <tiffio.h>

#include "tiff/TifFileDevice.h"

namespace Kiv {

// The tags of one TIFF directory that the formats work with, each widened to
// 32 bits. A value made for writing starts all 0 and clean.
class TifFileDevice::Fields
{
public:
    Fields() = default;
    // Reads the current directory; std::runtime_error "missing ... tag" when
    // a required tag is absent and libtiff has no default for it.
    explicit Fields(TIFF* tif);

    // Sets the fields as tags of the directory libtiff is filling, tiles and
    // strips at libtiff's preferred sizes (stored back into the fields);
    // false when libtiff refuses a tag. Clears dirty on success.
    bool write(TIFF* tif);

    bool dirty = false;  // changed by a setter, not yet written to the file
    bool color = false;  // photometric 2 or above: RGB, palette or another colour model
    bool rgba = false;   // photometric 4 or above: read through libtiff's RGBA reader
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    // Bits per sample as stored; 32 for every floating-point directory,
    // whatever its tag says (see storedBitsPerSample).
    std::uint32_t bitsPerSample = 0;
    std::uint32_t maxSampleValue = 0;  // 0 when the tag is absent
    std::uint32_t sampleFormat = 0;    // 1 unsigned integer, 3 IEEE floating point
    std::uint32_t samplesPerPixel = 0;
    std::uint32_t planarConfig = 0;    // 1 contiguous, 2 separate planes
    std::uint32_t photometric = 0;     // 0 min-is-white, 1 min-is-black, 2 RGB, 3 palette, 4+ others
    std::uint32_t tileWidth = 0;       // 0 when striped
    std::uint32_t tileLength = 0;
    std::uint32_t rowsPerStrip = 0;    // 0 when tiled
    std::uint32_t compression = 0;
    // The BitsPerSample tag as it is, before floating-point directories are
    // described as 32-bit: the decoded rows hold samples of this width.
    std::uint32_t storedBitsPerSample = 0;
};

} // namespace Kiv
