// Frame access of QV3Reader: through the C interface into a PicWrapper, or as
// a view of the file's memory map at the position the chunk-map reader gave.
//
// A frame in the file is heightPx rows, widthBytes apart, of widthPx pixels;
// a pixel is componentCount components of bitsPerComponentInMemory / 8 bytes,
// the channels side by side, each with componentCount / channelCount
// components.

#include "MapExport.h"
#include "ModuleState.h"
#include "NumPy.h"
#include "PicWrapper.h"
#include "QV3Reader.h"
#include "io/Checked.h"

namespace qv3py {
namespace {

// Returns a new reference, or null with AttributeError raised when `obj` has no such attribute.
PyObject* attr(PyObject* obj, const char* name)
{
    return PyObject_GetAttrString(obj, name);
}

// The channel count c (channelCount, or 1 when it is false) and the
// components per channel k = componentCount // c.
bool channelsAndComponents(PyObject* attributes, PyRef& c, PyRef& k)
{
    // A channelCount that tests false, 0 or None, counts as one channel. For example,
    // componentCount 3 with channelCount 0 gives c = 1 and k = 3, and componentCount 4 with
    // channelCount 2 gives c = 2 and k = 2.
    PyRef channelCount(attr(attributes, "channelCount"));
    if (!channelCount)
        return false;
    const int truth = PyObject_IsTrue(channelCount.get());
    if (truth < 0)
        return false;
    c.reset(truth ? channelCount.release() : PyLong_FromLong(1));
    if (!c)
        return false;
    PyRef componentCount(attr(attributes, "componentCount"));
    if (!componentCount)
        return false;
    k.reset(PyNumber_FloorDivide(componentCount.get(), c.get()));
    return static_cast<bool>(k);
}

// Bytes of one component, despite the name: bitsPerComponentInMemory // 8, so 16 bits give 2.
PyObject* bytesPerPixel(PyObject* attributes)
{
    PyRef bits(attr(attributes, "bitsPerComponentInMemory"));
    PyRef eight(PyLong_FromLong(8));
    if (!bits || !eight)
        return nullptr;
    return PyNumber_FloorDivide(bits.get(), eight.get());
}

PyObject* dtypeOf(PyObject* self)
{
    ReaderObject* reader = asReader(self);
    // A null or None cache means the dtype has not been built yet. Once built, it is reused for
    // every frame.
    if (reader->dtypeCache && reader->dtypeCache != Py_None)
        return Py_NewRef(reader->dtypeCache);
    PyRef attributes(attributesOf(self));
    if (!attributes)
        return nullptr;
    PyRef pixelDataType(attr(attributes.get(), "pixelDataType"));
    if (!pixelDataType)
        return nullptr;
    // The first item of pixelDataType gives the NumPy kind letter, and a false pixelDataType gives
    // "u". With 32 bits and a pixelDataType starting with "f", the name is "f4".
    const int named = PyObject_IsTrue(pixelDataType.get());
    if (named < 0)
        return nullptr;
    PyRef kind(named ? PySequence_GetItem(pixelDataType.get(), 0) : PyUnicode_FromString("u"));
    PyRef bytes(bytesPerPixel(attributes.get()));
    if (!kind || !bytes)
        return nullptr;
    PyRef name(PyUnicode_FromFormat("%S%S", kind.get(), bytes.get()));
    PyRef np(moduleAttr("np"));
    PyRef dtypeType(np ? attr(np.get(), "dtype") : nullptr);
    if (!name || !dtypeType)
        return nullptr;
    PyObject* dtype = PyObject_CallOneArg(dtypeType.get(), name.get());
    if (!dtype)
        return nullptr;
    Py_XSETREF(reader->dtypeCache, Py_NewRef(dtype));
    return dtype;
}

// widthBytes in whole pixels: the row with its padding.
PyObject* rawRowPixels(PyObject* attributes)
{
    // Example: widthBytes 1544, 2 bytes per component and componentCount 1 give 1544 // 2 // 1 =
    // 772 stored pixels per row, while widthPx may be 770.
    PyRef widthBytes(attr(attributes, "widthBytes"));
    PyRef componentCount(attr(attributes, "componentCount"));
    PyRef bytes(bytesPerPixel(attributes));
    if (!widthBytes || !componentCount || !bytes)
        return nullptr;
    PyRef perBytes(PyNumber_FloorDivide(widthBytes.get(), bytes.get()));
    return perBytes ? PyNumber_FloorDivide(perBytes.get(), componentCount.get()) : nullptr;
}

// (heightPx, pixels of a row, c, k): the row counted as widthPx, or (raw)
// as the stored row with its padding.
PyObject* frameShape(PyObject* self, bool raw)
{
    PyRef attributes(attributesOf(self));
    if (!attributes)
        return nullptr;
    // c and k are resolved before heightPx and the row, so a failure there stops the call first.
    PyRef c, k;
    if (!channelsAndComponents(attributes.get(), c, k))
        return nullptr;
    PyRef height(attr(attributes.get(), "heightPx"));
    PyRef row(raw ? rawRowPixels(attributes.get()) : attr(attributes.get(), "widthPx"));
    if (!height || !row)
        return nullptr;
    return PyTuple_Pack(4, height.get(), row.get(), c.get(), k.get());
}

PyObject* actualFrameShape(PyObject* self)
{
    return frameShape(self, false);
}

PyObject* rawFrameShape(PyObject* self)
{
    ReaderObject* reader = asReader(self);
    // Only the padded (raw) shape is cached. actualFrameShape builds its tuple again on each call.
    if (reader->rawFrameShapeCache && reader->rawFrameShapeCache != Py_None)
        return Py_NewRef(reader->rawFrameShapeCache);
    PyObject* shape = frameShape(self, true);
    if (!shape)
        return nullptr;
    Py_XSETREF(reader->rawFrameShapeCache, Py_NewRef(shape));
    return shape;
}

// The zero frame of the raw frame shape, for a frame the file does not hold.
PyObject* missingFrame(PyObject* self)
{
    // Each step runs only if the one before it succeeded, so the first error raised is the one
    // left pending. The zeros use the raw shape, padding included, not widthPx.
    PyRef shape(rawFrameShape(self));
    PyRef dtype(shape ? dtypeOf(self) : nullptr);
    PyRef np(dtype ? moduleAttr("np") : nullptr);
    PyRef zeros(np ? attr(np.get(), "zeros") : nullptr);
    if (!zeros)
        return nullptr;
    return PyObject_CallFunctionObjArgs(zeros.get(), shape.get(), dtype.get(), nullptr);
}

PyObject* missingFrameFor(PyObject* self, PyObject* index)
{
    // The index must fit in an int32, or the conversion's error is raised instead of a zero frame
    // being returned.
    int32_t checked = 0;
    if (!toInt32(index, checked))
        return nullptr;
    return missingFrame(self);
}

void validateSeq(PyObject* self, KIVUINT index, bool& ok, CountFrom* from)
{
    // When opSeqCount leaves OSError raised with a count of 0, `ok` is false and that error is
    // kept rather than replaced by IndexError. Example: count 5, index 5 gives IndexError.
    const KIVUINT count = opSeqCount(self, from);
    ok = index < count;
    if (!ok && !PyErr_Occurred())
        PyErr_Format(PyExc_IndexError, "Sequence %lu out of range (sequence count: %lu)",
                     static_cast<unsigned long>(index), static_cast<unsigned long>(count));
}

PyObject* stridesOf(PyObject* self)
{
    // On a subclass, its `_strides` attribute is used, so an override of the property is honoured.
    return isExactReader(self) ? readerStrides(self, nullptr) : attr(self, "_strides");
}

// Four extents (or strides) as Py_ssize_t; false with TypeError for values
// that are not integers.
bool extentsOf(PyObject* sequence, Py_ssize_t (&out)[4])
{
    PyRef fast(PySequence_Fast(sequence, "expected a sequence of integers"));
    if (!fast)
        return false;
    if (PySequence_Fast_GET_SIZE(fast.get()) != 4) {
        PyErr_SetString(PyExc_TypeError, "expected four integers");
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "expected an integer");
            return false;
        }
        out[i] = PyLong_AsSsize_t(item);
        if (out[i] == -1 && PyErr_Occurred())
            return false;
    }
    return true;
}

