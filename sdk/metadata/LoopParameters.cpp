// Loop records of the legacy loop tree: each node's loop type, step count
// and, for time lapses, stage positions, Z stacks and time lapses with
// phases, its parameters in the public JSON form.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "io/JsonFields.h"
#include "metadata/JsonMetadata.h"
#include "metadata/RawMetadataKeys.h"

namespace Kiv {
namespace JsonMetadata {

namespace {

// Names of the legacy loop type codes; codes beyond the table are no loop.
const char* const loopTypeNames[] = {
    "Unknown",   "TimeLoop",   "XYPosLoop",  "XYDiscrLoop", "ZStackLoop",        "PolarLoop",
    "SpectLoop", "CustomLoop", "NETimeLoop", "ManTimeLoop", "ZStackLoopAccurate",
};

enum LoopCode : std::uint32_t {
    TimeLoop = 1,
    XYPosLoop = 2,
    ZStackLoop = 4,
    SpectLoop = 6,
    NETimeLoop = 8,
};

template <typename T>
T valueOr(const json& node, const char* key, const T& def)
{
    return JsonFields::valueOr<T>(node, key, def);
}

// The members of v in key order (the elements of an array, a primitive as
// its own single member), collected once so that the i-th is found without
// stepping from the start.
std::vector<const json*> membersOf(const json& v)
{
    std::vector<const json*> out;
    for (const json& m : v)
        out.push_back(&m);
    return out;
}

// Per-item validity flags: Base64 bytes (an item is valid when its byte is
// not 0) or a map of booleans in key order; false when neither is there.
// A null byte member (an empty array from a variant tree) counts as absent.
bool validityFlags(const json& holder, const char* bytesKey, const char* mapKey, std::vector<bool>& flags)
{
    if (const json* bytes = bytesMember(holder, bytesKey)) {
        const ByteVector b = decodeBase64(*bytes);
        flags.assign(b.size(), false);
        for (std::size_t i = 0; i < b.size(); ++i)
            flags[i] = b[i] != 0;
        return true;
    }
    if (const json* map = member(holder, mapKey)) {
        flags.clear();
        for (const json* m : membersOf(*map))
            flags.push_back(m->get<bool>());
        return true;
    }
    return false;
}

json point(double x, double y, double z)
{
    return json{{"stagePositionUm", json::array({x, y, z})}};
}

// Stage positions (code 2). The positions come either as one entry per
// point or as parallel lists of coordinates; the loop node's own flags tell
// which of them were acquired.
json xyPositions(const json& node, const json& p, std::int64_t& count)
{
    const bool useZ = valueOr<bool>(p, "bUseZ_bol", false);
    double refX = 0.0, refY = 0.0;
    if (valueOr<bool>(p, "bRelativeXY_bol", false)) {
        refX = valueOr<double>(p, "dReferenceX_dbl", 0.0);
        refY = valueOr<double>(p, "dReferenceY_dbl", 0.0);
    }

    std::vector<json> points;
    if (const json* entries = member(p, "Points_dic")) {
        for (const json* e : membersOf(*entries)) {
            const double x = refX + valueOr<double>(*e, "dPosX_dbl", 0.0);
            const double y = refY + valueOr<double>(*e, "dPosY_dbl", 0.0);
            const double z = useZ ? valueOr<double>(*e, "dPosZ_dbl", 0.0) : 0.0;
            json pt = point(x, y, z);
            const double offset = valueOr<double>(*e, "dKTROffset_dbl", 0.0);
            if (!(offset < 0))
                pt["ktrOffset"] = offset;
            if (const json* name = member(*e, "pPosName_str")) {
                std::string text = name->get<std::string>();
                if (!text.empty())
                    pt["name"] = std::move(text);
            }
            points.push_back(std::move(pt));
        }
    } else {
        auto list = [&](const char* key) {
            const json* m = member(p, key);
            return m ? membersOf(*m) : std::vector<const json*>();
        };
        const auto xs = list("dPosX_dic");
        const auto ys = list("dPosY_dic");
        const auto zs = useZ ? list("dPosZ_dic") : std::vector<const json*>();
        const auto offsets = list("dKTROffset_dic");
        const auto names = list("pPosName_dic");
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double x = refX + xs[i]->get<double>();
            const double y = i < ys.size() ? refY + ys[i]->get<double>() : 0.0;
            const double z = i < zs.size() ? zs[i]->get<double>() : 0.0;
            json pt = point(x, y, z);
            if (i < offsets.size()) {
                const double offset = offsets[i]->get<double>();
                if (!(offset < 0))
                    pt["ktrOffset"] = offset;
            }
            if (i < names.size()) {
                std::string text = names[i]->get<std::string>();
                if (!text.empty())
                    pt["name"] = std::move(text);
            }
            points.push_back(std::move(pt));
        }
    }
    if (points.empty())
        return nullptr;

