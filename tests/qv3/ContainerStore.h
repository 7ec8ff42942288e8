#pragma once

// A chunked container over a memory buffer or a temporary file holding the
// same bytes, so every test runs against both byte devices.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "support/TempDir.h"

namespace Qv3Test {

using Kiv::ByteVector;
using ChunkedDevice = Kiv::Qv3FileDevice::ChunkedDevice;

using Options = Kiv::IoImageFileDevice::OpenOptions;
constexpr Options kNoOptions = Kiv::IoImageFileDevice::NoOptions;
constexpr Options kLoadMap = Kiv::IoImageFileDevice::LoadChunkMap;
constexpr Options kStoreMap = Kiv::IoImageFileDevice::StoreChunkMap;
constexpr Options kLoadAndStore = kLoadMap | kStoreMap;

enum class Backing { Memory, File };

inline std::string backingName(const ::testing::TestParamInfo<Backing>& info)
{
    return info.param == Backing::Memory ? "Memory" : "File";
}

// Expects call to throw E with exactly this text.
template <typename E>
void expectError(const std::function<void()>& call, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

class ContainerStore
{
public:
    // A store with these bytes, or with no file at all (an empty buffer).
    explicit ContainerStore(Backing b, const ByteVector* initial = nullptr) : backing(b)
    {
        if (backing == Backing::Memory) {
            auto buffer = initial ? std::make_unique<Kiv::IoMemoryBuffer>(*initial)
                                  : std::make_unique<Kiv::IoMemoryBuffer>();
            memory = buffer.get();
            container = std::make_unique<ChunkedDevice>(std::move(buffer));
        } else {
            dir = std::make_unique<TempDir>();
            path = dir->file("container.qv3");
            if (initial)
                writeFile(path, std::string(initial->begin(), initial->end()));
            container = std::make_unique<ChunkedDevice>(std::make_unique<Kiv::IoFileDevice>(path));
        }
    }
    explicit ContainerStore(Backing b, const ByteVector& initial) : ContainerStore(b, &initial) {}

    ~ContainerStore()
    {
        container.reset();  // closes the file before its folder goes
    }

    ChunkedDevice& operator*() { return *container; }
    ChunkedDevice* operator->() { return container.get(); }

    // The bytes stored now (read them after close: a file stream buffers).
    ByteVector bytes() const
    {
        if (backing == Backing::File) {
            const std::string content = readFile(path);
            return ByteVector(content.begin(), content.end());
        }
        return ByteVector(memory->data(), memory->data() + memory->size());
    }

    // The memory buffer, for tests that change bytes under an open container.
    Kiv::IoMemoryBuffer* buffer() { return memory; }

    // Destroys the container (a file store keeps its bytes).
    void destroy() { container.reset(); }

    const Backing backing;

private:
    std::unique_ptr<TempDir> dir;
    std::string path;
    Kiv::IoMemoryBuffer* memory = nullptr;
    std::unique_ptr<ChunkedDevice> container;
};

} // namespace Qv3Test
