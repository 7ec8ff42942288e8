"""TIFF files through QV3Reader: the C interface opens them with the TIFF
device, and their frames come through the SDK read. The files are written
by tifffile."""

import subprocess
import sys

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader
from qv3_fixtures import experiment_lite_variant, kiv_named_blob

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


# Sample kinds as tifffile writes them. A frame comes with the bytes the file
# holds (signed samples as unsigned ones of the same width, colour blue
# first), or the read raises while the file still opens and describes itself.
VALUES = [[1, 2, 3], [4, 5, 250]]
INDEX = np.array(VALUES, np.uint8)
K8 = np.arange(256, dtype=np.uint16)
K4 = np.arange(16, dtype=np.uint16)
MAPS = {8: np.stack([K8 * 257, (255 - K8) * 257, 0x1200 + K8]),
        4: np.stack([K4 * 0x1111, (15 - K4) * 0x1111, 0x1200 + K4])}


def _palette_with_alpha(path, bits):
    # tifffile writes no palette with extra samples: the file is written as
    # grey with the colour map as an extra tag, then its tags are changed.
    cmap = MAPS[bits]
    extra = [(320, "H", cmap.size, cmap.ravel(), True)]
    if bits == 8:
        stored = np.stack([INDEX, np.full_like(INDEX, 200)], axis=2)
        tifffile.imwrite(path, stored, photometric="minisblack", planarconfig="contig",
                         extrasamples=["unassalpha"], extratags=extra)
    else:
        # One byte per pixel: the index in the high nibble, alpha in the low.
        tifffile.imwrite(path, ((INDEX % 16) << 4 | 9).astype(np.uint8), photometric="minisblack",
                         extratags=extra)
    with tifffile.TiffFile(path, mode="r+b") as tif:
        tags = tif.pages[0].tags
        tags["PhotometricInterpretation"].overwrite(3)
        if bits == 4:
            tags["BitsPerSample"].overwrite((4, 4))
            tags["SamplesPerPixel"].overwrite(2)
    colours = (MAPS[bits][:, INDEX.astype(int) % (1 << bits)] >> 8).astype(np.uint8)  # red, green, blue planes
    return np.moveaxis(colours[::-1], 0, 2)


def _plain(dtype, **kwargs):
    def make(path):
        data = np.array(VALUES, dtype)
        tifffile.imwrite(path, data, **kwargs)
        return None
    return make


def _rgb_separate_f64(path):
    red, green, blue = np.array(VALUES, np.float64) * 0.5, np.array(VALUES) * 1.5, np.array(VALUES) * 1e40
    tifffile.imwrite(path, np.stack([red, green, blue]), photometric="rgb", planarconfig="separate")
    with np.errstate(over="ignore"):
        return np.stack([blue, green, red], axis=2).astype(np.float32)


@pytest.mark.parametrize("name, make, pixel_data_type, refused", [
    ("u8", _plain(np.uint8), "unsigned", False),
    ("u16", _plain(np.uint16), "unsigned", False),
    ("u32", _plain(np.uint32), "unsigned", False),
    ("i16", _plain(np.int16), "unsigned", False),
    ("f32", _plain(np.float32), "float", False),
    ("f16", _plain(np.float16), "float", False),
    ("f64", _plain(np.float64), "float", False),
    ("u64", _plain(np.uint64), "unsigned", True),
    ("rgb-separate-f64", lambda p: _rgb_separate_f64(p), "float", False),
    ("cmyk16", lambda p: tifffile.imwrite(p, np.ones((2, 3, 4), np.uint16), photometric="separated"),
     "unsigned", True),
    ("palette8-alpha", lambda p: _palette_with_alpha(p, 8), "unsigned", False),
    ("palette4-alpha", lambda p: _palette_with_alpha(p, 4), "unsigned", False),
])
def test_tiff_sample_kinds_read_right_or_raise(tmp_path, name, make, pixel_data_type, refused):
    path = tmp_path / f"{name}.tif"
    expected = make(path)
    if expected is None and not refused:
        # What tifffile itself reads back, as this reader hands it out.
        data = tifffile.imread(path)
        expected = data.view(f"u{data.itemsize}") if data.dtype.kind == "i" else data
        # Floats of any width come as the 32-bit floats the attributes describe.
        expected = expected.astype(np.float32) if data.dtype.kind == "f" else expected
        expected = expected.reshape(data.shape[0], data.shape[1], -1)
    with QV3Reader(path, read_using_sdk=True) as reader:
        assert reader.attributes.pixelDataType == pixel_data_type
        assert reader.metadata() is not None
        if refused:
            with pytest.raises(RuntimeError):
                reader._read_image(0)
            return
        frame = reader._read_image(0)
    assert frame.dtype == expected.dtype
    assert np.array_equal(frame, expected)


def test_tiff_of_65536_pages_opens_and_reads_its_first(tmp_path):
    path = tmp_path / "pages.tif"
    pages = np.zeros((65536, 1, 1), np.uint8)
    pages[0] = 42
    pages[1:] = 7
    tifffile.imwrite(path, pages, photometric="minisblack", metadata=None)
    with QV3Reader(path, read_using_sdk=True) as reader:
        assert reader._seq_count() == 1
        assert reader._read_image(0).tolist() == [[[42]]]


# Opens the file, reads every frame, cuts the file to `cut` bytes and reads
# every frame again: one letter per frame, "+" its own pixels (frame i is
# filled with i + 1), "E" an error, "Z" zeros, "?" other pixels.
_READ_CUT_READ = """
import os, sys
from qv3._sdk.latest import QV3Reader
path, cut = sys.argv[1], int(sys.argv[2])
seen = []
with QV3Reader(path, read_using_sdk=True) as reader:
    for phase in range(2):
        if phase:
            os.truncate(path, cut)
        marks = ""
        for i in range(reader._seq_count()):
            try:
                frame = reader._read_image(i)
            except RuntimeError:
                marks += "E"
                continue
            marks += "+" if (frame == i + 1).all() else "?" if frame.any() else "Z"
        seen.append(marks)
print(" ".join(seen))
"""


@pytest.mark.parametrize("cut", ["half", "all"])
def test_flavour_tiff_cut_short_while_open(tmp_path, cut):
    # Another program cuts the file while it is open: the frames the file
    # still holds read, every other one is an error, never a frame of zeros.
    # Read in a child process, so that a read that hangs or crashes on the
    # changed file fails this test alone.
    frames = 20
    blob = kiv_named_blob({"ExperimentTiffV1_0": experiment_lite_variant([("TimeLoop", frames)])})
    path = tmp_path / "flavour.tif"
    with tifffile.TiffWriter(path) as tif:
        for i in range(frames):
            tif.write(np.full((8, 32), i + 1, np.uint16), photometric="minisblack", contiguous=False,
                      extratags=[(65330, "B", len(blob), blob, True)])
    size = path.stat().st_size // 2 if cut == "half" else 0
    result = subprocess.run([sys.executable, "-c", _READ_CUT_READ, str(path), str(size)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == "+" * frames
    kept = len(after) - len(after.lstrip("+"))
    assert after == "+" * kept + "E" * (frames - kept)
    assert 0 < kept < frames if cut == "half" else kept == 0
