// The module qv3._sdk.latest: multi-phase start-up, the result-code table
// KIV_ERR_CODE and the module's one exported symbol, PyInit_latest.
//
// The module lives once per process: the first interpreter that creates it
// owns it, a second interpreter is refused, and importing it again (also
// after removing it from sys.modules) gives the same module object.

#define QV3_NUMPY_IMPORT
#include "NumPy.h"

#include <cstring>
#include <string>

#include "MapExport.h"
#include "ModuleState.h"
#include "PicWrapper.h"
#include "QV3Reader.h"

namespace qv3py {
namespace {

// -1 until the first moduleCreate records the creating interpreter's ID; a creation from any other
// interpreter ID is then refused.
int64_t creatingInterpreter = -1;

PyObject* moduleCreate(PyObject* spec, PyModuleDef*)
{
    return guarded([&]() -> PyObject* {
        // -1 together with a pending error means the ID lookup itself failed.
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1 && PyErr_Occurred())
            return nullptr;
        if (creatingInterpreter == -1) {
            creatingInterpreter = id;
        } else if (creatingInterpreter != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per "
                            "process.");
            return nullptr;
        }
        // A repeated import gets the stored module back, even after it was removed from
        // sys.modules. runStartUp then sees the same object and returns 0 without running again.
        if (moduleState().module)
            return Py_NewRef(moduleState().module);

        PyRef name(PyObject_GetAttrString(spec, "name"));
        if (!name)
            return nullptr;
        PyRef module(PyModule_NewObject(name.get()));
        if (!module)
            return nullptr;
        PyObject* dict = PyModule_GetDict(module.get());
        struct Copy
        {
            const char* from;
            const char* to;
            bool skipNone;
        };
        // Maps spec attributes to module attributes. skipNone keeps a non-package spec, whose
        // submodule_search_locations is None, from producing __path__ = None.
        const Copy copies[] = {{"loader", "__loader__", false},
                               {"origin", "__file__", false},
                               {"parent", "__package__", false},
                               {"submodule_search_locations", "__path__", true}};
        for (const Copy& copy : copies) {
            PyRef value(PyObject_GetAttrString(spec, copy.from));
            if (!value) {
                // A missing spec attribute is simply skipped; any other lookup error aborts
                // creation.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                    return nullptr;
                PyErr_Clear();
                continue;
            }
            if (copy.skipNone && value.get() == Py_None)
                continue;
            if (PyDict_SetItemString(dict, copy.to, value.get()) < 0)
                return nullptr;
        }
        return module.release();
    });
}

// The interpreter's version must be the one the module was built for; a
// different one is only warned about.
bool checkVersion()
{
    char built[16];
    // Example: a build for 3.12 gives built "3.12".
    PyOS_snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyObject* versionObj = PySys_GetObject("version"); // borrowed
    const char* version = versionObj && PyUnicode_Check(versionObj) ? PyUnicode_AsUTF8(versionObj) : Py_GetVersion();
    if (!version)
        return false;
    // A prefix match against sys.version such as "3.12.1 (...)" accepts every patch level of the
    // built minor version.
    if (std::strncmp(version, built, std::strlen(built)) == 0)
        return true;
    // The runtime's "major.minor": up to its second dot, at most 4 characters.
    char runtime[5] = {};
    int dots = 0;
    // Example: "3.11.4" copies "3.11" and stops at the 4-character limit, while "3.9.7" stops at
    // the second dot with "3.9". The zeroed array supplies the terminator.
    for (size_t i = 0; i < 4 && version[i]; ++i) {
        if (version[i] == '.' && ++dots == 2)
            break;
        runtime[i] = version[i];
    }
    // Returns false only when warning filters turn the RuntimeWarning into an error.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %s", built,
                            "qv3._sdk.latest", runtime) == 0;
}

bool lookUpBuiltins()
{
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins)
        return false;
    // Every name must exist in builtins, but only open and max are kept in the module state; the
    // rest are only checked for presence.
    const char* names[] = {"open",     "max",        "OSError",      "ValueError", "MemoryError", "range",
                           "IndexError", "KeyError", "RuntimeError", "TypeError",  "ImportError"};
    for (const char* name : names) {
        PyRef value(PyObject_GetAttrString(builtins.get(), name));
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            return false;
        }
        if (std::strcmp(name, "open") == 0)
            Py_XSETREF(moduleState().builtinOpen, value.release());
        else if (std::strcmp(name, "max") == 0)
            Py_XSETREF(moduleState().builtinMax, value.release());
    }
    return true;
}

