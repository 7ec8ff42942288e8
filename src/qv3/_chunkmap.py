"""The chunk map of a Qv3 container, read straight from the file.

A container is a sequence of chunks, each on a 4096-byte boundary::

    u32 magic 0x0ABECEDA, u32 name field length, u64 data length,
    name (zero-padded to the name field length), data

The last chunk is the chunk map. The file's last 40 bytes are its trailer:
the 32-byte map signature and the u64 position of the map chunk. The map's
data lists every other chunk as its name (ending in "!"), the u64 position of
its header and the u64 length of its data, until an entry named like the
signature ends the list. All integers are little-endian.

A chunk owns the bytes from its header up to the next chunk the map lists
(or the map chunk): a frame whose chunk claims data beyond them is not read.

Every position and length comes from the file and is checked against the
file's size before anything is read at it.
"""

import bisect
import struct

MAGIC = 0x0ABECEDA
HEADER = struct.Struct("<IIQ")
ENTRY_VALUES = struct.Struct("<QQ")
MAP_SIGNATURE = b"QV3 CHUNK MAP SIGNATURE 0000001!"
TRAILER_SIZE = len(MAP_SIGNATURE) + 8
FRAME_PREFIX = b"ImageDataSeq|"
FRAME_DATA_PREFIX = 8  # bytes before the pixels in a frame chunk's data
BLOCK = 4096


def _file_size(f):
    return f.seek(0, 2)


def _read_at(f, pos, count):
    f.seek(pos)
    return f.read(count)


def _header(f, pos, size):
    """(name field length, data length) of a valid header at pos, else None."""
    if pos < 0 or pos > size - HEADER.size:
        return None
    magic, name_length, data_length = HEADER.unpack(_read_at(f, pos, HEADER.size))
    if magic != MAGIC or name_length == 0:
        return None
    return name_length, data_length


def _read_entries(data):
    """(name, position, length) of each map entry; the first of a name wins."""
    entries = {}
    at = 0
    while at < len(data):
        end = data.find(b"!", at)
        if end < 0:
            break
        name = data[at:end + 1]
        if name == MAP_SIGNATURE or end + 1 + ENTRY_VALUES.size > len(data):
            break
        position, length = ENTRY_VALUES.unpack_from(data, end + 1)
        entries.setdefault(name, (position, length))
        at = end + 1 + ENTRY_VALUES.size
    return entries


def _load_map(f):
    size = _file_size(f)
    if size < TRAILER_SIZE:
        raise ValueError("not a Qv3 container: file too short for a chunk map")
    trailer = _read_at(f, size - TRAILER_SIZE, TRAILER_SIZE)
    if trailer[:len(MAP_SIGNATURE)] != MAP_SIGNATURE:
        raise ValueError("not a Qv3 container: no chunk map trailer")
    (map_pos,) = struct.unpack_from("<Q", trailer, len(MAP_SIGNATURE))
    header = _header(f, map_pos, size)
    if header is None:
        raise ValueError("chunk map position %d holds no chunk" % map_pos)
    name_length, data_length = header
    data_pos = map_pos + HEADER.size + name_length
    if data_pos + data_length > size:
        raise ValueError("chunk map runs past the end of the file")
    # The whole map in one read.
    return size, map_pos, _read_entries(_read_at(f, data_pos, data_length))


def _frame_index(name):
    """The frame index of "ImageDataSeq|<n>!", n a plain decimal below 2**31."""
    digits = name[len(FRAME_PREFIX):-1]
    if not name.startswith(FRAME_PREFIX) or not digits.isdigit():
        return None
    index = int(digits)
    if index >= 2 ** 31 or str(index).encode() != digits:
        return None
    return index


def _chunk_end(starts, pos, size, listed_at):
    """Where the chunk at pos ends at most: the start of the next chunk the
    map lists, other than the frame's own entry at listed_at."""
    at = bisect.bisect_right(starts, pos)
    if at < len(starts) and starts[at] == listed_at:
        at += 1
    return min(starts[at], size) if at < len(starts) else size


def _frame_offset(f, pos, name, size, starts, listed_at):
    """Where the pixels of the frame chunk at pos begin, or None when pos
    holds no chunk of that name whose data reaches past the prefix and ends
    within its own bytes (starts: the sorted positions of the listed chunks;
    listed_at: the frame's position in the map, which a displaced chunk may
    run over)."""
    header = _header(f, pos, size)
    if header is None:
        return None
    name_length, data_length = header
    if name_length < len(name) or pos + HEADER.size + name_length + data_length > _chunk_end(starts, pos, size, listed_at):
        return None
    area = _read_at(f, pos + HEADER.size, min(name_length, len(name) + 1))
    if area[:len(name)] != name or (len(area) > len(name) and area[len(name)] != 0):
        return None
    if data_length < FRAME_DATA_PREFIX:
        return None
    return pos + HEADER.size + name_length + FRAME_DATA_PREFIX


def _displaced_frame_offset(f, pos, name, size, starts, steps):
    """Looks for the frame's chunk up to `steps` blocks before and after pos."""
    for k in range(1, steps + 1):
        for candidate in (pos + k * BLOCK, pos - k * BLOCK):
            offset = _frame_offset(f, candidate, name, size, starts, pos)
            if offset is not None:
                return offset
    return None


def read_new_chunkmap(f, validate_frames=False, search_window=100):
    """Reads the chunk map of the container open (binary) in f.

    Returns (frames, meta). frames maps each frame index to the file offset
    of its first pixel row, or to None when the map's position holds no chunk
    of that frame. meta maps the name (without "!") of every other chunk to
    the position of its header, for read_chunk.

    With validate_frames, frames is {"good": {index: offset}, "bad": [index,
    ...]}, and a frame whose chunk is not at its map position is looked for
    up to search_window blocks of 4096 bytes before and after it.

    Raises ValueError when the file has no readable chunk map.
    """
    steps = int(search_window)
    if steps < 0:
        raise ValueError("search_window must not be negative")
    size, map_pos, entries = _load_map(f)
    starts = sorted({position for position, _length in entries.values()} | {map_pos})
    frames = {}
    meta = {}
    for name, (position, _length) in sorted(entries.items(), key=lambda e: e[1][0]):
        if not name.startswith(FRAME_PREFIX):
            meta[name[:-1].decode("utf-8", "surrogateescape")] = position
            continue
        index = _frame_index(name)
        if index is not None:
            frames[index] = _frame_offset(f, position, name, size, starts, position)
            if frames[index] is None and validate_frames:
                frames[index] = _displaced_frame_offset(f, position, name, size, starts, steps)
    frames = dict(sorted(frames.items()))
    if not validate_frames:
        return frames, meta
    good = {i: offset for i, offset in frames.items() if offset is not None}
    bad = sorted(i for i, offset in frames.items() if offset is None)
    return {"good": good, "bad": bad}, meta


def read_chunk(f, pos):
    """The data of the chunk whose header is at pos; None when pos holds no
    valid chunk header; ValueError when the data runs past the end."""
    size = _file_size(f)
    header = _header(f, pos, size)
    if header is None:
        return None
    name_length, data_length = header
    data_pos = pos + HEADER.size + name_length
    if data_pos + data_length > size:
        raise ValueError("chunk at %d runs past the end of the file" % pos)
    return _read_at(f, data_pos, data_length)
