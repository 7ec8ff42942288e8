"""QV3Reader as an object: choice of the read mode, open and close, the
context manager, public attributes, the attributes cache, subclasses and
the release of handles and maps."""

import gc
import os
import pathlib
import pickle

import numpy as np
import pytest

from container_edits import rename_in_map
from qv3._sdk.latest import QV3Reader
from qv3_fixtures import container_bytes, write_container


def open_descriptors():
    gc.collect()
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def raw(tmp_path):
    return write_container(tmp_path / "raw.qv3", width=4, height=2, loops=[("TimeLoop", 3)])


@pytest.fixture
def packed(tmp_path):
    return write_container(tmp_path / "packed.qv3", width=4, height=2, compression="zlib",
                           loops=[("TimeLoop", 3)])


@pytest.mark.parametrize("which, requested, sdk_mode", [
    ("packed", None, True),
    ("raw", None, False),
    ("raw", True, True),
    ("raw", False, False),
    ("packed", True, True),
    ("packed", "yes", True),
    # Memory-map mode on an uncompressed file takes any false value.
    ("raw", 0, False),
    ("raw", "", False),
    ("raw", np.False_, False),
    ("raw", 1, 1),
])
def test_read_mode_choice(request, which, requested, sdk_mode):
    fixture = request.getfixturevalue(which)
    reader = QV3Reader(fixture.path, read_using_sdk=requested)
    assert bool(reader._read_using_sdk) == bool(sdk_mode)
    if requested is not None:
        assert reader._read_using_sdk is requested
    if sdk_mode:
        assert reader._read_image == reader._read_image_with_sdk
        assert reader._frame_map == {} and reader._meta_map == {}
    else:
        assert reader._read_image == reader._read_image_from_memmap
        assert sorted(reader._frame_map) == [0, 1, 2]
        assert reader._frame_map == fixture.frame_offsets
        assert "ImageAttributesLV" in reader._meta_map
    reader.close()


def kept_readers():
    """A reader class whose instances outlive a failed construction, kept
    in the list returned with it: what their open left open stays open."""
    kept = []

    class Kept(QV3Reader):
        def open(self):
            kept.append(self)
            return super().open()

    return Kept, kept


COMPRESSED_REFUSED = "^Cannot read compressed qv3 files with `read_using_sdk=False`$"


class Undecided:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("which, requested, error, message", [
    ("packed", False, ValueError, COMPRESSED_REFUSED),
    ("packed", 0, ValueError, COMPRESSED_REFUSED),
    ("packed", 0.0, ValueError, COMPRESSED_REFUSED),
    ("packed", "", ValueError, COMPRESSED_REFUSED),
    ("packed", np.False_, ValueError, COMPRESSED_REFUSED),
    ("packed", Undecided(), ZeroDivisionError, "^no truth$"),
    ("raw", Undecided(), ZeroDivisionError, "^no truth$"),
])
def test_refused_read_mode_leaves_nothing_open(request, which, requested, error, message):
    fixture = request.getfixturevalue(which)
    Kept, kept = kept_readers()
    before = open_descriptors()
    with pytest.raises(error, match=message):
        Kept(fixture.path, read_using_sdk=requested)
    assert open_descriptors() == before
    with pytest.raises(ValueError, match="^Attempt to get metadata from closed qv3 file$"):
        kept[0].metadata()


def test_validate_frames_uses_the_good_frames(raw):
    reader = QV3Reader(raw.path, validate_frames=True, search_window=3)
    assert reader._frame_map == raw.frame_offsets
    with pytest.raises(IndexError, match="Frame out of range: 3"):
        reader._read_image(3)
    reader.close()


def test_empty_frame_map_fails_construction(tmp_path):
    data = rename_in_map(container_bytes(width=4, height=2).data, b"ImageDataSeq|", b"ImageDataSex|")
    path = tmp_path / "noframes.qv3"
    path.write_bytes(data)
    before = open_descriptors()
    with pytest.raises(ValueError, match="empty"):
        QV3Reader(path)
    gc.collect()
    assert open_descriptors() == before
    # Through the SDK the file opens; its one frame is missing.
    with QV3Reader(path, read_using_sdk=True) as reader:
        with pytest.raises(RuntimeError, match="^Error retrieving image data: KIV_ERR_FAIL$"):
            reader._read_image(0)


def test_open_and_close_twice_do_nothing(raw):
    reader = QV3Reader(raw.path)
    assert reader.open() is None
    assert reader.close() is None
    assert reader.close() is None
    assert reader.open() is None
    assert reader._read_image(2).shape == (2, 4, 1, 1)
    reader.close()


@pytest.mark.parametrize("which", ["raw", "packed"])
def test_context_manager_closes_also_on_error(request, which):
    fixture = request.getfixturevalue(which)
    with pytest.raises(KeyError):
        with QV3Reader(fixture.path) as reader:
            assert reader.__enter__() is reader
            raise KeyError("inside")
    with pytest.raises(ValueError, match="^Attempt to get metadata from closed qv3 file$"):
        reader.metadata()
    with pytest.raises(TypeError):
        reader.__exit__(exc=None)


