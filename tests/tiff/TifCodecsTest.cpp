// One small frame in every compression libtiff decodes here, each read
// right: made by libtiff's tiffcp and by libtiff's own encoders from known
// pixels, or laid out byte by byte for the codecs nothing here encodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffMaker.h"
#include "support/TiffTools.h"
#include "TifReading.h"

namespace {

using TifTest::Bytes;
using Qv3Test::TiffBytes;
using Qv3Test::withEntry;

constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 48;

Bytes asBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// An 8-bit grey frame of smooth gradients, which the lossy codecs keep
// within a few levels, and the same as an RGB frame.
std::string greyPixels()
{
    std::string p;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            p.push_back(static_cast<char>(x * 3 + y * 2));
    return p;
}

std::string rgbPixels(bool alpha = false)
{
    std::string p;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (std::uint32_t k = 0; k < 3; ++k)
                p.push_back(static_cast<char>(x * 2 + y * 2 + k * 40));
            // Opaque: libtiff's LERC encoder sends an alpha sample of only
            // 0 and 255 as the blob's mask of valid pixels, and the colour
            // of a clear pixel is lost.
            if (alpha)
                p.push_back('\xff');
        }
    return p;
}

// A bilevel page of min-is-white rows, each one black run (the one layout
// libtiff's RLE/W decoder reads right), and the frame it reads as.
std::string bilevelPixels(Bytes* frame)
{
    std::string p;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::string row(kWidth / 8, '\0');
        for (std::uint32_t x = y % 20; x < y % 20 + 12; ++x)
            row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> (x % 8));
        p += row;
    }
    frame->clear();
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            frame->push_back(x >= y % 20 && x < y % 20 + 12 ? 0x00 : 0xFF);
    return p;
}

Qv3Test::TiffImage image(std::uint16_t bits, std::uint16_t samples, std::uint16_t photometric,
                         const std::string& pixels)
{
    Qv3Test::TiffImage im;
    im.width = kWidth;
    im.height = kHeight;
    im.bitsPerSample = bits;
    im.samplesPerPixel = samples;
    im.photometric = photometric;
    im.pixels = pixels;
    return im;
}

std::string encoded(Qv3Test::TiffImage im, std::uint16_t compression)
{
    im.compression = compression;
    return Qv3Test::makeTiff(im);
}

