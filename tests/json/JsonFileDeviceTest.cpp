// The descriptor device: open modes and access classes, caching, setters and
// writing back, frame entries, and the whole-file operations.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "support/Expect.h"
#include "support/ImageFileDeviceContract.h"
#include "support/JsonErrors.h"
#include "support/LimitedChild.h"
#include "support/OpenFiles.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::attributesFor;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

class JsonFileDeviceTest : public JsonTest::DescriptorTest
{
protected:
    bool openAt(JsonFileDevice& device, IoDevice::OpenMode mode)
    {
        return device.open(mode, IoImageFileDevice::NoOptions, nullptr);
    }
};

const json fourFrames = {{"attributes", attributesFor(4)}, {"frames", {{{"files", {"a.tif"}}}}}};

TEST_F(JsonFileDeviceTest, OpenModesAndTheAccessTheyGive)
{
    struct Case
    {
        IoDevice::OpenMode mode;
        bool read;
        bool write;
        bool keepsFile; // the document comes from the file
    };
    const Case cases[] = {
        {IoDevice::ReadOnly, true, false, true},
        {IoDevice::WriteOnly, false, true, false},
        {IoDevice::Update, true, true, true},
        {IoDevice::ReadWrite, true, true, true},
        {IoDevice::ReadWriteTruncate, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto device = open(fourFrames, c.mode);
        EXPECT_EQ(device->openMode(), c.mode);
        // The device holds its file open, and a program started now does
        // not inherit it.
        EXPECT_FALSE(Qv3Test::descriptorsOf(dir.file("run.json")).empty());
        EXPECT_TRUE(Qv3Test::inheritedDescriptorsOf(dir.file("run.json")).empty());
        if (c.read) {
            if (c.keepsFile)
                EXPECT_EQ(device->contents(), fourFrames);
            else
                EXPECT_EQ(device->contents(), json::object());
        } else {
            EXPECT_THROW_MSG(device->attributes(), std::logic_error, "JsonFileDevice: not open for reading");
            EXPECT_THROW_MSG(device->sequenceCount(), std::logic_error, "JsonFileDevice: not open for reading");
            EXPECT_THROW_MSG(device->frameRef(0), std::logic_error, "JsonFileDevice: not open for reading");
            EXPECT_THROW_MSG(device->contents(), std::logic_error, "JsonFileDevice: not open for reading");
            EXPECT_THROW_MSG(device->customMetadata("x"), std::logic_error, "JsonFileDevice: not open for reading");
        }
        if (c.write) {
            EXPECT_NO_THROW(device->setTextInfo({{"author", "me"}}));
        } else {
            for (auto set : {&JsonFileDevice::setAttributes, &JsonFileDevice::setExperiment,
                             &JsonFileDevice::setMetadata, &JsonFileDevice::setTextInfo})
                EXPECT_THROW_MSG(((*device).*set)(json::object()), std::logic_error,
                                 "JsonFileDevice: not open for writing");
            EXPECT_THROW_MSG(device->setFrameMetadata(0, {}), std::logic_error, "JsonFileDevice: not open for writing");
            EXPECT_THROW_MSG(device->setFrameRef(0, {}), std::logic_error, "JsonFileDevice: not open for writing");
        }
        // Every open mode may ask for frames; a new document needs its
        // attributes first.
        if (!c.keepsFile)
            device->setAttributes(attributesFor(4));
        EXPECT_NO_THROW(device->imageData(0));
        device->close();
        EXPECT_EQ(device->openMode(), IoDevice::NotOpen);
        EXPECT_THROW_MSG(device->imageData(0), std::logic_error, "JsonFileDevice: not open");
    }
}

TEST_F(JsonFileDeviceTest, ClosedDeviceRefusesItsDocuments)
{
    JsonFileDevice device(dir.file("run.json"));
    Qv3Test::expectClosedDeviceRefuses(device);
}

TEST_F(JsonFileDeviceTest, UnrecognizedModesThrowAndLeaveTheDeviceClosed)
{
    writeFile(dir.file("run.json"), fourFrames.dump());
    for (std::uint32_t mode : {0x0u, 0x3u, 0x4u, 0x104u, 0x1000u, 0x1001u}) {
        JsonFileDevice device(dir.file("run.json"));
        EXPECT_THROW_MSG(openAt(device, static_cast<IoDevice::OpenMode>(mode)), std::logic_error,
                         "JsonFileDevice: Unrecognized open mode");
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    }
}

TEST_F(JsonFileDeviceTest, OpeningAnOpenDeviceThrowsAndKeepsItsChanges)
{
    auto device = open(fourFrames, IoDevice::ReadWrite);
    device->setTextInfo({{"author", "kept"}});
    EXPECT_THROW_MSG(openAt(*device, IoDevice::ReadOnly), std::logic_error, "already open");
    EXPECT_EQ(device->openMode(), IoDevice::ReadWrite);
    device->close();
    EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["author"], "kept");
}

