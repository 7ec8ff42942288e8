// The old bytes of a file rewritten in place, kept aside until the new
// contents stand: where no file can be made in its folder, in memory, and
// only up to a limit.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
#include "support/FailingCalls.h"
#include "support/FileSizeLimit.h"
#include "support/LimitedChild.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t mebibyte = 1 << 20;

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
        Qv3Test::TempDir dir;
        const std::string path = dir.file("f.tif");
        Qv3Test::writeFile(path, oldBytes);
        const Kiv::Folder folder(dir.path().string());
        const auto at = folder.place("f.tif");
        ASSERT_TRUE(at);
        struct stat st {};
        const Kiv::FileHandle file = Kiv::Folder::openRegular(*at, O_RDWR, st);
        ASSERT_TRUE(file);
        bool done = true, leftOver = false;
        {
            std::optional<Kiv::InPlaceBackup> backup;
            backup.emplace(*at, file.get(), st);
            ASSERT_EQ(::pwrite(file.get(), "new", 3, 0), 3);
            ASSERT_EQ(::ftruncate(file.get(), 3), 0);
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
            EXPECT_EQ(Qv3Test::readFile(path), oldBytes);
        }
        std::vector<std::string> hidden;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "f.tif")
                hidden.push_back(Qv3Test::readFile(entry.path().string()));
        EXPECT_EQ(hidden, c.restored ? std::vector<std::string>{} : std::vector<std::string>{oldBytes})
            << "the copy of the old bytes";
    }
}

} // namespace
