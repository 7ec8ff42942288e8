// Metadata access of QV3Reader: the documents of the C interface as Python
// objects, frame addressing between loop coordinates and sequence indexes,
// and the raw metadata chunks that the memory-map mode's chunk map locates.

#include <cstring>
#include <vector>

#include "ModuleState.h"
#include "QV3Reader.h"

namespace qv3py {
namespace {

// The document's entries as keyword arguments of structures.<typeName>.
PyObject* callStructure(const char* typeName, PyObject* doc)
{
    // The mapping check comes before the import of structures, so a document that is not a dict
    // fails with the same TypeError text that Python's own `**` unpacking would give.
    if (!PyDict_Check(doc)) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(doc)->tp_name);
        return nullptr;
    }
    // Each step of the chain runs only when the one before succeeded, so the single null check on
    // noArgs covers a failed import, a missing type or a failed tuple, with the first error left
    // pending.
    PyRef structures(moduleAttr("structures"));
    PyRef type(structures ? PyObject_GetAttrString(structures.get(), typeName) : nullptr);
    PyRef noArgs(type ? PyTuple_New(0) : nullptr);
    if (!noArgs)
        return nullptr;
    return PyObject_Call(type.get(), noArgs.get(), doc);
}

PyObject* metadataDocOf(PyObject* self)
{
    // Goes through method lookup rather than calling C directly, so a subclass's `_metadata`
    // decides the document.
    return callMethod(self, "_metadata");
}

PyObject* frameMetadataDocOf(PyObject* self, PyObject* index)
{
    // An exact reader reaches the C interface without a method lookup; a subclass goes through
    // `_frame_metadata`, so its override takes effect.
    return isExactReader(self) ? readerFrameMetadataDoc(self, index) : callMethod(self, "_frame_metadata", index);
}

PyObject* getEntry(PyObject* mapping, const char* key)
{
    // Calls the mapping's own get, so for a dict a missing key yields None rather than raising;
    // readerTimeStamps relies on that None being falsy.
    return PyObject_CallMethod(mapping, "get", "s", key);
}

} // namespace

PyObject* readerMetadata(PyObject* self, PyObject*)
{
    PyRef doc(metadataDocOf(self));
    return doc ? callStructure("Metadata", doc.get()) : nullptr;
}

PyObject* readerFrameMetadataDoc(PyObject* self, PyObject* index)
{
    ReaderObject* reader = asReader(self);
    // Openness is checked before the index is converted, so a closed reader reports the closed
    // message even for an index that is not an unsigned integer.
    if (!requireOpen(reader, "Attempt to get frame_metadata from closed qv3 file"))
        return nullptr;
    KIVUINT seq = 0;
    if (!toKivUint(index, seq))
        return nullptr;
    PyRef doc(documentOf(
        reader, [seq](KivFileHandle h) { return Kiv_FileGetFrameMetadata(h, seq); }, Default::Dict,
        "Attempt to get frame_metadata from closed qv3 file"));
    // Whatever documentOf returns must be a dict or None; any other type is rejected by
    // expectDictOrNone.
    if (!doc || !expectDictOrNone(doc.get()))
        return nullptr;
    return doc.release();
}

PyObject* readerFrameMetadata(PyObject* self, PyObject* index)
{
    // Always dispatches through `_frame_metadata`, so exact readers and subclasses alike get their
    // document turned into structures.FrameMetadata.
    PyRef doc(callMethod(self, "_frame_metadata", index));
    return doc ? callStructure("FrameMetadata", doc.get()) : nullptr;
}

PyObject* readerTextInfo(PyObject* self, PyObject*)
{
    ReaderObject* reader = asReader(self);
    if (!requireOpen(reader, "Attempt to get text_info from closed qv3 file"))
        return nullptr;
    PyRef doc(documentOf(reader, Kiv_FileGetTextinfo, Default::Dict, "Attempt to get text_info from closed qv3 file"));
    if (!doc || !expectDictOrNone(doc.get()))
        return nullptr;
    return doc.release();
}