TEST_F(JsonFileDeviceTest, FilesThatCannotBeOpened)
{
    for (IoDevice::OpenMode mode : {IoDevice::ReadOnly, IoDevice::ReadWrite}) {
        JsonFileDevice device(dir.file("missing.json"));
        EXPECT_FALSE(openAt(device, mode));
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    }
    JsonFileDevice inMissingFolder(dir.file("no/such/folder.json"));
    EXPECT_FALSE(openAt(inMissingFolder, IoDevice::WriteOnly));
    EXPECT_THROW_MSG(JsonFileDevice(10, "0123456789"), std::logic_error,
                     "JsonFileDevice::Impl::Impl construction from memory not supported");
}

TEST_F(JsonFileDeviceTest, NamelessDeviceBuildsItsDocumentInMemoryOnly)
{
    JsonFileDevice device;
    EXPECT_FALSE(openAt(device, IoDevice::ReadOnly));
    EXPECT_FALSE(openAt(device, IoDevice::ReadWrite));
    ASSERT_TRUE(openAt(device, IoDevice::WriteOnly));
    EXPECT_EQ(device.filename(), "");
    device.setAttributes(attributesFor(2));
    device.flush();
    device.close();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(JsonFileDeviceTest, WriteOnlyDeviceWritesItsDocumentOnceAtClose)
{
    JsonFileDevice device(dir.file("new.json"));
    ASSERT_TRUE(openAt(device, IoDevice::WriteOnly));
    EXPECT_THROW_MSG(device.attributes(), std::logic_error, "JsonFileDevice: not open for reading");
    device.setAttributes({{"widthPx", 4}, {"heightPx", 2}});
    device.setTextInfo({{"author", "B"}});
    EXPECT_EQ(readFile(dir.file("new.json")), "");
    device.close();
    // Indent 2, keys in order, no newline at the end.
    EXPECT_EQ(readFile(dir.file("new.json")), "{\n"
                                              "  \"attributes\": {\n"
                                              "    \"heightPx\": 2,\n"
                                              "    \"widthPx\": 4\n"
                                              "  },\n"
                                              "  \"textInfo\": {\n"
                                              "    \"author\": \"B\"\n"
                                              "  }\n"
                                              "}");
}

TEST_F(JsonFileDeviceTest, DestroyingAModifiedDeviceWritesIt)
{
    {
        auto device = open(fourFrames, IoDevice::Update);
        device->setTextInfo({{"author", "C"}});
    }
    json expected = fourFrames;
    expected["textInfo"] = {{"author", "C"}};
    EXPECT_EQ(json::parse(readFile(dir.file("run.json"))), expected);
    // An unchanged document is not written again.
    const auto before = fs::last_write_time(dir.file("run.json"));
    {
        JsonFileDevice device(dir.file("run.json"));
        ASSERT_TRUE(openAt(device, IoDevice::ReadWrite));
        device.attributes();
    }
    EXPECT_EQ(fs::last_write_time(dir.file("run.json")), before);
}

TEST_F(JsonFileDeviceTest, FlushThatCannotWriteKeepsTheOldFileAndTheChanges)
{
    const std::string original = fourFrames.dump(2);
    auto device = open(original, IoDevice::ReadWrite);
    device->setTextInfo({{"author", std::string("bad \xff byte")}});
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { device->close(); }), 316);
    EXPECT_EQ(readFile(dir.file("run.json")), original);
    EXPECT_EQ(device->openMode(), IoDevice::ReadWrite);

    // The temporary file's place taken by a folder: writing fails too.
    device->setTextInfo({{"author", "good"}});
    fs::create_directory(dir.file(".run.json.tmp"));
    fs::create_directory(dir.file(".run.json.tmp/inside"));
    EXPECT_THROW(device->flush(), std::runtime_error);
    EXPECT_EQ(readFile(dir.file("run.json")), original);

    fs::remove_all(dir.file(".run.json.tmp"));
    device->close();
    EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["author"], "good");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A descriptor reached through a symbolic link: every mode that saves writes
