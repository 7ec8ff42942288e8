/*
 * Shared helpers for the extension: the process-wide ModuleState, translation of C++ exceptions
 * into Python errors, and fetching and restoring the pending exception across Python versions. It
 * also holds argument type checks, integer range conversions, relative imports through the
 * module's globals and JSON decoding of strings returned by the SDK. moduleAttr, importFromParent
 * and loads reach the module through moduleState().module. Start-up sets it first and clears it on
 * failure; while it is unset, these helpers raise ImportError.
 */
#include "ModuleState.h"

#include <cstring>

namespace qv3py {

ModuleState& moduleState()
{
    // A function-local static, so there is one instance for the process, built on first use.
    static ModuleState state;
    return state;
}

void setErrorFromCxx()
{
    try {
        // Must be called from inside a catch handler, since it rethrows the exception being
        // handled. bad_alloc is caught first because it also derives from std::exception.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

PyObject* takeError()
{
#if PY_VERSION_HEX >= 0x030C0000
    // A new reference to the pending exception, which is cleared, or null when none is pending.
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type)
        return nullptr;
    // Normalizing turns a bare type or argument into an exception instance. The traceback is
    // stored on that instance so restoreError can recover it later.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void restoreError(PyObject* exc)
{
    if (!exc)
        return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // Takes over `exc`. PyErr_Restore steals all three references, hence the new reference to the
    // type; the traceback comes from the instance.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

void replaceError(PyObject* type, const char* message, bool asCause)
{
    // The original error must be taken out before the new one is set. The new one is then taken
    // too, to get its instance and chain the original onto it.
    PyObject* cause = takeError();
    PyErr_SetString(type, message);
    if (!cause)
        return;
    PyObject* replacement = takeError();
    if (asCause)
        PyException_SetCause(replacement, Py_NewRef(cause));
    // Both setters steal a reference, so the cause gets an extra one when it is stored twice.
    PyException_SetContext(replacement, cause);
    restoreError(replacement);
}

PyObject* moduleAttr(const char* name)
{
    PyObject* module = moduleState().module;
    if (!module) {
        PyErr_SetString(PyExc_ImportError, "init qv3._sdk.latest");
        return nullptr;
    }
    return PyObject_GetAttrString(module, name);
}

void raiseExpected(const char* expected, PyObject* got)
{
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

bool expectDictOrNone(PyObject* obj)
{
    // Exact type checks only: subclasses of dict, list, str or bytes are rejected.
    if (obj == Py_None || PyDict_CheckExact(obj))
        return true;
    raiseExpected("dict", obj);
    return false;
}

bool expectListOrNone(PyObject* obj)
{
    if (obj == Py_None || PyList_CheckExact(obj))
        return true;
    raiseExpected("list", obj);
    return false;
}

bool expectStrOrNone(PyObject* obj)
{
    if (obj == Py_None || PyUnicode_CheckExact(obj))
        return true;
    raiseExpected("unicode", obj);
    return false;
}

bool expectBytesOrNone(PyObject* obj)
{
    if (obj == Py_None || PyBytes_CheckExact(obj))
        return true;
    raiseExpected("bytes", obj);
    return false;
}

namespace {

// The int behind obj: obj itself, or what its __int__ gives.
PyObject* integerOf(PyObject* obj)
{
    // PyLong_Check accepts int subclasses, bool included.
    if (PyLong_Check(obj))
        return Py_NewRef(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* value = nb->nb_int(obj);
    // The result of __int__ must be an exact int; a subclass is rejected.
    if (value && !PyLong_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(value)->tp_name);
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

// The value of an int as long long; overflow -1 below, +1 above the range.
bool longValue(PyObject* obj, long long& value, int& overflow)
{
    PyRef integer(integerOf(obj));
    if (!integer)
        return false;
    // Overflow is reported through `overflow`, not as an error. For example, 2**70 yields value -1
    // and overflow +1, and this still returns true.
    value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    return !(value == -1 && PyErr_Occurred());
}

} // namespace

bool toKivUint(PyObject* obj, KIVUINT& out)
{
    long long value = 0;
    int overflow = 0;
    if (!longValue(obj, value, overflow))
        return false;
    // The accepted range is 0 to 0xFFFFFFFF: -1 gives the negative message and 2**32 gives the
    // too-large one.
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to KIVUINT");
        return false;
    }
    if (overflow > 0 || value > 0xFFFFFFFFLL) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to KIVUINT");
        return false;
    }
    out = static_cast<KIVUINT>(value);
    return true;
}

bool toInt32(PyObject* obj, int32_t& out)
{
    long long value = 0;
    int overflow = 0;
    if (!longValue(obj, value, overflow))
        return false;
    // The same message covers both ends, so -2**31 - 1 and 2**31 both fail here.
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

PyObject* importFromParent(const char* module, const char* name)
{
    PyObject* self = moduleState().module;
    if (!self) {
        PyErr_SetString(PyExc_ImportError, "init qv3._sdk.latest");
        return nullptr;
    }
    PyObject* globals = PyModule_GetDict(self); // borrowed, lives with the module
    PyRef nameObj(PyUnicode_FromString(name));
    if (!nameObj)
        return nullptr;
    PyRef fromList(PyTuple_Pack(1, nameObj.get()));
    if (!fromList)
        return nullptr;
    // Level 2 with these globals resolves one package above the module's own package. A null
    // `module` imports that package itself, and a name imports its submodule.
    PyRef imported(PyImport_ImportModuleLevel(module ? module : "", globals, nullptr, fromList.get(), 2));
    if (!imported)
        return nullptr;
    PyObject* value = PyObject_GetAttr(imported.get(), nameObj.get());
    // A missing name becomes ImportError; other lookup errors pass through unchanged.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", nameObj.get());
    }
    return value;
}

PyObject* loads(char* text, Default makeDefault)
{
    // A null text yields an empty list or dict, according to makeDefault, and there is nothing to
    // free.
    if (!text)
        return makeDefault == Default::List ? PyList_New(0) : PyDict_New();
    PyObject* result = nullptr;
    {
        PyRef json(moduleAttr("json"));
        PyRef jsonLoads(json ? PyObject_GetAttrString(json.get(), "loads") : nullptr);
        PyRef decoded(jsonLoads ? PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict")
                                : nullptr);
        if (decoded)
            result = PyObject_CallOneArg(jsonLoads.get(), decoded.get());
    }
    // `text` is freed on every non-null path, decode and JSON failures included, so the caller
    // must not free it.
    Kiv_FileFreeString(text);
    return result;
}

PyObject* callMethod(PyObject* obj, const char* name)
{
    PyRef nameObj(PyUnicode_FromString(name));
    // A null from building the name passes on its pending error.
    return nameObj ? PyObject_CallMethodNoArgs(obj, nameObj.get()) : nullptr;
}

PyObject* callMethod(PyObject* obj, const char* name, PyObject* arg)
{
    PyRef nameObj(PyUnicode_FromString(name));
    return nameObj ? PyObject_CallMethodOneArg(obj, nameObj.get(), arg) : nullptr;
}

} // namespace qv3py
