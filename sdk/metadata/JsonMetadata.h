#pragma once

// Legacy metadata as JSON.
//
// Files keep their acquisition metadata as legacy variant trees: binary lite
// variants in version 3 containers and TIFF private tags, XML variant text in
// version 2 containers. The raw form is the JSON image of such a tree: every
// member keeps its legacy name and type in its key (name + "_" + suffix, the
// suffix one of "bol", "i32", "u32", "i64", "u64", "dbl", "str", "bar" for
// Base64 bytes and "dic" for a nested object; unnamed members are keyed
// "i" + ten-digit index). The public documents (attributes, experiment loops,
// text info, ...) are derived from the raw form by key lookups.
//
// Free functions without state: safe to call at the same time on different
// data. Errors of the JSON library pass through unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/DefaultInitAllocator.h"

namespace KivLegacy {
class CQoVariant;
class CQoLiteVariantR;
class CQoLiteVariantW;
} // namespace KivLegacy

namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Raw form: keys, Base64 and the converters from and to legacy trees.

// name + "_" + suffix.
std::string makeJsonItemName(const std::string& name, const std::string& suffix);
// "i" + the index as ten digits filled with "0" ("i0000000012").
std::string makeJsonArrayNameFromIndex(int index);
// Splits a key at its last "_": returns the name and stores the suffix. A
// key without "_" gives the whole key as both.
std::string makeVariantItemName(const std::string& key, std::string& suffix);

// Standard Base64 text of the bytes; null for no bytes.
json encodeBase64(const void* data, std::size_t size);
// The bytes of a Base64 string; the JSON library's type error for anything
// but a string.
ByteVector decodeBase64(const json& value);

// Adds the variant (a named tree) to out under its key.
void makeJsonFromCQoVariant(json& out, const KivLegacy::CQoVariant& variant);
// Adds the reader's current item (and, for a level, everything in it) to
// out under its key. The reader itself is left as it was.
void makeJsonFromCQoLiteVariantR(json& out, const KivLegacy::CQoLiteVariantR& reader);
// Sets the members described by raw into out.
void makeCQoVariantFromJson(KivLegacy::CQoVariant& out, const json& raw);
// Appends the items described by raw to the writer.
void makeCQoLiteVariantWFromJson(KivLegacy::CQoLiteVariantW& writer, const json& raw);

// ---------------------------------------------------------------------------
// Raw metadata documents: the four legacy blocks, chunk names, JSON copies.

// {"Attributes_dic", "Experiment_dic", "Metadata_dic", "TextInfo_dic"}, each
// the content of one converted block; std::runtime_error "Cannot parse image
// attributes" when the attributes are empty.
json composeRawMetadata(const json& attributes, const json& experiment, const json& metadata, const json& textInfo);
json readRawMetadataFromLiteVariants(const ByteVector& attributes, const ByteVector& experiment,
                                     const ByteVector& metadata, const ByteVector& textInfo);
json readRawMetadataFromVariants(const ByteVector& attributes, const ByteVector& experiment,
                                 const ByteVector& metadata, const ByteVector& textInfo);
// One block: {root name + "_dic": {...}}, or null (empty block, or XML text
// that does not parse).
json jsonFromLiteVariant(const ByteVector& block);
json jsonFromSerializedVariant(const ByteVector& block);
// Each section present in raw becomes the encoding of one lite variant
// whose only top-level item is the section's root level; sections absent
// from raw leave their reader untouched.
void writeRawMetadataToLiteVariants(const json& raw, KivLegacy::CQoLiteVariantR& attributes,
                                    KivLegacy::CQoLiteVariantR& experiment, KivLegacy::CQoLiteVariantR& metadata,
                                    KivLegacy::CQoLiteVariantR& textInfo);

// Chunk names of the container: prefix, optional name, optional decimal
// index, "!".
std::string chunkName(const std::string& prefix, unsigned int index);
std::string chunkName(const std::string& prefix, const std::string& name);
std::string chunkName(const std::string& prefix, const std::string& name, unsigned int index);

// True when the attributes document says "compressionType": "lossless".
bool isCompressionLossLess(const json& attributes);
// Copies transform(source[sourceKey]) to destination[destinationKey] when
// the source holds the key and accept() takes the value.
bool jcpy(json& destination, const std::string& destinationKey, const json& source, const std::string& sourceKey,
          bool (*accept)(const json&), json (*transform)(const json&));
// destination[destinationKey] = the source's values under the keys it holds.
void jcpyarray(json& destination, const std::string& destinationKey, const json& source,
               const std::vector<std::string>& keys);
// destination[destinationKey] = one element per key: the transformed source
// value when present and accepted, else the transformed default.
void jcpyarray(json& destination, const std::string& destinationKey, const json& source,
               const std::vector<std::string>& keys, const json& defaultValue, bool (*accept)(const json&),
               json (*transform)(const json&));
// The value under the first key of the list that the source holds, or null.
json jgetnotnull(const json& source, const std::vector<std::string>& keys);

// ---------------------------------------------------------------------------
// Documents derived from the raw metadata.

// The attributes document (JSON form of ImageFileModel::Attributes);
// std::runtime_error "Cannot parse image attributes" without an attributes
// section.
json attributes(const json& raw);

// The text info document (JSON form of ImageFileModel::TextInfo): the non-empty
// text items, or null when there is none.
json textInfo(const json& raw);

// The loop record {"type", "count", "parameters"} of one node of the legacy
// loop tree, or null.
json loadExperimentLoopOld(const json& node);
// The time-period object of a legacy time period, or null; stores a non-zero
// count through countOut when given.
json readTimePeriod(const json& period, int* countOut);

// The experiment loop array (outermost first, or null for a file without
// loops) with the loop-index vector of every frame appended to loopIndexes
// (one empty vector without loops). Builds every vector: std::length_error
// beyond maxListedFrames frames, std::runtime_error "Experiment describes
// too many frames" beyond 2^32 - 1.
json experiment(const json& raw, const json& attributes, std::vector<std::vector<unsigned int>>& loopIndexes);

// The experiment loop array as above, with only the loops' counts (in array
// order; empty without loops) stored in loopCounts. Frames are then
// addressed through the mixed-radix helpers below, in bounded memory.
json experiment(const json& raw, std::vector<unsigned int>& loopCounts);

// Number of frames of loops with these counts: their product (1 for no
// loops); std::runtime_error "Experiment describes too many frames" when it
// exceeds 2^32 - 1.
std::uint32_t frameCount(const std::vector<unsigned int>& loopCounts);
// Loop indexes of frame `sequenceIndex`, the last loop turning fastest;
// false (and out untouched) when the frame lies beyond the frame count.
bool loopIndexesOf(const std::vector<unsigned int>& loopCounts, std::uint32_t sequenceIndex,
                   std::vector<unsigned int>& out);
// Sequence index of the frame at these loop indexes; false (and out
// untouched) unless there is one index per loop, each below its count.
bool sequenceIndexOf(const std::vector<unsigned int>& loopCounts, const std::vector<unsigned int>& loopIndexes,
                     std::uint32_t& out);
// Most frames whose loop indexes are listed at once (each frame's vector
// costs tens of bytes).
constexpr std::uint32_t maxListedFrames = 1u << 24;
// The loop-index vector of every frame in sequence order (one empty vector
// for no loops); std::length_error beyond maxListedFrames frames.
std::vector<std::vector<unsigned int>> allLoopIndexes(const std::vector<unsigned int>& loopCounts);

} // namespace JsonMetadata
} // namespace Kiv

#include "metadata/JsonMetadataDocuments.h"
