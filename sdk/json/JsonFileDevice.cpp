#include "json/JsonFileDevice.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/Checked.h"
#include "io/FileHandle.h"
#include "io/Folder.h"
#include "io/ImageFileAttributes.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/IoFileDevice.h"
#include "io/JsonFields.h"
#include "io/StagedCopy.h"
#include "io/StringConversions.h"
#include "json/JsonDescriptorSave.h"
#include "json/JsonFramePaths.h"
#include "json/JsonImageData.h"
#include "json/JsonImageDataN.h"
#include "metadata/JsonMetadata.h"

namespace fs = std::filesystem;

using nlohmann::json;

namespace Kiv {

namespace {

// A descriptor is parsed whole; its documents are later written back and
// handed out, and serialising nests one call per level, so a stored file may
// not nest deeper than this.
constexpr int maxNesting = 512;

// Bounds of the counts a descriptor states. Loop counts are the data model's
// 32-bit signed counts; frames are addressed by 32-bit sequence indexes;
// components become channels and file names, one each.
constexpr std::int64_t maxLoopCount = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t maxSequenceCount = std::numeric_limits<std::uint32_t>::max();
// A channel of the default metadata is a record of a few kilobytes: a
// descriptor of a few hundred bytes may claim no more of them than any
// acquisition records.
constexpr std::int64_t maxComponentCount = 1024;
// The stage positions invented for the XY loops of one experiment, all
// loops together, are as many as the frames the descriptor lists, and at
// least this many: a plate gets every position, also before its frames are
// listed, while counts of two billion that no listed frame backs stay
// numbers and not lists. A point costs a few hundred bytes, so the least
// bound costs a descriptor of a few hundred bytes some tens of megabytes.
constexpr std::int64_t minDefaultPoints = 65536;
// Names tried for a new frame file whose invented name is taken: enough for
// any folder in use, and a bound on the look-ups a folder full of planted
// names can cost.
constexpr unsigned maxNameAttempts = 1000;

// Refuses text that nests arrays and objects deeper than maxNesting,
// counting the brackets outside strings. A pass of its own: the parser's
// callback, which could count levels too, makes the parser look over the
// enclosing array again after each element, so a long "frames" array would
// parse in quadratic time. Text that is no JSON is left to the parser to
// refuse.
void checkNesting(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNesting)
                throw std::runtime_error("JsonFileDevice: descriptor nests too deeply");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

json parseDescriptor(const std::string& text)
{
    checkNesting(text);
    json doc = json::parse(text);
    if (!doc.is_object())
        throw std::runtime_error("JsonFileDevice: descriptor is not an object");
    return doc;
}

// A member read as a number; a missing member reads as null and, like any
// other non-number, raises the JSON library's type error.
std::int64_t requiredInt(const json& object, const char* key)
{
    JsonFields::requireObject(object);
    const auto it = object.find(key);
    return JsonFields::as<std::int64_t>(it == object.end() ? json() : *it);
}

std::uint32_t checkedSequenceCount(const ImageFileModel::Attributes& a)
{
    if (a.sequenceCount < 0 || a.sequenceCount > maxSequenceCount)
        throw std::runtime_error("JsonFileDevice: sequenceCount out of range");
    return static_cast<std::uint32_t>(a.sequenceCount);
}

std::uint32_t checkedComponentCount(const ImageFileModel::Attributes& a)
{
    if (a.componentCount < 0 || a.componentCount > maxComponentCount)
        throw std::runtime_error("JsonFileDevice: componentCount out of range");
    return static_cast<std::uint32_t>(a.componentCount);
}

// The loop counts of an experiment array, when every count is a count
// (0 to 2^31 - 1; a loop without one counts 0, as the data model reads it)
// and their product is `frames`; nothing otherwise.
std::optional<std::vector<unsigned int>> loopCountsFor(const json& experiment, std::uint32_t frames)
{
    std::vector<unsigned int> counts;
    std::uint64_t product = 1;
    for (const json& loop : experiment) {
        JsonFields::requireObject(loop);
        const auto it = loop.find("count");
        const std::int64_t count = it == loop.end() ? 0 : JsonFields::as<std::int64_t>(*it);
        if (count < 0 || count > maxLoopCount || !Checked::mul(product, count, product))
            return std::nullopt;
        counts.push_back(static_cast<unsigned int>(count));
    }
    if (counts.empty() || product != frames)
        return std::nullopt;
    return counts;
}

json defaultTimeLapseLoopParameters(std::int64_t count, double periodMs)
{
    return json{
        {"startMs", 0},
        {"periodMs", periodMs},
        {"durationMs", static_cast<double>(count) * periodMs},
        {"periodDiff", json::array({periodMs, periodMs, periodMs})},
    };
}

json defaultNETimeLapseLoopParameters(std::int64_t count, double periodMs)
{
    json period = defaultTimeLapseLoopParameters(count, periodMs);
    period["count"] = count;
    return json{{"periods", std::move(period)}};
}

json defaultZStackLoopParameters(std::int64_t homeIndex, double stepUm)
{
    return json{{"bottomToTop", true}, {"deviceName", "ZDrive"}, {"homeIndex", homeIndex}, {"stepUm", stepUm}};
}

json defaultMPointLoopParameters(std::int64_t count)
{
    json points = json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        const double at = 10.0 * static_cast<double>(i);
        points.push_back(json{
            {"stagePositionUm", json::array({at, at, 0.0})},
            {"ktrOffset", 0},
            {"name", "#" + std::to_string(i + 1)},
        });
    }
    return json{{"isSettingZ", false}, {"points", std::move(points)}};
}

void fixMissingAttributes(json& a)
{
    JsonFields::requireObject(a);
    if (!a.contains("compressionType"))
        a["compressionType"] = "none";
    if (!a.contains("compressionLevel"))
        a["compressionLevel"] = 0.0;
    if (!a.contains("pixelDataType"))
        a["pixelDataType"] = "unsigned";
    if (!a.contains("tileWidthPx"))
        a["tileWidthPx"] = 0;
    if (!a.contains("tileHeightPx"))
        a["tileHeightPx"] = 0;
    if (!a.contains("widthBytes")) {
        const std::int64_t bits = requiredInt(a, "bitsPerComponentInMemory");
        const std::int64_t components = requiredInt(a, "componentCount");
        const std::int64_t width = requiredInt(a, "widthPx");
        // Bytes per sample in 64 bits, so that a huge bit count cannot wrap;
        // no line alignment is added.
        const std::int64_t sampleBytes = Checked::addOrThrow<std::int64_t>(bits, 7, "JsonFileDevice: widthBytes out of range") / 8;
        a["widthBytes"] = Checked::mulOrThrow<std::int64_t>(
            Checked::mulOrThrow<std::int64_t>(components, sampleBytes, "JsonFileDevice: widthBytes out of range"), width,
            "JsonFileDevice: widthBytes out of range");
    }
}

// Loops whose counts multiply beyond the frame index range can address no
// frame, whatever the sequence count says; they are refused before any
// default is built from their counts. Counts of 0 or below are left to the
// loop-index check: they make no product large.
void checkLoopProduct(const json& experiment)
{
    std::uint64_t product = 1;
    for (const json& loop : experiment) {
        if (!loop.is_object())
            continue; // refused as it is filled in
        const auto it = loop.find("count");
        const std::int64_t count = it == loop.end() ? 0 : JsonFields::as<std::int64_t>(*it);
        if (count > 0 && (!Checked::mul(product, count, product) || product > maxSequenceCount))
            throw std::runtime_error("JsonFileDevice: LoopIndex count differs from SequenceCount");
    }
}

// The defaults of a loop go under "jsonParameters", which nothing reads
// back; a loop's own "parameters" stay as the descriptor gave them.
void fixMissingExperiment(json& experiment, std::size_t framesListed)
{
    checkLoopProduct(experiment);
    std::int64_t pointsLeft = std::max<std::int64_t>(minDefaultPoints, static_cast<std::int64_t>(framesListed));
    int nesting = 0;
    std::vector<std::pair<json*, std::int64_t>> pending;
    for (json& loop : experiment) {
        if (!loop.contains("nestingLevel"))
            loop["nestingLevel"] = nesting++;
        if (!loop.contains("jsonParameters"))
            pending.emplace_back(&loop, requiredInt(loop, "count"));
    }
    // Defaults are built once every loop has its count: an experiment that
    // fails is derived anew at every call, and must fail before it has made
    // the points of an XY loop.
    for (auto& [loopPointer, count] : pending) {
        json& loop = *loopPointer;
        const auto type = loop.find("type");
        if (type == loop.end() || !type->is_string())
            continue;
        const std::string& name = type->get_ref<const std::string&>();
        if (name == "TimeLoop")
            loop["jsonParameters"] = defaultTimeLapseLoopParameters(count, 1.0);
        else if (name == "NETimeLoop")
            loop["jsonParameters"] = defaultNETimeLapseLoopParameters(count, 1.0);
        else if (name == "ZStackLoop")
            loop["jsonParameters"] = defaultZStackLoopParameters(count / 2, 1.0);
        else if (name == "XYPosLoop") {
            const std::int64_t points = std::clamp<std::int64_t>(count, 0, pointsLeft);
            loop["jsonParameters"] = defaultMPointLoopParameters(points);
            pointsLeft -= points;
        }
    }
}

// One time-lapse loop over every frame, one second apart.
json defaultExperiment(const json& attributes)
{
    const std::uint32_t frames = checkedSequenceCount(attributes.get<ImageFileModel::Attributes>());
    ImageFileModel::ExperimentLoop loop;
    loop.type = JsonFields::experimentLoopTypeCode("TimeLoop");
    loop.nestingLevel = 0;
    loop.parameters = defaultTimeLapseLoopParameters(frames, 1000.0);
    json j = json::array({loop});
    // Counts above the data model's 32 bits are written as they are; the
    // loop-index check then refuses them.
    j[0]["count"] = static_cast<std::int64_t>(frames);
    return j;
}

// Colours of the channels of a multi-channel default, red in the low byte.
constexpr std::uint32_t channelColours[6] = {
    0xFF0000, // blue
    0x00FF00, // green
    0x0000FF, // red
    0x00FFFF, // yellow
    0xFF00FF, // magenta
    0xFFFF00, // cyan
};

json defaultGlobalMetadata(const json& attributes, const json& experiment)
{
    const auto a = attributes.get<ImageFileModel::Attributes>();
    const std::uint32_t components = checkedComponentCount(a);
    const std::uint32_t frames = checkedSequenceCount(a);

    const auto loops = experiment.get<std::vector<ImageFileModel::ExperimentLoop>>();
    std::map<std::string, int> loopPositions;
    for (std::size_t i = 0; i < loops.size(); ++i)
        loopPositions[JsonFields::convertExperimentLoopType(loops[i].type)] = static_cast<int>(i);
    if (!loopCountsFor(experiment, frames))
        throw std::runtime_error("JsonFileDevice: seqCount differs from count derived from experiment loops");

    ImageFileModel::Metadata m;
    m.frameCount = frames;
    const bool rgb = components == 3;
    m.channels.resize(rgb ? 1 : components);
    if (!m.channels.empty()) {
        ImageFileModel::ChannelMetadata& first = m.channels[0];
        first.loops = loopPositions;
        first.volume.voxelCount = {a.widthPx, a.heightPx, 1};
        first.volume.bitsPerComponentInMemory = a.bitsPerComponentInMemory;
        first.volume.bitsPerComponentSignificant = a.bitsPerComponentSignificant;
        first.volume.componentCount = rgb ? 3 : 1;
        if (rgb) {
            first.channel.name = "rgb";
            first.channel.colorRGB = 0xFFFFFF;
        } else {
            for (std::size_t i = 0; i < m.channels.size(); ++i) {
                if (i > 0)
                    m.channels[i] = first;
                m.channels[i].channel.name = "ch" + std::to_string(i);
                m.channels[i].channel.colorRGB = channelColours[i % 6];
            }
        }
    }
    return json(m);
}

// The time and stage position of a frame that has no metadata of its own:
// each loop advances the time by its period (a time lapse's own period when
// it states one), and an XY loop puts the stage at its point.
json defaultFrameMetadata(const std::vector<unsigned int>& loopIndexes, const json& experiment)
{
    const auto loops = experiment.get<std::vector<ImageFileModel::ExperimentLoop>>();
    std::vector<double> periods(loopIndexes.size(), 1.0);
    std::vector<double> position{0.0, 0.0, 0.0};
    const std::size_t n = std::min(loops.size(), loopIndexes.size());
    for (std::size_t j = 0; j < n; ++j) {
        const ImageFileModel::ExperimentLoop& loop = loops[j];
        const std::string type = JsonFields::convertExperimentLoopType(loop.type);
        const json& p = loop.parameters;
        if (type == "TimeLoop" && p.is_object() && p.contains("periodMs"))
            periods[j] = JsonFields::as<double>(p.at("periodMs"));
        else if (type == "XYPosLoop")
            periods[j] = 100.0;
        else if (type == "ZStackLoop")
            periods[j] = 10.0;
        else if (type == "NETimeLoop")
            periods[j] = 1000.0;

        if (type != "XYPosLoop" || !p.is_object())
            continue;
        const auto points = p.find("points");
        if (points == p.end() || !points->is_array() || points->size() <= loopIndexes[j])
            continue;
        const json& point = (*points)[loopIndexes[j]];
        if (!point.is_object())
            continue;
        const auto stage = point.find("stagePositionUm");
        if (stage == point.end() || !stage->is_array())
            continue;
        for (std::size_t k = 0; k < 3 && k < stage->size(); ++k)
            position[k] = JsonFields::as<double>((*stage)[k]);
    }
    double relativeTimeMs = 0.0;
    for (std::size_t j = 0; j < loopIndexes.size(); ++j)
        relativeTimeMs += periods[j] * loopIndexes[j];
    return json{
        {"position", {{"stagePositionUm", position}}},
        {"time", {{"relativeTimeMs", relativeTimeMs}}},
    };
}

template <typename Char>
bool hasJsonExtension(const std::basic_string<Char>& name)
{
    const auto dot = name.rfind(Char('.'));
    if (dot == std::basic_string<Char>::npos)
        return false;
    static const char ext[] = ".json";
    if (name.size() - dot != sizeof ext - 1)
        return false;
    for (std::size_t i = 0; i < sizeof ext - 1; ++i) {
        const Char c = name[dot + i];
        const Char lower = (c >= Char('A') && c <= Char('Z')) ? Char(c - Char('A') + Char('a')) : c;
        if (lower != Char(ext[i]))
            return false;
    }
    return true;
}

// The path with every link followed (realpath); nothing when it does not
// lead to an existing file.
std::optional<fs::path> realPath(const fs::path& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return std::nullopt;
    return fs::path(real.get());
}

// How the descriptor file is opened in each mode: its open flags (a file is
// created where the mode makes one; never truncated here) and the file
// device's mode over it. Every writable mode saves by writing the whole
// text at the file's start, so none appends.
struct FileOpening
{
    int flags;
    IoDevice::OpenMode device;
    bool truncate;
};

std::optional<FileOpening> fileOpening(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::ReadOnly: return FileOpening{O_RDONLY, IoDevice::ReadOnly, false};
    case IoDevice::WriteOnly: return FileOpening{O_WRONLY | O_CREAT, IoDevice::WriteOnly, true};
    case IoDevice::Update: return FileOpening{O_RDWR | O_CREAT, IoDevice::ReadWrite, false};
    case IoDevice::ReadWrite: return FileOpening{O_RDWR, IoDevice::ReadWrite, false};
    case IoDevice::ReadWriteTruncate: return FileOpening{O_RDWR | O_CREAT, IoDevice::ReadWrite, true};
    default: return std::nullopt;
    }
}

