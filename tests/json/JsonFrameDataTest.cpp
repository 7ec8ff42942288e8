// Frames of a descriptor: the pixel-data devices on one TIFF file per frame
// or one per component, the frame file names invented when writing, and the
// refusals around them. The TIFF files are written by tifffile or libtiff's
// tiffcp, never by our own writer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "io/ImageFileChannelMetadata.h"
#include "json/JsonFramePaths.h"
#include "json/JsonImageData.h"
#include "json/JsonImageDataN.h"
#include "io/Exception.h"
#include "support/Expect.h"
#include "support/FailingCalls.h"
#include "support/TiffTools.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::JsonFileDevice;
using JsonTest::attributesFor;
using Bytes = std::vector<unsigned char>;

namespace {

// A 4 x 2 frame of 16-bit samples start, start + 1, ... in row order, little-endian.
// Made once per start value: each file costs a Python start.
std::string grey16(int start)
{
    // Caches each start value's file bytes for the whole test run, so later calls with the same
    // start return the stored TIFF and make no new one; the key is the start value alone.
    static std::map<int, std::string> made;
    auto it = made.find(start);
    if (it == made.end())
        it = made.emplace(start, Qv3Test::tifffileMake("tifffile.imwrite(path, (np.arange(8, dtype=np.uint16) + " +
                                                        std::to_string(start) + ").reshape(2, 4))"))
                 .first;
    return it->second;
}

// Builds the in-memory samples a 4 x 2 grey16(start) frame should read as: eight 16-bit values,
// low byte first; for start 300 the first sample 0x012C gives 0x2C then 0x01, and the whole result
// is 16 bytes.
Bytes grey16Samples(int start)
{
    Bytes out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<unsigned char>((start + i) & 0xFF));
        // The high byte needs no mask: every start used here keeps start + 7 below 65536.
        out.push_back(static_cast<unsigned char>((start + i) >> 8));
    }
    return out;
}

// Reads a whole opened frame into a buffer the frame's own packed line size and height decide; the
// 0xEE fill makes any byte the frame leaves unwritten show up as a mismatch.
Bytes packed(IoImageDataDevice& frame)
{
    const long long stride = frame.packedLineSize(1);
    Bytes out(static_cast<std::size_t>(stride * frame.height()), 0xEE);
    frame.packedImage(out.data(), stride);
    return out;
}

// The samples of a TIFF file as tifffile reads them, in its array order.
std::string tifffileSamples(const std::string& file)
{
    // json(file).dump() quotes and escapes the path into a string literal for the script;
    // ascontiguousarray makes tobytes follow the array's own index order. The returned string is
    // the raw samples written to the script's output path.
    return Qv3Test::tifffileMake("a = tifffile.imread(" + json(file).dump() +
                                 ")\nopen(path, 'wb').write(np.ascontiguousarray(a).tobytes())");
}

