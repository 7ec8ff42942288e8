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

#include <unistd.h>

#include "FuzzSupport.h"
#include "capi/KivFile.h"
#include "io/Checked.h"

namespace {

std::string pathFor(const std::uint8_t* data, std::size_t size)
{
    const bool tiff = size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
    return "/tmp/qv3-fuzz-capi-" + std::to_string(getpid()) + (tiff ? ".tif" : ".qv3");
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

// Reads one frame. The interface sizes the picture itself for frames whose
// attributes promise a small one, and for frames no codec can expand the
// input to: no codec with a bound decodes more than 2^16 bytes from one
// stored byte, nor unpacks a decoded byte to more than 12 in memory (2-bit
// palette indexes to 3-byte colours), and the interface must refuse such a
// frame before it allocates. A frame in between may be real, and is asked
// for with a record too small to hold it, which the interface must refuse
// unread.
void readFrame(KivFileHandle file, KIVUINT seq, long long bytes, std::size_t inputSize)
{
    KivPictureRecord picture{};
    constexpr long long kMostPerInputByte = (1LL << 16) * 12;
    const bool beyondEveryCodec = bytes >= 0 && bytes / kMostPerInputByte > static_cast<long long>(inputSize);
    if ((bytes >= 0 && bytes <= Fuzz::kMaxFrameBytes) || beyondEveryCodec) {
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
        document(Kiv_FileGetMetadata(file));
        document(Kiv_FileGetTextinfo(file));
        document(Kiv_FileGetExperiment(file));
        for (KIVUINT seq : {KIVUINT(0), KIVUINT(1), KIVUINT(frames - 1)}) {
            KIVUINT loops[8] = {};
            const std::size_t n = Kiv_FileGetCoordsFromSeqIndex(file, seq, loops, 8);
            KIVUINT back = 0;
            Kiv_FileGetSeqIndexFromCoords(file, loops, n, &back);
            document(Kiv_FileGetFrameMetadata(file, seq));
            readFrame(file, seq, bytes, size);
        }
        Kiv_FileClose(file);
    }
    std::remove(path.c_str());
    return 0;
}
