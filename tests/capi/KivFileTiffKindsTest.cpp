// TIFF files of many sample kinds, written by tifffile (and coded by tiffcp)
// at test time, through the TIFF device and the C interface: each gives its
// pixels as the file holds them, or is refused with a message naming its
// layout, while its documents stay readable.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/CInterfaceTestSupport.h"
#include "capi/KivFile.h"
#include "support/Expect.h"
#include "support/TempDir.h"
#include "support/TiffBytes.h"
#include "support/TiffTools.h"
#include "tiff/TifFileDevice.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nlohmann::json;

template <typename T>
Bytes native(std::initializer_list<T> values)
{
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// Every file is 3 pixels wide and 2 high. Palette entry k of an 8-bit map
// is red k * 257, green (255 - k) * 257, blue 0x1200 + k; of a 4-bit map
// red k * 0x1111, green (15 - k) * 0x1111, blue 0x1200 + k. tifffile writes
// no palette with extra samples, so those files are written as grey with
// the colour map as an extra tag and their tags changed in place.
const char* const kScript = R"(
def save(name, a, **kw):
    tifffile.imwrite(folder + '/' + name, a, metadata=None, **kw)
def values(dtype):
    return np.array([[1, 2, 3], [4, 5, 250]], dtype)
save('u8.tif', values(np.uint8))
save('u16.tif', np.array([[1000, 2, 65535], [4, 5, 40000]], np.uint16))
save('u32.tif', np.array([[1, 2, 3], [4, 70000, 4000000000]], np.uint32))
save('i16.tif', np.array([[-1, 2, -300], [4, 5, 32767]], np.int16))
save('f32.tif', np.array([[0.5, -1.25, 3e10], [4, 5, 250]], np.float32))
k8 = np.arange(256, dtype=np.uint16)
k4 = np.arange(16, dtype=np.uint16)
maps = {8: np.stack([k8 * 257, (255 - k8) * 257, 0x1200 + k8]),
        4: np.stack([k4 * 0x1111, (15 - k4) * 0x1111, 0x1200 + k4])}
def palette_with_alpha(name, bits, stored, **kw):
    cmap = maps[bits]
    save(name, stored, photometric='minisblack', extratags=[(320, 'H', cmap.size, cmap.ravel(), True)], **kw)
    with tifffile.TiffFile(folder + '/' + name, mode='r+b') as t:
        tags = t.pages[0].tags
        tags['PhotometricInterpretation'].overwrite(3)
        if bits == 4:
            tags['BitsPerSample'].overwrite((4, 4))
            tags['SamplesPerPixel'].overwrite(2)
index = np.array([[0, 1, 2], [3, 4, 250]], np.uint8)
palette_with_alpha('palette8-alpha.tif', 8, np.stack([index, np.full_like(index, 200)], axis=2),
                   planarconfig='contig', extrasamples=['unassalpha'])
# 4-bit: one byte per pixel, the index in the high nibble, alpha 9 in the low.
palette_with_alpha('palette4-alpha.tif', 4, ((index % 16) << 4 | 9).astype(np.uint8))
save('f16.tif', values(np.float16))
save('f64.tif', values(np.float64))
save('u64.tif', values(np.uint64))
save('rgb-separate-f64.tif', np.stack([values(np.float64)] * 3), photometric='rgb', planarconfig='separate')
save('cmyk16.tif', np.stack([values(np.uint16)] * 4, axis=2), photometric='separated')
save('bilevel.tif', np.array([[1, 0, 1], [0, 0, 1]], bool))
)";

// tiffcp codes the bilevel file with CCITT fax; the third file is its G4
// file with a SamplesPerPixel of 3, which fax cannot code.
void addFaxFiles(std::map<std::string, std::string>& files)
{
    const std::string& bilevel = files.at("bilevel.tif");
    files["g4.tif"] = Qv3Test::tiffcp(bilevel, "-c g4");
    files["g3-2d.tif"] = Qv3Test::tiffcp(bilevel, "-c g3:2d");
    files["g4-3-samples.tif"] = Qv3Test::withEntry(files["g4.tif"], 277, 3);
}

struct Kind
{
    const char* file;
    Bytes expected;            // packed frame; empty when refused
    const char* refusal;       // the message of a refused layout
    const char* pixelDataType;
    int bytesPerSample;
    int components;
};

// The packed colour of palette entries: blue, green, red high bytes.
Bytes paletteColours(const std::vector<int>& indexes, int bits)
{
    Bytes out;
    for (int k : indexes) {
        const int red = bits == 8 ? k : 0x11 * k;
        const int green = bits == 8 ? 255 - k : 0x11 * (15 - k);
        out.insert(out.end(), {0x12, static_cast<unsigned char>(green), static_cast<unsigned char>(red)});
    }
    return out;
}