// Old-style JPEG: the whole JPEG stream of tiffcp's JPEG file (its tables,
// then its one strip) where JPEGInterchangeFormat points.
std::string oldStyleJpeg(const std::string& jpeg)
{
    TifTest::Opened opened(jpeg);
    std::uint32_t count = 0;
    void* tables = nullptr;
    EXPECT_EQ(TIFFGetField(opened.tif, TIFFTAG_JPEGTABLES, &count, &tables), 1);
    std::string strip(static_cast<std::size_t>(TIFFRawStripSize64(opened.tif, 0)), '\0');
    TIFFReadRawStrip(opened.tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    // The tables end with EOI, the strip begins with SOI.
    const std::string stream =
        std::string(static_cast<const char*>(tables), count - 2) + strip.substr(2);
    TiffBytes t = TiffBytes::grey(kWidth, kHeight, 8, stream);
    t.shortEntry(259, 6);
    t.shortEntry(512, 1);  // baseline process
    t.longEntry(513, 8);   // the stream is the first block
    t.longEntry(514, static_cast<std::uint32_t>(stream.size()));
    return t.build();
}

// A JBIG stream of variable length (VLENGTH, options bit 0x20): tiffcp's
// stream of the page with a header that claims 16 rows more, and after its
// last stripe a NEWLEN marker segment (0xFF 0x05, then the rows, 32 bits
// big-endian) that lowers the rows to the page's. A stripe codes L0 rows
// from the rows above it only, so while the page's last row ends a stripe
// the stripes are the same whatever rows the header claims.
std::string variableLengthJbig(const std::string& jbig)
{
    TifTest::Opened opened(jbig);
    std::string stream(static_cast<std::size_t>(TIFFGetStrileByteCount(opened.tif, 0)), '\0');
    TIFFReadRawStrip(opened.tif, 0, stream.data(), static_cast<tmsize_t>(stream.size()));
    // libtiff stores a JBIG stream bit-reversed in a file of the default
    // fill order.
    const auto reverse = [&] {
        TIFFReverseBits(reinterpret_cast<std::uint8_t*>(stream.data()), static_cast<tmsize_t>(stream.size()));
    };
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    reverse();
    // YD at byte 8, L0 at byte 12, the options byte at 19.
    EXPECT_EQ(stream.substr(8, 4), be32(kHeight));
    EXPECT_EQ(kHeight % static_cast<unsigned char>(stream.at(15)), 0u) << "the last stripe is cut short";
    stream.replace(8, 4, be32(kHeight + 16));
    stream[19] = static_cast<char>(stream[19] | 0x20);
    stream += "\xff\x05" + be32(kHeight);
    reverse();
    TiffBytes t = TiffBytes::grey(kWidth, kHeight, 1, stream);
    t.shortEntry(259, COMPRESSION_JBIG);
    t.shortEntry(262, PHOTOMETRIC_MINISWHITE);
    return t.build();
}

// The frame libtiff's RGBA reader makes of the file, top row first, as
// blue, green, red: the reference for colour models only that reader
// converts.
Bytes rgbaReference(const std::string& file)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("reference.tif");
    Qv3Test::writeFile(path, file);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    std::vector<std::uint32_t> raster(kWidth * kHeight);
    const bool read = tif && TIFFReadRGBAImageOriented(tif, kWidth, kHeight, raster.data(), ORIENTATION_TOPLEFT, 1);
    if (tif)
        TIFFClose(tif);
    Bytes out;
    if (!read)
        return out;
    for (std::uint32_t v : raster)
        out.insert(out.end(), {static_cast<unsigned char>(TIFFGetB(v)), static_cast<unsigned char>(TIFFGetG(v)),
                               static_cast<unsigned char>(TIFFGetR(v))});
    return out;
}

// The one strip of the file as libtiff's decoder gives it.
Bytes decodedStrip(const std::string& file)
{
    TifTest::Opened opened(file);
    Bytes strip(static_cast<std::size_t>(TIFFStripSize64(opened.tif)));
    if (TIFFReadEncodedStrip(opened.tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())) !=
        static_cast<tmsize_t>(strip.size()))
        strip.clear();
    return strip;
}

int largestDifference(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size())
        return 256;
    int d = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(int(a[i]) - int(b[i])));
    return d;
}

// The frame of a file as the device hands it out, or what the read threw,
// in both modes: strict (libtiff failures raise) and the default.
struct Read
{
    Bytes frame;
    std::string error;
};

