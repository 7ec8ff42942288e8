#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include "io/DefaultInitAllocator.h"
#include "io/ImageFileAttributes.h"
#include "tiff/TifFields.h"
#include "tiff/TifFileDevice.h"
#include "tiff/TifPlaneReader.h"

namespace Kiv {

// The format object of a plain TIFF file: one frame, its directory described
// once by Fields, read strip by strip or tile by tile through libtiff and
// converted into the in-memory layout of the pixel-data devices:
//   rows at the caller's stride, each width() pixels of componentsPerPixel()
//   samples of bitsPerComponentStored() / 8 bytes (1, 2 or 4) in native
//   byte order; colour pixels blue, green, red; a separate-plane file is
//   read one sample plane per call.
//
// Reads are forgiving unless `strict` is set (from the pixel-data device's
// PropertyThrowOnReadError before each read): then libtiff failures and
// unsupported layouts raise std::runtime_error. Without it they raise
// nothing and leave zeros where the pixels would be. A decode that delivers
// fewer bytes than its rows need, or that libtiff failed or reported short,
// is refused either way (std::invalid_argument, or std::runtime_error when
// strict or when libtiff said so only in a message).
class TifFileDevice::BaseFormat
{
public:
    // The format of an open handle: the fields of its current directory when
    // the byte device reads, all 0 when it writes.
    static std::unique_ptr<BaseFormat> create(TIFF* tif);

    // dirOffsets: where each directory the format reads starts, as libtiff
    // gave them back while walking the file's chain of directories; empty
    // for a file being written (writing).
    BaseFormat(TIFF* tif, const Fields& fields, std::vector<std::uint64_t> dirOffsets, bool writing = false);
    virtual ~BaseFormat();
    BaseFormat(const BaseFormat&) = delete;
    BaseFormat& operator=(const BaseFormat&) = delete;

    virtual bool isTiled(long long* w, long long* h) const;
    virtual bool isStriped(long long* h) const;
    virtual IoImageDataDevice::DataFormat dataFormat() const;
    virtual IoImageDataDevice::Interpretation interpretation() const;
    virtual long long width() const;
    virtual long long height() const;
    virtual long long bitsPerComponentUsed() const;
    virtual long long bitsPerComponentStored() const;
    virtual long long componentsPerPixel() const;
    virtual long long planes() const;
    virtual void readPlane(std::uint32_t seq, std::uint32_t plane, void* dst, long long stride);
    virtual void readTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y, void* dst,
                          long long stride);
    virtual void readStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, void* dst, long long stride);
    virtual void writePlane(std::uint32_t seq, std::uint32_t plane, const void* src, long long stride);
    virtual void writeTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y, const void* src,
                           long long stride);
    virtual void writeStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, const void* src,
                            long long stride);
    virtual const std::vector<std::vector<unsigned int>>& allLoopIndexes();
    virtual nlohmann::json attributes();
    virtual void setAttributes(const nlohmann::json& attributes);
    // The attributes a file is written with, once checked: std::invalid_argument
    // for a size, component count or sample width a TIFF file cannot take.
    static ImageFileModel::Attributes writableAttributes(const nlohmann::json& attributes);
    virtual ByteVector customData(const std::string& name);
    virtual ByteVector customData(const std::string& name, std::uint32_t seq);
    virtual nlohmann::json customMetadata(const std::string& name);
    virtual nlohmann::json customMetadata(const std::string& name, std::uint32_t seq);
    // The experiment as the format keeps it (null for a plain TIFF).
    virtual const nlohmann::json& experiment();
    virtual nlohmann::json frameMetadata(std::uint32_t seq, const std::string& name);
    virtual nlohmann::json metadata();
    virtual void setMetadata(const nlohmann::json& metadata);
    virtual nlohmann::json rawMetadata();
    virtual nlohmann::json textInfo();

    // The legacy attributes object of the directory for a file of
    // sequenceCount frames ("uiWidth_u32", "uiComp_u32", ...).
    nlohmann::json makeAttributes(std::uint32_t sequenceCount) const;

    const Fields& fields() const { return m_fields; }
    Fields& fields() { return m_fields; }
    bool strict() const { return m_strict; }
    // Every read through a pixel-data device starts here, with the device's
    // strictness and its thread count property (worker threads of
    // whole-plane reads).
    void beginRead(bool strict, int threads)
    {
        m_strict = strict;
        m_threads = threads;
    }

    // True when a read of a whole plane at the plane's line size writes
    // every byte of every row or throws: the directory's rows go through
    // the plane reader, as they are or converted.
    bool fillsPlaneRows() const;

    // Refuses, with std::runtime_error, frames that cannot be what their
    // directory claims, before any caller sizes a buffer from them: frames
    // that decode to more than their codec could ever expand the file's
    // bytes to, of more strips or tiles than the file can list, of tiles far
    // larger than the image, or of a compression libtiff cannot decode; and
    // frame index's streams, where libtiff has its directory loaded, that
    // state another size than their piece's (each piece is held to that
    // again when it is decoded).
    void requireBackedFrame(std::uint32_t index);
    // The most bytes a frame of the directory may take as handed out (rows
    // of packed samples padded to 4 bytes, narrow samples widened to
    // bytes), by what the file's bytes can code in the directory's
    // compression, and in compressions that code any size in a few bytes
    // at most 2 GiB less the buffers that decode one strip or tile of it;
    // -1 when the compression bounds nothing. A frame larger than this is
    // refused by requireBackedFrame.
    long long frameBytesBound();

    // Raises std::runtime_error naming the layout when the directory's
    // samples are laid out in a way this reader has no conversion for
    // (16- or 64-bit floats, 64-bit integers, a colour model libtiff's RGBA
    // reader refuses, CCITT fax of more than one sample or bit...), whatever
    // the strict flag says: a forgiving read would hand out a frame that is
    // not the picture. Nothing for a file being written.
    void requireDecodable();