PyObject* readerDescription(PyObject* self, PyObject*)
{
    PyRef info(callMethod(self, "text_info"));
    if (!info)
        return nullptr;
    // The default "" applies only when text_info lacks the key; a stored None passes the check and
    // is returned as None.
    PyRef description(PyObject_CallMethod(info.get(), "get", "ss", "description", ""));
    if (!description || !expectStrOrNone(description.get()))
        return nullptr;
    return description.release();
}

PyObject* readerExperimentDoc(PyObject* self, PyObject*)
{
    ReaderObject* reader = asReader(self);
    if (!requireOpen(reader, "Attempt to get experiment from closed qv3 file"))
        return nullptr;
    PyRef doc(
        documentOf(reader, Kiv_FileGetExperiment, Default::List, "Attempt to get experiment from closed qv3 file"));
    // Unlike the other documents, the experiment uses a list default and must be a list or None.
    if (!doc || !expectListOrNone(doc.get()))
        return nullptr;
    return doc.release();
}

PyObject* readerExperiment(PyObject* self, PyObject*)
{
    PyRef loop(importFromParent("structures", "_Loop"));
    PyRef create(loop ? PyObject_GetAttrString(loop.get(), "create") : nullptr);
    PyRef loops(create ? callMethod(self, "_experiment") : nullptr);
    PyRef iterator(loops ? PyObject_GetIter(loops.get()) : nullptr);
    PyRef result(iterator ? PyList_New(0) : nullptr);
    if (!result)
        return nullptr;
    while (PyRef item{PyIter_Next(iterator.get())}) {
        PyRef made(PyObject_CallOneArg(create.get(), item.get()));
        if (!made || PyList_Append(result.get(), made.get()) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : result.release();
}

PyObject* readerVoxelSize(PyObject* self, PyObject*)
{
    PyRef metadata(opMetadata(self));
    if (!metadata)
        return nullptr;
    int truth = PyObject_IsTrue(metadata.get());
    if (truth < 0)
        return nullptr;
    if (truth) {
        PyRef channels(PyObject_GetAttrString(metadata.get(), "channels"));
        if (!channels)
            return nullptr;
        truth = PyObject_IsTrue(channels.get());
        if (truth < 0)
            return nullptr;
        if (truth) {
            PyRef first(PySequence_GetItem(channels.get(), 0));
            PyRef volume(first ? PyObject_GetAttrString(first.get(), "volume") : nullptr);
            return volume ? PyObject_GetAttrString(volume.get(), "axesCalibration") : nullptr;
        }
    }
    return Py_BuildValue("(iii)", 1, 1, 1);
}

PyObject* readerCoordSize(PyObject* self, PyObject*)
{
    const size_t count = coordSizeOf(asReader(self));
    // coordSizeOf can fail and still return a count, so the pending error, not the count, decides
    // the outcome.
    return PyErr_Occurred() ? nullptr : PyLong_FromSize_t(count);
}

PyObject* readerSeqIndexFromCoords(PyObject* self, PyObject* coords)
{
    ReaderObject* reader = asReader(self);
    static const char closedMessage[] = "Attempt to seq_index from closed qv3 file";
    if (!requireOpen(reader, closedMessage))
        return nullptr;
    // opCoordSize overwrites this to report where the count came from; the closed case is checked
    // separately because its count of 0 would otherwise read as a file without loops.
    CountFrom from = CountFrom::Override;
    const size_t count = opCoordSize(self, &from);
    if (PyErr_Occurred())
        return nullptr;
    if (from == CountFrom::ClosedReader) {
        // Another thread closed the reader since the check above: its count
        // of 0 does not mean a file without loops.
        PyErr_SetString(PyExc_ValueError, closedMessage);
        return nullptr;
    }
    // A file without loops gets -1 instead of an error, before coords is even measured.
    if (count == 0)
        return PyLong_FromLong(-1);
    const Py_ssize_t length = PyObject_Length(coords);
    if (length < 0)
        return nullptr;
    // Example: with two loops, coords (1,) raises "Coords must be length: 2".
    if (static_cast<size_t>(length) != count) {
        PyErr_Format(PyExc_ValueError, "Coords must be length: %zu", count);
        return nullptr;
    }
    std::vector<KIVUINT> values(count, 0);
    for (size_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(coords, static_cast<Py_ssize_t>(i)));
        if (!item || !toKivUint(item.get(), values[i]))
            return nullptr;
    }
    // Only returned when the interface reports a hit, so this initial value never reaches the
    // caller.
    KIVUINT seqIndex = 0xFFFFFFFFu;
    int found = 0;
    const HandleCall seen = onHandle(reader, [&](KivFileHandle handle) {
        found = Kiv_FileGetSeqIndexFromCoords(handle, values.data(), count, &seqIndex);
    });
    if (!found) {
        // A failed lookup is first checked for a close in between and for an interface failure,
        // which raise their own errors; only then is it blamed on the coordinates. If repr itself
        // fails, its error is the one raised.
        if (closedMeanwhile(true, seen, closedMessage) || interfaceFailed(reader, seen))
            return nullptr;
        PyRef text(PyObject_Repr(coords));
        if (text)
            PyErr_Format(PyExc_ValueError, "Coordinate %U has no sequence index", text.get());
        return nullptr;
    }
    return PyLong_FromUnsignedLong(seqIndex);
}

PyObject* readerCoordsFromSeqIndex(PyObject* self, PyObject* index)
{
    ReaderObject* reader = asReader(self);
    // Captured before opCoordSize runs, so the later close check knows whether the reader was open
    // on entry.
    const bool wasOpen = reader->isOpen;
    CountFrom from = CountFrom::Override;
    const size_t count = opCoordSize(self, &from);
    if (PyErr_Occurred())
        return nullptr;
    // Returns before the index is converted, so with no loops even an invalid index yields ().
    if (count == 0)
        return PyTuple_New(0);
    // Entries the C interface does not fill (an index that addresses no
    // frame) stay 0.
    std::vector<KIVUINT> values(count, 0);
    KIVUINT seq = 0;
    if (!toKivUint(index, seq))
        return nullptr;
    size_t filled = 0;
    const HandleCall seen = onHandle(reader, [&](KivFileHandle handle) {
        filled = Kiv_FileGetCoordsFromSeqIndex(handle, seq, values.data(), count);
    });
    // closedMeanwhile is told whether the reader was open on entry or the count came from the
    // handle; readerSeqIndexFromCoords, having checked openness first, passes true. A zero fill
    // that is neither a close nor a failure falls through: with two loops and an index past the
    // last frame, the result is (0, 0).
    if (filled == 0 && (closedMeanwhile(wasOpen || from == CountFrom::Handle, seen,
                                        "Attempt to get coordinates from closed qv3 file") ||
                        interfaceFailed(reader, seen)))
        return nullptr;
    PyRef result(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!result)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* value = PyLong_FromUnsignedLong(values[i]);
        if (!value)
            return nullptr;
        // PyTuple_SET_ITEM takes over the reference; if a later conversion fails, the partly
        // filled tuple is released with its unset slots still null.
        PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), value);
    }
    return result.release();
}