std::vector<Kind> kinds()
{
    return {
        {"u8.tif", native<std::uint8_t>({1, 2, 3, 4, 5, 250}), nullptr, "unsigned", 1, 1},
        {"u16.tif", native<std::uint16_t>({1000, 2, 65535, 4, 5, 40000}), nullptr, "unsigned", 2, 1},
        {"u32.tif", native<std::uint32_t>({1, 2, 3, 4, 70000, 4000000000u}), nullptr, "unsigned", 4, 1},
        // Signed samples come as unsigned ones of the same width, bytes unchanged.
        {"i16.tif", native<std::int16_t>({-1, 2, -300, 4, 5, 32767}), nullptr, "unsigned", 2, 1},
        {"f32.tif", native<float>({0.5f, -1.25f, 3e10f, 4, 5, 250}), nullptr, "float", 4, 1},
        {"palette8-alpha.tif", paletteColours({0, 1, 2, 3, 4, 250}, 8), nullptr, "unsigned", 1, 3},
        {"palette4-alpha.tif", paletteColours({0, 1, 2, 3, 4, 250 % 16}, 4), nullptr, "unsigned", 1, 3},
        // Floats of 16 and 64 bits come as the 32-bit floats the attributes describe.
        {"f16.tif", native<float>({1, 2, 3, 4, 5, 250}), nullptr, "float", 4, 1},
        {"f64.tif", native<float>({1, 2, 3, 4, 5, 250}), nullptr, "float", 4, 1},
        {"u64.tif", {}, "TifFileDevice: 64-bit integer samples are not supported", "unsigned", 0, 1},
        {"rgb-separate-f64.tif", native<float>({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 250, 250, 250}), nullptr,
         "float", 4, 3},
        // libtiff's RGBA reader, which converts CMYK, has no 16-bit CMYK.
        {"cmyk16.tif", {}, "TifFileDevice: photometric interpretation 5 with 16-bit samples is not supported",
         "unsigned", 1, 3},
        // Min-is-white: a set bit is black.
        {"bilevel.tif", {0, 0xFF, 0, 0xFF, 0xFF, 0}, nullptr, "unsigned", 1, 1},
        {"g4.tif", {0, 0xFF, 0, 0xFF, 0xFF, 0}, nullptr, "unsigned", 1, 1},
        {"g3-2d.tif", {0, 0xFF, 0, 0xFF, 0xFF, 0}, nullptr, "unsigned", 1, 1},
        {"g4-3-samples.tif", {}, "TifFileDevice: CCITT fax images with 3 samples per pixel are not supported",
         "unsigned", 1, 3},
    };
}

// The packed frame as the C interface delivers it: rows padded to 4 bytes.
Bytes unpadded(const KivPictureRecord& r, int rowBytes)
{
    Bytes out;
    const auto* p = static_cast<const unsigned char*>(r.pixels);
    for (KIVUINT y = 0; y < r.height; ++y)
        out.insert(out.end(), p + y * r.widthBytes, p + y * r.widthBytes + rowBytes);
    return out;
}

TEST(KivFileTiffKinds, pixelsOrAClearRefusal)
{
    auto files = Qv3Test::tifffileMakeFiles(kScript);
    addFaxFiles(files);
    const std::vector<Kind> table = kinds();
    ASSERT_EQ(files.size(), table.size());
    Qv3Test::TempDir dir;
    for (const Kind& k : table) {
        SCOPED_TRACE(k.file);
        const std::string& bytes = files.at(k.file);
        const int rowBytes = 3 * k.bytesPerSample * k.components;

        // The device.
        Kiv::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Kiv::IoDevice::ReadOnly, Kiv::IoImageFileDevice::NoOptions, nullptr));
        EXPECT_EQ(device.attributes().at("pixelDataType"), k.pixelDataType);
        EXPECT_EQ(device.attributes().at("componentCount"), k.components);
        if (k.refusal) {
            try {
                device.imageData(0);
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                // Its start; libtiff may say more.
                EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(k.refusal)), k.refusal);
            }
        } else {
            auto frame = device.imageData(0);
            frame->open(Kiv::IoImageDataDevice::Read);
            Bytes got(static_cast<std::size_t>(2 * rowBytes), 0xEE);
            frame->packedImage(got.data(), rowBytes);
            EXPECT_EQ(got, k.expected);
        }

        // The C interface: a refused frame fails, its documents do not.
        const std::string path = dir.file(k.file);
        Qv3Test::writeFile(path, bytes);
        CApiTest::Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
        ASSERT_NE(file.h, nullptr);
        const json attributes = json::parse(CApiTest::take(Kiv_FileGetAttributes(file.h)));
        EXPECT_EQ(attributes.at("pixelDataType"), k.pixelDataType);
        EXPECT_NE(CApiTest::take(Kiv_FileGetMetadata(file.h)), "<null>");
        CApiTest::Picture picture;
        const int result = Kiv_FileGetImageData(file.h, 0, &picture.r);
        if (k.refusal) {
            EXPECT_EQ(result, KIV_ERR_FAIL);
            EXPECT_EQ(picture.r.pixels, nullptr) << "refused before a buffer is sized";
        } else {
            ASSERT_EQ(result, KIV_OK);
            EXPECT_EQ(unpadded(picture.r, rowBytes), k.expected);
        }
    }
}

} // namespace
