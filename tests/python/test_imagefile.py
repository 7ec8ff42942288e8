"""qv3.ImageFile and qv3.imread: the axes a file gets, its frames as arrays
of their own, the whole file as one n-d array, an acquisition that stopped
early, the documents, pickling and the errors.

Every file is checked twice: against the frames its writer laid out (our
fixture's bytes, or the array tifffile wrote), and against an n-d array built
by hand from QV3Reader._read_image in each read mode the file allows."""

import errno
import importlib.metadata
import inspect
import json
import math
import operator
import os
import pickle
import pydoc
import subprocess
import sys
import textwrap
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from multiprocessing import get_context
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import numpy as np
import pytest

import qv3
from container_edits import patch_u32
from qv3._sdk.latest import QV3Reader
from qv3_fixtures import container_bytes, experiment_lite_variant, kiv_named_blob, write_container

tifffile = pytest.importorskip("tifffile")


def _frame(stored: np.ndarray, colour: bool) -> np.ndarray:
    """A frame as (height, width, components) in stored order, as the
    package hands it out: RGB order, and (height, width) for one component."""
    frame = stored[..., ::-1] if colour else stored
    return frame[..., 0] if frame.shape[2] == 1 else frame


def _container(colour=False, **options):
    def make(folder: Path):
        fixture = write_container(folder / "f.qv3", **options)
        return fixture.path, [_frame(fixture.frame(i), colour) for i in range(fixture.sequence_count)]
    return make


def _retyped(code: int, **options):
    """A container whose outermost loop is given another type code: 7 a
    custom loop, 9 a time loop of manual steps (both count "uiCount")."""
    def make(folder: Path):
        fixture = container_bytes(**options)
        path = folder / "f.qv3"
        path.write_bytes(patch_u32(fixture.data, "eType", code))
        return path, [_frame(fixture.frame(i), False) for i in range(fixture.sequence_count)]
    return make


def _tiff(pixels: np.ndarray, keep: Callable[[np.ndarray], np.ndarray] = lambda p: p, **options):
    def make(folder: Path):
        path = folder / "f.tif"
        tifffile.imwrite(path, pixels, **options)
        return path, [keep(pixels)]
    return make


def _flavour_tiff(frames: int):
    """The maker's TIFF flavour: one directory per frame of a time loop,
    each carrying the experiment in the private tag."""
    def make(folder: Path):
        path = folder / "f.tif"
        blob = kiv_named_blob({"ExperimentTiffV1_0": experiment_lite_variant([("TimeLoop", frames)])})
        written = [(np.arange(6 * 5).reshape(6, 5) * 7 + i).astype(np.uint16) for i in range(frames)]
        with tifffile.TiffWriter(path) as tif:
            for pixels in written:
                tif.write(pixels, photometric="minisblack", contiguous=False,
                          extratags=[(65330, "B", len(blob), blob, True)])
        return path, written
    return make


RGB8 = (np.arange(5 * 7 * 3).reshape(5, 7, 3) * 5 % 251).astype(np.uint8)
RGBA16 = (np.arange(4 * 3 * 4).reshape(4, 3, 4) * 1021 % 65521).astype(np.uint16)


@dataclass
class Case:
    id: str
    make: Callable[[Path], Tuple[Path, List[np.ndarray]]]
    sizes: Dict[str, int]
    dtype: type
    colour: bool = False


