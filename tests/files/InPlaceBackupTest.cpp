// The old bytes of a file rewritten in place, kept aside until the new
// contents stand: where no file can be made in its folder, in memory, and
// only up to a limit.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/Folder.h"
#include "files/InPlaceBackup.h"
#include "files/Journal.h"
#include "files/JournalRecord.h"
#include "files/Subfolders.h"
#include "support/FailingCalls.h"
#include "support/FileSizeLimit.h"
#include "support/LimitedChild.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t mebibyte = 1 << 20;

// f.tif holding old bytes, in a folder of its own, open to be read and
// written.
struct OpenFrame
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("f.tif");
    const Kiv::Folder folder{dir.path().string()};
    std::optional<Kiv::Folder::Place> at;
    struct stat st {};
    Kiv::FileHandle file;

    void layOut(const std::string& bytes)
    {
        Qv3Test::writeFile(path, bytes);
        at = folder.place("f.tif");
        ASSERT_TRUE(at);
        file = Kiv::Folder::openRegular(*at, O_RDWR, st);
        ASSERT_TRUE(file);
    }

    // Its new bytes, shorter than the old.
    void writeNew()
    {
        ASSERT_EQ(::pwrite(file.get(), "new", 3, 0), 3);
        ASSERT_EQ(::ftruncate(file.get(), 3), 0);
    }
};

// The first `count` bytes of a file.
std::string headOf(const std::string& path, std::size_t count)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(count, '\0');
    in.read(head.data(), static_cast<std::streamsize>(count));
    return head;
}

// A file examined at 1 MiB, in a folder where no file can be made, has
// grown to 200 MiB by the time its old bytes are copied: they would no
// longer fit the 64 MiB a copy in memory may hold, and the backup is
// refused (EACCES), the file left as it is. The copy stops at the limit:
// the work runs in a child whose memory, and whose files (a memory file
// counts), may not grow by 200 MiB. Only an ordinary user meets such a
// folder (root may make a file anywhere).
TEST(InPlaceBackup, FileGrownPastTheInMemoryLimitSinceItWasExaminedIsRefused)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("f.tif");
    const std::string start = "the old bytes of the frame";
    Qv3Test::writeFile(path, start);
    fs::resize_file(path, 200 * mebibyte); // sparse: cheap to make and to read
    if (!Qv3Test::giveToNobody(dir.path()))
        GTEST_SKIP() << "files cannot be given to another user here";
    ::chmod(dir.path().c_str(), 0555);

    const std::string result = Qv3Test::inLimitedChild([&]() -> std::string {
        if (!Qv3Test::becomeNobody())
            return Qv3Test::notOrdinary;
        const Qv3Test::FileSizeLimit files(128 * mebibyte);
        const Kiv::Folder folder(dir.path().string());
        const auto at = folder.place("f.tif");
        struct stat st {};
        const Kiv::FileHandle file = at ? Kiv::Folder::openRegular(*at, O_RDWR, st) : Kiv::FileHandle();
        if (!file)
            return "cannot open the file";
        st.st_size = static_cast<off_t>(mebibyte); // its size when it was examined
        try {
            const Kiv::InPlaceBackup backup(*at, file.get(), st);
        } catch (const std::system_error& e) {
            return e.code().value() == EACCES ? "" : std::string("refused otherwise: ") + e.what();
        }
        return "kept";
    }, 128, 60);
    ::chmod(dir.path().c_str(), 0755);
    if (result == Qv3Test::notOrdinary)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    EXPECT_EQ(fs::file_size(path), 200 * mebibyte);
    EXPECT_EQ(headOf(path, start.size()), start);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.tif"});
}

// A change that never comes about: its commit fails (EIO).
class Refused final : public Kiv::Journal::Change
{
public:
    bool commit() noexcept override
    {
        errno = EIO;
        return false;
    }
    bool rollback() noexcept override { return true; }
    bool settle() noexcept override { return true; }
};

