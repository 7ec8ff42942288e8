/*
 * Tests for the image data device base class: property defaults, open and close rules, size
 * helpers and the abort flag, then how whole images, planes, rectangles and float conversions move
 * between a device's planes and a caller's buffer. Each test builds a TestImageDataDevice from a
 * PixelDeviceConfig, fills or sets its plane bytes, opens it, and compares the caller's buffer
 * with patternValue or planeBytes. The device's log records the setCurrentPlane, readCurrentPlane
 * and writeCurrentPlane calls an operation made and in what order. lastBuffer shows whether the
 * caller's buffer went straight to the device or through a temporary. Changing `reported` after
 * construction makes the device describe itself differently, which the refusal tests use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/Exception.h"
#include "io/IoImageDataDevice.h"
#include "support/TestImageDataDevice.h"

namespace {

using Kiv::IoImageDataDevice;
using TestSupport::PixelDeviceConfig;
using TestSupport::TestImageDataDevice;

// Runs f and returns the text of the std::logic_error it throws.
std::string logicErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    // Reached only when f returns normally; exceptions not derived from std::logic_error propagate
    // to the test. invalid_argument and out_of_range derive from logic_error, so their text is
    // returned too.
    return "(no std::logic_error)";
}

// Sets bitsUsed and bitsStored to the same value, so samples fill their storage exactly; tests
// that need them to differ change bitsStored afterwards. Fields not set here keep
// PixelDeviceConfig's own initial values.
PixelDeviceConfig config(long long width, long long height, long long bits, long long components, long long planes,
                         IoImageDataDevice::Interpretation interpretation = IoImageDataDevice::Independent)
{
    PixelDeviceConfig c;
    c.width = width;
    c.height = height;
    c.bitsUsed = bits;
    c.bitsStored = bits;
    c.components = components;
    c.planes = planes;
    c.interpretation = interpretation;
    return c;
}

// --- base state ---------------------------------------------------------

TEST(IoImageDataDevice, newDeviceHasDefaultPropertiesAndNoOthers)
{
    TestImageDataDevice device;
    // Three properties exist from construction, each with the value checked here.
    EXPECT_EQ(device.propertyInt(IoImageDataDevice::PropertyReserved), 0);
    EXPECT_EQ(device.propertyInt(IoImageDataDevice::PropertyThreadCount), -1);
    EXPECT_EQ(device.propertyInt(IoImageDataDevice::PropertyThrowOnReadError), 0);
    // A Property value that names none of them fails with the same message as a removed property.
    EXPECT_EQ(logicErrorOf([&] { device.propertyInt(static_cast<IoImageDataDevice::Property>(4)); }),
              "IoImageDataDevice::propertyInt: no such property");
    // Removal deletes the entry rather than resetting it, so the next read throws.
    device.removeProperty(IoImageDataDevice::PropertyThreadCount);
    EXPECT_EQ(logicErrorOf([&] { device.propertyInt(IoImageDataDevice::PropertyThreadCount); }),
              "IoImageDataDevice::propertyInt: no such property");
}

TEST(IoImageDataDevice, closeFailsUnlessOpen)
{
    TestImageDataDevice device;
    EXPECT_EQ(device.openMode(), IoImageDataDevice::NotOpen);
    // A device that was never opened counts as closed.
    EXPECT_EQ(logicErrorOf([&] { device.close(); }), "IoImageDataDevice::close: already closed");
    EXPECT_TRUE(device.open(IoImageDataDevice::Read));
    device.close();
    EXPECT_EQ(device.openMode(), IoImageDataDevice::NotOpen);
    EXPECT_EQ(logicErrorOf([&] { device.close(); }), "IoImageDataDevice::close: already closed");

    // Opening with NotOpen reports success but leaves nothing to close.
    EXPECT_TRUE(device.open(IoImageDataDevice::NotOpen));
    EXPECT_EQ(logicErrorOf([&] { device.close(); }), "IoImageDataDevice::close: already closed");

    // A second open replaces the mode.
    device.open(IoImageDataDevice::Read);
    device.open(IoImageDataDevice::Write | IoImageDataDevice::PlaneInMemory);
    // The mode is exactly the second one; the Read bit from the first open is not kept.
    EXPECT_EQ(device.openMode(), IoImageDataDevice::Write | IoImageDataDevice::PlaneInMemory);
}

TEST(IoImageDataDevice, sixteenBitOverflowMaskOnlyForNineToFifteenBits)
{
    struct Case
    {
        long long bits;
        bool fix;
        unsigned short mask;
    };
    // Only 9 to 15 significant bits in 16-bit storage need a fix; the mask then keeps the low
    // bitsUsed bits, e.g. 12 bits gives 0x0FFF. In every other case the mask argument is left as
    // the caller set it.
    const Case cases[] = {{8, false, 0xABCD},  {9, true, 0x01FF},  {12, true, 0x0FFF},
                          {15, true, 0x7FFF},  {16, false, 0xABCD}, {0, false, 0xABCD}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        PixelDeviceConfig cfg;
        cfg.bitsUsed = c.bits;
        cfg.bitsStored = 16;
        TestImageDataDevice device(cfg);
        unsigned short mask = 0xABCD;
        EXPECT_EQ(device.shouldFix16bitDataOverflow(&mask), c.fix);
        EXPECT_EQ(mask, c.mask);
        // A null mask pointer is accepted and gives the same answer.
        EXPECT_EQ(device.shouldFix16bitDataOverflow(nullptr), c.fix);
    }
}

TEST(IoImageDataDevice, sizeHelpers)
{
    TestImageDataDevice device;
    // Bits round up to 1, 2, 4 or 8 bytes, e.g. 9 bits gives 2 and 17 gives 4. Widths above 64
    // give 0, and zero or negative widths give 1.
    const std::pair<long long, long long> widths[] = {{1, 1}, {8, 1}, {9, 2},  {16, 2}, {17, 4},
                                                      {32, 4}, {33, 8}, {64, 8}, {65, 0}, {0, 1}, {-3, 1}};
    for (const auto& w : widths)
        EXPECT_EQ(device.bytesPerComponent(w.first), w.second) << w.first << " bits";

    struct AlignCase
    {
        long long value, alignment, result;
    };
    // align rounds up to the next multiple, e.g. 9 to 4 gives 12. A negative value rounds toward
    // zero: -9 to 4 gives -4.
    const AlignCase aligns[] = {{9, 4, 12}, {12, 4, 12}, {0, 4, 0}, {9, 1, 9}, {-9, 4, -4}};
    for (const auto& a : aligns)
        EXPECT_EQ(device.align(a.value, a.alignment), a.result) << a.value << " to " << a.alignment;
    // Zero or negative alignment is an invalid_argument.
    EXPECT_THROW(device.align(9, 0), std::invalid_argument);
    EXPECT_THROW(device.align(9, -4), std::invalid_argument);
    // Rounding that would pass LLONG_MAX is a runtime_error rather than a wrapped result.
    EXPECT_THROW(device.align(LLONG_MAX - 1, 4), std::runtime_error);

    // Three pixels of three 8-bit components in one plane.
    TestImageDataDevice rgb(config(3, 1, 8, 3, 1));
    EXPECT_EQ(rgb.channels(), 3);
    // 3 pixels times 3 channels times 1 byte is 9, rounded up to alignment 4 gives 12; alignment 1
    // leaves 9.
    EXPECT_EQ(rgb.packedLineSize(4), 12);
    EXPECT_EQ(rgb.packedLineSize(1), 9);
    EXPECT_THROW(rgb.packedLineSize(0), std::invalid_argument);

    // Widening the reported description after construction makes the line size overflow, which is
    // caught instead of wrapping.
    rgb.reported.width = LLONG_MAX / 2;
    EXPECT_THROW(rgb.packedLineSize(4), std::runtime_error);
    rgb.reported.planes = LLONG_MAX / 2;
    // With three components, a plane count of LLONG_MAX / 2 overflows the channel count.
    EXPECT_THROW(rgb.channels(), std::runtime_error);
}

TEST(IoImageDataDevice, abortFlagThrowsAbortedOnlyWhileSet)
{
    TestImageDataDevice device;
    // Without a flag the device is never aborted.
    EXPECT_NO_THROW(device.throwIfAborted());
    std::atomic<bool> flag{false};
    // The device keeps the pointer, so later changes to the flag are seen.
    device.setAbortFlag(&flag);
    EXPECT_EQ(device.abortFlag(), &flag);
    EXPECT_NO_THROW(device.throwIfAborted());
    // The change is picked up by the next check, with no other call in between.
    flag = true;
    try {
        device.throwIfAborted();
        FAIL() << "not aborted";
    } catch (const Kiv::Exception::Aborted& e) {
        EXPECT_STREQ(e.what(), "aborted");
    }
    // Clearing the pointer ends aborting even though the flag is still true.
    device.setAbortFlag(nullptr);
    EXPECT_NO_THROW(device.throwIfAborted());
}

// --- packed, planar and float images -----------------------------------

TEST(IoImageDataDevice, singlePlaneReadsStraightIntoTheCallersBuffer)
{
    TestImageDataDevice device(config(3, 2, 8, 3, 1));
    device.fillPattern();
    device.open(IoImageDataDevice::Read);
    // Stride 11 leaves 2 bytes past the 9 bytes of samples in each line; 0xEE marks bytes the
    // device must not touch.
    std::vector<unsigned char> dst(2 * 11, 0xEE);
    device.packedImage(dst.data(), 11);
    // With one plane the device reads once, using the caller's stride, into the caller's buffer;
    // lastBuffer confirms that no temporary was used.
    EXPECT_EQ(device.log, (std::vector<std::string>{"setCurrentPlane 0", "readCurrentPlane 11"}));
    EXPECT_EQ(device.lastBuffer, dst.data());
    for (long long y = 0; y < 2; ++y) {
        for (long long i = 0; i < 9; ++i)
            EXPECT_EQ(dst[std::size_t(y * 11 + i)], device.patternValue(0, i / 3, y, i % 3));
        EXPECT_EQ(dst[std::size_t(y * 11 + 9)], 0xEE) << "padding is not the device's to write";
    }
}

// Samples of a packed line as unsigned values of the given width.
std::vector<std::uint64_t> samples(const void* line, long long count, long long width)
{
    // Copies width bytes of each sample into the first bytes of a zeroed 64-bit value; width must
    // not exceed 8.
    std::vector<std::uint64_t> out;
    for (long long i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, static_cast<const char*>(line) + i * width, std::size_t(width));
        out.push_back(v);
    }
    return out;
}

TEST(IoImageDataDevice, planesArePackedByThePlaneOrderRule)
{
    struct Case
    {
        const char* name;
        long long bits, planes;
        IoImageDataDevice::Interpretation interpretation;
        // Position of each plane's sample within a packed pixel.
        std::vector<long long> componentOfPlane;
    };
    // Rgb and FourChannelColor planes are packed in reverse, so plane 0 becomes the last component
    // of the pixel; Independent keeps the plane order.
    const Case cases[] = {
        {"rgb 8 bit", 8, 3, IoImageDataDevice::Rgb, {2, 1, 0}},
        {"independent 16 bit", 16, 2, IoImageDataDevice::Independent, {0, 1}},
        {"four-channel colour 32 bit", 32, 4, IoImageDataDevice::FourChannelColor, {3, 2, 1, 0}},
        {"independent 12 bit of 5", 12, 5, IoImageDataDevice::Independent, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestImageDataDevice device(config(2, 2, c.bits, 1, c.planes, c.interpretation));
        device.fillPattern();
        device.open(IoImageDataDevice::Read);
        const long long sw = device.sampleBytes();
        // The stride adds 3 spare bytes after the packed samples of each line, so the caller's
        // stride must be honoured rather than assumed.
        const long long stride = 2 * c.planes * sw + 3;
        std::vector<char> dst(std::size_t(2 * stride));
        device.packedImage(dst.data(), stride);
        for (long long y = 0; y < 2; ++y) {
            std::vector<std::uint64_t> expected(std::size_t(2 * c.planes));
            for (long long p = 0; p < c.planes; ++p)
                for (long long x = 0; x < 2; ++x)
                    expected[std::size_t(x * c.planes + c.componentOfPlane[std::size_t(p)])] =
                        device.patternValue(p, x, y, 0);
            EXPECT_EQ(samples(dst.data() + y * stride, 2 * c.planes, sw), expected) << "line " << y;
        }
    }
}

// A lenient device whose read of one plane fails without an exception: it
// leaves the destination as it was.
class FailingPlaneDevice : public TestImageDataDevice
{
public:
    FailingPlaneDevice(const PixelDeviceConfig& config, long long failing)
        : TestImageDataDevice(config), m_failing(failing)
    {
    }
    // For the failing plane the base read is skipped, so nothing is written for it; every other
    // plane reads normally.
    void readCurrentPlane(void* dst, long long stride) override
    {
        if (currentPlane() != m_failing)
            TestImageDataDevice::readCurrentPlane(dst, stride);
    }

private:
    // Index of the plane whose read is skipped, compared with currentPlane().
    long long m_failing;
};

TEST(IoImageDataDevice, aPlaneWhoseReadFailsBecomesZeros)
{
    // Three 16-bit planes of 4 x 3 pixels. Whatever the operation, the
    // component of the failed plane holds zeros: neither stale heap bytes nor
    // the plane read before it.
    const long long w = 4, h = 3, planes = 3;
    using Read = std::function<std::vector<std::uint64_t>(IoImageDataDevice&)>;
    // Views a buffer as w * h * planes samples of 2 bytes in packed order.
    const auto packedSamples = [&](const std::vector<char>& dst) { return samples(dst.data(), w * h * planes, 2); };
    const struct
    {
        const char* name;
        Read read;
    } operations[] = {
        {"packed image",
         [&](IoImageDataDevice& d) {
             // The non-zero filler shows whether the failed plane's bytes were overwritten with
             // zeros.
             std::vector<char> dst(std::size_t(w * h * planes * 2), '\x55');
             d.packedImage(dst.data(), w * planes * 2);
             return packedSamples(dst);
         }},
        {"packed image as floats",
         [&](IoImageDataDevice& d) {
             std::vector<float> dst(std::size_t(w * h * planes), 5.5f);
             d.packedImageToFloat(dst.data(), w * planes * 4);
             // Floats become integers so one expected vector serves every operation; zeros and
             // 16-bit pattern values convert exactly.
             return std::vector<std::uint64_t>(dst.begin(), dst.end());
         }},
        {"packed pixels",
         [&](IoImageDataDevice& d) {
             // Positions in row-major order, so the output has the same layout as a packed image.
             std::vector<IoImageDataDevice::Coordinates> positions;
             for (long long y = 0; y < h; ++y)
                 for (long long x = 0; x < w; ++x)
                     positions.push_back({x, y});
             std::vector<char> dst(std::size_t(w * h * planes * 2), '\x55');
             d.packedPixels(positions, dst.data(), static_cast<long long>(dst.size()));
             return packedSamples(dst);
         }},
        {"packed downsampled rectangle",
         [&](IoImageDataDevice& d) {
             std::vector<char> dst(std::size_t(w * h * planes * 2), '\x55');
             // The target size equals the source rectangle, so the output must equal the full
             // packed image.
             d.packedDownsampledRect(w, h, 0, 0, w, h, dst.data(), w * planes * 2);
             return packedSamples(dst);
         }},
    };
    for (const auto& op : operations) {
        // Each plane fails in turn, so zeros are checked in first, middle and last position.
        for (long long failing = 0; failing < planes; ++failing) {
            SCOPED_TRACE(std::string(op.name) + ", plane " + std::to_string(failing) + " fails");
            FailingPlaneDevice device(config(w, h, 16, 1, planes), failing);
            device.fillPattern();
            device.open(IoImageDataDevice::Read);
            std::vector<std::uint64_t> expected;
            for (long long y = 0; y < h; ++y)
                for (long long x = 0; x < w; ++x)
                    for (long long p = 0; p < planes; ++p)
                        expected.push_back(p == failing ? 0 : device.patternValue(p, x, y, 0));
            EXPECT_EQ(op.read(device), expected);
        }
    }

    // One plane of two components, split or converted through a temporary.
    FailingPlaneDevice device(config(w, h, 16, 2, 1), 0);
    device.fillPattern();
    device.open(IoImageDataDevice::Read);
    std::vector<char> planar(std::size_t(w * h * 2 * 2), '\x55');
    // Stride w * 2 holds one line of 16-bit samples for one component, and the buffer holds one
    // block per component.
    device.planarImage(planar.data(), w * 2);
    EXPECT_EQ(planar, std::vector<char>(planar.size(), 0));
    std::vector<float> floats(std::size_t(w * h * 2), 5.5f);
    // Stride w * 2 * 4 is one line of 4 pixels with 2 float components each.
    device.packedImageToFloat(floats.data(), w * 2 * 4);
    EXPECT_EQ(floats, std::vector<float>(floats.size(), 0.0f));
}

TEST(IoImageDataDevice, workedExampleRgbPlanesPackBlueFirst)
{
    // Planes (a0, a1), (b0, b1), (c0, c1) become c0 b0 a0 c1 b1 a1.
    TestImageDataDevice device(config(2, 1, 8, 1, 3, IoImageDataDevice::Rgb));
    const char* planes[] = {"\xa0\xa1", "\xb0\xb1", "\xc0\xc1"};
    for (int p = 0; p < 3; ++p)
        std::memcpy(device.planeBytes(p).data(), planes[p], 2);
    // Opened for both, so packedImage is allowed and the read mode carries no write effect.
    device.open(IoImageDataDevice::Read | IoImageDataDevice::Write);
    // 2 pixels times 3 one-byte planes.
    char line[6];
    device.packedImage(line, 6);
    EXPECT_EQ(std::string(line, 6), "\xc0\xb0\xa0\xc1\xb1\xa1");

    // And back: setPackedImage splits the line into the same planes.
    TestImageDataDevice target(config(2, 1, 8, 1, 3, IoImageDataDevice::Rgb));
    target.open(IoImageDataDevice::Write);
    target.setPackedImage(line, 6);
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.planeBytes(p).data()), 2), planes[p]);
}

TEST(IoImageDataDevice, twoPlanesOfSixteenBitsInterleave)
{
    // config's default interpretation is Independent, so plane order is kept.
    TestImageDataDevice device(config(2, 1, 16, 1, 2));
    const std::uint16_t a[] = {0x1111, 0x2222}, b[] = {0x3333, 0x4444};
    std::memcpy(device.planeBytes(0).data(), a, 4);
    std::memcpy(device.planeBytes(1).data(), b, 4);
    device.open(IoImageDataDevice::Read);
    std::uint16_t line[4];
    // Stride 8 is 2 pixels times 2 planes times 2 bytes.
    device.packedImage(line, 8);
    // Pixel by pixel: plane 0, then plane 1.
    EXPECT_EQ(std::vector<std::uint16_t>(line, line + 4), (std::vector<std::uint16_t>{0x1111, 0x3333, 0x2222, 0x4444}));
}

TEST(IoImageDataDevice, setPackedImageRoundTripsThroughAlignedPlanes)
{
    PixelDeviceConfig cfg = config(3, 2, 16, 1, 3, IoImageDataDevice::Rgb);
    cfg.lineAlignment = 4;  // 6-byte lines stored 8 apart
    TestImageDataDevice source(cfg);
    source.fillPattern();
    source.open(IoImageDataDevice::Read);
    // 3 pixels times 3 planes times 2 bytes is 18, with no padding in the caller's lines.
    const long long stride = 3 * 3 * 2;
    std::vector<char> packed(std::size_t(2 * stride));
    source.packedImage(packed.data(), stride);

    TestImageDataDevice target(cfg);
    target.open(IoImageDataDevice::Write);
    target.setPackedImage(packed.data(), stride);
    for (long long p = 0; p < 3; ++p)
        EXPECT_EQ(target.planeBytes(p), source.planeBytes(p)) << "plane " << p;
    // Each plane is written once, with the device's aligned stride of 8, not the caller's 18, so
    // the samples are split into a plane-shaped buffer before each write.
    EXPECT_EQ(target.log, (std::vector<std::string>{"setCurrentPlane 0", "writeCurrentPlane 8", "setCurrentPlane 1",
                                                    "writeCurrentPlane 8", "setCurrentPlane 2",
                                                    "writeCurrentPlane 8"}));
}

TEST(IoImageDataDevice, planarImageSplitsComponentsInStoredOrder)
{
    // One plane, width 2, height 1, three 8-bit components, stride 2.
    TestImageDataDevice device(config(2, 1, 8, 3, 1, IoImageDataDevice::Rgb));
    // Stored pixel-interleaved: pixel 0 holds the first three bytes, pixel 1 the next three.
    std::memcpy(device.planeBytes(0).data(), "\x01\x02\x03\x04\x05\x06", 6);
    device.open(IoImageDataDevice::Read);
    char dst[6];
    // Stride 2 is one line of two 1-byte samples per component block.
    device.planarImage(dst, 2);
    // The component blocks keep stored order; Rgb does not reverse them as packing planes would.
    EXPECT_EQ(std::string(dst, 6), std::string("\x01\x04\x02\x05\x03\x06", 6));
}

TEST(IoImageDataDevice, planarImageReadsEachPlaneIntoItsBlockWithoutReordering)
{
    TestImageDataDevice device(config(2, 2, 16, 1, 3, IoImageDataDevice::Rgb));
    device.fillPattern();
    device.open(IoImageDataDevice::Read);
    const long long stride = 6;  // 4 bytes of samples, 2 of slack
    std::vector<char> dst(std::size_t(3 * 2 * stride));
    device.planarImage(dst.data(), stride);
    // Plane p goes to block p without the Rgb reversal, each block holding 2 lines of the caller's
    // stride.
    for (long long p = 0; p < 3; ++p)
        for (long long y = 0; y < 2; ++y)
            EXPECT_EQ(samples(dst.data() + (p * 2 + y) * stride, 2, 2),
                      (std::vector<std::uint64_t>{device.patternValue(p, 0, y, 0), device.patternValue(p, 1, y, 0)}))
                << "plane " << p << " line " << y;
}

TEST(IoImageDataDevice, floatConversionKeepsValuesUnscaled)
{
    // 12-bit samples 0, 1, 4095, stored in 16 bits, lines of 6 bytes
    // stored 8 apart.
    PixelDeviceConfig cfg = config(3, 2, 12, 1, 1);
    cfg.bitsStored = 16;
    cfg.lineAlignment = 4;
    TestImageDataDevice device(cfg);
    const std::uint16_t values[] = {0, 1, 4095};
    for (long long y = 0; y < 2; ++y)
        for (long long x = 0; x < 3; ++x)
            device.setSample(0, x, y, 0, values[x]);
    device.open(IoImageDataDevice::Read);
    float dst[2][3];
    // Stride of 12 bytes, one row of three floats.
    device.packedImageToFloat(&dst[0][0], sizeof dst[0]);
    for (int y = 0; y < 2; ++y) {
        // Values are not scaled to a range or by bit depth: 4095 stays 4095.
        EXPECT_EQ(dst[y][0], 0.0f);
        EXPECT_EQ(dst[y][1], 1.0f);
        EXPECT_EQ(dst[y][2], 4095.0f);
    }
}

TEST(IoImageDataDevice, floatConversionOfPaddedInterleavedLines)
{
    // Pixel line of 9 bytes (3 pixels x 3 components of 8 bits) stored at
    // line alignment 4, i.e. 12 bytes apart.
    PixelDeviceConfig cfg = config(3, 3, 8, 3, 1);
    cfg.lineAlignment = 4;
    TestImageDataDevice device(cfg);
    device.fillPattern();
    device.open(IoImageDataDevice::Read);
    // 9 floats of 4 bytes plus 4 spare bytes per line.
    const long long stride = 9 * 4 + 4;
    std::vector<char> dst(std::size_t(3 * stride));
    device.packedImageToFloat(reinterpret_cast<float*>(dst.data()), stride);
    // The device reads once with its own 12-byte stride into a temporary, since the caller's lines
    // hold floats 40 bytes apart.
    EXPECT_EQ(device.log, (std::vector<std::string>{"setCurrentPlane 0", "readCurrentPlane 12"}));
    for (long long y = 0; y < 3; ++y)
        for (long long i = 0; i < 9; ++i) {
            float f;
            std::memcpy(&f, dst.data() + y * stride + i * 4, 4);
            EXPECT_EQ(f, float(device.patternValue(0, i / 3, y, i % 3))) << y << "," << i;
        }
}

TEST(IoImageDataDevice, floatConversionOfPlanesFollowsThePlaneOrderRule)
{
    TestImageDataDevice device(config(2, 1, 10, 1, 3, IoImageDataDevice::Rgb));
    device.fillPattern();
    device.open(IoImageDataDevice::Read);
    float line[6];
    // sizeof line is 24 bytes, one line of 2 pixels times 3 floats.
    device.packedImageToFloat(line, sizeof line);
    for (long long x = 0; x < 2; ++x)
        for (long long p = 0; p < 3; ++p)
            EXPECT_EQ(line[x * 3 + (2 - p)], float(device.patternValue(p, x, 0, 0)));
}

TEST(IoImageDataDevice, floatConversionCopiesOnlyFloatSamplesUnchanged)
{
    // Float samples: the bytes equal those of packedImage.
    PixelDeviceConfig cfg = config(2, 1, 32, 1, 1);
    // Floating-point samples of 32 bits are already floats.
    cfg.dataFormat = IoImageDataDevice::FloatingPoint;
    TestImageDataDevice floats(cfg);
    const float stored[] = {1.5f, -2.25f};
    std::memcpy(floats.planeBytes(0).data(), stored, sizeof stored);
    floats.open(IoImageDataDevice::Read);
    float out[2], rect[2];
    floats.packedImageToFloat(out, sizeof out);
    // Compared with memcmp so the check is bit-exact, not a float comparison.
    EXPECT_EQ(std::memcmp(out, stored, sizeof out), 0);
    floats.packedImageRectToFloat(rect, sizeof rect, Kiv::Rectangle{0, 0, 2, 1});
    EXPECT_EQ(std::memcmp(rect, stored, sizeof rect), 0);

    // 32-bit unsigned samples are converted by value like any other.
    TestImageDataDevice integers(config(2, 1, 32, 1, 1));
    integers.setSample(0, 0, 0, 0, 4000000000u);
    integers.setSample(0, 1, 0, 0, 7);
    integers.open(IoImageDataDevice::Read);
    integers.packedImageToFloat(out, sizeof out);
    // 4000000000 is 15625000 times 256, which fits a float's 24-bit significand, so the comparison
    // is exact.
    EXPECT_EQ(out[0], 4000000000.0f);
    EXPECT_EQ(out[1], 7.0f);
    integers.packedImageRectToFloat(rect, sizeof rect, Kiv::Rectangle{0, 0, 2, 1});
    EXPECT_EQ(rect[0], 4000000000.0f);

    // Floating-point samples of another width cannot be handed out as floats.
    cfg.bitsUsed = cfg.bitsStored = 16;
    TestImageDataDevice halves(cfg);
    halves.open(IoImageDataDevice::Read);
    EXPECT_THROW(halves.packedImageToFloat(out, sizeof out), std::logic_error);
    EXPECT_THROW(halves.packedImageRectToFloat(out, sizeof out, Kiv::Rectangle{0, 0, 2, 1}), std::logic_error);
}

TEST(IoImageDataDevice, rectanglesOfASinglePlane)
{
    // A line is 5 pixels times 2 components times 2 bytes = 20 bytes, stored at alignment 8 in 24.
    PixelDeviceConfig cfg = config(5, 4, 16, 2, 1);
    cfg.lineAlignment = 8;
    TestImageDataDevice device(cfg);
    device.fillPattern();
    device.open(IoImageDataDevice::Read);
    // Rectangle at x 1, y 2, 3 pixels wide and 2 lines high.
    const Kiv::Rectangle rect{1, 2, 3, 2};

    std::vector<char> packed(2 * 20);
    device.packedImageRect(packed.data(), 20, rect);
    // The rectangle is read straight into the caller's buffer with the caller's stride of 20.
    EXPECT_EQ(device.lastBuffer, packed.data());
    EXPECT_EQ(device.log.back(), "readCurrentPlaneRect 1,2,3,2");

    // 3 pixels x 2 components x 2 bytes = 12 bytes, aligned to 16 for the temporary.
    std::vector<float> floats(2 * 7);
    device.log.clear();
    // Stride of 7 floats leaves one spare float after the 6 samples of each line.
    device.packedImageRectToFloat(floats.data(), 7 * sizeof(float), rect);
    // Float conversion reads into a temporary first and then converts into the caller's buffer.
    EXPECT_NE(device.lastBuffer, static_cast<const void*>(floats.data()));
    for (long long y = 0; y < 2; ++y)
        for (long long i = 0; i < 6; ++i) {
            // Float i of a line is pixel rect.x + i / 2, component i % 2.
            const std::uint64_t v = device.patternValue(0, rect.x + i / 2, rect.y + y, i % 2);
            EXPECT_EQ(samples(packed.data() + y * 20 + i * 2, 1, 2)[0], v);
            EXPECT_EQ(floats[std::size_t(y * 7 + i)], float(v));
        }
    EXPECT_EQ(device.log, (std::vector<std::string>{"setCurrentPlane 0", "readCurrentPlaneRect 1,2,3,2"}));

    // The device judges the rectangle; its failure passes through.
    EXPECT_THROW(device.packedImageRect(packed.data(), 20, Kiv::Rectangle{3, 0, 3, 1}), std::out_of_range);
}

TEST(IoImageDataDevice, rectanglesRefuseSeveralPlanes)
{
    TestImageDataDevice device(config(2, 2, 8, 1, 2));
    device.open(IoImageDataDevice::Read);
    char dst[8];
    float f[8];
    const char* message = "IoImageDataDevice::packedImageRect: not implemented for multiple plane images";
    EXPECT_EQ(logicErrorOf([&] { device.packedImageRect(dst, 4, Kiv::Rectangle{0, 0, 1, 1}); }), message);
    // The float variant fails with packedImageRect's message too.
    EXPECT_EQ(logicErrorOf([&] { device.packedImageRectToFloat(f, 16, Kiv::Rectangle{0, 0, 1, 1}); }), message);
}

TEST(IoImageDataDevice, operationsRequireTheirOpenModeBit)
{
    TestImageDataDevice device(config(2, 2, 8, 1, 1));
    char bytes[16];
    float floats[4];
    const Kiv::Rectangle rect{0, 0, 1, 1};
    const std::vector<std::function<void()>> reads = {
        [&] { device.packedImage(bytes, 2); },
        [&] { device.planarImage(bytes, 2); },
        [&] { device.packedImageToFloat(floats, 8); },
        [&] { device.packedImageRect(bytes, 2, rect); },
        [&] { device.packedImageRectToFloat(floats, 8, rect); },
    };
    // Neither NotOpen nor Write has the Read bit.
    for (auto mode : {IoImageDataDevice::NotOpen, IoImageDataDevice::Write}) {
        device.open(mode);
        for (std::size_t i = 0; i < reads.size(); ++i)
            EXPECT_EQ(logicErrorOf(reads[i]), "IoImageDataDevice::readImage: not readible") << i;
    }
    device.open(IoImageDataDevice::Read);
    // Writing needs the Write bit; the Read bit alone is refused.
    EXPECT_EQ(logicErrorOf([&] { device.setPackedImage(bytes, 2); }), "IoImageDataDevice::readImage: not writable");
    // No refused operation reached the device.
    EXPECT_TRUE(device.log.empty());
}

TEST(IoImageDataDevice, moreThanThirtyTwoBitsFailBeforeTheCallersBufferIsTouched)
{
    TestImageDataDevice device(config(2, 1, 40, 1, 2));
    device.open(IoImageDataDevice::Read | IoImageDataDevice::Write);
    std::vector<char> dst(32, 'x');
    // Converting between planes and interleaved samples supports at most 32 bits per sample.
    EXPECT_EQ(logicErrorOf([&] { device.packedImage(dst.data(), 16); }),
              "copyPlaneToComponent: unsupported bitdepth for conversion");
    // The refusal comes before any byte of the caller's buffer is written.
    EXPECT_EQ(dst, std::vector<char>(32, 'x'));
    EXPECT_EQ(logicErrorOf([&] { device.packedImageToFloat(reinterpret_cast<float*>(dst.data()), 16); }),
              "copyPlaneToComponent: unsupported bitdepth for conversion");
    EXPECT_EQ(dst, std::vector<char>(32, 'x'));
    device.log.clear();
    EXPECT_EQ(logicErrorOf([&] { device.setPackedImage(dst.data(), 16); }),
              "copyComponentToPlane: unsupported bitdepth for conversion");
    // Plane 0 is selected before the refusal, but no write follows.
    EXPECT_EQ(device.log, std::vector<std::string>{"setCurrentPlane 0"}) << "nothing written to the device";

    // One plane of 64-bit samples is passed through untouched.
    TestImageDataDevice wide(config(1, 1, 64, 1, 1));
    wide.setSample(0, 0, 0, 0, 0x0102030405060708ull);
    wide.open(IoImageDataDevice::Read);
    std::uint64_t v = 0;
    // Stride 8 is one 64-bit sample.
    wide.packedImage(&v, 8);
    EXPECT_EQ(v, 0x0102030405060708ull);
}

TEST(IoImageDataDevice, noPlanesReadsAndWritesNothing)
{
    // Zero planes: every operation returns without touching the device or the buffer.
    TestImageDataDevice device(config(2, 2, 8, 1, 0));
    device.open(IoImageDataDevice::Read);
    std::vector<char> dst(8, 'x');
    device.packedImage(dst.data(), 4);
    device.planarImage(dst.data(), 4);
    device.packedImageToFloat(reinterpret_cast<float*>(dst.data()), 4);
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(dst, std::vector<char>(8, 'x'));
}

TEST(IoImageDataDevice, framesWithoutLinesCopyNothing)
{
    // Height 0 with three planes: nothing to copy in either direction.
    TestImageDataDevice device(config(2, 0, 8, 1, 3));
    device.open(IoImageDataDevice::Read | IoImageDataDevice::Write);
    std::vector<char> buffer(8, 'x');
    device.setPackedImage(buffer.data(), 6);
    device.packedImage(buffer.data(), 6);
    device.planarImage(buffer.data(), 2);
    device.packedImageToFloat(reinterpret_cast<float*>(buffer.data()), 24);
    // Even setPackedImage leaves the buffer as it was.
    EXPECT_EQ(buffer, std::vector<char>(8, 'x'));
}

// Devices whose description would make a copy run outside a buffer are
// refused before anything is read or written.
TEST(IoImageDataDevice, unsafeDescriptionsAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(PixelDeviceConfig&)> describe;
    };
    // Most cases also set two planes so that the multi-plane copy path is taken; Rgb needs 3
    // planes and FourChannelColor needs 4.
    const Case cases[] = {
        {"rgb with two planes", [](PixelDeviceConfig& c) { c.planes = 2; c.interpretation = IoImageDataDevice::Rgb; }},
        {"rgb with four planes", [](PixelDeviceConfig& c) { c.planes = 4; c.interpretation = IoImageDataDevice::Rgb; }},
        {"four-channel colour with three planes",
         [](PixelDeviceConfig& c) { c.planes = 3; c.interpretation = IoImageDataDevice::FourChannelColor; }},
        {"unknown interpretation",
         [](PixelDeviceConfig& c) { c.planes = 2; c.interpretation = static_cast<IoImageDataDevice::Interpretation>(7); }},
        {"16 significant bits stored in 8", [](PixelDeviceConfig& c) { c.planes = 2; c.bitsUsed = 16; }},
        {"8 significant bits stored in 16", [](PixelDeviceConfig& c) { c.planes = 2; c.bitsStored = 16; }},
        {"65 bits", [](PixelDeviceConfig& c) { c.bitsUsed = c.bitsStored = 65; }},
        {"several planes of several components", [](PixelDeviceConfig& c) { c.planes = 2; c.components = 3; }},
        {"several planes without components", [](PixelDeviceConfig& c) { c.components = 0; }},
        {"line alignment 0", [](PixelDeviceConfig& c) { c.planes = 2; c.lineAlignment = 0; }},
        {"line alignment -4", [](PixelDeviceConfig& c) { c.lineAlignment = -4; }},
        {"line size overflows",
         [](PixelDeviceConfig& c) { c.planes = 2; c.bitsUsed = c.bitsStored = 16; c.width = LLONG_MAX / 2 + 1; }},
        {"plane size overflows", [](PixelDeviceConfig& c) { c.planes = 2; c.width = 3; c.height = LLONG_MAX / 2; }},
        {"negative height", [](PixelDeviceConfig& c) { c.planes = 2; c.height = -1; }},
        {"negative width", [](PixelDeviceConfig& c) { c.width = -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base description of 2 by 2, 8-bit, 3 planes is valid; each case then changes
        // `reported`.
        TestImageDataDevice device(config(2, 2, 8, 1, 3));
        c.describe(device.reported);
        device.open(IoImageDataDevice::Read | IoImageDataDevice::Write);
        std::vector<char> buffer(256, 'x');
        const std::vector<std::function<void()>> operations = {
            [&] { device.packedImage(buffer.data(), 16); },
            [&] { device.setPackedImage(buffer.data(), 16); },
            [&] { device.packedImageToFloat(reinterpret_cast<float*>(buffer.data()), 64); },
        };
        for (std::size_t i = 0; i < operations.size(); ++i) {
            // Any exception type counts; what matters is that nothing happened before it.
            EXPECT_ANY_THROW(operations[i]()) << "operation " << i;
            // No plane call was made and the buffer keeps its filler.
            EXPECT_TRUE(device.log.empty()) << "operation " << i;
            EXPECT_EQ(buffer, std::vector<char>(256, 'x')) << "operation " << i;
        }
    }
}

TEST(IoImageDataDevice, planarImageRefusesSeveralPlanesOfSeveralComponents)
{
    TestImageDataDevice device(config(2, 2, 8, 2, 2));
    device.open(IoImageDataDevice::Read);
    std::vector<char> dst(64);
    // planarImage accepts several planes or several components, but not both together.
    EXPECT_THROW(device.planarImage(dst.data(), 4), std::logic_error);
    // Refused before any plane was selected.
    EXPECT_TRUE(device.log.empty());
}

TEST(IoImageDataDevice, planesThatDifferInGeometryAreRefused)
{
    TestImageDataDevice device(config(2, 2, 8, 1, 3));
    // The hook changes the reported height as soon as plane 1 is selected, so geometry is checked
    // per plane.
    device.onSetCurrentPlane = [](TestImageDataDevice& d, long long plane) {
        if (plane == 1)
            d.reported.height = 3;
    };
    device.open(IoImageDataDevice::Read);
    std::vector<char> dst(64);
    EXPECT_THROW(device.packedImage(dst.data(), 6), std::logic_error);
    // Plane 0 is read with the device's 2-byte stride into a temporary; the change is found after
    // selecting plane 1 and before reading it.
    EXPECT_EQ(device.log,
              (std::vector<std::string>{"setCurrentPlane 0", "readCurrentPlane 2", "setCurrentPlane 1"}));
}

} // namespace

namespace {

// A single plane is handed over at its stored sample width, so frames whose
// significant bits do not match it (0 bits, 8 used of 16 stored) still read
// whole or by rectangle; the operations that convert or interleave samples
// keep refusing them.
TEST(IoImageDataDevice, singlePlaneReadsIgnoreTheSignificantBits)
{
    struct Case
    {
        const char* name;
        long long bitsUsed;
        long long bitsStored;
        bool widthsDiffer;
    };
    const Case cases[] = {
        {"0 significant bits", 0, 8, false}, {"8 used of 16 stored", 8, 16, true}, {"16 used of 32", 16, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bits start at 8 and are then overridden per case.
        PixelDeviceConfig cfg = config(3, 2, 8, 1, 1);
        cfg.bitsUsed = c.bitsUsed;
        cfg.bitsStored = c.bitsStored;
        TestImageDataDevice device(cfg);
        device.fillPattern();
        device.open(IoImageDataDevice::Read);
        // The device's own line stride, so the whole image can be compared byte for byte with the
        // plane.
        const long long stride = device.stride();
        std::vector<unsigned char> whole(static_cast<std::size_t>(stride * 2), 0xEE);
        device.packedImage(whole.data(), stride);
        // The output equals the stored bytes, whatever the significant bits say.
        EXPECT_EQ(whole, device.planeBytes(0));
        std::vector<unsigned char> rect(static_cast<std::size_t>(stride), 0xEE);
        device.packedImageRect(rect.data(), stride, Kiv::Rectangle{0, 1, 3, 1});
        // Matches the plane's second stored line.
        EXPECT_TRUE(std::equal(rect.begin(), rect.end(), device.planeBytes(0).begin() + stride));
        // Only cases whose used and stored widths differ are checked for refusal; 0 significant
        // bits skips these operations.
        if (c.widthsDiffer) {
            std::vector<float> floats(6);
            // 6 floats of 3 pixels per line at a stride of 12 bytes.
            EXPECT_THROW(device.packedImageToFloat(floats.data(), 12), std::logic_error);
            EXPECT_THROW(device.planarImage(whole.data(), stride), std::logic_error);
        }
    }
}

} // namespace
