// The descriptor device: open modes and access classes, caching, setters and
// writing back, frame entries, and the whole-file operations.

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonInvariants.h"
#include "support/Expect.h"
#include "support/FailingCalls.h"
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
using JsonTest::listing;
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

// Opens the descriptor at `path` for update, sets its text info's author
// and saves it.
void saveWithAuthor(const std::string& path, const std::string& author)
{
    JsonFileDevice device(path);
    if (!device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr))
        throw std::runtime_error("cannot open " + path);
    device.setTextInfo({{"author", author}});
    device.close();
}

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

// A device opened to write a new document over an existing descriptor
// replaces its text only when the new one is saved: until then the file
// keeps the old text whole, and a reader opening it meanwhile reads the old
// image. A device closed with nothing to save, or whose save fails (the
// exchange of the new file failing for good), leaves the old text as it
// was, and nothing beside it.
TEST_F(JsonFileDeviceTest, ANewDocumentReplacesTheOldTextOnlyWhenItsSaveStands)
{
    struct Case
    {
        const char* what;
        bool changed;    // the document was given attributes
        bool saveFails;
    };
    const Case cases[] = {
        {"closed with nothing to save", false, false},
        {"its save fails", true, true},
    };
    const std::string original = fourFrames.dump(2);
    for (const IoDevice::OpenMode mode : {IoDevice::WriteOnly, IoDevice::ReadWriteTruncate})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mode == IoDevice::WriteOnly ? ", write only" : ", read-write new"));
            writeFile(dir.file("run.json"), original);
            {
                std::optional<JsonFileDevice> device(std::in_place, dir.file("run.json"));
                ASSERT_TRUE(openAt(*device, mode));
                if (c.changed)
                    device->setAttributes(attributesFor(2));
                EXPECT_EQ(readFile(dir.file("run.json")), original);
                JsonFileDevice reader(dir.file("run.json"));
                ASSERT_TRUE(openAt(reader, IoDevice::ReadOnly));
                EXPECT_EQ(reader.contents(), fourFrames);
                // A device whose save failed keeps its changes: it goes
                // while the save still fails, so that it never saves them.
                std::optional<Qv3Test::FailingCall> failing;
                if (c.saveFails)
                    failing.emplace(Qv3Test::Call::Renameat2, EIO, 1, 1000000);
                const std::string error = Qv3Test::errorText([&] { device->close(); });
                EXPECT_EQ(error.empty(), !c.saveFails) << error;
                device.reset();
            }
            EXPECT_EQ(readFile(dir.file("run.json")), original);
            EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"run.json"});
        }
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

    // A save whose new file cannot be written (here: beyond the size a file
    // may grow to) leaves the old text whole and nothing beside it.
    device->setTextInfo({{"author", "good"}});
    const std::string error = Qv3Test::inLimitedChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        return Qv3Test::errorText([&] { device->flush(); });
    });
    EXPECT_NE(error.find("JsonFileDevice: could not write"), std::string::npos) << error;
    EXPECT_EQ(readFile(dir.file("run.json")), original);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    device->close();
    EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["author"], "good");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What a save leaves of the file it replaces: its permission bits, owner
// and group, its other hard links, and whatever stands beside it.
TEST_F(JsonFileDeviceTest, SaveKeepsPermissionBitsOwnerAndGroup)
{
    writeFile(dir.file("run.json"), fourFrames.dump());
    ::chmod(dir.file("run.json").c_str(), 0600);
    // Another owner only where the process may give files away.
    const bool givenAway = ::chown(dir.file("run.json").c_str(), 1234, 1235) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("run.json").c_str(), &before), 0);
    saveWithAuthor(dir.file("run.json"), "P");
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("run.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (givenAway) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 1235u);
    }
    EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["author"], "P");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(JsonFileDeviceTest, SaveOfAHardLinkedDescriptorReachesEveryName)
{
    writeFile(dir.file("run.json"), fourFrames.dump());
    fs::create_hard_link(dir.path() / "run.json", dir.path() / "other.json");
    saveWithAuthor(dir.file("run.json"), "H");
    EXPECT_EQ(fs::hard_link_count(dir.path() / "run.json"), 2u);
    EXPECT_TRUE(fs::equivalent(dir.path() / "run.json", dir.path() / "other.json"));
    EXPECT_EQ(readFile(dir.file("other.json")), readFile(dir.file("run.json")));
    EXPECT_EQ(json::parse(readFile(dir.file("other.json")))["textInfo"]["author"], "H");
}

