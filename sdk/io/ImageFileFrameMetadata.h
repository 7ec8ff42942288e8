#pragma once

// Per-frame metadata (time stamp and stage position per channel) and the
// file's free-text information, as typed records with their JSON form.
//
// Unlike the attributes, these readers mostly reset what the document lacks:
// times and positions fall back to zero, text fields to the empty text.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace ImageFileModel {

struct FrameTime
{
    double relativeTimeMs = 0.0;          // since the start of the acquisition
    double absoluteJulianDayNumber = 0.0; // with the fraction of the day
    std::int32_t timerSourceHardware = 0; // nonzero: stamps from the hardware timer, written as "NIDAQ"
};

struct FramePosition
{
    std::array<double, 3> stagePositionUm{}; // x, y, z
};

struct ChannelFrameMetadata
{
    FrameTime time;
    FramePosition position;
};

struct FrameMetadata
{
    std::vector<ChannelFrameMetadata> channels; // in channel order
};

// Fifteen UTF-8 texts; all are written, and a member the document lacks
// reads as the empty text.
struct TextInfo
{
    std::string imageId;
    std::string type;
    std::string group;
    std::string sampleId;
    std::string author;
    std::string description;
    std::string capturing;
    std::string sampling;
    std::string location;
    std::string date;
    std::string conclusion;
    std::string info1;
    std::string info2;
    std::string optics;
    std::string appVersion;
};

} // namespace ImageFileModel
} // namespace Kiv

namespace nlohmann {

template <>
struct adl_serializer<Kiv::ImageFileModel::FrameTime>
{
    static void to_json(json& j, const Kiv::ImageFileModel::FrameTime& t);
    static void from_json(const json& j, Kiv::ImageFileModel::FrameTime& t);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::FramePosition>
{
    static void to_json(json& j, const Kiv::ImageFileModel::FramePosition& p);
    static void from_json(const json& j, Kiv::ImageFileModel::FramePosition& p);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::ChannelFrameMetadata>
{
    static void to_json(json& j, const Kiv::ImageFileModel::ChannelFrameMetadata& c);
    static void from_json(const json& j, Kiv::ImageFileModel::ChannelFrameMetadata& c);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::FrameMetadata>
{
    static void to_json(json& j, const Kiv::ImageFileModel::FrameMetadata& f);
    // Appends the channels of the document.
    static void from_json(const json& j, Kiv::ImageFileModel::FrameMetadata& f);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::TextInfo>
{
    static void to_json(json& j, const Kiv::ImageFileModel::TextInfo& t);
    static void from_json(const json& j, Kiv::ImageFileModel::TextInfo& t);
};

} // namespace nlohmann
