// Writing containers: the bytes the writer produces, compared with files
// built field by field, and the writer's refusals.

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ContainerStore.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoDevice;

// Each test of this fixture runs twice, once over a memory buffer and once over a file, with
// backingName naming the two instances.
class ChunkedWrite : public ::testing::TestWithParam<Backing>
{
};

INSTANTIATE_TEST_SUITE_P(Backings, ChunkedWrite, ::testing::Values(Backing::Memory, Backing::File), backingName);

TEST_P(ChunkedWrite, EmptyContainerIsSignatureAndOneMapBlock)
{
    ContainerStore store(GetParam());
    // The 42 shows that open writes the code itself: reading 0 afterwards is only possible if open
    // set it.
    int err = 42;
    ASSERT_TRUE(store->open(IoDevice::WriteOnly, kStoreMap, &err));
    EXPECT_EQ(err, 0);
    store->close();

    // Signature, zeros to 4096, then the map chunk: header (name field 52,
    // data 4028), name + 20 zeros, terminator, 3948 zeros, trailer.
    ByteVector expected = signatureChunk("Ver3.0");
    // The 112-byte signature chunk plus these 3984 zeros put the map chunk at 4096, the first
    // block boundary.
    appendZeros(expected, 4096 - 112);
    appendU32(expected, kMagic);
    appendU32(expected, 52);
    appendU64(expected, 4028);
    appendText(expected, kMapName);
    appendZeros(expected, 20);
    appendText(expected, kMapName);
    appendU64(expected, 4096);
    appendZeros(expected, 3948);
    appendText(expected, kMapName);
    appendU64(expected, 4096);
    // 16 header bytes, a 52-byte name field (the map name, 52 - 20 = 32 bytes, then 20 zeros) and
    // 4028 data bytes make 4096, so the map fills the second block exactly; the trailer is counted
    // inside that 4028-byte data length.
    ASSERT_EQ(expected.size(), 8192u);

    EXPECT_TRUE(sameBytes(store.bytes(), expected));
}

TEST_P(ChunkedWrite, OneTextInfoChunkThenMapAtNextBlock)
{
    ContainerStore store(GetParam());
    const ByteVector data = pattern(100);
    ASSERT_TRUE(store->open(IoDevice::ReadWriteTruncate, kLoadAndStore, nullptr));
    // storeChunk returns the count of data bytes it took, here all 100 given.
    EXPECT_EQ(store->storeChunk("ImageTextInfoLV!", data.data(), data.size()), 100u);
    store->close();

    ContainerBuilder expected;
    // 16 header bytes + a 3980-byte name field + 100 data bytes = 4096, so the chunk fills 4096 to
    // 8192 and the map lands at 8192, ending the file at 12288.
    EXPECT_EQ(expected.addChunk("ImageTextInfoLV!", 3980, data), 4096u);
    EXPECT_EQ(expected.addMap({{"ImageTextInfoLV!", 4096, 100}}), 8192u);
    ASSERT_EQ(expected.bytes().size(), 12288u);

    const ByteVector actual = store.bytes();
    EXPECT_TRUE(sameBytes(actual, expected.bytes()));
    // One 32-byte entry: S = 72, Z = 3916, data length 72 + 3916 + 40.
    EXPECT_EQ(u64At(actual, 8192 + 8), 4028u);
}

TEST_P(ChunkedWrite, PaddingFillsTheNameAreaToWholeBlocks)
{
    struct Case {
        std::size_t dataLength;
        std::uint32_t nameFieldLength;
        std::size_t chunkBytes;
    };
    // name "ImageTextInfoLV!" has 16 bytes
    const Case cases[] = {
        {1, 4079, 4096},
        {100, 3980, 4096},
        {4044, 36, 4096},      // name + data = 4060: padding 20
        {4045, 4131, 8192},    // 4061: padding 4115
        {8140, 36, 8192},
    };
    // The name field is the 16-byte name plus at least 20 bytes of padding, grown until the chunk
    // ends on a 4096 boundary: 4044 data bytes give 16 + 36 + 4044 = 4096, while 4045 would give
    // 4097 and so move on to 8192 with a 4131-byte field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLength);
        ContainerStore store(GetParam());
        const ByteVector data = pattern(c.dataLength, 7);
        // kNoOptions stores no map, so the expected file ends with this chunk.
        ASSERT_TRUE(store->open(IoDevice::WriteOnly, kNoOptions, nullptr));
        store->storeChunk("ImageTextInfoLV!", data.data(), data.size());
        store->close();

        ByteVector expected = signatureChunk("Ver3.0");
        appendZeros(expected, 4096 - 112);
        const ByteVector c1 = chunk("ImageTextInfoLV!", c.nameFieldLength, data);
        ASSERT_EQ(c1.size(), c.chunkBytes);
        expected.insert(expected.end(), c1.begin(), c1.end());
        EXPECT_TRUE(sameBytes(store.bytes(), expected));
    }
}

