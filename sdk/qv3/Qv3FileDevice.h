#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/DefaultInitAllocator.h"
#include "io/IoImageFileDevice.h"
#include "io/Rectangle.h"

namespace Kiv {

// The image-file device of a Qv3 container (*.qv3): a file of named chunks
// (see Qv3ChunkedDevice.h) whose metadata chunks hold legacy variants (lite
// variants in version 3 files, XML text in version 2 files) and whose frame
// chunks hold one frame each, raw or as a zlib stream.
//
// The documents are derived from the four metadata chunks on first use and
// cached until the device is destroyed; close and a new open keep them.
// Frames are addressed by the experiment's loops, the last loop turning
// fastest. The document setters of the interface are not supported here and
// throw std::logic_error.
class Qv3FileDevice : public IoImageFileDevice
{
public:
    class ChunkedDevice;  // Qv3ChunkedDevice.h
    class ImageData;      // Qv3ImageData.h
    class Impl;

    // True when the name ends in ".qv3", compared without regard to case.
    static bool isAcceptableFilename(const std::wstring& name);
    static bool isAcceptableFilename(const std::string& nameUtf8);

    // None of the constructors opens anything. The default one has no byte
    // device and can never be opened.
    Qv3FileDevice();
    explicit Qv3FileDevice(const std::wstring& fileName);
    explicit Qv3FileDevice(const std::string& fileNameUtf8);
    // A container held in memory: a copy of the size bytes at data.
    Qv3FileDevice(std::size_t size, const void* data);
    // A container on a closed byte device of the caller's (which it owns).
    explicit Qv3FileDevice(std::unique_ptr<IoDevice> byteDevice);
    explicit Qv3FileDevice(std::unique_ptr<Impl> impl);
    ~Qv3FileDevice() override;

    Qv3FileDevice(const Qv3FileDevice&) = delete;
    Qv3FileDevice& operator=(const Qv3FileDevice&) = delete;

    // Opens the container and accepts major versions 2 and 3. Failure codes
    // in *code: those of ChunkedDevice::open, and 101 for another version.
    // With code -200 (the chunk map could not be read) the container stays
    // open, so that its chunks can still be walked by position. A writable
    // container whose map this open did not load (no LoadChunkMap, or code
    // -200) takes no chunk and no frame: every write throws
    // std::logic_error before it writes, and close stores no map.
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* code) override;
    // Stores the chunk map when the container was opened for writing with
    // StoreChunkMap.
    void close() override;
    IoDevice::OpenMode openMode() const override;
    std::string filename() const override;

    // Frame count: the product of the loop counts (1 without loops).
    std::uint32_t sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index) override;
    // index at or past sequenceCount(): std::out_of_range.
    std::vector<unsigned int> loopIndexes(unsigned int index) override;
    std::vector<std::vector<unsigned int>> allLoopIndexes() override;

    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    // index at or past sequenceCount(): std::out_of_range.
    nlohmann::json frameMetadata(unsigned int index, const std::string& pointer) override;
    void setFrameMetadata(unsigned int index, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;

    // A closed pixel-data device for the frame; it borrows this device's
    // container and must be destroyed before it. index at or past
    // sequenceCount(): std::out_of_range. A frame without chunk gives a
    // device whose read-only open returns false.
    std::unique_ptr<IoImageDataDevice> imageData(unsigned int index) override;

    // The XML variant stored under "CustomDataVar|" + name + "!" (or
    // "CustomDataVarSeq|" + name + index + "!") as JSON; null when absent.
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned int index) override;
    const nlohmann::json& experimentRef() override;

    // The chunk layer, for the pixel-data devices and for callers that work
    // with chunks directly.
    ChunkedDevice& chunkedDevice();
    const ChunkedDevice& chunkedDevice() const;

    // The data of the chunk of exactly this name; empty when absent.
    ByteVector chunkedData(const std::string& chunkName);
    // Appends a chunk of this name (the map then points to it); returns the
    // bytes stored. Needs a writable container; empty data throws.
    std::size_t setChunkedData(const std::string& chunkName, const ByteVector& data);
    // Writes the raw metadata into the four lite-variant metadata chunks of
    // a version 3 container. Raw metadata without one of its four sections
    // is refused (std::invalid_argument "size is zero") before anything is
    // written, and the chunks are listed only once all four are written, so
    // a call that throws leaves the container's metadata as it was. The
    // cached documents keep their values.
    bool setRawMetadata(const nlohmann::json& raw);

    // Frame writing on a writable container (opened for reading too: the
    // frame's description comes from the attributes). Pixels come as packed
    // rows of interleaved components at the stored sample width.
    //   setImageData      whole frame, rows one line stride apart (rounded up
    //                     to 4 bytes); false when data is shorter.
    //   addImageData      adds data (exactly the frame) to the stored frame;
    //                     a frame without chunk is set as setImageData does.
    //   setImageDataRect  the rectangle, rows rounded up to 4 bytes.
    //   addImageDataRect  adds data (exactly the rectangle, rows not rounded)
    //                     to the rectangle; a frame without chunk gets the
    //                     rectangle set from these unrounded rows.
    // A rectangle must start inside the frame and fit its width, else false;
    // rows below the frame are dropped. Samples outside the rectangle never
    // change. A zlib frame is stored again as a new chunk.
    bool setImageData(const ByteVector& data, unsigned int index);
    bool addImageData(const ByteVector& data, unsigned int index);
    bool setImageDataRect(const ByteVector& data, unsigned int index, const Rectangle& rect);
    bool addImageDataRect(const ByteVector& data, unsigned int index, const Rectangle& rect);

private:
    std::unique_ptr<Impl> d;
};

} // namespace Kiv
