#pragma once

// The rules of a JSON descriptor's document: how its text is parsed, and the
// defaults that stand in for what it leaves out, derived from its attributes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/ImageFileAttributes.h"

namespace Kiv {
namespace JsonDescriptorDocument {

// The document of a descriptor's text: a JSON object, nesting no deeper than
// the document can be written back. std::runtime_error or the JSON library's
// parse error otherwise.
nlohmann::json parse(const std::string& text);

// The attributes' sequence count as a frame count (0 to 2^32 - 1), and their
// component count (0 to 1024); std::runtime_error beyond.
std::uint32_t checkedSequenceCount(const ImageFileModel::Attributes& a);
std::uint32_t checkedComponentCount(const ImageFileModel::Attributes& a);

// The loop counts of an experiment array, when every count is a count
// (0 to 2^31 - 1; a loop without one counts 0, as the data model reads it)
// and their product is `frames`; nothing otherwise.
std::optional<std::vector<unsigned int>> loopCountsFor(const nlohmann::json& experiment, std::uint32_t frames);

// Fills in the attributes a descriptor may leave out.
void fixMissingAttributes(nlohmann::json& attributes);
// Fills in each loop's nesting level and default parameters (under
// "jsonParameters"); framesListed is the length of the "frames" array.
void fixMissingExperiment(nlohmann::json& experiment, std::size_t framesListed);
// One time-lapse loop over every frame, one second apart.
nlohmann::json defaultExperiment(const nlohmann::json& attributes);
// The global metadata of a descriptor without any: one channel per
// component ("rgb" for three), each with the loops and the volume.
nlohmann::json defaultGlobalMetadata(const nlohmann::json& attributes, const nlohmann::json& experiment);
// The time and stage position of a frame without metadata of its own.
nlohmann::json defaultFrameMetadata(const std::vector<unsigned int>& loopIndexes, const nlohmann::json& experiment);

// Every file name of every frame entry, as written.
std::vector<std::string> frameFilenames(const nlohmann::json& doc);
// Renames frame files in the document: every file name of every frame entry
// that is a key of names, as written, becomes its value.
void renameFrameFilenames(nlohmann::json& doc, const std::map<std::string, std::string>& names);

} // namespace JsonDescriptorDocument
} // namespace Kiv
