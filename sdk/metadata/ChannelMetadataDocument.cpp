/*
 * Builds the per-channel JSON document from the raw metadata, the already built global document
 * and per-component intensity ranges. metadata walks the picture planes by index; entryAt finds
 * each plane and its sample-settings entry in either list naming style. Each channel copies the
 * global loops, volume and microscope, then overrides them from the plane and sample.
 * readCameraMatrix must run before pixelToStageMatrix, which reads the matrix just stored and
 * returns early without a sample. The minima and maxima lists are consumed in channel order
 * through a running component offset.
 */
#include "metadata/JsonMetadata.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "io/JsonFields.h"
#include "io/LittleEndian.h"
#include "metadata/ModalityFlags.h"
#include "metadata/RawMetadataKeys.h"

// The channel metadata document: one channel per picture plane of the
// legacy picture metadata, each starting from the global document's loops,
// microscope and volume and adding what the plane and its sample settings
// record.

namespace Kiv {
namespace JsonMetadata {

using JsonFields::as;
using JsonFields::pointerOr;
using JsonFields::valueOr;

namespace {

// Plane and sample entries are list items: unnamed ("i0000000002_dic") in
// most files, named "a2_dic" in some.
const json* entryAt(const json* list, std::int64_t index)
{
    // A missing list gives no entry, so callers fall back to defaults.
    if (!list)
        return nullptr;
    // Narrowed to int because both name builders take an int index.
    const int i = static_cast<int>(index);
    // Tries the unnamed item form first, for example item 2 as built by
    // makeJsonArrayNameFromIndex(2) with the "dic" suffix.
    if (const json* e = member(*list, makeJsonItemName(makeJsonArrayNameFromIndex(i), "dic").c_str()))
        return e;
    // Fallback to the named form; index 2 gives "a2_dic".
    return member(*list, ("a" + std::to_string(i) + "_dic").c_str());
}

// Copies only when the source member exists, so an existing value in to survives a missing source
// member.
void copyMember(json& to, const char* toKey, const json& from, const char* fromKey)
{
    if (const json* v = member(from, fromKey))
        to[toKey] = *v;
}

// A stored 2 x 2 camera-to-stage matrix replaces the global one. Anything
// else (other sizes, data of another length, no data) leaves it as it is.
void readCameraMatrix(json& volume, const json& sample)
{
    // No stored matrix leaves the copied global matrix untouched.
    const json* matrix = member(sample, "matCameraToStage_dic");
    if (!matrix)
        return;
    // Missing sizes read as 0, which fails the 2 x 2 check below.
    const std::uint32_t columns = valueOr<std::uint32_t>(*matrix, "Columns_u32", 0);
    const std::uint32_t rows = valueOr<std::uint32_t>(*matrix, "Rows_u32", 0);
    const json* data = bytesMember(*matrix, "Data_bar");
    if (!data)
        return;
    // Decoded before the size check, which needs the byte length.
    const ByteVector bytes = decodeBase64(*data);
    // Exactly four doubles, 32 bytes, are required alongside the 2 x 2 size.
    if (columns != 2 || rows != 2 || bytes.size() != 4 * sizeof(double))
        return;
    json values = json::array();
    // Reads the four little-endian doubles at byte offsets 0, 8, 16 and 24, kept in stored order.
    for (int k = 0; k < 4; ++k)
        values.push_back(LittleEndian::f64(bytes.data() + 8 * k));
    // Replaces the global matrix in this channel's volume only.
    volume["cameraTransformationMatrix"] = std::move(values);
}

// Pixel to stage coordinates: the camera matrix scaled by the calibration
// and the stage axes' orientation, with the image centre at the origin.
void pixelToStageMatrix(json& volume, const json* sample)
{
    // at() throws if the matrix holds fewer than four values.
    const json& m = volume["cameraTransformationMatrix"];
    const double m0 = as<double>(m.at(0)), m1 = as<double>(m.at(1)), m2 = as<double>(m.at(2)),
                 m3 = as<double>(m.at(3));
    // Missing image sizes or calibrations read as 0; missing calibrated flags read as false.
    const double w = pointerOr<double>(volume, {"voxelCount", "0"}, 0.0);
    const double h = pointerOr<double>(volume, {"voxelCount", "1"}, 0.0);
    const double cx = pointerOr<double>(volume, {"axesCalibration", "0"}, 0.0);
    const double cy = pointerOr<double>(volume, {"axesCalibration", "1"}, 0.0);
    const bool c0 = pointerOr<bool>(volume, {"axesCalibrated", "0"}, false);
    const bool c1 = pointerOr<bool>(volume, {"axesCalibrated", "1"}, false);
    // Without a sample object no pixel-to-stage matrix is written.
    if (!sample || !sample->is_object())
        return;
    // Needs the XY device in use and both axes calibrated; otherwise nothing is written.
    if (pointerOr<std::int32_t>(*sample, {"pDeviceSetting_dic", "m_iXYUse0_i32"}, 0) == 0 || !c0 || !c1)
        return;
    const double xo = pointerOr<double>(*sample, {"pDeviceSetting_dic", "m_iXOrientation0_i32"}, 0.0);
    const double yo = pointerOr<double>(*sample, {"pDeviceSetting_dic", "m_iYOrientation0_i32"}, 0.0);
    // Worked example: m = [1,0,0,1], cx = cy = 0.5, xo = 1, yo = -1, w = h = 100 gives [0.5, 0,
    // -25, 0, -0.5, 25]. Pixel (50,50) then maps to (0,0).
    const double a = m0 * cx * xo, b = m1 * cy * xo, d = m2 * cx * yo, e = m3 * cy * yo;
    volume["pixelToStageTransformationMatrix"] = {a, b, -0.5 * (w * a + h * b), d, e, -0.5 * (w * d + h * e)};
}

// Zero, negative or missing values leave any copied global value in place.
void copyPositive(json& to, const char* toKey, const json& from, const char* fromKey)
{
    const json* v = member(from, fromKey);
    if (v && as<double>(*v) > 0.0)
        to[toKey] = *v;
}

} // namespace

// Channel i takes its ranges from the minima and maxima entries that follow all earlier channels'
// components.
json metadata(const json& raw, const json& globalMetadata, const std::vector<float>& minima,
              const std::vector<float>& maxima)
{
    json result;
    // Global contents come first; channelCount is then set on top of them.
    copyMember(result, "contents", globalMetadata, "contents");

    const json* picture = member(raw, "Metadata_dic");
    if (!picture) {
        // Without picture metadata one channel stands for all components.
        const json* attributes = member(raw, "Attributes_dic");
        if (!attributes)
            throw std::runtime_error("Cannot parse image attributes");
        // The component count is read as signed, so zero or a missing count is rejected.
        const std::int32_t comps = valueOr<std::int32_t>(*attributes, "uiComp_u32", 0);
        if (comps <= 0)
            throw std::runtime_error("Wrong component count");
        // Three components name the single channel RGB; any other positive count names it Mono.
        json channel = {{"channel", {{"index", 0}, {"name", comps == 3 ? "RGB" : "Mono"}, {"colorRGB", 16777215}}}};
        copyMember(channel, "loops", globalMetadata, "loops");
        copyMember(channel, "volume", globalMetadata, "volume");
        // Overrides the global volume's component count with the attribute value.
        channel["volume"]["componentCount"] = comps;
        result["contents"]["channelCount"] = 1;
        result["channels"] = json::array({std::move(channel)});
        return result;
    }

    const json* planes = member(*picture, "sPicturePlanes_dic");
    // Without a plane list, the result holds only the copied contents and no channels.
    if (!planes)
        return result;
    const std::uint32_t count = valueOr<std::uint32_t>(*planes, "uiCount_u32", 0);
    const json* entries = member(*planes, "sPlaneNew_dic");
    // The newer plane list is preferred, with sPlane_dic as the fallback.
    if (!entries)
        entries = member(*planes, "sPlane_dic");
    const json* samples = member(*planes, "sSampleSetting_dic");

    json channels = json::array();
    // Components of all channels lie one after another in the range lists.
    std::uint64_t offset = 0;
    const std::int32_t planeCount = static_cast<std::int32_t>(count);
    for (std::int32_t i = 0; i < planeCount; ++i) {
        // A missing plane reads as a null JSON value, so every plane field falls back to its
        // default.
        static const json noEntry;
        const json* found = entryAt(entries, i);
        const json& plane = found ? *found : noEntry;
        // A plane without a sample index uses sample 1; a missing sample gives null.
        const json* sample = entryAt(samples, valueOr<std::int32_t>(plane, "uiSampleIndex_u32", 1));

        json ch;
        json& info = ch["channel"];
        info["index"] = i;
        copyMember(info, "name", plane, "sDescription_str");
        copyMember(info, "colorRGB", plane, "uiColor_u32");
        readWavelengths(info, plane, static_cast<std::uint32_t>(i));

        copyMember(ch, "loops", globalMetadata, "loops");
        copyMember(ch, "volume", globalMetadata, "volume");
        json& volume = ch["volume"];
        // A missing count means 1 component; values below 1 get no range and do not advance the
        // offset.
        const std::int32_t comps = valueOr<std::int32_t>(plane, "uiCompCount_u32", 1);
        volume["componentCount"] = comps;

        if (comps >= 1) {
            const auto n = static_cast<std::uint64_t>(comps);
            // Example: components 3 and 1 with four range entries give the first channel entries
            // 0–2 and the second entry 3. With three entries, the second channel has no range,
            // since 3 + 1 > 3.
            if (minima.size() == maxima.size() && offset + n <= minima.size()) {
                json low = json::array(), high = json::array();
                for (std::uint64_t j = offset; j < offset + n; ++j) {
                    low.push_back(static_cast<double>(minima[j]));
                    high.push_back(static_cast<double>(maxima[j]));
                }
                volume["componentMinima"] = std::move(low);
                volume["componentMaxima"] = std::move(high);
            }
            // Whether or not the lists covered this channel, its components
            // are behind it: the next channel's range starts after them.
            offset += n;
        }

        if (sample && sample->is_object())
            readCameraMatrix(volume, *sample);
        // Runs when either the sample or the global volume supplied a matrix.
        if (volume.contains("cameraTransformationMatrix"))
            pixelToStageMatrix(volume, sample);

        copyMember(ch, "microscope", globalMetadata, "microscope");
        json& microscope = ch["microscope"];
        copyPositive(microscope, "pinholeDiameterUm", plane, "dPinholeDiameter_dbl");
        // Objective values apply only when the sample has an objective entry.
        if (const json* objective = sample ? member(*sample, "pObjectiveSetting_dic") : nullptr) {
            copyPositive(microscope, "objectiveMagnification", *objective, "dObjectiveMag_dbl");
            copyPositive(microscope, "objectiveNumericalAperture", *objective, "dObjectiveNA_dbl");
            copyPositive(microscope, "immersionRefractiveIndex", *objective, "dRefractIndex_dbl");
        }
        // Replaces any copied global flags before the plane's flags are appended.
        microscope["modalityFlags"] = json::array();
        appendPlaneModalityFlags(microscope["modalityFlags"], plane, comps);

        channels.push_back(std::move(ch));
    }

    // With no planes counted, channelCount and channels stay out of the result.
    if (!channels.empty()) {
        result["contents"]["channelCount"] = channels.size();
        result["channels"] = std::move(channels);
    }
    return result;
}

} // namespace JsonMetadata
} // namespace Kiv
