/*
 * Reads the two table layouts of the private blob tags into maps, using one bounds-checked cursor
 * per blob. The cursor walks forward through the table header with u32 and name. block fetches a
 * block's bytes by its absolute offset and leaves the position alone, so header and blocks never
 * share a position. Both parsers loop over the table's count and stop at the first header field
 * that no longer fits. Entries already taken stay in the result.
 */
#include "tiff/TifKivBlobs.h"

#include "io/Checked.h"

namespace Kiv {
namespace TifKivBlobs {
namespace {

// The position only moves forward through the tables. Blocks are addressed by offset and never
// move it.
class Cursor
{
public:
    Cursor(const unsigned char* blob, std::size_t size) : m_blob(blob), m_size(size) {}

    bool u32(std::uint32_t& v)
    {
        // When fewer than four bytes remain, this returns false before the position moves.
        if (!Checked::rangeInside(m_pos, 4, m_size))
            return false;
        const unsigned char* p = m_blob + m_pos;
        // Little-endian: bytes 01 02 00 00 give 0x0201, which is 513.
        v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        m_pos += 4;
        return true;
    }

    bool name(std::string& out)
    {
        std::uint32_t units = 0;
        if (!u32(units))
            return false;
        // The doubling is done in 64 bits, so a unit count near 2^32 cannot wrap before the range
        // check. For example, 3 units need 6 bytes.
        const std::uint64_t bytes = std::uint64_t(units) * 2;
        if (!Checked::rangeInside(m_pos, bytes, m_size))
            return false;
        out.clear();
        // Keeps every second byte, the low byte of each unit, so the bytes 'A' 0 'B' 0 become
        // "AB".
        for (std::uint64_t i = 0; i < bytes; i += 2)
            out += static_cast<char>(m_blob[m_pos + i]);
        m_pos += bytes;
        return true;
    }

    // The bytes of a block; false when they lie outside the blob.
    bool block(std::uint32_t size, std::uint32_t offset, ByteVector& out) const
    {
        // A size of 0 yields an empty block whatever the offset, even one outside the blob.
        if (size == 0) {
            out.clear();
            return true;
        }
        if (!Checked::rangeInside(offset, size, m_size))
            return false;
        out.assign(m_blob + offset, m_blob + offset + size);
        return true;
    }

private:
    const unsigned char* m_blob;
    std::size_t m_size;
    std::uint64_t m_pos = 0;
};

} // namespace

Named parseNamed(const unsigned char* blob, std::size_t size)
{
    Named out;
    Cursor c(blob, size);
    std::uint32_t n = 0;
    if (!c.u32(n))
        return out;
    // Nothing is reserved from n: a huge n only loops until the cursor runs out of bytes.
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string name;
        std::uint32_t blockSize = 0, offset = 0;
        // A header cut short ends the table. An entry whose block lies outside the blob is only
        // skipped, because its header was read whole.
        if (!c.name(name) || !c.u32(blockSize) || !c.u32(offset))
            break;
        ByteVector bytes;
        // A repeated name is not copied, and the first entry of that name keeps its block.
        if (out.count(name) == 0 && c.block(blockSize, offset, bytes))
            out.emplace(std::move(name), std::move(bytes));
    }
    return out;
}

PerFrame parsePerFrame(const unsigned char* blob, std::size_t size)
{
    PerFrame out;
    Cursor c(blob, size);
    std::uint32_t n = 0;
    if (!c.u32(n))
        return out;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string name;
        std::uint32_t items = 0;
        // An entry head cut short returns the entries kept so far, the same as a break.
        if (!c.name(name) || !c.u32(items))
            return out;
        // A repeated name is read past but not kept.
        const bool first = out.count(name) == 0;
        // Items of a repeated name are still read so that the cursor reaches the next entry.
        std::map<std::uint32_t, ByteVector> frames;
        bool cut = false;
        for (std::uint32_t j = 0; j < items; ++j) {
            std::uint32_t frame = 0, blockSize = 0, offset = 0;
            // An item cut short ends the whole table. The frames of this entry read before the cut
            // are still kept when its name is the first of its kind.
            if (!c.u32(frame) || !c.u32(blockSize) || !c.u32(offset)) {
                cut = true;
                break;
            }
            ByteVector bytes;
            if (frames.count(frame) == 0 && c.block(blockSize, offset, bytes))
                frames.emplace(frame, std::move(bytes));
        }
        if (first)
            out.emplace(std::move(name), std::move(frames));
        if (cut)
            break;
    }
    return out;
}

} // namespace TifKivBlobs
} // namespace Kiv
