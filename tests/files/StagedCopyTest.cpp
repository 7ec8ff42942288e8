// A copy of one file that reaches its target only whole: its bytes go to a
// hidden file beside the target, which takes the target's place only once
// every byte was read, written and the file closed without a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include "files/StagedCopy.h"
#include "support/FailingCalls.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Qv3Test::Call;
using Qv3Test::CallArgs;

namespace {

// The names in a folder, hidden ones included.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The name of the file open as fd, through /proc.
std::string nameOf(int fd)
{
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).filename().string();
}

// A read of the source or a write or close of the staged file fails, from
// its nth call on, count times in a row. The copy never stands when a
// read failed (a failed read is not the end of the file, which would place
// a copy cut short), when a write failed, or when the close of the staged
// file reports a failure (a file system that writes late reports a lost
// write there), nor when a copy over an old target cannot be given its
// permission bits; a signal that keeps interrupting a call ends the copy
// rather than holding it forever, and one that interrupts it a few times
// does not fail it. Where the file system keeps no birth time, the copy is
// held open until it stands, so that its inode number goes to no other
// file meanwhile; a copy that cannot be held (no descriptor left) does not
// stand either. The target keeps what it held, or stays free, and no staged
// file is left beside it.
TEST(StagedCopy, ACopyStandsOnlyWhenEveryByteWasReadWrittenAndClosed)
{
    struct Case
    {
        const char* what;
        Call call;
        int error;
        unsigned nth, count;
        bool done;
        bool birthTime = true;
        bool toFreeName = true; // the call comes in a copy to a free name too
    };
    constexpr unsigned always = 1000000;
    const Case cases[] = {
        {"the first read fails", Call::Pread, EIO, 1, 1, false},
        {"the second read fails, half the bytes copied", Call::Pread, EIO, 2, 1, false},
        {"reads keep being interrupted", Call::Pread, EINTR, 1, always, false},
        {"a read interrupted three times", Call::Pread, EINTR, 1, 3, true},
        {"the second write fails", Call::Write, ENOSPC, 2, 1, false},
        {"writes keep being interrupted", Call::Write, EINTR, 1, always, false},
        {"a write interrupted three times", Call::Write, EINTR, 2, 3, true},
        {"the staged file's close fails", Call::Close, EIO, 1, 1, false},
        {"the staged file cannot be held", Call::Fcntl, EMFILE, 1, 1, false, false},
        {"the old target's permissions cannot be given to the copy", Call::Fchmod, EPERM, 1, 1, false, true, false},
        // Only root gives a file away: the copy then stays the copier's.
        {"the old target's owner and group cannot be given to the copy", Call::Fchown, EPERM, 1, 2, true, true, false},
    };
    // Two buffers' worth: 1 MiB is read at a time.
    std::string bytes(3 << 19, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    for (const Case& c : cases)
        for (const bool overwrite : {false, true}) {
            if (!overwrite && !c.toFreeName)
                continue;
            SCOPED_TRACE(std::string(c.what) + (overwrite ? ", over an old target" : ", to a free name"));
            Qv3Test::TempDir dir;
            const std::string source = dir.file("source.tif"), target = dir.file("target.tif");
            Qv3Test::writeFile(source, bytes);
            if (overwrite)
                Qv3Test::writeFile(target, "old bytes");
            unsigned seen = 0;
            bool done = false;
            int error = 0;
            {
                std::optional<Qv3Test::WithoutBirthTime> noBirthTime;
                if (!c.birthTime)
                    noBirthTime.emplace();
                // Reads of the source; writes, closes and copies of the
                // descriptor of the staged file.
                const Qv3Test::CallHook hook([&](const CallArgs& call) {
                    if (call.call != c.call || call.fd < 0 ||
                        (call.call == Call::Fcntl && call.flags != F_DUPFD_CLOEXEC))
                        return 0;
                    const std::string name = nameOf(call.fd);
                    if (call.call == Call::Pread ? name != "source.tif" : name.empty() || name.front() != '.')
                        return 0;
                    ++seen;
                    return seen >= c.nth && seen - c.nth < c.count ? c.error : 0;
                });
                errno = 0;
                done = Kiv::StagedCopy::copy(source, target, true);
                error = errno;
            }
            ASSERT_GE(seen, c.nth) << "the call never came";
            EXPECT_EQ(done, c.done);
            if (!c.done) {
                EXPECT_EQ(error, c.error) << std::strerror(error);
            }
            if (c.done || !overwrite) {
                EXPECT_EQ(fs::exists(target), c.done);
            }
            if (c.done) {
                EXPECT_TRUE(Qv3Test::readFile(target) == bytes) << "the copy is not whole";
            } else if (overwrite) {
                EXPECT_EQ(Qv3Test::readFile(target), "old bytes");
            }
            EXPECT_EQ(namesIn(dir.path()), c.done || overwrite
                                               ? (std::vector<std::string>{"source.tif", "target.tif"})
                                               : std::vector<std::string>{"source.tif"});
        }
}

// A file is never copied over itself, at its own name or at another name
// of it (a hard link): the copy fails (EINVAL) and the file stays as it
// was, with nothing beside it.
TEST(StagedCopy, AFileIsNeverCopiedOverItself)
{
    for (const bool otherName : {false, true}) {
        SCOPED_TRACE(otherName ? "another name of it" : "its own name");
        Qv3Test::TempDir dir;
        const std::string source = dir.file("source.tif");
        Qv3Test::writeFile(source, "the bytes");
        const std::string target = otherName ? dir.file("target.tif") : source;
        if (otherName)
            fs::create_hard_link(source, target);
        errno = 0;
        EXPECT_FALSE(Kiv::StagedCopy::copy(source, target, true));
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
        EXPECT_EQ(Qv3Test::readFile(source), "the bytes");
        EXPECT_EQ(namesIn(dir.path()), otherName ? (std::vector<std::string>{"source.tif", "target.tif"})
                                                 : std::vector<std::string>{"source.tif"});
    }
}

} // namespace