// The view of the frame at `offset`, or null without an error when the
// frame cannot be viewed there (no integer position, or not inside the map).
PyObject* viewFrame(PyObject* self, PyObject* offset)
{
    ReaderObject* reader = asReader(self);
    // Shape, dtype and strides are all fetched before the offset is checked. Any TypeError from
    // these steps, or from the offset check, is cleared by readImageFromMemmap, which then returns
    // the zero frame.
    PyRef shapeObj(actualFrameShape(self));
    if (!shapeObj)
        return nullptr;
    PyRef dtypeObj(dtypeOf(self));
    if (!dtypeObj)
        return nullptr;
    PyRef stridesObj(stridesOf(self));
    if (!stridesObj)
        return nullptr;
    if (!PyLong_Check(offset)) {
        PyErr_SetString(PyExc_TypeError, "frame position is not an integer");
        return nullptr;
    }
    int overflow = 0;
    const long long position = PyLong_AsLongLongAndOverflow(offset, &overflow);
    if (position == -1 && PyErr_Occurred())
        return nullptr;
    // An offset too large for a long long cannot lie inside any map. It returns null with no error
    // set, which the caller turns into a zero frame.
    if (overflow != 0)
        return nullptr; // far outside any map
    Py_ssize_t shape[4], strides[4];
    if (!extentsOf(shapeObj.get(), shape))
        return nullptr;
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrConverter(dtypeObj.get(), &descr))
        return nullptr;
    PyRef descrRef(reinterpret_cast<PyObject*>(descr));
    const Py_ssize_t itemSize = PyDataType_ELSIZE(descr);
    // None strides mean a packed frame, so C-order strides are built from the last axis outwards.
    // With item size 2 and shape (4, 6, 1, 1), this gives (12, 2, 2, 2). A zero extent leaves the
    // step unchanged, and an overflowing product ends the call.
    if (stridesObj.get() == Py_None) {
        Py_ssize_t step = itemSize;
        for (int i = 3; i >= 0; --i) {
            strides[i] = step;
            if (shape[i] > 0 && !Kiv::Checked::mul(step, shape[i], step))
                return nullptr;
        }
    } else if (!extentsOf(stridesObj.get(), strides)) {
        return nullptr;
    }
    // A reader with no map passes None. The descriptor reference is handed over to mapFrameView.
    PyRef map(Py_NewRef(reader->mmap ? reader->mmap : Py_None));
    return mapFrameView(map.get(), position, descrRef.release(), 4, shape, strides);
}

} // namespace

