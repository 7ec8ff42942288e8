/*
 * Unpacks one row of packed image samples into whole 1-, 2- or 4-byte samples, and gives the byte
 * length of a packed row. unpackLine offsets both buffers to the row and picks a path by bit
 * depth. 2, 4, 6, 10, 12 and 14 bits go through unpackNarrow, which reads each sample with
 * packedSample and may widen it. Other depths are expanded, copied or padded directly.
 */
#include "UnpackLine.h"

#include <cstdint>
#include <cstring>

#include "Checked.h"

namespace Kiv {
namespace {

// Sample i of b bits (b <= 16), most significant bit first. Only the bytes
// holding the sample's bits are loaded, so the last sample of a row never
// reads past the row.
inline unsigned packedSample(const unsigned char* row, long long i, int b)
{
    const long long first = i * b;
    const long long last = first + b - 1;
    unsigned v = 0;
    for (long long byte = first >> 3; byte <= (last >> 3); ++byte)
        v = (v << 8) | row[byte];
    // Bits of the last loaded byte after the sample: i=1, b=6 spans bits 6..11 in bytes 0 and 1,
    // so tail is 7 - 3 = 4.
    const int tail = static_cast<int>(7 - (last & 7));
    return (v >> tail) & ((1u << b) - 1u);
}

template <typename Out>
void unpackNarrow(unsigned char* out, const unsigned char* row, long long count, int b, bool scale)
{
    constexpr int t = sizeof(Out) * 8;
    const int shift = t - b;
    // Setting the low bits maps the largest b-bit value to the largest Out value: b=4, 0xF becomes
    // 0xF0 | 0x0F = 0xFF.
    const unsigned fill = scale ? (1u << shift) - 1u : 0u;
    for (long long i = 0; i < count; ++i) {
        const unsigned v = packedSample(row, i, b);
        const Out o = static_cast<Out>(scale ? (v << shift) | fill : v);
        // memcpy writes Out without assuming out is aligned for it.
        std::memcpy(out + i * static_cast<long long>(sizeof(Out)), &o, sizeof(Out));
    }
}

} // namespace

long long packedRowBytes(long long count, long long bits)
{
    long long totalBits = 0;
    // Adding 7 before dividing rounds up: 5 samples of 12 bits give 67 / 8 = 8 bytes.
    if (count < 0 || bits < 0 || !Checked::mul(count, bits, totalBits) || !Checked::add(totalBits, 7, totalBits))
        return -1;
    return totalBits / 8;
}

void unpackLine(void* dst, long long dstStride, const void* src, long long srcStride, long long row, int bits,
                long long count, bool scale, const std::function<void(const std::string&)>& onError)
{
    auto* out = static_cast<unsigned char*>(dst) + dstStride * row;
    const auto* in = static_cast<const unsigned char*>(src) + srcStride * row;
    if (count <= 0)
        return;
    switch (bits) {
    case 1:
        for (long long i = 0; i < count; ++i)
            out[i] = ((in[i >> 3] >> (7 - (i & 7))) & 1) ? 0xFF : 0x00;
        return;
    case 2:
    case 4:
    case 6:
        unpackNarrow<std::uint8_t>(out, in, count, bits, scale);
        return;
    case 8:
        std::memcpy(out, in, static_cast<std::size_t>(count));
        return;
    case 10:
    case 12:
    case 14:
        unpackNarrow<std::uint16_t>(out, in, count, bits, scale);
        return;
    case 16:
        std::memcpy(out, in, static_cast<std::size_t>(count) * 2);
        return;
    case 24:
        for (long long i = 0; i < count; ++i) {
            const unsigned char* s = in + i * 3;
            unsigned char* o = out + i * 4;
            if (scale) {
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
                o[3] = 0xFF;
            } else {
                o[0] = 0x00;
                o[1] = s[0];
                o[2] = s[1];
                o[3] = s[2];
            }
        }
        return;
    case 32:
        std::memcpy(out, in, static_cast<std::size_t>(count) * 4);
        return;
    default:
        if (bits > 32)
            return;
        if (onError)
            onError("unexpected bits per sample");
        return;
    }
}

} // namespace Kiv