// the file the link leads to, through a temporary file beside it, and the
// link stays a link.
TEST_F(JsonFileDeviceTest, SavesThroughALinkWriteItsTarget)
{
    for (IoDevice::OpenMode mode :
         {IoDevice::Update, IoDevice::ReadWrite, IoDevice::ReadWriteTruncate, IoDevice::WriteOnly}) {
        SCOPED_TRACE(mode);
        Qv3Test::TempDir root;
        fs::create_directory(root.path() / "data");
        writeFile(root.file("data/run.json"), fourFrames.dump());
        fs::create_symlink("data/run.json", root.path() / "link.json");
        {
            JsonFileDevice device(root.file("link.json"));
            ASSERT_TRUE(openAt(device, mode));
            device.setAttributes(attributesFor(4));
            device.setTextInfo({{"author", "L"}});
        }
        ASSERT_TRUE(fs::is_symlink(root.path() / "link.json"));
        EXPECT_EQ(fs::read_symlink(root.path() / "link.json"), "data/run.json");
        const json saved = json::parse(readFile(root.file("data/run.json")));
        EXPECT_EQ(saved["textInfo"]["author"], "L");
        EXPECT_EQ(saved["attributes"], attributesFor(4));
        // Nothing left beside the link or the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "data"), fs::directory_iterator()), 1);
    }
}

TEST_F(JsonFileDeviceTest, DestructorSwallowsAFailedWrite)
{
    const std::string original = fourFrames.dump();
    {
        auto device = open(original, IoDevice::ReadWrite);
        device->setTextInfo({{"author", std::string("\xc3")}});
    }
    EXPECT_EQ(readFile(dir.file("run.json")), original);
}

TEST_F(JsonFileDeviceTest, SettersDropOnlyTheirOwnCache)
{
    auto device = open(json{{"attributes", attributesFor(2)}}, IoDevice::ReadWrite);
    const json metadata = device->metadata();
    EXPECT_EQ(device->sequenceCount(), 2u);
    device->setAttributes(attributesFor(6, 2));
    EXPECT_EQ(device->attributes()["sequenceCount"], 6);
    EXPECT_EQ(device->metadata(), metadata);
    EXPECT_EQ(device->sequenceCount(), 2u);
    // The default experiment, built from the old attributes, stays too.
    EXPECT_EQ(device->experiment()[0]["count"], 2);

    device->setExperiment({{{"type", "ZStackLoop"}, {"count", 6}}});
    EXPECT_EQ(device->experiment()[0]["jsonParameters"]["homeIndex"], 3);
    device->setMetadata({{"channels", json::array()}});
    EXPECT_EQ(device->metadata(), (json{{"channels", json::array()}}));
    device->setTextInfo({{"date", "today"}});
    EXPECT_EQ(device->textInfo(), (json{{"date", "today"}}));
}

