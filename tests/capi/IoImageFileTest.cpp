// The typed image-file facade over the configurable test device: choice of
// device by name, the null facade, open-mode queries, forwarding, and the
// typed documents against JSON written out by hand.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/IoImageFile.h"
#include "json/JsonFileDevice.h"
#include "qv3/Qv3FileDevice.h"
#include "support/Expect.h"
#include "support/TestImageDataDevice.h"
#include "support/TestImageFileDevice.h"
#include "tiff/TifFileDevice.h"

using Kiv::IoDevice;
using Kiv::IoImageFile;
using Kiv::IoImageFileDevice;
using nlohmann::json;
using Qv3Test::TestImageFileDevice;

// The facade names the data model's records, so code written against the
// facade's names and code written against the model's names share types.
static_assert(std::is_same_v<IoImageFile::Attributes, Kiv::ImageFileModel::Attributes>);
static_assert(std::is_same_v<IoImageFile::ExperimentLoop, Kiv::ImageFileModel::ExperimentLoop>);
static_assert(std::is_same_v<IoImageFile::ChannelInfo, Kiv::ImageFileModel::ChannelInfo>);
static_assert(std::is_same_v<IoImageFile::MicroscopeInfo, Kiv::ImageFileModel::MicroscopeInfo>);
static_assert(std::is_same_v<IoImageFile::VolumeInfo, Kiv::ImageFileModel::VolumeInfo>);
static_assert(std::is_same_v<IoImageFile::ChannelMetadata, Kiv::ImageFileModel::ChannelMetadata>);
static_assert(std::is_same_v<IoImageFile::Metadata, Kiv::ImageFileModel::Metadata>);
static_assert(std::is_same_v<IoImageFile::FrameTime, Kiv::ImageFileModel::FrameTime>);
static_assert(std::is_same_v<IoImageFile::FramePosition, Kiv::ImageFileModel::FramePosition>);
static_assert(std::is_same_v<IoImageFile::ChannelFrameMetadata, Kiv::ImageFileModel::ChannelFrameMetadata>);
static_assert(std::is_same_v<IoImageFile::FrameMetadata, Kiv::ImageFileModel::FrameMetadata>);
static_assert(std::is_same_v<IoImageFile::TextInfo, Kiv::ImageFileModel::TextInfo>);
// Copying is refused at compile time and moving cannot throw; the null-facade test below relies on
// moves to hand an open device from one facade to another and leave the source without one.
static_assert(!std::is_copy_constructible_v<IoImageFile> && !std::is_copy_assignable_v<IoImageFile>);
static_assert(std::is_nothrow_move_constructible_v<IoImageFile> && std::is_nothrow_move_assignable_v<IoImageFile>);

namespace {

// Names the kind of device behind a pointer so tests can compare it with a short word: null gives
// "none", each of the three known device classes is tried with dynamic_cast, and anything else
// gives its typeid name, so a mismatch shows which class was made.
const char* kindOf(const IoImageFileDevice* device)
{
    if (!device)
        return "none";
    if (dynamic_cast<const Kiv::Qv3FileDevice*>(device))
        return "container";
    if (dynamic_cast<const Kiv::TifFileDevice*>(device))
        return "tiff";
    if (dynamic_cast<const Kiv::JsonFileDevice*>(device))
        return "descriptor";
    // typeid on the dereferenced pointer yields the dynamic type because IoImageFileDevice is
    // polymorphic, which the dynamic_casts above already require.
    return typeid(*device).name();
}

// A facade over a test device that stays reachable through `device`.
struct Facade
{
    // Non-owning view of the device the facade holds; after `file` is moved from, it still points
    // at that device, now held by the facade that received it.
    TestImageFileDevice* device;
    IoImageFile file;

    // Members are initialised in declaration order, so `device` takes the raw pointer while `made`
    // still owns the object, and only then does `file` take ownership.
    explicit Facade(std::unique_ptr<TestImageFileDevice> made = std::make_unique<TestImageFileDevice>("x.test"))
        : device(made.get()), file(std::unique_ptr<IoImageFileDevice>(std::move(made)))
    {
    }
};

} // namespace

