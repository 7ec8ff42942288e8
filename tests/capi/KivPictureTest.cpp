// Picture records and frame reads through the C interface: the record's size
// always covers what the packing writes, whatever the frame claims about its
// bits, and a record handed in is checked before anything is written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "capi/KivFile.h"
#include "capi/CInterfaceTestSupport.h"
#include "capi/KivFileInternal.h"
#include "support/TestImageDataDevice.h"
#include "support/TestImageFileDevice.h"

using nlohmann::json;
using Qv3Test::TestImageFileDevice;
using TestSupport::PixelDeviceConfig;
using TestSupport::TestImageDataDevice;

using CApiTest::Handle;
using CApiTest::Picture;

namespace {

// A one-frame file whose frame is made by `make` (null: no frame device).
KivFileHandle fileWithFrame(std::function<std::unique_ptr<Kiv::IoImageDataDevice>()> make)
{
    auto device = std::make_unique<TestImageFileDevice>();
    // Without a maker the device has no frame device, which is the "no frame device" case of the
    // failed-reads test.
    if (make)
        device->makeImageData = [make](unsigned) { return make(); };
    return Kiv::CApi::openForRead(std::move(device));
}

// Each call of the returned maker builds a new device and fills its pattern from config; report
// may then change the device's reported values, so the pattern matches the real config while the C
// interface reads the changed one.
std::function<std::unique_ptr<Kiv::IoImageDataDevice>()> patterned(PixelDeviceConfig config,
                                                                    std::function<void(PixelDeviceConfig&)> report = {})
{
    return [config, report]() {
        auto data = std::make_unique<TestImageDataDevice>(config);
        data->fillPattern();
        if (report)
            report(data->reported);
        return data;
    };
}

// Sample (x, y, component) of a packed record, `bytes` wide, little-endian.
std::uint64_t sampleAt(const KivPictureRecord& r, unsigned bytes, long long x, long long y, long long c)
{
    // Rows start widthBytes apart, so padding at the end of a line is skipped.
    const auto* row = static_cast<const unsigned char*>(r.pixels) + y * r.widthBytes;
    std::uint64_t v = 0;
    for (unsigned b = 0; b < bytes; ++b)
        v |= std::uint64_t(row[(x * r.components + c) * bytes + b]) << (8 * b);
    return v;
}

// Reads a frame that throws something that is no std::exception.
class ThrowingPixels : public TestImageDataDevice
{
public:
    using TestImageDataDevice::TestImageDataDevice;
    // Throws an int, so only a catch-all handler can turn the read into a failure value.
    void readCurrentPlane(void*, long long) override { throw 7; }
};

// A lenient decoder that gives up on the frame without writing a byte.
class SilentPixels : public TestImageDataDevice
{
public:
    using TestImageDataDevice::TestImageDataDevice;
    // Returns without touching the buffer; the frame-not-written test expects zeros.
    void readCurrentPlane(void*, long long) override {}
};

class RefusingPixels : public TestImageDataDevice
{
public:
    using TestImageDataDevice::TestImageDataDevice;
    // Refusing to open is one of the failed reads that still leaves the record's allocation in
    // place.
    bool open(OpenMode) override { return false; }
};

} // namespace

// As the table shows, a component takes the smallest of 1, 2, 4 or 8 bytes that holds its bits,
// and the line is then rounded up to a multiple of the alignment: 5 x 3 bytes = 15 becomes 16, 24
// bits take 4 bytes so 10 x 4 = 40, and 1023 x 2 = 2046 becomes 2048.
TEST(CInterfacePicture, CalcWidthBytesCountsBytesPerComponentAndAligns)
{
    struct Case
    {
        unsigned width, bits, components, alignment;
        size_t expected;
    };
    const Case cases[] = {
        {5, 8, 3, 4, 16},    {1023, 12, 1, 4, 2048}, {7, 16, 1, 4, 16},    {3, 0, 3, 4, 0},
        {10, 24, 1, 1, 40},  {1, 1, 1, 4, 4},        {2, 33, 1, 4, 16},    {3, 64, 1, 16, 32},
        {9, 17, 1, 4, 36},   {5, 8, 1, 1, 5},        {5, 8, 1, 3, 6},      {0, 8, 3, 4, 0},
        // Outside the table: bits above 64, alignment 0, and a line beyond
        // 64 bits all give 0 rather than a wrapped size.
        {1, 65, 1, 4, 0},    {1, 8, 1, 0, 0},        {0xFFFFFFFFu, 64, 0xFFFFFFFFu, 4, 0},
        {0xFFFFFFFFu, 64, 1, 16, 0x800000000u}, // 64-bit arithmetic: 8 x (2^32 - 1) rounded up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.bits) + " " + std::to_string(c.components) +
                     " " + std::to_string(c.alignment));
        EXPECT_EQ(calcWidthBytes(c.width, c.bits, c.components, c.alignment), c.expected);
    }
}

