"""The package's chunk-map reader against containers written byte by byte,
whole and damaged by hand."""

import io
import struct

import pytest

import qv3_fixtures as fx
from qv3._chunkmap import read_chunk, read_new_chunkmap


def read_map(data, **options):
    return read_new_chunkmap(io.BytesIO(data), **options)


FIXTURES = [
    dict(version=3, loops=[("TimeLoop", 2), ("ZStackLoop", 3)]),
    dict(version=3, compression="zlib", bits=16, channels=("DAPI", "GFP")),
    dict(version=2, loops=[("XYPosLoop", 2)], bits=32, width=3),
]


@pytest.mark.parametrize("options", FIXTURES)
def test_frames_and_metadata_chunks_come_from_the_map(options):
    fixture = fx.container_bytes(**options)
    frames, meta = read_map(fixture.data)
    assert frames == fixture.frame_offsets
    assert list(frames) == sorted(frames)
    expected_meta = {n: p for n, p in fixture.chunks.items() if not n.startswith("ImageDataSeq|")}
    assert meta == expected_meta
    if fixture.compression == "raw":
        for index, offset in frames.items():
            plane = fixture.planes[index]
            assert fixture.data[offset:offset + len(plane)] == plane


def test_validated_frames_list_good_ones():
    fixture = fx.container_bytes(loops=[("ZStackLoop", 3)])
    frames, _ = read_map(fixture.data, validate_frames=True, search_window=0)
    assert frames == {"good": fixture.frame_offsets, "bad": []}


def test_read_chunk_returns_the_data_of_the_chunk():
    fixture = fx.container_bytes(loops=[("TimeLoop", 4)])
    _, meta = read_map(fixture.data)
    f = io.BytesIO(fixture.data)
    times = read_chunk(f, meta["CustomData|AcqTimesCache"])
    assert struct.unpack("<4d", times) == (0.0, 25.0, 50.0, 75.0)
    attributes = read_chunk(f, meta["ImageAttributesLV"])
    assert attributes.startswith(bytes([fx.LEVEL, 19]) + "SQoImageAttributes".encode("utf-16-le"))


# --- hand-made containers --------------------------------------------------

FRAME0 = b"ImageDataSeq|0!"
FRAME1 = b"ImageDataSeq|1!"
PIXELS = bytes(8) + b"PIXELS.."


def two_frames(edit_entries=None, edit_bytes=None, frame1=None):
    """A container with a metadata chunk and two frames; the map's entries
    and the finished bytes may be changed before use."""
    writer = fx.ContainerWriter()
    writer.add(b"ImageTextInfoLV!", b"text")
    writer.add(FRAME0, PIXELS)
    writer.add(*(frame1 or (FRAME1, PIXELS)))
    entries = dict(writer.positions)
    if edit_entries:
        edit_entries(entries)
    data = bytearray(writer.finish(entries))
    if edit_bytes:
        edit_bytes(data, writer.positions)
    return bytes(data), writer.positions


def data_offset(positions, name):
    position, _ = positions[name]
    return position + fx.BLOCK - len(PIXELS) + 8


def set_magic(data, position, value=0):
    data[position:position + 4] = struct.pack("<I", value)


@pytest.mark.parametrize(
    "what, edit_bytes",
    [
        ("trailer signature changed", lambda d, p: d.__setitem__(slice(len(d) - 40, len(d) - 39), b"X")),
        ("trailer points past the end", lambda d, p: d.__setitem__(slice(len(d) - 8, len(d)), struct.pack("<Q", 1 << 40))),
        ("trailer points at no chunk", lambda d, p: d.__setitem__(slice(len(d) - 8, len(d)), struct.pack("<Q", 16))),
        ("map data runs past the end", lambda d, p: d.__setitem__(
            slice(len(d) - fx.BLOCK + 8, len(d) - fx.BLOCK + 16), struct.pack("<Q", 1 << 62))),
        ("map header without name field", lambda d, p: d.__setitem__(
            slice(len(d) - fx.BLOCK + 4, len(d) - fx.BLOCK + 8), bytes(4))),
    ],
)
def test_damaged_map_raises_value_error(what, edit_bytes):
    data, _ = two_frames(edit_bytes=edit_bytes)
    with pytest.raises(ValueError):
        read_map(data)


@pytest.mark.parametrize("data", [b"", b"\0" * 39, fx.MAP_NAME + b"\0" * 7])
def test_too_short_for_a_trailer_raises_value_error(data):
    with pytest.raises(ValueError):
        read_map(data)