// The host types the module relies on must be types, and those whose layout
// the module uses must be at least as large as at build time.
bool checkTypes()
{
    struct Check
    {
        const char* module;
        const char* name;
        Py_ssize_t size; // 0: only the type-object test
    };
    // A size of 0 means only a type-object test. For the three builtins, the C struct size the
    // module was compiled against is compared with the runtime type.
    const Check checks[] = {
        {"builtins", "type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject))},
        {"builtins", "bool", static_cast<Py_ssize_t>(sizeof(PyLongObject))},
        {"builtins", "complex", static_cast<Py_ssize_t>(sizeof(PyComplexObject))},
        {"numpy", "dtype", 0},
        {"numpy", "flatiter", 0},
        {"numpy", "broadcast", 0},
        {"numpy", "ndarray", 0},
        {"numpy", "generic", 0},
        {"numpy", "number", 0},
        {"numpy", "integer", 0},
        {"numpy", "signedinteger", 0},
        {"numpy", "unsignedinteger", 0},
        {"numpy", "inexact", 0},
        {"numpy", "floating", 0},
        {"numpy", "complexfloating", 0},
        {"numpy", "flexible", 0},
        {"numpy", "character", 0},
        {"numpy", "ufunc", 0},
    };
    for (const Check& check : checks) {
        PyRef module(PyImport_ImportModule(check.module));
        PyRef type(module ? PyObject_GetAttrString(module.get(), check.name) : nullptr);
        if (!type)
            return false;
        if (!PyType_Check(type.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", check.module, check.name);
            return false;
        }
        if (check.size == 0)
            continue;
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type.get());
        // A variable-size type may hold fewer items than its C struct
        // declares: the struct only has to fit the fixed part plus one item,
        // rounded up to the item alignment.
        Py_ssize_t item = t->tp_itemsize;
        // Example: an item smaller than a pointer, say 4 bytes on a 64-bit build, counts as 8
        // before it is added to tp_basicsize.
        if (item && item < static_cast<Py_ssize_t>(sizeof(void*)))
            item = static_cast<Py_ssize_t>(sizeof(void*));
        // A runtime type smaller than the compiled struct is a hard error; a larger one only warns
        // below.
        if (t->tp_basicsize + item < check.size) {
            PyErr_Format(PyExc_ValueError,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                         "header, got %zd from PyObject",
                         check.module, check.name, check.size, t->tp_basicsize);
            return false;
        }
        if (t->tp_basicsize > check.size &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                             "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                             "header, got %zd from PyObject",
                             check.module, check.name, check.size, t->tp_basicsize) < 0)
            return false;
    }
    return true;
}

// Consumes `owned` in every case. A null from the producing call returns false with that call's
// error still pending; otherwise the module takes its own reference and this one is dropped.
bool addAttr(PyObject* module, const char* name, PyObject* owned)
{
    if (!owned)
        return false;
    const int result = PyModule_AddObjectRef(module, name, owned);
    Py_DECREF(owned);
    return result == 0;
}

// `names` ends with a null entry. A missing name becomes ImportError, as `from module import name`
// would raise, while other lookup errors pass through unchanged.
bool importFromModule(PyObject* module, const char* from, const char* const* names)
{
    PyRef source(PyImport_ImportModule(from));
    if (!source)
        return false;
    for (const char* const* name = names; *name; ++name) {
        PyObject* value = PyObject_GetAttrString(source.get(), *name);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %s", *name);
            }
            return false;
        }
        if (!addAttr(module, *name, value))
            return false;
    }
    return true;
}

bool runImports(PyObject* module)
{
    static const char* const pathNames[] = {"Path", nullptr};
    static const char* const typingNames[] = {"List", "Optional", "Sequence", "Tuple", nullptr};
    if (!addAttr(module, "json", PyImport_ImportModule("json")) ||
        !addAttr(module, "mmap", PyImport_ImportModule("mmap")) || !importFromModule(module, "pathlib", pathNames) ||
        !importFromModule(module, "typing", typingNames) || !addAttr(module, "np", PyImport_ImportModule("numpy")))
        return false;
    // importFromParent resolves through moduleState().module, which runStartUp has already set
    // before calling this.
    return addAttr(module, "structures", importFromParent(nullptr, "structures")) &&
           addAttr(module, "read_new_chunkmap", importFromParent("_chunkmap", "read_new_chunkmap"));
}

// NumPy's C interface; any failure becomes ImportError with the cause chained.
bool importNumPy()
{
    if (_import_array() >= 0)
        return true;
    // Only Exception subclasses are rewrapped; KeyboardInterrupt and other BaseException errors
    // pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    replaceError(PyExc_ImportError, "numpy.core.multiarray failed to import", true);
    return false;
}

