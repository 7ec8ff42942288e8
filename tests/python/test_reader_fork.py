"""A reader opened before a fork, as multiprocessing's fork start method
leaves one opened at module level: the parent and the children read with it
at the same time, and every read gives the frame the serial read gave. The
processes share the open file's offset, so a reader that seeks and then
reads gets other bytes, or fails, as soon as another process moves it in
between. And a program started while a reader is open does not inherit its
file."""

import os
import subprocess
import sys

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader
from qv3_fixtures import write_container

tifffile = pytest.importorskip("tifffile")

CHILDREN = 3
READS = 30


def _container(path, **options):
    write_container(path, **options)
    return path


def _tiff(path, **options):
    pixels = (np.arange(512 * 384, dtype=np.uint32) * 2654435761 % 65521).astype("<u2").reshape(384, 512)
    tifffile.imwrite(path, pixels, photometric="minisblack", **options)
    return path


FILES = [
    ("container, raw 16-bit", "a.qv3",
     lambda p: _container(p, width=1024, height=768, bits=16, loops=[("TimeLoop", 2)])),
    ("container, padded rows", "b.qv3",
     lambda p: _container(p, width=1023, height=700, bits=8, loops=[("TimeLoop", 2)])),
    ("TIFF, one strip", "one.tif", lambda p: _tiff(p, rowsperstrip=384)),
    ("TIFF, 16-row strips", "strips.tif", lambda p: _tiff(p, rowsperstrip=16)),
    ("TIFF, 128x128 tiles", "tiles.tif", lambda p: _tiff(p, tile=(128, 128))),
    ("TIFF, deflate strips", "zstrips.tif", lambda p: _tiff(p, rowsperstrip=16, compression="zlib")),
    ("TIFF, deflate tiles", "ztiles.tif", lambda p: _tiff(p, tile=(128, 128), compression="zlib")),
]


def _reads_right(reader, expected):
    """How many of READS reads, alternating over the frames, gave the serial
    read's pixels."""
    good = 0
    for i in range(READS):
        index = i % len(expected)
        try:
            good += np.array_equal(reader._read_image(index), expected[index])
        except Exception:
            pass
    return good


@pytest.mark.parametrize("make, name", [(f[2], f[1]) for f in FILES], ids=[f[0] for f in FILES])
def test_reads_after_a_fork_equal_the_serial_read(tmp_path, make, name):
    path = make(tmp_path / name)
    with QV3Reader(path, read_using_sdk=True) as reader:
        expected = [reader._read_image(i) for i in range(reader._seq_count())]
        children = []
        for _ in range(CHILDREN):
            pid = os.fork()
            if pid == 0:
                # The child reports through its exit status only.
                status = 1
                try:
                    status = 0 if _reads_right(reader, expected) == READS else 1
                finally:
                    os._exit(status)
            children.append(pid)
        parent_good = _reads_right(reader, expected)
        statuses = [os.waitpid(pid, 0)[1] for pid in children]
    assert parent_good == READS
    assert statuses == [0] * CHILDREN


@pytest.mark.parametrize("make, name", [
    (lambda p: _container(p, width=4, height=2), "a.qv3"),
    (lambda p: _container(p, width=4, height=2, compression="zlib"), "z.qv3"),
    (_tiff, "a.tif"),
], ids=["container", "zlib container", "TIFF"])
def test_a_started_program_inherits_no_open_file(tmp_path, make, name):
    path = make(tmp_path / name)
    listing = "import os\nfor fd in os.listdir('/proc/self/fd'):\n    print(os.path.realpath('/proc/self/fd/' + fd))"
    with QV3Reader(path, read_using_sdk=True) as reader:
        reader._read_image(0)
        inherited = subprocess.run([sys.executable, "-c", listing], close_fds=False, check=True,
                                   capture_output=True, text=True).stdout.split()
    assert str(path.resolve()) not in inherited
