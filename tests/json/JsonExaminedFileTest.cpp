// Whole-file operations act only on the files they examined. Another
// program changes a name between the examination and the act: it removes a
// frame's last name and puts a file of its own there, or saves a file over
// a copy's target name (a new file written beside it and renamed over it).
// No file the operation did not examine is linked at a target name, not even
// for a moment, nor replaced, nor put back over; each such call is driven
// to the very moment by a hook on the file calls, never by timing.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonInvariants.h"
#include "JsonImageFiles.h"
#include "json/JsonFileDevice.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/ReusingFileSystem.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using JsonTest::hiddenNamesBelow;
using JsonTest::holdsFile;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using JsonTest::layOut;
using JsonTest::namesOf;
using JsonTest::operate;
using JsonTest::Operation;
using JsonTest::isReferenceButFrameNames;
using JsonTest::saveOver;
using JsonTest::Snapshot;
using JsonTest::statusOf;
using Qv3Test::Call;
using Qv3Test::CallArgs;
using Qv3Test::CallHook;
using Qv3Test::readFile;
using Qv3Test::ReusingFileSystem;

namespace {

// A frame of an image being moved loses its last name after the move
// examined it, and another program makes a file of its own at that name,
// just before the move links the frame at the target. Linked through the
// entry of a handle in /proc/self/fd, a file without a name fails with
// ENOENT, the error a missing /proc gives too: a move that takes it for
// that and links the frame by its name again links their file, which it
// never examined, and takes it back only after it has looked at it, so
// that for a moment anyone may find it at the target, in the image there.
// Watched at every file call the move makes, the target never holds their
// file; the move fails, their file stays at its name, and the rest of the
// image is whole at its source.
TEST(ExaminedFile, AFrameThatLostItsLastNameIsNeverLinkedAtTheTarget)
{
    if (!fs::exists("/proc/self/fd"))
        GTEST_SKIP() << "no /proc: a file is linked by its name";
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src", dst = root.path() / "dst";
    const ImageFiles image = layOut(src, frames);
    fs::create_directories(dst / "sub");
    const fs::path frame = src / "sub/b.tif";
    ino_t theirs = 0;
    std::string seen; // the target names their file was seen at
    bool done = false;
    int error = 0;
    {
        const CallHook hook([&](const CallArgs& call) {
            if (theirs != 0)
                for (const std::string& name : namesOf(dst, theirs))
                    seen += " " + name;
            if (theirs == 0 && call.changesNames() && call.names("b.tif")) {
                fs::remove(frame);
                Qv3Test::writeFile(frame.string(), "theirs");
                theirs = statusOf(frame).st_ino;
            }
            return 0;
        });
        errno = 0;
        done = operate(Operation::Move, src, dst);
        error = errno;
    }
    ASSERT_NE(theirs, 0u) << "no call acted on the frame";
    EXPECT_EQ(seen, "") << "their file stood at the target";
    EXPECT_FALSE(done);
    EXPECT_EQ(error, ESTALE) << std::strerror(error);
    EXPECT_TRUE(holdsFile(frame, theirs, "theirs"));
    EXPECT_EQ(namesOf(root.path(), theirs), std::vector<std::string>{"src/sub/b.tif"});
    const ImageAfter after(image);
    for (const std::string& name : image.names) {
        EXPECT_TRUE(name == "sub/b.tif" || after.holds(src, name, true)) << name << " left its source";
        EXPECT_TRUE(after.isFree(dst, name)) << name << " is at the target";
    }
    EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
}

// A copy stages every file beside its target, and then places the frames
// one by one into names still free (a frame whose name a file of the old
// image holds into a free name beside it), and last exchanges the
// descriptor with the old one, which commits it; the old image's files go
// after that. Another program saves a file at a target name meanwhile:
// - at the old descriptor, before the copy commits: the copy must replace
//   only the old file it examined while staging, never what stands at the
//   name by then. Their file stays, and the copy fails and takes back what
//   it placed.
// - at an old frame, before the copy commits: the copy stands once the
//   descriptor is exchanged, and removes only the old files it examined;
//   their file stays at its name, and the copy fails (ESTALE) with the
//   new image whole at the target and nothing hidden left.
// - without overwrite, at a name the copy found free: the name is no longer
//   free, and the copy fails and takes back what it placed.
// - at a frame the copy placed, while the descriptor's exchange fails: the
//   undo removes only the file this copy placed; their file stays.
// Saved twice, the second new file may carry the inode number of the file
// the first save freed (ext4 hands it out again at once), so that device
// and inode alone cannot prove which file stands at the name; on a file
// system that keeps no birth time, the copy holds every old file it
// examined until its exchange, so that no number it examined is freed,
// however many files the image has. Those cases run also on a file system
// of the test's own that does hand a freed number out at once; there an
// old file the copy stands over is saved over just before the copy opens
// it to remove it, when nothing but a hold since the examination keeps its
// number from going to their second file, and a hold missing lets the copy
// take their file for the old one and remove it. Either way their file is
// at its name with its bytes and no other name, the source whole, the old
// image whole but for that name, and nothing of the copy left at a name
// the old image lacks.
TEST(ExaminedFile, ACopyReplacesOnlyTheOldFilesItExamined)
{
    struct Case
    {
        const char* what;
        bool overwrite;
        std::string saved;    // the target name saved over
        bool afterItsCommit;  // saved once the copy committed it; the descriptor's commit then fails
        std::set<int> errors; // what errno may say
        bool long_ = false;   // 70 frames, the one saved the last of them
        bool copyStands = false; // the copy stands at the target, the old file saved over left to them
        const char* of = nullptr; // the source frame whose copy lands at `saved`, when it has another name
    };
    const Case cases[] = {
        {"a frame's old file, saved over before the copy commits anything", true, "a.tif", false, {ESTALE},
         false, true},
        {"the last frame's old file, saved over once the other frames are placed", true, "d.tif", false, {ESTALE},
         false, true},
        {"the old descriptor, saved over once every frame is committed", true, "run.json", false, {ESTALE}},
        {"a frame placed beside its old file, saved over before the descriptor's commit fails", true, "a_2.tif",
         true, {EIO, ESTALE}, false, false, "a.tif"},
        {"a name free while the copy staged, saved at before the copy commits it", false, "b.tif", false, {EEXIST}},
        {"a frame placed at a free name, saved over before the descriptor's commit fails", false, "a.tif", true,
         {EIO, ESTALE}},
        {"the 70th frame's old file, saved over once the others are placed", true, "m/f69.tif", false, {ESTALE},
         true, true},
    };
    std::vector<std::string> longFrames{"a.tif", "b.tif", "sub/c.tif", "d.tif"};
    while (longFrames.size() < 70)
        longFrames.push_back("m/f" + std::to_string(longFrames.size()) + ".tif");
    // This machine's temporary folder may never hand a freed number out
    // again at once, and the holds then change nothing there: the cases
    // without birth time run on a file system that does, too.
    struct FileSystem
    {
        const char* what;
        bool birthTime;
        bool reusing;
    };
    const FileSystem fileSystems[] = {
        {"", true, false},
        {", no birth time kept", false, false},
        {", no birth time kept, on a file system that hands a freed inode number out again at once", false, true},
    };
    for (const Case& c : cases)
        for (const FileSystem& f : fileSystems) {
            if (f.reusing && ReusingFileSystem::root().empty())
                continue;
            SCOPED_TRACE(std::string(c.what) + f.what);
            const std::vector<std::string> frames =
                c.long_ ? longFrames : std::vector<std::string>{"a.tif", "b.tif", "sub/c.tif", "d.tif"};
            Qv3Test::TempDir root(f.reusing ? ReusingFileSystem::root() : fs::temp_directory_path());
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const ImageFiles image = layOut(src, frames);
            // The old image: the same names, each holding another frame.
            const ImageFiles old =
                c.overwrite ? layOut(dst, std::vector<std::string>(frames.rbegin(), frames.rend())) : ImageFiles{};
            fs::create_directories(dst / "sub");
            const fs::path saved = dst / c.saved;
            ino_t theirs = 0;
            bool done = false;
            int error = 0;
            {
                std::optional<Qv3Test::WithoutBirthTime> noBirthTime;
                if (!f.birthTime)
                    noBirthTime.emplace();
                bool committed = false; // the new descriptor exchanged in
                const CallHook hook([&](const CallArgs& call) {
                    // There: just before the copy opens the old file to remove it.
                    const bool opens = call.call == Call::Openat || call.call == Call::Openat2;
                    if (theirs == 0 && f.reusing && c.copyStands && committed && opens &&
                        call.names(saved.filename().string()))
                        theirs = saveOver(saved, "saved over", 2);
                    if (!call.changesNames())
                        return 0;
                    committed = committed || call.names("run.json");
                    if (theirs == 0 && (c.afterItsCommit ? fs::exists(saved) && readFile(saved.string()) ==
                                                                                        image.bytes.at(c.of ? c.of : c.saved)
                                                         : call.names(saved.filename().string())))
                        theirs = saveOver(saved, "saved over", 2);
                    return c.afterItsCommit && call.names("run.json") ? EIO : 0;
                });
                errno = 0;
                done = operate(Operation::Copy, src, dst, c.overwrite);
                error = errno;
            }
            ASSERT_NE(theirs, 0u) << "the copy never came to " << c.saved;
            EXPECT_FALSE(done);
            EXPECT_EQ(c.errors.count(error), 1u) << std::strerror(error);
            EXPECT_TRUE(holdsFile(saved, theirs, "saved over")) << "their file is not at " << c.saved;
            EXPECT_EQ(namesOf(root.path(), theirs), std::vector<std::string>{"dst/" + c.saved});
            EXPECT_EQ(ImageAfter(image).wholeAt(src, true), "");
            if (c.copyStands) {
                const Snapshot now = Snapshot::of(root.path());
                EXPECT_TRUE(isReferenceButFrameNames(now, "dst/run.json", now, "src/run.json"))
                    << "the target does not read as the source";
                for (const std::string& name : old.names) {
                    if (name != c.saved && name != old.descriptor()) {
                        EXPECT_TRUE(ImageAfter(old).isFree(dst, name)) << "the old " << name << " is left";
                    }
                }
                EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
                continue;
            }
            std::string oldGone, copyLeft;
            for (const std::string& name : old.names)
                if (name != c.saved && !ImageAfter(old).holds(dst, name, true))
                    oldGone += " " + name;
            for (const std::string& name : image.names)
                if (name != c.saved && !old.bytes.count(name) && !ImageAfter(image).isFree(dst, name))
                    copyLeft += " " + name;
            EXPECT_EQ(oldGone, "") << "old files no longer at their names";
            EXPECT_EQ(copyLeft, "") << "names the old image lacks, left holding files of the copy";
            // A backup the rollback could not put back is the one name left of
            // an old file: kept, and nothing else hidden.
            for (const std::string& name : hiddenNamesBelow(root.path()))
                EXPECT_TRUE(c.afterItsCommit && c.overwrite && old.inodes.count(c.saved) &&
                            statusOf(root.path() / name).st_ino == old.inodes.at(c.saved))
                    << "left " << name;
            if (c.afterItsCommit && c.overwrite && old.inodes.count(c.saved)) {
                EXPECT_FALSE(namesOf(root.path(), old.inodes.at(c.saved)).empty())
                    << "the old " << c.saved << " is lost";
            }
        }
    if (ReusingFileSystem::root().empty())
        GTEST_SKIP() << "not run on a file system that hands a freed inode number out again at once: "
                     << ReusingFileSystem::missing();
}

// A move on a file system that will not link its files takes its links back
// and copies the image to the target instead (see the failed calls'
// AMoveCopiesWhatTheFileSystemWillNotLink), each source frame only while it
// is still the file the plan of links examined. Another program saves over a
// frame that plan acted on (linked and taken back, or whose link was
// refused) twice, after the links are taken back and just before the copy
// opens the frame. On a file system that keeps no birth time and hands a
// freed inode number out again at once, their second file gets the frame's
// number unless the frame is still held open: the plan of links holds each
// file from its examination until the copy is over, the files it acted on
// too. The move fails (ESTALE) and leaves their file at its name, the rest
// of the image whole at its source, nothing at the target and nothing
// hidden. Run on this machine's temporary folder too, whose file system may
// or may not hand the number out again, as what else it holds has it.
TEST(ExaminedFile, AMoveThatCopiesCopiesOnlyTheFramesItExamined)
{
    struct Case
    {
        const char* what;
        const char* refused; // the frame whose link fails with EPERM (nullptr: every file of the image's)
        const char* saved;   // the frame saved over
    };
    const Case cases[] = {
        {"every link refused, the first frame's", nullptr, "a.tif"},
        {"a frame linked, and taken back once the next frame's link was refused", "sub/b.tif", "a.tif"},
        {"the frame whose link was refused, after another was linked", "sub/b.tif", "sub/b.tif"},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const bool reusing : {false, true})
        for (const Case& c : cases) {
            if (reusing && ReusingFileSystem::root().empty())
                continue;
            SCOPED_TRACE(std::string(c.what) +
                         (reusing ? ", on a file system that hands a freed inode number out again at once" : ""));
            Qv3Test::TempDir root(reusing ? ReusingFileSystem::root() : fs::temp_directory_path());
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const ImageFiles image = layOut(src, frames);
            fs::create_directories(dst / "sub");
            const fs::path frame = src / c.saved;
            const ino_t folder = statusOf(frame.parent_path()).st_ino;
            ino_t theirs = 0;
            bool refused = false, done = false;
            int error = 0;
            {
                const Qv3Test::WithoutBirthTime noBirthTime;
                const CallHook hook([&](const CallArgs& call) {
                    if (call.call == Call::Linkat) {
                        for (const std::string& name : image.names)
                            if ((!c.refused || name == c.refused) && call.names(fs::path(name).filename().string())) {
                                refused = true;
                                return EPERM;
                            }
                        return 0;
                    }
                    struct stat in {};
                    const bool opens = call.call == Call::Openat || call.call == Call::Openat2;
                    if (refused && theirs == 0 && opens && call.names(frame.filename().string()) &&
                        ::fstat(call.fromDir, &in) == 0 && in.st_ino == folder)
                        theirs = saveOver(frame, "saved over", 2);
                    return 0;
                });
                errno = 0;
                done = operate(Operation::Move, src, dst);
                error = errno;
            }
            ASSERT_NE(theirs, 0u) << "the copy never opened " << c.saved;
            EXPECT_FALSE(done);
            EXPECT_EQ(error, ESTALE) << std::strerror(error);
            EXPECT_TRUE(holdsFile(frame, theirs, "saved over")) << "their file is not at " << c.saved;
            EXPECT_EQ(namesOf(root.path(), theirs), std::vector<std::string>{"src/" + std::string(c.saved)});
            const ImageAfter after(image);
            for (const std::string& name : image.names) {
                EXPECT_TRUE(name == c.saved || after.holds(src, name, true)) << name << " left its source";
                EXPECT_TRUE(after.isFree(dst, name)) << name << " is at the target";
            }
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
        }
    if (ReusingFileSystem::root().empty())
        GTEST_SKIP() << "not run on a file system that hands a freed inode number out again at once: "
                     << ReusingFileSystem::missing();
}

// A frame rewritten beside its file is exchanged in at close only while
// the name still holds the file examined at open, which the frame holds
// until then. Another program saves over the frame twice meanwhile, on a
// file system that keeps no birth time: the second new file gets the inode
// number of the old one, unless the old one is still held. Close refuses,
// and the file saved stays at its name with its bytes.
TEST(ExaminedFile, AFrameSavedOverTwiceWhileItIsRewrittenIsKept)
{
    Qv3Test::TempDir dir;
    const fs::path descriptor = dir.path() / "run.json";
    JsonTest::layOut(dir.path(), {"a.tif"});
    const Qv3Test::WithoutBirthTime noBirthTime;
    Kiv::JsonFileDevice device(descriptor.string());
    ASSERT_TRUE(device.open(Kiv::IoDevice::Update, Kiv::IoImageFileDevice::NoOptions, nullptr));
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(Kiv::IoImageDataDevice::Write));
    const auto pixels = JsonTest::samples(900);
    frame->writeCurrentPlane(pixels.data(), 8);
    const ino_t saved = saveOver(dir.path() / "a.tif", "saved over", 2);
    EXPECT_NE(Qv3Test::errorText([&] { frame->close(); }), "");
    EXPECT_TRUE(holdsFile(dir.path() / "a.tif", saved, "saved over"));
    EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
}

