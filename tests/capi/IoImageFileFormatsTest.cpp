// The typed facade over real files: a container laid out by hand, a TIFF
// written by libtiff from exact samples and a descriptor naming such TIFF
// files, each opened by name; and the whole-file copy, move and delete.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/IoImageFile.h"
#include "support/Expect.h"
#include "support/FailingCalls.h"
#include "support/Qv3FileBytes.h"
#include "support/TempDir.h"
#include "support/TiffMaker.h"

namespace fs = std::filesystem;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFile;
using Kiv::IoImageFileDevice;
using nlohmann::json;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

const auto readOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// The frame's rows packed without padding.
std::vector<unsigned char> packedFrame(IoImageDataDevice& frame)
{
    EXPECT_TRUE(frame.open(IoImageDataDevice::Read));
    const long long stride = frame.packedLineSize(1);
    std::vector<unsigned char> out(static_cast<std::size_t>(stride * frame.height()), 0xEE);
    frame.packedImage(out.data(), stride);
    return out;
}

// A 4 x 2 frame of 16-bit samples start, start + 1, ... in row order,
// little-endian; grey16Samples gives the same samples for comparison.
std::string grey16Tiff(int start)
{
    Qv3Test::TiffImage image;
    image.width = 4;
    image.height = 2;
    image.bitsPerSample = 16;
    for (int i = 0; i < 8; ++i) {
        image.pixels.push_back(static_cast<char>((start + i) & 0xFF));
        image.pixels.push_back(static_cast<char>((start + i) >> 8));
    }
    return Qv3Test::makeTiff(image);
}

std::vector<unsigned char> grey16Samples(int start)
{
    std::vector<unsigned char> out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<unsigned char>((start + i) & 0xFF));
        out.push_back(static_cast<unsigned char>((start + i) >> 8));
    }
    return out;
}

} // namespace

TEST(IoImageFileFormats, ContainerDocumentsAndFrames)
{
    Qv3Test::TempDir dir;
    Qv3Files::FrameFile file;
    file.height = 4;
    file.loops = {{1, 2}, {4, 3}};
    file.description = "two by three";
    file.zlib = true;
    const Kiv::ByteVector bytes = Qv3Files::build(file);
    const std::string path = dir.file("cells.QV3");
    writeFile(path, std::string(bytes.begin(), bytes.end()));

    IoImageFile qv3(path);
    int code = 0;
    ASSERT_TRUE(qv3.open(IoDevice::ReadOnly, readOptions, &code));
    EXPECT_TRUE(qv3.isOpenForRead());
    EXPECT_FALSE(qv3.isOpenForWrite());
    EXPECT_EQ(qv3.filename(), path);

    const IoImageFile::Attributes a = qv3.attributes();
    EXPECT_EQ(a.widthPx, 5);
    EXPECT_EQ(a.heightPx, 4);
    EXPECT_EQ(a.componentCount, 1);
    EXPECT_EQ(a.compressionType, 1);
    EXPECT_EQ(a.sequenceCount, 6);

    const auto loops = qv3.experiment();
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0].type, 2);
    EXPECT_EQ(loops[0].count, 2);
    EXPECT_EQ(loops[1].type, 4);
    EXPECT_EQ(loops[1].count, 3);
    EXPECT_EQ(qv3.textInfo().description, "two by three");
    const IoImageFile::Metadata m = qv3.metadata();
    ASSERT_EQ(m.channels.size(), 1u);
    EXPECT_EQ(m.channels[0].channel.name, "Mono");
    EXPECT_EQ(qv3.frameMetadata(5).channels.size(), 1u);

    EXPECT_EQ(qv3.sequenceCount(), 6u);
    unsigned int seq = 0;
    ASSERT_TRUE(qv3.sequenceIndex({1, 1}, &seq));
    EXPECT_EQ(seq, 4u);
    EXPECT_EQ(qv3.loopIndexes(5), (std::vector<unsigned int>{1, 2}));

    auto frame = qv3.imageData(4);
    ASSERT_NE(frame, nullptr);
    const auto got = packedFrame(*frame);
    const Kiv::ByteVector plane = Qv3Files::framePlane(file, 4);
    const std::size_t stride = static_cast<std::size_t>(Qv3Files::lineStride(file));
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 5; ++x)
            EXPECT_EQ(got[y * 5 + x], static_cast<unsigned char>(plane[y * stride + x])) << x << "," << y;
    frame.reset();
    qv3.close();
    EXPECT_FALSE(qv3.isOpen());
}