TEST(CInterfacePicture, InitAllocatesAZeroedBufferAndDestroyClearsIt)
{
    Picture p;
    // 5 pixels x 3 one-byte components = 15 bytes, padded to 16; 16 x 4 lines = 64.
    EXPECT_EQ(Kiv_InitPicture(&p.r, 5, 4, 8, 3), 64u);
    EXPECT_EQ(p.r.width, 5u);
    EXPECT_EQ(p.r.height, 4u);
    EXPECT_EQ(p.r.bitsPerComponent, 8u);
    EXPECT_EQ(p.r.components, 3u);
    EXPECT_EQ(p.r.widthBytes, 16u);
    EXPECT_EQ(p.r.size, 64u);
    ASSERT_NE(p.r.pixels, nullptr);
    const std::string zeros(64, '\0');
    EXPECT_EQ(std::memcmp(p.r.pixels, zeros.data(), 64), 0);
    // Frees the buffer and clears pixels and size, but keeps the geometry, widthBytes included.
    Kiv_DestroyPicture(&p.r);
    EXPECT_EQ(p.r.pixels, nullptr);
    EXPECT_EQ(p.r.size, 0u);
    EXPECT_EQ(p.r.widthBytes, 16u);
    Kiv_DestroyPicture(&p.r); // an empty record: nothing to free
    // A null record is accepted.
    Kiv_DestroyPicture(nullptr);
}

TEST(CInterfacePicture, InitWithoutBytesGivesZeroAndAnEmptyRecord)
{
    struct Case
    {
        const char* what;
        KIVUINT width, height, bits, components;
        size_t widthBytes;
    };
    // The line width is still worked out and stored where it fits (16 for height 0); only the
    // frame size is zero or overflows, so nothing is allocated and 0 is returned.
    const Case cases[] = {
        {"height 0", 5, 0, 8, 3, 16},
        {"width 0", 0, 4, 8, 3, 0},
        {"bits 0", 5, 4, 0, 3, 0},
        {"bits 65", 5, 4, 65, 1, 0},
        {"size beyond 64 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 64, 0xFFFFu, 0x7FFFFFFF8u * 0xFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture p;
        EXPECT_EQ(Kiv_InitPicture(&p.r, c.width, c.height, c.bits, c.components), 0u);
        EXPECT_EQ(p.r.widthBytes, c.widthBytes);
        EXPECT_EQ(p.r.pixels, nullptr);
        EXPECT_EQ(p.r.size, 0u);
        EXPECT_EQ(p.r.width, c.width);
    }
    // A null record gives 0.
    EXPECT_EQ(Kiv_InitPicture(nullptr, 1, 1, 8, 1), 0u);
}

// The record of an empty picture is sized by the bits the packing writes,
// which are the stored ones, whatever the frame says about its significant
// bits; a frame refused after the allocation still leaves a buffer that
// large.
TEST(CInterfacePicture, FrameReadSizesTheRecordByThePackedLine)
{
    struct Case
    {
        const char* what;
        PixelDeviceConfig config;
        int result;
        KIVUINT bits;         // carried by the record
        size_t widthBytes;
        size_t size;          // 0: nothing allocated
    };
    // Builds a PixelDeviceConfig from its six values in a single expression, for the table below.
    auto cfg = [](long long w, long long h, long long used, long long stored, long long comps, long long planes) {
        PixelDeviceConfig c;
        c.width = w;
        c.height = h;
        c.bitsUsed = used;
        c.bitsStored = stored;
        c.components = comps;
        c.planes = planes;
        return c;
    };
    // The record's bits are the used ones only where they take the same bytes as the stored ones
    // (12 of 16); otherwise the stored ones (8 in 16 gives 16, 16 in 8 gives 8, 0 used gives the
    // stored); two planes become two components: 3 x 2 = 6 bytes, padded to 8.
    const Case cases[] = {
        {"5 x 4, three 8-bit components", cfg(5, 4, 8, 8, 3, 1), KIV_OK, 8, 16, 64},
        {"12 of 16 bits", cfg(1023, 2, 12, 16, 1, 1), KIV_OK, 12, 2048, 4096},
        {"32 of 32 bits", cfg(3, 2, 32, 32, 1, 1), KIV_OK, 32, 12, 24},
        {"two planes interleaved", cfg(3, 2, 8, 8, 1, 2), KIV_OK, 8, 8, 16},
        {"bits used 0 in 8 stored", cfg(3, 2, 0, 8, 1, 1), KIV_OK, 8, 4, 8},
        {"bits used 0 in 16 stored", cfg(3, 2, 0, 16, 1, 1), KIV_OK, 16, 8, 16},
        {"8 used in 16 stored", cfg(3, 2, 8, 16, 1, 1), KIV_OK, 16, 8, 16},
        {"16 used in 8 stored", cfg(3, 2, 16, 8, 1, 1), KIV_OK, 8, 4, 8},
        // Interleaving planes needs equal widths: refused after the record
        // was sized, which still covers the stored width.
        {"two planes, 8 used in 16 stored", cfg(3, 2, 8, 16, 1, 2), KIV_ERR_FAIL, 16, 12, 24},
        {"bits stored 0", cfg(3, 2, 8, 0, 1, 1), KIV_ERR_FAIL, 0, 0, 0},
        {"height 0", cfg(3, 0, 8, 8, 1, 1), KIV_OK, 8, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle file(fileWithFrame(patterned(c.config)));
        Picture p;
        EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, &p.r), c.result);
        EXPECT_EQ(p.r.size, c.size);
        if (c.size == 0) {
            EXPECT_EQ(p.r.pixels, nullptr);
            continue;
        }
        ASSERT_NE(p.r.pixels, nullptr);
        EXPECT_EQ(p.r.bitsPerComponent, c.bits);
        EXPECT_EQ(p.r.widthBytes, c.widthBytes);
        // The record's geometry is set from the frame even when the read fails after the
        // allocation.
        EXPECT_EQ(p.r.width, KIVUINT(c.config.width));
        EXPECT_EQ(p.r.height, KIVUINT(c.config.height));
        // Each plane becomes a component, so the record counts components times planes.
        EXPECT_EQ(p.r.components, KIVUINT(c.config.components * c.config.planes));
        if (c.result != KIV_OK)
            continue;
        // Sample by sample against the device's pattern; plane k becomes
        // component k of the interleaved pixel.
        const TestImageDataDevice reference(c.config);
        const auto bytes = static_cast<unsigned>(reference.sampleBytes());
        for (long long y = 0; y < c.config.height; ++y)
            for (long long x = 0; x < c.config.width; ++x)
                for (long long k = 0; k < c.config.planes * c.config.components; ++k) {
                    // With several planes, interleaved component k comes from plane k, component
                    // 0; with one plane, from component k itself.
                    const long long plane = c.config.planes > 1 ? k : 0;
                    const long long comp = c.config.planes > 1 ? 0 : k;
                    ASSERT_EQ(sampleAt(p.r, bytes, x, y, k), reference.patternValue(plane, x, y, comp))
                        << x << "," << y << "," << k;
                }
    }
}