SHAPES = [
    Case("container, 16-bit grey, time", _container(bits=16, width=7, loops=[("TimeLoop", 3)]),
         {"T": 3, "Y": 4, "X": 7}, np.uint16),
    Case("container v2, 8-bit padded rows, two channels, time and Z",
         _container(version=2, width=5, channels=("A", "B"), loops=[("TimeLoop", 2), ("ZStackLoop", 3)]),
         {"T": 2, "Z": 3, "Y": 4, "X": 5, "C": 2}, np.uint8),
    Case("container zlib, three channels of one component, positions and Z",
         _container(bits=16, channels=("A", "B", "C"), compression="zlib",
                    loops=[("XYPosLoop", 2), ("ZStackLoop", 2)]),
         {"P": 2, "Z": 2, "Y": 4, "X": 5, "C": 3}, np.uint16),
    Case("container, 8-bit colour, time",
         _container(colour=True, channels=("RGB",), components_per_channel=3, loops=[("TimeLoop", 2)]),
         {"T": 2, "Y": 4, "X": 5, "C": 3}, np.uint8, colour=True),
    Case("container zlib, 16-bit colour, no loops",
         _container(colour=True, bits=16, channels=("RGB",), components_per_channel=3, compression="zlib"),
         {"Y": 4, "X": 5, "C": 3}, np.uint16, colour=True),
    Case("container, float, positions, time and Z",
         _container(bits=32, width=3, loops=[("XYPosLoop", 2), ("TimeLoop", 2), ("ZStackLoop", 2)]),
         {"P": 2, "T": 2, "Z": 2, "Y": 4, "X": 3}, np.float32),
    Case("container, 8-bit grey, padded rows, no loops", _container(width=6, height=3),
         {"Y": 3, "X": 6}, np.uint8),
    Case("container, a custom loop outside a time loop", _retyped(7, loops=[("ZStackLoop", 2), ("TimeLoop", 3)]),
         {"L": 2, "T": 3, "Y": 4, "X": 5}, np.uint8),
    Case("container, a time loop inside another", _retyped(9, loops=[("ZStackLoop", 2), ("TimeLoop", 3)]),
         {"T": 2, "T1": 3, "Y": 4, "X": 5}, np.uint8),
    Case("TIFF, 16-bit grey", _tiff((np.arange(6 * 9).reshape(6, 9) * 977 % 65521).astype(np.uint16),
                                    photometric="minisblack"),
         {"Y": 6, "X": 9}, np.uint16),
    Case("TIFF deflate, 8-bit RGB", _tiff(RGB8, photometric="rgb", compression="zlib"),
         {"Y": 5, "X": 7, "C": 3}, np.uint8, colour=True),
    Case("TIFF, 8-bit RGB in separate planes", _tiff(np.moveaxis(RGB8, 2, 0), lambda p: np.moveaxis(p, 0, 2),
                                                     photometric="rgb", planarconfig="separate"),
         {"Y": 5, "X": 7, "C": 3}, np.uint8, colour=True),
    Case("BigTIFF, 8-bit RGB", _tiff(RGB8, photometric="rgb", bigtiff=True),
         {"Y": 5, "X": 7, "C": 3}, np.uint8, colour=True),
    Case("big-endian TIFF, 16-bit RGB", _tiff(RGBA16[..., :3], photometric="rgb", byteorder=">"),
         {"Y": 4, "X": 3, "C": 3}, np.uint16, colour=True),
    Case("TIFF, 16-bit RGB with alpha, alpha dropped",
         _tiff(RGBA16, lambda p: p[..., :3], photometric="rgb", extrasamples=["unassalpha"]),
         {"Y": 4, "X": 3, "C": 3}, np.uint16, colour=True),
    Case("TIFF, three grey samples, not colour", _tiff(RGB8, photometric="minisblack", planarconfig="contig"),
         {"Y": 5, "X": 7, "C": 3}, np.uint8),
    Case("TIFF flavour, time", _flavour_tiff(3), {"T": 3, "Y": 6, "X": 5}, np.uint16),
]


def _by_hand(path: Path, read_using_sdk: bool, colour: bool, loops: Tuple[int, ...]) -> np.ndarray:
    """The n-d array from QV3Reader's frames in the given read mode."""
    with QV3Reader(str(path), read_using_sdk=read_using_sdk) as reader:
        assert bool(reader._read_using_sdk) == read_using_sdk
        frames = []
        for index in range(reader._seq_count()):
            stored = np.array(reader._read_image(index))
            frames.append(_frame(stored.reshape(stored.shape[0], stored.shape[1], -1), colour))
    return np.stack(frames).reshape(loops + frames[0].shape)


