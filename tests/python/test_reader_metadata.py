"""Metadata access of QV3Reader: the documents as Python objects, frame
addressing between loop coordinates and sequence indexes, raw metadata
chunks, and the messages of a closed reader."""

import pytest

import qv3.structures as structures
from qv3._sdk.latest import QV3Reader
from qv3_fixtures import U32, TEXT, write_container, xml_variant

LOOPS = [("XYPosLoop", 2), ("TimeLoop", 3), ("ZStackLoop", 2)]


@pytest.fixture
def looped(tmp_path):
    notes = xml_variant("Notes", {"count": (U32, 7), "who": (TEXT, "lab")})
    return write_container(tmp_path / "looped.qv3", loops=LOOPS, channels=("DAPI", "GFP"),
                           description="three loops", custom={"Notes": notes, "Broken": b"<not xml"})


@pytest.fixture
def plain(tmp_path):
    return write_container(tmp_path / "plain.qv3", description="", frame_times=False)


def test_documents_as_objects(looped):
    with QV3Reader(looped.path) as reader:
        metadata = reader.metadata()
        assert isinstance(metadata, structures.Metadata)
        assert metadata.contents.channelCount == 2 and metadata.contents.frameCount == 12
        assert reader.channel_names() == ["DAPI", "GFP"]
        assert reader.voxel_size() == [0.25, 0.25, 2.0]
        assert reader.text_info() == {"description": "three loops"}
        assert reader._description() == "three loops"
        loops = reader.experiment()
        assert [(loop.type, loop.count, loop.nestingLevel) for loop in loops] == [
            ("XYPosLoop", 2, 0), ("TimeLoop", 3, 1), ("ZStackLoop", 2, 2)]
        assert all(isinstance(loop, structures._Loop) for loop in loops)
        assert [loop["type"] for loop in reader._experiment()] == ["XYPosLoop", "TimeLoop", "ZStackLoop"]
        frame = reader.frame_metadata(5)
        assert isinstance(frame, structures.FrameMetadata)
        assert reader._frame_metadata(5)["channels"][1]["channel"]["name"] == "GFP"
        assert reader.time_stamps() == [25.0 * i for i in range(12)]


def test_frame_addressing_round_trips(looped):
    with QV3Reader(looped.path) as reader:
        assert reader._coord_size() == 3
        assert reader._coord_info() == [(0, "XYPosLoop", 2), (1, "TimeLoop", 3), (2, "ZStackLoop", 2)]
        seen = set()
        for index in range(12):
            coords = reader._coords_from_seq_index(index)
            assert type(coords) is tuple and len(coords) == 3
            assert reader._seq_index_from_coords(coords) == index
            assert reader._seq_index_from_coords(list(coords)) == index
            seen.add(coords)
        assert len(seen) == 12
        assert reader._coords_from_seq_index(0) == (0, 0, 0)
        assert reader._coords_from_seq_index(11) == (1, 2, 1)
        # An index that addresses no frame gives zeros, not stale memory.
        assert reader._coords_from_seq_index(12) == (0, 0, 0)
        assert reader._seq_index_from_coords((1, 2.9, 1)) == 11


@pytest.mark.parametrize("coords, error, message", [
    ((1, 1), ValueError, "^Coords must be length: 3$"),
    ((1, 1, 1, 1), ValueError, "^Coords must be length: 3$"),
    ((0, -1, 0), OverflowError, "^can't convert negative value to KIVUINT$"),
    ((0, 2**32, 0), OverflowError, "^value too large to convert to KIVUINT$"),
    ((5, 0, 0), ValueError, r"^Coordinate \(5, 0, 0\) has no sequence index$"),
    ((0, "1", 0), TypeError, "^an integer is required$"),
    (7, TypeError, None),
])
def test_bad_coordinates(looped, coords, error, message):
    with QV3Reader(looped.path) as reader:
        with pytest.raises(error, match=message):
            reader._seq_index_from_coords(coords)


