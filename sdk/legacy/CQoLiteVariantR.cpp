/*
 * Reads a LiteVariant buffer held in the inherited byte array, whose current offset serves as the
 * cursor. The level stack m_pLevels holds the absolute offsets of entered levels, and the
 * innermost level bounds items to the bytes before its child table. CurrentLevelBegin or
 * LevelBegin pushes a level and LevelEnd pops it, putting the cursor back on the level item. Find
 * walks a path, then matches the item under the cursor or binary-searches the innermost level's
 * sorted table. Readers inflate a compressed buffer when the cursor stands on the magic's first
 * byte, convert older type-10 levels in place to level-relative offsets, and named Get calls find,
 * read and step past the item.
 */
#include "legacy/CQoLiteVariantR.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/Checked.h"
#include "io/StringConversions.h"
#include "legacy/CQoAlloc.h"
#include "legacy/CQoStringW.h"
#include "legacy/LiteVariantFormat.h"

namespace KivLegacy {

using namespace LiteVariant;

namespace {

// Deflate expands data at most about 1032 times, so a stated size beyond
// that ratio to the stream is a lie; the absolute cap keeps a stream from
// asking for more memory than any metadata block needs.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// An inflated size above this, 1 GiB, is refused whatever the stream size.
constexpr std::uint64_t kMaxInflatedSize = 1ull << 30;

// The one failure code that the reader's int methods return.
constexpr int kFailed = -9;

// Converts the older level at offset (type 10) whose bytes must lie before
// limit. The level is marked converted before its children are visited, so
// offsets that point back at a level already seen cannot loop.
bool convertLevel(unsigned char* data, std::uint64_t limit, std::uint64_t offset, int depth)
{
    if (depth > LiteVariantMaxDepth)
        return false;
    Item head;
    // The older level's value holds a 32-bit count and a 64-bit absolute table offset,
    // kLevelFields bytes in all, which must lie before limit.
    if (!parseHead(data, limit, offset, head) || limit - head.value < kLevelFields)
        return false;
    const std::uint32_t count = u32At(data + head.value);
    const std::uint64_t table = u64At(data + head.value + 4);
    const std::uint64_t firstChild = head.value + kLevelFields;
    // Nothing is rewritten unless levelTableFits accepts count table entries between the first
    // child and limit.
    if (!levelTableFits(firstChild, table, count, limit))
        return false;
    data[offset] = TypeLevel;
    // The table offset becomes relative to the level: a level at 100 with its table at 180 stores
    // 80.
    putU64(data + head.value + 4, table - offset);
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char* entry = data + table + 8 * i;
        const std::uint64_t child = u64At(entry);
        // Each child must start between the first child slot and the table; an entry outside fails
        // the conversion after earlier entries were already rewritten.
        if (child < firstChild || child >= table)
            return false;
        putU64(entry, child - offset);
        // A nested older level is converted with the parent's table as its limit, so it cannot
        // reach past its parent's children.
        if (data[child] == TypeLevelLV31 && !convertLevel(data, table, child, depth + 1))
            return false;
    }
    return true;
}

// Like wcsncpy: the text's characters, then NULs, length elements in all.
void copyIntoBuffer(wchar_t* buffer, std::uint64_t length, const std::wstring& text)
{
    const std::uint64_t n = std::min<std::uint64_t>(text.size(), length);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    // The rest is NUL-filled; text of length or more characters leaves no terminator.
    std::fill(buffer + n, buffer + length, L'\0');
}

std::u16string searchUnits(const std::wstring& name)
{
    // Names are searched as UTF-16 units after cutName, the form compareName takes.
    return cutName(Kiv::StringConversions::wstring_to_utf16(name));
}

// Typed values at the first byte of an item's value.
bool boolAt(const unsigned char* p) { return *p != 0; }
int i32At(const unsigned char* p) { return static_cast<int>(u32At(p)); }
long long i64At(const unsigned char* p) { return static_cast<long long>(u64At(p)); }
// Not aligned for char16_t.
const char16_t* textAt(const unsigned char* p) { return reinterpret_cast<const char16_t*>(p); }

double doubleAt(const unsigned char* p)
{
    const std::uint64_t bits = u64At(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void* pointerAt(const unsigned char* p)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(u64At(p)));
}

template <unsigned char Type>
bool isType(unsigned char type) { return type == Type; }
bool isInt32(unsigned char type) { return type == TypeInt32 || type == TypeUInt32; }
bool isInt64(unsigned char type) { return type == TypeInt64 || type == TypeUInt64; }

// Value copy shared by ReadCurrentValue and Read: 8, 4 or 1 bytes as such;
// otherwise a pointer to a block's bytes or a text, or size bytes. Every
// copied byte lies inside the item.
int copyValue(const unsigned char* data, const Item& item, void* out, unsigned long long size)
{
    if (!out)
        return kFailed;
    // Sizes 8, 4 and 1 are copied as raw bytes whatever the type; any other size on a block or
    // text yields an address instead.
    const bool plain = size == 8 || size == 4 || size == 1;
    if (!plain && (item.type == TypeBlock || item.type == TypeText)) {
        // out receives the address itself, so it needs room for a pointer; a block's value starts
        // with its 8-byte count, which is skipped.
        const void* p = data + item.value + (item.type == TypeBlock ? 8 : 0);
        std::memcpy(out, &p, sizeof p);
        return 0;
    }
    // Refuses sizes beyond the item's value bytes, such as 8 bytes from a 4-byte value.
    if (size > item.end - item.value)
        return kFailed;
    std::memcpy(out, data + item.value, size);
    return 0;
}

} // namespace

