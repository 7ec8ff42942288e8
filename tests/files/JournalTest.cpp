// The runner that every operation on several files shares: its steps in
// order, their undo in reverse when one fails, the changes settled once the
// run is over, and what it reports of all that.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
        {"all stand but a cannot settle: the others still do",
         {0, 0, 0}, {0, 0, 0}, {EIO, 0, 0},
         "a.commit b.commit c.commit a.settle b.settle c.settle ", false, EIO, false, false, 0},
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

} // namespace
