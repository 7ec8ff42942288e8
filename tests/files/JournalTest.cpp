// The runner that every operation on several files shares: its steps in
// order, their undo in reverse when one fails, the changes settled once the
// run is over, and what it reports of all that.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "files/FileHandle.h"
#include "files/FileId.h"
#include "files/Folder.h"
#include "files/Journal.h"
#include "files/ReplacementFile.h"
#include "files/Subfolders.h"
#include "support/FailingCalls.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Kiv::Journal;
using Qv3Test::Call;
using Qv3Test::CallArgs;

namespace {

// A change whose every answer the test sets (0: done, else the error it
// fails with), and which logs what the journal asks of it.
class ScriptedChange final : public Journal::Change
{
public:
    ScriptedChange(char name, std::string& log) : m_name(name), m_log(log) {}

    int commitError = 0, rollbackError = 0, settleError = 0;

    bool commit() noexcept override { return answer("commit", commitError); }
    bool rollback() noexcept override { return answer("rollback", rollbackError); }
    bool settle() noexcept override { return answer("settle", settleError); }

private:
    bool answer(const char* what, int error) noexcept
    {
        m_log += std::string(1, m_name) + "." + what + " ";
        errno = error;
        return error == 0;
    }

    char m_name;
    std::string& m_log;
};

// run.json holding "old", and beside it a hidden file of ours holding
// "new", to be exchanged in at that name.
struct NewOverOld
{
    Qv3Test::TempDir dir;
    const Kiv::Folder folder{dir.path().string()};
    Kiv::Subfolders folders{folder};
    Kiv::FileId oldId, mineId;
    std::string staged, leaf;
    const Kiv::Subfolders::Entry* root = nullptr;

    void layOut()
    {
        Qv3Test::writeFile(dir.file("run.json"), "old");
        ASSERT_TRUE(Kiv::FileId::at(folder.fd(), "run.json", oldId));
        const Kiv::FileHandle mine = Kiv::Folder::createHidden(folder.fd(), 0644, staged);
        ASSERT_TRUE(mine);
        ASSERT_EQ(::pwrite(mine.get(), "new", 3, 0), 3);
        ASSERT_TRUE(Kiv::FileId::of(mine.get(), mineId));
        root = folders.enter("run.json", leaf);
        ASSERT_NE(root, nullptr);
    }

