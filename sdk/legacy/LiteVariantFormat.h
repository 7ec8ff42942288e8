#pragma once

// Byte layout of the lite-variant encoding, shared by its writer and reader.
//
// Every item starts with a head:
//   0      1 byte   type code 1..11
//   1      1 byte   name length N: UTF-16 units stored, the NUL included;
//                   0 for an unnamed item; 255 for a name of 255 units or
//                   more, stored then without NUL
//   2      2N       the name, UTF-16LE
//   2+2N            the value:
//     1 bool (1 byte)   2 i32   3 u32 (4 bytes)
//     4 i64   5 u64   6 double   7 pointer value (8 bytes)
//     8 text: UTF-16LE units up to and including a NUL unit
//     9 block: u64 byte count B, then B bytes
//    11 level: u32 child count K, u64 table offset T, the children, then K
//       u64 child offsets sorted by name; T and the child offsets count
//       from the level's first byte, and the level ends at T + 8K
//    10 older level form: as 11, but T and the child offsets count from the
//       first byte of the whole buffer
// Integers are little-endian and nothing is aligned.
//
// Compressed form of a whole buffer:
//   0      4 bytes  "LV0Z"
//   4      8 bytes  the uncompressed size (u64)
//   12              a zlib stream of the uncompressed bytes

#include <cstdint>
#include <string>

#include "io/LittleEndian.h"

namespace KivLegacy {
namespace LiteVariant {

enum Type : unsigned char {
    TypeBool = 1,
    TypeInt32 = 2,
    TypeUInt32 = 3,
    TypeInt64 = 4,
    TypeUInt64 = 5,
    TypeDouble = 6,
    TypePointer = 7,
    TypeText = 8,
    TypeBlock = 9,
    TypeLevelLV31 = 10,
    TypeLevel = 11,
};

inline constexpr unsigned char kCompressedMagic[4] = {'L', 'V', '0', 'Z'};
constexpr std::uint64_t kCompressedHeader = 12;

// A level that stores a struct leads with a text item of this name holding
// the struct's runtype name.
inline constexpr wchar_t kRunTypeName[] = L"__m_runType";
inline constexpr char16_t kRunTypeUnits[] = u"__m_runType";

constexpr unsigned kMaxNameLength = 255;
// Child count (u32) and table offset (u64) after a level's name.
constexpr std::uint64_t kLevelFields = 12;

inline std::uint16_t u16At(const unsigned char* p) { return Kiv::LittleEndian::u16(p); }

inline std::uint32_t u32At(const unsigned char* p) { return Kiv::LittleEndian::u32(p); }

inline std::uint64_t u64At(const unsigned char* p) { return Kiv::LittleEndian::u64(p); }

inline void putU32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void putU64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The units of a name that are stored: all of them below 255; otherwise the
// first 255, or 254 when unit 254 opens a surrogate pair whose second half
// would be cut off. Searches cut a name the same way, so a long name is
// found by its full text.
std::u16string cutName(const std::u16string& units);

// N for a name already cut by cutName.
inline unsigned nameLength(const std::u16string& cut)
{
    if (cut.empty())
        return 0;
    return cut.size() < kMaxNameLength ? static_cast<unsigned>(cut.size()) + 1 : kMaxNameLength;
}

// UTF-16 to wide characters for stored names: a lone surrogate becomes
// U+FFFD instead of failing, so a damaged name does not fail a whole block.
std::wstring namesToWide(const std::u16string& units);

// One parsed item; all offsets count from the first byte of the buffer.
struct Item {
    std::uint64_t offset = 0;  // first byte
    unsigned char type = 0;
    unsigned nameLength = 0;   // N
    std::uint64_t value = 0;   // first byte after the name
    std::uint64_t end = 0;     // one past the last byte
    std::uint32_t count = 0;   // levels: K
    std::uint64_t table = 0;   // levels: the child offset table
};

// Reads the head (type, N, name) of the item at offset; false unless
// offset + 2 + 2N lies inside limit.
bool parseHead(const unsigned char* data, std::uint64_t limit, std::uint64_t offset, Item& item);

// True when a level's table of count u64 child offsets starts at table, no
// earlier than firstChild (the byte after the level's own fields), and ends
// by limit. Both level forms check their tables so, each in offsets of its
// own origin.
bool levelTableFits(std::uint64_t firstChild, std::uint64_t table, std::uint32_t count, std::uint64_t limit);

// Reads the whole item at offset: false unless it has a type 1..9 or 11 and
// all its bytes lie before limit (a text's NUL, a block's B bytes, a level's
// table with T covering the level's own fields).
bool parseItem(const unsigned char* data, std::uint64_t limit, std::uint64_t offset, Item& item);

// The stored name units, up to N and ending early at a NUL unit.
std::u16string nameUnits(const unsigned char* data, const Item& item);

// Name match of a search: the first min(N, n) units equal, and N = n or
// N = n + 1 with a NUL at unit n. Otherwise the sign tells whether the
// stored name sorts before (< 0) or after (> 0) the searched one.
int compareName(const unsigned char* data, const Item& item, const std::u16string& searched);

} // namespace LiteVariant
} // namespace KivLegacy
