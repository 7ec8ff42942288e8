/*
 * Tests the image file device contract through a scripted TestImageFileDevice: opening with both
 * chunk-map options, frame addressing over nested experiment loops, JSON-pointer access to
 * per-frame metadata, conversion between JSON documents and the typed ImageFileModel structs,
 * write guards on a read-only device, file operations reached by cross-casting to IoFile, and
 * per-frame pixel devices handed to the caller. Each test sets the fake's public fields before
 * calling open and queries the device only afterwards.
 */
#include "io/IoImageFileDevice.h"

#include <gtest/gtest.h>

#include "io/ImageFileAttributes.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/ImageFileFrameMetadata.h"
#include "io/IoFile.h"
#include "support/Expect.h"
#include "support/ImageFileDeviceContract.h"
#include "support/TestImageDataDevice.h"
#include "support/TestImageFileDevice.h"

using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Qv3Test::TestImageFileDevice;

namespace {

// Both chunk-map flags combined; the first test pins this combined value at 3.
constexpr auto callerOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// A time lapse of 3 points around a Z stack of 2 planes: 6 frames.
std::unique_ptr<TestImageFileDevice> timeLapseOfStacks()
{
    auto device = std::make_unique<TestImageFileDevice>("stack.test");
    // nestingLevel 0 is the outer loop, so frame n is time point n / 2 and plane n % 2; for
    // example frame 3 is (1, 1).
    device->experimentDocument = R"([
        {"type":"TimeLoop","count":3,"nestingLevel":0,"parameters":{}},
        {"type":"ZStackLoop","count":2,"nestingLevel":1,"parameters":{}}])"_json;
    return device;
}

} // namespace

TEST(IoImageFileDevice, CallersPassBothOpenOptions)
{
    EXPECT_EQ(callerOptions, 3u);
    EXPECT_EQ(callerOptions & IoImageFileDevice::StoreChunkMap, IoImageFileDevice::StoreChunkMap);

    TestImageFileDevice device;
    int code = 0;
    // The third argument receives a status code: 0 after this successful open, -1 after the
    // failing open in the next test.
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, callerOptions, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(device.openOptions(), callerOptions);
    EXPECT_EQ(device.openMode(), IoDevice::ReadOnly);
}

TEST(IoImageFileDevice, FailedOpenLeavesTheDeviceClosedAndRefusingWork)
{
    TestImageFileDevice device("missing.test");
    // With fileExists false the fake's open fails, yet the device must still report the filename
    // it was constructed with.
    device.fileExists = false;
    int code = 0;
    EXPECT_FALSE(device.open(IoDevice::ReadOnly, callerOptions, &code));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(device.filename(), "missing.test");
    Qv3Test::expectClosedDeviceRefuses(device);
}

TEST(IoImageFileDevice, FrameAddressingFollowsTheLoopsOutermostFirst)
{
    // Held through the base pointer so every call goes through the IoImageFileDevice interface.
    std::unique_ptr<IoImageFileDevice> device = timeLapseOfStacks();
    ASSERT_TRUE(device->open(IoDevice::ReadOnly, callerOptions, nullptr));
    EXPECT_EQ(device->sequenceCount(), 6u);
    // Outermost loop first: frame 3 = 1 * 2 + 1, so time point 1 and plane 1.
    EXPECT_EQ(device->loopIndexes(3), (std::vector<unsigned int>{1, 1}));
    unsigned int index = 0;
    // Time index 3 is outside a loop of count 3, so the lookup returns false rather than an index.
    EXPECT_FALSE(device->sequenceIndex({3, 0}, &index));
    Qv3Test::expectFrameAddressingContract(*device);
}

TEST(IoImageFileDevice, FileWithoutLoopsAddressesFramesByTheEmptyTuple)
{
    TestImageFileDevice device;
    device.framesWithoutLoops = 4;
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, callerOptions, nullptr));
    EXPECT_EQ(device.sequenceCount(), 4u);
    // With no loops each frame's loop tuple is empty, yet all four frames are still counted.
    EXPECT_TRUE(device.loopIndexes(2).empty());
    Qv3Test::expectFrameAddressingContract(device);
}

TEST(IoImageFileDevice, FrameMetadataPointerSelectsAPartOfTheDocument)
{
    auto device = timeLapseOfStacks();
    // Frame 4 gets its own document before open; the empty pointer returns it whole and a JSON
    // pointer returns the nested part.
    device->frameMetadataDocuments[4] = R"({"channels":[{"time":{"relativeTimeMs":40.0}}],"contents":{}})"_json;
    ASSERT_TRUE(device->open(IoDevice::ReadOnly, callerOptions, nullptr));
    EXPECT_EQ(device->frameMetadata(4, ""), device->frameMetadataDocuments[4]);
    EXPECT_EQ(device->frameMetadata(4, "/channels/0/time"), R"({"relativeTimeMs":40.0})"_json);
    // Frames run from 0 to 5, so index 6 throws out_of_range.
    EXPECT_THROW(device->frameMetadata(6, ""), std::out_of_range);
}

TEST(IoImageFileDevice, CustomMetadataOfAnUnknownNameIsNull)
{
    TestImageFileDevice device;
    device.customData["ROIs"] = R"({"count":2})"_json;
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, callerOptions, nullptr));
    EXPECT_EQ(device.customMetadata("ROIs"), R"({"count":2})"_json);
    // An unknown name gives null rather than an exception; only an empty name throws.
    EXPECT_TRUE(device.customMetadata("other").is_null());
    EXPECT_TRUE(device.customMetadata("ROIs", 0).is_null());
    EXPECT_THROW_MSG(device.customMetadata(""), std::invalid_argument, "name is empty");
}