int OffsetIndicesToRelative(void* buffer, unsigned long long size, unsigned long long offset)
{
    auto* data = static_cast<unsigned char*>(buffer);
    if (!data || offset >= size)
        return kFailed;
    // A buffer that does not start with an older level needs nothing and succeeds.
    if (data[offset] != TypeLevelLV31)
        return 0;
    // The top level counts as depth 1, so at most LiteVariantMaxDepth nested levels are converted.
    return convertLevel(data, size, offset, 1) ? 0 : kFailed;
}

CQoLiteVariantR::CQoLiteVariantR()
    : CQoByteArray()
    , m_iLevel(-1)
    , m_nStackCapacity(0)
    , m_pLevels(nullptr)
{
}

CQoLiteVariantR::CQoLiteVariantR(const CQoLiteVariantR& other)
    : CQoByteArray(other)
    , m_iLevel(-1)
    , m_nStackCapacity(0)
    , m_pLevels(nullptr)
{
    // The copy gets its own level stack at the same depth; its cursor comes from the byte-array
    // copy constructor, which starts it at 0.
    if (other.m_pLevels && other.m_nStackCapacity) {
        const unsigned long bytes = other.m_nStackCapacity * sizeof(unsigned long long);
        m_pLevels = static_cast<unsigned long long*>(CQoAlloc::Alloc(CQoAlloc::kZeroFill, bytes, 16));
        if (!m_pLevels)
            throw std::bad_alloc();
        std::memcpy(m_pLevels, other.m_pLevels, bytes);
        m_nStackCapacity = other.m_nStackCapacity;
        m_iLevel = other.m_iLevel;
    }
}

CQoLiteVariantR::~CQoLiteVariantR()
{
    freeLevels();
}

const unsigned char* CQoLiteVariantR::bytes() const
{
    return static_cast<const unsigned char*>(GetData());
}

unsigned long long CQoLiteVariantR::cursor() const
{
    return GetCurrentOffset();
}

void CQoLiteVariantR::setCursor(unsigned long long offset)
{
    // SetCurrentOffset refuses offsets beyond the allocation and leaves the cursor where it was;
    // the offset is narrowed to unsigned long.
    SetCurrentOffset(static_cast<unsigned long>(offset));
}

void CQoLiteVariantR::freeLevels()
{
    CQoAlloc::Free(m_pLevels);
    m_pLevels = nullptr;
    m_nStackCapacity = 0;
    m_iLevel = -1;
}

