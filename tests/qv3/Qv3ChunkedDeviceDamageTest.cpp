// Damaged and hostile files: each gives an open code or a clear exception,
// never a crash, a read past the data or a huge allocation.

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ContainerStore.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoDevice;

// Layout of the base file: signature; "ImageTextInfoLV!" at 4096 (name field
// 3980, 100 data bytes); map chunk at 8192 with one entry; trailer.
constexpr std::size_t kChunk = 4096;
// The data chunk fills the first 4096-byte block after the signature, so the map chunk starts at
// the next boundary.
constexpr std::size_t kMap = 8192;
// Each chunk header holds a magic, a u32 name field length at +4 and a u64 data length at +8, 16
// bytes in all. With the map's 52-byte name field, its first entry starts at 8192 + 16 + 52 =
// 8260.
constexpr std::size_t kEntry = kMap + 16 + 52;
// The entry's name "ImageTextInfoLV!" takes 16 bytes, so its u64 position is at 8276 and its u64
// size at 8284.
constexpr std::size_t kEntryPos = kEntry + 16;
constexpr std::size_t kEntrySize = kEntryPos + 8;
// Stays inside the signed 64-bit range and is a multiple of 4096, yet lies far past any real file.
// Trusting it would seek there or allocate that much.
constexpr std::uint64_t kHuge = 0x7FFFFFFFFFFFF000ull;

// Builds a fresh copy per case, so each damage acts on intact bytes. The header (16) plus the name
// field (3980) plus 100 data bytes is exactly 4096, so the chunk fills its block.
ByteVector baseFile()
{
    ContainerBuilder b;
    b.addChunk("ImageTextInfoLV!", 3980, pattern(100));
    b.addMap({{"ImageTextInfoLV!", kChunk, 100}});
    return b.bytes();
}

// The trailer is the last 40 bytes of the file: text, then the map position in its final 8 bytes.
void setTrailerPos(ByteVector& f, std::uint64_t pos)
{
    setU64At(f, f.size() - 8, pos);
}

using Damage = std::function<void(ByteVector&)>;

class ChunkedDamage : public ::testing::TestWithParam<Backing>
{
};

// Each test runs once over a memory buffer and once over a temporary file.
INSTANTIATE_TEST_SUITE_P(Backings, ChunkedDamage, ::testing::Values(Backing::Memory, Backing::File), backingName);

// Code 100 marks a JPEG 2000 file and 102 a bad signature; both leave the device closed. Code -200
// marks a missing or unreadable map; it still leaves the device open, but with no names.
TEST_P(ChunkedDamage, DamagedFilesGiveTheirOpenCode)
{
    struct Case {
        const char* what;
        Damage damage;
        int code;
    };
    // A JPEG 2000 signature box. The cases show its first 8 bytes are enough for code 100 and 7
    // are not.
    const ByteVector jp2 = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, char(0x87), 0x0A};
    const Case cases[] = {
        {"intact", [](ByteVector&) {}, 0},
        {"empty file", [](ByteVector& f) { f.clear(); }, 102},
        {"shorter than the signature chunk", [](ByteVector& f) { f.resize(111); }, 102},
        {"JPEG 2000 signature box", [&](ByteVector& f) { std::copy(jp2.begin(), jp2.end(), f.begin()); }, 100},
        {"JPEG 2000 box, 8 bytes only", [&](ByteVector& f) { f.assign(jp2.begin(), jp2.begin() + 8); }, 100},
        {"JPEG 2000 box cut to 7 bytes", [&](ByteVector& f) { f.assign(jp2.begin(), jp2.begin() + 7); }, 102},
        {"bad magic", [](ByteVector& f) { f[0] ^= 1; }, 102},
        {"signature name field length 31", [](ByteVector& f) { setU32At(f, 4, 31); }, 102},
        {"signature data length 65", [](ByteVector& f) { setU64At(f, 8, 65); }, 102},
        {"signature name misspelt", [](ByteVector& f) { f[20] = 'x'; }, 102},
        {"version 0.5", [](ByteVector& f) { f.at(51) = '0'; f.at(53) = '5'; }, 102},
        {"version 1.0 (left to the container device)", [](ByteVector& f) { f.at(51) = '1'; }, 0},
        {"version 4.0 (left to the container device)", [](ByteVector& f) { f.at(51) = '4'; }, 0},
        {"no map chunk", [](ByteVector& f) { f.resize(kMap); }, -200},
        {"trailer cut by one byte", [](ByteVector& f) { f.pop_back(); }, -200},
        {"trailer cut off", [](ByteVector& f) { f.resize(f.size() - 40); }, -200},
        {"trailer text damaged", [](ByteVector& f) { f[f.size() - 40] = 'q'; }, -200},
        {"trailer points past the end", [](ByteVector& f) { setTrailerPos(f, f.size() + 4096); }, -200},
        {"trailer points to the last bytes", [](ByteVector& f) { setTrailerPos(f, f.size() - 8); }, -200},
        {"trailer position negative", [](ByteVector& f) { setTrailerPos(f, ~0ull - 4095); }, -200},
        {"trailer points at zeros", [](ByteVector& f) { setTrailerPos(f, 200); }, -200},
        {"map name field length 0", [](ByteVector& f) { setU32At(f, kMap + 4, 0); }, -200},
        {"map name empty", [](ByteVector& f) { f[kMap + 16] = 0; }, -200},
        {"map name field length past the end", [](ByteVector& f) { setU32At(f, kMap + 4, 0xFFFFFFFFu); }, -200},
        {"map data length past the end", [](ByteVector& f) { setU64At(f, kMap + 8, 4029); }, -200},
        {"map data length huge", [](ByteVector& f) { setU64At(f, kMap + 8, kHuge); }, -200},
        {"map data length wraps", [](ByteVector& f) { setU64At(f, kMap + 8, ~0ull - 8); }, -200},
        {"map data length 0", [](ByteVector& f) { setU64At(f, kMap + 8, 0); }, -200},
    };
    // The map-length case 4029 ends at 8260 + 4029 = 12289, one byte beyond the map's 4096 block.
    // The trailer case ~0 - 4095 reads as -4096 when taken as signed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVector file = baseFile();
        c.damage(file);
        ContainerStore store(GetParam(), file);
        // The value 42 shows whether open wrote a code at all.
        int err = 42;
        // open returns true only for code 0; -200 is a failure that still keeps the device open.
        EXPECT_EQ(store->open(IoDevice::ReadOnly, kLoadAndStore, &err), c.code == 0);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(store->isOpen(), c.code == 0 || c.code == -200);
        if (c.code == -200) {
            // A map that failed to load leaves no entries behind from a partial read.
            EXPECT_TRUE(store->chunkNames().empty());
        }
    }
}

