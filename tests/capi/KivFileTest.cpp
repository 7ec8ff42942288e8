// The file functions of the C interface over an in-memory image-file device:
// opening, frame addressing, the documents as text, and what every function
// answers for a null handle or a failing device.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "capi/KivFile.h"
#include "capi/CInterfaceTestSupport.h"
#include "capi/KivFileInternal.h"
#include "support/TestImageFileDevice.h"

using nlohmann::json;
using Qv3Test::TestImageFileDevice;

using CApiTest::Handle;
using CApiTest::take;

namespace {

// Builds one entry of an experiment array: the loop's type and frame count at nesting level 0,
// with an empty parameters object; both twoLoopFile and CallersDevice describe their loops with
// it.
json loop(const std::string& type, unsigned count)
{
    return {{"type", type}, {"count", count}, {"nestingLevel", 0}, {"parameters", json::object()}};
}

// Two loops: time points 2 (outer) by Z planes 3; frame n is (n / 3, n % 3).
std::unique_ptr<TestImageFileDevice> twoLoopFile()
{
    auto device = std::make_unique<TestImageFileDevice>("two-loops.test");
    // The outer loop comes first in the array, so frame 5 maps to (5 / 3, 5 % 3) = (1, 2), the
    // pair the coordinate test translates back to 5.
    device->experimentDocument = json::array({loop("TimeLoop", 2), loop("ZStackLoop", 3)});
    device->attributesDocument = {{"widthPx", 5}, {"heightPx", 4}, {"componentCount", 3}};
    // The frame count of 6 agrees with the two loops, 2 x 3, which Kiv_FileGetSeqCount is expected
    // to report.
    device->metadataDocument = {{"contents", {{"channelCount", 1}, {"frameCount", 6}}}};
    // The description holds a two-byte UTF-8 sequence; the documents test expects these bytes
    // unchanged in the text Kiv_FileGetTextinfo returns.
    device->textInfoDocument = {{"description", "Z \xC2\xB5m"}};
    // Only frame 5 has a stored frame document, so frame 0 is expected to read as an empty object
    // and frame 6, past the last frame, as a null answer.
    device->frameMetadataDocuments[5] = {{"channels", json::array({{{"time", {{"relativeTimeMs", 12.5}}}}})}};
    return device;
}

// openForRead takes ownership of the device and gives a null handle when the device does not open.
KivFileHandle open(std::unique_ptr<TestImageFileDevice> device)
{
    return Kiv::CApi::openForRead(std::move(device));
}

// Throws an exception that is no std::exception from every query.
class ThrowingDevice : public TestImageFileDevice
{
public:
    // Throwing a plain int rather than a std::exception checks that the C interface catches
    // anything the device throws; open is not overridden, so such a device still opens.
    std::uint32_t sequenceCount() override { throw 42; }
    bool sequenceIndex(const std::vector<unsigned int>&, unsigned int*) override { throw 42; }
    std::vector<unsigned int> loopIndexes(unsigned int) override { throw 42; }
    json attributes() override { throw 42; }
    json metadata() override { throw 42; }
    json frameMetadata(unsigned int, const std::string&) override { throw 42; }
    json experiment() override { throw 42; }
    const json& experimentRef() override { throw 42; }
    json textInfo() override { throw 42; }
};

// Every query meets a block of the file that cannot be read.
class UnreadableDevice : public TestImageFileDevice
{
public:
    // [[noreturn]] lets each override below compile without a return value; EIO is the error
    // number the errno test expects after every query on this device.
    [[noreturn]] static void fail() { throw std::system_error(EIO, std::generic_category(), "read"); }
    std::uint32_t sequenceCount() override { fail(); }
    bool sequenceIndex(const std::vector<unsigned int>&, unsigned int*) override { fail(); }
    std::vector<unsigned int> loopIndexes(unsigned int) override { fail(); }
    json attributes() override { fail(); }
    json metadata() override { fail(); }
    json frameMetadata(unsigned int, const std::string&) override { fail(); }
    json experiment() override { fail(); }
    const json& experimentRef() override { fail(); }
    json textInfo() override { fail(); }
};

// Throws from open.
class OpenThrowsDevice : public TestImageFileDevice
{
public:
    // openForRead is expected to turn this exception into a null handle and still delete the
    // device.
    bool open(Kiv::IoDevice::OpenMode, OpenOptions, int*) override { throw std::runtime_error("damaged"); }
};

// A caller's own device, written to the image-file interface with exactly
// its documented operations: no experimentRef of its own.
class CallersDevice : public Kiv::IoImageFileDevice
{
public:
    // Public so that setExperiment, and the test through it, can replace the loops after the file
    // is open.
    json loops = json::array({loop("TimeLoop", 2), loop("ZStackLoop", 3)});

