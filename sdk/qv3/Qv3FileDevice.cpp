#include "qv3/Qv3FileDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "io/AddData.h"
#include "io/Checked.h"
#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "io/JsonFields.h"
#include "io/LittleEndian.h"
#include "legacy/CQoLiteVariantR.h"
#include "metadata/JsonMetadata.h"
#include "metadata/JsonMetadataDocuments.h"
#include "qv3/Qv3ChunkedDevice.h"
#include "qv3/Qv3ImageData.h"

namespace Kiv {

using json = nlohmann::json;

namespace {

const char* const kNotOpen = "device is not open";
const char* const kNotWritable = "device is not writable";

// The metadata chunks of each container version.
struct MetadataChunks
{
    const char* attributes;
    const char* experiment;
    const char* pictureMetadataPrefix;  // + frame index + "!"
    const char* textInfo;
};
constexpr MetadataChunks kLiteVariantChunks = {"ImageAttributesLV!", "ImageMetadataLV!", "ImageMetadataSeqLV|",
                                               "ImageTextInfoLV!"};
constexpr MetadataChunks kXmlVariantChunks = {"ImageAttributes!", "ImageMetadata!", "ImageMetadataSeq|",
                                              "ImageTextInfo!"};

// A component count beyond this is no real frame; its range caches are not
// read.
constexpr std::int32_t kMaxRangeComponents = 65536;

template <typename Char>
bool hasQv3Extension(const std::basic_string<Char>& name)
{
    const auto dot = name.rfind(Char('.'));
    if (dot == std::basic_string<Char>::npos || name.size() - dot != 4)
        return false;
    const char expected[] = ".qv3";
    for (std::size_t i = 0; i < 4; ++i) {
        Char c = name[dot + i];
        if (c >= Char('A') && c <= Char('Z'))
            c = static_cast<Char>(c - Char('A') + Char('a'));
        if (c != Char(expected[i]))
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

class Qv3FileDevice::Impl
{
public:
    Impl() = default;
    explicit Impl(std::unique_ptr<IoDevice> device) : container(std::move(device)) {}
    virtual ~Impl() = default;

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual bool open(IoDevice::OpenMode mode, OpenOptions options, int* err)
    {
        if (!container.open(mode, options, err))
            return false;
        const int major = container.version()[0];
        if (major == 2 || major == 3)
            return true;
        // A container of another version is left as it was found: the byte
        // device is closed without storing a chunk map into it.
        if (IoDevice* device = container.device())
            device->close();
        if (err)
            *err = 101;
        return false;
    }

    virtual void close() { container.close(); }

    virtual IoDevice::OpenMode openMode() const
    {
        const IoDevice* device = container.device();
        return device ? device->openMode() : IoDevice::NotOpen;
    }

    virtual std::string filename() const
    {
        const auto* file = dynamic_cast<const IoFileDevice*>(container.device());
        return file ? file->fileNameUtf8() : std::string();
    }

    virtual bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* seq)
    {
        fillExperiment();
        std::uint32_t found = 0;
        if (!JsonMetadata::sequenceIndexOf(loopCounts, loopIndexes, found))
            return false;
        if (seq)
            *seq = found;
        return true;
    }

    virtual std::vector<unsigned int> loopIndexes(unsigned int seq)
    {
        fillExperiment();
        std::vector<unsigned int> indexes;
        if (!JsonMetadata::loopIndexesOf(loopCounts, seq, indexes))
            throw std::out_of_range("Qv3FileDevice::loopIndexes: no such frame");
        return indexes;
    }

    virtual std::vector<std::vector<unsigned int>> allLoopIndexes()
    {
        fillExperiment();
        return JsonMetadata::allLoopIndexes(loopCounts);
    }

    virtual json rawMatadata() { return fillRawMetadata(); }
    virtual json attributes() { return fillAttributes(); }

    virtual ByteVector customData(const std::string& name)
    {
        requireName(name);
        return loadMetadataChunk(JsonMetadata::chunkName("CustomData|", name));
    }

    virtual ByteVector customData(const std::string& name, unsigned int index)
    {
        requireName(name);
        return loadMetadataChunk(JsonMetadata::chunkName("CustomDataSeq|", name, index));
    }

    virtual json customMetadata(const std::string& name)
    {
        requireName(name);
        return serializedVariant(JsonMetadata::chunkName("CustomDataVar|", name));
    }

    virtual json customMetadata(const std::string& name, unsigned int index)
    {
        requireName(name);
        return serializedVariant(JsonMetadata::chunkName("CustomDataVarSeq|", name, index));
    }

    virtual json experiment() { return fillExperiment(); }

    virtual json frameMetadata(unsigned int seq, const std::string& pointer)
    {
        fillFrameTimes();
        const json& loops = fillExperiment();
        const json& global = fillGlobalMetadata();
        const json& channels = fillMetadata();
        std::vector<unsigned int> indexes;
        if (!JsonMetadata::loopIndexesOf(loopCounts, seq, indexes))
            throw std::out_of_range("Qv3FileDevice::frameMetadata: no such frame");
        // Frames past the stored times have no time stamp.
        const double time = seq < frameTimes.size() ? frameTimes[seq] : std::numeric_limits<double>::quiet_NaN();
        return JsonMetadata::frameMetadata(global, channels, loops, time, indexes, pointer);
    }

    virtual std::unique_ptr<IoImageDataDevice> imageData(unsigned int seq);

    virtual json metadata() { return fillMetadata(); }
    virtual json textInfo() { return fillTextInfo(); }

    virtual ByteVector chunkedData(const std::string& chunkName)
    {
        requireOpen();
        return container.loadChunk(chunkName);
    }

    virtual std::size_t setChunkedData(const std::string& chunkName, const ByteVector& data)
    {
        requireOpen();
        requireWritable();
        return container.storeChunk(chunkName, data.data(), data.size());
    }

    virtual bool setRawMetadata(const json& raw);

    // Frame writing. Each call creates, opens, uses, closes and destroys its
    // own pixel-data device; a failed write or store propagates.
    virtual bool setImageData(const ByteVector& data, unsigned int seq);
    virtual bool addImageData(const ByteVector& data, unsigned int seq);
    virtual bool setImageDataRect(const ByteVector& data, unsigned int seq, const Rectangle& rect);
    virtual bool addImageDataRect(const ByteVector& data, unsigned int seq, const Rectangle& rect);

    // Not a slot: the public experimentRef answers from it.
    const json& experimentRef() { return fillExperiment(); }

    // Not a slot: the public sequenceCount answers from it.
    std::uint32_t frameCount()
    {
        fillExperiment();
        return frames;
    }

    ChunkedDevice container;

private:
    void requireOpen() const
    {
        if (!container.isOpen())
            throw std::logic_error(kNotOpen);
    }

    void requireWritable() const
    {
        if (!container.isWritable())
            throw std::logic_error(kNotWritable);
    }

    void requireName(const std::string& name) const
    {
        if (name.empty())
            throw std::invalid_argument("name is empty");
        requireOpen();
    }

    // The frame device for a write, after the container's guards.
    std::unique_ptr<IoImageDataDevice> frameForWriting(unsigned int seq)
    {
        requireOpen();
        requireWritable();
        return imageData(seq);
    }

    bool hasFrameChunk(unsigned int seq)
    {
        return container.hasChunk(JsonMetadata::chunkName("ImageDataSeq|", seq), nullptr);
    }

    // Runs a write of frame seq. A new raw frame's chunk is listed when it
    // is reserved, before its rows are written; when they fail, the entry
    // goes again, so the frame reads as missing, not as half its rows.
    template <typename Write>
    void writeFrame(unsigned int seq, Write write)
    {
        const bool isNew = !hasFrameChunk(seq);
        try {
            write();
        } catch (...) {
            if (isNew)
                container.removeChunkFromMap(JsonMetadata::chunkName("ImageDataSeq|", seq));
            throw;
        }
    }

    // Writes the rectangle's rows from src, `stride` bytes apart; each row
    // moves exactly its own rowBytes, so nothing right of the rectangle
    // changes. Rows below the frame are not written.
    static void writeRect(IoImageDataDevice& frame, const char* src, long long stride, const Rectangle& rect,
                          long long rowBytes)
    {
        frame.setCurrentPlane(0);
        if (stride == rowBytes) {
            frame.writeCurrentPlaneRect(src, rowBytes, rect);
            return;
        }
        const long long rows = std::min(rect.height, frame.height() - rect.y);
        for (long long i = 0; i < rows; ++i)
            frame.writeCurrentPlaneRect(src + i * stride, rowBytes, Rectangle{rect.x, rect.y + i, rect.width, 1});
    }

    // setImageDataRect and addImageDataRect without a stored frame: the
    // caller's rows `stride` apart.
    bool setRect(const ByteVector& data, unsigned int seq, const Rectangle& rect, bool paddedRows);

    // A metadata, custom data or cache chunk whose map entry points outside
    // the file is as good as missing: what needs it is derived as when the
    // map lacks it, and the file's other chunks stay readable.
    ByteVector loadMetadataChunk(const std::string& chunkName)
    {
        return container.hasChunkInside(chunkName) ? container.loadChunk(chunkName) : ByteVector();
    }

    json serializedVariant(const std::string& chunkName)
    {
        const ByteVector bytes = loadMetadataChunk(chunkName);
        if (bytes.empty())
            return json();
        return JsonMetadata::jsonFromSerializedVariant(bytes);
    }

    // --- caches -----------------------------------------------------------
    // Each document is derived once, from the ones it needs; a derivation
    // that throws leaves it unfilled, to be tried again on the next request.
    // The getters require an open container even when a cache is filled.

    const json& fillRawMetadata()
    {
        requireOpen();
        if (rawFilled)
            return raw;
        const MetadataChunks& names = container.version()[0] == 2 ? kXmlVariantChunks : kLiteVariantChunks;
        const ByteVector attributesBlock = loadMetadataChunk(names.attributes);
        const ByteVector experimentBlock = loadMetadataChunk(names.experiment);
        const ByteVector textInfoBlock = loadMetadataChunk(names.textInfo);
        const ByteVector pictureBlock = loadMetadataChunk(JsonMetadata::chunkName(names.pictureMetadataPrefix, 0));
        raw = container.version()[0] == 2
                  ? JsonMetadata::readRawMetadataFromVariants(attributesBlock, experimentBlock, pictureBlock,
                                                              textInfoBlock)
                  : JsonMetadata::readRawMetadataFromLiteVariants(attributesBlock, experimentBlock, pictureBlock,
                                                                  textInfoBlock);
        rawFilled = true;
        return raw;
    }

    // The document, derived by derive() unless it is filled already.
    template <typename Derive>
    static const json& cached(bool& filled, json& document, Derive derive)
    {
        if (!filled) {
            document = derive();
            filled = true;
        }
        return document;
    }

    const json& fillAttributes()
    {
        const json& r = fillRawMetadata();
        return cached(attributesFilled, attributesDocument, [&] { return JsonMetadata::attributes(r); });
    }

    // The loop array, with the loop counts that address the frames.
    const json& fillExperiment()
    {
        const json& r = fillRawMetadata();
        fillAttributes();
        if (!experimentFilled) {
            std::vector<unsigned int> counts;
            json loops = JsonMetadata::experiment(r, counts);
            const std::uint32_t count = JsonMetadata::frameCount(counts);
            experimentDocument = std::move(loops);
            loopCounts = std::move(counts);
            frames = count;
            experimentFilled = true;
        }
        return experimentDocument;
    }

    const json& fillTextInfo()
    {
        const json& r = fillRawMetadata();
        return cached(textInfoFilled, textInfoDocument, [&] { return JsonMetadata::textInfo(r); });
    }

    const json& fillGlobalMetadata()
    {
        const json& r = fillRawMetadata();
        const json& loops = fillExperiment();
        const json& text = fillTextInfo();
        return cached(globalFilled, globalDocument, [&] {
            const auto* file = dynamic_cast<const IoFileDevice*>(container.device());
            const double created = file ? file->fileCreationTime() : 0.0;
            return JsonMetadata::globalMetadata(r, loops, text, created);
        });
    }

    const json& fillMetadata()
    {
        const json& r = fillRawMetadata();
        const json& global = fillGlobalMetadata();
        fillComponentRanges();
        return cached(metadataFilled, metadataDocument,
                      [&] { return JsonMetadata::metadata(r, global, componentMinima, componentMaxima); });
    }

    // The value range of every component over all frames, from the range
    // caches: "CustomData|FloatCompRangeCache<i>!" per component, else the
    // shared "CustomData|FloatRangeCache!". Each holds one (min, max) pair of
    // little-endian floats per frame of the attributes' frame count.
    void fillComponentRanges()
    {
        const json& attrs = fillAttributes();
        if (rangesFilled)
            return;
        rangesFilled = true;
        const std::int32_t frameCount = JsonFields::valueOr<std::int32_t>(attrs, "sequenceCount", 0);
        const std::int32_t components = JsonFields::valueOr<std::int32_t>(attrs, "componentCount", 0);
        if (components < 0 || components > kMaxRangeComponents) {
            componentMinima.clear();
            componentMaxima.clear();
            return;
        }
        const auto m = static_cast<std::size_t>(components);
        componentMinima.assign(m, 0.0f);
        componentMaxima.assign(m, 0.0f);
        const long long pairs = frameCount == 0 ? 1 : frameCount;
        auto usable = [pairs](const ByteVector& cache) {
            return !cache.empty() && static_cast<long long>(cache.size() / 8) == pairs;
        };
        auto apply = [](const ByteVector& cache, float& lowest, float& highest) {
            for (std::size_t j = 0; j + 8 <= cache.size(); j += 8) {
                const float lo = LittleEndian::f32(cache.data() + j);
                const float hi = LittleEndian::f32(cache.data() + j + 4);
                if (lo < lowest)
                    lowest = lo;
                if (hi > highest)
                    highest = hi;
            }
        };
        std::size_t i = 0;
        for (; i < m; ++i) {
            const ByteVector cache = customData("FloatCompRangeCache" + std::to_string(i));
            if (!usable(cache))
                break;
            componentMinima[i] = std::numeric_limits<float>::max();
            componentMaxima[i] = std::numeric_limits<float>::lowest();
            apply(cache, componentMinima[i], componentMaxima[i]);
        }
        if (i == m)
            return;
        const ByteVector shared = customData("FloatRangeCache");
        if (!usable(shared))
            return;
        float lowest = std::numeric_limits<float>::max();
        float highest = std::numeric_limits<float>::lowest();
        apply(shared, lowest, highest);
        componentMinima.assign(m, lowest);
        componentMaxima.assign(m, highest);
    }

    // The acquisition time of every frame in milliseconds, from
    // "CustomData|AcqTimesCache!" (little-endian doubles in frame order).
    // Frames past the stored times read as NaN; nothing is padded.
    void fillFrameTimes()
    {
        requireOpen();
        if (frameTimesFilled)
            return;
        const ByteVector cache = customData("AcqTimesCache");
        std::vector<double> times;
        times.reserve(cache.size() / 8);
        for (std::size_t j = 0; j + 8 <= cache.size(); j += 8)
            times.push_back(LittleEndian::f64(cache.data() + j));
        frameTimes = std::move(times);
        frameTimesFilled = true;
    }

    bool attributesFilled = false;
    bool globalFilled = false;
    bool metadataFilled = false;
    bool experimentFilled = false;
    bool rawFilled = false;
    bool textInfoFilled = false;
    bool rangesFilled = false;
    bool frameTimesFilled = false;
    json attributesDocument;
    json globalDocument;
    json metadataDocument;
    json experimentDocument;
    json raw;
    json textInfoDocument;
    // Frames are addressed by the loop counts (mixed radix, the last loop
    // fastest), so an open costs nothing per frame.
    std::vector<unsigned int> loopCounts;
    std::uint32_t frames = 0;
    std::vector<double> frameTimes;
    std::vector<float> componentMinima;
    std::vector<float> componentMaxima;
};

std::unique_ptr<IoImageDataDevice> Qv3FileDevice::Impl::imageData(unsigned int seq)
{
    if (seq >= frameCount())
        throw std::out_of_range("Qv3FileDevice::imageData: no such frame");
    const std::string name = JsonMetadata::chunkName("ImageDataSeq|", seq);
    const json& attrs = fillAttributes();
    const long long width = JsonFields::valueOr<std::int32_t>(attrs, "widthPx", 0);
    const long long height = JsonFields::valueOr<std::int32_t>(attrs, "heightPx", 0);
    const long long components = JsonFields::valueOr<std::int32_t>(attrs, "componentCount", 0);
    const long long bitsStored = JsonFields::valueOr<std::int32_t>(attrs, "bitsPerComponentInMemory", 0);
    const long long bitsUsed = JsonFields::valueOr<std::int32_t>(attrs, "bitsPerComponentSignificant", 0);
    const auto compression =
        JsonMetadata::isCompressionLossLess(attrs) ? ImageData::Zlib : ImageData::Raw;
    const auto format = bitsUsed == 32 ? IoImageDataDevice::FloatingPoint : IoImageDataDevice::UnsignedInteger;
    // Three components are colour unless the channel metadata lists three
    // channels; when that document cannot be had, colour.
    auto interpretation = components == 3 ? IoImageDataDevice::Rgb : IoImageDataDevice::Independent;
    try {
        const long long channels = JsonFields::pointerOr<std::int32_t>(fillMetadata(), {"contents", "channelCount"}, 0);
        interpretation = channels == 1 && components == 3 ? IoImageDataDevice::Rgb : IoImageDataDevice::Independent;
    } catch (...) {
    }
    // Level 0: a frame written back is stored, not compressed.
    auto frame = std::make_unique<ImageData>(container, name, width, height, bitsUsed, bitsStored, components,
                                             interpretation, format, compression, 0);
    // Callers size their buffer from the frame before they open it. A file
    // that is only read cannot give a frame larger than its whole content
    // could hold, so attributes claiming one are refused before anything
    // that large is allocated.
    IoDevice* device = container.device();
    if (!container.isWritable() && device && !frame->planeCanComeFrom(static_cast<unsigned long long>(device->size())))
        throw std::runtime_error("Qv3FileDevice::imageData: frame larger than the file can hold");
    return frame;
}

bool Qv3FileDevice::Impl::setRawMetadata(const json& rawDocument)
{
    requireOpen();
    requireWritable();
    const int major = container.version()[0];
    if (major == 2)
        throw std::logic_error("QV3 output file interface ver 2.0 not implemented");
    if (major == 1)
        throw std::logic_error("QV3 output file interface ver 1.0 not implemented");
    if (major != 3)
        return false;
    KivLegacy::CQoLiteVariantR attributesBlock;
    KivLegacy::CQoLiteVariantR experimentBlock;
    KivLegacy::CQoLiteVariantR pictureBlock;
    KivLegacy::CQoLiteVariantR textInfoBlock;
    JsonMetadata::writeRawMetadataToLiteVariants(rawDocument, attributesBlock, experimentBlock, pictureBlock,
                                                 textInfoBlock);
    const std::pair<std::string, const KivLegacy::CQoLiteVariantR*> chunks[] = {
        {kLiteVariantChunks.attributes, &attributesBlock},
        {kLiteVariantChunks.experiment, &experimentBlock},
        {kLiteVariantChunks.textInfo, &textInfoBlock},
        {JsonMetadata::chunkName(kLiteVariantChunks.pictureMetadataPrefix, 0), &pictureBlock},
    };
    // The four chunks are one document: a section the raw metadata lacks
    // encodes to nothing, which no chunk can hold, and is refused before
    // anything is written. They are listed in the map only once all four
    // are in the file, so a write that fails on the way leaves the
    // container's metadata as it was (what was written is unreferenced).
    for (const auto& chunk : chunks)
        if (chunk.second->GetSize() == 0)
            throw std::invalid_argument("size is zero");
    long long positions[std::size(chunks)];
    for (std::size_t i = 0; i < std::size(chunks); ++i) {
        positions[i] = container.newChunk();
        container.writeChunk(positions[i], chunks[i].first, chunks[i].second->GetData(), chunks[i].second->GetSize());
    }
    for (std::size_t i = 0; i < std::size(chunks); ++i)
        container.setChunkIntoMap(chunks[i].first, positions[i], static_cast<long long>(chunks[i].second->GetSize()));
    return true;
}

namespace {

// Bytes of one frame row of a frame device, and of its whole plane.
struct FrameBytes
{
    long long pixel = 0;       // all components of one pixel
    long long lineStride = 0;  // a row, padded to the line alignment
    long long plane = 0;
};

FrameBytes frameBytes(const IoImageDataDevice& frame)
{
    const char* const overflow = "Qv3FileDevice: frame too large";
    FrameBytes b;
    b.pixel = Checked::mulOrThrow<long long>(
        Checked::mulOrThrow<long long>(frame.bytesPerComponent(), frame.componentsPerPixel(), overflow),
        frame.planes(), overflow);
    b.lineStride = frame.packedLineSize(frame.lineAlignment());
    b.plane = Checked::mulOrThrow<long long>(b.lineStride, frame.height(), overflow);
    return b;
}

// A rectangle a write can take: inside the frame's columns, starting on one
// of its rows, with area. Rows below the frame are clipped.
bool rectangleFits(const IoImageDataDevice& frame, const Rectangle& rect)
{
    long long right = 0;
    return rect.x >= 0 && rect.y >= 0 && rect.width >= 1 && rect.height >= 1 &&
           Checked::add(rect.x, rect.width, right) && right <= frame.width() && rect.y < frame.height();
}

bool sizeIs(const ByteVector& data, long long bytes)
{
    return bytes >= 0 && static_cast<unsigned long long>(data.size()) == static_cast<unsigned long long>(bytes);
}

bool sizeAtLeast(const ByteVector& data, long long bytes)
{
    return bytes >= 0 && static_cast<unsigned long long>(data.size()) >= static_cast<unsigned long long>(bytes);
}

const char* const kRectOverflow = "Qv3FileDevice: rectangle too large";

} // namespace

bool Qv3FileDevice::Impl::setImageData(const ByteVector& data, unsigned int seq)
{
    auto frame = frameForWriting(seq);
    if (!frame)
        return false;
    const FrameBytes b = frameBytes(*frame);
    if (!sizeAtLeast(data, b.plane))
        return false;
    writeFrame(seq, [&] {
        frame->open(IoImageDataDevice::Write);
        frame->setCurrentPlane(0);
        frame->writeCurrentPlane(data.data(), b.lineStride);
        frame->close();
    });
    return true;
}

bool Qv3FileDevice::Impl::addImageData(const ByteVector& data, unsigned int seq)
{
    if (!hasFrameChunk(seq)) {
        requireOpen();
        return setImageData(data, seq);
    }
    auto frame = frameForWriting(seq);
    if (!frame)
        return false;
    const FrameBytes b = frameBytes(*frame);
    if (!sizeIs(data, b.plane))
        return false;
    frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write);
    ByteVector sum(static_cast<std::size_t>(b.plane), '\0');
    frame->packedImage(sum.data(), b.lineStride);
    addData(data.data(), sum.data(), frame->bitsPerComponentStored(), b.lineStride, frame->height(),
            frame->dataFormat());
    frame->setCurrentPlane(0);
    frame->writeCurrentPlane(sum.data(), b.lineStride);
    frame->close();
    return true;
}

bool Qv3FileDevice::Impl::setRect(const ByteVector& data, unsigned int seq, const Rectangle& rect, bool paddedRows)
{
    auto frame = frameForWriting(seq);
    if (!frame)
        return false;
    const FrameBytes b = frameBytes(*frame);
    if (!rectangleFits(*frame, rect))
        return false;
    const long long rowBytes = Checked::mulOrThrow<long long>(rect.width, b.pixel, kRectOverflow);
    const long long stride = paddedRows ? frame->align(rowBytes, frame->lineAlignment()) : rowBytes;
    long long needed = 0;
    if (!Checked::mul(stride, rect.height, needed) || !sizeAtLeast(data, needed))
        return false;
    // A zlib frame is stored whole: an existing one is read first, so that
    // what lies outside the rectangle is kept.
    auto* qv3 = dynamic_cast<ImageData*>(frame.get());
    const bool keepRest = qv3 && qv3->compression() == ImageData::Zlib && hasFrameChunk(seq);
    writeFrame(seq, [&] {
        frame->open(keepRest ? IoImageDataDevice::Read | IoImageDataDevice::Write : IoImageDataDevice::Write);
        writeRect(*frame, data.data(), stride, rect, rowBytes);
        frame->close();
    });
    return true;
}

bool Qv3FileDevice::Impl::setImageDataRect(const ByteVector& data, unsigned int seq, const Rectangle& rect)
{
    return setRect(data, seq, rect, true);
}

bool Qv3FileDevice::Impl::addImageDataRect(const ByteVector& data, unsigned int seq, const Rectangle& rect)
{
    requireOpen();
    if (!hasFrameChunk(seq))
        return setRect(data, seq, rect, false);
    auto frame = frameForWriting(seq);
    if (!frame)
        return false;
    const FrameBytes b = frameBytes(*frame);
    if (!rectangleFits(*frame, rect))
        return false;
    const long long rowBytes = Checked::mulOrThrow<long long>(rect.width, b.pixel, kRectOverflow);
    long long needed = 0;
    if (!Checked::mul(rowBytes, rect.height, needed) || !sizeIs(data, needed))
        return false;
    frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write);
    ByteVector sum(data.size(), '\0');
    frame->packedImageRect(sum.data(), rowBytes, rect);
    addData(data.data(), sum.data(), frame->bitsPerComponentStored(), rowBytes, rect.height, frame->dataFormat());
    writeRect(*frame, sum.data(), rowBytes, rect, rowBytes);
    frame->close();
    return true;
}

// ---------------------------------------------------------------------------

bool Qv3FileDevice::isAcceptableFilename(const std::wstring& name)
{
    return hasQv3Extension(name);
}

bool Qv3FileDevice::isAcceptableFilename(const std::string& nameUtf8)
{
    return hasQv3Extension(nameUtf8);
}

Qv3FileDevice::Qv3FileDevice() : d(std::make_unique<Impl>()) {}

Qv3FileDevice::Qv3FileDevice(const std::wstring& fileName)
    : d(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileName)))
{
}

