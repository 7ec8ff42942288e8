// The experiment loop array from the legacy loop tree, and the addressing
// of frames by loop indexes: frame s is the point s of the loops' index
// space in lexicographic order, the last loop turning fastest.

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "io/Checked.h"
#include "io/JsonFields.h"
#include "metadata/JsonMetadata.h"
#include "metadata/RawMetadataKeys.h"

namespace Kiv {
namespace JsonMetadata {

namespace {

const char* const tooManyFrames = "Experiment describes too many frames";

std::int64_t loopCount(const json& loop)
{
    return JsonFields::as<std::int64_t>(loop.at("count"));
}

// The index of a nested-node key "i" + ten digits + "_dic", or -1 for any
// other key.
long long nestedNodeIndex(const std::string& key)
{
    if (key.size() != 15 || key[0] != 'i' || key.compare(11, 4, "_dic") != 0)
        return -1;
    long long index = 0;
    for (std::size_t i = 1; i < 11; ++i) {
        if (key[i] < '0' || key[i] > '9')
            return -1;
        index = index * 10 + (key[i] - '0');
    }
    return index;
}

// Appends the loops of node and of the nodes nested in it. Loops merge
// into an array of strictly increasing nesting levels: of sibling branches
// only loops deeper than everything already emitted count, and a sibling of
// the same type at the same level replaces the last loop when it has more
// steps.
void loadExperimentLoop(int level, json& loops, const json& node, int depth)
{
    checkNestingDepth(depth);
    json record = loadExperimentLoopOld(node);
    if (record.is_null() || record.empty())
        return;
    // A count below 1 makes no loop, and none of what is nested in it.
    if (loopCount(record) < 1 || record["type"] == "Unknown")
        return;

    if (record["type"] == "SpectLoop") {
        // Not a loop of the frames: what is nested takes its level.
        --level;
    } else if (loops.empty() || JsonFields::as<std::int64_t>(loops.back().at("nestingLevel")) < level) {
        record["nestingLevel"] = level;
        loops.push_back(std::move(record));
    } else {
        json& last = loops.back();
        if (JsonFields::as<std::int64_t>(last.at("nestingLevel")) == level && last.at("type") == record["type"]) {
            record["nestingLevel"] = level;
            if (loopCount(last) < loopCount(record))
                last = std::move(record);
        }
    }

    const std::int32_t declared = integerOr<std::int32_t>(node, "uiNextLevelCount_u32", 0);
    const json* nested = member(node, "ppNextLevelEx_dic");
    if (!nested)
        return;
    if (declared >= 1) {
        // The declared count bounds the indexes visited, not the work: only
        // the index keys present below it are looked at, in key order
        // (which for these keys is index order).
        if (!nested->is_object())
            return;
        for (auto it = nested->begin(); it != nested->end(); ++it) {
            const long long index = nestedNodeIndex(it.key());
            if (index >= 0 && index < declared)
                loadExperimentLoop(level + 1, loops, it.value(), depth + 1);
        }
    } else {
        for (const json& child : *nested)
            loadExperimentLoop(level + 1, loops, child, depth + 1);
    }
}

} // namespace

json experiment(const json& raw, std::vector<unsigned int>& loopCounts)
{
    loopCounts.clear();
    const json* tree = member(raw, "Experiment_dic");
    if (!tree)
        return nullptr;
    if (!member(raw, "Attributes_dic"))
        throw std::runtime_error("Cannot parse image attributes");
    json loops;
    loadExperimentLoop(0, loops, *tree, 0);
    if (loops.empty())
        return nullptr;
    std::vector<unsigned int> counts;
    for (const json& loop : loops) {
        const std::int64_t c = loopCount(loop);
        if (c > std::numeric_limits<unsigned int>::max())
            throw std::runtime_error(tooManyFrames);
        counts.push_back(static_cast<unsigned int>(c));
    }
    frameCount(counts);
    loopCounts = std::move(counts);
    return loops;
}

json experiment(const json& raw, const json& attributes, std::vector<std::vector<unsigned int>>& loopIndexes)
{
    // The attributes' own "sequenceCount" is no measure of the list: the
    // list is sized by the loops' checked product alone.
    (void)attributes;
    std::vector<unsigned int> counts;
    json loops = experiment(raw, counts);
    auto all = allLoopIndexes(counts);
    if (loops.is_null()) {
        loopIndexes = std::move(all);
        return loops;
    }
    if (loopIndexes.empty())
        loopIndexes = std::move(all);
    else
        loopIndexes.insert(loopIndexes.end(), all.begin(), all.end());
    return loops;
}

std::uint32_t frameCount(const std::vector<unsigned int>& loopCounts)
{
    std::uint64_t product = 1;
    for (unsigned int c : loopCounts)
        if (!Checked::mul(product, c, product) || product > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error(tooManyFrames);
    return static_cast<std::uint32_t>(product);
}

bool loopIndexesOf(const std::vector<unsigned int>& loopCounts, std::uint32_t sequenceIndex,
                   std::vector<unsigned int>& out)
{
    if (sequenceIndex >= frameCount(loopCounts))
        return false;
    std::vector<unsigned int> indexes(loopCounts.size());
    for (std::size_t i = loopCounts.size(); i-- > 0;) {
        indexes[i] = sequenceIndex % loopCounts[i];
        sequenceIndex /= loopCounts[i];
    }
    out = std::move(indexes);
    return true;
}

bool sequenceIndexOf(const std::vector<unsigned int>& loopCounts, const std::vector<unsigned int>& loopIndexes,
                     std::uint32_t& out)
{
    if (loopIndexes.size() != loopCounts.size())
        return false;
    frameCount(loopCounts); // the result below then fits 32 bits
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < loopCounts.size(); ++i) {
        if (loopIndexes[i] >= loopCounts[i])
            return false;
        s = s * loopCounts[i] + loopIndexes[i];
    }
    out = static_cast<std::uint32_t>(s);
    return true;
}

std::vector<std::vector<unsigned int>> allLoopIndexes(const std::vector<unsigned int>& loopCounts)
{
    const std::uint32_t frames = frameCount(loopCounts);
    if (frames > maxListedFrames)
        throw std::length_error("Too many frames to list their loop indexes");
    std::vector<std::vector<unsigned int>> all;
    all.reserve(frames);
    std::vector<unsigned int> at(loopCounts.size(), 0);
    for (std::uint32_t f = 0; f < frames; ++f) {
        all.push_back(at);
        // Odometer step: the last wheel turns fastest.
        for (std::size_t i = at.size(); i-- > 0;) {
            if (++at[i] < loopCounts[i])
                break;
            at[i] = 0;
        }
    }
    return all;
}

} // namespace JsonMetadata
} // namespace Kiv
