/*
 * Keeps a growable byte buffer in CQoAlloc blocks, with a size in use, an allocation, a growth
 * step and a user-owned cursor. SetData is the one path that copies bytes in: it grows the block
 * by the chosen policy, rebases a source inside the block across the move, then copies what fits.
 * Copying and assignment go through SetData with exact allocation, and Adopt lets derived readers
 * take over a ready CQoAlloc block. The cursor is only checked against the allocation, never
 * against the size in use.
 */
#include "CQoByteArray.h"

#include <cstring>

#include "CQoAlloc.h"
#include "io/Checked.h"

namespace KivLegacy {

namespace {
constexpr unsigned long kDefaultIncrement = 1024;
constexpr unsigned long kAlignment = 16;
} // namespace

CQoByteArray::CQoByteArray()
{
    Init(kDefaultIncrement);
}

CQoByteArray::CQoByteArray(unsigned long increment)
{
    Init(increment);
}

CQoByteArray::CQoByteArray(const void* data, unsigned long size, unsigned long increment)
{
    Init(increment);
    if (size == 0)
        return;
    m_pData = static_cast<unsigned char*>(CQoAlloc::Alloc(0, size, kAlignment));
    if (!m_pData)
        return;
    m_nAllocated = size;
    if (data) {
        std::memcpy(m_pData, data, size);
        m_nSize = size;
    }
}

CQoByteArray::CQoByteArray(const CQoByteArray& other)
{
    Init(other.m_nIncrement);
    SetData(other.GetData(), other.GetSize(), ModeOpReplace, ModeAllocExact);
}

CQoByteArray::~CQoByteArray()
{
    CQoAlloc::Free(m_pData);
}

void CQoByteArray::Init(unsigned long increment)
{
    m_pData = nullptr;
    m_nCurrentOffset = 0;
    m_nSize = 0;
    m_nAllocated = 0;
    // A zero increment becomes 1, which keeps the division by the increment in SetData defined.
    m_nIncrement = increment ? increment : 1;
}

CQoByteArray& CQoByteArray::operator=(const CQoByteArray& other)
{
    if (this != &other) {
        // The old block is freed first so the copy allocates exactly the source's size; this array
        // keeps its own increment, and its current offset returns to 0.
        FreeData();
        SetData(other.GetData(), other.GetSize(), ModeOpReplace, ModeAllocExact);
    }
    return *this;
}

bool CQoByteArray::operator==(const CQoByteArray& other) const
{
    return m_nSize == other.m_nSize && (m_nSize == 0 || std::memcmp(m_pData, other.m_pData, m_nSize) == 0);
}

bool CQoByteArray::operator!=(const CQoByteArray& other) const
{
    return !(*this == other);
}

int CQoByteArray::SetData(const void* src, unsigned long n, int op, int alloc)
{
    const unsigned long base = op == ModeOpAppend ? m_nSize : 0;
    // base never exceeds the allocation, since the size is only ever set within it, so room cannot
    // wrap.
    const unsigned long room = m_nAllocated - base;
    int result = 0;

    if (room < n && alloc != ModeAllocNever) {
        unsigned long needed = 0;
        if (!Kiv::Checked::add(base, n, needed))
            return -3;
        unsigned long target = needed;
        // Example with increment 1024: allocation 1024, size 1000, appending 100 needs 1100; the
        // deficit 76 gives one step of 1024 and the target 2048. With allocation 5000 and a need
        // of 5100, the step 1024 is below 5000, so it is raised to 5 increments, 5120, and the
        // target becomes 10120.
        if (alloc == ModeAllocIncrement) {
            // Whole increments, one more than the deficit needs; and at least
            // the current allocation again, so that appending in a loop
            // reallocates a logarithmic number of times.
            const unsigned long deficit = needed - m_nAllocated;
            unsigned long grow = 0;
            if (!Kiv::Checked::mul(deficit / m_nIncrement + 1, m_nIncrement, grow))
                return -3;
            if (grow < m_nAllocated) {
                const unsigned long steps = m_nAllocated / m_nIncrement + (m_nAllocated % m_nIncrement != 0);
                if (!Kiv::Checked::mul(steps, m_nIncrement, grow))
                    return -3;
            }
            if (!Kiv::Checked::add(m_nAllocated, grow, target))
                return -3;
        }
        // src may lie inside the block that is about to move.
        const auto* s = static_cast<const unsigned char*>(src);
        const bool inside = s && m_pData && s >= m_pData && s < m_pData + m_nAllocated;
        const unsigned long srcOffset = inside ? static_cast<unsigned long>(s - m_pData) : 0;
        // ReAlloc may move the data, so the source offset is rebased afterwards. When it fails the
        // old block stays, the result becomes -3 and the copy below still stores what fits.
        void* grown = CQoAlloc::ReAlloc(m_pData, target, 0, kAlignment);
        if (grown) {
            m_pData = static_cast<unsigned char*>(grown);
            m_nAllocated = target;
            if (inside)
                src = m_pData + srcOffset;
        } else {
            result = -3;
        }
    }

    if (!src)
        return result;
    const unsigned long space = m_nAllocated - base;
    const unsigned long count = space < n ? space : n;
    // Nothing fits while bytes were asked for: -9. With n of 0 the growth result is returned.
    if (count == 0)
        return n > 0 ? -9 : result;
    // memmove, because src may overlap the destination inside this block.
    std::memmove(m_pData + base, src, count);
    m_nSize = base + count;
    // A partial copy reports -8 even when growth also failed.
    return count < n ? -8 : result;
}

void CQoByteArray::FreeData()
{
    CQoAlloc::Free(m_pData);
    m_pData = nullptr;
    m_nCurrentOffset = 0;
    m_nSize = 0;
    m_nAllocated = 0;
}

void CQoByteArray::Adopt(void* block, unsigned long size)
{
    // Adopting the block already held must not free it.
    if (block != m_pData)
        CQoAlloc::Free(m_pData);
    m_pData = static_cast<unsigned char*>(block);
    m_nAllocated = CQoAlloc::Size(block);
    m_nSize = size < m_nAllocated ? size : m_nAllocated;
    m_nCurrentOffset = 0;
}

void CQoByteArray::SetIncrement(unsigned long increment)
{
    m_nIncrement = increment ? increment : 1;
}

int CQoByteArray::SetCurrentOffset(unsigned long offset)
{
    // An offset equal to the allocation is allowed: the position just past the block.
    if (offset > m_nAllocated)
        return -4;
    m_nCurrentOffset = offset;
    return 0;
}

int CQoByteArray::SetCurrentOffsetPtr(void* address)
{
    const auto* a = static_cast<unsigned char*>(address);
    // A null address or one below the block is -4; otherwise the distance is checked like an
    // offset.
    if (!a || !m_pData || a < m_pData)
        return -4;
    return SetCurrentOffset(static_cast<unsigned long>(a - m_pData));
}

unsigned long CQoByteArray::GetCurrentOffset() const
{
    return m_nCurrentOffset > m_nAllocated ? 0 : m_nCurrentOffset;
}

void* CQoByteArray::GetCurrentOffsetPtr() const
{
    return m_pData + GetCurrentOffset();
}

void* CQoByteArray::GetData() const
{
    return m_pData;
}

void* CQoByteArray::GetData(unsigned long n)
{
    // n of 0 or beyond the allocation leaves the size unchanged; the block is returned either way.
    if (n != 0 && n <= m_nAllocated)
        m_nSize = n;
    return m_pData;
}

unsigned long CQoByteArray::GetSize() const
{
    return m_nSize;
}

void CQoByteArray::SetSize(unsigned long n)
{
    if (n <= m_nAllocated)
        m_nSize = n;
}

unsigned long CQoByteArray::GetAllocated() const
{
    return m_nAllocated;
}

} // namespace KivLegacy
