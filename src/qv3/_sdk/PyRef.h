#pragma once

// One owned reference to a Python object, released when the holder goes.

#include <Python.h>

namespace qv3py {

class PyRef
{
public:
    PyRef() = default;
    // Takes over a new reference (or null).
    explicit PyRef(PyObject* owned) : m_obj(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : m_obj(other.m_obj) { other.m_obj = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept
    {
        if (this != &other) {
            Py_XDECREF(m_obj);
            m_obj = other.m_obj;
            other.m_obj = nullptr;
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(m_obj); }

    // A new strong reference to a borrowed one.
    static PyRef borrowed(PyObject* obj)
    {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyObject* get() const { return m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }
    // Gives the reference to the caller.
    PyObject* release()
    {
        PyObject* obj = m_obj;
        m_obj = nullptr;
        return obj;
    }
    void reset(PyObject* owned = nullptr)
    {
        PyObject* old = m_obj;
        m_obj = owned;
        Py_XDECREF(old);
    }

private:
    PyObject* m_obj = nullptr;
};

} // namespace qv3py
