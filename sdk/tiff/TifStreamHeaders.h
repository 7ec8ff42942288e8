#pragma once

#include <cstdint>

#include <tiffio.h>

namespace Kiv {

// Codec streams that state their own size in a header: a JBIG stream (its
// bi-level image header gives the width and the rows), a WebP picture (the
// header of its lossy, lossless or extended form gives the width and the
// height) and a LERC blob (its header gives the rows and the columns). Each
// strip or tile of such a directory is one stream of the piece's size: a
// stream of any other size is damage, found from a few bytes of the piece
// before anything is decoded or sized for it. Decoding it would cost what
// the directory claims (libtiff sizes its buffers by the piece) only to
// fail, or would hand out rows the stream never coded.
namespace TifStreamHeaders {

// True for the compressions whose streams state their size.
bool statesSize(std::uint32_t compression);

// Reads the first bytes of strip or tile `index` (tile when the directory
// is tiled) of the loaded directory and throws std::runtime_error when the
// size its stream states is not the piece's: the full width of a strip or
// tile, and the rows of the strip (the last strip holds what is left of
// the image) or the tile. Nothing when the compression states no size, or
// when the stream is hidden in a further compression this reader does not
// unpack (LERC inside zstd).
void requireStatedSize(TIFF* tif, std::uint32_t index);

} // namespace TifStreamHeaders
} // namespace Kiv