int CQoLiteVariantR::SetPointer(void* data, unsigned long size, unsigned long /*allocated*/)
{
    // data must be a CQoAlloc block: Adopt takes its size from the block header and the array
    // frees it later. The allocated argument is unused; levels are dropped and the cursor returns
    // to 0.
    Adopt(data, size);
    freeLevels();
    return 0;
}

int CQoLiteVariantR::Clear()
{
    FreeData();
    freeLevels();
    return 0;
}

int CQoLiteVariantR::Reset()
{
    // Keeps the bytes; back at the top level with the cursor at 0.
    freeLevels();
    setCursor(0);
    return 0;
}

int CQoLiteVariantR::Decompress()
{
    const unsigned char* data = bytes();
    const std::uint64_t size = GetSize();
    // Buffers too short or without the magic count as uncompressed and succeed with 0.
    if (!data || size <= kCompressedHeader || std::memcmp(data, kCompressedMagic, sizeof kCompressedMagic) != 0)
        return 0;
    // The header stores the inflated size at offset 4; 0 means there is nothing to inflate.
    const std::uint64_t stated = u64At(data + 4);
    if (stated == 0)
        return 0;
    const std::uint64_t streamSize = size - kCompressedHeader;
    std::uint64_t possible = 0;
    // A 100-byte stream can state at most 103200 bytes; when that product overflows, only the 1
    // GiB cap applies.
    if (stated > kMaxInflatedSize || (Kiv::Checked::mul(streamSize, kMaxInflateRatio, possible) && stated > possible))
        return kFailed;
    // Inflate into a new block, which becomes the reader's bytes (no copy)
    // only when the stream inflates to exactly the stated size; otherwise the
    // stored bytes stay as they are.
    void* block = CQoAlloc::Alloc(0, static_cast<unsigned long>(stated), 16);
    if (!block)
        return kFailed;
    uLongf inflated = static_cast<uLongf>(stated);
    // zlib reports in inflated how many bytes it wrote into the stated room.
    const int rc = uncompress(static_cast<Bytef*>(block), &inflated, data + kCompressedHeader, static_cast<uLong>(streamSize));
    // A stream that inflates to another compressed buffer is refused: each
    // layer may grow by the full ratio, so nesting would let a few bytes ask
    // for the absolute cap. No writer wraps a compressed buffer again.
    const bool nested = stated >= sizeof kCompressedMagic && std::memcmp(block, kCompressedMagic, sizeof kCompressedMagic) == 0;
    if (rc != Z_OK || inflated != stated || nested) {
        CQoAlloc::Free(block);
        return kFailed;
    }
    // Adopt frees the compressed bytes and puts the cursor at 0; the level stack is left as it
    // was.
    Adopt(block, static_cast<unsigned long>(stated));
    return 0;
}

int CQoLiteVariantR::ConvertLV31toLV32()
{
    if (!GetData() || GetSize() == 0)
        return 0;
    // Conversion always starts at the buffer's first item and its result is ignored, so a level it
    // does not reach stays type 10.
    OffsetIndicesToRelative(GetData(), GetSize(), 0);
    return 0;
}

void CQoLiteVariantR::decompressUnderCursor()
{
    const unsigned long long c = cursor();
    // Only the first magic byte is tested here; Decompress checks the whole header, and when it
    // fails the bytes stay as they were.
    if (c < GetSize() && bytes()[c] == kCompressedMagic[0])
        Decompress();
}

bool CQoLiteVariantR::innermostLevel(Item& level) const
{
    if (m_iLevel < 0 || !m_pLevels)
        return false;
    // The stack entry must still parse as a converted level; after the bytes change it may not.
    return parseItem(bytes(), GetSize(), m_pLevels[m_iLevel], level) && level.type == TypeLevel;
}

unsigned long long CQoLiteVariantR::regionEnd() const
{
    if (m_iLevel < 0)
        return GetSize();
    Item level;
    // Inside a level the region ends at its child table; an unreadable level yields 0, so no item
    // is on.
    return innermostLevel(level) ? level.table : 0;
}