PyObject* readerBytesPerPixel(PyObject* self, PyObject*)
{
    PyRef attributes(attributesOf(self));
    return attributes ? bytesPerPixel(attributes.get()) : nullptr;
}

PyObject* readerStrides(PyObject* self, void*)
{
    ReaderObject* reader = asReader(self);
    if (reader->stridesCache && reader->stridesCache != Py_None)
        return Py_NewRef(reader->stridesCache);
    PyRef attributes(attributesOf(self));
    if (!attributes)
        return nullptr;
    PyRef width(attr(attributes.get(), "widthPx"));
    PyRef widthBytes(attr(attributes.get(), "widthBytes"));
    if (!width || !widthBytes)
        return nullptr;
    const int haveWidth = PyObject_IsTrue(width.get());
    // widthBytes is truth-tested only when widthPx is true.
    const int haveWidthBytes = haveWidth > 0 ? PyObject_IsTrue(widthBytes.get()) : 0;
    if (haveWidth < 0 || haveWidthBytes < 0)
        return nullptr;
    // None here, which is not cached, so the check runs again on each call, tells the viewer to
    // use packed strides.
    if (!haveWidth || !haveWidthBytes)
        Py_RETURN_NONE;
    PyRef p(bytesPerPixel(attributes.get()));
    PyRef componentCount(attr(attributes.get(), "componentCount"));
    if (!p || !componentCount)
        return nullptr;
    PyRef rowPixels(PyNumber_Multiply(p.get(), width.get()));
    PyRef rowBytes(rowPixels ? PyNumber_Multiply(rowPixels.get(), componentCount.get()) : nullptr);
    PyRef padding(rowBytes ? PyNumber_Subtract(widthBytes.get(), rowBytes.get()) : nullptr);
    PyRef zero(PyLong_FromLong(0));
    if (!padding || !zero)
        return nullptr;
    // Example: widthPx 770, 2 bytes and componentCount 1 give 1540 row bytes. With widthBytes 1544
    // the padding is 4, so the strides are (1544, 2, 2, 2). With no padding, the result is None.
    const int unpadded = PyObject_RichCompareBool(padding.get(), zero.get(), Py_EQ);
    if (unpadded < 0)
        return nullptr;
    if (unpadded)
        Py_RETURN_NONE;
    PyRef c, k;
    if (!channelsAndComponents(attributes.get(), c, k))
        return nullptr;
    // Example: componentCount 3, c 3, k 1 and 1 byte give a pixel stride of 3 and a channel stride
    // of 1.
    PyRef pixelStride(PyNumber_Multiply(componentCount.get(), p.get()));
    PyRef channelStride(PyNumber_Multiply(k.get(), p.get()));
    if (!pixelStride || !channelStride)
        return nullptr;
    PyObject* strides = PyTuple_Pack(4, widthBytes.get(), pixelStride.get(), channelStride.get(), p.get());
    if (!strides)
        return nullptr;
    Py_XSETREF(reader->stridesCache, Py_NewRef(strides));
    return strides;
}