// Turns expected sample bytes into a string so they compare directly with what tifffileSamples
// returns.
std::string asText(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Adds helpers that place files in the fixture's folder and build the frames list of a descriptor.
class JsonFrameData : public JsonTest::DescriptorTest
{
protected:
    void put(const std::string& name, const std::string& bytes)
    {
        // Creates parent folders first, so nested names such as sub/f0.tif can be written.
        fs::create_directories((dir.path() / name).parent_path());
        Qv3Test::writeFile(dir.file(name), bytes);
    }

    // One frame of n component files, c1.tif to cn.tif, opened for reading.
    std::unique_ptr<IoImageDataDevice> openComponents(int n)
    {
        json files = json::array();
        for (int c = 1; c <= n; ++c) {
            const std::string name = "c" + std::to_string(c) + ".tif";
            // Every component file holds the same grey16(0) samples; the tests using this helper
            // check plane counts, ranges or per-plane reads, and never which file a plane came
            // from.
            put(name, grey16(0));
            files.push_back(name);
        }
        auto device = open(json{{"attributes", attributesFor(1, n)}, {"frames", frames({files})}});
        auto frame = device->imageData(0);
        // EXPECT rather than ASSERT: a fatal gtest assertion can only return from a void function,
        // and this helper returns the frame.
        EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
        return frame;
    }

    // Wraps each entry of files as {"files": entry}, one object per frame; the entry is passed
    // through as given, so a test can also put in a number where a name belongs.
    json frames(const std::vector<json>& files)
    {
        json out = json::array();
        for (const json& f : files)
            out.push_back({{"files", f}});
        return out;
    }
};

TEST(JsonFramePaths, InventedNamesWidenWithTheCounts)
{
    struct Case
    {
        // frame is a zero-based index, and the names it should produce number it from one.
        std::uint64_t frames, components, frame;
        std::vector<std::string> names;
    };
    // The cases pin the zero padding: 9998 frames pad to three digits, 9999 and 10000 to four, and
    // a number wider than the pad (10000, 5000 or 4294967295) is written in full. The all-zero
    // case lists no names, so its inner loop makes no call.
    const Case cases[] = {
        {10, 1, 0, {"seq001_c1.tif"}},
        {10, 3, 4, {"seq005_c1.tif", "seq005_c2.tif", "seq005_c3.tif"}},
        {5000, 1, 4999, {"seq5000_c1.tif"}},
        {10000, 1, 0, {"seq0001_c1.tif"}},
        {10000, 1, 9999, {"seq10000_c1.tif"}},
        {9999, 1, 0, {"seq0001_c1.tif"}},
        {9998, 1, 0, {"seq001_c1.tif"}},
        {4294967295u, 1, 4294967294u, {"seq4294967295_c1.tif"}},
        {0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's frame count.
        SCOPED_TRACE(c.frames);
        for (std::uint64_t k = 0; k < c.names.size(); ++k)
            EXPECT_EQ(Kiv::JsonFramePaths::inventedName(c.frame, c.frames, k, c.components), c.names[k]);
    }
    // Component indices follow their own padding: with 99 components c1 becomes c01, while with 12
    // components it stays c1 and the last is c12.
    EXPECT_EQ(Kiv::JsonFramePaths::inventedName(0, 2, 0, 99), "seq001_c01.tif");
    EXPECT_EQ(Kiv::JsonFramePaths::inventedName(0, 2, 98, 99), "seq001_c99.tif");
    EXPECT_EQ(Kiv::JsonFramePaths::inventedName(1, 2, 0, 12), "seq002_c1.tif");
    EXPECT_EQ(Kiv::JsonFramePaths::inventedName(1, 2, 11, 12), "seq002_c12.tif");
}

TEST(JsonFramePaths, NamesResolveBesideTheDescriptorAndConfinementRefusesEscapes)
{
    // Relative names are taken from the descriptor's folder, absolute ones are kept, and a
    // descriptor with no folder part leaves the name as written.
    EXPECT_EQ(Kiv::JsonFramePaths::resolve("/data/run.json", "a/b.tif"), "/data/a/b.tif");
    EXPECT_EQ(Kiv::JsonFramePaths::resolve("/data/run.json", "/other/b.tif"), "/other/b.tif");
    EXPECT_EQ(Kiv::JsonFramePaths::resolve("run.json", "b.tif"), "b.tif");
    EXPECT_EQ(Kiv::JsonFramePaths::resolve("", "b.tif"), "b.tif");
    // Only a whole path part equal to .. counts as going up: a..b.tif and ... stay confined, and
    // so does a backslash-separated name, because backslash is not taken as a separator.
    for (const char* name : {"a.tif", "sub/a.tif", "./a.tif", "a..b.tif", "...", "a\\..\\b.tif"})
        EXPECT_TRUE(Kiv::JsonFramePaths::isConfined(name)) << name;
    // Refused: the empty name, absolute names, any name that climbs above the folder, and a/..,
    // which ends at the folder itself.
    for (const char* name : {"", "..", "/abs.tif", "../x.tif", "sub/../../x.tif", "a/.."})
        EXPECT_FALSE(Kiv::JsonFramePaths::isConfined(name)) << name;
    // The length argument keeps the NUL and the zzz after it; built from the literal alone, the
    // string would stop at the NUL.
    const std::string withNul("a.tif\0zzz", 9);
    EXPECT_FALSE(Kiv::JsonFramePaths::isConfined(withNul));
    // resolve throws for such a name, while isConfined just answers false.
    EXPECT_THROW_MSG(Kiv::JsonFramePaths::resolve("/data/run.json", withNul), std::runtime_error,
                     "JsonFileDevice: frame file name holds a NUL character");
}

// Frame 0 is named relative to the descriptor and sits in a subfolder; frame 1 is given by its
// absolute path. Both must read through the one-file frame device.
TEST_F(JsonFrameData, OneFilePerFrameReadsThroughItsTiff)
{
    put("sub/f0.tif", grey16(100));
    put("abs.tif", grey16(300));
    auto device = open(json{{"attributes", attributesFor(2)},
                            {"frames", frames({{"sub/f0.tif"}, {dir.file("abs.tif")}})}});
    for (unsigned int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        auto frame = device->imageData(s);
        // A frame with a single file must be handled by the one-file device class, not the
        // per-component one.
        ASSERT_NE(dynamic_cast<JsonFileDevice::ImageData*>(frame.get()), nullptr);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(frame->width(), 4);
        EXPECT_EQ(frame->height(), 2);
        EXPECT_EQ(frame->planes(), 1);
        EXPECT_EQ(frame->bitsPerComponentStored(), 16);
        EXPECT_EQ(packed(*frame), grey16Samples(s == 0 ? 100 : 300));
        frame->close();
    }
}

// A descriptor opened by a relative name, A/run.json, naming frame "a.tif":
// its frames stay in the folder it was opened in when the working directory
// moves to another folder holding an A/a.tif of other pixels, before or
// after a first read, and a frame written and a save go there too.
TEST_F(JsonFrameData, FramesStayInTheFolderTheDescriptorWasOpenedIn)
{
    // Puts the working directory back when the block ends, including when an ASSERT returns early.
    // The error_code overload is used because current_path must not throw from a destructor.
    struct WorkingDirectory
    {
        const fs::path saved = fs::current_path();
        ~WorkingDirectory()
        {
            std::error_code ignored;
            fs::current_path(saved, ignored);
        }
    };
    // Read moves the working directory before the frame is made; ReadBeforeMove reads once first;
    // WriteAndSave writes the frame and saves the descriptor after the move.
    enum class Step { Read, ReadBeforeMove, WriteAndSave };
    const json attributes = attributesFor(1);
    for (Step step : {Step::Read, Step::ReadBeforeMove, Step::WriteAndSave}) {
        SCOPED_TRACE(static_cast<int>(step));
        // Each step gets fresh folders, so a frame written by WriteAndSave cannot leak into the
        // later read checks.
        Qv3Test::TempDir opened, other;
        fs::create_directory(opened.path() / "A");
        fs::create_directory(other.path() / "A");
        Qv3Test::writeFile(opened.file("A/run.json"),
                           json{{"attributes", attributes}, {"frames", frames({{"a.tif"}})}}.dump());
        Qv3Test::writeFile(opened.file("A/a.tif"), grey16(0));
        Qv3Test::writeFile(other.file("A/a.tif"), grey16(100));
        // Snapshot of the decoy frame, used after the block to show that nothing wrote into the
        // other folder.
        const std::string otherFrame = Qv3Test::readFile(other.file("A/a.tif"));
        {
            const WorkingDirectory restore;
            fs::current_path(opened.path());
            JsonFileDevice device("A/run.json");
            // Only the write step needs a descriptor open for writing; the read steps open it
            // read-only.
            ASSERT_TRUE(device.open(step == Step::WriteAndSave ? IoDevice::ReadWrite : IoDevice::ReadOnly,
                                    Kiv::IoImageFileDevice::NoOptions, nullptr));
            if (step == Step::ReadBeforeMove) {
                auto first = device.imageData(0);
                ASSERT_TRUE(first->open(IoImageDataDevice::Read));
                EXPECT_EQ(packed(*first), grey16Samples(0));
            }
            // From here on, a relative A/a.tif would name the decoy in the other folder, which
            // holds grey16(100) samples.
            fs::current_path(other.path());
            auto frame = device.imageData(0);
            if (step == Step::WriteAndSave) {
                ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                const Bytes samples = grey16Samples(300);
                // 8 is the byte length of one line: four 16-bit samples.
                frame->writeCurrentPlane(samples.data(), 8);
                frame->close();
                // Changing the text info gives close something to save, so the test can check
                // where the descriptor was written.
                device.setTextInfo({{"author", "A"}});
                device.close();
            } else {
                ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
                EXPECT_EQ(packed(*frame), grey16Samples(0));
            }
        }
        // Runs after the block, with the working directory restored: the decoy is unchanged and no
        // descriptor appeared beside it.
        EXPECT_EQ(Qv3Test::readFile(other.file("A/a.tif")), otherFrame);
        EXPECT_FALSE(fs::exists(other.path() / "A/run.json"));
        if (step == Step::WriteAndSave) {
            // The written frame and the saved text both landed in the folder the descriptor was
            // opened from.
            EXPECT_EQ(tifffileSamples(opened.file("A/a.tif")), asText(grey16Samples(300)));
            EXPECT_EQ(json::parse(Qv3Test::readFile(opened.file("A/run.json")))["textInfo"]["author"], "A");
        }
    }
}

TEST_F(JsonFrameData, FrameNameHoldingANulIsRefused)
{
    put("a.tif", grey16(0));
    auto device = open(json{{"attributes", attributesFor(1)}, {"frames", frames({{std::string("a.tif\0zzz", 9)}})}});
    // The NUL is refused as soon as the frame device is made, before any open.
    EXPECT_THROW_MSG(device->imageData(0), std::runtime_error, "JsonFileDevice: frame file name holds a NUL character");
}

// The frame device is made, the descriptor device is then destroyed, and the frame must still open
// and read its file.
TEST_F(JsonFrameData, FrameDeviceOutlivesTheDescriptorDevice)
{
    put("f0.tif", grey16(7));
    std::unique_ptr<IoImageDataDevice> frame;
    {
        auto device = open(json{{"attributes", attributesFor(1)}, {"frames", frames({{"f0.tif"}})}});
        frame = device->imageData(0);
    }
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(*frame), grey16Samples(7));
}

TEST_F(JsonFrameData, OneFileHoldsAllComponentsOfAColourFrame)
{
    // tifffile writes the values 0 to 23 interleaved, so pixel p, component c is stored as 3p + c.
    put("rgb.tif", Qv3Test::tifffileMake(
                       "tifffile.imwrite(path, np.arange(24, dtype=np.uint8).reshape(2, 4, 3), photometric='rgb')"));
    auto device = open(json{{"attributes", attributesFor(1, 3)}, {"frames", frames({{"rgb.tif"}})}});
    auto frame = device->imageData(0);
    ASSERT_NE(dynamic_cast<JsonFileDevice::ImageData*>(frame.get()), nullptr);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(frame->componentsPerPixel(), 3);
    EXPECT_EQ(frame->interpretation(), IoImageDataDevice::Rgb);
    // Colour pixels come blue first.
    Bytes expected;
    // Pixel 0, stored as 0 1 2, must read packed as 2 1 0; pixel 1, stored as 3 4 5, as 5 4 3.
    for (int p = 0; p < 8; ++p)
        for (int c : {2, 1, 0})
            expected.push_back(static_cast<unsigned char>(3 * p + c));
    EXPECT_EQ(packed(*frame), expected);
}

TEST_F(JsonFrameData, OneFilePerComponentReadsAsPlanes)
{
    put("c1.tif", grey16(0));
    // The second component is LZW-compressed by tiffcp, so one frame mixes compressed and
    // uncompressed files.
    put("c2.tif", Qv3Test::tiffcp(grey16(1000), "-c lzw"));
    put("c3.tif", grey16(2000));
    auto device = open(json{{"attributes", attributesFor(1, 3)}, {"frames", frames({{"c1.tif", "c2.tif", "c3.tif"}})}});
    auto frame = device->imageData(0);
    // Several files for one frame select the per-component device class.
    ASSERT_NE(dynamic_cast<JsonFileDevice::ImageDataN*>(frame.get()), nullptr);
    // Unlike the one-file device, which throws on planes() before open, this device knows its
    // plane count from the file list alone.
    EXPECT_EQ(frame->planes(), 3);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(frame->openMode(), IoImageDataDevice::Read);

    frame->setCurrentPlane(2);
    EXPECT_EQ(frame->currentPlane(), 2);
    Bytes plane(16);
    // Plane 2 is the third file, so it reads that file's samples, those of start 2000.
    frame->readCurrentPlane(plane.data(), 8);
    EXPECT_EQ(plane, grey16Samples(2000));

    // Packed: the three components of a pixel side by side.
    const Bytes a = grey16Samples(0), b = grey16Samples(1000), c = grey16Samples(2000);
    Bytes expected;
    // For pixel 0 this appends 00 00, E8 03 (1000) and D0 07 (2000): two bytes from each component
    // file in file order.
    for (std::size_t px = 0; px < 8; ++px)
        for (const Bytes* src : {&a, &b, &c})
            expected.insert(expected.end(), src->begin() + 2 * px, src->begin() + 2 * px + 2);
    EXPECT_EQ(packed(*frame), expected);
    frame->close();
}

TEST_F(JsonFrameData, PlaneOutsideThePartsIsOutOfRange)
{
    auto frame = openComponents(2);
    // setCurrentPlane accepts any value; the range is checked on use. -1, 2 (one past the last of
    // two planes) and 2^40 must all make width and reads throw out_of_range.
    for (long long plane : {-1LL, 2LL, 1LL << 40}) {
        frame->setCurrentPlane(plane);
        EXPECT_THROW(frame->width(), std::out_of_range);
        Bytes buffer(16);
        EXPECT_THROW(frame->readCurrentPlane(buffer.data(), 8), std::out_of_range);
    }
}

TEST_F(JsonFrameData, FileCountMustBeOneOrTheComponentCount)
{
    // Frames 0 to 3 list one file each, which is allowed; frame 4 lists two files for three
    // components. The file a is never created, so the count is checked before any file is touched.
    auto device = open(json{{"attributes", attributesFor(5, 3)},
                            {"frames", frames({{"a"}, {"a"}, {"a"}, {"a"}, {"a", "b"}})}});
    EXPECT_THROW_MSG(device->imageData(4), std::runtime_error,
                     "JsonFileDevice: unexpected number of files for frame #4");
    // A name that is not a string surfaces as nlohmann's type_error rather than as the device's
    // own message.
    auto names = open(json{{"attributes", attributesFor(1, 1)}, {"frames", frames({{7}})}});
    EXPECT_THROW(names->imageData(0), nlohmann::json::type_error);
}

TEST_F(JsonFrameData, MissingFileNamesAreInventedOnlyByTruncatingModes)
{
    // Frame 0 is an object with no files key; in every mode that keeps the existing text it is
    // refused rather than given names.
    const json doc = {{"attributes", attributesFor(10, 3)}, {"frames", {json::object()}}};
    for (IoDevice::OpenMode mode : {IoDevice::ReadOnly, IoDevice::ReadWrite, IoDevice::Update}) {
        auto device = open(doc, mode);
        EXPECT_THROW_MSG(device->imageData(0), std::runtime_error, "JsonFileDevice: files missing for frame #0");
    }

    {
        JsonFileDevice device(dir.file("new.json"));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributesFor(10, 3));
        // Asking for frame 4 of a new descriptor invents its three names at once, before the frame
        // is opened.
        auto frame = device.imageData(4);
        ASSERT_NE(dynamic_cast<JsonFileDevice::ImageDataN*>(frame.get()), nullptr);
        EXPECT_EQ(frame->planes(), 3);
        EXPECT_EQ(device.allFrameFilenames(),
                  (std::vector<std::string>{"seq005_c1.tif", "seq005_c2.tif", "seq005_c3.tif"}));
    }
    // The file is read after the device's scope ends, so the descriptor has been saved: five frame
    // entries up to the one handed out, with frames 0 to 3 left as empty objects.
    const json written = json::parse(Qv3Test::readFile(dir.file("new.json")));
    ASSERT_EQ(written["frames"].size(), 5u);
    EXPECT_EQ(written["frames"][4]["files"], json({"seq005_c1.tif", "seq005_c2.tif", "seq005_c3.tif"}));
    EXPECT_EQ(written["frames"][0], json::object());

    // No components: an empty list is recorded and the frame has no parts.
    JsonFileDevice empty(dir.file("empty.json"));
    ASSERT_TRUE(empty.open(IoDevice::ReadWriteTruncate, Kiv::IoImageFileDevice::NoOptions, nullptr));
    empty.setAttributes(attributesFor(1, 0));
    // With zero components, open reports failure by returning false rather than by throwing, and
    // width has no plane to take.
    auto frame = empty.imageData(0);
    EXPECT_EQ(empty.frameRef(0), json::array());
    EXPECT_EQ(frame->planes(), 0);
    EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
    EXPECT_THROW(frame->width(), std::out_of_range);
}

