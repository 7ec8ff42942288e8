/*
 * Converts per-frame time stamps and stage positions, grouped by channel, and the free-text record
 * to and from JSON. FrameMetadata holds ChannelFrameMetadata records, which hold a FrameTime and a
 * FramePosition; each level's to_json and from_json hands its members to the level below through
 * nlohmann's serializer lookup. TextInfo goes through a key-to-member table, so writing and
 * reading visit the same keys in the same order.
 */
#include "io/ImageFileFrameMetadata.h"

#include "io/JsonFields.h"

using namespace Kiv::JsonFields;
using namespace Kiv::ImageFileModel;

namespace {

// Adding a TextInfo field takes one entry here; both TextInfo converters loop over this table.
const struct
{
    const char* key;
    // Applied as t.*f.field to reach that member of a given record.
    std::string TextInfo::*field;
} textInfoFields[] = {
    {"imageId", &TextInfo::imageId},
    {"type", &TextInfo::type},
    {"group", &TextInfo::group},
    {"sampleId", &TextInfo::sampleId},
    {"author", &TextInfo::author},
    {"description", &TextInfo::description},
    {"capturing", &TextInfo::capturing},
    {"sampling", &TextInfo::sampling},
    {"location", &TextInfo::location},
    {"date", &TextInfo::date},
    {"conclusion", &TextInfo::conclusion},
    {"info1", &TextInfo::info1},
    {"info2", &TextInfo::info2},
    {"optics", &TextInfo::optics},
    {"appVersion", &TextInfo::appVersion},
};

} // namespace

namespace nlohmann {

void adl_serializer<FrameTime>::to_json(json& j, const FrameTime& t)
{
    j = json{
        {"relativeTimeMs", t.relativeTimeMs},
        {"absoluteJulianDayNumber", t.absoluteJulianDayNumber},
    };
    // A zero source leaves the key out, and reading reads a missing key as 0. Any nonzero value is
    // written as "NIDAQ" and reads back as 1, so 5 round-trips to 1.
    if (t.timerSourceHardware != 0)
        j["timerSourceHardware"] = "NIDAQ";
}

// Every field falls back to zero, not to what the record held; any non-empty
// timer source text marks hardware time stamps.
void adl_serializer<FrameTime>::from_json(const json& j, FrameTime& t)
{
    t.relativeTimeMs = valueOr(j, "relativeTimeMs", 0.0);
    t.absoluteJulianDayNumber = valueOr(j, "absoluteJulianDayNumber", 0.0);
    t.timerSourceHardware = valueOr(j, "timerSourceHardware", std::string()).empty() ? 0 : 1;
}

void adl_serializer<FramePosition>::to_json(json& j, const FramePosition& p)
{
    j = json{{"stagePositionUm", p.stagePositionUm}};
}

// All three components are read before any is stored.
void adl_serializer<FramePosition>::from_json(const json& j, FramePosition& p)
{
    // A missing element zeroes only its own component: [1.5] reads as {1.5, 0, 0}.
    const std::array<double, 3> um = {
        pointerOr(j, {"stagePositionUm", "0"}, 0.0),
        pointerOr(j, {"stagePositionUm", "1"}, 0.0),
        pointerOr(j, {"stagePositionUm", "2"}, 0.0),
    };
    p.stagePositionUm = um;
}

void adl_serializer<ChannelFrameMetadata>::to_json(json& j, const ChannelFrameMetadata& c)
{
    j = json{{"time", c.time}, {"position", c.position}};
}

// A member that is present replaces its whole field; an absent one leaves it.
void adl_serializer<ChannelFrameMetadata>::from_json(const json& j, ChannelFrameMetadata& c)
{
    // A non-object value leaves the record untouched.
    if (!j.is_object())
        return;
    auto time = j.find("time");
    if (time != j.end())
        c.time = time->get<FrameTime>();
    auto position = j.find("position");
    if (position != j.end())
        c.position = position->get<FramePosition>();
}

void adl_serializer<FrameMetadata>::to_json(json& j, const FrameMetadata& f)
{
    json channels = json::array();
    for (const ChannelFrameMetadata& c : f.channels)
        channels.push_back(c);
    j = json{{"channels", std::move(channels)}};
}

void adl_serializer<FrameMetadata>::from_json(const json& j, FrameMetadata& f)
{
    if (!j.is_object())
        return;
    auto channels = j.find("channels");
    // A missing or non-array "channels" adds nothing; channels already held are never cleared, so
    // reading twice into one record doubles them.
    if (channels == j.end() || !channels->is_array())
        return;
    for (const json& element : *channels)
        f.channels.push_back(element.get<ChannelFrameMetadata>());
}

void adl_serializer<TextInfo>::to_json(json& j, const TextInfo& t)
{
    // Starting from an empty object puts every table key in the output, empty texts included.
    j = json::object();
    for (const auto& f : textInfoFields)
        j[f.key] = t.*f.field;
}

void adl_serializer<TextInfo>::from_json(const json& j, TextInfo& t)
{
    if (!j.is_object())
        return;
    // Every table field is overwritten, so a key the document lacks clears text set earlier.
    for (const auto& f : textInfoFields)
        t.*f.field = valueOr(j, f.key, std::string());
}

} // namespace nlohmann
