#pragma once

// PicWrapper: owns one picture record of the C interface together with the
// function that releases it, and hands out NumPy arrays that view the
// record's pixels. Every such array has the wrapper as its base, so the
// pixels are released exactly when the last view goes.

#include <Python.h>

#include "capi/KivFile.h"

namespace qv3py {

extern PyTypeObject PicWrapperType;

using PictureFinalizer = void (*)(KivPictureRecord*);

// Takes over the record. A bit depth the wrapper cannot view releases the
// record at once and raises ValueError; the wrapper stays empty.
bool picWrapperSetPic(PyObject* wrapper, const KivPictureRecord& pic, PictureFinalizer finalizer);

// The array (height, widthBytes / (bytes per component x components),
// components) over the record's buffer, based on the wrapper.
PyObject* picWrapperToNdarray(PyObject* wrapper);

} // namespace qv3py
