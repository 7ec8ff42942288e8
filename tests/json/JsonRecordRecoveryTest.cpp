// Whole-file operations killed on their way, at each call that changes a
// name, and what the record they wrote beside each descriptor they change
// gives the next one: an open for reading refused while a record stands
// (EBUSY), and the same operation run again, which recovers the killed one
// first (takes it back before its commit, finishes it after) and then
// stands complete and clean, with nothing hidden left anywhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "JsonInvariants.h"
#include "files/Folder.h"
#include "files/JournalRecord.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::hiddenNamesBelow;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using JsonTest::layOut;
using JsonTest::Operation;
using JsonTest::refusedLink;
using Qv3Test::CallArgs;
using Qv3Test::CallHook;
using Qv3Test::readFile;

namespace {

enum class Kind { Copy, CopyOver, Move, MoveWithoutLinks, Delete, Save };

// The descriptor's text saved anew, its description set.
bool save(const fs::path& descriptor)
{
    JsonFileDevice device(descriptor.string());
    if (!device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr))
        return false;
    device.setTextInfo({{"description", "saved"}});
    return Qv3Test::errorText([&] { device.close(); }).empty();
}

bool act(Kind kind, const fs::path& src, const fs::path& dst)
{
    switch (kind) {
    case Kind::Copy: return JsonTest::operate(Operation::Copy, src, dst);
    case Kind::CopyOver: return JsonTest::operate(Operation::Copy, src, dst, true);
    case Kind::Move:
    case Kind::MoveWithoutLinks: return JsonTest::operate(Operation::Move, src, dst);
    case Kind::Delete: return JsonTest::operate(Operation::Delete, src, dst);
    case Kind::Save: return save(src / "run.json");
    }
    return false;
}

// An open for reading of the descriptor: "" when it opens, else its errno.
int openToRead(const fs::path& descriptor)
{
    JsonFileDevice device(descriptor.string());
    errno = 0;
    return device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr) ? 0 : errno;
}

TEST(RecordRecovery, AnOperationKilledAtAnyNameChangeIsRecoveredByTheNextRun)
{
    constexpr int killed = 86;
    struct Case
    {
        const char* what;
        Kind kind;
        int linkError = 0; // what a link of the image's files fails with
    };
    const Case cases[] = {
        {"a copy to a free name", Kind::Copy},
        {"a copy over an image", Kind::CopyOver},
        {"a move", Kind::Move},
        {"a move under the kernel's link protection", Kind::MoveWithoutLinks, EPERM},
        {"a move on a file system without hard links", Kind::MoveWithoutLinks, ENOTSUP},
        {"a delete", Kind::Delete},
        {"a save of the descriptor", Kind::Save},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const Case& c : cases) {
        bool sawRecord = false;
        for (unsigned nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", killed at name change " + std::to_string(nth));
            ASSERT_LT(nth, 100u) << "the operation changes ever more names";
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const ImageFiles image = layOut(src, frames);
            fs::create_directories(dst / "sub");
            std::optional<ImageFiles> old;
            if (c.kind == Kind::CopyOver)
                old = layOut(dst, {"x.tif", "a.tif"});
            std::set<ino_t> unlinkable;
            for (std::size_t i = 0; c.kind == Kind::MoveWithoutLinks && i < image.names.size(); ++i)
                unlinkable.insert(image.inodes.at(image.names[i]));
            const std::string oldText = readFile((src / "run.json").string());

            const std::string first = Qv3Test::inLimitedChild([&]() -> std::string {
                unsigned changes = 0;
                const CallHook hook([&](const CallArgs& call) {
                    if (const int refused = refusedLink(call, unlinkable, c.linkError))
                        return refused;
                    if (call.changesNames() && ++changes == nth)
                        ::_exit(killed);
                    return 0;
                });
                return act(c.kind, src, dst) ? "done" : "failed";
            }, 256, 30);
            const bool wasKilled = first == "child exited with status " + std::to_string(killed);
            ASSERT_TRUE(wasKilled || first == "done") << first;

            // While a record stands beside a descriptor, its image may be
            // part old and part new: nobody reads it.
            for (const fs::path& folder : {src, dst}) {
                if (!fs::exists(folder / ".run.json-journal"))
                    continue;
                sawRecord = true;
                EXPECT_EQ(openToRead(folder / "run.json"), fs::exists(folder / "run.json") ? EBUSY : ENOENT)
                    << folder;
            }

            errno = 0;
            bool again = false;
            {
                const CallHook hook([&](const CallArgs& call) { return refusedLink(call, unlinkable, c.linkError); });
                again = act(c.kind, src, dst);
            }
            const int error = errno;
            // Not killed, the operation went through, and one run again
            // finds nothing to copy onto, move or save anew.
            if (wasKilled) {
                EXPECT_TRUE(again) << std::strerror(error);
            }
            const ImageAfter after(image);
            switch (c.kind) {
            case Kind::Copy: EXPECT_EQ(after.afterCopyOver(src, dst, image, true), ""); break;
            case Kind::CopyOver: EXPECT_EQ(after.afterCopyOver(src, dst, *old, true), ""); break;
            case Kind::Move:
            case Kind::MoveWithoutLinks: EXPECT_EQ(after.afterMove(src, dst, true), ""); break;
            case Kind::Delete: EXPECT_EQ(after.afterDelete(src, true), ""); break;
            case Kind::Save: {
                const json saved = json::parse(readFile((src / "run.json").string()));
                EXPECT_EQ(saved.at("textInfo").at("description"), "saved");
                for (std::size_t i = 1; i < image.names.size(); ++i)
                    EXPECT_TRUE(after.holds(src, image.names[i], true)) << image.names[i];
                break;
            }
            }
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
            for (const fs::path& folder : {src, dst})
                if (fs::exists(folder / "run.json")) {
                    EXPECT_EQ(openToRead(folder / "run.json"), 0) << folder;
                }
            if (!wasKilled)
                break;
        }
        EXPECT_TRUE(sawRecord) << c.what << ": no kill left a record";
    }
}

} // namespace