Qv3FileDevice::Qv3FileDevice(const std::string& fileNameUtf8)
    : d(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileNameUtf8)))
{
}

Qv3FileDevice::Qv3FileDevice(std::size_t size, const void* data)
    : d(std::make_unique<Impl>(std::make_unique<IoMemoryBuffer>(static_cast<unsigned long>(size), data)))
{
}

Qv3FileDevice::Qv3FileDevice(std::unique_ptr<IoDevice> byteDevice) : d(std::make_unique<Impl>(std::move(byteDevice)))
{
}

Qv3FileDevice::Qv3FileDevice(std::unique_ptr<Impl> impl) : d(impl ? std::move(impl) : std::make_unique<Impl>()) {}

Qv3FileDevice::~Qv3FileDevice() = default;

bool Qv3FileDevice::open(IoDevice::OpenMode mode, OpenOptions options, int* code)
{
    return d->open(mode, options, code);
}

void Qv3FileDevice::close()
{
    d->close();
}

IoDevice::OpenMode Qv3FileDevice::openMode() const
{
    return d->openMode();
}

std::string Qv3FileDevice::filename() const
{
    return d->filename();
}

std::uint32_t Qv3FileDevice::sequenceCount()
{
    return d->frameCount();
}

bool Qv3FileDevice::sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index)
{
    return d->sequenceIndex(loopIndexes, index);
}

