// The picture records of the C interface and the frame read that fills them.

#include "capi/KivFile.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "capi/KivFileInternal.h"
#include "io/Checked.h"

using Kiv::IoImageDataDevice;

namespace {

// Bytes of one component of a picture, by bits: 0 bits take no bytes, else
// 1, 2, 4 or 8; 0 above 64 bits, which no record can describe.
unsigned bytesPerComponent(std::uint64_t bits)
{
    if (bits == 0 || bits > 64)
        return 0;
    return static_cast<unsigned>(IoImageDataDevice::bytesPerComponent(static_cast<long long>(bits)));
}

bool fitsKivUint(long long v)
{
    return v >= 0 && static_cast<unsigned long long>(v) <= std::numeric_limits<KIVUINT>::max();
}

// The bits a frame's record carries: its significant bits when a component
// of that many bits takes as many bytes as the stored one, so that the
// record's line size is the packed line size; else the stored bits.
KIVUINT recordBits(long long used, long long stored)
{
    if (used >= 1 && used <= 64 && bytesPerComponent(static_cast<std::uint64_t>(used)) ==
                                       bytesPerComponent(static_cast<std::uint64_t>(stored)))
        return static_cast<KIVUINT>(used);
    return static_cast<KIVUINT>(stored);
}

// Kiv_InitPicture, with the buffer cleared or left as malloc gives it.
size_t initPicture(KivPictureRecord* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent,
                   KIVUINT components, bool cleared)
{
    if (!picture)
        return 0;
    picture->width = width;
    picture->height = height;
    picture->bitsPerComponent = bitsPerComponent;
    picture->components = components;
    picture->widthBytes = calcWidthBytes(width, bitsPerComponent, components, 4);
    picture->pixels = nullptr;
    picture->size = 0;
    size_t size = 0;
    if (!Kiv::Checked::mul(picture->widthBytes, static_cast<size_t>(height), size))
        return 0;
    picture->size = size;
    if (size == 0)
        return 0;
    picture->pixels = cleared ? std::calloc(size, 1) : std::malloc(size);
    return picture->pixels ? size : 0;
}

// Exchanges the record's buffer for a cleared one of its size. A large
// buffer comes cleared from the kernel's untouched pages, which cost no
// memory until they are written: a frame that failed early costs no more
// than what its read wrote, where clearing the buffer in place would touch
// all of it. A failed allocation leaves the record empty.
void replaceCleared(KivPictureRecord& picture)
{
    std::free(picture.pixels);
    picture.pixels = std::calloc(picture.size, 1);
    if (!picture.pixels)
        picture.size = 0;
}

// Reads the frame into the record; throws on any failure of the device,
// returns KIV_ERR_FAIL for a frame or record it refuses itself.
int readFrame(Kiv::IoImageFileDevice& file, KIVUINT seqIndex, KivPictureRecord& picture)
{
    if (seqIndex >= file.sequenceCount())
        return KIV_ERR_FAIL;
    std::unique_ptr<IoImageDataDevice> data = file.imageData(seqIndex);
    if (!data)
        return KIV_ERR_FAIL;

    // The buffer is sized by what the packing writes: rows of the packed
    // line size, which counts components by their stored width.
    const long long stored = data->bitsPerComponentStored();
    const long long width = data->width();
    const long long height = data->height();
    const long long channels = data->channels();
    if (stored < 1 || stored > 64 || !fitsKivUint(width) || !fitsKivUint(height) || !fitsKivUint(channels))
        return KIV_ERR_FAIL;
    const long long lineSize = data->packedLineSize(4);
    const KIVUINT bits = recordBits(data->bitsPerComponentUsed(), stored);
    const size_t widthBytes = calcWidthBytes(static_cast<unsigned>(width), bits, static_cast<unsigned>(channels), 4);
    size_t need = 0;
    if (static_cast<unsigned long long>(lineSize) != widthBytes ||
        !Kiv::Checked::mul(widthBytes, static_cast<size_t>(height), need))
        return KIV_ERR_FAIL;

    // Clearing a buffer costs about as much as reading a raw frame into it,
    // so a buffer that the read fills whole is not cleared first; should
    // that read fail, the buffer is exchanged for a cleared one, and the
    // caller never sees what the heap held.
    // A device fills whole rows of its own line size: a record whose lines
    // are padded beyond it is cleared.
    const bool filledWhole = data->planes() == 1 && data->fillsWholeRows() &&
                             data->packedLineSize(data->lineAlignment()) == lineSize;
    bool clearOnFailure = false;
    if (!picture.pixels && picture.size == 0) {
        initPicture(&picture, static_cast<KIVUINT>(width), static_cast<KIVUINT>(height), bits,
                    static_cast<KIVUINT>(channels), !filledWhole);
        if (need != 0 && !picture.pixels)
            return KIV_ERR_FAIL; // the allocation failed
        clearOnFailure = filledWhole && picture.pixels;
    } else if (!picture.pixels || picture.size < need) {
        return KIV_ERR_FAIL; // a record handed in that cannot hold the frame
    }

    try {
        if (!data->open(IoImageDataDevice::Read)) {
            if (clearOnFailure)
                replaceCleared(picture);
            return KIV_ERR_FAIL;
        }
        if (need != 0)
            data->packedImage(picture.pixels, lineSize);
    } catch (...) {
        if (clearOnFailure)
            replaceCleared(picture);
        throw;
    }
    return KIV_OK;
}

} // namespace

extern "C" {

int Kiv_FileGetImageData(KivFileHandle file, KIVUINT seqIndex, KivPictureRecord* picture)
{
    Kiv::IoImageFileDevice* device = Kiv::CApi::deviceOf(file);
    if (!device || !picture)
        return KIV_ERR_INVALIDARG;
    try {
        return readFrame(*device, seqIndex, *picture);
    } catch (...) {
        return KIV_ERR_FAIL;
    }
}

size_t Kiv_InitPicture(KivPictureRecord* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent,
                       KIVUINT components)
{
    // Zeroed, so that a read that leaves parts of the frame untouched hands
    // back zeros rather than whatever the heap held.
    return initPicture(picture, width, height, bitsPerComponent, components, true);
}

void Kiv_DestroyPicture(KivPictureRecord* picture)
{
    if (!picture)
        return;
    std::free(picture->pixels);
    picture->pixels = nullptr;
    picture->size = 0;
}

} // extern "C"

size_t calcWidthBytes(unsigned width, unsigned bitsPerComponent, unsigned components, unsigned alignment)
{
    if (bitsPerComponent > 64 || alignment == 0)
        return 0;
    std::uint64_t bytes = 0;
    std::uint64_t rounded = 0;
    if (!Kiv::Checked::mul(std::uint64_t(width) * bytesPerComponent(bitsPerComponent), components, bytes) ||
        !Kiv::Checked::add(bytes, alignment - 1, rounded))
        return 0; // beyond any buffer
    static_assert(sizeof(size_t) >= sizeof(std::uint64_t), "line sizes are 64-bit");
    return static_cast<size_t>(rounded / alignment * alignment);
}