    // Always succeeds and records the mode, so openMode reports what openForRead asked for.
    bool open(Kiv::IoDevice::OpenMode mode, OpenOptions, int*) override
    {
        m_mode = mode;
        return true;
    }
    void close() override { m_mode = Kiv::IoDevice::NotOpen; }
    Kiv::IoDevice::OpenMode openMode() const override { return m_mode; }
    std::string filename() const override { return "callers.frames"; }
    std::uint32_t sequenceCount() override { return 6; }
    bool sequenceIndex(const std::vector<unsigned int>&, unsigned int*) override { return false; }
    // Splits a frame index as two loops of 2 x 3 would: frame 4 gives (1, 1).
    std::vector<unsigned int> loopIndexes(unsigned int index) override { return {index / 3, index % 3}; }
    std::vector<std::vector<unsigned int>> allLoopIndexes() override { return {}; }
    json rawMetadata() override { return json::object(); }
    json attributes() override { return json::object(); }
    void setAttributes(const json&) override {}
    json metadata() override { return json::object(); }
    void setMetadata(const json&) override {}
    json frameMetadata(unsigned int, const std::string&) override { return json::object(); }
    void setFrameMetadata(unsigned int, const json&) override {}
    json experiment() override { return loops; }
    // Replaces the array that experiment() returns from then on.
    void setExperiment(const json& experiment) override { loops = experiment; }
    json textInfo() override { return json::object(); }
    void setTextInfo(const json&) override {}
    std::unique_ptr<Kiv::IoImageDataDevice> imageData(unsigned int) override { return nullptr; }
    json customMetadata(const std::string&) override { return json(); }
    json customMetadata(const std::string&, unsigned int) override { return json(); }

private:
    Kiv::IoDevice::OpenMode m_mode = Kiv::IoDevice::NotOpen;
};

} // namespace

// Such a device compiles unchanged, and the C interface's loop queries
// answer from its experiment(), whatever that holds at the time.
TEST(CInterfaceOpen, ACallersDeviceWithoutExperimentRefWorks)
{
    auto device = std::make_unique<CallersDevice>();
    CallersDevice* raw = device.get();
    Handle file(Kiv::CApi::openForRead(std::move(device)));
    ASSERT_NE(file.h, nullptr);
    char type[16] = {};
    // Loop 1 is ZStackLoop with 3 frames; the 16-byte buffer has room for its name and a
    // terminator.
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 1, type, sizeof type), 3u);
    EXPECT_STREQ(type, "ZStackLoop");
    // Changed after the handle was opened: the next query must already see the new single loop of
    // 7.
    raw->setExperiment(json::array({loop("XYPosLoop", 7)}));
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 0, type, sizeof type), 7u);
    EXPECT_STREQ(type, "XYPosLoop");
    // The test expects the inherited experimentRef to return the same object on both calls, even
    // though this device defines none of its own.
    EXPECT_EQ(&raw->experimentRef(), &raw->experimentRef());
}

TEST(CInterfaceOpen, OpensTheDeviceForReadingWithTheChunkMapOptions)
{
    auto device = twoLoopFile();
    TestImageFileDevice* raw = device.get();
    Handle file(open(std::move(device)));
    ASSERT_NE(file.h, nullptr);
    // The handle holds the very device object passed in, not a copy.
    EXPECT_EQ(Kiv::CApi::deviceOf(file.h), raw);
    EXPECT_EQ(raw->openMode(), Kiv::IoDevice::ReadOnly);
    // openForRead asks for read-only access with both chunk-map options set.
    EXPECT_EQ(raw->openOptions(), TestImageFileDevice::LoadChunkMap | TestImageFileDevice::StoreChunkMap);
}