// The cursor stands on an item while at least 5 bytes remain from it and,
// inside a level, it lies before the level's table.
bool CQoLiteVariantR::onItem() const
{
    const unsigned long long c = cursor();
    const unsigned long long size = GetSize();
    // In a 100-byte buffer a cursor at 95 stands on an item (5 bytes remain), at 96 it does not.
    return c < size && size - c > 4 && c < regionEnd();
}

bool CQoLiteVariantR::currentItem(Item& item, bool decompress)
{
    if (decompress)
        decompressUnderCursor();
    const unsigned long long c = cursor();
    // Parsing is bounded by the region, so an item cannot run into the level's table.
    return c < GetSize() && parseItem(bytes(), regionEnd(), c, item);
}

// An older-form level under the cursor: convert the buffer from its first
// item. A level that stays unconverted (it is not part of the first item's
// tree) is not read with the wrong offsets.
bool CQoLiteVariantR::convertUnderCursor()
{
    ConvertLV31toLV32();
    return bytes()[cursor()] == TypeLevel;
}

int CQoLiteVariantR::FirstValue()
{
    if (m_iLevel < 0) {
        setCursor(0);
        return 0;
    }
    Item level;
    if (!innermostLevel(level))
        return kFailed;
    // The first child follows the level's fixed fields.
    setCursor(level.value + kLevelFields);
    return 0;
}

int CQoLiteVariantR::NextValue()
{
    if (!onItem())
        return kFailed;
    // Inflating replaces the bytes, so the position is tested again afterwards.
    decompressUnderCursor();
    if (!onItem())
        return kFailed;
    const unsigned char type = bytes()[cursor()];
    if (type == TypeLevelLV31 && !convertUnderCursor())
        return kFailed;
    Item item;
    if (!currentItem(item, false))
        return kFailed;
    // Steps past the whole item; for a level that includes its children and table.
    setCursor(item.end);
    return 0;
}

int CQoLiteVariantR::IsNextValue()
{
    decompressUnderCursor();
    return onItem() ? 1 : 0;
}

bool CQoLiteVariantR::wholeCurrentItem(Item& item)
{
    if (!GetData() || cursor() >= GetSize())
        return false;
    decompressUnderCursor();
    if (cursor() >= GetSize())
        return false;
    if (bytes()[cursor()] == TypeLevelLV31 && !convertUnderCursor())
        return false;
    return currentItem(item, false);
}

int CQoLiteVariantR::CurrentLevelBegin(unsigned int* count)
{
    Item level;
    if (!wholeCurrentItem(level) || level.type != TypeLevel)
        return kFailed;
    // Callers walk the tree recursively; a bound on the nesting keeps damaged
    // data from exhausting their stack.
    if (m_iLevel + 1 >= LiteVariantMaxDepth)
        return kFailed;
    // Capacity in multiples of 8 entries: depths -1 to 6 give 8, 7 to 14 give 16, so index
    // m_iLevel + 1 always fits; growth zero-fills.
    const unsigned int capacity = 8 * static_cast<unsigned int>((m_iLevel + 9) / 8);
    if (capacity != m_nStackCapacity) {
        void* grown = CQoAlloc::ReAlloc(m_pLevels, capacity * sizeof(unsigned long long), CQoAlloc::kZeroFill, 16);
        if (!grown)
            throw std::bad_alloc();
        m_pLevels = static_cast<unsigned long long*>(grown);
        m_nStackCapacity = capacity;
    }
    // The level item's own offset is pushed, the cursor goes to its first child and count receives
    // the level's child count.
    m_pLevels[++m_iLevel] = level.offset;
    setCursor(level.value + kLevelFields);
    if (count)
        *count = level.count;
    return 0;
}

int CQoLiteVariantR::LevelBegin(const wchar_t* name, unsigned int* count)
{
    const int rc = moveTo(name);
    // moveTo's failure code is passed on; the level is entered only when the name was found.
    return rc != 0 ? rc : CurrentLevelBegin(count);
}

