// Runs the C11 program built against the C interface's header and shared
// library on files written here, and checks what it prints against the
// pixels that went into the files. The program is built in this build tree,
// and as C callers build it against a copy installed by cmake --install and
// then moved elsewhere (header and library found only there): with the
// folders written by hand, through pkg-config, and through find_package.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"
#include "support/TiffMaker.h"

namespace {

struct ProgramRun
{
    int status = -1;
    std::string out;
};

ProgramRun runProgram(const std::string& program, const std::string& arguments)
{
    ProgramRun run;
    const std::string command = program + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

// FNV-1a over the used bytes of each row, as the program computes it.
std::uint32_t rowsChecksum(const Kiv::ByteVector& plane, size_t stride, size_t used, unsigned rows)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned y = 0; y < rows; ++y)
        for (size_t i = 0; i < used; ++i) {
            hash ^= static_cast<unsigned char>(plane[y * stride + i]);
            hash *= 16777619u;
        }
    return hash;
}

std::string pictureLine(unsigned width, unsigned height, unsigned bits, unsigned components, size_t stride,
                        std::uint32_t checksum)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "picture %u x %u, %u bits, %u components, %zu bytes per row, %zu bytes, checksum %08x\n", width,
                  height, bits, components, stride, stride * height, static_cast<unsigned>(checksum));
    return line;
}

class CInterfaceCProgram : public ::testing::TestWithParam<const char*>
{
};

const char* const buildNames[] = {"InBuildTree", "InstalledByHand", "InstalledThroughPkgConfig",
                                  "InstalledThroughFindPackage"};

INSTANTIATE_TEST_SUITE_P(Builds, CInterfaceCProgram,
                         ::testing::Values(QV3_C_READ_FRAME, QV3_C_READ_FRAME_BY_HAND, QV3_C_READ_FRAME_PKG_CONFIG,
                                           QV3_C_READ_FRAME_FIND_PACKAGE),
                         [](const ::testing::TestParamInfo<const char*>& info) { return buildNames[info.index]; });

} // namespace

TEST_P(CInterfaceCProgram, ReadsAFrameOfAContainerAndOfATiffFile)
{
    Qv3Files::FrameFile f;
    f.width = 7;
    f.height = 4;
    f.components = 3;
    f.bitsUsed = f.bitsStored = 16;
    f.zlib = true;
    f.loops = {{1, 2}, {4, 3}};
    Qv3Test::TempDir dir;
    const std::string path = dir.file("frames.qv3");
    const Kiv::ByteVector bytes = Qv3Files::build(f);
    Qv3Test::writeFile(path, std::string(bytes.begin(), bytes.end()));

    // 7 x 3 samples of 16 bits, rows of 14 bytes as stored (records pad
    // them to 16).
    Qv3Test::TiffImage image;
    image.width = 7;
    image.height = 3;
    image.bitsPerSample = 16;
    for (unsigned i = 0; i < 7 * 3; ++i) {
        image.pixels.push_back(static_cast<char>(i * 11));
        image.pixels.push_back(static_cast<char>(i));
    }
    const std::string tiffPath = dir.file("frame.tif");
    Qv3Test::writeFile(tiffPath, Qv3Test::makeTiff(image));
    Kiv::ByteVector tiffPlane(16 * 3, '\0');
    for (unsigned y = 0; y < 3; ++y)
        std::copy_n(image.pixels.begin() + y * 14, 14, tiffPlane.begin() + y * 16);

    const ProgramRun run = runProgram(GetParam(), path + " 4 " + tiffPath + " 0");
    const size_t stride = size_t(Qv3Files::lineStride(f));
    const std::uint32_t checksum = rowsChecksum(Qv3Files::framePlane(f, 4), stride, 7 * 3 * 2, 4);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "frames 6\nloop TimeLoop 2\nloop ZStackLoop 3\nattributes object\n" +
                           pictureLine(7, 4, 16, 3, stride, checksum) + "frames 1\nattributes object\n" +
                           pictureLine(7, 3, 16, 1, 16, rowsChecksum(tiffPlane, 16, 14, 3)));
}

TEST_P(CInterfaceCProgram, ReportsFilesItCannotRead)
{
    Qv3Test::TempDir dir;
    const ProgramRun run = runProgram(GetParam(), dir.file("none.qv3") + " 0");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find("cannot open"), std::string::npos) << run.out;
}

// The installed library is laid out as C libraries are: the file carries the
// full version, the runtime link its soname's major version, and the
// unversioned link is the one -lkivfile finds.
TEST(CInterfaceInstalledLibrary, IsVersionedWithSonameAndDevelopmentLinks)
{
    namespace fs = std::filesystem;
    const fs::path dir = QV3_C_INSTALLED_LIBDIR;
    ASSERT_TRUE(fs::is_symlink(dir / "libkivfile.so"));
    ASSERT_TRUE(fs::is_symlink(dir / "libkivfile.so.1"));
    EXPECT_EQ(fs::read_symlink(dir / "libkivfile.so"), "libkivfile.so.1");
    const fs::path file = fs::read_symlink(dir / "libkivfile.so.1");
    EXPECT_EQ(file.string().rfind("libkivfile.so.1.", 0), 0u) << file;
    EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
}

// pkg-config announces the version that the library's file name carries.
TEST(CInterfaceInstalledLibrary, PkgConfigFileCarriesTheLibrarysVersion)
{
    namespace fs = std::filesystem;
    const std::string file = fs::read_symlink(fs::path(QV3_C_INSTALLED_LIBDIR) / "libkivfile.so.1").string();
    const std::string version = file.substr(std::string("libkivfile.so.").size());
    const ProgramRun run = runProgram(std::string("PKG_CONFIG_PATH=") + QV3_C_INSTALLED_LIBDIR + "/pkgconfig " +
                                          QV3_PKG_CONFIG,
                                      "--modversion kivfile");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, version + "\n");
}

// The installed tree may be moved as a whole: none of its files names the
// build tree, where it was installed before it was moved (debug information
// aside, which names the folders the sources were compiled in).
TEST(CInterfaceInstalledLibrary, NamesNoFolderOfTheBuild)
{
    namespace fs = std::filesystem;
    const fs::path prefix = QV3_C_INSTALLED_PREFIX;
    Qv3Test::TempDir dir;
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix)) {
        if (entry.is_symlink() || !entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        std::string bytes = Qv3Test::readFile(path);
        if (bytes.rfind("\x7f" "ELF", 0) == 0) {
            const std::string stripped = dir.file("stripped");
            ASSERT_EQ(std::system((std::string(QV3_OBJCOPY) + " --strip-debug " + path + " " + stripped).c_str()), 0);
            bytes = Qv3Test::readFile(stripped);
        }
        EXPECT_EQ(bytes.find(QV3_BUILD_DIR), std::string::npos) << path;
        files.push_back(entry.path().filename().string());
    }
    for (const char* expected : {"KivFile.h", "kivfile.pc", "kivfileConfig.cmake", "kivfileConfigVersion.cmake"})
        EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
}