// The name a save once wrote through, with a link or a folder prepared
// there by someone else: the save creates a file of its own instead and
// leaves them and what they lead to alone.
TEST_F(JsonFileDeviceTest, SaveNeverOpensWhatStandsAtATemporaryName)
{
    writeFile(dir.file("run.json"), fourFrames.dump());
    writeFile(dir.file("victim.txt"), "not a descriptor");
    fs::create_symlink("victim.txt", dir.path() / ".run.json.tmp");
    fs::create_directory(dir.path() / ".run.json.XXXXXX");
    saveWithAuthor(dir.file("run.json"), "T");
    EXPECT_EQ(readFile(dir.file("victim.txt")), "not a descriptor");
    ASSERT_TRUE(fs::is_symlink(dir.path() / ".run.json.tmp"));
    EXPECT_EQ(fs::read_symlink(dir.path() / ".run.json.tmp"), "victim.txt");
    EXPECT_TRUE(fs::is_directory(dir.path() / ".run.json.XXXXXX"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "run.json")));
    EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["author"], "T");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// An ordinary user saves a descriptor that a rename would change: it is
// written in place, the same file under the same owner. Run in a child that
// gives up root; skipped where the process cannot.
TEST_F(JsonFileDeviceTest, SaveByAnOrdinaryUserWritesInPlaceWhereRenameCannotKeepTheFile)
{
    const uid_t user = 65534;
    const gid_t group = 65534;
    struct Case
    {
        const char* what;
        uid_t folderOwner;
        uid_t fileOwner;
        mode_t fileMode;
    };
    const Case cases[] = {
        {"a folder the user may not write", 0, user, 0644},
        {"a file of another owner, which the user may write", user, 0, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir.path() / (c.folderOwner == 0 ? "root" : "user");
        fs::create_directory(folder);
        const std::string path = (folder / "run.json").string();
        writeFile(path, fourFrames.dump());
        if (::chown(folder.c_str(), c.folderOwner, group) != 0 || ::chown(path.c_str(), c.fileOwner, group) != 0)
            GTEST_SKIP() << "files cannot be given to another user here";
        ::chmod(folder.c_str(), 0755);
        ::chmod(path.c_str(), c.fileMode);
        const auto inode = [](const std::string& p) {
            struct stat st {};
            ::stat(p.c_str(), &st);
            return st.st_ino;
        };
        const ino_t before = inode(path);
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
                return "cannot become an ordinary user";
            return Qv3Test::errorText([&] { saveWithAuthor(path, "U"); });
        });
        if (result == "cannot become an ordinary user")
            GTEST_SKIP() << result;
        EXPECT_EQ(result, "");
        EXPECT_EQ(json::parse(readFile(path))["textInfo"]["author"], "U");
        EXPECT_EQ(inode(path), before);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.fileOwner);
        EXPECT_EQ(after.st_mode & 07777, c.fileMode);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