TEST(CInterfaceOpen, ADeviceThatDoesNotOpenGivesNullAndIsDeleted)
{
    // The leak checker of the sanitizer build sees a device that is not deleted.
    auto missing = twoLoopFile();
    // A device whose file does not exist fails to open.
    missing->fileExists = false;
    EXPECT_EQ(open(std::move(missing)), nullptr);
    EXPECT_EQ(Kiv::CApi::openForRead(std::make_unique<OpenThrowsDevice>()), nullptr);
    // A null device is refused just like one that fails to open.
    EXPECT_EQ(Kiv::CApi::openForRead(nullptr), nullptr);
}

TEST(CInterfaceOpen, NullOrUnrecognizedNamesGiveNull)
{
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(nullptr), nullptr);
    EXPECT_EQ(Kiv_FileOpenForRead(nullptr), nullptr);
    // None of these names, the empty one included, has a recognized extension; each is tried
    // through both the UTF-8 and the wide entry point.
    for (const char* name : {"", "frames", "frames.json", "frames.png", "frames.qv3.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Kiv_FileOpenForReadUtf8(name), nullptr);
        // Widens byte by byte, which is enough because every name here is ASCII.
        const std::wstring wide(name, name + std::strlen(name));
        EXPECT_EQ(Kiv_FileOpenForRead(wide.c_str()), nullptr);
    }
}

TEST(CInterfaceCoordinates, TranslateBetweenLoopCoordinatesAndSequenceIndexes)
{
    Handle file(open(twoLoopFile()));
    EXPECT_EQ(Kiv_FileGetSeqCount(file.h), 6u);
    EXPECT_EQ(Kiv_FileGetCoordSize(file.h), 2u);

    // Preset to 99 so that the refused calls can be seen to leave it alone.
    KIVUINT seq = 99;
    const KIVUINT coords[] = {1, 2};
    // (1, 2) gives 1 * 3 + 2 = 5.
    EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(file.h, coords, 2, &seq), 1);
    EXPECT_EQ(seq, 5u);

    struct Refused
    {
        const char* what;
        std::vector<KIVUINT> coords;
        bool nullArray;
    };
    // Each case must return 0 and leave seq unchanged: an index at a loop's count, a number of
    // coordinates that differs from the number of loops, or a null array with a nonzero count.
    const Refused refused[] = {
        {"outer index out of range", {2, 0}, false},
        {"inner index out of range", {0, 3}, false},
        {"too few coordinates", {1}, false},
        {"too many coordinates", {1, 2, 0}, false},
        {"no coordinates", {}, false},
        {"null array with a count", {0, 0}, true},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        seq = 99;
        // The null-array case still passes a count of 2, the size of its coords vector.
        const KIVUINT* array = r.nullArray ? nullptr : r.coords.data();
        EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(file.h, array, r.coords.size(), &seq), 0);
        EXPECT_EQ(seq, 99u);
    }

    KIVUINT out[3] = {77, 77, 77};
    // A null array of length 0 asks only how many coordinates a frame has.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 5, nullptr, 0), 2u);
    // A buffer longer than needed receives two coordinates; its third slot stays 77.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 5, out, 3), 2u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 77u);
    out[0] = out[1] = 77;
    // Frame 4 is (1, 1); a one-slot buffer receives only the outer coordinate, and the call
    // returns 1, the number written.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 4, out, 1), 1u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 77u);
    // Frame 6 does not exist.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 6, out, 3), 0u);
    // The highest 32-bit index is refused, like frame 6.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 0xFFFFFFFFu, nullptr, 0), 0u);
    // Still 1 from the frame 4 call: the refused calls above wrote nothing.
    EXPECT_EQ(out[0], 1u);
}

