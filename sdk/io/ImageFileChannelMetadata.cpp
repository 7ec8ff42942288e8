#include "io/ImageFileChannelMetadata.h"

#include <cstdio>
#include <stdexcept>

#include "io/JsonFields.h"

using namespace Kiv::JsonFields;
using namespace Kiv::ImageFileModel;

namespace {

const char* const axisTokens[3] = {"0", "1", "2"};

// "#rrggbb", lower-case; bits 24-31 are dropped.
std::string convertColorRGB(unsigned int rgb)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb & 0xFFu, (rgb >> 8) & 0xFFu, (rgb >> 16) & 0xFFu);
    return text;
}

// The digits start after "#" or "0x", or at the start. Three pieces of at most
// two characters are read as base-16 numbers (red, green, blue); a piece that
// is empty or has no digit makes the whole colour 0, text that follows the
// third piece is ignored.
std::uint32_t colorFromText(const std::string& s)
{
    std::size_t start = 0;
    if (s.compare(0, 1, "#") == 0)
        start = 1;
    else if (s.compare(0, 2, "0x") == 0)
        start = 2;
    unsigned long rgb = 0;
    try {
        for (int k = 0; k < 3; ++k) {
            const std::size_t at = start + 2 * k;
            const std::string piece = at < s.size() ? s.substr(at, 2) : std::string();
            rgb |= std::stoul(piece, nullptr, 16) << (8 * k);
        }
    } catch (const std::logic_error&) { // invalid_argument, out_of_range
        return 0;
    }
    return static_cast<std::uint32_t>(rgb);
}

// Reads the three elements "/key/0" to "/key/2", each defaulting to its
// current value, before storing any.
template <typename T>
void readTriple(const json& j, const char* key, std::array<T, 3>& field)
{
    std::array<T, 3> next;
    for (std::size_t i = 0; i < 3; ++i)
        next[i] = pointerOr(j, {key, axisTokens[i]}, field[i]);
    field = next;
}

// Only an array of exactly N elements is taken; each entry is stored as soon
// as it is read.
template <std::size_t N>
void readMatrix(const json& j, const char* key, std::array<double, N>& field)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != N)
        return;
    for (std::size_t i = 0; i < N; ++i)
        field[i] = as<double>((*it)[i]);
}

json loopsToJson(const std::map<std::string, int>& loops)
{
    json j = json::object();
    for (const auto& entry : loops)
        j[entry.first] = entry.second;
    return j;
}

// An object gives its members, an array its elements keyed "0", "1", ...,
// a scalar one entry with the empty key, null nothing.
void loopsFromJson(const json& j, std::map<std::string, int>& loops)
{
    for (const auto& item : j.items())
        loops[item.key()] = as<std::int32_t>(item.value());
}

} // namespace

