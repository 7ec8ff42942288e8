#pragma once

#include <functional>
#include <string>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringW.h"

namespace KivLegacy {

class CQoLiteVariantW;
class CQoVariant;
namespace LiteVariant {
struct Item;
}

// Converts the older level form (type 10, whose table offset and child
// offsets count from the first byte of the buffer) at offset, and every such
// level inside it, in place to the current form (type 11, offsets counted
// from the level's own first byte). Nothing happens when the item there is
// not of type 10. Every table and child must lie inside the size bytes of
// the buffer and inside its parent; levels nest at most LiteVariantMaxDepth
// deep. Returns 0, or -9 when the data is damaged (the part converted so far
// stays converted).
int OffsetIndicesToRelative(void* buffer, unsigned long long size, unsigned long long offset);

// Deepest level nesting the lite-variant reader enters.
constexpr int LiteVariantMaxDepth = 256;

// Reads the lite-variant encoding in place: the bytes live in the byte-array
// base, the cursor is the byte array's current offset, and a stack holds the
// offsets of the entered levels. The stored bytes come from files, so every
// item is checked to lie inside its parent and the buffer before it is read;
// damaged data reads as no item (-9, defaults, null).
//
// Accepts the current form, the older level form (converted in place when a
// level is entered or stepped over) and the compressed "LV0Z" form (replaced
// by the uncompressed bytes on first use).
class CQoLiteVariantR : public virtual CQoByteArray {
public:
    CQoLiteVariantR();
    CQoLiteVariantR(const CQoLiteVariantR& other);
    CQoLiteVariantR& operator=(const CQoLiteVariantR&) = delete;
    ~CQoLiteVariantR() override;

    // Takes data (a CQoAlloc block) as the reader's bytes without copying
    // it (the reader frees it); back to the top.
    int SetPointer(void* data, unsigned long size, unsigned long allocated);
    int Clear();
    int Reset();
    int Decompress();
    int ConvertLV31toLV32();

    // Moving the cursor.
    int FirstValue();
    int NextValue();
    int IsNextValue();
    int CurrentLevelBegin(unsigned int* count);
    int LevelBegin(const wchar_t* name, unsigned int* count);
    int LevelEnd();
    // Finds a child of the current level (or the current item) by name, or
    // an item by a path "\Root\Child\Leaf" from the top.
    int Find(const wchar_t* name, unsigned long long& offset);
    int IsValueSet(const wchar_t* name);

    // The item under the cursor.
    unsigned char GetCurrentType();
    int GetCurrentName(wchar_t* buffer, unsigned int length);
    CQoStringW GetCurrentName();
    bool GetCurrentValue(bool defaultValue);
    int GetCurrentValue(int defaultValue);
    unsigned int GetCurrentValue(unsigned int defaultValue);
    long long GetCurrentValue(long long defaultValue);
    unsigned long long GetCurrentValue(unsigned long long defaultValue);
    double GetCurrentValue(double defaultValue);
    void* GetCurrentValue(void* defaultValue);
    // Points into the data; the text is not aligned for char16_t.
    const char16_t* GetCurrentValue(const char16_t* defaultValue);
    CQoStringW& GetCurrentValueCQoStringW(CQoStringW& out, const wchar_t* defaultValue);
    int GetCurrentValueIntoBuffer(wchar_t* buffer, int length, const wchar_t* defaultValue);
    const void* GetCurrentValue(unsigned long long* size);
    int GetCurrentValue(CQoByteArray& out);
    int GetCurrentValue(void* buffer, unsigned long long length);
    int ReadCurrentValue(void* out, unsigned long long size);

    // By name or path; on success the cursor ends after the item read.
    int Read(unsigned char type, const wchar_t* name, void* out, unsigned long long size);
    bool Get(const wchar_t* name, bool defaultValue);
    int Get(const wchar_t* name, int defaultValue);
    unsigned int Get(const wchar_t* name, unsigned int defaultValue);
    long long Get(const wchar_t* name, long long defaultValue);
    unsigned long long Get(const wchar_t* name, unsigned long long defaultValue);
    double Get(const wchar_t* name, double defaultValue);
    void* Get(const wchar_t* name, void* defaultValue);
    const char16_t* Get(const wchar_t* name, const char16_t* defaultValue);
    CQoStringW& GetCQoStringW(CQoStringW& out, const wchar_t* name, const wchar_t* defaultValue);
    int GetStringIntoBuffer(wchar_t* buffer, int length, const wchar_t* name, const wchar_t* defaultValue);
    int Get(const wchar_t* name, CQoByteArray& out);
    int Get(const wchar_t* name, void* buffer, unsigned long long length);
    const void* Get(const wchar_t* name, unsigned long long* size);

