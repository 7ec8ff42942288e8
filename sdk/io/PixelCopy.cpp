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
    if (width <= 0 || height <= 0)
        return;
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    const bool wholeLine = std::is_same<S, D>::value && component == 0 && step == 1;
    for (long long y = 0; y < height; ++y) {
        const unsigned char* sl = s + y * srcStride;
        unsigned char* dl = d + y * dstStride;
        if (wholeLine) {
            std::memcpy(dl, sl, static_cast<std::size_t>(width) * sizeof(S));
            continue;
        }
        for (long long x = 0; x < width; ++x) {
            const long long spread = component + x * step;
            const long long si = toComponent ? x : spread;
            const long long di = toComponent ? spread : x;
            S v;
            std::memcpy(&v, sl + si * static_cast<long long>(sizeof(S)), sizeof(S));
            const D out = convert(v);
            std::memcpy(dl + di * static_cast<long long>(sizeof(D)), &out, sizeof(D));
        }
    }
}

template <typename S>
S same(S v)
{
    return v;
}

template <typename S>
float toFloat(S v)
{
    return static_cast<float>(v);
}

void copyBySampleWidth(const char* what, long long component, long long step, long long bits, bool toComponent,
                       const void* src, long long srcStride, void* dst, long long dstStride, long long width,
                       long long height)
{
    if (bits <= 8)
        copyLines<std::uint8_t, std::uint8_t>(component, step, toComponent, src, srcStride, dst, dstStride, width,
                                              height, same<std::uint8_t>);
    else if (bits <= 16)
        copyLines<std::uint16_t, std::uint16_t>(component, step, toComponent, src, srcStride, dst, dstStride, width,
                                                height, same<std::uint16_t>);
    else if (bits <= 32)
        copyLines<std::uint32_t, std::uint32_t>(component, step, toComponent, src, srcStride, dst, dstStride, width,
                                                height, same<std::uint32_t>);
    else
        throw std::logic_error(what);
}

} // namespace

void copyPlaneToComponent(long long component, long long step, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long width, long long height)
{
    copyBySampleWidth("copyPlaneToComponent: unsupported bitdepth for conversion", component, step, bits, true, src,
                      srcStride, dst, dstStride, width, height);
}

void copyComponentToPlane(long long component, long long step, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long width, long long height)
{
    copyBySampleWidth("copyComponentToPlane: unsupported bitdepth for conversion", component, step, bits, false, src,
                      srcStride, dst, dstStride, width, height);
}

void copyPlaneToComponentFloat(long long component, long long step, long long bits, const void* src,
                               long long srcStride, float* dst, long long dstStride, long long width, long long height)
{
    if (bits <= 8)
        copyLines<std::uint8_t, float>(component, step, true, src, srcStride, dst, dstStride, width, height,
                                       toFloat<std::uint8_t>);
    else if (bits <= 16)
        copyLines<std::uint16_t, float>(component, step, true, src, srcStride, dst, dstStride, width, height,
                                        toFloat<std::uint16_t>);
    else if (bits <= 32)
        copyLines<std::uint32_t, float>(component, step, true, src, srcStride, dst, dstStride, width, height,
                                        toFloat<std::uint32_t>);
    else
        throw std::logic_error("copyPlaneToComponent: unsupported bitdepth for conversion");
}

} // namespace detail
} // namespace Kiv
