// Whole-file operations stopped half-way, and what undoing them, or running
// them again, reaches. An undo (a copy putting old targets back and
// removing what it staged or moved aside, a move taking its links back)
// reaches every file the operation made or moved aside: while another
// thread of the process holds every free descriptor for a moment, also in
// subfolders beyond those the operation keeps open, and in a target
// subfolder that someone exchanged with another folder, or with a link to
// one, after the files were staged, where it never acts in what came to
// stand at the name; nor does any operation act in a stand-in for a
// subfolder it enters again. A move killed at any step and run again
// finishes, also where its frames are renamed for want of hard links; a
// snapshot made of hard links is no such move.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/OpenFiles.h"
#include "files/Folder.h"

namespace fs = std::filesystem;
using JsonTest::hiddenNamesBelow;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using JsonTest::layOut;
using JsonTest::listing;
using JsonTest::nameOf;
using JsonTest::operate;
using JsonTest::Operation;
using JsonTest::refusedLink;
using JsonTest::statusOf;
using Qv3Test::CallArgs;
using Qv3Test::CallHook;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

// Frame i in the subfolder "ti", as a folder per time point lays frames
// out. Reversed, the same names hold other frames.
std::vector<std::string> framesInSubfolders(unsigned count, bool reversed = false)
{
    std::vector<std::string> frames;
    for (unsigned i = 0; i < count; ++i)
        frames.push_back("t" + std::to_string(reversed ? count - 1 - i : i) + "/f.tif");
    return frames;
}

// Whether a call is the operation's own bookkeeping rather than a step on
// the image's names: a change of its record, or the first name given to a
// file it made without one (a staged copy, linked at a hidden name while it
// is staged), which creates a file as an exclusive open would.
bool isBookkeeping(const CallArgs& call)
{
    if (call.names(".run.json-journal"))
        return true;
    return call.call == Qv3Test::Call::Linkat && call.from && call.to &&
           (call.from[0] == '\0' || std::strncmp(call.from, "/proc/self/fd/", 14) == 0) &&
           Kiv::Folder::isHiddenName(fs::path(call.to).filename().string());
}

// Whether a call changes a name in one of the folders (by inode).
bool actsIn(const CallArgs& call, const std::set<ino_t>& folders)
{
    for (const int dir : {call.fromDir, call.toDir}) {
        struct stat st {};
        if (call.changesNames() && dir >= 0 && ::fstat(dir, &st) == 0 && folders.count(st.st_ino))
            return true;
    }
    return false;
}