// A name invented for a frame is used only where nothing stands: one that
// cannot be looked at (EIO) may hold a file, and another name is taken.
TEST_F(JsonFrameData, AnInventedNameThatCannotBeLookedAtIsNotUsed)
{
    // The first device only invents and records a name for frame 4; it never opens the frame, so
    // it writes no frame file.
    std::string invented;
    {
        JsonFileDevice device(dir.file("first.json"));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributesFor(10, 1));
        device.imageData(4);
        ASSERT_EQ(device.allFrameFilenames().size(), 1u);
        invented = device.allFrameFilenames()[0];
    }
    JsonFileDevice device(dir.file("new.json"));
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    device.setAttributes(attributesFor(10, 1));
    {
        const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
            // Fails the stat of the name the first descriptor invented with EIO, and lets every
            // other call through. The null check on from comes before the comparison.
            return call.call == Qv3Test::Call::Fstatat && call.from && invented == call.from ? EIO : 0;
        });
        // The hook is active only for this call, which is where the name is chosen; it ends with
        // the enclosing block.
        device.imageData(4);
    }
    ASSERT_EQ(device.allFrameFilenames().size(), 1u);
    EXPECT_NE(device.allFrameFilenames()[0], invented);
}

TEST_F(JsonFrameData, MissingCountsRefuseToInventNames)
{
    JsonFileDevice device(dir.file("new.json"));
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    // A component count of -1 leaves no valid count to build names from, so handing out frame 0
    // throws.
    device.setAttributes(attributesFor(3, -1));
    EXPECT_THROW_MSG(device.imageData(0), std::runtime_error, "JsonFileDevice: componentCount out of range");
}

