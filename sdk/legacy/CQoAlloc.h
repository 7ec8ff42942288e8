#pragma once

namespace KivLegacy {

// Aligned heap blocks that carry their own size. Every block has a 16-byte
// header right below the address handed out:
//   -16  8 bytes  the address the system allocator returned for the block
//    -8  8 bytes  the requested size in bytes
// The handed-out address is a multiple of the effective alignment (16, or the
// requested alignment raised to a power of two when that is larger).
class CQoAlloc {
public:
    // Flag bit that zero-fills the block (in ReAlloc: the whole new block).
    static constexpr unsigned int kZeroFill = 8;

    // Null for size 0 and when the system allocation fails (also when
    // size + alignment does not fit).
    static void* Alloc(unsigned int flags, unsigned long size, unsigned long alignment);
    // Always a new block (never grows in place); keeps min(old, new) bytes.
    // On failure returns null and leaves the old block as it was.
    static void* ReAlloc(void* block, unsigned long size, unsigned int flags, unsigned long alignment);
    static void Free(void* block);
    static void FreeAndSetNull(void** slot);
    static unsigned long Size(void* block, unsigned long unused = 0);
    // True when the stored size (0 for null) differs from size.
    static bool IsBadPtr(void* block, unsigned long size);
    static bool CheckAllMemory() { return true; }
    static bool CheckAllMemoryInAllHeaps() { return true; }
};

} // namespace KivLegacy
