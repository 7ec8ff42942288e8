/*
 * The flat C interface of the image-file SDK: open a file by name, read its
 * documents as JSON text, translate between loop coordinates and frame
 * sequence indexes, and read a frame into a picture record.
 *
 * A plain C compiler accepts this header. Every function has C linkage except
 * calcWidthBytes, which is declared for C++ callers only.
 *
 * Failures are reported by value: a null pointer, 0, KIV_ERR_INVALIDARG or
 * KIV_ERR_FAIL; no exception leaves the interface.
 *
 * The queries (the counts, the coordinate functions and the document texts)
 * also answer null or 0 where nothing failed: a document the file does not
 * hold, a frame index beyond the last, coordinates of no frame. errno tells
 * the two apart, as for readdir: a query that fails sets it (to the failed
 * file call's own error, such as EIO for a block that cannot be read,
 * EBADMSG for file contents the SDK refuses, ENOMEM, or EINVAL for a null
 * handle or array), and a query that answers leaves it as it was. Clear
 * errno before the call and look at it after a null or 0.
 */
#ifndef KIV_FILE_H
#define KIV_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(KIV_CAPI_EXPORTS) && defined(__GNUC__)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Frame indexes, loop coordinates, counts and picture dimensions. */
typedef uint32_t KIVUINT;

/* An open image file; null stands for no file. Owned by the caller from the
 * open call until Kiv_FileClose. */
typedef void* KivFileHandle;

/* One frame's pixels, packed: rows top row first, widthBytes apart, the
 * components of a pixel side by side within a row. A record whose pixels is
 * null and whose size is 0 is empty; Kiv_FileGetImageData fills an empty
 * record by itself. The buffer is the caller's until Kiv_DestroyPicture. */
typedef struct KivPictureRecord
{
    KIVUINT width;            /* pixels per row */
    KIVUINT height;           /* rows */
    KIVUINT bitsPerComponent; /* significant bits of a component */
    KIVUINT components;       /* interleaved components per pixel */
    size_t widthBytes;        /* bytes from one row to the next, a multiple of 4 */
    size_t size;              /* widthBytes * height */
    void* pixels;             /* allocated by the interface, released by Kiv_DestroyPicture */
} KivPictureRecord;

/* Result codes. The interface itself returns only KIV_OK, KIV_ERR_INVALIDARG
 * and KIV_ERR_FAIL; the others complete the family of names. */
#define KIV_OK 0
#define KIV_ERR_UNEXPECTED (-1)
#define KIV_ERR_NOTIMPL (-2)
#define KIV_ERR_OUTOFMEMORY (-3)
#define KIV_ERR_INVALIDARG (-4)
#define KIV_ERR_NOINTERFACE (-5)
#define KIV_ERR_POINTER (-6)
#define KIV_ERR_HANDLE (-7)
#define KIV_ERR_ABORT (-8)
#define KIV_ERR_FAIL (-9)
#define KIV_ERR_ACCESSDENIED (-10)
#define KIV_ERR_OS_FAIL (-11)
#define KIV_ERR_NOTINITIALIZED (-12)
#define KIV_ERR_NOTFOUND (-13)
#define KIV_ERR_IMPL_FAILED (-14)
#define KIV_ERR_DLG_CANCELED (-15)
#define KIV_ERR_DB_PROC_FAILED (-16)
#define KIV_ERR_OUTOFRANGE (-17)
#define KIV_ERR_PRIVILEGES (-18)
#define KIV_ERR_VERSION (-19)

/* Opens a container (".qv3") or TIFF (".tif", ".tiff", ".stk") file for
 * reading, chosen by the name's extension; null when no device accepts the
 * name or the file does not open, with errno saying why: the failed file
 * call's own error (ENOENT for a missing file, EACCES, EISDIR for a folder,
 * EINVAL for anything else that is no regular file, such as a FIFO or a
 * device, which is never opened), EBADMSG for a name or contents the SDK
 * refuses, ENOMEM, or EINVAL for a null path. An open that succeeds leaves
 * errno as it was. */
KIV_API KivFileHandle Kiv_FileOpenForRead(const wchar_t* path);
KIV_API KivFileHandle Kiv_FileOpenForReadUtf8(const char* path);
/* Closes the file and frees the handle; null is ignored. */
KIV_API void Kiv_FileClose(KivFileHandle file);

/* Number of frames; 0 on failure. */
KIV_API KIVUINT Kiv_FileGetSeqCount(KivFileHandle file);
/* Number of loop coordinates of a frame (0 for a file without loops). */
KIV_API size_t Kiv_FileGetCoordSize(KivFileHandle file);
/* The size of loop `coord`; its type name goes to `type` as strncpy would
 * copy it (no terminating NUL when it fills maxLen bytes). 0 on failure. */
KIV_API KIVUINT Kiv_FileGetCoordInfo(KivFileHandle file, KIVUINT coord, char* type, size_t maxLen);
/* 1 when a frame has exactly these `count` coordinates, its index then in
 * *seqIndex; 0 otherwise. */
KIV_API int Kiv_FileGetSeqIndexFromCoords(KivFileHandle file, const KIVUINT* coords, size_t count, KIVUINT* seqIndex);
/* The coordinates of frame seqIndex: with coords null their count, else the
 * number copied (at most maxCount). 0 on failure. */
KIV_API size_t Kiv_FileGetCoordsFromSeqIndex(KivFileHandle file, KIVUINT seqIndex, KIVUINT* coords, size_t maxCount);

/* The documents as indented JSON text, released with Kiv_FileFreeString;
 * null on failure or when the document is not an object (the experiment:
 * not an array). */
KIV_API char* Kiv_FileGetAttributes(KivFileHandle file);
KIV_API char* Kiv_FileGetMetadata(KivFileHandle file);
KIV_API char* Kiv_FileGetFrameMetadata(KivFileHandle file, KIVUINT seqIndex);
KIV_API char* Kiv_FileGetTextinfo(KivFileHandle file);
KIV_API char* Kiv_FileGetExperiment(KivFileHandle file);
KIV_API void Kiv_FileFreeString(char* text);

/* Reads frame seqIndex into the record, allocating its buffer when the
 * record is empty. KIV_OK, KIV_ERR_INVALIDARG for a null handle or record,
 * KIV_ERR_FAIL otherwise. A buffer the call allocated stays in the record
 * even on failure: release it with Kiv_DestroyPicture in every case. */
KIV_API int Kiv_FileGetImageData(KivFileHandle file, KIVUINT seqIndex, KivPictureRecord* picture);

/* Fills the record and allocates a zeroed buffer of widthBytes * height
 * bytes; returns that size, 0 for a null record or a failed or empty
 * allocation. */
KIV_API size_t Kiv_InitPicture(KivPictureRecord* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent,
                               KIVUINT components);
/* Frees the buffer and clears pixels and size; null is ignored. */
KIV_API void Kiv_DestroyPicture(KivPictureRecord* picture);

#ifdef __cplusplus
} /* extern "C" */

/* width * bytes per component * components, rounded up to a multiple of
 * alignment; bytes per component are 0, 1, 2, 4, 8 for 0, 1-8, 9-16, 17-32,
 * 33-64 bits. 0 for bits above 64 or alignment 0. */
KIV_API size_t calcWidthBytes(unsigned width, unsigned bitsPerComponent, unsigned components, unsigned alignment);
#endif

#endif /* KIV_FILE_H */
