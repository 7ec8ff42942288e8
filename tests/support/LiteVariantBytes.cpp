/*
 * Encodes trees of named, typed values into bytes for tests. The scalar builders wrap a type code,
 * a name and little-endian value bytes in a Node, and level() gathers children. encode() writes
 * nodes depth first: a level is its head, a 12-byte slot, its children, then a table of child
 * offsets sorted by name. compressed() wraps an encoding in a zlib stream behind a tag and a
 * stated size, and the put/get helpers patch fields afterwards.
 */
#include "support/LiteVariantBytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace LiteVariantBytes {

namespace {

template <typename T>
Bytes leBytes(T value, std::size_t width)
{
    Bytes out(width);
    std::uint64_t v = 0;
    std::memcpy(&v, &value, width);
    for (std::size_t i = 0; i < width; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

Node scalar(std::uint8_t type, const std::u16string& name, Bytes value)
{
    Node n;
    n.type = type;
    n.name = name;
    n.value = std::move(value);
    return n;
}

// The units actually stored: the name and its NUL, or the first 255 units.
std::u16string storedUnits(const std::u16string& name)
{
    // An empty name stores no units, not even a NUL. A name of 255 units or more is cut to 255
    // with no NUL, so the stored length always fits the one-byte length field.
    if (name.empty())
        return {};
    if (name.size() >= 255)
        return name.substr(0, 255);
    return name + u'\0';
}

void appendUnits(Bytes& out, const std::u16string& units)
{
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

// Name order of the child offset table: stored units as unsigned 16-bit
// numbers over the shorter length, then the shorter name first.
bool storedLess(const std::u16string& a, const std::u16string& b)
{
    const std::u16string sa = storedUnits(a);
    const std::u16string sb = storedUnits(b);
    const std::size_t n = std::min(sa.size(), sb.size());
    for (std::size_t i = 0; i < n; ++i)
        if (sa[i] != sb[i])
            return sa[i] < sb[i];
    // Names equal over the shorter length sort the shorter first. Stored names end in NUL, so "ab"
    // comes before "abc" at unit 2, where 0 is less than 'c'.
    return sa.size() < sb.size();
}

void encodeInto(Bytes& out, const Node& node, Form form)
{
    const std::size_t start = out.size();
    const bool isLevel = node.type == 10 || node.type == 11;
    // Both level codes are accepted on input; the form alone decides which one is written.
    out.push_back(isLevel ? (form == Form::Lv31 ? 10 : 11) : node.type);
    out.push_back(static_cast<std::uint8_t>(nameLength(node.name)));
    appendUnits(out, storedUnits(node.name));
    if (!isLevel) {
        if (node.type == 9) {
            // Type 9 writes an 8-byte byte count before its data; every other scalar writes its
            // value bytes alone.
            const Bytes count = leBytes<std::uint64_t>(node.value.size(), 8);
            out.insert(out.end(), count.begin(), count.end());
        }
        out.insert(out.end(), node.value.begin(), node.value.end());
        return;
    }
    const std::size_t head = out.size();
    // Reserves the slot for a u32 child count and a u64 table offset, which are filled in once the
    // children are written.
    out.resize(head + 12);
    std::vector<std::size_t> childStarts;
    for (const Node& child : node.children) {
        childStarts.push_back(out.size());
        encodeInto(out, child, form);
    }
    const std::size_t table = out.size();
    // Lv32 counts from the level's first byte, Lv31 from the buffer's.
    const std::size_t base = form == Form::Lv32 ? start : 0;
    putU32(out, head, static_cast<std::uint32_t>(node.children.size()));
    // E.g. for a Lv32 level that starts at buffer offset 40 with its table at 100, this stores 60;
    // under Lv31 it stores 100.
    putU64(out, head + 4, table - base);
    std::vector<std::size_t> order(node.children.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The stable sort keeps children with equal stored names in their given order. Each entry
    // points to where that child was written, whatever its place in the table.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return storedLess(node.children[a].name, node.children[b].name);
    });
    for (std::size_t i : order) {
        const Bytes entry = leBytes<std::uint64_t>(childStarts[i] - base, 8);
        out.insert(out.end(), entry.begin(), entry.end());
    }
}

} // namespace

Node boolean(const std::u16string& name, bool value) { return scalar(1, name, {static_cast<std::uint8_t>(value)}); }
Node i32(const std::u16string& name, std::int32_t value) { return scalar(2, name, leBytes(value, 4)); }
Node u32(const std::u16string& name, std::uint32_t value) { return scalar(3, name, leBytes(value, 4)); }
Node i64(const std::u16string& name, std::int64_t value) { return scalar(4, name, leBytes(value, 8)); }
Node u64(const std::u16string& name, std::uint64_t value) { return scalar(5, name, leBytes(value, 8)); }
Node f64(const std::u16string& name, double value) { return scalar(6, name, leBytes(value, 8)); }
Node pointer(const std::u16string& name, std::uint64_t value) { return scalar(7, name, leBytes(value, 8)); }

Node text(const std::u16string& name, const std::u16string& value)
{
    Bytes bytes;
    // The value is stored as UTF-16LE with a terminating NUL unit.
    appendUnits(bytes, value + u'\0');
    return scalar(8, name, bytes);
}

Node block(const std::u16string& name, const Bytes& value) { return scalar(9, name, value); }

Node level(const std::u16string& name, std::vector<Node> children)
{
    Node n;
    n.type = 11;
    n.name = name;
    n.children = std::move(children);
    return n;
}

unsigned nameLength(const std::u16string& name)
{
    return static_cast<unsigned>(storedUnits(name).size());
}

std::size_t headSize(const std::u16string& name)
{
    // A type byte, a length byte, and two bytes per stored unit, e.g. u"ab" gives 2 + 2*3 = 8.
    return 2 + 2 * static_cast<std::size_t>(nameLength(name));
}

Bytes encode(const Node& node, Form form)
{
    Bytes out;
    encodeInto(out, node, form);
    return out;
}

Bytes encode(const std::vector<Node>& items, Form form)
{
    Bytes out;
    for (const Node& n : items)
        encodeInto(out, n, form);
    return out;
}

Bytes compressed(const Bytes& raw)
{
    return compressed(raw, raw.size());
}

Bytes compressed(const Bytes& raw, std::uint64_t statedSize)
{
    // compressBound sizes the buffer for the worst case, and compress2 shrinks length to the bytes
    // it wrote.
    uLongf length = compressBound(raw.size());
    Bytes stream(length);
    if (compress2(stream.data(), &length, raw.data(), raw.size(), 6) != Z_OK)
        throw std::runtime_error("compress2 failed");
    stream.resize(length);
    Bytes out = {'L', 'V', '0', 'Z'};
    // The header records statedSize, which need not equal raw's length; the one-argument form
    // passes the true length.
    const Bytes size = leBytes(statedSize, 8);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void putU64(Bytes& bytes, std::size_t offset, std::uint64_t value)
{
    for (std::size_t i = 0; i < 8; ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getU64(const Bytes& bytes, std::size_t offset)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(bytes.at(offset + i)) << (8 * i);
    return v;
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace LiteVariantBytes
