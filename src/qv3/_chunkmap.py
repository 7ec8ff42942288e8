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
file's size before anything is read at it. The file is read through a
memory map, and the entries and the frames' chunk headers are read as
arrays, each step once for all of them: the map of 100,000 frames is read
and every frame's chunk checked in about the time a plain loop takes to
parse the map alone.
"""

import mmap
import struct

import numpy as np

MAGIC = 0x0ABECEDA
HEADER = struct.Struct("<IIQ")
HEADER_FIELDS = np.dtype([("magic", "<u4"), ("name_length", "<u4"), ("data_length", "<u8")])
ENTRY_VALUES = struct.Struct("<QQ")
MAP_SIGNATURE = b"QV3 CHUNK MAP SIGNATURE 0000001!"
TRAILER_SIZE = len(MAP_SIGNATURE) + 8
FRAME_PREFIX = b"ImageDataSeq|"
FRAME_DATA_PREFIX = 8  # bytes before the pixels in a frame chunk's data
BLOCK = 4096
# A frame's name is the prefix, its index in plain decimal below 2**31 (no
# leading zero, so at most ten digits) and "!": at most 24 bytes.
INDEX_DIGITS = 10
FRAME_NAME_MAX = len(FRAME_PREFIX) + INDEX_DIGITS + 1
# For each name length, the bytes of FRAME_NAME_MAX that a name of that
# length fills, as masks of 64-bit words.
NAME_MASKS = np.frombuffer(b"".join(b"\xff" * n + bytes(FRAME_NAME_MAX - n) for n in range(FRAME_NAME_MAX + 1)),
                           "<u8").reshape(FRAME_NAME_MAX + 1, -1)
# The start of a frame chunk as far as its checks read it: the header, the
# bytes a frame's name fills and the zero after the name.
CHUNK_START = HEADER.size + FRAME_NAME_MAX + 1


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


def _file_bytes(f):
    """The whole file as an array of bytes: a read-only memory map of it,
    unmapped when the array goes, or what f reads when it is no real file."""
    size = _file_size(f)
    if size < TRAILER_SIZE:
        raise ValueError("not a Qv3 container: file too short for a chunk map")
    try:
        descriptor = f.fileno()
    except (AttributeError, OSError):
        f.seek(0)
        return np.frombuffer(f.read(), np.uint8)
    # Of the size found above: mmap, given no size, looks it up itself and,
    # when that fails, maps 0 bytes, which the kernel refuses with EINVAL.
    return np.frombuffer(mmap.mmap(descriptor, size, access=mmap.ACCESS_READ), np.uint8)


def _items(data, at, dtype):
    """The item of `dtype` that starts at each position in `at` (int64, each
    inside data); bytes past the end of data read as zero."""
    # data seen as one item starting at each of its bytes (the items
    # overlap): one gather copies each item whole.
    dtype = np.dtype(dtype)
    whole = len(data) - dtype.itemsize + 1  # positions whose item lies inside data
    items = np.empty(len(at), dtype)
    if whole > 0:
        items[:] = np.ndarray((whole,), dtype, data, strides=(1,))[np.minimum(at, whole - 1)]
    near_end = np.flatnonzero(at >= whole)
    if len(near_end):
        tail_from = max(whole, 0)
        tail = np.concatenate([data[tail_from:], np.zeros(dtype.itemsize, np.uint8)])
        items[near_end] = np.ndarray((len(tail) - dtype.itemsize + 1,), dtype, tail, strides=(1,))[at[near_end] -
                                                                                                    tail_from]
    return items


def _load_map(file):
    """The position of the map chunk and its data."""
    size = len(file)
    trailer = file[size - TRAILER_SIZE:].tobytes()
    if trailer[:len(MAP_SIGNATURE)] != MAP_SIGNATURE:
        raise ValueError("not a Qv3 container: no chunk map trailer")
    (map_pos,) = struct.unpack_from("<Q", trailer, len(MAP_SIGNATURE))
    if map_pos > size - HEADER.size:
        raise ValueError("chunk map position %d holds no chunk" % map_pos)
    magic, name_length, data_length = HEADER.unpack(file[map_pos:map_pos + HEADER.size].tobytes())
    if magic != MAGIC or name_length == 0:
        raise ValueError("chunk map position %d holds no chunk" % map_pos)
    data_pos = map_pos + HEADER.size + name_length
    if data_pos + data_length > size:
        raise ValueError("chunk map runs past the end of the file")
    return map_pos, file[data_pos:data_pos + data_length]


def _name_ends(data):
    """Where the name of each entry of the map's list (data) ends: at the
    first "!" after the previous entry's values, as long as the 16 bytes of
    its own values follow."""
    entry = 1 + ENTRY_VALUES.size  # the shortest entry: "!" and its values
    marks = data == ord("!")
    if np.count_nonzero(marks) <= 2 * (len(data) // entry + 1):
        bangs = np.flatnonzero(marks)
        bangs = bangs[bangs < len(data) - ENTRY_VALUES.size]
        # The next "!" ends the next name when it lies past this name's
        # values; one among them (a "!" byte in a position or a length)
        # breaks that run, and the next name ends at the first "!" past the
        # values.
        breaks = np.flatnonzero(np.diff(bangs) < entry)
        if len(breaks) <= len(bangs) // 8:
            ends = np.zeros(len(bangs), bool)
            first = 0
            while first < len(bangs):
                b = np.searchsorted(breaks, first)
                if b == len(breaks):
                    ends[first:] = True
                    break
                ends[first:breaks[b] + 1] = True
                first = np.searchsorted(bangs, bangs[breaks[b]] + entry)
            return bangs[ends]
    # A list with "!" among many of its values: walked name by name.
    text = data.tobytes()
    ends = []
    end = text.find(b"!")
    while 0 <= end < len(text) - ENTRY_VALUES.size:
        ends.append(end)
        end = text.find(b"!", end + entry)
    return np.array(ends, np.int64)


def _read_entries(data):
    """The map's entries in the order listed, up to the first one named like
    the map signature: where each name starts in data, its length with the
    "!", its first FRAME_NAME_MAX bytes (one row each) and the entry's
    position."""
    ends = _name_ends(data)
    starts = np.zeros_like(ends)
    starts[1:] = ends[:-1] + 1 + ENTRY_VALUES.size
    lengths = ends + 1 - starts
    for i in np.flatnonzero(lengths == len(MAP_SIGNATURE)).tolist():
        if data[starts[i]:ends[i] + 1].tobytes() == MAP_SIGNATURE:
            starts, lengths, ends = starts[:i], lengths[:i], ends[:i]
            break
    names = _items(data, starts, "V%d" % FRAME_NAME_MAX).view(np.uint8).reshape(len(starts), FRAME_NAME_MAX)
    return starts, lengths, names, _items(data, ends + 1, "<u8")


def _frame_indexes(names, lengths):
    """The frame index each name gives, or -1 for a name that is not a
    frame's. names: the first FRAME_NAME_MAX bytes of each name, one row
    each; lengths: the names' lengths with the "!"."""
    first = len(FRAME_PREFIX)
    digits = lengths - first - 1
    frame = (digits >= 1) & (digits <= INDEX_DIGITS)
    frame &= (names[:, :first] == np.frombuffer(FRAME_PREFIX, np.uint8)).all(axis=1)
    frame &= (names[:, first] != ord("0")) | (digits == 1)
    index = np.zeros(len(names), np.int64)
    for j in range(int(digits[frame].max(initial=0))):
        within = j < digits
        digit = names[:, first + j] - np.uint8(ord("0"))  # bytes below "0" wrap past 9
        frame &= ~within | (digit < 10)
        index = np.where(within, index * 10 + digit, index)
    return np.where(frame & (index < 2 ** 31), index, -1)