TEST_F(JsonFileDeviceTest, DerivedDocumentsSurviveCloseAndReopen)
{
    auto device = open(json{{"attributes", attributesFor(2)}});
    EXPECT_EQ(device->attributes()["sequenceCount"], 2);
    device->close();
    writeFile(dir.file("run.json"), json{{"attributes", attributesFor(5)}}.dump());
    ASSERT_TRUE(openAt(*device, IoDevice::ReadOnly));
    EXPECT_EQ(device->attributes()["sequenceCount"], 2);
    device->close();

    // A truncating open starts an empty document: nothing derived holds.
    ASSERT_TRUE(openAt(*device, IoDevice::ReadWriteTruncate));
    EXPECT_THROW_MSG(device->attributes(), std::runtime_error, "JsonFileDevice: object attributes missing");
    EXPECT_EQ(device->contents(), json::object());
}

TEST_F(JsonFileDeviceTest, FrameEntriesAreCreatedOnlyByDevicesThatWriteAndOnlyForFrames)
{
    auto readOnly = open(fourFrames);
    EXPECT_EQ(readOnly->frameRef(0), json({"a.tif"}));
    EXPECT_THROW_MSG(readOnly->frameRef(1), std::runtime_error, "JsonFileDevice: seqIndex out of range");

    auto device = open(fourFrames, IoDevice::ReadWrite);
    EXPECT_TRUE(device->frameRef(3).is_null());
    EXPECT_EQ(device->contents()["frames"].size(), 4u);
    // Beyond the sequence count nothing is created.
    EXPECT_THROW_MSG(device->frameRef(4), std::runtime_error, "JsonFileDevice: seqIndex out of range");
    EXPECT_THROW_MSG(device->setFrameRef(4000000000u, {"x.tif"}), std::runtime_error,
                     "JsonFileDevice: seqIndex out of range");
    device->close();
    json expected = fourFrames;
    expected["frames"] = {{{"files", {"a.tif"}}}, json::object(), json::object(), json::object()};
    EXPECT_EQ(json::parse(readFile(dir.file("run.json"))), expected);
}

TEST_F(JsonFileDeviceTest, FrameSettersWriteTheirEntry)
{
    auto device = open(json{{"attributes", attributesFor(3)}, {"frames", "not an array"}}, IoDevice::Update);
    device->setFrameRef(1, {"b.tif"});
    device->setFrameMetadata(2, {{"channels", json::array()}});
    EXPECT_EQ(device->frameRef(1), json({"b.tif"}));
    EXPECT_EQ(device->allFrameFilenames(), std::vector<std::string>{"b.tif"});
    device->close();
    EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["frames"],
              json::parse(R"([{}, {"files": ["b.tif"]}, {"metadata": {"channels": []}}])"));
}

TEST_F(JsonFileDeviceTest, AllFrameFilenamesListsNamesAsWritten)
{
    auto device = open(json::parse(R"({"frames": [
        {"files": ["/abs/a.tif", "sub/b.tif"]}, 7, {"files": "no array"}, {}, {"files": ["c.tif"]}]})"));
    EXPECT_EQ(device->allFrameFilenames(), (std::vector<std::string>{"/abs/a.tif", "sub/b.tif", "c.tif"}));
    auto bad = open(json::parse(R"({"frames": [{"files": ["a.tif", 3]}]})"));
    EXPECT_EQ(Qv3Test::jsonErrorId([&] { bad->allFrameFilenames(); }), 302);
}

// A descriptor with frame files in its folder, for the whole-file operations.
class JsonWholeFile : public JsonFileDeviceTest
{
protected:
    void makeImage(const fs::path& folder, const json& names, const std::string& name = "run.json")
    {
        fs::create_directories(folder);
        json frames = json::array();
        for (const json& n : names) {
            frames.push_back({{"files", {n}}});
            const fs::path p = folder / n.get<std::string>();
            const std::string text = n.get<std::string>();
            if (!text.empty() && text.find("..") == std::string::npos && !fs::path(text).is_absolute()) {
                fs::create_directories(p.parent_path());
                writeFile(p.string(), "pixels of " + n.get<std::string>());
            }
        }
        writeFile((folder / name).string(), json{{"attributes", attributesFor(1)}, {"frames", frames}}.dump());
    }

