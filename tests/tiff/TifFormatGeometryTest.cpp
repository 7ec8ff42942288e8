/*
 * Checks how BaseFormat derives image geometry and legacy attributes from a TIFF directory's
 * Fields, and how Fields is read from a libtiff handle. The fields helper builds a small stripped
 * directory that each case adjusts. A Format is built from it and compared with a table of
 * expected values. The attribute test checks makeAttributes' JSON, including the numeric kinds of
 * its values. The last test sets a few tags on fresh libtiff write handles and checks which
 * missing tag Fields reports and which libtiff defaults it picks up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Expect.h"
#include "support/TempDir.h"
#include "tiff/TifBaseFormat.h"
#include "tiff/TifFields.h"

namespace {

using Fields = Kiv::TifFileDevice::Fields;
using Format = Kiv::TifFileDevice::BaseFormat;
using nlohmann::json;

// Every directory made here is 100 x 50 and unsigned, in strips of 16 rows, and contiguous unless
// planar is 2. color is set from photometric 2 up and rgba from 4 up, so palette (3) is color
// without rgba, while CMYK (5) and YCbCr (6) are both.
Fields fields(std::uint32_t bits, std::uint32_t samples, std::uint32_t photometric, std::uint32_t planar = 1)
{
    Fields f;
    f.width = 100;
    f.length = 50;
    f.bitsPerSample = bits;
    f.storedBitsPerSample = bits;
    f.samplesPerPixel = samples;
    f.photometric = photometric;
    f.planarConfig = planar;
    f.sampleFormat = 1;
    f.rowsPerStrip = 16;
    f.color = photometric >= 2;
    f.rgba = photometric >= 4;
    return f;
}

TEST(TifFormatGeometry, describesSamplesComponentsAndPlanes)
{
    struct Case
    {
        const char* name;
        Fields fields;
        // Expected bits stored and used per component, components per pixel and planes; stored
        // bits round up to 8, 16 or 32, and 64-bit samples expect 0 stored.
        long long stored, used, components, planes;
        Kiv::IoImageDataDevice::Interpretation interpretation;
    };
    using I = Kiv::IoImageDataDevice::Interpretation;
    // Separate planes turn samples into planes of one component, except with rgba set: separate
    // 16-bit CMYK still expects one plane of 3 components at 8 bits. Four RGB samples expect 3
    // components, and palette expands to 3 components.
    std::vector<Case> cases = {
        {"1-bit grey", fields(1, 1, 1), 8, 8, 1, 1, I::Independent},
        {"8-bit grey", fields(8, 1, 1), 8, 8, 1, 1, I::Independent},
        {"12-bit grey", fields(12, 1, 1), 16, 12, 1, 1, I::Independent},
        {"24-bit grey", fields(24, 1, 1), 32, 24, 1, 1, I::Independent},
        {"64-bit grey", fields(64, 1, 1), 0, 64, 1, 1, I::Independent},
        {"two grey samples", fields(8, 2, 1), 8, 8, 2, 1, I::Independent},
        {"two separate grey planes", fields(16, 2, 1, 2), 16, 16, 1, 2, I::Independent},
        {"RGB", fields(8, 3, 2), 8, 8, 3, 1, I::Rgb},
        {"RGB with alpha", fields(8, 4, 2), 8, 8, 3, 1, I::Rgb},
        {"separate RGB with alpha", fields(8, 4, 2, 2), 8, 8, 1, 3, I::Rgb},
        {"palette", fields(4, 1, 3), 8, 8, 3, 1, I::Rgb},
        {"CMYK through RGBA", fields(16, 4, 5, 2), 8, 8, 3, 1, I::Rgb},
        {"YCbCr through RGBA", fields(8, 3, 6), 8, 8, 3, 1, I::Rgb},
    };
    // MaxSampleValue narrows the significant bits: 1023 needs 10 bits, so a 16-bit sample reports
    // 10 used.
    Fields withMax = fields(16, 1, 1);
    withMax.maxSampleValue = 1023;
    cases.push_back({"16-bit with MaxSampleValue 1023", withMax, 16, 10, 1, 1, I::Independent});
    withMax.maxSampleValue = 0x10000 | 0xFF;  // only the low 16 bits count
    cases.push_back({"MaxSampleValue beyond the sample width", withMax, 16, 8, 1, 1, I::Independent});
    Fields wrapped = fields(12, 1, 1);
    wrapped.maxSampleValue = 4096;  // masked to 12 bits: 0
    cases.push_back({"MaxSampleValue masking to 0", wrapped, 16, 0, 1, 1, I::Independent});
    Fields floats = fields(32, 1, 1);
    floats.sampleFormat = 3;
    cases.push_back({"float", floats, 32, 32, 1, 1, I::Independent});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the Fields vary between cases, and the expected data format depends only on
        // sampleFormat, with 3 meaning floating point.
        Format f(nullptr, c.fields, {8});
        EXPECT_EQ(f.bitsPerComponentStored(), c.stored);
        EXPECT_EQ(f.bitsPerComponentUsed(), c.used);
        EXPECT_EQ(f.componentsPerPixel(), c.components);
        EXPECT_EQ(f.planes(), c.planes);
        EXPECT_EQ(f.interpretation(), c.interpretation);
        EXPECT_EQ(f.dataFormat(), c.fields.sampleFormat == 3 ? Kiv::IoImageDataDevice::FloatingPoint
                                                              : Kiv::IoImageDataDevice::UnsignedInteger);
    }
}

TEST(TifFormatGeometry, legacyAttributes)
{
    // For 8-bit grey a row is 100 bytes; with rowsPerStrip 16 and no tiles, the strip is reported
    // as a 100 x 16 tile.
    Format grey(nullptr, fields(8, 1, 1), {8});
    const json a = grey.makeAttributes(1);
    EXPECT_EQ(a, json::parse(R"({"uiWidth_u32": 100, "uiWidthBytes_u32": 100, "uiHeight_u32": 50, "uiComp_u32": 1,
        "uiBpcInMemory_u32": 8, "uiBpcSignificant_u32": 8, "uiSequenceCount_u32": 1, "eCompression_i32": 0,
        "dCompressionParam_dbl": 1.0, "uiTileWidth_u32": 100, "uiTileHeight_u32": 16})"));
    EXPECT_TRUE(a.at("uiWidth_u32").is_number_unsigned());
    EXPECT_TRUE(a.at("eCompression_i32").is_number_integer() && !a.at("eCompression_i32").is_number_unsigned());

    // Three pixels of 3 one-byte components are 9 bytes, yet 12 is expected, so the legacy row
    // width is padded beyond the bare pixel bytes.
    Fields rgb = fields(8, 3, 2);
    rgb.width = 3;
    EXPECT_EQ(Format(nullptr, rgb, {8}).makeAttributes(1).at("uiWidthBytes_u32"), 12);

    // Two separate 12-bit planes: uiComp counts 1 component times 2 planes, and samples are stored
    // in 16 bits with 12 significant. A row is 5 pixels x 2 planes x 2 bytes = 20. With
    // rowsPerStrip 0 the tile tags give 16 x 32, and the sequence count echoes the argument.
    Fields planes12 = fields(12, 2, 1, 2);
    planes12.width = 5;
    planes12.rowsPerStrip = 0;
    planes12.tileWidth = 16;
    planes12.tileLength = 32;
    const json t = Format(nullptr, planes12, {8}).makeAttributes(7);
    EXPECT_EQ(t.at("uiComp_u32"), 2);
    EXPECT_EQ(t.at("uiWidthBytes_u32"), 20);
    EXPECT_EQ(t.at("uiBpcInMemory_u32"), 16);
    EXPECT_EQ(t.at("uiBpcSignificant_u32"), 12);
    EXPECT_EQ(t.at("uiSequenceCount_u32"), 7);
    EXPECT_EQ(t.at("uiTileWidth_u32"), 16);
    EXPECT_EQ(t.at("uiTileHeight_u32"), 32);

    Fields neither = fields(8, 1, 1);
    neither.rowsPerStrip = 0;
    const json n = Format(nullptr, neither, {8}).makeAttributes(1);
    EXPECT_FALSE(n.contains("uiTileWidth_u32"));
    EXPECT_FALSE(n.contains("uiTileHeight_u32"));

    // A row too long for the legacy 32-bit width is refused, not wrapped.
    Fields huge = fields(32, 3, 2);
    huge.width = 0xFFFFFFFFu;
    EXPECT_THROW(Format(nullptr, huge, {8}).makeAttributes(1), std::runtime_error);
}

TEST(TifFormatGeometry, requiredTagsOfADirectory)
{
    // A directory being filled for writing has only what was set: the
    // checks run in order and libtiff's defaults stand in where it has them.
    struct Case
    {
        const char* name;
        std::function<void(TIFF*)> set;
        const char* error;
    };
    const auto size = [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 10u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 20u);
    };
    // Only the first missing tag is named: with nothing set it is the width, and with width and
    // length set it is photometric.
    const Case cases[] = {
        {"nothing", [](TIFF*) {}, "missing IMAGEWIDTH tag"},
        {"size only", size, "missing PHOTOMETRIC tag"},
        {"enough",
         [&](TIFF* t) {
             size(t);
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 1);
         },
         nullptr},
    };
    Qv3Test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reopens the same path for writing, so it starts from an empty directory, not
        // from the previous case's tags.
        TIFF* tif = TIFFOpen(dir.file("fields.tif").c_str(), "w");
        ASSERT_NE(tif, nullptr);
        c.set(tif);
        if (c.error) {
            EXPECT_THROW_MSG(Fields{tif}, std::runtime_error, c.error);
        } else {
            const Fields f(tif);
            EXPECT_EQ(f.width, 10u);
            EXPECT_EQ(f.length, 20u);
            // libtiff's defaults: 1 bit, 1 sample, contiguous, unsigned, no
            // compression, one strip for the whole image.
            EXPECT_EQ(f.bitsPerSample, 1u);
            EXPECT_EQ(f.samplesPerPixel, 1u);
            EXPECT_EQ(f.planarConfig, 1u);
            EXPECT_EQ(f.sampleFormat, 1u);
            EXPECT_EQ(f.compression, 1u);
            // One strip for the whole image shows as rowsPerStrip equal to the 20-row length.
            EXPECT_EQ(f.rowsPerStrip, 20u);
            EXPECT_EQ(f.maxSampleValue, 0u);
            EXPECT_FALSE(f.color);
            EXPECT_FALSE(f.dirty);
        }
        TIFFClose(tif);
    }

    // libtiff keeps tile width and length as one pair: a width alone reads
    // with length 0, which is neither tiled nor striped.
    TIFF* tif = TIFFOpen(dir.file("tiles.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    size(tif);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 1);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
    const Fields f(tif);
    TIFFClose(tif);
    // Asked with null arguments, isTiled and isStriped both answer false for this half-tiled
    // directory.
    Format format(nullptr, f, {8});
    EXPECT_FALSE(format.isTiled(nullptr, nullptr));
    EXPECT_FALSE(format.isStriped(nullptr));
}

} // namespace