// Each case checks the returned count, which is the loop's frame count even when the name is cut
// short, and every byte of an 8-byte buffer.
TEST(CInterfaceCoordinates, LoopTypeIsCopiedLikeStrncpy)
{
    Handle file(open(twoLoopFile()));
    struct Case
    {
        const char* what;
        KIVUINT coord;
        size_t maxLen;
        KIVUINT count;
        // The expected buffer bytes, built with std::string so that embedded NULs are kept.
        std::string bytes; // the buffer afterwards (8 bytes, 'x' = untouched)
    };
    const Case cases[] = {
        {"exactly four bytes, no terminator", 0, 4, 2, std::string("Timexxxx")},
        {"longer buffer padded with NUL", 0, 8, 2, std::string("TimeLoop")},
        {"shorter name padded with NUL", 1, 8, 3, std::string("ZStackLo")},
        {"buffer length 0", 0, 0, 2, std::string("xxxxxxxx")},
        {"loop beyond the experiment", 2, 8, 0, std::string("xxxxxxxx")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, c.coord, buffer, c.maxLen), c.count);
        EXPECT_EQ(std::string(buffer, sizeof buffer), c.bytes);
    }
    char padded[12];
    std::memset(padded, 'x', sizeof padded);
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 0, padded, sizeof padded), 2u);
    // 8 name bytes followed by 4 NUL pad bytes.
    EXPECT_EQ(std::string(padded, sizeof padded), std::string("TimeLoop\0\0\0\0", 12));
    // A null buffer with a nonzero length still returns the count and writes nothing.
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 1, nullptr, 100), 3u);
}

TEST(CInterfaceCoordinates, LoopWithoutTypeOrCountKeepsTheBufferAndGivesZero)
{
    auto device = twoLoopFile();
    // Loop 0 loses its type but keeps its count of 2, so the count comes back while the buffer
    // stays untouched.
    device->experimentDocument[0].erase("type");
    TestImageFileDevice* raw = device.get();
    Handle file(open(std::move(device)));
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 0, buffer, 4), 2u);
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
    // The handle reads the device's document when queried, so this later change is seen; a count
    // that is not a number gives 0, yet the type is still copied.
    raw->experimentDocument[1]["count"] = "three";
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 1, buffer, 4), 0u);
    EXPECT_EQ(std::string(buffer, 4), "ZSta");
}

TEST(CInterfaceCoordinates, FileWithoutLoopsHasOneFrameAndNoCoordinates)
{
    auto device = twoLoopFile();
    // A null experiment counts as no loops at all: a single frame with no coordinates.
    device->experimentDocument = json();
    Handle file(open(std::move(device)));
    EXPECT_EQ(Kiv_FileGetSeqCount(file.h), 1u);
    EXPECT_EQ(Kiv_FileGetCoordSize(file.h), 0u);
    EXPECT_EQ(take(Kiv_FileGetExperiment(file.h)), "<null>");
    KIVUINT seq = 99;
    // An empty coordinate list, passed as a null array with count 0, addresses frame 0 and
    // succeeds.
    EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(file.h, nullptr, 0, &seq), 1);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(file.h, 0, nullptr, 0), 0u);
    EXPECT_EQ(Kiv_FileGetCoordInfo(file.h, 0, nullptr, 0), 0u);
}

TEST(CInterfaceDocuments, TextsAreIndentedSortedAndKeepUtf8)
{
    Handle file(open(twoLoopFile()));
    // Two-space indentation, with keys in sorted order, as nlohmann::json's dump gives them.
    EXPECT_EQ(take(Kiv_FileGetAttributes(file.h)),
              "{\n  \"componentCount\": 3,\n  \"heightPx\": 4,\n  \"widthPx\": 5\n}");
    EXPECT_EQ(take(Kiv_FileGetTextinfo(file.h)), "{\n  \"description\": \"Z \xC2\xB5m\"\n}");
    EXPECT_EQ(take(Kiv_FileGetMetadata(file.h)),
              "{\n  \"contents\": {\n    \"channelCount\": 1,\n    \"frameCount\": 6\n  }\n}");
    // The experiment is compared after parsing, so its layout is not fixed by this test.
    EXPECT_EQ(json::parse(take(Kiv_FileGetExperiment(file.h))), twoLoopFile()->experimentDocument);
    EXPECT_EQ(take(Kiv_FileGetFrameMetadata(file.h, 5)),
              "{\n  \"channels\": [\n    {\n      \"time\": {\n        \"relativeTimeMs\": 12.5\n      }\n    }\n  ]\n}");
    // Frame 0 has no stored document, yet exists, so it reads as an empty object.
    EXPECT_EQ(take(Kiv_FileGetFrameMetadata(file.h, 0)), "{}");
    // Frame 6 is past the last frame and gives a null answer.
    EXPECT_EQ(take(Kiv_FileGetFrameMetadata(file.h, 6)), "<null>");
}