def _owned_ends(listed, at, own, size):
    """Where the bytes of a chunk at each position in `at` end: at the next
    chunk by position (listed: the sorted positions of the listed chunks
    and the map chunk), passing over the frame's own entry at `own`, which
    a displaced chunk may run over, or at the end of the file."""
    after = np.append(listed, np.uint64(size))
    ends = after[np.searchsorted(listed, at, side="right")]
    passed = ends == own
    ends[passed] = after[np.searchsorted(listed, own[passed], side="right")]
    return np.minimum(ends, np.uint64(size))


def _frame_offsets(file, at, ends, names, lengths):
    """Where the pixels of the frame chunk at each position in `at` begin,
    or -1 when that position holds no valid chunk header, its name area does
    not hold the frame's name (names: its first FRAME_NAME_MAX bytes, one
    row each; lengths: its length) up to a zero or the area's end, its data
    does not reach past the prefix, or it runs past `ends`, where its bytes
    end."""
    size = len(file)
    inside = at <= np.uint64(size - HEADER.size)
    start = np.where(inside, at, 0).astype(np.int64)
    chunk = _items(file, start, "V%d" % CHUNK_START).view(np.uint8).reshape(len(at), CHUNK_START)
    header = chunk[:, :HEADER.size].copy().view(HEADER_FIELDS).ravel()
    name_length = header["name_length"].astype(np.int64)
    data_length = header["data_length"]
    room = ends.astype(np.int64) - start - HEADER.size - name_length
    good = inside & (header["magic"] == MAGIC) & (name_length >= lengths) & (room >= 0)
    good &= (data_length >= FRAME_DATA_PREFIX) & (data_length <= np.maximum(room, 0).astype(np.uint64))
    # The name, compared a word at a time with each word masked to the
    # name's bytes, then a zero unless the name fills the whole area.
    area = np.ascontiguousarray(chunk[:, HEADER.size:HEADER.size + FRAME_NAME_MAX]).view("<u8")
    good &= ~((area ^ names.view("<u8")) & NAME_MASKS[lengths]).any(axis=1)
    good &= (name_length == lengths) | (chunk[np.arange(len(at)), HEADER.size + lengths] == 0)
    return np.where(good, start + HEADER.size + name_length + FRAME_DATA_PREFIX, -1)