TEST_F(JsonFrameData, FailedOpenLeavesNothingOpen)
{
    // One frame names a file that does not exist, the other a file that is not a TIFF; both must
    // fail to open in the same way.
    put("text.tif", "this is no TIFF");
    auto device = open(json{{"attributes", attributesFor(2)}, {"frames", frames({{"missing.tif"}, {"text.tif"}})}});
    for (unsigned int s = 0; s < 2; ++s) {
        auto frame = device->imageData(s);
        EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
        // With no inner TIFF device after a failed open, queries throw logic_error rather than
        // returning sizes.
        EXPECT_THROW_MSG(frame->width(), std::logic_error,
                         "JsonFileDevice::ImageData::idd imageDataDevice not available");
    }

    put("good.tif", grey16(0));
    // The first component opens but the second does not; the frame as a whole fails and stays
    // closed.
    auto partly = open(json{{"attributes", attributesFor(1, 2)}, {"frames", frames({{"good.tif", "missing.tif"}})}});
    auto frame = partly->imageData(0);
    EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
    // Nothing was left open: a second attempt behaves the same.
    EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
}

TEST_F(JsonFrameData, FrameDeviceStateErrors)
{
    put("f.tif", grey16(0));
    auto device = open(json{{"attributes", attributesFor(1)}, {"frames", frames({{"f.tif"}})}});
    auto frame = device->imageData(0);
    // Before open, the one-file device has no inner TIFF device to ask for planes.
    EXPECT_THROW_MSG(frame->planes(), std::logic_error, "JsonFileDevice::ImageData::idd imageDataDevice not available");
    EXPECT_THROW_MSG(frame->close(), std::logic_error, "IoImageDataDevice::close: already closed");
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_THROW_MSG(frame->open(IoImageDataDevice::Read), std::logic_error, "already open");

    Bytes buffer(16);
    // Reading or writing a rectangle is refused in any state, even with the frame open.
    EXPECT_THROW_MSG(frame->readCurrentPlaneRect(buffer.data(), 8, {0, 0, 1, 1}), std::logic_error,
                     "JsonFileDevice::ImageData::readCurrentPlane: not implemented");
    EXPECT_THROW_MSG(frame->writeCurrentPlaneRect(buffer.data(), 8, {0, 0, 1, 1}), std::logic_error,
                     "JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
    frame->close();
    EXPECT_THROW_MSG(frame->close(), std::logic_error, "IoImageDataDevice::close: already closed");
    // Reopening after close works.
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(*frame), grey16Samples(0));
}

