#pragma once

// How the metadata harness cuts its input into the four metadata blocks of
// a file (attributes, experiment, picture metadata, text info), shared with
// the seed maker that writes inputs in the same framing:
//
//   byte 0        the form: even for lite variants, odd for XML text
//   then 4 times  u16 length L (little-endian), then L bytes
//
// A length beyond what is left takes the rest; blocks past the end are
// empty.

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/DefaultInitAllocator.h"

namespace Fuzz {

struct MetadataBlocks {
    bool xml = false;
    std::array<Kiv::ByteVector, 4> blocks;
};

inline MetadataBlocks cutMetadataBlocks(const std::uint8_t* data, std::size_t size)
{
    MetadataBlocks out;
    if (size == 0)
        return out;
    out.xml = (data[0] & 1) != 0;
    std::size_t pos = 1;
    for (Kiv::ByteVector& block : out.blocks) {
        if (size - pos < 2)
            break;
        const std::size_t stated = data[pos] | (static_cast<std::size_t>(data[pos + 1]) << 8);
        pos += 2;
        const std::size_t length = stated < size - pos ? stated : size - pos;
        block.assign(data + pos, data + pos + length);
        pos += length;
    }
    return out;
}

inline void appendMetadataBlock(Kiv::ByteVector& input, const void* block, std::size_t length)
{
    input.push_back(static_cast<char>(length & 0xFF));
    input.push_back(static_cast<char>((length >> 8) & 0xFF));
    const auto* p = static_cast<const char*>(block);
    input.insert(input.end(), p, p + length);
}

} // namespace Fuzz