// A copy over an old image, a move or a delete of frames each in a
// subfolder of its own, whose nth step (a link, a rename or an unlink)
// fails, as a file server may fail it, just as another thread takes every
// free descriptor. The undo that follows must enter each subfolder again,
// and rather than skip one it uses the descriptors it kept in reserve from
// the start, where the shortage lasts (until the operation has ended), and
// waits a moment out (a few milliseconds), also one in which no descriptor
// can be opened at all, its reserve given up or not: the
// copy leaves every old target whole, the move the image whole at its
// source with no link left at the target, the delete what a failed delete
// may leave, and none leaves a file under a hidden name. With 8 subfolders,
// all kept open from their first entry, each step is failed in turn. With
// 40 the operation enters the later ones again for each step, so that its
// undo there needs a descriptor of its own, and none is free when the step
// that fails was taken in a top folder (the descriptor's): unlike a step in
// a later subfolder, it lets no descriptor go before the undo begins. Each
// step taken in a top folder is failed in turn (a run that nothing hinders
// finds them).
TEST(Undo, AShortageOfDescriptorsSkipsNoFile)
{
    enum class Shortage
    {
        Moment,   // every free descriptor taken for 5 ms
        Lasting,  // every free descriptor taken until the operation has ended
        NoneOpens // for 5 ms no descriptor can be opened, whatever comes free
    };
    struct Case
    {
        Operation operation;
        unsigned subfolders;
        Shortage shortage;
    };
    const Case cases[] = {
        {Operation::Copy, 8, Shortage::Moment},     {Operation::Move, 8, Shortage::Moment},
        {Operation::Copy, 40, Shortage::Moment},    {Operation::Move, 40, Shortage::Moment},
        {Operation::Delete, 40, Shortage::Moment},  {Operation::Copy, 40, Shortage::Lasting},
        {Operation::Move, 40, Shortage::Lasting},   {Operation::Copy, 40, Shortage::NoneOpens},
        {Operation::Move, 40, Shortage::NoneOpens},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.operation)) + ", " + std::to_string(c.subfolders) + " subfolders, " +
                     (c.shortage == Shortage::Moment    ? "a moment's shortage"
                      : c.shortage == Shortage::Lasting ? "a lasting shortage"
                                                        : "a moment without new descriptors"));
        const std::vector<std::string> frames = framesInSubfolders(c.subfolders);
        // One run whose nth step fails (none for 0): "" when it left what it
        // may leave. fired tells whether the step came; the steps taken in
        // the top folders go to inTop.
        const auto attempt = [&](unsigned nth, bool& fired, std::vector<unsigned>& inTop) -> std::string {
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const ImageFiles image = layOut(src, frames);
            const ImageFiles old = c.operation == Operation::Copy
                                       ? layOut(dst, framesInSubfolders(c.subfolders, true))
                                       : ImageFiles{};
            for (const std::string& frame : frames)
                fs::create_directories((dst / frame).parent_path());
            const std::set<ino_t> top{statusOf(src).st_ino, statusOf(dst).st_ino};
            std::optional<Qv3Test::DescriptorShortage> shortage;
            std::optional<Qv3Test::NoNewDescriptors> noneOpens;
            bool done = false;
            {
                unsigned steps = 0;
                const CallHook hook([&](const CallArgs& call) {
                    if (!call.changesNames())
                        return 0;
                    if (actsIn(call, top))
                        inTop.push_back(steps + 1);
                    if (++steps != nth)
                        return 0;
                    switch (c.shortage) {
                    case Shortage::Moment: shortage.emplace(std::chrono::milliseconds(5)); break;
                    case Shortage::Lasting: shortage.emplace(); break;
                    case Shortage::NoneOpens: noneOpens.emplace(std::chrono::milliseconds(5)); break;
                    }
                    return EIO;
                });
                done = operate(c.operation, src, dst, true);
            }
            fired = shortage.has_value() || noneOpens.has_value();
            shortage.reset();
            noneOpens.reset();
            if (nth == 0 && !done)
                return "failed with nothing failing";
            // A copy over an image commits when its descriptor is exchanged;
            // a removal of an old file that fails after it leaves the copy
            // standing, the old file named by the record.
            const ImageAfter after(image);
            const std::string fault = c.operation == Operation::Copy ? after.afterCopyOver(src, dst, old, done, {true})
                                      : c.operation == Operation::Move ? after.afterMove(src, dst, done)
                                                                       : after.afterDelete(src, done);
            if (!fault.empty())
                return fault;
            const auto hidden = hiddenNamesBelow(root.path(), dst / "run.json");
            return hidden.empty() ? "" : "left " + hidden.front();
        };
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            if (!Qv3Test::limitOpenFiles(128))
                return "cannot limit open files";
            bool fired = false;
            std::vector<unsigned> inTop, ignored;
            if (c.subfolders <= 32) {
                for (unsigned nth = 1; nth < 400; ++nth) {
                    const std::string fault = attempt(nth, fired, ignored);
                    if (!fault.empty())
                        return "step " + std::to_string(nth) + " failing: " + fault;
                    if (!fired)
                        return "";
                }
                return "the call makes ever more steps";
            }
            const std::string unhindered = attempt(0, fired, inTop);
            if (!unhindered.empty())
                return unhindered;
            if (inTop.empty())
                return "no step in a top folder";
            for (const unsigned nth : inTop) {
                const std::string fault = attempt(nth, fired, ignored);
                if (!fault.empty())
                    return "step " + std::to_string(nth) + " failing: " + fault;
                if (!fired)
                    return "step " + std::to_string(nth) + " never came";
            }
            return "";
        }, 256, 120);
        EXPECT_EQ(result, "");
    }
}

