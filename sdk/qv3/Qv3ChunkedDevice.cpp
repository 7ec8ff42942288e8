#include "qv3/Qv3ChunkedDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "io/Checked.h"
#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "io/LittleEndian.h"

namespace Kiv {

namespace {

constexpr std::uint32_t kChunkMagic = 0x0ABECEDA;
constexpr std::uint64_t kAlignment = 4096;
constexpr std::uint64_t kHeaderSize = 16;
// A written chunk's name area holds at least this many zero bytes after the
// name: 16 (header) + 20 (padding) = 36 bytes of overhead per chunk.
constexpr std::uint64_t kChunkOverhead = 36;

const std::string kSignatureName = "QV3 FILE SIGNATURE CHUNK NAME01!";
const std::string kMapName = "QV3 CHUNK MAP SIGNATURE 0000001!";
const std::string kFileMapName = "QV3 FILEMAP SIGNATURE NAME 0001!";

// The signature chunk: header, 32-byte name, 64-byte version text.
constexpr std::size_t kSignatureSize = 112;
constexpr std::uint32_t kSignatureNameLength = 32;
constexpr std::uint64_t kVersionFieldLength = 64;
// Map terminator and trailer: map name + u64 position of the map chunk.
constexpr std::uint64_t kMapMarkSize = 40;
// Map chunk bytes besides entries, terminator and zeros: header (16), name
// (32), name padding (20), trailer (40).
constexpr std::uint64_t kMapChunkOverhead = 108;
// The stored map is read in blocks of this size.
constexpr std::uint64_t kMapBlockSize = std::uint64_t(1) << 20;

// First eight bytes of a JPEG 2000 file: the signature box header.
const unsigned char kJpeg2000Box[8] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};

const char* const kNotOpen = "device is not open";
const char* const kNotReadible = "device is not readible";
const char* const kNotWritable = "device is not writable";
const char* const kMapNotLoaded = "the container's chunk map is not loaded";
const char* const kChunkBeyondEnd = "chunk lies beyond the end of the data";
const char* const kOtherChunkName = "the map entry leads to a chunk of another name";
const char* const kRunsIntoNextChunk = "the chunk runs into the next chunk";

void putU32(ByteVector& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(ByteVector& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putBytes(ByteVector& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
}

// Smallest multiple of 4096 that is at least v.
std::uint64_t alignUp(std::uint64_t v)
{
    const auto up = Checked::addOrThrow<std::uint64_t>(v, kAlignment - 1);
    return up - up % kAlignment;
}

// The name field length writeChunk gives a chunk of that name and data
// length: the chunk fills whole 4096-byte blocks, and the padding (20 to
// 4115 zero bytes) goes into the name area so the data ends the chunk. False
// when the chunk cannot be described.
bool writerNameField(std::uint64_t nameLength, std::uint64_t length, std::uint64_t& nameField)
{
    std::uint64_t used;
    if (!Checked::add(nameLength, length, used) || !Checked::add(used, kChunkOverhead, used) ||
        !Checked::add(used, kAlignment - 1, used))
        return false;
    nameField = used - used % kAlignment - kHeaderSize - length;
    return nameField <= std::numeric_limits<std::uint32_t>::max();
}

// Sorts chunk positions in one linear pass for each 11 bits in which they
// differ, least significant first (two for the 4096-aligned positions of a
// file below 8 GiB): the positions of a loaded map are sorted for about a
// tenth of what parsing it costs, where a comparison sort of 100,000 of
// them costs half as much as the parse. The keys flip the sign bit, so that
// positions beyond the signed range, read as negative, come first as in a
// signed comparison.
void sortPositions(std::vector<long long>& positions)
{
    constexpr int kDigitBits = 11;
    constexpr std::uint64_t kDigitMask = (std::uint64_t(1) << kDigitBits) - 1;
    const auto key = [](long long p) { return static_cast<std::uint64_t>(p) ^ (std::uint64_t(1) << 63); };
    std::uint64_t differing = 0;
    for (long long p : positions)
        differing |= key(p) ^ key(positions.front());
    if (differing == 0)
        return;
    int low = 0;
    while (((differing >> low) & 1) == 0)
        ++low;
    int high = 64;
    while (((differing >> (high - 1)) & 1) == 0)
        --high;
    std::vector<long long> sorted(positions.size());
    for (int shift = low; shift < high; shift += kDigitBits) {
        std::array<std::size_t, (1 << kDigitBits) + 1> next{};
        for (long long p : positions)
            ++next[((key(p) >> shift) & kDigitMask) + 1];
        std::partial_sum(next.begin(), next.end(), next.begin());
        for (long long p : positions)
            sorted[next[(key(p) >> shift) & kDigitMask]++] = p;
        positions.swap(sorted);
    }
}

// The chunks of the frames are named "ImageDataSeq|" n "!".
constexpr char kFramePrefix[] = "ImageDataSeq|";
constexpr std::size_t kFramePrefixLength = sizeof kFramePrefix - 1;

// The sequence index n of a frame chunk's name, written as the frames' names
// are: decimal, without leading zeros, at most 32 bits. Any other name
// ("ImageDataSeq|07!" among them) names no frame.
bool frameIndex(const std::string& name, std::size_t& index)
{
    const std::size_t size = name.size();
    if (size < kFramePrefixLength + 2 || size > kFramePrefixLength + 11 || name[size - 1] != '!' ||
        std::memcmp(name.data(), kFramePrefix, kFramePrefixLength) != 0 ||
        (name[kFramePrefixLength] == '0' && size != kFramePrefixLength + 2))
        return false;
    std::uint64_t n = 0;
    for (std::size_t i = kFramePrefixLength; i + 1 < size; ++i) {
        const auto digit = static_cast<unsigned>(name[i] - '0');
        if (digit > 9)
            return false;
        n = n * 10 + digit;
    }
    if (n > std::numeric_limits<std::uint32_t>::max())
        return false;
    index = static_cast<std::size_t>(n);
    return true;
}

// A name the stored map can hold: the map reader cuts entry names at the
// first "!", and stops at the map's own name.
bool isStorableName(const std::string& name)
{
    return !name.empty() && name.find('!') == name.size() - 1 && name != kMapName && name != kSignatureName;
}

} // namespace

class Qv3FileDevice::ChunkedDevice::Impl
{
public:
    struct SQoChunkMapItem {
        long long pos = 0;
        long long size = -1;  // data length; -1 = not known, read from the header on demand
    };

    struct ChunkHeader {
        std::uint32_t magic = 0;
        std::uint32_t nameFieldLength = 0;
        std::uint64_t dataLength = 0;
    };

    Impl() = default;
    explicit Impl(std::unique_ptr<IoDevice> dev) : device(std::move(dev)) {}

    virtual ~Impl()
    {
        try {
            close();
        } catch (...) {
            // Destructors never throw; an explicit close() reports failures.
        }
    }

    IoDevice::OpenMode mode() const { return device ? device->openMode() : IoDevice::NotOpen; }
    bool isOpen() const { return mode() != IoDevice::NotOpen; }
    bool isReadible() const { return (mode() & (IoDevice::ReadOnly | IoDevice::Update)) != 0; }
    bool isWritable() const { return (mode() & (IoDevice::WriteOnly | IoDevice::Update | IoDevice::Append)) != 0; }
    bool isTruncated() const { return (mode() & IoDevice::WriteOnly) != 0; }

    void requireOpen() const
    {
        if (!isOpen())
            throw std::logic_error(kNotOpen);
    }
    void requireReadible() const
    {
        if (!isReadible())
            throw std::logic_error(kNotReadible);
    }
    void requireWritable() const
    {
        if (!isWritable())
            throw std::logic_error(kNotWritable);
    }
    IoDevice& dev() const
    {
        if (!device)
            throw std::logic_error(kNotOpen);
        return *device;
    }

    void seekTo(long long pos)
    {
        if (device->pos() != pos)
            device->seek(pos, IoDevice::Begin);
    }

    // --- open and close -------------------------------------------------

    bool open(IoDevice::OpenMode newMode, IoImageFileDevice::OpenOptions newOptions, int* err)
    {
        // Chunks are written at positions; an append stream would put them
        // all at the end.
        if (!device || (newMode & IoDevice::Append))
            return false;
        if (!device->open(newMode))
            return false;
        try {
            return openContainer(newOptions, err);
        } catch (...) {
            // A read that failed (of the signature or of the map) leaves the
            // byte device closed, as the other failures do, so that a later
            // open starts afresh instead of finding it open.
            mapOwned = false;
            try {
                device->close();
            } catch (...) {
                // The failure of the open is what the caller needs to see.
            }
            throw;
        }
    }

    // The open after the byte device opened.
    bool openContainer(IoImageFileDevice::OpenOptions newOptions, int* err)
    {
        options = newOptions;
        mapOwned = false;
        closeFailure = nullptr;
        storedMapPos = -1;
        const bool truncating = isTruncated();
        int code;
        if (truncating) {
            // A new file: whatever map an earlier open left is not its map.
            clearMap();
            mapValid = true;
            mapOwned = true;
            code = writeVersion(versionNumbers);
        } else {
            code = readVersion(versionNumbers);
            // An update appends after the stored map; a failed one is cut
            // back to this length (see close).
            if (code == 0 && isWritable())
                lengthAtOpen = device->size();
        }
        if (code != 0) {
            mapOwned = false;
            device->close();
            if (err)
                *err = code;
            return false;
        }
        if (!truncating && (options & IoImageFileDevice::LoadChunkMap) && !loadChunkMap()) {
            if (err)
                *err = -200;
            return false;
        }
        if (err)
            *err = 0;
        return true;
    }

    // A close whose map could not be stored reports that, and so does every
    // later close until the next open: the container is not complete.
    void close()
    {
        if (!device)
            return;
        if (!isOpen()) {
            if (closeFailure)
                std::rethrow_exception(closeFailure);
            return;
        }
        std::exception_ptr failure;
        if (isWritable() && (options & IoImageFileDevice::StoreChunkMap) && mapOwned) {
            try {
                storeChunkMap();
            } catch (...) {
                failure = std::current_exception();
                if (!isTruncated())
                    cutToLengthAtOpen();
            }
        }
        mapOwned = false;
        try {
            device->close();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        closeFailure = failure;
        if (failure)
            std::rethrow_exception(failure);
    }

    // An update appends its chunks and then its map after the stored map, so
    // the file up to its length at open is the container as it was, with its
    // map and trailer at the end, plus what was written into its chunks in
    // place. When the new map cannot be stored, cutting the file back to
    // that length leaves a container that opens with the frames it had,
    // where a map-less tail would leave one that does not open at all.
    void cutToLengthAtOpen() noexcept
    {
        try {
            if (auto* file = dynamic_cast<IoFileDevice*>(device.get()))
                file->resize(lengthAtOpen);
            else if (auto* buffer = dynamic_cast<IoMemoryBuffer*>(device.get()))
                buffer->setData(static_cast<unsigned long>(lengthAtOpen), nullptr);
        } catch (...) {
            // The store's own failure is what close reports.
        }
    }

    // --- signature chunk ------------------------------------------------

    int writeVersion(const std::array<int, 2>& v)
    {
        const std::string text = "Ver" + std::to_string(v[0]) + "." + std::to_string(v[1]);
        if (text.size() >= kVersionFieldLength - 1)
            return -1;
        ByteVector chunk;
        chunk.reserve(kSignatureSize);
        putU32(chunk, kChunkMagic);
        putU32(chunk, kSignatureNameLength);
        putU64(chunk, kVersionFieldLength);
        putBytes(chunk, kSignatureName);
        putBytes(chunk, text);
        chunk.resize(kSignatureSize, 0);
        try {
            return device->writeData(chunk.data(), chunk.size()) == chunk.size() ? 0 : 103;
        } catch (const std::exception&) {
            return 103;
        }
    }

    int readVersion(std::array<int, 2>& v)
    {
        char sig[kSignatureSize];
        const unsigned long got = device->readData(sig, sizeof sig);
        if (got < kSignatureSize || LittleEndian::u32(sig) != kChunkMagic) {
            if (got >= 8 && std::memcmp(sig, kJpeg2000Box, 8) == 0)
                return 100;
            return 102;
        }
        if (LittleEndian::u32(sig + 4) != kSignatureNameLength || LittleEndian::u64(sig + 8) != kVersionFieldLength ||
            std::memcmp(sig + kHeaderSize, kSignatureName.data(), kSignatureNameLength) != 0)
            return 102;
        const char* field = sig + kHeaderSize + kSignatureNameLength;
        const std::string text(field, strnlen(field, kVersionFieldLength));
        // "Ver3.0": three characters, the major number, one character, the
        // minor number, each item skipping white space. Items that meet the
        // end of the text leave their number unchanged; a non-number stores 0
        // and ends the parse.
        std::istringstream in(text);
        char skipped;
        in >> skipped >> skipped >> skipped >> v[0] >> skipped >> v[1];
        return v[0] < 1 ? 102 : 0;
    }

    // --- chunk headers --------------------------------------------------

    bool readChunkHeader(long long pos, ChunkHeader& header)
    {
        seekTo(pos);
        return readChunkHeader(header);
    }

    bool readChunkHeader(ChunkHeader& header)
    {
        char raw[kHeaderSize];
        if (device->readData(raw, sizeof raw) != sizeof raw)
            return false;
        header.magic = LittleEndian::u32(raw);
        header.nameFieldLength = LittleEndian::u32(raw + 4);
        header.dataLength = LittleEndian::u64(raw + 8);
        return header.magic == kChunkMagic && header.nameFieldLength != 0;
    }

    // End of the chunk at pos, or 0 when the chunk, as its header describes
    // it, does not lie inside the first `size` bytes: a damaged length must
    // not make us allocate, map or read past the data.
    static std::uint64_t chunkEndInside(long long pos, const ChunkHeader& header, long long size)
    {
        std::uint64_t length;
        if (!Checked::add(kHeaderSize + header.nameFieldLength, header.dataLength, length) ||
            !Checked::rangeInside(pos, length, size))
            return 0;
        return static_cast<std::uint64_t>(pos) + length;
    }

    static void requireInside(long long pos, const ChunkHeader& header, long long size)
    {
        if (chunkEndInside(pos, header, size) == 0)
            throw std::runtime_error(kChunkBeyondEnd);
    }

    // Whether the chunk a map entry points at can lie inside the first
    // `size` bytes: its header, and its data when the entry states the
    // length. The map keeps entries as the file lists them and they are
    // checked here, when a chunk is reached through one, so a damaged entry
    // costs its own chunk only, and nothing is sought, mapped or allocated
    // from it.
    static bool entryInside(const SQoChunkMapItem& item, long long size)
    {
        std::uint64_t extent = kHeaderSize;
        if (item.size >= 0 && !Checked::add(extent, item.size, extent))
            return false;
        return Checked::rangeInside(item.pos, extent, size);
    }

    static void requireEntryInside(const SQoChunkMapItem& item, long long size)
    {
        if (!entryInside(item, size))
            throw std::runtime_error(kChunkBeyondEnd);
    }

    // The map's entry of the name, null when it lacks the name. A frame's
    // chunk is found through the frame table, in one step; other names, and
    // frame indexes beyond the table, through the map.
    SQoChunkMapItem* entry(const std::string& name)
    {
        std::size_t frame;
        if (frameIndex(name, frame) && frame < frameEntries.size())
            return frameEntries[frame];
        const auto found = chunkMap.find(name);
        return found == chunkMap.end() ? nullptr : &found->second;
    }

    // Reads the name area that follows a header; the device then stands at
    // the chunk's data. The caller has checked that the area lies inside.
    std::string readChunkName(const ChunkHeader& header)
    {
        const ByteVector area = Checked::readInside(*device, header.nameFieldLength, kChunkBeyondEnd);
        const auto zero = std::find(area.begin(), area.end(), '\0');
        return std::string(area.begin(), zero);
    }

    // --- chunk map ------------------------------------------------------

    bool loadChunkMap()
    {
        clearMap();
        mapValid = false;
        if (!device)
            throw std::logic_error(kNotReadible);
        if (isTruncated())
            return true;
        requireReadible();
        std::map<std::string, SQoChunkMapItem> loaded;
        std::vector<SQoChunkMapItem*> loadedFrames;
        std::vector<long long> loadedStarts;
        long long mapPos = -1;
        if (!readStoredMap(loaded, loadedFrames, loadedStarts, mapPos))
            return false;
        // Moving the map moves no entry, so the frame table stays valid.
        chunkMap = std::move(loaded);
        frameEntries = std::move(loadedFrames);
        starts = std::move(loadedStarts);
        startsSorted = false;
        storedMapPos = mapPos;
        mapValid = true;
        mapOwned = true;
        return true;
    }

    // Follows the trailer to the map chunk and parses its entries, with the
    // frame table and the chunk starts, not sorted. The trailer and the map
    // chunk are checked against the device's size, asked for once, first;
    // the entries are checked when a chunk is read through them.
    bool readStoredMap(std::map<std::string, SQoChunkMapItem>& out, std::vector<SQoChunkMapItem*>& frames,
                       std::vector<long long>& positions, long long& mapChunkPos)
    {
        const long long size = device->size();
        if (size < static_cast<long long>(kMapMarkSize))
            return false;
        device->seek(size - static_cast<long long>(kMapMarkSize), IoDevice::Begin);
        char trailer[kMapMarkSize];
        if (device->readData(trailer, sizeof trailer) != sizeof trailer ||
            std::memcmp(trailer, kMapName.data(), kMapName.size()) != 0)
            return false;
        const std::uint64_t mapPos = LittleEndian::u64(trailer + kMapName.size());
        if (mapPos > static_cast<std::uint64_t>(size))
            return false;
        ChunkHeader header;
        if (!readChunkHeader(static_cast<long long>(mapPos), header) ||
            chunkEndInside(static_cast<long long>(mapPos), header, size) == 0)
            return false;
        if (readChunkName(header).empty() || header.dataLength == 0)
            return false;
        mapChunkPos = static_cast<long long>(mapPos);

        // Every entry takes at least 17 bytes ("!" and two numbers), and a
        // map that lists its frames lists more entries than its largest frame
        // index: the frame table covers the indexes below that bound, so that
        // a damaged map's large index costs no more memory than its bytes.
        const std::uint64_t entryBound = header.dataLength / 17;

        // The data is parsed a block at a time: the whole stored map held
        // beside the map built from it would be a quarter more memory.
        ByteVector block;          // bytes read and not parsed yet
        std::size_t searched = 0;  // of them, those known to hold no "!"
        std::uint64_t unread = header.dataLength;
        for (;;) {
            const char* p = block.data();
            const char* const end = p + block.size();
            while (p + searched < end) {
                const char* bang =
                    static_cast<const char*>(std::memchr(p + searched, '!', static_cast<std::size_t>(end - p) - searched));
                if (!bang) {
                    searched = static_cast<std::size_t>(end - p);
                    break;
                }
                if (end - (bang + 1) < 16) {
                    searched = static_cast<std::size_t>(bang - p);
                    break;
                }
                std::string name(p, bang + 1);
                if (name == kMapName)
                    return true;
                addStoredEntry(out, frames, positions, entryBound, std::move(name), LittleEndian::u64(bang + 1),
                               LittleEndian::u64(bang + 9));
                p = bang + 17;
                searched = 0;
            }
            // The data ends with the last entry, or inside one that has no
            // "!" or too few bytes after it.
            if (unread == 0)
                return true;
            // The next block fills the buffer up to its size; only a name
            // longer than that makes it grow.
            const auto rest = static_cast<std::size_t>(end - p);
            if (p != block.data())
                std::memmove(block.data(), p, rest);
            const std::uint64_t room = rest < kMapBlockSize ? kMapBlockSize - rest : kMapBlockSize;
            const auto next = static_cast<std::size_t>(std::min(unread, room));
            block.resize(rest + next);
            if (device->readData(block.data() + rest, next) != next)
                throw std::runtime_error(kChunkBeyondEnd);
            unread -= next;
        }
    }

    // Adds an entry of the stored map, unless its name came before: the first
    // entry of a name wins. Its start goes to the starts, and a frame's entry
    // below the bound into the frame table.
    static void addStoredEntry(std::map<std::string, SQoChunkMapItem>& out, std::vector<SQoChunkMapItem*>& frames,
                               std::vector<long long>& positions, std::uint64_t frameBound, std::string&& name,
                               std::uint64_t pos, std::uint64_t length)
    {
        // A length equal to the position, or all ones, is not known.
        if (length == pos)
            length = std::numeric_limits<std::uint64_t>::max();
        // A position beyond the signed range turns negative and a length
        // beyond it is held as the largest one: both lie outside every file,
        // like any other entry pointing past the end.
        const auto largest = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
        SQoChunkMapItem item;
        item.pos = static_cast<long long>(pos);
        if (length == std::numeric_limits<std::uint64_t>::max())
            item.size = -1;
        else
            item.size = static_cast<long long>(std::min(length, largest));
        // A stored map lists its names in ascending order, so the hint at
        // the end makes each insertion one comparison instead of a walk down
        // the tree.
        const std::size_t before = out.size();
        const auto at = out.emplace_hint(out.end(), std::move(name), item);
        if (out.size() == before)
            return;
        positions.push_back(item.pos);
        std::size_t frame;
        if (!frameIndex(at->first, frame) || frame >= frameBound)
            return;
        // Stored in name order, the frames' indexes mostly grow by one.
        while (frames.size() <= frame)
            frames.push_back(nullptr);
        frames[frame] = &at->second;
    }

    bool storeChunkMap()
    {
        mapValid = false;
        if (!device || !isWritable())
            throw std::logic_error(kNotWritable);
        const long long mapPos = padToBoundary();

        ByteVector data;
        std::size_t reserve;
        if (Checked::mul(chunkMap.size(), std::size_t(64), reserve) &&
            Checked::add(reserve, std::size_t(kAlignment), reserve))
            data.reserve(reserve);
        for (const auto& [name, item] : chunkMap) {
            putBytes(data, name);
            putU64(data, static_cast<std::uint64_t>(item.pos));
            putU64(data, static_cast<std::uint64_t>(item.size < 0 ? -1 : item.size));
        }
        putBytes(data, kMapName);
        putU64(data, static_cast<std::uint64_t>(mapPos));
        // Zeros that make the chunk a whole number of 4096-byte blocks with a
        // 20-byte name padding, so that the trailer ends the file.
        const std::uint64_t s = data.size();
        data.resize(alignUp(s + kMapChunkOverhead) - kMapChunkOverhead, 0);
        putBytes(data, kMapName);
        putU64(data, static_cast<std::uint64_t>(mapPos));

        writeChunk(mapPos, kMapName, data.data(), data.size());
        mapValid = true;
        return true;
    }

    bool hasChunkInMap(const std::string& name, long long* pos, long long* size)
    {
        requireOpen();
        SQoChunkMapItem* item = entry(name);
        if (!item)
            return false;
        if (size && item->size < 0) {
            // An entry pointing outside the data has no header to give the
            // size; it stays unknown, as for a damaged header.
            const long long dataSize = device->size();
            ChunkHeader header;
            if (entryInside(*item, dataSize) && readChunkHeader(item->pos, header)) {
                requireInside(item->pos, header, dataSize);
                item->size = static_cast<long long>(header.dataLength);
            }
        }
        if (pos)
            *pos = item->pos;
        if (size)
            *size = item->size;
        return true;
    }

    bool hasChunkInside(const std::string& name)
    {
        requireOpen();
        const SQoChunkMapItem* item = entry(name);
        return item && entryInside(*item, device->size());
    }

    bool setChunkIntoMap(const std::string& name, long long pos, long long size)
    {
        requireOpen();
        if (!isStorableName(name))
            throw std::invalid_argument("invalid chunk name");
        SQoChunkMapItem* item = entry(name);
        if (!item) {
            item = &chunkMap.try_emplace(name).first->second;
            addFrameEntry(name, item);
            addStart(pos);
        } else if (item->pos != pos) {
            forgetStart(item->pos);
            addStart(pos);
        }
        item->pos = pos;
        item->size = size;
        mapValid = true;
        return true;
    }

    bool clearChunkMap()
    {
        requireOpen();
        clearMap();
        mapValid = true;
        return true;
    }

    bool removeChunkFromMap(const std::string& name)
    {
        requireOpen();
        const auto found = chunkMap.find(name);
        if (found == chunkMap.end())
            return false;
        forgetStart(found->second.pos);
        std::size_t frame;
        if (frameIndex(name, frame) && frame < frameEntries.size())
            frameEntries[frame] = nullptr;
        chunkMap.erase(found);
        mapValid = true;
        return true;
    }

    void clearMap()
    {
        chunkMap.clear();
        frameEntries.clear();
        dropStarts();
    }

    // A frame's entry new in the map goes into the frame table when its
    // index lies inside the table, or right after its end: then no index of
    // the map's other frames lies between, and the table grows by one for
    // each frame added in order.
    void addFrameEntry(const std::string& name, SQoChunkMapItem* item)
    {
        std::size_t frame;
        if (!frameIndex(name, frame))
            return;
        if (frame < frameEntries.size())
            frameEntries[frame] = item;
        else if (frame == frameEntries.size())
            frameEntries.push_back(item);
    }

    // --- the bytes each chunk owns ----------------------------------------
    // A chunk owns the bytes from its start up to the next chunk the map
    // lists, or the stored map chunk, whichever comes first. A header that
    // declares more (a damaged length, a name area of another size) would
    // hand out, or let a write overwrite, bytes of its neighbour.
    //
    // The chunk starts are gathered while the map loads and sorted when they
    // are first needed, by an owned end or by a chunk replaced or removed, so
    // that an open that only reads documents never sorts them. A chunk is
    // only ever appended, so its start goes to the end. The start of a chunk
    // replaced or removed is not erased, which would move every later start,
    // but marked stale and skipped; once the stale starts are half of all,
    // they are dropped in one pass.

    void dropStarts()
    {
        starts.clear();
        nextLive.clear();
        staleStarts = 0;
        startsSorted = true;
    }

    void sortStarts()
    {
        if (startsSorted)
            return;
        sortPositions(starts);
        startsSorted = true;
    }

    // The index of the first live start at i or after it; starts.size()
    // when there is none. Each step also halves the path it walked, so that
    // a run of stale starts is crossed in few steps the next time.
    std::size_t liveStart(std::size_t i)
    {
        const std::size_t n = starts.size();
        if (nextLive.empty())
            return i;
        while (i < n && nextLive[i] != i) {
            const std::size_t next = nextLive[i];
            if (next < n)
                nextLive[i] = nextLive[next];
            i = nextLive[i];
        }
        return std::min(i, n);
    }

    void addStart(long long pos)
    {
        if (!startsSorted || starts.empty() || pos >= starts.back()) {
            if (!nextLive.empty())
                nextLive.push_back(starts.size());
            starts.push_back(pos);
            return;
        }
        // A position before the last start: one set into the map by a
        // caller, or below an entry that points past the file's end.
        dropStaleStarts();
        starts.insert(std::upper_bound(starts.begin(), starts.end(), pos), pos);
    }

    void forgetStart(long long pos)
    {
        sortStarts();
        const auto first = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), pos) - starts.begin());
        const std::size_t at = liveStart(first);
        if (at == starts.size() || starts[at] != pos)
            return;
        if (nextLive.empty()) {
            nextLive.resize(starts.size());
            std::iota(nextLive.begin(), nextLive.end(), std::size_t(0));
        }
        nextLive[at] = at + 1;
        if (++staleStarts * 2 >= starts.size())
            dropStaleStarts();
    }

