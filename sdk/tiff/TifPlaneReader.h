#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "io/DefaultInitAllocator.h"

namespace Kiv {

// Decodes whole planes whose decoded rows are already in the in-memory
// layout (grey samples of 8, 16 or 32 bits, which libtiff delivers in native
// byte order) straight into the caller's rows, with no buffer between.
//
// A large plane is decoded on several threads. A libtiff handle holds the
// state of one decode (its codec, the file position) and must not be shared
// between threads, so each further thread decodes through a handle of its
// own: a read-only handle over its own byte device on the same file, moved
// to the directory that the device's handle has loaded, and kept for the
// next reads. Every strip or tile decodes on its own, so a plane gives the
// same bytes whichever handle decoded which piece. A piece that fails does
// not stop the others; once all are done, the failure of the first failing
// piece in file order is raised, however the pieces were shared out.
class TifPlaneReader
{
public:
    // One plane of the loaded directory, as the format describes it.
    struct Plane
    {
        std::uint32_t sample = 0;   // sample plane of a separate-plane directory, else 0
        std::uint32_t width = 0;
        std::uint32_t length = 0;
        std::uint32_t rowsPerStrip = 0;  // 0 when tiled
        std::uint32_t tileWidth = 0;
        std::uint32_t tileLength = 0;
        long long rowBytes = 0;     // one decoded row, which is also the caller's stride
        long long pixelBytes = 0;   // one decoded pixel
        long long tileBytes = 0;    // one decoded tile, a size the format has checked
        bool invert = false;        // min-is-white: every decoded byte is inverted
        bool strict = false;        // libtiff failures raise the name of the call that failed
        int threads = -1;           // the pixel-data device's thread count property
    };

    // tif: the device's handle, on the directory to read.
    explicit TifPlaneReader(TIFF* tif);
    ~TifPlaneReader();
    TifPlaneReader(const TifPlaneReader&) = delete;
    TifPlaneReader& operator=(const TifPlaneReader&) = delete;

    // Decodes every strip or tile of the plane into plane.length rows of
    // plane.rowBytes bytes at dst. Either every row is written or an
    // exception leaves.
    void read(void* dst, const Plane& plane);

    // Decodes strip `strip` of `bytes` bytes into dst: std::runtime_error
    // "TIFFReadEncodedStrip failed" when libtiff fails and strict is set,
    // std::invalid_argument when the strip gives fewer bytes, either way.
    static void decodeStrip(TIFF* tif, std::uint32_t strip, void* dst, long long bytes, bool invert, bool strict);

    // What a decode that gives fewer bytes than its rows need raises.
    static const char* const kShortDecode;

private:
    class Helper;
    // The handles of workers 1 to count - 1 (worker 0 decodes through the
    // device's handle); fewer when a further handle cannot be opened on
    // the file, such as for a device over a memory buffer.
    std::vector<TIFF*> handles(int count);
    // Decodes pieces [first, last) through tif; the first failure is kept in
    // *error, and the remaining pieces go on.
    static void decodePieces(TIFF* tif, void* dst, const Plane& plane, long long first, long long last,
                             bool storedRuns, std::exception_ptr* error);
    static void decodeTile(TIFF* tif, long long piece, void* dst, const Plane& plane, ByteVector& buffer);
    // Uncompressed strips lie in the file as they decode: a run of them
    // stored one after another is read with one read of the byte device.
    // Returns the pieces read so; 0 when the next piece is not read so.
    static long long readStoredRun(TIFF* tif, void* dst, const Plane& plane, long long first, long long last);

    TIFF* m_tif;
    std::vector<std::unique_ptr<Helper>> m_helpers;
    bool m_helpersFailed = false;
};

} // namespace Kiv