    std::string in(const std::string& folder, const std::string& name) const
    {
        return (dir.path() / folder / name).string();
    }

    JsonFileDevice files; // nameless, as callers use it
};

TEST_F(JsonWholeFile, CopyTakesFramesAndDescriptor)
{
    makeImage(dir.path() / "src", {"a.tif", "sub/b.tif"});
    fs::create_directories(dir.path() / "dst" / "sub");
    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "copy.json"), false));
    EXPECT_EQ(readFile(in("dst", "a.tif")), "pixels of a.tif");
    EXPECT_EQ(readFile(in("dst", "sub/b.tif")), "pixels of sub/b.tif");
    EXPECT_EQ(readFile(in("dst", "copy.json")), readFile(in("src", "run.json")));
    EXPECT_TRUE(fs::exists(in("src", "a.tif")));
}

// A copy that stops at an existing target leaves nothing of its own behind.
TEST_F(JsonWholeFile, CopyStopsAtAnExistingTargetNotItsOwnAndLeavesNothing)
{
    makeImage(dir.path() / "src", {"a.tif", "b.tif", "c.tif"});
    fs::create_directories(dir.path() / "dst");
    writeFile(in("dst", "b.tif"), "older");
    EXPECT_FALSE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), false));
    EXPECT_EQ(readFile(in("dst", "b.tif")), "older");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "dst"), fs::directory_iterator()), 1);

    // Overwriting replaces the image at the target, not the files of
    // another: b.tif is replaced only once the old run.json lists it.
    EXPECT_FALSE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_EQ(readFile(in("dst", "b.tif")), "older");
    writeFile(in("dst", "run.json"), json{{"frames", {{{"files", {"./b.tif"}}}}}}.dump());
    EXPECT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_EQ(readFile(in("dst", "b.tif")), "pixels of b.tif");
    EXPECT_EQ(readFile(in("dst", "run.json")), readFile(in("src", "run.json")));

    EXPECT_FALSE(files.copyFile(in("src", "missing.json"), in("dst", "x.json"), true));
}

TEST_F(JsonWholeFile, MoveTakesEverythingOrNothing)
{
    makeImage(dir.path() / "src", {"a.tif", "a.tif", "./a.tif", "b.tif"});
    fs::create_directories(dir.path() / "dst");
    ASSERT_TRUE(files.moveFile(in("src", "run.json"), in("dst", "run.json")));
    for (const char* name : {"a.tif", "b.tif", "run.json"}) {
        EXPECT_TRUE(fs::exists(in("dst", name))) << name;
        EXPECT_FALSE(fs::exists(in("src", name))) << name;
    }
    EXPECT_FALSE(files.moveFile(in("src", "run.json"), in("dst", "again.json")));
}

TEST_F(JsonWholeFile, MoveRefusesExistingTargetsAndRollsBackAFailure)
{
    makeImage(dir.path() / "src", {"a.tif", "sub/b.tif"});
    fs::create_directories(dir.path() / "dst");
    writeFile(in("dst", "run.json"), "other");
    EXPECT_FALSE(files.moveFile(in("src", "run.json"), in("dst", "run.json")));
    EXPECT_TRUE(fs::exists(in("src", "a.tif")));
    EXPECT_EQ(readFile(in("dst", "run.json")), "other");

    // dst has no "sub" folder: the second rename fails and the first is undone.
    EXPECT_FALSE(files.moveFile(in("src", "run.json"), in("dst", "moved.json")));
    EXPECT_TRUE(fs::exists(in("src", "a.tif")));
    EXPECT_TRUE(fs::exists(in("src", "sub/b.tif")));
    EXPECT_TRUE(fs::exists(in("src", "run.json")));
    EXPECT_FALSE(fs::exists(in("dst", "a.tif")));
}