namespace nlohmann {

void adl_serializer<ChannelInfo>::to_json(json& j, const ChannelInfo& c)
{
    j = json{
        {"name", c.name},
        {"index", c.index},
        {"colorRGB", convertColorRGB(c.colorRGB)},
        {"excitationLambdaNm", c.excitationLambdaNm},
        {"emissionLambdaNm", c.emissionLambdaNm},
    };
}

void adl_serializer<ChannelInfo>::from_json(const json& j, ChannelInfo& c)
{
    c.name = valueOr(j, "name", c.name);
    c.index = valueOr(j, "index", c.index);
    c.excitationLambdaNm = valueOr(j, "excitationLambdaNm", c.excitationLambdaNm);
    c.emissionLambdaNm = valueOr(j, "emissionLambdaNm", c.emissionLambdaNm);
    auto color = j.find("colorRGB");
    if (color == j.end())
        return;
    if (color->is_string())
        c.colorRGB = colorFromText(color->get_ref<const std::string&>());
    else if (color->is_number())
        c.colorRGB = as<std::uint32_t>(*color);
    // booleans, null, objects and arrays leave the colour as it was
}

void adl_serializer<MicroscopeInfo>::to_json(json& j, const MicroscopeInfo& m)
{
    j = json{
        {"objectiveName", m.objectiveName},
        {"objectiveMagnification", m.objectiveMagnification},
        {"objectiveNumericalAperture", m.objectiveNumericalAperture},
        {"projectiveMagnification", m.projectiveMagnification},
        {"zoomMagnification", m.zoomMagnification},
        {"immersionRefractiveIndex", m.immersionRefractiveIndex},
        {"pinholeDiameterUm", m.pinholeDiameterUm},
        {"modalityFlags", json(m.modalityFlags)},
    };
}

void adl_serializer<MicroscopeInfo>::from_json(const json& j, MicroscopeInfo& m)
{
    m.objectiveName = valueOr(j, "objectiveName", m.objectiveName);
    m.objectiveMagnification = valueOr(j, "objectiveMagnification", m.objectiveMagnification);
    m.objectiveNumericalAperture = valueOr(j, "objectiveNumericalAperture", m.objectiveNumericalAperture);
    m.projectiveMagnification = valueOr(j, "projectiveMagnification", m.projectiveMagnification);
    m.zoomMagnification = valueOr(j, "zoomMagnification", m.zoomMagnification);
    m.immersionRefractiveIndex = valueOr(j, "immersionRefractiveIndex", m.immersionRefractiveIndex);
    m.pinholeDiameterUm = valueOr(j, "pinholeDiameterUm", m.pinholeDiameterUm);
    auto flags = j.find("modalityFlags");
    if (flags == j.end())
        return;
    // Array elements, object member values, a scalar itself, nothing for null;
    // all must be texts before any is added.
    std::vector<std::string> added;
    for (const json& flag : *flags)
        added.push_back(as<std::string>(flag));
    m.modalityFlags.insert(added.begin(), added.end());
}

void adl_serializer<VolumeInfo>::to_json(json& j, const VolumeInfo& v)
{
    json interpretation = json::array();
    for (std::int32_t code : v.axesInterpretation)
        interpretation.push_back(convertAxisInterpretation(code));
    j = json{
        {"axesCalibrated", v.axesCalibrated},
        {"axesCalibration", v.axesCalibration},
        {"axesInterpretation", std::move(interpretation)},
        {"voxelCount", v.voxelCount},
        {"bitsPerComponentInMemory", v.bitsPerComponentInMemory},
        {"bitsPerComponentSignificant", v.bitsPerComponentSignificant},
        {"componentCount", v.componentCount},
        {"componentDataFormat", convertPixelDataFormat(v.componentDataFormat)},
        {"cameraTransformationMatrix", v.cameraTransformationMatrix},
        {"pixelToStageTransformationMatrix", v.pixelToStageTransformationMatrix},
    };
}

void adl_serializer<VolumeInfo>::from_json(const json& j, VolumeInfo& v)
{
    readTriple(j, "axesCalibrated", v.axesCalibrated);
    readTriple(j, "axesCalibration", v.axesCalibration);
    std::array<std::int32_t, 3> interpretation;
    for (std::size_t i = 0; i < 3; ++i)
        interpretation[i] = axisInterpretationCode(
            pointerOr(j, {"axesInterpretation", axisTokens[i]}, convertAxisInterpretation(v.axesInterpretation[i])));
    v.axesInterpretation = interpretation;
    readTriple(j, "voxelCount", v.voxelCount);
    v.bitsPerComponentInMemory = valueOr(j, "bitsPerComponentInMemory", v.bitsPerComponentInMemory);
    v.bitsPerComponentSignificant = valueOr(j, "bitsPerComponentSignificant", v.bitsPerComponentSignificant);
    v.componentCount = valueOr(j, "componentCount", v.componentCount);
    // Channel documents derived from legacy metadata name the format
    // "componentDataType".
    const char* formatKey = j.contains("componentDataFormat") ? "componentDataFormat" : "componentDataType";
    v.componentDataFormat = pixelDataFormatCode(valueOr(j, formatKey, convertPixelDataFormat(v.componentDataFormat)));
    readMatrix(j, "cameraTransformationMatrix", v.cameraTransformationMatrix);
    readMatrix(j, "pixelToStageTransformationMatrix", v.pixelToStageTransformationMatrix);
}

void adl_serializer<ChannelMetadata>::to_json(json& j, const ChannelMetadata& c)
{
    j = json{
        {"channel", c.channel},
        {"loops", loopsToJson(c.loops)},
        {"microscope", c.microscope},
        {"volume", c.volume},
    };
}

// Each member that is present is read into a fresh record that then replaces
// the whole field, so a partial "channel" resets what it does not give.
void adl_serializer<ChannelMetadata>::from_json(const json& j, ChannelMetadata& c)
{
    if (!j.is_object())
        return;
    auto channel = j.find("channel");
    if (channel != j.end())
        c.channel = channel->get<ChannelInfo>();
    auto loops = j.find("loops");
    if (loops != j.end()) {
        std::map<std::string, int> fresh;
        loopsFromJson(*loops, fresh);
        c.loops = std::move(fresh);
    }
    auto microscope = j.find("microscope");
    if (microscope != j.end())
        c.microscope = microscope->get<MicroscopeInfo>();
    auto volume = j.find("volume");
    if (volume != j.end())
        c.volume = volume->get<VolumeInfo>();
}

void adl_serializer<Metadata>::to_json(json& j, const Metadata& m)
{
    json channels = json::array();
    for (const ChannelMetadata& c : m.channels)
        channels.push_back(c);
    json contents = json::object();
    contents["channelCount"] = static_cast<json::number_unsigned_t>(m.channels.size());
    contents["frameCount"] = m.frameCount;
    j = json{{"contents", std::move(contents)}, {"channels", std::move(channels)}};
}

void adl_serializer<Metadata>::from_json(const json& j, Metadata& m)
{
    m.frameCount = pointerOr<std::int64_t>(j, {"contents", "frameCount"}, 1);
    auto channels = j.find("channels");
    if (channels == j.end() || !channels->is_array())
        return;
    for (const json& element : *channels)
        m.channels.push_back(element.get<ChannelMetadata>());
}

} // namespace nlohmann