PyObject* readerCoordInfo(PyObject* self, PyObject*)
{
    ReaderObject* reader = asReader(self);
    const bool wasOpen = reader->isOpen;
    CountFrom from = CountFrom::Override;
    const size_t count = opCoordSize(self, &from);
    if (PyErr_Occurred())
        return nullptr;
    PyRef result(PyList_New(0));
    if (!result)
        return nullptr;
    // The second bound stops the index at 0xFFFFFFFF, the largest value handed to the cast below,
    // however large the count.
    for (size_t i = 0; i < count && i <= 0xFFFFFFFFu; ++i) {
        // The interface copies at most 256 bytes and writes nothing when it
        // fails; the 257th byte keeps every name terminated.
        char name[257] = {};
        // A zero size that is neither a close nor a failure still yields an entry, with an empty
        // name and size 0.
        KIVUINT size = 0;
        const HandleCall seen = onHandle(reader, [&](KivFileHandle handle) {
            size = Kiv_FileGetCoordInfo(handle, static_cast<KIVUINT>(i), name, 256);
        });
        if (size == 0 && (closedMeanwhile(wasOpen || from == CountFrom::Handle, seen,
                                          "Attempt to get coord_info from closed qv3 file") ||
                          interfaceFailed(reader, seen)))
            return nullptr;
        // Strict decoding makes a name that is not valid UTF-8 raise and abandon the whole list.
        PyRef text(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)), "strict"));
        if (!text)
            return nullptr;
        // Each entry is (index, name, size), built with Py_ssize_t and unsigned long formats to
        // match the values' types.
        PyRef entry(Py_BuildValue("(nOk)", static_cast<Py_ssize_t>(i), text.get(), static_cast<unsigned long>(size)));
        if (!entry || PyList_Append(result.get(), entry.get()) < 0)
            return nullptr;
    }
    return result.release();
}

