// Descriptor saves, frame rewrites, opens, moves and deletes during which
// one file call fails, as a disk or file system fails it (EIO, or EFBIG
// past the size a process may write): what they leave behind is the old
// file or the new one, each whole, and never a file they made and gave up.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "support/FailingCalls.h"
#include "support/FileSizeLimit.h"
#include "support/LimitedChild.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::asText;
using JsonTest::descriptorOf;
using JsonTest::hiddenNamesBelow;
using JsonTest::ImageAfter;
using JsonTest::listing;
using JsonTest::readFrame;
using JsonTest::samples;
using JsonTest::writeFrame;
using Qv3Test::Call;
using Qv3Test::FailingCall;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

class FailedCalls : public JsonTest::DescriptorTest
{
};

// A descriptor with a second hard link is saved in place: the new text goes
// over the old one in the file both names share. A shorter text whose cut
// fails leaves the new document, padded to the old length, as valid JSON
// under both names; a longer text whose write fails, after its room was
// reserved, leaves the old text and the old length.
TEST_F(FailedCalls, InPlaceSaveLeavesValidJsonWhenACallFails)
{
    struct Case
    {
        const char* what;
        Call call;
        std::string description; // of the new text
        bool keepsOld;           // the file holds the old bytes afterwards
    };
    const Case cases[] = {
        {"shorter text, cut fails", Call::Ftruncate, "", false},
        {"longer text, write fails", Call::Pwrite, std::string(4096, 'x'), true},
    };
    json old = descriptorOf({"a.tif"});
    old["textInfo"] = {{"description", std::string(300, 'o')}};
    const std::string oldText = old.dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir folder;
        const std::string path = folder.file("run.json"), link = folder.file("link.json");
        writeFile(path, oldText);
        fs::create_hard_link(path, link);
        JsonFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
        device.setTextInfo({{"description", c.description}});
        {
            const FailingCall failing(c.call, EIO);
            Qv3Test::errorText([&] { device.flush(); });
            EXPECT_TRUE(failing.fired());
        }
        const std::string text = readFile(path);
        EXPECT_EQ(readFile(link), text);
        if (c.keepsOld) {
            EXPECT_EQ(text, oldText);
        } else {
            const json saved = json::parse(text, nullptr, false);
            ASSERT_FALSE(saved.is_discarded()) << text;
            EXPECT_EQ(saved["textInfo"]["description"], c.description);
            EXPECT_EQ(text.size(), oldText.size());
        }
        EXPECT_EQ(listing(folder.path()), (std::vector<std::string>{"link.json", "run.json"}));
    }
}

// A frame file that exists is rewritten beside itself and renamed into
// place only once the whole TIFF is written: a write that fails half-way
// (a disk error, or the size limit of the process) leaves the old frame
// file as it was, and nothing beside it.
TEST_F(FailedCalls, FailedFrameRewriteLeavesTheOldFrame)
{
    struct Case
    {
        const char* what;
        bool sizeLimit; // else one write fails with EIO
    };
    for (const Case& c : {Case{"write fails", false}, Case{"size limit", true}}) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir folder;
        writeFile(folder.file("run.json"), descriptorOf({"f0.tif"}).dump());
        {
            JsonFileDevice device(folder.file("run.json"));
            ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
            ASSERT_TRUE(writeFrame(device, 0, 100));
        }
        const std::string oldFrame = readFile(folder.file("f0.tif"));
        const std::string oldDescriptor = readFile(folder.file("run.json"));
        {
            JsonFileDevice device(folder.file("run.json"));
            ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
            const auto rewrite = [&] { Qv3Test::errorText([&] { writeFrame(device, 0, 900); }); };
            if (c.sizeLimit) {
                const Qv3Test::FileSizeLimit limit(oldFrame.size() / 2);
                rewrite();
            } else {
                const FailingCall failing(Call::Pwrite, EIO);
                rewrite();
                EXPECT_TRUE(failing.fired());
            }
            EXPECT_EQ(readFrame(device, 0), asText(samples(100)));
        }
        EXPECT_EQ(readFile(folder.file("f0.tif")), oldFrame);
        EXPECT_EQ(readFile(folder.file("run.json")), oldDescriptor);
        EXPECT_EQ(listing(folder.path()), (std::vector<std::string>{"f0.tif", "run.json"}));
    }
}

// A new descriptor whose open fails after the file was made (any one of
// the status calls on the way failing) leaves no file behind.
TEST_F(FailedCalls, FailedOpenOfANewDescriptorLeavesNoFile)
{
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_LT(nth, 20u) << "the open makes ever more status calls";
        bool opened = false, fired = false;
        {
            JsonFileDevice device(dir.file("new.json"));
            const FailingCall failing(Call::Fstat, EIO, nth);
            opened = device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr);
            fired = failing.fired();
        }
        EXPECT_EQ(fs::exists(dir.path() / "new.json"), opened);
        fs::remove(dir.path() / "new.json");
        if (!fired)
            break;
    }
}

// A move or a delete one of whose removals fails (a file server refusing
// it) leaves what a failure of its kind may leave: a move, the image whole
// at its source, or whole at its target with source names left over as
// further links to its files; a delete, the image whole, or its descriptor
// gone with frames left over. Neither leaves a file under a hidden name,
// and true means all of the work was done. Each removal the call makes is
// made to fail in turn.
TEST_F(FailedCalls, FailedRemovalLeavesAWholeImageAndNothingHidden)
{
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const bool move : {true, false}) {
        for (unsigned nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(move ? "move" : "delete") + ", removal " + std::to_string(nth) + " fails");
            ASSERT_LT(nth, 20u) << "the call makes ever more removals";
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const JsonTest::ImageFiles image = JsonTest::layOut(src, frames);
            fs::create_directories(dst / "sub");
            const JsonFileDevice files;
            bool done = false, fired = false;
            {
                const FailingCall failing(Call::Unlinkat, EIO, nth);
                done = move ? files.moveFile((src / "run.json").string(), (dst / "run.json").string())
                            : files.deleteFile((src / "run.json").string());
                fired = failing.fired();
            }
            const ImageAfter after(image);
            EXPECT_EQ(move ? after.afterMove(src, dst, done) : after.afterDelete(src, done), "");
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
            if (!fired) {
                EXPECT_TRUE(done);
                break;
            }
        }
    }
}

} // namespace
