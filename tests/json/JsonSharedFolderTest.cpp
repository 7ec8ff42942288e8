// Descriptors in folders shared with others, who may rename files and
// folders and put links or FIFOs in them while a descriptor is open; whole-
// file operations whose reads fail; saves on a full disk; long names; the
// mode bits copies and saves give.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "io/IoImageDataDevice.h"
#include "support/FileSizeLimit.h"
#include "support/LimitedChild.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::asText;
using JsonTest::attributesFor;
using JsonTest::becomeNobody;
using JsonTest::descriptorOf;
using JsonTest::giveToNobody;
using JsonTest::listing;
using JsonTest::notOrdinary;
using JsonTest::readFrame;
using JsonTest::samples;
using JsonTest::statusOf;
using JsonTest::writeFrame;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

class SharedFolder : public JsonTest::DescriptorTest
{
};

// A descriptor opened for update, whose name is then swapped for a link to
// a file elsewhere while the old file is renamed aside: the save writes
// neither, and says so. As root the link leads to a root-only file and the
// descriptor belongs to another user; as an ordinary user, to that user's
// own file in another folder.
TEST_F(SharedFolder, SaveIntoANameSwappedForALinkWritesNothing)
{
    struct Case
    {
        const char* who;
        bool asNobody;
        mode_t victimMode;
    };
    for (const Case& c : {Case{"root", false, 0600}, Case{"an ordinary user", true, 0644}}) {
        SCOPED_TRACE(c.who);
        Qv3Test::TempDir shared, elsewhere;
        const std::string text = descriptorOf({"a.tif"}).dump();
        writeFile(shared.file("run.json"), text);
        writeFile(elsewhere.file("victim"), "victim's own");
        ::chmod(elsewhere.file("victim").c_str(), c.victimMode);
        if (!giveToNobody(shared.path()) || (c.asNobody && !giveToNobody(elsewhere.path())))
            GTEST_SKIP() << "files cannot be given to another user here";
        const struct stat victimBefore = statusOf(elsewhere.file("victim"));

        const std::string error = Qv3Test::inLimitedChild([&]() -> std::string {
            if (c.asNobody && !becomeNobody())
                return notOrdinary;
            JsonFileDevice device(shared.file("run.json"));
            if (!device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr))
                return "cannot open";
            device.setTextInfo({{"author", "swapped"}});
            fs::rename(shared.path() / "run.json", shared.path() / "aside.json");
            fs::create_symlink(elsewhere.path() / "victim", shared.path() / "run.json");
            return Qv3Test::errorText([&] { device.close(); });
        });
        if (error == notOrdinary)
            GTEST_SKIP() << error;
        EXPECT_NE(error.find("is no longer the file that was opened"), std::string::npos) << error;
        EXPECT_EQ(readFile(elsewhere.file("victim")), "victim's own");
        const struct stat victimAfter = statusOf(elsewhere.file("victim"));
        EXPECT_EQ(victimAfter.st_uid, victimBefore.st_uid);
        EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
        EXPECT_EQ(victimAfter.st_ino, victimBefore.st_ino);
        EXPECT_EQ(readFile(shared.file("aside.json")), text);
        EXPECT_TRUE(fs::is_symlink(shared.path() / "run.json"));
        EXPECT_EQ(listing(shared.path()), (std::vector<std::string>{"aside.json", "run.json"}));
    }
}

