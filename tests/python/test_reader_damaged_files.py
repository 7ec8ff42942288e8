"""Damaged container files through QV3Reader: every damage ends in an
exception of the reader or a frame, never in a crash or a read outside the
file. (Under the sanitizer build of the module a stray read fails the run.)"""

import struct

import numpy as np
import pytest

from container_edits import map_position
from qv3._sdk.latest import QV3Reader
from qv3_fixtures import container_bytes

EXPECTED_ERRORS = (OSError, ValueError, IndexError, KeyError, RuntimeError, TypeError, ZeroDivisionError,
                   OverflowError, UnicodeDecodeError)


def _valid():
    return container_bytes(width=5, height=3, bits=16, channels=("A", "B"), loops=[("TimeLoop", 3)])


def _cut(at):
    return lambda data: data[:at]


def _set(offset_of, value):
    def edit(data):
        at = offset_of(data)
        return data[:at] + value + data[at + len(value):]
    return edit


def _map(data):
    return map_position(data)


DAMAGES = {
    "cut in the signature": _cut(60),
    "cut after the signature": _cut(4096),
    "cut inside the attributes": _cut(4096 + 40),
    "cut before the trailer": _cut(-41),
    "cut in the trailer": _cut(-3),
    "trailer points past the end": _set(lambda d: len(d) - 8, struct.pack("<Q", 2**40)),
    "trailer points into a frame": _set(lambda d: len(d) - 8, struct.pack("<Q", 6 * 4096 + 100)),
    "map data length huge": _set(lambda d: _map(d) + 8, struct.pack("<Q", 2**62)),
    "map entry position past the end": _set(
        lambda d: d.index(b"ImageDataSeq|1!", _map(d)) + 15, struct.pack("<Q", 2**50)),
    "map entry position negative": _set(
        lambda d: d.index(b"ImageDataSeq|2!", _map(d)) + 15, struct.pack("<q", -4096)),
    "frame chunk data length huge": _set(
        lambda d: struct.unpack_from("<Q", d, d.index(b"ImageDataSeq|0!", _map(d)) + 15)[0] + 8,
        struct.pack("<Q", 2**61)),
    "frame chunk magic broken": _set(
        lambda d: struct.unpack_from("<Q", d, d.index(b"ImageDataSeq|1!", _map(d)) + 15)[0], b"\0\0\0\0"),
    "attributes chunk zeroed": _set(lambda d: 4096, bytes(4096)),
    "attributes level count huge": _set(lambda d: 4096 + 16 + d[4096 + 4] + 2 + 40, b"\xff\xff\xff\x7f"),
    "version 9": _set(lambda d: 48, b"Ver9.0"),
    "version text garbage": _set(lambda d: 48, b"V\xff\xfe.x"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGES))
@pytest.mark.parametrize("read_using_sdk", [None, True])
def test_damaged_container_never_crashes(tmp_path, damage, read_using_sdk):
    path = tmp_path / "damaged.qv3"
    path.write_bytes(DAMAGES[damage](_valid().data))
    try:
        reader = QV3Reader(path, read_using_sdk=read_using_sdk)
    except EXPECTED_ERRORS:
        return
    with reader:
        for query in (reader.metadata, reader.text_info, reader.experiment, reader._coord_info,
                      reader._custom_data, reader.channel_names):
            try:
                query()
            except EXPECTED_ERRORS:
                pass
        count = reader._seq_count()
        assert count <= 3
        for index in range(count + 1):
            try:
                frame = reader._read_image(index)
            except EXPECTED_ERRORS:
                continue
            assert isinstance(frame, np.ndarray)
            np.asarray(frame).sum()  # touches every pixel of the view
            del frame


def test_undamaged_reference_reads(tmp_path):
    fixture = _valid()
    path = tmp_path / "valid.qv3"
    path.write_bytes(fixture.data)
    with QV3Reader(path) as reader:
        frame = reader._read_image(2)
        assert np.array_equal(frame.reshape(3, 5, 2), fixture.frame(2))
        del frame


@pytest.mark.parametrize("compression", ["raw", "zlib"])
def test_frame_entry_past_the_end_costs_that_frame_only(tmp_path, compression):
    """The last frame's map entry points past the end of the file, as in a
    copy cut short and then given its old map: the file opens in both read
    modes, the other frames and the metadata read as written, and that frame
    is an error through the SDK and a zero frame from the memory map."""
    fixture = container_bytes(width=5, height=3, bits=16, channels=("A",), compression=compression,
                              loops=[("TimeLoop", 4)])
    data = bytearray(fixture.data)
    entry = data.index(b"ImageDataSeq|3!", map_position(fixture.data)) + len(b"ImageDataSeq|3!")
    struct.pack_into("<Q", data, entry, len(data) + 4096)
    intact_path = tmp_path / "intact.qv3"
    intact_path.write_bytes(fixture.data)
    path = tmp_path / "cut.qv3"
    path.write_bytes(bytes(data))

    modes = [True] if compression == "zlib" else [True, False]
    for read_using_sdk in modes:
        with QV3Reader(intact_path, read_using_sdk=read_using_sdk) as intact, \
                QV3Reader(path, read_using_sdk=read_using_sdk) as reader:
            assert reader._seq_count() == 4
            assert reader.text_info() == intact.text_info()
            assert reader._experiment() == intact._experiment()
            assert reader._frame_metadata(3) == intact._frame_metadata(3)
            assert reader.channel_names() == ["A"]
            for index in range(3):
                frame = reader._read_image(index)
                assert np.array_equal(np.asarray(frame).reshape(3, 5, 1), fixture.frame(index))
                del frame
            if read_using_sdk:
                with pytest.raises(RuntimeError, match="Error retrieving image data: KIV_ERR_FAIL"):
                    reader._read_image(3)
            else:
                missing = reader._read_image(3)
                assert missing.shape == (3, 6, 1, 1)  # rows padded to 12 bytes: the raw frame shape
                assert not missing.any()
