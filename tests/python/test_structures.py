"""The plain objects that the reader builds from its documents."""

import pytest

import qv3_fixtures  # noqa: F401  (makes the package importable from the source tree)
from qv3.structures import Attributes, FrameMetadata, Metadata, _Loop


def test_attributes_take_the_document_and_default_what_it_lacks():
    document = {"widthPx": 5, "heightPx": 4, "componentCount": 3, "widthBytes": 16,
                "bitsPerComponentInMemory": 8, "bitsPerComponentSignificant": 8,
                "pixelDataType": "unsigned", "sequenceCount": 6}
    attributes = Attributes(**document, channelCount=3)
    assert (attributes.widthPx, attributes.heightPx, attributes.widthBytes) == (5, 4, 16)
    assert attributes.channelCount == 3
    assert attributes.compressionType is None
    assert (attributes.tileWidthPx, attributes.tileHeightPx, attributes.compressionLevel) == (0, 0, 0)

    compressed = Attributes(compressionType="lossless", compressionLevel=0.0, channelCount=None)
    assert compressed.compressionType == "lossless"
    assert compressed.widthPx == 0 and compressed.pixelDataType == "unsigned"


def test_attributes_refuse_keys_that_are_no_attribute():
    with pytest.raises(TypeError):
        Attributes(widthPx=1, colour="red")


def test_metadata_gives_channels_as_attributes():
    document = {
        "contents": {"channelCount": 2, "frameCount": 6},
        "channels": [
            {"channel": {"name": "DAPI", "index": 0}, "loops": {"TimeLoop": 0},
             "volume": {"axesCalibration": [0.25, 0.25, 2.0], "componentCount": 1}},
            {"channel": {"name": "GFP", "index": 1}, "volume": {"axesCalibration": [0.5, 0.5, 1.0]}},
        ],
    }
    metadata = Metadata(**document)
    assert [c.channel.name for c in metadata.channels] == ["DAPI", "GFP"]
    assert metadata.channels[0].volume.axesCalibration == [0.25, 0.25, 2.0]
    assert metadata.channels[0].loops.TimeLoop == 0
    assert metadata.contents.frameCount == 6


@pytest.mark.parametrize("document", [{}, {"channels": None}, {"contents": None, "channels": []}])
def test_metadata_without_channels_has_an_empty_list(document):
    metadata = Metadata(**document)
    assert metadata.channels == []
    assert not metadata.channels


def test_frame_metadata_gives_time_and_position_per_channel():
    frame = FrameMetadata(channels=[{"time": {"relativeTimeMs": 25.0}, "position": {"stagePositionUm": [1, 2, 3]}}],
                          contents={"frameCount": 2})
    assert frame.channels[0].time.relativeTimeMs == 25.0
    assert frame.channels[0].position.stagePositionUm == [1, 2, 3]
    assert FrameMetadata().channels == []


def test_loop_is_created_from_a_loop_object():
    loop = _Loop.create({"type": "ZStackLoop", "count": 3, "nestingLevel": 1,
                         "parameters": {"stepUm": 2.0, "homeIndex": 1}})
    assert (loop.type, loop.count, loop.nestingLevel) == ("ZStackLoop", 3, 1)
    assert loop.parameters == {"stepUm": 2.0, "homeIndex": 1}
    bare = _Loop.create({"type": "TimeLoop", "count": 2, "nestingLevel": 0})
    assert bare.parameters is None