def test_file_without_loops(plain):
    with QV3Reader(plain.path) as reader:
        assert reader._coord_size() == 0
        assert reader._seq_index_from_coords("anything") == -1
        assert reader._seq_index_from_coords(None) == -1
        assert reader._coords_from_seq_index(0) == ()
        assert reader._coords_from_seq_index(99) == ()
        assert reader._coord_info() == []
        assert reader._experiment() == []
        assert reader.experiment() == []
        assert reader._description() == ""
        assert reader._frame_metadata(1) == {}


def test_time_stamps_need_frame_times(plain):
    with QV3Reader(plain.path) as reader:
        with pytest.raises(KeyError, match="relativeTimeMs"):
            reader.time_stamps()


def test_time_stamps_stop_at_the_first_frame_without_channels(looped):
    class Reader(QV3Reader):
        def _frame_metadata(self, index):
            return {} if index == 4 else super()._frame_metadata(index)

    with Reader(looped.path) as reader:
        assert reader.time_stamps() == [0.0, 25.0, 50.0, 75.0]


@pytest.mark.parametrize("document", [{}, {"contents": None, "channels": []}])
def test_metadata_without_channels(looped, document):
    class Reader(QV3Reader):
        def _metadata(self):
            return document

    with Reader(looped.path, read_using_sdk=True) as reader:
        assert reader.voxel_size() == (1, 1, 1)
        assert reader.channel_names() == []


def test_documents_of_the_wrong_type(looped):
    class Reader(QV3Reader):
        broken = False

        def _metadata(self):
            return None if self.broken else super()._metadata()

        def text_info(self):
            return {"description": 5}

    reader = Reader(looped.path, read_using_sdk=True)
    Reader.broken = True
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        reader.metadata()
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        reader._description()
    reader.close()


def test_custom_data_and_metadata_chunks(looped):
    with QV3Reader(looped.path) as reader:
        assert reader._custom_data() == {"Notes": {"Notes": {"count": 7, "who": "lab"}}, "Broken": None}
        chunk = reader._get_meta_chunk("CustomDataVar|Notes")
        assert chunk.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
        assert reader._get_meta_chunk(key="ImageTextInfoLV")[:1] == bytes([11])
        with pytest.raises(KeyError) as raised:
            reader._get_meta_chunk("Nothing")
        text = raised.value.args[0]
        assert text.startswith("No metdata chunk with key Nothing. Options include {")
        assert "'CustomDataVar|Notes'" in text and "'ImageAttributesLV'" in text
        assert isinstance(raised.value.__context__, KeyError)
        with pytest.raises(KeyError, match="No metdata chunk with key None"):
            reader._get_meta_chunk(None)
        with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
            reader._get_meta_chunk(1)
        reader._meta_map = None
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
            reader._custom_data()
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            reader._get_meta_chunk("x")


def test_sdk_mode_has_no_metadata_chunks(looped):
    with QV3Reader(looped.path, read_using_sdk=True) as reader:
        assert reader._custom_data() == {}
        with pytest.raises(KeyError, match=r"No metdata chunk with key ImageAttributesLV. Options include set\(\)"):
            reader._get_meta_chunk("ImageAttributesLV")


@pytest.mark.parametrize("call, message", [
    (lambda r: r.metadata(), "Attempt to get metadata from closed qv3 file"),
    (lambda r: r._metadata(), "Attempt to get metadata from closed qv3 file"),
    (lambda r: r.voxel_size(), "Attempt to get metadata from closed qv3 file"),
    (lambda r: r.channel_names(), "Attempt to get metadata from closed qv3 file"),
    (lambda r: r._frame_metadata(0), "Attempt to get frame_metadata from closed qv3 file"),
    (lambda r: r._frame_metadata("not a number"), "Attempt to get frame_metadata from closed qv3 file"),
    (lambda r: r.frame_metadata(0), "Attempt to get frame_metadata from closed qv3 file"),
    (lambda r: r.text_info(), "Attempt to get text_info from closed qv3 file"),
    (lambda r: r._description(), "Attempt to get text_info from closed qv3 file"),
    (lambda r: r._experiment(), "Attempt to get experiment from closed qv3 file"),
    (lambda r: r.experiment(), "Attempt to get experiment from closed qv3 file"),
    (lambda r: r._seq_index_from_coords((0, 0, 0)), "Attempt to seq_index from closed qv3 file"),
])
def test_closed_reader_messages(looped, call, message):
    reader = QV3Reader(looped.path)
    reader.close()
    with pytest.raises(ValueError, match="^" + message + "$"):
        call(reader)