// The whole text of an open file. std::system_error when a read fails.
std::string readAll(int fd)
{
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const unsigned long n = IoFileDevice::readAt(fd, static_cast<long long>(text.size()), buffer, sizeof buffer);
        if (n == 0)
            return text;
        text.append(buffer, n);
    }
}

// Every file name of every frame entry of a descriptor document, as written.
std::vector<std::string> frameFilenamesIn(const json& doc)
{
    std::vector<std::string> names;
    const auto frames = doc.find("frames");
    if (frames == doc.end() || !frames->is_array())
        return names;
    for (const json& entry : *frames) {
        if (!entry.is_object())
            continue;
        const auto files = entry.find("files");
        if (files == entry.end() || !files->is_array())
            continue;
        for (const json& name : *files)
            names.push_back(JsonFields::as<std::string>(name));
    }
    return names;
}

// A descriptor as a whole-file operation acts on it: the open file and its
// status, and the frame names it lists.
struct Image
{
    FileHandle file;
    struct stat st {};
    std::vector<std::string> frames;
};

// The descriptor in `file` (open, or empty with errno set) read whole:
// nothing when it cannot be opened or read; the JSON library's parse error
// when it is no descriptor.
std::optional<Image> readImage(FileHandle file, const struct stat& st)
{
    if (!file)
        return std::nullopt;
    Image image;
    try {
        image.frames = frameFilenamesIn(parseDescriptor(readAll(file.get())));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    image.file = std::move(file);
    image.st = st;
    return image;
}

// The descriptor at a place of a folder, never through a link there.
std::optional<Image> readImageAt(const std::optional<Folder::Place>& at)
{
    struct stat st {};
    return readImage(at ? Folder::openRegular(*at, O_RDONLY, st) : FileHandle(), st);
}

// The frame names of whatever lies at a place, read as a descriptor: none
// when it is missing or is no descriptor.
std::vector<std::string> listedFramesAt(const std::optional<Folder::Place>& at)
{
    try {
        auto image = readImageAt(at);
        return image ? image->frames : std::vector<std::string>{};
    } catch (const std::exception&) {
        return {};
    }
}

// The frame names a whole-file operation may act on: those inside the
// descriptor's folder, each file once. allConfined tells whether every name
// stayed inside.
std::vector<std::string> confinedNames(const std::vector<std::string>& names, bool& allConfined)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    allConfined = true;
    for (const std::string& name : names) {
        if (!JsonFramePaths::isConfined(name))
            allConfined = false;
        else if (seen.insert(fs::path(name).lexically_normal().string()).second)
            out.push_back(name);
    }
    return out;
}

