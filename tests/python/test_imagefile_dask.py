"""ImageFile.to_dask: the same array as asarray, one chunk per frame, under
dask's threaded scheduler, its process scheduler and a dask.distributed
cluster of worker processes. The tasks open the file by its path, so the
arrays are computed after the file is closed."""

import pickle

import numpy as np
import pytest

import qv3
from container_edits import patch_u32
from qv3_fixtures import container_bytes, write_container

dask = pytest.importorskip("dask")
pytest.importorskip("dask.array")
tifffile = pytest.importorskip("tifffile")


def _stopped(path):
    # Loops of 3 time points by 2 Z planes, of which 4 frames were written.
    fixture = container_bytes(width=7, height=3, bits=16, loops=[("TimeLoop", 2), ("ZStackLoop", 2)],
                              compression="zlib")
    path = path / "stopped.qv3"
    path.write_bytes(patch_u32(fixture.data, "uiCount", 3))
    return path


def _rgb_tiff(path):
    path = path / "rgb.tif"
    tifffile.imwrite(path, (np.arange(9 * 6 * 3).reshape(9, 6, 3) % 251).astype(np.uint8), photometric="rgb",
                     compression="zlib")
    return path


FILES = {
    # read from a memory map of the file
    "raw container, time and Z": (lambda p: write_container(p / "raw.qv3", width=9, bits=16, channels=("A", "B"),
                                                            loops=[("TimeLoop", 3), ("ZStackLoop", 2)]).path, None),
    "zlib container, colour, positions": (lambda p: write_container(
        p / "rgb.qv3", channels=("RGB",), components_per_channel=3, compression="zlib",
        loops=[("XYPosLoop", 4)]).path, None),
    "TIFF, colour": (_rgb_tiff, None),
    "stopped acquisition, filled": (_stopped, 65535),
}


@pytest.fixture(scope="module")
def cluster():
    """A dask.distributed cluster of two worker processes, one thread each."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=40) as local, distributed.Client(local) as client:
        yield client


def _compute(arrays, scheduler, request):
    if scheduler == "distributed":
        return [future.result(timeout=120) for future in request.getfixturevalue("cluster").compute(arrays)]
    return dask.compute(*arrays, scheduler=scheduler, num_workers=2 if scheduler == "processes" else 4)


@pytest.mark.parametrize("scheduler", ["threads", "processes", "distributed"])
@pytest.mark.parametrize("make, fill", FILES.values(), ids=FILES.keys())
def test_dask_array_equals_asarray(tmp_path, request, scheduler, make, fill):
    path = make(tmp_path)
    with qv3.ImageFile(path) as f:
        whole = f.asarray(fill=fill)
        lazy = f.to_dask(fill=fill)
        loops = len(f.dims) - f[0].ndim
    assert (lazy.shape, lazy.dtype) == (whole.shape, whole.dtype)
    assert lazy.numblocks == whole.shape[:loops] + (1,) * (whole.ndim - loops)
    array, total = _compute([lazy, lazy.sum()], scheduler, request)
    assert np.array_equal(array, whole)
    assert total == whole.sum()


def test_graph_pickles_and_names_the_file_as_it_is(tmp_path):
    fixture = write_container(tmp_path / "g.qv3", loops=[("TimeLoop", 3)])
    with qv3.ImageFile(fixture.path) as f:
        lazy, again, filled = f.to_dask(), f.to_dask(), f.to_dask(fill=0)
        whole = f.asarray()
    assert lazy.name == again.name and lazy.name != filled.name
    copy = pickle.loads(pickle.dumps(lazy))
    assert np.array_equal(copy.compute(scheduler="sync"), whole)

    # The file written anew: a new array of it gets another name, so that
    # dask keeps no chunk of the old one for it.
    other = write_container(tmp_path / "g.qv3", loops=[("TimeLoop", 3)], description="written again, longer")
    with qv3.ImageFile(other.path) as f:
        assert f.to_dask().name != lazy.name


def test_stopped_acquisition_needs_fill(tmp_path):
    with qv3.ImageFile(_stopped(tmp_path)) as f:
        with pytest.raises(ValueError, match="2 frames are missing"):
            f.to_dask()