TEST_P(ChunkedWrite, SetVersionIsWrittenIntoTheSignature)
{
    ContainerStore store(GetParam());
    store->setVersion({2, 15});
    ASSERT_TRUE(store->open(IoDevice::WriteOnly, kNoOptions, nullptr));
    store->close();
    // With neither a chunk nor a map, not even the zeros up to 4096 are written; the file is the
    // signature chunk alone.
    EXPECT_TRUE(sameBytes(store.bytes(), signatureChunk("Ver2.15")));

    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kNoOptions, nullptr));
    // On open the version is read back from the signature written above.
    EXPECT_EQ(store->version(), (std::array<int, 2>{2, 15}));
}

TEST_P(ChunkedWrite, StoredChunksReadBackByNameAndPosition)
{
    ContainerStore store(GetParam());
    const ByteVector attributes = pattern(5000, 1);
    const ByteVector frame = pattern(300, 2);
    ASSERT_TRUE(store->open(IoDevice::WriteOnly, kStoreMap, nullptr));
    store->storeChunk("ImageAttributesLV!", attributes.data(), attributes.size());
    store->storeChunk("ImageDataSeq|0!", frame.data(), frame.size());
    store->close();

    int err = 42;
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, &err));
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(store->isChunkMapOk());
    EXPECT_EQ(store->chunkNames(), (std::vector<std::string>{"ImageAttributesLV!", "ImageDataSeq|0!"}));
    EXPECT_TRUE(sameBytes(store->loadChunk("ImageAttributesLV!"), attributes));
    EXPECT_TRUE(sameBytes(store->loadChunk("ImageDataSeq|0!"), frame));

    long long pos = 0, size = 0;
    ASSERT_TRUE(store->hasChunkInMap("ImageDataSeq|0!", &pos, &size));
    EXPECT_EQ(pos, 4096 + 8192);  // the 5000-byte chunk takes two blocks
    EXPECT_EQ(size, 300);
    // Padding sits ahead of the data, so a one-block chunk ends its data at the block's end: 12288
    // + 4096 - 300.
    EXPECT_EQ(store->chunkDataOffset("ImageDataSeq|0!"), pos + 4096 - 300);

    std::size_t mappedSize = 0;
    // The pointer addresses the chunk's 300 data bytes; the test hands it back through
    // unmapChunkData before reading further.
    void* mapped = store->mapChunkData("ImageDataSeq|0!", &mappedSize);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mappedSize, 300u);
    EXPECT_EQ(std::memcmp(mapped, frame.data(), 300), 0);
    store->unmapChunkData(mapped);

    std::string name;
    char head[10];
    // At a chunk position readChunk fills the name from the header and copies only as many data
    // bytes as the buffer holds, returning that count.
    EXPECT_EQ(store->readChunk(pos, &name, head, sizeof head), sizeof head);
    EXPECT_EQ(name, "ImageDataSeq|0!");
    EXPECT_EQ(std::memcmp(head, frame.data(), sizeof head), 0);
    char tail[5];
    // readChunkData takes a file offset, so the last 5 bytes start 295 past the data offset.
    EXPECT_EQ(store->readChunkData(store->chunkDataOffset("ImageDataSeq|0!") + 295, tail, 5), 5u);
    EXPECT_EQ(std::memcmp(tail, frame.data() + 295, 5), 0);
}

TEST_P(ChunkedWrite, SameNameTwiceKeepsBothChunksAndMapsTheSecond)
{
    ContainerStore store(GetParam());
    const ByteVector first = pattern(10, 1);
    const ByteVector second = pattern(20, 2);
    ASSERT_TRUE(store->open(IoDevice::ReadWriteTruncate, kLoadAndStore, nullptr));
    store->storeChunk("Custom|a!", first.data(), first.size());
    store->storeChunk("Custom|a!", second.data(), second.size());
    store->close();

    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    EXPECT_TRUE(sameBytes(store->loadChunk("Custom|a!"), second));
    std::string name;
    // Reading by position still reaches the first chunk at 4096 though the map now lists the
    // second.
    EXPECT_TRUE(sameBytes(store->readChunk(4096, &name), first));
    EXPECT_EQ(name, "Custom|a!");
}