int CQoLiteVariantR::LevelEnd()
{
    if (m_iLevel < 0)
        return 0;
    // The cursor returns to the level item itself, so a following NextValue steps past the whole
    // level.
    setCursor(m_pLevels[m_iLevel]);
    m_pLevels[m_iLevel] = 0;
    // Leaving the last level frees the stack.
    if (--m_iLevel < 0)
        freeLevels();
    return 0;
}

// A path "\A\B\C" goes to the top, enters A and then B, and searches C
// there; a trailing backslash searches the unnamed item, and a doubled
// backslash ends the walk, the rest being searched as one name.
int CQoLiteVariantR::Find(const wchar_t* name, unsigned long long& offset)
{
    if (!name)
        return kFailed;
    const std::wstring path(name);
    std::size_t pos = 0;
    // Without a leading backslash the name is searched from the current position and level.
    if (!path.empty() && path[0] == L'\\') {
        Reset();
        pos = 1;
        while (pos < path.size()) {
            const std::size_t slash = path.find(L'\\', pos);
            // For "\A\B\C" the slashes at 2 and 4 yield A and B; then find returns npos and C is
            // searched inside B.
            if (slash == std::wstring::npos || slash == pos)
                break;
            unsigned long long found = 0;
            // At the top no level is entered, so only the item under the cursor can match there; a
            // failing step leaves the reader in the levels entered so far.
            if (findHere(searchUnits(path.substr(pos, slash - pos)), found) != 0)
                return kFailed;
            setCursor(found);
            if (CurrentLevelBegin(nullptr) != 0)
                return kFailed;
            pos = slash + 1;
        }
    }
    return findHere(searchUnits(path.substr(pos)), offset);
}

// The item under the cursor first (a sequential walk by name costs one
// comparison per item), then a binary search over the sorted child table of
// the innermost level.
int CQoLiteVariantR::findHere(const std::u16string& name, unsigned long long& offset)
{
    if (onItem()) {
        decompressUnderCursor();
        Item head;
        if (onItem() && parseHead(bytes(), regionEnd(), cursor(), head) && compareName(bytes(), head, name) == 0) {
            offset = cursor();
            return 0;
        }
    }
    Item level;
    if (m_iLevel < 0 || !innermostLevel(level))
        return kFailed;
    const unsigned char* data = bytes();
    // Table entries are offsets from the level, so valid entries lie from the first child up to
    // the table, both measured from the level's offset.
    const std::uint64_t firstChild = level.value + kLevelFields - level.offset;
    const std::uint64_t tableOffset = level.table - level.offset;
    std::uint64_t lo = 0;
    std::uint64_t hi = level.count;
    // The binary search needs the table sorted in compareName's order; a negative order means the
    // child sorts before the name.
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const std::uint64_t entry = u64At(data + level.table + 8 * mid);
        Item child;
        // Any bad entry met ends the search with failure.
        if (entry < firstChild || entry >= tableOffset || !parseHead(data, level.table, level.offset + entry, child))
            return kFailed;
        const int order = compareName(data, child, name);
        if (order == 0) {
            offset = child.offset;
            return 0;
        }
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return kFailed;
}

CQoLiteVariantR::Position CQoLiteVariantR::position() const
{
    return Position{m_iLevel, cursor()};
}

void CQoLiteVariantR::restorePosition(const Position& saved)
{
    // LevelEnd moves the cursor at each step, so the saved cursor is set only after the levels are
    // left.
    while (m_iLevel > saved.level)
        LevelEnd();
    setCursor(saved.cursor);
}

int CQoLiteVariantR::restoringOnThrow(const std::function<int()>& walk)
{
    const Position start = position();
    try {
        // The walk's own result is returned unchanged; a throw restores depth and cursor and is
        // rethrown.
        return walk();
    } catch (...) {
        restorePosition(start);
        throw;
    }
}

bool CQoLiteVariantR::currentRunType(std::wstring& runtype)
{
    Item item;
    // Only a text item whose name is the runtype name qualifies.
    if (!onItem() || !currentItem(item, false) || item.type != TypeText || nameUnits(bytes(), item) != kRunTypeUnits)
        return false;
    return currentText(L"", runtype);
}

