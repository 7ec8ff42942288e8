"""Writes a small Qv3 container file for the example.

The file holds two channels of 16-bit pixels over a time loop of 3 points
with a Z stack of 2 planes in each (6 frames), stored raw or zlib-compressed.
Its metadata blocks are lite variants (container version 3).

Container layout, all integers little-endian: a 112-byte signature chunk at
offset 0; chunks on 4096-byte boundaries, each a header (magic, name field
length, data length), the name with zero padding, then the data; last the
chunk map, which lists every chunk and ends with a 40-byte trailer that
points back to it.
"""

import struct
import zlib

import numpy as np

MAGIC = 0x0ABECEDA
BLOCK = 4096
MAP_NAME = b"QV3 CHUNK MAP SIGNATURE 0000001!"

# Lite-variant items: type, name length in UTF-16 units (with the NUL), the
# name, the value. A level holds its children followed by a table of their
# offsets, sorted by name.
I32, U32, F64, TEXT, LEVEL = 2, 3, 6, 8, 11


def _head(kind, name):
    units = (name + "\0").encode("utf-16-le")
    return bytes([kind, len(units) // 2]) + units


def _item(name, value):
    if isinstance(value, dict):
        children = [_item(key, child) for key, child in value.items()]
        head = _head(LEVEL, name)
        at = len(head) + 12
        offsets = []
        for key, child in zip(value, children):
            offsets.append((key.encode("utf-16-le"), at))
            at += len(child)
        table = b"".join(struct.pack("<Q", offset) for _, offset in sorted(offsets))
        return head + struct.pack("<IQ", len(children), at) + b"".join(children) + table
    if isinstance(value, tuple):  # ("i32", value): a signed number
        return _head(I32, name) + struct.pack("<i", value[1])
    if isinstance(value, str):
        return _head(TEXT, name) + (value + "\0").encode("utf-16-le")
    if isinstance(value, float):
        return _head(F64, name) + struct.pack("<d", value)
    return _head(U32, name) + struct.pack("<I", value)


def _chunk(name, data):
    # Padding after the name makes the chunk fill whole 4096-byte blocks.
    total = -(-(len(name) + len(data) + 36) // BLOCK) * BLOCK
    padding = total - 16 - len(name) - len(data)
    return struct.pack("<IIQ", MAGIC, len(name) + padding, len(data)) + name + bytes(padding) + data


def _loop(loop_type, count, parameters, inner=None):
    node = {"eType": loop_type, "uLoopPars": dict(parameters, uiCount=count),
            "uiNextLevelCount": 1 if inner else 0}
    if inner:
        node["ppNextLevelEx"] = {"i0000000000": inner}
    return node


def make_container(path, compression="raw", width=64, height=48, channels=("DAPI", "GFP"),
                   time_points=3, z_planes=2):
    """Writes the file and returns its frames as one array
    (frame, height, width, channel)."""
    frames = time_points * z_planes
    row_bytes = width * len(channels) * 2
    stride = -(-row_bytes // 4) * 4
    attributes = {
        "uiWidth": width, "uiWidthBytes": stride, "uiHeight": height, "uiComp": len(channels),
        "uiBpcInMemory": 16, "uiBpcSignificant": 16, "uiSequenceCount": frames,
        # compression 0 is zlib (lossless), 2 stores the frames as they are
        "eCompression": ("i32", 0 if compression == "zlib" else 2), "dCompressionParam": 0.0,
    }
    experiment = _loop(1, time_points, {"dStart": 0.0, "dPeriod": 500.0, "dDuration": 0.0},
                       _loop(4, z_planes, {"dZLow": 0.0, "dZHigh": 1.5 * (z_planes - 1), "dZStep": 1.5,
                                           "dZHome": 0.0}))
    planes = {"i%010d" % i: {"sDescription": name, "uiCompCount": 1, "uiSampleIndex": 0}
              for i, name in enumerate(channels)}
    picture = {"dCalibration": 0.5, "sPicturePlanes": {"uiCount": len(channels), "sPlaneNew": planes}}

    chunks = [(b"ImageAttributesLV!", _item("SQoImageAttributes", attributes)),
              (b"ImageMetadataLV!", _item("SQoExperiment", experiment)),
              (b"ImageTextInfoLV!", _item("SQoImageTextInfo", {"TextInfoItem_5": "example container"})),
              (b"ImageMetadataSeqLV|0!", _item("SQoPictureMetadata", picture))]
    y, x = np.mgrid[0:height, 0:width]
    pixels = np.empty((frames, height, width, len(channels)), np.uint16)
    for index in range(frames):
        for c in range(len(channels)):
            pixels[index, :, :, c] = 1000 * index + 100 * c + (x + y) % 97
        rows = np.zeros((height, stride), np.uint8)
        rows[:, :row_bytes] = pixels[index].astype("<u2").reshape(height, -1).view(np.uint8)
        plane = rows.tobytes()
        # Frame data: an 8-byte prefix, then the rows (or their zlib stream).
        data = bytes(8) + (zlib.compress(plane) if compression == "zlib" else plane)
        chunks.append((b"ImageDataSeq|%d!" % index, data))

    signature = struct.pack("<IIQ", MAGIC, 32, 64) + b"QV3 FILE SIGNATURE CHUNK NAME01!" + b"Ver3.0".ljust(64, b"\0")
    out = bytearray(signature)
    entries = []
    for name, data in chunks:
        out += bytes(-len(out) % BLOCK)
        entries.append(name + struct.pack("<QQ", len(out), len(data)))
        out += _chunk(name, data)
    out += bytes(-len(out) % BLOCK)
    map_at = len(out)
    body = b"".join(sorted(entries)) + MAP_NAME + struct.pack("<Q", map_at)
    body += bytes(-(len(body) + 108) % BLOCK) + MAP_NAME + struct.pack("<Q", map_at)
    out += struct.pack("<IIQ", MAGIC, len(MAP_NAME) + 20, len(body)) + MAP_NAME + bytes(20) + body
    with open(path, "wb") as f:
        f.write(out)
    return pixels