// A bad magic or a zero name length makes the header invalid. The name-based and position-based
// reads then quietly return empty, zero or false, while the offset and mapping calls throw. A
// length reaching past the file makes every read throw.
TEST_P(ChunkedDamage, DamagedChunksGiveAClearError)
{
    struct Case {
        const char* what;
        Damage damage;
        bool headerInvalid;  // else the header claims more bytes than the file holds
    };
    const Case cases[] = {
        {"chunk magic damaged", [](ByteVector& f) { f[kChunk + 3] = 0; }, true},
        {"chunk name field length 0", [](ByteVector& f) { setU32At(f, kChunk + 4, 0); }, true},
        {"chunk name field length past the end", [](ByteVector& f) { setU32At(f, kChunk + 4, 0xFFFFFFF0u); }, false},
        {"chunk data length past the end", [](ByteVector& f) { setU64At(f, kChunk + 8, 1 << 20); }, false},
        {"chunk data length huge", [](ByteVector& f) { setU64At(f, kChunk + 8, kHuge); }, false},
        {"chunk data length wraps", [](ByteVector& f) { setU64At(f, kChunk + 8, ~0ull - 20); }, false},
    };
    const std::string name = "ImageTextInfoLV!";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVector file = baseFile();
        c.damage(file);
        ContainerStore store(GetParam(), file);
        // The map is intact, so opening succeeds; only the chunk at 4096 is damaged.
        ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadAndStore, nullptr));
        char buffer[16];
        std::string chunkName = "unchanged";
        if (c.headerInvalid) {
            EXPECT_TRUE(store->loadChunk(name).empty());
            EXPECT_TRUE(store->readChunk(kChunk, &chunkName).empty());
            // readChunk clears the name it was given rather than leaving the old text.
            EXPECT_EQ(chunkName, "");
            EXPECT_EQ(store->readChunk(kChunk, nullptr, buffer, sizeof buffer), 0u);
            EXPECT_FALSE(store->nextChunk(kChunk, nullptr));
            expectError<std::runtime_error>([&] { store->chunkDataOffset(name); }, "error reading chunk header");
            expectError<std::runtime_error>([&] { store->mapChunkData(name, nullptr); }, "error reading chunk header");
            long long size = 0;
            // hasChunk answers from the map entry without reading the damaged header.
            EXPECT_TRUE(store->hasChunk(name, &size));
            EXPECT_EQ(size, 100);  // from the map
        } else {
            long long next = 0;
            // Lengths beyond the file are refused before any seek or allocation, so these throw
            // instead of reading.
            EXPECT_THROW(store->loadChunk(name), std::runtime_error);
            EXPECT_THROW(store->readChunk(kChunk, &chunkName), std::runtime_error);
            EXPECT_THROW(store->readChunk(kChunk, nullptr, buffer, sizeof buffer), std::runtime_error);
            EXPECT_THROW(store->nextChunk(kChunk, &next), std::runtime_error);
            EXPECT_THROW(store->chunkDataOffset(name), std::runtime_error);
            EXPECT_THROW(store->mapChunkData(name, nullptr), std::runtime_error);
        }
    }
}