// A copy over an old image of frames each in a subfolder of its own,
// during which, once every file is staged, someone exchanges a target
// subfolder with a folder of theirs, or with a link to one (renameat2 with
// RENAME_EXCHANGE, in one step), and a later step then fails; each step is
// failed in turn. The copy never acts in what came to stand at the
// subfolder's name, and its undo still reaches what it staged, and the old
// targets it moved aside, in the subfolder swapped away: with the names
// exchanged back, the old image is whole (the new one, where the copy
// reports success), the other folder holds only its own file, and no file
// is left under a hidden name anywhere.
TEST(Undo, ACopyNeverActsInAStandInForASubfolderAndUndoesWhatItStagedThere)
{
    struct Case
    {
        const char* what;
        bool link; // the subfolder exchanged with a link to their folder, else with the folder
    };
    const Case cases[] = {{"exchanged with a folder", false}, {"exchanged with a link to a folder", true}};
    const std::vector<std::string> frames = framesInSubfolders(4);
    for (const Case& c : cases) {
        for (unsigned nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(nth) + " failing");
            ASSERT_LT(nth, 100u) << "the copy makes ever more steps";
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst", theirs = root.path() / "theirs";
            const ImageFiles image = layOut(src, frames);
            const ImageFiles old = layOut(dst, framesInSubfolders(4, true));
            fs::create_directory(theirs);
            writeFile((theirs / "f.tif").string(), "theirs");
            const struct stat theirFolder = statusOf(theirs);
            const ino_t theirFile = statusOf(theirs / "f.tif").st_ino;
            const fs::path swapped = dst / "t1", standIn = c.link ? root.path() / "link" : theirs;
            if (c.link)
                fs::create_directory_symlink(theirs, standIn);

            int exchange = -1; // errno of the exchange; 0 once it is made
            unsigned steps = 0;
            bool fired = false, done = false;
            std::string actedThere;
            {
                const CallHook hook([&](const CallArgs& call) {
                    // The operation's bookkeeping aside: the steps are those on the image.
                    if (!call.changesNames() || isBookkeeping(call))
                        return 0;
                    if (exchange < 0)
                        exchange = ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, standIn.c_str(), RENAME_EXCHANGE)
                                       ? errno
                                       : 0;
                    for (const int dir : {call.fromDir, call.toDir}) {
                        struct stat st {};
                        if (dir >= 0 && ::fstat(dir, &st) == 0 && st.st_dev == theirFolder.st_dev &&
                            st.st_ino == theirFolder.st_ino)
                            actedThere += std::string(" ") + call.from + (call.to ? " " + std::string(call.to) : "");
                    }
                    if (++steps != nth)
                        return 0;
                    fired = true;
                    return EIO;
                });
                done = operate(Operation::Copy, src, dst, true);
            }
            if (exchange == EINVAL)
                GTEST_SKIP() << "names cannot be exchanged on this file system";
            ASSERT_EQ(exchange, 0) << std::strerror(exchange);
            ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, standIn.c_str(), RENAME_EXCHANGE), 0)
                << std::strerror(errno);

            EXPECT_EQ(actedThere, "") << "acted in their folder";
            EXPECT_EQ(listing(theirs), std::vector<std::string>{"f.tif"});
            EXPECT_EQ(statusOf(theirs / "f.tif").st_ino, theirFile);
            EXPECT_EQ(readFile((theirs / "f.tif").string()), "theirs");
            EXPECT_EQ(ImageAfter(image).afterCopyOver(src, dst, old, done), "");
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
            if (!fired)
                break;
        }
    }
}