// Choice goes by the last extension alone and ignores case: "x.json.qv3" is a container and
// "x.qv3.json" a descriptor, while "x.qv3.bak" and a bare "qv3" match nothing; ".stk" counts as
// TIFF.
TEST(IoImageFileChoice, DeviceByFileName)
{
    struct Case
    {
        const char* name;
        const char* kind;
    };
    const Case cases[] = {
        {"a.qv3", "container"},      {"dir/A.QV3", "container"},   {"b.Qv3", "container"},
        {"x.json.qv3", "container"}, {"c.tif", "tiff"},            {"c.TIFF", "tiff"},
        {"d.stk", "tiff"},           {"d.STK", "tiff"},            {"e.json", "descriptor"},
        {"f.JSON", "descriptor"},    {"x.qv3.json", "descriptor"}, {"g.png", "none"},
        {"qv3", "none"},             {"x.qv3.bak", "none"},        {"", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string narrow = c.name;
        // Widening each char on its own is exact here because every name in the table is ASCII.
        const std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_STREQ(kindOf(IoImageFile::createIoImageFileDevice(narrow).get()), c.kind);
        EXPECT_STREQ(kindOf(IoImageFile::createIoImageFileDevice(wide).get()), c.kind);

        const bool accepted = std::string(c.kind) != "none";
        // Built with new and owned at once by a unique_ptr, because a braced list of IoImageFile
        // values would need copies the class forbids.
        for (IoImageFile* file : {new IoImageFile(narrow), new IoImageFile(wide)}) {
            std::unique_ptr<IoImageFile> owner(file);
            EXPECT_EQ(file->isValid(), accepted);
            EXPECT_EQ(file->isNull(), !accepted);
            if (accepted) {
                EXPECT_FALSE(file->isOpen());
            } else {
                // 77 is a sentinel: a facade without a device refuses the open and leaves the
                // caller's code as it was.
                int code = 77;
                EXPECT_FALSE(file->open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap, &code));
                EXPECT_EQ(code, 77);
            }
        }
    }
}

TEST(IoImageFileChoice, NonAsciiNamesReachTheDevice)
{
    // The narrow name carries é as its UTF-8 bytes and the wide one below as one wide character;
    // filename() gives UTF-8 back in both, and ".TIF" in upper case is still accepted.
    IoImageFile narrow(std::string("/tmp/caf\xc3\xa9.qv3"));
    ASSERT_TRUE(narrow.isValid());
    EXPECT_EQ(narrow.filename(), "/tmp/caf\xc3\xa9.qv3");
    IoImageFile wide(std::wstring(L"/tmp/caf\u00e9.TIF"));
    ASSERT_TRUE(wide.isValid());
    EXPECT_EQ(wide.filename(), "/tmp/caf\xc3\xa9.TIF");
}

// A name test or device constructor that refuses the name is not hidden
// behind a null facade.
TEST(IoImageFileChoice, RefusedNamesPassTheirErrorOut)
{
    // The byte \xff is not valid UTF-8; the resulting std::range_error must escape from both the
    // constructor and the factory rather than leave a null facade.
    EXPECT_THROW(IoImageFile(std::string("bad\xff.json")), std::range_error);
    EXPECT_THROW(IoImageFile::createIoImageFileDevice(std::string("bad\xff.json")), std::range_error);
}

