/*
 * Two shared contract checks for image-file devices. The first walks every frame of an open device
 * through loopIndexes, allLoopIndexes and sequenceIndex and checks that they agree. The second
 * calls each operation on a closed device and expects std::logic_error. The first reads
 * sequenceCount and experiment before anything else, so it needs an open device.
 */
#include "support/ImageFileDeviceContract.h"

#include <stdexcept>

#include <gtest/gtest.h>

using nlohmann::json;

namespace Qv3Test {

void expectFrameAddressingContract(Kiv::IoImageFileDevice& device)
{
    const std::uint32_t frames = device.sequenceCount();
    const json experiment = device.experiment();
    ASSERT_TRUE(experiment.is_array());
    const auto all = device.allLoopIndexes();
    // One tuple per frame. An ASSERT failure here returns at once, so all[n] below is never read
    // past its end.
    ASSERT_EQ(all.size(), frames);

    for (std::uint32_t n = 0; n < frames; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const std::vector<unsigned int> tuple = device.loopIndexes(n);
        EXPECT_EQ(tuple, all[n]);
        EXPECT_EQ(tuple.size(), experiment.size());
    }

    // Without loops every frame has the empty tuple, which names frame 0.
    if (experiment.empty()) {
        // The index starts at a value no call sets by chance, so the check shows that the empty
        // tuple wrote 0 into it.
        unsigned int index = 12345;
        EXPECT_TRUE(device.sequenceIndex({}, &index));
        EXPECT_EQ(index, 0u);
        return;
    }

    for (std::uint32_t n = 0; n < frames; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        if (n > 0) {
            // Vectors compare lexicographically, so this demands strictly ascending tuples, e.g.
            // {0,1} < {1,0}.
            EXPECT_LT(all[n - 1], all[n]);
        }
        unsigned int index = 0xFFFFFFFF;
        EXPECT_TRUE(device.sequenceIndex(all[n], &index));
        EXPECT_EQ(index, n);
        EXPECT_TRUE(device.sequenceIndex(all[n], nullptr));
    }

    // The experiment has at least one loop here, so all[0] has an index to pop. The tuple one
    // short and the tuple one long must both be refused and leave index at 12345.
    if (frames > 0) {
        std::vector<unsigned int> shorter = all[0];
        shorter.pop_back();
        std::vector<unsigned int> longer = all[0];
        longer.push_back(0);
        unsigned int index = 12345;
        EXPECT_FALSE(device.sequenceIndex(shorter, &index));
        EXPECT_FALSE(device.sequenceIndex(longer, &index));
        EXPECT_EQ(index, 12345u);
    }
}

void expectClosedDeviceRefuses(Kiv::IoImageFileDevice& device)
{
    EXPECT_EQ(device.openMode(), Kiv::IoDevice::NotOpen);
    // On a closed device, filename() alone must still answer.
    EXPECT_NO_THROW(device.filename());
    EXPECT_THROW(device.sequenceCount(), std::logic_error);
    EXPECT_THROW(device.sequenceIndex({}, nullptr), std::logic_error);
    EXPECT_THROW(device.loopIndexes(0), std::logic_error);
    EXPECT_THROW(device.allLoopIndexes(), std::logic_error);
    EXPECT_THROW(device.rawMetadata(), std::logic_error);
    EXPECT_THROW(device.attributes(), std::logic_error);
    EXPECT_THROW(device.metadata(), std::logic_error);
    EXPECT_THROW(device.frameMetadata(0, ""), std::logic_error);
    EXPECT_THROW(device.experiment(), std::logic_error);
    EXPECT_THROW(device.textInfo(), std::logic_error);
    EXPECT_THROW(device.imageData(0), std::logic_error);
    EXPECT_THROW(device.customMetadata("name"), std::logic_error);
    EXPECT_THROW(device.customMetadata("name", 0), std::logic_error);
}

} // namespace Qv3Test
