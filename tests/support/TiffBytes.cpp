/*
 * Builds classic little-endian TIFF files byte by byte for tests. TiffBytes collects data blocks
 * and directory entries and lays them out in build() as an 8-byte header, the data, one directory
 * and the out-of-line values. grey and samples give small uncompressed images, and withEntry
 * patches one entry of an existing file. overlongDeflateTiff makes a deflate image whose
 * compressed pieces decode past their size, together with the frame expected from it. The header
 * helpers give JBIG, WebP and LERC stream prefixes padded to a chosen size.
 */
#include "support/TiffBytes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <zlib.h>

namespace Qv3Test {

std::string le16(std::uint16_t v)
{
    // The low byte goes first, so le32(0x12345678) gives the bytes 78 56 34 12.
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string le32(std::uint32_t v)
{
    return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}

std::string withEntry(std::string file, std::uint16_t tag, std::uint32_t value)
{
    // The first directory's offset is the u32 at byte 4; there an entry
    // count (u16) and 12-byte entries of tag (u16), type (u16), count (u32)
    // and value, a SHORT in the first two bytes.
    const std::string name = "withEntry: tag " + std::to_string(tag) + ": ";
    if (file.size() < 8 || file.compare(0, 4, std::string("II*\0", 4)) != 0)
        throw std::invalid_argument(name + "not a classic little-endian TIFF");
    const auto u16 = [&](std::size_t at) {
        if (at + 2 > file.size())
            throw std::invalid_argument(name + "the first directory runs past the end of the file");
        return static_cast<std::uint16_t>(static_cast<unsigned char>(file[at]) |
                                          static_cast<unsigned char>(file[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
    const std::uint32_t directory = u32(4);
    bool found = false;
    // Every entry with the tag is rewritten, not only the first. A directory offset or entry count
    // that points past the end throws from u16.
    for (std::uint16_t i = 0, n = u16(directory); i < n; ++i) {
        const std::size_t entry = directory + 2 + 12u * i;
        if (u16(entry) != tag)
            continue;
        const std::uint16_t type = u16(entry + 2);
        if ((type != TiffBytes::Short && type != TiffBytes::Long) || u32(entry + 4) != 1)
            throw std::invalid_argument(name + "the entry holds no single SHORT or LONG");
        // For example, value 70000 for a SHORT entry throws. A SHORT overwrites only the first two
        // value bytes and keeps the other two.
        if (type == TiffBytes::Short && value > 0xFFFF)
            throw std::invalid_argument(name + std::to_string(value) + " does not fit a SHORT");
        file.replace(entry + 8, type == TiffBytes::Short ? 2 : 4,
                     type == TiffBytes::Short ? le16(static_cast<std::uint16_t>(value)) : le32(value));
        found = true;
    }
    if (!found)
        throw std::invalid_argument(name + "the first directory has no entry of the tag");
    return file;
}

std::uint32_t TiffBytes::add(const std::string& bytes)
{
    // Data follows the 8-byte header, so the first block sits at 8. Padding to an even length
    // keeps every later block on an even offset: adding 3 bytes to empty data returns 8, and the
    // next block starts at 12.
    const auto offset = static_cast<std::uint32_t>(8 + m_data.size());
    m_data += bytes;
    if (m_data.size() % 2)
        m_data += '\0';
    return offset;
}

void TiffBytes::entry(std::uint16_t tag, Type type, std::uint32_t count, const std::string& value)
{
    // Setting a tag again replaces its entry, so the last value wins.
    remove(tag);
    m_entries.push_back({tag, type, count, value});
}

void TiffBytes::shortEntry(std::uint16_t tag, std::uint16_t value)
{
    entry(tag, Short, 1, le16(value));
}

void TiffBytes::longEntry(std::uint16_t tag, std::uint32_t value)
{
    entry(tag, Long, 1, le32(value));
}

void TiffBytes::shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values)
{
    std::string bytes;
    for (auto v : values)
        bytes += le16(v);
    entry(tag, Short, static_cast<std::uint32_t>(values.size()), bytes);
}

void TiffBytes::longs(std::uint16_t tag, const std::vector<std::uint32_t>& values)
{
    std::string bytes;
    for (auto v : values)
        bytes += le32(v);
    entry(tag, Long, static_cast<std::uint32_t>(values.size()), bytes);
}

void TiffBytes::remove(std::uint16_t tag)
{
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.tag == tag; }),
                    m_entries.end());
}

std::string TiffBytes::build() const
{
    std::vector<Entry> entries = m_entries;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const auto ifd = static_cast<std::uint32_t>(8 + m_data.size());
    // Out-of-line values start after the entry count (2), the 12-byte entries and the 4-byte
    // next-directory offset. With 10 data bytes and 3 entries, the directory is at 18 and the
    // values start at 18 + 2 + 36 + 4 = 60.
    std::uint32_t extra = ifd + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    std::string out = "II" + le16(42) + le32(ifd) + m_data;
    std::string tail;
    out += le16(static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        out += le16(e.tag) + le16(e.type) + le32(e.count);
        // Values of up to four bytes are stored in the entry, left-aligned and zero-padded. Longer
        // ones go to the tail, each at an even offset.
        if (e.value.size() <= 4) {
            std::string v = e.value;
            v.resize(4, '\0');
            out += v;
        } else {
            out += le32(extra + static_cast<std::uint32_t>(tail.size()));
            tail += e.value;
            if (tail.size() % 2)
                tail += '\0';
        }
    }
    // A next-directory offset of 0 makes this the only directory.
    out += le32(0);
    return out + tail;
}

TiffBytes TiffBytes::grey(std::uint32_t width, std::uint32_t length, std::uint16_t bits, const std::string& strip)
{
    TiffBytes t;
    // t is new, so the strip is its first data block, at offset 8. The image is one uncompressed
    // strip holding all rows, with one sample per pixel.
    const std::uint32_t offset = t.add(strip);
    t.longEntry(256, width);
    t.longEntry(257, length);
    t.shortEntry(258, bits);
    t.shortEntry(259, 1);
    t.shortEntry(262, 1);
    t.longEntry(273, offset);
    t.shortEntry(277, 1);
    t.longEntry(278, length);
    t.longEntry(279, static_cast<std::uint32_t>(strip.size()));
    return t;
}

TiffBytes TiffBytes::samples(std::uint32_t width, std::uint32_t length, std::uint16_t bits, std::uint16_t samples,
                             std::uint16_t planar, const std::string& strip)
{
    TiffBytes t = grey(width, length, bits, strip);
    t.shortEntry(277, samples);
    t.shortEntry(284, planar);
    // The strip is the first data block, at 8.
    const std::size_t strips = planar == 2 ? samples : 1;
    // With planar 2 each sample gets a strip entry, and all of them point at the same bytes with
    // the same byte count. The longs calls replace grey's single-value entries.
    t.longs(273, std::vector<std::uint32_t>(strips, 8));
    t.longs(279, std::vector<std::uint32_t>(strips, static_cast<std::uint32_t>(strip.size())));
    return t;
}

OverlongDeflateTiff overlongDeflateTiff(bool tiled)
{
    constexpr std::uint32_t kSide = 32;
    const std::uint32_t pieceWidth = tiled ? 16 : kSide;
    constexpr std::uint32_t kPieceRows = 16;
    const std::uint32_t pieceBytes = pieceWidth * kPieceRows;
    // Strips are full width, which gives 2 pieces of 512 bytes; tiles are 16 by 16, which gives 4
    // pieces of 256 bytes.
    const std::uint32_t pieces = kSide / kPieceRows * (kSide / pieceWidth);
    // The match starts one byte after the noise and does not fit: in a
    // strip of 512 bytes 111 are left, in a tile of 256 bytes 55.
    const std::uint32_t kept = tiled ? 200 : 400;

    TiffBytes t;
    OverlongDeflateTiff out;
    out.frame.assign(kSide * kSide, '\0');
    std::vector<std::uint32_t> offsets, counts;
    std::uint32_t noise = 12345;
    for (std::uint32_t p = 0; p < pieces; ++p) {
        std::string content;
        while (content.size() < kept) {
            noise = noise * 1103515245u + 12345u;
            const auto b = static_cast<char>(1 + (noise >> 16) % 255);
            // The noise never contains the filler byte, so the decoded noise ends exactly where
            // the filler run begins.
            if (b != '\x77')
                content += b;
        }
        std::string decoded = content + '\x77';
        decoded.resize(pieceBytes, '\0');
        // Each piece compresses 700 bytes, more than it holds. The expected frame keeps the noise
        // and one filler byte and zero-fills the rest of the piece.
        content.append(300, '\x77');
        uLongf size = compressBound(static_cast<uLong>(content.size()));
        std::string stream(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(&stream[0]), &size, reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uLong>(content.size()), 6) != Z_OK)
            throw std::runtime_error("zlib refused the piece");
        stream.resize(size);
        offsets.push_back(t.add(stream));
        counts.push_back(static_cast<std::uint32_t>(stream.size()));

        // Tiles are placed two per row, left then right, and strips go down one after another.
        const std::uint32_t x0 = tiled ? p % 2 * pieceWidth : 0;
        const std::uint32_t y0 = tiled ? p / 2 * kPieceRows : p * kPieceRows;
        for (std::uint32_t r = 0; r < kPieceRows; ++r)
            out.frame.replace((y0 + r) * kSide + x0, pieceWidth, decoded, r * pieceWidth, pieceWidth);
    }
    t.longEntry(256, kSide);
    t.longEntry(257, kSide);
    t.shortEntry(258, 8);
    t.shortEntry(259, 8);  // deflate
    t.shortEntry(262, 1);
    t.shortEntry(277, 1);
    if (tiled) {
        t.shortEntry(322, static_cast<std::uint16_t>(pieceWidth));
        t.shortEntry(323, kPieceRows);
        t.longs(324, offsets);
        t.longs(325, counts);
    } else {
        t.longs(273, offsets);
        t.longEntry(278, kPieceRows);
        t.longs(279, counts);
    }
    out.bytes = t.build();
    return out;
}

std::string jbigHeader(std::uint32_t width, std::uint32_t rows, std::size_t size)
{
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // DL 0, D 0, one plane, a zero byte, XD, YD, L0 (rows a stripe), MX,
    // MY, order, options.
    std::string s = std::string("\0\0\1\0", 4) + be32(width) + be32(rows) + be32(128) + std::string(4, '\0');
    // The fields are big-endian and zero-padded to size. Then every byte has its bit order
    // reversed, for example 0x01 becomes 0x80.
    s.resize(size, '\0');
    for (char& c : s) {
        unsigned char b = static_cast<unsigned char>(c), r = 0;
        for (int i = 0; i < 8; ++i)
            r = static_cast<unsigned char>(r << 1 | (b >> i & 1));
        c = static_cast<char>(r);
    }
    return s;
}

std::string webpHeader(std::uint32_t width, std::uint32_t rows, std::size_t size)
{
    // Width - 1 fills the low 14 bits and rows - 1 the next 14. For 32 by 16 that gives 31 | 15 <<
    // 14 = 245791.
    const std::uint32_t bits = ((width - 1) & 0x3FFF) | ((rows - 1) & 0x3FFF) << 14;
    // The RIFF size leaves out the first 8 bytes, and the chunk size leaves out the 20 bytes up to
    // the end of the chunk header.
    std::string s = "RIFF" + le32(static_cast<std::uint32_t>(size - 8)) + "WEBPVP8L" +
                    le32(static_cast<std::uint32_t>(size - 20)) + "\x2f" + le32(bits);
    s.resize(size, '\0');
    return s;
}

std::string lercHeader(std::uint32_t width, std::uint32_t rows, std::size_t size)
{
    // Four little-endian words, with rows given before width, then zero padding up to size.
    std::string s = "Lerc2 " + le32(3) + le32(0) + le32(rows) + le32(width);
    s.resize(size, '\0');
    return s;
}

std::string lercConstantBlob(std::uint32_t width, std::uint32_t rows, unsigned char value)
{
    const auto f64 = [](double v) {
        std::string s(8, '\0');
        // The doubles are copied in host byte order.
        std::memcpy(&s[0], &v, 8);
        return s;
    };
    // 6 text bytes, 7 words and 3 doubles make 62, the length of the returned string, which is
    // also written into the blob.
    const std::size_t size = 6 + 4 + 6 * 4 + 3 * 8 + 4;
    return "Lerc2 " + le32(2) + le32(rows) + le32(width) + le32(rows * width) + le32(8) +
           le32(static_cast<std::uint32_t>(size)) + le32(1) + f64(0.5) + f64(value) + f64(value) + le32(0);
}

} // namespace Qv3Test
