"""Makes a small container file and reads it through QV3Reader: the
uncompressed file from a memory map and through the SDK, a zlib-compressed
copy through the SDK."""

import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_container import make_container  # noqa: E402

from qv3._sdk.latest import QV3Reader  # noqa: E402


def show(path, read_using_sdk=None):
    with QV3Reader(path, read_using_sdk=read_using_sdk) as reader:
        mode = "SDK" if reader._read_using_sdk else "memory map"
        a = reader.attributes
        print(f"{path.name}, read through the {mode}")
        print(f"  attributes: {a.widthPx} x {a.heightPx} px, {a.componentCount} components of "
              f"{a.bitsPerComponentInMemory} bits, {a.sequenceCount} frames, "
              f"compression {a.compressionType}")
        loops = ", ".join(f"{loop.type} x {loop.count}" for loop in reader.experiment())
        print(f"  experiment: {loops}")
        print(f"  channels: {reader.channel_names()}")
        frame = reader._read_image(3)
        print(f"  frame 3: shape {frame.shape}, dtype {frame.dtype}, "
              f"values {frame.min()} to {frame.max()}")
        # The frame views the file's memory map (or the SDK's buffer): keep a
        # copy past the block, and let the view go before the map is closed.
        kept = frame.copy()
        del frame
    return kept.reshape(kept.shape[0], kept.shape[1], -1)


def main():
    with tempfile.TemporaryDirectory() as folder:
        raw = Path(folder) / "cells.qv3"
        packed = Path(folder) / "cells-zlib.qv3"
        expected = make_container(raw)
        make_container(packed, compression="zlib")
        frames = [show(raw), show(raw, read_using_sdk=True), show(packed)]
    for frame in frames:
        assert np.array_equal(frame, expected[3]), "frame 3 differs from what was written"
    print("frame 3 is the same in all three reads")


if __name__ == "__main__":
    main()