// The folder a descriptor's frame names are relative to, and the
// descriptor's own name in it.
std::string folderOf(const std::string& descriptor)
{
    return fs::path(descriptor).parent_path().string();
}

std::string leafOf(const std::string& descriptor)
{
    return fs::path(descriptor).filename().string();
}

// What stands at a place, taken as it is: its status, or nothing with errno
// set (ENOENT when nothing does).
std::optional<struct stat> statusAt(const Folder::Place& at)
{
    struct stat st;
    if (::fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

bool isFreeAt(const Folder::Place& at)
{
    return !statusAt(at) && errno == ENOENT;
}

// Errors of a folder lookup that mean the file is not one the image owns
// there: nothing at the name, or a way that leaves the folder.
bool isAbsentOrOutside(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP;
}

} // namespace

class JsonFileDevice::Impl
{
public:
    Impl() = default;
    explicit Impl(const std::wstring& name) : fileName(name), fileNameUtf8(StringConversions::wstring_to_utf8(name)) {}

    bool open(IoDevice::OpenMode requested)
    {
        if (mode != IoDevice::NotOpen)
            throw std::logic_error("already open");
        const auto how = fileOpening(requested);
        if (!how)
            throw std::logic_error("JsonFileDevice: Unrecognized open mode");
        if (fileName.empty()) {
            // Only a new document can live without a file; its frame names
            // are relative to the working directory.
            if (requested != IoDevice::WriteOnly)
                return false;
            frameFolder = Folder("");
        } else if (!openFile(*how)) {
            return false;
        }
        modified = false;
        mode = requested;
        // The document now starts empty: nothing derived from the old one holds.
        if (requested & IoDevice::WriteOnly)
            dropCaches();
        return true;
    }

    // Looks the descriptor's name up, once: its folder, where frame names
    // lead, and the file itself, where the document is read and saved (a
    // link at the name is followed, and the file it leads to is the one
    // saved). Both are held until close: renaming the folder, or putting a
    // link or another file at the name, changes nothing for this device.
    bool openFile(const FileOpening& how)
    {
        const fs::path given(fileNameUtf8);
        Folder frames(given.parent_path().string());
        if (!frames)
            return false;
        // The file the name leads to, or for a new file the name in the
        // folder it leads to, with every link followed now; its folder is
        // then opened along that path refusing any link, so a folder swapped
        // for a link since is refused rather than followed.
        fs::path resolved;
        if (auto real = realPath(given))
            resolved = *real;
        else if (auto folder = realPath(given.parent_path().empty() ? "." : given.parent_path()))
            resolved = *folder / given.filename();
        else
            return false;
        Folder home = Folder::resolved(resolved.parent_path().string());
        const auto at = home.place(resolved.filename().string());
        if (!at)
            return false;
        // Not through a link: a name that is still one now (a dangling one,
        // or one put there since it was resolved) is refused. Only a regular
        // file, and without blocking on a FIFO.
        struct stat st;
        FileHandle file = Folder::openRegular(*at, how.flags, st);
        if (!file || (how.truncate && st.st_size != 0 && ::ftruncate(file.get(), 0) != 0))
            return false;
        auto device = std::make_unique<IoFileDevice>(fileName);
        if (!device->adopt(file.release(), how.device))
            return false;
        stream = std::move(device);
        frameFolder = std::move(frames);
        descriptorFolder = std::move(home);
        descriptorPlace = *at;
        // Frame paths in errors, and frame names, are built from the name
        // made absolute once.
        std::error_code ec;
        const fs::path absolute = fs::absolute(given, ec);
        absoluteNameUtf8 = ec ? fileNameUtf8 : absolute.string();
        return true;
    }

    void close()
    {
        flush();
        mode = IoDevice::NotOpen;
        if (stream) {
            stream->close();
            stream.reset();
        }
        frameFolder = Folder();
        descriptorFolder = Folder();
        descriptorPlace.reset();
    }

    void flush()
    {
        if (modified && documentCache && !fileName.empty() && stream && canWrite()) {
            // Serialising first: a text that is not valid UTF-8 throws here,
            // before any file is touched.
            const std::string text = documentCache->dump(2, ' ');
            JsonDescriptorSave::replaceText(stream, *descriptorPlace, absoluteNameUtf8, text);
        }
        modified = false;
    }

    void dropCaches()
    {
        documentCache.reset();
        attributesCache.reset();
        globalMetadataCache.reset();
        experimentCache.reset();
        textInfoCache.reset();
        loopCountsCache.reset();
        listedNames.reset();
        dropFileCaches();
    }

    void dropFileCaches()
    {
        fileAttributesCache = {};
        fileMetadataCache = {};
    }

    bool canWrite() const { return (mode & (IoDevice::WriteOnly | IoDevice::Append | IoDevice::Update)) != 0; }

    void checkOpen() const
    {
        if (mode == IoDevice::NotOpen)
            throw std::logic_error("JsonFileDevice: not open");
    }

    void checkReadAccess() const
    {
        if ((mode & (IoDevice::ReadOnly | IoDevice::Update)) == 0)
            throw std::logic_error("JsonFileDevice: not open for reading");
    }

    void checkWriteAccess() const
    {
        if (!canWrite())
            throw std::logic_error("JsonFileDevice: not open for writing");
    }

    json& cachedJson()
    {
        if (!documentCache) {
            if (!stream || (mode & IoDevice::WriteOnly)) {
                documentCache = json::object();
            } else {
                // Read at the device's own position: a descriptor opened
                // before a fork reads alike in every process.
                stream->seek(0, IoDevice::Begin);
                documentCache =
                    parseDescriptor(stream->readSome<std::string>(std::numeric_limits<unsigned long>::max()));
            }
        }
        return *documentCache;
    }

    const json& cachedAttributes()
    {
        if (!attributesCache) {
            const json& doc = cachedJson();
            const auto it = doc.find("attributes");
            if (it == doc.end() || !it->is_object())
                throw std::runtime_error("JsonFileDevice: object attributes missing");
            json a = *it;
            fixMissingAttributes(a);
            attributesCache = std::move(a);
        }
        return *attributesCache;
    }

    ImageFileModel::Attributes typedAttributes() { return cachedAttributes().get<ImageFileModel::Attributes>(); }

    const json& cachedExperiment()
    {
        if (!experimentCache) {
            const json& doc = cachedJson();
            const auto it = doc.find("experiment");
            if (it != doc.end() && it->is_array() && !it->empty()) {
                json e = *it;
                const auto frames = doc.find("frames");
                fixMissingExperiment(e, frames != doc.end() && frames->is_array() ? frames->size() : 0);
                experimentCache = std::move(e);
            } else {
                experimentCache = defaultExperiment(cachedAttributes());
            }
        }
        return *experimentCache;
    }

    const json& cachedGlobalMetadata()
    {
        if (!globalMetadataCache) {
            const json& doc = cachedJson();
            const auto it = doc.find("metadata");
            if (it != doc.end() && it->is_object()) {
                globalMetadataCache = *it;
            } else {
                const json& attributes = cachedAttributes();
                globalMetadataCache = defaultGlobalMetadata(attributes, cachedExperiment());
            }
        }
        return *globalMetadataCache;
    }

    const json& cachedTextInfo()
    {
        if (!textInfoCache) {
            const json& doc = cachedJson();
            const auto it = doc.find("textInfo");
            textInfoCache = (it != doc.end() && it->is_object()) ? *it : json();
        }
        return *textInfoCache;
    }

    // The loops' counts, once checked against the sequence count. Frames are
    // addressed from them arithmetically; only allLoopIndexes lists them.
    const std::vector<unsigned int>& cachedLoopCounts()
    {
        if (!loopCountsCache) {
            const std::uint32_t frames = checkedSequenceCount(typedAttributes());
            auto counts = loopCountsFor(cachedExperiment(), frames);
            if (!counts)
                throw std::runtime_error("JsonFileDevice: LoopIndex count differs from SequenceCount");
            loopCountsCache = std::move(*counts);
        }
        return *loopCountsCache;
    }

    std::uint32_t sequenceCount() { return JsonMetadata::frameCount(cachedLoopCounts()); }

    std::vector<unsigned int> loopIndexes(unsigned int index)
    {
        const auto& counts = cachedLoopCounts();
        if (JsonMetadata::frameCount(counts) == 0)
            return {0};
        std::vector<unsigned int> out;
        if (!JsonMetadata::loopIndexesOf(counts, index, out))
            throw std::out_of_range("JsonFileDevice: seqIndex out of range");
        return out;
    }

    // Entry `index` of "frames", itself, so that setters change the document.
    // A device that may write creates missing entries, but only for frames
    // that exist: below the attributes' sequence count.
    json& cachedFrame(unsigned int index)
    {
        json& doc = cachedJson();
        const auto it = doc.find("frames");
        if (it != doc.end() && it->is_array() && it->size() > index)
            return (*it)[index];
        if (!canWrite() || index >= checkedSequenceCount(typedAttributes()))
            throw std::runtime_error("JsonFileDevice: seqIndex out of range");
        json& frames = doc["frames"];
        if (!frames.is_array())
            frames = json::array();
        while (frames.size() <= index)
            frames.push_back(json::object());
        modified = true;
        return frames[index];
    }

    json frameMetadata(unsigned int index)
    {
        // The entry stays in the cached document: nothing below changes it.
        const json& entry = cachedFrame(index);
        json result = cachedGlobalMetadata();
        const json* own = nullptr;
        if (entry.is_object()) {
            const auto it = entry.find("metadata");
            if (it != entry.end() && it->is_object())
                own = &*it;
        }
        const auto channels = result.is_object() ? result.find("channels") : result.end();
        const bool hasChannels = result.is_object() && channels != result.end() && channels->is_array();
        if (own) {
            const auto ownChannels = own->find("channels");
            if (!hasChannels || ownChannels == own->end() || !ownChannels->is_array() ||
                ownChannels->size() != channels->size())
                return result;
            for (std::size_t i = 0; i < ownChannels->size(); ++i) {
                const json& from = (*ownChannels)[i];
                json& to = (*channels)[i];
                if (!from.is_object() || !to.is_object())
                    continue;
                for (const char* key : {"time", "position"}) {
                    const auto v = from.find(key);
                    if (v != from.end())
                        to[key] = *v;
                }
            }
            return result;
        }
        // Without a record of its own the frame gets the default record,
        // the same for every channel.
        const json record = defaultFrameMetadata(loopIndexes(index), cachedExperiment());
        if (hasChannels)
            for (json& channel : *channels)
                if (channel.is_object()) {
                    channel["time"] = record.at("time");
                    channel["position"] = record.at("position");
                }
        return result;
    }

    void setDocumentMember(const char* key, const json& value, std::optional<json>& cache)
    {
        checkWriteAccess();
        cachedJson()[key] = value;
        cache.reset();
        dropFileCaches();
        modified = true;
    }

    void setFrameMember(unsigned int index, const char* key, const json& value)
    {
        checkWriteAccess();
        cachedFrame(index)[key] = value;
        listedNames.reset();
        modified = true;
    }

    std::vector<std::string> allFrameFilenames() { return frameFilenamesIn(cachedJson()); }

    std::unique_ptr<IoImageDataDevice> imageData(unsigned int index)
    {
        checkOpen();
        json& entry = cachedFrame(index);
        const auto attributes = typedAttributes();

        const bool hasFiles = entry.is_object() && entry.contains("files") && entry.at("files").is_array();
        if (!hasFiles) {
            if ((mode & (IoDevice::WriteOnly | IoDevice::Append)) == 0)
                throw std::runtime_error("JsonFileDevice: files missing for frame #" + std::to_string(index));
            entry["files"] = inventNames(index, attributes);
            modified = true;
        }

        const json& files = entry.at("files");
        std::vector<std::string> names;
        std::vector<std::string> paths;
        // Names the descriptor gives are followed for reading; a frame file
        // is written only when it lies in the descriptor's folder.
        std::string writeRefusal = canWrite() ? "" : "JsonFileDevice: not open for writing";
        for (const json& file : files) {
            const std::string name = JsonFields::as<std::string>(file);
            if (!JsonFramePaths::isConfined(name))
                writeRefusal = "JsonFileDevice: not open for writing";
            paths.push_back(JsonFramePaths::resolve(absoluteNameUtf8, name));
            names.push_back(name);
        }
        if (writeRefusal.empty())
            writeRefusal = frameFileClash(names, paths);

        if (paths.size() != 1 && static_cast<std::int64_t>(paths.size()) != attributes.componentCount)
            throw std::runtime_error("JsonFileDevice: unexpected number of files for frame #" + std::to_string(index));
        // The frame's files are read and written relative to the folder this
        // device holds, on a descriptor of the frame's own; names invented
        // just now must still be free when they are written.
        const auto folder = std::make_shared<Folder>(frameFolder.duplicate());
        std::vector<ImageData::Target> targets;
        for (const std::string& name : names)
            targets.push_back({folder, name, !hasFiles});
        // Only a frame that may be written needs the global metadata its
        // files are written with: a frame read costs its pixels, whatever
        // the descriptor claims.
        const bool perComponent = paths.size() != 1;
        static const json noMetadata;
        const json& metadata = writeRefusal.empty() ? cachedFileMetadata(perComponent) : noMetadata;
        if (!perComponent)
            return std::make_unique<ImageData>(paths[0], targets[0], cachedFileAttributes(false), metadata,
                                               writeRefusal);
        return std::make_unique<ImageDataN>(paths, targets, cachedFileAttributes(true), metadata, writeRefusal);
    }

    // What a frame's TIFF files are written with: the attributes of one
    // frame (of one component, for a frame in one file per component) and
    // the global metadata of one frame (with at most one channel, likewise).
    // Each frame written needs the same, so it is derived once from the
    // attributes and the global metadata, and dropped when a document
    // member is set.
    const json& cachedFileAttributes(bool perComponent)
    {
        std::optional<json>& cache = fileAttributesCache[perComponent];
        if (!cache) {
            auto a = typedAttributes();
            a.sequenceCount = 1;
            a.widthBytes = 0;
            if (perComponent)
                a.componentCount = 1;
            cache = json(a);
        }
        return *cache;
    }

    const json& cachedFileMetadata(bool perComponent)
    {
        std::optional<json>& cache = fileMetadataCache[perComponent];
        if (!cache) {
            auto m = cachedGlobalMetadata().get<ImageFileModel::Metadata>();
            m.frameCount = 1;
            if (perComponent && m.channels.size() > 1)
                m.channels.resize(1);
            cache = json(m);
        }
        return *cache;
    }

    // The names of a new frame's component files. Every new descriptor
    // invents the same names, so a second image written into the folder
    // would take over the first one's files: a name that a file in the
    // folder already has (a link included), or that this descriptor lists
    // for another frame, gives way to one derived from it with the
    // descriptor's own name as a prefix, then a number.
    json inventNames(unsigned int index, const ImageFileModel::Attributes& attributes)
    {
        const std::uint32_t frames = checkedSequenceCount(attributes);
        const std::uint32_t components = checkedComponentCount(attributes);
        if (!listedNames) {
            listedNames.emplace();
            for (const std::string& name : allFrameFilenames())
                listedNames->insert(fs::path(name).lexically_normal().string());
        }
        const std::string prefix = fs::path(absoluteNameUtf8).stem().string();
        json names = json::array();
        for (std::uint32_t c = 0; c < components; ++c) {
            const std::string invented = JsonFramePaths::inventedName(index, frames, c, components);
            std::string name = invented;
            for (unsigned attempt = 1; isTaken(name); ++attempt) {
                if (attempt > maxNameAttempts)
                    throw std::runtime_error("JsonFileDevice: no free file name for frame #" + std::to_string(index));
                name = JsonFramePaths::derivedName(prefix, invented, attempt);
            }
            listedNames->insert(name);
            names.push_back(std::move(name));
        }
        return names;
    }

    bool isTaken(const std::string& name)
    {
        if (listedNames->count(name) != 0)
            return true;
        const auto at = frameFolder.place(name);
        return !at || !isFreeAt(*at);
    }

    // Why the frame files `names` (at `paths`) may not be written, or
    // nothing: writing a frame truncates each of its files in turn, so a
    // file that is the descriptor would lose the descriptor, and a file
    // named for two components would keep only the last. Names are compared
    // by the file they name in the folder, however they are spelled; a
    // frame file is never written through a link, so a link is a file of
    // its own here (and refused when the frame is written).
    std::string frameFileClash(const std::vector<std::string>& names, const std::vector<std::string>& paths)
    {
        struct stat descriptor {};
        const bool hasDescriptor = stream && ::fstat(stream->handle(), &descriptor) == 0;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto at = frameFolder.place(names[i]);
            if (!at)
                continue; // nowhere to write: the frame's open fails
            std::string identity;
            if (const auto st = statusAt(*at)) {
                if (hasDescriptor && st->st_dev == descriptor.st_dev && st->st_ino == descriptor.st_ino)
                    return "JsonFileDevice: frame file " + paths[i] + " is the descriptor itself";
                identity = std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino);
            } else {
                identity = "new " + fs::path(names[i]).lexically_normal().string();
            }
            if (!seen.insert(identity).second)
                return "JsonFileDevice: frame file " + paths[i] + " is named for more than one component";
        }
        return "";
    }

    bool modified = false;
    IoDevice::OpenMode mode = IoDevice::NotOpen;
    std::wstring fileName;
    std::string fileNameUtf8; // converted once
    std::string absoluteNameUtf8; // made absolute at open: frame paths in errors are built from it
    std::unique_ptr<IoFileDevice> stream;
    // Held from open to close: the folder frame names are relative to, and
    // the descriptor file's folder and its place there.
    Folder frameFolder;
    Folder descriptorFolder;
    std::optional<Folder::Place> descriptorPlace;
    std::optional<json> documentCache;
    std::optional<json> attributesCache;
    std::optional<json> globalMetadataCache;
    std::optional<json> experimentCache;
    std::optional<json> textInfoCache;
    std::optional<std::vector<unsigned int>> loopCountsCache;
    // By whether the frame has a file per component: see cachedFileAttributes.
    std::array<std::optional<json>, 2> fileAttributesCache;
    std::array<std::optional<json>, 2> fileMetadataCache;
    // Every frame file name the document lists, spelled alike, while names
    // are invented; dropped when a frame's names are set.
    std::optional<std::set<std::string>> listedNames;
};