PyObject* readImageWithSdk(PyObject* self, PyObject* indexObj)
{
    ReaderObject* reader = asReader(self);
    // Open state is recorded before validateSeq, which can run a subclass's seqCount override in
    // Python.
    const bool wasOpen = reader->isOpen;
    KIVUINT index = 0;
    if (!toKivUint(indexObj, index))
        return nullptr;
    bool valid = false;
    // validateSeq replaces this value with the real source of the count. A count that came from
    // the handle also proves the reader was open.
    CountFrom from = CountFrom::Override;
    validateSeq(self, index, valid, &from);
    if (!valid)
        return nullptr;

    // The frame is read, inflated and packed with the interpreter lock
    // released: the pixels land in a buffer that only this call knows of
    // until the wrapper below takes it over.
    KivPictureRecord record{};
    int result = KIV_ERR_FAIL;
    const HandleCall seen =
        onHandle(reader, [&](KivFileHandle handle) { result = Kiv_FileGetImageData(handle, index, &record); });
    // A reader that was seen open but had no handle at the call was closed by another thread, so
    // the call reports that instead of an interface failure.
    if (closedMeanwhile(wasOpen || from == CountFrom::Handle, seen, "Attempt to read from closed qv3 file"))
        return nullptr;
    if (result != KIV_OK) {
        // The record is released here, since no wrapper owns it yet. The result code is turned
        // into its name through the module's errCodes mapping, and an unknown code raises that
        // lookup's error.
        Kiv_DestroyPicture(&record);
        PyRef code(PyLong_FromLong(result));
        PyRef name(code ? PyObject_GetItem(moduleState().errCodes, code.get()) : nullptr);
        if (!name)
            return nullptr;
        PyErr_Format(PyExc_RuntimeError, "Error retrieving image data: %S", name.get());
        return nullptr;
    }
    PyRef wrapper(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PicWrapperType)));
    if (!wrapper) {
        // Without a wrapper nobody owns the record, so it is destroyed here.
        Kiv_DestroyPicture(&record);
        return nullptr;
    }
    // From here the wrapper holds the record together with its destroy function, so no error path
    // below destroys it.
    if (!picWrapperSetPic(wrapper.get(), record, Kiv_DestroyPicture))
        return nullptr;
    PyRef array(picWrapperToNdarray(wrapper.get()));
    if (!array)
        return nullptr;
    wrapper.reset();

    // A pixelDataType starting with "f" makes the 32-bit pixels be reinterpreted as float32 in
    // place, with no copy. Any other 32-bit type keeps the array's own dtype.
    if (record.bitsPerComponent == 32) {
        PyRef attributes(attributesOf(self));
        PyRef pixelDataType(attributes ? attr(attributes.get(), "pixelDataType") : nullptr);
        if (!pixelDataType)
            return nullptr;
        int isFloat = 0;
        if (PyUnicode_Check(pixelDataType.get()) && PyUnicode_GET_LENGTH(pixelDataType.get()) > 0)
            isFloat = PyUnicode_READ_CHAR(pixelDataType.get(), 0) == 'f';
        if (isFloat) {
            PyArray_Descr* floatDescr = PyArray_DescrFromType(NPY_FLOAT32);
            if (!floatDescr)
                return nullptr;
            array.reset(PyArray_View(reinterpret_cast<PyArrayObject*>(array.get()), floatDescr, nullptr));
            if (!array)
                return nullptr;
        }
    }

    // All rows, the first `width` columns: the padding pixels of each row go.
    PyRef width(PyLong_FromUnsignedLong(record.width));
    // Equivalent to array[:, :width]. A 772-pixel stored row with width 770 keeps its first 770
    // columns.
    PyRef columns(width ? PySlice_New(nullptr, width.get(), nullptr) : nullptr);
    PyRef rows(PySlice_New(nullptr, nullptr, nullptr));
    if (!columns || !rows)
        return nullptr;
    PyRef key(PyTuple_Pack(2, rows.get(), columns.get()));
    if (!key)
        return nullptr;
    return PyObject_GetItem(array.get(), key.get());
}

