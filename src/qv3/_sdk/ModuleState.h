#pragma once

// What the module keeps for the life of the process, and the small helpers
// that every class of the module shares: C++ exception translation, the
// integer conversions of frame indexes and coordinates, the type checks of
// decoded documents, relative imports from the parent package and the JSON
// decoding of the C interface's texts.

#include <Python.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "PyRef.h"
#include "capi/KivFile.h"

namespace qv3py {

struct ModuleState
{
    // The one module object, strong, set by a start-up that succeeded.
    PyObject* module = nullptr;
    // The result-code table KIV_ERR_CODE.
    PyObject* errCodes = nullptr;
    // Built-ins looked up once at start-up.
    PyObject* builtinOpen = nullptr;
    PyObject* builtinMax = nullptr;
};

ModuleState& moduleState();

// Turns the C++ exception in flight into a Python exception.
void setErrorFromCxx();

// Runs f; a C++ exception leaving it becomes a Python exception and the
// error value of f's result type (null, or -1).
template <typename F>
auto guarded(F&& f) noexcept -> decltype(f())
{
    try {
        return f();
    } catch (...) {
        setErrorFromCxx();
        if constexpr (std::is_pointer<decltype(f())>::value)
            return nullptr;
        else
            return -1;
    }
}

// The pending exception as one object, normalised and with its traceback
// (null when none is pending); the error indicator is cleared.
PyObject* takeError();
// Raises exc (a reference taken from takeError) again; null does nothing.
void restoreError(PyObject* exc);
// takeError, raise a new exception of `type` with `message`, and chain the
// taken one to it as its cause (when `asCause`) and its context.
void replaceError(PyObject* type, const char* message, bool asCause);

// Keeps the pending exception aside for the life of the guard, for clean-up
// that calls into Python or C code between an error and its report.
class PendingError
{
public:
    PendingError() : m_exc(takeError()) {}
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { restoreError(m_exc); }

private:
    PyObject* m_exc;
};

// Lets other threads run Python code for the life of the guard: the
// interpreter lock is released when it starts and taken back when it ends,
// also when a C++ exception leaves the scope. What runs under it touches no
// Python object.
class InterpreterReleased
{
public:
    InterpreterReleased() : m_state(PyEval_SaveThread()) {}
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;
    ~InterpreterReleased() { PyEval_RestoreThread(m_state); }

private:
    PyThreadState* m_state;
};

// A module attribute as a new reference ("json", "np", "structures", ...).
PyObject* moduleAttr(const char* name);

// TypeError "Expected <expected>, got <type name of got>".
void raiseExpected(const char* expected, PyObject* got);
// Each returns false with TypeError set when obj is neither None nor of the
// exact type.
bool expectDictOrNone(PyObject* obj);
bool expectListOrNone(PyObject* obj);
bool expectStrOrNone(PyObject* obj);
bool expectBytesOrNone(PyObject* obj);

// The integer conversions of indexes and coordinates: an int as it is, any
// other object through __int__ (a float is truncated toward zero).
bool toKivUint(PyObject* obj, KIVUINT& out);
bool toInt32(PyObject* obj, int32_t& out);

// `from ..<module> import <name>` as seen from the package qv3._sdk: the
// sibling modules of the package qv3. A null module imports the name from
// the package itself (`from .. import structures`).
PyObject* importFromParent(const char* module, const char* name);

// Decodes a JSON text of the C interface with the module's json.loads and
// releases the text in every case. No text gives makeDefault().
enum class Default { Dict, List };
PyObject* loads(char* text, Default makeDefault);

// Calls obj.name(*args) and returns the new reference.
PyObject* callMethod(PyObject* obj, const char* name);
PyObject* callMethod(PyObject* obj, const char* name, PyObject* arg);

} // namespace qv3py
