/*
 * Recognises the flavour at open and turns its private tags into maps held by the format. create
 * walks the directories, keeps one offset per directory while their sizes stay equal, reloads the
 * described directory with the private tags, and parses the four blob tags. Pixel reads map a
 * frame and plane to a directory and sample plane through directoryOf, then use the base format's
 * readers for the loaded directory. They zero the output when the directory cannot be selected.
 * The metadata documents are derived lazily, each cached in an optional member and built from the
 * ones before it: raw, attributes, experiment (which also fills the loop indexes), text info,
 * global, metadata. frameMetadata combines them with the frame times. Every write throws
 * std::logic_error.
 */
#include "tiff/TifKivFormat.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "metadata/JsonMetadata.h"
#include "metadata/JsonMetadataDocuments.h"
#include "tiff/TifClient.h"
#include "tiff/TifPrivateTags.h"

namespace Kiv {
namespace {

// Names of the blocks the documents come from.
const char* const kExperiment = "ExperimentTiffV1_0";
const char* const kTextInfo = "TextInfoTiffV1_0";
const char* const kMetadata = "MetadataTiffV1_0";
// Read as raw bytes from the named blocks, not as a document.
const char* const kFrameTimes = "AcqTimesCache";

// Directories the flavour can address.
constexpr std::uint32_t kMaxDirectories = 0xFFFF;

// libtiff hands a value with a count passed beside it; the count is 16 or
// 32 bits wide as the field is registered.
bool countedField(TIFF* tif, ttag_t tag, std::uint32_t& count, void*& data)
{
    // A tag libtiff does not know, or one registered without a passed count, counts as absent.
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    if (!field || !TIFFFieldPassCount(field))
        return false;
    data = nullptr;
    // The count's width must match the registration: passing a 16-bit count where libtiff writes
    // 32 bits would overrun it.
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        std::uint32_t c = 0;
        if (TIFFGetField(tif, tag, &c, &data) != 1)
            return false;
        count = c;
    } else {
        std::uint16_t c = 0;
        if (TIFFGetField(tif, tag, &c, &data) != 1)
            return false;
        count = c;
    }
    // A zero count is treated as absent, like a missing tag.
    return data != nullptr && count != 0;
}

// A blob tag of the loaded directory; empty when absent. Blobs are bytes;
// a count beyond what a 16-bit count holds is not one of ours.
std::vector<unsigned char> blob(TIFF* tif, ttag_t tag)
{
    const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
    if (!field)
        return {};
    const TIFFDataType type = TIFFFieldDataType(field);
    // Only byte-typed fields are taken as blobs.
    if (type != TIFF_BYTE && type != TIFF_UNDEFINED && type != TIFF_SBYTE)
        return {};
    std::uint32_t count = 0;
    void* data = nullptr;
    // An over-long count gives an empty blob, the same as an absent tag.
    if (!countedField(tif, tag, count, data) || count > 0xFFFF)
        return {};
    const auto* p = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(p, p + count);
}

// Directories per frame: KIVCompPlanes when it is a double naming between 1
// and all of the directories, else 1.
std::uint32_t compPlanesOf(TIFF* tif, std::uint32_t directories)
{
    const TIFFField* field = TIFFFindField(tif, TifPrivateTags::CompPlanes, TIFF_ANY);
    std::uint32_t count = 0;
    void* data = nullptr;
    if (!field || TIFFFieldDataType(field) != TIFF_DOUBLE ||
        !countedField(tif, TifPrivateTags::CompPlanes, count, data))
        return 1;
    double v = 0;
    // Only the first double of the field is used.
    std::memcpy(&v, data, sizeof v);
    // With 10 directories, 2.0 gives 2 and 2.7 truncates to 2, while 0.5, 11 or NaN give 1.
    if (!std::isfinite(v) || v < 1.0 || v > static_cast<double>(directories))
        return 1;
    return static_cast<std::uint32_t>(v);
}

bool sameSize(TIFF* tif, std::uint32_t width, std::uint32_t length)
{
    std::uint32_t w = 0, h = 0;
    // A directory missing either size tag counts as one of another size.
    return TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 1 &&
           w == width && h == length;
}

} // namespace

