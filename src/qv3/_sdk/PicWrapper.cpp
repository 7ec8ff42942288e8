/*
 * Wraps one picture record of the C interface so NumPy arrays can view its pixels without copying.
 * wrapperNew makes an empty wrapper, picWrapperSetPic fills it after mapping the bit depth to an
 * element type, and newView builds a three-dimensional array over the pixels whose base is the
 * wrapper. Because every view holds the wrapper, wrapperDealloc, which runs the finalizer, only
 * runs after the last view is gone. __array__ returns that view, or a copy or cast of it, and
 * pickling is refused.
 */
#include "PicWrapper.h"

#include "ModuleState.h"
#include "NumPy.h"
#include "io/Checked.h"

namespace qv3py {
namespace {

// A null finalizer marks a wrapper that holds no picture, and typeNum is only meaningful once
// picWrapperSetPic has succeeded.
struct PicWrapperObject
{
    PyObject_HEAD
    int typeNum;
    KivPictureRecord pic;
    PictureFinalizer finalizer;
};

PicWrapperObject* asWrapper(PyObject* obj)
{
    return reinterpret_cast<PicWrapperObject*>(obj);
}

// Element type by bits per component: one byte for 8, two for 9 to 16, four
// for 25 to 32 (a 32-bit file may report fewer significant bits); every other
// depth has no array element here.
int typeNumForBits(KIVUINT bits)
{
    if (bits == 8)
        return NPY_UINT8;
    if (bits >= 9 && bits <= 16)
        return NPY_UINT16;
    if (bits >= 25 && bits <= 32)
        return NPY_UINT32;
    return -1;
}

PyObject* newView(PicWrapperObject* self)
{
    const KivPictureRecord& pic = self->pic;
    // Components are rounded up to whole bytes: 12 bits per component gives (12 + 7) / 8 = 2
    // bytes, and with 3 components a pixel takes 6 bytes.
    const npy_intp bytesPerComponent = (static_cast<npy_intp>(pic.bitsPerComponent) + 7) / 8;
    const npy_intp pixelBytes = bytesPerComponent * static_cast<npy_intp>(pic.components);
    // An empty wrapper has a zeroed record, so it fails here with ZeroDivisionError before the
    // finalizer check below is reached.
    if (pixelBytes == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "picture has no bytes per pixel");
        return nullptr;
    }
    if (!self->finalizer) {
        PyErr_SetString(PyExc_ValueError, "picture wrapper holds no picture");
        return nullptr;
    }
    const npy_intp widthBytes = static_cast<npy_intp>(pic.widthBytes);
    const npy_intp height = static_cast<npy_intp>(pic.height);
    // One array row per buffer row: the row padding is skipped whatever the
    // width. The view must stay inside the record's buffer.
    npy_intp span = 0;
    // The product is checked for overflow before it is compared with the buffer size. For example,
    // 4000 row bytes times 3000 rows needs at least 12,000,000 bytes in the buffer.
    if (widthBytes < 0 || height < 0 || !Kiv::Checked::mul(widthBytes, height, span) ||
        static_cast<size_t>(span) > pic.size) {
        PyErr_SetString(PyExc_ValueError, "picture record is larger than its buffer");
        return nullptr;
    }
    // With 1000 row bytes and 6-byte pixels there are 166 columns, and the 4 leftover bytes of
    // each row fall between strides and are never viewed.
    npy_intp dims[3] = {height, widthBytes / pixelBytes, static_cast<npy_intp>(pic.components)};
    npy_intp strides[3] = {widthBytes, pixelBytes, bytesPerComponent};
    PyArray_Descr* descr = PyArray_DescrFromType(self->typeNum);
    if (!descr)
        return nullptr;
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 3, dims, strides, pic.pixels, NPY_ARRAY_WRITEABLE,
                                           nullptr);
    if (!array)
        return nullptr;
    // This reference becomes the array's base, which keeps the wrapper, and so the pixels, alive
    // while the array lives.
    Py_INCREF(self);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), reinterpret_cast<PyObject*>(self)) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

PyObject* wrapperNew(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "PicWrapper() takes no arguments");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    PicWrapperObject* self = asWrapper(obj);
    self->typeNum = 0;
    self->pic = KivPictureRecord{};
    self->finalizer = nullptr;
    return obj;
}