    // Conversion to a variant tree (defined with the other variant
    // conversions, LiteVariantTree.h): out becomes the item under the
    // cursor, a level with its whole subtree; the cursor stays on the item.
    // -9 when the cursor is not on an item or the item's tree is damaged
    // (out is then unchanged).
    int GetCurrentValue(CQoVariant& out);
    // The item found by name or path; the cursor stays on it.
    int Get(const wchar_t* name, CQoVariant& out);

    // Copying one item out: out becomes a reader holding a copy of the item
    // under the cursor alone (out may be this reader).
    int ExtractCurrent(CQoLiteVariantR& out);
    // The same for the item found by name or path; the cursor ends after it.
    int Extract(const wchar_t* name, CQoLiteVariantR& out);

    // Rewriting the bytes. Each walks the bytes, writes the new tree with a
    // fresh writer and, on success only, makes it this reader's content (at
    // the top). The source reader may be this reader itself.
    //
    // The first item of the current level, a level, merged with the level of
    // the same name in other: this reader's values win, other's items that
    // this level lacks follow, levels present in both merge member by member.
    int Merge(CQoLiteVariantR& other);
    // Writes into out the union of the current levels of a and b.
    static int MergeLevel(CQoLiteVariantW& out, CQoLiteVariantR& a, CQoLiteVariantR& b);
    // The item at path ("\Root\Child\Leaf") replaced by the item under
    // source's cursor, or removed. -9 for a path without the leading
    // backslash, and when a level on the path cannot be entered.
    int Replace(const wchar_t* path, CQoLiteVariantR& source);
    int Remove(const wchar_t* path);
    // The walks behind Replace and Remove, from a's cursor, with the path
    // after its leading backslash.
    static int MergeLevelEx(CQoLiteVariantW& out, CQoLiteVariantR& a, CQoLiteVariantR& source, const wchar_t* path);
    static int RemoveLevelEx(CQoLiteVariantW& out, CQoLiteVariantR& a, const wchar_t* path);

    // A plain XML element text of the items from the cursor to the end of
    // the current level, appended to text (unchanged on -9, damaged data).
    int LiteVariantToXML(CQoStringW& text);
    // Makes this reader hold the lite variant described by such a text (or
    // by the XML variant text form, whose header and root are skipped).
    int LiteVariantFromXML(const CQoStringW& text);
    // Prints LiteVariantToXML's text.
    int Trace();

private:
    friend class CQoLiteVariantW;

    // Cursor and entered levels, given back by restorePosition after an
    // operation that walked into levels, also when it throws.
    struct Position {
        int level;
        unsigned long long cursor;
    };
    Position position() const;
    void restorePosition(const Position& saved);
    // Runs a walk; when it throws, the position is given back first.
    int restoringOnThrow(const std::function<int()>& walk);
    // True, with the runtype name, when the item under the cursor is the
    // text item that leads a struct's level.
    bool currentRunType(std::wstring& runtype);
    // Find, then the cursor to the item found.
    int moveTo(const wchar_t* name);
    // Visits every item from the cursor to the end of the current level
    // (older-form levels converted first), stepping past each after its
    // visit, which must leave the cursor on the item. 0 when all were
    // visited; the visit's failure, or -9 when an item under the cursor
    // cannot be parsed or stepped over.
    int walkLevel(const std::function<int(const LiteVariant::Item&)>& visit);
    int readVariant(CQoVariant& out);
    int mergeWith(CQoLiteVariantW& out, CQoLiteVariantR& b);
    int rewriteGuarded(CQoLiteVariantW& out, CQoLiteVariantR* source, const std::wstring& path);
    int rewrite(CQoLiteVariantW& out, CQoLiteVariantR* source, const std::wstring& path);
    int appendXml(std::wstring& text);

    const unsigned char* bytes() const;
    unsigned long long cursor() const;
    void setCursor(unsigned long long offset);
    void freeLevels();
    void decompressUnderCursor();
    bool innermostLevel(LiteVariant::Item& level) const;
    unsigned long long regionEnd() const;
    bool onItem() const;
    bool currentItem(LiteVariant::Item& item, bool decompress = true);
    bool currentText(const wchar_t* defaultValue, std::wstring& text);
    bool convertUnderCursor();
    // The item under the cursor with all its bytes inside the current level
    // (decompressed, an older-form level converted first).
    bool wholeCurrentItem(LiteVariant::Item& item);
    // Finds the item under the cursor or a child of the innermost level by
    // its name units alone: a name is never taken as a path.
    int findHere(const std::u16string& name, unsigned long long& offset);
    bool findItem(const wchar_t* name, LiteVariant::Item& item);
    template <typename T, typename Fits, typename Decode>
    T currentValue(T defaultValue, Fits fits, Decode decode);
    template <typename T, typename Fits, typename Decode>
    T namedValue(const wchar_t* name, T defaultValue, Fits fits, Decode decode);
    bool findText(const wchar_t* name, const wchar_t* defaultValue, std::wstring& text);

    int m_iLevel;
    unsigned int m_nStackCapacity;
    unsigned long long* m_pLevels;
};

} // namespace KivLegacy
