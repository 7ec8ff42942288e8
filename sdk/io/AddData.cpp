/*
 * Adds one buffer into another in place, line by line: the public overloads check the width and
 * pick an element type, and addLines reads each element from both buffers with memcpy, adds and
 * writes the sum back into dst.
 */
#include "AddData.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Checked.h"

namespace Kiv {
namespace {

template <typename T>
void addLines(const unsigned char* src, unsigned char* dst, long long lineBytes, long long lines)
{
    constexpr long long e = sizeof(T);
    const long long elements = lineBytes / e;
    // Each line holds lineBytes / e whole elements; with lineBytes 10 and e 4 that is 2, and its
    // last 2 bytes stay as they were. A line start too large for long long throws
    // std::runtime_error.
    for (long long i = 0; i < lines; ++i) {
        // A line starts at i * lineBytes, rounded down to a whole element.
        const long long start = Checked::mulOrThrow<long long>(i, lineBytes, "addData: size overflow") / e * e;
        for (long long k = 0; k < elements; ++k) {
            const long long at = start + k * e;
            T a;
            T b;
            std::memcpy(&a, src + at, e);
            std::memcpy(&b, dst + at, e);
            // Narrow integers are promoted to int before adding, so the cast wraps: 200 + 100 as
            // bytes stores 44.
            const T sum = static_cast<T>(a + b);
            std::memcpy(dst + at, &sum, e);
        }
    }
}

} // namespace

void addData(const void* src, void* dst, long long bitsPerComponent, long long lineBytes, long long lines,
             IoImageDataDevice::DataFormat format)
{
    if (bitsPerComponent > 32)
        throw std::logic_error("copyComponentToplane: unsupported bitdepth for conversion");
    const long long e = IoImageDataDevice::bytesPerComponent(bitsPerComponent);
    if (lines < 1 || lineBytes < e)
        return;
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // Widths of one and two bytes add as integers; every other width takes 32-bit elements, chosen
    // by format.
    if (e == 1)
        addLines<std::uint8_t>(s, d, lineBytes, lines);
    else if (e == 2)
        addLines<std::uint16_t>(s, d, lineBytes, lines);
    else if (format == IoImageDataDevice::FloatingPoint)
        addLines<float>(s, d, lineBytes, lines);
    else
        addLines<std::uint32_t>(s, d, lineBytes, lines);
}

void addData(const void* src, void* dst, long long bitsPerComponent, long long lineBytes, long long lines)
{
    // Passing FloatingPoint makes every 32-bit element add as a float.
    addData(src, dst, bitsPerComponent, lineBytes, lines, IoImageDataDevice::FloatingPoint);
}

} // namespace Kiv