bool JsonFileDevice::isAcceptableFilename(const std::wstring& name)
{
    return hasJsonExtension(name);
}

bool JsonFileDevice::isAcceptableFilename(const std::string& name)
{
    return hasJsonExtension(name);
}

JsonFileDevice::JsonFileDevice() : d(std::make_unique<Impl>()) {}

JsonFileDevice::JsonFileDevice(const std::wstring& name) : d(std::make_unique<Impl>(name)) {}

JsonFileDevice::JsonFileDevice(const std::string& nameUtf8)
    : d(std::make_unique<Impl>(StringConversions::utf8_to_wstring(nameUtf8)))
{
}

JsonFileDevice::JsonFileDevice(std::size_t, const void*)
{
    throw std::logic_error("JsonFileDevice::Impl::Impl construction from memory not supported");
}

JsonFileDevice::JsonFileDevice(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

JsonFileDevice::~JsonFileDevice()
{
    if (!d)
        return;
    try {
        d->close();
    } catch (...) {
        // A destructor cannot report that the pending document was not
        // written; the old file stays as it was.
    }
}

bool JsonFileDevice::open(IoDevice::OpenMode mode, OpenOptions, int*)
{
    return d->open(mode);
}

void JsonFileDevice::close()
{
    d->close();
}

IoDevice::OpenMode JsonFileDevice::openMode() const
{
    return d->mode;
}

std::string JsonFileDevice::filename() const
{
    return d->fileNameUtf8;
}

std::uint32_t JsonFileDevice::sequenceCount()
{
    d->checkReadAccess();
    return d->sequenceCount();
}

bool JsonFileDevice::sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index)
{
    d->checkReadAccess();
    std::uint32_t found = 0;
    if (!JsonMetadata::sequenceIndexOf(d->cachedLoopCounts(), loopIndexes, found))
        return false;
    if (index)
        *index = found;
    return true;
}

