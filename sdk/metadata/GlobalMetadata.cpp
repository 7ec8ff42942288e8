#include "metadata/JsonMetadataDocuments.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "io/JsonFields.h"
#include "metadata/RawMetadataKeys.h"

// The global metadata document: what holds for the whole file (size, bits,
// axes and calibration, microscope, stage position and time of the first
// frame). The channel and frame documents start from it.

namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;
using JsonFields::as;
using JsonFields::pointerOr;
using JsonFields::valueOr;

namespace {

// Member of a section, copied as stored, or def when absent.
json copyOr(const json* section, const char* key, const json& def)
{
    const json* v = section ? member(*section, key) : nullptr;
    return v ? *v : def;
}

// Member that reads as a double greater than 0, or null.
const json* positive(const json* section, const char* key)
{
    const json* v = section ? member(*section, key) : nullptr;
    return (v && as<double>(*v) > 0.0) ? v : nullptr;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isTimesSign(char c)
{
    return c == 'x' || c == 'X';
}

// The first magnification written as "<digits>x" or "<digits>.<digits>x" in
// a free text ("Plan Apo 60X Oil" gives 60). One pass over the text: every
// digit run is looked at as a whole number and once more as a fraction.
bool magnificationInText(const std::string& text, double& out)
{
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
        if (!isDigit(text[p])) {
            ++p;
            continue;
        }
        std::size_t q = p;
        while (q < n && isDigit(text[q]))
            ++q;
        std::size_t end = 0; // end of the number, 0: none here
        if (q < n && isTimesSign(text[q])) {
            end = q;
        } else if (q + 1 < n && text[q] == '.' && isDigit(text[q + 1])) {
            std::size_t r = q + 1;
            while (r < n && isDigit(text[r]))
                ++r;
            if (r < n && isTimesSign(text[r]))
                end = r;
        }
        if (end != 0) {
            // Independent of the process locale, unlike the C library.
            const auto result = std::from_chars(text.data() + p, text.data() + end, out);
            return result.ec == std::errc() && std::isfinite(out);
        }
        p = q; // a fraction's digits start the next run
    }
    return false;
}

json triple(const json& a, const json& b, const json& c)
{
    return json::array({a, b, c});
}

} // namespace

