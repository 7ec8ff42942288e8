#include "io/FloatSamples.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Kiv {
namespace FloatSamples {

namespace {

float halfValue(const unsigned char* at)
{
    std::uint16_t h;
    std::memcpy(&h, at, 2);
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    const std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1Fu) {
        // Infinity or NaN: the widest exponent, the payload moved up.
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // Normal: the exponent rebased from 15 to 127.
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else {
        // Zero or subnormal: mantissa x 2^-24, exact in a float.
        float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        std::memcpy(&bits, &magnitude, 4);
        bits |= sign;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float doubleValue(const unsigned char* at)
{
    // Doubles from the largest float up to this bound round to it; from the
    // bound on (the midpoint to 2^128, which ties away from the odd
    // mantissa of the largest float) they round to infinity. Converting
    // such a double by a cast is undefined, so they are handled here.
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    double d;
    std::memcpy(&d, at, 8);
    const double magnitude = std::fabs(d);
    if (!(magnitude > kMax))  // in range, or NaN
        return static_cast<float>(d);
    return std::copysign(magnitude < kRoundsToInfinity ? std::numeric_limits<float>::max()
                                                       : std::numeric_limits<float>::infinity(),
                         static_cast<float>(std::signbit(d) ? -1.0f : 1.0f));
}

template <int Bytes, float (*Value)(const unsigned char*)>
void convert(const void* src, void* dst, long long count)
{
    const auto* in = static_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    for (long long i = 0; i < count; ++i) {
        const float f = Value(in + Bytes * i);
        std::memcpy(out + 4 * i, &f, 4);
    }
}

template <int Bytes, float (*Value)(const unsigned char*)>
void convertBgr(const void* src, long long step, void* dst, long long pixels)
{
    const auto* in = static_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    for (long long i = 0; i < pixels; ++i, in += Bytes * step, out += 12) {
        const float bgr[3] = {Value(in + 2 * Bytes), Value(in + Bytes), Value(in)};
        std::memcpy(out, bgr, 12);
    }
}

} // namespace

void halfToFloat(const void* src, void* dst, long long count)
{
    convert<2, halfValue>(src, dst, count);
}

void doubleToFloat(const void* src, void* dst, long long count)
{
    convert<8, doubleValue>(src, dst, count);
}

void halfToFloatBgr(const void* src, long long step, void* dst, long long pixels)
{
    convertBgr<2, halfValue>(src, step, dst, pixels);
}

void doubleToFloatBgr(const void* src, long long step, void* dst, long long pixels)
{
    convertBgr<8, doubleValue>(src, step, dst, pixels);
}

} // namespace FloatSamples
} // namespace Kiv
