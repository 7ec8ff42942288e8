#pragma once

// A read-only view of a frame inside the reader's memory map. The array's
// base object holds a buffer export of the map for as long as the array (or
// any view of it) lives, so closing the map while frames are in use raises
// BufferError instead of unmapping pages that arrays still read.

#include <Python.h>

namespace qv3py {

extern PyTypeObject MapExportType;

// The array of `descr` (a new reference that this call consumes) with the
// given shape and byte strides at `offset` in `map`. Returns null without an
// error set when the frame does not lie wholly inside the map; null with an
// error set on failure.
PyObject* mapFrameView(PyObject* map, long long offset, PyObject* descr, int ndim, const Py_ssize_t* shape,
                       const Py_ssize_t* strides);

} // namespace qv3py