TEST(CInterfacePicture, FrameWithImpossibleGeometryAllocatesNothing)
{
    struct Case
    {
        const char* what;
        std::function<void(PixelDeviceConfig&)> report;
    };
    // Each case changes only the reported geometry; the pattern is filled for the default config,
    // so any allocation here would come from the reported values alone.
    const Case cases[] = {
        {"bits stored 65", [](PixelDeviceConfig& c) { c.bitsStored = 65; }},
        {"bits stored negative", [](PixelDeviceConfig& c) { c.bitsStored = -8; }},
        {"negative width", [](PixelDeviceConfig& c) { c.width = -1; }},
        {"negative height", [](PixelDeviceConfig& c) { c.height = -4; }},
        {"negative components", [](PixelDeviceConfig& c) { c.components = -3; }},
        {"width beyond 32 bits", [](PixelDeviceConfig& c) { c.width = 1LL << 32; }},
        {"height beyond 32 bits", [](PixelDeviceConfig& c) { c.height = 1LL << 40; }},
        {"line beyond 64 bits", [](PixelDeviceConfig& c) { c.width = 0xFFFFFFFFLL; c.components = 0xFFFFFFFFLL; }},
        {"frame beyond 64 bits", [](PixelDeviceConfig& c) {
             c.width = 0xFFFFFFFFLL;
             c.height = 0xFFFFFFFFLL;
             c.bitsStored = c.bitsUsed = 64;
             c.components = 0xFFFFLL;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle file(fileWithFrame(patterned(PixelDeviceConfig(), c.report)));
        Picture p;
        EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, &p.r), KIV_ERR_FAIL);
        EXPECT_EQ(p.r.pixels, nullptr);
        EXPECT_EQ(p.r.size, 0u);
    }
}