std::unique_ptr<TifFileDevice::KivFormat> TifFileDevice::KivFormat::create(TIFF* tif)
{
    TifClient& client = TifClient::of(tif);
    if (client.device().openMode() & IoDevice::OpenMode(0x106))
        return nullptr;

    // Frames are runs of equal-sized directories; one of another size makes
    // the file a single frame read from its first directory. Each
    // directory's offset is kept as libtiff found it, so that a frame is
    // read with one jump to its directory. The walk needs only the sizes:
    // the directories after the first are read without the private tags.
    std::uint32_t width = 0, length = 0;
    // Starts with the directory loaded at open, which is read with the private tags.
    std::vector<std::uint64_t> offsets{TIFFCurrentDirOffset(tif)};
    // When the first directory lacks a size, the walk does not run and the file is one frame.
    bool equal = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
                 TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) == 1;
    bool leftFirst = false;
    {
        // The guard ends with this block, so the directory reloaded below is read with the private
        // tags again.
        const TifPrivateTags::Unregistered sizesOnly;
        while (equal && !TIFFLastDirectory(tif)) {
            // This is set before the read, so even a failed read forces the reload below.
            leftFirst = true;
            // A failed read ends the walk but keeps the equal-sized directories found so far as
            // frames.
            if (client.call([&] { return TIFFReadDirectory(tif); }) != 1)
                break;
            if (!sameSize(tif, width, length)) {
                equal = false;
                break;
            }
            // Checked before the push, so the directory count always fits 32 bits.
            if (offsets.size() == std::numeric_limits<std::uint32_t>::max())
                throw std::runtime_error("TifFileDevice: too many directories");
            offsets.push_back(TIFFCurrentDirOffset(tif));
        }
    }
    // For sizes 512, 512, 256, all offsets but the first are dropped and the file is read as one
    // frame.
    if (!equal)
        offsets.resize(1);
    const auto directories = static_cast<std::uint32_t>(offsets.size());
    // The blobs and the directory description come from the last directory
    // (the first when the sizes differ), read again with the private tags
    // unless it is the first and only one, read so at open.
    const std::uint64_t described = offsets.back();
    // When the walk never moved, the first directory is still loaded as opened, and reloading it
    // is skipped.
    if (leftFirst && client.call([&] { return TIFFSetSubDirectory(tif, described); }) != 1)
        throw std::runtime_error("TIFFSetDirectory failed");

    const std::vector<unsigned char> data = blob(tif, TifPrivateTags::Data);
    const std::vector<unsigned char> dataSeq = blob(tif, TifPrivateTags::DataSeq);
    const std::vector<unsigned char> variant = blob(tif, TifPrivateTags::Variant);
    const std::vector<unsigned char> variantSeq = blob(tif, TifPrivateTags::VariantSeq);
    // With none of the four blobs the file is not this flavour, and another format handles it.
    if (data.empty() && dataSeq.empty() && variant.empty() && variantSeq.empty())
        return nullptr;
    // The flavour numbers its directories in 16 bits; a plain TIFF of any
    // page count is read from its first directory and needs no such number.
    if (directories > kMaxDirectories)
        throw std::runtime_error("TifFileDevice: a file with private metadata tags holds more than 65535 directories");

    // Bounded by the directory count, so at least one frame results.
    const std::uint32_t compPlanes = compPlanesOf(tif, directories);
    return std::make_unique<KivFormat>(
        tif, Fields(tif), std::move(offsets), compPlanes, TifKivBlobs::parseNamed(data.data(), data.size()),
        TifKivBlobs::parseNamed(variant.data(), variant.size()),
        TifKivBlobs::parsePerFrame(dataSeq.data(), dataSeq.size()),
        TifKivBlobs::parsePerFrame(variantSeq.data(), variantSeq.size()));
}