def _search_displaced(file, offsets, at, names, lengths, listed, steps):
    """Looks for each frame chunk that is not at its map position up to
    `steps` blocks after and before it, nearest first, and fills in
    `offsets`."""
    size = np.uint64(len(file))
    for k in range(1, steps + 1):
        shift = np.uint64(k * BLOCK)
        for plus in (True, False):
            missing = np.flatnonzero(offsets < 0)
            if not len(missing):
                return
            origin = at[missing]
            # A candidate outside the file is put at its end, where no
            # header fits.
            if plus:
                candidates = np.where(origin <= size, origin + shift, size)
            else:
                candidates = np.where(origin >= shift, origin - shift, size)
            offsets[missing] = _frame_offsets(file, candidates, _owned_ends(listed, candidates, origin, len(file)),
                                              names[missing], lengths[missing])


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
    file = _file_bytes(f)
    map_pos, data = _load_map(file)
    name_starts, name_lengths, names, positions = _read_entries(data)
    indexes = _frame_indexes(names, name_lengths)

    # The first entry of a name wins. A frame's name is its index: sorted by
    # index, the frames come in order, each one's later entries after its
    # first.
    frames = np.flatnonzero(indexes >= 0)
    frames = frames[np.argsort(indexes[frames], kind="stable")]
    frames = frames[np.diff(indexes[frames], prepend=-1) != 0]
    others = {}
    for row in np.flatnonzero(indexes < 0).tolist():
        name = data[name_starts[row]:name_starts[row] + name_lengths[row]].tobytes()
        others.setdefault(name, row)
    others = sorted(others.items(), key=lambda item: int(positions[item[1]]))
    other_rows = np.array([row for _name, row in others], np.int64)
    listed = np.sort(np.concatenate([positions[frames], positions[other_rows], np.array([map_pos], np.uint64)]))
    meta = {name[:-1].decode("utf-8", "surrogateescape"): int(positions[row])
            for name, row in others if not name.startswith(FRAME_PREFIX)}

    at = positions[frames]
    lengths = name_lengths[frames]
    names = names[frames]
    offsets = _frame_offsets(file, at, _owned_ends(listed, at, at, len(file)), names, lengths)
    if validate_frames:
        _search_displaced(file, offsets, at, names, lengths, listed, steps)

    frame_map = dict(zip(indexes[frames].tolist(), offsets.tolist()))
    for index in indexes[frames[offsets < 0]].tolist():
        frame_map[index] = None
    if not validate_frames:
        return frame_map, meta
    good = {i: offset for i, offset in frame_map.items() if offset is not None}
    bad = [i for i, offset in frame_map.items() if offset is None]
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
