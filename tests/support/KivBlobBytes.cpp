/*
 * Builds the blobs that tests put into TIFF private data: tables of names, sizes and offsets
 * followed by the block bytes, plus an experiment tag that wraps an encoded one-loop experiment.
 * Each builder sizes its table first, so every offset can be written in one pass.
 */
#include "support/KivBlobBytes.h"

#include "support/LiteVariantBytes.h"
#include "support/TiffBytes.h"
#include "tiff/TifPrivateTags.h"

namespace Qv3Test {
namespace {

// A u32 length prefix, then each byte of name as one unit with a zero high byte.
std::string name16(const std::string& name)
{
    std::string out = le32(static_cast<std::uint32_t>(name.size()));
    for (char c : name)
        out += std::string{c, '\0'};
    return out;
}

} // namespace

std::string kivNamedBlob(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // The table holds the 4-byte count and, for each entry, a 4-byte name length, 2 bytes per
    // unit, and an 8-byte size and offset. E.g. one entry "ab" gives 4 + 4 + 4 + 8 = 20, so its
    // data starts at offset 20.
    std::size_t tableSize = 4;
    for (const auto& e : entries)
        tableSize += 4 + 2 * e.first.size() + 8;
    std::string table = le32(static_cast<std::uint32_t>(entries.size()));
    std::string data;
    for (const auto& [name, bytes] : entries) {
        table += name16(name) + le32(static_cast<std::uint32_t>(bytes.size())) +
                 le32(static_cast<std::uint32_t>(tableSize + data.size()));
        data += bytes;
    }
    return table + data;
}

std::string kivFrameBlob(
    const std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, std::string>>>>& entries)
{
    std::size_t tableSize = 4;
    // Each entry holds its name and a 4-byte item count, then 12 bytes per item: frame, size and
    // offset.
    for (const auto& e : entries)
        tableSize += 4 + 2 * e.first.size() + 4 + 12 * e.second.size();
    std::string table = le32(static_cast<std::uint32_t>(entries.size()));
    std::string data;
    for (const auto& [name, items] : entries) {
        table += name16(name) + le32(static_cast<std::uint32_t>(items.size()));
        for (const auto& [frame, bytes] : items) {
            table += le32(frame) + le32(static_cast<std::uint32_t>(bytes.size())) +
                     le32(static_cast<std::uint32_t>(tableSize + data.size()));
            data += bytes;
        }
    }
    return table + data;
}

std::pair<std::uint16_t, std::string> kivExperimentTag(std::uint32_t frames)
{
    const LiteVariantBytes::Bytes experiment = LiteVariantBytes::encode(LiteVariantBytes::level(
        u"SQoExperiment", {LiteVariantBytes::u32(u"eType", 1),
                           LiteVariantBytes::level(u"uLoopPars", {LiteVariantBytes::u32(u"uiCount", frames)})}));
    return {static_cast<std::uint16_t>(Kiv::TifPrivateTags::Data),
            kivNamedBlob({{"ExperimentTiffV1_0", std::string(experiment.begin(), experiment.end())}})};
}

} // namespace Qv3Test
