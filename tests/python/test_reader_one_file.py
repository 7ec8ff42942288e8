"""A reader takes everything from the one file the C interface opened: its
documents, its chunk map, the memory map its frames are views of and the
metadata chunks read later. The name is looked up once, by the kernel.
Another file exchanged in at the name meanwhile (as a program does that
writes a new file and renames it over the old one) is never mixed in, and a
FIFO put there is never opened: opening it would block, or wake the program
waiting to write into it.

Another process exchanges the name with a second one over and over
(renameat2 with RENAME_EXCHANGE) while the reader opens the name again and
again."""

import contextlib
import errno
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Dict, List

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader
from qv3_fixtures import TEXT, write_container, xml_variant

tifffile = pytest.importorskip("tifffile")

TRIES = 200
# Tries go on past TRIES, up to this many, until the exchange has shown both
# files: on a busy machine the process that exchanges them may wait for a
# processor longer than TRIES opens take.
MAX_TRIES = 20000

SWAPPER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (os.fsencode(name) for name in sys.argv[1:3])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
    print(os.strerror(ctypes.get_errno()), flush=True)
    sys.exit(1)
print("swapping", flush=True)
while True:
    libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
"""


@contextlib.contextmanager
def exchanged(a, b):
    """Exchanges the two names over and over in another process while the
    block runs; each name then holds either file."""
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(a), str(b)], stdout=subprocess.PIPE)
    try:
        said = swapper.stdout.readline().decode().strip()
        if said != "swapping":
            pytest.skip("no exchange of names here: " + said)
        yield
    finally:
        swapper.kill()
        swapper.wait()
        swapper.stdout.close()


def _state(pid):
    """The scheduler's state of a process: "S" while it sleeps."""
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rpartition(")")[2].split()[0]


@contextlib.contextmanager
def waiting_writer(fifo):
    """Makes the FIFO and a process blocked in opening it for writing,
    until some process opens it for reading. Yields a call that tells
    whether the writer still waits."""
    os.mkfifo(fifo)
    pid = os.fork()
    if pid == 0:
        try:
            os.open(fifo, os.O_WRONLY)
        finally:
            os._exit(0)

    def still_waiting():
        # A woken writer ends at once: given a moment to do so.
        for _ in range(100):
            if os.waitpid(pid, os.WNOHANG) != (0, 0):
                return False
            time.sleep(0.001)
        return True

    try:
        # Asleep in open(): there is nothing else it could sleep in.
        for _ in range(5000):
            if _state(pid) == "S":
                break
            time.sleep(0.001)
        yield still_waiting
    finally:
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


class Blocked(Exception):
    pass


@contextlib.contextmanager
def bounded():
    """Raises Blocked in the block when it is still running after 10 s: it
    opened a FIFO that waits for a writer."""
    def alarm(signum, frame):
        raise Blocked("an open blocked")

    previous = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 10)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@dataclass
class Held:
    """What a file holds, as a reader must present it."""

    key: tuple  # (description, width, height): tells the files apart
    frames: List[np.ndarray]
    frame_offsets: Dict[int, int]
    meta_map: Dict[str, int]
    custom: dict


def _container(path, origin, **options):
    notes = xml_variant("Origin", {"name": (TEXT, origin)})
    fixture = write_container(path, description=origin, custom={"Origin": notes}, **options)
    meta = {name: pos for name, pos in fixture.chunks.items() if not name.startswith("ImageDataSeq|")}
    return Held((origin, fixture.width, fixture.height), [fixture.frame(i) for i in range(fixture.sequence_count)],
                fixture.frame_offsets, meta, {"Origin": {"Origin": {"name": origin}}})


def _tiff(path, height, width):
    pixels = (np.arange(height * width, dtype=np.uint32) * 2654435761 % 65521).astype("<u2").reshape(height, width)
    tifffile.imwrite(path, pixels, photometric="minisblack")
    return Held(("", width, height), [pixels.reshape(height, width, 1)], {}, {}, {})


def _one_file(reader, files):
    """Which of the files the reader's documents come from; fails unless
    its cached attributes, its maps, its metadata chunks and its frames
    come from that file too."""
    attributes = reader._attributes()
    held = files[(reader._description(), attributes["widthPx"], attributes["heightPx"])]
    assert (reader.attributes.widthPx, reader.attributes.heightPx) == held.key[1:]
    if not reader._read_using_sdk:
        assert reader._frame_map == held.frame_offsets
        assert reader._meta_map == held.meta_map
        assert reader._custom_data() == held.custom
    for index, want in enumerate(held.frames):
        frame = reader._read_image(index)
        assert np.array_equal(np.asarray(frame).reshape(want.shape), want)
        del frame
    return held


def _try_opens(path, how, meanwhile, check, seen_both):
    """Opens the file at path while `meanwhile` runs, TRIES times and then
    on until seen_both() is true: a new reader each time, or one reader
    closed and opened again (opened first, before `meanwhile` starts).
    Calls check with the open reader, or with None where the open failed
    with OSError. Each try is bounded in time."""
    kept = QV3Reader(path) if how == "reopen" else None
    try:
        with meanwhile:
            for tries in range(MAX_TRIES):
                if tries >= TRIES and seen_both():
                    break
                with bounded():
                    _try_open(path, kept, check)
    finally:
        if kept:
            kept.close()


def _try_open(path, kept, check):
    try:
        if kept:
            kept.close()
            kept.open()
        reader = kept or QV3Reader(path)
    except OSError:
        check(None)
        return
    try:
        check(reader)
    finally:
        reader.close()


