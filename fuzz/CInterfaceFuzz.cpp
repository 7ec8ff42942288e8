// The C interface over a file written from the input: a TIFF name for
// input that starts like a TIFF file, a container name otherwise. Opens it
// as a C caller would and asks for every count, coordinate, document and
// the first, second and last frame (readFrame says which pictures the
// interface sizes itself).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include <unistd.h>

#include "FuzzSupport.h"
#include "ImageFileFuzz.h"
#include "capi/KivFile.h"
#include "capi/KivFileInternal.h"
#include "io/Checked.h"

namespace {

bool startsLikeTiff(const std::uint8_t* data, std::size_t size)
{
    return size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
}

std::string pathFor(const std::uint8_t* data, std::size_t size)
{
    return "/tmp/qv3-fuzz-capi-" + std::to_string(getpid()) + (startsLikeTiff(data, size) ? ".tif" : ".qv3");
}

void document(char* text)
{
    if (text)
        Kiv_FileFreeString(text);
}

// The bytes of one frame's picture by the attributes, which callers read
// before they read frames (the largest number when they overflow); -1 when
// they do not tell.
long long pictureBytes(KivFileHandle file)
{
    char* text = Kiv_FileGetAttributes(file);
    if (!text)
        return -1;
    long long bytes = -1;
    try {
        const nlohmann::json a = nlohmann::json::parse(text);
        const long long rowBytes = a.value("widthBytes", -1LL);
        const long long rows = a.value("heightPx", -1LL);
        if (rowBytes >= 0 && rows >= 0 && !Kiv::Checked::mul(rowBytes, rows, bytes))
            bytes = std::numeric_limits<long long>::max();
    } catch (const std::exception&) {
    }
    Kiv_FileFreeString(text);
    return bytes;
}

// The bounds the reader holds a file's frames to. A container's frames, and
// a TIFF file's unless they are CCITT fax, are bounded by the bytes their
// codec can decode from the file. Fax codes a bilevel row as its changes
// against the row above, one bit for a row without any whatever its width,
// so a real fax frame of a KB may hold GBs: the reader bounds fax by rows,
// at most 16 to a byte of the file, and refuses fax of more than one
// sample of one bit as undecodable. Which rule holds depends on the
// directory the reader describes every frame by: the first, or in the
// maker's flavour the last of the run of equal-sized ones that starts
// there. Any directory libtiff reads in turn from the first may be that
// one, so a frame counts as one the reader must refuse only when every one
// of them says so. JBIG, 2-D fax (G3 2-D and G4), NeXT, LERC and WebP code
// a frame of any size in a few bytes: the reader takes such a frame up to
// 2 GiB as handed out, when its streams state that size.
struct Bounds
{
    // Some directory is bounded by bytes.
    bool byBytes = true;
    // Some directory is fax within the reader's bounds for fax.
    bool faxAccepted = false;
    // Some directory is in a compression that codes any size.
    bool anySize = false;
};

constexpr long long kAnySizeMostBytes = 1LL << 31;

constexpr long long kFaxRowsPerByte = 16;

// The file is open in the reader, which has silenced libtiff's messages.
Bounds tiffBounds(const std::string& path, std::size_t inputSize)
{
    Bounds bounds;
    TIFF* tif = TIFFOpen(path.c_str(), "rm");
    if (!tif)
        return bounds;
    bounds.byBytes = false;
    do {
        std::uint16_t compression = COMPRESSION_NONE, samples = 1, bits = 1;
        std::uint32_t rows = 0, group3 = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &group3);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
        const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                         compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
        if (compression == COMPRESSION_JBIG || compression == COMPRESSION_CCITTFAX4 ||
            (compression == COMPRESSION_CCITTFAX3 && (group3 & GROUP3OPT_2DENCODING)) ||
            compression == COMPRESSION_NEXT || compression == COMPRESSION_LERC || compression == COMPRESSION_WEBP)
            bounds.anySize = true;
        if (!fax)
            bounds.byBytes = true;
        else if (samples == 1 && bits == 1 && rows <= kFaxRowsPerByte * static_cast<long long>(inputSize))
            bounds.faxAccepted = true;
    } while (TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    return bounds;
}

// Reads one frame. The interface sizes the picture itself for frames whose
// attributes promise a small one, and for frames the reader must refuse
// before it allocates: a fax frame outside the fax bounds, or a frame bound
// by bytes that no codec can expand the input to (no codec with a bound
// decodes more than 2^16 bytes from one stored byte, nor unpacks a decoded
// byte to more than 12 in memory, 2-bit palette indexes to 3-byte colours).
// A frame in between may be real, and is asked for with a record too small
// to hold it, which the interface must refuse unread.
void readFrame(KivFileHandle file, KIVUINT seq, long long bytes, std::size_t inputSize, const Bounds& bounds)
{
    // The frame the interface reads is the one its device hands out.
    Fuzz::guarded([&] {
        Kiv::IoImageFileDevice* device = Kiv::CApi::deviceOf(file);
        if (seq < device->sequenceCount())
            if (const auto frame = device->imageData(seq))
                Fuzz::requireWithinBound(*frame);
    });
    KivPictureRecord picture{};
    constexpr long long kMostPerInputByte = (1LL << 16) * 12;
    const bool beyondEveryCodec = bytes >= 0 && bytes / kMostPerInputByte > static_cast<long long>(inputSize);
    const bool mustRefuse = !bounds.faxAccepted && (!bounds.byBytes || beyondEveryCodec) &&
                            !(bounds.anySize && bytes >= 0 && bytes <= kAnySizeMostBytes);
    if ((bytes >= 0 && bytes <= Fuzz::kMaxFrameBytes) || mustRefuse) {
        Kiv_FileGetImageData(file, seq, &picture);
        Kiv_DestroyPicture(&picture);
        return;
    }
    unsigned char small[64];
    picture.pixels = small;
    picture.size = sizeof small;
    Kiv_FileGetImageData(file, seq, &picture);
}

} // namespace

// The interface writes no diagnostics of its own, but the legacy layer
// beneath it does, to standard output; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = pathFor(data, size);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return 0;
    const bool written = std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !written) {
        std::remove(path.c_str());
        return 0;
    }

    KivFileHandle file = Kiv_FileOpenForReadUtf8(path.c_str());
    if (file) {
        const KIVUINT frames = Kiv_FileGetSeqCount(file);
        const std::size_t coords = Kiv_FileGetCoordSize(file);
        char type[16];
        for (KIVUINT c = 0; c < coords && c < 8; ++c)
            Kiv_FileGetCoordInfo(file, c, type, sizeof type);
        const long long bytes = pictureBytes(file);
        const Bounds bounds = startsLikeTiff(data, size) ? tiffBounds(path, size) : Bounds();
        document(Kiv_FileGetMetadata(file));
        document(Kiv_FileGetTextinfo(file));
        document(Kiv_FileGetExperiment(file));
        for (KIVUINT seq : {KIVUINT(0), KIVUINT(1), KIVUINT(frames - 1)}) {
            KIVUINT loops[8] = {};
            const std::size_t n = Kiv_FileGetCoordsFromSeqIndex(file, seq, loops, 8);
            KIVUINT back = 0;
            Kiv_FileGetSeqIndexFromCoords(file, loops, n, &back);
            document(Kiv_FileGetFrameMetadata(file, seq));
            readFrame(file, seq, bytes, size, bounds);
        }
        Kiv_FileClose(file);
    }
    std::remove(path.c_str());
    return 0;
}