// Without a device only open, isNull and isValid answer; everything else is
// refused instead of reaching through a null pointer. A facade that was moved
// from is such a facade.
TEST(IoImageFileNull, EveryOtherOperationThrows)
{
    // Pairs a name, shown by SCOPED_TRACE when a case fails, with a call that needs a device; the
    // arguments are placeholders because each call must throw before using them.
    struct Operation
    {
        const char* name;
        std::function<void(IoImageFile&)> call;
    };
    const std::vector<Operation> operations = {
        {"close", [](IoImageFile& f) { f.close(); }},
        {"openMode", [](IoImageFile& f) { f.openMode(); }},
        {"isOpen", [](IoImageFile& f) { f.isOpen(); }},
        {"isOpenForRead", [](IoImageFile& f) { f.isOpenForRead(); }},
        {"isOpenForWrite", [](IoImageFile& f) { f.isOpenForWrite(); }},
        {"filename", [](IoImageFile& f) { f.filename(); }},
        {"sequenceCount", [](IoImageFile& f) { f.sequenceCount(); }},
        {"sequenceIndex", [](IoImageFile& f) { f.sequenceIndex({0}, nullptr); }},
        {"loopIndexes", [](IoImageFile& f) { f.loopIndexes(0); }},
        {"allLoopIndexes", [](IoImageFile& f) { f.allLoopIndexes(); }},
        {"imageData", [](IoImageFile& f) { f.imageData(0); }},
        {"attributes", [](IoImageFile& f) { f.attributes(); }},
        {"setAttributes", [](IoImageFile& f) { f.setAttributes({}); }},
        {"metadata", [](IoImageFile& f) { f.metadata(); }},
        {"setMetadata", [](IoImageFile& f) { f.setMetadata({}); }},
        {"frameMetadata", [](IoImageFile& f) { f.frameMetadata(0); }},
        {"setFrameMetadata", [](IoImageFile& f) { f.setFrameMetadata(0, {}); }},
        {"experiment", [](IoImageFile& f) { f.experiment(); }},
        {"setExperiment", [](IoImageFile& f) { f.setExperiment({}); }},
        {"textInfo", [](IoImageFile& f) { f.textInfo(); }},
        {"setTextInfo", [](IoImageFile& f) { f.setTextInfo({}); }},
    };

    // A name with no known extension gives a facade without a device from the start.
    IoImageFile unnamed(std::string("picture.png"));
    Facade source;
    ASSERT_TRUE(source.file.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));
    // Moving the opened facade leaves source.file without a device, so the loop below checks it as
    // a second null facade while target keeps the open device and its name.
    IoImageFile target(std::move(source.file));
    EXPECT_TRUE(target.isOpen());
    EXPECT_EQ(target.filename(), "x.test");

    for (IoImageFile* file : {&unnamed, &source.file}) {
        EXPECT_TRUE(file->isNull());
        EXPECT_FALSE(file->isValid());
        // A null facade's open returns false and must not write the code, so 5 survives.
        int code = 5;
        EXPECT_FALSE(file->open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, &code));
        EXPECT_EQ(code, 5);
        for (const Operation& op : operations) {
            SCOPED_TRACE(op.name);
            // Every operation other than open, isNull and isValid throws the same logic_error
            // rather than reaching a null device.
            EXPECT_THROW_MSG(op.call(*file), std::logic_error, "IoImageFile: no image-file device");
        }
    }

    // Move assignment hands the device on and empties the source.
    IoImageFile later(std::string("other.png"));
    // Assigning onto a facade that never had a device still takes target's open device, and target
    // is left null.
    later = std::move(target);
    EXPECT_TRUE(later.isOpen());
    EXPECT_TRUE(target.isNull());
}