PyObject* readerGetMetaChunk(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"key", nullptr};
    PyObject* key = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_get_meta_chunk", const_cast<char**>(keywords), &key))
        return nullptr;
    // Only an exact str or None is accepted; a str subclass is rejected with this message.
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "key",
                     "str", Py_TYPE(key)->tp_name);
        return nullptr;
    }
    // The import happens before the lookup, so a failed import is reported even for a key that is
    // absent.
    PyRef readChunk(importFromParent("_chunkmap", "read_chunk"));
    if (!readChunk)
        return nullptr;
    ReaderObject* reader = asReader(self);
    PyRef metaMap(Py_NewRef(reader->metaMap ? reader->metaMap : Py_None));
    PyRef position(PyObject_GetItem(metaMap.get(), key));
    if (!position) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            return nullptr;
        // The lookup's KeyError becomes the context of the one we raise.
        PyRef lookupError(takeError());
        PyRef keys(PySet_New(metaMap.get()));
        PyRef keyText(keys ? PyObject_Str(key) : nullptr);
        PyRef keysText(keyText ? PyObject_Str(keys.get()) : nullptr);
        PyRef message(keysText ? PyUnicode_FromFormat("No metdata chunk with key %U. Options include %U",
                                                      keyText.get(), keysText.get())
                               : nullptr);
        if (message) {
            PyErr_SetObject(PyExc_KeyError, message.get());
            PyObject* raised = takeError();
            // PyException_SetContext takes over the reference, hence release().
            PyException_SetContext(raised, lookupError.release());
            restoreError(raised);
        }
        return nullptr;
    }
    return withReaderFile(reader, [&](PyObject* file) -> PyObject* {
        // read_chunk gets the open file and the stored position, and must return bytes or None.
        PyRef chunk(PyObject_CallFunctionObjArgs(readChunk.get(), file, position.get(), nullptr));
        if (!chunk || !expectBytesOrNone(chunk.get()))
            return nullptr;
        return chunk.release();
    });
}