@pytest.mark.parametrize("case", SHAPES, ids=lambda c: c.id)
def test_axes_shapes_and_frames(tmp_path, case):
    path, written = case.make(tmp_path)
    with qv3.ImageFile(path) as f:
        dims, sizes, shape, dtype, count = f.dims, f.sizes, f.shape, f.dtype, len(f)
        whole = f.asarray()
        frames = [f[i] for i in range(count)]
        last = f[-1]
        loops = dims[:len(dims) - frames[0].ndim]
        by_coordinates = {c: f.frame(**dict(zip(loops, c))) for c in np.ndindex(*shape[:len(loops)])}
    assert dims == tuple(case.sizes) and sizes == case.sizes and shape == tuple(case.sizes.values())
    assert dtype == case.dtype and whole.dtype == case.dtype
    assert count == len(written) == math.prod(shape[:len(loops)])

    expected = np.stack(written).reshape(shape)
    assert whole.shape == shape and np.array_equal(whole, expected)
    modes = [True] if path.suffix == ".tif" or "zlib" in case.id else [True, False]
    for read_using_sdk in modes:
        assert np.array_equal(_by_hand(path, read_using_sdk, case.colour, shape[:len(loops)]), whole)
    for frame, want in zip(frames, written):
        assert frame.shape == shape[len(loops):] and frame.dtype == case.dtype
        assert frame.flags.owndata and frame.flags.writeable and frame.flags.c_contiguous
        assert np.array_equal(frame, want)
    assert np.array_equal(last, written[-1])
    for coordinates, frame in by_coordinates.items():
        assert np.array_equal(frame, whole[coordinates])
    assert np.array_equal(qv3.imread(str(path)), whole)