// Read is reported for each mode with read access and write for each mode that writes, Append
// included; openMode returns the mode exactly as it was passed.
TEST(IoImageFileModes, ReadAndWriteQueriesFollowTheModeBits)
{
    struct Case
    {
        IoDevice::OpenMode mode;
        bool read;
        bool write;
    };
    const Case cases[] = {
        {IoDevice::ReadOnly, true, false},         {IoDevice::WriteOnly, false, true},
        {IoDevice::Append, false, true},           {IoDevice::ReadWrite, true, true},
        {IoDevice::ReadWriteTruncate, true, true}, {IoDevice::ReadAppend, true, true},
        {IoDevice::Update, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A fresh facade for each mode, because every case first checks the closed state before
        // opening.
        Facade f;
        EXPECT_FALSE(f.file.isOpen());
        EXPECT_FALSE(f.file.isOpenForRead());
        EXPECT_FALSE(f.file.isOpenForWrite());
        ASSERT_TRUE(f.file.open(c.mode, IoImageFileDevice::NoOptions, nullptr));
        EXPECT_EQ(f.file.openMode(), c.mode);
        EXPECT_TRUE(f.file.isOpen());
        EXPECT_EQ(f.file.isOpenForRead(), c.read);
        EXPECT_EQ(f.file.isOpenForWrite(), c.write);
        f.file.close();
        EXPECT_FALSE(f.file.isOpen());
    }
}

TEST(IoImageFileForwarding, OpenAndFrameAddressingReachTheDevice)
{
    Facade f;
    // With fileExists false the test device refuses the open, and its code -1 reaches the caller
    // through the facade.
    f.device->fileExists = false;
    int code = 0;
    EXPECT_FALSE(f.file.open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap, &code));
    EXPECT_EQ(code, -1);

    f.device->fileExists = true;
    // Loops of 2 and 3 give 2 * 3 = 6 frames with the first loop varying slowest: {1, 2} is 1 * 3
    // + 2 = 5, frame 4 is {1, 1} and frame 3 is {1, 0}.
    f.device->experimentDocument = json::parse(R"([{"type": "TimeLoop", "count": 2, "nestingLevel": 0},
                                                    {"type": "ZStackLoop", "count": 3, "nestingLevel": 1}])");
    ASSERT_TRUE(f.file.open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap,
                            &code));
    // Option bits reach the device unchanged.
    EXPECT_EQ(f.device->openOptions(), IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap);
    EXPECT_EQ(f.file.filename(), "x.test");
    EXPECT_EQ(f.file.sequenceCount(), 6u);
    unsigned int index = 99;
    EXPECT_TRUE(f.file.sequenceIndex({1, 2}, &index));
    EXPECT_EQ(index, 5u);
    // Index 2 is past the first loop's count of 2, so the lookup fails and leaves index at the 5
    // from the previous call.
    EXPECT_FALSE(f.file.sequenceIndex({2, 0}, &index));
    EXPECT_EQ(index, 5u);
    EXPECT_EQ(f.file.loopIndexes(4), (std::vector<unsigned int>{1, 1}));
    const auto all = f.file.allLoopIndexes();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3], (std::vector<unsigned int>{1, 0}));

    Kiv::IoImageDataDevice* made = nullptr;
    unsigned int askedFor = 0;
    // The hook records which frame was asked for and keeps the raw pointer, so the test can check
    // that the facade hands back the device's own object for frame 3.
    f.device->makeImageData = [&](unsigned int seq) {
        askedFor = seq;
        std::unique_ptr<Kiv::IoImageDataDevice> frame = std::make_unique<TestSupport::TestImageDataDevice>();
        made = frame.get();
        return frame;
    };
    const auto frame = f.file.imageData(3);
    EXPECT_EQ(frame.get(), made);
    EXPECT_EQ(askedFor, 3u);
}

