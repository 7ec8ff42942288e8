#pragma once

// Whole Qv3 container files with metadata and frames, laid out by hand: the
// metadata chunks as lite-variant bytes (version 3, written item by item) or
// as XML variant text (version 2), the frame chunks as an 8-byte prefix and
// the plane or a zlib stream made by zlib itself, and the chunk map, through
// the field-by-field builders of Qv3ContainerBytes and LiteVariantBytes.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/Qv3ContainerBytes.h"

namespace Kiv {
class Qv3FileDevice;
}

namespace Qv3Files {

using Kiv::ByteVector;

// One experiment loop of the legacy loop tree: type code (1 time, 4 Z stack
// and the like) and count.
struct Loop
{
    unsigned type;
    unsigned count;
};

struct FrameFile
{
    int version = 3;          // 3: lite-variant metadata chunks, 2: XML text chunks
    std::string versionText;  // the signature's version field; empty: "Ver<version>.0"
    long long width = 5;
    long long height = 3;
    long long bitsUsed = 8;
    long long bitsStored = 8;
    long long components = 1;
    bool zlib = false;        // frames as zlib streams ("lossless")
    bool lossy = false;       // raw frames, attributes naming "lossy" compression
    int zlibLevel = 6;
    std::vector<Loop> loops;  // outermost first, each nested in the one before
    long long attributeFrames = -1;  // "uiSequenceCount"; -1: the product of the loop counts
    // Picture planes of the picture metadata, each with components / planes
    // components; 0 writes no picture metadata chunk.
    int pictureChannels = 0;
    std::string description;  // text info item 5; empty: no text info chunk
    bool withFrames = true;   // one frame chunk per frame
    // Chunks laid out as the SDK's writer lays them out (the padding in the
    // name area), which frames are written into in place; otherwise a name
    // area of the name and 20 zero bytes, the padding after the data.
    bool writerLayout = false;
    // Bytes after each frame's plane or stream in its chunk's data (a
    // pattern): a chunk longer than its frame, as other writers make them.
    std::size_t frameTail = 0;
    std::vector<std::pair<std::string, ByteVector>> extraChunks;
};

long long lineStride(const FrameFile& f);
std::size_t planeSize(const FrameFile& f);
long long frameCount(const FrameFile& f);
// The stored plane of frame seq: a pattern that differs per frame.
ByteVector framePlane(const FrameFile& f, unsigned seq);

// The metadata chunks' contents.
ByteVector attributesChunk(const FrameFile& f);
ByteVector experimentChunk(const FrameFile& f);  // empty without loops
ByteVector pictureChunk(const FrameFile& f);     // empty without picture channels
ByteVector textInfoChunk(const FrameFile& f);    // empty without a description

// The whole file: signature, metadata chunks, frame chunks, extra chunks,
// chunk map.
ByteVector build(const FrameFile& f);

// The frame's plane as a reader gets it through the SDK; empty when the
// frame has no chunk or its read fails.
ByteVector readFrame(Kiv::Qv3FileDevice& device, unsigned seq, const FrameFile& f);

// Little-endian floats and doubles, for the cache chunks.
ByteVector floats(const std::vector<float>& values);
ByteVector doubles(const std::vector<double>& values);

} // namespace Qv3Files