TEST_P(ChunkedWrite, ReservedChunkIsFilledLaterThroughItsDataOffset)
{
    ContainerStore store(GetParam());
    const ByteVector data = pattern(6000, 3);
    ASSERT_TRUE(store->open(IoDevice::ReadWriteTruncate, kLoadAndStore, nullptr));
    // A null source reserves 6000 data bytes without writing them; the count returned is the
    // reserved size.
    EXPECT_EQ(store->storeChunk("ImageDataSeq|0!", nullptr, data.size()), data.size());
    // The file already reaches the end of the reserved chunk.
    EXPECT_EQ(store->newChunk(), 4096 + 8192);
    const long long offset = store->chunkDataOffset("ImageDataSeq|0!");
    // The reserved data ends at the end of its two blocks: 12288 - 6000 = 6288.
    EXPECT_EQ(offset, 4096 + 8192 - 6000);
    EXPECT_EQ(store->writeChunkData(offset, data.data(), data.size()), data.size());
    store->close();

    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    EXPECT_TRUE(sameBytes(store->loadChunk("ImageDataSeq|0!"), data));
}

TEST_P(ChunkedWrite, UpdateWithoutChangeAppendsASecondIdenticalMap)
{
    ContainerBuilder builder;
    builder.addChunk("ImageTextInfoLV!", 3980, pattern(100));
    builder.addMap({{"ImageTextInfoLV!", 4096, 100}});
    const ByteVector original = builder.bytes();

    ContainerStore store(GetParam(), original);
    ASSERT_TRUE(store->open(IoDevice::ReadWrite, kLoadAndStore, nullptr));
    store->close();

    // The old map stays as unreferenced space; the trailer now names the new
    // one, which lists the same entry.
    ContainerBuilder expected;
    expected.bytes() = original;
    // The old map fills 8192 to 12288, so the new one starts at 12288 and the trailer is rewritten
    // to point there.
    EXPECT_EQ(expected.addMap({{"ImageTextInfoLV!", 4096, 100}}), 12288u);
    EXPECT_TRUE(sameBytes(store.bytes(), expected.bytes()));
}

TEST_P(ChunkedWrite, UpdateAppendsNewChunksAfterTheOldMap)
{
    ContainerBuilder builder;
    builder.addChunk("ImageTextInfoLV!", 3980, pattern(100));
    builder.addMap({{"ImageTextInfoLV!", 4096, 100}});

    ContainerStore store(GetParam(), builder.bytes());
    const ByteVector added = pattern(50, 9);
    ASSERT_TRUE(store->open(IoDevice::ReadWrite, kLoadAndStore, nullptr));
    store->storeChunk("Custom|x!", added.data(), added.size());
    store->close();

    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    EXPECT_EQ(store->chunkNames(), (std::vector<std::string>{"ImageTextInfoLV!", "Custom|x!"}));
    long long pos = 0;
    ASSERT_TRUE(store->hasChunkInMap("Custom|x!", &pos, nullptr));
    // The new chunk goes after the old map, which ends at 12288; the new map follows the chunk.
    EXPECT_EQ(pos, 12288);
    EXPECT_TRUE(sameBytes(store->loadChunk("ImageTextInfoLV!"), pattern(100)));
    EXPECT_TRUE(sameBytes(store->loadChunk("Custom|x!"), added));
}

