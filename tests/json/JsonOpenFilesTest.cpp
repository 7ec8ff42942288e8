// How many file descriptors descriptors, frames and frame objects hold.
// A process commonly may hold 1,024: an open descriptor device holds its
// folder and its file and nothing more however many frames, frame objects
// and subfolders it has, and a call that finds none left says so instead
// of reporting a frame missing. Each case runs in a child under that limit.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "support/LimitedChild.h"

namespace fs = std::filesystem;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::asText;
using JsonTest::descriptorOf;
using JsonTest::readFrame;
using JsonTest::samples;
using JsonTest::writeFrame;
using Qv3Test::writeFile;

namespace {

constexpr unsigned frameCount = 2000;

bool limitOpenFiles(rlim_t count)
{
    const rlimit limit{count, count};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Runs work in a child that may hold at most 1,024 file descriptors.
std::string underTheUsualLimit(const std::function<std::string()>& work)
{
    return Qv3Test::inLimitedChild([&]() -> std::string {
        if (!limitOpenFiles(1024))
            return "cannot limit open files";
        return work();
    }, 512, 120);
}

std::string frameName(unsigned i, const char* pattern)
{
    char name[32];
    std::snprintf(name, sizeof name, pattern, i);
    return name;
}

// The frames of an open descriptor, each read through its own frame object,
// all of which live at once; "" when all hold their pixels.
std::string readAllAtOnce(JsonFileDevice& device)
{
    std::vector<std::unique_ptr<IoImageDataDevice>> objects;
    for (unsigned i = 0; i < frameCount; ++i)
        objects.push_back(device.imageData(i));
    for (unsigned i = 0; i < frameCount; ++i) {
        if (!objects[i]->open(IoImageDataDevice::Read))
            return "frame " + std::to_string(i) + " does not open";
        std::string pixels(16, '\0');
        objects[i]->readCurrentPlane(pixels.data(), 8);
        objects[i]->close();
        if (pixels != asText(samples(static_cast<int>(i))))
            return "frame " + std::to_string(i) + " holds other pixels";
    }
    return "";
}

class OpenFiles : public JsonTest::DescriptorTest
{
};

// Frames in 2,000 subfolders, one each, all rewritten through one device
// opened for update: the subfolders are entered for each frame and not kept.
TEST_F(OpenFiles, FramesInManySubfoldersAreAllRewritten)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < frameCount; ++i) {
        names.push_back(frameName(i, "f%04u/a.tif"));
        fs::create_directory(dir.path() / frameName(i, "f%04u"));
        writeFile(dir.file(names.back()), "the frame before");
    }
    writeFile(dir.file("run.json"), descriptorOf(names).dump());
    const std::string result = underTheUsualLimit([&]() -> std::string {
        {
            JsonFileDevice device(dir.file("run.json"));
            if (!device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr))
                return "cannot open";
            for (unsigned i = 0; i < frameCount; ++i)
                if (!writeFrame(device, i, static_cast<int>(i)))
                    return "frame " + std::to_string(i) + " not written";
        }
        JsonFileDevice device(dir.file("run.json"));
        if (!device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr))
            return "cannot open again";
        return readAllAtOnce(device);
    });
    EXPECT_EQ(result, "");
}

// 2,000 frame objects of one descriptor alive at once, each then opened and
// read in turn; and 450 devices open at once on one descriptor.
TEST_F(OpenFiles, ManyFrameObjectsAndDevicesLiveAtOnce)
{
    {
        JsonFileDevice device(dir.file("run.json"));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(JsonTest::attributesFor(frameCount));
        for (unsigned i = 0; i < frameCount; ++i)
            ASSERT_TRUE(writeFrame(device, i, static_cast<int>(i)));
    }
    const std::string result = underTheUsualLimit([&]() -> std::string {
        JsonFileDevice device(dir.file("run.json"));
        if (!device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr))
            return "cannot open";
        const std::string frames = readAllAtOnce(device);
        if (!frames.empty())
            return frames;
        std::vector<std::unique_ptr<JsonFileDevice>> devices;
        for (int i = 0; i < 450; ++i) {
            devices.push_back(std::make_unique<JsonFileDevice>(dir.file("run.json")));
            if (!devices.back()->open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr))
                return "device " + std::to_string(i) + " does not open";
        }
        return readFrame(*devices.back(), frameCount - 1) == asText(samples(static_cast<int>(frameCount) - 1)) ? ""
                                                                                             : "last frame unread";
    });
    EXPECT_EQ(result, "");
}

// With no file descriptor left, a frame that is there does not open and a
// descriptor does not open, and each says why: EMFILE, or an error naming
// the cause. Once descriptors are free again, the same frame object, made
// while none was left, reads its frame.
TEST_F(OpenFiles, NoDescriptorLeftIsReportedAsSuch)
{
    writeFile(dir.file("run.json"), descriptorOf({"f0.tif"}).dump());
    {
        JsonFileDevice device(dir.file("run.json"));
        ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
        ASSERT_TRUE(writeFrame(device, 0, 7));
    }
    const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
        if (!limitOpenFiles(64))
            return "cannot limit open files";
        JsonFileDevice device(dir.file("run.json"));
        if (!device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr))
            return "cannot open";
        std::vector<int> spent;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            spent.push_back(fd);
        std::string faults;
        const auto failsForWantOfDescriptors = [&](const char* what, const std::function<bool()>& call) {
            bool done = false;
            errno = 0;
            const std::string error = Qv3Test::errorText([&] { done = call(); });
            const int code = errno;
            if (done)
                faults += std::string(what) + " succeeded; ";
            else if (error.empty() ? code != EMFILE : error.find("Too many open files") == std::string::npos)
                faults += std::string(what) + ": '" + error + "', errno " + std::to_string(code) + "; ";
        };
        std::unique_ptr<IoImageDataDevice> frame;
        failsForWantOfDescriptors("frame", [&] {
            frame = device.imageData(0);
            return frame->open(IoImageDataDevice::Read);
        });
        JsonFileDevice other(dir.file("run.json"));
        failsForWantOfDescriptors("descriptor", [&] {
            return other.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr);
        });
        for (int fd : spent)
            ::close(fd);
        std::string pixels(16, '\0');
        if (!frame || !frame->open(IoImageDataDevice::Read))
            return faults + "the frame object made meanwhile does not open";
        frame->readCurrentPlane(pixels.data(), 8);
        if (pixels != asText(samples(7)))
            faults += "the frame object made meanwhile reads other pixels";
        return faults;
    });
    EXPECT_EQ(result, "");
}

} // namespace
