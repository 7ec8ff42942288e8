"""ImageFile and imread: a file as an n-d NumPy array with named axes.

A file holds one frame for every point of its experiment loops, in the order
of an odometer whose last (innermost) loop turns fastest. The n-d array has
one axis per loop, outermost first, followed by the frame's axes: Y, X, and C
when a pixel has more than one component. Sequence index s of a frame is
therefore the C-order (row-major) flat index of its loop coordinates.

Frames come from the module's reader in one of two read modes. From a memory
map of the file (uncompressed containers) a frame is a read-only view of the
map, (Y, X, channels, components per channel); through the SDK (compressed
containers, TIFF files) it is a view of a buffer the C interface filled,
(Y, X, components). Either way the pixels are copied once, straight into the
array handed out, so that no array of this module holds the file, its map or
a buffer of the SDK; colour pixels, which both modes give blue first, are
reversed on the way by a view with a negative stride.
"""

from __future__ import annotations

import collections
import math
import numbers
import operator
import os
import threading
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np

from . import _tiffheader
from ._sdk.latest import QV3Reader

if TYPE_CHECKING:
    import dask.array

PathLike = Union[str, "os.PathLike[str]"]

_CONTAINER_SUFFIXES = (".qv3",)
_TIFF_SUFFIXES = (".tif", ".tiff", ".stk")

# Axis names of the experiment loops. Loops of other types are "L"; a name
# already taken gets the loop's position among the loops appended ("T1" for a
# second time loop inside a first).
_LOOP_AXES = {
    "TimeLoop": "T", "NETimeLoop": "T", "ManTimeLoop": "T",
    "XYPosLoop": "P",
    "ZStackLoop": "Z", "ZStackLoopAccurate": "Z",
}
_OTHER_LOOP_AXIS = "L"

_CLOSED = "Attempt to read from closed qv3 file"


class FileFormatError(OSError):
    """FileFormatError(message, filename=None)

    The file is not of a kind this package reads: a JSON descriptor, a file
    whose name names no known format, or pixels of a sample format that no
    NumPy type holds as they are stored.
    """

    def __init__(self, message: str, filename: Optional[str] = None):
        super().__init__(message)
        self.filename = filename

    def __str__(self) -> str:
        return str(self.args[0])


def _path_text(path: Any) -> str:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError("path must be a str or os.PathLike, not %s" % type(path).__name__)
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("path must name the file as a str, not %s" % type(text).__name__)
    return text


