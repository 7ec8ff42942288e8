"""Plain Python objects for the reader's metadata documents.

The reader decodes each JSON document of a file into dicts and lists and
hands them here as keyword arguments; these classes only give the documents
attribute access and defaults, they compute nothing.
"""

from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any, List, Optional


class Record(SimpleNamespace):
    """A JSON object with its members as attributes, nested objects too."""


def _wrap(value: Any) -> Any:
    if isinstance(value, dict):
        return Record(**{key: _wrap(item) for key, item in value.items()})
    if isinstance(value, list):
        return [_wrap(item) for item in value]
    return value


@dataclass
class Attributes:
    """The attributes document: image size, pixel format, tiles, compression.

    Numbers that the document leaves out are 0; ``compressionType`` is None
    when the file names no compression (frames can then be read from a memory
    map). ``channelCount`` is what the reader derives from the metadata.
    """

    bitsPerComponentInMemory: int = 0
    bitsPerComponentSignificant: int = 0
    componentCount: int = 0
    compressionLevel: float = 0
    compressionType: Optional[str] = None
    heightPx: int = 0
    pixelDataType: str = "unsigned"
    sequenceCount: int = 0
    tileHeightPx: int = 0
    tileWidthPx: int = 0
    widthBytes: int = 0
    widthPx: int = 0
    channelCount: Optional[int] = None


@dataclass
class _ChannelDocument:
    contents: Optional[Record] = None
    channels: List[Record] = field(default_factory=list)

    def __post_init__(self):
        self.contents = _wrap(self.contents)
        self.channels = _wrap(self.channels or [])


class Metadata(_ChannelDocument):
    """The channel metadata document.

    ``contents`` holds the channel and frame counts; ``channels`` one record
    per channel with ``channel`` (name, index, colour, wavelengths),
    ``loops``, ``microscope`` and ``volume`` (e.g. ``axesCalibration``).
    """


class FrameMetadata(_ChannelDocument):
    """The metadata of one frame: every channel with its ``time``
    (``relativeTimeMs``, ``absoluteJulianDayNumber``) and ``position``
    (``stagePositionUm``), and the file's ``contents``."""


@dataclass
class _Loop:
    """One experiment loop, outermost first: its type ("TimeLoop",
    "XYPosLoop", "ZStackLoop", "NETimeLoop", ...), its number of steps, its
    nesting level and its parameters as stored (a dict, or None)."""

    type: str = "unknown"
    count: int = 0
    nestingLevel: int = 0
    parameters: Any = None

    @classmethod
    def create(cls, loop: dict) -> "_Loop":
        return cls(
            type=loop.get("type", "unknown"),
            count=loop.get("count", 0),
            nestingLevel=loop.get("nestingLevel", 0),
            parameters=loop.get("parameters"),
        )
