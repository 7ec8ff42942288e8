#include "json/JsonDescriptorDocument.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "io/Checked.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/JsonFields.h"

using nlohmann::json;

namespace Kiv {
namespace JsonDescriptorDocument {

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

// A member read as a number; a missing member reads as null and, like any
// other non-number, raises the JSON library's type error.
std::int64_t requiredInt(const json& object, const char* key)
{
    JsonFields::requireObject(object);
    const auto it = object.find(key);
    return JsonFields::as<std::int64_t>(it == object.end() ? json() : *it);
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

// Colours of the channels of a multi-channel default, red in the low byte.
constexpr std::uint32_t channelColours[6] = {
    0xFF0000, // blue
    0x00FF00, // green
    0x0000FF, // red
    0x00FFFF, // yellow
    0xFF00FF, // magenta
    0xFFFF00, // cyan
};

} // namespace

json parse(const std::string& text)
{
    checkNesting(text);
    json doc = json::parse(text);
    if (!doc.is_object())
        throw std::runtime_error("JsonFileDevice: descriptor is not an object");
    return doc;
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

namespace {

// Calls f on every file name of every frame entry of doc (a json, const or
// not), as written.
template <typename Doc, typename F>
void forEachFrameFile(Doc& doc, F f)
{
    const auto frames = doc.find("frames");
    if (frames == doc.end() || !frames->is_array())
        return;
    for (auto& entry : *frames) {
        if (!entry.is_object())
            continue;
        const auto files = entry.find("files");
        if (files == entry.end() || !files->is_array())
            continue;
        for (auto& name : *files)
            f(name);
    }
}

} // namespace

std::vector<std::string> frameFilenames(const json& doc)
{
    std::vector<std::string> names;
    forEachFrameFile(doc, [&](const json& name) { names.push_back(JsonFields::as<std::string>(name)); });
    return names;
}

void renameFrameFilenames(json& doc, const std::map<std::string, std::string>& names)
{
    forEachFrameFile(doc, [&](json& name) {
        if (!name.is_string())
            return;
        const auto renamed = names.find(name.get<std::string>());
        if (renamed != names.end())
            name = renamed->second;
    });
}

} // namespace JsonDescriptorDocument
} // namespace Kiv
