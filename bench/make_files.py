"""The benchmark's input files, made afresh in a temporary folder each run.

Pixels are noisy 16-bit data with a fixed seed: a gradient plus Poisson
noise, as a camera delivers it, so that zlib has realistic work and nothing
compresses to almost nothing.

Containers are written byte by byte with the lite-variant and chunk encoders
of the test fixtures (tests/python/qv3_fixtures.py), streamed to the file
chunk by chunk so that a container of 100k frames never sits in memory. A
frame chunk holds an 8-byte prefix and then the plane (rows padded to 4
bytes) or one zlib stream of it; the chunk map lists every chunk.
"""

import struct
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import qv3_fixtures as fx  # noqa: E402

SEED = 20261214


def noisy_plane(height: int, width: int, seed: int = SEED, peak: int = 3500) -> np.ndarray:
    """A gradient from about 300 to `peak` counts plus Poisson noise, 16-bit.

    Values stay below 4096, so the plane is also a valid 12-bit image."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0.0, 1.0, height, dtype=np.float64)[:, None]
    x = np.linspace(0.0, 1.0, width, dtype=np.float64)[None, :]
    mean = 300.0 + (peak - 300.0) * (0.6 * x + 0.4 * y)
    return np.minimum(rng.poisson(mean), 4095).astype("<u2")


@dataclass
class Container:
    path: Path
    width: int
    height: int
    frames: int
    stride: int
    # Per frame: byte offset of the chunk data (the 8-byte prefix) and its length.
    frame_data: Dict[int, Tuple[int, int]]

    def plane_offset(self, index: int) -> int:
        """Where the stored plane (or zlib stream) of a frame starts."""
        return self.frame_data[index][0] + 8


class _ChunkFile:
    """Appends chunks at 4096-byte boundaries and finishes with the map."""

    def __init__(self, path: Path, version: str = "Ver3.0"):
        self.file = open(path, "wb")
        self.file.write(fx.signature_chunk(version))
        self.entries: Dict[bytes, Tuple[int, int]] = {}

    def add(self, name: bytes, payload: bytes) -> int:
        """Returns the offset of the chunk's data."""
        self.file.write(bytes(-self.file.tell() % fx.BLOCK))
        position = self.file.tell()
        encoded = fx.chunk(name, payload)
        self.file.write(encoded)
        self.entries[name] = (position, len(payload))
        return position + len(encoded) - len(payload)

    def finish(self):
        self.file.write(bytes(-self.file.tell() % fx.BLOCK))
        position = self.file.tell()
        body = b"".join(n + struct.pack("<QQ", p, s) for n, (p, s) in sorted(self.entries.items()))
        body += fx.MAP_NAME + struct.pack("<Q", position)
        body += bytes(-(len(body) + 108) % fx.BLOCK)
        body += fx.MAP_NAME + struct.pack("<Q", position)
        self.file.write(fx.chunk(fx.MAP_NAME, body, padding=20))
        self.file.close()


def _picture_metadata() -> dict:
    planes = {"i0000000000": {"sDescription": (fx.TEXT, "Mono"), "uiColor": (fx.U32, 0xFFFFFF),
                              "uiCompCount": (fx.U32, 1), "uiSampleIndex": (fx.U32, 0)}}
    return {
        "bCalibrated": (fx.BOOL, True), "dCalibration": (fx.F64, 0.108), "dObjectiveMag": (fx.F64, 60.0),
        "dXPos": (fx.F64, 10.0), "dYPos": (fx.F64, 20.0), "dZPos": (fx.F64, 30.0),
        "sPicturePlanes": {"uiCount": (fx.U32, 1), "sPlaneNew": planes,
                           "sSampleSetting": {"i0000000000": {"pObjectiveSetting": {
                               "dObjectiveMag": (fx.F64, 60.0), "dObjectiveNA": (fx.F64, 1.4)}}}},
    }