TEST(IoImageFileFormats, TiffWithoutTextOrLoops)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("plain.tif");
    writeFile(path, grey16Tiff(300));
    const std::wstring wide(path.begin(), path.end());

    IoImageFile tif(wide);
    ASSERT_TRUE(tif.open(IoDevice::ReadOnly, readOptions, nullptr));
    const IoImageFile::Attributes a = tif.attributes();
    EXPECT_EQ(a.widthPx, 4);
    EXPECT_EQ(a.heightPx, 2);
    EXPECT_EQ(a.bitsPerComponentInMemory, 16);
    EXPECT_EQ(a.componentCount, 1);
    EXPECT_EQ(tif.sequenceCount(), 1u);
    EXPECT_TRUE(tif.experiment().empty());
    EXPECT_EQ(json(tif.textInfo()), json(IoImageFile::TextInfo()));
    ASSERT_FALSE(tif.metadata().channels.empty());

    auto frame = tif.imageData(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(packedFrame(*frame), grey16Samples(300));
}

TEST(IoImageFileFormats, DescriptorReadsFramesAndKeepsATextWrittenThroughTheFacade)
{
    Qv3Test::TempDir dir;
    writeFile(dir.file("f0.tif"), grey16Tiff(0));
    writeFile(dir.file("f1.tif"), grey16Tiff(1000));
    const json descriptor = {
        {"attributes",
         {{"widthPx", 4}, {"heightPx", 2}, {"componentCount", 1}, {"bitsPerComponentInMemory", 16}, {"sequenceCount", 2}}},
        {"textInfo", {{"author", "me"}}},
        {"frames", {{{"files", {"f0.tif"}}}, {{"files", {"f1.tif"}}}}},
    };
    const std::string path = dir.file("run.json");
    writeFile(path, descriptor.dump());

    {
        IoImageFile run(path);
        ASSERT_TRUE(run.open(IoDevice::Update, readOptions, nullptr));
        EXPECT_TRUE(run.isOpenForRead());
        EXPECT_TRUE(run.isOpenForWrite());
        EXPECT_EQ(run.sequenceCount(), 2u);
        EXPECT_EQ(run.attributes().widthPx, 4);
        EXPECT_EQ(run.textInfo().author, "me");
        IoImageFile::TextInfo text;
        text.author = "someone else";
        text.sampling = "every 5 s";
        run.setTextInfo(text);
        run.close();
    }

    IoImageFile again(path);
    ASSERT_TRUE(again.open(IoDevice::ReadOnly, readOptions, nullptr));
    const IoImageFile::TextInfo text = again.textInfo();
    EXPECT_EQ(text.author, "someone else");
    EXPECT_EQ(text.sampling, "every 5 s");
    auto frame = again.imageData(1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(packedFrame(*frame), grey16Samples(1000));
}

TEST(IoImageFileWholeFile, NamesOfNoFormatOrOfTwoFormatsAreRefused)
{
    struct Case
    {
        const char* from;
        const char* to;
    };
    const Case pairs[] = {
        {"a.qv3", "b.tif"}, {"a.tif", "b.qv3"}, {"a.json", "b.tif"}, {"a.png", "b.png"}, {"a.qv3", "b"},
    };
    for (const Case& c : pairs) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_THROW_MSG(IoImageFile::copyFile(c.from, c.to, true), std::runtime_error,
                         "Unsupported format or from/to differ!");
        EXPECT_THROW_MSG(IoImageFile::moveFile(c.from, c.to), std::runtime_error,
                         "Unsupported format or from/to differ!");
    }
    for (const char* name : {"a.png", "qv3", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW_MSG(IoImageFile::deleteFile(name), std::runtime_error, "Unsupported format!");
    }
}

TEST(IoImageFileWholeFile, SingleFilesAreCopiedMovedAndRemoved)
{
    Qv3Test::TempDir dir;
    const auto in = [&](const std::string& name) { return dir.file(name); };
    writeFile(in("a.qv3"), "container bytes");
    writeFile(in("a.tif"), "tiff bytes");
    writeFile(in("b.TIFF"), "older tiff");

    // Copy: a new target, an existing one kept or replaced, a missing source.
    EXPECT_TRUE(IoImageFile::copyFile(in("a.qv3"), in("copy.QV3"), false));
    EXPECT_EQ(readFile(in("copy.QV3")), "container bytes");
    EXPECT_EQ(readFile(in("a.qv3")), "container bytes");
    EXPECT_FALSE(IoImageFile::copyFile(in("a.tif"), in("b.TIFF"), false));
    EXPECT_EQ(readFile(in("b.TIFF")), "older tiff");
    EXPECT_TRUE(IoImageFile::copyFile(in("a.tif"), in("b.TIFF"), true));
    EXPECT_EQ(readFile(in("b.TIFF")), "tiff bytes");
    EXPECT_FALSE(IoImageFile::copyFile(in("missing.tif"), in("c.tif"), true));
    EXPECT_FALSE(fs::exists(in("c.tif")));
    EXPECT_FALSE(IoImageFile::copyFile(in("a.tif"), in("no/such/folder.tif"), true));

    // Move: renamed; a missing source fails.
    EXPECT_TRUE(IoImageFile::moveFile(in("copy.QV3"), in("moved.qv3")));
    EXPECT_FALSE(fs::exists(in("copy.QV3")));
    EXPECT_EQ(readFile(in("moved.qv3")), "container bytes");
    EXPECT_FALSE(IoImageFile::moveFile(in("copy.QV3"), in("again.qv3")));

    // Delete: removed; a file that is not there is no failure.
    EXPECT_TRUE(IoImageFile::deleteFile(in("moved.qv3")));
    EXPECT_FALSE(fs::exists(in("moved.qv3")));
    EXPECT_TRUE(IoImageFile::deleteFile(in("never.tif")));
    EXPECT_TRUE(fs::exists(in("a.tif")));
}

// A container or TIFF is moved as a descriptor is: never over anything
// that stands at the target name (a file, a link, a link leading nowhere),
// also where the file system has no rename that refuses to replace (a link
// and a removal then), and never when the source name is itself a link.
// A delete removes the file at the name, never a link there (nor where it
// leads) or a folder. Each acts only on the file it examined: one that
// another program put at the source name just before the rename is put
// back, not moved or removed (ESTALE); a file that another program removed
// just before a delete's rename is deleted all the same. What is refused
// changes nothing.
TEST(IoImageFileWholeFile, SingleFilesAreNeverMovedOverATargetNorDeletedThroughALink)
{
    enum class At { Nothing, File, LinkToFile, DanglingLink, Folder };
    // What another program does to the source just before its first rename.
    enum class Meanwhile { Nothing, Swapped, Removed };
    struct Case
    {
        const char* what;
        bool deletes;   // else a move from a.tif to b.tif
        At source, target;
        bool withoutRenameFlags;
        int error; // 0: done
        Meanwhile meanwhile = Meanwhile::Nothing;
    };
    const Case cases[] = {
        {"a move whose source is swapped", false, At::File, At::Nothing, false, ESTALE, Meanwhile::Swapped},
        {"a delete whose file is swapped", true, At::File, At::Nothing, false, ESTALE, Meanwhile::Swapped},
        {"a delete whose file is removed", true, At::File, At::Nothing, false, 0, Meanwhile::Removed},
        {"a delete of nothing", true, At::Nothing, At::Nothing, false, 0},
        {"a move to a free name", false, At::File, At::Nothing, false, 0},
        {"a move to a free name, no rename flags", false, At::File, At::Nothing, true, 0},
        {"a move over a file", false, At::File, At::File, false, EEXIST},
        {"a move over a file, no rename flags", false, At::File, At::File, true, EEXIST},
        {"a move over a link to a file", false, At::File, At::LinkToFile, false, EEXIST},
        {"a move over a link leading nowhere", false, At::File, At::DanglingLink, false, EEXIST},
        {"a move over a link, no rename flags", false, At::File, At::LinkToFile, true, EEXIST},
        {"a move of a link", false, At::LinkToFile, At::Nothing, false, ELOOP},
        {"a move of nothing", false, At::Nothing, At::Nothing, false, ENOENT},
        {"a delete", true, At::File, At::Nothing, false, 0},
        {"a delete of a link", true, At::LinkToFile, At::Nothing, false, ELOOP},
        {"a delete of a folder", true, At::Folder, At::Nothing, false, EISDIR},
    };
    for (const char* extension : {".qv3", ".tif"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + extension);
            Qv3Test::TempDir dir;
            const auto in = [&](const std::string& name) { return dir.file(name + extension); };
            writeFile(in("other"), "another file");
            const auto lay = [&](At at, const std::string& name, const std::string& bytes) {
                switch (at) {
                case At::Nothing: break;
                case At::File: writeFile(in(name), bytes); break;
                case At::LinkToFile: fs::create_symlink(in("other"), in(name)); break;
                case At::DanglingLink: fs::create_symlink(in("nowhere"), in(name)); break;
                case At::Folder: fs::create_directory(in(name)); break;
                }
            };
            lay(c.source, "a", "the source");
            lay(c.target, "b", "the target");
            // What each name holds: a file's bytes, a link's target, a folder.
            const auto contents = [&] {
                std::map<std::string, std::string> held;
                for (const auto& entry : fs::directory_iterator(dir.path()))
                    held[entry.path().filename().string()] =
                        entry.is_symlink()     ? "link to " + fs::read_symlink(entry.path()).filename().string()
                        : entry.is_directory() ? "folder"
                                               : readFile(entry.path().string());
                return held;
            };
            const std::map<std::string, std::string> before = contents();
            bool done = false;
            int error = 0;
            {
                std::optional<Qv3Test::WithoutRenameFlags> withoutFlags;
                if (c.withoutRenameFlags)
                    withoutFlags.emplace();
                bool acted = c.meanwhile == Meanwhile::Nothing;
                const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                    if (!acted && call.call == Qv3Test::Call::Renameat2 && call.names(std::string("a") + extension)) {
                        fs::remove(in("a"));
                        if (c.meanwhile == Meanwhile::Swapped)
                            writeFile(in("a"), "swapped in");
                        acted = true;
                    }
                    return 0;
                });
                errno = 0;
                done = c.deletes ? IoImageFile::deleteFile(in("a")) : IoImageFile::moveFile(in("a"), in("b"));
                error = errno;
            }
            EXPECT_EQ(done, c.error == 0);
            if (c.error != 0) {
                EXPECT_EQ(error, c.error) << std::strerror(error);
            }
            std::map<std::string, std::string> after = before;
            if (c.meanwhile == Meanwhile::Swapped)
                after[std::string("a") + extension] = "swapped in";
            if (c.error == 0) {
                after.erase(std::string("a") + extension);
                if (!c.deletes)
                    after[std::string("b") + extension] = "the source";
            }
            EXPECT_EQ(contents(), after);
        }
}