    void dropStaleStarts()
    {
        if (nextLive.empty())
            return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (nextLive[i] == i)
                starts[kept++] = starts[i];
        }
        starts.resize(kept);
        nextLive.clear();
        staleStarts = 0;
    }

    // The end of the bytes the chunk at pos owns.
    long long ownedEnd(long long pos)
    {
        sortStarts();
        const auto above = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
        const std::size_t next = liveStart(above);
        long long end = next == starts.size() ? std::numeric_limits<long long>::max() : starts[next];
        if (storedMapPos > pos)
            end = std::min(end, storedMapPos);
        return end;
    }

    std::vector<std::string> chunkNames() const
    {
        requireOpen();
        std::vector<std::pair<long long, const std::string*>> byPos;
        byPos.reserve(chunkMap.size());
        for (const auto& [name, item] : chunkMap)
            byPos.emplace_back(item.pos, &name);
        std::stable_sort(byPos.begin(), byPos.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> names;
        names.reserve(byPos.size());
        for (const auto& entry : byPos)
            names.push_back(*entry.second);
        return names;
    }

    // --- chunks by position ---------------------------------------------

    // Seeks to the end and writes zeros up to the next 4096-byte boundary,
    // which it returns.
    long long padToBoundary()
    {
        device->seek(0, IoDevice::End);
        const long long end = device->pos();
        const std::uint64_t aligned = alignUp(static_cast<std::uint64_t>(end));
        const std::uint64_t gap = aligned - static_cast<std::uint64_t>(end);
        if (gap != 0) {
            const ByteVector zeros(gap, 0);
            if (device->writeData(zeros.data(), zeros.size()) != zeros.size())
                throw std::runtime_error("Could not write all data");
        }
        return static_cast<long long>(aligned);
    }

    long long newChunk()
    {
        requireWritable();
        // A chunk appended while the map was not loaded (an open without
        // loading it, or a map that could not be read) would be reachable
        // through no map: this one is not stored on close, and storing it
        // would drop the file's other chunks. The file is left as it is.
        if (!mapOwned)
            throw std::logic_error(kMapNotLoaded);
        return padToBoundary();
    }

    bool nextChunk(long long pos, long long* next)
    {
        requireReadible();
        ChunkHeader header;
        if (!readChunkHeader(pos, header))
            return false;
        if (next) {
            const std::uint64_t end = chunkEndInside(pos, header, device->size());
            if (end == 0)
                throw std::runtime_error(kChunkBeyondEnd);
            *next = static_cast<long long>(alignUp(end));
        }
        return true;
    }

    std::size_t writeChunk(long long pos, const std::string& name, const void* data, std::size_t length)
    {
        if (length == 0)
            throw std::invalid_argument("size is zero");
        requireWritable();
        if (pos < 0 || pos % static_cast<long long>(kAlignment) != 0)
            throw std::logic_error("chunkStart is not properly aligned");

        const std::uint64_t n = name.size();
        std::uint64_t nameField;
        long long chunkEnd;
        if (!writerNameField(n, length, nameField) ||
            !Checked::add(pos, kHeaderSize + nameField + length, chunkEnd))
            throw std::invalid_argument("chunk too large");
        const std::uint64_t padding = nameField - n;

        seekTo(pos);
        ByteVector head;
        head.reserve(kHeaderSize + nameField);
        putU32(head, kChunkMagic);
        putU32(head, static_cast<std::uint32_t>(nameField));
        putU64(head, length);
        putBytes(head, name);
        if (!data) {
            // Reserve the chunk: header and name now, the file grown to the
            // chunk's end by its last byte; padding and data stay as they are.
            writeAll(head);
            device->seek(static_cast<long long>(length + padding - 1), IoDevice::Current);
            const char zero = 0;
            if (device->writeData(&zero, 1) != 1)
                throw std::runtime_error("Could not write all data");
            return length;
        }
        head.resize(kHeaderSize + nameField, 0);
        writeAll(head);
        if (device->writeData(data, length) != length)
            throw std::runtime_error("Could not write all data");
        return length;
    }

    void writeAll(const ByteVector& bytes)
    {
        if (device->writeData(bytes.data(), bytes.size()) != bytes.size())
            throw std::runtime_error("Could not write all data");
    }

    // Reads the header at pos of a readable device of `size` bytes and, when
    // the header is valid, the chunk's name into *name (when given); the
    // device then stands at the chunk's data. An invalid header empties
    // *name and gives false.
    bool readChunkStart(long long pos, std::string* name, ChunkHeader& header, long long size)
    {
        if (!readChunkHeader(pos, header)) {
            if (name)
                name->clear();
            return false;
        }
        requireInside(pos, header, size);
        std::string chunkName = readChunkName(header);
        if (name)
            *name = std::move(chunkName);
        return true;
    }

    ByteVector readChunk(long long pos, std::string* name)
    {
        requireReadible();
        return readChunk(pos, name, device->size());
    }

    // The same on a device known to be readable and of `size` bytes.
    ByteVector readChunk(long long pos, std::string* name, long long size)
    {
        ChunkHeader header;
        if (!readChunkStart(pos, name, header, size))
            return ByteVector();
        return Checked::readInside(*device, header.dataLength, kChunkBeyondEnd);
    }

    std::size_t readChunk(long long pos, std::string* name, void* buffer, std::size_t capacity)
    {
        requireReadible();
        ChunkHeader header;
        if (!readChunkStart(pos, name, header, device->size()))
            return 0;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(header.dataLength, capacity));
        return count == 0 ? 0 : device->readData(buffer, count);
    }

    // --- chunks by name -------------------------------------------------

    ByteVector loadChunk(const std::string& name)
    {
        requireOpen();
        const SQoChunkMapItem* item = entry(name);
        if (!item)
            return ByteVector();
        requireReadible();
        const long long size = device->size();
        requireEntryInside(*item, size);
        return readChunk(item->pos, nullptr, size);
    }

    std::size_t storeChunk(const std::string& name, const void* data, std::size_t length)
    {
        if (length == 0)
            throw std::invalid_argument("size is zero");
        if (!isStorableName(name))
            throw std::invalid_argument("invalid chunk name");
        const long long pos = newChunk();
        // A chunk whose bytes did not all reach the file is never listed (the
        // byte device reports a failed write at once); the next chunk goes to
        // the file's real end, past whatever of it did.
        writeChunk(pos, name, data, length);
        setChunkIntoMap(name, pos, static_cast<long long>(length));
        return length;
    }

    // Whether the name area that follows a header read just now holds
    // `name`: its bytes up to the first zero, or the whole area. Reads only
    // as much of the area as that takes.
    bool nameAreaHolds(const ChunkHeader& header, const std::string& name)
    {
        if (header.nameFieldLength < name.size())
            return false;
        std::string area(std::min<std::size_t>(header.nameFieldLength, name.size() + 1), '\0');
        return device->readData(area.data(), area.size()) == area.size() &&
               area.compare(0, name.size(), name) == 0 && (area.size() == name.size() || area[name.size()] == '\0');
    }

    // The header of the chunk the map entry of `name` points at, whose
    // extent lies inside the device of `size` bytes and within the bytes the
    // chunk owns, and which carries that name: an entry that leads to
    // another chunk, or a header that reaches into the next one, would hand
    // out that chunk's data as this one's.
    void readEntryHeader(const std::string& name, const SQoChunkMapItem& item, long long size, ChunkHeader& header)
    {
        requireEntryInside(item, size);
        if (!readChunkHeader(item.pos, header))
            throw std::runtime_error("error reading chunk header");
        const std::uint64_t end = chunkEndInside(item.pos, header, size);
        if (end == 0)
            throw std::runtime_error(kChunkBeyondEnd);
        if (end > static_cast<std::uint64_t>(ownedEnd(item.pos)))
            throw std::runtime_error(kRunsIntoNextChunk);
        if (!nameAreaHolds(header, name))
            throw std::runtime_error(kOtherChunkName);
    }

    long long chunkDataOffset(const std::string& name, std::size_t* size)
    {
        const long long offset = findChunkData(name, size);
        if (offset < 0)
            throw std::runtime_error("no such chunk");
        return offset;
    }

    long long findChunkData(const std::string& name, std::size_t* size)
    {
        requireOpen();
        const SQoChunkMapItem* item = entry(name);
        if (!item)
            return -1;
        ChunkHeader header;
        readEntryHeader(name, *item, device->size(), header);
        if (size)
            *size = static_cast<std::size_t>(header.dataLength);
        return item->pos + static_cast<long long>(kHeaderSize + header.nameFieldLength);
    }

    // Null, like a chunk the map lacks, when the entry points outside the
    // data: such a chunk can only be asked for by reading, which fails.
    // forWriting first gives the data its blocks on disk.
    void* mapChunkData(const std::string& name, std::size_t* size, bool forWriting)
    {
        requireOpen();
        const SQoChunkMapItem* item = entry(name);
        const long long dataSize = item ? device->size() : 0;
        if (!item || !entryInside(*item, dataSize))
            return nullptr;
        ChunkHeader header;
        readEntryHeader(name, *item, dataSize, header);
        if (size)
            *size = static_cast<std::size_t>(header.dataLength);
        const long long offset = item->pos + static_cast<long long>(kHeaderSize + header.nameFieldLength);
        if (forWriting) {
            // A chunk reserved by writing only its ends is sparse; a write
            // through the mapping into a hole on a full disk would kill the
            // process with SIGBUS instead of failing.
            if (auto* file = dynamic_cast<IoFileDevice*>(device.get()))
                file->allocate(offset, static_cast<long long>(header.dataLength));
        }
        return device->map(offset, static_cast<unsigned long>(header.dataLength));
    }

    std::unique_ptr<IoDevice> device;
    int options = 0;
    std::map<std::string, SQoChunkMapItem> chunkMap;
    bool mapValid = true;
    std::array<int, 2> versionNumbers = {3, 0};
    // The map describes the file's chunks: it was loaded by this open or the
    // file was created by it. Only such a map may be stored on close.
    bool mapOwned = false;
    // Where the map loaded by this open lies; -1 without one.
    long long storedMapPos = -1;
    // The file's length when an update opened it.
    long long lengthAtOpen = 0;
    // What the last close failed with, reported again by a later close.
    std::exception_ptr closeFailure;
    // The frames' entries in the map by sequence index (see entry); null
    // where the map lacks the frame.
    std::vector<SQoChunkMapItem*> frameEntries;
    // The positions of the map's chunks, sorted while startsSorted is set,
    // stale ones among them. For each, while any is stale, the index from
    // which to look for the next live one: its own while it is live.
    std::vector<long long> starts;
    std::vector<std::size_t> nextLive;
    std::size_t staleStarts = 0;
    bool startsSorted = true;
};