    void exchange(Journal& journal)
    {
        journal.exchange({&folders, root, staged}, {&folders, root, leaf}, oldId, mineId);
    }
};

TEST(Journal, ChangesCommitInOrderRollBackInReverseAndSettleOnce)
{
    struct Case
    {
        const char* what;
        std::array<int, 3> commit, rollback, settle; // the errors of changes a, b and c
        const char* log;
        bool done;
        int error;
        bool undone, leftOver;
        int failed; // which change failedChange names, -1 for none
    };
    const Case cases[] = {
        {"all stand",
         {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
         "a.commit b.commit c.commit a.settle b.settle c.settle ", true, 0, false, false, -1},
        {"b's commit fails: a is rolled back, all three settle",
         {0, EIO, 0}, {0, 0, 0}, {0, 0, 0},
         "a.commit b.commit a.rollback a.settle b.settle c.settle ", false, EIO, true, false, 1},
        {"c's commit fails and a's rollback too: a stays as it is, unsettled, and its error is told",
         {0, 0, ENOSPC}, {EROFS, 0, 0}, {0, 0, 0},
         "a.commit b.commit c.commit b.rollback a.rollback b.settle c.settle ", false, EROFS, true, true, 2},
        {"b's commit fails and a, rolled back, cannot settle: a file left over",
         {0, EIO, 0}, {0, 0, 0}, {EBUSY, 0, 0},
         "a.commit b.commit a.rollback a.settle b.settle c.settle ", false, EBUSY, true, true, 1},
        {"all stand but a, the first to settle, never can: all are rolled back, settle, and a is left over",
         {0, 0, 0}, {0, 0, 0}, {EIO, 0, 0},
         "a.commit b.commit c.commit a.settle c.rollback b.rollback a.rollback a.settle b.settle c.settle ", false,
         EIO, true, true, 0},
        {"all stand but b cannot settle once a has: the others still do",
         {0, 0, 0}, {0, 0, 0}, {0, EIO, 0},
         "a.commit b.commit c.commit a.settle b.settle c.settle ", false, EIO, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        std::vector<ScriptedChange> changes{{'a', log}, {'b', log}, {'c', log}};
        Journal journal;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            changes[i].commitError = c.commit[i];
            changes[i].rollbackError = c.rollback[i];
            changes[i].settleError = c.settle[i];
            journal.change(changes[i]);
        }
        errno = 0;
        EXPECT_EQ(journal.run(), c.done);
        if (!c.done) {
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(journal.undone(), c.undone);
        EXPECT_EQ(journal.leftOver(), c.leftOver);
        EXPECT_EQ(journal.failedChange(), c.failed < 0 ? nullptr : &changes[static_cast<std::size_t>(c.failed)]);
    }

    // A plan given up before it ran settles every change and commits none.
    std::string log;
    ScriptedChange a('a', log), b('b', log);
    Journal journal;
    journal.change(a);
    journal.change(b);
    journal.abandon();
    EXPECT_EQ(log, "a.settle b.settle ");
}

// An exchange on a file system without the kernel's exchange moves the old
// file aside, then renames the new one in. When that fails and putting the
// old file back fails too (links and renames failing for good from then on,
// a disk going away), the old file is left only under its hidden name, and
// the journal says that a file was left over, with the error that began it.
// The same whether the exchange is a replacement of its own (a save) or a
// step of the journal (a copy over an image).
TEST(Journal, AnExchangeThatCannotPutTheOldFileBackReportsAFileLeftOver)
{
    struct Planned
    {
        std::optional<Kiv::ReplacementFile> replacement;
        std::optional<Kiv::Subfolders> folders;
    };
    struct Case
    {
        const char* what;
        // Plans the exchange of the new bytes in at run.json, open as old.
        std::function<void(Journal&, Planned&, const Kiv::Folder&, int old)> plan;
    };
    const auto writeAll = [](int fd, const std::string& bytes) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    };
    const Case cases[] = {
        {"a replacement",
         [&](Journal& journal, Planned& planned, const Kiv::Folder& folder, int old) {
             planned.replacement = Kiv::ReplacementFile::make({nullptr, folder.fd(), "run.json"}, old);
             ASSERT_TRUE(planned.replacement);
             writeAll(planned.replacement->takeFile().get(), "new");
             journal.change(*planned.replacement);
         }},
        {"an exchange step",
         [&](Journal& journal, Planned& planned, const Kiv::Folder& folder, int old) {
             std::string staged;
             const Kiv::FileHandle mine = Kiv::Folder::createHidden(folder.fd(), 0644, staged);
             ASSERT_TRUE(mine);
             writeAll(mine.get(), "new");
             Kiv::FileId oldId, mineId;
             ASSERT_TRUE(Kiv::FileId::of(old, oldId) && Kiv::FileId::of(mine.get(), mineId));
             planned.folders.emplace(folder);
             std::string leaf;
             const Kiv::Subfolders::Entry* root = planned.folders->enter("run.json", leaf);
             ASSERT_NE(root, nullptr);
             journal.exchange({&*planned.folders, root, staged}, {&*planned.folders, root, leaf}, oldId, mineId);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        Qv3Test::writeFile(dir.file("run.json"), "old");
        const Kiv::Folder folder(dir.path().string());
        const Kiv::FileHandle old(::open(dir.file("run.json").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(old);
        Planned planned;
        Journal journal;
        c.plan(journal, planned, folder, old.get());
        if (testing::Test::HasFatalFailure())
            return;
        bool done = true;
        int error = 0;
        {
            const Qv3Test::WithoutRenameFlags withoutFlags;
            // The old name's removal is the last step of the move aside.
            bool aside = false;
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Unlinkat && !aside) {
                    aside = true;
                    return 0;
                }
                return aside && (call.call == Call::Linkat || call.call == Call::Renameat) ? EIO : 0;
            });
            errno = 0;
            done = journal.run();
            error = errno;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, EIO) << std::strerror(error);
        EXPECT_TRUE(journal.undone());
        EXPECT_TRUE(journal.leftOver());
        // The old file whole under a hidden name; the new one gone.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string() + ": " + Qv3Test::readFile(entry.path().string()));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(Kiv::Folder::isHiddenName(left[0].substr(0, left[0].find(':')))) << left[0];
        EXPECT_EQ(left[0].substr(left[0].find(':') + 2), "old");
    }
}

// A change that runs the test's own act when it commits, and fails with
// error then (0: stands).
class ActingChange final : public Journal::Change
{
public:
    ActingChange(std::function<void()> act, int error) : m_act(std::move(act)), m_error(error) {}
    bool commit() noexcept override
    {
        m_act();
        errno = m_error;
        return m_error == 0;
    }
    bool rollback() noexcept override { return true; }
    bool settle() noexcept override { return true; }

private:
    std::function<void()> m_act;
    int m_error;
};

// An exchange step of a journal whose next change comes after it. When
// that change fails, the exchange is taken back: the old file home, ours
// gone. Where the kernel has no exchange and removals fail for good from
// then on, the old file still goes home (over ours, which has a second,
// hidden name by then), and ours, left under that name, is reported as a
// file left over. When the change stands, the old file goes from its
// hidden name; one that someone else removed meanwhile is gone as it
// should be, and the run is done.
TEST(Journal, AnExchangeTakenBackOrSettledReportsWhatItLeft)
{
    struct Case
    {
        const char* what;
        int changeError;        // the change after the exchange fails so, 0: stands
        bool removalsFail;      // unlinkat fails for good once the change came
        bool othersRemoveHidden; // the change's act: someone removes the hidden names
        bool done;
        int error;
        bool leftOver;
        const char* target; // what run.json holds after
        std::size_t hidden; // how many hidden files stay
    };
    const Case cases[] = {
        {"taken back", EROFS, false, false, false, EROFS, false, "old", 0},
        {"taken back while removals fail", EROFS, true, false, false, EIO, true, "old", 1},
        {"settled, the old file removed meanwhile by someone else", 0, false, true, true, 0, false, "new", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewOverOld files;
        ASSERT_NO_FATAL_FAILURE(files.layOut());
        const Qv3Test::TempDir& dir = files.dir;
        bool failing = false;
        ActingChange change(
            [&] {
                failing = c.removalsFail;
                if (c.othersRemoveHidden)
                    for (const auto& entry : fs::directory_iterator(dir.path()))
                        if (Kiv::Folder::isHiddenName(entry.path().filename().string()))
                            fs::remove(entry.path());
            },
            c.changeError);
        Journal journal;
        files.exchange(journal);
        journal.change(change);
        bool done = false;
        int error = 0;
        {
            const Qv3Test::WithoutRenameFlags withoutFlags;
            const Qv3Test::CallHook hook(
                [&](const CallArgs& call) { return failing && call.call == Call::Unlinkat ? EIO : 0; });
            errno = 0;
            done = journal.run();
            error = errno;
        }
        EXPECT_EQ(done, c.done);
        if (!c.done) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_EQ(journal.leftOver(), c.leftOver);
        EXPECT_EQ(Qv3Test::readFile(dir.file("run.json")), c.target);
        std::size_t hidden = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (Kiv::Folder::isHiddenName(entry.path().filename().string())) {
                ++hidden;
                EXPECT_EQ(Qv3Test::readFile(entry.path().string()), "new") << "only ours may stay";
            }
        EXPECT_EQ(hidden, c.hidden);
    }
}

// A link step, with a change after it that fails: the step is undone, the
// file losing its new name again. A new name that someone else removed
// meanwhile is gone as the undo would have it. A link the file system
// refuses (the kernel's link protection, EPERM, or no hard links there,
// EMLINK or ENOTSUP) fails the step as any other error (EIO) does: the
// file is never renamed instead.
TEST(Journal, ALinkStepIsUndoneAsItWasDone)
{
    struct Case
    {
        const char* what;
        int linkError; // every link fails so, 0: links work
        int error;     // the run's
        bool newNameGone = false; // someone removes the new name before the undo
    };
    const Case cases[] = {
        {"linked", 0, EROFS},
        {"linked, the new name removed by someone else meanwhile", 0, EROFS, true},
        {"links refused", EPERM, EPERM},
        {"no hard links here (EMLINK)", EMLINK, EMLINK},
        {"no hard links here (ENOTSUP)", ENOTSUP, ENOTSUP},
        {"a link failing otherwise", EIO, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        Qv3Test::writeFile(dir.file("a.tif"), "the frame");
        const Kiv::Folder folder(dir.path().string());
        Kiv::Subfolders folders(folder);
        std::string from, to;
        const Kiv::Subfolders::Entry* root = folders.enter("a.tif", from);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(folders.enter("b.tif", to), root);
        Kiv::FileId id;
        ASSERT_TRUE(Kiv::FileId::at(folder.fd(), "a.tif", id));
        ActingChange change(
            [&] {
                if (c.newNameGone)
                    fs::remove(dir.path() / "b.tif");
            },
            EROFS);
        Journal journal;
        journal.link({&folders, root, from}, {&folders, root, to}, id, {});
        journal.change(change);
        bool done = true;
        int error = 0;
        {
            const Qv3Test::CallHook hook(
                [&](const CallArgs& call) { return call.call == Call::Linkat ? c.linkError : 0; });
            errno = 0;
            done = journal.run();
            error = errno;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_FALSE(journal.leftOver());
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"a.tif"});
        EXPECT_EQ(Qv3Test::readFile(dir.file("a.tif")), "the frame");
    }
}

// An exchange that brings out another file than the old one it examined
// (someone saved over the name meanwhile) is taken back: what came out
// goes back to the name. When that fails (renames failing for good from
// then on), ours, new and made by this operation, goes rather than stay
// under a hidden name; theirs stays under the hidden name it came out to,
// and the journal reports it left over.
TEST(Journal, AnExchangeThatBroughtOutAnotherFileLeavesOnlyThatFile)
{
    NewOverOld files;
    ASSERT_NO_FATAL_FAILURE(files.layOut());
    const Qv3Test::TempDir& dir = files.dir;
    Journal journal;
    files.exchange(journal);
    Qv3Test::writeFile(dir.file("theirs.json"), "theirs");
    fs::rename(dir.path() / "theirs.json", dir.path() / "run.json");
    bool done = true;
    {
        // The exchange and the move aside of ours go through; every rename
        // after them fails.
        unsigned renames = 0;
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            if (call.call == Call::Renameat2)
                return ++renames > 2 ? EIO : 0;
            return renames >= 2 && (call.call == Call::Linkat || call.call == Call::Renameat) ? EIO : 0;
        });
        done = journal.run();
    }
    EXPECT_FALSE(done);
    EXPECT_TRUE(journal.leftOver());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(Qv3Test::readFile(entry.path().string()));
    EXPECT_EQ(left, std::vector<std::string>{"theirs"}) << "ours stays, or theirs is lost";
}

// A removal that finds the file it moved aside is not to go (its last
// name, where it was to go only while it had another) puts it back. When
// that fails, the file stays under the hidden name, and the journal says
// so: a file left over, with the error that kept it there. A name taken
// meanwhile (another program put a file there) keeps it there; renames
// that fail for a while do not: the put-back is an undo, which takes its
// second way (a link and a removal).
TEST(Journal, ARemovalThatCannotPutItsFileBackReportsItLeftOver)
{
    struct Case
    {
        const char* what;
        bool takeName;       // another file is put at the name just before the put-back
        int putBackError;    // the put-back's renames fail with it (0: none)
        int error;
        bool leftOver;
    };
    const Case cases[] = {
        {"the name taken", true, 0, EEXIST, true},
        {"the rename failing with its retry", false, EIO, ESTALE, false},
        {"the rename refused", false, EACCES, ESTALE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        Qv3Test::writeFile(dir.file("one.tif"), "only name");
        const Kiv::Folder folder(dir.path().string());
        Kiv::Subfolders folders(folder);
        std::string leaf;
        const Kiv::Subfolders::Entry* root = folders.enter("one.tif", leaf);
        ASSERT_NE(root, nullptr);
        Kiv::FileId id;
        ASSERT_TRUE(Kiv::FileId::at(folder.fd(), "one.tif", id));
        Journal journal;
        journal.remove({&folders, root, leaf}, id, {}, true);
        bool done = true;
        int error = 0;
        {
            // The second rename is the put-back: from the hidden name.
            unsigned renames = 0;
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call != Call::Renameat2 || ++renames < 2)
                    return 0;
                if (c.takeName && renames == 2)
                    Qv3Test::writeFile(dir.file("one.tif"), "theirs");
                return c.putBackError;
            });
            errno = 0;
            done = journal.run();
            error = errno;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(journal.leftOver(), c.leftOver);
        std::map<std::string, std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            left[Kiv::Folder::isHiddenName(name) ? "hidden" : name] = Qv3Test::readFile(entry.path().string());
        }
        const std::map<std::string, std::string> expected =
            c.takeName ? std::map<std::string, std::string>{{"hidden", "only name"}, {"one.tif", "theirs"}}
                       : std::map<std::string, std::string>{{"one.tif", "only name"}};
        EXPECT_EQ(left, expected);
    }
}

