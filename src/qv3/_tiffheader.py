"""The photometric interpretation of a TIFF file's first directory.

The SDK hands out the pixels of a colour TIFF (photometric RGB, palette, or
any model read through libtiff's RGBA reader) as three components blue,
green, red, and those of a grey TIFF with several samples in the order
stored; its model does not tell the two apart, so the package reads the one
tag that does.

Layout, in the byte order that "II" (little-endian) or "MM" (big-endian)
names at offset 0:

    classic TIFF: u16 42, u32 offset of the first directory;
                  directory: u16 entry count, 12-byte entries
    BigTIFF:      u16 43, u16 8, u16 0, u64 offset of the first directory;
                  directory: u64 entry count, 20-byte entries

An entry is u16 tag, u16 type, a count (u32 or u64) and the value itself
when it fits the remaining 4 or 8 bytes, as the one SHORT or LONG of
PhotometricInterpretation (tag 262) does.
"""

import struct
from typing import Callable, Optional

PHOTOMETRIC = 262
SHORT, LONG = 3, 4

# No directory needs more entries than there are tags: a count beyond this
# is read no further, so that a claim of 2**64 entries costs nothing.
MOST_ENTRIES = 1 << 16

ReadAt = Callable[[int, int], bytes]


def photometric(read_at: ReadAt) -> Optional[int]:
    """photometric(read_at) -> int or None

    The PhotometricInterpretation of the first directory of a TIFF file, or
    None when the file has no such tag or is no TIFF that this reading
    understands. `read_at(offset, size)` gives up to `size` bytes of the
    file from `offset`, fewer where the file ends: every offset and count
    is believed only as far as the bytes it gives back."""
    head = read_at(0, 16)
    if len(head) < 8 or head[:2] not in (b"II", b"MM"):
        return None
    order = "<" if head[:2] == b"II" else ">"
    (version,) = struct.unpack_from(order + "H", head, 2)
    if version == 42:
        count_format, entry_size, value_at = "H", 12, 8
        (offset,) = struct.unpack_from(order + "I", head, 4)
    elif version == 43 and len(head) == 16:
        count_format, entry_size, value_at = "Q", 20, 12
        (offset,) = struct.unpack_from(order + "Q", head, 8)
    else:
        return None
    count_size = struct.calcsize(count_format)
    raw_count = read_at(offset, count_size)
    if len(raw_count) < count_size:
        return None
    (count,) = struct.unpack(order + count_format, raw_count)
    entries = read_at(offset + count_size, min(count, MOST_ENTRIES) * entry_size)
    for at in range(0, len(entries) - entry_size + 1, entry_size):
        tag, kind = struct.unpack_from(order + "HH", entries, at)
        if tag == PHOTOMETRIC and kind in (SHORT, LONG):
            return struct.unpack_from(order + ("H" if kind == SHORT else "I"), entries, at + value_at)[0]
    return None