    std::vector<bool> flags;
    const bool flagged = validityFlags(node, "pItemValid_bar", "pItemValid_dic", flags);
    json valid;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!flagged || (i < flags.size() && flags[i]))
            valid.push_back(std::move(points[i]));
    count = valid.is_null() ? 0 : static_cast<std::int64_t>(valid.size());
    return json{{"points", std::move(valid)}, {"isSettingZ", useZ}};
}

// Z stack (code 4): step and the index of the home position, from the
// stack's limits and its kind (kinds 2, 3, 6 and 7 measure from one end).
json zStack(const json& p, std::int64_t& count)
{
    const std::int32_t n = integerOr<std::int32_t>(p, "uiCount_u32", 0);
    const double low = valueOr<double>(p, "dZLow_dbl", 0.0);
    const double high = valueOr<double>(p, "dZHigh_dbl", 0.0);
    double step = valueOr<double>(p, "dZStep_dbl", 0.0);
    const double home = valueOr<double>(p, "dZHome_dbl", 0.0);
    const bool inverted = valueOr<bool>(p, "bZInverted_bol", false);
    const std::int32_t kind = integerOr<std::int32_t>(p, "iType_i32", 0);

    // 64 bits: n - 1 must not overflow for the lowest n.
    const std::int64_t last = static_cast<std::int64_t>(n) - 1;
    const double range = std::fabs(high - low);
    if (step == 0 && n > 1)
        step = range / static_cast<double>(last);
    const double dLow = std::fabs(low - home);
    const double dHigh = std::fabs(high - home);

    std::int64_t homeIndex;
    if (kind == 2 || kind == 3 || kind == 6 || kind == 7) {
        const bool fromLow = (kind == 2 || kind == 3) != inverted;
        const double w = fromLow ? dLow : dHigh;
        auto capped = [&](double v) {
            const std::int64_t i = saturatingCast<std::int32_t>(v);
            return i >= n ? last : i;
        };
        const std::int64_t a = capped(std::fabs(std::ceil((w - 0.05 * step) / step)));
        const std::int64_t e = capped(w * static_cast<double>(last) / range);
        homeIndex = step > 0 ? a : e;
    } else {
        homeIndex = last / 2;
    }

    count = n;
    json params = {{"homeIndex", homeIndex}, {"stepUm", step}, {"bottomToTop", kind < 4}};
    if (const json* device = member(p, "wsZDevice_str")) {
        std::string text = device->get<std::string>();
        if (!text.empty())
            params["deviceName"] = std::move(text);
    }
    return params;
}

// Time lapse with phases (code 8): the valid periods, each with its own
// step count; the loop counts the steps of all of them.
json phases(const json& p, std::int64_t& count)
{
    std::vector<bool> flags;
    validityFlags(p, "pPeriodValid_bar", "pPeriodValid_dic", flags);
    const json* periods = member(p, "pPeriod_dic");
    if (!periods || flags.empty())
        return nullptr;
    json listed;
    std::size_t i = 0;
    for (const json& m : *periods) {
        if (i >= flags.size())
            break;
        if (flags[i++]) {
            int c = 0;
            json t = readTimePeriod(m, &c);
            if (!t.is_object())
                continue;
            t["count"] = c;
            listed.push_back(std::move(t));
            if (c > 0)
                count += c; // 64 bits: no sum of 32-bit counts overflows
        }
    }
    if (listed.is_null())
        return nullptr;
    return json{{"periods", std::move(listed)}};
}

} // namespace

json readTimePeriod(const json& period, int* countOut)
{
    const std::int32_t n = integerOr<std::int32_t>(period, "uiCount_u32", 0);
    if (n == 0)
        return nullptr;
    if (countOut)
        *countOut = n;
    json t;
    const char* const copies[][2] = {{"dStart_dbl", "startMs"}, {"dPeriod_dbl", "periodMs"}, {"dDuration_dbl", "durationMs"}};
    for (const auto& c : copies)
        if (const json* v = member(period, c[0]))
            t[c[1]] = *v;
    json diff;
    const char* const diffs[][2] = {{"dMinPeriodDiff_dbl", "min"}, {"dMaxPeriodDiff_dbl", "max"}, {"dAvgPeriodDiff_dbl", "avg"}};
    for (const auto& d : diffs) {
        const json* v = member(period, d[0]);
        if (v && v->is_number() && !(v->get<double>() < 0))
            diff[d[1]] = *v;
    }
    if (!diff.is_null())
        t["periodDiff"] = std::move(diff);
    return t;
}

json loadExperimentLoopOld(const json& node)
{
    const std::uint32_t code = integerOr<std::uint32_t>(node, "eType_u32", 0);
    if (code >= sizeof loopTypeNames / sizeof loopTypeNames[0])
        return nullptr;
    json record = {{"type", loopTypeNames[code]}};

    const json* pars = member(node, "uLoopPars_dic");
    if (!pars)
        return nullptr;
    if (const json* first = member(*pars, "i0000000000_dic"))
        pars = first;
    if (pars->is_null())
        return nullptr;
    const json& p = *pars;

    std::int64_t count = 0;
    json params;
    switch (code) {
    case TimeLoop: {
        int n = 0;
        params = readTimePeriod(p, &n);
        count = n;
        break;
    }
    case XYPosLoop:
        params = xyPositions(node, p, count);
        break;
    case ZStackLoop:
        params = zStack(p, count);
        break;
    case SpectLoop: {
        JsonFields::requireObject(p);
        const json* planes = JsonFields::resolve(p, {"pPlanes_dic", "uiCount_u32"});
        count = planes ? integerValue<std::int32_t>(*planes) : 0;
        if (count == 0)
            count = integerOr<std::int32_t>(p, "uiCount_u32", 0);
        break;
    }
    case NETimeLoop:
        params = phases(p, count);
        break;
    default:
        count = integerOr<std::int32_t>(p, "uiCount_u32", 0);
        break;
    }
    record["count"] = count;
    if (params.is_object())
        record["parameters"] = std::move(params);
    return record;
}

} // namespace JsonMetadata
} // namespace Kiv
