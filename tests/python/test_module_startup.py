"""Start-up of qv3._sdk.latest: one module per process, its result-code
table, the interpreter-version warning and what the shared object exports."""

import pickle
import shutil
import subprocess
import sys
import textwrap

import pytest

import qv3._sdk.latest as latest

BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"
# Versions the module was not built for, whichever interpreter runs the tests.
PREVIOUS = f"{sys.version_info.major}.{sys.version_info.minor - 1}"
NEXT = f"{sys.version_info.major}.{sys.version_info.minor + 1}"

EXPECTED_CODES = [
    (0, "KIV_OK"),
    (-1, "KIV_ERR_UNEXPECTED"),
    (-2, "KIV_ERR_NOTIMPL"),
    (-3, "KIV_ERR_OUTOFMEMORY"),
    (-4, "KIV_ERR_INVALIDARG"),
    (-5, "KIV_ERR_NOINTERFACE"),
    (-6, "KIV_ERR_POINTER"),
    (-7, "KIV_ERR_HANDLE"),
    (-8, "KIV_ERR_ABORT"),
    (-9, "KIV_ERR_FAIL"),
    (-10, "KIV_ERR_ACCESSDENIED"),
    (-11, "KIV_ERR_OS_FAIL"),
    (-12, "KIV_ERR_NOTINITIALIZED"),
    (-13, "KIV_ERR_NOTFOUND"),
    (-14, "KIV_ERR_IMPL_FAILED"),
    (-15, "KIV_ERR_DLG_CANCELED"),
    (-16, "KIV_ERR_DB_PROC_FAILED"),
    (-17, "KIV_ERR_OUTOFRANGE"),
    (-18, "KIV_ERR_PRIVILEGES"),
    (-19, "KIV_ERR_VERSION"),
]


def test_result_code_table_names_every_code_in_order():
    assert type(latest.KIV_ERR_CODE) is dict
    assert list(latest.KIV_ERR_CODE.items()) == EXPECTED_CODES


def test_module_attributes_are_published_in_start_up_order():
    names = [n for n in vars(latest) if not n.startswith("__")]
    assert names == ["PicWrapper", "QV3Reader", "json", "mmap", "Path", "List", "Optional",
                     "Sequence", "Tuple", "np", "structures", "read_new_chunkmap", "KIV_ERR_CODE"]
    import numpy
    import qv3.structures
    assert latest.np is numpy
    assert latest.structures is qv3.structures


def test_importing_again_gives_the_same_module_object():
    import importlib
    assert importlib.import_module("qv3._sdk.latest") is latest
    saved = sys.modules.pop("qv3._sdk.latest")
    try:
        again = importlib.import_module("qv3._sdk.latest")
        assert again is latest
        assert again.QV3Reader is latest.QV3Reader
    finally:
        sys.modules["qv3._sdk.latest"] = saved


def test_a_sub_interpreter_is_refused(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    out = tmp_path / "result.txt"
    code = textwrap.dedent(f"""
        try:
            import qv3._sdk.latest
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        with open({str(out)!r}, "w") as f:
            f.write(result)
    """)
    assert _testcapi.run_in_subinterp(code) == 0
    assert out.read_text() == ("ImportError: Interpreter change detected - this module can only "
                               "be loaded into one interpreter per process.")


def _import_with_version(version, *python_flags):
    code = textwrap.dedent(f"""
        import sys, warnings
        import numpy
        sys.version = {version!r}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import qv3._sdk.latest
        for w in caught:
            if issubclass(w.category, RuntimeWarning) and "compiletime" in str(w.message):
                print(w.message)
    """)
    return subprocess.run([sys.executable, *python_flags, "-c", code], capture_output=True, text=True)


def _mismatch(runtime):
    return (f"compiletime version {BUILT_FOR} of module 'qv3._sdk.latest' does not match "
            f"runtime version {runtime}")


@pytest.mark.parametrize("version, warning", [
    (sys.version, None),
    (BUILT_FOR + ".0 (built elsewhere)", None),
    (PREVIOUS + ".14 (main)", _mismatch(PREVIOUS)),
    ("3.9.1", _mismatch("3.9")),
    (NEXT + ".0rc1", _mismatch(NEXT)),
    ("4.0.0", _mismatch("4.0")),
])
def test_interpreter_version_other_than_the_build_only_warns(version, warning):
    run = _import_with_version(version)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == (warning or "")


def test_version_warning_turned_into_an_error_fails_the_import():
    code = textwrap.dedent(f"""
        import sys, warnings
        import numpy
        sys.version = {NEXT!r} + ".0"
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import qv3._sdk.latest
        except RuntimeWarning as e:
            print("refused:", e)
        print("in sys.modules:", "qv3._sdk.latest" in sys.modules)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["refused: " + _mismatch(NEXT), "in sys.modules: False"]


def test_the_shared_object_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    run = subprocess.run([nm, "-D", "--defined-only", latest.__file__], capture_output=True, text=True,
                         check=True)
    exported = [line.split()[-1] for line in run.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit_latest"]


@pytest.mark.parametrize("make, message", [
    (lambda: latest.PicWrapper(),
     "self.finalizer,self.pic cannot be converted to a Python object for pickling"),
])
def test_wrapper_refuses_pickling(make, message):
    with pytest.raises(TypeError, match=message):
        pickle.dumps(make())
