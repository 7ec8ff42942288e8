/*
 * Copies pixel samples between separate planes and interleaved buffers, subsamples lines by column
 * lists, and masks 16-bit samples. Each public copy first maps the bit depth to an unsigned sample
 * type of 8, 16 or 32 bits through bySampleWidth, which rejects deeper samples with logic_error.
 * It then runs generic code for that type. copyLines carries the plane/component walk for every
 * copy variant and takes a conversion functor, so one loop serves both plain copies and the float
 * conversion. Strides are in bytes while element positions are in samples, and every access goes
 * through memcpy, so buffers need no particular alignment.
 */
#include "PixelCopy.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Kiv {
namespace detail {
namespace {

// Walks height lines of width elements: source element x of a line and the
// destination element at (component + x * step), or the other way round.
// Offsets are in elements of type S (source) and D (destination).
template <typename S, typename D, typename Convert>
void copyLines(long long component, long long step, bool toComponent, const void* src, long long srcStride, void* dst,
               long long dstStride, long long width, long long height, Convert convert)
{
    // Zero or negative extents copy nothing.
    if (width <= 0 || height <= 0)
        return;
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // When the types match and the spread is the identity, each line is contiguous on both sides
    // and moves in one memcpy.
    const bool wholeLine = std::is_same<S, D>::value && component == 0 && step == 1;
    for (long long y = 0; y < height; ++y) {
        // Strides are byte distances between line starts, so padded lines are handled.
        const unsigned char* sl = s + y * srcStride;
        unsigned char* dl = d + y * dstStride;
        if (wholeLine) {
            std::memcpy(dl, sl, static_cast<std::size_t>(width) * sizeof(S));
            continue;
        }
        for (long long x = 0; x < width; ++x) {
            // For component 1 and step 3 (the second of three interleaved samples), plane element
            // x=2 maps to interleaved element 7. toComponent decides which side uses this spread
            // index.
            const long long spread = component + x * step;
            const long long si = toComponent ? x : spread;
            const long long di = toComponent ? spread : x;
            S v;
            // memcpy rather than a typed load, because lines at arbitrary byte offsets may be
            // misaligned.
            std::memcpy(&v, sl + si * static_cast<long long>(sizeof(S)), sizeof(S));
            const D out = convert(v);
            std::memcpy(dl + di * static_cast<long long>(sizeof(D)), &out, sizeof(D));
        }
    }
}

// Calls f with a value of the copy sample type of `bits` (uint8_t, uint16_t
// or uint32_t for up to 8, 16, 32 bits); more bits throw std::logic_error(what).
template <typename F>
void bySampleWidth(long long bits, const char* what, F f)
{
    // For example, 12 bits uses uint16_t and 1 bit uses uint8_t; zero or negative depths also fall
    // into uint8_t.
    if (bits <= 8)
        f(std::uint8_t{});
    else if (bits <= 16)
        f(std::uint16_t{});
    else if (bits <= 32)
        f(std::uint32_t{});
    else
        throw std::logic_error(what);
}

// Copies samples unchanged, between plane lines and interleaved components
// in the direction toComponent gives.
void copyUnchanged(const char* what, long long component, long long step, long long bits, bool toComponent,
                   const void* src, long long srcStride, void* dst, long long dstStride, long long width,
                   long long height)
{
    bySampleWidth(bits, what, [&](auto sample) {
        using S = decltype(sample);
        // Identity conversion; with component 0 and step 1 this reduces to one memcpy per line.
        copyLines<S, S>(component, step, toComponent, src, srcStride, dst, dstStride, width, height,
                        [](S v) { return v; });
    });
}

} // namespace

void copyPlaneToComponent(long long component, long long step, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long width, long long height)
{
    copyUnchanged("copyPlaneToComponent: unsupported bitdepth for conversion", component, step, bits, true, src,
                  srcStride, dst, dstStride, width, height);
}

void copyComponentToPlane(long long component, long long step, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long width, long long height)
{
    copyUnchanged("copyComponentToPlane: unsupported bitdepth for conversion", component, step, bits, false, src,
                  srcStride, dst, dstStride, width, height);
}

void copyPlaneToComponentFloat(long long component, long long step, long long bits, const void* src,
                               long long srcStride, float* dst, long long dstStride, long long width, long long height)
{
    bySampleWidth(bits, "copyPlaneToComponent: unsupported bitdepth for conversion", [&](auto sample) {
        using S = decltype(sample);
        // Integers convert to float exactly only up to 24 bits, so larger 32-bit samples round to
        // the nearest float.
        copyLines<S, float>(component, step, true, src, srcStride, dst, dstStride, width, height,
                            [](S v) { return static_cast<float>(v); });
    });
}

void quickScaleLine(void* dstLine, const void* srcLine, const std::vector<long long>& columns, long long firstColumn,
                    long long components, long long bits, unsigned short mask)
{
    bySampleWidth(bits, "quickScaleLine: unsupported bitdepth for conversion", [&](auto sample) {
        using S = decltype(sample);
        // Non-positive components copy nothing, though the bit depth has still been checked.
        if (components <= 0)
            return;
        const auto* s = static_cast<const unsigned char*>(srcLine);
        auto* d = static_cast<unsigned char*>(dstLine);
        const long long pixel = components * static_cast<long long>(sizeof(S));
        // The mask applies only to 16-bit samples, and a zero mask means the pixels are copied as
        // they are.
        const bool masked = sizeof(S) == 2 && mask != 0;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // columns holds absolute source columns and srcLine starts at firstColumn. With
            // firstColumn 4, columns {4, 6, 8} and three 16-bit components, a pixel is 6 bytes and
            // destination pixel 1 comes from byte 12 of the source line.
            const unsigned char* from = s + (columns[i] - firstColumn) * pixel;
            unsigned char* to = d + static_cast<long long>(i) * pixel;
            if (!masked) {
                std::memcpy(to, from, static_cast<std::size_t>(pixel));
                continue;
            }
            for (long long k = 0; k < components; ++k) {
                S v;
                std::memcpy(&v, from + k * static_cast<long long>(sizeof(S)), sizeof(S));
                v = static_cast<S>(v & mask);
                std::memcpy(to + k * static_cast<long long>(sizeof(S)), &v, sizeof(S));
            }
        }
    });
}

