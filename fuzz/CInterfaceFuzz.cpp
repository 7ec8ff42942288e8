// The C interface over a file written from the input: a TIFF name for
// input that starts like a TIFF file, a container name otherwise. Opens it
// as a C caller would and asks for every count, coordinate, document and
// the first, second and last frame.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "FuzzSupport.h"
#include "capi/KivFile.h"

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
        document(Kiv_FileGetAttributes(file));
        document(Kiv_FileGetMetadata(file));
        document(Kiv_FileGetTextinfo(file));
        document(Kiv_FileGetExperiment(file));
        for (KIVUINT seq : {KIVUINT(0), KIVUINT(1), KIVUINT(frames - 1)}) {
            KIVUINT loops[8] = {};
            const std::size_t n = Kiv_FileGetCoordsFromSeqIndex(file, seq, loops, 8);
            KIVUINT back = 0;
            Kiv_FileGetSeqIndexFromCoords(file, loops, n, &back);
            document(Kiv_FileGetFrameMetadata(file, seq));
            KivPictureRecord picture{};
            Kiv_FileGetImageData(file, seq, &picture);
            Kiv_DestroyPicture(&picture);
        }
        Kiv_FileClose(file);
    }
    std::remove(path.c_str());
    return 0;
}
