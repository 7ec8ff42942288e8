#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/IoDevice.h"
#include "io/IoImageDataDevice.h"

namespace Kiv {

// One image file, whatever its format: open and close, the frame count and
// frame addressing by loop indexes, the metadata documents as JSON values,
// and one pixel-data device per frame. The container, TIFF and JSON
// descriptor devices implement it; the access layer uses nothing else.
//
// Frame addressing: frame n has one loop index per loop of experiment(), in
// the same order, and the tuples ascend lexicographically with n. The
// documents are returned by value: the caller gets its own copy while the
// device keeps its cache.
//
// The frame, loop, document, pixel-data and custom-data operations throw
// std::logic_error on a device that is not open; errors in a file's content
// surface as exceptions derived from std::exception.
class IoImageFileDevice
{
public:
    // Bit set; only the container device reads it, callers pass both bits.
    enum OpenOptions : std::uint32_t {
        NoOptions = 0,
        LoadChunkMap = 0x1,  // read the chunk map when opening for reading or updating
        StoreChunkMap = 0x2, // write the chunk map when a file opened for writing is closed
    };

    virtual ~IoImageFileDevice() = default;

    // True when the file is open and usable. On failure, where the device
    // knows why and code is not null, *code receives its reason; callers set
    // *code to 0 first. A failed open leaves the device closed unless its
    // reason says otherwise (a container whose chunk map cannot be read, code
    // -200, stays open so that its chunks can be walked by position). Throws
    // only for misuse (opening an open device, a mode the device cannot use).
    virtual bool open(IoDevice::OpenMode mode, OpenOptions options, int* code) = 0;
    // Completes a file opened for writing. Destroying an open device closes
    // it the same way.
    virtual void close() = 0;
    // NotOpen when closed.
    virtual IoDevice::OpenMode openMode() const = 0;
    // UTF-8; empty for a device working on bytes in memory.
    virtual std::string filename() const = 0;

    virtual std::uint32_t sequenceCount() = 0;
    // True when a frame has exactly these loop indexes, its sequence index
    // then going to *index when index is not null; *index is untouched
    // otherwise. A file without loops answers true with index 0.
    virtual bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index) = 0;
    // index must be below sequenceCount(); empty for a file without loops.
    virtual std::vector<unsigned int> loopIndexes(unsigned int index) = 0;
    // One tuple per frame, in frame order.
    virtual std::vector<std::vector<unsigned int>> allLoopIndexes() = 0;

    // The typed-key object of the legacy metadata.
    virtual nlohmann::json rawMetadata() = 0;
    // The setters replace a document of a device opened for writing; a
    // device that cannot write one throws std::logic_error.
    virtual nlohmann::json attributes() = 0;
    virtual void setAttributes(const nlohmann::json& attributes) = 0;
    virtual nlohmann::json metadata() = 0;
    virtual void setMetadata(const nlohmann::json& metadata) = 0;
    // pointer: a JSON pointer into the frame's document, empty for all of it.
    virtual nlohmann::json frameMetadata(unsigned int index, const std::string& pointer) = 0;
    virtual void setFrameMetadata(unsigned int index, const nlohmann::json& frameMetadata) = 0;
    // An array of loop objects, outermost loop first.
    virtual nlohmann::json experiment() = 0;
    virtual void setExperiment(const nlohmann::json& experiment) = 0;
    virtual nlohmann::json textInfo() = 0;
    virtual void setTextInfo(const nlohmann::json& textInfo) = 0;

    // A new pixel-data device for the frame, not yet open. The caller owns
    // it; devices that read through this device's byte device must not
    // outlive it.
    virtual std::unique_ptr<IoImageDataDevice> imageData(unsigned int index) = 0;

    // A named block of custom data of the whole file or of one frame; null
    // when the file holds none of that name. The name must not be empty.
    virtual nlohmann::json customMetadata(const std::string& name) = 0;
    virtual nlohmann::json customMetadata(const std::string& name, unsigned int index) = 0;

    // The experiment where the device keeps it, for callers that read a
    // part of it per call (a loop's type and count, once per frame or per
    // loop): a copy of the whole document each time would make every such
    // call cost as much as the experiment is large. Valid until the device
    // is given another experiment or destroyed; fails as experiment() does.
    //
    // This default, for devices written without it, keeps a copy of
    // experiment() taken anew on each call, so it costs what experiment()
    // does; the SDK's devices answer from their own cache.
    virtual const nlohmann::json& experimentRef()
    {
        m_experimentCopy = experiment();
        return m_experimentCopy;
    }

private:
    nlohmann::json m_experimentCopy;
};

constexpr IoImageFileDevice::OpenOptions operator|(IoImageFileDevice::OpenOptions a, IoImageFileDevice::OpenOptions b)
{
    return static_cast<IoImageFileDevice::OpenOptions>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr IoImageFileDevice::OpenOptions operator&(IoImageFileDevice::OpenOptions a, IoImageFileDevice::OpenOptions b)
{
    return static_cast<IoImageFileDevice::OpenOptions>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

} // namespace Kiv