TEST_F(JsonWholeFile, DeleteRemovesFramesAndDescriptor)
{
    makeImage(dir.path() / "src", {"a.tif", "a.tif", "gone.tif"});
    fs::remove(in("src", "gone.tif"));
    EXPECT_TRUE(files.deleteFile(in("src", "run.json")));
    EXPECT_TRUE(fs::is_empty(dir.path() / "src"));
    EXPECT_TRUE(files.deleteFile(in("src", "run.json")));
}

// Names that reach outside the descriptor's folder are never acted on:
// copy and move refuse the whole image, delete leaves those files.
TEST_F(JsonWholeFile, NamesOutsideTheFolderAreNotTouched)
{
    writeFile(dir.file("x.tif"), "outside");
    const std::string absolute = dir.file("abs.tif");
    writeFile(absolute, "absolute");
    const json names = {"a.tif", "../x.tif", absolute, "", "a.tif"};
    makeImage(dir.path() / "src", names);
    fs::create_directories(dir.path() / "dst");

    EXPECT_FALSE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_FALSE(files.moveFile(in("src", "run.json"), in("dst", "run.json")));
    EXPECT_TRUE(fs::is_empty(dir.path() / "dst"));
    EXPECT_TRUE(fs::exists(in("src", "a.tif")));

    EXPECT_TRUE(files.deleteFile(in("src", "run.json")));
    EXPECT_FALSE(fs::exists(in("src", "a.tif")));
    EXPECT_FALSE(fs::exists(in("src", "run.json")));
    EXPECT_EQ(readFile(dir.file("x.tif")), "outside");
    EXPECT_EQ(readFile(absolute), "absolute");
}

TEST_F(JsonWholeFile, OnlyRegularFilesAreDeleted)
{
    makeImage(dir.path() / "src", {"a.tif", "folder.tif"});
    fs::remove(in("src", "folder.tif"));
    fs::create_directories(in("src", "folder.tif/inside"));
    EXPECT_TRUE(files.deleteFile(in("src", "run.json")));
    EXPECT_TRUE(fs::is_directory(in("src", "folder.tif/inside")));
    EXPECT_FALSE(fs::exists(in("src", "a.tif")));
}

TEST_F(JsonWholeFile, SourceThatDoesNotParseThrows)
{
    fs::create_directories(dir.path() / "src");
    writeFile(in("src", "run.json"), "{\"frames\": [");
    EXPECT_THROW(files.copyFile(in("src", "run.json"), in("src", "b.json"), false), nlohmann::json::parse_error);
    EXPECT_THROW(files.deleteFile(in("src", "run.json")), nlohmann::json::parse_error);
    EXPECT_TRUE(fs::exists(in("src", "run.json")));
}

// The names a folder holds, hidden ones (a staged copy's) included.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned modeOf(const fs::path& file)
{
    return static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask);
}

