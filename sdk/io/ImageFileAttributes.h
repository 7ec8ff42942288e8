#pragma once

// Image attributes and experiment loops of an image file, as typed records
// with their JSON form (the attributes() and experiment() documents of an
// image-file device).

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace ImageFileModel {

// Written as an object with all twelve members, keys in alphabetical order.
// Reading updates field by field; a member the object lacks keeps the field.
struct Attributes
{
    std::int64_t bitsPerComponentInMemory = 0;
    std::int64_t bitsPerComponentSignificant = 0;
    std::int64_t componentCount = 0;
    double compressionLevel = 0.0;
    std::int32_t compressionType = 0; // 0 "none", 1 "lossless", 2 "lossy"
    std::int64_t heightPx = 0;
    std::int32_t pixelDataType = 0; // 0 "unsigned", 1 "float"
    std::int64_t sequenceCount = 0;
    std::int64_t tileHeightPx = 0; // 0 when the image is not tiled
    std::int64_t tileWidthPx = 0;
    std::int64_t widthBytes = 0;
    std::int64_t widthPx = 0;
};

// One loop of the acquisition. The experiment is a vector of loops, outermost
// first.
struct ExperimentLoop
{
    std::int32_t type = 0; // 0 "unknown", 1 "XYPosLoop", 2 "TimeLoop", 3 "NETimeLoop", 4 "ZStackLoop"
    std::int32_t count = 0;
    std::int32_t nestingLevel = 0; // outer loops lower
    nlohmann::json parameters;     // type-specific, carried uninterpreted
};

} // namespace ImageFileModel
} // namespace Kiv

namespace nlohmann {

template <>
struct adl_serializer<Kiv::ImageFileModel::Attributes>
{
    static void to_json(json& j, const Kiv::ImageFileModel::Attributes& a);
    static void from_json(const json& j, Kiv::ImageFileModel::Attributes& a);
};

template <>
struct adl_serializer<Kiv::ImageFileModel::ExperimentLoop>
{
    static void to_json(json& j, const Kiv::ImageFileModel::ExperimentLoop& l);
    // A missing "parameters" member sets an empty object.
    static void from_json(const json& j, Kiv::ImageFileModel::ExperimentLoop& l);
};

template <>
struct adl_serializer<std::vector<Kiv::ImageFileModel::ExperimentLoop>>
{
    static void to_json(json& j, const std::vector<Kiv::ImageFileModel::ExperimentLoop>& v);
    // Appends one loop per array element; null appends nothing.
    static void from_json(const json& j, std::vector<Kiv::ImageFileModel::ExperimentLoop>& v);
};

} // namespace nlohmann