int CQoLiteVariantR::moveTo(const wchar_t* name)
{
    unsigned long long offset = 0;
    const int rc = Find(name, offset);
    // The cursor moves only on success, though Find may already have reset and entered levels for
    // a path.
    if (rc == 0)
        setCursor(offset);
    return rc;
}

int CQoLiteVariantR::walkLevel(const std::function<int(const Item&)>& visit)
{
    while (IsNextValue()) {
        Item item;
        if (!wholeCurrentItem(item))
            return kFailed;
        const int rc = visit(item);
        if (rc != 0)
            return rc;
        // Every item is at least its two head bytes long, so each step moves.
        setCursor(item.offset);
        if (NextValue() != 0)
            return kFailed;
    }
    return 0;
}

int CQoLiteVariantR::IsValueSet(const wchar_t* name)
{
    unsigned long long offset = 0;
    // Only reports presence, yet a path argument still moves the reader into its levels.
    return Find(name, offset) == 0 ? 1 : 0;
}

unsigned char CQoLiteVariantR::GetCurrentType()
{
    decompressUnderCursor();
    const unsigned long long c = cursor();
    if (c >= GetSize() || c >= regionEnd())
        return 0;
    const unsigned char type = bytes()[c];
    Item item;
    // Known types other than the older level must parse within the region, else 0; an older level
    // or a type outside the range is returned unchecked.
    if (type >= TypeBool && type <= TypeLevel && type != TypeLevelLV31 && !parseItem(bytes(), regionEnd(), c, item))
        return 0;
    return type;
}

int CQoLiteVariantR::GetCurrentName(wchar_t* buffer, unsigned int length)
{
    // A zero length leaves no room even for the NUL.
    if (!buffer || length == 0)
        return kFailed;
    decompressUnderCursor();
    Item head;
    if (cursor() >= GetSize() || !parseHead(bytes(), regionEnd(), cursor(), head))
        return kFailed;
    const std::wstring name = namesToWide(nameUnits(bytes(), head));
    // Room for the terminating NUL inside the caller's length.
    copyIntoBuffer(buffer, length, name.substr(0, length - 1));
    return 0;
}

CQoStringW CQoLiteVariantR::GetCurrentName()
{
    decompressUnderCursor();
    Item head;
    if (cursor() >= GetSize() || !parseHead(bytes(), regionEnd(), cursor(), head))
        return CQoStringW();
    // An empty string when no item head parses at the cursor.
    return CQoStringW(namesToWide(nameUnits(bytes(), head)).c_str(), 0);
}

// The current item's value when its type fits, otherwise the default.
template <typename T, typename Fits, typename Decode>
T CQoLiteVariantR::currentValue(T defaultValue, Fits fits, Decode decode)
{
    Item item;
    return currentItem(item) && fits(item.type) ? decode(bytes() + item.value) : defaultValue;
}

bool CQoLiteVariantR::GetCurrentValue(bool defaultValue)
{
    return currentValue(defaultValue, isType<TypeBool>, boolAt);
}

int CQoLiteVariantR::GetCurrentValue(int defaultValue)
{
    // Signed and unsigned 32-bit items are both accepted, read as the same four bytes: an unsigned
    // 0xFFFFFFFF reads as -1.
    return currentValue(defaultValue, isInt32, i32At);
}

unsigned int CQoLiteVariantR::GetCurrentValue(unsigned int defaultValue)
{
    return currentValue(defaultValue, isInt32, u32At);
}

long long CQoLiteVariantR::GetCurrentValue(long long defaultValue)
{
    // The current-value readers accept only the exact 64-bit type, while the named Get overloads
    // take either 64-bit type.
    return currentValue(defaultValue, isType<TypeInt64>, i64At);
}

unsigned long long CQoLiteVariantR::GetCurrentValue(unsigned long long defaultValue)
{
    return currentValue(defaultValue, isType<TypeUInt64>, u64At);
}

double CQoLiteVariantR::GetCurrentValue(double defaultValue)
{
    return currentValue(defaultValue, isType<TypeDouble>, doubleAt);
}