PyObject* buildErrorCodes()
{
    static const char* const names[] = {
        "KIV_OK",          "KIV_ERR_UNEXPECTED",     "KIV_ERR_NOTIMPL",    "KIV_ERR_OUTOFMEMORY",
        "KIV_ERR_INVALIDARG", "KIV_ERR_NOINTERFACE", "KIV_ERR_POINTER",    "KIV_ERR_HANDLE",
        "KIV_ERR_ABORT",   "KIV_ERR_FAIL",           "KIV_ERR_ACCESSDENIED", "KIV_ERR_OS_FAIL",
        "KIV_ERR_NOTINITIALIZED", "KIV_ERR_NOTFOUND", "KIV_ERR_IMPL_FAILED", "KIV_ERR_DLG_CANCELED",
        "KIV_ERR_DB_PROC_FAILED", "KIV_ERR_OUTOFRANGE", "KIV_ERR_PRIVILEGES", "KIV_ERR_VERSION"};
    PyRef table(PyDict_New());
    if (!table)
        return nullptr;
    // The codes count down from 0: KIV_OK is 0, KIV_ERR_UNEXPECTED is -1, and so on down to
    // KIV_ERR_VERSION at -19 for the 20 names.
    long code = 0;
    for (const char* name : names) {
        PyRef key(PyLong_FromLong(code--));
        PyRef value(PyUnicode_FromString(name));
        // On any failure, PyRef drops the partial table and the pending error is returned to the
        // caller.
        if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0)
            return nullptr;
    }
    return table.release();
}

int runStartUp(PyObject* module)
{
    ModuleState& state = moduleState();
    // Exec on the same module object is a no-op, which is what a repeated import hits; exec on any
    // other module object is refused.
    if (state.module) {
        if (state.module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'latest' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Relative imports of the sibling modules and the JSON decoding reach the
    // module through the state while the start-up runs.
    state.module = Py_NewRef(module);
    // Clearing state.module on failure lets a later import try the start-up again. A generic
    // ImportError is raised only when no step set an error.
    auto fail = [&state]() {
        Py_CLEAR(state.module);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "init qv3._sdk.latest");
        return -1;
    };

    if (!checkVersion())
        return fail();
    PyObject* modules = PyImport_GetModuleDict(); // borrowed
    // Registers the module under its full name before the imports below run; an existing entry is
    // left untouched.
    PyObject* existing = PyDict_GetItemString(modules, "qv3._sdk.latest");
    if (!existing && PyDict_SetItemString(modules, "qv3._sdk.latest", module) < 0)
        return fail();
    if (!lookUpBuiltins())
        return fail();
    // Each type is readied before it is exposed. MapExportType is readied but never added to the
    // module, since only arrays hold its instances.
    if (PyType_Ready(&PicWrapperType) < 0 ||
        PyModule_AddObjectRef(module, "PicWrapper", reinterpret_cast<PyObject*>(&PicWrapperType)) < 0)
        return fail();
    if (PyType_Ready(&QV3ReaderType) < 0 ||
        PyModule_AddObjectRef(module, "QV3Reader", reinterpret_cast<PyObject*>(&QV3ReaderType)) < 0)
        return fail();
    if (PyType_Ready(&MapExportType) < 0)
        return fail();
    // checkTypes imports numpy as a module first, so _import_array in importNumPy runs against an
    // already loaded numpy.
    if (!checkTypes() || !runImports(module) || !importNumPy())
        return fail();
    PyObject* codes = buildErrorCodes();
    if (!codes)
        return fail();
    // state.errCodes keeps its own reference to the table, and the module attribute adds another.
    Py_XSETREF(state.errCodes, codes);
    if (PyModule_AddObjectRef(module, "KIV_ERR_CODE", codes) < 0)
        return fail();
    return 0;
}

int moduleExec(PyObject* module)
{
    return guarded([&] { return runStartUp(module); });
}

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(moduleCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// m_size 0: there is no per-module state, and everything shared lives in the single process-wide
// ModuleState.
PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "latest",    // m_name
    nullptr,     // m_doc
    0,           // m_size
    nullptr,     // m_methods
    moduleSlots, // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

} // namespace
} // namespace qv3py

PyMODINIT_FUNC PyInit_latest(void)
{
    // Returns the definition rather than a module, which selects multi-phase initialisation:
    // moduleCreate runs, then moduleExec.
    return PyModuleDef_Init(&qv3py::moduleDef);
}
