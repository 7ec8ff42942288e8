// How many file descriptors descriptors, frames and frame objects hold.
// A process commonly may hold 1,024: an open descriptor device holds its
// folder and its file and nothing more however many frames, frame objects
// and subfolders it has, a copy, move or delete of a whole image holds a
// handful however many it has, and a call that finds none left says so
// instead of reporting a frame missing. Each case runs in a child under
// that limit.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/NoFolderCalls.h"
#include "support/OpenFiles.h"

namespace fs = std::filesystem;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::asText;
using JsonTest::descriptorOf;
using JsonTest::hiddenNamesBelow;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using JsonTest::layOut;
using JsonTest::listing;
using JsonTest::nameOf;
using JsonTest::operate;
using JsonTest::Operation;
using JsonTest::readFrame;
using JsonTest::samples;
using JsonTest::writeFrame;
using Qv3Test::limitOpenFiles;
using Qv3Test::spendAllDescriptors;
using Qv3Test::writeFile;

namespace {

constexpr unsigned frameCount = 2000;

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

// "" when what the operation left of the image laid out in src is what it
// may leave: the copy, done, the image whole at both; not done, nothing at
// the target (dst holds only the empty subfolders `targetFolders`).
std::string leftBy(Operation operation, const ImageFiles& image, const fs::path& src, const fs::path& dst,
                   bool done, const std::vector<std::string>& targetFolders)
{
    const ImageAfter after(image);
    std::string fault;
    switch (operation) {
    case Operation::Copy:
        fault = after.wholeAt(src, true);
        if (fault.empty() && done)
            fault = after.wholeAt(dst, false);
        if (fault.empty() && !done && listing(dst) != targetFolders)
            fault = "not copied, but the target holds files";
        break;
    case Operation::Move: fault = after.afterMove(src, dst, done); break;
    case Operation::Delete: fault = after.afterDelete(src, done); break;
    }
    if (fault.empty() && !hiddenNamesBelow(src).empty())
        fault = "hidden " + hiddenNamesBelow(src).front() + " left at the source";
    if (fault.empty() && !hiddenNamesBelow(dst).empty())
        fault = "hidden " + hiddenNamesBelow(dst).front() + " left at the target";
    return fault;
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

// A folder per time point, 2,000 of them, one frame in each: a copy, a
// move and a delete of the image each hold a handful of descriptors, not
// one per subfolder, and do all of their work under the usual limit. The
// target's subfolders are there already: a copy or move makes none. Where
// the file system keeps no birth time, a copy holds its staged copies open
// only among the first files of its plan.
TEST_F(OpenFiles, WholeFileOperationsOnFramesInManySubfoldersAreDone)
{
    std::vector<std::string> frames, subfolders;
    for (unsigned i = 0; i < frameCount; ++i) {
        subfolders.push_back(frameName(i, "t%04u"));
        frames.push_back(subfolders.back() + "/f.tif");
    }
    struct Case
    {
        Operation operation;
        bool birthTime;
    };
    for (const Case& c : {Case{Operation::Copy, true}, Case{Operation::Move, true}, Case{Operation::Delete, true},
                          Case{Operation::Copy, false}}) {
        const Operation operation = c.operation;
        SCOPED_TRACE(std::string(nameOf(operation)) + (c.birthTime ? "" : " without birth time"));
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = layOut(src, frames);
        for (const std::string& subfolder : subfolders)
            fs::create_directories(dst / subfolder);
        const std::string result = underTheUsualLimit([&]() -> std::string {
            if (!Qv3Test::refuseCallsThroughNoFolder())
                return "cannot filter calls";
            std::optional<Qv3Test::WithoutBirthTime> noBirthTime;
            if (!c.birthTime)
                noBirthTime.emplace();
            errno = 0;
            return operate(operation, src, dst) ? "" : std::string("not done: ") + std::strerror(errno);
        });
        EXPECT_EQ(result, "");
        EXPECT_EQ(leftBy(operation, image, src, dst, result.empty(), subfolders), "");
    }
}

// A copy over an image of 2,000 frames in as many subfolders, on a file
// system that keeps no birth time, under the usual limit. It holds the
// first old files it examines, and beyond them only those the new image
// replaces where the file system gives out no handle either, which alone
// could not tell them from a file saved at their names meanwhile. An old
// image that the new one does not replace, or a file system that gives out
// handles, costs it a bounded number of descriptors: it is done.
TEST_F(OpenFiles, ACopyOverAnImageOfManyFramesIsDone)
{
    std::vector<std::string> frames, subfolders;
    for (unsigned i = 0; i < frameCount; ++i) {
        subfolders.push_back(frameName(i, "t%04u"));
        frames.push_back(subfolders.back() + "/f.tif");
    }
    struct Case
    {
        const char* what;
        bool replaced; // the new image has the old image's frame names
        bool handles;  // the file system gives out handles
    };
    const Case cases[] = {
        {"no old frame replaced, no handles", false, false},
        {"every old frame replaced, handles given", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        layOut(src, c.replaced ? frames : std::vector<std::string>{"a.tif"});
        std::vector<std::string> oldFrames = frames;
        oldFrames.push_back("old.tif");
        layOut(dst, oldFrames);
        const std::string result = underTheUsualLimit([&]() -> std::string {
            const Qv3Test::WithoutBirthTime noBirthTime(c.handles);
            errno = 0;
            return operate(Operation::Copy, src, dst, true) ? "" : std::string("not done: ") + std::strerror(errno);
        });
        EXPECT_EQ(result, "");
        EXPECT_FALSE(fs::exists(dst / "old.tif"));
    }
}

// Short of descriptors, a copy, a move or a delete fails and says why
// (EMFILE), wherever it runs out, and leaves what a failure of its kind may
// leave: a copy no file at the target, a move the image whole at one place,
// a delete the image whole or gone with frames left over. It never goes on
// to act through a folder it could not open. With none left it changes
// nothing. Each is tried with every descriptor spent but n, n = 0, 1, 2, ...
// until it is done: a handful is enough.
TEST_F(OpenFiles, WholeFileOperationsShortOfDescriptorsFailAsSuch)
{
    const std::vector<std::string> frames{"a.tif", "t0/f.tif", "t1/f.tif", "t2/f.tif"};
    const std::vector<std::string> subfolders{"t0", "t1", "t2"};
    constexpr int handful = 32;
    for (const Operation operation : {Operation::Copy, Operation::Move, Operation::Delete}) {
        SCOPED_TRACE(nameOf(operation));
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            if (!limitOpenFiles(64) || !Qv3Test::refuseCallsThroughNoFolder())
                return "cannot limit open files or filter calls";
            for (int left = 0; left <= handful; ++left) {
                Qv3Test::TempDir root;
                const fs::path src = root.path() / "src", dst = root.path() / "dst";
                const ImageFiles image = layOut(src, frames);
                for (const std::string& subfolder : subfolders)
                    fs::create_directories(dst / subfolder);
                std::vector<int> spent = spendAllDescriptors();
                for (int i = 0; i < left && !spent.empty(); ++i) {
                    ::close(spent.back());
                    spent.pop_back();
                }
                errno = 0;
                const bool done = operate(operation, src, dst);
                const int code = errno;
                for (int fd : spent)
                    ::close(fd);
                const std::string with = "with " + std::to_string(left) + " left: ";
                if (!done && code != EMFILE && code != ENFILE)
                    return with + "not done, errno " + std::to_string(code) + " (" + std::strerror(code) + ")";
                const std::string fault = leftBy(operation, image, src, dst, done, subfolders);
                if (!fault.empty())
                    return with + fault;
                if (left == 0 && (done || !ImageAfter(image).wholeAt(src, true).empty() || listing(dst) != subfolders))
                    return with + "changed the image";
                if (done)
                    return "";
            }
            return "not done with " + std::to_string(handful) + " descriptors left";
        });
        EXPECT_EQ(result, "");
    }
}

// A copy or a move holds descriptors for its undo from the start. One that
// cannot have them (another thread of the process holds every descriptor
// for a moment) does not start: it fails with EMFILE and changes nothing,
// rather than run without the means to take its steps back.
TEST_F(OpenFiles, AnOperationWithoutDescriptorsForItsUndoDoesNotStart)
{
    const std::vector<std::string> frames{"a.tif", "t0/f.tif"};
    for (const Operation operation : {Operation::Copy, Operation::Move}) {
        SCOPED_TRACE(nameOf(operation));
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = layOut(src, frames);
        fs::create_directories(dst / "t0");
        bool refused = false, done = true;
        int error = 0;
        {
            // The first descriptor duplicated for the undo's reserve.
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                if (refused || call.call != Qv3Test::Call::Fcntl || call.flags != F_DUPFD_CLOEXEC)
                    return 0;
                refused = true;
                return EMFILE;
            });
            errno = 0;
            done = operate(operation, src, dst);
            error = errno;
        }
        ASSERT_TRUE(refused);
        EXPECT_FALSE(done);
        EXPECT_EQ(error, EMFILE) << std::strerror(error);
        EXPECT_EQ(ImageAfter(image).wholeAt(src, true), "");
        EXPECT_EQ(listing(dst), std::vector<std::string>{"t0"});
        EXPECT_TRUE(fs::is_empty(dst / "t0"));
    }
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
        const std::vector<int> spent = spendAllDescriptors();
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
