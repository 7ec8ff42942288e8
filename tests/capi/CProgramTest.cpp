// Runs the C11 program built against the C interface's header and shared
// library on files written here, and checks what it prints against the
// pixels that went into the files.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/Qv3FrameFileBytes.h"
#include "support/TempDir.h"

namespace {

struct ProgramRun
{
    int status = -1;
    std::string out;
};

ProgramRun runProgram(const std::string& arguments)
{
    ProgramRun run;
    const std::string command = std::string(QV3_C_READ_FRAME) + " " + arguments + " 2>&1";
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

} // namespace

TEST(CInterfaceCProgram, ReadsAFrameOfAContainer)
{
    Qv3Bytes::FrameFile f;
    f.width = 7;
    f.components = 3;
    f.bits = 16;
    f.zlib = true;
    f.loops = {{1, 2}, {4, 3}};
    Qv3Test::TempDir dir;
    const std::string path = dir.file("frames.qv3");
    const Kiv::ByteVector bytes = Qv3Bytes::containerFile(f);
    Qv3Test::writeFile(path, std::string(bytes.begin(), bytes.end()));

    const ProgramRun run = runProgram("4 " + path);
    const size_t stride = Qv3Bytes::lineStride(f);
    const std::uint32_t checksum = rowsChecksum(Qv3Bytes::framePlane(f, 4), stride, 7 * 3 * 2, f.height);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "frames 6\nloop TimeLoop 2\nloop ZStackLoop 3\nattributes object\n" +
                           pictureLine(7, 4, 16, 3, stride, checksum));
}

TEST(CInterfaceCProgram, ReportsFilesItCannotRead)
{
    Qv3Test::TempDir dir;
    const ProgramRun run = runProgram("0 " + dir.file("none.qv3"));
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find("cannot open"), std::string::npos) << run.out;
}