TEST(IoImageFileDevice, DocumentsConvertToTheTypedModelAndBack)
{
    auto device = timeLapseOfStacks();
    ASSERT_TRUE(device->open(IoDevice::ReadWrite, callerOptions, nullptr));

    Kiv::ImageFileModel::Attributes attributes;
    attributes.widthPx = 640;
    attributes.heightPx = 480;
    attributes.sequenceCount = 6;
    // setAttributes takes the typed struct through its JSON conversion, and attributes() returns
    // JSON that converts back to the same values.
    device->setAttributes(attributes);
    EXPECT_EQ(device->attributes().get<Kiv::ImageFileModel::Attributes>().widthPx, 640);

    const auto loops = device->experiment().get<std::vector<Kiv::ImageFileModel::ExperimentLoop>>();
    ASSERT_EQ(loops.size(), 2u);
    // Loop order follows the experiment document, so loops[1] is the ZStackLoop entry with its
    // count of 2.
    EXPECT_EQ(loops[0].type, 2);
    EXPECT_EQ(loops[1].count, 2);

    Kiv::ImageFileModel::Metadata metadata;
    metadata.frameCount = 6;
    metadata.channels.resize(2);
    device->setMetadata(metadata);
    Kiv::ImageFileModel::Metadata back;
    // get_to fills an existing object instead of returning a new one.
    device->metadata().get_to(back);
    EXPECT_EQ(back.frameCount, 6);
    EXPECT_EQ(back.channels.size(), 2u);

    Kiv::ImageFileModel::TextInfo text;
    text.author = "me";
    device->setTextInfo(text);
    EXPECT_EQ(device->textInfo().get<Kiv::ImageFileModel::TextInfo>().author, "me");

    Kiv::ImageFileModel::FrameMetadata frame;
    frame.channels.resize(1);
    frame.channels[0].time.relativeTimeMs = 12.0;
    device->setFrameMetadata(5, frame);
    // The setter needs the ReadWrite open above; the pointer then reads the stored number back for
    // frame 5.
    EXPECT_EQ(device->frameMetadata(5, "/channels/0/time/relativeTimeMs"), 12.0);
}

TEST(IoImageFileDevice, SettersOfADeviceOpenForReadingThrowLogicError)
{
    TestImageFileDevice device;
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, callerOptions, nullptr));
    // Every setter checks the open mode and throws logic_error on a device opened ReadOnly.
    EXPECT_THROW(device.setAttributes(json::object()), std::logic_error);
    EXPECT_THROW(device.setMetadata(json::object()), std::logic_error);
    EXPECT_THROW(device.setFrameMetadata(0, json::object()), std::logic_error);
    EXPECT_THROW(device.setExperiment(json::array()), std::logic_error);
    EXPECT_THROW(device.setTextInfo(json::object()), std::logic_error);
    // Opening a device that is already open is also a logic error.
    EXPECT_THROW(device.open(IoDevice::ReadOnly, callerOptions, nullptr), std::logic_error);
}

TEST(IoImageFileDevice, WholeFileOperationsAreFoundBesideTheDeviceInterface)
{
    std::unique_ptr<IoImageFileDevice> device = std::make_unique<TestImageFileDevice>();
    // The file operations belong to IoFile, so the device pointer must cross-cast to it with
    // dynamic_cast.
    const Kiv::IoFile* files = dynamic_cast<const Kiv::IoFile*>(device.get());
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->copyFile("a.json", "b.json", false));
    EXPECT_TRUE(files->moveFile("b.json", "c.json"));
    EXPECT_TRUE(files->deleteFile("c.json"));
    // The fake logs each call as text; the third copyFile argument, false, is logged as 0.
    EXPECT_EQ(static_cast<TestImageFileDevice&>(*device).fileCalls,
              (std::vector<std::string>{"copy a.json b.json 0", "move b.json c.json", "delete c.json"}));
}

TEST(IoImageFileDevice, FrameIsReadThroughAFreshPixelDataDeviceOwnedByTheCaller)
{
    auto device = timeLapseOfStacks();
    std::vector<unsigned int> asked;
    // The factory records which frame it was asked for and returns a pattern-filled pixel device.
    device->makeImageData = [&asked](unsigned int index) {
        asked.push_back(index);
        auto pixels = std::make_unique<TestSupport::TestImageDataDevice>();
        pixels->fillPattern();
        return pixels;
    };
    ASSERT_TRUE(device->open(IoDevice::ReadOnly, callerOptions, nullptr));

    std::unique_ptr<Kiv::IoImageDataDevice> pixels = device->imageData(5);
    ASSERT_NE(pixels, nullptr);
    // imageData hands back a device that is not yet open; the caller owns it and opens it for
    // reading.
    EXPECT_EQ(pixels->openMode(), Kiv::IoImageDataDevice::NotOpen);
    ASSERT_TRUE(pixels->open(Kiv::IoImageDataDevice::Read));
    std::vector<unsigned char> frame(static_cast<std::size_t>(pixels->width() * pixels->height()));
    // The row stride passed is the width, so frame[5] is pixel (1, 1) only because the pattern is
    // four pixels wide.
    pixels->packedImage(frame.data(), pixels->width());
    EXPECT_EQ(frame[1], 4); // pattern value of pixel (1, 0)
    EXPECT_EQ(frame[5], 20); // pixel (1, 1)
    // The factory ran exactly once, for frame 5.
    EXPECT_EQ(asked, std::vector<unsigned int>{5});
    // Index 6 is past the six frames and throws before the factory is called.
    EXPECT_THROW(device->imageData(6), std::out_of_range);
}
