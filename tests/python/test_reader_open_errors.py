"""QV3Reader construction that never reaches a readable file: argument
checks and the OSError of a path the C interface cannot open."""

import errno
import os
import pathlib
import signal

import pytest

from qv3._sdk.latest import PicWrapper, QV3Reader
from qv3_fixtures import write_container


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
    if content is not None:
        # A file that opened and was refused failed no call.
        assert (type(raised.value), raised.value.errno) == (OSError, None)


NOBODY = 65534


def _unreadable(path):
    write_container(path)
    os.chmod(path, 0)


def _open_failure(folder, name, read_using_sdk):
    """How QV3Reader(name) fails in folder, for a user other than root
    (who may read any file): "<class> <errno> <text>"; in a child, which
    the kernel ends should the open block."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            signal.alarm(10)
            os.chdir(folder)
            try:
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                QV3Reader(name, read_using_sdk=read_using_sdk).close()
                outcome = "opened"
            except OSError as error:
                outcome = f"{type(error).__name__} {error.errno} {error}"
            if os.getuid() == 0:
                outcome = "root stays"
            os.write(write, outcome.encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        outcome = pipe.read().decode()
    os.waitpid(pid, 0)
    return outcome


@pytest.mark.parametrize("read_using_sdk", [True, False])
@pytest.mark.parametrize("name, make, error, code", [
    ("missing.qv3", None, FileNotFoundError, errno.ENOENT),
    ("folder.qv3", os.mkdir, IsADirectoryError, errno.EISDIR),
    # Refused unopened: opening a FIFO waits for a writer.
    ("fifo.qv3", os.mkfifo, OSError, errno.EINVAL),
    ("unreadable.qv3", _unreadable, PermissionError, errno.EACCES),
])
def test_a_failed_open_raises_the_oserror_of_its_errno_with_the_text(tmp_path, read_using_sdk, name, make, error,
                                                                        code):
    # The class `except FileNotFoundError` and the like match, the errno
    # that tells a permission problem from a damaged file, the text as ever.
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o755)
    if make:
        make(folder / name)
    outcome = _open_failure(folder, name, read_using_sdk)
    if outcome == "root stays":
        pytest.skip("root cannot become another user here")
    assert outcome == f"{error.__name__} {code} Could not open file: {name}"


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