// The descriptor's folder renamed after open, and a link to another folder
// put in its place: frames are written and read, and the descriptor saved,
// in the folder that was opened; the other folder is never touched.
TEST_F(SharedFolder, FramesAndSaveStayInTheFolderOpenedWhenItIsSwappedForALink)
{
    const fs::path lab = dir.path() / "lab";
    Qv3Test::TempDir other;
    fs::create_directories(lab / "exp");
    writeFile((lab / "exp/img.json").string(), descriptorOf({"f0.tif"}).dump());
    writeFile(other.file("f0.tif"), "other's frame");
    const std::vector<std::string> otherBefore = listing(other.path());

    JsonFileDevice device((lab / "exp/img.json").string());
    ASSERT_TRUE(device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
    fs::rename(lab / "exp", lab / "aside");
    fs::create_directory_symlink(other.path(), lab / "exp");
    ASSERT_TRUE(writeFrame(device, 0, 300));
    EXPECT_EQ(readFrame(device, 0), asText(samples(300)));
    device.setTextInfo({{"author", "kept"}});
    device.close();

    EXPECT_EQ(readFile(other.file("f0.tif")), "other's frame");
    EXPECT_EQ(listing(other.path()), otherBefore);
    JsonFileDevice moved((lab / "aside/img.json").string());
    ASSERT_TRUE(moved.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_EQ(moved.textInfo()["author"], "kept");
    EXPECT_EQ(readFrame(moved, 0), asText(samples(300)));
}

// A link at a listed frame's name is never written through, even when it
// stays in the folder; it is still read through when it does. A frame
// refused this way leaves the file behind the link as it was.
TEST_F(SharedFolder, FrameWritesNeverGoThroughALink)
{
    Qv3Test::TempDir elsewhere;
    struct Case
    {
        const char* what;
        std::string target;
        bool readable; // a TIFF in the folder: read through the link
    };
    const Case cases[] = {
        {"another descriptor of the folder", "a.json", false},
        {"another descriptor's frame file", "a_f0.tif", true},
        {"a file in another folder", elsewhere.file("notes.tif"), false},
    };
    writeFile(elsewhere.file("notes.tif"), "notes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir folder;
        writeFile(folder.file("a.json"), descriptorOf({"a_f0.tif"}).dump());
        {
            JsonFileDevice a(folder.file("a.json"));
            ASSERT_TRUE(a.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
            ASSERT_TRUE(writeFrame(a, 0, 100));
        }
        const std::string aText = readFile(folder.file("a.json"));
        const std::string aFrame = readFile(folder.file("a_f0.tif"));
        writeFile(folder.file("b.json"), descriptorOf({"b_f0.tif"}).dump());
        fs::create_symlink(c.target, folder.path() / "b_f0.tif");

        JsonFileDevice b(folder.file("b.json"));
        ASSERT_TRUE(b.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
        EXPECT_FALSE(writeFrame(b, 0, 500));
        EXPECT_EQ(readFile(folder.file("a.json")), aText);
        EXPECT_EQ(readFile(folder.file("a_f0.tif")), aFrame);
        EXPECT_EQ(readFile(elsewhere.file("notes.tif")), "notes");
        EXPECT_TRUE(fs::is_symlink(folder.path() / "b_f0.tif"));
        if (c.readable) {
            EXPECT_EQ(readFrame(b, 0), asText(samples(100)));
        }
    }
}

// A frame the TIFF writer refuses (a sample width it has no form for)
// leaves the frame file it would have replaced as it was.
TEST_F(SharedFolder, RefusedFrameWriteLeavesTheOldFrameFile)
{
    json doc = descriptorOf({"f0.tif"});
    doc["attributes"]["bitsPerComponentInMemory"] = 12;
    writeFile(dir.file("f0.tif"), "the frame as it was");
    auto device = open(doc, IoDevice::ReadWrite);
    auto frame = device->imageData(0);
    EXPECT_THROW(frame->open(IoImageDataDevice::Write), std::invalid_argument);
    EXPECT_EQ(readFile(dir.file("f0.tif")), "the frame as it was");
}

// A FIFO where a descriptor names a file: every operation refuses it at
// once instead of waiting for a writer. Each runs in a child that is killed
// if it blocks.
TEST_F(SharedFolder, FifoAtANameIsRefusedWithoutBlocking)
{
    const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    writeFile((src / "run.json").string(), descriptorOf({"fifo.tif"}).dump());
    writeFile((src / "plain.json").string(), descriptorOf({}).dump());
    ASSERT_EQ(::mkfifo((src / "fifo.tif").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((src / "fifo.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dst / "fifo.json").c_str(), 0644), 0);
    const JsonFileDevice files;
    const auto openFrame = [&](IoDevice::OpenMode mode, IoImageDataDevice::OpenMode frameMode) {
        JsonFileDevice device((src / "run.json").string());
        return device.open(mode, IoImageFileDevice::NoOptions, nullptr) &&
               device.imageData(0)->open(frameMode);
    };
    const auto openDescriptor = [&](IoDevice::OpenMode mode) {
        JsonFileDevice device((src / "fifo.json").string());
        return device.open(mode, IoImageFileDevice::NoOptions, nullptr);
    };
    struct Case
    {
        const char* what;
        std::function<bool()> operation;
        bool expected;
    };
    const Case cases[] = {
        {"frame read", [&] { return openFrame(IoDevice::ReadOnly, IoImageDataDevice::Read); }, false},
        {"frame write", [&] { return openFrame(IoDevice::ReadWrite, IoImageDataDevice::Write); }, false},
        {"descriptor read", [&] { return openDescriptor(IoDevice::ReadOnly); }, false},
        {"descriptor update", [&] { return openDescriptor(IoDevice::Update); }, false},
        {"copy of the image",
         [&] { return files.copyFile((src / "run.json").string(), (dst / "run.json").string(), true); }, false},
        {"copy of a FIFO descriptor",
         [&] { return files.copyFile((src / "fifo.json").string(), (dst / "x.json").string(), true); }, false},
        {"overwriting copy onto a FIFO descriptor",
         [&] { return files.copyFile((src / "plain.json").string(), (dst / "fifo.json").string(), true); }, false},
        {"move", [&] { return files.moveFile((src / "run.json").string(), (dst / "run.json").string()); }, false},
        {"move of a FIFO descriptor",
         [&] { return files.moveFile((src / "fifo.json").string(), (dst / "x.json").string()); }, false},
        {"delete of a FIFO descriptor", [&] { return files.deleteFile((src / "fifo.json").string()); }, false},
        // The FIFO is no file of the image's: left where it is.
        {"delete", [&] { return files.deleteFile((src / "run.json").string()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = [&] { return std::string(c.operation() ? "true" : "false"); };
        const std::string result = Qv3Test::inLimitedChild(outcome, 256, 10);
        EXPECT_EQ(result, c.expected ? "true" : "false");
    }
    EXPECT_EQ(fs::status(src / "fifo.tif").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(src / "fifo.json").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(dst / "fifo.json").type(), fs::file_type::fifo);
}

// Moves and deletes whose descriptor cannot be read, or one of whose frames
// cannot be examined, fail and change nothing. Run as an ordinary user, for
// whom permissions make those reads fail.
TEST_F(SharedFolder, MoveAndDeleteThatCannotReadChangeNothing)
{
    struct Case
    {
        const char* what;
        bool move;
        const char* lockedPath; // made unreadable and unsearchable
    };
    const Case cases[] = {
        {"delete, descriptor unreadable", false, "run.json"},
        {"move, descriptor unreadable", true, "run.json"},
        {"delete, a frame's folder unsearchable", false, "sub"},
        {"move, a frame's folder unsearchable", true, "sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        fs::create_directories(src / "sub");
        fs::create_directories(dst);
        writeFile((src / "run.json").string(), descriptorOf({"a.tif", "b.tif", "sub/c.tif"}).dump());
        for (const char* frame : {"a.tif", "b.tif", "sub/c.tif"})
            writeFile((src / frame).string(), frame);
        if (!giveToNobody(root.path()))
            GTEST_SKIP() << "files cannot be given to another user here";
        ::chmod((src / c.lockedPath).c_str(), fs::is_directory(src / c.lockedPath) ? 0600 : 0200);
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            if (!becomeNobody())
                return notOrdinary;
            const JsonFileDevice files;
            const bool done = c.move ? files.moveFile((src / "run.json").string(), (dst / "run.json").string())
                                     : files.deleteFile((src / "run.json").string());
            return done ? "true" : "false";
        });
        if (result == notOrdinary)
            GTEST_SKIP() << result;
        EXPECT_EQ(result, "false");
        EXPECT_EQ(listing(src), (std::vector<std::string>{"a.tif", "b.tif", "run.json", "sub"}));
        EXPECT_EQ(listing(src / "sub"), std::vector<std::string>{"c.tif"});
        EXPECT_TRUE(listing(dst).empty());
    }
}

// An ordinary user writes a new image. Each new frame file is written down
// in the descriptor's record before it appears: made without a name, then
// linked at its name by its handle. An ordinary user may link a handle only
// through /proc, so where there is none (containers, chroots) the frame is
// made at its name instead. Either way the image is written whole, and
// nothing hidden is left.
TEST_F(SharedFolder, AnOrdinaryUserWritesANewImage)
{
    Qv3Test::TempDir root;
    if (!giveToNobody(root.path()))
        GTEST_SKIP() << "files cannot be given to another user here";
    const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
        if (!becomeNobody())
            return notOrdinary;
        JsonFileDevice device(root.file("new.json"));
        if (!device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr))
            return std::string("does not open: ") + std::strerror(errno);
        device.setAttributes(JsonTest::attributesFor(2));
        for (int i = 0; i < 2; ++i)
            if (!writeFrame(device, static_cast<unsigned>(i), 100 * (i + 1)))
                return "frame " + std::to_string(i) + " not written: " + std::strerror(errno);
        return Qv3Test::errorText([&] { device.close(); });
    });
    if (result == notOrdinary)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    JsonFileDevice written(root.file("new.json"));
    ASSERT_TRUE(written.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(readFrame(written, static_cast<unsigned>(i)), asText(samples(100 * (i + 1)))) << i;
    EXPECT_EQ(JsonTest::hiddenNamesBelow(root.path()), std::vector<std::string>{});
}

// A descriptor with a second hard link is saved in place. On a disk that
// cannot hold the new text, the save fails before a byte of the old text
// goes: both names keep it whole. The child gets a small file system of its
// own where the machine allows a mount, else a limit on the size of the
// files it writes.
TEST_F(SharedFolder, InPlaceSaveOnAFullDiskKeepsTheOldText)
{
    const fs::path small = dir.path() / "small";
    fs::create_directories(small);
    const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
        const bool mounted = Qv3Test::mountTinyFileSystem(small.string(), 64 * 1024);
        const std::string text = descriptorOf({"a.tif"}).dump(2);
        const std::string path = (small / "run.json").string();
        writeFile(path, text);
        fs::create_hard_link(path, small / "link.json");
        JsonFileDevice device(path);
        if (!device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr))
            return "cannot open";
        device.setTextInfo({{"description", std::string(128 * 1024, 'x')}});
        std::string error;
        if (mounted) {
            error = Qv3Test::errorText([&] { device.flush(); });
        } else {
            const Qv3Test::FileSizeLimit limit(static_cast<rlim_t>(text.size()) + 100);
            error = Qv3Test::errorText([&] { device.flush(); });
        }
        std::string faults;
        if (error.find("JsonFileDevice: could not write") == std::string::npos)
            faults += "save did not fail: '" + error + "'; ";
        if (readFile(path) != text || readFile((small / "link.json").string()) != text)
            faults += "old text not whole; ";
        if (listing(small) != std::vector<std::string>{"link.json", "run.json"})
            faults += "files left beside it; ";
        return faults;
    });
    EXPECT_EQ(result, "");
}

// Names of 255 bytes, the most a name may have: new descriptors are
// written, saved and copied under them, and nothing is left beside them.
TEST_F(SharedFolder, LongestNamesAreWrittenSavedAndCopied)
{
    const std::string name = std::string(250, 'd') + ".json";
    const fs::path copy = dir.path() / "copy" / (std::string(250, 'c') + ".json");
    fs::create_directories(copy.parent_path());
    {
        JsonFileDevice device(dir.file(name));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributesFor(2));
        ASSERT_TRUE(writeFrame(device, 0, 10));
        ASSERT_TRUE(writeFrame(device, 1, 20));
    }
    {
        JsonFileDevice device(dir.file(name));
        ASSERT_TRUE(device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
        device.setTextInfo({{"author", "long"}});
    }
    const JsonFileDevice files;
    ASSERT_TRUE(files.copyFile(dir.file(name), copy.string(), false));
    ASSERT_TRUE(files.copyFile(dir.file(name), copy.string(), true));
    JsonFileDevice reader(copy.string());
    ASSERT_TRUE(reader.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_EQ(reader.textInfo()["author"], "long");
    EXPECT_EQ(readFrame(reader, 1), asText(samples(20)));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"copy", name, "seq001_c1.tif", "seq002_c1.tif"}));
    // Copied over the first copy, the frames take free names beside its own,
    // which go.
    EXPECT_EQ(listing(copy.parent_path()),
              (std::vector<std::string>{copy.filename().string(), "seq001_c1_2.tif", "seq002_c1_2.tif"}));
}

// A copy over a file, and a save, give permission bits only: a set-user-ID,
// set-group-ID or sticky bit the old file carried is not carried over.
TEST_F(SharedFolder, CopiesAndSavesGivePermissionBitsOnly)
{
    const mode_t special = S_ISUID | S_ISGID | S_ISVTX | 0755;
    writeFile(dir.file("src.json"), descriptorOf({}).dump());
    writeFile(dir.file("dst.json"), descriptorOf({}).dump());
    ASSERT_EQ(::chmod(dir.file("dst.json").c_str(), special), 0);
    const JsonFileDevice files;
    ASSERT_TRUE(files.copyFile(dir.file("src.json"), dir.file("dst.json"), true));
    EXPECT_EQ(statusOf(dir.file("dst.json")).st_mode & 07777, 0755u);

    ASSERT_EQ(::chmod(dir.file("dst.json").c_str(), special), 0);
    {
        JsonFileDevice device(dir.file("dst.json"));
        ASSERT_TRUE(device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
        device.setTextInfo({{"author", "S"}});
    }
    EXPECT_EQ(statusOf(dir.file("dst.json")).st_mode & 07777, 0755u);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"dst.json", "src.json"}));
}

} // namespace
