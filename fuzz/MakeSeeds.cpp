// Writes the seed inputs of the fuzz harnesses: small valid files made by
// the SDK's own writers and the tests' byte builders, one folder per
// harness under the folder named on the command line. No seed is kept in
// the repository; scripts/fuzz makes them before each run.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MetadataBlocks.h"
#include "io/IoMemoryBuffer.h"
#include "legacy/CQoByteArray.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoSerializerXMLString.h"
#include "legacy/CQoStringA.h"
#include "legacy/LiteVariantTree.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "support/LiteVariantBytes.h"
#include "support/Qv3FileBytes.h"
#include "support/TiffBytes.h"
#include "support/TiffMaker.h"

namespace fs = std::filesystem;
using namespace KivLegacy;

namespace {

void save(const fs::path& dir, const std::string& name, const void* data, std::size_t size)
{
    // The folder and any missing parents are created on every call, so no caller prepares them;
    // calling again for an existing folder does nothing.
    fs::create_directories(dir);
    // Binary mode keeps every byte as given, and an existing file of the same name is truncated,
    // so running the tool again replaces old seeds.
    std::ofstream out(dir / name, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Copies the reader's bytes into a vector the caller owns, so the result stays usable after the
// reader is gone.
std::vector<unsigned char> bytesOf(CQoLiteVariantR& r)
{
    const auto* p = static_cast<const unsigned char*>(r.GetData());
    return std::vector<unsigned char>(p, p + r.GetSize());
}

// A tree with every value type, a struct and nested levels.
CQoVariant richTree()
{
    // The root is a named list; every value below is appended to it in order.
    CQoVariant root(CQoListVariant(), L"root");
    root.Append(CQoVariant(true, L"flag"));
    root.Append(CQoVariant(-5, L"i32"));
    // 4000000000 is above the signed 32-bit range, so only an unsigned 32-bit value can hold it.
    root.Append(CQoVariant(4000000000u, L"u32"));
    // -9000000000 needs more than 32 bits, which gives a signed 64-bit value.
    root.Append(CQoVariant(-9000000000ll, L"i64"));
    // 18000000000000000000 is above the signed 64-bit maximum of about 9.22e18, so only the
    // unsigned 64-bit type holds it.
    root.Append(CQoVariant(18000000000000000000ull, L"u64"));
    root.Append(CQoVariant(2.5, L"dbl"));
    root.Append(CQoVariant(static_cast<void*>(nullptr), L"ptr"));
    // The accented letter and the characters < & > give the XML writer text it must encode and
    // escape.
    root.Append(CQoVariant(CQoStringW(L"text \u00e9 <&>"), L"txt"));
    root.Append(CQoVariant(CQoByteArray("\x01\x02\xff", 3, 16), L"blk"));
    // A struct runtype; it converts only after main has registered the runtypes.
    CQoVariant point(CQoVariantRunType("RQoIPoint"), L"pt");
    point[L"x"] = 3;
    point[L"y"] = -1;
    root.Append(point);
    CQoVariant inner(CQoListVariant(), L"inner");
    // An empty list nested in a list gives a level with no children.
    inner.Append(CQoVariant(CQoListVariant(), L"empty"));
    // A value with an empty name.
    inner.Append(CQoVariant(7, L""));
    root.Append(inner);
    return root;
}

// The tree is written, then finalized into a reader whose bytes are copied out; liteSeeds passes 0
// for the plain form and 1 for the compressed one.
std::vector<unsigned char> lite(const CQoVariant& tree, int compress)
{
    CQoLiteVariantW w;
    w.Set(tree, nullptr);
    CQoLiteVariantR r;
    w.Finalize(r, compress);
    return bytesOf(r);
}

void liteSeeds(const fs::path& dir)
{
    using namespace LiteVariantBytes;
    const CQoVariant tree = richTree();
    const auto plain = lite(tree, 0);
    const auto packed = lite(tree, 1);
    save(dir, "tree", plain.data(), plain.size());
    save(dir, "tree-compressed", packed.data(), packed.size());
    // The same kind of nested levels, including an empty one, encoded in the older Lv31 form by
    // the tests' byte builder.
    const Bytes older = encode(level(u"a", {i32(u"b", 7), level(u"c", {text(u"d", u"x"), level(u"e", {})})}),
                               Form::Lv31);
    save(dir, "older-levels", older.data(), older.size());
    // Values with no enclosing level, so the input begins directly with values.
    const Bytes flat = encode(std::vector<Node>{u32(u"n", 1), block(u"b", {1, 2, 3}), f64(u"d", 0.5)});
    save(dir, "top-level-values", flat.data(), flat.size());
}

void xmlSeeds(const fs::path& dir)
{
    CQoSerializerXMLString serializer;
    CQoStringA text;
    serializer.VariantToXML_UTF8(text, richTree());
    save(dir, "tree", text.GetString(), text.GetLength());
    CQoStringA experiment;
    // A struct runtype with none of its fields set, serialized as it is.
    serializer.VariantToXML_UTF8(experiment, CQoVariant(CQoVariantRunType("RQoExperiment"), L"exp"));
    save(dir, "experiment", experiment.GetString(), experiment.GetLength());
    // The plain element text of a lite variant, read by its own scanner.
    CQoLiteVariantR r;
    const auto plain = lite(richTree(), 0);
    // The reader reads plain in place, and plain is still alive when LiteVariantToXML runs.
    r.SetData(plain.data(), static_cast<unsigned long>(plain.size()), 0, 0);
    CQoStringW elements;
    r.LiteVariantToXML(elements);
    // The wide element text is narrowed through CQoStringA before it is saved.
    const std::string utf8 = CQoStringA(elements.GetString()).GetString();
    save(dir, "elements", utf8.data(), utf8.size());
}

void chunkedSeeds(const fs::path& dir)
{
    using ChunkedDevice = Kiv::Qv3FileDevice::ChunkedDevice;
    const auto metadata = lite(richTree(), 0);
    const std::vector<unsigned char> frame(64, 0x5a);
    // One container is made for each major version, 3 and then 2, named container-v3 and
    // container-v2.
    for (int major : {3, 2}) {
        auto buffer = std::make_unique<Kiv::IoMemoryBuffer>();
        // The raw pointer is taken before ownership moves into the device, so the buffer can still
        // be read after close.
        Kiv::IoMemoryBuffer* bytes = buffer.get();
        ChunkedDevice container(std::move(buffer));
        container.setVersion({major, 0});
        // Truncating read-write mode starts from an empty buffer; the options turn on loading and
        // storing the chunk map.
        container.open(Kiv::IoDevice::ReadWriteTruncate,
                       Kiv::IoImageFileDevice::OpenOptions(Kiv::IoImageFileDevice::LoadChunkMap |
                                                           Kiv::IoImageFileDevice::StoreChunkMap),
                       nullptr);
        container.storeChunk("ImageMetadataLV!", metadata.data(), metadata.size());
        container.storeChunk("ImageDataSeq|0!", frame.data(), frame.size());
        container.storeChunk("ImageDataSeq|1!", frame.data(), frame.size());
        // A custom chunk of four bytes next to the metadata chunk and the two frame chunks.
        container.storeChunk("CustomData|Note!", "note", 4);
        // close comes before the save, so anything the device writes when closing is already in
        // the buffer.
        container.close();
        save(dir, "container-v" + std::to_string(major), bytes->data(), bytes->size());
    }
}

// The four metadata blocks of a file, written out field by field: image
// attributes, an experiment of stage positions with a Z stack inside,
// picture metadata with one fluorescent plane, and text info.
std::vector<LiteVariantBytes::Bytes> metadataBlocks()
{
    using namespace LiteVariantBytes;
    const Node attributes = level(u"SQoImageAttributes",
        {u32(u"uiWidth", 4), u32(u"uiWidthBytes", 8), u32(u"uiHeight", 2), u32(u"uiComp", 1),
         u32(u"uiBpcInMemory", 16), u32(u"uiBpcSignificant", 12), u32(u"uiSequenceCount", 6),
         u32(u"eCompression", 0)});
    const Node zStack = level(u"", {u32(u"eType", 4),
        level(u"uLoopPars", {u32(u"uiCount", 3), f64(u"dZLow", 0.0), f64(u"dZHigh", 4.0), f64(u"dZStep", 2.0),
                             f64(u"dZHome", 2.0), i32(u"iType", 0)})});
    const Node points = level(u"Points", {level(u"", {f64(u"dPosX", 10.0), f64(u"dPosY", 20.0)}),
                                          level(u"", {f64(u"dPosX", 30.0), f64(u"dPosY", 40.0), text(u"pPosName", u"B")})});
    const Node experiment = level(u"SQoExperiment", {u32(u"eType", 2),
        level(u"uLoopPars", {boolean(u"bUseZ", false), points}), u32(u"uiNextLevelCount", 1),
        level(u"ppNextLevelEx", {zStack})});
    const Node emission = level(u"m_EmissionSpectrum", {boolean(u"bPoints", false),
        level(u"pPoint", {level(u"Point0", {f64(u"dWavelength", 500.0), u32(u"eType", 2)}),
                          level(u"Point1", {f64(u"dWavelength", 550.0), u32(u"eType", 3)})})});
    const Node plane = level(u"", {text(u"sDescription", u"GFP"), u32(u"uiColor", 0x00FF00), u32(u"uiCompCount", 1),
                                   u32(u"uiSampleIndex", 0), u32(u"eModality", 2), f64(u"dPinholeDiameter", 30.0),
                                   level(u"pFluorescentProbe", {emission})});
    const Node sample = level(u"", {level(u"pObjectiveSetting", {f64(u"dObjectiveNA", 0.75)})});
    const Node picture = level(u"SQoPictureMetadata", {boolean(u"bCalibrated", true), f64(u"dCalibration", 0.5),
        f64(u"dObjectiveMag", 20.0), f64(u"dTimeAbsolute", 2459000.5), f64(u"dXPos", 1.0), f64(u"dYPos", 2.0),
        f64(u"dZPos", 50.0), level(u"sPicturePlanes", {u32(u"uiCount", 1), level(u"sPlaneNew", {plane}),
                                                        level(u"sSampleSetting", {sample})})});
    const Node textInfo = level(u"SQoImageTextInfo", {text(u"TextInfoItem_0", u"img-1"),
                                                      text(u"TextInfoItem_13", u"Plan 20x")});
    // The order attributes, experiment, picture metadata, text info is the order in which the
    // harness hands blocks 0 to 3 on.
    return {encode(attributes), encode(experiment), encode(picture), encode(textInfo)};
}

// The same blocks as lite variants and as XML variant text.
void metadataSeeds(const fs::path& dir)
{
    // The leading byte is the form byte of MetadataBlocks.h: 0 is even, so lite variants, and the
    // 1 below is odd, so XML text.
    Kiv::ByteVector lite(1, 0);
    Kiv::ByteVector xml(1, 1);
    CQoSerializerXMLString serializer;
    for (const auto& block : metadataBlocks()) {
        // Each block follows a two-byte little-endian length; these blocks are small enough for
        // that field.
        Fuzz::appendMetadataBlock(lite, block.data(), block.size());
        CQoLiteVariantR r;
        r.SetData(block.data(), static_cast<unsigned long>(block.size()), 0, 0);
        CQoVariant tree;
        // The block is decoded back into a tree, so the XML input holds the same content as the
        // lite input.
        r.GetCurrentValue(tree);
        CQoStringA text;
        serializer.VariantToXML_UTF8(text, tree);
        Fuzz::appendMetadataBlock(xml, text.GetString(), text.GetLength());
    }
    save(dir, "lite-blocks", lite.data(), lite.size());
    save(dir, "xml-blocks", xml.data(), xml.size());
}

// Whole container files made by the tests' file builder: both metadata
// versions, raw and zlib frames, loops, picture channels, text info and a
// custom data chunk.
std::vector<std::pair<std::string, Kiv::ByteVector>> containerFiles()
{
    std::vector<std::pair<std::string, Kiv::ByteVector>> files;
    // f is declared inside the loop, so each version starts from default fields.
    for (int version : {3, 2}) {
        Qv3Files::FrameFile f;
        f.version = version;
        f.width = 6;
        f.height = 4;
        f.loops = {{1, 2}, {4, 2}};
        f.pictureChannels = 1;
        f.description = "seed";
        f.extraChunks = {{"CustomData|Note!", Kiv::ByteVector{'n', 'o', 't', 'e'}}};
        // The first file of each version stores raw frames.
        files.push_back({"container-v" + std::to_string(version), Qv3Files::build(f)});
        // The same description is reused with zlib frames, 12 of 16 bits used and 3 components, so
        // the second file differs only in these fields.
        f.zlib = true;
        f.bitsUsed = 12;
        f.bitsStored = 16;
        f.components = 3;
        files.push_back({"container-zlib-v" + std::to_string(version), Qv3Files::build(f)});
    }
    return files;
}

// TIFF files written by libtiff: grey, 16-bit RGB in planes, tiled, several
// directories; and damaged JPEG files.
std::vector<std::pair<std::string, std::string>> tiffFiles()
{
    using Qv3Test::TiffImage;
    TiffImage grey;
    grey.width = 5;
    grey.height = 3;
    // 15 bytes is 5 by 3 pixels at one byte each.
    grey.pixels = std::string(15, '\x40');
    TiffImage rgb;
    rgb.width = 4;
    rgb.height = 2;
    rgb.bitsPerSample = 16;
    rgb.samplesPerPixel = 3;
    rgb.photometric = 2;
    rgb.planarConfig = 2;
    // 4 by 2 pixels, 3 samples each, 2 bytes per sample: 48 bytes.
    rgb.pixels = std::string(4 * 2 * 3 * 2, '\x11');
    // Copies grey and then overrides its size; 32 by 32 pixels cut into 16 by 16 tiles gives 4
    // tiles over 1024 bytes.
    TiffImage tiled = grey;
    tiled.width = 32;
    tiled.height = 32;
    tiled.tileWidth = 16;
    tiled.tileLength = 16;
    tiled.pixels = std::string(32 * 32, '\x22');
    // Directories written by hand that claim more samples than a JPEG
    // stream holds, together or in planes, over a strip of no JPEG stream.
    const auto claiming = [](std::uint16_t compression, std::uint16_t samples, std::uint16_t planar) {
        Qv3Test::TiffBytes t = Qv3Test::TiffBytes::samples(1000, 100, 8, samples, planar, std::string(256, '\x11'));
        // Tag 259 is the TIFF Compression tag; 7 marks JPEG and 6 old-style JPEG, as the seed
        // names below say.
        t.shortEntry(259, compression);
        return t.build();
    };
    return {{"grey", Qv3Test::makeTiff(grey)},
            {"rgb-planar", Qv3Test::makeTiff(rgb)},
            {"tiled", Qv3Test::makeTiff(tiled)},
            {"directories", Qv3Test::makeTiff({grey, grey, grey})},
            {"jpeg-claiming-10000-samples", claiming(7, 10000, 1)},
            {"old-style-jpeg-claiming-10000-samples", claiming(6, 10000, 1)},
            {"jpeg-claiming-1000-planes", claiming(7, 1000, 2)}};
}

void deviceSeeds(const fs::path& out)
{
    // Every container and TIFF file goes both to its own harness folder and to capi; the two
    // groups use different names, so nothing in capi is overwritten.
    for (const auto& [name, bytes] : containerFiles()) {
        save(out / "container", name, bytes.data(), bytes.size());
        save(out / "capi", name, bytes.data(), bytes.size());
    }
    for (const auto& [name, bytes] : tiffFiles()) {
        save(out / "tiff", name, bytes.data(), bytes.size());
        save(out / "capi", name, bytes.data(), bytes.size());
    }
}

// JSON descriptors: attributes only, loops and frame entries with files
// and metadata, documents of every kind.
void descriptorSeeds(const fs::path& dir)
{
    const std::string seeds[] = {
        R"({"attributes": {"widthPx": 4, "heightPx": 2, "componentCount": 1,
            "bitsPerComponentInMemory": 16, "sequenceCount": 3}})",
        R"({"attributes": {"widthPx": 4, "heightPx": 2, "componentCount": 3, "bitsPerComponentInMemory": 8,
            "bitsPerComponentSignificant": 8, "pixelDataType": "unsigned", "sequenceCount": 6},
           "experiment": [{"type": "TimeLoop", "count": 2, "nestingLevel": 0, "parameters": {"periodMs": 100.0}},
                          {"type": "ZStackLoop", "count": 3, "nestingLevel": 1, "parameters": {"stepUm": 0.5}}],
           "textInfo": {"description": "seed", "author": "fuzz"},
           "metadata": {"contents": {"channelCount": 1, "frameCount": 6},
                        "channels": [{"channel": {"name": "c", "index": 0, "colorRGB": 255}}]},
           "frames": [{"files": ["a.tif"]}, {"files": ["b.tif", "c.tif"]},
                      {"metadata": {"channels": [{"time": {"relativeTimeMs": 5.0}}]}}, {}, {}, {}]})",
        // Every loop type with its defaults to fill in, and counts at the
        // edges of their ranges.
        R"({"attributes": {"widthPx": 4, "heightPx": 2, "componentCount": 2, "bitsPerComponentInMemory": 16,
            "sequenceCount": 24},
           "experiment": [{"type": "XYPosLoop", "count": 2}, {"type": "NETimeLoop", "count": 3},
                          {"type": "TimeLoop", "count": 2}, {"type": "ZStackLoop", "count": 2},
                          {"type": "XYPosLoop", "count": 1, "jsonParameters": {}}],
           "frames": [{"files": ["c1.tif", "c2.tif"]}, {"files": ["c1.tif", "./c1.tif"]}, {"files": ["run.json"]}]})",
        R"({"attributes": {"widthPx": 4, "heightPx": 2, "componentCount": 1024, "bitsPerComponentInMemory": 8,
            "sequenceCount": 2147483647},
           "experiment": [{"type": "XYPosLoop", "count": 2147483647}, {"type": "ZStackLoop", "count": 1}],
           "frames": [{"files": ["a.tif"]}]})",
    };
    // The seeds are saved as descriptor-0 to descriptor-3, in the order listed.
    int n = 0;
    for (const std::string& text : seeds)
        save(dir, "descriptor-" + std::to_string(n++), text.data(), text.size());
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    // Registration comes before any seed is built, so the struct runtypes in the trees convert.
    CQoVariant::RegisterRuntypes();
    const fs::path out(argv[1]);
    liteSeeds(out / "lite");
    xmlSeeds(out / "xml");
    chunkedSeeds(out / "chunked");
    metadataSeeds(out / "metadata");
    // This call gets the root folder because it writes into three harness folders: container, tiff
    // and capi.
    deviceSeeds(out);
    descriptorSeeds(out / "json");
    return 0;
}
