"""Frame access of QV3Reader: SDK reads into picture records and views of
the read-only memory map, their shapes, strides and element types, the zero
frame for a frame the file does not hold, and the index checks."""

import gc

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader
from qv3_fixtures import write_container

# width, bits, channels -> widthBytes, _strides, memory-map shape, SDK shape,
# missing-frame shape, element type
GEOMETRIES = [
    pytest.param(1023, 16, ("Mono",), 2048, (2048, 2, 2, 2), (4, 1023, 1, 1), (4, 1023, 1),
                 (4, 1024, 1, 1), np.uint16, id="16-bit-odd-width"),
    pytest.param(1024, 16, ("Mono",), 2048, None, (4, 1024, 1, 1), (4, 1024, 1),
                 (4, 1024, 1, 1), np.uint16, id="no-padding"),
    pytest.param(5, 16, ("A", "B", "C"), 32, (32, 6, 2, 2), (4, 5, 3, 1), (4, 5, 3),
                 (4, 5, 3, 1), np.uint16, id="three-channels"),
    pytest.param(6, 8, ("Mono",), 8, (8, 1, 1, 1), (4, 6, 1, 1), (4, 6, 1),
                 (4, 8, 1, 1), np.uint8, id="8-bit-padded"),
    pytest.param(3, 32, ("F",), 12, None, (4, 3, 1, 1), (4, 3, 1),
                 (4, 3, 1, 1), np.float32, id="float"),
]


@pytest.mark.parametrize("version", [3, 2])
@pytest.mark.parametrize("width, bits, channels, width_bytes, strides, map_shape, sdk_shape, "
                         "missing_shape, dtype", GEOMETRIES)
def test_frames_in_both_modes(tmp_path, version, width, bits, channels, width_bytes, strides, map_shape,
                              sdk_shape, missing_shape, dtype):
    fixture = write_container(tmp_path / "f.qv3", version=version, width=width, bits=bits,
                              channels=channels, loops=[("TimeLoop", 2)])
    expected = [fixture.frame(i) for i in range(2)]

    reader = QV3Reader(fixture.path)
    assert reader._read_using_sdk is False
    assert reader.attributes.widthBytes == width_bytes
    assert reader._strides == strides
    mapped = reader._read_image(1)
    assert mapped.shape == map_shape
    assert mapped.dtype == dtype
    assert not mapped.flags.writeable
    if strides is None:
        assert mapped.flags.c_contiguous
    else:
        assert mapped.strides == strides
    assert np.array_equal(mapped.reshape(expected[1].shape), expected[1])
    del reader._frame_map[0]
    missing = reader._read_image(0)
    assert missing.shape == missing_shape and missing.dtype == dtype and not missing.any()
    del mapped
    reader.close()

    with QV3Reader(fixture.path, read_using_sdk=True) as reader:
        frames = [reader._read_image(i) for i in range(2)]
    for frame, want in zip(frames, expected):
        assert frame.shape == sdk_shape
        assert frame.dtype == dtype
        assert np.array_equal(frame, want)


@pytest.mark.parametrize("version", [3, 2])
def test_zlib_frames_are_read_through_the_sdk(tmp_path, version):
    fixture = write_container(tmp_path / "z.qv3", version=version, width=7, height=3, bits=16,
                              channels=("A", "B"), compression="zlib", loops=[("ZStackLoop", 3)])
    with QV3Reader(fixture.path) as reader:
        assert reader._read_using_sdk is True
        frames = [reader._read_image(i) for i in range(3)]
    for index, frame in enumerate(frames):
        assert np.array_equal(frame, fixture.frame(index))


@pytest.fixture
def five_frames(tmp_path):
    return write_container(tmp_path / "five.qv3", width=6, height=2, loops=[("TimeLoop", 5)])


def test_memory_map_index_bounds(five_frames):
    with QV3Reader(five_frames.path) as reader:
        assert np.array_equal(reader._read_image(4)[..., 0, 0], five_frames.frame(4)[..., 0])
        with pytest.raises(IndexError, match=r"^Frame out of range: 5$"):
            reader._read_image(5)
        # Below the bound an index without a position gives the zero frame.
        for index in (-1, -7, 2.0):
            if index == 2.0:
                del reader._frame_map[2]
            frame = reader._read_image_from_memmap(index)
            assert frame.shape == (2, 8, 1, 1) and not frame.any()
        with pytest.raises(OverflowError):
            reader._read_image_from_memmap(-2**40)


@pytest.mark.parametrize("position_from_end", [10, 4096, 8 * 6 - 1])
def test_frame_that_runs_past_the_map_gives_zeros(five_frames, position_from_end):
    size = len(five_frames.data)
    with QV3Reader(five_frames.path) as reader:
        reader._frame_map[3] = size - position_from_end
        frame = reader._read_image(3)
        if position_from_end >= 2 * 8:
            assert frame.shape == (2, 6, 1, 1)
        else:
            assert frame.shape == (2, 8, 1, 1) and not frame.any()
        del frame