def _kind(path: str) -> bool:
    """Whether the file is TIFF (else a container), by its name; raises
    FileFormatError for a name of a kind this package does not read."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix in _CONTAINER_SUFFIXES + _TIFF_SUFFIXES:
        return suffix in _TIFF_SUFFIXES
    if suffix == ".json":
        raise FileFormatError(
            "%s is a JSON descriptor, which only the C++ facade Kiv::IoImageFile opens; this package reads "
            "Qv3 containers (.qv3) and TIFF files (.tif, .tiff, .stk)" % path, path)
    raise FileFormatError(
        "%s is of no kind this package reads: Qv3 containers (.qv3) and TIFF files (.tif, .tiff, .stk)"
        % path, path)


def _tiff_colour(reader: QV3Reader) -> bool:
    """Whether the SDK gives the TIFF file's pixels as colour (RGB, palette,
    or any model read through RGBA): their photometric tag says, read from
    the file the reader opened."""
    kind = _tiffheader.photometric(reader._file_bytes)
    return kind is not None and kind >= 2


@dataclass(frozen=True)
class _Layout:
    """What a file's frames look like: enough to read any of them from the
    path alone, and small enough to travel with every task of a dask graph."""

    path: str
    read_using_sdk: Optional[bool]  # the read mode asked of the module
    dims: Tuple[str, ...]
    shape: Tuple[int, ...]
    dtype: np.dtype
    colour: bool  # one channel of three components, stored blue first
    present: int  # frames the file holds, the first ones of the loops
    loop_count: int  # the leading axes that are loops

    @property
    def frame_shape(self) -> Tuple[int, ...]:
        return self.shape[self.loop_count:]

    @property
    def total(self) -> int:
        return math.prod(self.shape[:self.loop_count])


def _dtype_of(attributes: Any, path: str) -> np.dtype:
    size = (attributes.bitsPerComponentInMemory or 0) // 8
    if (attributes.pixelDataType or "").startswith("f"):
        if size == 4:
            return np.dtype(np.float32)
    elif size in (1, 2, 4):
        return np.dtype("u%d" % size)
    raise FileFormatError("%s holds %s samples of %d bits, which are not read"
                          % (path, attributes.pixelDataType, attributes.bitsPerComponentInMemory), path)


def _loop_axes(types: List[str]) -> List[str]:
    names: List[str] = []
    for position, kind in enumerate(types):
        name = _LOOP_AXES.get(kind, _OTHER_LOOP_AXIS)
        names.append(name if name not in names else "%s%d" % (name, position))
    return names


def _layout(reader: QV3Reader, path: str, read_using_sdk: Optional[bool], tiff: bool) -> _Layout:
    attributes = reader.attributes
    loops = reader._coord_info()
    components = attributes.componentCount or 1
    frame_dims: Tuple[str, ...] = ("Y", "X") if components == 1 else ("Y", "X", "C")
    frame_shape = (attributes.heightPx, attributes.widthPx) + ((components,) if components > 1 else ())
    total = reader._seq_count()
    spanned = math.prod(size for _, _, size in loops)
    if spanned != total:
        raise FileFormatError("%s: its loops span %d frames, its frame addressing %d" % (path, spanned, total),
                              path)
    # The attributes count the frames written; an acquisition stopped early
    # wrote fewer than its loops span, and those are the first ones. Each
    # frame of a container is a chunk of its own on a 4096-byte boundary, so
    # a count beyond what the file's size holds is not believed.
    written = attributes.sequenceCount or total
    if not tiff:
        written = min(written, reader._file_size() // 4096)
    return _Layout(
        path=path,
        read_using_sdk=read_using_sdk,
        dims=tuple(_loop_axes([kind for _, kind, _ in loops])) + frame_dims,
        shape=tuple(size for _, _, size in loops) + frame_shape,
        dtype=_dtype_of(attributes, path),
        # In a container the SDK takes three components of one channel for a
        # colour pixel, stored blue, green, red; three channels of one
        # component each stay three channels.
        colour=_tiff_colour(reader) if tiff else (components == 3 and attributes.channelCount == 1),
        present=min(written, total),
        loop_count=len(loops),
    )


def _read_into(reader: QV3Reader, index: int, layout: _Layout, out: np.ndarray) -> None:
    """Copies frame `index` into `out`, an array of the frame shape."""
    if reader._read_using_sdk or reader._frame_map.get(index) is None:
        # Also a frame that the chunk map of memory-map mode does not list:
        # through the SDK it reads, or fails saying why, rather than coming
        # back as the module's zero frame.
        frame = reader._read_image_with_sdk(index)
    else:
        frame = reader._read_image_from_memmap(index)
    frame_shape = out.shape
    if frame.dtype != layout.dtype or frame.shape[:2] != frame_shape[:2] or frame.size != out.size:
        raise RuntimeError("frame %d of %s came as %s %s, not as the %s %s the file describes"
                           % (index, layout.path, frame.shape, frame.dtype, frame_shape, layout.dtype))
    # (Y, X, channels, components) or (Y, X, components) to (Y, X[, C]):
    # the trailing axes merge without a copy.
    view = frame.reshape(frame_shape)
    if layout.colour:
        view = view[..., ::-1]
    np.copyto(out, view)


def _fill_value(fill: Any, layout: _Layout) -> Optional[np.generic]:
    """`fill` as a value of the file's type, or None when frames are missing
    and no fill was given (which raises)."""
    missing = layout.total - layout.present
    if fill is None:
        if missing:
            raise ValueError(
                "%s holds %d of the %d frames its loops span: %d frames are missing (the acquisition stopped "
                "early); pass fill= to stand a value in for them" % (layout.path, layout.present, layout.total,
                                                                      missing))
        return None
    value = _sample(fill, layout.dtype)
    if value is None:
        raise ValueError("fill=%r is not a value of the file's type %s" % (fill, layout.dtype))
    return value


def _sample(number: Any, dtype: np.dtype) -> Optional[np.generic]:
    """`number` as a value of `dtype`, or None when it is none: a float32
    takes any number it holds rounded, but not one it overflows."""
    if not isinstance(number, (numbers.Real, np.bool_)):
        return None
    value = np.zeros((), dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            value[()] = number
        except (ValueError, OverflowError):
            return None
    wanted = float(number)
    if dtype.kind == "f":
        kept = np.isfinite(value) == math.isfinite(wanted) and np.isnan(value) == math.isnan(wanted)
    else:
        kept = value == wanted
    return value.dtype.type(value) if kept else None


class ImageFile:
    """ImageFile(path)

    One microscopy file, a Qv3 container (.qv3) or a TIFF file (.tif, .tiff,
    .stk), opened for reading; a context manager that closes it.

    The file is an n-d array of `shape` and `dtype` whose axes `dims` names:
    one axis per experiment loop, outermost first (T time, P stage position,
    Z Z stack, L any other loop), then Y, X, and C when a pixel has more than
    one component (colour in RGB order). `sizes` gives each axis's length.

    `len(f)` is the number of frames and `f[i]` frame i; `f.frame(T=2, Z=0)`
    is the frame at those loop coordinates; `f.asarray()` reads the whole
    array and `f.to_dask()` gives it as a dask array, one chunk per frame.
    Every array handed out owns its memory: it outlives the file.

    The metadata documents are plain dicts and lists: `attributes`,
    `metadata`, `experiment`, `text_info` and `frame_metadata(i)`.

    Raises FileNotFoundError, PermissionError and the like when the file does
    not open, FileFormatError (an OSError) for a file of another kind, and
    TypeError for a path that is not a str or os.PathLike.
    """

    def __init__(self, path: PathLike):
        text = _path_text(path)
        tiff = _kind(text)
        # TIFF files are read through the SDK; containers as the module
        # chooses: compressed ones through the SDK, others from a memory map.
        # The module's open failures carry the errno that says why.
        read_using_sdk = True if tiff else None
        self._reader: Optional[QV3Reader] = QV3Reader(text, read_using_sdk=read_using_sdk)
        try:
            self._layout = _layout(self._reader, text, read_using_sdk, tiff)
        except BaseException:
            self._reader.close()
            raise

    # --- the file ---------------------------------------------------------

    @property
    def path(self) -> str:
        """The path the file was opened by."""
        return self._layout.path

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._reader is None

    def close(self) -> None:
        """close() -> None

        Closes the file; closing it again does nothing. Arrays read from it
        stay valid."""
        reader, self._reader = self._reader, None
        if reader is not None:
            reader.close()

    def __enter__(self) -> "ImageFile":
        self._open_reader()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __reduce__(self) -> Tuple[Any, Tuple[str]]:
        self._open_reader()
        return (type(self), (self.path,))

    def __repr__(self) -> str:
        axes = " ".join("%s=%d" % item for item in self.sizes.items())
        state = "closed " if self.closed else ""
        return "<%sqv3.ImageFile %r %s %s>" % (state, self.path, axes, self.dtype)

    def _open_reader(self) -> QV3Reader:
        if self._reader is None:
            raise ValueError(_CLOSED)
        return self._reader

    # --- axes ---------------------------------------------------------------

    @property
    def dims(self) -> Tuple[str, ...]:
        """The axis names: one per experiment loop, outermost first (T, P, Z,
        L), then Y, X, and C when a pixel has more than one component."""
        return self._layout.dims

    @property
    def sizes(self) -> Dict[str, int]:
        """Each axis name with its length, in the order of dims."""
        return dict(zip(self._layout.dims, self._layout.shape))

    @property
    def shape(self) -> Tuple[int, ...]:
        """The shape of the n-d array, one length per name of dims."""
        return self._layout.shape

    @property
    def dtype(self) -> np.dtype:
        """The sample type: uint8, uint16, uint32 or float32."""
        return self._layout.dtype

    # --- frames -------------------------------------------------------------

    def __len__(self) -> int:
        """len(f) -> int: the number of frames the file holds."""
        return self._layout.present

    def __getitem__(self, index: int) -> np.ndarray:
        """f[index] -> numpy.ndarray

        Frame `index` (negative counts from the end), (Y, X) or (Y, X, C),
        in an array of its own. IndexError outside range(len(f))."""
        reader = self._open_reader()
        position = self._frame_index(index)
        out = np.empty(self._layout.frame_shape, self._layout.dtype)
        _read_into(reader, position, self._layout, out)
        return out

    def frame(self, **coordinates: int) -> np.ndarray:
        """frame(**coordinates) -> numpy.ndarray

        The frame at the given loop coordinates, one keyword per loop axis of
        dims: f.frame(T=3, Z=5). A file without loops takes none."""
        reader = self._open_reader()
        layout = self._layout
        loops = layout.dims[:layout.loop_count]
        unknown = sorted(set(coordinates) - set(loops))
        missing = [name for name in loops if name not in coordinates]
        if unknown or missing:
            raise TypeError("frame() takes one coordinate for each loop of the file (%s); %s"
                            % (", ".join(loops) or "none",
                               "unknown: " + ", ".join(unknown) if unknown else "missing: " + ", ".join(missing)))
        values = []
        for name, size in zip(loops, layout.shape):
            value = operator.index(coordinates[name])
            if not 0 <= value < size:
                raise IndexError("%s=%d is outside the loop's %d steps" % (name, value, size))
            values.append(value)
        position = reader._seq_index_from_coords(values) if values else 0
        if position >= layout.present:
            raise IndexError("the frame at %s is missing: the file holds %d of the %d frames its loops span"
                             % (", ".join("%s=%d" % c for c in zip(loops, values)), layout.present, layout.total))
        return self[position]

    def _frame_index(self, index: int) -> int:
        position = operator.index(index)
        count = self._layout.present
        if position < 0:
            position += count
        if not 0 <= position < count:
            raise IndexError("frame index %d is out of range for %d frames" % (index, count))
        return position

    # --- the whole file -----------------------------------------------------

    def asarray(self, fill: Any = None) -> np.ndarray:
        """asarray(fill=None) -> numpy.ndarray

        The whole file as one array of `shape` and `dtype`. A file with fewer
        frames than its loops span (an acquisition stopped early) raises
        ValueError saying how many are missing, unless `fill` gives the value
        for the missing frames."""
        reader = self._open_reader()
        layout = self._layout
        fill_value = _fill_value(fill, layout)
        out = np.empty(layout.shape, layout.dtype)
        frames = out.reshape((layout.total,) + layout.frame_shape)
        for index in range(layout.present):
            _read_into(reader, index, layout, frames[index])
        if fill_value is not None:
            frames[layout.present:] = fill_value
        return out

    def to_dask(self, fill: Any = None) -> "dask.array.Array":
        """to_dask(fill=None) -> dask.array.Array

        The whole file as a dask array of `shape` and `dtype`, one chunk per
        frame. Its tasks open the file by its path, so the graph pickles and
        computes with any scheduler: threads, processes or dask.distributed.
        Missing frames and `fill` as for asarray(). Needs dask:
        pip install 'qv3[dask]'."""
        self._open_reader()
        layout = self._layout
        fill_value = _fill_value(fill, layout)
        try:
            import dask.array as da
            from dask.base import tokenize
        except ImportError as error:
            raise ImportError("ImageFile.to_dask needs dask: pip install 'qv3[dask]' (or dask[array])") from error
        # The name changes when the file does, so that dask never takes the
        # chunks of one version of a file for those of another.
        name = "qv3-imagefile-" + tokenize(layout, _version(layout.path),
                                           None if fill_value is None else fill_value.item())
        loops = layout.shape[:layout.loop_count]
        tail = (0,) * len(layout.frame_shape)
        graph: Dict[Tuple[Any, ...], Any] = {}
        for index, coordinates in enumerate(np.ndindex(*loops)):
            graph[(name,) + coordinates + tail] = ((_frame_block, layout, index) if index < layout.present
                                                   else (_fill_block, layout, fill_value))
        chunks = tuple((1,) * n for n in loops) + tuple((n,) for n in layout.frame_shape)
        return da.Array(graph, name, chunks, meta=np.empty((0,) * len(layout.shape), layout.dtype))

    # --- documents ----------------------------------------------------------

    @property
    def attributes(self) -> Dict[str, Any]:
        """The attributes document: size, pixel format, compression."""
        return self._open_reader()._attributes()

    @property
    def metadata(self) -> Dict[str, Any]:
        """The metadata document: channels, microscope, volume."""
        return self._open_reader()._metadata() or {}

    @property
    def experiment(self) -> List[Dict[str, Any]]:
        """The experiment loops, outermost first."""
        return self._open_reader()._experiment() or []

    @property
    def text_info(self) -> Dict[str, Any]:
        """The text information: description, author, dates and the like."""
        return self._open_reader().text_info() or {}

    def frame_metadata(self, index: int) -> Dict[str, Any]:
        """frame_metadata(index) -> dict

        The metadata of frame `index` (negative counts from the end): its
        time and stage position per channel."""
        reader = self._open_reader()
        return reader._frame_metadata(self._frame_index(index)) or {}


def imread(path: PathLike, fill: Any = None) -> np.ndarray:
    """imread(path, fill=None) -> numpy.ndarray

    The whole file as one n-d array: ImageFile(path).asarray(fill), the file
    closed again. See ImageFile for its axes."""
    with ImageFile(path) as f:
        return f.asarray(fill)


# --- the tasks of to_dask ------------------------------------------------------

# Each thread keeps the readers of the last few files its tasks read, so that
# the tasks of one array do not open the file once per frame, and each thread
# reads through its own reader. A reader is kept for the file as it was: a
# file changed or replaced since (another inode, size or time) is opened
# anew, and a child process made by fork opens its own.
_KEPT_READERS = 4
_thread = threading.local()


def _version(path: str) -> Tuple[int, ...]:
    """What changes when the file at `path` is written or replaced."""
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


def _task_reader(layout: _Layout) -> QV3Reader:
    key = (layout.path, layout.read_using_sdk, os.getpid()) + _version(layout.path)
    kept = getattr(_thread, "readers", None)
    if kept is None:
        kept = _thread.readers = collections.OrderedDict()
    reader = kept.pop(key, None)
    if reader is None:
        reader = QV3Reader(layout.path, read_using_sdk=layout.read_using_sdk)
        while len(kept) >= _KEPT_READERS:
            kept.popitem(last=False)[1].close()
    kept[key] = reader
    return reader


def _frame_block(layout: _Layout, index: int) -> np.ndarray:
    block = np.empty((1,) * layout.loop_count + layout.frame_shape, layout.dtype)
    _read_into(_task_reader(layout), index, layout, block.reshape(layout.frame_shape))
    return block


def _fill_block(layout: _Layout, value: np.generic) -> np.ndarray:
    return np.full((1,) * layout.loop_count + layout.frame_shape, value, layout.dtype)