protected:
    // Makes directory d current for reading: std::out_of_range when the file
    // has no such directory. False when libtiff cannot read it or its tags
    // differ from the fields the format reads by (raised when strict).
    bool selectDirectory(std::uint32_t d);
    // Makes directory d current for writing: the current one, or the next
    // one, which is appended with the fields as its tags.
    void setCurrentDirectory(std::uint32_t d);
    // std::logic_error "device is not writable" unless the file is written.
    void requireWritable() const;

    void writeCurrentImage(const void* src, long long stride, std::uint32_t plane);
    void writeCurrentStrip(const void* src, long long stride, std::uint32_t row, std::uint32_t plane);
    void writeCurrentTile(const void* src, long long stride, std::uint32_t x, std::uint32_t y, std::uint32_t plane);
    // std::out_of_range unless plane < planes().
    void requirePlane(std::uint32_t plane) const;

    // Reads plane `plane` of the current directory: every strip or tile.
    void readCurrentImage(void* dst, long long stride, std::uint32_t plane);
    // row: first row of a strip; (x, y): origin of a tile.
    void readCurrentStrip(void* dst, long long stride, std::uint32_t row, std::uint32_t plane);
    void readCurrentTile(void* dst, long long stride, std::uint32_t x, std::uint32_t y, std::uint32_t plane);

    // Throws std::runtime_error(message) when strict.
    void runtimeError(const char* message) const;
    // What a read that cannot be done leaves in the destination, when not
    // strict: zeros over the plane, strip or tile, never the bytes the
    // caller's buffer held before.
    void zeroImage(void* dst, long long stride);
    void zeroStrip(void* dst, long long stride, std::uint32_t row);
    void zeroTile(void* dst, long long stride, std::uint32_t x, std::uint32_t y);
    // "float" or "unsigned", as the directory's SampleFormat says.
    const char* pixelDataType() const;
    // The file creation time of a file-backed handle as a Julian day, else 0.
    double creationTime() const;

    TIFF* m_tif;
    Fields m_fields;
    // Where each directory read starts; empty for a file being written.
    std::vector<std::uint64_t> m_dirOffsets;
    // The directories read, or those a file being written has appended.
    std::uint32_t m_dirCount;
    // Directory libtiff has loaded; -1 when none was selected yet.
    long long m_curDir = -1;
    // The loaded directory's tags agree with m_fields.
    bool m_curDirMatches = false;
    bool m_writing = false;
    std::vector<std::vector<unsigned int>> m_loopIndexes;

