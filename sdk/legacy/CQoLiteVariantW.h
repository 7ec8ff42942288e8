#pragma once

#include <string>

namespace KivLegacy {

class CQoByteArray;
class CQoLiteVariantR;
class CQoVariant;

// Writes the lite-variant encoding (byte layout in LiteVariantFormat.h):
// items are appended to one growing buffer; a stack of open levels records
// each level's child offsets, and closing a level writes its count, its
// table offset and the child offsets sorted by name. Finalize hands the
// finished bytes to a reader.
class CQoLiteVariantW {
public:
    CQoLiteVariantW();
    CQoLiteVariantW(const CQoLiteVariantW&) = delete;
    CQoLiteVariantW& operator=(const CQoLiteVariantW&) = delete;
    virtual ~CQoLiteVariantW();

    // Appends one item; a null value leaves its bytes zero. Returns 0.
    int Write(unsigned char type, const wchar_t* name, const void* value, unsigned long long size);

    int Set(bool value, const wchar_t* name);
    int Set(int value, const wchar_t* name);
    int Set(unsigned int value, const wchar_t* name);
    int Set(long long value, const wchar_t* name);
    int Set(unsigned long long value, const wchar_t* name);
    int Set(double value, const wchar_t* name);
    int Set(void* value, const wchar_t* name);
    // -9 for a null text.
    int Set(const wchar_t* text, const wchar_t* name);
    int Set(const CQoByteArray& bytes, const wchar_t* name);
    int Set(const void* data, const unsigned long long& size, const wchar_t* name);
    // A variant tree as one item (defined with the other variant
    // conversions, LiteVariantTree.h): a list or struct as a level (a struct
    // led by its runtype in the text item "__m_runType"), a basic value as
    // its item, a named null variant as an empty level. A null name means
    // the variant's own. -9, with nothing written, when the tree's level
    // cannot be opened here (at the top after other items).
    int Set(const CQoVariant& value, const wchar_t* name);

    // Opens a level as the next item; at the top only while nothing has been
    // written (-9 otherwise).
    int LevelBegin(const wchar_t* name);
    // Closes the innermost open level; -9 when none is open.
    int LevelEnd();
    // Copies the reader's current item whole (always in the current level
    // form); -9 when the reader has no valid item there.
    int Append(const CQoLiteVariantR& reader);
    int Reserve(unsigned long long bytes);

    // Name order of the child offset tables, as a qsort comparison of two
    // pointers to items.
    static int CompareItems(const void* a, const void* b);

    // Closes all open levels, optionally wraps the bytes as "LV0Z"
    // (compress == 1), hands them to the reader and empties the writer.
    // Returns the reader's data, or null when compression fails (the reader
    // is then untouched and the writer keeps its bytes).
    void* Finalize(CQoLiteVariantR& reader, int compress);

private:
    friend class CQoLiteVariantR;

    // LevelBegin with a name already in its stored units (copied from
    // another buffer, so that it stays byte for byte the same).
    int levelBegin(const std::u16string& units);

    struct LevelRecord {
        unsigned long long* pOffsets;   // child offsets from the level's first byte
        unsigned long long nOffset;     // the level's first byte in the buffer
        unsigned int nCount;
        unsigned int nAllocated;
    };

    void reserveMore(unsigned long long bytes);
    void append(const void* data, unsigned long long size);
    void appendName(const std::u16string& units);
    void recordChild();
    void freeLevels();

    unsigned char* m_pBuffer;
    unsigned long long m_nCapacity;
    unsigned long long m_nLength;
    int m_iTop;
    unsigned int m_nStackCapacity;
    LevelRecord* m_pLevels;
};

} // namespace KivLegacy