TEST_F(JsonFrameData, FramesAreNotOpenedForReadingAndWritingTogether)
{
    put("f.tif", grey16(0));
    put("c1.tif", grey16(0));
    put("c2.tif", grey16(0));
    const std::string original = Qv3Test::readFile(dir.file("f.tif"));
    // Frame 0 has one file and frame 1 has two, so both device classes are checked; the descriptor
    // is writable, so only the combined mode is at fault.
    auto device = open(json{{"attributes", attributesFor(2, 2)}, {"frames", frames({{"f.tif"}, {"c1.tif", "c2.tif"}})}},
                       IoDevice::ReadWrite);
    for (unsigned int s = 0; s < 2; ++s) {
        auto frame = device->imageData(s);
        EXPECT_THROW(frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write), std::logic_error);
        EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
    }
    // The refused open left the one-file frame's TIFF untouched.
    EXPECT_EQ(Qv3Test::readFile(dir.file("f.tif")), original);
}

TEST_F(JsonFrameData, FramesOfAReadOnlyDescriptorOrOutsideItsFolderAreNotWritten)
{
    put("in/f.tif", grey16(0));
    put("outside.tif", grey16(0));
    const std::string original = Qv3Test::readFile(dir.file("outside.tif"));
    // The descriptor sits in in/, so ../outside.tif points above its folder.
    const json doc = {{"attributes", attributesFor(2)}, {"frames", frames({{"f.tif"}, {"../outside.tif"}})}};
    fs::create_directories(dir.path() / "in");
    Qv3Test::writeFile(dir.file("in/run.json"), doc.dump());

    JsonFileDevice readOnly(dir.file("in/run.json"));
    ASSERT_TRUE(readOnly.open(IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    // A read-only descriptor refuses to write even a frame inside its own folder.
    EXPECT_THROW_MSG(readOnly.imageData(0)->open(IoImageDataDevice::Write), std::logic_error,
                     "JsonFileDevice: not open for writing");

    JsonFileDevice update(dir.file("in/run.json"));
    ASSERT_TRUE(update.open(IoDevice::ReadWrite, Kiv::IoImageFileDevice::NoOptions, nullptr));
    auto escaping = update.imageData(1);
    // A writable descriptor still refuses to write a frame that points outside its folder.
    EXPECT_THROW(escaping->open(IoImageDataDevice::Write), std::logic_error);
    // It is still read where the descriptor points.
    ASSERT_TRUE(escaping->open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(*escaping), grey16Samples(0));
    EXPECT_EQ(Qv3Test::readFile(dir.file("outside.tif")), original);
}

// Writing a frame truncates its files: a frame file that is the descriptor,
// however it is named, and a file named for two components of one frame
// are refused before anything is written; so is a frame file that is a
// link, whatever it leads to (the open fails). Such frames still read.
TEST_F(JsonFrameData, FrameFilesThatAreTheDescriptorOrAnotherComponentAreNotWritten)
{
    put("c.tif", grey16(0));
    // A second name for c.tif, used by the hard-link component case.
    fs::create_hard_link(dir.path() / "c.tif", dir.path() / "hard-c.tif");
    struct Case
    {
        const char* name;
        json files;
        const char* file; // the file the refusal names
        const char* why;  // null: the open fails, as for a file that cannot be written
    };
    // The fixture's descriptor file; every case checks it still holds the text it was opened with.
    const std::string descriptor = dir.file("run.json");
    const char* const itself = "is the descriptor itself";
    const char* const twice = "is named for more than one component";
    const Case cases[] = {
        {"the descriptor's name", {"run.json"}, "run.json", itself},
        {"the descriptor from its folder", {"./run.json"}, "./run.json", itself},
        {"a hard link to the descriptor", {"hard.json"}, "hard.json", itself},
        {"a symbolic link to the descriptor", {"alias.tif"}, "alias.tif", nullptr},
        {"one component file twice", {"c.tif", "c.tif"}, "c.tif", twice},
        {"one component file spelled twice", {"c.tif", "./c.tif"}, "./c.tif", twice},
        {"one component file through a hard link", {"c.tif", "hard-c.tif"}, "hard-c.tif", twice},
        {"a new component file spelled twice", {"new.tif", "./new.tif"}, "./new.tif", twice},
        {"a link to a component file not made yet", {"link.tif", "new.tif"}, "new.tif", nullptr},
        {"links to links to a component file not made yet", {"new.tif", "chain.tif"}, "chain.tif", nullptr},
    };
    // Both links dangle: link.tif leads to new.tif, which does not exist yet, and chain.tif leads
    // to link.tif.
    fs::create_symlink("new.tif", dir.path() / "link.tif");
    fs::create_symlink("link.tif", dir.path() / "chain.tif");
    const std::string component = Qv3Test::readFile(dir.file("c.tif"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = json{{"attributes", attributesFor(1, static_cast<std::int64_t>(c.files.size()))},
                                      {"frames", frames({c.files})}}
                                     .dump();
        // Update mode keeps the descriptor's text, so the check below can compare the whole file
        // against text.
        auto device = open(text, IoDevice::Update);
        std::error_code ignored;
        fs::remove(dir.path() / "hard.json", ignored);
        fs::remove(dir.path() / "alias.tif", ignored);
        // Both links are made after open, so they lead to the descriptor file as it stands once
        // open has run; stale ones from an earlier case are removed first.
        fs::create_hard_link(dir.path() / "run.json", dir.path() / "hard.json");
        fs::create_symlink("run.json", dir.path() / "alias.tif");
        auto frame = device->imageData(0);
        // A case with a reason must throw, naming the full path of the offending file; a case
        // without one must fail the open by returning false.
        if (c.why)
            EXPECT_THROW_MSG(frame->open(IoImageDataDevice::Write), std::logic_error,
                             "JsonFileDevice: frame file " + dir.file(c.file) + " " + c.why);
        else
            EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
        // After any refusal nothing has changed: the frame is closed, the descriptor and c.tif
        // keep their bytes, new.tif was not created, and the parsed contents remain an object.
        EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
        EXPECT_EQ(Qv3Test::readFile(descriptor), text);
        EXPECT_EQ(Qv3Test::readFile(dir.file("c.tif")), component);
        EXPECT_FALSE(fs::exists(dir.path() / "new.tif"));
        EXPECT_TRUE(device->contents().is_object());
        // Cases whose first file is c.tif must still open for reading, even though writing them
        // was refused.
        if (c.files[0] == "c.tif") {
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            frame->close();
        }
    }
}

// Writing a frame of several files truncates none of them before every one
// is open: a component file that cannot be written (here a folder in its
// place) leaves the others as they were, and one created on the way is
// removed again.
TEST_F(JsonFrameData, ComponentFilesAreAllOpenedBeforeAnyIsTruncated)
{
    put("c1.tif", grey16(0));
    // A folder in c3.tif's place makes that component impossible to open as a file; c2.tif does
    // not exist beforehand.
    fs::create_directory(dir.path() / "c3.tif");
    auto device = open(json{{"attributes", attributesFor(1, 3)}, {"frames", frames({{"c1.tif", "c2.tif", "c3.tif"}})}},
                       IoDevice::ReadWrite);
    auto frame = device->imageData(0);
    EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
    EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
    EXPECT_EQ(Qv3Test::readFile(dir.file("c1.tif")), grey16(0));
    // c2.tif would be created while the components are opened; the failure must remove it again.
    EXPECT_FALSE(fs::exists(dir.path() / "c2.tif"));
}

// A frame listed behind a link to another folder is read there but never
// written there.
TEST_F(JsonFrameData, FramesBehindALinkedFolderAreNotWritten)
{
    Qv3Test::TempDir other;
    Qv3Test::writeFile(other.file("notes.tif"), grey16(0));
    // d is a link to a folder outside the descriptor's folder, so d/notes.tif looks local but is
    // not.
    fs::create_directory_symlink(other.path(), dir.path() / "d");
    auto device = open(json{{"attributes", attributesFor(1)}, {"frames", frames({{"d/notes.tif"}})}},
                       IoDevice::ReadWrite);
    auto frame = device->imageData(0);
    // Writing through the linked folder returns false rather than throwing, and the file there
    // keeps its bytes.
    EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
    EXPECT_EQ(Qv3Test::readFile(other.file("notes.tif")), grey16(0));
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(*frame), grey16Samples(0));
}

TEST_F(JsonFrameData, ComponentFrameDestroyedWhileOpenClosesQuietly)
{
    auto frame = openComponents(2);
    // Destroying the two-file frame while open must close it without throwing.
    frame.reset();
    // A second descriptor, other.json, names c1.tif alone, so the one-file device is also
    // destroyed while open.
    auto single = open(json{{"attributes", attributesFor(1)}, {"frames", frames({{"c1.tif"}})}}.dump(),
                       IoDevice::ReadOnly, "other.json");
    auto one = single->imageData(0);
    ASSERT_TRUE(one->open(IoImageDataDevice::Read));
    one.reset();
}

TEST_F(JsonFrameData, AbortFlagEndsDownsampledReadsOfComponentFrames)
{
    auto frame = openComponents(2);
    std::atomic<bool> abort{true};
    // The frame reads the flag through this pointer, so setting abort to false below takes effect
    // without a new call to setAbortFlag.
    frame->setAbortFlag(&abort);
    // 16 is the byte length of one packed line: four pixels of two 16-bit components.
    Bytes buffer(32);
    EXPECT_THROW(frame->packedDownsampledRect(4, 2, 0, 0, 4, 2, buffer.data(), 16), Kiv::Exception::Aborted);
    abort = false;
    // With the flag cleared, the same call completes. Both component files hold grey16(0), so both
    // planes of pixel 1 read the same value.
    frame->packedDownsampledRect(4, 2, 0, 0, 4, 2, buffer.data(), 16);
    const Bytes samples = grey16Samples(0);
    EXPECT_EQ(buffer[4], samples[2]); // pixel 1 of plane 0
    EXPECT_EQ(buffer[6], samples[2]); // pixel 1 of plane 1
}

TEST_F(JsonFrameData, FrameModesMapToFileModes)
{
    // Memory-mapping flags make no difference: only the read or write direction decides the file
    // mode.
    EXPECT_EQ(Kiv::toFileOpenMode(IoImageDataDevice::Read), IoDevice::ReadOnly);
    EXPECT_EQ(Kiv::toFileOpenMode(IoImageDataDevice::Write), IoDevice::WriteOnly);
    EXPECT_EQ(Kiv::toFileOpenMode(IoImageDataDevice::Read | IoImageDataDevice::AllowMemoryMapping),
              IoDevice::ReadOnly);
    EXPECT_EQ(Kiv::toFileOpenMode(IoImageDataDevice::Write | IoImageDataDevice::NoMemoryMapping),
              IoDevice::WriteOnly);
}

} // namespace

namespace {

// Adds helpers that write a new descriptor through the device and read it back whole.
class JsonFrameWrite : public JsonFrameData
{
protected:
    // A new descriptor of one-file frames written through the device, frame
    // s holding the samples start + 10 s, ...
    void writeDescriptor(const std::string& name, unsigned frames, int start)
    {
        // The device is destroyed at the end of the function, which saves the descriptor before
        // any reader opens it.
        JsonFileDevice device(dir.file(name));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributesFor(frames));
        for (unsigned s = 0; s < frames; ++s) {
            auto frame = device.imageData(s);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            // With start 100 and two frames, frame 0 holds 100 to 107 and frame 1 holds 110 to
            // 117.
            const Bytes samples = grey16Samples(start + 10 * static_cast<int>(s));
            frame->writeCurrentPlane(samples.data(), 8);
            frame->close();
        }
    }

    // ... and read back whole, returning its frame file names.
    json expectWhole(const std::string& name, unsigned frames, int start)
    {
        // EXPECT rather than ASSERT, because this helper returns a value.
        JsonFileDevice reader(dir.file(name));
        EXPECT_TRUE(reader.open(IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        for (unsigned s = 0; s < frames; ++s) {
            auto frame = reader.imageData(s);
            EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
            EXPECT_EQ(packed(*frame), grey16Samples(start + 10 * static_cast<int>(s))) << name << " frame " << s;
        }
        json names = json::array();
        for (const std::string& file : reader.allFrameFilenames())
            names.push_back(file);
        return names;
    }
};

// Every new descriptor invents the same frame names: the second one written
// into a folder gets names of its own, derived from its name, and deleting
// it leaves the first one whole.
TEST_F(JsonFrameWrite, TwoDescriptorsInOneFolderKeepTheirOwnFrames)
{
    // a.json takes the plain names. b.json finds seq001_c1.tif taken and uses a name prefixed with
    // its own stem, b_.
    writeDescriptor("a.json", 2, 100);
    writeDescriptor("b.json", 1, 500);
    EXPECT_EQ(expectWhole("a.json", 2, 100), json({"seq001_c1.tif", "seq002_c1.tif"}));
    EXPECT_EQ(expectWhole("b.json", 1, 500), json({"b_seq001_c1.tif"}));

    // A device opened on nothing, used only to delete b.json together with its frame files.
    JsonFileDevice files;
    EXPECT_TRUE(files.deleteFile(dir.file("b.json")));
    EXPECT_FALSE(fs::exists(dir.path() / "b_seq001_c1.tif"));
    // After the deletion, a.json still reads both of its frames.
    expectWhole("a.json", 2, 100);
}

// A descriptor written anew over an image of its own gives each frame the
// names the old text lists for it, and writes over those files: written
// again, an image leaves no old frame beside the new one. A name the old
// text lists that now holds no regular file (a link planted there), or that
// the new text lists for another frame, gives way to an invented one.
TEST_F(JsonFrameWrite, ADescriptorWrittenAnewTakesItsOldFrameNamesAgain)
{
    struct Case
    {
        const char* what;
        std::function<void()> meanwhile;
        json names; // of the image written again
    };
    const Case cases[] = {
        {"the same image written again", [] {}, {"seq001_c1.tif", "seq002_c1.tif"}},
        {"a link planted at an old frame's name",
         [this] {
             fs::remove(dir.path() / "seq001_c1.tif");
             // The planted link leads to a file that does not exist, so the old name no longer
             // holds a regular file.
             fs::create_symlink(dir.path() / "elsewhere.tif", dir.path() / "seq001_c1.tif");
         },
         {"run_seq001_c1.tif", "seq002_c1.tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the folder so each case starts from nothing.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            fs::remove_all(entry.path());
        writeDescriptor("run.json", 2, 100);
        ASSERT_EQ(expectWhole("run.json", 2, 100), json({"seq001_c1.tif", "seq002_c1.tif"}));
        c.meanwhile();
        writeDescriptor("run.json", 2, 700);
        // In the link case, frame 0 takes run_seq001_c1.tif, while frame 1 keeps its old name
        // seq002_c1.tif.
        EXPECT_EQ(expectWhole("run.json", 2, 700), c.names);
        std::set<std::string> names{"run.json"};
        for (const json& name : c.names)
            names.insert(name.get<std::string>());
        // The planted link is left in place, so it belongs in the expected listing.
        if (fs::is_symlink(dir.path() / "seq001_c1.tif"))
            names.insert("seq001_c1.tif");
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            found.insert(entry.path().filename().string());
        // Exact equality: no frame file from the first write survives beside the new ones.
        EXPECT_EQ(found, names);
    }
}

// A link planted at the name a new frame would get is left alone: the frame
// takes a free name; one planted after the name was chosen makes every
// write fail rather than go through it.
TEST_F(JsonFrameWrite, LinksAtInventedNamesAreNeverWrittenThrough)
{
    Qv3Test::TempDir other;
    const std::string secret = other.file("secret.tif");
    Qv3Test::writeFile(secret, "secret");
    // seq001_c1.tif leads out of the folder, and run_seq001_c1.tif is a regular file with other
    // bytes, so frame 0 must go past both to run_seq001_c1_2.tif.
    fs::create_symlink(secret, dir.path() / "seq001_c1.tif");
    Qv3Test::writeFile(dir.file("run_seq001_c1.tif"), "someone else's");
    writeDescriptor("run.json", 2, 100);
    EXPECT_EQ(expectWhole("run.json", 2, 100), json({"run_seq001_c1_2.tif", "seq002_c1.tif"}));
    EXPECT_EQ(Qv3Test::readFile(dir.file("run_seq001_c1.tif")), "someone else's");

    JsonFileDevice late(dir.file("late.json"));
    ASSERT_TRUE(late.open(IoDevice::ReadWriteTruncate, Kiv::IoImageFileDevice::NoOptions, nullptr));
    late.setAttributes(attributesFor(1));
    auto frame = late.imageData(0);
    // The name is chosen and recorded when the frame is handed out, so the test can read it before
    // open.
    const std::string name = late.frameRef(0).at(0).get<std::string>();
    EXPECT_EQ(name, "late_seq001_c1.tif");
    // The link is planted only after the name was chosen, so the write open must check again and
    // fail.
    fs::create_symlink(secret, dir.path() / name);
    EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
    // The name is recorded now: a second frame device lists it as the
    // frame's file, and still does not write through the link.
    EXPECT_FALSE(late.imageData(0)->open(IoImageDataDevice::Write));
    // Both failed opens left the link in place and the file it leads to unchanged.
    EXPECT_TRUE(fs::is_symlink(dir.path() / name));
    EXPECT_EQ(Qv3Test::readFile(secret), "secret");
}

TEST_F(JsonFrameWrite, NewDescriptorWritesOneTiffPerFrame)
{
    json attributes = attributesFor(2);
    attributes["bitsPerComponentSignificant"] = 16;
    {
        JsonFileDevice device(dir.file("new.json"));
        ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        device.setAttributes(attributes);
        for (unsigned int s = 0; s < 2; ++s) {
            auto frame = device.imageData(s);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            // Frame 0 holds the samples of start 500, frame 1 those of start 1000.
            const Bytes samples = grey16Samples(500 * (s + 1));
            frame->writeCurrentPlane(samples.data(), 8);
            frame->close();
        }
    }
    const json written = json::parse(Qv3Test::readFile(dir.file("new.json")));
    EXPECT_EQ(written["frames"], json::parse(R"([{"files": ["seq001_c1.tif"]}, {"files": ["seq002_c1.tif"]}])"));
    // Another reader sees the samples...
    EXPECT_EQ(tifffileSamples(dir.file("seq001_c1.tif")), asText(grey16Samples(500)));
    EXPECT_EQ(tifffileSamples(dir.file("seq002_c1.tif")), asText(grey16Samples(1000)));

    // ... and so does the descriptor opened for reading.
    JsonFileDevice reader(dir.file("new.json"));
    ASSERT_TRUE(reader.open(IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    auto frame = reader.imageData(1);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(*frame), grey16Samples(1000));
}

TEST_F(JsonFrameWrite, NewDescriptorWritesOneTiffPerComponent)
{
    json attributes = attributesFor(1, 3);
    attributes["bitsPerComponentInMemory"] = 8;
    attributes["bitsPerComponentSignificant"] = 8;
    JsonFileDevice device(dir.file("new.json"));
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    device.setAttributes(attributes);
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
    Bytes pixels(24);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i);
    // 12 is the byte length of one packed line: four pixels of three 8-bit components.
    frame->setPackedImage(pixels.data(), 12);
    frame->close();
    device.close();

    // Component c of every pixel went to file c + 1.
    for (int c = 0; c < 3; ++c) {
        std::string expected;
        for (int p = 0; p < 8; ++p)
            expected += static_cast<char>(3 * p + c);
        EXPECT_EQ(tifffileSamples(dir.file("seq001_c" + std::to_string(c + 1) + ".tif")), expected) << c;
    }
    // The same device object is reopened, now read-only, after close.
    ASSERT_TRUE(device.open(IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    auto reread = device.imageData(0);
    ASSERT_TRUE(reread->open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(*reread), pixels);
}

// Each frame file is written with the descriptor's attributes and global
// metadata as they stand when its frame is handed out: a frame after a
// change takes the new ones. Three 8-bit samples in one file are RGB only
// while the metadata has one three-component channel.
TEST_F(JsonFrameWrite, FramesAfterAChangeOfAttributesOrMetadataTakeTheNewOnes)
{
    json attributes = attributesFor(3, 3);
    attributes["bitsPerComponentInMemory"] = 8;
    attributes["bitsPerComponentSignificant"] = 8;
    Kiv::ImageFileModel::Metadata threeChannels;
    // Three channels, as opposed to the default metadata frame 0 is written with.
    threeChannels.channels.resize(3);
    json wider = attributes;
    wider["widthPx"] = 8;
    // Enough bytes for the widest frame, 8 x 2 pixels of three components; frames 0 and 1 use the
    // first 24.
    const Bytes pixels(8 * 2 * 3, 7);
    JsonFileDevice device(dir.file("new.json"));
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    device.setAttributes(attributes);
    for (unsigned s = 0; s < 3; ++s) {
        // Frame 1 is handed out after the metadata change; frame 2 after the width change as well.
        if (s == 1)
            device.setMetadata(json(threeChannels));
        if (s == 2)
            device.setAttributes(wider);
        // Each frame is given one file of its own, so its three components are stored together in
        // that file.
        device.setFrameRef(s, json::array({"f" + std::to_string(s) + ".tif"}));
        auto frame = device.imageData(s);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        // The line length follows each frame's own width: 12 bytes for frames 0 and 1, 24 for
        // frame 2.
        frame->setPackedImage(pixels.data(), 3 * frame->width());
        frame->close();
    }
    device.close();

    ASSERT_TRUE(device.open(IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    const struct
    {
        long long width;
        IoImageDataDevice::Interpretation interpretation;
    } expected[] = {{4, IoImageDataDevice::Rgb}, {4, IoImageDataDevice::Independent},
                    {8, IoImageDataDevice::Independent}};
    for (unsigned s = 0; s < 3; ++s) {
        auto frame = device.imageData(s);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(frame->width(), expected[s].width) << s;
        EXPECT_EQ(frame->interpretation(), expected[s].interpretation) << s;
    }
}

TEST_F(JsonFrameWrite, FieldsTheTiffRefusesUndoTheOpen)
{
    json attributes = attributesFor(1);
    // 99 bits per component is refused by the TIFF writer when the frame opens for writing.
    attributes["bitsPerComponentInMemory"] = 99;
    JsonFileDevice device(dir.file("new.json"));
    ASSERT_TRUE(device.open(IoDevice::WriteOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
    device.setAttributes(attributes);
    auto frame = device.imageData(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The same refusal again: the first attempt left no TIFF device open.
        EXPECT_THROW(frame->open(IoImageDataDevice::Write), std::invalid_argument);
        // Each refused attempt leaves the frame closed, so the second attempt hits the same
        // refusal rather than an already-open error.
        EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
    }
}

} // namespace
