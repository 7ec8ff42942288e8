#pragma once

// Sample copiers between one plane's lines and the interleaved components of
// a packed buffer, and the nearest-sample line and single-pixel copiers.
// Shared by the packed, planar, float, downsampled and gathered-pixel
// operations of IoImageDataDevice.
//
// The plane and component copiers take (component, step, bits, source,
// source stride, destination, destination stride, width, height); strides
// are in bytes. In every copier the element width is the copy sample width
// of `bits`: 1, 2 or 4 bytes for up to 8, 16, 32 bits. More than 32 bits
// throws std::logic_error before anything is copied, even for an empty area;
// a width or height of 0 or less copies nothing. Elements are moved with
// memcpy, so neither buffer nor stride needs any alignment.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kiv {
namespace detail {

// Element (component + x * step) of destination line y receives element x of
// source line y.
void copyPlaneToComponent(long long component, long long step, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long width, long long height);

// The mirror: element x of destination line y receives element
// (component + x * step) of source line y.
void copyComponentToPlane(long long component, long long step, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long width, long long height);

// As copyPlaneToComponent, converting each unsigned sample to float by value
// (4095 becomes 4095.0f: no scaling by bit depth).
void copyPlaneToComponentFloat(long long component, long long step, long long bits, const void* src,
                               long long srcStride, float* dst, long long dstStride, long long width, long long height);

// Nearest-sample copy of one line: pixel i of the destination line receives
// the `components` samples of source pixel (columns[i] - firstColumn) of the
// source line. The sample width is the copy sample width of `bits`; 16-bit
// samples are ANDed with mask unless it is 0 (a plane read raw from memory
// may carry stray bits above the significant ones). More than 32 bits throws
// std::logic_error. The caller guarantees every column lies in the line.
void quickScaleLine(void* dstLine, const void* srcLine, const std::vector<long long>& columns, long long firstColumn,
                    long long components, long long bits, unsigned short mask);

// Copies the `components` samples of one pixel; more than 32 bits throws
// std::logic_error.
void copyPixel(void* dst, const void* src, long long components, long long bits);

// Copies floor(bytes / 2) 16-bit samples from src to dst, each ANDed with
// mask (a trailing odd byte is not copied). Samples are loaded and stored
// with memcpy, so neither pointer needs alignment; src may equal dst, which
// masks in place.
void copyMasked16(const void* src, void* dst, std::size_t bytes, std::uint16_t mask);

} // namespace detail
} // namespace Kiv
