#pragma once

// Fixed-width values stored least significant byte first, as every binary
// structure of our formats stores them (chunk headers and maps, lite
// variants, cache chunks, matrices in metadata). The bytes may lie at any
// address; the result does not depend on the machine's byte order.

#include <cstdint>
#include <cstring>

namespace Kiv {
namespace LittleEndian {

template <typename U>
U unsignedAt(const void* at)
{
    const auto* p = static_cast<const unsigned char*>(at);
    U v = 0;
    for (int i = static_cast<int>(sizeof(U)) - 1; i >= 0; --i)
        v = static_cast<U>((v << 8) | p[i]);
    return v;
}

inline std::uint16_t u16(const void* at) { return unsignedAt<std::uint16_t>(at); }
inline std::uint32_t u32(const void* at) { return unsignedAt<std::uint32_t>(at); }
inline std::uint64_t u64(const void* at) { return unsignedAt<std::uint64_t>(at); }

// IEEE-754 single and double precision.
inline float f32(const void* at)
{
    const std::uint32_t bits = u32(at);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline double f64(const void* at)
{
    const std::uint64_t bits = u64(at);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

} // namespace LittleEndian
} // namespace Kiv