def test_frame_with_a_bad_header_is_none_and_listed_as_bad():
    data, positions = two_frames(edit_bytes=lambda d, p: set_magic(d, p[FRAME1][0]))
    frames, meta = read_map(data)
    assert frames == {0: data_offset(positions, FRAME0), 1: None}
    assert meta == {"ImageTextInfoLV": positions[b"ImageTextInfoLV!"][0]}
    checked, _ = read_map(data, validate_frames=True)
    assert checked == {"good": {0: data_offset(positions, FRAME0)}, "bad": [1]}


@pytest.mark.parametrize(
    "what, frame1",
    [
        ("data shorter than the prefix", (FRAME1, b"1234567")),
        ("chunk named for another frame", (b"ImageDataSeq|7!", PIXELS)),
        ("chunk whose name only starts like the frame's", (b"ImageDataSeq|10!", PIXELS)),
    ],
)
def test_frame_chunk_that_does_not_match_its_entry_is_none(what, frame1):
    def point_frame1_there(entries):
        entries[FRAME1] = entries.pop(frame1[0])

    data, _ = two_frames(edit_entries=point_frame1_there, frame1=frame1)
    frames, _ = read_map(data)
    assert frames[1] is None


def test_frame_entry_past_the_end_or_negative_is_none():
    def far(entries):
        entries[FRAME1] = (1 << 63, 8)

    data, _ = two_frames(edit_entries=far)
    assert read_map(data)[0][1] is None


@pytest.mark.parametrize("from_end", [1, 15, 16, 17, 39, 40, 41, 56])
def test_frame_entry_in_the_last_bytes_of_the_file_is_none(from_end):
    # The header, or the name after it, would lie past the end of the file.
    size = len(two_frames()[0])

    def near_the_end(entries):
        entries[FRAME1] = (size - from_end, 8)

    data, positions = two_frames(edit_entries=near_the_end)
    assert read_map(data)[0] == {0: data_offset(positions, FRAME0), 1: None}


@pytest.mark.parametrize("data_length", [32, 33])
def test_map_values_holding_the_name_mark_do_not_end_names(data_length):
    # The positions of frames 527 to 542 hold a "!" (0x21) in their third
    # byte (0x210000 to 0x21F000); with 33 data bytes every entry's length
    # holds one too. Names in byte order are not in frame order.
    writer = fx.ContainerWriter()
    offsets = {}
    for index in range(600):
        name = b"ImageDataSeq|%d!" % index
        position = writer.add(name, bytes(8) + bytes([index % 251]) * (data_length - 8))
        offsets[index] = position + fx.BLOCK - data_length + 8
    data = writer.finish()
    assert data.count(b"!" + struct.pack("<Q", 0x210000)) == 1
    frames, meta = read_map(data)
    assert frames == offsets and list(frames) == sorted(frames)
    assert meta == {}


def test_map_of_names_among_values_of_all_name_marks():
    # Every entry but the frame's holds 16 "!" bytes as its values.
    data, positions = two_frames(edit_entries=lambda entries: entries.update(
        {b"Mark%d!" % i: (0x2121212121212121, 0x2121212121212121) for i in range(20)}))
    frames, meta = read_map(data)
    assert frames == {0: data_offset(positions, FRAME0), 1: data_offset(positions, FRAME1)}
    assert meta == dict({"Mark%d" % i: 0x2121212121212121 for i in range(20)},
                        ImageTextInfoLV=positions[b"ImageTextInfoLV!"][0])


def test_frame_chunk_cut_by_the_end_of_file_is_none():
    def long_data(entries):
        pass

    def claim_more(data, positions):
        position = positions[FRAME1][0]
        data[position + 8:position + 16] = struct.pack("<Q", 1 << 40)

    data, _ = two_frames(edit_entries=long_data, edit_bytes=claim_more)
    assert read_map(data)[0][1] is None


def test_displaced_frame_is_found_within_the_search_window():
    def one_block_early(entries):
        position, size = entries[FRAME1]
        entries[FRAME1] = (position - fx.BLOCK, size)

    data, positions = two_frames(edit_entries=one_block_early)
    plain, _ = read_map(data)
    assert plain[1] is None
    found, _ = read_map(data, validate_frames=True, search_window=1)
    assert found["good"][1] == data_offset(positions, FRAME1)
    assert found["bad"] == []
    not_searched, _ = read_map(data, validate_frames=True, search_window=0)
    assert not_searched["bad"] == [1]
    with pytest.raises(ValueError):
        read_map(data, search_window=-1)


