/*
 * Builds lite-variant bytes in one growing buffer. Each item is appended whole, and while a level
 * is open, a stack of LevelRecords keeps the level's start and the offset of each direct child.
 * LevelEnd fills in the level's count and table-offset fields and appends the children's offsets
 * sorted by name. Only one tree can start at the top, and only on an empty buffer. Finalize closes
 * every open level, can compress the result, hands the bytes to a reader and leaves the writer
 * empty.
 */
#include "legacy/CQoLiteVariantW.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "io/Checked.h"
#include "io/StringConversions.h"
#include "legacy/CQoAlloc.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/LiteVariantFormat.h"

namespace KivLegacy {

using namespace LiteVariant;

namespace {

constexpr unsigned long long kFirstCapacity = 4096;
// The child-offset table of a level starts with this many entries and grows by the same step.
constexpr unsigned int kOffsetStep = 32;
constexpr int kFailed = -9;

// A null name is stored as the empty name, after going through cutName like any other.
std::u16string storedName(const wchar_t* name)
{
    return cutName(Kiv::StringConversions::wstring_to_utf16(name ? name : L""));
}

// Sizes past ULONG_MAX throw because ReAlloc takes an unsigned long; a null result throws unless
// the size asked for was zero.
void* reallocOrThrow(void* block, unsigned long long size)
{
    if (size > ULONG_MAX)
        throw std::bad_alloc();
    void* grown = CQoAlloc::ReAlloc(block, static_cast<unsigned long>(size), CQoAlloc::kZeroFill, 16);
    if (!grown && size != 0)
        throw std::bad_alloc();
    return grown;
}

int writeU32(CQoLiteVariantW& w, unsigned char type, std::uint32_t v, const wchar_t* name)
{
    unsigned char b[4];
    putU32(b, v);
    return w.Write(type, name, b, sizeof b);
}

int writeU64(CQoLiteVariantW& w, unsigned char type, std::uint64_t v, const wchar_t* name)
{
    unsigned char b[8];
    putU64(b, v);
    return w.Write(type, name, b, sizeof b);
}

} // namespace

CQoLiteVariantW::CQoLiteVariantW()
    : m_pBuffer(nullptr)
    , m_nCapacity(0)
    , m_nLength(0)
    , m_iTop(-1)
    , m_nStackCapacity(0)
    , m_pLevels(nullptr)
{
}

CQoLiteVariantW::~CQoLiteVariantW()
{
    CQoAlloc::Free(m_pBuffer);
    freeLevels();
}

// Only entries 0 to m_iTop own an offset table, and the null check covers a stack that was never
// allocated.
void CQoLiteVariantW::freeLevels()
{
    for (int i = 0; i <= m_iTop && m_pLevels; ++i)
        CQoAlloc::Free(m_pLevels[i].pOffsets);
    CQoAlloc::Free(m_pLevels);
    m_pLevels = nullptr;
    m_nStackCapacity = 0;
    m_iTop = -1;
}

// Room for bytes more after the length: from 4096, doubling, zero-filled.
void CQoLiteVariantW::reserveMore(unsigned long long bytes)
{
    unsigned long long needed = 0;
    // An overflowing length plus request throws rather than wrapping to a small size.
    if (!Kiv::Checked::add(m_nLength, bytes, needed))
        throw std::bad_alloc();
    if (needed <= m_nCapacity)
        return;
    unsigned long long capacity = m_nCapacity ? m_nCapacity : kFirstCapacity;
    // Doubling until it fits: length 4000 plus 200 needs 4200, so a 4096 block becomes 8192; if
    // doubling would overflow, the capacity becomes exactly what is needed.
    while (capacity < needed)
        if (!Kiv::Checked::mul(capacity, 2ull, capacity))
            capacity = needed;
    m_pBuffer = static_cast<unsigned char*>(reallocOrThrow(m_pBuffer, capacity));
    m_nCapacity = capacity;
}

void CQoLiteVariantW::append(const void* data, unsigned long long size)
{
    reserveMore(size);
    // A null data pointer only advances the length over reserved bytes; levelBegin uses this for
    // its placeholder fields.
    if (data && size)
        std::memcpy(m_pBuffer + m_nLength, data, size);
    m_nLength += size;
}

// The name units and, below 255 units, the NUL: exactly 2N bytes.
void CQoLiteVariantW::appendName(const std::u16string& units)
{
    const unsigned n = nameLength(units);
    reserveMore(2 * static_cast<unsigned long long>(n));
    // Units past the end of the string are written as 0: if nameLength gives 3 for "ab", the bytes
    // are a,0,b,0,0,0, each unit written low byte first.
    for (unsigned i = 0; i < n; ++i) {
        const char16_t u = i < units.size() ? units[i] : u'\0';
        m_pBuffer[m_nLength++] = static_cast<unsigned char>(u & 0xFF);
        m_pBuffer[m_nLength++] = static_cast<unsigned char>(u >> 8);
    }
}

void CQoLiteVariantW::recordChild()
{
    // An item outside any level, such as the top tree, has no table to enter.
    if (m_iTop < 0)
        return;
    LevelRecord& level = m_pLevels[m_iTop];
    if (level.nCount == level.nAllocated) {
        unsigned int entries = 0;
        if (!Kiv::Checked::add(level.nAllocated, kOffsetStep, entries))
            throw std::bad_alloc();
        level.pOffsets = static_cast<unsigned long long*>(reallocOrThrow(level.pOffsets, entries * sizeof(unsigned long long)));
        level.nAllocated = entries;
    }
    // Recorded before the item is appended, so the offset, taken from the level's start, points at
    // the item's type byte.
    level.pOffsets[level.nCount++] = m_nLength - level.nOffset;
}

int CQoLiteVariantW::Write(unsigned char type, const wchar_t* name, const void* value, unsigned long long size)
{
    const std::u16string units = storedName(name);
    recordChild();
    // Layout: type byte, name-length byte, name units, for a block an 8-byte count, then the
    // value; allocation failures throw, so this always returns 0.
    const unsigned char head[2] = {type, static_cast<unsigned char>(nameLength(units))};
    append(head, sizeof head);
    appendName(units);
    if (type == TypeBlock) {
        unsigned char count[8];
        putU64(count, size);
        append(count, sizeof count);
    }
    append(value, size);
    return 0;
}

int CQoLiteVariantW::Set(bool value, const wchar_t* name)
{
    const unsigned char b = value ? 1 : 0;
    return Write(TypeBool, name, &b, 1);
}

int CQoLiteVariantW::Set(int value, const wchar_t* name)
{
    return writeU32(*this, TypeInt32, static_cast<std::uint32_t>(value), name);
}

int CQoLiteVariantW::Set(unsigned int value, const wchar_t* name)
{
    return writeU32(*this, TypeUInt32, value, name);
}

int CQoLiteVariantW::Set(long long value, const wchar_t* name)
{
    return writeU64(*this, TypeInt64, static_cast<std::uint64_t>(value), name);
}

int CQoLiteVariantW::Set(unsigned long long value, const wchar_t* name)
{
    return writeU64(*this, TypeUInt64, value, name);
}

int CQoLiteVariantW::Set(double value, const wchar_t* name)
{
    std::uint64_t bits;
    // A double is stored as its 64-bit pattern.
    std::memcpy(&bits, &value, sizeof bits);
    return writeU64(*this, TypeDouble, bits, name);
}

int CQoLiteVariantW::Set(void* value, const wchar_t* name)
{
    // A pointer is stored as its address widened to 64 bits.
    return writeU64(*this, TypePointer, reinterpret_cast<std::uintptr_t>(value), name);
}

int CQoLiteVariantW::Set(const wchar_t* text, const wchar_t* name)
{
    // A null text fails, while an empty one is stored as the single terminating unit.
    if (!text)
        return kFailed;
    const std::u16string units = Kiv::StringConversions::wstring_to_utf16(text);
    // One extra zero unit ends the text: "ab" becomes 6 bytes.
    std::vector<unsigned char> bytes(2 * (units.size() + 1), 0);
    for (std::size_t i = 0; i < units.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    return Write(TypeText, name, bytes.data(), bytes.size());
}

int CQoLiteVariantW::Set(const CQoByteArray& bytes, const wchar_t* name)
{
    return Write(TypeBlock, name, bytes.GetData(), bytes.GetSize());
}

int CQoLiteVariantW::Set(const void* data, const unsigned long long& size, const wchar_t* name)
{
    return Write(TypeBlock, name, data, size);
}

int CQoLiteVariantW::LevelBegin(const wchar_t* name)
{
    return levelBegin(storedName(name));
}

int CQoLiteVariantW::levelBegin(const std::u16string& units)
{
    // A nested level is recorded as a child of the enclosing one; at the top, only an empty buffer
    // may begin a level, which allows one tree per writer.
    if (m_iTop >= 0)
        recordChild();
    else if (m_nLength != 0)
        return kFailed;
    // The stack is rounded to a multiple of 8 that holds the new entry: top -1 gives 8, and top 7
    // gives 16. A rounded size that differs from the current capacity reallocates the stack, even
    // when it shrinks.
    const unsigned int capacity = 8 * static_cast<unsigned int>((m_iTop + 9) / 8);
    if (capacity != m_nStackCapacity) {
        m_pLevels = static_cast<LevelRecord*>(reallocOrThrow(m_pLevels, capacity * sizeof(LevelRecord)));
        m_nStackCapacity = capacity;
    }
    LevelRecord& level = m_pLevels[m_iTop + 1];
    level.pOffsets = static_cast<unsigned long long*>(reallocOrThrow(nullptr, kOffsetStep * sizeof(unsigned long long)));
    level.nOffset = m_nLength;
    level.nCount = 0;
    level.nAllocated = kOffsetStep;
    ++m_iTop;
    const unsigned char head[2] = {TypeLevel, static_cast<unsigned char>(nameLength(units))};
    append(head, sizeof head);
    appendName(units);
    // Count and table offset are filled in by LevelEnd.
    append(nullptr, kLevelFields);
    return 0;
}

int CQoLiteVariantW::LevelEnd()
{
    if (m_iTop < 0)
        return kFailed;
    LevelRecord& level = m_pLevels[m_iTop];
    const unsigned long long start = level.nOffset;
    const unsigned long long count = level.nCount;
    // Reserve before taking any pointer, because growing may move the buffer that fields and
    // children point into.
    reserveMore(8 * count);
    // The fields follow the head and name: a name length of 3 puts them at start + 8.
    unsigned char* fields = m_pBuffer + start + 2 + 2 * static_cast<unsigned long long>(m_pBuffer[start + 1]);
    putU32(fields, level.nCount);
    // The table offset is taken before the table is appended, so it points at the table's first
    // entry.
    putU64(fields + 4, m_nLength - start);
    std::vector<const unsigned char*> children(count);
    for (unsigned long long i = 0; i < count; ++i)
        children[i] = m_pBuffer + start + level.pOffsets[i];
    // qsort sorts the pointers with CompareItems, so the table lists children by name, not by the
    // order they were written.
    if (count > 1)
        std::qsort(children.data(), count, sizeof(children[0]), CompareItems);
    for (const unsigned char* child : children) {
        putU64(m_pBuffer + m_nLength, static_cast<unsigned long long>(child - (m_pBuffer + start)));
        m_nLength += 8;
    }
    CQoAlloc::Free(level.pOffsets);
    level = LevelRecord();
    // When the outermost level closes, the whole stack is freed; m_iTop then returns to -1.
    if (m_iTop == 0) {
        CQoAlloc::Free(m_pLevels);
        m_pLevels = nullptr;
        m_nStackCapacity = 0;
    }
    --m_iTop;
    return 0;
}

int CQoLiteVariantW::Append(const CQoLiteVariantR& reader)
{
    const unsigned long long offset = reader.cursor();
    // An empty reader, or a cursor at or past the end, fails before anything is written.
    if (!reader.bytes() || offset >= reader.GetSize())
        return kFailed;
    const CQoLiteVariantR* source = &reader;
    std::unique_ptr<CQoLiteVariantR> converted;
    if (reader.bytes()[offset] == TypeLevelLV31) {
        // Older-form levels are converted in a private copy, so that the
        // appended bytes are always in the current form.
        converted.reset(new CQoLiteVariantR(reader));
        if (OffsetIndicesToRelative(converted->GetData(), converted->GetSize(), 0) != 0)
            return kFailed;
        source = converted.get();
    }
    Item item;
    // The item is parsed within the reader's region, so a damaged item fails here.
    if (!parseItem(source->bytes(), source->regionEnd(), offset, item))
        return kFailed;
    // Recorded only after a successful parse, so a failed Append leaves the level's table
    // unchanged.
    recordChild();
    append(source->bytes() + item.offset, item.end - item.offset);
    return 0;
}

int CQoLiteVariantW::Reserve(unsigned long long bytes)
{
    reserveMore(bytes);
    return 0;
}

int CQoLiteVariantW::CompareItems(const void* a, const void* b)
{
    const auto* x = *static_cast<const unsigned char* const*>(a);
    const auto* y = *static_cast<const unsigned char* const*>(b);
    const unsigned nx = x[1];
    const unsigned ny = y[1];
    const unsigned common = nx < ny ? nx : ny;
    // Name units compare as numbers, and on equal leading units the shorter name sorts first: "ab"
    // sorts before "b", and "a" before "ab".
    for (unsigned i = 0; i < common; ++i) {
        const std::uint16_t ux = u16At(x + 2 + 2 * i);
        const std::uint16_t uy = u16At(y + 2 + 2 * i);
        if (ux != uy)
            return ux < uy ? -1 : 1;
    }
    return nx < ny ? -1 : (nx > ny ? 1 : 0);
}

void* CQoLiteVariantW::Finalize(CQoLiteVariantR& reader, int compress)
{
    // Open levels are closed innermost first, so a writer left inside levels still yields a
    // complete tree.
    while (m_iTop >= 0)
        LevelEnd();
    if (compress == 1) {
        // The compressed form (LiteVariantFormat.h) in a block sized by
        // zlib's own bound for the stream.
        static const unsigned char kEmpty = 0;
        // A length past ULONG_MAX, or a header that overflows the bound, returns null and leaves
        // the writer's buffer in place.
        if (m_nLength > ULONG_MAX)
            return nullptr;
        const uLong bound = compressBound(static_cast<uLong>(m_nLength));
        unsigned long total = 0;
        if (!Kiv::Checked::add(bound, kCompressedHeader, total))
            return nullptr;
        auto* block = static_cast<unsigned char*>(CQoAlloc::Alloc(0, total, 16));
        if (!block)
            return nullptr;
        std::memcpy(block, kCompressedMagic, sizeof kCompressedMagic);
        putU64(block + 4, m_nLength);
        uLongf streamSize = bound;
        // An empty writer has no buffer, so a one-byte dummy stands in as the source for a
        // zero-length stream; level 6 is zlib's compression level.
        const int rc = compress2(block + kCompressedHeader, &streamSize, m_pBuffer ? m_pBuffer : &kEmpty,
                                 static_cast<uLong>(m_nLength), 6);
        // On failure only the new block is freed; the writer keeps its uncompressed content.
        if (rc != Z_OK) {
            CQoAlloc::Free(block);
            return nullptr;
        }
        // The reader gets the used size and the block's whole size; the uncompressed buffer is
        // then freed.
        reader.SetPointer(block, static_cast<unsigned long>(kCompressedHeader + streamSize), total);
        CQoAlloc::Free(m_pBuffer);
    } else {
        // The reader takes over the uncompressed buffer itself, so the writer forgets it below and
        // its destructor does not free it.
        reader.SetPointer(m_pBuffer, static_cast<unsigned long>(m_nLength), static_cast<unsigned long>(m_nCapacity));
    }
    m_pBuffer = nullptr;
    m_nCapacity = 0;
    m_nLength = 0;
    freeLevels();
    // The result comes from the reader, which by now holds the bytes.
    return reader.GetData(0);
}

} // namespace KivLegacy
