#pragma once

// QV3Reader: one image file opened through the C interface, its frames read
// through the interface (SDK mode) or viewed in a read-only memory map of the
// file (memory-map mode), its documents returned as Python objects.
//
// The reader's own calls of its overridable operations go through the
// operation functions below: on the class itself they run the C code
// directly, on a Python subclass they go through attribute lookup and so
// reach the subclass's overrides.

#include <Python.h>

#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include "ModuleState.h"
#include "capi/KivFile.h"
#include "files/FileHandle.h"

namespace qv3py {

extern PyTypeObject QV3ReaderType;

// Which built-in frame reader `_read_image` names. The reader stores this tag
// instead of a bound method (a bound method would make every reader a
// reference cycle) and binds on attribute access.
enum class ReadImageTag { None, WithSdk, FromMemmap };

// What tells one file from a file put in its place: the caches and the frame
// map a reader keeps across close() and open() hold only for the file they
// were read from.
struct FileIdentity
{
    bool known = false; // the file could be looked at
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
};

struct ReaderObject
{
    PyObject_HEAD
    KivFileHandle handle;
    PyObject* path;
    int32_t isOpen;
    PyObject* frameMap;
    PyObject* metaMap;
    int32_t maxFrameIndex;
    PyObject* mmap;
    PyObject* stridesCache;
    PyObject* attributesCache;
    PyObject* dtypeCache;
    PyObject* rawFrameShapeCache;
    ReadImageTag readImageTag;
    PyObject* readImage;
    PyObject* readUsingSdk;
    PyObject* requestedReadUsingSdk;
    // The constructor's arguments for the chunk-map reader, for a reopen
    // that reads the frame map again.
    PyObject* validateFrames;
    PyObject* searchWindow;
    // Set by the first open: the file the caches come from.
    bool openedBefore;
    FileIdentity cachedFrom;
};

inline ReaderObject* asReader(PyObject* obj)
{
    return reinterpret_cast<ReaderObject*>(obj);
}

inline bool isExactReader(PyObject* obj)
{
    return Py_TYPE(obj) == &QV3ReaderType;
}

// ValueError with the given message when the reader is closed.
bool requireOpen(ReaderObject* self, const char* message);

// After a query of the C interface on the reader's handle, made with errno
// cleared, that answered null or 0: true, with OSError naming the reader's
// file raised, when the query failed (the interface set errno) instead of
// finding nothing. A closed reader's null handle fails nothing.
bool interfaceFailed(ReaderObject* self);

// A document of the C interface, get(handle) with errno cleared, decoded;
// no text gives makeDefault(), unless the query failed: OSError then.
template <typename Get>
PyObject* documentOf(ReaderObject* self, Get get, Default makeDefault)
{
    errno = 0;
    char* text = get(self->handle);
    if (!text && interfaceFailed(self))
        return nullptr;
    return loads(text, makeDefault);
}

// The counts of the C interface for the reader's own handle; 0 with OSError
// raised when the query fails.
KIVUINT seqCountOf(ReaderObject* self);
size_t coordSizeOf(ReaderObject* self);

// Operation table.
PyObject* opOpen(PyObject* self);
PyObject* opClose(PyObject* self);
PyObject* opAttributes(PyObject* self);
// An override that raises is reported as unraisable and counts 0; a failed
// query of the reader's own leaves OSError raised with 0.
KIVUINT opSeqCount(PyObject* self);
size_t opCoordSize(PyObject* self);
PyObject* opMetadata(PyObject* self); // `metadata()`, by attribute lookup on subclasses

// The attributes property (computed once); attributesOf reaches a
// subclass's property by attribute lookup.
PyObject* readerAttributesProperty(ReaderObject* self);
PyObject* attributesOf(PyObject* self);

// Frame access (ReaderFrames.cpp).
PyObject* readImageWithSdk(PyObject* self, PyObject* index);
PyObject* readImageFromMemmap(PyObject* self, PyObject* index);
PyObject* readerBytesPerPixel(PyObject* self, PyObject*);
PyObject* readerStrides(PyObject* self, void*);

// Metadata access (ReaderMetadata.cpp).
PyObject* readerMetadata(PyObject* self, PyObject*);
PyObject* readerFrameMetadataDoc(PyObject* self, PyObject* index);
PyObject* readerFrameMetadata(PyObject* self, PyObject* index);
PyObject* readerTextInfo(PyObject* self, PyObject*);
PyObject* readerDescription(PyObject* self, PyObject*);
PyObject* readerExperimentDoc(PyObject* self, PyObject*);
PyObject* readerExperiment(PyObject* self, PyObject*);
PyObject* readerVoxelSize(PyObject* self, PyObject*);
PyObject* readerCoordSize(PyObject* self, PyObject*);
PyObject* readerSeqIndexFromCoords(PyObject* self, PyObject* coords);
PyObject* readerCoordsFromSeqIndex(PyObject* self, PyObject* index);
PyObject* readerCoordInfo(PyObject* self, PyObject*);
PyObject* readerCustomData(PyObject* self, PyObject*);
PyObject* readerGetMetaChunk(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* readerChannelNames(PyObject* self, PyObject*);
PyObject* readerTimeStamps(PyObject* self, PyObject*);

// A new open file, with an offset of its own, of the file the reader reads:
// while the reader is open, the very file the C interface opened, whatever
// stands at `path` by now; once it is closed, the regular file at `path`
// (looked at before it is opened, so that nothing else ever is), and only
// while it is still the file the reader last read, unchanged. An empty
// handle, with OSError naming `path` raised, otherwise.
Kiv::FileHandle readerFile(ReaderObject* self);

// The built-in open(fd, "rb", buffering=0, closefd=False), or null.
PyObject* openDescriptor(int fd);
// Closes the file; keeps an error that is already pending.
bool closeFile(PyObject* file, bool keepPending);

// `with openDescriptor(fd) as f: return body(f)` on a readerFile
// of the reader: the file object is closed, and then its descriptor, on
// every path; an error of the body wins over one of the close.
template <typename Body>
PyObject* withReaderFile(ReaderObject* self, Body&& body)
{
    Kiv::FileHandle fd = readerFile(self);
    if (!fd)
        return nullptr;
    PyObject* file = openDescriptor(fd.get());
    if (!file)
        return nullptr;
    PyObject* result = body(file);
    const bool closed = closeFile(file, result == nullptr);
    Py_DECREF(file);
    if (!closed) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

} // namespace qv3py