void* CQoLiteVariantR::GetCurrentValue(void* defaultValue)
{
    return currentValue(defaultValue, isType<TypePointer>, pointerAt);
}

const char16_t* CQoLiteVariantR::GetCurrentValue(const char16_t* defaultValue)
{
    // The pointer addresses the buffer's bytes and stays valid only until they are replaced, as by
    // Decompress, SetPointer or Clear.
    return currentValue(defaultValue, isType<TypeText>, textAt);
}

// The text of the current type-8 item up to its NUL, or the default.
bool CQoLiteVariantR::currentText(const wchar_t* defaultValue, std::wstring& text)
{
    Item item;
    if (!currentItem(item) || item.type != TypeText) {
        text = defaultValue ? defaultValue : L"";
        return false;
    }
    std::u16string units;
    // Every unit but the last is taken, without stopping at an earlier NUL: a value from 10 to 18
    // yields the units at 10, 12 and 14.
    for (std::uint64_t p = item.value; p + 2 < item.end; p += 2)
        units += static_cast<char16_t>(u16At(bytes() + p));
    text = Kiv::StringConversions::utf16_to_wstring(units);
    return true;
}

CQoStringW& CQoLiteVariantR::GetCurrentValueCQoStringW(CQoStringW& out, const wchar_t* defaultValue)
{
    std::wstring text;
    currentText(defaultValue, text);
    out = CQoStringW(text.c_str(), 0);
    return out;
}

int CQoLiteVariantR::GetCurrentValueIntoBuffer(wchar_t* buffer, int length, const wchar_t* defaultValue)
{
    std::wstring text;
    currentText(defaultValue, text);
    if (buffer && length > 0)
        copyIntoBuffer(buffer, static_cast<std::uint64_t>(length), text);
    return 0;
}

const void* CQoLiteVariantR::GetCurrentValue(unsigned long long* size)
{
    Item item;
    if (!currentItem(item) || item.type != TypeBlock)
        return nullptr;
    if (size)
        *size = u64At(bytes() + item.value);
    return bytes() + item.value + 8;
}

int CQoLiteVariantR::GetCurrentValue(CQoByteArray& out)
{
    Item item;
    if (!currentItem(item, false) || item.type != TypeBlock)
        return kFailed;
    const std::uint64_t count = u64At(bytes() + item.value);
    // An empty block empties out entirely, freeing its data.
    if (count == 0) {
        out.FreeData();
        return 0;
    }
    // SetData replaces with an exact allocation; a partial copy also counts as failure.
    return out.SetData(bytes() + item.value + 8, static_cast<unsigned long>(count), 0, 0) == 0 ? 0 : kFailed;
}

int CQoLiteVariantR::GetCurrentValue(void* buffer, unsigned long long length)
{
    Item item;
    if (!currentItem(item, false) || item.type != TypeBlock)
        return kFailed;
    // Copies at most length bytes; a null buffer is refused only when something would be copied.
    const std::uint64_t n = std::min<std::uint64_t>(length, u64At(bytes() + item.value));
    if (n != 0) {
        if (!buffer)
            return kFailed;
        std::memcpy(buffer, bytes() + item.value + 8, n);
    }
    return 0;
}

int CQoLiteVariantR::ReadCurrentValue(void* out, unsigned long long size)
{
    Item item;
    if (!currentItem(item, false))
        return kFailed;
    return copyValue(bytes(), item, out, size);
}

bool CQoLiteVariantR::findItem(const wchar_t* name, Item& item)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return false;
    setCursor(offset);
    return currentItem(item);
}

int CQoLiteVariantR::Read(unsigned char type, const wchar_t* name, void* out, unsigned long long size)
{
    Item item;
    if (!findItem(name, item))
        return kFailed;
    // The two 32-bit types stand in for each other, as do the two 64-bit types; every other type
    // must match exactly.
    const bool fits = (isInt32(type) && isInt32(item.type)) || (isInt64(type) && isInt64(item.type)) || item.type == type;
    if (!fits || copyValue(bytes(), item, out, size) != 0)
        return kFailed;
    // On success the cursor moves past the item; NextValue's result is ignored.
    NextValue();
    return 0;
}