// m_compPlanes is forced to at least 1 so the division cannot be by zero. For 10 directories and
// compPlanes 3, m_seqCount is 3 and the tenth directory is never read. m_seqCount is at least 1.
TifFileDevice::KivFormat::KivFormat(TIFF* tif, const Fields& fields, std::vector<std::uint64_t> dirOffsets,
                                    std::uint32_t compPlanes, TifKivBlobs::Named data, TifKivBlobs::Named variant,
                                    TifKivBlobs::PerFrame dataSeq, TifKivBlobs::PerFrame variantSeq)
    : BaseFormat(tif, fields, std::move(dirOffsets)),
      m_compPlanes(compPlanes == 0 ? 1 : compPlanes),
      m_seqCount(std::max<std::uint32_t>(1, m_dirCount / m_compPlanes)),
      m_data(std::move(data)),
      m_variant(std::move(variant)),
      m_dataSeq(std::move(dataSeq)),
      m_variantSeq(std::move(variantSeq))
{
    // The loop indexes start empty, which is what allLoopIndexes tests before deriving the
    // experiment.
    m_loopIndexes.clear();
}

TifFileDevice::KivFormat::~KivFormat() = default;

long long TifFileDevice::KivFormat::planes() const
{
    // Planes per frame are the frame's directories times the base's planes per directory, and an
    // overflow throws.
    return Checked::mulOrThrow<long long>(m_compPlanes, BaseFormat::planes());
}

std::uint32_t TifFileDevice::KivFormat::directoryOf(std::uint32_t seq, std::uint32_t plane,
                                                    std::uint32_t* sample) const
{
    if (seq >= m_seqCount)
        throw std::out_of_range("TifFileDevice: sequence index out of range");
    requirePlane(plane);
    // A frame is compPlanes directories; a separate-plane directory holds
    // several of the frame's planes, one per sample plane.
    const auto perDirectory = static_cast<std::uint32_t>(BaseFormat::planes());
    // With 3 planes per directory and compPlanes 2, frame 4 plane 5 gives directory 4*2 + 5/3 = 9
    // and sample 2.
    const std::uint64_t directory = std::uint64_t(seq) * m_compPlanes + plane / perDirectory;
    // A directory beyond 16-bit numbering is reported as a frame out of range.
    if (directory > 0xFFFF)
        throw std::out_of_range("TifFileDevice: sequence index out of range");
    *sample = plane % perDirectory;
    return static_cast<std::uint32_t>(directory);
}

void TifFileDevice::KivFormat::readPlane(std::uint32_t seq, std::uint32_t plane, void* dst, long long stride)
{
    std::uint32_t sample = 0;
    // A directory that cannot be selected yields a zeroed plane rather than an error.
    if (selectDirectory(directoryOf(seq, plane, &sample)))
        readCurrentImage(dst, stride, sample);
    else
        zeroImage(dst, stride);
}

void TifFileDevice::KivFormat::readTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y,
                                        void* dst, long long stride)
{
    std::uint32_t sample = 0;
    if (selectDirectory(directoryOf(seq, plane, &sample)))
        readCurrentTile(dst, stride, x, y, sample);
    else
        zeroTile(dst, stride, x, y);
}

void TifFileDevice::KivFormat::readStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, void* dst,
                                         long long stride)
{
    std::uint32_t sample = 0;
    if (selectDirectory(directoryOf(seq, plane, &sample)))
        readCurrentStrip(dst, stride, row, sample);
    else
        zeroStrip(dst, stride, row);
}

// The flavour is read only: each write throws std::logic_error.
void TifFileDevice::KivFormat::writePlane(std::uint32_t, std::uint32_t, const void*, long long)
{
    throw std::logic_error("KivFormat::writePlane not implemented");
}

