// The chunk map kept while a container changes: what each chunk owns after
// rewrites and removals, frames found by index under the map's name rules,
// stored maps larger than one read, and an open whose reads fail.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerStore.h"
#include "support/Qv3ContainerBytes.h"

namespace Qv3Test {
namespace {

using namespace Qv3Bytes;
using Kiv::IoDevice;

const char* const kRunsIntoNext = "the chunk runs into the next chunk";
const char* const kBeyondEnd = "chunk lies beyond the end of the data";

class ChunkedUpkeep : public ::testing::TestWithParam<Backing>
{
};

INSTANTIATE_TEST_SUITE_P(Backings, ChunkedUpkeep, ::testing::Values(Backing::Memory, Backing::File), backingName);

std::string name(int i)
{
    return "C" + std::to_string(i) + "!";
}

// The chunk owns the bytes up to `end` and not one more: its header
// stretched to end there is read, stretched one byte further it is refused
// with `beyond`. The header is put back afterwards.
::testing::AssertionResult ownsUpTo(ChunkedDevice& c, const std::string& chunk, long long end, const char* beyond)
{
    long long pos = 0;
    if (!c.hasChunkInMap(chunk, &pos, nullptr))
        return ::testing::AssertionFailure() << chunk << " is not in the map";
    ByteVector header(16);
    c.readChunkData(pos, header.data(), header.size());
    const long long data = pos + 16 + u32At(header, 4);
    const auto setLength = [&](long long length) {
        ByteVector v;
        appendU64(v, static_cast<std::uint64_t>(length));
        c.writeChunkData(pos + 8, v.data(), v.size());
    };
    setLength(end - data);
    std::string fits;
    try {
        c.chunkDataOffset(chunk);
    } catch (const std::exception& e) {
        fits = e.what();
    }
    setLength(end - data + 1);
    std::string refused;
    try {
        c.chunkDataOffset(chunk);
    } catch (const std::exception& e) {
        refused = e.what();
    }
    c.writeChunkData(pos + 8, header.data() + 8, 8);
    if (!fits.empty())
        return ::testing::AssertionFailure() << chunk << " ending at " << end << ": " << fits;
    if (refused != beyond)
        return ::testing::AssertionFailure() << chunk << " ending one byte after " << end << ": \"" << refused << "\"";
    return ::testing::AssertionSuccess();
}

// Each listed chunk, in position order, owns the bytes up to the next one;
// the last one up to lastEnd.
void expectOwnership(ChunkedDevice& c, const std::vector<std::pair<long long, std::string>>& byPos, long long lastEnd,
                     const char* lastBeyond)
{
    for (std::size_t i = 0; i < byPos.size(); ++i) {
        const bool last = i + 1 == byPos.size();
        EXPECT_TRUE(ownsUpTo(c, byPos[i].second, last ? lastEnd : byPos[i + 1].first,
                             last ? lastBeyond : kRunsIntoNext));
    }
}

// A container of twelve chunks C0! to C11!, changed by a case's steps after
// a first read has set up what each chunk owns.
struct Session {
    ChunkedDevice& c;
    std::map<std::string, ByteVector> contents;
    unsigned seed = 0;