// A move left unfinished keeps what a run again needs to finish it: the
// move's mark, or its source descriptor as a further link of the target's.
// Each case makes the first run fail, checks what it left, and then runs
// the move again, which finishes it: the image whole at the target, gone
// from the source, and nothing hidden left.
// - A move fails at its last link, the descriptor's; just before, another
//   program removed a source frame name, so the frame's link at the target
//   is its last name. The undo takes back the links of the other frames,
//   each a further name of a file still at its source, but never that one:
//   the frame stays, at the target. The move fails with ESTALE; its mark
//   stays too, so a run again finishes the move.
// - A move whose removal of one source frame name keeps failing is not
//   finished, and says so (EIO). Its source descriptor left its name
//   before any frame's went, so that nobody finds it listing frames that
//   are gone; it stays under a hidden name beside it, a further link of
//   the target's, so that a run again finds the move and finishes it.
TEST(ExaminedFile, AMoveLeftUnfinishedIsFinishedByARunAgain)
{
    struct Case
    {
        const char* what;
        // Answers each file call of the first run; src and dst are the
        // source and target folders.
        int (*hook)(const CallArgs& call, const fs::path& src, const fs::path& dst);
        int error; // what errno says after the first run
        // Checks what the first run left.
        void (*afterFailure)(const ImageFiles& image, const fs::path& root, const fs::path& src,
                             const fs::path& dst);
    };
    const Case cases[] = {
        {"an undo keeps a link that became a frame's last name",
         [](const CallArgs& call, const fs::path& src, const fs::path&) {
             if (call.call != Qv3Test::Call::Linkat || !call.to || std::string(call.to) != "run.json")
                 return 0;
             fs::remove(src / "a.tif");
             return EIO;
         },
         ESTALE,
         [](const ImageFiles& image, const fs::path& root, const fs::path& src, const fs::path& dst) {
             EXPECT_TRUE(holdsFile(dst / "a.tif", image.inodes.at("a.tif"), image.bytes.at("a.tif")));
             EXPECT_FALSE(fs::exists(dst / "sub/b.tif") || fs::exists(dst / "c.tif") ||
                          fs::exists(dst / "run.json"));
             for (const char* name : {"run.json", "sub/b.tif", "c.tif"})
                 EXPECT_TRUE(holdsFile(src / name, image.inodes.at(name), image.bytes.at(name))) << name;
             EXPECT_EQ(hiddenNamesBelow(root, src / "run.json"), std::vector<std::string>{});
         }},
        {"a move with a source name left keeps its descriptor",
         // Every rename, link or removal of the source name c.tif fails
         // once the whole image stands at the target.
         [](const CallArgs& call, const fs::path&, const fs::path& dst) {
             return call.changesNames() && call.from && std::string(call.from) == "c.tif" &&
                            fs::exists(dst / "run.json")
                        ? EIO
                        : 0;
         },
         EIO,
         [](const ImageFiles& image, const fs::path&, const fs::path& src, const fs::path& dst) {
             EXPECT_EQ(ImageAfter(image).afterMove(src, dst, false), "");
             // The source descriptor left its name first; the move's record
             // stands beside it for a run again to finish.
             EXPECT_FALSE(fs::exists(src / "run.json"));
             EXPECT_TRUE(JsonTest::namesOf(src, statusOf(dst / "run.json").st_ino).empty());
             EXPECT_TRUE(fs::exists(src / ".run.json-journal"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = layOut(src, {"a.tif", "sub/b.tif", "c.tif"});
        fs::create_directories(dst / "sub");
        bool done = true;
        int error = 0;
        {
            const CallHook hook([&](const CallArgs& call) { return c.hook(call, src, dst); });
            errno = 0;
            done = operate(Operation::Move, src, dst);
            error = errno;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        c.afterFailure(image, root.path(), src, dst);
        errno = 0;
        EXPECT_TRUE(operate(Operation::Move, src, dst)) << std::strerror(errno);
        EXPECT_EQ(ImageAfter(image).afterMove(src, dst, true), "");
        EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
    }
}

} // namespace
