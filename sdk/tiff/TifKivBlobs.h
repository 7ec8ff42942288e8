#pragma once

// The named byte blocks that the maker's TIFF flavour stores in its private
// blob tags. All integers are unsigned 32-bit little-endian, offsets count
// from the blob's first byte, fields follow each other unaligned; a name is
// its length L in UTF-16 code units and L UTF-16LE units, of which the low
// byte of each unit is the name's 8-bit character.
//
//   named blocks:     n, then n entries: name, size, offset
//   blocks per frame: n, then n entries: name, k, then k items: frame, size, offset
//
// A size of 0 is an empty block. The first entry of a name counts, and
// within an entry the first item of a frame. The parsers trust nothing: a
// table cut short keeps the entries before the cut, an entry whose bytes lie
// outside the blob is dropped, and no count from the blob reserves memory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "io/DefaultInitAllocator.h"

namespace Kiv {
namespace TifKivBlobs {

using Named = std::map<std::string, ByteVector>;
using PerFrame = std::map<std::string, std::map<std::uint32_t, ByteVector>>;

Named parseNamed(const unsigned char* blob, std::size_t size);
PerFrame parsePerFrame(const unsigned char* blob, std::size_t size);

} // namespace TifKivBlobs
} // namespace Kiv
