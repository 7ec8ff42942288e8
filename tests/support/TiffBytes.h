#pragma once

// Classic little-endian TIFF bytes written out field by field, independently
// of libtiff's writer, for directories that no writer produces: absent or
// contradictory tags, offsets past the end, absurd sizes.
//
// Layout: "II", 42, the offset of the first directory (u32); then the image
// data blocks as added, each starting at the offset add() returned; then the
// directory: entry count (u16), 12-byte entries sorted by tag (tag u16, type
// u16, count u32, value or offset u32; values of up to 4 bytes sit in the
// entry, left-aligned), the next directory's offset (0); then the values
// longer than 4 bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace Qv3Test {

class TiffBytes
{
public:
    enum Type : std::uint16_t { Byte = 1, Ascii = 2, Short = 3, Long = 4, Double = 12 };

    // A data block; its offset in the file.
    std::uint32_t add(const std::string& bytes);
    // An entry with its raw value bytes (count values of the type).
    void entry(std::uint16_t tag, Type type, std::uint32_t count, const std::string& value);
    void shortEntry(std::uint16_t tag, std::uint16_t value);
    void longEntry(std::uint16_t tag, std::uint32_t value);
    void shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values);
    void longs(std::uint16_t tag, const std::vector<std::uint32_t>& values);
    // Removes every entry of the tag.
    void remove(std::uint16_t tag);

    std::string build() const;

    // A one-strip image: width, length, bits, samples, photometric and the
    // strip itself with its offset and byte count.
    static TiffBytes grey(std::uint32_t width, std::uint32_t length, std::uint16_t bits, const std::string& strip);
    // The same with `samples` samples a pixel, stored together (planar 1)
    // or in separate planes (planar 2), one strip a plane, every strip the
    // same bytes: for directories that claim more than their strips hold.
    static TiffBytes samples(std::uint32_t width, std::uint32_t length, std::uint16_t bits, std::uint16_t samples,
                             std::uint16_t planar, const std::string& strip);

private:
    struct Entry
    {
        std::uint16_t tag;
        Type type;
        std::uint32_t count;
        std::string value;
    };
    std::string m_data;
    std::vector<Entry> m_entries;
};

// A deflate-compressed 8-bit grey image of 32 x 32 pixels, in two strips
// of 16 rows or in four 16 x 16 tiles, each piece a zlib stream of more
// bytes than the piece holds: `kept` bytes of noise (no byte 0x77), then a
// run of 0x77 that reaches past the piece's end, which deflate codes as one
// literal and a match of distance 1. libtiff takes such a stream as the
// whole piece (files in the wild carry overlong last strips), but its
// decoder stops before the match that does not fit and writes nothing of
// the piece from there on.
struct OverlongDeflateTiff
{
    std::string bytes;
    // The frame as it decodes: per piece, the noise and one 0x77, then zeros
    // where nothing was decoded.
    std::string frame;
};
OverlongDeflateTiff overlongDeflateTiff(bool tiled);

// The first bytes of codec streams that state their size, written out
// field by field and padded with zeros to `size` bytes, for strips that
// claim a size of their choosing:
// - a JBIG bi-level image header (one bit plane, no options), bit-reversed
//   as libtiff stores JBIG streams in a file of the default fill order;
// - a lossless WebP picture: the RIFF header, the "VP8L" chunk header and
//   the picture header (signature 0x2f, then 14 bits of width - 1 and 14 of
//   height - 1, least significant first);
// - a LERC blob of version 3: "Lerc2 ", the version, a checksum (0), rows
//   and columns, all 32-bit little-endian.
std::string jbigHeader(std::uint32_t width, std::uint32_t rows, std::size_t size);
std::string webpHeader(std::uint32_t width, std::uint32_t rows, std::size_t size);
std::string lercHeader(std::uint32_t width, std::uint32_t rows, std::size_t size);

// A whole LERC blob of version 2 (no checksum) of rows x width 8-bit
// values, all `value`: the header (the version, rows, columns, valid
// pixels, micro-block size 8, the blob's size, data type 1 for unsigned
// bytes, then the largest error 0.5 and the smallest and largest value,
// as doubles) and an empty mask (every pixel valid). A blob whose smallest
// and largest value are equal ends there: the decoder fills the image
// with that value. rows x width must fit in 32 bits.
std::string lercConstantBlob(std::uint32_t width, std::uint32_t rows, unsigned char value);

std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);

// A classic little-endian file with the value of one entry of its first
// directory changed: an entry of one SHORT or LONG, whose value sits in the
// entry itself. Throws std::invalid_argument when the file is not such a
// file, when the directory has no entry of the tag, or when the entry holds
// something else or the value does not fit its type.
std::string withEntry(std::string file, std::uint16_t tag, std::uint32_t value);

} // namespace Qv3Test