// A frame rewritten in place whose rewrite is one change of a journal with
// another that fails: its old bytes go back, the new ones committed first
// (rolled back) or not yet (settled). Putting them back is tried twice, so
// a write or a cut that fails once still gives the file its old bytes;
// when it fails for good, the copy beside the file is the only one of the
// old bytes left, and stays there, under its hidden name, whatever else
// goes: the journal reports a file left over.
TEST(InPlaceBackup, OldBytesGoBackOrTheirCopyStays)
{
    struct Case
    {
        const char* what;
        bool committed;    // the rewrite commits before the other change fails
        Qv3Test::Call call; // failing while the old bytes go back
        unsigned count;    // that many times in a row, 0 for none
        bool restored;
    };
    using Qv3Test::Call;
    constexpr unsigned always = 1000000;
    const Case cases[] = {
        {"committed, then rolled back", true, Call::Pwrite, 0, true},
        {"committed, the first write back fails", true, Call::Pwrite, 1, true},
        {"committed, the first cut back fails", true, Call::Ftruncate, 1, true},
        {"committed, writing back fails for good", true, Call::Pwrite, always, false},
        {"committed, cutting back fails for good", true, Call::Ftruncate, always, false},
        {"never committed", false, Call::Pwrite, 0, true},
        {"never committed, the first write back fails", false, Call::Pwrite, 1, true},
        {"never committed, writing back fails for good", false, Call::Pwrite, always, false},
    };
    const std::string oldBytes = "the old bytes of the frame, longer than the new ones";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenFrame frame;
        ASSERT_NO_FATAL_FAILURE(frame.layOut(oldBytes));
        bool done = true, leftOver = false;
        {
            std::optional<Kiv::InPlaceBackup> backup;
            backup.emplace(*frame.at, frame.file.get(), frame.st);
            ASSERT_NO_FATAL_FAILURE(frame.writeNew());
            Refused refused;
            Kiv::Journal journal;
            if (!c.committed)
                journal.change(refused);
            journal.change(*backup);
            if (c.committed)
                journal.change(refused);
            std::optional<Qv3Test::FailingCall> failing;
            if (c.count != 0)
                failing.emplace(c.call, EIO, 1, c.count);
            done = journal.run();
            leftOver = journal.leftOver();
            if (failing) {
                EXPECT_TRUE(failing->fired());
            }
            failing.reset();
            backup.reset();
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(leftOver, !c.restored);
        if (c.restored) {
            EXPECT_EQ(Qv3Test::readFile(frame.path), oldBytes);
        }
        std::vector<std::string> hidden;
        for (const auto& entry : fs::directory_iterator(frame.dir.path()))
            if (entry.path().filename() != "f.tif")
                hidden.push_back(Qv3Test::readFile(entry.path().string()));
        EXPECT_EQ(hidden, c.restored ? std::vector<std::string>{} : std::vector<std::string>{oldBytes})
            << "the copy of the old bytes";
    }
}