// An image of 40 subfolders, a frame in each: an operation keeps the first
// subfolders it enters open, and enters a later one again, by name, for
// each step it takes there. Someone renames such a later subfolder away and
// puts a folder of theirs (a snapshot of it made of hard links), or a link
// to that folder, in its place (one exchange of names): during a copy over
// an old image (a target subfolder), a move (a source subfolder, or a
// target one) and a delete, before the operation's first change of a name,
// and just before and just after each change it makes in that subfolder (a
// run that nothing hinders finds them). Entered again, the subfolder must
// prove to be the one entered first, else nothing is done in what came to
// stand at its name: the snapshot holds the very files the image's
// subfolder holds, so only that proof tells the two apart. The operation
// fails (ESTALE) where it still had to act in that subfolder, and may
// succeed where it had nothing left to do there. With the names exchanged
// back, their folder holds only their file, the image is whole in one
// place, never mixed (a copy: the old image or the new one whole at the
// target; a move: the image whole at its source, or at its target), and a
// hidden name is left, if at all, only in the subfolder renamed away, where
// the operation could no longer reach what it made.
TEST(Undo, NothingIsDoneInAStandInForALaterSubfolder)
{
    struct Case
    {
        Operation operation;
        const char* side; // the folder whose subfolder is swapped: "src" or "dst"
        bool link;        // a link to their folder put in its place, else their folder
    };
    const Case cases[] = {
        {Operation::Copy, "dst", false},   {Operation::Copy, "dst", true}, {Operation::Move, "src", false},
        {Operation::Move, "src", true},    {Operation::Move, "dst", false}, {Operation::Move, "dst", true},
        {Operation::Delete, "src", false}, {Operation::Delete, "src", true},
    };
    const std::vector<std::string> frames = framesInSubfolders(40);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.operation)) + ", " + c.side + "/t35 exchanged with " +
                     (c.link ? "a link to their folder" : "their folder"));
        int exchange = -1; // errno of the exchange; 0 once it is made
        // One run, the subfolder exchanged just before the kth step that
        // changes a name (never for 0); the steps that change a name in the
        // subfolder go to there.
        const auto attempt = [&](unsigned k, std::vector<unsigned>& there) {
            SCOPED_TRACE("exchanged before step " + std::to_string(k));
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst", side = root.path() / c.side;
            const ImageFiles image = layOut(src, frames);
            const ImageFiles old =
                c.operation == Operation::Copy ? layOut(dst, framesInSubfolders(40, true)) : ImageFiles{};
            for (const std::string& frame : frames)
                fs::create_directories((dst / frame).parent_path());
            // Their folder beside the subfolder: a snapshot of it made of
            // hard links, where it holds a file (the very file at the same
            // name, which only the folder's proof tells from the image's),
            // else a file of their own. The link to it is a relative one,
            // which a lookup kept below the folder follows.
            const fs::path swapped = side / "t35", theirs = side / "theirs", standIn = c.link ? side / "link" : theirs;
            fs::create_directory(theirs);
            if (fs::exists(swapped / "f.tif"))
                fs::create_hard_link(swapped / "f.tif", theirs / "f.tif");
            else
                writeFile((theirs / "f.tif").string(), "theirs");
            const std::string theirBytes = readFile((theirs / "f.tif").string());
            if (c.link)
                fs::create_directory_symlink("theirs", standIn);
            const ino_t subfolder = statusOf(swapped).st_ino, theirFolder = statusOf(theirs).st_ino;
            const ino_t theirFile = statusOf(theirs / "f.tif").st_ino;

            exchange = -1;
            unsigned steps = 0;
            std::string actedThere;
            bool done = false;
            int error = 0;
            {
                const CallHook hook([&](const CallArgs& call) {
                    // The operation's bookkeeping aside: the steps are those on the image.
                    if (!call.changesNames() || isBookkeeping(call))
                        return 0;
                    if (++steps == k)
                        exchange = ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, standIn.c_str(), RENAME_EXCHANGE)
                                       ? errno
                                       : 0;
                    if (actsIn(call, {subfolder}))
                        there.push_back(steps);
                    if (actsIn(call, {theirFolder}))
                        actedThere += std::string(" ") + call.from + (call.to ? " " + std::string(call.to) : "");
                    return 0;
                });
                errno = 0;
                done = operate(c.operation, src, dst, true);
                error = errno;
            }
            if (k == 0) {
                EXPECT_TRUE(done) << std::strerror(error);
                return;
            }
            if (exchange != 0)
                return; // not made: the operation ended before step k, or names cannot be exchanged here
            ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, standIn.c_str(), RENAME_EXCHANGE), 0)
                << std::strerror(errno);

            EXPECT_EQ(actedThere, "") << "acted in their folder";
            EXPECT_EQ(listing(theirs), std::vector<std::string>{"f.tif"});
            EXPECT_TRUE(statusOf(theirs / "f.tif").st_ino == theirFile &&
                        readFile((theirs / "f.tif").string()) == theirBytes)
                << "their file is not at its name as it was";
            if (!done) {
                EXPECT_EQ(error, ESTALE) << std::strerror(error);
            }
            const ImageAfter after(image);
            std::string fault;
            switch (c.operation) {
            case Operation::Copy:
                fault = after.afterCopyOver(src, dst, old, done);
                if (!done && !fault.empty() && after.afterCopyOver(src, dst, old, true).empty())
                    fault.clear(); // failed, the new image whole: an old frame's backup left in the subfolder
                break;
            case Operation::Move: fault = after.afterMove(src, dst, done); break;
            case Operation::Delete: fault = after.afterDelete(src, done); break;
            }
            EXPECT_EQ(fault, "");
            for (const std::string& name : hiddenNamesBelow(root.path(), dst / "run.json"))
                EXPECT_EQ(fs::path(name).parent_path(), fs::path(c.side) / "t35") << "left " << name;
        };
        std::vector<unsigned> there, ignored;
        attempt(0, there);
        ASSERT_FALSE(there.empty()) << "the operation changed no name in the subfolder";
        std::set<unsigned> moments{1};
        for (const unsigned step : there) {
            moments.insert(step);
            moments.insert(step + 1);
        }
        // The first moment that goes wrong is enough to tell of each case.
        const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
        const int failures = result.total_part_count();
        for (const unsigned k : moments) {
            attempt(k, ignored);
            if (exchange == EINVAL)
                GTEST_SKIP() << "names cannot be exchanged on this file system";
            if (result.total_part_count() != failures)
                break;
        }
    }
}