std::vector<unsigned int> Qv3FileDevice::loopIndexes(unsigned int index)
{
    return d->loopIndexes(index);
}

std::vector<std::vector<unsigned int>> Qv3FileDevice::allLoopIndexes()
{
    return d->allLoopIndexes();
}

json Qv3FileDevice::rawMetadata()
{
    return d->rawMatadata();
}

json Qv3FileDevice::attributes()
{
    return d->attributes();
}

void Qv3FileDevice::setAttributes(const json&)
{
    throw std::logic_error("Qv3FileDevice::setAttributed not implemented");
}

json Qv3FileDevice::metadata()
{
    return d->metadata();
}

void Qv3FileDevice::setMetadata(const json&)
{
    throw std::logic_error("Qv3FileDevice::setMetadata not implemented");
}

json Qv3FileDevice::frameMetadata(unsigned int index, const std::string& pointer)
{
    return d->frameMetadata(index, pointer);
}

void Qv3FileDevice::setFrameMetadata(unsigned int, const json&)
{
    throw std::logic_error("Qv3FileDevice::setFrameMetadata not implemented");
}

json Qv3FileDevice::experiment()
{
    return d->experiment();
}

const json& Qv3FileDevice::experimentRef()
{
    return d->experimentRef();
}

void Qv3FileDevice::setExperiment(const json&)
{
    throw std::logic_error("Qv3FileDevice::setExperiment not implemented");
}