    void store(int i)
    {
        ++seed;
        const ByteVector data = pattern(150 + 37 * (seed % 5), seed);
        c.storeChunk(name(i), data.data(), data.size());
        contents[name(i)] = data;
    }
    void remove(int i)
    {
        EXPECT_TRUE(c.removeChunkFromMap(name(i)));
        contents.erase(name(i));
    }
};

// After rewrites and removals, what each chunk owns is what a fresh load of
// the stored map gives: the stale starts of replaced and removed chunks lie
// between the chunks listed, and no chunk ends at one of them, while fewer
// than half of all starts are stale and after they are dropped.
TEST_P(ChunkedUpkeep, OwnershipAfterRewritesAndRemovalsIsThatOfAFreshLoad)
{
    struct Case {
        const char* what;
        void (*steps)(Session&);
    };
    const Case cases[] = {
        {"three rewrites", [](Session& s) {
             for (int i : {1, 5, 9})
                 s.store(i);
         }},
        {"rewrites past half of all starts", [](Session& s) {
             for (int round = 0; round < 3; ++round)
                 for (int i = 0; i < 12; i += 1 + round)
                     s.store(i);
         }},
        {"removals next to each other among rewrites", [](Session& s) {
             s.remove(2);
             s.remove(3);
             s.store(4);
             s.remove(7);
             s.store(1);
             s.store(1);
             s.remove(1);
         }},
        {"a removed chunk stored again", [](Session& s) {
             s.remove(3);
             s.store(3);
             s.store(0);
         }},
        {"an entry set back to the chunk it replaced", [](Session& s) {
             long long pos = 0;
             long long size = 0;
             ASSERT_TRUE(s.c.hasChunkInMap(name(6), &pos, &size));
             const ByteVector old = s.contents[name(6)];
             s.store(6);
             s.store(10);
             s.c.setChunkIntoMap(name(6), pos, size);
             s.contents[name(6)] = old;
             s.store(11);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ContainerStore store(GetParam());
        ASSERT_TRUE(store->open(IoDevice::ReadWriteTruncate, kLoadAndStore, nullptr));
        Session s{*store, {}, 0};
        for (int i = 0; i < 12; ++i)
            s.store(i);
        ASSERT_TRUE(ownsUpTo(*store, name(0), 8192, kRunsIntoNext));
        k.steps(s);

        const auto listed = [&](const std::function<long long(const std::string&)>& position) {
            std::vector<std::pair<long long, std::string>> byPos;
            for (const auto& [chunk, data] : s.contents) {
                EXPECT_TRUE(sameBytes(store->loadChunk(chunk), data)) << chunk;
                byPos.emplace_back(position(chunk), chunk);
            }
            std::sort(byPos.begin(), byPos.end());
            return byPos;
        };
        const auto inMap = listed([&](const std::string& chunk) {
            long long pos = -1;
            store->hasChunkInMap(chunk, &pos, nullptr);
            return pos;
        });
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(store->hasChunk(name(i), nullptr), s.contents.count(name(i)) == 1) << name(i);
        // Nothing follows the last chunk yet but the end of the file.
        expectOwnership(*store, inMap, store->device()->size(), kBeyondEnd);
        store->close();

        // The stored map, read field by field, lists the same positions; a
        // fresh load of it gives every chunk the same bytes, the last one up
        // to the map chunk.
        const ByteVector file = store.bytes();
        ASSERT_TRUE(store->open(IoDevice::ReadWrite, kLoadMap, nullptr));
        const auto stored = listed([&](const std::string& chunk) {
            const std::size_t values = mapEntryValues(file, chunk);
            return values == 0 ? -1 : static_cast<long long>(u64At(file, values));
        });
        EXPECT_EQ(stored, inMap);
        expectOwnership(*store, stored, static_cast<long long>(u64At(file, file.size() - 8)), kRunsIntoNext);
    }
}

// Frames are found by their index, under the rules of the map's names: the
// first entry of a name wins, only the name the frames are given is a
// frame's ("ImageDataSeq|01!" is another chunk), and a name the map does not
// hold is a missing frame, also after frames are removed and stored.
TEST_P(ChunkedUpkeep, FramesFollowTheMapsNameRules)
{
    const std::string f0 = "ImageDataSeq|0!";
    const std::string f1 = "ImageDataSeq|1!";
    const std::string f01 = "ImageDataSeq|01!";
    const std::string fMax = "ImageDataSeq|4294967295!";
    const std::string fPast = "ImageDataSeq|4294967296!";
    ContainerBuilder b;
    const ByteVector one = pattern(30, 1);
    const std::uint64_t first = b.addChunk(f0, 40, one);
    const std::uint64_t second = b.addChunk(f0, 40, pattern(30, 2));
    std::vector<MapEntry> entries = {{f0, first, 30}, {f0, second, 30}};
    const std::vector<std::pair<std::string, unsigned>> others = {{f1, 3}, {f01, 4}, {fMax, 5}, {fPast, 6}};
    for (const auto& [chunk, seed] : others)
        entries.push_back({chunk, b.addChunk(chunk, 40, pattern(30, seed)), 30});
    b.addMap(entries);

    struct Expected {
        std::string chunk;
        ByteVector data;  // empty: missing
    };
    const auto expectFrames = [](ChunkedDevice& c, const std::vector<Expected>& frames) {
        for (const Expected& e : frames) {
            SCOPED_TRACE(e.chunk);
            EXPECT_EQ(c.hasChunk(e.chunk, nullptr), !e.data.empty());
            EXPECT_TRUE(sameBytes(c.loadChunk(e.chunk), e.data));
            std::size_t size = 0;
            EXPECT_EQ(c.findChunkData(e.chunk, &size) >= 0, !e.data.empty());
        }
    };

    ContainerStore store(GetParam(), b.bytes());
    ASSERT_TRUE(store->open(IoDevice::ReadWrite, kLoadAndStore, nullptr));
    expectFrames(*store, {{f0, one}, {f1, pattern(30, 3)}, {f01, pattern(30, 4)}, {fMax, pattern(30, 5)},
                          {fPast, pattern(30, 6)}, {"ImageDataSeq|2!", {}}, {"ImageDataSeq|!", {}}});

    EXPECT_TRUE(store->removeChunkFromMap(f1));
    EXPECT_TRUE(store->removeChunkFromMap(fMax));
    const ByteVector two = pattern(20, 7);
    const ByteVector three = pattern(20, 10);
    const ByteVector seven = pattern(20, 8);
    const ByteVector again = pattern(20, 9);
    store->storeChunk("ImageDataSeq|2!", two.data(), two.size());
    store->storeChunk("ImageDataSeq|3!", three.data(), three.size());
    store->storeChunk("ImageDataSeq|7!", seven.data(), seven.size());
    store->storeChunk(f0, again.data(), again.size());
    const std::vector<Expected> changed = {{f0, again},
                                           {f1, {}},
                                           {"ImageDataSeq|2!", two},
                                           {"ImageDataSeq|3!", three},
                                           {"ImageDataSeq|7!", seven},
                                           {f01, pattern(30, 4)},
                                           {fMax, {}},
                                           {fPast, pattern(30, 6)}};
    expectFrames(*store, changed);
    store->close();
    ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, nullptr));
    expectFrames(*store, changed);
}

// A container whose map chunk holds `body` (entries and whatever follows
// them) under any name, with the trailer right after it.
ByteVector containerWithMapData(const ByteVector& body)
{
    ContainerBuilder b;
    b.padTo4096();
    const std::uint64_t mapPos = b.bytes().size();
    const ByteVector map = chunk("Any map name", 52, body);
    b.bytes().insert(b.bytes().end(), map.begin(), map.end());
    appendText(b.bytes(), kMapName);
    appendU64(b.bytes(), mapPos);
    return b.bytes();
}

void appendEntry(ByteVector& body, const std::string& entry, std::uint64_t pos, std::uint64_t size)
{
    appendText(body, entry);
    appendU64(body, pos);
    appendU64(body, size);
}

// The stored map is read in parts; entries that span the parts' seams,
// names longer than a part and a map that ends inside a long name are read
// as in a map read whole. (The positions need no chunks: only the map is
// looked at.)
TEST_P(ChunkedUpkeep, MapsLargerThanOneReadKeepTheirEntries)
{
    const std::string longName = std::string(3 << 19, 'x') + "!";  // 1.5 MiB
    struct Case {
        const char* what;
        ByteVector body;
        std::vector<MapEntry> expected;
    };
    std::vector<Case> cases(3);
    cases[0].what = "60,000 frames";
    for (std::uint64_t i = 0; i < 60000; ++i)
        cases[0].expected.push_back({"ImageDataSeq|" + std::to_string(i) + "!", 4096 * (i + 1), i + 1});
    cases[1].what = "a name longer than a part between two entries";
    cases[1].expected = {{"A!", 4096, 10}, {longName, 8192, 20}, {"B!", 12288, 30}};
    cases[2].what = "a map cut inside a long name";
    cases[2].expected = {{"A!", 4096, 10}};
    for (std::size_t i = 0; i < 3; ++i) {
        for (const MapEntry& e : cases[i].expected)
            appendEntry(cases[i].body, e.name, e.pos, e.size);
        if (i == 2)
            appendText(cases[i].body, longName.substr(0, longName.size() - 1));
        else
            appendEntry(cases[i].body, kMapName, 4096, 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerStore store(GetParam(), containerWithMapData(c.body));
        int err = 42;
        ASSERT_TRUE(store->open(IoDevice::ReadOnly, kLoadMap, &err));
        EXPECT_EQ(err, 0);
        EXPECT_EQ(store->chunkNames().size(), c.expected.size());
        for (const MapEntry& e : c.expected) {
            long long pos = 0;
            long long size = 0;
            ASSERT_TRUE(store->hasChunkInMap(e.name, &pos, &size)) << e.name.substr(0, 40);
            EXPECT_EQ(pos, static_cast<long long>(e.pos));
            EXPECT_EQ(size, static_cast<long long>(e.size));
        }
    }
}

// A memory buffer whose reads throw, as a file's would on an I/O error,
// while `failing` is set and they reach the byte at `offset`.
class FailingReads : public Kiv::IoMemoryBuffer
{
public:
    FailingReads(const ByteVector& bytes, long long offset) : IoMemoryBuffer(bytes), offset(offset) {}
    unsigned long readData(void* dst, unsigned long count) override
    {
        if (failing && pos() <= offset && offset < pos() + static_cast<long long>(count))
            throw std::system_error(EIO, std::generic_category(), "read");
        return IoMemoryBuffer::readData(dst, count);
    }
    bool failing = true;
    const long long offset;
};

// An open whose read of the signature or of the chunk map fails throws and
// leaves the container closed, so that a later open works; an update that
// failed so stores nothing.
TEST(ChunkedUpkeepFailure, AnOpenWhoseReadFailsEndsClosed)
{
    ContainerBuilder b;
    const ByteVector data = pattern(40, 1);
    b.addChunk("Beta|1!", 100, data);
    const long long mapPos = static_cast<long long>(b.addMap({{"Beta|1!", 4096, 40}}));
    const ByteVector file = b.bytes();
    const long long end = static_cast<long long>(file.size());
    struct Case {
        const char* what;
        long long offset;
    };
    const Case cases[] = {
        {"signature", 20},
        {"trailer", end - 20},
        {"map chunk header", mapPos + 4},
        {"map entries", mapPos + 16 + 52 + 3},
    };
    for (const Case& c : cases) {
        for (IoDevice::OpenMode mode : {IoDevice::ReadOnly, IoDevice::ReadWrite}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", mode " << mode);
            auto owned = std::make_unique<FailingReads>(file, c.offset);
            FailingReads& buffer = *owned;
            ChunkedDevice container(std::move(owned));
            int err = 42;
            EXPECT_THROW(container.open(mode, kLoadAndStore, &err), std::system_error);
            EXPECT_FALSE(container.isOpen());
            EXPECT_EQ(buffer.openMode(), IoDevice::NotOpen);
            EXPECT_TRUE(sameBytes(ByteVector(buffer.data(), buffer.data() + buffer.size()), file));
            buffer.failing = false;
            ASSERT_TRUE(container.open(mode, kLoadAndStore, &err));
            EXPECT_EQ(err, 0);
            EXPECT_TRUE(sameBytes(container.loadChunk("Beta|1!"), data));
        }
    }
}

} // namespace
} // namespace Qv3Test