// The facade catches nothing: the device's own errors and the JSON library's
// conversion errors reach the caller unchanged.
TEST(IoImageFileForwarding, ErrorsPassThroughUnchanged)
{
    Facade f;
    // Before open the test device itself throws, and its message reaches the caller unchanged.
    EXPECT_THROW_MSG(f.file.sequenceCount(), std::logic_error, "device is not open");
    EXPECT_THROW_MSG(f.file.attributes(), std::logic_error, "device is not open");

    ASSERT_TRUE(f.file.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_THROW_MSG(f.file.setTextInfo({}), std::logic_error, "device is not open for writing");
    EXPECT_THROW_MSG(f.file.frameMetadata(1), std::out_of_range, "frame index out of range");
    // A string where a number belongs makes the JSON library's conversion throw json::type_error,
    // which passes through the facade unchanged.
    f.device->attributesDocument = {{"widthPx", "wide"}};
    EXPECT_THROW(f.file.attributes(), json::type_error);
    f.device->metadataDocument = json::array({1, 2});
    EXPECT_THROW(f.file.metadata(), json::type_error);
    // A single object where the experiment expects an array of loops.
    f.device->experimentDocument = json{{"type", "TimeLoop"}};
    EXPECT_THROW(f.file.experiment(), json::type_error);
}

// Each document is set on the device after open, and each getter converts whatever document the
// device holds at that moment, so replacing a document changes the next result.
TEST(IoImageFileDocuments, ReadFromHandWrittenJson)
{
    Facade f;
    f.device->framesWithoutLoops = 2;
    ASSERT_TRUE(f.file.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr));

    // Attributes: what the document lacks stays 0, "none" and "unsigned".
    f.device->attributesDocument = json::parse(R"({"widthPx": 640, "heightPx": 480, "compressionType": "lossless",
                                                   "pixelDataType": "float", "compressionLevel": 0.5})");
    // Names map to numbers: "lossless" is compression 1 and "float" is pixel type 1; fields the
    // document lacks stay 0.
    const IoImageFile::Attributes a = f.file.attributes();
    EXPECT_EQ(a.widthPx, 640);
    EXPECT_EQ(a.heightPx, 480);
    EXPECT_EQ(a.compressionType, 1);
    EXPECT_EQ(a.pixelDataType, 1);
    EXPECT_DOUBLE_EQ(a.compressionLevel, 0.5);
    EXPECT_EQ(a.componentCount, 0);
    EXPECT_EQ(a.bitsPerComponentInMemory, 0);
    EXPECT_EQ(a.sequenceCount, 0);
    f.device->attributesDocument = json::object();
    EXPECT_EQ(json(f.file.attributes()), json(IoImageFile::Attributes()));

    // Metadata: one frame unless "contents" says otherwise.
    struct MetadataCase
    {
        const char* document;
        long long frames;
        std::size_t channels;
    };
    // frameCount comes only from contents.frameCount and is 1 without it; contents.channelCount
    // creates no channels, which come only from the channels array.
    const MetadataCase metadataCases[] = {
        {R"({})", 1, 0},
        {R"({"channels": [{"channel": {"name": "DAPI"}}]})", 1, 1},
        {R"({"contents": {"channelCount": 2}})", 1, 0},
        {R"({"contents": {"frameCount": 7}, "channels": [{}, {}]})", 7, 2},
    };
    for (const MetadataCase& c : metadataCases) {
        SCOPED_TRACE(c.document);
        f.device->metadataDocument = json::parse(c.document);
        const IoImageFile::Metadata m = f.file.metadata();
        EXPECT_EQ(m.frameCount, c.frames);
        EXPECT_EQ(m.channels.size(), c.channels);
    }
    f.device->metadataDocument = json::parse(R"({"channels": [{"channel": {"name": "DAPI"}}]})");
    const IoImageFile::ChannelMetadata channel = f.file.metadata().channels.at(0);
    EXPECT_EQ(channel.channel.name, "DAPI");
    // Fields a channel entry lacks take the model's defaults: colour 0xFFFFFFFF and objective
    // magnification 1.
    EXPECT_EQ(channel.channel.colorRGB, 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(channel.microscope.objectiveMagnification, 1.0);

    // Frame metadata: the whole document of that frame, not a part of it.
    f.device->frameMetadataDocuments[1] = json::parse(R"({"channels": [
        {"time": {"relativeTimeMs": 12.5}, "position": {"stagePositionUm": [1.0, 2.0, 3.0]}},
        {"time": {"relativeTimeMs": 13.0}}]})");
    // The whole document set for frame 1 is converted, both channel entries and their nested time
    // and position.
    const IoImageFile::FrameMetadata frame = f.file.frameMetadata(1);
    ASSERT_EQ(frame.channels.size(), 2u);
    EXPECT_DOUBLE_EQ(frame.channels[0].time.relativeTimeMs, 12.5);
    EXPECT_DOUBLE_EQ(frame.channels[0].position.stagePositionUm[2], 3.0);
    EXPECT_DOUBLE_EQ(frame.channels[1].time.relativeTimeMs, 13.0);
    // No document is set for frame 0, so it reads as a frame without channels.
    EXPECT_TRUE(f.file.frameMetadata(0).channels.empty());

    // Experiment: null (a file without loops) and an empty array give no loops.
    for (const json& none : {json(), json::array()}) {
        f.device->experimentDocument = none;
        EXPECT_TRUE(f.file.experiment().empty());
    }
    // The unknown type "Spiral" maps to 0 and "TimeLoop" to 2; parameters are kept as the raw JSON
    // object.
    f.device->experimentDocument = json::parse(R"([{"type": "TimeLoop", "count": 2, "nestingLevel": 0,
                                                      "parameters": {"periodMs": 100}},
                                                     {"type": "Spiral", "count": 1, "nestingLevel": 1}])");
    const auto loops = f.file.experiment();
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0].type, 2);
    EXPECT_EQ(loops[0].count, 2);
    EXPECT_EQ(loops[0].parameters, json({{"periodMs", 100}}));
    EXPECT_EQ(loops[1].type, 0);
    EXPECT_EQ(loops[1].nestingLevel, 1);

    // Text info: a null document or one without texts gives fifteen empty texts.
    for (const json& none : {json(), json::object()}) {
        f.device->textInfoDocument = none;
        // Converting to json lets the test count the fifteen text fields and check that each is
        // empty without naming any of them.
        const json texts = f.file.textInfo();
        ASSERT_EQ(texts.size(), 15u);
        for (const auto& item : texts.items())
            EXPECT_EQ(item.value(), "") << item.key();
    }
    // Only the keys the document names are filled; description and the others stay empty.
    f.device->textInfoDocument = {{"author", "me"}, {"appVersion", "1.2"}};
    const IoImageFile::TextInfo text = f.file.textInfo();
    EXPECT_EQ(text.author, "me");
    EXPECT_EQ(text.appVersion, "1.2");
    EXPECT_EQ(text.description, "");
}

