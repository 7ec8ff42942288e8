/*
 * Tests the pixel copy helpers in Kiv::detail, which move one component of each pixel between a
 * plane of samples and a buffer of interleaved components, and from a plane into floats. Each call
 * takes the component index, the component count, the bits per sample, a source and its line
 * stride in bytes, a destination and its stride, then width and height. The tests cover the
 * bit-depth check and copies at strides and offsets that break sample alignment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "io/PixelCopy.h"

namespace {

using namespace Kiv::detail;

TEST(PixelCopy, moreThanThirtyTwoBitsFailEvenForAnEmptyArea)
{
    char buffer[4] = {};
    float f[1] = {};
    try {
        // Width and height are 0, yet 33 bits is rejected before any pixel is touched; the float
        // form is expected to report the same text as copyPlaneToComponent.
        copyPlaneToComponent(0, 1, 33, buffer, 4, buffer, 4, 0, 0);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "copyPlaneToComponent: unsupported bitdepth for conversion");
    }
    try {
        copyComponentToPlane(0, 1, 33, buffer, 4, buffer, 4, 0, 0);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "copyComponentToPlane: unsupported bitdepth for conversion");
    }
    try {
        copyPlaneToComponentFloat(0, 1, 33, buffer, 4, f, 4, 0, 0);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "copyPlaneToComponent: unsupported bitdepth for conversion");
    }
}

TEST(PixelCopy, spreadsAndGathersComponentsAtOddStrides)
{
    // Two lines of three 16-bit samples; the source lines are 7 bytes apart
    // and start one byte in, so no sample is 2-byte aligned.
    std::vector<unsigned char> src(1 + 2 * 7, 0);
    const std::uint16_t values[2][3] = {{0x0102, 0x0304, 0x0506}, {0x0708, 0x090A, 0x0B0C}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(src.data() + 1 + y * 7, values[y], 6);

    // Component 1 of 2 per pixel, destination lines 13 bytes apart.
    std::vector<unsigned char> packed(2 * 13, 0xEE);
    copyPlaneToComponent(1, 2, 16, src.data() + 1, 7, packed.data(), 13, 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            std::uint16_t v;
            std::memcpy(&v, packed.data() + y * 13 + (1 + 2 * x) * 2, 2);
            EXPECT_EQ(v, values[y][x]);
            std::memcpy(&v, packed.data() + y * 13 + (2 * x) * 2, 2);
            EXPECT_EQ(v, 0xEEEE) << "other component untouched";
        }

    std::vector<unsigned char> back(2 * 6);
    // Gathering component 1 back into a plane with 6-byte lines must reproduce the original
    // samples.
    copyComponentToPlane(1, 2, 16, packed.data(), 13, back.data(), 6, 3, 2);
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(back.data() + y * 6, values[y], 6), 0);

    std::vector<unsigned char> floats(1 + 2 * 13);
    // The float destination starts one byte into its buffer, so the floats are read back with
    // memcpy; every sample fits in 12 bits and is expected back unchanged as a float.
    copyPlaneToComponentFloat(0, 1, 12, src.data() + 1, 7, reinterpret_cast<float*>(floats.data() + 1), 13, 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            float f;
            std::memcpy(&f, floats.data() + 1 + y * 13 + x * 4, 4);
            EXPECT_EQ(f, float(values[y][x]));
        }
}

} // namespace
