#pragma once

#include "IoImageDataDevice.h"

namespace Kiv {

// dst += src, element by element, over `lines` lines of `lineBytes` bytes
// each; both buffers are laid out alike. The element follows the stored
// sample width `bitsPerComponent`: bytes (up to 8 bits) and 16-bit words
// (up to 16) add modulo 2^8 and 2^16, 32-bit elements (up to 32) add as
// single-precision floats; more than 32 bits throws std::logic_error. Bytes
// at the end of a line that do not form a whole element are left alone.
// Elements are moved with memcpy: neither buffer needs any alignment.
void addData(const void* src, void* dst, long long bitsPerComponent, long long lineBytes, long long lines);

// The same, with 32-bit elements added as floats only for floating-point
// data and as unsigned integers modulo 2^32 otherwise (17 to 31 significant
// bits stored in 32).
void addData(const void* src, void* dst, long long bitsPerComponent, long long lineBytes, long long lines,
             IoImageDataDevice::DataFormat format);

} // namespace Kiv