// A removal acts only on the file it was given, at its name, and fails as
// its calls do: another file at the name by now stays there (ESTALE), a
// look that fails is that failure (not another file), and a file that
// cannot be looked at (where its birth time is kept) or opened to be held
// (where it is not) is not taken for one gone. A hidden name
// that someone else removed first is gone as the removal would have it;
// but a removal that failed and could not put its file back is no removal,
// whatever became of the name aside.
TEST(Journal, ARemovalActsOnlyOnItsFileAndFailsAsItsCallsDo)
{
    struct Case
    {
        const char* what;
        bool replaced; // another file is at the name when the journal runs
        // 0, or the error the call fails with; dir is the folder's path
        std::function<int(const CallArgs& call, const fs::path& dir)> fail;
        bool done;
        int error;
        const char* left; // what one.tif holds after, "" for nothing
        bool leftOver = false;
        bool withoutBirthTime = false; // the file is known without one
    };
    const auto none = [](const CallArgs&, const fs::path&) { return 0; };
    const auto hidden = [](const CallArgs& call) {
        return call.from && Kiv::Folder::isHiddenName(fs::path(call.from).filename().string());
    };
    const Case cases[] = {
        {"removed", false, none, true, 0, ""},
        {"another file at the name by now", true, none, false, ESTALE, "theirs"},
        {"the look at the name aside fails", false,
         [&](const CallArgs& call, const fs::path&) { return call.call == Call::Statx && hidden(call) ? ENOMEM : 0; },
         false, ENOMEM, "only name"},
        {"the name aside removed by someone else first", false,
         [&](const CallArgs& call, const fs::path& dir) {
             if (call.call == Call::Unlinkat && hidden(call))
                 fs::remove(dir / fs::path(call.from).filename());
             return 0;
         },
         true, 0, ""},
        {"the file cannot be looked at", false,
         [](const CallArgs& call, const fs::path&) {
             return call.call == Call::Statx && call.from && std::string(call.from) == "one.tif" ? ENOMEM : 0;
         },
         false, ENOMEM, "only name"},
        {"the file known without its birth time cannot be opened to be held", false,
         [](const CallArgs& call, const fs::path&) {
             return call.call == Call::Openat && (call.flags & O_PATH) && call.from &&
                            std::string(call.from) == "one.tif"
                        ? EIO
                        : 0;
         },
         false, EIO, "only name", false, true},
        {"its removal fails, and the name aside is gone when it is to be put back", false,
         [&](const CallArgs& call, const fs::path& dir) {
             if (call.call == Call::Unlinkat && hidden(call))
                 return EIO;
             if (call.call == Call::Renameat2 && hidden(call))
                 fs::remove(dir / fs::path(call.from).filename());
             return 0;
         },
         false, ENOENT, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        Qv3Test::writeFile(dir.file("one.tif"), "only name");
        const Kiv::Folder folder(dir.path().string());
        Kiv::Subfolders folders(folder);
        std::string leaf;
        const Kiv::Subfolders::Entry* root = folders.enter("one.tif", leaf);
        ASSERT_NE(root, nullptr);
        std::optional<Qv3Test::WithoutBirthTime> withoutBirthTime;
        if (c.withoutBirthTime)
            withoutBirthTime.emplace();
        Kiv::FileId id;
        ASSERT_TRUE(Kiv::FileId::at(folder.fd(), "one.tif", id));
        Journal journal;
        journal.remove({&folders, root, leaf}, id, {}, false);
        if (c.replaced) {
            Qv3Test::writeFile(dir.file("theirs.tif"), "theirs");
            fs::rename(dir.path() / "theirs.tif", dir.path() / "one.tif");
        }
        bool done = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) { return c.fail(call, dir.path()); });
            errno = 0;
            done = journal.run();
            error = errno;
        }
        EXPECT_EQ(done, c.done);
        if (!c.done) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_EQ(journal.leftOver(), c.leftOver);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::string(c.left).empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"one.tif"});
        if (!std::string(c.left).empty()) {
            EXPECT_EQ(Qv3Test::readFile(dir.file("one.tif")), c.left);
        }
    }
}