// A move killed at any step (the process ends at its nth link, rename or
// unlink, each in turn), then run again: the run again finishes the move.
// It returns true, with the image whole at its target, nothing of it left
// at the source and no file under a hidden name anywhere. A target name
// that already holds the very file at the source counts as linked; a
// hidden further link that the killed run left on its way out (a source
// name moved aside to be removed) is proved to be a file moved, and goes.
// The same where the file system refuses to link the frames, so that they
// are renamed to the target instead: a frame already at its target name,
// gone from the source, counts as moved, and the re-run does not fail for
// want of it. A move whose every source name was gone when it was killed,
// or that went through, has nothing left to move: run again, it fails with
// ENOENT, as a move of a name that holds nothing does, and leaves the image
// as it stands; a hidden name the kill left may then go too. A run again
// that cannot list a folder it searches for what the killed run left (its
// mark, a source name moved aside) cannot know what to finish: it fails
// with the listing's error and changes nothing.
TEST(MoveRunAgain, AMoveKilledAtAnyStepIsFinishedByTheNextRun)
{
    constexpr int killed = 86;
    struct Case
    {
        const char* what;
        bool framesRenamed; // the file system refuses to link the frame files
    };
    const Case cases[] = {
        {"every file linked at the target", false},
        {"frames renamed: the file system refuses to link them", true},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const Case& c : cases) {
        for (unsigned nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", killed at step " + std::to_string(nth));
            ASSERT_LT(nth, 100u) << "the move makes ever more steps";
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const ImageFiles image = layOut(src, frames);
            fs::create_directories(dst / "sub");
            std::set<ino_t> unlinkable;
            for (std::size_t i = 1; c.framesRenamed && i < image.names.size(); ++i)
                unlinkable.insert(image.inodes.at(image.names[i]));
            const std::string first = Qv3Test::inLimitedChild([&]() -> std::string {
                unsigned steps = 0;
                const CallHook hook([&](const CallArgs& call) {
                    if (const int refused = refusedLink(call, unlinkable))
                        return refused;
                    if (call.changesNames() && ++steps == nth)
                        ::_exit(killed);
                    return 0;
                });
                return operate(Operation::Move, src, dst) ? "moved" : "not moved";
            }, 256, 30);
            const bool wasKilled = first == "child exited with status " + std::to_string(killed);
            ASSERT_TRUE(wasKilled || first == "moved") << first;
            const bool hiddenLeft = !hiddenNamesBelow(root.path()).empty();
            bool sourceLeft = false;
            for (const std::string& name : image.names)
                sourceLeft = sourceLeft || fs::exists(src / name);

            // Each listing failing in turn, for good; the first run whose
            // listings all pass is the run again proper.
            bool done = false;
            int error = 0;
            for (unsigned failingListing = 1;; ++failingListing) {
                const auto tree = JsonTest::filesBelow(root.path(), true);
                bool listingFailed = false;
                {
                    const CallHook hook([&](const CallArgs& call) { return refusedLink(call, unlinkable); });
                    const Qv3Test::FailingCall listingFails(Qv3Test::Call::Fdopendir, EIO, failingListing, 1000);
                    errno = 0;
                    done = operate(Operation::Move, src, dst);
                    error = errno;
                    listingFailed = listingFails.fired();
                }
                if (!listingFailed)
                    break;
                SCOPED_TRACE("listing " + std::to_string(failingListing) + " failing");
                EXPECT_FALSE(done);
                EXPECT_EQ(error, EIO) << std::strerror(error);
                EXPECT_EQ(JsonTest::filesBelow(root.path(), true), tree);
                ASSERT_LT(failingListing, 20u) << "the move lists ever more folders";
            }
            if (sourceLeft) {
                EXPECT_TRUE(done) << std::strerror(error);
            } else {
                EXPECT_TRUE(!done || hiddenLeft) << "nothing was left to move";
                if (!done) {
                    EXPECT_EQ(error, ENOENT) << std::strerror(error);
                }
            }
            EXPECT_EQ(ImageAfter(image).afterMove(src, dst, true), "");
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
            if (!wasKilled)
                break;
        }
    }
}

