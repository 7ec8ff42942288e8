#pragma once

namespace KivLegacy {

// Growable byte buffer: a block of `allocated` bytes of which the first
// `size` are in use, a growth step and a current offset that belongs to the
// array's user (a read or write cursor; the array's own operations never
// move it, except FreeData which resets it).
class CQoByteArray {
public:
    // Where SetData copies to.
    enum EQoByteArrayModeOp { ModeOpReplace = 0, ModeOpAppend = 1 };
    // How SetData may grow the block.
    enum EQoByteArrayModeAlloc { ModeAllocExact = 0, ModeAllocNever = 1, ModeAllocIncrement = 2 };

    CQoByteArray();
    explicit CQoByteArray(unsigned long increment);
    // Allocates exactly size bytes; copies them when data is not null (with
    // null data the bytes are only reserved and the size stays 0).
    CQoByteArray(const void* data, unsigned long size, unsigned long increment);
    CQoByteArray(const CQoByteArray& other);
    virtual ~CQoByteArray();

    virtual CQoByteArray& operator=(const CQoByteArray& other);
    virtual bool operator==(const CQoByteArray& other) const;
    virtual bool operator!=(const CQoByteArray& other) const;

    // Copies n bytes from src to offset 0 (op 0) or after the bytes in use
    // (op 1), growing the block as alloc allows. A null src only reserves.
    // Returns 0 done, -3 the block could not grow (out of memory, or a size
    // that does not fit), -8 only part of the bytes stored, -9 none stored.
    // src may point into this array's own block.
    virtual int SetData(const void* src, unsigned long n, int op, int alloc);
    virtual void FreeData();
    virtual void SetIncrement(unsigned long increment);
    // -4 when the offset lies beyond the allocated bytes.
    virtual int SetCurrentOffset(unsigned long offset);
    virtual int SetCurrentOffsetPtr(void* address);
    // The stored offset, or 0 when it lies beyond the allocated bytes.
    virtual unsigned long GetCurrentOffset() const;
    virtual void* GetCurrentOffsetPtr() const;
    virtual void* GetData() const;
    // Marks n reserved bytes as in use (when 0 < n <= allocated) and returns
    // the block, for callers that fill reserved room themselves.
    virtual void* GetData(unsigned long n);
    virtual unsigned long GetSize() const;
    virtual void SetSize(unsigned long n);
    virtual unsigned long GetAllocated() const;

protected:
    void Init(unsigned long increment);
    // Takes a CQoAlloc block as the array's data, without copying it: the
    // block held before is freed, the allocation becomes the block's own
    // size, the first size bytes of it (at most all) are in use and the
    // current offset goes back to 0. A null block leaves the array empty.
    void Adopt(void* block, unsigned long size);

private:
    unsigned char* m_pData;
    unsigned long m_nCurrentOffset;
    unsigned long m_nSize;
    unsigned long m_nAllocated;
    unsigned long m_nIncrement;
};

} // namespace KivLegacy