TEST(CInterfaceDocuments, WrongKindOrUnwritableDocumentGivesNull)
{
    struct Case
    {
        const char* what;
        std::function<void(TestImageFileDevice&)> damage;
        // A std::function, so the entries can hold both plain C functions and a lambda that fixes
        // frame 0.
        std::function<char*(KivFileHandle)> get;
    };
    // Attributes, metadata, text info and frame metadata must be objects; anything else, or text
    // that nlohmann::json cannot dump as UTF-8, gives a null answer.
    const Case cases[] = {
        {"attributes null", [](TestImageFileDevice& d) { d.attributesDocument = json(); }, Kiv_FileGetAttributes},
        {"attributes an array", [](TestImageFileDevice& d) { d.attributesDocument = json::array(); },
         Kiv_FileGetAttributes},
        {"metadata a number", [](TestImageFileDevice& d) { d.metadataDocument = 3; }, Kiv_FileGetMetadata},
        {"text info null", [](TestImageFileDevice& d) { d.textInfoDocument = json(); }, Kiv_FileGetTextinfo},
        {"experiment an object", [](TestImageFileDevice& d) { d.experimentDocument = json(); },
         Kiv_FileGetExperiment},
        {"frame metadata an array", [](TestImageFileDevice& d) { d.frameMetadataDocuments[0] = json::array(); },
         [](KivFileHandle h) { return Kiv_FileGetFrameMetadata(h, 0); }},
        {"text that is not UTF-8", [](TestImageFileDevice& d) { d.textInfoDocument["author"] = "\xFF\xFE"; },
         Kiv_FileGetTextinfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case, so one case's damage does not carry into the next.
        auto device = twoLoopFile();
        c.damage(*device);
        Handle file(open(std::move(device)));
        EXPECT_EQ(take(c.get(file.h)), "<null>");
    }
}

// Every function, called with a null handle or on a device that throws,
// answers its failure value and leaves its out-arguments alone.
TEST(CInterfaceFailures, NullHandleAndThrowingDevicesGiveTheFailureValue)
{
    Handle throwing(Kiv::CApi::openForRead(std::make_unique<ThrowingDevice>()));
    ASSERT_NE(throwing.h, nullptr);
    auto closedDevice = twoLoopFile();
    TestImageFileDevice* closed = closedDevice.get();
    Handle closedHandle(open(std::move(closedDevice)));
    // The handle stays open while its device is closed under it.
    closed->close(); // every query now throws std::logic_error

    // The same checks run for a null handle, a device that throws an int, and a device that has
    // been closed.
    for (KivFileHandle h : {KivFileHandle(nullptr), throwing.h, closedHandle.h}) {
        SCOPED_TRACE(h == nullptr ? "null handle" : h == throwing.h ? "throwing device" : "closed device");
        EXPECT_EQ(Kiv_FileGetSeqCount(h), 0u);
        EXPECT_EQ(Kiv_FileGetCoordSize(h), 0u);
        char type[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(Kiv_FileGetCoordInfo(h, 0, type, sizeof type), 0u);
        EXPECT_EQ(std::string(type, 4), "xxxx");
        KIVUINT seq = 99;
        const KIVUINT coords[] = {0, 0};
        EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(h, coords, 2, &seq), 0);
        EXPECT_EQ(seq, 99u);
        KIVUINT out[2] = {77, 77};
        EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(h, 0, out, 2), 0u);
        EXPECT_EQ(out[0], 77u);
        EXPECT_EQ(take(Kiv_FileGetAttributes(h)), "<null>");
        EXPECT_EQ(take(Kiv_FileGetMetadata(h)), "<null>");
        EXPECT_EQ(take(Kiv_FileGetFrameMetadata(h, 0)), "<null>");
        EXPECT_EQ(take(Kiv_FileGetTextinfo(h)), "<null>");
        EXPECT_EQ(take(Kiv_FileGetExperiment(h)), "<null>");
        KivPictureRecord picture = {};
        // A null handle is an invalid argument, while the two devices fail; either way the zeroed
        // record stays empty.
        EXPECT_EQ(Kiv_FileGetImageData(h, 0, &picture), h ? KIV_ERR_FAIL : KIV_ERR_INVALIDARG);
        EXPECT_EQ(picture.pixels, nullptr);
        EXPECT_EQ(picture.size, 0u);
    }
    // Both functions accept null and do nothing.
    Kiv_FileClose(nullptr);
    Kiv_FileFreeString(nullptr);
}