namespace {

// Every link of a record into place refused, as where the file system has
// no hard links: records are then made at their own names.
int recordsUnlinkable(const CallArgs& call)
{
    return call.call == Qv3Test::Call::Linkat && call.names(".run.json-journal") ? EPERM : 0;
}

} // namespace

// A record made at its own name is empty until its maker holds the lock on
// it: an operation killed there leaves an empty record, which changed
// nothing. It stops no reader, and the next operation on the image removes
// it.
TEST(RecordRecovery, AnEmptyRecordIsNone)
{
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src";
    layOut(src, {"a.tif", "sub/b.tif"});
    Qv3Test::writeFile((src / ".run.json-journal").string(), "");
    EXPECT_EQ(openToRead(src / "run.json"), 0);
    EXPECT_TRUE(save(src / "run.json")) << std::strerror(errno);
    EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
}

// Another operation's recovery may take a record for a dead one's while
// it is still empty, its maker not yet holding the lock, and remove it. The
// maker, once it holds the lock, finds its record gone from its name: it
// writes nothing there and acts on nothing, since a kill would leave its
// changes in no record anyone finds.
TEST(RecordRecovery, ARecordRemovedBeforeItsMakerLockedItStopsTheOperation)
{
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src", dst = root.path() / "dst";
    const ImageFiles image = layOut(src, {"a.tif", "sub/b.tif"});
    bool made = false, removed = false;
    errno = 0;
    bool done = false;
    {
        const CallHook hook([&](const CallArgs& call) {
            if (call.call == Qv3Test::Call::Openat && call.names(".run.json-journal") && (call.flags & O_CREAT))
                made = true;
            if (made && !removed && call.call == Qv3Test::Call::Fcntl) {
                removed = true;
                fs::remove(src / ".run.json-journal");
            }
            return recordsUnlinkable(call);
        });
        done = act(Kind::Delete, src, dst);
    }
    const int error = errno;
    ASSERT_TRUE(removed) << "the record was not made at its own name";
    EXPECT_FALSE(done);
    EXPECT_EQ(error, EBUSY) << std::strerror(error);
    EXPECT_EQ(ImageAfter(image).wholeAt(src, true), "");
    EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
}

