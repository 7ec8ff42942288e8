// Whole-file operations stopped half-way, and what undoing them, or running
// them again, reaches. An undo (a copy putting old targets back and
// removing what it staged or moved aside, a move taking its links back)
// reaches every file the operation made or moved aside: while another
// thread of the process holds every free descriptor for a moment, and in a
// target subfolder that someone exchanged with another folder, or with a
// link to one, after the files were staged, where it never acts in what
// came to stand at the name. A move killed at any step and run again
// finishes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

namespace fs = std::filesystem;
using JsonTest::hiddenNamesBelow;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using JsonTest::layOut;
using JsonTest::listing;
using JsonTest::nameOf;
using JsonTest::operate;
using JsonTest::Operation;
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

// A copy over an old image, or a move, of frames each in a subfolder of
// its own, whose nth step (a link, a rename or an unlink) fails, as a file
// server may fail it, just as another thread takes every free descriptor
// for a few milliseconds. The undo that follows must enter each subfolder
// again, and waits the moment out rather than skip one: the copy leaves
// every old target whole, the move the image whole at its source with no
// link left at the target, and neither leaves a file under a hidden name.
// Each step is failed in turn.
TEST(Undo, AMomentsShortageOfDescriptorsSkipsNoFile)
{
    const std::vector<std::string> frames = framesInSubfolders(8);
    for (const Operation operation : {Operation::Copy, Operation::Move}) {
        SCOPED_TRACE(nameOf(operation));
        const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
            if (!Qv3Test::limitOpenFiles(128))
                return "cannot limit open files";
            for (unsigned nth = 1; nth < 200; ++nth) {
                Qv3Test::TempDir root;
                const fs::path src = root.path() / "src", dst = root.path() / "dst";
                const ImageFiles image = layOut(src, frames);
                const ImageFiles old =
                    operation == Operation::Copy ? layOut(dst, framesInSubfolders(8, true)) : ImageFiles{};
                for (const std::string& frame : frames)
                    fs::create_directories((dst / frame).parent_path());
                std::optional<Qv3Test::DescriptorShortage> shortage;
                bool done = false;
                {
                    unsigned steps = 0;
                    const CallHook hook([&](const CallArgs& call) {
                        if (!call.changesNames() || ++steps != nth)
                            return 0;
                        shortage.emplace(std::chrono::milliseconds(5));
                        return EIO;
                    });
                    done = operate(operation, src, dst, true);
                }
                const bool fired = shortage.has_value();
                shortage.reset();
                const ImageAfter after(image);
                std::string fault = operation == Operation::Copy ? after.afterCopyOver(src, dst, old, done)
                                                                 : after.afterMove(src, dst, done);
                const auto hidden = hiddenNamesBelow(root.path(), dst / "run.json");
                if (fault.empty() && !hidden.empty())
                    fault = "left " + hidden.front();
                if (!fault.empty())
                    return "step " + std::to_string(nth) + " failing: " + fault;
                if (!fired)
                    return "";
            }
            return "the call makes ever more steps";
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
                    if (!call.changesNames())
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

// A move killed at any step (the process ends at its nth link, rename or
// unlink, each in turn), then run again: the run again finishes the move.
// A target name that already holds the very file at the source counts as
// linked, and once the source descriptor is gone the source frame names
// still linked to the target's frames go. It returns true, with the image
// whole at its target and nothing of it left at the source. A move whose
// every source name was gone when it was killed, or that went through, has
// nothing left to move: run again, it fails with ENOENT, as a move of a
// name that holds nothing does, and leaves the image as it stands. Nothing
// is left under a hidden name but
// what the kill itself cut short, which no later run can know of (a source
// name moved aside on its way out): a further name of a file moved.
TEST(MoveRunAgain, AMoveKilledAtAnyStepIsFinishedByTheNextRun)
{
    constexpr int killed = 86;
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE("killed at step " + std::to_string(nth));
        ASSERT_LT(nth, 100u) << "the move makes ever more steps";
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = layOut(src, frames);
        fs::create_directories(dst / "sub");
        const std::string first = Qv3Test::inLimitedChild([&]() -> std::string {
            unsigned steps = 0;
            const CallHook hook([&](const CallArgs& call) {
                if (call.changesNames() && ++steps == nth)
                    ::_exit(killed);
                return 0;
            });
            return operate(Operation::Move, src, dst) ? "moved" : "not moved";
        }, 256, 30);
        const bool wasKilled = first == "child exited with status " + std::to_string(killed);
        ASSERT_TRUE(wasKilled || first == "moved") << first;
        const std::vector<std::string> hidden = hiddenNamesBelow(root.path());
        const std::set<std::string> leftByTheKill(hidden.begin(), hidden.end());
        bool sourceLeft = false;
        for (const std::string& name : image.names)
            sourceLeft = sourceLeft || fs::exists(src / name);

        errno = 0;
        const bool done = operate(Operation::Move, src, dst);
        const int error = errno;
        if (sourceLeft) {
            EXPECT_TRUE(done) << std::strerror(error);
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(error, ENOENT) << std::strerror(error);
        }
        EXPECT_EQ(ImageAfter(image).afterMove(src, dst, true), "");
        std::set<ino_t> moved;
        for (const auto& file : image.inodes)
            moved.insert(file.second);
        for (const std::string& name : hiddenNamesBelow(root.path())) {
            EXPECT_EQ(leftByTheKill.count(name), 1u) << name << " left by the run again";
            EXPECT_EQ(moved.count(statusOf(root.path() / name).st_ino), 1u) << name << " holds no file of the image";
        }
        if (!wasKilled)
            break;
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