// A backup that goes before its new contents were committed, no journal
// having settled it, gives the file its old bytes and length back, and
// leaves nothing beside it.
TEST(InPlaceBackup, OldBytesGoBackWhenTheBackupGoesUncommitted)
{
    const std::string oldBytes = "the old bytes of the frame";
    OpenFrame frame;
    ASSERT_NO_FATAL_FAILURE(frame.layOut(oldBytes));
    {
        const Kiv::InPlaceBackup backup(*frame.at, frame.file.get(), frame.st);
        ASSERT_NO_FATAL_FAILURE(frame.writeNew());
    }
    EXPECT_EQ(Qv3Test::readFile(frame.path), oldBytes);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(frame.dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.tif"});
}

// A copy of the old bytes that someone else removed once the new contents
// stand is gone as the backup would have it go: the rewrite is done, not
// failed.
TEST(InPlaceBackup, ACopyAlreadyGoneWhenTheNewBytesStandIsNoFailure)
{
    OpenFrame frame;
    ASSERT_NO_FATAL_FAILURE(frame.layOut("the old bytes of the frame"));
    Kiv::InPlaceBackup backup(*frame.at, frame.file.get(), frame.st);
    ASSERT_NO_FATAL_FAILURE(frame.writeNew());
    for (const auto& entry : fs::directory_iterator(frame.dir.path()))
        if (entry.path().filename() != "f.tif")
            fs::remove(entry.path());
    Kiv::Journal journal;
    journal.change(backup);
    EXPECT_TRUE(journal.run()) << std::strerror(errno);
    EXPECT_FALSE(journal.leftOver());
    EXPECT_EQ(Qv3Test::readFile(frame.path), "new");
}

// Old bytes that cannot be kept: the backup throws the error of the call that
// failed, and the file stands as it was, with nothing beside it but the record.
// A file open to write only cannot be read back (EACCES). A failure of one of
// its calls is never taken for a folder where no copy can be made (whose copy
// goes to memory): a descriptor that cannot be read back or duplicated, a copy
// that cannot be made for want of room. With a record, a copy that recovery
// could not reach is refused (EXDEV), and so is one whose file, or whose note
// in the record, cannot be written down.
TEST(InPlaceBackup, OldBytesThatCannotBeKeptThrowTheFailingCallsError)
{
    using Qv3Test::Call;
    using Qv3Test::CallArgs;
    struct Case
    {
        const char* what;
        bool recorded;
        // 0, or the error the call fails with; file is the descriptor given,
        // calls counts the calls seen so far.
        std::function<int(const CallArgs& call, int file, int& calls)> fail;
        int error;
        int access = O_RDWR; // how the file is open
    };
    const auto none = [](const CallArgs&, int, int&) { return 0; };
    const Case cases[] = {
        {"it is open to write only", false, none, EACCES, O_WRONLY},
        {"its flags cannot be read", false,
         [](const CallArgs& call, int, int&) { return call.call == Call::Fcntl && call.flags == F_GETFL ? EIO : 0; },
         EIO},
        {"its descriptor cannot be duplicated", false,
         [](const CallArgs& call, int, int&) {
             return call.call == Call::Fcntl && call.flags == F_DUPFD_CLOEXEC ? EMFILE : 0;
         },
         EMFILE},
        {"its bytes cannot be read", false,
         [](const CallArgs& call, int file, int&) { return call.call == Call::Pread && call.fd == file ? EIO : 0; },
         EIO},
        {"the folder is full", false,
         [](const CallArgs& call, int, int&) { return call.call == Call::Openat && (call.flags & O_CREAT) ? ENOSPC : 0; },
         ENOSPC},
        {"the folder takes no copy, and memory none either", false,
         [](const CallArgs& call, int, int&) {
             if (call.call == Call::MemfdCreate)
                 return ENOMEM;
             if (call.call != Call::Openat)
                 return 0;
             return (call.flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : (call.flags & O_CREAT) ? EACCES : 0;
         },
         ENOMEM},
        {"recorded, the folder takes no copy", true,
         [](const CallArgs& call, int, int&) {
             if (call.call != Call::Openat)
                 return 0;
             return (call.flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : (call.flags & O_CREAT) ? EACCES : 0;
         },
         EXDEV},
        {"recorded, the file cannot be known", true,
         [](const CallArgs& call, int file, int&) { return call.call == Call::Statx && call.fromDir == file ? ENOMEM : 0; },
         ENOMEM},
        {"recorded, the record cannot take the backup's note", true,
         [](const CallArgs& call, int, int& writes) { return call.call == Call::Write && ++writes == 2 ? ENOSPC : 0; },
         ENOSPC},
    };
    const std::string oldBytes = "the old bytes of the frame";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        const std::string path = dir.file("run.json");
        Qv3Test::writeFile(path, oldBytes);
        const Kiv::Folder folder(dir.path().string());
        Kiv::Subfolders folders(folder);
        const auto at = folder.place("run.json");
        ASSERT_TRUE(at);
        struct stat st {};
        const Kiv::FileHandle file = Kiv::Folder::openRegular(*at, c.access, st);
        ASSERT_TRUE(file);
        Kiv::JournalRecord record;
        if (c.recorded) {
            ASSERT_TRUE(record.begin("save", {{folder.fd(), dir.path().string(), "run.json", &folders}}));
        }
        int error = 0, calls = 0;
        try {
            const Qv3Test::CallHook hook([&](const CallArgs& call) { return c.fail(call, file.get(), calls); });
            const Kiv::InPlaceBackup backup(*at, file.get(), st, c.recorded ? &record : nullptr,
                                            Kiv::JournalRecord::Name{0, "run.json"});
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(Qv3Test::readFile(path), oldBytes);
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(Kiv::Folder::isHiddenName(entry.path().filename().string())) << entry.path();
    }
}

} // namespace
