// Reading containers built field by field: the chunk map's reading rules,
// the version text, and the guards of every operation.

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ContainerStore.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoDevice;

// Runs each test over both a memory buffer and a file backing.
class ChunkedRead : public ::testing::TestWithParam<Backing>
{
};

INSTANTIATE_TEST_SUITE_P(Backings, ChunkedRead, ::testing::Values(Backing::Memory, Backing::File), backingName);

// Two chunks whose name order ("A..." < "B...") is the reverse of their
// position order.
ContainerBuilder twoChunkFile(std::vector<MapEntry> entries = {})
{
    // Returns the builder rather than bytes, so callers can read its size or bytes again. An empty
    // entries argument selects the default map, which lists Alpha first, the reverse of position
    // order.
    ContainerBuilder b;
    b.addChunk("Beta|1!", 100, pattern(40, 1));  // 4096
    b.addChunk("Alpha|2!", 200, pattern(70, 2)); // 8192
    if (entries.empty())
        entries = {{"Alpha|2!", 8192, 70}, {"Beta|1!", 4096, 40}};
    b.addMap(entries);
    return b;
}

TEST_P(ChunkedRead, HandBuiltFileReadsByNameAndPosition)
{
    ContainerStore store(GetParam(), twoChunkFile().bytes());
    int err = 42;
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadAndStore, &err));
    EXPECT_EQ(err, 0);
    // The builder's default version field gives 3.0.
    EXPECT_EQ(store->version(), (std::array<int, 2>{3, 0}));
    // Names come in position order, not in the order the map lists them.
    EXPECT_EQ(store->chunkNames(), (std::vector<std::string>{"Beta|1!", "Alpha|2!"}));
    EXPECT_TRUE(sameBytes(store->loadChunk("Alpha|2!"), pattern(70, 2)));
    EXPECT_TRUE(sameBytes(store->loadChunk("Beta|1!"), pattern(40, 1)));
    // An unknown name gives empty data, not an exception.
    EXPECT_TRUE(store->loadChunk("Gamma!").empty());
    // 8192 + 16-byte header + 200-byte name field = 8408.
    EXPECT_EQ(store->chunkDataOffset("Alpha|2!"), 8192 + 16 + 200);
    long long size = 0;
    EXPECT_TRUE(store->hasChunk("Beta|1!", &size));
    EXPECT_EQ(size, 40);
    EXPECT_FALSE(store->hasChunk("Gamma!", &size));
    EXPECT_EQ(store->mapChunkData("Gamma!", nullptr), nullptr);

    // Walking by position: signature chunk, both chunks, the map chunk.
    std::vector<std::string> walked;
    long long pos = 0;
    // The bound keeps a nextChunk that never advanced from looping forever.
    for (int guard = 0; guard < 10; ++guard) {
        std::string name;
        store->readChunk(pos, &name);
        walked.push_back(name);
        // The walk stops when no chunk follows or the next position reaches the trailer at the end
        // of the file.
        if (!store->nextChunk(pos, &pos) || pos >= static_cast<long long>(twoChunkFile().bytes().size()))
            break;
    }
    // The walk sees the signature and map chunks too, which chunkNames leaves out.
    EXPECT_EQ(walked, (std::vector<std::string>{kSignatureName, "Beta|1!", "Alpha|2!", kMapName}));
}