// A snapshot made of hard links (every file of an image given a further
// name in another folder, as backup schemes keep a day's state at no cost
// in space) holds what a move killed half-way holds: the same files under
// source and target names. It is no such move. A move of the image onto
// its own further links, either way, is a move onto names that are taken
// (EEXIST); a move from a name that holds no descriptor (a typing error)
// has nothing to move (ENOENT). Both finish nothing: every name in both
// folders still holds the file it held, and nothing hidden is made.
TEST(MoveRunAgain, AHardLinkedSnapshotIsNoKilledMove)
{
    struct Case
    {
        const char* what;
        const char* from;
        const char* to;
        int error;
    };
    const Case cases[] = {
        {"the snapshot's descriptor onto the image's", "snapshot/run.json", "data/run.json", EEXIST},
        {"the image's descriptor onto the snapshot's", "data/run.json", "snapshot/run.json", EEXIST},
        {"a name in the snapshot that holds nothing, onto the image's descriptor", "snapshot/typo.json",
         "data/run.json", ENOENT},
        {"a name beside the image that holds nothing, onto the snapshot's descriptor", "data/typo.json",
         "snapshot/run.json", ENOENT},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const ImageFiles image = layOut(root.path() / "data", frames);
        for (const std::string& name : image.names) {
            fs::create_directories((root.path() / "snapshot" / name).parent_path());
            fs::create_hard_link(root.path() / "data" / name, root.path() / "snapshot" / name);
        }
        const std::map<std::string, ino_t> before = JsonTest::filesBelow(root.path());

        errno = 0;
        const bool done =
            Kiv::JsonFileDevice().moveFile((root.path() / c.from).string(), (root.path() / c.to).string());
        const int error = errno;
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(JsonTest::filesBelow(root.path()), before);
    }
}

// Run again or not, a move refuses a target name that holds another file
// than the one at the source, even one with the very same bytes: it fails
// with EEXIST and changes nothing.
TEST(MoveRunAgain, AnotherFileAtATargetNameStillRefusesTheMove)
{
    struct Case
    {
        const char* what;
        const char* name;
        bool sameBytes;
    };
    const Case cases[] = {
        {"a frame name holding another file", "sub/b.tif", false},
        {"a frame name holding a copy of the frame", "sub/b.tif", true},
        {"the descriptor's name holding a copy of the descriptor", "run.json", true},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = layOut(src, frames);
        fs::create_directories(dst / "sub");
        const fs::path there = dst / c.name;
        const std::string bytes = c.sameBytes ? image.bytes.at(c.name) : "another file";
        writeFile(there.string(), bytes);
        const ino_t theirs = statusOf(there).st_ino;

        errno = 0;
        const bool done = operate(Operation::Move, src, dst);
        const int error = errno;
        EXPECT_FALSE(done);
        EXPECT_EQ(error, EEXIST) << std::strerror(error);
        const ImageAfter after(image);
        EXPECT_EQ(after.wholeAt(src, true), "");
        EXPECT_EQ(statusOf(there).st_ino, theirs);
        EXPECT_EQ(readFile(there.string()), bytes);
        for (const std::string& name : image.names)
            EXPECT_TRUE(name == c.name || after.isFree(dst, name)) << name << " is at the target";
        EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
    }
}

} // namespace