// The named item's value when its type fits (the cursor then after the
// item), otherwise the default.
template <typename T, typename Fits, typename Decode>
T CQoLiteVariantR::namedValue(const wchar_t* name, T defaultValue, Fits fits, Decode decode)
{
    Item item;
    if (!findItem(name, item) || !fits(item.type))
        return defaultValue;
    // Decoded before NextValue moves the cursor on.
    const T value = decode(bytes() + item.value);
    NextValue();
    return value;
}

bool CQoLiteVariantR::Get(const wchar_t* name, bool defaultValue)
{
    return namedValue(name, defaultValue, isType<TypeBool>, boolAt);
}

int CQoLiteVariantR::Get(const wchar_t* name, int defaultValue)
{
    return namedValue(name, defaultValue, isInt32, i32At);
}

unsigned int CQoLiteVariantR::Get(const wchar_t* name, unsigned int defaultValue)
{
    return namedValue(name, defaultValue, isInt32, u32At);
}

long long CQoLiteVariantR::Get(const wchar_t* name, long long defaultValue)
{
    return namedValue(name, defaultValue, isInt64, i64At);
}

unsigned long long CQoLiteVariantR::Get(const wchar_t* name, unsigned long long defaultValue)
{
    return namedValue(name, defaultValue, isInt64, u64At);
}

double CQoLiteVariantR::Get(const wchar_t* name, double defaultValue)
{
    return namedValue(name, defaultValue, isType<TypeDouble>, doubleAt);
}

void* CQoLiteVariantR::Get(const wchar_t* name, void* defaultValue)
{
    return namedValue(name, defaultValue, isType<TypePointer>, pointerAt);
}

const char16_t* CQoLiteVariantR::Get(const wchar_t* name, const char16_t* defaultValue)
{
    return namedValue(name, defaultValue, isType<TypeText>, textAt);
}

bool CQoLiteVariantR::findText(const wchar_t* name, const wchar_t* defaultValue, std::wstring& text)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0) {
        text = defaultValue ? defaultValue : L"";
        return false;
    }
    setCursor(offset);
    // A non-text item leaves the default in text and the cursor on the item.
    if (!currentText(defaultValue, text))
        return false;
    NextValue();
    return true;
}

CQoStringW& CQoLiteVariantR::GetCQoStringW(CQoStringW& out, const wchar_t* name, const wchar_t* defaultValue)
{
    std::wstring text;
    findText(name, defaultValue, text);
    out = CQoStringW(text.c_str(), 0);
    return out;
}

int CQoLiteVariantR::GetStringIntoBuffer(wchar_t* buffer, int length, const wchar_t* name, const wchar_t* defaultValue)
{
    std::wstring text;
    findText(name, defaultValue, text);
    if (buffer && length > 0)
        copyIntoBuffer(buffer, static_cast<std::uint64_t>(length), text);
    return 0;
}

int CQoLiteVariantR::Get(const wchar_t* name, CQoByteArray& out)
{
    Item item;
    if (!findItem(name, item) || item.type != TypeBlock)
        return kFailed;
    // GetCurrentValue parses the item again at the cursor that findItem left.
    const int rc = GetCurrentValue(out);
    if (rc == 0)
        NextValue();
    return rc;
}

int CQoLiteVariantR::Get(const wchar_t* name, void* buffer, unsigned long long length)
{
    Item item;
    if (!findItem(name, item) || item.type != TypeBlock)
        return kFailed;
    const int rc = GetCurrentValue(buffer, length);
    if (rc == 0)
        NextValue();
    return rc;
}

const void* CQoLiteVariantR::Get(const wchar_t* name, unsigned long long* size)
{
    Item item;
    if (!findItem(name, item) || item.type != TypeBlock)
        return nullptr;
    const void* value = GetCurrentValue(size);
    // The cursor moves past the item while the returned pointer still addresses its bytes.
    NextValue();
    return value;
}

} // namespace KivLegacy