@pytest.mark.parametrize("position", [-1, -4096, 2**62, "text", None])
def test_unusable_frame_positions_give_zeros(five_frames, position):
    with QV3Reader(five_frames.path) as reader:
        reader._frame_map[1] = position
        frame = reader._read_image(1)
        assert frame.shape == (2, 8, 1, 1) and not frame.any()


def test_sdk_mode_index_checks(five_frames):
    with QV3Reader(five_frames.path, read_using_sdk=True) as reader:
        assert reader._frame_map == {} and reader._meta_map == {}
        assert np.array_equal(reader._read_image(4), five_frames.frame(4))
        with pytest.raises(IndexError, match=r"^Sequence 5 out of range \(sequence count: 5\)$"):
            reader._read_image(5)
        with pytest.raises(OverflowError, match="can't convert negative value to KIVUINT"):
            reader._read_image(-1)
        with pytest.raises(OverflowError, match="value too large to convert to KIVUINT"):
            reader._read_image(2**32)
        with pytest.raises(TypeError):
            reader._read_image("0")
        # The memory-map reader of an SDK-mode reader knows no frame but 0.
        zero = reader._read_image_from_memmap(0)
        assert zero.shape == (2, 8, 1, 1) and not zero.any()
        with pytest.raises(IndexError, match="Frame out of range: 1"):
            reader._read_image_from_memmap(1)


def test_closed_reader_frame_reads(five_frames):
    reader = QV3Reader(five_frames.path)
    reader.close()
    with pytest.raises(ValueError, match="^Attempt to read from closed qv3 file$"):
        reader._read_image(0)
    with pytest.raises(IndexError, match="Sequence 0 out of range \\(sequence count: 0\\)"):
        reader._read_image_with_sdk(0)


def test_sdk_frames_outlive_the_reader(five_frames):
    reader = QV3Reader(five_frames.path, read_using_sdk=True)
    frame = reader._read_image(2)
    reader.close()
    del reader
    gc.collect()
    assert np.array_equal(frame, five_frames.frame(2))


def test_mapped_frames_keep_the_map_open(five_frames):
    reader = QV3Reader(five_frames.path)
    frame = reader._read_image(3)
    part = frame[1:, 2:4]
    del frame
    with pytest.raises(BufferError):
        reader.close()
    # The handle went before the map refused; the reader counts as closed.
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        reader._read_image(3)
    assert np.array_equal(part[..., 0, 0], five_frames.frame(3)[1:, 2:4, 0])
    del part
    del reader


def test_mapped_frames_outlive_a_dropped_reader(five_frames):
    reader = QV3Reader(five_frames.path)
    frame = reader._read_image(1)
    del reader
    gc.collect()
    assert np.array_equal(frame[..., 0, 0], five_frames.frame(1)[..., 0])


def test_a_frame_copied_inside_the_block_stays(five_frames):
    with QV3Reader(five_frames.path) as reader:
        kept = reader._read_image(0).copy()
    assert np.array_equal(kept[..., 0, 0], five_frames.frame(0)[..., 0])


def test_read_image_binds_on_access(five_frames):
    reader = QV3Reader(five_frames.path)
    assert reader._read_image == reader._read_image_from_memmap
    sdk = QV3Reader(five_frames.path, read_using_sdk=True)
    assert sdk._read_image == sdk._read_image_with_sdk
    sdk._read_image = len
    assert sdk._read_image is len
    sdk.close()
    reader.close()


@pytest.mark.parametrize("attrs, index, outcome", [
    ({"channelCount": 0}, 0, (2, 6, 1, 1)),
    ({"channelCount": None}, 0, (2, 6, 1, 1)),
    ({"componentCount": 0}, 0, (2, 6, 1, 0)),
    ({"bitsPerComponentInMemory": 0}, 0, ZeroDivisionError),  # dtype "u0", then widthBytes // 0
    ({"bitsPerComponentInMemory": 24}, 0, TypeError),  # dtype "u3"
    ({"bitsPerComponentInMemory": 0}, -1, ZeroDivisionError),  # missing frame: widthBytes // 0
    ({"componentCount": 0}, -1, ZeroDivisionError),
])
def test_degenerate_attributes_raise_instead_of_crashing(five_frames, attrs, index, outcome):
    """Attributes no valid file has (edited here) end in an exception or an
    empty view, never in a read outside the map."""
    reader = QV3Reader(five_frames.path)
    for key, value in attrs.items():
        setattr(reader.attributes, key, value)
    if isinstance(outcome, tuple):
        frame = reader._read_image(index)
        assert frame.shape == outcome
        del frame
    else:
        with pytest.raises(outcome):
            reader._read_image(index)
    reader.close()
