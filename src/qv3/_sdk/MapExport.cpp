/*
 * Builds NumPy arrays that view frames in place inside a buffer-exporting map object, without
 * copying. mapFrameView takes a simple buffer export of the map into a small holder object. It
 * uses frameExtent to check that every byte the shape and strides can reach lies inside the
 * exported length. It then makes the holder the array's base, so the export is released only when
 * the last array referencing it is gone. The held flag keeps exportDealloc from releasing an
 * export that was never obtained.
 */
#include "MapExport.h"

#include "ModuleState.h"
#include "NumPy.h"
#include "io/Checked.h"

namespace qv3py {
namespace {

struct MapExportObject
{
    PyObject_HEAD
    Py_buffer view;
    // True only from a successful PyObject_GetBuffer until the export is released in
    // exportDealloc.
    bool held;
};

void exportDealloc(PyObject* obj)
{
    MapExportObject* self = reinterpret_cast<MapExportObject*>(obj);
    // The holder can be freed before the export succeeds, when holderRef drops it on an early
    // return, so the release is guarded.
    if (self->held) {
        PyBuffer_Release(&self->view);
        self->held = false;
    }
    Py_TYPE(obj)->tp_free(obj);
}

// The bytes from the lowest to one past the highest byte of the elements:
// [offset + lowest, offset + highest). False when a sum overflows.
bool frameExtent(long long offset, Py_ssize_t itemSize, int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides,
                 long long& lowest, long long& highest, bool& empty)
{
    using Kiv::Checked::add;
    using Kiv::Checked::mul;
    // Example: offset 100, itemSize 2, shape {3, 4}, strides {8, 2}. Dimension 0 reaches 16, so
    // highest becomes 116. Dimension 1 reaches 6, so highest becomes 122. Adding the item size
    // gives 124, so the bytes are [100, 124).
    lowest = offset;
    highest = offset;
    empty = false;
    for (int i = 0; i < ndim; ++i) {
        // A zero dimension means the frame has no elements; the extent is still computed, but the
        // caller skips the bounds test.
        if (shape[i] == 0)
            empty = true;
        long long reach = 0;
        // A dimension of size 0 is skipped here and leaves reach at 0, so shape[i] - 1 never goes
        // negative.
        if (shape[i] > 0 && !mul(static_cast<long long>(shape[i] - 1), static_cast<long long>(strides[i]), reach))
            return false;
        // A negative stride lowers lowest and any other stride raises highest. For example, shape
        // 3 with stride -8 gives reach -16, so offset 100 gives lowest 84.
        if (!add(reach < 0 ? lowest : highest, reach, reach < 0 ? lowest : highest))
            return false;
    }
    return add(highest, static_cast<long long>(itemSize), highest);
}

} // namespace

PyTypeObject MapExportType = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "qv3._sdk.latest._MapExport";
    type.tp_basicsize = sizeof(MapExportObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "Holds a buffer export of a reader's memory map while frames view it.";
    type.tp_dealloc = exportDealloc;
    return type;
}();

PyObject* mapFrameView(PyObject* map, long long offset, PyObject* descrObj, int ndim, const Py_ssize_t* shape,
                       const Py_ssize_t* strides)
{
    PyArray_Descr* descr = reinterpret_cast<PyArray_Descr*>(descrObj);
    for (int i = 0; i < ndim; ++i) {
        // The descr reference is consumed on every return path. Each early return before the array
        // is made drops it here, because the caller has handed it over.
        if (shape[i] < 0) {
            Py_DECREF(descrObj);
            PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
            return nullptr;
        }
    }
    MapExportObject* holder = PyObject_New(MapExportObject, &MapExportType);
    if (!holder) {
        Py_DECREF(descrObj);
        return nullptr;
    }
    holder->held = false;
    // holderRef owns the holder until it becomes the array's base, so every early return frees it
    // and releases the export.
    PyRef holderRef(reinterpret_cast<PyObject*>(holder));
    if (PyObject_GetBuffer(map, &holder->view, PyBUF_SIMPLE) < 0) {
        Py_DECREF(descrObj);
        return nullptr;
    }
    holder->held = true;

    // The frame must lie wholly inside the map; a map position near the end
    // of a damaged or truncated file is answered with the missing frame.
    long long lowest = 0, highest = 0;
    bool empty = false;
    const bool fits = frameExtent(offset, PyDataType_ELSIZE(descr), ndim, shape, strides, lowest, highest, empty);
    const long long length = static_cast<long long>(holder->view.len);
    // For an empty frame, only the offset has to be in range. With length 1000, an empty frame at
    // offset 1000 passes, while the non-empty frame [100, 124) needs 124 <= 1000.
    const bool inside = fits && offset >= 0 && offset <= length && (empty || (lowest >= 0 && highest <= length));
    if (!inside) {
        Py_DECREF(descrObj);
        return nullptr;
    }
    char* data = static_cast<char*>(holder->view.buf) + offset;
    // Flags 0 make the array read-only. NumPy takes the descr reference here, whether or not the
    // call succeeds.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<Py_ssize_t*>(shape),
                                           const_cast<Py_ssize_t*>(strides), data, 0, nullptr);
    if (!array)
        return nullptr;
    // Ownership of the holder passes to the array. From then on, the export lives exactly as long
    // as the array and any views sharing its base.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), holderRef.release()) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

} // namespace qv3py
