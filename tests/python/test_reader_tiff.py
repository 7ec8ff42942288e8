"""TIFF files through QV3Reader: the C interface opens them with the TIFF
device, and their frames come through the SDK read. The files are written
by tifffile."""

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader

tifffile = pytest.importorskip("tifffile")


@pytest.mark.parametrize("name, pixels, photometric, expected", [
    ("gray16.tif", (np.arange(7 * 5).reshape(7, 5) * 1021 % 65521).astype("<u2"), "minisblack",
     lambda p: p[:, :, None]),
    ("gray8.tiff", (np.arange(3 * 6).reshape(3, 6) % 251).astype("u1"), "minisblack",
     lambda p: p[:, :, None]),
    # RGB arrives with its colour planes in reverse order, blue first.
    ("rgb8.TIF", (np.arange(6 * 4 * 3).reshape(6, 4, 3) % 251).astype("u1"), "rgb",
     lambda p: p[:, :, ::-1]),
])
def test_tiff_frames_through_the_sdk(tmp_path, name, pixels, photometric, expected):
    path = tmp_path / name
    tifffile.imwrite(path, pixels, photometric=photometric)
    with QV3Reader(path, read_using_sdk=True) as reader:
        attributes = reader.attributes
        assert (attributes.widthPx, attributes.heightPx) == (pixels.shape[1], pixels.shape[0])
        assert reader._seq_count() == 1
        frame = reader._read_image(0)
        with pytest.raises(IndexError):
            reader._read_image(1)
    assert frame.dtype == pixels.dtype
    assert np.array_equal(frame, expected(pixels))
