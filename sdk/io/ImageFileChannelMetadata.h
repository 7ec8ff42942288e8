#pragma once

// The metadata document of an image file as typed records: per channel its
// name, colour and wavelengths, the microscope settings and the volume's
// geometry and sample format; beside them the number of frames.
//
// Reading updates a record from what the document provides and leaves a
// field alone when its member is absent. Documents built elsewhere may hold
// the colour as a number rather than as text; both forms are read.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace ImageFileModel {

struct ChannelInfo
{
    std::string name;
    std::int64_t index = 0;
    // Red in bits 0-7, green 8-15, blue 16-23; written as "#rrggbb", so bits
    // 24-31 have no text form.
    std::uint32_t colorRGB = 0xFFFFFFFF;
    double excitationLambdaNm = 0.0;
    double emissionLambdaNm = 0.0;
};

struct MicroscopeInfo
{
    std::string objectiveName;
    double objectiveMagnification = 1.0;
    double objectiveNumericalAperture = 1.0;
    double projectiveMagnification = 1.0;
    double zoomMagnification = 1.0;
    double immersionRefractiveIndex = 1.0;
    double pinholeDiameterUm = 1.0;
    std::set<std::string> modalityFlags;
};

// Three-element fields hold one value per volume axis, element 0 first.
struct VolumeInfo
{
    std::array<bool, 3> axesCalibrated{};
    std::array<double, 3> axesCalibration{};
    std::array<std::int32_t, 3> axesInterpretation{}; // 0 "distance", 1 "time"
    std::array<std::int64_t, 3> voxelCount{};
    std::int64_t bitsPerComponentInMemory = 0;
    std::int64_t bitsPerComponentSignificant = 0;
    std::int64_t componentCount = 0;
    std::int32_t componentDataFormat = 0; // 0 "unsigned", 1 "float"
    std::array<double, 4> cameraTransformationMatrix{1.0, 0.0, 0.0, 1.0};             // 2 x 2, identity
    std::array<double, 6> pixelToStageTransformationMatrix{1.0, 0.0, 0.0, 0.0, 1.0, 0.0}; // affine, identity
};

struct ChannelMetadata
{
    ChannelInfo channel;
    std::map<std::string, int> loops; // loop type text -> position among the experiment's loops
    MicroscopeInfo microscope;
    VolumeInfo volume;
};

struct Metadata
{
    std::int64_t frameCount = 1; // also what a document without a frame count reads as
    std::vector<ChannelMetadata> channels;
};

} // namespace ImageFileModel
} // namespace Kiv

namespace nlohmann {

template <>
struct adl_serializer<Kiv::ImageFileModel::ChannelInfo>
{
    static void to_json(json& j, const Kiv::ImageFileModel::ChannelInfo& c);
    static void from_json(const json& j, Kiv::ImageFileModel::ChannelInfo& c);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::MicroscopeInfo>
{
    static void to_json(json& j, const Kiv::ImageFileModel::MicroscopeInfo& m);
    // Adds the document's modality flags to those already present.
    static void from_json(const json& j, Kiv::ImageFileModel::MicroscopeInfo& m);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::VolumeInfo>
{
    static void to_json(json& j, const Kiv::ImageFileModel::VolumeInfo& v);
    static void from_json(const json& j, Kiv::ImageFileModel::VolumeInfo& v);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::ChannelMetadata>
{
    static void to_json(json& j, const Kiv::ImageFileModel::ChannelMetadata& c);
    // A value that is not an object changes nothing.
    static void from_json(const json& j, Kiv::ImageFileModel::ChannelMetadata& c);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::Metadata>
{
    static void to_json(json& j, const Kiv::ImageFileModel::Metadata& m);
    // Appends the document's channels.
    static void from_json(const json& j, Kiv::ImageFileModel::Metadata& m);
};

} // namespace nlohmann