PyObject* readImageFromMemmap(PyObject* self, PyObject* index)
{
    ReaderObject* reader = asReader(self);
    // The range check comes before the open check, so a closed reader still reports IndexError for
    // an index above maxFrameIndex. Negative indices pass this comparison.
    PyRef maxIndex(PyLong_FromLong(reader->maxFrameIndex));
    if (!maxIndex)
        return nullptr;
    const int beyond = PyObject_RichCompareBool(index, maxIndex.get(), Py_GT);
    if (beyond < 0)
        return nullptr;
    if (beyond) {
        PyErr_Format(PyExc_IndexError, "Frame out of range: %S", index);
        return nullptr;
    }
    if (!requireOpen(reader, "Attempt to read from closed qv3 file"))
        return nullptr;
    PyRef frameMap(Py_NewRef(reader->frameMap ? reader->frameMap : Py_None));
    // A frame map that is not a dict raises the same AttributeError a `.get` call would raise.
    if (!PyDict_Check(frameMap.get())) {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'get'", Py_TYPE(frameMap.get())->tp_name);
        return nullptr;
    }
    PyRef offset(Py_XNewRef(PyDict_GetItemWithError(frameMap.get(), index)));
    if (!offset && PyErr_Occurred())
        return nullptr;
    // A frame absent from the map, or mapped to None, is read as a frame of zeros.
    if (!offset || offset.get() == Py_None)
        return missingFrameFor(self, index);

    PyObject* view = viewFrame(self, offset.get());
    if (view)
        return view;
    // A TypeError, such as a position that is not an integer, falls back to the zero frame, as
    // does null with no error. Any other error propagates to the caller.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return nullptr;
        PyErr_Clear();
    }
    return missingFrameFor(self, index);
}

} // namespace qv3py
