/*
 * Hands out malloc-backed blocks with a 16-byte header just below the returned address, holding
 * the malloc pointer and the requested size. Free, Size and IsBadPtr read that header back, so
 * they accept only null or addresses that Alloc or ReAlloc returned. ReAlloc never resizes: it
 * makes a fresh Alloc, copies, then frees the old block.
 */
#include "CQoAlloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/Checked.h"

namespace KivLegacy {

namespace {

constexpr std::uintptr_t kHeader = 16;

struct Header {
    void* system;
    unsigned long size;
};
static_assert(sizeof(Header) == kHeader, "the block header is 16 bytes");

Header* headerOf(void* block)
{
    return reinterpret_cast<Header*>(static_cast<char*>(block) - kHeader);
}

// Doubles from 16 until the request is reached: 0 to 16 give 16, 24 gives 32, 100 gives 128. A
// request above the largest power of two the type holds shifts a to 0, which Alloc turns into
// null.
std::uintptr_t effectiveAlignment(unsigned long alignment)
{
    std::uintptr_t a = 16;
    while (a < alignment && a != 0)
        a <<= 1;
    return a;
}

} // namespace

void* CQoAlloc::Alloc(unsigned int flags, unsigned long size, unsigned long alignment)
{
    if (size == 0)
        return nullptr;
    const std::uintptr_t align = effectiveAlignment(alignment);
    if (align == 0)
        return nullptr;
    // Room for the header whatever malloc's own alignment is: the handed-out
    // address is the first multiple of align at least 16 bytes above the
    // system address, which lies at most header + align - 1 bytes above it.
    std::size_t total = 0;
    // total is size + align + 16; for size 100 and alignment 16 that is 132 bytes.
    if (!Kiv::Checked::add(size, align, total) || !Kiv::Checked::add(total, kHeader, total))
        return nullptr;
    void* system = std::malloc(total);
    if (!system)
        return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(system) + kHeader;
    // Rounds up to the alignment: with the system block at 0x1008 and align 16, base is 0x1018 and
    // the block starts at 0x1020, so the header sits at 0x1010 and the 100 bytes end inside the
    // 132 allocated.
    const std::uintptr_t aligned = (base + align - 1) & ~(align - 1);
    void* block = reinterpret_cast<void*>(aligned);
    Header* h = headerOf(block);
    h->system = system;
    h->size = size;
    if (flags & kZeroFill)
        std::memset(block, 0, size);
    return block;
}

void* CQoAlloc::ReAlloc(void* block, unsigned long size, unsigned int flags, unsigned long alignment)
{
    if (!block)
        return Alloc(flags, size, alignment);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    void* fresh = Alloc(flags, size, alignment);
    if (!fresh)
        return nullptr;
    // The old block's requested size, not the larger malloc total, bounds the copy.
    const unsigned long old = Size(block);
    std::memcpy(fresh, block, old < size ? old : size);
    Free(block);
    return fresh;
}

void CQoAlloc::Free(void* block)
{
    if (block)
        std::free(headerOf(block)->system);
}

void CQoAlloc::FreeAndSetNull(void** slot)
{
    if (slot && *slot) {
        Free(*slot);
        *slot = nullptr;
    }
}

unsigned long CQoAlloc::Size(void* block, unsigned long)
{
    return block ? headerOf(block)->size : 0;
}

bool CQoAlloc::IsBadPtr(void* block, unsigned long size)
{
    return Size(block) != size;
}

} // namespace KivLegacy
