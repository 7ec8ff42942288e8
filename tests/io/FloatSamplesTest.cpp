#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "io/FloatSamples.h"

namespace {

std::vector<std::uint32_t> bitsOf(const std::vector<unsigned char>& out)
{
    std::vector<std::uint32_t> bits(out.size() / 4);
    std::memcpy(bits.data(), out.data(), out.size());
    return bits;
}

TEST(FloatSamples, halfValuesBecomeTheFloatsTheyAre)
{
    const std::uint16_t half[] = {
        0x0000, 0x8000,  // zeros of both signs
        0x0001, 0x83FF,  // the smallest subnormal, the largest negative one
        0x0400, 0x3C00, 0x3555,  // the smallest normal, 1, about 1/3
        0x7BFF, 0xFBFF,  // the largest finite values
        0x7C00, 0xFC00,  // infinities
        0x7E00, 0xFD01,  // NaNs keep sign and payload
    };
    const std::uint32_t expected[] = {
        0x00000000, 0x80000000, 0x33800000, 0xB87FC000, 0x38800000, 0x3F800000, 0x3EAAA000,
        0x477FE000, 0xC77FE000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFA02000,
    };
    constexpr std::size_t n = sizeof(half) / sizeof(half[0]);
    // Both buffers one byte off alignment, and exactly as long as the samples.
    std::vector<unsigned char> in(1 + 2 * n), out(1 + 4 * n);
    std::memcpy(in.data() + 1, half, 2 * n);
    Kiv::FloatSamples::halfToFloat(in.data() + 1, out.data() + 1, n);
    EXPECT_EQ(bitsOf(std::vector<unsigned char>(out.begin() + 1, out.end())),
              std::vector<std::uint32_t>(expected, expected + n));
}

TEST(FloatSamples, doublesRoundToNearestAndBeyondTheRangeToInfinity)
{
    const float max = std::numeric_limits<float>::max();
    const float inf = std::numeric_limits<float>::infinity();
    // Doubles from the largest float to the midpoint between it and 2^128
    // round down to it; from the midpoint on, to infinity.
    const double midpoint = 0x1.ffffffp127;
    const struct
    {
        double in;
        float out;
    } cases[] = {
        {0.0, 0.0f},
        {-0.0, -0.0f},
        {1.0 + 0x1p-24, 1.0f},               // a tie goes to the even mantissa
        {1.0 + 3 * 0x1p-24, 1.0f + 0x1p-22f},
        {1e-40, 1e-40f},                     // a float subnormal
        {1e-50, 0.0f},
        {-1e-50, -0.0f},
        {static_cast<double>(max), max},
        {std::nextafter(midpoint, 0.0), max},
        {-std::nextafter(midpoint, 0.0), -max},
        {midpoint, inf},
        {-midpoint, -inf},
        {1e300, inf},
        {-1e300, -inf},
        {std::numeric_limits<double>::infinity(), inf},
        {-std::numeric_limits<double>::infinity(), -inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        float got = 1.0f;
        Kiv::FloatSamples::doubleToFloat(&c.in, &got, 1);
        std::uint32_t gotBits, expectedBits;
        std::memcpy(&gotBits, &got, 4);
        std::memcpy(&expectedBits, &c.out, 4);
        EXPECT_EQ(gotBits, expectedBits);
    }
    const double nan = -std::numeric_limits<double>::quiet_NaN();
    float got = 0.0f;
    Kiv::FloatSamples::doubleToFloat(&nan, &got, 1);
    EXPECT_TRUE(std::isnan(got));
    EXPECT_TRUE(std::signbit(got));
}

} // namespace