def test_attributes_are_computed_once(raw):
    reader = QV3Reader(raw.path)
    first = reader.attributes
    assert first is reader.attributes
    assert (first.widthPx, first.heightPx, first.componentCount, first.channelCount) == (4, 2, 1, 1)
    assert first.compressionType is None
    reader.close()
    assert reader.attributes is first
    reader.open()
    assert reader.attributes is first
    reader.close()


def test_closed_reader_before_the_first_attributes(raw):
    class Late(QV3Reader):
        def open(self):
            pass

    reader = Late(raw.path, read_using_sdk=True)
    with pytest.raises(ValueError, match="^Attempt to get attributes from closed qv3 file$"):
        reader.attributes
    # Without the open check: the C interface's failure values.
    assert reader._attributes() == {}
    assert reader._seq_count() == 0


@pytest.mark.parametrize("name, value, error", [
    ("path", pathlib.Path("a.qv3"), "Expected unicode, got PosixPath"),
    ("path", type("S", (str,), {})("a.qv3"), "Expected unicode, got S"),
    ("path", 3, "Expected unicode, got int"),
    ("_frame_map", type("D", (dict,), {})(), "Expected dict, got D"),
    ("_meta_map", [], "Expected dict, got list"),
])
def test_public_attributes_check_their_types(raw, name, value, error):
    reader = QV3Reader(raw.path)
    with pytest.raises(TypeError, match="^" + error + "$"):
        setattr(reader, name, value)
    reader.close()


def test_public_attributes_accept_none_and_delete_to_none(raw):
    reader = QV3Reader(raw.path)
    for name in ("path", "_frame_map", "_meta_map", "_read_image", "_read_using_sdk"):
        delattr(reader, name)
        assert getattr(reader, name) is None
    reader._read_using_sdk = False  # the map is closed with the reader
    reader.close()
    with pytest.raises(AttributeError):
        reader.anything = 1
    with pytest.raises(AttributeError):
        reader.attributes = None
    with pytest.raises(TypeError):
        reader.open()  # no path to open


def test_reopen_uses_the_current_path(raw, packed, tmp_path):
    reader = QV3Reader(raw.path)
    reader.close()
    reader.path = str(tmp_path / "gone.qv3")
    with pytest.raises(OSError, match="Could not open file: .*gone.qv3"):
        reader.open()
    reader.path = str(raw.path)
    reader.open()
    reader.close()


def test_reader_out_of_scope_releases_handle_and_map(raw):
    gc.collect()
    before = open_descriptors()
    reader = QV3Reader(raw.path)
    frame = reader._read_image(0)
    assert open_descriptors() > before
    del frame
    gc.disable()
    try:
        del reader  # no reference cycle keeps it: released at once
        assert len(os.listdir("/proc/self/fd")) == before
    finally:
        gc.enable()


def test_failed_open_after_the_handle_closes_it(raw):
    class BadAttributes(QV3Reader):
        def _metadata(self):
            raise RuntimeError("metadata refused")

    before = open_descriptors()
    with pytest.raises(RuntimeError, match="metadata refused"):
        BadAttributes(raw.path)
    gc.collect()
    assert open_descriptors() == before


def test_subclass_init_and_overrides(raw):
    calls = []

    class Reader(QV3Reader):
        def __init__(self, path, **kwargs):
            super().__init__(path, **kwargs)
            self.note = "made"

        def open(self):
            calls.append("open")
            return super().open()

        def _read_image_from_memmap(self, index):
            calls.append(("read", index))
            return super()._read_image_from_memmap(index)

    reader = Reader(pathlib.Path(raw.path), validate_frames=False)
    assert reader.note == "made"
    assert calls == ["open"]
    reader._read_image(1)
    assert calls[-1] == ("read", 1)
    with reader:
        pass
    assert calls.count("open") == 2


@pytest.mark.parametrize("override, use, expected", [
    ("_seq_count", lambda r: r.time_stamps(), []),
    ("_seq_count", lambda r: r._read_image(0), IndexError),
    ("_coord_size", lambda r: r._coord_info(), []),
    ("_coord_size", lambda r: r._coords_from_seq_index(1), ()),
    ("_coord_size", lambda r: r._seq_index_from_coords((0,)), -1),
])
def test_raising_count_override_is_reported_and_counts_zero(raw, monkeypatch, override, use, expected):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: reported.append(info.exc_value))

    def fail(self):
        raise RuntimeError("no count")

    Reader = type("Reader", (QV3Reader,), {override: fail})
    reader = Reader(raw.path, read_using_sdk=True)
    if isinstance(expected, type):
        with pytest.raises(expected, match=r"sequence count: 0"):
            use(reader)
    else:
        assert use(reader) == expected
    assert [str(e) for e in reported] == ["no count"]
    reader.close()


def test_reader_refuses_pickling(raw):
    reader = QV3Reader(raw.path)
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(reader)
    reader.close()


def test_chunk_map_reader_result_is_checked(raw, monkeypatch):
    import qv3._sdk.latest as latest
    for result, error in [((1, {}), "Expected dict, got int"), (({},), "not enough values"),
                          (({}, {}, {}), "too many values"), (None, "cannot unpack")]:
        monkeypatch.setattr(latest, "read_new_chunkmap", lambda f, **kw: result)
        with pytest.raises((TypeError, ValueError), match=error):
            QV3Reader(raw.path)