// A chunk owns the bytes from its start up to the next chunk by position (or
// the map chunk), whatever order the map lists them in: here the name order
// is not the position order, the positions differ in more than one byte,
// and one entry lies beyond the signed range (before every file position).
// A chunk that ends where the next one starts is read; one byte more would
// be its neighbour's and is refused.
TEST_P(ChunkedRead, AChunkOwnsTheBytesUpToTheNextChunkByPosition)
{
    struct Chunk
    {
        std::string name;
        std::size_t size;
    };
    // In file order: 4096, 8192, 16384, 86016; the map at 90112.
    const Chunk chunks[] = {{"C!", 100}, {"A!", 5000}, {"B!", 70000}, {"D!", 10}};
    ContainerBuilder b;
    // Read as signed, this position is negative, so a reader comparing positions as signed would
    // place Z! before all chunks.
    std::vector<MapEntry> entries = {{"Z!", 0x8000000000000000ull, 10}};
    for (const Chunk& c : chunks)
        entries.push_back({c.name, b.addChunk(c.name, writerNameFieldLength(c.name, c.size), pattern(c.size)), c.size});
    // Sorting by name makes the map order differ from the file order.
    std::sort(entries.begin(), entries.end(), [](const MapEntry& x, const MapEntry& y) { return x.name < y.name; });
    b.addMap(entries);
    for (const MapEntry& e : entries) {
        if (e.name == "Z!")
            continue;
        for (std::uint64_t more : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << e.name << " + " << more);
            ByteVector file = b.bytes();
            // Rewrites the header's u64 data length, at the chunk start + 8, to size + more.
            setU64At(file, e.pos + 8, e.size + more);
            ContainerStore store(GetParam(), file);
            ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
            if (more == 0) {
                // The data ends the chunk, where the next one starts.
                EXPECT_EQ((store->chunkDataOffset(e.name) + static_cast<long long>(e.size)) % 4096, 0);
                EXPECT_TRUE(sameBytes(store->loadChunk(e.name), pattern(e.size)));
            } else {
                // Growing the length by a single byte puts the last byte in the next chunk's
                // block, and the offset lookup refuses it.
                expectError<std::runtime_error>([&] { store->chunkDataOffset(e.name); },
                                                "the chunk runs into the next chunk");
            }
        }
    }
}

