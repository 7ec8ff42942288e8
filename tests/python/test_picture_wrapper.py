"""PicWrapper: the picture record of an SDK frame read viewed by NumPy
without copying; the wrapper is the base of every array over its buffer."""

import gc

import numpy as np
import pytest

from container_edits import patch_u32
from qv3._sdk.latest import PicWrapper, QV3Reader
from qv3_fixtures import container_bytes, write_container


def sdk_frame(path, index=0):
    with QV3Reader(path, read_using_sdk=True) as reader:
        return reader._read_image_with_sdk(index)


@pytest.mark.parametrize("width, bits, channels, wrapper_shape, wrapper_strides, dtype", [
    # 3 components of 8 bits, 15 bytes a row padded to 16
    (5, 8, ("R", "G", "B"), (4, 5, 3), (16, 3, 1), np.uint8),
    # 6 bytes a row padded to 8: the two last columns are the padding
    (6, 8, ("Mono",), (4, 8, 1), (8, 1, 1), np.uint8),
    # 2046 bytes a row padded to 2048
    (1023, 16, ("Mono",), (4, 1024, 1), (2048, 2, 2), np.uint16),
    (4, 16, ("A", "B"), (4, 4, 2), (16, 4, 2), np.uint16),
    # float pixels travel as 32-bit words
    (3, 32, ("F",), (4, 3, 1), (12, 4, 4), np.uint32),
])
def test_wrapper_views_the_whole_padded_rows(tmp_path, width, bits, channels, wrapper_shape,
                                             wrapper_strides, dtype):
    fixture = write_container(tmp_path / "f.qv3", width=width, bits=bits, channels=channels)
    frame = sdk_frame(fixture.path)
    wrapper = frame.base.base
    assert type(wrapper) is PicWrapper
    view = np.asarray(wrapper)
    assert view.shape == wrapper_shape
    assert view.strides == wrapper_strides
    assert view.dtype == dtype
    assert np.shares_memory(view, frame)
    # The wrapper's view is the stored rows up to the last whole pixel.
    viewed = wrapper_shape[1] * wrapper_shape[2] * view.itemsize
    rows = np.frombuffer(fixture.planes[0], np.uint8).reshape(4, -1)[:, :viewed]
    assert np.ascontiguousarray(view).view(np.uint8).reshape(4, -1).tobytes() == rows.tobytes()


def test_first_pixel_of_row_two_is_byte_32_of_the_buffer(tmp_path):
    fixture = write_container(tmp_path / "f.qv3", width=5, bits=8, channels=("R", "G", "B"))
    view = np.asarray(sdk_frame(fixture.path).base.base)
    assert list(view[2, 0]) == list(fixture.planes[0][32:35])
    # The padding column of a row is the stored padding byte.
    assert view.ctypes.data + 2 * 16 == view[2].ctypes.data


@pytest.mark.parametrize("significant, in_memory, dtype", [
    (8, 8, np.uint8),
    (12, 16, np.uint16),
    (16, 16, np.uint16),
    (31, 32, np.uint32),
])
def test_bit_depths_choose_the_element_type(tmp_path, significant, in_memory, dtype):
    fixture = container_bytes(width=4, bits=in_memory if in_memory != 32 else 32)
    data = patch_u32(fixture.data, "uiBpcSignificant", significant)
    path = tmp_path / "bits.qv3"
    path.write_bytes(data)
    with QV3Reader(path, read_using_sdk=True) as reader:
        frame = reader._read_image_with_sdk(0)
    assert np.asarray(frame.base.base).dtype == dtype
    assert frame.view(np.uint8).tobytes() == np.frombuffer(fixture.planes[0], np.uint8).reshape(
        4, -1)[:, : 4 * fixture.dtype.itemsize].tobytes()


@pytest.mark.parametrize("significant", [24, 7])
def test_rejected_bit_depths_raise_valueerror(tmp_path, significant):
    fixture = container_bytes(width=4, bits=32 if significant > 16 else 8)
    path = tmp_path / "bits.qv3"
    path.write_bytes(patch_u32(fixture.data, "uiBpcSignificant", significant))
    with QV3Reader(path, read_using_sdk=True) as reader:
        try:
            reader._read_image_with_sdk(0)
        except ValueError as e:
            assert str(e) == "Unexpected bits per component: %d" % significant
        except RuntimeError as e:
            # The C interface may refuse the frame itself.
            assert str(e) == "Error retrieving image data: KIV_ERR_FAIL"
        else:
            pytest.fail("a bit depth without an array element was accepted")


def test_views_keep_the_buffer_until_the_last_one_goes(tmp_path):
    fixture = write_container(tmp_path / "f.qv3", width=6, height=5, bits=16, channels=("A", "B"))
    frame = sdk_frame(fixture.path)
    expected = fixture.frame(0)
    part = frame[1:3, 2:]
    del frame
    gc.collect()
    assert np.array_equal(part, expected[1:3, 2:])
    reshaped = part.reshape(-1)
    del part
    gc.collect()
    assert np.array_equal(reshaped, expected[1:3, 2:].reshape(-1))


@pytest.mark.parametrize("kwargs, shares, dtype", [
    ({}, True, np.uint16),
    ({"copy": None}, True, np.uint16),
    ({"copy": False}, True, np.uint16),
    ({"copy": True}, False, np.uint16),
    ({"dtype": np.uint16}, True, np.uint16),
    ({"dtype": np.float64}, False, np.float64),
])
def test_array_protocol_views_or_copies_as_asked(tmp_path, kwargs, shares, dtype):
    fixture = write_container(tmp_path / "f.qv3", width=3, bits=16)
    frame = sdk_frame(fixture.path)
    wrapper = frame.base.base
    array = wrapper.__array__(**kwargs)
    assert np.shares_memory(array, frame) == shares
    assert array.dtype == dtype
    assert np.array_equal(array[:, :3, :], fixture.frame(0).astype(dtype))
    if shares:
        assert array.base is wrapper
    else:
        assert array.base is None or not np.shares_memory(array.base, frame)


def test_no_copy_with_another_dtype_is_refused(tmp_path):
    fixture = write_container(tmp_path / "f.qv3", width=3, bits=16)
    wrapper = sdk_frame(fixture.path).base.base
    with pytest.raises(ValueError, match="Unable to avoid copy"):
        wrapper.__array__(dtype=np.float32, copy=False)


def test_numpy_copy_false_returns_the_view(tmp_path):
    fixture = write_container(tmp_path / "f.qv3", width=4, bits=8)
    frame = sdk_frame(fixture.path)
    array = np.array(frame.base.base, copy=False)
    assert np.shares_memory(array, frame)
