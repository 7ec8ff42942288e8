#pragma once

#include <cstddef>
#include <cstdint>

// Row conversions of colour images into the in-memory colour order, which
// stores the components of a pixel blue first: blue, green, red.

namespace Kiv {
namespace ColorRows {

// Pixel p of dst (3 samples of sampleBytes bytes) receives samples 2, 1 and 0
// of source pixel p, whose samples start srcStep samples apart: red, green,
// blue samples become blue, green, red; samples beyond the third (alpha,
// extra samples) are skipped.
void reverseRgb(const void* src, long long srcStep, long long sampleBytes, void* dst, long long pixels);

// The index depths lookUpPalette converts: 2, 4, 8 and 16.
bool isPaletteDepth(int bits);

// Colour-map lookup of one row of indexes. An index of `bits` bits (2 and 4
// packed most significant bit first, 8, or 16 in native order) selects an
// entry of `palette`: `entries` entries of 3 components of componentBytes (1
// or 2) bytes each, in the order blue, green, red. The index of pixel p is
// sample p * step of the row: a pixel of `step` samples holds its index
// first and extra samples (alpha) after it, which are skipped.
// component < 0: dst gets the whole entry per pixel; otherwise only that
// component of it. An index beyond the table gives zeros. Depths other than
// 2, 4, 8 and 16 write nothing and return false.
bool lookUpPalette(const void* indexes, int bits, long long pixels, long long step, const void* palette,
                   long long entries, int componentBytes, int component, void* dst);

// RGBA raster pixels (32-bit values with red in the lowest byte, then green,
// blue, alpha) to 3 bytes blue, green, red; alpha is dropped.
void rgbaToBgr(const std::uint32_t* raster, long long pixels, void* dst);

// Bitwise not of every byte: turns min-is-white samples into min-is-black.
void invertBytes(void* data, std::size_t bytes);

} // namespace ColorRows
} // namespace Kiv