json globalMetadata(const json& raw, const json& experiment, const json& textInfo, double defaultJulianDayNumber)
{
    const json* attributes = member(raw, "Attributes_dic");
    if (!attributes)
        throw std::runtime_error("Cannot parse image attributes");
    const json* A = attributes;

    json contents, loops, microscope, position, time, volume;

    if (const json* frames = member(*A, "uiSequenceCount_u32"))
        contents["frameCount"] = *frames;

    // Loop type -> its index in the experiment array; a later loop of the
    // same type wins.
    std::vector<const json*> loopElements;
    if (!experiment.is_null()) {
        for (const json& element : experiment) {
            const std::string type = valueOr<std::string>(element, "type", "");
            if (!type.empty())
                loops[type] = static_cast<std::int64_t>(loopElements.size());
            loopElements.push_back(&element);
        }
    }

    volume["voxelCount"] = triple(copyOr(A, "uiWidth_u32", 1), copyOr(A, "uiHeight_u32", 1), 1);
    for (const char* key : {"uiBpcInMemory_i32", "uiBpcInMemory_u32"})
        if (const json* v = member(*A, key))
            volume["bitsPerComponentInMemory"] = *v;
    for (const char* key : {"uiBpcSignificant_i32", "uiBpcSignificant_u32"})
        if (const json* v = member(*A, key))
            volume["bitsPerComponentSignificant"] = *v;
    volume["componentDataType"] =
        valueOr<std::uint32_t>(volume, "bitsPerComponentSignificant", 0) == 32 ? "float" : "unsigned";

    const json* metadataSection = member(raw, "Metadata_dic");
    if (!metadataSection) {
        volume["axesInterpretation"] = triple("distance", "distance", "distance");
        volume["axesCalibrated"] = triple(false, false, false);
        volume["axesCalibration"] = triple(1.0, 1.0, 1.0);
        position["stagePositionUm"] = triple(0.0, 0.0, 0.0);
        time["relativeTimeMs"] = 0.0;
        time["absoluteJulianDayNumber"] = defaultJulianDayNumber;
    } else {
        // A picture metadata section that is no object has no members.
        const json* M = metadataSection->is_object() ? metadataSection : nullptr;
        const auto axis = [&](const char* key) {
            return (M ? valueOr<std::int32_t>(*M, key, 0) : 0) == 2 ? "time" : "distance";
        };
        volume["axesInterpretation"] = triple(axis("ePictureXAxis_i32"), axis("ePictureYAxis_i32"), "distance");
        const json calibrated = copyOr(M, "bCalibrated_bol", false);
        volume["axesCalibrated"] = triple(calibrated, calibrated, false);
        const json* cal = positive(M, "dCalibration_dbl");
        volume["axesCalibration"] = triple(cal ? *cal : json(0.0), cal ? *cal : json(0.0), 0.0);

        if (loops.is_object()) {
            auto z = loops.find("ZStackLoop");
            if (z != loops.end()) {
                const json& L = *loopElements[z->get<std::size_t>()];
                volume["axesCalibration"][2] = std::fabs(pointerOr<double>(L, {"parameters", "stepUm"}, 0.0));
                volume["voxelCount"][2] = valueOr<std::uint32_t>(L, "count", 1);
            }
            volume["axesCalibrated"][2] = as<double>(volume["axesCalibration"][2]) > 0.0;
        }
        for (json& slot : volume["axesCalibration"])
            if (!(as<double>(slot) > 0.0))
                slot = 1.0;

        volume["cameraTransformationMatrix"] = json::array(
            {copyOr(M, "dStgLgCT11_dbl", 0.0), copyOr(M, "dStgLgCT12_dbl", 0.0), copyOr(M, "dStgLgCT21_dbl", 0.0),
             copyOr(M, "dStgLgCT22_dbl", 0.0)});

        if (const json* name = M ? member(*M, "wsObjectiveName_str") : nullptr)
            if (!as<std::string>(*name).empty())
                microscope["objectiveName"] = *name;
        if (const json* mag = positive(M, "dObjectiveMag_dbl")) {
            microscope["objectiveMagnification"] = *mag;
        } else if (textInfo.is_object()) {
            double fromText;
            if (magnificationInText(valueOr<std::string>(textInfo, "optics", ""), fromText))
                microscope["objectiveMagnification"] = fromText;
        }
        if (const json* v = positive(M, "dObjectiveNA_dbl"))
            microscope["objectiveNumericalAperture"] = *v;
        if (const json* v = positive(M, "dProjectiveMag_dbl"))
            microscope["projectiveMagnification"] = *v;
        if (const json* v = positive(M, "dZoom_dbl"))
            microscope["zoomMagnification"] = *v;
        // The second refractive index counts only beside a first one.
        if (const json* first = positive(M, "dRefractIndex1_dbl")) {
            microscope["immersionRefractiveIndex"] = *first;
            if (const json* second = positive(M, "dRefractIndex2_dbl"))
                microscope["immersionRefractiveIndex"] = *second;
        }
        if (const json* radius = positive(M, "dPinholeRadius_dbl"))
            microscope["pinholeDiameterUm"] = 2.0 * as<double>(*radius);

        if (const json* v = M ? member(*M, "dTimeMSec_dbl") : nullptr)
            time["relativeTimeMs"] = *v;
        if (M && valueOr<std::int32_t>(*M, "eTimeSource_i32", 0) >= 1)
            time["timerSourceHardware"] = "NIDAQ";
        if (const json* v = M ? member(*M, "dTimeAbsolute_dbl") : nullptr)
            time["absoluteJulianDayNumber"] = *v;
        if (!(valueOr<double>(time.is_null() ? json::object() : time, "absoluteJulianDayNumber", 0.0) > 0.0))
            time["absoluteJulianDayNumber"] = defaultJulianDayNumber;

        position["stagePositionUm"] =
            triple(copyOr(M, "dXPos_dbl", 0.0), copyOr(M, "dYPos_dbl", 0.0), copyOr(M, "dZPos_dbl", 0.0));
    }

    return {{"contents", contents}, {"loops", loops},   {"microscope", microscope},
            {"position", position}, {"time", time},     {"volume", volume}};
}

} // namespace JsonMetadata
} // namespace Kiv