// Container and TIFF copies take their modes as cp does: a new file its
// source's mode less the umask, an overwritten file its own mode. A copy
// onto a link is refused: neither the link nor the file it leads to changes.
TEST(IoImageFileWholeFile, SingleFileCopiesTakeTheirModesAsCpDoes)
{
    struct Umask
    {
        const mode_t saved = ::umask(077);
        ~Umask() { ::umask(saved); }
    } umask;
    Qv3Test::TempDir dir;
    const auto in = [&](const std::string& name) { return dir.file(name); };
    const auto mode = [&](const std::string& name) {
        return static_cast<unsigned>(fs::status(in(name)).permissions() & fs::perms::mask);
    };
    for (const char* name : {"a.qv3", "a.tif"}) {
        writeFile(in(name), "bytes of " + std::string(name));
        fs::permissions(in(name), fs::perms(0666));
    }
    ASSERT_TRUE(IoImageFile::copyFile(in("a.qv3"), in("new.qv3"), false));
    EXPECT_EQ(mode("new.qv3"), 0600u);

    writeFile(in("old.tif"), "older");
    fs::permissions(in("old.tif"), fs::perms(0640));
    ASSERT_TRUE(IoImageFile::copyFile(in("a.tif"), in("old.tif"), true));
    EXPECT_EQ(readFile(in("old.tif")), "bytes of a.tif");
    EXPECT_EQ(mode("old.tif"), 0640u);

    writeFile(in("kept.tif"), "kept");
    fs::create_symlink(in("kept.tif"), in("link.tif"));
    EXPECT_FALSE(IoImageFile::copyFile(in("a.tif"), in("link.tif"), true));
    EXPECT_TRUE(fs::is_symlink(in("link.tif")));
    EXPECT_EQ(readFile(in("kept.tif")), "kept");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 6u); // no staged file or backup left
}

