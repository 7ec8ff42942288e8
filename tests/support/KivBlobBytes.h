#pragma once

// Blobs of the maker's TIFF flavour written out field by field (u32
// little-endian counts, sizes and offsets from the blob's start; names as a
// u32 count of UTF-16 units and UTF-16LE units):
//   named blocks:     n, then n entries: name, size, offset
//   blocks per frame: n, then n entries: name, k, then k items: frame, size, offset
// The block bytes follow the tables in entry order.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Qv3Test {

std::string kivNamedBlob(const std::vector<std::pair<std::string, std::string>>& entries);
std::string kivFrameBlob(
    const std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, std::string>>>>& entries);

// The private data tag of a file whose experiment is one loop of `frames`
// points (tag number and blob), which makes a file of the flavour present
// each of its first `frames` directories as a frame.
std::pair<std::uint16_t, std::string> kivExperimentTag(std::uint32_t frames);

} // namespace Qv3Test
