#pragma once

// Whole Qv3 container files with metadata and frames, written out field by
// field from the pieces of Qv3ContainerBytes and LiteVariantBytes (never
// through the SDK's writers): a version 3 file whose lite-variant attributes
// describe the frames, an optional loop tree, a text info and one frame chunk
// per frame ("ImageDataSeq|n!", 8 zero bytes, then the plane raw or as one
// zlib stream).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/Qv3ContainerBytes.h"

namespace Qv3Bytes {

struct FrameFile
{
    std::uint32_t width = 5;
    std::uint32_t height = 4;
    std::uint32_t components = 1;
    std::uint32_t bits = 8;  // 8, 16 or 32 (32: float samples)
    bool zlib = false;
    // Outermost first: (loop type code, count); 1 time, 2 XY, 4 Z stack.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loops;
    std::string description = "test frames";
    // Frames whose chunk is left out of the file.
    std::vector<unsigned> missingFrames;
};

// Bytes per row: width x bytes per component x components, padded to 4.
std::uint32_t lineStride(const FrameFile& file);
std::uint32_t frameCount(const FrameFile& file);
// Sample (x, y, c) of frame n: a value that tells all four, little-endian in
// bits / 8 bytes (an integer value for 8 and 16 bits, a float for 32).
std::uint64_t sampleBits(const FrameFile& file, unsigned frame, unsigned x, unsigned y, unsigned c);
// The plane of frame n as stored: height rows of lineStride bytes, the
// padding zero.
ByteVector framePlane(const FrameFile& file, unsigned frame);
ByteVector containerFile(const FrameFile& file);

} // namespace Qv3Bytes
