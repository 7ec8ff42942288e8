// The old bytes of a file rewritten in place, kept aside until the new
// contents stand: where no file can be made in its folder, in memory, and
// only up to a limit.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "files/Folder.h"
#include "files/InPlaceBackup.h"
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

} // namespace
