"""Reading microscopy image files: Qv3 containers and TIFF files.

Start with ImageFile, or imread for the whole file in one call::

    import qv3

    with qv3.ImageFile("cells.qv3") as f:
        print(f.dims, f.shape, f.dtype)   # ('T', 'Z', 'Y', 'X', 'C') ...
        first = f[0]                      # frame 0, (Y, X, C)
        stack = f.asarray()               # the whole file, f.shape
        lazy = f.to_dask()                # the same as a dask array

    stack = qv3.imread("cells.qv3")

Axes: one per experiment loop, outermost first (T time, P stage position,
Z Z stack, L any other loop), then Y, X, and C when a pixel has more than one
component. Arrays own their memory and outlive the file.

qv3._sdk.latest.QV3Reader is the low-level reader underneath.
"""

__version__ = "0.2.0"  # also the version in pyproject.toml

# The module first: in a second interpreter it refuses to load with its own
# ImportError, before NumPy, which refuses as well, is imported.
from ._sdk import latest as _latest  # noqa: F401  (isort: skip)
from ._imagefile import FileFormatError, ImageFile, imread

__all__ = ["FileFormatError", "ImageFile", "imread", "__version__"]