// A map entry pointing outside the file is kept: the map loads and every
// other chunk reads; only reading through that entry fails, and mapping it
// gives null, without anything sought or allocated from it.
TEST_P(ChunkedDamage, DamagedEntryCostsOnlyItsOwnChunk)
{
    // "Kept|1!" at 4096, "Lost|2!" at 8192, map at 12288; 16384 bytes.
    constexpr std::uint64_t kFileSize = 16384;
    // A size of all ones in a map entry means the size must be read from the chunk header.
    constexpr std::uint64_t kUnresolved = ~0ull;
    // hasChunk reports this when the entry's size does not fit in a signed value.
    constexpr long long kLargest = 0x7FFFFFFFFFFFFFFFll;
    struct Case {
        const char* what;
        std::uint64_t pos;
        std::uint64_t size;
        long long reported;  // by hasChunk
    };
    // With a known size, hasChunk echoes the map without touching the file. With an unresolved
    // size, it reports -1 when no header can be read. In the one-too-long case, 8192 + 16 + 8177 =
    // 16385, one byte past the 16384-byte file.
    const Case cases[] = {
        {"position past the end", 1 << 20, 70, 70},
        {"position at the end", kFileSize, 70, 70},
        {"header reaching past the end", kFileSize - 8, kUnresolved, -1},
        {"unresolved size, position past the end", 1 << 20, kUnresolved, -1},
        {"position beyond the signed range", 0x8000000000000000ull, 70, 70},
        {"position overflowing", ~0ull - 4095, 70, 70},
        {"position overflowing, unresolved size", ~0ull - 4095, kUnresolved, -1},
        {"length reaching past the end", 8192, kFileSize, kFileSize},
        {"length one byte too long", 8192, kFileSize - 8192 - 16 + 1, kFileSize - 8192 - 16 + 1},
        {"length huge", 8192, kHuge, static_cast<long long>(kHuge)},
        {"length beyond the signed range", 8192, 0x8000000000000000ull, kLargest},
        {"length overflowing", 8192, ~0ull - 1, kLargest},
    };
    const std::string lost = "Lost|2!";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerBuilder b;
        b.addChunk("Kept|1!", 100, pattern(40, 1));
        b.addChunk(lost, 200, pattern(70, 2));
        b.addMap({{lost, c.pos, c.size}, {"Kept|1!", 4096, 40}});
        // Keeps the layout in the comment above true, so the positions in the cases stay
        // meaningful.
        ASSERT_EQ(b.bytes().size(), kFileSize);
        ContainerStore store(GetParam(), b.bytes());
        int err = 42;
        ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadAndStore, &err));
        EXPECT_EQ(err, 0);
        // One bad entry does not make the whole map fail.
        EXPECT_TRUE(store->isChunkMapOk());

        EXPECT_TRUE(sameBytes(store->loadChunk("Kept|1!"), pattern(40, 1)));
        // The data offset is the chunk start, plus the 16-byte header, plus the 100-byte name
        // field.
        EXPECT_EQ(store->chunkDataOffset("Kept|1!"), 4096 + 16 + 100);
        std::size_t mappedSize = 0;
        void* mapped = store->mapChunkData("Kept|1!", &mappedSize);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mappedSize, 40u);
        EXPECT_EQ(std::memcmp(mapped, pattern(40, 1).data(), 40), 0);
        store->unmapChunkData(mapped);

        EXPECT_TRUE(store->hasChunk(lost, nullptr));
        long long size = 0;
        EXPECT_TRUE(store->hasChunk(lost, &size));
        EXPECT_EQ(size, c.reported);
        expectError<std::runtime_error>([&] { store->loadChunk(lost); }, "chunk lies beyond the end of the data");
        expectError<std::runtime_error>([&] { store->chunkDataOffset(lost); }, "chunk lies beyond the end of the data");
        // Mapping a bad entry signals failure with null instead of throwing.
        EXPECT_EQ(store->mapChunkData(lost, &mappedSize), nullptr);

        // The failed reads leave the map and the device as they were.
        EXPECT_EQ(store->chunkNames().size(), 2u);
        // Read the good chunk again to show the failures changed no state.
        EXPECT_TRUE(sameBytes(store->loadChunk("Kept|1!"), pattern(40, 1)));
    }
}

// An unresolved size sends hasChunk to the header. It then checks the header's claimed length
// against the file size, not just the map.
TEST_P(ChunkedDamage, UnresolvedSizeIsCheckedAgainstTheFile)
{
    ByteVector file = baseFile();
    setU64At(file, kEntrySize, ~0ull);        // size to be read from the header
    setU64At(file, kChunk + 8, 1 << 20);      // which claims too much
    ContainerStore store(GetParam(), file);
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadAndStore, nullptr));
    long long size = 0;
    // Asking for the size forces the header read, which finds the claim too large.
    EXPECT_THROW(store->hasChunk("ImageTextInfoLV!", &size), std::runtime_error);
    // Without a size pointer, the map entry alone answers and no header is read.
    EXPECT_TRUE(store->hasChunk("ImageTextInfoLV!", nullptr));
}

} // namespace
} // namespace Qv3Test
