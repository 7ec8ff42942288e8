#pragma once

#include <string>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringW.h"

namespace KivLegacy {

class CQoLiteVariantW;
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

private:
    friend class CQoLiteVariantW;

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