PyObject* readerCustomData(PyObject* self, PyObject*)
{
    PyRef parse(importFromParent("_xml", "parse_xml_block"));
    if (!parse)
        return nullptr;
    ReaderObject* reader = asReader(self);
    PyRef metaMap(Py_NewRef(reader->metaMap ? reader->metaMap : Py_None));
    if (metaMap.get() == Py_None) {
        // Gives the same error that calling items() on None would raise.
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return nullptr;
    }
    PyRef items(callMethod(metaMap.get(), "items"));
    PyRef iterator(items ? PyObject_GetIter(items.get()) : nullptr);
    PyRef result(iterator ? PyDict_New() : nullptr);
    PyRef prefix(PyUnicode_FromString("CustomDataVar|"));
    if (!result || !prefix)
        return nullptr;
    static const Py_ssize_t prefixLength = 14; // "CustomDataVar|"
    // The map's keys are unique, so the stripped names are too; for example, "CustomDataVar|Stage"
    // is stored under "Stage".
    while (PyRef item{PyIter_Next(iterator.get())}) {
        PyRef key(PySequence_GetItem(item.get(), 0));
        if (!key)
            return nullptr;
        PyRef starts(PyObject_CallMethod(key.get(), "startswith", "O", prefix.get()));
        if (!starts)
            return nullptr;
        const int custom = PyObject_IsTrue(starts.get());
        if (custom < 0)
            return nullptr;
        if (!custom)
            continue;
        PyRef name(PySequence_GetSlice(key.get(), prefixLength, PY_SSIZE_T_MAX));
        // The chunk is fetched through `_get_meta_chunk` by method lookup, so a subclass override
        // also applies here.
        PyRef chunk(name ? callMethod(self, "_get_meta_chunk", key.get()) : nullptr);
        PyRef parsed(chunk ? PyObject_CallOneArg(parse.get(), chunk.get()) : nullptr);
        if (!parsed || PyObject_SetItem(result.get(), name.get(), parsed.get()) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : result.release();
}

PyObject* readerChannelNames(PyObject* self, PyObject*)
{
    PyRef metadata(opMetadata(self));
    PyRef channels(metadata ? PyObject_GetAttrString(metadata.get(), "channels") : nullptr);
    if (!channels)
        return nullptr;
    PyRef result(PyList_New(0));
    if (!result)
        return nullptr;
    // Falsy channels (None or empty) give an empty list instead of an iteration error.
    const int any = PyObject_IsTrue(channels.get());
    if (any < 0)
        return nullptr;
    if (!any)
        return result.release();
    PyRef iterator(PyObject_GetIter(channels.get()));
    if (!iterator)
        return nullptr;
    while (PyRef element{PyIter_Next(iterator.get())}) {
        // Each element must carry channel.name; a missing attribute ends the call with
        // AttributeError.
        PyRef channel(PyObject_GetAttrString(element.get(), "channel"));
        PyRef name(channel ? PyObject_GetAttrString(channel.get(), "name") : nullptr);
        if (!name || PyList_Append(result.get(), name.get()) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : result.release();
}

PyObject* readerTimeStamps(PyObject* self, PyObject*)
{
    PyRef result(PyList_New(0));
    if (!result)
        return nullptr;
    // A failed count leaves an error pending, so the count is not trusted until PyErr_Occurred is
    // checked.
    const KIVUINT count = opSeqCount(self);
    if (PyErr_Occurred())
        return nullptr;
    for (KIVUINT i = 0; i < count; ++i) {
        PyRef index(PyLong_FromUnsignedLong(i));
        PyRef doc(index ? frameMetadataDocOf(self, index.get()) : nullptr);
        PyRef channels(doc ? getEntry(doc.get(), "channels") : nullptr);
        if (!channels)
            return nullptr;
        const int any = PyObject_IsTrue(channels.get());
        if (any < 0)
            return nullptr;
        // The first frame without channels ends the list: with 3 frames where frame 1 has none,
        // only frame 0's stamp is returned, and frame 2 is never read.
        if (!any)
            break;
        PyRef first(PySequence_GetItem(channels.get(), 0));
        // Only the first channel's relativeTimeMs is taken for each frame; a missing "time" key
        // raises KeyError.
        PyRef time(first ? PyMapping_GetItemString(first.get(), "time") : nullptr);
        PyRef relative(time ? PyMapping_GetItemString(time.get(), "relativeTimeMs") : nullptr);
        if (!relative || PyList_Append(result.get(), relative.get()) < 0)
            return nullptr;
    }
    return result.release();
}

} // namespace qv3py