// In a folder others may write, a link at a frame's name or on the way to it
// leads nowhere outside the folder: copy and move refuse the image, delete
// leaves the link, and the file behind it stays as it was, mode included.
TEST_F(JsonWholeFile, LinksNeverLeadOutOfTheFolder)
{
    Qv3Test::TempDir other;
    const fs::path privateFile = other.path() / "notes.tif";
    struct Case
    {
        const char* name;
        json frames;
        std::function<void(const fs::path& src, const fs::path& dst)> plant;
    };
    const auto linkFolder = [&](const fs::path& at) {
        fs::remove_all(at);
        fs::create_directory_symlink(other.path(), at);
    };
    const Case cases[] = {
        {"a source sub-folder linked out", {"a.tif", "d/notes.tif"},
         [&](const fs::path& src, const fs::path&) { linkFolder(src / "d"); }},
        {"a target sub-folder linked out", {"a.tif", "d/notes.tif"},
         [&](const fs::path&, const fs::path& dst) { linkFolder(dst / "d"); }},
        {"a frame that is a link", {"a.tif", "alias.tif"},
         [&](const fs::path& src, const fs::path&) {
             fs::remove(src / "alias.tif");
             fs::create_symlink(privateFile, src / "alias.tif");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir.path() / c.name / "src", dst = dir.path() / c.name / "dst";
        writeFile(privateFile.string(), "private");
        fs::permissions(privateFile, fs::perms::owner_read | fs::perms::owner_write);
        makeImage(src, c.frames);
        fs::create_directories(dst);
        c.plant(src, dst);
        const std::vector<std::string> before = listing(dst);

        EXPECT_FALSE(files.copyFile((src / "run.json").string(), (dst / "run.json").string(), true));
        EXPECT_FALSE(files.moveFile((src / "run.json").string(), (dst / "run.json").string()));
        EXPECT_EQ(listing(dst), before);
        EXPECT_TRUE(fs::exists(src / "a.tif"));
        EXPECT_TRUE(files.deleteFile((src / "run.json").string()));
        EXPECT_FALSE(fs::exists(src / "a.tif"));
        EXPECT_EQ(readFile(privateFile.string()), "private");
        EXPECT_EQ(modeOf(privateFile), 0600u);
    }
}

// As cp: a new file gets its source's mode less the umask, an overwritten
// one keeps its own.
TEST_F(JsonWholeFile, CopiesTakeTheirModesAsCpDoes)
{
    struct Umask
    {
        const mode_t saved = ::umask(077);
        ~Umask() { ::umask(saved); }
    } umask;
    makeImage(dir.path() / "src", {"a.tif"});
    fs::permissions(in("src", "a.tif"), fs::perms(0666));
    fs::permissions(in("src", "run.json"), fs::perms(0644));
    fs::create_directories(dir.path() / "dst");
    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), false));
    EXPECT_EQ(modeOf(in("dst", "a.tif")), 0600u);
    EXPECT_EQ(modeOf(in("dst", "run.json")), 0600u);

    fs::permissions(in("dst", "a.tif"), fs::perms(0640));
    writeFile(in("src", "a.tif"), "new pixels");
    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_EQ(modeOf(in("dst", "a.tif")), 0640u);
    EXPECT_EQ(readFile(in("dst", "a.tif")), "new pixels");
    EXPECT_EQ(listing(dir.path() / "dst"), (std::vector<std::string>{"a.tif", "run.json"}));
}

// A copy that runs out of space leaves no file of its own, and an
// overwriting one leaves the old image whole. The child gets a small file
// system of its own where the machine allows a mount, else a limit on the
// size of the files it writes.
TEST_F(JsonWholeFile, CopyThatRunsOutOfSpaceLeavesNoOrphansAndTheOldImageWhole)
{
    const fs::path small = dir.path() / "small";
    fs::create_directories(small);
    const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
        const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0;
        makeImage(dir.path() / "src", {"a.tif", "b.tif"});
        writeFile(in("src", "b.tif"), std::string(256 * 1024, 'b'));
        makeImage(small / "old", {"a.tif", "b.tif"});
        fs::create_directories(small / "new");
        const std::string oldA = readFile((small / "old/a.tif").string()), oldB = readFile((small / "old/b.tif").string());
        const std::string oldRun = readFile((small / "old/run.json").string());
        if (!mounted) {
            const rlimit limit{64 * 1024, 64 * 1024};
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string faults;
        if (files.copyFile(in("src", "run.json"), (small / "old/run.json").string(), true))
            faults += "overwriting copy succeeded; ";
        if (files.copyFile(in("src", "run.json"), (small / "new/run.json").string(), false))
            faults += "new copy succeeded; ";
        if (listing(small / "old") != std::vector<std::string>{"a.tif", "b.tif", "run.json"})
            faults += "old folder changed; ";
        if (readFile((small / "old/a.tif").string()) != oldA || readFile((small / "old/b.tif").string()) != oldB ||
            readFile((small / "old/run.json").string()) != oldRun)
            faults += "old image changed; ";
        if (!listing(small / "new").empty())
            faults += "orphans in the new folder; ";
        return faults;
    });
    EXPECT_EQ(result, "");
}

} // namespace
