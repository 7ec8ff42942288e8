/*
 * Writes and reads Qv3 container bytes through little-endian field helpers. ContainerBuilder
 * starts with the signature chunk and pads to a 4096-byte boundary before each chunk it appends.
 * addMap closes the file with a map chunk whose terminator and trailer both hold the map's own
 * position. mapEntryValues goes the other way, from the last 40 bytes to the map and through its
 * entries, and storedChunkData follows an entry to the chunk header and its data.
 */
#include "support/Qv3ContainerBytes.h"

#include <algorithm>
#include <sstream>

#include <zlib.h>

namespace Qv3Bytes {

const std::string kSignatureName = "QV3 FILE SIGNATURE CHUNK NAME01!";
const std::string kMapName = "QV3 CHUNK MAP SIGNATURE 0000001!";

// Least significant byte first, the same order used by appendU64, u32At, u64At, setU32At and
// setU64At.
void appendU32(ByteVector& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

void appendU64(ByteVector& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

void appendText(ByteVector& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
}

void appendZeros(ByteVector& out, std::size_t count)
{
    out.insert(out.end(), count, '\0');
}

std::uint32_t u32At(const ByteVector& bytes, std::size_t offset)
{
    std::uint32_t v = 0;
    // Builds the value from the highest byte down; at() throws std::out_of_range when the field
    // runs past the end.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

std::uint64_t u64At(const ByteVector& bytes, std::size_t offset)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

void setU32At(ByteVector& bytes, std::size_t offset, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<char>(v >> (8 * i));
}

void setU64At(ByteVector& bytes, std::size_t offset, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        bytes.at(offset + i) = static_cast<char>(v >> (8 * i));
}

ByteVector text(const std::string& s)
{
    return ByteVector(s.begin(), s.end());
}

ByteVector pattern(std::size_t count, unsigned seed)
{
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>((i + seed) % 251);
    return out;
}

ByteVector signatureChunk(const std::string& versionField)
{
    ByteVector out;
    appendU32(out, kMagic);
    // The name field of 32 is filled exactly by the 32-character signature name, and the data size
    // is 64: 4 + 4 + 8 + 32 + 64 = 112 bytes.
    appendU32(out, 32);
    appendU64(out, 64);
    appendText(out, kSignatureName);
    appendText(out, versionField.substr(0, 64));
    appendZeros(out, 64 - std::min<std::size_t>(versionField.size(), 64));
    return out;
}

std::uint32_t writerNameFieldLength(const std::string& name, std::size_t dataSize)
{
    // Rounds header, name, the 20 required zeros and data up to whole blocks, and gives the
    // remainder to the name field. For example, a name of 18 bytes with 300 data bytes gives 354,
    // one block, and a field of 4096 - 16 - 300 = 3780. With 4060 data bytes it gives 4114, two
    // blocks, and a field of 4116.
    const std::size_t blocks = (16 + name.size() + 20 + dataSize + 4095) / 4096;
    return static_cast<std::uint32_t>(blocks * 4096 - 16 - dataSize);
}

ByteVector chunk(const std::string& name, std::uint32_t nameFieldLength, const ByteVector& data)
{
    ByteVector out;
    appendU32(out, kMagic);
    appendU32(out, nameFieldLength);
    appendU64(out, data.size());
    appendText(out, name);
    // A length shorter than the name still writes the whole name, so the header can be made to
    // disagree with the bytes.
    if (nameFieldLength > name.size())
        appendZeros(out, nameFieldLength - name.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

ContainerBuilder::ContainerBuilder(const std::string& versionField) : data(signatureChunk(versionField))
{
    padTo4096();
}

void ContainerBuilder::padTo4096()
{
    appendZeros(data, (4096 - data.size() % 4096) % 4096);
}

std::uint64_t ContainerBuilder::addChunk(const std::string& name, std::uint32_t nameFieldLength,
                                         const ByteVector& content)
{
    // The padding comes before the chunk, so the last chunk stays unpadded until addMap or
    // padTo4096 runs.
    padTo4096();
    const std::uint64_t pos = data.size();
    const ByteVector c = chunk(name, nameFieldLength, content);
    data.insert(data.end(), c.begin(), c.end());
    return pos;
}

std::uint64_t ContainerBuilder::addMap(const std::vector<MapEntry>& entries)
{
    padTo4096();
    const std::uint64_t pos = data.size();
    ByteVector body;
    for (const MapEntry& e : entries) {
        appendText(body, e.name);
        appendU64(body, e.pos);
        appendU64(body, e.size);
    }
    appendText(body, kMapName);
    appendU64(body, pos);
    // header 16 + name area 52 + body + zeros + trailer 40 = whole blocks
    const std::size_t used = 16 + 52 + body.size() + 40;
    appendZeros(body, (4096 - used % 4096) % 4096);
    appendText(body, kMapName);
    appendU64(body, pos);
    // The header's data size covers entries, terminator, zeros and trailer, so while the map is
    // the last chunk its trailer is the file's last 40 bytes.
    const ByteVector c = chunk(kMapName, 52, body);
    data.insert(data.end(), c.begin(), c.end());
    return pos;
}

ByteVector frameData(const ByteVector& planeOrStream)
{
    ByteVector out(8, '\0');
    out.insert(out.end(), planeOrStream.begin(), planeOrStream.end());
    return out;
}

ByteVector deflated(const ByteVector& bytes, int level)
{
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    ByteVector out(length);
    // compressBound is zlib's worst case for this input size, so the output fits; the vector is
    // then cut to the length zlib reports.
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                             reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), level);
    EXPECT_EQ(rc, Z_OK);
    out.resize(length);
    return out;
}

ByteVector inflated(const ByteVector& stream, std::size_t expectedSize)
{
    // One byte beyond expectedSize keeps the buffer non-empty for an expectedSize of 0. It also
    // lets output exactly one byte too long come back longer than expected rather than as an
    // error. Any failure gives an empty vector.
    ByteVector out(expectedSize + 1);
    uLongf length = static_cast<uLongf>(out.size());
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                              reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
    EXPECT_EQ(rc, Z_OK);
    out.resize(rc == Z_OK ? length : 0);
    return out;
}

std::size_t mapEntryValues(const ByteVector& file, const std::string& name)
{
    if (file.size() < 8192) {
        ADD_FAILURE() << "file of " << file.size() << " bytes has no chunk map";
        return 0;
    }
    const std::size_t trailer = file.size() - 40;
    EXPECT_EQ(std::string(file.begin() + trailer, file.begin() + trailer + 32), kMapName);
    const std::uint64_t mapPos = u64At(file, trailer + 32);
    EXPECT_EQ(u32At(file, mapPos), kMagic);
    EXPECT_EQ(u32At(file, mapPos + 4), 52u);
    // Entries start after the 16-byte header and the 52-byte name field, and the header's data
    // size bounds the walk.
    std::size_t at = mapPos + 16 + 52;
    const std::size_t end = at + u64At(file, mapPos + 8);
    while (at < end) {
        // Each entry name runs up to and including its first '!' and is followed by a u64 position
        // and a u64 size; the map's own name marks the terminator.
        const auto bang = std::find(file.begin() + at, file.begin() + end, '!');
        if (bang == file.begin() + end)
            break;
        const std::string entry(file.begin() + at, bang + 1);
        if (entry == kMapName)
            break;
        const std::size_t values = static_cast<std::size_t>(bang + 1 - file.begin());
        if (entry == name)
            return values;
        at = values + 16;
    }
    return 0;
}

ByteVector storedChunkData(const ByteVector& file, const std::string& name, std::uint64_t* pos)
{
    const std::size_t values = mapEntryValues(file, name);
    if (values == 0)
        return ByteVector();
    const std::uint64_t chunkPos = u64At(file, values);
    const std::uint64_t length = u64At(file, values + 8);
    EXPECT_EQ(chunkPos % 4096, 0u);
    EXPECT_EQ(u32At(file, chunkPos), kMagic);
    EXPECT_EQ(u64At(file, chunkPos + 8), length);
    const std::uint32_t nameField = u32At(file, chunkPos + 4);
    EXPECT_EQ(std::string(file.begin() + chunkPos + 16, file.begin() + chunkPos + 16 + name.size()), name);
    // The data starts after the name field length read from the chunk header, not after the name
    // itself.
    const std::size_t data = chunkPos + 16 + nameField;
    if (data + length > file.size()) {
        ADD_FAILURE() << "chunk " << name << " runs past the end of the file";
        return ByteVector();
    }
    if (pos)
        *pos = chunkPos;
    return ByteVector(file.begin() + data, file.begin() + data + length);
}

::testing::AssertionResult sameBytes(const ByteVector& actual, const ByteVector& expected)
{
    const std::size_t common = std::min(actual.size(), expected.size());
    const auto mismatch = std::mismatch(actual.begin(), actual.begin() + common, expected.begin());
    const std::size_t at = static_cast<std::size_t>(mismatch.first - actual.begin());
    // When the sizes differ, the offset reported is the shorter length and no byte values are
    // printed; for example, sizes 10 and 12 with an equal prefix report offset 10.
    if (at == common && actual.size() == expected.size())
        return ::testing::AssertionSuccess();
    std::ostringstream msg;
    msg << "sizes " << actual.size() << " and " << expected.size() << "; first difference at offset " << at;
    if (at < common)
        msg << ": " << int(static_cast<unsigned char>(actual[at])) << " instead of "
            << int(static_cast<unsigned char>(expected[at]));
    return ::testing::AssertionFailure() << msg.str();
}

} // namespace Qv3Bytes
