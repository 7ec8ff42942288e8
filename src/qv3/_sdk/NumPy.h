#pragma once

// NumPy's C interface for the module's sources. Module.cpp owns the API
// table (import_array runs in its start-up); every other source sees it.

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL qv3_sdk_latest_ARRAY_API
#ifndef QV3_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