Read readIn(const std::string& file, bool strict)
{
    Read r;
    try {
        if (strict) {
            r.frame = TifTest::readPacked(file, true);
        } else {
            r.frame = TifTest::readFrame(file);
        }
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

// NeXT, 2-bit grey, 8 pixels a row of 2 bytes: a literal row, a row of
// runs (grey in the top 2 bits, the count in the low 6), and a literal
// span (offset 1, 1 byte) over a white row.
std::string nextFile(Bytes* frame)
{
    const std::string strip("\x00\x1b\xe4"
                            "\x84\x44"
                            "\x40\x00\x01\x00\x01\x00",
                            11);
    TiffBytes t = TiffBytes::grey(8, 3, 2, strip);
    t.shortEntry(259, COMPRESSION_NEXT);
    // 2-bit values v widen to v << 6 | 0x3F.
    const unsigned char v[] = {0x3F, 0x7F, 0xBF, 0xFF};
    for (int p : {0, 1, 2, 3, 3, 2, 1, 0, 2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3, 0, 0, 0, 0})
        frame->push_back(v[p]);
    return t.build();
}

// ThunderScan, 4-bit grey, 6 pixels a row: raw pixels (0xC0 | value), a
// run repeating the last pixel (count in the low 6 bits), and 2-bit deltas
// (+1, +1, -1) from the last pixel; every row starts from 0.
std::string thunderScanFile(Bytes* frame)
{
    const std::string strip("\xc5\x03\xca\xc1"
                            "\xc7\x57\xc0\xcf",
                            8);
    TiffBytes t = TiffBytes::grey(6, 2, 4, strip);
    t.shortEntry(259, COMPRESSION_THUNDERSCAN);
    // 4-bit values v widen to v << 4 | 0x0F.
    for (int p : {5, 5, 5, 5, 10, 1, 7, 8, 9, 8, 0, 15})
        frame->push_back(static_cast<unsigned char>(p << 4 | 0x0F));
    return t.build();
}

TEST(TifCodecs, oneFrameInEveryCompressionLibtiffDecodesReadsRight)
{
    const std::string grey = greyPixels();
    const std::string rgb = rgbPixels();
    const std::string plain = encoded(image(8, 1, PHOTOMETRIC_MINISBLACK, grey), COMPRESSION_NONE);
    const std::string plainRgb = encoded(image(8, 3, PHOTOMETRIC_RGB, rgb), COMPRESSION_NONE);
    const std::string plainRgba = encoded(image(8, 4, PHOTOMETRIC_RGB, rgbPixels(true)), COMPRESSION_NONE);
    Bytes page;
    const std::string bilevel = encoded(image(1, 1, PHOTOMETRIC_MINISWHITE, bilevelPixels(&page)), COMPRESSION_NONE);
    Bytes bgr;
    for (std::size_t i = 0; i < rgb.size(); i += 3)
        bgr.insert(bgr.end(), {static_cast<unsigned char>(rgb[i + 2]), static_cast<unsigned char>(rgb[i + 1]),
                               static_cast<unsigned char>(rgb[i])});
    // LogL luminance and LogLuv XYZ, as 32-bit floats.
    std::string luminance, xyz;
    for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
        const float y = 0.01f + static_cast<float>(i % kWidth) / kWidth;
        const float c[3] = {y * 0.9f, y, y * 1.1f};
        luminance.append(reinterpret_cast<const char*>(&y), 4);
        xyz.append(reinterpret_cast<const char*>(c), 12);
    }
    Qv3Test::TiffImage logL = image(32, 1, PHOTOMETRIC_LOGL, luminance);
    logL.sampleFormat = SAMPLEFORMAT_IEEEFP;
    Qv3Test::TiffImage logLuv = image(32, 3, PHOTOMETRIC_LOGLUV, xyz);
    logLuv.sampleFormat = SAMPLEFORMAT_IEEEFP;
    const std::string jpeg = Qv3Test::tiffcp(plain, "-c jpeg -r 48");
    const std::string jbig = Qv3Test::tiffcp(bilevel, "-c jbig");
    TiffBytes version2 = TiffBytes::grey(kWidth, kHeight, 8, Qv3Test::lercConstantBlob(kWidth, kHeight, 0x5a));
    version2.shortEntry(259, COMPRESSION_LERC);
    const std::string lercVersion2 = version2.build();
    const std::string pixarLog = encoded(image(8, 1, PHOTOMETRIC_MINISBLACK, grey), COMPRESSION_PIXARLOG);
    Bytes next, thunderScan;

    struct Case
    {
        const char* name;
        std::uint16_t compression;
        std::string file;
        Bytes expected;
        int tolerance = 0;  // the largest difference a lossy codec may make
    };
    const std::vector<Case> cases = {
        {"none", COMPRESSION_NONE, plain, asBytes(grey)},
        {"LZW", COMPRESSION_LZW, Qv3Test::tiffcp(plain, "-c lzw"), asBytes(grey)},
        {"PackBits", COMPRESSION_PACKBITS, Qv3Test::tiffcp(plain, "-c packbits"), asBytes(grey)},
        {"Adobe deflate", COMPRESSION_ADOBE_DEFLATE, Qv3Test::tiffcp(plain, "-c zip"), asBytes(grey)},
        {"deflate", COMPRESSION_DEFLATE, withEntry(Qv3Test::tiffcp(plain, "-c zip"), 259, COMPRESSION_DEFLATE),
         asBytes(grey)},
        {"LZMA", COMPRESSION_LZMA, Qv3Test::tiffcp(plain, "-c lzma"), asBytes(grey)},
        {"ZSTD", COMPRESSION_ZSTD, Qv3Test::tiffcp(plain, "-c zstd"), asBytes(grey)},
        {"LERC", COMPRESSION_LERC, Qv3Test::tiffcp(plain, "-c lerc"), asBytes(grey)},
        {"LERC inside deflate", COMPRESSION_LERC, Qv3Test::tiffcp(plain, "-c lerc:s1"), asBytes(grey)},
        // Inside zstd, the blob's header is not looked at before decoding.
        {"LERC inside zstd", COMPRESSION_LERC, Qv3Test::tiffcp(plain, "-c lerc:s2"), asBytes(grey)},
        // A blob of version 2, whose header has no checksum, of one value.
        {"LERC, a blob of version 2", COMPRESSION_LERC, lercVersion2, Bytes(kWidth * kHeight, 0x5a)},
        // A blob of 3 values a pixel for 4 samples: the alpha is its mask.
        {"LERC, RGB with alpha", COMPRESSION_LERC, Qv3Test::tiffcp(plainRgba, "-c lerc"), bgr},
        // Strips of separate planes, 3 a plane, the last of each 8 rows.
        {"LERC, separate planes in strips of 20 rows", COMPRESSION_LERC,
         Qv3Test::tiffcp(plainRgb, "-c lerc -p separate -r 20"), bgr},
        // With FillOrder 2 (lsb-to-msb) libtiff stores a LERC or WebP stream
        // bit-reversed and reverses it back before decoding, a LERC blob
        // inside deflate before it is inflated; a JBIG stream it stores as
        // coded, where a file of the default order has it reversed.
        {"LERC, fill order lsb-to-msb", COMPRESSION_LERC, Qv3Test::tiffcp(plain, "-f lsb2msb -c lerc"),
         asBytes(grey)},
        {"LERC inside deflate, fill order lsb-to-msb", COMPRESSION_LERC,
         Qv3Test::tiffcp(plain, "-f lsb2msb -c lerc:s1"), asBytes(grey)},
        // 8-bit samples go through 11-bit logarithms and back, and libtiff
        // gets the last one wrong: the frame is what its decoder gives.
        {"PixarLog", COMPRESSION_PIXARLOG, pixarLog, decodedStrip(pixarLog)},
        {"JPEG", COMPRESSION_JPEG, jpeg, asBytes(grey), 8},
        // The same JPEG stream decodes to the same pixels.
        {"old-style JPEG", COMPRESSION_OJPEG, oldStyleJpeg(jpeg), TifTest::readFrame(jpeg)},
        {"WebP", COMPRESSION_WEBP, Qv3Test::tiffcp(plainRgb, "-c webp"), bgr, 24},
        // Lossless from a quality of 100: the pixels exactly.
        {"lossless WebP in strips of 20 rows", COMPRESSION_WEBP, Qv3Test::tiffcp(plainRgb, "-c webp:p100 -r 20"),
         bgr},
        {"lossless WebP, fill order lsb-to-msb", COMPRESSION_WEBP,
         Qv3Test::tiffcp(plainRgb, "-f lsb2msb -c webp:p100"), bgr},
        {"JBIG", COMPRESSION_JBIG, jbig, page},
        {"JBIG, fill order lsb-to-msb", COMPRESSION_JBIG, Qv3Test::tiffcp(bilevel, "-f lsb2msb -c jbig"), page},
        {"JBIG of variable length", COMPRESSION_JBIG, variableLengthJbig(jbig), page},
        {"CCITT group 3, 1-D", COMPRESSION_CCITTFAX3, Qv3Test::tiffcp(bilevel, "-c g3:1d"), page},
        {"CCITT group 3, 2-D", COMPRESSION_CCITTFAX3, Qv3Test::tiffcp(bilevel, "-c g3:2d:fill"), page},
        {"CCITT group 4", COMPRESSION_CCITTFAX4, Qv3Test::tiffcp(bilevel, "-c g4"), page},
        {"CCITT RLE", COMPRESSION_CCITTRLE,
         encoded(image(1, 1, PHOTOMETRIC_MINISWHITE, bilevelPixels(&page)), COMPRESSION_CCITTRLE), page},
        {"CCITT RLE/W", COMPRESSION_CCITTRLEW,
         encoded(image(1, 1, PHOTOMETRIC_MINISWHITE, bilevelPixels(&page)), COMPRESSION_CCITTRLEW), page},
        {"SGILog", COMPRESSION_SGILOG, encoded(logL, COMPRESSION_SGILOG), {}},
        {"SGILog24", COMPRESSION_SGILOG24, encoded(logLuv, COMPRESSION_SGILOG24), {}},
        {"NeXT", COMPRESSION_NEXT, nextFile(&next), next},
        {"ThunderScan", COMPRESSION_THUNDERSCAN, thunderScanFile(&thunderScan), thunderScan},
    };

    std::set<std::uint16_t> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        covered.insert(c.compression);
        // A file refused fails its own case, and the others still run.
        EXPECT_NO_THROW(EXPECT_EQ(TifTest::Opened(c.file).format->fields().compression, c.compression));
        // Only libtiff's RGBA reader converts LogL and LogLuv.
        const Bytes expected = c.expected.empty() ? rgbaReference(c.file) : c.expected;
        ASSERT_FALSE(expected.empty());
        Bytes got;
        EXPECT_NO_THROW(got = TifTest::readFrame(c.file));
        if (got.empty())
            continue;
        if (c.tolerance == 0)
            EXPECT_EQ(got, expected);
        else
            EXPECT_LE(largestDifference(got, expected), c.tolerance);
        EXPECT_NE(got, Bytes(got.size(), 0));
    }
    // Every compression libtiff here decodes has its case.
    TIFFCodec* codecs = TIFFGetConfiguredCODECs();
    for (const TIFFCodec* c = codecs; c && c->name; ++c)
        EXPECT_EQ(covered.count(c->scheme), 1u) << c->name << " (" << c->scheme << ") has no case";
    _TIFFfree(codecs);
}

