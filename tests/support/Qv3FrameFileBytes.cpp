/*
 * Builds whole version 3 container files byte by byte for tests. framePlane lays out each frame
 * from sampleBits, loopNode turns the loop list into a nested lite-variant tree, and containerFile
 * encodes the attributes, optional experiment, text info and frame chunks into one
 * ContainerBuilder, then ends with a name-sorted map. Stride, frame count and every sample come
 * from the FrameFile alone, so a test can recompute any expected byte with the same functions.
 */
#include "support/Qv3FrameFileBytes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "support/LiteVariantBytes.h"

namespace Qv3Bytes {

namespace lv = LiteVariantBytes;

namespace {

ByteVector toBytes(const lv::Bytes& bytes)
{
    return ByteVector(bytes.begin(), bytes.end());
}

// Names a child node "i" plus the index zero-padded to ten digits; 7 gives "i0000000007".
std::u16string indexName(unsigned i)
{
    std::string digits = std::to_string(i);
    std::string name = "i" + std::string(10 - digits.size(), '0') + digits;
    return std::u16string(name.begin(), name.end());
}

// One node of the legacy loop tree with the loops from `at` on nested in it.
lv::Node loopNode(const FrameFile& file, std::size_t at, const std::u16string& name)
{
    const auto [type, count] = file.loops[at];
    std::vector<lv::Node> pars = {lv::u32(u"uiCount", count)};
    // Type 1 adds a period, and type 4 adds a step and a top of 2 x (count - 1), so count 3 gives
    // 4.0. Other codes carry only uiCount.
    if (type == 1)
        pars.push_back(lv::f64(u"dPeriod", 100.0));
    if (type == 4) {
        pars.push_back(lv::f64(u"dZStep", 2.0));
        pars.push_back(lv::f64(u"dZHigh", 2.0 * (count - 1)));
    }
    if (type == 2) {
        std::vector<lv::Node> points;
        for (unsigned i = 0; i < count; ++i)
            points.push_back(lv::level(indexName(i), {lv::f64(u"dPosX", 10.0 * i), lv::f64(u"dPosY", 0.0)}));
        // An XY loop replaces its parameters with a Points level of count positions 10 apart along
        // X, so it has no uiCount.
        pars = {lv::level(u"Points", points)};
    }
    std::vector<lv::Node> node = {lv::u32(u"eType", type), lv::level(u"uLoopPars", pars)};
    // Each loop but the last holds one child, the next loop, always named i0000000000, so the tree
    // is a single chain.
    const bool nested = at + 1 < file.loops.size();
    node.push_back(lv::u32(u"uiNextLevelCount", nested ? 1 : 0));
    if (nested)
        node.push_back(lv::level(u"ppNextLevelEx", {loopNode(file, at + 1, indexName(0))}));
    return lv::level(name, node);
}

} // namespace

std::uint32_t lineStride(const FrameFile& file)
{
    // Rounds each row up to four bytes: width 5 at 16 bits with 3 components is 30 bytes, and (30
    // + 3) / 4 * 4 = 32.
    return (file.width * (file.bits / 8) * file.components + 3) / 4 * 4;
}

std::uint32_t frameCount(const FrameFile& file)
{
    std::uint32_t n = 1;
    for (const auto& loop : file.loops)
        n *= loop.second;
    return n;
}

std::uint64_t sampleBits(const FrameFile& file, unsigned frame, unsigned x, unsigned y, unsigned c)
{
    // Packs frame, row, column and component into one number: frame 2, x 3, y 1, c 0 gives 2130.
    // At 8 bits this stores 2130 % 251 = 122, and at 32 bits the bit pattern of 532.5f.
    const unsigned v = frame * 1000 + y * 100 + x * 10 + c;
    if (file.bits == 8)
        return v % 251;
    if (file.bits == 16)
        return v % 65521;
    const float f = static_cast<float>(v) / 4.0f;
    std::uint32_t out;
    std::memcpy(&out, &f, 4);
    return out;
}

ByteVector framePlane(const FrameFile& file, unsigned frame)
{
    const std::uint32_t stride = lineStride(file);
    const unsigned bytes = file.bits / 8;
    // Zero-filled, so the row padding past the pixels stays zero.
    ByteVector plane(std::size_t(stride) * file.height, '\0');
    for (unsigned y = 0; y < file.height; ++y)
        for (unsigned x = 0; x < file.width; ++x)
            for (unsigned c = 0; c < file.components; ++c) {
                const std::uint64_t v = sampleBits(file, frame, x, y, c);
                const std::size_t at = std::size_t(y) * stride + (std::size_t(x) * file.components + c) * bytes;
                for (unsigned b = 0; b < bytes; ++b)
                    plane[at + b] = static_cast<char>(v >> (8 * b));
            }
    return plane;
}

ByteVector containerFile(const FrameFile& file)
{
    if (file.bits != 8 && file.bits != 16 && file.bits != 32)
        throw std::invalid_argument("containerFile: bits must be 8, 16 or 32");
    ContainerBuilder builder("Ver3.0");
    std::vector<MapEntry> entries;
    // Every chunk goes through add, so the map records its name, what addChunk returns and the
    // data size. The name area passed is the name length plus 20.
    auto add = [&](const std::string& name, const ByteVector& data) {
        entries.push_back({name, builder.addChunk(name, static_cast<std::uint32_t>(name.size() + 20), data), data.size()});
    };

    const std::uint32_t frames = frameCount(file);
    add("ImageAttributesLV!", toBytes(lv::encode(lv::level(u"SQoImageAttributes", {
        lv::u32(u"uiWidth", file.width), lv::u32(u"uiWidthBytes", lineStride(file)),
        lv::u32(u"uiHeight", file.height), lv::u32(u"uiComp", file.components),
        lv::u32(u"uiBpcInMemory", file.bits), lv::u32(u"uiBpcSignificant", file.bits),
        lv::u32(u"uiSequenceCount", frames),
        // 0: zlib (lossless), 2: frames stored as they are
        lv::i32(u"eCompression", file.zlib ? 0 : 2), lv::f64(u"dCompressionParam", 0.0)}))));
    if (!file.loops.empty())
        add("ImageMetadataLV!", toBytes(lv::encode(loopNode(file, 0, u"SQoExperiment"))));
    const std::u16string description(file.description.begin(), file.description.end());
    add("ImageTextInfoLV!", toBytes(lv::encode(lv::level(u"SQoImageTextInfo", {lv::text(u"TextInfoItem_5", description)}))));

    for (unsigned n = 0; n < frames; ++n) {
        // A missing frame gets neither a chunk nor a map entry, yet uiSequenceCount above still
        // counts it.
        if (std::find(file.missingFrames.begin(), file.missingFrames.end(), n) != file.missingFrames.end())
            continue;
        const ByteVector plane = framePlane(file, n);
        ByteVector data(8, '\0');
        if (file.zlib) {
            // compressBound sizes the buffer for the worst case. compress2 then sets size to the
            // stream's real length, and only that much is copied after the 8 zero bytes.
            uLongf size = compressBound(static_cast<uLong>(plane.size()));
            ByteVector packed(size);
            if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plane.data()),
                          static_cast<uLong>(plane.size()), 6) != Z_OK)
                throw std::runtime_error("containerFile: compress2 failed");
            data.insert(data.end(), packed.begin(), packed.begin() + size);
        } else {
            data.insert(data.end(), plane.begin(), plane.end());
        }
        add("ImageDataSeq|" + std::to_string(n) + "!", data);
    }
    // The map lists entries in byte order of name, not chunk order, so "ImageDataSeq|10!" precedes
    // "ImageDataSeq|2!".
    std::sort(entries.begin(), entries.end(), [](const MapEntry& a, const MapEntry& b) { return a.name < b.name; });
    builder.addMap(entries);
    return builder.bytes();
}

} // namespace Qv3Bytes
