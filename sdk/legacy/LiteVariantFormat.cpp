/*
 * Reads items of the lite-variant layout, checking every byte against a caller's limit. parseHead
 * reads the type, the name length and where the value starts. parseItem extends that to the whole
 * value and fails on unknown types or on bytes past the limit. cutName trims names the same way
 * for writers and searches, and compareName matches a stored name against such a cut search name.
 */
#include "legacy/LiteVariantFormat.h"

#include <algorithm>

#include "io/Checked.h"
#include "io/StringConversions.h"

namespace KivLegacy {
namespace LiteVariant {

namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

std::u16string cutName(const std::u16string& units)
{
    if (units.size() < kMaxNameLength)
        return units;
    // Example: with 300 units and a high surrogate at index 254, 254 units are kept so no lone
    // half is stored; otherwise 255 are kept.
    const std::size_t keep = isHighSurrogate(units[kMaxNameLength - 1]) ? kMaxNameLength - 1 : kMaxNameLength;
    return units.substr(0, keep);
}

std::wstring namesToWide(const std::u16string& units)
{
    // Lone surrogates become U+FFFD; what remains is well-formed UTF-16.
    std::u16string sound(units);
    for (std::size_t i = 0; i < sound.size(); ++i) {
        // A valid pair is left as it is and the loop steps over its low half.
        if (isHighSurrogate(sound[i]) && i + 1 < sound.size() && isLowSurrogate(sound[i + 1]))
            ++i;
        else if (isHighSurrogate(sound[i]) || isLowSurrogate(sound[i]))
            sound[i] = u'\uFFFD';
    }
    return Kiv::StringConversions::utf16_to_wstring(sound);
}

bool parseHead(const unsigned char* data, std::uint64_t limit, std::uint64_t offset, Item& item)
{
    // Testing offset >= limit first keeps limit - offset from wrapping below zero.
    if (offset >= limit || limit - offset < 2)
        return false;
    item = Item();
    item.offset = offset;
    item.type = data[offset];
    item.nameLength = data[offset + 1];
    // Example: N = 3 gives a head of 8 bytes, namely type, length, then three UTF-16 units.
    const std::uint64_t head = 2 + 2 * static_cast<std::uint64_t>(item.nameLength);
    if (limit - offset < head)
        return false;
    item.value = offset + head;
    item.end = item.value;
    return true;
}

bool levelTableFits(std::uint64_t firstChild, std::uint64_t table, std::uint32_t count, std::uint64_t limit)
{
    return table >= firstChild && Kiv::Checked::rangeInside(table, 8 * static_cast<std::uint64_t>(count), limit);
}

bool parseItem(const unsigned char* data, std::uint64_t limit, std::uint64_t offset, Item& item)
{
    if (!parseHead(data, limit, offset, item))
        return false;
    const std::uint64_t room = limit - item.value;
    std::uint64_t size = 0;
    switch (item.type) {
    case TypeBool:
        size = 1;
        break;
    case TypeInt32:
    case TypeUInt32:
        size = 4;
        break;
    case TypeInt64:
    case TypeUInt64:
    case TypeDouble:
    case TypePointer:
        size = 8;
        break;
    case TypeText: {
        // Bounded scan for the NUL unit.
        const unsigned char* p = data + item.value;
        // Only whole units are scanned, so an odd trailing byte is ignored; if there is no NUL
        // unit before the limit, the item fails.
        std::uint64_t units = room / 2;
        std::uint64_t i = 0;
        while (i < units && (p[2 * i] | p[2 * i + 1]) != 0)
            ++i;
        if (i == units)
            return false;
        size = 2 * (i + 1);
        break;
    }
    case TypeBlock:
        // Compares B with room - 8 instead of adding 8 to B, so a huge B cannot overflow.
        if (room < 8 || u64At(data + item.value) > room - 8)
            return false;
        size = 8 + u64At(data + item.value);
        break;
    case TypeLevel: {
        if (room < kLevelFields)
            return false;
        item.count = u32At(data + item.value);
        // T counts from the level's first byte.
        const std::uint64_t t = u64At(data + item.value + 4);
        // Checked in level-relative offsets, so firstChild is 2 + 2N + 12 and the limit shrinks by
        // offset. Example: a level with N = 0 needs T >= 14.
        if (!levelTableFits(item.value - offset + kLevelFields, t, item.count, limit - offset))
            return false;
        item.table = offset + t;
        // The level ends where its table ends; the children lying before the table are not checked
        // here.
        item.end = item.table + 8 * static_cast<std::uint64_t>(item.count);
        return true;
    }
    // This also covers the older level form 10, which parseItem refuses.
    default:
        return false;
    }
    if (size > room)
        return false;
    item.end = item.value + size;
    return true;
}

std::u16string nameUnits(const unsigned char* data, const Item& item)
{
    std::u16string units;
    const unsigned char* p = data + item.offset + 2;
    for (unsigned i = 0; i < item.nameLength; ++i) {
        const char16_t u = u16At(p + 2 * i);
        if (u == 0)
            break;
        units += u;
    }
    return units;
}

int compareName(const unsigned char* data, const Item& item, const std::u16string& searched)
{
    const unsigned char* p = data + item.offset + 2;
    const std::uint64_t stored = item.nameLength;
    const std::uint64_t n = searched.size();
    const std::uint64_t common = std::min(stored, n);
    for (std::uint64_t i = 0; i < common; ++i) {
        const char16_t u = u16At(p + 2 * i);
        if (u != searched[i])
            return u < searched[i] ? -1 : 1;
    }
    // A stored NUL right after the searched units is a match; for example, a 5-unit name is stored
    // with N = 6.
    if (stored == n || (stored == n + 1 && u16At(p + 2 * n) == 0))
        return 0;
    return stored < n ? -1 : 1;
}

} // namespace LiteVariant
} // namespace KivLegacy