OTHERS = {
    "container of the same shape": ("a.qv3", "b.qv3", lambda p: _container(p, "a", loops=[("TimeLoop", 3)]),
                                    lambda p: _container(p, "b", loops=[("TimeLoop", 3)])),
    "container of another shape": ("a.qv3", "b.qv3", lambda p: _container(p, "a", loops=[("TimeLoop", 3)]),
                                   lambda p: _container(p, "b", width=9, height=7, bits=16,
                                                        loops=[("TimeLoop", 5)])),
    "TIFF of another shape": ("a.tif", "b.tif", lambda p: _tiff(p, 6, 8), lambda p: _tiff(p, 11, 5)),
}
HOWS = ["new reader", "reopen"]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("other", sorted(OTHERS))
def test_a_file_exchanged_in_is_never_mixed_in(tmp_path, other, how):
    name, other_name, make, make_other = OTHERS[other]
    path, other_path = tmp_path / name, tmp_path / other_name
    files = {held.key: held for held in (make(path), make_other(other_path))}
    seen = []

    def check(reader):
        assert reader, "an open failed"
        seen.append(_one_file(reader, files).key)

    _try_opens(path, how, exchanged(path, other_path), check, lambda: set(seen) == set(files))
    assert set(seen) == set(files), "the exchange never showed the other file"


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("writer", [False, True], ids=["no writer", "a waiting writer"])
def test_a_fifo_exchanged_in_is_never_opened(tmp_path, writer, how):
    path, fifo = tmp_path / "a.qv3", tmp_path / "fifo.qv3"
    files = {held.key: held for held in [_container(path, "a", loops=[("TimeLoop", 3)])]}
    outcomes = set()

    def check(reader):
        outcomes.add("read" if reader else "failed")
        if reader:
            _one_file(reader, files)

    def seen_both():
        return outcomes == {"failed", "read"}

    if writer:
        with waiting_writer(fifo) as still_waiting:
            _try_opens(path, how, exchanged(path, fifo), check, seen_both)
            assert still_waiting(), "the writer was woken"
    else:
        os.mkfifo(fifo)
        _try_opens(path, how, exchanged(path, fifo), check, seen_both)
    assert seen_both(), "the exchange never showed the FIFO"


def _another_renamed_over(path):
    other = path.with_name("b.qv3")
    _container(other, "b", loops=[("TimeLoop", 3)])
    os.replace(other, path)


CLOSED = {
    # what stands at the name once the reader is closed: how it got there,
    # and the errno of the refusal (None: the chunks are read)
    "the same file": (lambda path: None, None),
    "another container renamed over it": (_another_renamed_over, errno.ESTALE),
    "the file rewritten in place, another size": (lambda path: _container(path, "b", loops=[("TimeLoop", 4)]),
                                                  errno.ESTALE),
    "a FIFO renamed over it, a writer waiting": (lambda path: os.replace(path.with_name("fifo"), path),
                                                 errno.EINVAL),
}


@pytest.mark.parametrize("now", list(CLOSED))
def test_a_closed_reader_reads_chunks_only_from_the_file_it_read(tmp_path, now):
    # The chunk positions of a closed reader are read from the name, but
    # only from the file they came from, as it was, and nothing that is not
    # a regular file is opened.
    path = tmp_path / "a.qv3"
    held = _container(path, "a", loops=[("TimeLoop", 3)])
    reader = QV3Reader(path)
    reader.close()
    put, refusal = CLOSED[now]
    with contextlib.ExitStack() as stack:
        still_waiting = stack.enter_context(waiting_writer(path.with_name("fifo"))) if "FIFO" in now else None
        put(path)
        if refusal is None:
            assert reader._custom_data() == held.custom
        else:
            with pytest.raises(OSError) as raised:
                reader._custom_data()
            assert (raised.value.errno, raised.value.filename) == (refusal, str(path))
        if still_waiting:
            assert still_waiting(), "the writer was woken"


WITHOUT_PROC = """
import ctypes, errno, sys
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_RDONLY, MS_REC, MS_PRIVATE = 0x20000, 0x1, 0x4000, 0x40000
# An empty file system over /proc, in a mount namespace of this process's
# own, as in containers and chroots without /proc.
if (libc.unshare(CLONE_NEWNS) != 0 or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0
        or libc.mount(b"none", b"/proc", b"tmpfs", MS_RDONLY, b"size=4k") != 0):
    sys.exit(77)
sys.path.insert(0, sys.argv[1])
from test_reader_one_file import QV3Reader, TRIES, _container, _one_file, exchanged
a, b = sys.argv[2:4]
files = {held.key: held for held in (_container(a, "a", loops=[("TimeLoop", 3)]),
                                     _container(b, "b", width=9, height=7, bits=16, loops=[("TimeLoop", 5)]))}
with QV3Reader(a) as reader:
    _one_file(reader, files)
with exchanged(a, b):
    for _ in range(TRIES):
        try:
            reader = QV3Reader(a)
        except OSError:
            continue
        try:
            _one_file(reader, files)
        except OSError as error:
            # The name held the other file when it was opened again.
            assert error.errno == errno.ESTALE, error
        finally:
            reader.close()
"""


def test_without_proc_the_name_is_opened_again_and_only_its_file_kept(tmp_path):
    # Where /proc is missing, the file the C interface opened cannot be
    # opened again through its descriptor: its name is, and what it leads to
    # is kept only when it is that file.
    run = subprocess.run([sys.executable, "-c", WITHOUT_PROC, os.path.dirname(__file__), str(tmp_path / "a.qv3"),
                          str(tmp_path / "b.qv3")], capture_output=True, text=True)
    if run.returncode == 77:
        pytest.skip("cannot hide /proc here")
    assert run.returncode == 0, run.stderr