// A descriptor is several files: its own whole-file rules take the frame
// files along and never reach outside the descriptor's folder.
TEST(IoImageFileWholeFile, DescriptorsTakeTheirFramesAlong)
{
    Qv3Test::TempDir dir;
    fs::create_directories(dir.path() / "src");
    fs::create_directories(dir.path() / "dst");
    const auto in = [&](const std::string& name) { return dir.file(name); };
    writeFile(in("src/f0.tif"), "frame 0");
    writeFile(in("outside.tif"), "not ours");
    writeFile(in("src/run.json"),
              json{{"attributes", {{"widthPx", 4}, {"heightPx", 2}, {"sequenceCount", 1}}},
                   {"frames", {{{"files", {"f0.tif"}}}}}}
                  .dump());
    writeFile(in("src/escape.json"),
              json{{"attributes", {{"widthPx", 4}, {"heightPx", 2}, {"sequenceCount", 1}}},
                   {"frames", {{{"files", {"../outside.tif"}}}}}}
                  .dump());

    ASSERT_TRUE(IoImageFile::copyFile(in("src/run.json"), in("dst/copy.json"), false));
    EXPECT_EQ(readFile(in("dst/f0.tif")), "frame 0");
    EXPECT_EQ(readFile(in("dst/copy.json")), readFile(in("src/run.json")));
    EXPECT_FALSE(IoImageFile::copyFile(in("src/escape.json"), in("dst/escape.json"), true));
    EXPECT_FALSE(fs::exists(in("dst/escape.json")));

    EXPECT_TRUE(IoImageFile::deleteFile(in("dst/copy.json")));
    EXPECT_FALSE(fs::exists(in("dst/f0.tif")));
    EXPECT_FALSE(fs::exists(in("dst/copy.json")));
    EXPECT_TRUE(IoImageFile::deleteFile(in("src/escape.json")));
    EXPECT_EQ(readFile(in("outside.tif")), "not ours");
}
