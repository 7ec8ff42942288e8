/*
 * Turns a FrameFile description into a whole Qv3 container through ContainerBuilder. Legacy trees
 * of Item values are written as XML variant documents for version 2 and as lite-variant items
 * otherwise. There is one tree each for attributes, experiment loops, picture metadata and text
 * info, then the frame chunks, extra chunks and the map. A tree or chunk that comes out empty adds
 * nothing. lineStride, planeSize and frameCount also size the buffer that readFrame fills from a
 * Qv3FileDevice, so the planes read back can be compared with framePlane.
 */
#include "support/Qv3FileBytes.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "io/IoImageDataDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/LiteVariantBytes.h"

namespace Qv3Files {

namespace {

namespace Lv = LiteVariantBytes;
using Qv3Bytes::appendText;

// One legacy tree, written either as lite-variant items or as XML variant
// elements.
struct Item
{
    enum Kind { U32, I32, F64, Text, List } kind = U32;
    std::string name;  // empty: unnamed
    // u32 values are kept in 64 bits; the lite form casts them to 32 bits, while the XML form
    // prints the full number.
    std::uint64_t u = 0;
    long long i = 0;
    double d = 0;
    std::string s;
    std::vector<Item> members;
};

Item u32(const std::string& name, std::uint64_t v)
{
    Item it;
    it.kind = Item::U32;
    it.name = name;
    it.u = v;
    return it;
}

Item i32(const std::string& name, long long v)
{
    Item it;
    it.kind = Item::I32;
    it.name = name;
    it.i = v;
    return it;
}

Item f64(const std::string& name, double v)
{
    Item it;
    it.kind = Item::F64;
    it.name = name;
    it.d = v;
    return it;
}

Item str(const std::string& name, const std::string& v)
{
    Item it;
    it.kind = Item::Text;
    it.name = name;
    it.s = v;
    return it;
}

Item list(const std::string& name, std::vector<Item> members)
{
    Item it;
    it.kind = Item::List;
    it.name = name;
    it.members = std::move(members);
    return it;
}

std::u16string u16(const std::string& ascii)
{
    // Each char becomes one UTF-16 unit of the same value, so plain ASCII comes out as the same
    // text.
    return std::u16string(ascii.begin(), ascii.end());
}

Lv::Node liteNode(const Item& it)
{
    switch (it.kind) {
    case Item::U32: return Lv::u32(u16(it.name), static_cast<std::uint32_t>(it.u));
    case Item::I32: return Lv::i32(u16(it.name), static_cast<std::int32_t>(it.i));
    case Item::F64: return Lv::f64(u16(it.name), it.d);
    case Item::Text: return Lv::text(u16(it.name), u16(it.s));
    case Item::List: break;
    }
    std::vector<Lv::Node> children;
    for (const Item& m : it.members)
        children.push_back(liteNode(m));
    return Lv::level(u16(it.name), std::move(children));
}

std::string xmlElement(const Item& it)
{
    // An XML element needs a name, so an unnamed item is written as no_name.
    const std::string name = it.name.empty() ? "no_name" : it.name;
    auto scalar = [&](const char* runtype, const std::string& value) {
        return "<" + name + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
    };
    switch (it.kind) {
    case Item::U32: return scalar("qo_uint32", std::to_string(it.u));
    case Item::I32: return scalar("qo_int32", std::to_string(it.i));
    // std::to_string prints a double with six decimals, so 100 becomes 100.000000.
    case Item::F64: return scalar("double", std::to_string(it.d));
    case Item::Text: return scalar("CQoStringW", it.s);
    case Item::List: break;
    }
    std::string out = "<" + name + " runtype=\"CQoListVariant\">";
    for (const Item& m : it.members)
        out += xmlElement(m);
    return out + "</" + name + ">";
}

ByteVector encodeTree(const FrameFile& f, const Item& root)
{
    // Version 2 gets the XML form; any other version gets lite-variant bytes in the default Lv32
    // form.
    if (f.version == 2) {
        const std::string doc =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">" + xmlElement(root) + "</variant>";
        return ByteVector(doc.begin(), doc.end());
    }
    const Lv::Bytes bytes = Lv::encode(liteNode(root));
    return ByteVector(bytes.begin(), bytes.end());
}

// Loop node i of the legacy tree, with the nodes of the inner loops nested
// under "ppNextLevelEx".
std::vector<Item> loopNode(const std::vector<Loop>& loops, std::size_t i)
{
    // Example: loops {type 1, count 3} then {type 0, count 4} give eType 1, uLoopPars with uiCount
    // 3 and dPeriod 100, uiNextLevelCount 1, and ppNextLevelEx. That holds one unnamed list with
    // eType 0 and uLoopPars with uiCount 4, and the innermost loop gets no next-level items.
    std::vector<Item> pars = {u32("uiCount", loops[i].count)};
    if (loops[i].type == 1)
        pars.push_back(f64("dPeriod", 100.0));
    std::vector<Item> node = {u32("eType", loops[i].type), list("uLoopPars", pars)};
    if (i + 1 < loops.size()) {
        node.push_back(u32("uiNextLevelCount", 1));
        node.push_back(list("ppNextLevelEx", {list("", loopNode(loops, i + 1))}));
    }
    return node;
}

std::string chunkName(const FrameFile& f, const char* base)
{
    // For example, ImageAttributes! for version 2 and ImageAttributesLV! for any other version.
    return std::string(base) + (f.version == 2 ? "!" : "LV!");
}

} // namespace

long long lineStride(const FrameFile& f)
{
    // A sample takes 1, 2 or 4 bytes by its stored bits, and each row is rounded up to a multiple
    // of 4. Width 5 at 12 bits with 3 components gives 30 bytes, so the stride is 32.
    const long long sample = f.bitsStored <= 8 ? 1 : f.bitsStored <= 16 ? 2 : 4;
    return (f.width * sample * f.components + 3) / 4 * 4;
}

std::size_t planeSize(const FrameFile& f)
{
    return static_cast<std::size_t>(lineStride(f) * f.height);
}

long long frameCount(const FrameFile& f)
{
    // No loops means one frame, and a loop count of 0 means no frames.
    long long n = 1;
    for (const Loop& l : f.loops)
        n *= l.count;
    return n;
}

ByteVector framePlane(const FrameFile& f, unsigned seq)
{
    // The seed differs per frame (1, 18, 35, ...), so frames that are swapped or repeated show up.
    return Qv3Bytes::pattern(planeSize(f), seq * 17 + 1);
}

ByteVector attributesChunk(const FrameFile& f)
{
    // A non-negative attributeFrames lets the stated count differ from the number of frames
    // actually written.
    const long long frames = f.attributeFrames >= 0 ? f.attributeFrames : frameCount(f);
    return encodeTree(f, list("SQoImageAttributes",
                              {
                                  u32("uiWidth", static_cast<std::uint64_t>(f.width)),
                                  u32("uiWidthBytes", static_cast<std::uint64_t>(lineStride(f))),
                                  u32("uiHeight", static_cast<std::uint64_t>(f.height)),
                                  u32("uiComp", static_cast<std::uint64_t>(f.components)),
                                  u32("uiBpcInMemory", static_cast<std::uint64_t>(f.bitsStored)),
                                  u32("uiBpcSignificant", static_cast<std::uint64_t>(f.bitsUsed)),
                                  u32("uiSequenceCount", static_cast<std::uint64_t>(frames)),
                                  // 0 lossless, 1 lossy, 2 uncompressed
                                  i32("eCompression", f.zlib ? 0 : f.lossy ? 1 : 2),
                                  f64("dCompressionParam", 0.0),
                              }));
}

ByteVector experimentChunk(const FrameFile& f)
{
    // build skips an empty result, so the file then has no metadata chunk.
    if (f.loops.empty())
        return ByteVector();
    return encodeTree(f, list("SQoExperiment", loopNode(f.loops, 0)));
}

ByteVector pictureChunk(const FrameFile& f)
{
    if (f.pictureChannels <= 0)
        return ByteVector();
    std::vector<Item> planes;
    for (int i = 0; i < f.pictureChannels; ++i)
        planes.push_back(list("", {str("sDescription", "Channel " + std::to_string(i)), u32("uiColor", 0xFF00FFu),
                                   u32("uiCompCount", static_cast<std::uint64_t>(f.components / f.pictureChannels))}));
    return encodeTree(f, list("SQoPictureMetadata",
                              {list("sPicturePlanes", {u32("uiCount", static_cast<std::uint64_t>(f.pictureChannels)),
                                                       list("sPlaneNew", planes)})}));
}

ByteVector textInfoChunk(const FrameFile& f)
{
    if (f.description.empty())
        return ByteVector();
    return encodeTree(f, list("SQoImageTextInfo", {str("TextInfoItem_5", f.description)}));
}

ByteVector build(const FrameFile& f)
{
    // Without versionText, the field is built from the number, as Ver2.0, Ver3.0 and so on.
    Qv3Bytes::ContainerBuilder b(f.versionText.empty() ? "Ver" + std::to_string(f.version) + ".0" : f.versionText);
    std::vector<Qv3Bytes::MapEntry> entries;
    auto add = [&](const std::string& name, const ByteVector& data) {
        if (data.empty())
            return;
        // The writer layout pads the name field so the chunk fills whole blocks; otherwise the
        // field holds just the name and 20 zeros.
        const std::uint32_t nameField = f.writerLayout ? Qv3Bytes::writerNameFieldLength(name, data.size())
                                                       : static_cast<std::uint32_t>(name.size() + 20);
        const std::uint64_t pos = b.addChunk(name, nameField, data);
        entries.push_back({name, pos, data.size()});
    };
    add(chunkName(f, "ImageAttributes"), attributesChunk(f));
    add(chunkName(f, "ImageMetadata"), experimentChunk(f));
    // Here LV goes before the |0 rather than before the !, so chunkName does not fit this name.
    add(f.version == 2 ? "ImageMetadataSeq|0!" : "ImageMetadataSeqLV|0!", pictureChunk(f));
    add(chunkName(f, "ImageTextInfo"), textInfoChunk(f));
    if (f.withFrames) {
        for (long long seq = 0; seq < frameCount(f); ++seq) {
            const ByteVector plane = framePlane(f, static_cast<unsigned>(seq));
            // Frame data is the 8-byte zero prefix, then the plane (deflated at zlibLevel when
            // zlib is set), then frameTail bytes of a fixed pattern.
            ByteVector data = Qv3Bytes::frameData(f.zlib ? Qv3Bytes::deflated(plane, f.zlibLevel) : plane);
            const ByteVector tail = Qv3Bytes::pattern(f.frameTail, 7);
            data.insert(data.end(), tail.begin(), tail.end());
            add("ImageDataSeq|" + std::to_string(seq) + "!", data);
        }
    }
    // Extra chunks come after the frames in the order given, and like the others they are skipped
    // when empty.
    for (const auto& [name, data] : f.extraChunks)
        add(name, data);
    b.addMap(entries);
    return b.bytes();
}

ByteVector floats(const std::vector<float>& values)
{
    ByteVector out;
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        Qv3Bytes::appendU32(out, bits);
    }
    return out;
}

ByteVector doubles(const std::vector<double>& values)
{
    ByteVector out;
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        Qv3Bytes::appendU64(out, bits);
    }
    return out;
}

ByteVector readFrame(Kiv::Qv3FileDevice& device, unsigned seq, const FrameFile& f)
{
    auto frame = device.imageData(seq);
    ByteVector plane(planeSize(f));
    try {
        // A missing frame, a failed open or any exception gives an empty result, which a test can
        // tell apart from a full plane of planeSize bytes.
        if (!frame || !frame->open(Kiv::IoImageDataDevice::Read))
            return ByteVector();
        // lineStride(f) is passed along with the buffer, the same stride that build used for the
        // planes.
        frame->packedImage(plane.data(), lineStride(f));
    } catch (const std::exception&) {
        return ByteVector();
    }
    return plane;
}

} // namespace Qv3Files
