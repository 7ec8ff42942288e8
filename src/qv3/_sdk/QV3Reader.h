#pragma once

// QV3Reader: one image file opened through the C interface, its frames read
// through the interface (SDK mode) or viewed in a read-only memory map of the
// file (memory-map mode), its documents returned as Python objects.
//
// The reader's own calls of its overridable operations go through the
// operation functions below: on the class itself they run the C code
// directly, on a Python subclass they go through attribute lookup and so
// reach the subclass's overrides.
//
// Threads: every call of the C interface on the reader's handle (open and
// close included) runs with the interpreter lock released and the reader's
// own lock held (onHandle below), so that other threads run Python code, and
// read other readers, while one reader opens, decompresses or looks
// something up. One reader still serves one thread at a time, in the order
// its lock is granted. The handle is read and written only under that lock;
// `isOpen` and every Python object only under the interpreter lock.

#include <Python.h>

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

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
    // Guarded by `handleLock`.
    KivFileHandle handle;
    // Made with the object and deleted with it.
    std::mutex* handleLock;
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

// What one call of the C interface on the reader's handle found.
struct HandleCall
{
    bool hadHandle; // false: the reader was closed, the call got a null handle
    int error;      // the errno the call left (cleared before it)
};

// Runs call(handle) with the interpreter lock released and the reader's lock
// held: the lock is waited for only after the interpreter lock is given
// up, and given up before that is taken back, so a thread that holds one of
// them never waits for the other. `call` may replace the handle (open,
// close); it must not touch a Python object. A closed reader passes a null
// handle, which the C interface answers with its failure values.
template <typename Call>
HandleCall onHandle(ReaderObject* self, Call&& call)
{
    HandleCall seen{};
    {
        InterpreterReleased released;
        std::lock_guard<std::mutex> guard(*self->handleLock);
        seen.hadHandle = self->handle != nullptr;
        errno = 0;
        call(self->handle);
        seen.error = errno;
    }
    return seen;
}

// ValueError with `message` when the method had found the reader open (its
// open check passed, or it took a count from the handle: `sawOpen`) and the
// reader had no handle by the time the method called the C interface:
// another thread closed it meanwhile.
bool closedMeanwhile(bool sawOpen, const HandleCall& seen, const char* message);

// After a query of the C interface that answered null or 0: true, with
// OSError naming the reader's file raised, when the query failed (the
// interface set errno) instead of finding nothing. A closed reader's null
// handle fails nothing.
bool interfaceFailed(ReaderObject* self, const HandleCall& seen);

// A document of the C interface, get(handle), decoded; no text gives
// makeDefault(), unless the query failed: OSError then. With a
// `closedMessage` (a method that checked that the reader is open), a reader
// closed meanwhile raises ValueError with it.
template <typename Get>
PyObject* documentOf(ReaderObject* self, Get get, Default makeDefault, const char* closedMessage = nullptr)
{
    char* text = nullptr;
    const HandleCall seen = onHandle(self, [&](KivFileHandle handle) { text = get(handle); });
    if (!text && (closedMeanwhile(closedMessage != nullptr, seen, closedMessage) || interfaceFailed(self, seen)))
        return nullptr;
    return loads(text, makeDefault);
}

// Where a count came from: a subclass's override, the reader's handle, or
// a closed reader (0, which says nothing about the file).
enum class CountFrom { Override, Handle, ClosedReader };

// The counts of the C interface for the reader's own handle; 0 with OSError
// raised when the query fails.
KIVUINT seqCountOf(ReaderObject* self, CountFrom* from = nullptr);
size_t coordSizeOf(ReaderObject* self, CountFrom* from = nullptr);

// Operation table.
PyObject* opOpen(PyObject* self);
PyObject* opClose(PyObject* self);
PyObject* opAttributes(PyObject* self);
// An override that raises is reported as unraisable and counts 0; a failed
// query of the reader's own leaves OSError raised with 0.
KIVUINT opSeqCount(PyObject* self, CountFrom* from = nullptr);
size_t opCoordSize(PyObject* self, CountFrom* from = nullptr);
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
