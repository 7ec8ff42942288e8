"""Small Qv3 container files for the tests, written out byte by byte.

Nothing here is shared with the package's own readers: the container layout,
the lite-variant encoding of version 3 metadata and the XML variant text of
version 2 metadata are spelled out again below, so that a reader is checked
against bytes it did not produce.

    fixture = write_container(tmp_path / "a.qv3", loops=[("TimeLoop", 2), ("ZStackLoop", 3)])
    fixture.frame(4)            # the pixels of frame 4 as a NumPy array
    fixture.frame_offsets[4]    # where they lie in the file

Container layout (little-endian): a 112-byte signature chunk at 0, then
chunks on 4096-byte boundaries, each "magic, name field length, data length,
name + zero padding, data", and last the chunk map, whose data lists every
chunk (name with its "!", u64 position, u64 data length), ends with the map
signature and its own position, zeros, and the same 40 bytes again as the
file's trailer.
"""

import base64
import importlib.util
import struct
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

# The package from the source tree when it is not installed.
if importlib.util.find_spec("qv3") is None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "src"))

MAGIC = 0x0ABECEDA
SIGNATURE_NAME = b"QV3 FILE SIGNATURE CHUNK NAME01!"
MAP_NAME = b"QV3 CHUNK MAP SIGNATURE 0000001!"
BLOCK = 4096

# --- lite variants -----------------------------------------------------------
# Item: type (1 byte), name length N in UTF-16 units with the NUL (1 byte, 0
# when unnamed), the name in UTF-16LE with its NUL, the value. A level (type
# 11) is: head, child count K (u32), table offset T (u64), the children, and K
# u64 child offsets sorted by name; T and the offsets count from the level's
# first byte.

BOOL, I32, U32, I64, U64, F64, TEXT, BYTES, LEVEL = 1, 2, 3, 4, 5, 6, 8, 9, 11


def _name_units(name: str) -> bytes:
    return (name + "\0").encode("utf-16-le") if name else b""


