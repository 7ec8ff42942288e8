"""Runs the benchmark: makes its files in a temporary folder, measures every
row against a baseline measured in the same run, and prints one table of
ratios followed by the same rows as JSON lines.

    python bench/run.py --frame-bench build/bench/qv3-frame-bench [--quick]

Each time is the minimum over repetitions with a warm page cache, and each
run includes its own allocation (the baseline's too). Absolute times are
printed for reference only; the ratios are what carries from one machine or
run to another. --quick uses small sizes and one repetition so that the test
run keeps the benchmark working; it judges nothing.
"""

import argparse
import gc
import json
import mmap
import os
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_files  # noqa: E402

from qv3._sdk.latest import QV3Reader  # noqa: E402

MiB = 1 << 20


def minimum_seconds(reps, work):
    work()  # warm-up, not counted
    best = float("inf")
    for _ in range(reps):
        gc.disable()
        start = time.perf_counter()
        work()
        spent = time.perf_counter() - start
        gc.enable()
        best = min(best, spent)
    return best


class Bench:
    def __init__(self, frame_bench, folder, quick):
        self.frame_bench = frame_bench
        self.folder = Path(folder)
        self.quick = quick
        self.reps = 1 if quick else 15
        self.rows = []
        side = 256 if quick else 2048
        self.plane = make_files.noisy_plane(side, side)

    def c_row(self, *args, program=None):
        """Runs qv3-frame-bench (or another timing program beside it) and
        returns the JSON object it prints last."""
        program = self.frame_bench if program is None else Path(self.frame_bench).with_name(program)
        out = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit("bench: %s %s failed: %s" % (Path(program).name, args[0], out.stderr.strip()))
        return json.loads(out.stdout.strip().splitlines()[-1])

    def add(self, row, measured, baseline, ratio, goal, seconds=None, baseline_seconds=None, **extra):
        """ratio is measured / baseline unless the row defines its own; goal
        is the largest ratio that meets it (None: no goal)."""
        entry = {"row": row, "measured": measured, "baseline": baseline, "ratio": ratio, "goal": goal,
                 # Quick runs keep the benchmark working; their ratios mean nothing.
                 "met": None if ratio is None or goal is None or self.quick else ratio <= goal,
                 "seconds": seconds, "baseline_seconds": baseline_seconds}
        entry.update(extra)
        self.rows.append(entry)

    # --- C interface ----------------------------------------------------------

    def raw_rows(self):
        for bits, row in ((16, "raw frame, C interface"), (12, "raw frame, 12 significant bits")):
            c = make_files.write_container(self.folder / ("raw%d.qv3" % bits), self.plane, significant_bits=bits)
            r = self.c_row("raw", self.reps, c.path, c.plane_offset(0), (1 << bits) - 1)
            self.add(row, "Kiv_FileGetImageData, %s" % _size(r["bytes"]), "allocate + memcpy",
                     r["seconds"] / r["baseline_seconds"], 1.3, r["seconds"], r["baseline_seconds"])
            self.raw16 = c if bits == 16 else getattr(self, "raw16", None)

    def zlib_row(self):
        c = make_files.write_container(self.folder / "zlib.qv3", self.plane, compression="zlib", level=6)
        offset, length = c.frame_data[0]
        r = self.c_row("zlib", self.reps, c.path, offset + 8, length - 8)
        self.add("zlib frame", "Kiv_FileGetImageData, level 6, %s" % _size(r["bytes"]),
                 "zlib uncompress into a ready buffer", r["seconds"] / r["baseline_seconds"], 0.65,
                 r["seconds"], r["baseline_seconds"], stream_bytes=length - 8)

    def open_rows(self):
        counts = (100, 1000, 10000) if self.quick else (1000, 10000, 100000)
        small = make_files.noisy_plane(16, 16)
        paths = {}
        seconds = {}
        for n in counts:
            paths[n] = make_files.write_container(self.folder / ("open%d.qv3" % n), small, frames=n).path
            seconds[n] = self.c_row("open", max(1, self.reps // 3), paths[n])["seconds"]
        mid, big = counts[1], counts[2]
        for n in counts:
            self.add("open, %dk frames" % (n // 1000) if n >= 1000 else "open, %d frames" % n,
                     "open + attributes + experiment + metadata", "the %s-frame file" % mid,
                     seconds[n] / seconds[mid], 11.0 if n == big else None, seconds[n], seconds[mid])
        # Peak memory of a process that opens the largest file, less that of
        # one that opens the smallest, per frame more.
        self.many_frames = paths[big]
        self.open_paths = paths
        peak = {n: self.c_row("open-memory", paths[n])["peak_bytes"] for n in (counts[0], big)}
        per_frame = (peak[big] - peak[counts[0]]) / (big - counts[0])
        self.add("open, peak memory", "peak memory per frame, %d vs %d frames" % (big, counts[0]),
                 "200 bytes per frame", per_frame / 200.0, 1.0, bytes_per_frame=per_frame)

    def size_rows(self):
        """Costs that must not grow with the container: a frame read, and a
        zlib frame rewritten, in a container ten times the size of another."""
        small, big = (1000, 10000) if self.quick else (10000, 100000)
        frames = 1000 if self.quick else 10000
        per_frame = {n: self.c_row("random", max(1, self.reps // 3), self.open_paths[n], frames)["seconds"]
                     for n in (small, big)}
        self.add("random frames, %dk frames" % (big // 1000),
                 "%d distinct frames in random order, each read once, per frame" % frames,
                 "the same from a %dk-frame file" % (small // 1000), per_frame[big] / per_frame[small], 1.25,
                 per_frame[big], per_frame[small])

        rewrites = 100 if self.quick else 1000
        plane = make_files.noisy_plane(16, 16)
        per_rewrite = {}
        for n in (small, big):
            path = make_files.write_container(self.folder / ("zlib%d.qv3" % n), plane, frames=n,
                                              compression="zlib").path
            # A frame is read first, so that the rewrites run while the
            # container keeps what each chunk owns.
            per_rewrite[n] = self.c_row("rewrite", max(1, self.reps // 3), path, rewrites, 1,
                                        program="qv3-container-bench")["seconds"]
            path.unlink()
        self.add("zlib rewrites, %dk frames" % (big // 1000),
                 "%d zlib frames rewritten, spread over the file, per rewrite" % rewrites,
                 "the same in a %dk-frame file" % (small // 1000), per_rewrite[big] / per_rewrite[small], 1.2,
                 per_rewrite[big], per_rewrite[small])

    def mmap_open_row(self):
        """QV3Reader's memory-map open of the open rows' largest container
        (16x16 frames) and one frame, against a plain Python reader of the
        same map. The frames read from the map must equal those of SDK
        mode."""
        path = self.many_frames
        with QV3Reader(str(path)) as mapped, QV3Reader(str(path), read_using_sdk=True) as sdk:
            count = sdk._seq_count()
            assert not mapped._read_using_sdk and len(mapped._frame_map) == count
            for i in (0, count // 2, count - 1):
                a, b = mapped._read_image(i), sdk._read_image(i)
                assert np.array_equal(a.reshape(b.shape), b), "frame %d differs between the modes" % i
                del a, b

        def qv3_open():
            with QV3Reader(str(path)) as reader:
                a = reader._read_image(0)
                del a

        def plain_open():
            a = plain_frame(path, 0, (16, 16), "<u2")
            del a

        assert np.array_equal(plain_frame(path, 0, (16, 16), "<u2"), make_files.noisy_plane(16, 16))
        reps = max(1, self.reps // 2)
        measured = minimum_seconds(reps, qv3_open)
        baseline = minimum_seconds(reps, plain_open)
        self.add("mmap mode, open + frame, %dk frames" % (count // 1000),
                 "QV3Reader open + frame 0 (16x16)", "plain Python reader of the chunk map",
                 measured / baseline, 1.5, measured, baseline)

    def tiff_row(self):
        frames, side = (8, 64) if self.quick else (256, 512)
        path = self.folder / "stack.tif"
        stack = make_files.write_tiff_stack(path, make_files.tiled(self.plane, side, side)[:side, :side], frames)
        r = self.c_row("tiff", self.reps, path)
        if "unavailable" in r:
            self.add("TIFF stack", "every frame through Kiv_FileGetImageData", "tifffile; bare libtiff loop", None,
                     1.0, note=r["unavailable"])
            return
        import tifffile

        assert r["frames"] == frames, "the C interface presents %d of %d frames" % (r["frames"], frames)
        pages = list(range(frames))

        def with_tifffile():
            return tifffile.imread(path, key=pages)

        assert np.array_equal(np.asarray(with_tifffile()).reshape(frames, side, side), stack)
        tf = minimum_seconds(self.reps, with_tifffile)
        what = "%d frames (%dx%d) through Kiv_FileGetImageData" % (frames, side, side)
        self.add("TIFF stack vs tifffile", what, "tifffile.imread of every page", r["seconds"] / tf, 1.0,
                 r["seconds"], tf)
        self.add("TIFF stack vs libtiff", what, "TIFFReadEncodedStrip loop into one buffer",
                 r["seconds"] / r["baseline_seconds"], 1.2, r["seconds"], r["baseline_seconds"])

    def json_row(self):
        """Open, frame count and the last frame's pixels of a JSON descriptor
        whose frames each name their own file: the larger descriptor against
        the smaller, so that reading a descriptor stays linear in its size."""
        counts = (2000, 20000) if self.quick else (20000, 200000)
        plane = make_files.noisy_plane(16, 16)
        seconds = {}
        for n in counts:
            folder = self.folder / ("json%d" % n)
            folder.mkdir()
            names = ["seq%06d_c1.tif" % (s + 1) for s in range(n)]
            make_files.write_tiff_frame(folder / names[-1], plane, "uncompressed, one strip")
            attributes = {"widthPx": 16, "heightPx": 16, "componentCount": 1, "bitsPerComponentInMemory": 16,
                          "bitsPerComponentSignificant": 16, "sequenceCount": n}
            descriptor = folder / "run.json"
            descriptor.write_text(json.dumps({"attributes": attributes, "frames": [{"files": [f]} for f in names]},
                                             indent=2, sort_keys=True))
            r = self.c_row(max(1, self.reps // 3), descriptor, program="qv3-json-bench")
            assert r["frames"] == n and r["bytes"] == plane.nbytes, "the descriptor reads as %r" % r
            seconds[n] = r["seconds"]
        small, big = counts
        self.add("JSON descriptor, %dk frames" % (big // 1000), "open + count + last frame", "the %dk-frame one"
                 % (small // 1000), seconds[big] / seconds[small], 11.0, seconds[big], seconds[small])

    def json_write_row(self):
        """A new JSON descriptor of 64x64 16-bit frames written through the
        descriptor device, one TIFF file per frame, against the same frames
        written as as many TIFF files straight through the TIFF device:
        what the descriptor adds to writing its frames."""
        frames = 100 if self.quick else 1000
        folder = self.folder / "json-write"
        folder.mkdir()
        r = self.c_row("write", self.reps, frames, folder, program="qv3-json-bench")
        assert r["frames"] == frames and r["bytes"] == 64 * 64 * 2, "the descriptor written reads as %r" % r
        self.add("JSON descriptor, writing %d frames" % frames, "a new descriptor of %d 64x64 16-bit frames" % frames,
                 "the frames as %d TIFF files" % frames, r["seconds"] / r["baseline_seconds"], 1.3, r["seconds"],
                 r["baseline_seconds"])

    def json_file_op_rows(self):
        """A JSON descriptor whose frames each name their own small TIFF
        file, moved into an empty folder with moveFile and deleted with
        deleteFile, against the plain file-system work each comes down to:
        renaming the descriptor's files one by one, blind, into that folder,
        or unlinking them. Each is measured in a private folder (0755, of the
        process's user), in one that everyone may write (0777) and in such a
        folder with the sticky bit (1777, as /tmp), the source, the target
        and the baseline's folders alike, and may take up to 3.5 times as
        long in any. The operation's record (one small file beside each
        descriptor it changes) is part of what is timed. The baseline makes one call per file,
        the count a linear operation comes down to, so a cost that grows
        faster than the file count shows as a ratio that grows with the
        frame count."""
        frames = 100 if self.quick else 1000
        for mode, verb, call, plain in (("move", "moving", "moveFile", "renameat"),
                                        ("delete", "deleting", "deleteFile", "unlinkat")):
            for folder_mode, kind in (("0755", "private"), ("0777", "shared"), ("1777", "shared sticky")):
                folder = self.folder / ("json-%s-%s" % (mode, folder_mode))
                folder.mkdir()
                r = self.c_row(mode, self.reps, frames, folder, folder_mode, program="qv3-json-bench")
                assert r["row"] == "json-" + mode and r["frames"] == frames and r["folder_mode"] == folder_mode, \
                    "the %s mode printed %r" % (mode, r)
                self.add("JSON descriptor, %s %d frames, %s folder" % (verb, frames, kind),
                         "%s of a descriptor of %d one-file frames in %s folders" % (call, frames, folder_mode),
                         "%s of its %d files one by one, blind" % (plain, frames + 1),
                         r["seconds"] / r["baseline_seconds"], 3.5, r["seconds"], r["baseline_seconds"])

    def coord_info_row(self):
        """One loop query of a container whose experiment is one XY loop of
        many points, against the same query on a loop of 10 points: its cost
        must not follow the experiment's size."""
        points = 5000 if self.quick else 50000
        small = make_files.noisy_plane(16, 16)
        seconds = {}
        for n in (10, points):
            c = make_files.write_container(self.folder / ("xy%d.qv3" % n), small, frames=n, loop="XYPosLoop")
            r = self.c_row("coord-info", max(1, self.reps // 3), c.path)
            assert r["count"] == n, "the loop has %d points, not %d" % (r["count"], n)
            seconds[n] = r["seconds"]
        self.add("loop query, %dk-point XY loop" % (points // 1000), "one Kiv_FileGetCoordInfo call",
                 "the same call on a 10-point loop", seconds[points] / seconds[10], 1.5, seconds[points], seconds[10])

    # --- Python module --------------------------------------------------------

    def sdk_mode_row(self):
        c = self.raw16
        expected = self.plane
        measured = time_first_frame(c.path, expected, self.reps, read_using_sdk=True)
        source = np.array(expected)

        def copy():
            a = source.copy()
            del a

        baseline = minimum_seconds(self.reps, copy)
        self.add("raw frame, QV3Reader SDK mode", "one frame as a NumPy array, %s" % _size(source.nbytes),
                 "numpy copy", measured / baseline, 1.3, measured, baseline)

    def tiff_frame_rows(self):
        """One frame of a plain TIFF per way of storing it, through QV3Reader's
        SDK mode against tifffile.imread with its default threads; every
        frame must equal tifffile's to the byte."""
        import tifffile

        for kind in make_files.TIFF_FRAMES:
            path = self.folder / ("frame-%s.tif" % "".join(c if c.isalnum() else "-" for c in kind))
            make_files.write_tiff_frame(path, self.plane, kind)
            expected = tifffile.imread(path)
            assert np.array_equal(expected, self.plane), "tifffile does not read back what it wrote"
            measured = time_first_frame(path, expected, self.reps, read_using_sdk=True)
            baseline = minimum_seconds(self.reps, lambda: tifffile.imread(path))
            self.add("TIFF frame, %s" % kind, "one frame as a NumPy array, %s" % _size(expected.nbytes),
                     "tifffile.imread", measured / baseline, 1.0, measured, baseline)

    def tiff_colour_rows(self):
        """One colour frame of a plain TIFF per way of storing it, through
        QV3Reader's SDK mode against tifffile.imread with its default threads
        (plus the colour-map lookup for the palette frame); every frame must
        equal tifffile's with the samples of a pixel in blue, green, red order
        and alpha dropped. Uncompressed frames, where qv3 alone reorders the
        channels, may take up to 1.15 times as long."""
        import tifffile

        for kind in make_files.TIFF_COLOUR_FRAMES:
            path = self.folder / ("colour-%s.tif" % "".join(c if c.isalnum() else "-" for c in kind))
            make_files.write_tiff_colour_frame(path, self.plane, kind)
            if kind.startswith("palette"):
                with tifffile.TiffFile(path) as t:
                    colormap = t.pages[0].colormap

                def baseline_read():
                    return np.moveaxis((colormap[::-1] >> 8).astype(np.uint8)[:, tifffile.imread(path)], 0, -1)
            else:
                def baseline_read():
                    return tifffile.imread(path)[..., 2::-1]
            expected = baseline_read()
            measured = time_first_frame(path, expected, self.reps, read_using_sdk=True)
            baseline = minimum_seconds(self.reps, baseline_read)
            self.add("TIFF colour frame, %s" % kind, "one frame as a NumPy array, %s" % _size(expected.nbytes),
                     "tifffile.imread" + (" + colour-map lookup" if kind.startswith("palette") else ""),
                     measured / baseline, 1.15 if "uncompressed" in kind else 1.0, measured, baseline)

    def tiff_random_rows(self):
        """Every frame of a flavour file of many 64x64 16-bit directories
        through QV3Reader's SDK mode, in a random order: against tifffile
        reading its pages in that order, and against qv3's own pass in
        order. Every frame must equal the page written."""
        import tifffile

        frames = 300 if self.quick else 3000
        path = self.folder / "many-directories.tif"
        stack = make_files.write_tiff_stack(path, self.plane[:64, :64], frames)
        order = [int(i) for i in np.random.default_rng(make_files.SEED).permutation(frames)]
        reps = max(1, self.reps // 3)
        with QV3Reader(str(path), read_using_sdk=True) as reader, tifffile.TiffFile(path) as tf:
            assert reader._seq_count() == frames, "the file presents %d frames" % reader._seq_count()
            for i in order + [0]:
                assert np.array_equal(reader._read_image(i).reshape(64, 64), stack[i]), "frame %d differs" % i

            def qv3_pass(indexes):
                for i in indexes:
                    a = reader._read_image(i)
                    del a

            def tifffile_pass():
                for i in order:
                    a = tf.pages[i].asarray()
                    del a

            in_order = minimum_seconds(reps, lambda: qv3_pass(range(frames)))
            shuffled = minimum_seconds(reps, lambda: qv3_pass(order))
            baseline = minimum_seconds(reps, tifffile_pass)
        what = "%d frames (64x64, 16-bit) of a flavour file in random order through QV3Reader" % frames
        self.add("TIFF directories, random order vs tifffile", what, "tifffile pages[i].asarray() in that order",
                 shuffled / baseline, 1.0, shuffled, baseline)
        self.add("TIFF directories, random vs in order", what, "the same frames in order",
                 shuffled / in_order, 3.0, shuffled, in_order)

        def qv3_open():
            with QV3Reader(str(path), read_using_sdk=True) as r:
                r._seq_count()

        def tifffile_open():
            with tifffile.TiffFile(path) as t:
                len(t.pages)

        opened = minimum_seconds(reps, qv3_open)
        tf_opened = minimum_seconds(reps, tifffile_open)
        self.add("TIFF directories, open", "QV3Reader of the %d-directory flavour file" % frames,
                 "tifffile.TiffFile and its page count", opened / tf_opened, None, opened, tf_opened)

    def imread_rows(self):
        """qv3.imread, which hands out arrays of their own, against the same
        frames through QV3Reader._read_image stacked into one array (the
        least a caller who keeps them does): a container of many raw frames,
        read from its memory map, and a deflate TIFF frame, read through the
        SDK; the TIFF also against tifffile.imread."""
        import tifffile

        import qv3

        frames, side = (100, 64) if self.quick else (1000, 256)
        plane = make_files.noisy_plane(side, side)
        container = make_files.write_container(self.folder / "imread.qv3", plane, frames=frames).path
        tiff = self.folder / "imread-deflate.tif"
        make_files.write_tiff_frame(tiff, self.plane, "deflate")
        for path, read_using_sdk, what in ((container, None, "%d raw frames (%dx%d, 16-bit) of a container"
                                            % (frames, side, side)),
                                           (tiff, True, "a deflate TIFF frame, %s" % _size(self.plane.nbytes))):
            def by_reader():
                with QV3Reader(str(path), read_using_sdk=read_using_sdk) as reader:
                    return np.stack([reader._read_image(i) for i in range(reader._seq_count())])

            whole = qv3.imread(path)
            assert np.array_equal(whole.reshape(by_reader().shape), by_reader()), "imread differs from its frames"
            reps = max(1, self.reps // 3)
            measured = minimum_seconds(reps, lambda: qv3.imread(path))
            baseline = minimum_seconds(reps, by_reader)
            self.add("qv3.imread, %s" % ("raw container" if path == container else "deflate TIFF"),
                     "qv3.imread of %s" % what, "QV3Reader._read_image of each frame, np.stack",
                     measured / baseline, 1.1, measured, baseline)
        assert np.array_equal(qv3.imread(tiff), tifffile.imread(tiff)), "imread differs from tifffile"
        tf = minimum_seconds(self.reps, lambda: tifffile.imread(tiff))
        measured = minimum_seconds(self.reps, lambda: qv3.imread(tiff))
        self.add("qv3.imread vs tifffile, deflate TIFF", "qv3.imread of a deflate TIFF frame, %s"
                 % _size(self.plane.nbytes), "tifffile.imread", measured / tf, 1.0, measured, tf)

    def dask_rows(self):
        """The sum of a container of many zlib frames through
        ImageFile.to_dask, one task per frame, on 4 threads and on a
        dask.distributed cluster of 4 worker processes, against
        ImageFile.asarray().sum() on the calling thread. The ratio is the
        inverse of the speed-up: 4 threads must be 3 times as fast (a ratio
        of at most 0.333), 4 processes 2.5 times (0.4). The worker readers
        are opened by the warm-up run; the cluster's start is not counted."""
        import qv3

        # Frames of a common camera's size (2048 x 2048, 8 MiB). dask's own
        # cost of a task, about a millisecond on the threaded scheduler and
        # a few on a cluster of processes (measured with tasks that do
        # nothing), is paid on one core; it has to stay small beside the
        # read of the frame for the workers to be busy at all.
        frames, side = (100, 64) if self.quick else (1000, 2048)
        path = make_files.write_container(self.folder / "dask.qv3", make_files.noisy_plane(side, side),
                                          frames=frames, compression="zlib").path
        what = "to_dask().sum().compute() of %d zlib frames (%dx%d, 16-bit)" % (frames, side, side)
        baseline_what = "asarray().sum() on one thread"
        try:
            import dask  # noqa: F401
            import distributed
        except ImportError:
            for where in ("4 threads", "4 worker processes"):
                self.add("to_dask, %s" % where, what, baseline_what, None, None, note="dask is not installed")
            return
        reps = min(2, self.reps)  # each run reads 8 GiB
        note = "%d cores, load average %.1f before the row" % (os.cpu_count() or 0, os.getloadavg()[0])
        with qv3.ImageFile(path) as f:
            expected = int(f.asarray().sum())
            baseline = minimum_seconds(reps, lambda: f.asarray().sum())

            def threaded():
                return f.to_dask().sum().compute(scheduler="threads", num_workers=4)

            assert threaded() == expected, "the threads' sum differs"
            measured = minimum_seconds(reps, threaded)
            self.add("to_dask, 4 threads", what + ", threaded scheduler", baseline_what, measured / baseline,
                     1 / 3, measured, baseline, note=note)
            with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                          dashboard_address=":0", silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                def clustered():
                    return client.compute(f.to_dask().sum()).result()

                assert clustered() == expected, "the cluster's sum differs"
                measured = minimum_seconds(reps, clustered)
            self.add("to_dask, 4 worker processes", what + ", dask.distributed LocalCluster", baseline_what,
                     measured / baseline, 0.4, measured, baseline, note=note)

    def mmap_rows(self):
        sizes = (64 * 1024, MiB) if self.quick else (MiB, 64 * MiB)
        seconds = {}
        for size in sizes:
            width = 512 if size >= MiB else 128
            height = size // (2 * width)
            plane = make_files.tiled(self.plane, height, width)
            c = make_files.write_container(self.folder / ("mmap%d.qv3" % size), plane)
            # An uncompressed file is read from the map unless told otherwise.
            measured = time_first_frame(c.path, plane, self.reps * 20, read_using_sdk=None)
            mapped = np.memmap(c.path, dtype=np.uint8, mode="r")
            start = c.plane_offset(0)
            stop = start + c.stride * height

            def slice_map():
                a = mapped[start:stop].view("<u2").reshape(height, width)
                del a

            baseline = minimum_seconds(self.reps * 20, slice_map)
            del mapped
            seconds[size] = (measured, baseline)
        (small, big) = sizes
        self.add("mmap mode, %s frame" % _size(small), "one frame as a NumPy array", "numpy.memmap slice",
                 seconds[small][0] / seconds[small][1], None, *seconds[small])
        self.add("mmap mode, %s frame" % _size(big), "one frame as a NumPy array", "numpy.memmap slice",
                 seconds[big][0] / seconds[big][1], None, *seconds[big])
        self.add("mmap mode, O(1)", "the %s frame" % _size(big), "the %s frame" % _size(small),
                 seconds[big][0] / seconds[small][0], 2.0, seconds[big][0], seconds[small][0])


    def core_row(self):
        """What this machine gives four workers at the time of the run: four
        processes of pure arithmetic against one process doing the same four
        shares in turn. Where four idle cores are not there (a ratio above
        1/3), the rows that ask four threads for three times the pace of one
        cannot meet their goal in this run, whatever the reads do."""
        import multiprocessing

        share = 200_000 if self.quick else 5_000_000
        reps = max(1, self.reps // 3)
        with multiprocessing.get_context("spawn").Pool(4) as pool:
            four = minimum_seconds(reps, lambda: pool.map(_arithmetic, [share] * 4))
        one = minimum_seconds(reps, lambda: [_arithmetic(share) for _ in range(4)])
        self.add("cores, 4 processes", "4 processes, a share of arithmetic each", "one process, the 4 shares",
                 four / one, None, four, one,
                 note="%d cores, load average %.1f" % (os.cpu_count() or 0, os.getloadavg()[0]))

    def thread_rows(self):
        """Four threads, each reading every frame of a file of its own through
        its own QV3Reader, against one thread reading the same frames of the
        four files in turn: reads let go of the interpreter lock, so the four
        run side by side (at least 3 times the one thread's pace, a ratio of
        at most 1/3), given four idle cores. For deflate TIFF files also
        against tifffile on four threads of the same kind, each decoding its
        file's pages with maxworkers=1. Every frame must equal the one
        written."""
        import tifffile

        # 32 frames a file: a run of a third of a second, long enough that
        # the threads' start and the timer's grain do not count.
        files, frames = 4, 32
        side = 256 if self.quick else 1024
        plane = self.plane[:side, :side]
        zlib_paths = [make_files.write_container(self.folder / ("threads%d.qv3" % f), plane, frames=frames,
                                                 compression="zlib").path for f in range(files)]
        tiff_paths = [self.folder / ("threads%d.tif" % f) for f in range(files)]
        stack = [make_files.write_tiff_stack(p, plane, frames, compression="zlib") for p in tiff_paths][0]
        reps = min(2, self.reps)  # each run reads 8 GiB
        note = "%d cores, load average %.1f before the row" % (os.cpu_count() or 0, os.getloadavg()[0])
        with ThreadPoolExecutor(files) as pool:
            def parallel(work, items):
                return lambda: list(pool.map(work, items))

            def serial(work, items):
                return lambda: [work(item) for item in items]

            for kind, paths, expected in (("zlib container", zlib_paths, [plane] * frames),
                                          ("deflate TIFF", tiff_paths, stack)):
                readers = [QV3Reader(str(p), read_using_sdk=True) for p in paths]
                try:
                    for reader in readers:
                        assert reader._seq_count() == frames
                        for i in (0, frames - 1):
                            assert np.array_equal(reader._read_image(i).reshape(side, side), expected[i]), \
                                "frame %d of %s differs" % (i, reader.path)

                    def read_all(reader):
                        for i in range(frames):
                            a = reader._read_image(i)
                            del a

                    four = minimum_seconds(reps, parallel(read_all, readers))
                    one = minimum_seconds(reps, serial(read_all, readers))
                finally:
                    for reader in readers:
                        reader.close()
                what = "%d threads, each the %d frames (%s) of its own %s file" % (files, frames, _size(plane.nbytes),
                                                                                  kind)
                self.add("threads, %s" % kind, what, "one thread reading the same frames", four / one, 1 / 3.0,
                         four, one, note=note)
                if kind == "zlib container":
                    continue
                tiffs = [tifffile.TiffFile(p) for p in paths]
                try:
                    def decode_all(tf):
                        for i in range(frames):
                            a = tf.pages[i].asarray(maxworkers=1)
                            del a

                    assert np.array_equal(tiffs[0].pages[frames - 1].asarray(), stack[frames - 1])
                    baseline = minimum_seconds(reps, parallel(decode_all, tiffs))
                finally:
                    for tf in tiffs:
                        tf.close()
                self.add("threads, deflate TIFF vs tifffile", what,
                         "tifffile on %d threads, pages[i].asarray(maxworkers=1)" % files, four / baseline, 1.0,
                         four, baseline, note=note)


def _arithmetic(count):
    total = 0
    for i in range(count):
        total += i
    return total


def plain_frame(path, index, shape, dtype):
    """A plain reader of a container's chunk map and one frame: it maps the
    file, parses the map's entries (name through "!", u64 position, u64
    length) in one pass, gives each chunk the bytes up to the next chunk by
    position (or the map chunk), and views the frame's pixels after its
    header, name area and 8-byte prefix when they lie within those bytes."""
    with open(path, "rb") as f:
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    (map_pos,) = struct.unpack_from("<Q", data, len(data) - 8)
    _magic, name_length, data_length = struct.unpack_from("<IIQ", data, map_pos)
    start = map_pos + 16 + name_length
    listed = data[start:start + data_length]
    entries = []
    at = 0
    while True:
        end = listed.find(b"!", at)
        if end < 0 or end + 17 > len(listed):
            break
        name = listed[at:end + 1]
        if name == b"QV3 CHUNK MAP SIGNATURE 0000001!":
            break
        (position,) = struct.unpack_from("<Q", listed, end + 1)
        entries.append((position, name))
        at = end + 17
    entries.sort()
    owned = {name: (position, following)
             for (position, name), (following, _) in zip(entries, entries[1:] + [(map_pos, None)])}
    position, following = owned[b"ImageDataSeq|%d!" % index]
    _magic, name_length, data_length = struct.unpack_from("<IIQ", data, position)
    offset = position + 16 + name_length
    assert offset + data_length <= following and data_length >= 8
    return np.ndarray(shape, dtype, data, offset + 8)


def time_first_frame(path, expected, reps, read_using_sdk):
    """Checks frame 0 read through QV3Reader in the given mode, then times
    its reads (each array dropped at once)."""
    with QV3Reader(str(path), read_using_sdk=read_using_sdk) as reader:
        assert reader._read_using_sdk == bool(read_using_sdk), "not the intended read mode"
        frame = reader._read_image(0)
        assert np.array_equal(frame.reshape(expected.shape), expected), "frame 0 differs from what was written"
        del frame

        def read():
            a = reader._read_image(0)
            del a

        return minimum_seconds(reps, read)


def _size(n):
    return "%d MiB" % (n // MiB) if n >= MiB and n % MiB == 0 else "%d KiB" % (n // 1024)


def _ms(s):
    return "" if s is None else "%.3f" % (s * 1000.0)


def print_table(rows, quick):
    head = ("row", "ratio", "goal", "met", "ms", "baseline ms", "measured / baseline")
    lines = []
    for r in rows:
        ratio = "n/a" if r["ratio"] is None else "%.3f" % r["ratio"]
        goal = "" if r["goal"] is None else "<= %g" % r["goal"]
        met = "" if r["met"] is None else ("yes" if r["met"] else "NO")
        what = "%s / %s" % (r["measured"], r["baseline"])
        if r.get("note"):
            what += " (%s)" % r["note"]
        lines.append((r["row"], ratio, goal, met, _ms(r["seconds"]), _ms(r["baseline_seconds"]), what))
    widths = [max(len(x[i]) for x in [head] + lines) for i in range(len(head))]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    print(fmt % head)
    print(fmt % tuple("-" * w for w in widths))
    for line in lines:
        print(fmt % line)
    if quick:
        print("(quick mode: small sizes, one repetition; the ratios are not judged)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frame-bench", required=True, help="the qv3-frame-bench program")
    parser.add_argument("--quick", action="store_true", help="small sizes, one repetition, no judging")
    parser.add_argument("--only", metavar="STEPS", help="a comma-separated list of the steps to run (such as "
                        "core_row,thread_rows,dask_rows); all of them when not given")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qv3-bench-") as folder:
        bench = Bench(args.frame_bench, folder, args.quick)
        for step in (bench.raw_rows, bench.sdk_mode_row, bench.mmap_rows, bench.zlib_row, bench.open_rows,
                     bench.size_rows, bench.mmap_open_row, bench.tiff_row, bench.tiff_frame_rows,
                     bench.tiff_colour_rows, bench.tiff_random_rows, bench.core_row, bench.thread_rows,
                     bench.coord_info_row, bench.json_row, bench.json_write_row, bench.json_file_op_rows,
                     bench.imread_rows, bench.dask_rows):
            if args.only is None or step.__name__ in args.only.split(","):
                step()
    print_table(bench.rows, args.quick)
    for r in bench.rows:
        print(json.dumps(r))


if __name__ == "__main__":
    main()