// A bilevel page of 800 x 800 pixels in the fax codecs and JBIG, made by
// tiffcp in one strip: read exactly as it is, and refused when its strip is
// damaged as a write that never finished leaves it (its second half
// zeroed), when the strip is cut to half its bytes, and when the directory
// claims twice the rows the strip codes. libtiff's decoders take all of
// these for successes but report them in messages (an end of data or of
// page before the last row, a row of another width, fewer bytes than the
// strip), and would hand out rows the strip never coded. libtiff's RLE/W
// decoder reads right only pages of one black run a row, the page for RLE.
TEST(TifCodecs, damagedFaxAndJbigPagesAreRefused)
{
    constexpr std::uint32_t kSide = 800;
    // Letters of a sort: short runs that change from row to row; for RLE,
    // 40 pixels a row of one black run each.
    const auto makePage = [&](std::uint32_t width, bool text, Bytes* frame) {
        std::string pixels;
        for (std::uint32_t y = 0; y < kSide; ++y)
            for (std::uint32_t x = 0; x < width; x += 8) {
                unsigned char byte = 0;
                for (std::uint32_t b = 0; b < 8; ++b) {
                    const std::uint32_t px = x + b;
                    const bool ink = text ? (px / 7 + y / 9) % 5 == 0 && (px * 3 + y) % 11 < 6
                                          : px >= y % 20 && px < y % 20 + 12;
                    byte = static_cast<unsigned char>(byte | (ink ? 0x80 >> b : 0));
                    frame->push_back(ink ? 0x00 : 0xFF);
                }
                pixels.push_back(static_cast<char>(byte));
            }
        Qv3Test::TiffImage im = image(1, 1, PHOTOMETRIC_MINISWHITE, pixels);
        im.width = width;
        im.height = kSide;
        return im;
    };
    Bytes textFrame, runsFrame;
    const std::string plain = encoded(makePage(kSide, true, &textFrame), COMPRESSION_NONE);
    const Qv3Test::TiffImage runs = makePage(kWidth, false, &runsFrame);
    // What refuses each damaged page, in the default mode: libtiff's
    // failure (the decode gives fewer bytes than the strip), libtiff's
    // message of a decode it counts as a success, or the size the JBIG
    // stream states.
    struct Page
    {
        const char* name;
        std::string file;
        const Bytes& frame;
        std::string zeroed, cut, twiceOver;
    };
    const std::string failed = Kiv::TifPlaneReader::kShortDecode;
    const std::string reported = "TifFileDevice: strip 0 does not code the rows the frame needs (";
    const std::string rleEnds = reported + "Fax3DecodeRLE: Premature EOL at line 400 of strip 0 (got 0, expected 40))";
    const Page pages[] = {
        {"CCITT group 3, 1-D", Qv3Test::tiffcp(plain, "-c g3:1d -r 800"), textFrame, failed, failed, failed},
        {"CCITT group 3, 2-D", Qv3Test::tiffcp(plain, "-c g3:2d -r 800"), textFrame, failed, failed, failed},
        {"CCITT group 4", Qv3Test::tiffcp(plain, "-c g4 -r 800"), textFrame,
         reported + "Fax4Decode: Premature EOL at line 399 of strip 0 (got 43, expected 800))",
         reported + "Fax4Decode: Premature EOF at line 399 of strip 0 (x 43))",
         reported + "Fax4Decode: Premature EOL at line 800 of strip 0 (got 0, expected 800))"},
        {"JBIG", Qv3Test::tiffcp(plain, "-c jbig"), textFrame, failed, failed,
         "TifFileDevice: strip 0 holds a JBIG stream of 800 x 800 pixels, not the 800 x 1600 of the strip"},
        {"CCITT RLE", encoded(runs, COMPRESSION_CCITTRLE), runsFrame, rleEnds, failed, failed},
        {"CCITT RLE/W", encoded(runs, COMPRESSION_CCITTRLEW), runsFrame, rleEnds, failed, failed},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(TifTest::readFrame(p.file), p.frame);
        TifTest::Opened opened(p.file);
        ASSERT_EQ(TIFFNumberOfStrips(opened.tif), 1u);
        const auto offset = static_cast<std::size_t>(TIFFGetStrileOffset(opened.tif, 0));
        const auto bytes = static_cast<std::uint32_t>(TIFFGetStrileByteCount(opened.tif, 0));
        std::string zeroed = p.file;
        zeroed.replace(offset + bytes / 2, bytes - bytes / 2, bytes - bytes / 2, '\0');
        const struct
        {
            const char* name;
            std::string file;
            const std::string& error;
        } damaged[] = {
            {"second half zeroed", zeroed, p.zeroed},
            {"cut to half", withEntry(p.file, 279, bytes / 2), p.cut},
            {"rows claimed twice over", withEntry(withEntry(p.file, 257, 2 * kSide), 278, 2 * kSide), p.twiceOver},
        };
        for (const auto& d : damaged) {
            SCOPED_TRACE(d.name);
            EXPECT_EQ(readIn(d.file, false).error, d.error);
        }
    }
}

} // namespace

