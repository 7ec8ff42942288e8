#pragma once

// Conversions of floating-point samples of other widths into the 32-bit
// floats of the in-memory layout. Samples are loaded with memcpy, so
// neither buffer needs any alignment; each reads exactly count samples.

namespace Kiv {
namespace FloatSamples {

// IEEE half-precision samples (native byte order) to floats: exact for
// every value, subnormals, infinities and NaN included (a NaN keeps its
// sign and payload).
void halfToFloat(const void* src, void* dst, long long count);

// IEEE double-precision samples (native byte order) to floats, rounded to
// nearest as the IEEE conversion does; a value beyond the float range
// becomes the infinity of its sign (or the largest float, when it lies
// within half a float step of it), and a NaN stays a NaN.
void doubleToFloat(const void* src, void* dst, long long count);

// The same conversions for pixels of `step` samples (at least 3: red,
// green, blue, then extra samples such as alpha), written as 3 floats a
// pixel in the order blue, green, red; extra samples are dropped.
void halfToFloatBgr(const void* src, long long step, void* dst, long long pixels);
void doubleToFloatBgr(const void* src, long long step, void* dst, long long pixels);

} // namespace FloatSamples
} // namespace Kiv