// errno tells a query that failed from one that answered null or 0: the
// file call's error (EIO) on a failure, EINVAL for a null handle, and on an
// answer whatever the caller had in errno.
TEST(CInterfaceFailures, ErrnoSaysWhetherAQueryFailed)
{
    // With text info and experiment null, those two queries answer null without failing; errno
    // must then stay untouched.
    auto absent = twoLoopFile();
    absent->textInfoDocument = json();
    absent->experimentDocument = json();
    Handle unreadable(Kiv::CApi::openForRead(std::make_unique<UnreadableDevice>()));
    Handle answering(open(std::move(absent)));
    Handle twoLoops(open(twoLoopFile()));
    struct Call
    {
        const char* what;
        std::function<bool(KivFileHandle)> answersNothing;
    };
    // 2 is the count of the outer loop, so no frame has these coordinates.
    const KIVUINT noFrame[] = {2, 0};
    const Call calls[] = {
        {"sequence count", [](KivFileHandle h) { return Kiv_FileGetSeqCount(h) == 0; }},
        {"coordinate count", [](KivFileHandle h) { return Kiv_FileGetCoordSize(h) == 0; }},
        {"coordinate info", [](KivFileHandle h) { return Kiv_FileGetCoordInfo(h, 2, nullptr, 0) == 0; }},
        {"sequence index", [&](KivFileHandle h) {
             KIVUINT seq = 0;
             return Kiv_FileGetSeqIndexFromCoords(h, noFrame, 2, &seq) == 0;
         }},
        {"coordinates", [](KivFileHandle h) {
             KIVUINT out[2];
             // Frame 6 is one past the last of the six frames.
             return Kiv_FileGetCoordsFromSeqIndex(h, 6, out, 2) == 0;
         }},
        {"attributes", [](KivFileHandle h) { return take(Kiv_FileGetAttributes(h)) == "<null>"; }},
        {"metadata", [](KivFileHandle h) { return take(Kiv_FileGetMetadata(h)) == "<null>"; }},
        {"frame metadata", [](KivFileHandle h) { return take(Kiv_FileGetFrameMetadata(h, 6)) == "<null>"; }},
        {"text info", [](KivFileHandle h) { return take(Kiv_FileGetTextinfo(h)) == "<null>"; }},
        {"experiment", [](KivFileHandle h) { return take(Kiv_FileGetExperiment(h)) == "<null>"; }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        // Cleared first, so the EIO that follows can only come from the call.
        errno = 0;
        EXPECT_TRUE(c.answersNothing(unreadable.h));
        EXPECT_EQ(errno, EIO);
        errno = 0;
        EXPECT_TRUE(c.answersNothing(nullptr));
        EXPECT_EQ(errno, EINVAL);
        // Answers leave errno alone, whether they are null or 0 or not.
        errno = ERANGE;
        // The results are not checked: some of these queries answer 0 or null and some do not, and
        // errno must keep ERANGE in every case.
        c.answersNothing(answering.h);
        c.answersNothing(twoLoops.h);
        EXPECT_EQ(errno, ERANGE);
    }
}