def _head(kind: int, name: str) -> bytes:
    units = _name_units(name)
    return bytes([kind, len(units) // 2]) + units


def lv_item(kind: int, name: str, value) -> bytes:
    """One value item of the lite-variant encoding."""
    if kind == BOOL:
        body = bytes([1 if value else 0])
    elif kind in (I32, U32, I64, U64, F64):
        body = struct.pack({I32: "<i", U32: "<I", I64: "<q", U64: "<Q", F64: "<d"}[kind], value)
    elif kind == TEXT:
        body = (value + "\0").encode("utf-16-le")
    elif kind == BYTES:
        body = struct.pack("<Q", len(value)) + bytes(value)
    else:
        raise ValueError("no value item of type %d" % kind)
    return _head(kind, name) + body


def _sort_key(child: bytes):
    # Name units compared one by one, then the shorter name first.
    n = child[1]
    units = struct.unpack_from("<%dH" % n, child, 2)
    return units + (-1,)


def lv_level(name: str, children: Sequence[bytes]) -> bytes:
    """A level item holding the given encoded children."""
    head = _head(LEVEL, name)
    table_offset = len(head) + 12 + sum(len(c) for c in children)
    offsets = []
    at = len(head) + 12
    for child in children:
        offsets.append((_sort_key(child), at))
        at += len(child)
    table = b"".join(struct.pack("<Q", off) for _, off in sorted(offsets, key=lambda e: e[0]))
    return head + struct.pack("<IQ", len(children), table_offset) + b"".join(children) + table


# A metadata tree as nested Python values, written either way below:
# (kind, value) for a value, a dict for a level or struct.

def _lv_tree(name: str, tree) -> bytes:
    if isinstance(tree, dict):
        return lv_level(name, [_lv_tree(k, v) for k, v in tree.items()])
    kind, value = tree
    return lv_item(kind, name, value)


_XML_RUNTYPE = {BOOL: "bool", I32: "qo_int32", U32: "qo_uint32", I64: "qo_int64", U64: "qo_uint64",
                F64: "double", TEXT: "CQoStringW", BYTES: "CQoByteArray"}


def _xml_text(kind: int, value) -> str:
    if kind == BOOL:
        return "true" if value else "false"
    if kind == F64:
        return "%.15g" % value
    if kind == BYTES:
        return base64.b64encode(bytes(value)).decode("ascii")
    if kind == TEXT:
        return value.replace("&", "&#x0026;").replace('"', "&#x0022;").replace("<", "&#x003C;")
    return str(value)


def _xml_tree(name: str, tree) -> str:
    if isinstance(tree, dict):
        inner = "".join(_xml_tree(k, v) for k, v in tree.items())
        return '<%s runtype="CQoListVariant">%s</%s>' % (name, inner, name)
    kind, value = tree
    return '<%s runtype="%s" value="%s"/>' % (name, _XML_RUNTYPE[kind], _xml_text(kind, value))


def xml_variant(name: str, tree) -> bytes:
    """The XML variant text of a tree, UTF-8."""
    return ('<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">%s</variant>'
            % _xml_tree(name, tree)).encode("utf-8")


# --- container ---------------------------------------------------------------

def chunk(name: bytes, data: bytes, padding: Optional[int] = None) -> bytes:
    """One chunk; by default padded as the SDK's writer pads it, so that it
    fills whole 4096-byte blocks (at least 20 zero bytes after the name)."""
    if padding is None:
        total = -(-(len(name) + len(data) + 36) // BLOCK) * BLOCK
        padding = total - 16 - len(name) - len(data)
    return struct.pack("<IIQ", MAGIC, len(name) + padding, len(data)) + name + bytes(padding) + data


def signature_chunk(version: str) -> bytes:
    return struct.pack("<IIQ", MAGIC, 32, 64) + SIGNATURE_NAME + version.encode("ascii").ljust(64, b"\0")


class ContainerWriter:
    """Appends chunks at 4096-byte boundaries and finishes with the map."""

    def __init__(self, version: str = "Ver3.0"):
        self.data = bytearray(signature_chunk(version))
        self.positions: Dict[bytes, Tuple[int, int]] = {}

    def _align(self):
        self.data += bytes(-len(self.data) % BLOCK)

    def add(self, name: bytes, payload: bytes, padding: Optional[int] = None) -> int:
        self._align()
        position = len(self.data)
        self.data += chunk(name, payload, padding)
        self.positions[name] = (position, len(payload))
        return position

    def finish(self, entries: Optional[Dict[bytes, Tuple[int, int]]] = None) -> bytes:
        """Appends the map of `entries` (default: every chunk added)."""
        entries = self.positions if entries is None else entries
        self._align()
        position = len(self.data)
        body = b"".join(n + struct.pack("<QQ", p, s) for n, (p, s) in sorted(entries.items()))
        body += MAP_NAME + struct.pack("<Q", position)
        body += bytes(-(len(body) + 108) % BLOCK)
        body += MAP_NAME + struct.pack("<Q", position)
        self.data += chunk(MAP_NAME, body, padding=20)
        return bytes(self.data)


LOOP_TYPES = {"TimeLoop": 1, "XYPosLoop": 2, "ZStackLoop": 4}


def _loop_node(kind: str, count: int, inner: Optional[dict]) -> dict:
    if kind == "TimeLoop":
        pars = {"uiCount": (U32, count), "dStart": (F64, 0.0), "dPeriod": (F64, 100.0), "dDuration": (F64, 0.0)}
    elif kind == "ZStackLoop":
        pars = {"uiCount": (U32, count), "dZLow": (F64, 0.0), "dZHigh": (F64, 2.0 * (count - 1)),
                "dZStep": (F64, 2.0), "dZHome": (F64, 0.0), "iType": (I32, 0), "bZInverted": (BOOL, False)}
    elif kind == "XYPosLoop":
        pars = {"bUseZ": (BOOL, False), "Points": {
            "i%010d" % i: {"dPosX": (F64, 100.0 * i), "dPosY": (F64, -50.0 * i), "dPosZ": (F64, 0.0)}
            for i in range(count)}}
    else:
        raise ValueError("loop type %s is not made here" % kind)
    node = {"eType": (U32, LOOP_TYPES[kind]), "uLoopPars": pars,
            "uiNextLevelCount": (U32, 1 if inner else 0)}
    if inner:
        node["ppNextLevelEx"] = {"i0000000000": inner}
    return node


def _experiment(loops: Sequence[Tuple[str, int]]) -> Optional[dict]:
    node = None
    for kind, count in reversed(loops):
        node = _loop_node(kind, count, node)
    return node


def experiment_lite_variant(loops: Sequence[Tuple[str, int]]) -> bytes:
    """The experiment of these loops (outermost first) as a lite variant."""
    return _lv_tree("SQoExperiment", _experiment(loops))


def kiv_named_blob(entries: Dict[str, bytes]) -> bytes:
    """The maker's TIFF tag of named metadata blocks (tag 65330), e.g. the
    experiment as {"ExperimentTiffV1_0": experiment_lite_variant(loops)}."""
    # The maker's KIVData tag: a u32 count, then per entry the name (u32 count
    # of UTF-16 units, UTF-16LE units), the block's u32 size and u32 offset
    # from the blob's start; the blocks follow the table.
    head = 4 + sum(4 + 2 * len(name) + 8 for name in entries)
    out, blocks = struct.pack("<I", len(entries)), b""
    for name, data in entries.items():
        out += struct.pack("<I", len(name)) + name.encode("utf-16-le")
        out += struct.pack("<II", len(data), head + len(blocks))
        blocks += data
    return out + blocks


@dataclass
class Fixture:
    """What a generated container holds and where."""

    path: Optional[Path]
    data: bytes
    version: int
    width: int
    height: int
    components: int
    bits: int
    compression: str
    loops: List[Tuple[str, int]]
    channels: List[str]
    stride: int
    sequence_count: int
    planes: List[bytes] = field(default_factory=list)       # stored rows, padding included
    frame_offsets: Dict[int, int] = field(default_factory=dict)  # first pixel byte (raw frames)
    chunks: Dict[str, int] = field(default_factory=dict)    # chunk name without "!" -> header position

    @property
    def dtype(self):
        return np.dtype({8: "u1", 16: "<u2", 32: "<f4"}[self.bits])

    def frame(self, index: int) -> np.ndarray:
        """The pixels of a frame, (height, width, components), padding cut."""
        item = self.dtype.itemsize
        rows = np.frombuffer(self.planes[index], np.uint8).reshape(self.height, self.stride)
        used = rows[:, : self.width * self.components * item].copy()
        return used.view(self.dtype).reshape(self.height, self.width, self.components)


def pixel_values(index: int, height: int, width: int, components: int, bits: int) -> np.ndarray:
    """A frame whose every sample tells frame, row, column and component."""
    y, x, c = np.meshgrid(np.arange(height), np.arange(width), np.arange(components), indexing="ij")
    values = index * 1000 + y * 100 + x * 10 + c
    if bits == 8:
        return (values % 251).astype("u1")
    if bits == 16:
        return (values % 65521).astype("<u2")
    return (values / 4.0).astype("<f4")


def container_bytes(version: int = 3, width: int = 5, height: int = 4, bits: int = 8,
                    channels: Sequence[str] = ("Mono",), compression: str = "raw",
                    loops: Sequence[Tuple[str, int]] = (), description: str = "made by the tests",
                    custom: Optional[Dict[str, bytes]] = None, frame_times: bool = True,
                    components_per_channel: int = 1, path: Optional[Path] = None) -> Fixture:
    """Builds a container in memory; see write_container."""
    if version not in (2, 3) or compression not in ("raw", "zlib") or bits not in (8, 16, 32):
        raise ValueError("fixture options out of range")
    components = len(channels) * components_per_channel
    item = bits // 8
    stride = -(-(width * components * item) // 4) * 4
    sequence_count = 1
    for _, count in loops:
        sequence_count *= count

    attributes = {
        "uiWidth": (U32, width), "uiWidthBytes": (U32, stride), "uiHeight": (U32, height),
        "uiComp": (U32, components), "uiBpcInMemory": (U32, bits), "uiBpcSignificant": (U32, bits),
        "uiSequenceCount": (U32, sequence_count), "uiTileWidth": (U32, width), "uiTileHeight": (U32, height),
        # 0: zlib (lossless), 2: stored as it is
        "eCompression": (I32, 0 if compression == "zlib" else 2), "dCompressionParam": (F64, 0.0),
    }
    planes_desc = {"i%010d" % i: {"sDescription": (TEXT, name), "uiColor": (U32, 0xFF << (8 * (i % 3))),
                                  "uiCompCount": (U32, components_per_channel), "uiSampleIndex": (U32, 0)}
                   for i, name in enumerate(channels)}
    picture = {
        "bCalibrated": (BOOL, True), "dCalibration": (F64, 0.25), "dObjectiveMag": (F64, 20.0),
        "dXPos": (F64, 10.0), "dYPos": (F64, 20.0), "dZPos": (F64, 30.0),
        "sPicturePlanes": {"uiCount": (U32, len(channels)), "sPlaneNew": planes_desc,
                           "sSampleSetting": {"i0000000000": {"pObjectiveSetting": {
                               "dObjectiveMag": (F64, 20.0), "dObjectiveNA": (F64, 0.75)}}}},
    }
    text_info = {"TextInfoItem_5": (TEXT, description)}
    experiment = _experiment(list(loops))

    blocks: List[Tuple[bytes, bytes]] = []
    if version == 3:
        blocks.append((b"ImageAttributesLV!", _lv_tree("SQoImageAttributes", attributes)))
        if experiment:
            blocks.append((b"ImageMetadataLV!", _lv_tree("SQoExperiment", experiment)))
        blocks.append((b"ImageTextInfoLV!", _lv_tree("SQoImageTextInfo", text_info)))
        blocks.append((b"ImageMetadataSeqLV|0!", _lv_tree("SQoPictureMetadata", picture)))
    else:
        blocks.append((b"ImageAttributes!", xml_variant("SQoImageAttributes", attributes)))
        if experiment:
            blocks.append((b"ImageMetadata!", xml_variant("SQoExperiment", experiment)))
        blocks.append((b"ImageTextInfo!", xml_variant("SQoImageTextInfo", text_info)))
        blocks.append((b"ImageMetadataSeq|0!", xml_variant("SQoPictureMetadata", picture)))

    writer = ContainerWriter("Ver%d.0" % version)
    for name, payload in blocks:
        writer.add(name, payload)
    if frame_times:
        times = struct.pack("<%dd" % sequence_count, *[25.0 * i for i in range(sequence_count)])
        writer.add(b"CustomData|AcqTimesCache!", times)
    for name, payload in (custom or {}).items():
        writer.add(("CustomDataVar|%s!" % name).encode("utf-8"), payload)

    fixture = Fixture(path, b"", version, width, height, components, bits, compression, list(loops),
                      list(channels), stride, sequence_count)
    for index in range(sequence_count):
        values = pixel_values(index, height, width, components, bits)
        rows = np.zeros((height, stride), np.uint8)
        rows[:, : width * components * item] = values.reshape(height, -1).view(np.uint8).reshape(height, -1)
        plane = rows.tobytes()
        stored = plane if compression == "raw" else zlib.compress(plane)
        name = b"ImageDataSeq|%d!" % index
        position = writer.add(name, bytes(8) + stored)
        fixture.planes.append(plane)
        padding = len(chunk(name, bytes(8) + stored)) - 16 - len(name) - 8 - len(stored)
        fixture.frame_offsets[index] = position + 16 + len(name) + padding + 8

    fixture.data = writer.finish()
    fixture.chunks = {n[:-1].decode("utf-8"): p for n, (p, _) in writer.positions.items()}
    return fixture


def write_container(path, **options) -> Fixture:
    """Writes a container file and returns what it holds.

    Options: version 3 (lite-variant metadata) or 2 (XML metadata); width,
    height; bits 8, 16 (unsigned) or 32 (float); channels, one name per
    component; compression "raw" or "zlib"; loops, outermost first, e.g.
    [("TimeLoop", 2), ("ZStackLoop", 3)] (types TimeLoop, XYPosLoop,
    ZStackLoop), none by default; description (text info); custom, a dict of
    XML blocks stored as custom data; frame_times, one time per frame (25 ms
    apart); components_per_channel, the components of each channel (one
    channel of 3 is a colour pixel, stored blue, green, red).
    """
    fixture = container_bytes(path=Path(path), **options)
    Path(path).write_bytes(fixture.data)
    return fixture