// JPEG strips whose stream codes fewer rows than the strip claims, made by
// tifffile in strips of 16 rows (grey, YCbCr, and CMYK, which libtiff's
// RGBA reader converts) with RowsPerStrip patched to 32: libjpeg
// decodes the 16 rows the stream's frame header states, and libtiff takes
// the strip as read, saying so only in a warning. SGILog and SGILog24
// strips, which only libtiff's RGBA reader converts, cut to half their
// bytes, with their second half zeroed (SGILog only: SGILog24 codes a
// pixel in every 3 bytes, zeros too), or claiming twice the rows they
// code: their decoder fails the strip; so does libtiff's old-style JPEG
// decoder for a stream claimed as twice its rows. Either way the read is
// refused in both modes, naming the check that refused it, where unchecked
// it handed out rows of zeros, or rows shifted from where they belong.
TEST(TifCodecs, jpegAndSgiLogStripsThatCodeFewerRowsAreRefused)
{
    const auto made = Qv3Test::tifffileMakeFiles(
        "y, x = np.mgrid[0:97, 0:131]\n"
        "g = ((x * 3 + y * 2) % 256).astype(np.uint8)\n"
        "rgb = np.stack([g, (g.astype(np.int32) + 60) % 256, 255 - g], -1).astype(np.uint8)\n"
        "tifffile.imwrite(folder + '/grey.tif', g, compression='jpeg', rowsperstrip=16)\n"
        "tifffile.imwrite(folder + '/ycbcr.tif', rgb, compression='jpeg', rowsperstrip=16, photometric='rgb')\n"
        "cmyk = np.concatenate([rgb, g[..., None]], -1)\n"
        "tifffile.imwrite(folder + '/cmyk.tif', cmyk, compression='jpeg', rowsperstrip=16,\n"
        "                 photometric='separated')\n"
        "for name in ('grey', 'ycbcr'):\n"
        "    frame = tifffile.imread(folder + '/' + name + '.tif')\n"
        "    if frame.ndim == 3:\n"
        "        frame = frame[..., ::-1]\n"
        "    open(folder + '/' + name + '.raw', 'wb').write(frame.tobytes())\n");
    // 97 rows of LogL luminance and LogLuv XYZ, one strip.
    std::string luminance, xyz;
    for (std::uint32_t i = 0; i < 131 * 97; ++i) {
        const float y = 0.01f + static_cast<float>(i % 131) / 131;
        const float c[3] = {y * 0.9f, y, y * 1.1f};
        luminance.append(reinterpret_cast<const char*>(&y), 4);
        xyz.append(reinterpret_cast<const char*>(c), 12);
    }
    const auto logImage = [](std::uint16_t samples, std::uint16_t photometric, const std::string& pixels,
                             std::uint16_t compression) {
        Qv3Test::TiffImage im = image(32, samples, photometric, pixels);
        im.width = 131;
        im.height = 97;
        im.sampleFormat = SAMPLEFORMAT_IEEEFP;
        im.compression = compression;
        return Qv3Test::makeTiff(im);
    };
    const std::string logL = logImage(1, PHOTOMETRIC_LOGL, luminance, COMPRESSION_SGILOG);
    const std::string logLuv = logImage(3, PHOTOMETRIC_LOGLUV, xyz, COMPRESSION_SGILOG24);
    const auto stripOf = [](const std::string& file, std::size_t* offset) {
        TifTest::Opened opened(file);
        *offset = static_cast<std::size_t>(TIFFGetStrileOffset(opened.tif, 0));
        return static_cast<std::uint32_t>(TIFFGetStrileByteCount(opened.tif, 0));
    };
    const auto tailZeroed = [&](std::string file) {
        std::size_t offset = 0;
        const std::uint32_t bytes = stripOf(file, &offset);
        file.replace(offset + bytes / 2, bytes - bytes / 2, bytes - bytes / 2, '\0');
        return file;
    };
    const auto halved = [&](const std::string& file) {
        std::size_t offset = 0;
        return withEntry(file, 279, stripOf(file, &offset) / 2);
    };
    const auto twiceOver = [](const std::string& file) { return withEntry(withEntry(file, 257, 194), 278, 194); };

    // Old-style JPEG: one stream of 48 rows, claimed as 96, which libtiff's
    // decoder itself refuses.
    const std::string oldStyle = oldStyleJpeg(
        Qv3Test::tiffcp(encoded(image(8, 1, PHOTOMETRIC_MINISBLACK, greyPixels()), COMPRESSION_NONE), "-c jpeg -r 48"));
    const std::string lenient = Kiv::TifPlaneReader::kShortDecode;
    const std::string jpegShort =
        "TifFileDevice: strip 0 does not code the rows the frame needs (JPEGPreDecode: Improper JPEG strip/tile "
        "size, expected 131x32, got 131x16)";
    struct Case
    {
        const char* name;
        std::string file;
        std::string strictError;
        std::string error;  // in the default mode
    };
    const Case cases[] = {
        {"grey JPEG, 32 rows a strip claimed", withEntry(made.at("grey.tif"), 278, 32), jpegShort, jpegShort},
        {"YCbCr JPEG, 32 rows a strip claimed", withEntry(made.at("ycbcr.tif"), 278, 32), jpegShort, jpegShort},
        // Through libtiff's RGBA reader, as CMYK is.
        {"CMYK JPEG, 32 rows a strip claimed", withEntry(made.at("cmyk.tif"), 278, 32), jpegShort, jpegShort},
        {"old-style JPEG, rows claimed twice over",
         withEntry(withEntry(oldStyle, 257, 2 * kHeight), 278, 2 * kHeight), "TIFFReadEncodedStrip failed", lenient},
        {"SGILog, strip cut to half", halved(logL), "TIFFReadRGBAStrip failed", lenient},
        {"SGILog, second half zeroed", tailZeroed(logL), "TIFFReadRGBAStrip failed", lenient},
        {"SGILog, rows claimed twice over", twiceOver(logL), "TIFFReadRGBAStrip failed", lenient},
        {"SGILog24, strip cut to half", halved(logLuv), "TIFFReadRGBAStrip failed", lenient},
        {"SGILog24, rows claimed twice over", twiceOver(logLuv), "TIFFReadRGBAStrip failed", lenient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read strict = readIn(c.file, true);
        EXPECT_EQ(strict.error, c.strictError);
        const Read byDefault = readIn(c.file, false);
        EXPECT_EQ(byDefault.error, c.error);
    }
    // Undamaged, each reads as tifffile decodes it, colour blue first; and
    // so does a file whose last strip codes more rows than the image has
    // left (the grey one, claiming 90 rows: its sixth strip, the last,
    // codes 16 where 10 are left), which libtiff warns of.
    struct Whole
    {
        const char* name;
        std::string file;
        std::string frame;
    };
    const Whole wholes[] = {
        {"grey", made.at("grey.tif"), made.at("grey.raw")},
        {"YCbCr", made.at("ycbcr.tif"), made.at("ycbcr.raw")},
        {"grey, last strip longer than the rows left", withEntry(made.at("grey.tif"), 257, 90),
         made.at("grey.raw").substr(0, 131 * 90)},
    };
    for (const Whole& w : wholes) {
        SCOPED_TRACE(w.name);
        for (bool strict : {false, true}) {
            const Read r = readIn(w.file, strict);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.frame, asBytes(w.frame));
        }
    }
}