void TifFileDevice::KivFormat::writeTile(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const void*,
                                         long long)
{
    throw std::logic_error("KivFormat::writeTile not implemented");
}

void TifFileDevice::KivFormat::writeStrip(std::uint32_t, std::uint32_t, std::uint32_t, const void*, long long)
{
    throw std::logic_error("KivFormat::writeStrip not implemented");
}

// Raw metadata: the directory's attributes for every frame, the experiment
// and text info from the lite blocks or else the serialised variants, and
// the picture metadata of frame 0.
const nlohmann::json& TifFileDevice::KivFormat::raw()
{
    // Built on the first call. Every later call returns the cached document.
    if (!m_raw) {
        // Lite blocks win over serialised variants, and a name found in neither gives null.
        const auto section = [&](const char* name) -> nlohmann::json {
            const auto lite = m_data.find(name);
            if (lite != m_data.end())
                return JsonMetadata::jsonFromLiteVariant(lite->second);
            const auto xml = m_variant.find(name);
            if (xml != m_variant.end())
                return JsonMetadata::jsonFromSerializedVariant(xml->second);
            return nullptr;
        };
        nlohmann::json picture = nullptr;
        // A lite entry without frame 0 leaves the picture null: the serialised variant is then not
        // consulted.
        const auto lite = m_dataSeq.find(kMetadata);
        if (lite != m_dataSeq.end()) {
            const auto frame0 = lite->second.find(0);
            if (frame0 != lite->second.end())
                picture = JsonMetadata::jsonFromLiteVariant(frame0->second);
        } else {
            const auto xml = m_variantSeq.find(kMetadata);
            if (xml != m_variantSeq.end()) {
                const auto frame0 = xml->second.find(0);
                if (frame0 != xml->second.end())
                    picture = JsonMetadata::jsonFromSerializedVariant(frame0->second);
            }
        }
        // One attribute set stands for every frame.
        m_raw = JsonMetadata::composeRawMetadata(nlohmann::json::array({makeAttributes(m_seqCount)}),
                                                 section(kExperiment), picture, section(kTextInfo));
    }
    return *m_raw;
}

const nlohmann::json& TifFileDevice::KivFormat::cachedAttributes()
{
    if (!m_attributes)
        m_attributes = JsonMetadata::attributes(raw());
    return *m_attributes;
}

const nlohmann::json& TifFileDevice::KivFormat::cachedExperiment()
{
    if (!m_experiment) {
        std::vector<std::vector<unsigned int>> loopIndexes;
        // Built into locals and stored only afterwards, so a throw leaves both caches empty and a
        // later call tries again.
        nlohmann::json experiment = JsonMetadata::experiment(raw(), cachedAttributes(), loopIndexes);
        m_loopIndexes = std::move(loopIndexes);
        m_experiment = std::move(experiment);
    }
    return *m_experiment;
}

const nlohmann::json& TifFileDevice::KivFormat::cachedTextInfo()
{
    if (!m_textInfo)
        m_textInfo = JsonMetadata::textInfo(raw());
    return *m_textInfo;
}

const nlohmann::json& TifFileDevice::KivFormat::cachedGlobalMetadata()
{
    // Needs the experiment and text info first, along with the base's creation time.
    if (!m_globalMetadata)
        m_globalMetadata =
            JsonMetadata::globalMetadata(raw(), cachedExperiment(), cachedTextInfo(), creationTime());
    return *m_globalMetadata;
}

const nlohmann::json& TifFileDevice::KivFormat::cachedMetadata()
{
    if (!m_metadata)
        m_metadata = JsonMetadata::metadata(raw(), cachedGlobalMetadata(), {}, {});
    return *m_metadata;
}

