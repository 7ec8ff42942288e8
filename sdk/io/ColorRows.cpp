#include "ColorRows.h"

#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KIV_COLOR_ROWS_SSSE3 1
#endif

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

#ifdef KIV_COLOR_ROWS_SSSE3
// A byte shuffle reorders the samples of the whole pixels in 16 bytes at
// once: pixels of inBytes bytes become pixels of outBytes bytes, perStep
// pixels a shuffle filling 12 bytes, mask giving for each output byte the
// input byte it takes (0x80: none). Four shuffles fill three 16-byte
// stores; the loads are 16 bytes wide, and both loops stop while a load or
// store still fits in its row, so neither row is read or written beyond
// its end. Returns the pixels done.
__attribute__((target("ssse3"))) inline __m128i shuffle16(const unsigned char* at, __m128i mask)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), mask);
}

__attribute__((target("ssse3"))) long long shuffleRow(const unsigned char* s, long long inBytes, unsigned char* d,
                                                      long long outBytes, long long pixels, long long perStep,
                                                      const unsigned char (&mask)[16])
{
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
    const long long step = perStep * inBytes;
    const long long need = (16 + outBytes - 1) / outBytes;  // pixels a 16-byte load or store spans; out <= in
    long long p = 0;
    for (; p + 3 * perStep + need <= pixels; p += 4 * perStep) {
        const unsigned char* in = s + p * inBytes;
        const __m128i v0 = shuffle16(in, m), v1 = shuffle16(in + step, m);
        const __m128i v2 = shuffle16(in + 2 * step, m), v3 = shuffle16(in + 3 * step, m);
        auto* out = reinterpret_cast<__m128i*>(d + p * outBytes);
        _mm_storeu_si128(out, _mm_or_si128(v0, _mm_slli_si128(v1, 12)));
        _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(v1, 4), _mm_slli_si128(v2, 8)));
        _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(v2, 8), _mm_slli_si128(v3, 4)));
    }
    // The rest one shuffle at a time, each store's last 4 bytes overwritten
    // by the next.
    for (; p + need <= pixels; p += perStep)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + p * outBytes), shuffle16(s + p * inBytes, m));
    return p;
}

bool hasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3") != 0;
    return has;
}

// Output sample k of a pixel is input sample 2 - k; four 8-bit or two
// 16-bit pixels a step.
long long reverseShuffled(const unsigned char* s, long long srcStep, long long sampleBytes, unsigned char* d,
                          long long pixels)
{
    static const unsigned char rgb8[16] = {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 0x80, 0x80, 0x80, 0x80};
    static const unsigned char rgba8[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 0x80, 0x80, 0x80, 0x80};
    static const unsigned char rgb16[16] = {4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 0x80, 0x80, 0x80, 0x80};
    static const unsigned char rgba16[16] = {4, 5, 2, 3, 0, 1, 12, 13, 10, 11, 8, 9, 0x80, 0x80, 0x80, 0x80};
    if (!hasSsse3() || (sampleBytes != 1 && sampleBytes != 2))
        return 0;
    const long long in = srcStep * sampleBytes;
    const long long out = 3 * sampleBytes;
    const long long perStep = sampleBytes == 1 ? 4 : 2;
    if (srcStep == 3)
        return shuffleRow(s, in, d, out, pixels, perStep, sampleBytes == 1 ? rgb8 : rgb16);
    return shuffleRow(s, in, d, out, pixels, perStep, sampleBytes == 1 ? rgba8 : rgba16);
}
#else
long long reverseShuffled(const unsigned char*, long long, long long, unsigned char*, long long)
{
    return 0;
}
#endif

template <typename Sample>
bool reverseOfWidth(const unsigned char* s, long long srcStep, unsigned char* d, long long pixels)
{
    if (srcStep != 3 && srcStep != 4)
        return false;
    const long long w = static_cast<long long>(sizeof(Sample));
    const long long done = reverseShuffled(s, srcStep, w, d, pixels);
    s += done * srcStep * w;
    d += done * 3 * w;
    if (srcStep == 3)
        reverseFixed<Sample, 3>(s, d, pixels - done);
    else
        reverseFixed<Sample, 4>(s, d, pixels - done);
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