// A descriptor name that is a link is read through, and never written
// through: no writable mode opens it, whether the link leads to a file or
// nowhere, and neither the file it leads to nor anything at its target
// name is made or changed.
TEST_F(JsonFileDeviceTest, ALinkAtTheNameIsReadButNeverWritten)
{
    struct Case
    {
        const char* what;
        bool dangling;
    };
    for (const Case& c : {Case{"link to a descriptor", false}, Case{"link that leads nowhere", true}}) {
        SCOPED_TRACE(c.what);
        for (IoDevice::OpenMode mode :
             {IoDevice::WriteOnly, IoDevice::Update, IoDevice::ReadWrite, IoDevice::ReadWriteTruncate}) {
            SCOPED_TRACE(mode);
            Qv3Test::TempDir root;
            fs::create_directory(root.path() / "data");
            if (!c.dangling)
                writeFile(root.file("data/run.json"), fourFrames.dump());
            fs::create_symlink("data/run.json", root.path() / "link.json");
            {
                JsonFileDevice device(root.file("link.json"));
                EXPECT_FALSE(openAt(device, mode));
            }
            ASSERT_TRUE(fs::is_symlink(root.path() / "link.json"));
            EXPECT_EQ(fs::read_symlink(root.path() / "link.json"), "data/run.json");
            if (c.dangling)
                EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "data/run.json")));
            else
                EXPECT_EQ(readFile(root.file("data/run.json")), fourFrames.dump());
            EXPECT_EQ(listing(root.path()), (std::vector<std::string>{"data", "link.json"}));
            EXPECT_EQ(listing(root.path() / "data").size(), c.dangling ? 0u : 1u);
        }
    }
    Qv3Test::TempDir root;
    writeFile(root.file("run.json"), fourFrames.dump());
    fs::create_symlink("run.json", root.path() / "link.json");
    JsonFileDevice reader(root.file("link.json"));
    ASSERT_TRUE(openAt(reader, IoDevice::ReadOnly));
    EXPECT_EQ(reader.contents(), fourFrames);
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
    // another: b.tif is replaced only once the old run.json lists it. The
    // new frame then takes a free name beside it, and the old file goes.
    EXPECT_FALSE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_EQ(readFile(in("dst", "b.tif")), "older");
    writeFile(in("dst", "run.json"), json{{"frames", {{{"files", {"./b.tif"}}}}}}.dump());
    EXPECT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_FALSE(fs::exists(in("dst", "b.tif")));
    EXPECT_EQ(readFile(in("dst", "b_2.tif")), "pixels of b.tif");
    EXPECT_EQ(JsonTest::framesOf(readFile(in("dst", "run.json"))).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"a.tif", "b_2.tif", "c.tif"}));

    EXPECT_FALSE(files.copyFile(in("src", "missing.json"), in("dst", "x.json"), true));
}

// Overwriting a name that holds no descriptor (another program's file, or
// JSON that lists no frames as a descriptor does) replaces that file alone:
// it lists nothing the copy could replace.
TEST_F(JsonWholeFile, CopyOverAFileThatIsNoDescriptorReplacesItAlone)
{
    makeImage(dir.path() / "src", {"a.tif"});
    for (const char* text : {"other", R"({"frames": 3})", R"({"frames": [{"files": ["notes.tif", 3]}]})"}) {
        SCOPED_TRACE(text);
        const fs::path dst = dir.path() / "dst";
        fs::remove_all(dst);
        fs::create_directories(dst);
        writeFile(in("dst", "run.json"), text);
        writeFile(in("dst", "notes.tif"), "another image's");
        ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
        EXPECT_EQ(readFile(in("dst", "run.json")), readFile(in("src", "run.json")));
        EXPECT_EQ(readFile(in("dst", "notes.tif")), "another image's");
        EXPECT_EQ(listing(dst), (std::vector<std::string>{"a.tif", "notes.tif", "run.json"}));
    }
}

