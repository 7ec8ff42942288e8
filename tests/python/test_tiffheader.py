"""The photometric interpretation read from a TIFF file's first directory,
from headers laid out byte by byte: classic and BigTIFF, both byte orders,
the tag as SHORT or LONG, and files that end or point where they must not."""

import struct

import pytest

from qv3._tiffheader import photometric


def classic(order, entries, ifd_at=8, count=None, cut=None):
    """A classic TIFF: header, then at `ifd_at` the entry count (the
    entries' own unless `count` says otherwise) and 12-byte entries of
    (tag, type, value count 1, value in the first bytes of the field)."""
    head = (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, ifd_at)
    body = bytes(max(0, ifd_at - len(head)))
    body += struct.pack(order + "H", len(entries) if count is None else count)
    for tag, kind, value in entries:
        field = struct.pack(order + ("H" if kind == 3 else "I"), value).ljust(4, b"\0")
        body += struct.pack(order + "HHI", tag, kind, 1) + field
    data = head + body + struct.pack(order + "I", 0)
    return data if cut is None else data[:cut]


def big(order, entries, count=None):
    """A BigTIFF: header (43, 8, 0, u64 offset), u64 entry count (the
    entries' own unless `count` says otherwise), 20-byte entries (tag, type,
    u64 value count, 8-byte value field)."""
    head = (b"II" if order == "<" else b"MM") + struct.pack(order + "HHHQ", 43, 8, 0, 16)
    body = struct.pack(order + "Q", len(entries) if count is None else count)
    for tag, kind, value in entries:
        field = struct.pack(order + ("H" if kind == 3 else "I"), value).ljust(8, b"\0")
        body += struct.pack(order + "HHQ", tag, kind, 1) + field
    return head + body + struct.pack(order + "Q", 0)


WIDTH, SHORT, LONG, ASCII = 256, 3, 4, 2


@pytest.mark.parametrize("data, expected", [
    (classic("<", [(WIDTH, SHORT, 5), (262, SHORT, 2)]), 2),
    (classic(">", [(WIDTH, SHORT, 5), (262, SHORT, 2)]), 2),
    (classic("<", [(262, LONG, 1)]), 1),
    (classic(">", [(262, LONG, 3)]), 3),
    (classic("<", [(262, SHORT, 0)], ifd_at=4096), 0),
    (big("<", [(WIDTH, SHORT, 5), (262, SHORT, 2)]), 2),
    (big(">", [(262, LONG, 6)]), 6),
    (classic("<", [(WIDTH, SHORT, 5)]), None),
    (classic("<", [(262, ASCII, 2)]), None),
    (b"GIF89a" + bytes(64), None),
    (b"II*\0", None),
    (b"II" + struct.pack("<HI", 41, 8) + bytes(32), None),
    (b"II" + struct.pack("<HHHQ", 43, 8, 0, 16), None),
    (b"II" + struct.pack("<HI", 42, 1 << 31) + bytes(32), None),
    # a count far beyond the file: only the entries the file holds are read
    (classic("<", [(WIDTH, SHORT, 5), (262, SHORT, 2)], count=65535), 2),
    (big("<", [(WIDTH, SHORT, 5), (262, SHORT, 2)], count=1 << 63), 2),
    # the file ends inside the photometric entry
    (classic("<", [(WIDTH, SHORT, 5), (262, SHORT, 2)], cut=8 + 2 + 12 + 8), None),
], ids=["little-endian", "big-endian", "LONG", "LONG, big-endian", "directory far on", "BigTIFF",
        "BigTIFF, big-endian", "no such tag", "tag of another type", "not a TIFF", "header cut",
        "unknown version", "BigTIFF without its directory", "directory beyond the end", "count beyond the end",
        "BigTIFF count of 2**63", "entry cut"])
def test_photometric_from_hand_laid_headers(data, expected):
    asked = []

    def read_at(offset, size):
        asked.append(size)
        return data[offset:offset + size]

    assert photometric(read_at) == expected
    # A count is believed no further than a directory can need.
    assert max(asked) <= 1 << 21