json Qv3FileDevice::textInfo()
{
    return d->textInfo();
}

void Qv3FileDevice::setTextInfo(const json&)
{
    throw std::logic_error("Qv3FileDevice::setTextInfo not implemented");
}

std::unique_ptr<IoImageDataDevice> Qv3FileDevice::imageData(unsigned int index)
{
    return d->imageData(index);
}

json Qv3FileDevice::customMetadata(const std::string& name)
{
    return d->customMetadata(name);
}

json Qv3FileDevice::customMetadata(const std::string& name, unsigned int index)
{
    return d->customMetadata(name, index);
}

Qv3FileDevice::ChunkedDevice& Qv3FileDevice::chunkedDevice()
{
    return d->container;
}

const Qv3FileDevice::ChunkedDevice& Qv3FileDevice::chunkedDevice() const
{
    return d->container;
}

ByteVector Qv3FileDevice::chunkedData(const std::string& chunkName)
{
    return d->chunkedData(chunkName);
}

std::size_t Qv3FileDevice::setChunkedData(const std::string& chunkName, const ByteVector& data)
{
    return d->setChunkedData(chunkName, data);
}

bool Qv3FileDevice::setRawMetadata(const json& raw)
{
    return d->setRawMetadata(raw);
}

bool Qv3FileDevice::setImageData(const ByteVector& data, unsigned int index)
{
    return d->setImageData(data, index);
}

bool Qv3FileDevice::addImageData(const ByteVector& data, unsigned int index)
{
    return d->addImageData(data, index);
}

bool Qv3FileDevice::setImageDataRect(const ByteVector& data, unsigned int index, const Rectangle& rect)
{
    return d->setImageDataRect(data, index, rect);
}

bool Qv3FileDevice::addImageDataRect(const ByteVector& data, unsigned int index, const Rectangle& rect)
{
    return d->addImageDataRect(data, index, rect);
}

} // namespace Kiv