using ChunkedDevice = Qv3FileDevice::ChunkedDevice;

ChunkedDevice::ChunkedDevice() : d(std::make_unique<Impl>()) {}

ChunkedDevice::ChunkedDevice(std::unique_ptr<IoDevice> device) : d(std::make_unique<Impl>(std::move(device))) {}

ChunkedDevice::ChunkedDevice(std::unique_ptr<Impl> impl) : d(impl ? std::move(impl) : std::make_unique<Impl>()) {}

ChunkedDevice::~ChunkedDevice() = default;

bool ChunkedDevice::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* err)
{
    return d->open(mode, options, err);
}

void ChunkedDevice::close()
{
    d->close();
}

bool ChunkedDevice::isOpen() const
{
    return d->isOpen();
}

bool ChunkedDevice::isReadible() const
{
    return d->isReadible();
}

bool ChunkedDevice::isWritable() const
{
    return d->isWritable();
}

bool ChunkedDevice::isTruncated() const
{
    return d->isTruncated();
}

bool ChunkedDevice::isSequential() const
{
    return false;
}

bool ChunkedDevice::isChunkMapOk() const
{
    return d->mapValid;
}

bool ChunkedDevice::ownsChunkMap() const
{
    return d->isOpen() && d->mapOwned;
}

IoDevice* ChunkedDevice::device()
{
    return d->device.get();
}

