#pragma once

// Qv3 container files written out field by field, independently of the SDK's
// writer: signature chunk, chunks with explicit name field lengths, chunk map
// with explicit entries, terminator, zeros and trailer. Tests build a file,
// damage bytes where they like and hand it to the reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/DefaultInitAllocator.h"

namespace Qv3Bytes {

using Kiv::ByteVector;

extern const std::string kSignatureName;  // "QV3 FILE SIGNATURE CHUNK NAME01!"
extern const std::string kMapName;        // "QV3 CHUNK MAP SIGNATURE 0000001!"
constexpr std::uint32_t kMagic = 0x0ABECEDA;

void appendU32(ByteVector& out, std::uint32_t v);
void appendU64(ByteVector& out, std::uint64_t v);
void appendText(ByteVector& out, const std::string& text);
void appendZeros(ByteVector& out, std::size_t count);

std::uint32_t u32At(const ByteVector& bytes, std::size_t offset);
std::uint64_t u64At(const ByteVector& bytes, std::size_t offset);
void setU32At(ByteVector& bytes, std::size_t offset, std::uint32_t v);
void setU64At(ByteVector& bytes, std::size_t offset, std::uint64_t v);

ByteVector text(const std::string& s);
// count bytes 0, 1, 2, ... (mod 251), so shifted or cut data shows.
ByteVector pattern(std::size_t count, unsigned seed = 0);

// The 112-byte signature chunk: magic, 32, 64, the name, then the version
// field (versionField, zero-filled to 64 bytes).
ByteVector signatureChunk(const std::string& versionField);

// One chunk: header (magic, nameFieldLength, data size), the name, zeros up
// to nameFieldLength, the data.
ByteVector chunk(const std::string& name, std::uint32_t nameFieldLength, const ByteVector& data);

// The name field length of a chunk laid out as the SDK's writer lays it
// out: the padding (at least 20 zero bytes) in the name area, so that the
// chunk fills whole 4096-byte blocks and its data ends the last one. Frames
// are written in place only into chunks laid out so.
std::uint32_t writerNameFieldLength(const std::string& name, std::size_t dataSize);

struct MapEntry {
    std::string name;  // with its "!"
    std::uint64_t pos;
    std::uint64_t size;
};

// A container file built block by block.
class ContainerBuilder
{
public:
    // Signature chunk with this version field, zeros to 4096.
    explicit ContainerBuilder(const std::string& versionField = "Ver3.0");

    // Zeros up to the next multiple of 4096, then the chunk; returns its
    // position.
    std::uint64_t addChunk(const std::string& name, std::uint32_t nameFieldLength, const ByteVector& data);
    // Zeros up to the next multiple of 4096, then a map chunk listing the
    // entries in the order given: name field length 52 (name + 20 zeros),
    // entries, terminator (map name, own position), the zeros that make the
    // chunk whole 4096-byte blocks, trailer (map name, own position).
    // Returns its position.
    std::uint64_t addMap(const std::vector<MapEntry>& entries);
    void padTo4096();

    ByteVector& bytes() { return data; }

private:
    ByteVector data;
};

// Frame chunk data: the 8-byte prefix (zeros), then the plane or stream.
ByteVector frameData(const ByteVector& planeOrStream);
// A zlib stream of the bytes, made by zlib itself (compress2 at this level).
ByteVector deflated(const ByteVector& bytes, int level = 6);
// The bytes a zlib stream inflates to, by zlib itself; expectedSize bounds
// the output. Fails the test when the stream is not whole.
ByteVector inflated(const ByteVector& stream, std::size_t expectedSize);

// Where the u64 position of the map entry of that name lies in a stored
// file (its u64 length follows), found through the trailer and the map
// chunk; 0 when the map has no such entry. A broken layout fails the test.
std::size_t mapEntryValues(const ByteVector& file, const std::string& name);

// The data of the chunk that a stored file's map names, found field by field
// as a reader would: the trailer (last 40 bytes) gives the map chunk, whose
// entries (name, u64 position, u64 length) give the chunk, whose header gives
// its data offset. Empty (with *pos untouched) when the map has no such
// entry; a broken layout fails the test.
ByteVector storedChunkData(const ByteVector& file, const std::string& name, std::uint64_t* pos = nullptr);

// Byte-exact comparison that names the first differing offset instead of
// printing kilobytes.
::testing::AssertionResult sameBytes(const ByteVector& actual, const ByteVector& expected);

} // namespace Qv3Bytes
