/*
 * Checks how modality flags become an array of names. translateModalityFlags turns a 64-bit mask
 * and a component count into names, and appendPlaneModalityFlags takes from a plane object either
 * the mask under uiModalityMask_u64 or the legacy number under eModality_u32. Both append to the
 * array they are given, so the helpers start from an empty one. Expected names follow the order
 * shown in the all-bits case. Malformed masks are checked by the error id that jsonErrorId
 * reports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "metadata/JsonMetadataDocuments.h"
#include "metadata/ModalityFlags.h"
#include "support/JsonErrors.h"

using namespace Kiv::JsonMetadata;
using nlohmann::json;

namespace {

// Translates into a fresh array so each case sees only its own names.
json translated(std::uint64_t mask, std::int32_t comps)
{
    json flags = json::array();
    translateModalityFlags(flags, mask, comps);
    return flags;
}

// The component count defaults to 1, so plane cases without one expect the fluorescence side
// rather than brightfield.
json ofPlane(const json& plane, std::int32_t comps = 1)
{
    json flags = json::array();
    appendPlaneModalityFlags(flags, plane, comps);
    return flags;
}

} // namespace

TEST(ModalityFlags, MaskToNames)
{
    struct Case
    {
        std::uint64_t mask;
        std::int32_t comps;
        json names;
    };
    // With neither base bit set, the component count picks the first name: 3 gives brightfield and
    // 1 gives fluorescence, as the paired 0 and 0x2000 rows show.
    const Case cases[] = {
        {0, 3, {"brightfield"}},
        {0, 1, {"fluorescence"}},
        {0x2000, 1, {"fluorescence"}}, // no fluorescence or brightfield bit: nothing else is looked at
        {0x2000, 3, {"brightfield"}},
        {0x3, 1, {"fluorescence", "brightfield"}},
        {0x3, 3, {"fluorescence", "brightfield"}},
        {0x60000201, 1, {"fluorescence", "laserScanConfocal", "sora", "aux"}},
        {0x300001, 1, {"fluorescence", "spectral", "pmt"}},
        {0x80000000000000FDull, 1, {"fluorescence", "phaseContrast", "diContrast", "RCM", "VCS"}},
        {~0ull, 1,
         {"fluorescence", "brightfield", "phaseContrast", "diContrast", "camera", "laserScanConfocal",
          "spinningDiskConfocal", "sweptFieldConfocalSlit", "sweptFieldConfocalPinhole", "multiphoton", "spectral",
          "dwelIF", "dwelNF", "dsdConfocal", "RCM", "VCS", "sora", "liveSR", "SIM", "aux", "TIRF", "pmt", "iSIM",
          "transmitDetector", "nonDescannedDetector", "virtualFilter", "gaasp", "remainder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(translated(c.mask, c.comps), c.names);
    }

    // The translation appends: an entry already in the array stays first, and the new names follow
    // it.
    json existing = {"kept"};
    translateModalityFlags(existing, 0x102, 1);
    EXPECT_EQ(existing, json({"kept", "brightfield", "camera"}));
}

TEST(ModalityFlags, LegacyModalityNumbers)
{
    struct Case
    {
        std::uint64_t number;
        json names;
    };
    // Legacy numbers 1 to 12 map to fixed name lists. 0, 13, 1000 and the largest 64-bit value all
    // fall to the same default of fluorescence and camera.
    const Case cases[] = {
        {1, {"brightfield", "camera"}},
        {2, {"fluorescence", "laserScanConfocal"}},
        {3, {"fluorescence", "spinningDiskConfocal"}},
        {4, {"fluorescence", "sweptFieldConfocalSlit"}},
        {5, {"fluorescence", "laserScanConfocal", "multiphoton"}},
        {6, {"fluorescence", "phaseContrast"}},
        {7, {"fluorescence", "diContrast"}},
        {8, {"fluorescence", "laserScanConfocal", "spectral"}},
        {9, {"fluorescence", "laserScanConfocal", "dwelNF"}},
        {10, {"fluorescence", "laserScanConfocal", "dwelIF"}},
        {11, {"fluorescence", "laserScanConfocal", "dwelNF"}},
        {12, {"fluorescence"}},
        {0, {"fluorescence", "camera"}},
        {13, {"fluorescence", "camera"}},
        {1000, {"fluorescence", "camera"}},
        {std::numeric_limits<std::uint64_t>::max(), {"fluorescence", "camera"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ofPlane({{"eModality_u32", c.number}}), c.names);
    }
    // With three components, legacy number 12 yields only brightfield, so the component count wins
    // here as well.
    EXPECT_EQ(ofPlane({{"eModality_u32", 12u}}, 3), json({"brightfield"}));
}

TEST(ModalityFlags, PlaneEntryChoosesItsSource)
{
    struct Case
    {
        const char* name;
        json plane;
        json names;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The legacy number counts only when it is stored as an unsigned JSON integer: 2u gives names,
    // while signed 2, -2, 2.0 and the text 2 give none. A mask is converted from signed and
    // floating values: -1 wraps to all bits, 3.9 becomes 3, 1e300 clamps to all bits, and -5.0 or
    // NaN become 0.
    const Case cases[] = {
        {"mask wins, even when 0", {{"uiModalityMask_u64", 0}, {"eModality_u32", 2u}}, {"fluorescence"}},
        {"null mask falls back", {{"uiModalityMask_u64", nullptr}, {"eModality_u32", 2u}},
         {"fluorescence", "laserScanConfocal"}},
        {"negative legacy number", {{"eModality_u32", -2}}, json::array()},
        {"floating legacy number", {{"eModality_u32", 2.0}}, json::array()},
        {"text legacy number", {{"eModality_u32", "2"}}, json::array()},
        {"signed legacy number, as a hand-made document may hold it", {{"eModality_u32", 2}}, json::array()},
        {"neither", json::object(), json::array()},
        {"no object", json::array(), json::array()},
        {"signed mask taken modulo 2^64", {{"uiModalityMask_u64", -1}}, json(translated(~0ull, 1))},
        {"floating mask truncated", {{"uiModalityMask_u64", 3.9}}, {"fluorescence", "brightfield"}},
        {"huge floating mask saturates", {{"uiModalityMask_u64", 1e300}}, json(translated(~0ull, 1))},
        {"negative floating mask is 0", {{"uiModalityMask_u64", -5.0}}, {"fluorescence"}},
        {"NaN mask is 0", {{"uiModalityMask_u64", nan}}, {"fluorescence"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ofPlane(c.plane), c.names);
    }
    // A mask that is a string, boolean, object or array is not converted; it raises the JSON
    // library's type error, reported as id 302.
    for (const json& bad : {json("3"), json(true), json::object(), json::array()})
        EXPECT_EQ(Qv3Test::jsonErrorId([&] { ofPlane({{"uiModalityMask_u64", bad}}); }), 302) << bad;
}
