#include "ColorRows.h"

#include <cstring>

namespace Kiv {
namespace ColorRows {

namespace {

// One sample width and pixel step known at compile time: the copies below
// become plain loads and stores.
template <typename Sample, long long Step>
void reverseFixed(const unsigned char* s, unsigned char* d, long long pixels)
{
    constexpr std::size_t w = sizeof(Sample);
    for (long long p = 0; p < pixels; ++p) {
        const unsigned char* in = s + p * Step * static_cast<long long>(w);
        unsigned char* out = d + p * 3 * static_cast<long long>(w);
        Sample red, green, blue;
        std::memcpy(&red, in, w);
        std::memcpy(&green, in + w, w);
        std::memcpy(&blue, in + 2 * w, w);
        std::memcpy(out, &blue, w);
        std::memcpy(out + w, &green, w);
        std::memcpy(out + 2 * w, &red, w);
    }
}

template <typename Sample>
bool reverseOfWidth(const unsigned char* s, long long srcStep, unsigned char* d, long long pixels)
{
    if (srcStep == 3)
        reverseFixed<Sample, 3>(s, d, pixels);
    else if (srcStep == 4)
        reverseFixed<Sample, 4>(s, d, pixels);
    else
        return false;
    return true;
}

} // namespace

void reverseRgb(const void* src, long long srcStep, long long sampleBytes, void* dst, long long pixels)
{
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // RGB and RGBA pixels of 8-, 16- and 32-bit samples, the layouts files
    // hold; any other pixel step takes the loop below.
    if ((sampleBytes == 1 && reverseOfWidth<std::uint8_t>(s, srcStep, d, pixels)) ||
        (sampleBytes == 2 && reverseOfWidth<std::uint16_t>(s, srcStep, d, pixels)) ||
        (sampleBytes == 4 && reverseOfWidth<std::uint32_t>(s, srcStep, d, pixels)))
        return;
    const auto w = static_cast<std::size_t>(sampleBytes);
    for (long long p = 0; p < pixels; ++p) {
        const unsigned char* in = s + p * srcStep * sampleBytes;
        unsigned char* out = d + p * 3 * sampleBytes;
        std::memcpy(out, in + 2 * w, w);
        std::memcpy(out + w, in + w, w);
        std::memcpy(out + 2 * w, in, w);
    }
}

namespace {

template <typename Index>
void lookUp(Index index, long long p, const unsigned char* table, long long entries, int componentBytes,
            int component, unsigned char* out)
{
    const long long entryBytes = 3LL * componentBytes;
    if (component < 0) {
        unsigned char* o = out + p * entryBytes;
        if (static_cast<long long>(index) < entries)
            std::memcpy(o, table + static_cast<long long>(index) * entryBytes, static_cast<std::size_t>(entryBytes));
        else
            std::memset(o, 0, static_cast<std::size_t>(entryBytes));
        return;
    }
    unsigned char* o = out + p * componentBytes;
    if (static_cast<long long>(index) < entries)
        std::memcpy(o, table + static_cast<long long>(index) * entryBytes + component * componentBytes,
                    static_cast<std::size_t>(componentBytes));
    else
        std::memset(o, 0, static_cast<std::size_t>(componentBytes));
}

} // namespace

bool isPaletteDepth(int bits)
{
    return bits == 2 || bits == 4 || bits == 8 || bits == 16;
}

bool lookUpPalette(const void* indexes, int bits, long long pixels, long long step, const void* palette,
                   long long entries, int componentBytes, int component, void* dst)
{
    const auto* in = static_cast<const unsigned char*>(indexes);
    const auto* table = static_cast<const unsigned char*>(palette);
    auto* out = static_cast<unsigned char*>(dst);
    switch (bits) {
    case 2:
        for (long long p = 0; p < pixels; ++p) {
            const long long s = p * step;
            lookUp((in[s >> 2] >> (6 - 2 * (s & 3))) & 3, p, table, entries, componentBytes, component, out);
        }
        return true;
    case 4:
        for (long long p = 0; p < pixels; ++p) {
            const long long s = p * step;
            lookUp((in[s >> 1] >> (4 - 4 * (s & 1))) & 15, p, table, entries, componentBytes, component, out);
        }
        return true;
    case 8:
        for (long long p = 0; p < pixels; ++p)
            lookUp(in[p * step], p, table, entries, componentBytes, component, out);
        return true;
    case 16:
        for (long long p = 0; p < pixels; ++p) {
            std::uint16_t index;
            std::memcpy(&index, in + 2 * p * step, 2);
            lookUp(index, p, table, entries, componentBytes, component, out);
        }
        return true;
    default:
        return false;
    }
}

void rgbaToBgr(const std::uint32_t* raster, long long pixels, void* dst)
{
    auto* out = static_cast<unsigned char*>(dst);
    for (long long p = 0; p < pixels; ++p) {
        const std::uint32_t v = raster[p];
        out[3 * p] = static_cast<unsigned char>(v >> 16);
        out[3 * p + 1] = static_cast<unsigned char>(v >> 8);
        out[3 * p + 2] = static_cast<unsigned char>(v);
    }
}

void invertBytes(void* data, std::size_t bytes)
{
    auto* p = static_cast<unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>(~p[i]);
}

} // namespace ColorRows
} // namespace Kiv