private:
    // The strip holding a row or the tile holding a pixel: its origin and
    // the part of it inside the image. "Illegal call" when the directory is
    // not laid out that way, std::out_of_range for a row or pixel outside.
    struct Region
    {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        long long pixels = 0;
        long long rows = 0;
    };
    Region stripRegion(std::uint32_t row) const;
    Region tileRegion(std::uint32_t x, std::uint32_t y) const;
    // Zeros `rows` destination rows of `pixels` pixels.
    void zeroRows(void* dst, long long stride, long long rows, long long pixels) const;

    // TIFFReadEncodedStrip or TIFFReadEncodedTile of strip or tile `index`
    // into size bytes at dst: the byte count, or a value <= 0 when libtiff
    // failed (which raises `failure` when strict).
    using DecodeCall = TifPlaneReader::DecodeCall;
    long long decode(DecodeCall call, std::uint32_t index, void* dst, long long size, const char* failure);
    // Decodes one encoded strip or tile into m_buffer; the byte count, or a
    // value <= 0 when libtiff failed (which raises when strict).
    long long loadCurrentStrip(std::uint32_t strip);
    long long loadCurrentTile(std::uint32_t tile);
    // JPEG-compressed YCbCr pixels, which libjpeg decodes to RGB: read as
    // RGB samples, not through the RGBA reader.
    bool decodesJpegToRgb() const;
    // The directory's pixels come through libtiff's RGBA reader.
    bool readsRgba() const;
    // Sets the loaded directory's decoding up before its sizes are asked
    // for: JPEG YCbCr decoded to RGB.
    void prepareDecode();
    // How 16- or 64-bit floats become the 32-bit ones of the frame; nothing
    // for the layouts this reader does not convert.
    std::optional<TifPlaneReader::Conversion> floatConversion() const;
    // The plane reader's description of the directory's planes (all but the
    // sample plane, the decoded row size, strictness and threads); false
    // when their rows do not go through it.
    bool describePlane(TifPlaneReader::Plane& p) const;
    // The size of a decoded row when rows decode into the caller's rows at
    // this stride unchanged; 0 when they do not.
    long long inPlaceRowBytes(const void* dst, long long stride) const;
    // Decodes the whole plane into the caller's rows, converting them on
    // the way when they need it, on several threads when it is large;
    // false when its rows do not go through the plane reader at this
    // stride.
    bool readWholePlane(void* dst, long long stride, std::uint32_t plane);
    // Decodes straight into the caller's rows; false when the strip cannot
    // go there unconverted.
    bool readStripInPlace(void* dst, long long stride, std::uint32_t row, std::uint32_t rows, std::uint32_t plane);
    // RGBA raster reads; false when libtiff cannot convert the directory
    // and not strict (nothing is copied then); a raster libtiff could not
    // read whole raises (rgbaRead).
    bool loadCurrentStripRGBA(std::uint32_t row, std::uint32_t rows);
    bool loadCurrentTileRGBA(std::uint32_t x, std::uint32_t y);
    bool loadImageRGBA();
    // The outcome of an RGBA raster read of `piece` ("strip 3", "image"):
    // true when libtiff read it whole. Otherwise it raises, strict or not:
    // kFileEnds when the file ended before what libtiff read,
    // std::runtime_error(failure) when libtiff failed and strict,
    // std::invalid_argument (kShortDecode) when it failed and not strict,
    // and std::runtime_error when libtiff read it but reported that its
    // stream codes fewer rows (TifPlaneReader::reportsShortPiece).
    bool rgbaRead(int result, const char* failure, const std::string& piece) const;
    // Copies `rows` raster rows, bottom-up from raster row `bottom`, each
    // `pixels` pixels, rasterWidth pixels apart, to dst as blue, green, red.
    void currentDataRGB(void* dst, long long stride, long long bottom, long long rows, long long pixels,
                        long long rasterWidth) const;
    // Converts decoded rows (rowSize bytes apart in the srcSize bytes of src)
    // into the in-memory layout: `pixels` pixels of `rows` rows. False when
    // the rows cannot be converted (raised when strict); nothing is written
    // then.
    bool currentData(void* dst, long long stride, void* src, long long srcSize, long long rowSize, long long pixels,
                     long long rows, std::uint32_t plane);
    // Loads the colour map for the current bit depth when it is not loaded;
    // false when the directory has none that fits.
    bool checkPaletteLoaded();
    // Sizes m_buffer to bytes, refusing sizes no image can need.
    void sizeBuffer(long long bytes, const char* what);
    // The same for a strip or tile as decoded, which without compression
    // must also fit in the file.
    void sizeEncodedBuffer(long long bytes, const char* what);
    // Refuses (std::runtime_error(what)) a strip or tile that decodes to
    // more bytes than sizeEncodedBuffer would hold.
    void requireEncodedFits(long long bytes, const char* what);
    // Raises std::runtime_error(what) when a strip or tile that decodes to
    // bytes bytes cannot be stored in the file (uncompressed and larger).
    void requireStoredFits(long long bytes, const char* what);
    // std::runtime_error when a tile reaches beyond the image by more than
    // writers ever pad one.
    void requireTileFitsImage() const;
    // The byte device's size, asked for once.
    long long fileSize();
    // The frame's size as handed out (frameBytesBound); the largest number
    // when it cannot be counted.
    long long frameBytes() const;
    // What the file's bytes back of a frame: its size as handed out, the
    // most its codec lets the file code (-1: no such bound), whether the
    // codec codes any size in a few bytes, and for those, the bytes that
    // reading one strip or tile fills besides the frame.
    struct Backing
    {
        long long frameBytes = 0;
        long long codecBound = -1;
        bool anySize = false;
        long long pieceBuffers = 0;
    };
    Backing backing();
    // False when libtiff's RGBA reader cannot convert the current directory
    // (which raises failure when strict).
    bool rgbaConvertible(const char* failure);

    ByteVector m_buffer;
    ByteVector m_palette;
    std::uint32_t m_paletteBits = 0;
    long long m_fileSize = -1;
    bool m_strict = false;
    int m_threads = -1;
};

} // namespace Kiv