def test_closed_reader_without_open_checks(looped):
    reader = QV3Reader(looped.path)
    custom = reader._custom_data()
    reader.close()
    assert reader._coord_size() == 0
    assert reader._coords_from_seq_index(3) == ()
    assert reader._coord_info() == []
    assert reader.time_stamps() == []
    assert reader._seq_count() == 0
    # The raw chunks are read from the file by its path.
    assert reader._custom_data() == custom


@pytest.mark.parametrize("index, error", [
    (-1, OverflowError), (2**32, OverflowError), ("1", TypeError), (None, TypeError),
])
def test_frame_metadata_index_conversion(looped, index, error):
    with QV3Reader(looped.path) as reader:
        with pytest.raises(error):
            reader._frame_metadata(index)


def test_frame_metadata_of_float_index_truncates(looped):
    with QV3Reader(looped.path) as reader:
        assert reader._frame_metadata(5.9) == reader._frame_metadata(5)
        assert reader._frame_metadata(12) == {}


class _IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("index, outcome", [
    (5, 5),
    (True, 1),
    (5.99, 5),
    (_IntLike(7), 7),
    (_IntLike("7"), (TypeError, r"^__int__ returned non-int \(type str\)$")),
    (object(), (TypeError, "^an integer is required$")),
    (_IntLike(-3), (OverflowError, "^can't convert negative value to KIVUINT$")),
    (_IntLike(2**32), (OverflowError, "^value too large to convert to KIVUINT$")),
    (2**70, (OverflowError, "^value too large to convert to KIVUINT$")),
    (-2**70, (OverflowError, "^can't convert negative value to KIVUINT$")),
])
def test_index_conversion_to_kivuint(looped, index, outcome):
    with QV3Reader(looped.path, read_using_sdk=True) as reader:
        for call in (reader._frame_metadata, reader._coords_from_seq_index, reader._read_image_with_sdk):
            if isinstance(outcome, int):
                assert type(call(index)) is type(call(outcome))
                if call is reader._coords_from_seq_index:
                    assert call(index) == call(outcome)
            else:
                with pytest.raises(outcome[0], match=outcome[1]):
                    call(index)


def test_missing_documents_are_new_objects_each_time(plain):
    with QV3Reader(plain.path) as reader:
        first, second = reader._frame_metadata(99), reader._frame_metadata(99)
        assert first == {} and first is not second
        first, second = reader._experiment(), reader._experiment()
        assert first == [] and first is not second


def test_custom_data_survives_a_map_replaced_while_it_runs(looped):
    class Reader(QV3Reader):
        def _get_meta_chunk(self, key):
            chunk = super()._get_meta_chunk(key)
            # A copy replaces the map: the one being iterated loses its last
            # reference but the reader's own.
            self._meta_map = dict(self._meta_map)
            return chunk

    with Reader(looped.path) as reader:
        assert reader._custom_data() == {"Notes": {"Notes": {"count": 7, "who": "lab"}}, "Broken": None}


def test_custom_data_refuses_a_map_changed_while_it_runs(looped):
    class Reader(QV3Reader):
        def _get_meta_chunk(self, key):
            self._meta_map.pop("ImageAttributesLV", None)
            return super()._get_meta_chunk(key)

    with Reader(looped.path) as reader:
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            reader._custom_data()
