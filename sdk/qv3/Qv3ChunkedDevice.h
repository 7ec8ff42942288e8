#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/DefaultInitAllocator.h"
#include "io/IoDevice.h"
#include "io/IoImageFileDevice.h"
#include "qv3/Qv3FileDevice.h"

namespace Kiv {

// The chunked container layer of a Qv3 file, over any byte device.
//
// File layout (all integers little-endian, all positions absolute):
//
//   chunk     = u32 magic 0x0ABECEDA, u32 name field length, u64 data length,
//               name area (name bytes, then zero bytes), data
//   offset 0  : the 112-byte signature chunk "QV3 FILE SIGNATURE CHUNK NAME01!"
//               whose 64-byte data holds the version text "Ver<major>.<minor>"
//   4096 ...  : ordinary chunks, each starting on a 4096-byte boundary, their
//               name ending in its only "!"
//   last      : the chunk map "QV3 CHUNK MAP SIGNATURE 0000001!": entries
//               (name, u64 position, u64 data length) in name order, a
//               terminator (map name, u64 own position), zeros, and a 40-byte
//               trailer (map name, u64 own position) that ends the file.
//
class Qv3FileDevice::ChunkedDevice
{
public:
    class Impl;

    ChunkedDevice();
    // Takes ownership of a closed byte device.
    explicit ChunkedDevice(std::unique_ptr<IoDevice> device);
    explicit ChunkedDevice(std::unique_ptr<Impl> impl);
    // Closes the container (storing the map as close() does); never throws.
    virtual ~ChunkedDevice();

    ChunkedDevice(const ChunkedDevice&) = delete;
    ChunkedDevice& operator=(const ChunkedDevice&) = delete;

    // Opens the byte device and reads (or, for truncating modes, writes) the
    // signature chunk. On failure *err (when given) receives 100 (a JPEG 2000
    // file), 102 (bad signature chunk), 103 (signature not written), -1
    // (version text too long) or -200 (chunk map not loadable; the byte
    // device then stays open). Append modes and a failing byte device return
    // false with *err untouched.
    bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* err);
    // Stores the chunk map when the device is writable, options has bit 2 and
    // the map was loaded by this open or the container was created by it;
    // then closes the byte device, also when storing failed, and rethrows
    // that failure. An update (ReadWrite) whose map cannot be stored is cut
    // back to its length at open first: the container then opens as it did,
    // with what was written into its chunks in place. A close after a failed
    // one reports that failure again.
    void close();

    bool isOpen() const;
    bool isReadible() const;
    bool isWritable() const;
    bool isTruncated() const;
    bool isSequential() const;
    bool isChunkMapOk() const;
    // True when the map describes the file's chunks: it was loaded by this
    // open, or the file was created by it. Only then does a chunk stored now
    // stay reachable, since only such a map is stored on close; without it,
    // newChunk (and so every store) throws std::logic_error.
    bool ownsChunkMap() const;

    IoDevice* device();
    const IoDevice* device() const;

    std::array<int, 2> version() const;
    // The version that the next truncating open writes.
    void setVersion(const std::array<int, 2>& version);

    // Chunk map.
    bool loadChunkMap();
    bool storeChunkMap();
    bool clearChunkMap();
    bool hasChunkInMap(const std::string& name, long long* pos, long long* size);
    bool hasChunk(const std::string& name, long long* size);
    // Whether the map names the chunk and its entry points inside the byte
    // device: the header, and the data when the entry states its length. An
    // entry pointing outside is kept in the map; reading through it throws
    // std::runtime_error and mapping it gives null.
    bool hasChunkInside(const std::string& name);
    // Refuses (std::invalid_argument) names the stored map could not hold:
    // a name must end in "!", hold no other "!", and not be the map's or
    // the signature's own name.
    bool setChunkIntoMap(const std::string& name, long long pos, long long size);
    bool removeChunkFromMap(const std::string& name);
    // Names ordered by ascending chunk position.
    std::vector<std::string> chunkNames() const;
    // 0 empty name, 2 signature chunk, 3 file-map chunk, 1 anything else.
    int chunkType(const std::string& name) const;

    // Chunks by position. newChunk pads the file to the next 4096-byte
    // boundary and returns it; it needs a map this open owns.
    long long newChunk();
    bool nextChunk(long long pos, long long* next);
    std::size_t writeChunk(long long pos, const std::string& name, const void* data, std::size_t length);
    ByteVector readChunk(long long pos, std::string* name);
    std::size_t readChunk(long long pos, std::string* name, void* buffer, std::size_t capacity);

    // Chunks by name.
    ByteVector loadChunk(const std::string& name);
    // Appends a chunk and maps the name to it once all its bytes reached the
    // file, so a failed write leaves the map as it was; null data reserves
    // the chunk without writing its content.
    std::size_t storeChunk(const std::string& name, const void* data, std::size_t length);
    // The data offset of the chunk the map gives for the name. The chunk
    // there must carry that name, and lie within the bytes it owns: those
    // from its start up to the next chunk the map lists (or the stored map
    // chunk). A chunk of another name, or one that runs into the next, is
    // refused (std::runtime_error) as damaged: its data would be another
    // chunk's.
    long long chunkDataOffset(const std::string& name);
    // The same, also giving the chunk's data length as its header states it
    // (the map's entry may differ in a damaged file).
    long long chunkDataOffset(const std::string& name, std::size_t* size);
    // The same, but -1 when the map lacks the name.
    long long findChunkData(const std::string& name, std::size_t* size);
    // Null when the map lacks the name; the chunk's name is checked as for
    // chunkDataOffset.
    void* mapChunkData(const std::string& name, std::size_t* size);
    // The same for a mapping that will be written to: the chunk's data first
    // gets its blocks on disk, so a full disk is a std::system_error here and
    // not a SIGBUS at the first write through the mapping.
    void* mapChunkDataForWriting(const std::string& name, std::size_t* size);
    void unmapChunkData(void* p);
    std::size_t readChunkData(long long offset, void* buffer, std::size_t length);
    // Writes the bytes; a failure is reported by this call, never by a later
    // one (the byte devices do not buffer).
    std::size_t writeChunkData(long long offset, const void* buffer, std::size_t length);

private:
    std::unique_ptr<Impl> d;
};

} // namespace Kiv