// A rename that never replaces, as an undo makes it to put a file back:
// when the kernel's rename keeps failing, an undo renames by a link and a
// removal, and where links fail too, by a plain rename into the name, free
// a moment before. So does an undo that an inner one (putting back one
// file on its way) ran within and ended. Outside an undo the rename fails
// with the error of the call.
TEST(Journal, AnUndoRenamesAnotherWayWhenTheRenameKeepsFailing)
{
    enum class Scope { None, Undo, UndoAfterAnInnerOne };
    struct Case
    {
        const char* what;
        Scope scope;
        bool linksFail;
        bool done;
    };
    const Case cases[] = {
        {"outside an undo", Scope::None, false, false},
        {"in an undo", Scope::Undo, false, true},
        {"in an undo, after an inner one ended", Scope::UndoAfterAnInnerOne, false, true},
        {"in an undo, links failing too", Scope::Undo, true, true},
        {"outside an undo, links failing too", Scope::None, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        Qv3Test::writeFile(dir.file("from"), "the file");
        const Kiv::Folder folder(dir.path().string());
        bool done = false;
        int error = 0;
        {
            std::optional<Journal::UndoScope> outer;
            if (c.scope != Scope::None)
                outer.emplace();
            if (c.scope == Scope::UndoAfterAnInnerOne) {
                const Journal::UndoScope inner;
            }
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                return call.call == Call::Renameat2 || (c.linksFail && call.call == Call::Linkat) ? EIO : 0;
            });
            errno = 0;
            done = Journal::renameNoReplace(folder.fd(), "from", folder.fd(), "to");
            error = errno;
        }
        EXPECT_EQ(done, c.done) << std::strerror(error);
        if (!c.done) {
            EXPECT_EQ(error, EIO) << std::strerror(error);
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.done ? "to" : "from"});
    }
}

} // namespace