// The rules show how a map entry is turned into a size: which entry wins and when the header is
// read.
TEST_P(ChunkedRead, MapReadingRules)
{
    struct Case {
        const char* what;
        std::vector<MapEntry> entries;
        std::vector<std::string> names;  // in position order
        long long betaSize;
    };
    // A size equal to the entry's own position is treated like the all-ones marker, so 40 comes
    // from the header. When a name repeats, the entry at 8192 is ignored, so only Beta remains.
    const Case cases[] = {
        {"size equal to position is resolved from the header",
         {{"Alpha|2!", 8192, 70}, {"Beta|1!", 4096, 4096}}, {"Beta|1!", "Alpha|2!"}, 40},
        {"size of all ones is resolved from the header",
         {{"Beta|1!", 4096, ~0ull}}, {"Beta|1!"}, 40},
        {"first of two entries of a name wins",
         {{"Beta|1!", 4096, 40}, {"Beta|1!", 8192, 70}}, {"Beta|1!"}, 40},
        {"any entry order is accepted",
         {{"Beta|1!", 4096, 40}, {"Alpha|2!", 8192, 70}}, {"Beta|1!", "Alpha|2!"}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerStore store(GetParam(), twoChunkFile(c.entries).bytes());
        ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
        EXPECT_EQ(store->chunkNames(), c.names);
        long long size = 0;
        EXPECT_TRUE(store->hasChunk("Beta|1!", &size));
        EXPECT_EQ(size, c.betaSize);
        // Whatever form the entry takes, the data still reads from the header at 4096.
        EXPECT_TRUE(sameBytes(store->loadChunk("Beta|1!"), pattern(40, 1)));
    }
}

TEST_P(ChunkedRead, MapCutInsideAnEntryKeepsTheEntriesBeforeIt)
{
    // The map data holds entry "Beta|1!", then "Alpha|2!" with only 10 bytes
    // after its "!", and ends there, without terminator; the trailer follows
    // the chunk. The reader stops at the cut and keeps what it read.
    ContainerBuilder b;
    b.addChunk("Beta|1!", 100, pattern(40, 1));
    // The map chunk must start on a 4096 boundary; mapPos records where it will go.
    b.padTo4096();
    const std::uint64_t mapPos = b.bytes().size();
    ByteVector body;
    appendText(body, "Beta|1!");
    appendU64(body, 4096);
    appendU64(body, 40);
    appendText(body, "Alpha|2!");
    appendZeros(body, 10);
    // The map chunk is found through the trailer's position. Here its own name text is never
    // compared.
    ByteVector map = chunk("Any map name", 52, body);
    b.bytes().insert(b.bytes().end(), map.begin(), map.end());
    // The trailer is the map name text followed by the map chunk's u64 position.
    appendText(b.bytes(), kMapName);
    appendU64(b.bytes(), mapPos);

    ContainerStore store(GetParam(), b.bytes());
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    // The half-read Alpha entry is dropped without failing the open.
    EXPECT_EQ(store->chunkNames(), (std::vector<std::string>{"Beta|1!"}));
}

TEST(ChunkedReadMemory, ResolvedSizeIsKeptWithoutReadingAgain)
{
    // A size equal to the position (4096) is resolved from the header on first use.
    ContainerStore store(Backing::Memory, twoChunkFile({{"Beta|1!", 4096, 4096}}).bytes());
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    long long size = 0;
    ASSERT_TRUE(store->hasChunk("Beta|1!", &size));
    EXPECT_EQ(size, 40);
    // Destroy the header under the open container: a second lookup that
    // read it again would no longer find 40.
    store.buffer()->data()[4096] = 0;
    // loadChunk still reads the header, so the damage shows up here.
    EXPECT_TRUE(store->loadChunk("Beta|1!").empty());
    size = 0;
    ASSERT_TRUE(store->hasChunk("Beta|1!", &size));
    // The first lookup stored the resolved size in the entry, so the second one returns 40 without
    // the header.
    EXPECT_EQ(size, 40);
}

// A memory buffer that counts how often it is asked for its size: on a file
// device every such question costs two seeks.
class SizeCountingBuffer : public Kiv::IoMemoryBuffer
{
public:
    using Kiv::IoMemoryBuffer::IoMemoryBuffer;
    // Counts every size query, including the ones made inside the container.
    long long size() override
    {
        ++sizeCalls;
        return Kiv::IoMemoryBuffer::size();
    }
    int sizeCalls = 0;
};

TEST(ChunkedReadCost, OpenAndEachChunkReadAskForTheSizeOnce)
{
    // The reference is taken before ownership moves into the container, so the counter stays
    // reachable.
    auto owned = std::make_unique<SizeCountingBuffer>(twoChunkFile().bytes());
    SizeCountingBuffer& buffer = *owned;
    ChunkedDevice container(std::move(owned));
    ASSERT_TRUE(container.open(IoDevice::ReadOnly, kLoadMap, nullptr));
    // open needs the size only once, for every check it makes while loading the map.
    EXPECT_EQ(buffer.sizeCalls, 1);
    const struct {
        const char* what;
        std::function<void()> read;
    } reads[] = {
        {"readChunk", [&] { EXPECT_TRUE(sameBytes(container.readChunk(8192, nullptr), pattern(70, 2))); }},
        {"loadChunk", [&] { EXPECT_TRUE(sameBytes(container.loadChunk("Beta|1!"), pattern(40, 1))); }},
        {"readChunk into a buffer", [&] {
             char data[70];
             EXPECT_EQ(container.readChunk(8192, nullptr, data, sizeof data), 70u);
         }},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        // Resets the counter so each read is measured alone.
        buffer.sizeCalls = 0;
        r.read();
        EXPECT_EQ(buffer.sizeCalls, 1);
    }
}

TEST_P(ChunkedRead, VersionText)
{
    struct Case {
        const char* field;
        int code;
        std::array<int, 2> version;
    };
    const Case cases[] = {
        {"Ver3.7", 0, {3, 7}},
        {"Ver2.0", 0, {2, 0}},
        {"Ver1.0", 0, {1, 0}},   // accepted here; the container device decides
        {"Ver4.0", 0, {4, 0}},
        {"Ver0.5", 102, {0, 5}},
        {"Ver-3.1", 102, {-3, 1}},
        {"Version3.0", 102, {0, 0}},  // "V", "e", "r", then "s" is no number
        {"", 0, {3, 0}},              // nothing parsed: the version stays
        {"Ver7", 0, {7, 0}},          // the minor number is missing
        {" V e r 2 x 9", 0, {2, 9}},  // white space before each item
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The builder writes this text into the signature's version field.
        ContainerBuilder b(c.field);
        ContainerStore store(GetParam(), b.bytes());
        int err = 42;
        // No map options are given, so only the signature decides the code.
        EXPECT_EQ(store->open(IoDevice::ReadOnly, kNoOptions, &err), c.code == 0);
        EXPECT_EQ(err, c.code);
        // The parsed numbers are kept even when open refuses them (0.5, -3.1).
        EXPECT_EQ(store->version(), c.version);
    }
}

// Without a map, open reports -200 but stays open. Reads by position still work, since they need
// no map.
TEST_P(ChunkedRead, FileWithoutMapFailsToLoadButWalksByPosition)
{
    ContainerBuilder b;
    b.addChunk("Beta|1!", 100, pattern(40, 1));
    b.addChunk("Alpha|2!", 200, pattern(70, 2));
    ContainerStore store(GetParam(), b.bytes());
    int err = 42;
    EXPECT_FALSE(store->open(IoDevice::ReadOnly, kLoadAndStore, &err));
    EXPECT_EQ(err, -200);
    EXPECT_TRUE(store->isOpen());
    EXPECT_FALSE(store->isChunkMapOk());
    EXPECT_TRUE(store->chunkNames().empty());
    long long next = 0;
    ASSERT_TRUE(store->nextChunk(4096, &next));
    EXPECT_EQ(next, 8192);
    std::string name;
    EXPECT_TRUE(sameBytes(store->readChunk(next, &name), pattern(70, 2)));
    EXPECT_EQ(name, "Alpha|2!");
    // No chunk starts at 12288, past the last data chunk, so the walk ends.
    EXPECT_FALSE(store->nextChunk(8192 + 4096, &next));
}

// Map and name calls fail with "not open". Position reads fail as not readible and writes as not
// writable. chunkType needs no device at all.
TEST_P(ChunkedRead, GuardsOnAClosedContainer)
{
    ContainerStore store(GetParam(), twoChunkFile().bytes());
    long long n = 0;
    const std::function<void()> calls[] = {
        [&] { store->loadChunk("Beta|1!"); },
        [&] { store->hasChunk("Beta|1!", &n); },
        [&] { store->hasChunkInMap("Beta|1!", &n, &n); },
        [&] { store->setChunkIntoMap("Beta|1!", 4096, 40); },
        [&] { store->removeChunkFromMap("Beta|1!"); },
        [&] { store->clearChunkMap(); },
        [&] { store->chunkNames(); },
        [&] { store->chunkDataOffset("Beta|1!"); },
        [&] { store->mapChunkData("Beta|1!", nullptr); },
    };
    for (const auto& call : calls)
        expectError<std::logic_error>(call, "device is not open");
    expectError<std::logic_error>([&] { store->readChunk(4096, nullptr); }, "device is not readible");
    expectError<std::logic_error>([&] { store->nextChunk(4096, nullptr); }, "device is not readible");
    expectError<std::logic_error>([&] { store->newChunk(); }, "device is not writable");
    expectError<std::logic_error>([&] { store->storeChunkMap(); }, "device is not writable");
    // Meaningful while closed:
    EXPECT_EQ(store->chunkType(""), 0);
    // The values here show the signature name gives 2, the other signature name 3, and the map
    // name 1, like an ordinary chunk.
    EXPECT_EQ(store->chunkType(kSignatureName), 2);
    EXPECT_EQ(store->chunkType("QV3 FILEMAP SIGNATURE NAME 0001!"), 3);
    EXPECT_EQ(store->chunkType(kMapName), 1);
    EXPECT_EQ(store->chunkType("ImageDataSeq|0!"), 1);
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(store->isSequential());
}

TEST_P(ChunkedRead, GuardsByOpenMode)
{
    const ByteVector data = pattern(10);
    {
        ContainerStore store(GetParam(), twoChunkFile().bytes());
        ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
        EXPECT_TRUE(store->isReadible());
        EXPECT_FALSE(store->isWritable());
        expectError<std::logic_error>([&] { store->newChunk(); }, "device is not writable");
        expectError<std::logic_error>([&] { store->writeChunk(4096, "X!", data.data(), 10); },
                                      "device is not writable");
        expectError<std::logic_error>([&] { store->storeChunk("X!", data.data(), 10); }, "device is not writable");
        expectError<std::logic_error>([&] { store->storeChunkMap(); }, "device is not writable");
        // The zero-size check comes before the mode check, so a read-only device reports the size.
        expectError<std::invalid_argument>([&] { store->storeChunk("X!", data.data(), 0); }, "size is zero");
        expectError<std::runtime_error>([&] { store->chunkDataOffset("Gamma!"); }, "no such chunk");
    }
    {
        ContainerStore store(GetParam());
        ASSERT_TRUE(store->open(IoDevice::WriteOnly, kNoOptions, nullptr));
        // Opening write-only on an empty buffer starts a truncated container.
        EXPECT_TRUE(store->isTruncated());
        store->storeChunk("X!", data.data(), data.size());
        expectError<std::logic_error>([&] { store->readChunk(4096, nullptr); }, "device is not readible");
        expectError<std::logic_error>([&] { store->loadChunk("X!"); }, "device is not readible");
        expectError<std::logic_error>([&] { store->nextChunk(0, nullptr); }, "device is not readible");
        // -4096 is a multiple of 4096, yet a negative start is refused as well.
        for (long long pos : {4095LL, -4096LL, 100LL})
            expectError<std::logic_error>([&] { store->writeChunk(pos, "Y!", data.data(), 10); },
                                          "chunkStart is not properly aligned");
        // The zero size is reported before the misaligned 4095.
        expectError<std::invalid_argument>([&] { store->writeChunk(4095, "Y!", data.data(), 0); }, "size is zero");
    }
}

TEST_P(ChunkedRead, NamesTheStoredMapCouldNotHoldAreRefused)
{
    const ByteVector data = pattern(10);
    // The refused names are: empty, no '!' at the end, a '!' inside, a bare pair, and the two
    // reserved names.
    for (const std::string& name : std::vector<std::string>{"", "NoMark", "Inner!Mark!", "!!", kMapName, kSignatureName}) {
        SCOPED_TRACE(name);
        ContainerStore store(GetParam());
        ASSERT_TRUE(store->open(IoDevice::WriteOnly, kStoreMap, nullptr));
        expectError<std::invalid_argument>([&] { store->storeChunk(name, data.data(), data.size()); },
                                           "invalid chunk name");
        expectError<std::invalid_argument>([&] { store->setChunkIntoMap(name, 4096, 10); }, "invalid chunk name");
        store->close();
        // Closing writes just the signature block and an empty map block, 2 × 4096, so the refused
        // calls stored nothing.
        EXPECT_EQ(store.bytes().size(), 8192u);  // signature and an empty map only
    }
}

TEST_P(ChunkedRead, AppendModesAreRefused)
{
    for (IoDevice::OpenMode mode : {IoDevice::Append, IoDevice::ReadAppend}) {
        ContainerStore store(GetParam(), twoChunkFile().bytes());
        int err = 42;
        // Append modes are refused before any open code is written, so err keeps 42.
        EXPECT_FALSE(store->open(mode, kLoadAndStore, &err));
        EXPECT_EQ(err, 42);
        EXPECT_FALSE(store->isOpen());
    }
}

TEST(ChunkedReadNoDevice, DefaultContainerIsNeverOpen)
{
    // A default-built container has no byte device to open.
    ChunkedDevice container;
    int err = 42;
    EXPECT_FALSE(container.open(IoDevice::ReadOnly, kLoadAndStore, &err));
    EXPECT_EQ(err, 42);
    EXPECT_FALSE(container.isOpen());
    EXPECT_EQ(container.device(), nullptr);
    // close on a never-opened container is a no-op.
    EXPECT_NO_THROW(container.close());
}

} // namespace
} // namespace Qv3Test