def write_container(path: Path, plane: np.ndarray, frames: int = 1, significant_bits: int = 16,
                    compression: str = "raw", level: int = 6, loop: str = "TimeLoop") -> Container:
    """A version 3 container of `frames` copies of one 16-bit single-channel
    plane, with one loop of the given type over the frames (an XY loop has
    a stage position per point) and one time per frame."""
    height, width = plane.shape
    stride = -(-(width * 2) // 4) * 4
    rows = np.zeros((height, stride), np.uint8)
    rows[:, : width * 2] = plane.view(np.uint8).reshape(height, -1)
    stored = rows.tobytes()
    if compression == "zlib":
        stored = zlib.compress(stored, level)
    attributes = {
        "uiWidth": (fx.U32, width), "uiWidthBytes": (fx.U32, stride), "uiHeight": (fx.U32, height),
        "uiComp": (fx.U32, 1), "uiBpcInMemory": (fx.U32, 16), "uiBpcSignificant": (fx.U32, significant_bits),
        "uiSequenceCount": (fx.U32, frames), "uiTileWidth": (fx.U32, width), "uiTileHeight": (fx.U32, height),
        # 0: zlib (lossless), 2: stored as it is
        "eCompression": (fx.I32, 0 if compression == "zlib" else 2), "dCompressionParam": (fx.F64, 0.0),
    }
    out = _ChunkFile(path)
    out.add(b"ImageAttributesLV!", fx._lv_tree("SQoImageAttributes", attributes))
    out.add(b"ImageMetadataLV!", fx._lv_tree("SQoExperiment", fx._experiment([(loop, frames)])))
    out.add(b"ImageTextInfoLV!", fx._lv_tree("SQoImageTextInfo", {"TextInfoItem_5": (fx.TEXT, "benchmark")}))
    out.add(b"ImageMetadataSeqLV|0!", fx._lv_tree("SQoPictureMetadata", _picture_metadata()))
    out.add(b"CustomData|AcqTimesCache!", np.arange(frames, dtype="<f8").tobytes())
    frame_data = {}
    payload = bytes(8) + stored
    for index in range(frames):
        offset = out.add(b"ImageDataSeq|%d!" % index, payload)
        frame_data[index] = (offset, len(payload))
    out.finish()
    return Container(path, width, height, frames, stride, frame_data)


# Private tag of the maker's TIFF flavour holding named blocks of bytes.
KIV_DATA_TAG = 65330


def write_tiff_stack(path: Path, plane: np.ndarray, frames: int, rows_per_strip: int = 64,
                     compression=None) -> np.ndarray:
    """A striped multi-page TIFF of `frames` noisy pages (each page the plane
    rolled by its index, so pages differ), uncompressed or with tifffile's
    `compression`; returns the stack.

    A plain multi-page TIFF is one frame, its first page; the file is in the
    maker's flavour instead, so that every page is a frame: each page carries
    the named-blocks tag with an experiment of one time loop over the pages."""
    import tifffile

    experiment = fx._lv_tree("SQoExperiment", fx._experiment([("TimeLoop", frames)]))
    blob = fx.kiv_named_blob({"ExperimentTiffV1_0": experiment})
    stack = np.stack([np.roll(plane, 7 * i, axis=1) for i in range(frames)])
    with tifffile.TiffWriter(path) as tif:
        for page in stack:
            tif.write(page, photometric="minisblack", rowsperstrip=rows_per_strip, metadata=None,
                      contiguous=False, compression=compression,
                      extratags=[(KIV_DATA_TAG, "B", len(blob), blob, True)])
    return stack


# How the single-frame TIFF rows store their frame: tifffile's write
# arguments by row name. 64 rows of a 2048-pixel 16-bit frame are 256 KiB:
# 32 strips.
TIFF_FRAMES = {
    "uncompressed, one strip": dict(rowsperstrip=1 << 30),
    "uncompressed, 64-row strips": dict(rowsperstrip=64),
    "deflate": dict(rowsperstrip=64, compression="zlib"),
    "deflate + predictor 2": dict(rowsperstrip=64, compression="zlib", predictor=2),
    "LZW": dict(rowsperstrip=64, compression="lzw"),
    "deflate, 512x512 tiles": dict(tile=(512, 512), compression="zlib"),
}


def write_tiff_frame(path: Path, plane: np.ndarray, kind: str) -> None:
    """A plain one-page grey TIFF of the plane, stored as TIFF_FRAMES[kind]
    says (LZW and deflate through imagecodecs); tiles at most half the
    plane's side, so that a quick run's small plane has several too."""
    import tifffile

    args = dict(TIFF_FRAMES[kind])
    if "tile" in args:
        side = min(args["tile"][0], plane.shape[0] // 2)
        args["tile"] = (side, side)
    tifffile.imwrite(path, plane, photometric="minisblack", metadata=None, **args)


# Colour frames as brightfield cameras, slide scanners and colour
# microscopes write them: name -> (samples, dtype, tifffile.imwrite
# arguments). "palette" is an 8-bit index plane with a colour map.
TIFF_COLOUR_FRAMES = {
    "RGB 8-bit, uncompressed, one strip": (3, np.uint8, dict(rowsperstrip=1 << 30)),
    "RGB 8-bit, deflate, 64-row strips": (3, np.uint8, dict(rowsperstrip=64, compression="zlib")),
    "RGB 16-bit, uncompressed, 64-row strips": (3, np.uint16, dict(rowsperstrip=64)),
    "RGB 16-bit, deflate, 64-row strips": (3, np.uint16, dict(rowsperstrip=64, compression="zlib")),
    "RGBA 8-bit, uncompressed, 64-row strips": (4, np.uint8, dict(rowsperstrip=64)),
    "RGB 8-bit, JPEG (YCbCr), 64-row strips": (3, np.uint8, dict(rowsperstrip=64, compression="jpeg")),
    "RGB 8-bit, JPEG (YCbCr), 256x256 tiles": (3, np.uint8, dict(tile=(256, 256), compression="jpeg")),
    "palette 8-bit": (1, np.uint8, dict(rowsperstrip=64)),
}


def write_tiff_colour_frame(path: Path, plane: np.ndarray, kind: str) -> None:
    """A plain one-page colour TIFF made of the 16-bit plane, stored as
    TIFF_COLOUR_FRAMES[kind] says: each sample a shifted copy of the plane
    (8-bit samples its top bits), so that channels differ; tiles at most half
    the plane's side."""
    import tifffile

    samples, dtype, args = TIFF_COLOUR_FRAMES[kind]
    args = dict(args)
    if "tile" in args:
        side = min(args["tile"][0], plane.shape[0] // 2)
        args["tile"] = (side, side)
    shift = 4 if dtype == np.uint8 else 0
    channels = [np.roll(plane, 17 * k, axis=1) >> shift for k in range(samples)]
    data = np.stack(channels, axis=2).astype(dtype) if samples > 1 else channels[0].astype(dtype)
    if kind.startswith("palette"):
        k = np.arange(256, dtype=np.uint16)
        colormap = np.stack([k * 257, (255 - k) * 257, (k * 7 % 256) * 257])
        tifffile.imwrite(path, data, photometric="palette", colormap=colormap, metadata=None, **args)
    else:
        tifffile.imwrite(path, data, photometric="rgb", metadata=None, **args)


def tiled(plane: np.ndarray, height: int, width: int) -> np.ndarray:
    """A larger plane made of copies of a smaller one (quick to make)."""
    reps = (-(-height // plane.shape[0]), -(-width // plane.shape[1]))
    return np.ascontiguousarray(np.tile(plane, reps)[:height, :width])


__all__: List[str] = ["noisy_plane", "write_container", "write_tiff_stack", "write_tiff_frame", "TIFF_FRAMES",
                      "write_tiff_colour_frame", "TIFF_COLOUR_FRAMES",
                      "tiled", "Container", "SEED"]
