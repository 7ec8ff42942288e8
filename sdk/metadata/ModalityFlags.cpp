#include "metadata/ModalityFlags.h"

#include <string>

#include "metadata/JsonMetadataDocuments.h"
#include "metadata/RawMetadataKeys.h"

namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;

namespace {

// Names in the order they are listed, which is not the bit order: stored
// documents and their readers expect this order.
struct NamedBit
{
    std::uint64_t mask;
    const char* name;
};
constexpr NamedBit modalityNames[] = {
    {0x1, "fluorescence"},
    {0x2, "brightfield"},
    {0x10, "phaseContrast"},
    {0x20, "diContrast"},
    {0x100, "camera"},
    {0x200, "laserScanConfocal"},
    {0x400, "spinningDiskConfocal"},
    {0x800, "sweptFieldConfocalSlit"},
    {0x1000, "sweptFieldConfocalPinhole"},
    {0x10000, "multiphoton"},
    {0x200000, "spectral"},
    {0x400000, "dwelIF"},
    {0x800000, "dwelNF"},
    {0x2000, "dsdConfocal"},
    {0x40, "RCM"},
    {0x80, "VCS"},
    {0x40000000, "sora"},
    {0x40000, "liveSR"},
    {0x4000, "SIM"},
    {0x20000000, "aux"},
    {0x20000, "TIRF"},
    {0x100000, "pmt"},
    {0x8000, "iSIM"},
    {0x1000000, "transmitDetector"},
    {0x2000000, "nonDescannedDetector"},
    {0x4000000, "virtualFilter"},
    {0x8000000, "gaasp"},
    {0x10000000, "remainder"},
};

// Older plane entries store one modality number (1 to 12) instead of a
// mask; any other number means a widefield fluorescence camera.
constexpr std::uint64_t legacyModalityMasks[] = {
    0x102, 0x201, 0x401, 0x801, 0x10201, 0x11, 0x21, 0x200201, 0x800201, 0x400201, 0x800201, 0x2000,
};
constexpr std::uint64_t defaultLegacyMask = 0x101;

std::uint64_t maskValue(const json& v)
{
    switch (v.type()) {
    case json::value_t::number_unsigned:
        return v.get<json::number_unsigned_t>();
    case json::value_t::number_integer:
        return static_cast<std::uint64_t>(v.get<json::number_integer_t>());
    case json::value_t::number_float:
        return saturatingCast<std::uint64_t>(v.get<double>());
    default:
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
}

} // namespace

void translateModalityFlags(json& flags, std::uint64_t mask, std::int32_t componentCount)
{
    if ((mask & 0x3) == 0) {
        // Neither fluorescence nor brightfield recorded: a colour camera
        // sees brightfield, anything else is taken for fluorescence.
        flags.push_back(componentCount == 3 ? "brightfield" : "fluorescence");
        return;
    }
    for (const NamedBit& bit : modalityNames)
        if (mask & bit.mask)
            flags.push_back(bit.name);
}

void appendPlaneModalityFlags(json& flags, const json& planeEntry, std::int32_t componentCount)
{
    const json* mask = member(planeEntry, "uiModalityMask_u64");
    if (mask && !mask->is_null()) {
        translateModalityFlags(flags, maskValue(*mask), componentCount);
        return;
    }
    const json* legacy = member(planeEntry, "eModality_u32");
    if (!legacy || !legacy->is_number_unsigned())
        return;
    const std::uint64_t number = legacy->get<json::number_unsigned_t>();
    const std::size_t count = sizeof legacyModalityMasks / sizeof legacyModalityMasks[0];
    translateModalityFlags(flags, number >= 1 && number <= count ? legacyModalityMasks[number - 1] : defaultLegacyMask,
                           componentCount);
}

} // namespace JsonMetadata
} // namespace Kiv
