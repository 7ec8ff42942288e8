// The chunked container layer over a memory buffer holding the input: open
// (with and without the chunk map), every chunk by name (load, map, read by
// offset) and by position.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "io/IoMemoryBuffer.h"
#include "qv3/Qv3ChunkedDevice.h"

namespace {

using ChunkedDevice = Kiv::Qv3FileDevice::ChunkedDevice;
using Fuzz::guarded;
using Fuzz::touch;

// Asks for one chunk by name in every way the container offers, with each way that may throw in
// its own guarded step, so a throw from loading still lets mapping and reading by offset run.
void readByName(ChunkedDevice& container, const std::string& name)
{
    long long pos = 0;
    long long size = 0;
    container.hasChunkInMap(name, &pos, &size);
    container.hasChunk(name, &size);
    container.chunkType(name);
    guarded([&] {
        const Kiv::ByteVector data = container.loadChunk(name);
        touch(data.data(), data.size());
    });
    guarded([&] {
        std::size_t mapped = 0;
        void* p = container.mapChunkData(name, &mapped);
        touch(p, mapped);
        // Only a non-null mapping is handed back to unmapChunkData.
        if (p)
            container.unmapChunkData(p);
    });
    guarded([&] {
        const long long offset = container.chunkDataOffset(name);
        char head[16];
        // Reads 16 bytes at whatever offset the container reported for the chunk.
        container.readChunkData(offset, head, sizeof head);
    });
}

// Walks at most 64 chunks, so a long chain cannot stretch one input's run.
void readByPosition(ChunkedDevice& container)
{
    long long pos = 4096;
    for (int i = 0; i < 64; ++i) {
        guarded([&] {
            std::string name;
            const Kiv::ByteVector data = container.readChunk(pos, &name);
            touch(data.data(), data.size());
            char head[32];
            container.readChunk(pos, &name, head, sizeof head);
        });
        long long next = 0;
        bool more = false;
        guarded([&] { more = container.nextChunk(pos, &next); });
        // Stops when nextChunk fails or gives no offset past the current one: with next equal to
        // pos the walk would read the same chunk again until the cap.
        if (!more || next <= pos)
            break;
        pos = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Two passes: one loads the chunk map while opening, the other calls loadChunkMap after
    // opening, so both ways of building the map run.
    for (auto options : {Kiv::IoImageFileDevice::LoadChunkMap, Kiv::IoImageFileDevice::NoOptions}) {
        // A fresh container for each pass keeps state from the first open out of the second.
        ChunkedDevice container(std::make_unique<Kiv::IoMemoryBuffer>(static_cast<unsigned long>(size), data));
        guarded([&] {
            int err = 0;
            if (!container.open(Kiv::IoDevice::ReadOnly, options, &err))
                return;
            container.version();
            if (options == Kiv::IoImageFileDevice::NoOptions)
                container.loadChunkMap();
            for (const std::string& name : container.chunkNames())
                readByName(container, name);
            readByPosition(container);
            container.close();
        });
    }
    return 0;
}