void copyPixel(void* dst, const void* src, long long components, long long bits)
{
    bySampleWidth(bits, "copyPixel: unsupported bitdepth for conversion", [&](auto sample) {
        // Copies components samples of the chosen width; for example, 3 components at 12 bits move
        // 6 bytes.
        if (components > 0)
            std::memcpy(dst, src, static_cast<std::size_t>(components) * sizeof(sample));
    });
}

void copyMasked16(const void* src, void* dst, std::size_t bytes, std::uint16_t mask)
{
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // Four samples at a time: the mask repeated in every 16-bit lane of a
    // 64-bit word gives the same result whatever the byte order.
    const std::uint64_t wide = 0x0001000100010001ull * mask;
    std::size_t i = 0;
    // Thirty-two bytes a step as four independent words, which the compiler
    // turns into vector operations.
    for (; i + 32 <= bytes; i += 32) {
        std::uint64_t v[4];
        std::memcpy(v, s + i, sizeof v);
        for (std::uint64_t& w : v)
            w &= wide;
        std::memcpy(d + i, v, sizeof v);
    }
    // Whole 64-bit words left after the 32-byte steps go next, then single samples. For example,
    // 42 bytes go as one 32-byte step, one word and one sample.
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s + i, 8);
        v &= wide;
        std::memcpy(d + i, &v, 8);
    }
    for (; i + 2 <= bytes; i += 2) {
        std::uint16_t v;
        std::memcpy(&v, s + i, 2);
        v = static_cast<std::uint16_t>(v & mask);
        std::memcpy(d + i, &v, 2);
    }
}

} // namespace detail
} // namespace Kiv
