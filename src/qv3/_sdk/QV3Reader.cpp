#include "QV3Reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#include "ModuleState.h"
#include "capi/KivFileInternal.h"
#include "files/Folder.h"

namespace qv3py {

// ---------------------------------------------------------------- helpers

bool requireOpen(ReaderObject* self, const char* message)
{
    if (self->isOpen)
        return true;
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

bool closedMeanwhile(bool sawOpen, const HandleCall& seen, const char* message)
{
    if (!sawOpen || seen.hadHandle)
        return false;
    PyErr_SetString(PyExc_ValueError, message);
    return true;
}

bool interfaceFailed(ReaderObject* self, const HandleCall& seen)
{
    if (seen.error == 0 || !seen.hadHandle)
        return false;
    errno = seen.error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path);
    return true;
}

namespace {

template <typename Count, typename Query>
Count countOf(ReaderObject* self, Query query, CountFrom* from)
{
    Count count = 0;
    const HandleCall seen = onHandle(self, [&](KivFileHandle handle) { count = query(handle); });
    if (from)
        *from = seen.hadHandle ? CountFrom::Handle : CountFrom::ClosedReader;
    if (count == 0)
        interfaceFailed(self, seen);
    return count;
}

} // namespace

KIVUINT seqCountOf(ReaderObject* self, CountFrom* from)
{
    return countOf<KIVUINT>(self, Kiv_FileGetSeqCount, from);
}

size_t coordSizeOf(ReaderObject* self, CountFrom* from)
{
    return countOf<size_t>(self, Kiv_FileGetCoordSize, from);
}

PyObject* openDescriptor(int fd)
{
    PyObject* builtinOpen = moduleState().builtinOpen;
    if (!builtinOpen) {
        PyErr_SetString(PyExc_ImportError, "init qv3._sdk.latest");
        return nullptr;
    }
    // Unbuffered: a buffered file asks lseek whether it can seek at all
    // before its first seek, and a failure there shows as "not seekable",
    // the errno lost; the raw file raises OSError with it.
    PyRef args(Py_BuildValue("(isi)", fd, "rb", 0));
    PyRef kwargs(Py_BuildValue("{sO}", "closefd", Py_False));
    if (!args || !kwargs)
        return nullptr;
    return PyObject_Call(builtinOpen, args.get(), kwargs.get());
}

bool closeFile(PyObject* file, bool keepPending)
{
    if (keepPending) {
        PendingError pending;
        PyRef result(callMethod(file, "close"));
        if (!result)
            PyErr_Clear();
        return true;
    }
    PyRef result(callMethod(file, "close"));
    return static_cast<bool>(result);
}

namespace {

void setField(PyObject*& field, PyObject* owned)
{
    PyObject* old = field;
    field = owned;
    Py_XDECREF(old);
}

PyObject* fieldOrNone(PyObject* field)
{
    return Py_NewRef(field ? field : Py_None);
}

// Closes the C interface's handle; the reader holds none afterwards. A read
// of another thread on the handle ends first: the close waits for the lock.
void closeHandle(ReaderObject* self)
{
    onHandle(self, [](KivFileHandle& handle) {
        Kiv_FileClose(handle);
        handle = nullptr;
    });
    self->isOpen = 0;
}

// 1 when attributes.compressionType is not None, 0 when it is, -1 on error.
int isCompressed(PyObject* self)
{
    PyRef attributes(attributesOf(self));
    if (!attributes)
        return -1;
    PyRef compression(PyObject_GetAttrString(attributes.get(), "compressionType"));
    if (!compression)
        return -1;
    return compression.get() != Py_None;
}

PyObject* metadataDoc(PyObject* self);
bool bindFrameReader(ReaderObject* self);

// The OSError of a path the C interface could not open, errno saying why:
// of the subclass Python raises for that errno (FileNotFoundError,
// PermissionError, IsADirectoryError, ...), with the errno, but with the
// module's text alone (a strerror or a filename would make it print
// "[Errno N] ..."). A file that opened and whose contents were refused
// (EBADMSG) failed no call: a plain OSError without errno.
void raiseOpenFailure(PyObject* path, int error)
{
    PyRef text(PyUnicode_FromFormat("Could not open file: %S", path));
    if (!text)
        return;
    if (error == 0 || error == EBADMSG) {
        PyErr_SetObject(PyExc_OSError, text.get());
        return;
    }
    // OSError(errno, text) is an instance of the subclass for errno.
    PyRef probe(PyObject_CallFunction(PyExc_OSError, "is", error, ""));
    PyObject* type = probe ? reinterpret_cast<PyObject*>(Py_TYPE(probe.get())) : nullptr;
    PyRef failure(type ? PyObject_CallOneArg(type, text.get()) : nullptr);
    PyRef number(failure ? PyLong_FromLong(error) : nullptr);
    if (number && PyObject_SetAttrString(failure.get(), "errno", number.get()) == 0)
        PyErr_SetObject(type, failure.get());
}

// The path as UTF-8 for the C interface and the file system; null with the
// error raised when it is no str, or holds a zero byte (which would end
// the name there and so name another file).
const char* utf8PathOf(PyObject* path)
{
    if (!PyUnicode_Check(path)) {
        raiseExpected("unicode", path);
        return nullptr;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(path, &length);
    if (utf8 && std::strlen(utf8) != static_cast<size_t>(length)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in path");
        return nullptr;
    }
    return utf8;
}

FileIdentity identityOf(const struct stat& st)
{
    FileIdentity id;
    id.known = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modifiedSeconds = static_cast<long long>(st.st_mtim.tv_sec);
    id.modifiedNanoseconds = st.st_mtim.tv_nsec;
    return id;
}

// The identity of the file the C interface opened for the reader's handle;
// not known when it cannot be looked at (or the reader is closed).
FileIdentity handleIdentity(ReaderObject* self)
{
    FileIdentity id;
    onHandle(self, [&](KivFileHandle handle) {
        struct stat st {};
        const int fd = Kiv::CApi::fileDescriptorOf(handle);
        if (fd >= 0 && ::fstat(fd, &st) == 0)
            id = identityOf(st);
    });
    return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

// A read-only memory map of the whole of the reader's file (mmap keeps a
// descriptor of its own), of the size looked up here: mmap, given no size,
// looks it up itself and, when that fails, maps 0 bytes, which the kernel
// refuses with EINVAL.
PyObject* mapReaderFile(ReaderObject* self)
{
    PyRef mmapModule(moduleAttr("mmap"));
    PyRef mmapType(mmapModule ? PyObject_GetAttrString(mmapModule.get(), "mmap") : nullptr);
    PyRef access(mmapType ? PyObject_GetAttrString(mmapModule.get(), "ACCESS_READ") : nullptr);
    if (!access)
        return nullptr;
    Kiv::FileHandle fd = readerFile(self);
    if (!fd)
        return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path);
        return nullptr;
    }
    PyRef args(Py_BuildValue("(iL)", fd.get(), static_cast<long long>(st.st_size)));
    PyRef kwargs(Py_BuildValue("{sO}", "access", access.get()));
    if (!args || !kwargs)
        return nullptr;
    return PyObject_Call(mmapType.get(), args.get(), kwargs.get());
}

// The caches derived from a file's attributes.
PyObject* ReaderObject::* const attributeCaches[] = {&ReaderObject::attributesCache, &ReaderObject::dtypeCache,
                                                     &ReaderObject::rawFrameShapeCache, &ReaderObject::stridesCache};

// ------------------------------------------------------------ open, close

PyObject* readerOpen(ReaderObject* self)
{
    if (self->isOpen)
        Py_RETURN_NONE;
    // Held: the steps below call Python code, which may assign `path`.
    PyRef pathRef(Py_NewRef(self->path ? self->path : Py_None));
    PyObject* path = pathRef.get();
    const char* utf8 = utf8PathOf(path);
    if (!utf8)
        return nullptr;
    // The name is looked up here, once: from now on everything is read from
    // the file the C interface opened, which the name may no longer lead to
    // (a program that writes a new file and renames it over the old one).
    // Another thread may have opened the reader while this one waited.
    bool opened = false;
    const HandleCall seen = onHandle(self, [&](KivFileHandle& handle) {
        if (!handle)
            handle = Kiv_FileOpenForReadUtf8(utf8);
        opened = handle != nullptr;
    });
    if (seen.hadHandle)
        Py_RETURN_NONE;
    if (!opened) {
        raiseOpenFailure(path, seen.error);
        return nullptr;
    }
    self->isOpen = 1;

    PyObject* obj = reinterpret_cast<PyObject*>(self);
    auto fail = [self]() -> PyObject* {
        // A failed step after the handle opened leaves nothing open.
        PendingError pending;
        closeHandle(self);
        return nullptr;
    };

    // What a reader keeps across close() and open() holds for the file it
    // was read from; a file put in its place since (another device and
    // inode, size or modification time) is read afresh: its attributes, the
    // read mode and frame reader they choose, and its frame map.
    const FileIdentity file = handleIdentity(self);
    const bool replaced = self->openedBefore && !sameFile(self->cachedFrom, file);
    if (replaced)
        for (PyObject* ReaderObject::*cache : attributeCaches)
            setField(self->*cache, Py_NewRef(Py_None));

    if (self->requestedReadUsingSdk == nullptr || self->requestedReadUsingSdk == Py_None) {
        const int compressed = isCompressed(obj);
        if (compressed < 0)
            return fail();
        setField(self->readUsingSdk, Py_NewRef(compressed ? Py_True : Py_False));
    } else {
        setField(self->readUsingSdk, Py_NewRef(self->requestedReadUsingSdk));
        const int compressed = isCompressed(obj);
        if (compressed < 0)
            return fail();
        if (compressed) {
            // A memory map holds a compressed file's frames as they are
            // stored: every false mode is refused, 0, "" or numpy.False_ as
            // much as False.
            const int requested = PyObject_IsTrue(self->requestedReadUsingSdk);
            if (requested < 0)
                return fail();
            if (!requested) {
                closeHandle(self);
                PyErr_SetString(PyExc_ValueError, "Cannot read compressed qv3 files with `read_using_sdk=False`");
                return nullptr;
            }
        }
    }

    if (replaced && !bindFrameReader(self))
        return fail();
    const int useSdk = PyObject_IsTrue(self->readUsingSdk);
    if (useSdk < 0)
        return fail();
    if (!useSdk) {
        PyObject* map = mapReaderFile(self);
        if (!map)
            return fail();
        setField(self->mmap, map);
    }
    self->openedBefore = true;
    self->cachedFrom = file;
    Py_RETURN_NONE;
}

// A look at the reader's file beside the model (a TIFF file's photometric
// tag, the size of a container): through the file the C interface opened
// for the handle, never by its name again.
struct FileLook
{
    HandleCall seen{};
    long long size = -1; // -1: the file could not be looked at (errno in seen)
    std::string bytes;   // what was read, fewer at the end of the file
    bool fits = true;
};

FileLook lookAtFile(ReaderObject* self, unsigned long long offset, unsigned long long size)
{
    FileLook look;
    look.seen = onHandle(self, [&](KivFileHandle handle) {
        const int fd = handle ? Kiv::CApi::fileDescriptorOf(handle) : -1;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return;
        const auto held = static_cast<unsigned long long>(st.st_size);
        if (offset < held && size > 0) {
            // Never more than the file holds, whatever size is asked.
            try {
                look.bytes.resize(static_cast<std::size_t>(std::min(size, held - offset)));
            } catch (const std::bad_alloc&) {
                look.fits = false;
                return;
            }
        }
        std::size_t got = 0;
        for (int interrupted = 0; got < look.bytes.size();) {
            const ssize_t n =
                ::pread(fd, &look.bytes[got], look.bytes.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR && ++interrupted < 100)
                continue;
            if (n < 0)
                return;
            if (n == 0)
                break; // cut short since the look at its size
            got += static_cast<std::size_t>(n);
        }
        look.bytes.resize(got);
        look.size = st.st_size;
    });
    return look;
}

// The look's failure raised, or false when it has none.
bool lookFailed(ReaderObject* self, const FileLook& look)
{
    static const char closedMessage[] = "Attempt to read from closed qv3 file";
    if (closedMeanwhile(true, look.seen, closedMessage))
        return true;
    if (!look.fits) {
        PyErr_NoMemory();
        return true;
    }
    if (look.size >= 0)
        return false;
    errno = look.seen.error != 0 ? look.seen.error : EBADF;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path ? self->path : Py_None);
    return true;
}

PyObject* readerFileSize(ReaderObject* self)
{
    if (!requireOpen(self, "Attempt to read from closed qv3 file"))
        return nullptr;
    const FileLook look = lookAtFile(self, 0, 0);
    return lookFailed(self, look) ? nullptr : PyLong_FromLongLong(look.size);
}

PyObject* readerFileBytes(ReaderObject* self, PyObject* args)
{
    unsigned long long offset = 0;
    unsigned long long size = 0;
    if (!PyArg_ParseTuple(args, "KK:_file_bytes", &offset, &size) ||
        !requireOpen(self, "Attempt to read from closed qv3 file"))
        return nullptr;
    const FileLook look = lookAtFile(self, offset, size);
    if (lookFailed(self, look))
        return nullptr;
    return PyBytes_FromStringAndSize(look.bytes.data(), static_cast<Py_ssize_t>(look.bytes.size()));
}

PyObject* readerClose(ReaderObject* self)
{
    if (!self->isOpen)
        Py_RETURN_NONE;
    closeHandle(self);
    const int useSdk = PyObject_IsTrue(self->readUsingSdk ? self->readUsingSdk : Py_None);
    if (useSdk < 0)
        return nullptr;
    if (!useSdk) {
        PyRef map(fieldOrNone(self->mmap));
        PyRef closed(callMethod(map.get(), "close"));
        if (!closed)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* readerAttributesDoc(ReaderObject* self)
{
    PyRef doc(documentOf(self, Kiv_FileGetAttributes, Default::Dict));
    if (!doc || !expectDictOrNone(doc.get()))
        return nullptr;
    return doc.release();
}

PyObject* readerMetadataDoc(ReaderObject* self)
{
    if (!requireOpen(self, "Attempt to get metadata from closed qv3 file"))
        return nullptr;
    PyRef doc(documentOf(self, Kiv_FileGetMetadata, Default::Dict, "Attempt to get metadata from closed qv3 file"));
    if (!doc || !expectDictOrNone(doc.get()))
        return nullptr;
    return doc.release();
}

PyObject* metadataDoc(PyObject* self)
{
    return isExactReader(self) ? readerMetadataDoc(asReader(self)) : callMethod(self, "_metadata");
}

// ---------------------------------------------------------- construction

// Unpacks exactly two values the way `a, b = value` does.
bool unpackPair(PyObject* value, PyRef& first, PyRef& second)
{
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        return false;
    }
    PyRef* slots[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        slots[i]->reset(PyIter_Next(iterator.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return false;
        }
    }
    PyRef extra(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// Binds `_read_image` for the read mode in force and, in memory-map mode,
// reads the frame and metadata maps with the chunk-map reader from the file
// the C interface opened: steps the constructor takes once, and a reopen
// again for a file put in the place of the one it read them from.
bool bindFrameReader(ReaderObject* self)
{
    const int useSdk = PyObject_IsTrue(self->readUsingSdk);
    if (useSdk < 0)
        return false;
    setField(self->readImage, Py_NewRef(Py_None));
    if (useSdk) {
        self->readImageTag = ReadImageTag::WithSdk;
        PyObject* frameMap = PyDict_New();
        if (!frameMap)
            return false;
        setField(self->frameMap, frameMap);
        PyObject* metaMap = PyDict_New();
        if (!metaMap)
            return false;
        setField(self->metaMap, metaMap);
        self->maxFrameIndex = 0;
        return true;
    }

    self->readImageTag = ReadImageTag::FromMemmap;
    // A subclass whose open() did not open leaves no file to read.
    if (!requireOpen(self, "Attempt to read from closed qv3 file"))
        return false;
    PyRef readChunkMap(moduleAttr("read_new_chunkmap"));
    if (!readChunkMap)
        return false;
    PyRef maps(withReaderFile(self, [&](PyObject* file) -> PyObject* {
        PyRef callArgs(PyTuple_Pack(1, file));
        PyRef callKwargs(Py_BuildValue("{sOsO}", "validate_frames", self->validateFrames, "search_window",
                                       self->searchWindow));
        if (!callArgs || !callKwargs)
            return nullptr;
        return PyObject_Call(readChunkMap.get(), callArgs.get(), callKwargs.get());
    }));
    if (!maps)
        return false;
    PyRef frameMap, metaMap;
    if (!unpackPair(maps.get(), frameMap, metaMap))
        return false;
    if (!expectDictOrNone(frameMap.get()) || !expectDictOrNone(metaMap.get()))
        return false;
    setField(self->frameMap, frameMap.release());
    setField(self->metaMap, metaMap.release());

    const int validate = PyObject_IsTrue(self->validateFrames);
    if (validate < 0)
        return false;
    if (validate) {
        PyRef key(PyUnicode_FromString("good"));
        if (!key)
            return false;
        PyRef good(PyObject_GetItem(self->frameMap, key.get()));
        if (!good || !expectDictOrNone(good.get()))
            return false;
        setField(self->frameMap, good.release());
    }
    PyRef largest(PyObject_CallOneArg(moduleState().builtinMax, self->frameMap));
    if (!largest)
        return false;
    int32_t maxIndex = 0;
    if (!toInt32(largest.get(), maxIndex))
        return false;
    self->maxFrameIndex = maxIndex;
    return true;
}

// The object fields, for start values, the collector's walk and clearing.
PyObject* ReaderObject::* const objectFields[] = {
    &ReaderObject::path,         &ReaderObject::frameMap,        &ReaderObject::metaMap,
    &ReaderObject::mmap,         &ReaderObject::stridesCache,    &ReaderObject::attributesCache,
    &ReaderObject::dtypeCache,   &ReaderObject::rawFrameShapeCache, &ReaderObject::readImage,
    &ReaderObject::readUsingSdk, &ReaderObject::requestedReadUsingSdk, &ReaderObject::validateFrames,
    &ReaderObject::searchWindow};

void initFields(ReaderObject* self)
{
    self->handle = nullptr;
    self->handleLock = new std::mutex;
    self->isOpen = 0;
    self->maxFrameIndex = 0;
    self->readImageTag = ReadImageTag::None;
    self->openedBefore = false;
    self->cachedFrom = FileIdentity{};
    for (PyObject* ReaderObject::*field : objectFields)
        self->*field = Py_NewRef(Py_None);
}

const char* const constructorKeywords[] = {"path", "validate_frames", "search_window", "read_using_sdk", nullptr};

PyObject* readerNew(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded([&]() -> PyObject* {
        PyObject* pathArg = nullptr;
        PyObject* validateFrames = Py_False;
        PyObject* searchWindow = nullptr;
        PyObject* readUsingSdk = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:QV3Reader", const_cast<char**>(constructorKeywords),
                                         &pathArg, &validateFrames, &searchWindow, &readUsingSdk))
            return nullptr;
        PyRef defaultWindow;
        if (!searchWindow) {
            defaultWindow.reset(PyLong_FromLong(100));
            if (!defaultWindow)
                return nullptr;
            searchWindow = defaultWindow.get();
        }

        PyRef selfRef(type->tp_alloc(type, 0));
        if (!selfRef)
            return nullptr;
        PyObject* obj = selfRef.get();
        ReaderObject* self = asReader(obj);
        initFields(self);

        PyObject* pathStr = PyObject_Str(pathArg);
        if (!pathStr)
            return nullptr;
        setField(self->path, pathStr);
        setField(self->requestedReadUsingSdk, Py_NewRef(readUsingSdk));
        setField(self->validateFrames, Py_NewRef(validateFrames));
        setField(self->searchWindow, Py_NewRef(searchWindow));

        PyRef opened(opOpen(obj));
        if (!opened)
            return nullptr;

        PyRef useSdkObj(Py_NewRef(readUsingSdk));
        if (readUsingSdk == Py_None) {
            const int compressed = isCompressed(obj);
            if (compressed < 0)
                return nullptr;
            useSdkObj.reset(Py_NewRef(compressed ? Py_True : Py_False));
        }
        setField(self->readUsingSdk, Py_NewRef(useSdkObj.get()));
        if (!bindFrameReader(self))
            return nullptr;
        return selfRef.release();
    });
}

// A subclass's __init__ may call super().__init__ with the constructor's
// arguments; the work was done when the object was created.
int readerInit(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject *path = nullptr, *validateFrames = nullptr, *searchWindow = nullptr, *readUsingSdk = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:QV3Reader", const_cast<char**>(constructorKeywords), &path,
                                     &validateFrames, &searchWindow, &readUsingSdk))
        return -1;
    return 0;
}

int readerTraverse(PyObject* obj, visitproc visit, void* arg)
{
    ReaderObject* self = asReader(obj);
    for (PyObject* ReaderObject::*field : objectFields)
        Py_VISIT(self->*field);
    return 0;
}

int readerClear(PyObject* obj)
{
    ReaderObject* self = asReader(obj);
    for (PyObject* ReaderObject::*field : objectFields)
        Py_CLEAR(self->*field);
    return 0;
}

void readerDealloc(PyObject* obj)
{
    ReaderObject* self = asReader(obj);
    PyObject_GC_UnTrack(obj);
    {
        PendingError pending;
        if (self->handleLock) {
            // Nobody else holds a reference, so nobody holds the lock: the
            // handle is closed without giving up the interpreter lock.
            {
                std::lock_guard<std::mutex> guard(*self->handleLock);
                Kiv_FileClose(self->handle);
                self->handle = nullptr;
            }
            delete self->handleLock;
            self->handleLock = nullptr;
        }
        readerClear(obj);
    }
    Py_TYPE(obj)->tp_free(obj);
}

// ------------------------------------------------------------ methods

PyObject* mOpen(PyObject* self, PyObject*)
{
    return guarded([&] { return readerOpen(asReader(self)); });
}

PyObject* mClose(PyObject* self, PyObject*)
{
    return guarded([&] { return readerClose(asReader(self)); });
}

PyObject* mEnter(PyObject* self, PyObject*)
{
    return guarded([&]() -> PyObject* {
        PyRef opened(opOpen(self));
        if (!opened)
            return nullptr;
        return Py_NewRef(self);
    });
}

PyObject* mExit(PyObject* self, PyObject*)
{
    return guarded([&]() -> PyObject* {
        PyRef closed(opClose(self));
        if (!closed)
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* mAttributes(PyObject* self, PyObject*)
{
    return guarded([&] { return readerAttributesDoc(asReader(self)); });
}

PyObject* mMetadataDoc(PyObject* self, PyObject*)
{
    return guarded([&] { return readerMetadataDoc(asReader(self)); });
}

PyObject* mSeqCount(PyObject* self, PyObject*)
{
    return guarded([&]() -> PyObject* {
        const KIVUINT count = seqCountOf(asReader(self));
        return PyErr_Occurred() ? nullptr : PyLong_FromUnsignedLong(count);
    });
}

PyObject* mReduce(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyObject* mReadImageWithSdk(PyObject* self, PyObject* index)
{
    return guarded([&] { return readImageWithSdk(self, index); });
}

PyObject* mReadImageFromMemmap(PyObject* self, PyObject* index)
{
    return guarded([&] { return readImageFromMemmap(self, index); });
}

PyObject* mFileSize(PyObject* self, PyObject*)
{
    return guarded([&] { return readerFileSize(asReader(self)); });
}

PyObject* mFileBytes(PyObject* self, PyObject* args)
{
    return guarded([&] { return readerFileBytes(asReader(self), args); });
}

PyObject* mBytesPerPixel(PyObject* self, PyObject* unused)
{
    return guarded([&] { return readerBytesPerPixel(self, unused); });
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guardedMethod(PyObject* self, PyObject* arg)
{
    return guarded([&] { return F(self, arg); });
}

PyObject* mGetMetaChunk(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return guarded([&] { return readerGetMetaChunk(self, args, kwargs); });
}

const char coordInfoDoc[] =
    "Returns a list of tuples (index, type, size) for each coordinate.\n"
    "\n"
    "e.g. [(0, 'NETimeLoop', 5), (1, 'XYPosLoop', 2), (2, 'ZStackLoop', 5)]";

PyMethodDef readerMethods[] = {
    {"open", mOpen, METH_NOARGS, "Opens the file again after close()."},
    {"close", mClose, METH_NOARGS, "Closes the file and, in memory-map mode, its map."},
    {"__enter__", mEnter, METH_NOARGS, nullptr},
    {"__exit__", mExit, METH_VARARGS, nullptr},
    {"_attributes", mAttributes, METH_NOARGS, "The attributes document."},
    {"_metadata", mMetadataDoc, METH_NOARGS, "The metadata document."},
    {"_seq_count", mSeqCount, METH_NOARGS, "The number of frames."},
    {"_read_image_with_sdk", mReadImageWithSdk, METH_O, "Reads one frame through the SDK."},
    {"_read_image_from_memmap", mReadImageFromMemmap, METH_O, "Views one frame in the file's memory map."},
    {"_bytes_per_pixel", mBytesPerPixel, METH_NOARGS, "Bytes of one component."},
    {"_file_size", mFileSize, METH_NOARGS, "The size of the file the reader opened."},
    {"_file_bytes", mFileBytes, METH_VARARGS,
     "_file_bytes(offset, size): up to size bytes of the file the reader opened, from offset."},
    {"metadata", guardedMethod<readerMetadata>, METH_NOARGS, "The metadata as a Metadata object."},
    {"_frame_metadata", guardedMethod<readerFrameMetadataDoc>, METH_O, "The frame metadata document of one frame."},
    {"frame_metadata", guardedMethod<readerFrameMetadata>, METH_O, "The frame metadata of one frame."},
    {"text_info", guardedMethod<readerTextInfo>, METH_NOARGS, "The text info document."},
    {"_description", guardedMethod<readerDescription>, METH_NOARGS, "The description of the text info."},
    {"_experiment", guardedMethod<readerExperimentDoc>, METH_NOARGS, "The experiment loop documents."},
    {"experiment", guardedMethod<readerExperiment>, METH_NOARGS, "The experiment loops."},
    {"voxel_size", guardedMethod<readerVoxelSize>, METH_NOARGS, "The first channel's axes calibration."},
    {"_coord_size", guardedMethod<readerCoordSize>, METH_NOARGS, "The number of loop dimensions."},
    {"_seq_index_from_coords", guardedMethod<readerSeqIndexFromCoords>, METH_O,
     "The sequence index of the frame at these loop coordinates."},
    {"_coords_from_seq_index", guardedMethod<readerCoordsFromSeqIndex>, METH_O,
     "The loop coordinates of one frame."},
    {"_coord_info", guardedMethod<readerCoordInfo>, METH_NOARGS, coordInfoDoc},
    {"_custom_data", guardedMethod<readerCustomData>, METH_NOARGS, "The custom data blocks by name."},
    {"_get_meta_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mGetMetaChunk)),
     METH_VARARGS | METH_KEYWORDS, "The data of one metadata chunk."},
    {"channel_names", guardedMethod<readerChannelNames>, METH_NOARGS, "The channel names."},
    {"time_stamps", guardedMethod<readerTimeStamps>, METH_NOARGS, "Relative time of each frame in ms."},
    {"__reduce__", mReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------- attributes

PyObject* getPath(PyObject* self, void*)
{
    return fieldOrNone(asReader(self)->path);
}

int setPath(PyObject* self, PyObject* value, void*)
{
    if (value && value != Py_None && !PyUnicode_CheckExact(value)) {
        raiseExpected("unicode", value);
        return -1;
    }
    setField(asReader(self)->path, Py_NewRef(value ? value : Py_None));
    return 0;
}

template <PyObject* ReaderObject::*Field>
PyObject* getDictField(PyObject* self, void*)
{
    return fieldOrNone(asReader(self)->*Field);
}

template <PyObject* ReaderObject::*Field>
int setDictField(PyObject* self, PyObject* value, void*)
{
    if (value && value != Py_None && !PyDict_CheckExact(value)) {
        raiseExpected("dict", value);
        return -1;
    }
    setField(asReader(self)->*Field, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* getReadImage(PyObject* self, void*)
{
    ReaderObject* reader = asReader(self);
    switch (reader->readImageTag) {
    case ReadImageTag::WithSdk:
        return PyObject_GetAttrString(self, "_read_image_with_sdk");
    case ReadImageTag::FromMemmap:
        return PyObject_GetAttrString(self, "_read_image_from_memmap");
    case ReadImageTag::None:
        break;
    }
    return fieldOrNone(reader->readImage);
}

int setReadImage(PyObject* self, PyObject* value, void*)
{
    ReaderObject* reader = asReader(self);
    reader->readImageTag = ReadImageTag::None;
    setField(reader->readImage, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* getReadUsingSdk(PyObject* self, void*)
{
    return fieldOrNone(asReader(self)->readUsingSdk);
}

int setReadUsingSdk(PyObject* self, PyObject* value, void*)
{
    setField(asReader(self)->readUsingSdk, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* getAttributes(PyObject* self, void*)
{
    return guarded([&] { return readerAttributesProperty(asReader(self)); });
}

PyObject* getStrides(PyObject* self, void* closure)
{
    return guarded([&] { return readerStrides(self, closure); });
}

PyGetSetDef readerGetSet[] = {
    {"path", getPath, setPath, "The file path.", nullptr},
    {"_frame_map", getDictField<&ReaderObject::frameMap>, setDictField<&ReaderObject::frameMap>,
     "Frame index to the file offset of its pixels (memory-map mode).", nullptr},
    {"_meta_map", getDictField<&ReaderObject::metaMap>, setDictField<&ReaderObject::metaMap>,
     "Metadata chunk name to its position (memory-map mode).", nullptr},
    {"_read_image", getReadImage, setReadImage, "The method that reads one frame.", nullptr},
    {"_read_using_sdk", getReadUsingSdk, setReadUsingSdk, "True in SDK mode.", nullptr},
    {"attributes", getAttributes, nullptr, "The image attributes.", nullptr},
    {"_strides", getStrides, nullptr, "Byte strides of a frame with padded rows, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

Kiv::FileHandle readerFile(ReaderObject* self)
{
    PyRef path(Py_NewRef(self->path ? self->path : Py_None));
    Kiv::FileHandle file;
    const HandleCall seen = onHandle(self, [&](KivFileHandle handle) {
        if (!handle)
            return;
        // The handle's own file, opened again for an offset of its own, so
        // that reads here and in forked children never move each other's.
        // Where /proc is missing this opens the name the C interface opened
        // once more, and keeps it only when it is that file.
        const int fd = Kiv::CApi::fileDescriptorOf(handle);
        struct stat st {};
        if (fd < 0)
            errno = EBADF;
        else if (::fstat(fd, &st) == 0)
            file = Kiv::Folder::reopen(fd, st, AT_FDCWD, Kiv::CApi::deviceOf(handle)->filename(), O_RDONLY, true);
    });
    errno = seen.error;
    if (!seen.hadHandle) {
        // Closed: the chunk positions the reader keeps hold only for the file
        // it last read, as it was then.
        const char* utf8 = utf8PathOf(path.get());
        if (!utf8)
            return file;
        struct stat st {};
        file = Kiv::Folder::openRegularAt(AT_FDCWD, utf8, O_RDONLY, true, st);
        if (file && !sameFile(self->cachedFrom, identityOf(st))) {
            file.close();
            errno = ESTALE;
        }
    }
    if (!file)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
    return file;
}

PyObject* readerAttributesProperty(ReaderObject* self)
{
    if (self->attributesCache && self->attributesCache != Py_None)
        return Py_NewRef(self->attributesCache);
    if (!requireOpen(self, "Attempt to get attributes from closed qv3 file"))
        return nullptr;
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    PyRef metadata(metadataDoc(obj));
    if (!metadata)
        return nullptr;
    PyRef contents(PyObject_CallMethod(metadata.get(), "get", "s", "contents"));
    if (!contents)
        return nullptr;
    PyRef attributes(opAttributes(obj));
    if (!attributes)
        return nullptr;

    PyRef channelCount;
    const int haveContents = PyObject_IsTrue(contents.get());
    if (haveContents < 0)
        return nullptr;
    if (haveContents)
        channelCount.reset(PyObject_CallMethod(contents.get(), "get", "s", "channelCount"));
    else
        channelCount.reset(PyObject_CallMethod(attributes.get(), "get", "si", "componentCount", 1));
    if (!channelCount)
        return nullptr;

    if (!PyDict_Check(attributes.get())) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                     Py_TYPE(attributes.get())->tp_name);
        return nullptr;
    }
    PyRef kwargs(PyDict_Copy(attributes.get()));
    if (!kwargs)
        return nullptr;
    PyRef channelCountKey(PyUnicode_FromString("channelCount"));
    if (!channelCountKey)
        return nullptr;
    const int doubled = PyDict_Contains(kwargs.get(), channelCountKey.get());
    if (doubled < 0)
        return nullptr;
    if (doubled) {
        PyErr_SetString(PyExc_TypeError, "Attributes() got multiple values for keyword argument 'channelCount'");
        return nullptr;
    }
    if (PyDict_SetItemString(kwargs.get(), "channelCount", channelCount.get()) < 0)
        return nullptr;
    PyRef structures(moduleAttr("structures"));
    PyRef attributesType(structures ? PyObject_GetAttrString(structures.get(), "Attributes") : nullptr);
    if (!attributesType)
        return nullptr;
    PyRef emptyArgs(PyTuple_New(0));
    if (!emptyArgs)
        return nullptr;
    PyObject* result = PyObject_Call(attributesType.get(), emptyArgs.get(), kwargs.get());
    if (!result)
        return nullptr;
    setField(self->attributesCache, Py_NewRef(result));
    return result;
}

// ------------------------------------------------------ operation table

PyObject* opOpen(PyObject* self)
{
    return isExactReader(self) ? readerOpen(asReader(self)) : callMethod(self, "open");
}

PyObject* opClose(PyObject* self)
{
    return isExactReader(self) ? readerClose(asReader(self)) : callMethod(self, "close");
}

PyObject* opAttributes(PyObject* self)
{
    return isExactReader(self) ? readerAttributesDoc(asReader(self)) : callMethod(self, "_attributes");
}

namespace {

// A count from an override: an error is reported as unraisable and counts 0.
unsigned long long countFromOverride(PyObject* self, const char* name, unsigned long long limit)
{
    PyRef value(callMethod(self, name));
    unsigned long long count = 0;
    if (value) {
        count = PyLong_AsUnsignedLongLong(value.get());
        if (!PyErr_Occurred() && count > limit)
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to KIVUINT");
    }
    if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(self);
        return 0;
    }
    return count;
}

// True unless the reader's class takes the operation `name` from QV3Reader:
// only an override goes through attribute lookup, so that a subclass that
// keeps the operation gets its failures raised, not counted 0.
bool overrides(PyObject* self, const char* name)
{
    if (isExactReader(self))
        return false;
    PyRef own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name));
    PyRef base(own ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(&QV3ReaderType), name) : nullptr);
    if (!base) {
        PyErr_Clear(); // looked up again, and reported, by the call
        return true;
    }
    return own.get() != base.get();
}

} // namespace

KIVUINT opSeqCount(PyObject* self, CountFrom* from)
{
    if (from)
        *from = CountFrom::Override;
    if (!overrides(self, "_seq_count"))
        return seqCountOf(asReader(self), from);
    return static_cast<KIVUINT>(countFromOverride(self, "_seq_count", 0xFFFFFFFFull));
}

size_t opCoordSize(PyObject* self, CountFrom* from)
{
    if (from)
        *from = CountFrom::Override;
    if (!overrides(self, "_coord_size"))
        return coordSizeOf(asReader(self), from);
    return static_cast<size_t>(countFromOverride(self, "_coord_size", SIZE_MAX));
}

PyObject* attributesOf(PyObject* self)
{
    if (isExactReader(self))
        return readerAttributesProperty(asReader(self));
    return PyObject_GetAttrString(self, "attributes");
}

PyObject* opMetadata(PyObject* self)
{
    return isExactReader(self) ? readerMetadata(self, nullptr) : callMethod(self, "metadata");
}

PyTypeObject QV3ReaderType = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "qv3._sdk.latest.QV3Reader";
    type.tp_basicsize = sizeof(ReaderObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = "QV3Reader(path, validate_frames=False, search_window=100, read_using_sdk=None)\n\n"
                  "Reads one image file: its documents as Python objects, its frames as NumPy arrays.";
    type.tp_new = readerNew;
    type.tp_init = readerInit;
    type.tp_dealloc = readerDealloc;
    type.tp_traverse = readerTraverse;
    type.tp_clear = readerClear;
    type.tp_methods = readerMethods;
    type.tp_getset = readerGetSet;
    return type;
}();

} // namespace qv3py
