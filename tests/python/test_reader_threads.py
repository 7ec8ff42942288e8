"""Readers used by many threads at once. The module lets go of the
interpreter lock while the C interface works on a reader's file, and each
reader has a lock of its own, so threads on one reader take turns and
threads on separate readers run side by side: either way every call must
give what the same call gave on one thread. A reader closed by one thread
while others use it ends their calls in an error that says so, or in the
right result, never in a crash or in another frame's pixels; and threads
that open one closed reader together leave it with one open file."""

import os
import threading

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader
from qv3_fixtures import write_container

tifffile = pytest.importorskip("tifffile")

THREADS = 8
CALLS_PER_THREAD = 24
CLOSES = 30


def _container(path, **options):
    write_container(path, width=130, height=96, bits=16, loops=[("TimeLoop", 3), ("ZStackLoop", 2)],
                    **options)
    return path


def _deflate_tiff(path):
    """A TIFF of one frame in deflate strips that differ, written by tifffile."""
    pixels = (np.arange(200 * 150, dtype=np.uint32) * 2654435761 % 65521).astype("<u2").reshape(200, 150)
    tifffile.imwrite(path, pixels, photometric="minisblack", rowsperstrip=16, compression="zlib")
    return path


# name, file maker, file name, read mode (None: what the file asks for).
FILES = [
    ("container, zlib", lambda p: _container(p, compression="zlib"), "z.qv3", None),
    ("container, raw, SDK mode", _container, "r.qv3", True),
    ("container, raw, memory-map mode", _container, "m.qv3", None),
    ("TIFF, deflate strips", _deflate_tiff, "d.tif", True),
]

# name, call(reader, frame index, the frames' loop coordinates), and what
# the call gives on a closed reader (NO_VALUE: it raises). Results are
# compared with ==, arrays by pixels, dtype and shape.
NO_VALUE = object()
CALLS = [
    ("frames", lambda r, i, c: r._read_image(i), NO_VALUE),
    ("frame metadata", lambda r, i, c: r._frame_metadata(i), NO_VALUE),
    ("coordinates", lambda r, i, c: r._coords_from_seq_index(i), ()),
    ("sequence index", lambda r, i, c: r._seq_index_from_coords(c[i]), NO_VALUE),
    ("loop info", lambda r, i, c: r._coord_info(), []),
    ("frame count", lambda r, i, c: r._seq_count(), 0),
    ("attributes", lambda r, i, c: r._attributes(), {}),
    ("metadata", lambda r, i, c: r._metadata(), NO_VALUE),
    ("text info", lambda r, i, c: r.text_info(), NO_VALUE),
    ("experiment", lambda r, i, c: r._experiment(), NO_VALUE),
]
CALL_IDS = [c[0] for c in CALLS]
# Closing a reader in memory-map mode while its frames are in use is refused
# (BufferError), so only SDK reads meet a close.
SDK_FILES = [f for f in FILES if "memory-map" not in f[0]]


def _same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    return type(a) is type(b) and a == b


def _run_threads(count, work):
    """Runs work(t) on `count` threads started together; returns what each
    returned, or raises the first exception one of them raised."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count)

    def body(t):
        try:
            start.wait()
            results[t] = work(t)
        except BaseException as exc:  # raised again below, on the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def _serial(path, mode, call):
    """The loop coordinates of every frame and the call's result for every
    frame, on one thread; frames copied, so that a memory map may close."""
    with QV3Reader(path, read_using_sdk=mode) as reader:
        count = reader._seq_count()
        coords = [reader._coords_from_seq_index(i) for i in range(count)]
        results = [_owned(call(reader, i, coords)) for i in range(count)]
    return coords, results


def _owned(result):
    return np.array(result) if isinstance(result, np.ndarray) else result


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=CALL_IDS)
@pytest.mark.parametrize("make, name, mode", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
@pytest.mark.parametrize("shared", [True, False], ids=["one reader", "a reader per thread"])
def test_threads_give_the_serial_results(tmp_path, make, name, mode, call, shared):
    path = make(tmp_path / name)
    coords, expected = _serial(path, mode, call)
    readers = [QV3Reader(path, read_using_sdk=mode) for _ in range(1 if shared else THREADS)]

    def wrong_calls(t):
        # Each thread starts at another frame, so neighbours overlap.
        reader = readers[t % len(readers)]
        indexes = [(t + k) % len(expected) for k in range(CALLS_PER_THREAD)]
        return sum(not _same(call(reader, i, coords), expected[i]) for i in indexes)

    try:
        wrong = _run_threads(THREADS, wrong_calls)
    finally:
        for reader in readers:
            reader.close()
    assert wrong == [0] * THREADS


def _closed_error(exc):
    """The errors of a reader closed before or while a call ran: the closed
    reader's message, or, for a frame, the frame count 0 of a closed
    reader."""
    text = str(exc)
    return (isinstance(exc, ValueError) and text.startswith("Attempt to") and text.endswith("closed qv3 file")) or (
        isinstance(exc, IndexError) and text.endswith("(sequence count: 0)"))


@pytest.mark.parametrize("call, closed_value", [c[1:] for c in CALLS], ids=CALL_IDS)
@pytest.mark.parametrize("make, name, mode", [f[1:] for f in SDK_FILES], ids=[f[0] for f in SDK_FILES])
def test_closing_while_other_threads_read_ends_their_calls_cleanly(tmp_path, make, name, mode, call,
                                                                  closed_value):
    path = make(tmp_path / name)
    coords, expected = _serial(path, mode, call)
    reader = QV3Reader(path, read_using_sdk=mode)
    stop = threading.Event()

    def read(t):
        outcomes = set()
        i = t
        # At least one call each, also when the closing thread is done first.
        while not (stop.is_set() and outcomes):
            i = (i + 1) % len(expected)
            try:
                result = call(reader, i, coords)
            except (ValueError, IndexError) as exc:
                outcomes.add("closed" if _closed_error(exc) else "%s: %s" % (type(exc).__name__, exc))
                continue
            if _same(result, expected[i]):
                outcomes.add("right")
            elif closed_value is not NO_VALUE and _same(result, closed_value):
                outcomes.add("closed")
            else:
                outcomes.add("wrong result")
        return outcomes

    def close_and_reopen():
        try:
            for _ in range(CLOSES):
                reader.close()
                reader.open()
        finally:
            stop.set()

    try:
        outcomes = _run_threads(THREADS, lambda t: read(t) if t else close_and_reopen())
    finally:
        reader.close()
    seen = set().union(*outcomes[1:])
    assert seen <= {"right", "closed"}
    assert "right" in seen


def _open_files():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
@pytest.mark.parametrize("make, name, mode", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_threads_opening_one_reader_together_open_one_file(tmp_path, make, name, mode):
    path = make(tmp_path / name)
    reader = QV3Reader(path, read_using_sdk=mode)
    reader.close()
    before = _open_files()
    for _ in range(10):
        _run_threads(THREADS, lambda t: reader.open())
        assert reader._seq_count() > 0
        reader.close()
        assert _open_files() == before