// Each setter writes the full JSON form to the device, and the matching getter reads back an equal
// value, compared through their JSON forms.
TEST(IoImageFileDocuments, SettersHandTheDeviceTheJsonForm)
{
    Facade f;
    f.device->framesWithoutLoops = 3;
    ASSERT_TRUE(f.file.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));

    IoImageFile::Attributes a;
    a.widthPx = 33;
    a.heightPx = 7;
    a.compressionType = 2;
    a.componentCount = 3;
    f.file.setAttributes(a);
    // All twelve attribute fields are written, defaults included: compressionType 2 becomes
    // "lossy" and the untouched pixelDataType becomes "unsigned".
    EXPECT_EQ(f.device->attributesDocument.size(), 12u);
    EXPECT_EQ(f.device->attributesDocument.at("widthPx"), 33);
    EXPECT_EQ(f.device->attributesDocument.at("compressionType"), "lossy");
    EXPECT_EQ(f.device->attributesDocument.at("pixelDataType"), "unsigned");
    EXPECT_EQ(json(f.file.attributes()), json(a));

    IoImageFile::Metadata m;
    m.frameCount = 3;
    m.channels.resize(2);
    m.channels[1].channel.name = "GFP";
    m.channels[1].volume.componentDataFormat = 1;
    f.file.setMetadata(m);
    // setMetadata derives contents.channelCount from the size of channels, 2 here, next to the
    // frameCount it was given.
    EXPECT_EQ(f.device->metadataDocument.at("/contents/channelCount"_json_pointer), 2);
    EXPECT_EQ(f.device->metadataDocument.at("/contents/frameCount"_json_pointer), 3);
    EXPECT_EQ(f.device->metadataDocument.at("/channels/1/channel/name"_json_pointer), "GFP");
    EXPECT_EQ(json(f.file.metadata()), json(m));

    IoImageFile::FrameMetadata frame;
    frame.channels.resize(1);
    frame.channels[0].time.relativeTimeMs = 250.0;
    frame.channels[0].position.stagePositionUm = {10.0, -4.5, 0.25};
    f.file.setFrameMetadata(2, frame);
    // Only frame 2's document is written; frame 1 still has none.
    EXPECT_EQ(f.device->frameMetadataDocuments.count(1), 0u);
    EXPECT_EQ(f.device->frameMetadataDocuments.at(2).at("/channels/0/time/relativeTimeMs"_json_pointer), 250.0);
    EXPECT_EQ(json(f.file.frameMetadata(2)), json(frame));

    IoImageFile::ExperimentLoop loop;
    loop.type = 4;
    loop.count = 5;
    loop.parameters = {{"stepUm", 0.5}};
    f.file.setExperiment({loop});
    // Loop type 4 is written as "ZStackLoop" with nestingLevel 0 and its parameters as given.
    EXPECT_EQ(f.device->experimentDocument,
              json::parse(R"([{"type": "ZStackLoop", "count": 5, "nestingLevel": 0, "parameters": {"stepUm": 0.5}}])"));
    ASSERT_EQ(f.file.experiment().size(), 1u);
    EXPECT_EQ(json(f.file.experiment()), json(std::vector<IoImageFile::ExperimentLoop>{loop}));
    f.file.setExperiment({});
    // An empty loop list is written as an empty array, not as null.
    EXPECT_EQ(f.device->experimentDocument, json::array());

    IoImageFile::TextInfo t;
    t.description = "two cells";
    t.optics = "60x";
    f.file.setTextInfo(t);
    // All fifteen texts are written, the empty ones included.
    EXPECT_EQ(f.device->textInfoDocument.size(), 15u);
    EXPECT_EQ(f.device->textInfoDocument.at("optics"), "60x");
    EXPECT_EQ(json(f.file.textInfo()), json(t));
}