// A copy over an image whose frame names files of the old image hold: each
// such frame takes a free name beside its own (a number before the
// extension, past names taken by anything), which the new descriptor lists.
// The target then reads as the source, and no file of the old image stays.
// Killed just before the descriptor's exchange, its commit, the copy has
// placed its frames and left the old image whole and visible; the record
// names the frames placed, and its recovery leaves the old image exactly as
// it was.
TEST(RecordRecovery, ACopyOverAnImageGivesItsFramesFreeNamesAndIsTakenBackWholeBeforeItsCommit)
{
    constexpr int killed = 86;
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed at the descriptor's exchange" : "run through");
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        layOut(src, {"a.tif", "sub/b.tif", "c.tif"});
        // The old image: a.tif and sub/b.tif of its own, and old.tif; a_2.tif
        // is someone else's.
        fs::create_directories(dst / "sub");
        Qv3Test::writeFile((dst / "run.json").string(),
                           R"({"frames": [{"files": ["a.tif"]}, {"files": ["./sub/b.tif"]}, {"files": ["old.tif"]}]})");
        for (const char* name : {"a.tif", "sub/b.tif", "old.tif", "a_2.tif"})
            Qv3Test::writeFile((dst / name).string(), std::string("before: ") + name);
        const JsonTest::Snapshot before = JsonTest::Snapshot::of(dst);

        if (!kill) {
            ASSERT_TRUE(JsonTest::operate(Operation::Copy, src, dst, true)) << std::strerror(errno);
            const json copied = json::parse(readFile((dst / "run.json").string()));
            std::vector<std::string> listed;
            for (const json& frame : copied.at("frames"))
                listed.push_back(frame.at("files").at(0).get<std::string>());
            EXPECT_EQ(listed, (std::vector<std::string>{"a_3.tif", "sub/b_2.tif", "c.tif"}));
            json withoutFiles = copied, sourceWithoutFiles = json::parse(readFile((src / "run.json").string()));
            for (json* doc : {&withoutFiles, &sourceWithoutFiles})
                for (json& frame : doc->at("frames"))
                    frame.erase("files");
            EXPECT_EQ(withoutFiles, sourceWithoutFiles);
            EXPECT_EQ(readFile((dst / "a_3.tif").string()), readFile((src / "a.tif").string()));
            EXPECT_EQ(readFile((dst / "sub/b_2.tif").string()), readFile((src / "sub/b.tif").string()));
            EXPECT_EQ(readFile((dst / "c.tif").string()), readFile((src / "c.tif").string()));
            EXPECT_EQ(readFile((dst / "a_2.tif").string()), "before: a_2.tif");
            for (const char* name : {"a.tif", "sub/b.tif", "old.tif"})
                EXPECT_FALSE(fs::exists(dst / name)) << name;
            EXPECT_EQ(openToRead(dst / "run.json"), 0);
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
            continue;
        }

        // Killed at the first change of a name once every frame is placed.
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            const CallHook hook([&](const CallArgs& call) {
                if (call.changesNames() && fs::exists(dst / "a_3.tif") && fs::exists(dst / "sub/b_2.tif") &&
                    fs::exists(dst / "c.tif"))
                    ::_exit(killed);
                return 0;
            });
            return JsonTest::operate(Operation::Copy, src, dst, true) ? "done" : "failed";
        });
        ASSERT_EQ(result, "child exited with status " + std::to_string(killed));
        const JsonTest::Snapshot left = JsonTest::Snapshot::of(dst);
        ASSERT_TRUE(left.hidden.count(".run.json-journal"));
        for (const auto& [name, bytes] : before.visible)
            EXPECT_TRUE(left.at(name) && *left.at(name) == bytes) << name << " of the old image changed";
        EXPECT_TRUE(left.at("a_3.tif") && left.at("sub/b_2.tif") && left.at("c.tif"));
        EXPECT_EQ(openToRead(dst / "run.json"), EBUSY);

        const Kiv::Folder folder(dst.string());
        ASSERT_TRUE(Kiv::JournalRecord::recover(folder, "run.json")) << std::strerror(errno);
        const JsonTest::Snapshot after = JsonTest::Snapshot::of(dst);
        EXPECT_EQ(after.visible, before.visible);
        EXPECT_EQ(after.hidden, before.hidden);
        EXPECT_EQ(openToRead(dst / "run.json"), 0);
    }
}

