#include "metadata/JsonMetadataDocuments.h"

#include <cmath>
#include <cstdint>

#include "io/JsonFields.h"
#include "metadata/RawMetadataKeys.h"

// The metadata of one frame: every channel of the channel document with the
// frame's time and stage position. Built once per frame read, so it copies
// only what it returns.

namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;
using JsonFields::pointerOr;
using JsonFields::valueOr;

namespace {

constexpr double msPerDay = 86400000.0;

// The experiment loop at position `at` and the frame's index in it; false
// when either list is too short for it.
bool loopAt(const json& experiment, const std::vector<unsigned int>& loopIndexes, std::int32_t at, const json*& loop,
            std::uint32_t& index)
{
    if (at < 0 || static_cast<std::size_t>(at) >= loopIndexes.size() || !experiment.is_array()
        || static_cast<std::size_t>(at) >= experiment.size())
        return false;
    loop = &experiment[static_cast<std::size_t>(at)];
    index = loopIndexes[static_cast<std::size_t>(at)];
    return index < valueOr<std::uint32_t>(*loop, "count", 0);
}

void setStageCoordinate(json& channel, int axis, const json& value)
{
    static const char* const paths[] = {"/position/stagePositionUm/0", "/position/stagePositionUm/1",
                                        "/position/stagePositionUm/2"};
    channel[json::json_pointer(paths[axis])] = value;
}

} // namespace

json frameMetadata(const json& globalMetadata, const json& channelMetadata, const json& experiment,
                   double frameTimeMs, const std::vector<unsigned int>& loopIndexes, const std::string& pointer)
{
    const std::int32_t xy = pointerOr<std::int32_t>(globalMetadata, {"loops", "XYPosLoop"}, -1);
    const std::int32_t z = pointerOr<std::int32_t>(globalMetadata, {"loops", "ZStackLoop"}, -1);
    const json* globalTime = member(globalMetadata, "time");
    const json* globalPosition = member(globalMetadata, "position");

    json result;
    if (const json* source = member(channelMetadata, "channels")) {
        json channels = *source;
        for (json& channel : channels) {
            if (std::isfinite(frameTimeMs)) {
                json& time = channel["time"];
                time["relativeTimeMs"] = frameTimeMs;
                time["absoluteJulianDayNumber"] =
                    pointerOr<double>(globalMetadata, {"time", "absoluteJulianDayNumber"}, 0.0) + frameTimeMs / msPerDay;
            } else if (globalTime) {
                channel["time"] = *globalTime;
            }
            if (globalPosition)
                channel["position"] = *globalPosition;

            const json* loop = nullptr;
            std::uint32_t i = 0;
            if (loopAt(experiment, loopIndexes, xy, loop, i)) {
                const json* points = JsonFields::resolve(*loop, {"parameters", "points"});
                if (points && points->is_array() && i < points->size()) {
                    const json* at = member((*points)[i], "stagePositionUm");
                    if (at) {
                        setStageCoordinate(channel, 0, at->at(0));
                        setStageCoordinate(channel, 1, at->at(1));
                        if (pointerOr<bool>(*loop, {"parameters", "isSettingZ"}, false))
                            setStageCoordinate(channel, 2, at->at(2));
                    }
                }
            }
            if (loopAt(experiment, loopIndexes, z, loop, i)) {
                const std::int32_t home = pointerOr<std::int32_t>(*loop, {"parameters", "homeIndex"}, 0);
                const double step = pointerOr<double>(*loop, {"parameters", "stepUm"}, 1.0);
                const double z0 = pointerOr<double>(channel, {"position", "stagePositionUm", "2"}, 0.0);
                // Planes below the home plane have negative offsets; the
                // difference is taken in 32 bits as the stored indexes are.
                const auto planes = static_cast<std::int32_t>(i - static_cast<std::uint32_t>(home));
                setStageCoordinate(channel, 2, z0 + step * planes);
            }
        }
        result["channels"] = std::move(channels);
    }
    if (const json* contents = member(channelMetadata, "contents"))
        result["contents"] = *contents;

    if (pointer.empty())
        return result;
    const json::json_pointer at(pointer);
    try {
        return std::move(result.at(at));
    } catch (const json::out_of_range& e) {
        // 401 index beyond the end, 402 the "-" index, 403 no such key: the
        // location does not exist.
        if (e.id >= 401 && e.id <= 403)
            return nullptr;
        if (e.id != 404)
            throw;
        // 404: the path runs into a value that has no members. Through a
        // null (a section without content) the location does not exist
        // either; through a number, text or boolean it is the caller's error.
        json::json_pointer last = at.parent_pointer();
        while (!last.empty() && !result.contains(last))
            last = last.parent_pointer();
        if (result.at(last).is_null())
            return nullptr;
        throw;
    }
}

} // namespace JsonMetadata
} // namespace Kiv