const IoDevice* ChunkedDevice::device() const
{
    return d->device.get();
}

std::array<int, 2> ChunkedDevice::version() const
{
    return d->versionNumbers;
}

void ChunkedDevice::setVersion(const std::array<int, 2>& version)
{
    d->versionNumbers = version;
}

bool ChunkedDevice::loadChunkMap()
{
    return d->loadChunkMap();
}

bool ChunkedDevice::storeChunkMap()
{
    return d->storeChunkMap();
}

bool ChunkedDevice::clearChunkMap()
{
    return d->clearChunkMap();
}

bool ChunkedDevice::hasChunkInMap(const std::string& name, long long* pos, long long* size)
{
    return d->hasChunkInMap(name, pos, size);
}

bool ChunkedDevice::hasChunk(const std::string& name, long long* size)
{
    return d->hasChunkInMap(name, nullptr, size);
}

bool ChunkedDevice::hasChunkInside(const std::string& name)
{
    return d->hasChunkInside(name);
}

bool ChunkedDevice::setChunkIntoMap(const std::string& name, long long pos, long long size)
{
    return d->setChunkIntoMap(name, pos, size);
}

bool ChunkedDevice::removeChunkFromMap(const std::string& name)
{
    return d->removeChunkFromMap(name);
}

std::vector<std::string> ChunkedDevice::chunkNames() const
{
    return d->chunkNames();
}