namespace {

// Every name below folder, hidden ones included, as it stands: nothing is
// recovered first.
std::set<std::string> namesBelow(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            names.insert(entry.path().lexically_relative(folder).string());
    return names;
}

// A new descriptor of two frames, one at a name it invents and one at a
// name it gives, written through the device and closed; with `killed`, the
// process ends with that status once the frames are written, before the
// close.
bool writeNew(const fs::path& descriptor, int killed = 0)
{
    JsonFileDevice device(descriptor.string());
    if (!device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr))
        return false;
    device.setAttributes(JsonTest::attributesFor(2));
    device.setFrameRef(1, json::array({"sub/f1.tif"}));
    for (unsigned i = 0; i < 2; ++i)
        if (!JsonTest::writeFrame(device, i, 100 * static_cast<int>(i + 1)))
            return false;
    if (killed != 0)
        ::_exit(killed);
    return Qv3Test::errorText([&] { device.close(); }).empty();
}

// The frame files a descriptor lists, below its folder.
std::set<std::string> listedBy(const fs::path& descriptor)
{
    std::set<std::string> listed;
    const json text = json::parse(readFile(descriptor.string()));
    for (const json& frame : text.at("frames"))
        for (const json& file : frame.at("files"))
            listed.insert(file.get<std::string>());
    return listed;
}

} // namespace