std::vector<unsigned int> JsonFileDevice::loopIndexes(unsigned int index)
{
    d->checkReadAccess();
    return d->loopIndexes(index);
}

std::vector<std::vector<unsigned int>> JsonFileDevice::allLoopIndexes()
{
    d->checkReadAccess();
    return JsonMetadata::allLoopIndexes(d->cachedLoopCounts());
}

nlohmann::json JsonFileDevice::rawMetadata()
{
    d->checkReadAccess();
    const json& doc = d->cachedJson();
    const auto it = doc.find("rawMetadata");
    return it == doc.end() ? json() : *it;
}

nlohmann::json JsonFileDevice::attributes()
{
    d->checkReadAccess();
    return d->cachedAttributes();
}

void JsonFileDevice::setAttributes(const nlohmann::json& attributes)
{
    d->setDocumentMember("attributes", attributes, d->attributesCache);
}

nlohmann::json JsonFileDevice::metadata()
{
    d->checkReadAccess();
    return d->cachedGlobalMetadata();
}

void JsonFileDevice::setMetadata(const nlohmann::json& metadata)
{
    d->setDocumentMember("metadata", metadata, d->globalMetadataCache);
}

nlohmann::json JsonFileDevice::frameMetadata(unsigned int index, const std::string& pointer)
{
    d->checkReadAccess();
    json composed = d->frameMetadata(index);
    if (pointer.empty())
        return composed;
    const json::json_pointer at(pointer);
    return composed.contains(at) ? composed.at(at) : json();
}