@pytest.mark.parametrize(
    "name",
    [b"ImageDataSeq|x!", b"ImageDataSeq|!", b"ImageDataSeq|2147483648!", b"ImageDataSeq|07!",
     b"ImageDataSeq|-1!", b"ImageDataSeq| 1!"],
)
def test_frame_names_that_are_no_plain_index_are_skipped(name):
    def add_odd_name(entries):
        entries[name] = entries[FRAME1]

    data, _ = two_frames(edit_entries=add_odd_name)
    frames, meta = read_map(data)
    assert sorted(frames) == [0, 1]
    assert all(not key.startswith("ImageDataSeq|") for key in meta)


def test_a_frame_listed_twice_reads_from_its_first_entry():
    # The later entry points at frame 0's chunk, which names another frame.
    writer = fx.ContainerWriter()
    writer.add(FRAME0, PIXELS)
    first = writer.add(FRAME1, PIXELS)
    map_position = 3 * fx.BLOCK
    body = FRAME1 + struct.pack("<QQ", first, 16) + FRAME1 + struct.pack("<QQ", fx.BLOCK, 16)
    body += fx.MAP_NAME + struct.pack("<Q", map_position)
    body += bytes(-(len(body) + 108) % fx.BLOCK) + fx.MAP_NAME + struct.pack("<Q", map_position)
    data = bytes(writer.data) + fx.chunk(fx.MAP_NAME, body, padding=20)
    frames, _ = read_map(data)
    assert frames == {1: first + fx.BLOCK - len(PIXELS) + 8}


def test_map_entries_first_wins_and_a_cut_entry_ends_the_list():
    writer = fx.ContainerWriter()
    first = writer.add(b"A!", b"first")
    second = writer.add(b"B!", b"second")
    map_position = 3 * fx.BLOCK
    # The map's data ends 15 bytes into the entry of B; the trailer follows
    # after the data.
    body = b"A!" + struct.pack("<QQ", first, 5) + b"A!" + struct.pack("<QQ", second, 6) + b"B!" + bytes(15)
    map_chunk = struct.pack("<IIQ", fx.MAGIC, 52, len(body)) + fx.MAP_NAME + bytes(20) + body
    trailer = fx.MAP_NAME + struct.pack("<Q", map_position)
    data = bytes(writer.data) + bytes(map_position - len(writer.data)) + map_chunk + bytes(100) + trailer
    frames, meta = read_map(data)
    assert frames == {}
    assert meta == {"A": first}


@pytest.mark.parametrize(
    "what, edit, position_of",
    [
        ("position of no chunk", None, lambda p: 100),
        ("negative position", None, lambda p: -1),
        ("position past the end", None, lambda p: 1 << 40),
        ("bad magic", lambda d, p: set_magic(d, p[FRAME0][0], 0x0ABECEDB), lambda p: p[FRAME0][0]),
        ("name field length 0", lambda d, p: d.__setitem__(slice(p[FRAME0][0] + 4, p[FRAME0][0] + 8), bytes(4)),
         lambda p: p[FRAME0][0]),
    ],
)
def test_read_chunk_of_no_valid_header_is_none(what, edit, position_of):
    data, positions = two_frames(edit_bytes=edit)
    assert read_chunk(io.BytesIO(data), position_of(positions)) is None


def test_read_chunk_whose_data_runs_past_the_end_raises():
    data, positions = two_frames()
    position = positions[FRAME1][0]
    cut = data[:position + fx.BLOCK - 1]
    with pytest.raises(ValueError):
        read_chunk(io.BytesIO(cut), position)
    assert read_chunk(io.BytesIO(data), position) == PIXELS


@pytest.mark.parametrize("frame", [FRAME0, FRAME1])
@pytest.mark.parametrize("overrun, readable", [(0, True), (1, False)])
def test_frame_chunk_owns_the_bytes_up_to_the_next_listed_chunk(frame, overrun, readable):
    # The name field grows by `overrun` bytes, so the data runs that far into
    # the next chunk's header (frame 1: the map's).
    def longer_name_field(data, positions):
        position = positions[frame][0]
        (name_length,) = struct.unpack_from("<I", data, position + 4)
        data[position + 4:position + 8] = struct.pack("<I", name_length + overrun)

    data, positions = two_frames(edit_bytes=longer_name_field)
    index = 0 if frame == FRAME0 else 1
    frames, _ = read_map(data)
    assert (frames[index] is not None) == readable
    checked, _ = read_map(data, validate_frames=True, search_window=2)
    assert (index in checked["bad"]) == (not readable)