// A device writing a new descriptor, killed after it wrote its frames and
// before it saved the descriptor that lists them: the record beside the
// descriptor names each frame file it made, and holds readers up. The same
// new image written again removes them first, so its frames take the same
// names again and nothing is left beside it. A file that another program
// put at such a name since is not the one written down, and stays.
TEST(RecordRecovery, NewFrameFilesOfADeviceKilledBeforeItsSaveGoWithTheNextWrite)
{
    constexpr int killed = 86;
    struct Case
    {
        const char* what;
        bool savedOver; // another program's file at the first frame's name
    };
    const Case cases[] = {
        {"the files the device made", false},
        {"a frame's file replaced by another program's", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", descriptor = src / "new.json";
        fs::create_directories(src / "sub");
        const std::string first = Qv3Test::inLimitedChild([&]() -> std::string {
            writeNew(descriptor, killed);
            return "the frames were not written";
        }, 256, 30);
        ASSERT_EQ(first, "child exited with status " + std::to_string(killed));
        // The first frame's name is invented, the second's given.
        const std::set<std::string> strays{"seq001_c1.tif", "sub/f1.tif"};
        EXPECT_EQ(namesBelow(src),
                  (std::set<std::string>{".new.json-journal", "new.json", "seq001_c1.tif", "sub/f1.tif"}));
        EXPECT_EQ(readFile(descriptor.string()), "") << "the descriptor was saved";
        EXPECT_EQ(openToRead(descriptor), EBUSY);
        if (c.savedOver) {
            fs::remove(src / "seq001_c1.tif");
            Qv3Test::writeFile((src / "seq001_c1.tif").string(), "theirs");
        }

        ASSERT_TRUE(writeNew(descriptor)) << std::strerror(errno);
        std::set<std::string> expected = listedBy(descriptor);
        if (c.savedOver) {
            EXPECT_EQ(readFile((src / "seq001_c1.tif").string()), "theirs");
            EXPECT_EQ(expected.count("seq001_c1.tif"), 0u);
            expected.insert("seq001_c1.tif");
        } else {
            EXPECT_EQ(expected, strays) << "the frames did not get their names back";
        }
        expected.insert("new.json");
        EXPECT_EQ(namesBelow(src), expected);
        EXPECT_EQ(openToRead(descriptor), 0);
    }
}

// Two frames of one device rewritten at once share the descriptor's
// record. The first to close fails and is taken back, but leaves a file
// over that cannot be removed: the record must stay, and stay locked while
// the second's rewrite goes on, so that no recovery takes that rewrite back
// under it. Once the second closes, done, the record is free, and the next
// recovery removes what the first left: the first frame as it was, the
// second rewritten.
TEST(RecordRecovery, AFrameRewriteThatLeavesSomethingOverKeepsTheRecordOfAnotherStillGoingOn)
{
    Qv3Test::TempDir root;
    const fs::path descriptor = root.path() / "run.json";
    Qv3Test::writeFile(descriptor.string(), JsonTest::descriptorOf({"a.tif", "b.tif"}).dump());
    for (const char* frame : {"a.tif", "b.tif"})
        Qv3Test::writeFile((root.path() / frame).string(), JsonTest::frameTiff(frame[0] == 'a' ? 1 : 2));
    JsonFileDevice device(descriptor.string());
    ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
    auto first = device.imageData(0), second = device.imageData(1);
    ASSERT_TRUE(first->open(Kiv::IoImageDataDevice::Write));
    ASSERT_TRUE(second->open(Kiv::IoImageDataDevice::Write));
    first->writeCurrentPlane(JsonTest::samples(100).data(), 8);
    second->writeCurrentPlane(JsonTest::samples(200).data(), 8);
    {
        // Every removal of a hidden name fails: the first's old bytes stay.
        const CallHook hook([](const CallArgs& call) {
            return call.call == Qv3Test::Call::Unlinkat && call.from && Kiv::Folder::isHiddenName(call.from) ? EIO
                                                                                                              : 0;
        });
        EXPECT_NE(Qv3Test::errorText([&] { first->close(); }), "");
    }
    const Kiv::Folder folder(root.path().string());
    errno = 0;
    EXPECT_FALSE(Kiv::JournalRecord::recover(folder, "run.json"));
    EXPECT_EQ(errno, EBUSY) << "a recovery acted while the second frame was being rewritten";
    EXPECT_EQ(Qv3Test::errorText([&] { second->close(); }), "");
    EXPECT_EQ(openToRead(descriptor), EBUSY) << "the record of what the first left is gone";
    device.close();
    EXPECT_TRUE(Kiv::JournalRecord::recover(folder, "run.json")) << std::strerror(errno);
    EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
    JsonFileDevice reader(descriptor.string());
    ASSERT_TRUE(reader.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_EQ(JsonTest::readFrame(reader, 0), JsonTest::asText(JsonTest::samples(1)));
    EXPECT_EQ(JsonTest::readFrame(reader, 1), JsonTest::asText(JsonTest::samples(200)));
}

// A close of a new descriptor whose save fails leaves the descriptor as its
// open made it, and, once the device is gone, none of the frame files it
// made and no record: they were never part of an image.
TEST(RecordRecovery, AFailedCloseOfANewDescriptorLeavesNoFrameFile)
{
    struct Case
    {
        const char* what;
        Qv3Test::Call call;
        int error;
    };
    const Case cases[] = {
        {"the text's write", Qv3Test::Call::Pwrite, ENOSPC},
        {"the record's lines", Qv3Test::Call::Write, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", descriptor = src / "new.json";
        fs::create_directories(src / "sub");
        std::string error;
        {
            JsonFileDevice device(descriptor.string());
            ASSERT_TRUE(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr));
            device.setAttributes(JsonTest::attributesFor(2));
            device.setFrameRef(1, json::array({"sub/f1.tif"}));
            for (unsigned i = 0; i < 2; ++i)
                ASSERT_TRUE(JsonTest::writeFrame(device, i, 100 * static_cast<int>(i + 1)));
            // Every such call fails from now on: the save cannot stand.
            const Qv3Test::FailingCall failing(c.call, c.error, 1, 1000000);
            error = Qv3Test::errorText([&] { device.close(); });
        }
        EXPECT_NE(error, "") << "the close did not fail";
        EXPECT_EQ(namesBelow(src), std::set<std::string>{"new.json"});
        EXPECT_EQ(readFile(descriptor.string()), "");
    }
}

// A copy or a move killed just after its commit is finished by the next
// operation on either image. That operation is done by it only when it is
// the very one killed: the same source, from the same folder and name, to
// the same target. Any other call of a move or a copy there goes on as if
// nothing had been recovered: it has nothing to move (ENOENT) or meets the
// finished copy at its target (EEXIST), and the image stands where the
// killed operation finished it.
TEST(RecordRecovery, AnOperationFinishedByTheNextCallIsNotThatCall)
{
    constexpr int killed = 86;
    struct Case
    {
        const char* what;
        Kind kind; // the operation killed, from src/run.json to dst/run.json, and then called
        const char* from;
        const char* to;
        int error;
    };
    const Case cases[] = {
        {"a move to another name", Kind::Move, "src/run.json", "dst/other.json", ENOENT},
        {"a move to another folder", Kind::Move, "src/run.json", "elsewhere/run.json", ENOENT},
        {"a move of another name to the same target", Kind::Move, "src/other.json", "dst/run.json", ENOENT},
        {"a move from another folder to the same target", Kind::Move, "elsewhere/run.json", "dst/run.json",
         ENOENT},
        {"a copy of another image to the same target", Kind::Copy, "elsewhere/run.json", "dst/run.json", EEXIST},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = layOut(src, frames);
        fs::create_directories(dst / "sub");
        fs::create_directories(root.path() / "elsewhere");
        std::optional<ImageFiles> other;
        if (c.kind == Kind::Copy)
            other = layOut(root.path() / "elsewhere", {"x.tif"});
        const ino_t source = JsonTest::statusOf(src).st_ino, target = JsonTest::statusOf(dst).st_ino;

        // The commit: a move's source descriptor leaving its name, a copy's
        // descriptor taking its name at the target. Killed at the next
        // change of a name.
        const std::string first = Qv3Test::inLimitedChild([&]() -> std::string {
            bool committed = false;
            const CallHook hook([&](const CallArgs& call) {
                if (!call.changesNames())
                    return 0;
                if (committed)
                    ::_exit(killed);
                struct stat from {}, to {};
                committed = c.kind == Kind::Move
                                ? call.call != Qv3Test::Call::Linkat && call.from && call.names("run.json") &&
                                      ::fstat(call.fromDir, &from) == 0 && from.st_ino == source
                                : call.to && fs::path(call.to).filename() == "run.json" &&
                                      ::fstat(call.toDir, &to) == 0 && to.st_ino == target;
                return 0;
            });
            return act(c.kind, src, dst) ? "done" : "failed";
        }, 256, 30);
        ASSERT_EQ(first, "child exited with status " + std::to_string(killed));

        errno = 0;
        const bool done = c.kind == Kind::Move
                              ? JsonFileDevice().moveFile((root.path() / c.from).string(), (root.path() / c.to).string())
                              : JsonFileDevice().copyFile((root.path() / c.from).string(),
                                                          (root.path() / c.to).string(), false);
        const int error = errno;
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        const ImageAfter after(image);
        EXPECT_EQ(c.kind == Kind::Move ? after.afterMove(src, dst, true) : after.afterCopyOver(src, dst, image, true),
                  "");
        if (other) {
            EXPECT_EQ(ImageAfter(*other).wholeAt(root.path() / "elsewhere", true), "");
        }
        EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
    }
}

// A record that cannot be recovered (bytes that are no record, another
// program's) stands beside the source or the target of a copy, or beside
// the descriptor a delete is given: the operation cannot know what the
// image holds. It fails with the recovery's error (EBADMSG), nothing
// changed, whatever a copy may overwrite.
TEST(RecordRecovery, ARecordThatCannotBeRecoveredStopsACopyOrADelete)
{
    struct Case
    {
        const char* what;
        Operation operation;
        bool atSource; // else beside the target
        bool overwrite;
    };
    const Case cases[] = {
        {"a copy, beside the source", Operation::Copy, true, false},
        {"a copy over an image, beside the source", Operation::Copy, true, true},
        {"a copy, beside the target", Operation::Copy, false, false},
        {"a copy over an image, beside the target", Operation::Copy, false, true},
        {"a delete", Operation::Delete, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        layOut(src, {"a.tif", "sub/b.tif"});
        if (c.overwrite)
            layOut(dst, {"a.tif", "c.tif"});
        fs::create_directories(dst / "sub");
        Qv3Test::writeFile(JsonTest::recordPathOf((c.atSource ? src : dst) / "run.json").string(), "not a record\n");
        const JsonTest::Snapshot before = JsonTest::Snapshot::of(root.path());

        errno = 0;
        EXPECT_FALSE(JsonTest::operate(c.operation, src, dst, c.overwrite));
        EXPECT_EQ(errno, EBADMSG) << std::strerror(errno);
        const JsonTest::Snapshot after = JsonTest::Snapshot::of(root.path());
        EXPECT_TRUE(after.visible == before.visible) << "visible files changed";
        EXPECT_TRUE(after.hidden == before.hidden) << "hidden files changed";
    }
}