void JsonFileDevice::setFrameMetadata(unsigned int index, const nlohmann::json& frameMetadata)
{
    d->setFrameMember(index, "metadata", frameMetadata);
}

nlohmann::json JsonFileDevice::experiment()
{
    return experimentRef();
}

const nlohmann::json& JsonFileDevice::experimentRef()
{
    d->checkReadAccess();
    return d->cachedExperiment();
}

void JsonFileDevice::setExperiment(const nlohmann::json& experiment)
{
    d->setDocumentMember("experiment", experiment, d->experimentCache);
}

nlohmann::json JsonFileDevice::textInfo()
{
    d->checkReadAccess();
    return d->cachedTextInfo();
}

void JsonFileDevice::setTextInfo(const nlohmann::json& textInfo)
{
    d->setDocumentMember("textInfo", textInfo, d->textInfoCache);
}

std::unique_ptr<IoImageDataDevice> JsonFileDevice::imageData(unsigned int index)
{
    return d->imageData(index);
}

nlohmann::json JsonFileDevice::customMetadata(const std::string&)
{
    d->checkReadAccess();
    return json();
}

nlohmann::json JsonFileDevice::customMetadata(const std::string&, unsigned int)
{
    d->checkReadAccess();
    return json();
}

// The whole-file operations look each folder up once and act inside it
// from then on. They act on a frame file only where it lies inside the
// descriptor's folder, and never on a link at a frame's or a descriptor's
// own name: in a folder others may write, a link could otherwise lead a
// copy, move or delete to any file of the caller's. Every file they open
// because a descriptor names it is opened only when regular, without
// blocking. Everything is examined before the first change, so a descriptor
// or a frame that cannot be read or examined fails the operation with
// nothing changed.

