// Raw metadata assembly from the four metadata blocks of a file (lite
// variants or XML text, cut from the input as MetadataBlocks.h describes)
// and every public document derived from it, then the write-back as lite
// variants.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "FuzzSupport.h"
#include "MetadataBlocks.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoVariant.h"
#include "metadata/JsonMetadata.h"

using namespace Kiv::JsonMetadata;
using Fuzz::guarded;
using nlohmann::json;

// Registers the struct schemas, as the module does when it loads, and
// silences the legacy layer's diagnostics on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::prepareLegacyLayer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Fuzz::MetadataBlocks input = Fuzz::cutMetadataBlocks(data, size);
    const auto& b = input.blocks;
    json raw;
    guarded([&] {
        raw = input.xml ? readRawMetadataFromVariants(b[0], b[1], b[2], b[3])
                        : readRawMetadataFromLiteVariants(b[0], b[1], b[2], b[3]);
    });
    if (raw.is_null())
        return 0;

    json attributesDoc;
    json text;
    json loops;
    std::vector<unsigned int> counts;
    guarded([&] { attributesDoc = attributes(raw); });
    guarded([&] { text = textInfo(raw); });
    guarded([&] { loops = experiment(raw, counts); });
    std::vector<unsigned int> first;
    std::vector<unsigned int> last;
    guarded([&] {
        const std::uint32_t frames = frameCount(counts);
        loopIndexesOf(counts, 0, first);
        loopIndexesOf(counts, frames - 1, last);
        std::uint32_t back = 0;
        sequenceIndexOf(counts, last, back);
        // The listing form builds a vector per frame: only for few frames.
        if (frames <= 4096 && !attributesDoc.is_null()) {
            std::vector<std::vector<unsigned int>> indexes;
            experiment(raw, attributesDoc, indexes);
        }
    });

    json global;
    json channels;
    guarded([&] { global = globalMetadata(raw, loops, text, 2459000.5); });
    guarded([&] { channels = metadata(raw, global, {0.0f}, {4095.0f}); });
    for (const auto* indexes : {&first, &last}) {
        guarded([&] { frameMetadata(global, channels, loops, 125.0, *indexes, ""); });
        guarded([&] { frameMetadata(global, channels, loops, NAN, *indexes, "/channels/0/time"); });
    }

    guarded([&] {
        KivLegacy::CQoLiteVariantR a, e, m, t;
        writeRawMetadataToLiteVariants(raw, a, e, m, t);
    });
    return 0;
}