// A frame copied over one of the old image takes the first free name beside
// it: none that either image lists, whether a file stands there or not,
// nor one where another file stands. Past a thousand names tried the copy
// gives up (EEXIST) and changes nothing: a folder full of planted names
// costs no more looks than that.
TEST_F(JsonWholeFile, AFrameCopiedOverAnOldOneTakesTheFirstFreeNameBesideIt)
{
    struct Case
    {
        const char* what;
        json sourceFrames;
        json oldFrames;
        unsigned planted; // a_2.tif, a_3.tif... made by someone else
        std::vector<std::string> copied; // the new descriptor's frames; none when the copy fails
    };
    const Case cases[] = {
        {"a name the new image lists", {"a.tif", "a_2.tif"}, {"a.tif"}, 0, {"a_3.tif", "a_2.tif"}},
        {"a name the old image lists, its file missing", {"a.tif"}, {"a.tif", "a_2.tif"}, 0, {"a_3.tif"}},
        {"a name another file holds", {"a.tif"}, {"a.tif"}, 1, {"a_3.tif"}},
        {"every name tried taken", {"a.tif"}, {"a.tif"}, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir.path() / c.what / "src", dst = dir.path() / c.what / "dst";
        makeImage(src, c.sourceFrames);
        makeImage(dst, c.oldFrames);
        fs::remove(dst / "a_2.tif");
        for (unsigned i = 0; i < c.planted; ++i)
            writeFile((dst / ("a_" + std::to_string(i + 2) + ".tif")).string(), "planted");
        const std::vector<std::string> before = listing(dst);
        const std::string oldText = readFile((dst / "run.json").string());

        errno = 0;
        const bool done = files.copyFile((src / "run.json").string(), (dst / "run.json").string(), true);
        const int error = errno;
        if (c.copied.empty()) {
            EXPECT_FALSE(done);
            EXPECT_EQ(error, EEXIST) << std::strerror(error);
            EXPECT_EQ(listing(dst), before);
            EXPECT_EQ(readFile((dst / "run.json").string()), oldText);
            continue;
        }
        ASSERT_TRUE(done) << std::strerror(error);
        EXPECT_EQ(JsonTest::framesOf(readFile((dst / "run.json").string())).value_or(std::vector<std::string>{}),
                  c.copied);
        EXPECT_EQ(readFile((dst / c.copied[0]).string()), "pixels of a.tif");
        if (c.planted > 0) {
            EXPECT_EQ(readFile((dst / "a_2.tif").string()), "planted");
        }
    }
}

// A copy over an image replaces what of the old image stands: a name it
// lists where nothing stands, or whose way is missing or passes through a
// file, a link or anything but a regular file there is not a file of that
// image, and neither stops the copy nor is touched by it. A frame the new
// image wants at such a name takes it.
TEST_F(JsonWholeFile, CopyOverAnImageReplacesOnlyWhatOfItStands)
{
    Qv3Test::TempDir other;
    writeFile((other.path() / "x.tif").string(), "elsewhere");
    makeImage(dir.path() / "src", {"a.tif", "b.tif"});
    const fs::path dst = dir.path() / "dst";
    makeImage(dst, {"a.tif", "gone.tif", "nowhere/x.tif", "file.tif/x.tif", "folder.tif", "link.tif",
                    "linked/x.tif", "kept.tif"});
    for (const char* name : {"a.tif", "gone.tif", "folder.tif", "link.tif"})
        fs::remove(dst / name);
    fs::remove_all(dst / "nowhere");
    fs::remove_all(dst / "file.tif");
    writeFile((dst / "file.tif").string(), "a file on the way");
    fs::create_directories(dst / "folder.tif");
    fs::create_symlink(other.path() / "x.tif", dst / "link.tif");
    fs::remove_all(dst / "linked");
    fs::create_directory_symlink(other.path(), dst / "linked");

    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true)) << std::strerror(errno);
    EXPECT_EQ(readFile(in("dst", "run.json")), readFile(in("src", "run.json")));
    EXPECT_EQ(readFile(in("dst", "a.tif")), "pixels of a.tif");
    EXPECT_EQ(readFile(in("dst", "b.tif")), "pixels of b.tif");
    EXPECT_FALSE(fs::exists(dst / "kept.tif"));
    EXPECT_EQ(readFile(in("dst", "file.tif")), "a file on the way");
    EXPECT_TRUE(fs::is_directory(dst / "folder.tif"));
    EXPECT_TRUE(fs::is_symlink(dst / "link.tif"));
    EXPECT_TRUE(fs::is_symlink(dst / "linked"));
    EXPECT_EQ(readFile((other.path() / "x.tif").string()), "elsewhere");
    EXPECT_EQ(listing(dst), (std::vector<std::string>{"a.tif", "b.tif", "file.tif", "folder.tif", "link.tif",
                                                      "linked", "run.json"}));
}

