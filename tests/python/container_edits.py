"""Edits of generated container bytes for the reader tests: hide chunks from
the chunk map, change a number of the version 3 attributes block, cut or
damage a file. Each edit keeps every length, so positions stay valid."""

import struct

MAP_NAME = b"QV3 CHUNK MAP SIGNATURE 0000001!"


def map_position(data: bytes) -> int:
    """Position of the chunk-map chunk, from the file's 40-byte trailer."""
    assert data[-40:-8] == MAP_NAME
    return struct.unpack_from("<Q", data, len(data) - 8)[0]


def rename_in_map(data: bytes, old: bytes, new: bytes) -> bytes:
    """Renames map entries (same length), so readers no longer find chunks
    by their old names; the chunks themselves stay where they are."""
    assert len(old) == len(new)
    at = map_position(data)
    tail = data[at:]
    assert old in tail
    return data[:at] + tail.replace(old, new)


def patch_u32(data: bytes, member: str, value: int) -> bytes:
    """Sets an unsigned 32-bit item of the lite-variant metadata: the item's
    UTF-16 name with its terminator is followed by the value."""
    name = (member + "\0").encode("utf-16-le")
    at = data.index(bytes([3, len(name) // 2]) + name)
    at += 2 + len(name)
    return data[:at] + struct.pack("<I", value) + data[at + 4:]
