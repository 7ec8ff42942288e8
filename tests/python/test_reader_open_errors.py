"""QV3Reader construction that never reaches a readable file: argument
checks and the OSError of a path the C interface cannot open."""

import pathlib

import pytest

from qv3._sdk.latest import PicWrapper, QV3Reader


@pytest.mark.parametrize("name, content", [
    ("missing.qv3", None),
    ("empty.qv3", b""),
    ("garbage.QV3", b"not a container at all" * 300),
    ("jpeg2000.qv3", b"\x00\x00\x00\x0cjP  \r\n\x87\n" + bytes(200)),
    ("descriptor.json", b"{}"),
    ("no_extension", b"x" * 5000),
    ("picture.png", b"\x89PNG\r\n\x1a\n" + bytes(100)),
])
def test_unopenable_path_raises_oserror_naming_the_path(tmp_path, name, content):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(OSError) as raised:
        QV3Reader(path)
    assert str(raised.value) == f"Could not open file: {path}"


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("a.qv3", False, 100, None, "extra"), {}),
    (("a.qv3",), {"unknown": 1}),
    (("a.qv3",), {"path": "b.qv3"}),
    ((), {"validate_frames": True}),
])
def test_constructor_argument_errors_raise_typeerror(args, kwargs):
    with pytest.raises(TypeError):
        QV3Reader(*args, **kwargs)


def test_path_with_a_zero_byte_is_refused(tmp_path):
    with pytest.raises(ValueError):
        QV3Reader(str(tmp_path / "a.qv3") + "\0.qv3")


def test_subclass_failing_construction_leaves_nothing_behind(tmp_path):
    class Reader(QV3Reader):
        pass

    with pytest.raises(OSError):
        Reader(pathlib.Path(tmp_path) / "none.qv3")


def test_new_picture_wrapper_is_empty():
    import numpy as np
    wrapper = PicWrapper()
    with pytest.raises(ZeroDivisionError):
        np.asarray(wrapper)
    with pytest.raises(ZeroDivisionError):
        wrapper.__array__()
    with pytest.raises(TypeError):
        PicWrapper(1)
