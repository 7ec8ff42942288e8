#include "json/JsonFileDevice.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/FileHandle.h"
#include "files/FileId.h"
#include "files/Folder.h"
#include "files/Journal.h"
#include "files/JournalRecord.h"
#include "io/ImageFileAttributes.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/IoFileDevice.h"
#include "io/JsonFields.h"
#include "io/StringConversions.h"
#include "json/JsonDescriptorDocument.h"
#include "json/JsonDescriptorSave.h"
#include "json/JsonFramePaths.h"
#include "json/JsonImageData.h"
#include "json/JsonImageDataN.h"
#include "metadata/JsonMetadata.h"

namespace fs = std::filesystem;

using nlohmann::json;

namespace Kiv {

namespace {

// Names tried for a new frame file whose invented name is taken: enough for
// any folder in use, and a bound on the look-ups a folder full of planted
// names can cost.
constexpr unsigned maxNameAttempts = 1000;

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

// How the descriptor file is opened in each mode: its open flags (a file is
// created where the mode makes one) and the file device's mode over it.
// Every writable mode saves by replacing the whole text, so none appends.
// Nothing is truncated at open, not even by the modes that start a new
// document: the old text stays whole until the save of the new one stands,
// so an open that fails later, or a close with nothing to save, leaves the
// descriptor as it was.
struct FileOpening
{
    int flags;
    IoDevice::OpenMode device;
};

std::optional<FileOpening> fileOpening(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::ReadOnly: return FileOpening{O_RDONLY, IoDevice::ReadOnly};
    case IoDevice::WriteOnly: return FileOpening{O_WRONLY | O_CREAT, IoDevice::WriteOnly};
    case IoDevice::Update: return FileOpening{O_RDWR | O_CREAT, IoDevice::ReadWrite};
    case IoDevice::ReadWrite: return FileOpening{O_RDWR, IoDevice::ReadWrite};
    case IoDevice::ReadWriteTruncate: return FileOpening{O_RDWR | O_CREAT, IoDevice::ReadWrite};
    default: return std::nullopt;
    }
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
            folder = std::make_shared<Folder>("");
        } else if (!openFile(*how)) {
            return false;
        }
        modified = false;
        closeFailed = false;
        mode = requested;
        // What the frames write is written down beside the descriptor, in
        // one record (see ImageData::Recording); a descriptor written anew
        // lists none of the files on disk yet.
        if (descriptorPlace && canWrite()) {
            recording = std::make_shared<ImageData::Recording>();
            recording->folder = fs::path(absoluteNameUtf8).parent_path().string();
            recording->descriptor = descriptorPlace->leaf;
            recording->anew = (requested & IoDevice::WriteOnly) != 0;
        }
        if ((requested & IoDevice::WriteOnly) && descriptorPlace)
            readReplacedNames();
        // The document now starts empty: nothing derived from the old one holds.
        if (requested & IoDevice::WriteOnly)
            dropCaches();
        return true;
    }

    // Looks the descriptor's name up, once, by the kernel: its folder, where
    // frame names lead and where the document is saved, and the file in it.
    // Both are held until close: renaming the folder, or putting a link or
    // another file at the name, changes nothing for this device. A name
    // that is a link is read through, as any reader reads it, but a mode
    // that may write refuses it: the device writes the file at its name in
    // its folder, never one a link leads to. Only a regular file is opened.
    bool openFile(const FileOpening& how)
    {
        const fs::path given(fileNameUtf8);
        auto held = std::make_shared<Folder>(given.parent_path().string());
        if (!*held) {
            errno = held->error();
            return false;
        }
        Folder::Place at{nullptr, held->fd(), given.filename().string()};
        // A change of the image that a recorded operation began and did not
        // finish is recovered before the image is written; a reader is
        // refused while one stands (EBUSY), since the image may be part old
        // and part new (see JournalRecord).
        if (how.device != IoDevice::ReadOnly && !JournalRecord::recover(*held, at.leaf))
            return false;
        struct stat st;
        bool created = false;
        FileHandle file =
            Folder::openRegularAt(at.dir, at.leaf, how.flags, how.device == IoDevice::ReadOnly, st, &created);
        if (!file)
            return false;
        if (how.device == IoDevice::ReadOnly && !JournalRecord::isClear(at.dir, at.leaf))
            return false;
        auto device = std::make_unique<IoFileDevice>(fileName);
        FileId made;
        if (created && !FileId::of(file.get(), made)) {
            const int error = errno;
            Folder::forgetMade(at.dir, at.leaf.c_str(), file.get());
            errno = error;
            return false;
        }
        if (!device->adopt(file.release(), how.device)) {
            // A failed open leaves no file of its own behind.
            const int error = errno;
            if (created)
                Journal::removeIfSame(at.dir, at.leaf.c_str(), made, false);
            errno = error;
            return false;
        }
        stream = std::move(device);
        folder = std::move(held);
        descriptorPlace = std::move(at);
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
        const int recordError = endRecording();
        if (stream) {
            // Every write into the descriptor was checked before its save
            // stood (see JsonDescriptorSave): what closing it answers now
            // tells of nothing this device wrote.
            try {
                stream->close();
            } catch (const std::system_error&) {
            }
            stream.reset();
        }
        folder.reset();
        descriptorPlace.reset();
        if (recordError != 0)
            throw std::system_error(recordError, std::generic_category(),
                                    "JsonFileDevice: could not remove the new frame files of " + fileNameUtf8);
    }

    // The frame file names the text on disk lists, frame by frame, for a
    // descriptor written anew: the files of the image it replaces, whose
    // names its new frames may take again (see inventNames). Read from the
    // file this device opened, within its size; a text that does not read
    // as a descriptor lists none.
    void readReplacedNames()
    {
        replacedFrames.clear();
        replacedNames.clear();
        struct stat st, opened;
        FileHandle old = Folder::openRegularAt(descriptorPlace->dir, descriptorPlace->leaf, O_RDONLY, false, st);
        if (!old || ::fstat(stream->handle(), &opened) != 0 || st.st_dev != opened.st_dev ||
            st.st_ino != opened.st_ino || st.st_size <= 0)
            return;
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(old.get(), &text[got], text.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        try {
            const json old = JsonDescriptorDocument::parse(text);
            const auto frames = old.is_object() ? old.find("frames") : old.end();
            if (frames == old.end() || !frames->is_array())
                return;
            for (const json& frame : *frames) {
                replacedFrames.emplace_back();
                const auto files = frame.is_object() ? frame.find("files") : frame.end();
                if (files == frame.end() || !files->is_array())
                    continue;
                for (const json& file : *files)
                    if (file.is_string() && JsonFramePaths::isConfined(file.get<std::string>())) {
                        replacedFrames.back().push_back(file.get<std::string>());
                        replacedNames.insert(fs::path(file.get<std::string>()).lexically_normal().string());
                    }
            }
        } catch (const std::exception&) {
            replacedFrames.clear();
            replacedNames.clear();
        }
    }

    // Ends the record of new frame files that no descriptor saved lists (a
    // close with nothing to save, or after a save that failed and was taken
    // back): they go again, each while its name holds it, since they were
    // never part of any image, and then the record. A record that a save
    // which stood ended already, left standing, is recovery's. One that
    // notes something left over stays. The error of what stays, or 0.
    int endRecording() noexcept
    {
        std::shared_ptr<ImageData::Recording> ending = std::move(recording);
        if (!ending || !ending->holdsNew || !ending->record.active())
            return 0;
        int error = 0;
        for (const ImageData::Recording::New& made : ending->news)
            if (!Journal::removeIfSame(made.at.dir, made.at.leaf.c_str(), made.file, false) && errno != ENOENT &&
                error == 0)
                error = errno;
        ending->leftOver = ending->leftOver || error != 0;
        if (!ending->record.end(!ending->leftOver) && error == 0)
            error = errno;
        return error;
    }

    void flush()
    {
        if (modified && documentCache && !fileName.empty() && stream && canWrite()) {
            // Serialising first: a text that is not valid UTF-8 throws here,
            // before any file is touched.
            forgetUnwrittenFrames();
            removeUnwrittenFiles();
            const std::string text = documentCache->dump(2, ' ');
            JournalRecord* const shared =
                recording && recording->holdsNew && recording->record.active() ? &recording->record : nullptr;
            JsonDescriptorSave::replaceText(stream, *descriptorPlace, absoluteNameUtf8, text, shared);
            // The descriptor saved lists the new files: they are the
            // image's now, and the record goes, unless a frame's rewrite
            // is still in it.
            if (shared) {
                recording->news.clear();
                if (recording->staged == 0) {
                    recording->holdsNew = false;
                    if (!recording->record.end(!recording->leftOver))
                        throw std::system_error(errno, std::generic_category(),
                                                "JsonFileDevice: could not remove the record beside " +
                                                    fileNameUtf8);
                }
            }
        }
        modified = false;
    }

    // A frame whose files were named here and whose write failed (its files
    // made, and removed again where they could be) is saved without them: a
    // descriptor never lists a file that its own writing gave up. Reading
    // the frame then says that its files are missing.
    void forgetUnwrittenFrames()
    {
        const auto found = documentCache->is_object() ? documentCache->find("frames") : documentCache->end();
        if (unwritten->empty() || found == documentCache->end() || !found->is_array())
            return;
        // A descriptor written anew lists only what this device wrote; one
        // updated keeps the names it had.
        const bool anew = (mode & IoDevice::WriteOnly) != 0;
        for (std::size_t index = 0; index < found->size(); ++index) {
            if ((!anew && inventedFrames.count(static_cast<unsigned>(index)) == 0) || !(*found)[index].is_object())
                continue;
            json& entry = (*found)[index];
            const auto files = entry.find("files");
            if (files == entry.end() || !files->is_array())
                continue;
            for (const json& name : *files)
                if (name.is_string() && unwritten->count(name.get<std::string>()) != 0) {
                    entry.erase("files");
                    listedNames.reset();
                    break;
                }
        }
    }

    // A new file whose frame's write failed, and which could not be removed
    // then, is tried once more before the save that leaves it unlisted.
    // One that stays is something left over: the record stays too.
    void removeUnwrittenFiles() noexcept
    {
        if (!recording || unwritten->empty())
            return;
        for (const ImageData::Recording::New& made : recording->news)
            if (unwritten->count(made.name) != 0 &&
                !Journal::removeIfSame(made.at.dir, made.at.leaf.c_str(), made.file, false) && errno != ENOENT)
                recording->leftOver = true;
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
                    JsonDescriptorDocument::parse(stream->readSome<std::string>(std::numeric_limits<unsigned long>::max()));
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
            JsonDescriptorDocument::fixMissingAttributes(a);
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
                JsonDescriptorDocument::fixMissingExperiment(e, frames != doc.end() && frames->is_array() ? frames->size() : 0);
                experimentCache = std::move(e);
            } else {
                experimentCache = JsonDescriptorDocument::defaultExperiment(cachedAttributes());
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
                globalMetadataCache = JsonDescriptorDocument::defaultGlobalMetadata(attributes, cachedExperiment());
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
            const std::uint32_t frames = JsonDescriptorDocument::checkedSequenceCount(typedAttributes());
            auto counts = JsonDescriptorDocument::loopCountsFor(cachedExperiment(), frames);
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
        if (!canWrite() || index >= JsonDescriptorDocument::checkedSequenceCount(typedAttributes()))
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
        const json record = JsonDescriptorDocument::defaultFrameMetadata(loopIndexes(index), cachedExperiment());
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

    std::vector<std::string> allFrameFilenames() { return JsonDescriptorDocument::frameFilenames(cachedJson()); }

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
            inventedFrames.insert(index);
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
        std::vector<ImageData::Target> targets;
        for (const std::string& name : names)
            targets.push_back({folder, name, !hasFiles && !replacedNames.count(fs::path(name).lexically_normal().string()),
                               unwritten, recording});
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
    // descriptor's own name as a prefix, then a number. A descriptor written
    // anew gives a frame the names the text it replaces lists for the same
    // frame, where there is one for each component, none is listed already,
    // and each is free or a regular file: writing the same image again
    // writes over its old frames rather than beside them.
    json inventNames(unsigned int index, const ImageFileModel::Attributes& attributes)
    {
        const std::uint32_t frames = JsonDescriptorDocument::checkedSequenceCount(attributes);
        const std::uint32_t components = JsonDescriptorDocument::checkedComponentCount(attributes);
        if (!listedNames) {
            listedNames.emplace();
            for (const std::string& name : allFrameFilenames())
                listedNames->insert(fs::path(name).lexically_normal().string());
        }
        if (index < replacedFrames.size() && replacedFrames[index].size() == components) {
            json names = json::array();
            for (const std::string& name : replacedFrames[index]) {
                const std::string normal = fs::path(name).lexically_normal().string();
                const auto at = folder->place(name);
                const auto there = at ? Folder::status(*at) : std::nullopt;
                if (listedNames->count(normal) != 0 || !at || (there ? !S_ISREG(there->st_mode) : errno != ENOENT))
                    break;
                names.push_back(name);
            }
            if (names.size() == components) {
                for (const json& name : names)
                    listedNames->insert(fs::path(name.get<std::string>()).lexically_normal().string());
                return names;
            }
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
        const auto at = folder->place(name);
        return !at || !Folder::isFree(*at);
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
            const auto at = folder->place(names[i]);
            if (!at)
                continue; // nowhere to write: the frame's open fails
            std::string identity;
            if (const auto st = Folder::status(*at)) {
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
    bool closeFailed = false; // the caller's last close failed
    IoDevice::OpenMode mode = IoDevice::NotOpen;
    std::wstring fileName;
    std::string fileNameUtf8; // converted once
    std::string absoluteNameUtf8; // made absolute at open: frame paths in errors are built from it
    std::unique_ptr<IoFileDevice> stream;
    // Held from open to close: the folder the descriptor's name led to,
    // where frame names lead (shared with the frames handed out, which may
    // outlive the device), and the descriptor's place in it.
    std::shared_ptr<const Folder> folder;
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
    // The frames whose file names were invented since the document was last
    // written.
    std::set<unsigned> inventedFrames;
    std::shared_ptr<std::set<std::string>> unwritten = std::make_shared<std::set<std::string>>();
    // The frame file names of the text a descriptor written anew replaces,
    // by frame, and all of them spelled alike.
    std::vector<std::vector<std::string>> replacedFrames;
    std::set<std::string> replacedNames;
    // The record of what the frames write while the device is open to write.
    std::shared_ptr<ImageData::Recording> recording;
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
        // A close that failed told its caller that the document was not
        // written: it is not written behind the caller's back now.
        if (d->closeFailed)
            d->modified = false;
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
    try {
        d->close();
    } catch (...) {
        d->closeFailed = true;
        throw;
    }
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
