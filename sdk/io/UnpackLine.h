#pragma once

#include <functional>
#include <string>

namespace Kiv {

// Unpacks `count` samples of `bits` bits from row `row` of src (rows srcStride
// bytes apart) into row `row` of dst (rows dstStride bytes apart), as 1-, 2-
// or 4-byte samples in native byte order:
//
//   bits          out  without scale               with scale
//   1             1    0x00 or 0xFF                 the same
//   2, 4, 6       1    v                            v widened to 8 bits, low bits set
//   8             1    copied                       copied
//   10, 12, 14    2    v                            v widened to 16 bits, low bits set
//   16, 32        2/4  copied                       copied
//   24            4    bytes 0x00, b0, b1, b2       bytes b0, b1, b2, 0xFF
//
// Widening v from b to t bits is v << (t - b) | (2^(t - b) - 1), so a 2-bit 0
// becomes 0x3F. Samples narrower than a byte and the 6-, 10-, 12- and 14-bit
// samples are packed most significant bit first from the row's first byte.
// 16-, 24- and 32-bit samples are taken as their bytes come (already in
// native order). Reads stay within the ceil(count * bits / 8) bytes that the
// samples occupy. More than 32 bits writes nothing; any other depth writes
// nothing and calls onError("unexpected bits per sample") when it is set.
void unpackLine(void* dst, long long dstStride, const void* src, long long srcStride, long long row, int bits,
                long long count, bool scale, const std::function<void(const std::string&)>& onError);

// Bytes a row of count samples of bits bits occupies, rounded up to whole
// bytes; -1 when that does not fit in a long long.
long long packedRowBytes(long long count, long long bits);

} // namespace Kiv