// "AcqTimesCache": the frames' acquisition times as native doubles, frame 0
// first; a trailing partial double is ignored.
const std::vector<double>& TifFileDevice::KivFormat::frameTimes()
{
    // An empty vector means not yet loaded, so a missing or too short block is looked up again on
    // each call.
    if (m_frameTimes.empty()) {
        const auto it = m_data.find(kFrameTimes);
        if (it != m_data.end()) {
            // A 20-byte block gives 2 doubles, and its last 4 bytes are ignored.
            m_frameTimes.resize(it->second.size() / sizeof(double));
            if (!m_frameTimes.empty())
                std::memcpy(m_frameTimes.data(), it->second.data(), m_frameTimes.size() * sizeof(double));
        }
    }
    return m_frameTimes;
}

const std::vector<std::vector<unsigned int>>& TifFileDevice::KivFormat::allLoopIndexes()
{
    // The indexes come only as a side effect of deriving the experiment.
    if (m_loopIndexes.empty())
        cachedExperiment();
    return m_loopIndexes;
}

// Returns a copy of the cached document.
nlohmann::json TifFileDevice::KivFormat::rawMetadata()
{
    return raw();
}

nlohmann::json TifFileDevice::KivFormat::attributes()
{
    return cachedAttributes();
}

const nlohmann::json& TifFileDevice::KivFormat::experiment()
{
    // Returns a reference into the cache, valid as long as the format lives.
    return cachedExperiment();
}

nlohmann::json TifFileDevice::KivFormat::textInfo()
{
    return cachedTextInfo();
}

nlohmann::json TifFileDevice::KivFormat::metadata()
{
    return cachedMetadata();
}

nlohmann::json TifFileDevice::KivFormat::frameMetadata(std::uint32_t seq, const std::string& name)
{
    // All the caches are built before the range check, so an out-of-range frame still derives
    // them.
    const std::vector<double>& times = frameTimes();
    const auto& loopIndexes = allLoopIndexes();
    const nlohmann::json& global = cachedGlobalMetadata();
    const nlohmann::json& metadata = cachedMetadata();
    const nlohmann::json& experiment = cachedExperiment();
    // The bound is the number of loop indexes the experiment produced, not m_seqCount.
    if (seq >= loopIndexes.size())
        throw std::out_of_range("TifFileDevice: sequence index out of range");
    // A frame without a stored time gets NaN.
    const double time = seq < times.size() ? times[seq] : std::numeric_limits<double>::quiet_NaN();
    return JsonMetadata::frameMetadata(global, metadata, experiment, time, loopIndexes[seq], name);
}

ByteVector TifFileDevice::KivFormat::customData(const std::string& name)
{
    const auto it = m_data.find(name);
    // A missing name gives an empty vector, and a found one is returned as a copy.
    return it == m_data.end() ? ByteVector() : it->second;
}

ByteVector TifFileDevice::KivFormat::customData(const std::string& name, std::uint32_t seq)
{
    const auto entry = m_dataSeq.find(name);
    if (entry == m_dataSeq.end())
        return {};
    const auto frame = entry->second.find(seq);
    return frame == entry->second.end() ? ByteVector() : frame->second;
}

nlohmann::json TifFileDevice::KivFormat::customMetadata(const std::string& name)
{
    const auto it = m_variant.find(name);
    // A missing name gives a null document.
    return it == m_variant.end() ? nlohmann::json() : JsonMetadata::jsonFromSerializedVariant(it->second);
}

nlohmann::json TifFileDevice::KivFormat::customMetadata(const std::string& name, std::uint32_t seq)
{
    const auto entry = m_variantSeq.find(name);
    // Returns the same null as a missing frame below, so a caller cannot tell the two cases apart.
    if (entry == m_variantSeq.end())
        return nullptr;
    const auto frame = entry->second.find(seq);
    return frame == entry->second.end() ? nlohmann::json() : JsonMetadata::jsonFromSerializedVariant(frame->second);
}

} // namespace Kiv