// A copy over an image that shares a frame file with the source (another
// descriptor beside it listing the same frames, or the source itself) would
// remove the source's own frame with the old image: it is refused (EINVAL)
// and changes nothing.
TEST_F(JsonWholeFile, CopyOverAnImageSharingAFrameWithTheSourceIsRefused)
{
    for (const char* target : {"run.json", "other.json"}) {
        SCOPED_TRACE(target);
        const fs::path src = dir.path() / target / "src";
        makeImage(src, {"a.tif", "b.tif"});
        makeImage(src, {"a.tif", "b.tif"}, "other.json");
        const std::vector<std::string> before = listing(src);
        const std::string text = readFile((src / "run.json").string());

        errno = 0;
        EXPECT_FALSE(files.copyFile((src / "run.json").string(), (src / target).string(), true));
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
        EXPECT_EQ(listing(src), before);
        EXPECT_EQ(readFile((src / "run.json").string()), text);
        EXPECT_EQ(readFile((src / "b.tif").string()), "pixels of b.tif");
    }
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

// A delete of a name whose folder is not there, or is a file, finds
// nothing to delete: it is done, as the delete of a name that holds nothing
// is. A name that is a folder's own ("." or ".."), or holds a link (to the
// image's descriptor, even), a folder or a FIFO, holds no descriptor of an
// image: it is refused (EINVAL), and nothing is touched.
TEST_F(JsonWholeFile, DeleteOfANameWithoutADescriptor)
{
    makeImage(dir.path() / "src", {"a.tif"});
    fs::create_symlink("run.json", dir.path() / "src" / "link.json");
    fs::create_directory(dir.path() / "src" / "folder.json");
    ASSERT_EQ(::mkfifo((dir.path() / "src" / "fifo.json").c_str(), 0600), 0);
    const std::vector<std::string> before = listing(dir.path() / "src");
    for (const char* name : {"missing/run.json", "src/a.tif/run.json", "src/missing.json"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(files.deleteFile((dir.path() / name).string())) << std::strerror(errno);
    }
    for (const char* name : {"src/.", "src/..", "src/link.json", "src/folder.json", "src/fifo.json"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(files.deleteFile((dir.path() / name).string()));
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    }
    EXPECT_EQ(listing(dir.path() / "src"), before);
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

// A descriptor longer than one read (a long text info): copied, copied
// over, moved and deleted by its whole text, never by its first part.
TEST_F(JsonWholeFile, ADescriptorLongerThanOneReadIsReadWhole)
{
    makeImage(dir.path() / "src", {"a.tif", "sub/b.tif"});
    json descriptor = json::parse(readFile(in("src", "run.json")));
    descriptor["textInfo"] = {{"description", std::string(200 * 1024, 'd')}};
    writeFile(in("src", "run.json"), descriptor.dump());
    for (const char* folder : {"dst/sub", "moved/sub"})
        fs::create_directories(dir.path() / folder);

    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), false));
    EXPECT_EQ(readFile(in("dst", "run.json")), readFile(in("src", "run.json")));
    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_EQ(listing(dir.path() / "dst"), (std::vector<std::string>{"a_2.tif", "run.json", "sub"}));
    EXPECT_EQ(listing(dir.path() / "dst" / "sub"), std::vector<std::string>{"b_2.tif"});
    ASSERT_TRUE(files.moveFile(in("dst", "run.json"), in("moved", "run.json")));
    EXPECT_EQ(listing(dir.path() / "dst"), std::vector<std::string>{"sub"});
    ASSERT_TRUE(files.deleteFile(in("moved", "run.json")));
    EXPECT_EQ(listing(dir.path() / "moved"), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(dir.path() / "moved" / "sub"));
}

TEST_F(JsonWholeFile, SourceThatDoesNotParseThrows)
{
    fs::create_directories(dir.path() / "src");
    writeFile(in("src", "run.json"), "{\"frames\": [");
    EXPECT_THROW(files.copyFile(in("src", "run.json"), in("src", "b.json"), false), nlohmann::json::parse_error);
    EXPECT_THROW(files.deleteFile(in("src", "run.json")), nlohmann::json::parse_error);
    EXPECT_TRUE(fs::exists(in("src", "run.json")));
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

    // The frame copied over a.tif takes a free name beside it, and the old
    // file's mode.
    fs::permissions(in("dst", "a.tif"), fs::perms(0640));
    writeFile(in("src", "a.tif"), "new pixels");
    ASSERT_TRUE(files.copyFile(in("src", "run.json"), in("dst", "run.json"), true));
    EXPECT_EQ(modeOf(in("dst", "a_2.tif")), 0640u);
    EXPECT_EQ(readFile(in("dst", "a_2.tif")), "new pixels");
    EXPECT_EQ(listing(dir.path() / "dst"), (std::vector<std::string>{"a_2.tif", "run.json"}));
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