TEST(CInterfacePicture, RecordHandedInIsCheckedAgainstTheFrame)
{
    PixelDeviceConfig config; // 4 x 3, one 8-bit component: 4 x 3 bytes
    Handle file(fileWithFrame(patterned(config)));

    // Large enough: the frame lands in the caller's buffer.
    Picture fits;
    // 4 one-byte samples per line fit the 4-byte alignment with no padding: 4 x 3 = 12.
    ASSERT_EQ(Kiv_InitPicture(&fits.r, 4, 3, 8, 1), 12u);
    void* const buffer = fits.r.pixels;
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, &fits.r), KIV_OK);
    // A buffer that is large enough is used in place, not replaced.
    EXPECT_EQ(fits.r.pixels, buffer);
    EXPECT_EQ(sampleAt(fits.r, 1, 3, 2, 0), TestImageDataDevice(config).patternValue(0, 3, 2, 0));

    // One byte short: refused without a byte written.
    Picture shortRecord;
    ASSERT_EQ(Kiv_InitPicture(&shortRecord.r, 4, 3, 8, 1), 12u);
    // The buffer still holds 12 bytes, but the record claims 11, one short of the frame.
    shortRecord.r.size = 11;
    std::memset(shortRecord.r.pixels, 0xAB, 12);
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, &shortRecord.r), KIV_ERR_FAIL);
    // The 0xAB fill shows that the check comes before any write.
    EXPECT_EQ(std::string(static_cast<char*>(shortRecord.r.pixels), 12), std::string(12, '\xAB'));

    // A size without a buffer.
    KivPictureRecord sizeOnly = {};
    // A nonzero size with a null buffer is refused, and no buffer is allocated in its place.
    sizeOnly.size = 12;
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, &sizeOnly), KIV_ERR_FAIL);
    EXPECT_EQ(sizeOnly.pixels, nullptr);

    // A null record is an invalid argument rather than a failed read.
    EXPECT_EQ(Kiv_FileGetImageData(file.h, 0, nullptr), KIV_ERR_INVALIDARG);
}

TEST(CInterfacePicture, FailedReadsKeepOrSkipTheAllocationAsStated)
{
    PixelDeviceConfig config;
    struct Case
    {
        const char* what;
        std::function<std::unique_ptr<Kiv::IoImageDataDevice>()> make;
        KIVUINT frame;
        int result;
        bool allocated;
    };
    // A bad index or a missing frame device fails before the record is sized; a frame that refuses
    // to open or throws fails after the 12-byte buffer exists, which the record then keeps.
    const Case cases[] = {
        {"frame index equal to the count", patterned(config), 1, KIV_ERR_FAIL, false},
        {"highest frame index", patterned(config), 0xFFFFFFFFu, KIV_ERR_FAIL, false},
        {"no frame device", nullptr, 0, KIV_ERR_FAIL, false},
        {"frame device that does not open", [config] { return std::make_unique<RefusingPixels>(config); }, 0,
         KIV_ERR_FAIL, true},
        {"read throws a non-standard exception", [config] { return std::make_unique<ThrowingPixels>(config); }, 0,
         KIV_ERR_FAIL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle file(fileWithFrame(c.make));
        Picture p;
        EXPECT_EQ(Kiv_FileGetImageData(file.h, c.frame, &p.r), c.result);
        EXPECT_EQ(p.r.pixels != nullptr, c.allocated);
        EXPECT_EQ(p.r.size, c.allocated ? 12u : 0u);
    }
}

TEST(CInterfacePicture, FrameNotWrittenByTheDeviceReadsAsZeros)
{
    PixelDeviceConfig config;
    // 5 one-byte samples per line, padded to 8; 3 lines give 24 bytes.
    config.width = 5; // lines padded from 5 to 8 bytes
    Handle file(fileWithFrame([config] { return std::make_unique<SilentPixels>(config); }));
    Picture p;
    ASSERT_EQ(Kiv_FileGetImageData(file.h, 0, &p.r), KIV_OK);
    ASSERT_EQ(p.r.size, 24u);
    // Padding and pixels alike are zero, because the device wrote nothing into the zeroed buffer.
    EXPECT_EQ(std::string(static_cast<char*>(p.r.pixels), 24), std::string(24, '\0'));
}

TEST(CInterfacePicture, FrameOutlivesItsFile)
{
    Picture p;
    {
        // The handle is closed at the end of this block, before the pixels are read.
        Handle file(fileWithFrame(patterned(PixelDeviceConfig())));
        ASSERT_EQ(Kiv_FileGetImageData(file.h, 0, &p.r), KIV_OK);
    }
    // The value the device's pattern gives at (1, 1), read after the file is gone.
    EXPECT_EQ(sampleAt(p.r, 1, 1, 1, 0), 16u + 4u);
}