bool JsonFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const
{
    Folder sourceFolder(folderOf(from));
    Folder targetFolder(folderOf(to));
    // The descriptor read and copied may be reached through a link, as any
    // reader reaches it; its frames may not.
    struct stat st {};
    const auto source = readImage(sourceFolder.openToRead(leafOf(from), st), st);
    if (!source)
        return false;
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined)
        return false;
    const auto targetPlace = targetFolder.place(leafOf(to));

    // Overwriting replaces the image at the target: its descriptor, and of
    // the files already at the frames' names only those it lists. Any other
    // file there belongs to another image of the folder and is never
    // replaced.
    std::set<std::string> replaceable;
    if (overwrite)
        for (const std::string& name : listedFramesAt(targetPlace))
            replaceable.insert(fs::path(name).lexically_normal().string());

    // Every file is staged beside its target first; only when all are
    // staged do they go into place, frames before the descriptor, so a copy
    // that fails leaves no file of its own and every old target whole.
    std::vector<StagedCopy> copies;
    copies.reserve(names.size() + 1);
    const auto stage = [&](int file, const std::optional<Folder::Place>& target, bool replace) {
        if (!target)
            return false;
        copies.emplace_back(*target);
        return copies.back().stage(file, replace);
    };
    for (const std::string& name : names) {
        const auto at = sourceFolder.place(name);
        const FileHandle frame = at ? Folder::openRegular(*at, O_RDONLY, st) : FileHandle();
        if (!frame || !stage(frame.get(), targetFolder.place(name),
                             replaceable.count(fs::path(name).lexically_normal().string()) != 0))
            return false;
    }
    if (!stage(source->file.get(), targetPlace, overwrite))
        return false;
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!copies[i].commit()) {
            while (i-- > 0)
                copies[i].rollback();
            return false;
        }
    return true;
}

bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const
{
    Folder sourceFolder(folderOf(from));
    Folder targetFolder(folderOf(to));
    const auto descriptor = sourceFolder.place(leafOf(from));
    const auto source = readImageAt(descriptor);
    if (!source)
        return false;
    bool allConfined = false;
    const std::vector<std::string> names = confinedNames(source->frames, allConfined);
    if (!allConfined)
        return false;
    std::vector<std::pair<Folder::Place, Folder::Place>> moves;
    moves.reserve(names.size() + 1);
    // Everything is checked before the first rename: each source a regular
    // file, no target there yet.
    const auto plan = [&](const std::optional<Folder::Place>& source, const std::optional<Folder::Place>& target) {
        if (!source || !target || !isFreeAt(*target))
            return false;
        const auto st = statusAt(*source);
        if (!st || !S_ISREG(st->st_mode))
            return false;
        moves.emplace_back(*source, *target);
        return true;
    };
    for (const std::string& name : names)
        if (!plan(sourceFolder.place(name), targetFolder.place(name)))
            return false;
    // The descriptor moved is the one whose frames were read.
    if (!Folder::isSame(*descriptor, source->st) || !plan(descriptor, targetFolder.place(leafOf(to))))
        return false;
    for (std::size_t i = 0; i < moves.size(); ++i)
        if (!Folder::renameNoReplace(moves[i].first, moves[i].second)) {
            // Put back what was moved, so the image stays whole in one place.
            while (i-- > 0)
                Folder::renameNoReplace(moves[i].second, moves[i].first);
            return false;
        }
    return true;
}

bool JsonFileDevice::deleteFile(const std::string& name) const
{
    Folder folder(folderOf(name));
    if (!folder)
        return folder.error() == ENOENT || folder.error() == ENOTDIR;
    const auto descriptor = folder.place(leafOf(name));
    if (!descriptor)
        return false;
    // Nothing at the name: nothing to delete. A link there is not the
    // image's descriptor, and is left alone.
    const auto st = statusAt(*descriptor);
    if (!st)
        return errno == ENOENT;
    if (!S_ISREG(st->st_mode))
        return false;
    const auto image = readImageAt(descriptor);
    if (!image)
        return false;

    // Names reaching outside the descriptor's folder are not deleted, and
    // neither is what at a frame's name is missing, a link or no regular
    // file: it is not a file this image owns.
    bool allConfined = false;
    std::vector<Folder::Place> doomed;
    for (const std::string& frame : confinedNames(image->frames, allConfined)) {
        const auto at = folder.place(frame);
        if (!at) {
            if (isAbsentOrOutside(errno))
                continue;
            return false;
        }
        const auto frameStatus = statusAt(*at);
        if (!frameStatus && errno != ENOENT)
            return false;
        if (frameStatus && S_ISREG(frameStatus->st_mode))
            doomed.push_back(*at);
    }
    for (const Folder::Place& at : doomed)
        if (::unlinkat(at.dir, at.leaf.c_str(), 0) != 0 && errno != ENOENT)
            return false;
    return Folder::isSame(*descriptor, image->st) && ::unlinkat(descriptor->dir, descriptor->leaf.c_str(), 0) == 0;
}

nlohmann::json JsonFileDevice::contents()
{
    d->checkReadAccess();
    return d->cachedJson();
}

void JsonFileDevice::flush()
{
    d->flush();
}

nlohmann::json JsonFileDevice::frameRef(unsigned int index)
{
    d->checkReadAccess();
    const json& entry = d->cachedFrame(index);
    if (!entry.is_object())
        return json();
    const auto it = entry.find("files");
    return it == entry.end() ? json() : *it;
}

void JsonFileDevice::setFrameRef(unsigned int index, const nlohmann::json& files)
{
    d->setFrameMember(index, "files", files);
}

std::vector<std::string> JsonFileDevice::allFrameFilenames()
{
    return d->allFrameFilenames();
}

} // namespace Kiv
