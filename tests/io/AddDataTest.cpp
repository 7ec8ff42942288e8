/*
 * Tests for Kiv::addData, which adds each element of a source buffer into a destination buffer in
 * place, line by line. The table test places every buffer one byte past the start of its
 * allocation and then compares the destination bytes. Two further tests cover what happens when no
 * data format is given, and that widths over 32 bits are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/AddData.h"
#include "support/Expect.h"

namespace {

using Kiv::IoImageDataDevice;
using Bytes = std::vector<unsigned char>;

// Copies the raw bytes of the values, so expected buffers are built in the host's own byte order.
// For example, a uint16 0xFFFF becomes the two bytes 0xFF 0xFF.
template <typename T>
Bytes bytesOf(const std::vector<T>& values)
{
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Sums land in dst element by element at the stored width, wrapping for
// integers; the data format decides only for 32-bit elements.
TEST(AddData, ElementsAddAtTheStoredWidth)
{
    struct Case
    {
        const char* name;
        long long bits;
        Bytes src;
        Bytes dst;
        long long lineBytes;
        long long lines;
        IoImageDataDevice::DataFormat format;
        Bytes expected;
    };
    const auto uint = IoImageDataDevice::UnsignedInteger;
    const auto real = IoImageDataDevice::FloatingPoint;
    // Worked cases: 200+100=300 wraps to 44 and 255+1 to 0 as bytes. 0xFFFF+2 wraps to 1 because
    // 12 bits are stored in 16. 0xFFFFFFFF+2 gives 1 because 24 significant bits still add as
    // 32-bit integers. A 3-byte line at 16 bits holds one whole word, so its third byte stays 4.
    // Zero lines, or a line shorter than one element, leave dst untouched.
    const Case cases[] = {
        {"bytes wrap", 8, {200, 1, 255}, {100, 2, 1}, 3, 1, uint, {44, 3, 0}},
        {"12 bits add as words", 12, bytesOf<std::uint16_t>({0xFFFF, 7}), bytesOf<std::uint16_t>({2, 8}), 4, 1, uint,
         bytesOf<std::uint16_t>({1, 15})},
        {"floats", 32, bytesOf<float>({1.5f, -1.0f}), bytesOf<float>({2.0f, 0.25f}), 8, 1, real,
         bytesOf<float>({3.5f, -0.75f})},
        {"24 significant bits add as integers", 24, bytesOf<std::uint32_t>({0xFFFFFFFFu, 5}),
         bytesOf<std::uint32_t>({2, 6}), 8, 1, uint, bytesOf<std::uint32_t>({1, 11})},
        {"odd byte at a line end is left alone", 16, {1, 0, 9}, {1, 0, 4}, 3, 1, uint, {2, 0, 4}},
        {"two lines", 8, {1, 2, 3, 4}, {10, 20, 30, 40}, 2, 2, uint, {11, 22, 33, 44}},
        {"no lines", 8, {1}, {5}, 1, 0, uint, {5}},
        {"line shorter than an element", 32, {1, 2, 3}, {4, 5, 6}, 3, 1, uint, {4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte of offset: neither buffer is aligned.
        Bytes src(c.src.size() + 1), dst(c.dst.size() + 1);
        std::copy(c.src.begin(), c.src.end(), src.begin() + 1);
        std::copy(c.dst.begin(), c.dst.end(), dst.begin() + 1);
        // Both pointers skip the padding byte, so only the copied case bytes are read and written.
        Kiv::addData(src.data() + 1, dst.data() + 1, c.bits, c.lineBytes, c.lines, c.format);
        EXPECT_EQ(Bytes(dst.begin() + 1, dst.end()), c.expected);
    }
}

// With no format argument, 32-bit elements add as floats (1.5+2.0=3.5), while 16-bit ones still
// wrap as integers (65535+1=0).
TEST(AddData, WithoutADataFormatThirtyTwoBitElementsAreFloats)
{
    Bytes dst = bytesOf<float>({2.0f});
    const Bytes src = bytesOf<float>({1.5f});
    Kiv::addData(src.data(), dst.data(), 32, 4, 1);
    EXPECT_EQ(dst, bytesOf<float>({3.5f}));
    Bytes words = bytesOf<std::uint16_t>({65535});
    // The temporary source vector lives until the end of the full expression, which is long enough
    // for the call.
    Kiv::addData(bytesOf<std::uint16_t>({1}).data(), words.data(), 16, 2, 1);
    EXPECT_EQ(words, bytesOf<std::uint16_t>({0}));
}

// Both widths throw the same message, even with zero lines and a float format, so the width is
// checked before any line is walked.
TEST(AddData, MoreThanThirtyTwoBitsAreRefused)
{
    Bytes a(8), b(8);
    EXPECT_THROW_MSG(Kiv::addData(a.data(), b.data(), 33, 8, 1), std::logic_error,
                     "copyComponentToplane: unsupported bitdepth for conversion");
    EXPECT_THROW_MSG(Kiv::addData(a.data(), b.data(), 64, 8, 0, IoImageDataDevice::FloatingPoint), std::logic_error,
                     "copyComponentToplane: unsupported bitdepth for conversion");
}

} // namespace