def test_frames_outlive_the_file_and_its_map(tmp_path):
    # Frames of an uncompressed container come from a memory map of the
    # file; those handed out hold neither, so the block closes the file
    # while they live, and each of a thousand files kept open one at a time
    # leaves a frame that holds no descriptor.
    code = textwrap.dedent("""
        import resource, sys
        import qv3
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        kept = []
        for i in range(int(sys.argv[2])):
            with qv3.ImageFile(sys.argv[1]) as f:
                frames = [f[k] for k in range(len(f))]
            kept.append(frames[1])
        print(len(kept), int(sum(k.sum() for k in kept)))
    """)
    fixture = write_container(tmp_path / "raw.qv3", loops=[("TimeLoop", 2)])
    run = subprocess.run([sys.executable, "-c", code, str(fixture.path), "1000"], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["1000", str(1000 * int(fixture.frame(1).sum()))]


# --- an acquisition that stopped early ------------------------------------------

@pytest.mark.parametrize("compression", ["raw", "zlib"])
@pytest.mark.parametrize("loops, spanned_outer", [
    ([("TimeLoop", 3)], 5),
    ([("TimeLoop", 2), ("ZStackLoop", 2)], 3),
])
def test_early_stopped_acquisition(tmp_path, compression, loops, spanned_outer):
    # The file is written with the loops of the frames it holds, then its
    # outermost loop gets more steps than were taken: the attributes still
    # count the frames written.
    fixture = container_bytes(loops=loops, compression=compression)
    path = tmp_path / "stopped.qv3"
    path.write_bytes(patch_u32(fixture.data, "uiCount", spanned_outer))
    written = fixture.sequence_count
    total = fixture.sequence_count // loops[0][1] * spanned_outer
    missing = total - written
    with qv3.ImageFile(path) as f:
        assert len(f) == written
        assert f.shape[:len(loops)] == (spanned_outer,) + tuple(count for _, count in loops[1:])
        assert [np.array_equal(f[i], fixture.frame(i)[..., 0]) for i in range(written)] == [True] * written
        assert np.array_equal(f[-1], fixture.frame(written - 1)[..., 0])
        with pytest.raises(IndexError):
            f[written]
        absent = dict(zip(f.dims, np.unravel_index(written, f.shape[:len(loops)])))
        with pytest.raises(IndexError, match="missing"):
            f.frame(**absent)
        with pytest.raises(ValueError, match="%d frames are missing" % missing):
            f.asarray()
        filled = f.asarray(fill=7)
    flat = filled.reshape((total,) + filled.shape[len(loops):])
    assert np.array_equal(flat[:written], np.stack([fixture.frame(i)[..., 0] for i in range(written)]))
    assert (flat[written:] == 7).all()
    with pytest.raises(ValueError, match="%d frames are missing" % missing):
        qv3.imread(path)
    assert np.array_equal(qv3.imread(path, fill=7), filled)


def test_frame_counts_beyond_what_the_file_holds_are_not_believed(tmp_path):
    # Loops and attributes that claim a billion frames in a file of three:
    # the frames the file's size can hold at most count, and the whole
    # array is refused for the frames missing, before anything is allocated.
    fixture = container_bytes(loops=[("TimeLoop", 3)])
    data = patch_u32(patch_u32(fixture.data, "uiCount", 10 ** 9), "uiSequenceCount", 10 ** 9)
    path = tmp_path / "claims.qv3"
    path.write_bytes(data)
    with qv3.ImageFile(path) as f:
        assert f.shape[0] == 10 ** 9
        assert 3 <= len(f) <= len(data) // 4096
        assert np.array_equal(f[2], fixture.frame(2)[..., 0])
        with pytest.raises(RuntimeError):
            f[len(f) - 1]
        with pytest.raises(ValueError, match="frames are missing"):
            f.asarray()
        with pytest.raises(ValueError, match="frames are missing"):
            f.to_dask()


@pytest.mark.parametrize("bits, fill, stored", [
    (8, 7, 7), (8, 7.0, 7), (8, np.uint8(255), 255), (8, True, 1),
    (8, -1, None), (8, 256, None), (8, 0.5, None), (8, float("nan"), None), (8, "7", None), (8, 1j, None),
    (16, 65535, 65535), (16, 65536, None),
    (32, 0.1, np.float32(0.1)), (32, float("nan"), np.nan), (32, -np.inf, -np.inf), (32, 1e40, None),
])
def test_fill_must_be_a_value_of_the_file_type(tmp_path, bits, fill, stored):
    fixture = container_bytes(bits=bits, loops=[("TimeLoop", 2)])
    path = tmp_path / "stopped.qv3"
    path.write_bytes(patch_u32(fixture.data, "uiCount", 3))
    with qv3.ImageFile(path) as f:
        if stored is None:
            with pytest.raises(ValueError, match="fill="):
                f.asarray(fill=fill)
        else:
            assert np.array_equal(f.asarray(fill=fill)[2], np.full((4, 5), stored, f.dtype), equal_nan=True)


def test_fill_of_a_file_with_every_frame_changes_nothing(tmp_path):
    fixture = write_container(tmp_path / "whole.qv3", loops=[("TimeLoop", 2)])
    with qv3.ImageFile(fixture.path) as f:
        assert np.array_equal(f.asarray(fill=9), f.asarray())


# --- documents ------------------------------------------------------------------

def test_documents_are_plain_json_values(tmp_path):
    fixture = write_container(tmp_path / "docs.qv3", channels=("DAPI", "GFP"),
                              loops=[("TimeLoop", 2), ("ZStackLoop", 3)])
    with qv3.ImageFile(fixture.path) as f:
        documents = {"attributes": f.attributes, "metadata": f.metadata, "experiment": f.experiment,
                     "text_info": f.text_info, "frame_metadata": f.frame_metadata(4)}
        assert f.frame_metadata(-1) == f.frame_metadata(5)
        with pytest.raises(IndexError):
            f.frame_metadata(6)
    for name, document in documents.items():
        assert json.loads(json.dumps(document)) == document, name
    assert documents["attributes"]["widthPx"] == fixture.width
    assert [c["channel"]["name"] for c in documents["metadata"]["channels"]] == ["DAPI", "GFP"]
    assert [(loop["type"], loop["count"]) for loop in documents["experiment"]] == fixture.loops
    assert documents["text_info"]["description"] == "made by the tests"
    assert documents["frame_metadata"]["channels"][0]["time"]["relativeTimeMs"] == 25.0 * 4


# --- pickling -------------------------------------------------------------------

def test_pickling_reopens_by_path(tmp_path):
    fixture = write_container(tmp_path / "p.qv3", compression="zlib", loops=[("TimeLoop", 3)])
    with qv3.ImageFile(fixture.path) as f:
        whole = f.asarray()
        copy = pickle.loads(pickle.dumps(f))
        with ProcessPoolExecutor(1, mp_context=get_context("spawn")) as pool:
            elsewhere = pool.submit(operator.methodcaller("asarray"), f).result(timeout=120)
    with copy:
        assert copy is not f and copy.path == f.path and copy.dims == f.dims
        assert np.array_equal(copy.asarray(), whole)
    assert np.array_equal(elsewhere, whole)
    with pytest.raises(ValueError, match="closed"):
        pickle.dumps(f)


# --- errors ---------------------------------------------------------------------

def _damaged(folder: Path) -> Path:
    (folder / "damaged.qv3").write_bytes(b"not a container" * 300)
    return folder / "damaged.qv3"


def _folder(folder: Path) -> Path:
    (folder / "folder.qv3").mkdir()
    return folder / "folder.qv3"


def _descriptor(folder: Path) -> Path:
    (folder / "run.json").write_text('{"attributes": {"widthPx": 4, "heightPx": 2}}')
    return folder / "run.json"


def _unknown(folder: Path) -> Path:
    (folder / "cells.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    return folder / "cells.png"


@pytest.mark.parametrize("make, error, code, words", [
    (_descriptor, qv3.FileFormatError, None, "C\\+\\+ facade"),
    (_unknown, qv3.FileFormatError, None, "no kind this package reads"),
    (lambda folder: folder / "missing.qv3", FileNotFoundError, errno.ENOENT, "missing.qv3"),
    (_folder, IsADirectoryError, errno.EISDIR, "folder.qv3"),
    (_damaged, OSError, None, "damaged.qv3"),
], ids=["JSON descriptor", "unknown kind", "no such file", "a folder", "damaged container"])
def test_files_that_do_not_open_raise_oserror_saying_why(tmp_path, make, error, code, words):
    path = make(tmp_path)
    with pytest.raises(error, match=words) as raised:
        qv3.ImageFile(path)
    assert isinstance(raised.value, OSError)
    assert raised.value.errno == code
    assert raised.value.filename in (None, str(path))
    # As a dask worker sends it back.
    again = pickle.loads(pickle.dumps(raised.value))
    assert type(again) is type(raised.value) and str(again) == str(raised.value)


# Names Python's own open() is given while a test watches (audit events last
# as long as the process, so the hook is added once and switched).
_OPENED: List[str] = []
_WATCHING = [False]


def _watch_opens(event: str, args: tuple) -> None:
    if _WATCHING[0] and event == "open":
        _OPENED.append(str(args[0]))


sys.addaudithook(_watch_opens)


def test_a_tiff_is_looked_at_through_the_reader_that_opened_it(tmp_path, monkeypatch):
    """The name is resolved once, when the module opens the file: a colour
    TIFF put in place of a grey one just then is read as the colour file
    that opened, its photometric tag included, and the package opens no
    name of its own."""
    path = tmp_path / "f.tif"
    tifffile.imwrite(path, RGB8, photometric="minisblack", planarconfig="contig")
    colour = tmp_path / "colour.tif"
    tifffile.imwrite(colour, RGB8, photometric="rgb")
    real = qv3._imagefile.QV3Reader

    def replaced_as_it_opens(name, **options):
        os.replace(colour, name)
        return real(name, **options)

    monkeypatch.setattr(qv3._imagefile, "QV3Reader", replaced_as_it_opens)
    _OPENED.clear()
    _WATCHING[0] = True
    try:
        with qv3.ImageFile(path) as f:
            assert f.sizes == {"Y": 5, "X": 7, "C": 3}
            assert np.array_equal(f[0], RGB8)
    finally:
        _WATCHING[0] = False
    assert str(path) not in _OPENED


@pytest.mark.parametrize("offset, size, expected", [
    (0, 8, slice(0, 8)),
    (3, 5, slice(3, 8)),
    (0, 1 << 62, slice(0, None)),  # no more than the file holds is made
    (10, 0, slice(0, 0)),
    (1 << 40, 4, slice(0, 0)),
], ids=["head", "inside", "size far beyond the end", "nothing", "offset beyond the end"])
def test_file_bytes_come_from_the_opened_file(tmp_path, offset, size, expected):
    path = tmp_path / "f.tif"
    tifffile.imwrite(path, RGB8, photometric="rgb")
    data = path.read_bytes()
    reader = QV3Reader(str(path), read_using_sdk=True)
    (tmp_path / "other").write_bytes(b"another file now")
    os.replace(tmp_path / "other", path)
    assert reader._file_bytes(offset, size) == data[expected]
    assert reader._file_size() == len(data)
    reader.close()
    for call in (lambda: reader._file_bytes(0, 8), reader._file_size):
        with pytest.raises(ValueError, match="closed"):
            call()


class _BytesPath:
    def __fspath__(self):
        return b"f.qv3"


@pytest.mark.parametrize("path", [42, None, b"f.qv3", 1.5, ["f.qv3"], _BytesPath()],
                         ids=["int", "None", "bytes", "float", "list", "PathLike of bytes"])
def test_paths_that_are_not_text_raise_typeerror(path):
    with pytest.raises(TypeError):
        qv3.ImageFile(path)
    with pytest.raises(TypeError):
        qv3.imread(path)


CLOSED_READS = {
    "f[0]": lambda f: f[0],
    "frame": lambda f: f.frame(T=0),
    "asarray": lambda f: f.asarray(),
    "to_dask": lambda f: f.to_dask(),
    "attributes": lambda f: f.attributes,
    "metadata": lambda f: f.metadata,
    "experiment": lambda f: f.experiment,
    "text_info": lambda f: f.text_info,
    "frame_metadata": lambda f: f.frame_metadata(0),
    "with": lambda f: f.__enter__(),
}


@pytest.mark.parametrize("read", CLOSED_READS.values(), ids=CLOSED_READS.keys())
def test_reads_on_a_closed_file_raise_valueerror(tmp_path, read):
    fixture = write_container(tmp_path / "c.qv3", loops=[("TimeLoop", 2)])
    f = qv3.ImageFile(fixture.path)
    f.close()
    f.close()
    assert f.closed
    with pytest.raises(ValueError, match="closed"):
        read(f)
    assert (len(f), f.dims, f.shape) == (2, ("T", "Y", "X"), (2, 4, 5))


@pytest.mark.parametrize("read, error", [
    (lambda f: f[6], IndexError),
    (lambda f: f[-7], IndexError),
    (lambda f: f["0"], TypeError),
    (lambda f: f[1.0], TypeError),
    (lambda f: f[0:2], TypeError),
    (lambda f: f.frame(T=0), TypeError),
    (lambda f: f.frame(T=0, Z=0, C=0), TypeError),
    (lambda f: f.frame(T=2, Z=0), IndexError),
    (lambda f: f.frame(T=-1, Z=0), IndexError),
    (lambda f: f.frame(T=0.5, Z=0), TypeError),
], ids=["index = len", "index < -len", "str index", "float index", "slice", "loop left out", "unknown axis",
        "coordinate = size", "negative coordinate", "float coordinate"])
def test_frames_outside_the_file_raise(tmp_path, read, error):
    fixture = write_container(tmp_path / "i.qv3", loops=[("TimeLoop", 2), ("ZStackLoop", 3)])
    with qv3.ImageFile(fixture.path) as f:
        with pytest.raises(error):
            read(f)


def test_to_dask_without_dask_says_what_to_install(tmp_path, monkeypatch):
    fixture = write_container(tmp_path / "d.qv3")
    monkeypatch.setitem(sys.modules, "dask", None)
    monkeypatch.setitem(sys.modules, "dask.array", None)
    with qv3.ImageFile(fixture.path) as f:
        with pytest.raises(ImportError, match=r"pip install 'qv3\[dask\]'"):
            f.to_dask()


# --- what help() and type checkers see -------------------------------------------

PUBLIC = [qv3.ImageFile, qv3.imread, qv3.FileFormatError, qv3.ImageFile.asarray, qv3.ImageFile.to_dask,
          qv3.ImageFile.frame, qv3.ImageFile.frame_metadata, qv3.ImageFile.close]


@pytest.mark.parametrize("function", PUBLIC, ids=lambda f: f.__qualname__)
def test_every_public_callable_documents_its_signature(function):
    # The first line of the docstring is the call as help() shows it, with
    # the parameters that inspect.signature finds.
    first = function.__doc__.lstrip().split("\n")[0]
    assert first.startswith(function.__name__ + "("), first
    documented = [p.split("=")[0].strip(" *") for p in first[first.index("(") + 1:first.index(")")].split(",")]
    parameters = [p for p in inspect.signature(function).parameters if p != "self"]
    assert [p for p in documented if p] == parameters


def test_the_package_shows_where_to_start():
    text = pydoc.render_doc(qv3)
    for name in ("ImageFile", "imread", "asarray", "to_dask", "__version__"):
        assert name in text
    assert qv3.ImageFile.__getitem__.__doc__.startswith("f[index]")
    assert qv3.ImageFile.__len__.__doc__.startswith("len(f)")
    properties = [n for n, v in vars(qv3.ImageFile).items() if isinstance(v, property)]
    assert sorted(properties) == sorted(["path", "closed", "dims", "sizes", "shape", "dtype", "attributes",
                                         "metadata", "experiment", "text_info"])
    assert all(getattr(qv3.ImageFile, n).__doc__ for n in properties)
    assert qv3.__version__ == importlib.metadata.version("qv3")
    assert (Path(qv3.__file__).parent / "py.typed").is_file()