void wrapperDealloc(PyObject* obj)
{
    PicWrapperObject* self = asWrapper(obj);
    if (self->finalizer) {
        // The finaliser runs whatever exception is pending at this moment.
        PendingError pending;
        self->finalizer(&self->pic);
        self->finalizer = nullptr;
    }
    Py_TYPE(obj)->tp_free(obj);
}

// __array__(dtype=None, copy=None): the view, or with copy=True (or a dtype
// the pixels do not have) an array of its own.
PyObject* wrapperArray(PyObject* obj, PyObject* args, PyObject* kwargs)
{
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"dtype", "copy", nullptr};
        PyObject* dtype = Py_None;
        PyObject* copy = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:__array__", const_cast<char**>(keywords), &dtype, &copy))
            return nullptr;
        // A view is always made first; a cast or a copy is taken from it, and the view is released
        // when the PyRef goes.
        PyRef view(newView(asWrapper(obj)));
        if (!view)
            return nullptr;
        PyArrayObject* array = reinterpret_cast<PyArrayObject*>(view.get());
        if (dtype != Py_None) {
            PyArray_Descr* wanted = nullptr;
            // A null descriptor means no dtype was given.
            if (!PyArray_DescrConverter2(dtype, &wanted))
                return nullptr;
            if (wanted && !PyArray_EquivTypes(wanted, PyArray_DESCR(array))) {
                if (copy == Py_False) {
                    Py_DECREF(wanted);
                    PyErr_SetString(PyExc_ValueError, "Unable to avoid copy while creating an array as requested.");
                    return nullptr;
                }
                // A different dtype always needs a new array, so only copy=False refuses it.
                return PyArray_CastToType(array, wanted, 0); // steals wanted
            }
            Py_XDECREF(wanted);
        }
        if (copy != Py_None) {
            int wantCopy = PyObject_IsTrue(copy);
            if (wantCopy < 0)
                return nullptr;
            // copy=True with a matching dtype gives a C-ordered copy that no longer depends on the
            // wrapper.
            if (wantCopy)
                return PyArray_NewCopy(array, NPY_CORDER);
        }
        return view.release();
    });
}

PyObject* wrapperReduce(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError,
                     "self.finalizer,self.pic cannot be converted to a Python object for pickling");
    return nullptr;
}

PyMethodDef wrapperMethods[] = {
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(wrapperArray)),
     METH_VARARGS | METH_KEYWORDS, "The pixels as a NumPy array viewing the picture's buffer."},
    {"__reduce__", wrapperReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyTypeObject PicWrapperType = [] {
    PyTypeObject type{};
    // The static type object starts with one reference, so it is never freed.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "qv3._sdk.latest.PicWrapper";
    type.tp_basicsize = sizeof(PicWrapperObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = "One picture of the C interface, viewed by NumPy arrays without copying.";
    type.tp_new = wrapperNew;
    type.tp_dealloc = wrapperDealloc;
    type.tp_methods = wrapperMethods;
    return type;
}();

bool picWrapperSetPic(PyObject* wrapper, const KivPictureRecord& pic, PictureFinalizer finalizer)
{
    PicWrapperObject* self = asWrapper(wrapper);
    const int typeNum = typeNumForBits(pic.bitsPerComponent);
    if (typeNum < 0) {
        // The finalizer takes a non-const record, so a copy is handed to it. The wrapper's own
        // fields stay untouched and it remains empty.
        KivPictureRecord rejected = pic;
        if (finalizer)
            finalizer(&rejected);
        PyErr_Format(PyExc_ValueError, "Unexpected bits per component: %d", static_cast<int>(pic.bitsPerComponent));
        return false;
    }
    // The typeNum chosen here is the element type every later view uses.
    self->typeNum = typeNum;
    self->pic = pic;
    self->finalizer = finalizer;
    return true;
}

PyObject* picWrapperToNdarray(PyObject* wrapper)
{
    // Gives the same view as __array__ called with no dtype and no copy.
    return newView(asWrapper(wrapper));
}

} // namespace qv3py
