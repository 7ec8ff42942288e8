#pragma once

// Lite-variant bytes written out field by field, independently of the SDK's
// writer, so that readers can be checked against layouts built by hand.
//
// Item head: type (1 byte), name length N in UTF-16 units with the NUL
// (1 byte, 0 for unnamed, 255 for names of 255 units or more, then stored
// without NUL), the name in UTF-16LE, then the value. A level (type 11) is
// head, child count K (u32), table offset T (u64), the children, and K u64
// child offsets sorted by name, all counted from the level's first byte. The
// older form (type 10) counts T and the child offsets from the first byte of
// the buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace LiteVariantBytes {

using Bytes = std::vector<std::uint8_t>;

enum class Form { Lv32, Lv31 };

struct Node {
    std::uint8_t type = 0;
    std::u16string name;      // stored as given (units are not checked)
    Bytes value;              // value bytes (type 9: the block without its count)
    std::vector<Node> children;
};

Node boolean(const std::u16string& name, bool value);
Node i32(const std::u16string& name, std::int32_t value);
Node u32(const std::u16string& name, std::uint32_t value);
Node i64(const std::u16string& name, std::int64_t value);
Node u64(const std::u16string& name, std::uint64_t value);
Node f64(const std::u16string& name, double value);
Node pointer(const std::u16string& name, std::uint64_t value);
Node text(const std::u16string& name, const std::u16string& value);
Node block(const std::u16string& name, const Bytes& value);
Node level(const std::u16string& name, std::vector<Node> children);

// Stored name length N for a name of these units.
unsigned nameLength(const std::u16string& name);
// Bytes of the head before the value (2 + 2N).
std::size_t headSize(const std::u16string& name);

// One item, or a top-level sequence of items, as a whole buffer.
Bytes encode(const Node& node, Form form = Form::Lv32);
Bytes encode(const std::vector<Node>& items, Form form = Form::Lv32);

// "LV0Z", the stated uncompressed size (u64), then a zlib stream of raw.
Bytes compressed(const Bytes& raw);
Bytes compressed(const Bytes& raw, std::uint64_t statedSize);

void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void putU64(Bytes& bytes, std::size_t offset, std::uint64_t value);
std::uint64_t getU64(const Bytes& bytes, std::size_t offset);

Bytes concat(const Bytes& a, const Bytes& b);

} // namespace LiteVariantBytes