TEST_P(ChunkedWrite, CloseStoresNoMapThatThisOpenDidNotLoad)
{
    ContainerBuilder builder;
    builder.addChunk("ImageTextInfoLV!", 3980, pattern(100));
    builder.addMap({{"ImageTextInfoLV!", 4096, 100}});
    ByteVector noTrailer = builder.bytes();
    // Cutting the last byte breaks the trailer, so the map cannot be loaded from this file.
    noTrailer.resize(noTrailer.size() - 1);

    struct Case {
        const char* what;
        ByteVector file;
        Options options;
        int code;
    };
    const Case cases[] = {
        {"map not asked for", builder.bytes(), kStoreMap, 0},
        {"map not loadable", noTrailer, kLoadAndStore, -200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerStore store(GetParam(), c.file);
        int err = 42;
        // In the second case open returns false with -200 yet the device is open, so close still
        // runs; in both cases it must leave the bytes as they were.
        EXPECT_EQ(store->open(IoDevice::ReadWrite, c.options, &err), c.code == 0);
        EXPECT_EQ(err, c.code);
        EXPECT_TRUE(store->isOpen());
        store->close();
        EXPECT_FALSE(store->isOpen());
        EXPECT_TRUE(sameBytes(store.bytes(), c.file));
    }
}

TEST(ChunkedWriteFile, DestroyingAWritableContainerStoresItsMap)
{
    ContainerStore store(Backing::File);
    const ByteVector data = pattern(100);
    ASSERT_TRUE(store->open(IoDevice::WriteOnly, kStoreMap, nullptr));
    store->storeChunk("ImageTextInfoLV!", data.data(), data.size());
    // Destroying the container without a close writes the same map a close would.
    store.destroy();

    ContainerBuilder expected;
    expected.addChunk("ImageTextInfoLV!", 3980, data);
    expected.addMap({{"ImageTextInfoLV!", 4096, 100}});
    EXPECT_TRUE(sameBytes(store.bytes(), expected.bytes()));
}

TEST(ChunkedWriteFile, TruncatingOpenStartsWithAnEmptyMap)
{
    ContainerBuilder builder;
    builder.addChunk("ImageTextInfoLV!", 3980, pattern(100));
    builder.addMap({{"ImageTextInfoLV!", 4096, 100}});
    ContainerStore store(Backing::File, builder.bytes());
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    store->close();
    // A write-only open of an existing file starts over: the map loaded before is not kept, and
    // the earlier chunk is gone from the file.
    ASSERT_TRUE(store->open(IoDevice::WriteOnly, kStoreMap, nullptr));
    EXPECT_TRUE(store->chunkNames().empty());
    store->close();
    // 8192 is the empty container's size: signature, zeros to 4096, one map block.
    EXPECT_EQ(store.bytes().size(), 8192u);
}

// A memory buffer that stops accepting bytes after a limit, as a full disk
// would.
class FullBuffer : public Kiv::IoMemoryBuffer
{
public:
    explicit FullBuffer(long long limit) : limit(limit) {}
    unsigned long writeData(const void* src, unsigned long count) override
    {
        // Room is zero once the position is at or past the limit; a write across the limit keeps
        // only what fits, e.g. 30 bytes at position 90 with limit 100 keep 10, and the shorter
        // count is returned.
        const long long room = limit > pos() ? limit - pos() : 0;
        if (static_cast<long long>(count) > room)
            count = static_cast<unsigned long>(room);
        return Kiv::IoMemoryBuffer::writeData(src, count);
    }
    long long limit;
};

TEST(ChunkedWriteFailure, ShortSignatureWriteGives103AndClosesTheDevice)
{
    // 100 bytes cannot hold the 112-byte signature chunk, so the signature write comes up short
    // and open must fail with the device closed.
    ChunkedDevice container(std::make_unique<FullBuffer>(100));
    int err = 42;
    EXPECT_FALSE(container.open(IoDevice::WriteOnly, kStoreMap, &err));
    EXPECT_EQ(err, 103);
    EXPECT_FALSE(container.isOpen());
}

TEST(ChunkedWriteFailure, FailedMapStoreStillClosesAndIsReported)
{
    auto buffer = std::make_unique<FullBuffer>(1 << 20);
    // The raw pointer lets the test lower the limit after ownership has moved into the container,
    // which keeps the buffer alive.
    FullBuffer* raw = buffer.get();
    ChunkedDevice container(std::move(buffer));
    ASSERT_TRUE(container.open(IoDevice::WriteOnly, kStoreMap, nullptr));
    const ByteVector data = pattern(100);
    container.storeChunk("ImageTextInfoLV!", data.data(), data.size());
    // The chunk fills 4096 to 8192 and the map chunk needs a whole block from 8192, of which only
    // 100 bytes fit.
    raw->limit = 8192 + 100;  // the map chunk no longer fits
    try {
        container.close();
        ADD_FAILURE() << "close reported success";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not write all data");
    }
    // Though close threw, the container ends closed and its map is marked not OK.
    EXPECT_FALSE(container.isOpen());
    EXPECT_FALSE(container.isChunkMapOk());
}

TEST(ChunkedWriteFailure, DestructorSwallowsAFailedMapStore)
{
    // 4146 bytes hold the signature but not the map block from 4096, so the map store run by the
    // destructor fails.
    auto buffer = std::make_unique<FullBuffer>(4096 + 50);
    auto container = std::make_unique<ChunkedDevice>(std::move(buffer));
    ASSERT_TRUE(container->open(IoDevice::WriteOnly, kStoreMap, nullptr));
    // reset runs the destructor, which stores the map; its failure must not escape as an
    // exception.
    EXPECT_NO_THROW(container.reset());
}

} // namespace
} // namespace Qv3Test
