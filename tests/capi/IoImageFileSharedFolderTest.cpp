// The facade's files in folders shared with others: a copy never writes
// where a link at its target name leads, and no open or copy of any format
// opens a FIFO at a name (which would wake the process waiting to write
// into it) before it knows the name is a regular file.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/IoImageFile.h"
#include "support/FifoWriter.h"
#include "support/LimitedChild.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"
#include "support/TiffMaker.h"

namespace fs = std::filesystem;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFile;
using Kiv::IoImageFileDevice;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

// A small file of each format, made without the SDK's writers.
std::string tiffBytes()
{
    Qv3Test::TiffImage image;
    image.width = 4;
    image.height = 2;
    image.pixels = "abcdefgh";
    return Qv3Test::makeTiff(image);
}

std::string containerBytes()
{
    const Kiv::ByteVector bytes = Qv3Files::build(Qv3Files::FrameFile{});
    return std::string(bytes.begin(), bytes.end());
}

const char* const descriptorText =
    R"({"attributes": {"widthPx": 4, "heightPx": 2, "componentCount": 1, "bitsPerComponentInMemory": 8,)"
    R"( "sequenceCount": 1}, "frames": [{"files": ["f0.tif"]}]})";

std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Another user put a link to root's own file at the name a copy writes to:
// the copy refuses, and the file and the link stay as they were.
TEST(IoImageFileSharedFolder, CopyNeverWritesWhereALinkAtTheTargetLeads)
{
    struct Case
    {
        const char* extension;
        std::string bytes;
    };
    const Case cases[] = {{".tif", tiffBytes()}, {".qv3", containerBytes()}, {".json", descriptorText}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        Qv3Test::TempDir shared, elsewhere;
        const fs::path out = shared.path() / "out";
        fs::create_directory(out);
        const std::string source = shared.file(std::string("source") + c.extension);
        const std::string target = (out / (std::string("target") + c.extension)).string();
        writeFile(source, c.bytes);
        writeFile(shared.file("f0.tif"), tiffBytes());
        writeFile(elsewhere.file("secret"), "root's own");
        ::chmod(elsewhere.file("secret").c_str(), 0600);
        fs::create_symlink(elsewhere.file("secret"), target);

        EXPECT_FALSE(IoImageFile::copyFile(source, target, true));
        EXPECT_TRUE(readFile(elsewhere.file("secret")) == "root's own") << "the file behind the link was written";
        EXPECT_EQ(listing(elsewhere.path()), std::vector<std::string>{"secret"});
        ASSERT_TRUE(fs::is_symlink(target));
        EXPECT_EQ(fs::read_symlink(target), elsewhere.file("secret"));
        EXPECT_EQ(listing(out), std::vector<std::string>{fs::path(target).filename().string()});
    }
}

// A FIFO at a name the facade opens or copies from, with a writer waiting
// on it: every format looks at the name without opening it, refuses it,
// and leaves the writer waiting.
TEST(IoImageFileSharedFolder, FifoAtANameIsNeverOpened)
{
    const auto openImage = [](const std::string& name, IoDevice::OpenMode mode) {
        IoImageFile file(name);
        return file.open(mode, IoImageFileDevice::NoOptions, nullptr);
    };
    const auto openFrame = [](const std::string& descriptor, IoDevice::OpenMode mode,
                              IoImageDataDevice::OpenMode frameMode) {
        IoImageFile file(descriptor);
        return file.open(mode, IoImageFileDevice::NoOptions, nullptr) && file.imageData(0)->open(frameMode);
    };
    struct Case
    {
        const char* what;
        const char* fifo; // the name the FIFO takes
        std::function<bool(const Qv3Test::TempDir&)> call;
    };
    const Case cases[] = {
        {"descriptor read", "fifo.json",
         [&](const Qv3Test::TempDir& d) { return openImage(d.file("fifo.json"), IoDevice::ReadOnly); }},
        {"descriptor update", "fifo.json",
         [&](const Qv3Test::TempDir& d) { return openImage(d.file("fifo.json"), IoDevice::ReadWrite); }},
        {"frame read", "f0.tif",
         [&](const Qv3Test::TempDir& d) {
             return openFrame(d.file("run.json"), IoDevice::ReadOnly, IoImageDataDevice::Read);
         }},
        {"frame write", "f0.tif",
         [&](const Qv3Test::TempDir& d) {
             return openFrame(d.file("run.json"), IoDevice::ReadWrite, IoImageDataDevice::Write);
         }},
        {"TIFF read", "fifo.tif",
         [&](const Qv3Test::TempDir& d) { return openImage(d.file("fifo.tif"), IoDevice::ReadOnly); }},
        {"TIFF update", "fifo.tif",
         [&](const Qv3Test::TempDir& d) { return openImage(d.file("fifo.tif"), IoDevice::ReadWrite); }},
        {"container read", "fifo.qv3",
         [&](const Qv3Test::TempDir& d) { return openImage(d.file("fifo.qv3"), IoDevice::ReadOnly); }},
        {"container update", "fifo.qv3",
         [&](const Qv3Test::TempDir& d) { return openImage(d.file("fifo.qv3"), IoDevice::ReadWrite); }},
        {"copy of a TIFF", "fifo.tif",
         [&](const Qv3Test::TempDir& d) { return IoImageFile::copyFile(d.file("fifo.tif"), d.file("out.tif"), true); }},
        {"copy of a container", "fifo.qv3",
         [&](const Qv3Test::TempDir& d) { return IoImageFile::copyFile(d.file("fifo.qv3"), d.file("out.qv3"), true); }},
        {"copy of a descriptor", "f0.tif",
         [&](const Qv3Test::TempDir& d) {
             return IoImageFile::copyFile(d.file("run.json"), d.file("out.json"), true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir folder;
        writeFile(folder.file("run.json"), descriptorText);
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            Qv3Test::FifoWriter writer(folder.file(c.fifo));
            bool done = false;
            Qv3Test::errorText([&] { done = c.call(folder); });
            if (!writer.stillWaiting())
                return "the writer was woken";
            return done ? "done" : "";
        }, 256, 10);
        EXPECT_EQ(result, "");
        EXPECT_EQ(fs::status(folder.path() / c.fifo).type(), fs::file_type::fifo);
    }
}

} // namespace