int ChunkedDevice::chunkType(const std::string& name) const
{
    if (name.empty())
        return 0;
    if (name == kSignatureName)
        return 2;
    if (name == kFileMapName)
        return 3;
    return 1;
}

long long ChunkedDevice::newChunk()
{
    return d->newChunk();
}

bool ChunkedDevice::nextChunk(long long pos, long long* next)
{
    return d->nextChunk(pos, next);
}

std::size_t ChunkedDevice::writeChunk(long long pos, const std::string& name, const void* data, std::size_t length)
{
    return d->writeChunk(pos, name, data, length);
}

ByteVector ChunkedDevice::readChunk(long long pos, std::string* name)
{
    return d->readChunk(pos, name);
}

std::size_t ChunkedDevice::readChunk(long long pos, std::string* name, void* buffer, std::size_t capacity)
{
    return d->readChunk(pos, name, buffer, capacity);
}

ByteVector ChunkedDevice::loadChunk(const std::string& name)
{
    return d->loadChunk(name);
}

std::size_t ChunkedDevice::storeChunk(const std::string& name, const void* data, std::size_t length)
{
    return d->storeChunk(name, data, length);
}

long long ChunkedDevice::chunkDataOffset(const std::string& name)
{
    return d->chunkDataOffset(name, nullptr);
}

long long ChunkedDevice::chunkDataOffset(const std::string& name, std::size_t* size)
{
    return d->chunkDataOffset(name, size);
}

long long ChunkedDevice::findChunkData(const std::string& name, std::size_t* size)
{
    return d->findChunkData(name, size);
}

void* ChunkedDevice::mapChunkData(const std::string& name, std::size_t* size)
{
    return d->mapChunkData(name, size, false);
}

void* ChunkedDevice::mapChunkDataForWriting(const std::string& name, std::size_t* size)
{
    return d->mapChunkData(name, size, true);
}

void ChunkedDevice::unmapChunkData(void* p)
{
    d->dev().unmap(p);
}

std::size_t ChunkedDevice::readChunkData(long long offset, void* buffer, std::size_t length)
{
    IoDevice& dev = d->dev();
    dev.seek(offset, IoDevice::Begin);
    return dev.readData(buffer, length);
}

std::size_t ChunkedDevice::writeChunkData(long long offset, const void* buffer, std::size_t length)
{
    IoDevice& dev = d->dev();
    dev.seek(offset, IoDevice::Begin);
    return dev.writeData(buffer, length);
}

} // namespace Kiv
