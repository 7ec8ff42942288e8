/*
 * Converts single JSON values into fields of fixed C++ types and raises the JSON library's own
 * exception types, so callers see the same errors as from the library itself. Integer reads
 * dispatch on the stored JSON type: integers are range-checked or wrapped according to the target
 * width, floating values pass through truncatedInside, and other types fall through to the
 * library's get, which raises its type errors. Copying a whole sub-value first measures its
 * nesting depth without recursing. resolve walks pointer tokens for the header's lookup templates,
 * and the code tables map stored codes to their text and back.
 */
#include "io/JsonFields.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace Kiv {
namespace JsonFields {

// read for int64 relies on this: get<number_integer_t> yields exactly int64_t, so its default
// branch needs no range check of its own.
static_assert(std::is_same<json::number_integer_t, std::int64_t>::value,
              "signed 64-bit fields are the JSON library's integer type");

namespace {

[[noreturn]] void overflow(const json& v, const char* field)
{
    // Builds the library's out_of_range with id 406, carrying the offending value both as context
    // and dumped into the message.
    throw json::out_of_range::create(406, "number overflow: " + v.dump() + " does not fit " + field, &v);
}

// Truncates toward zero; the result must lie in [lo, hi). The comparison is
// written so that NaN fails it too.
double truncatedInside(const json& v, double lo, double hi, const char* field)
{
    // For example, 3.9 gives 3 and -3.9 gives -3. For a signed 32-bit field, 2147483647.5
    // truncates to 2147483647 and passes, while 2147483648.0 equals hi and fails.
    const double t = std::trunc(v.get<double>());
    if (!(t >= lo && t < hi))
        overflow(v, field);
    return t;
}

template <std::size_t N>
std::string textOf(const char* const (&table)[N], int code)
{
    // Negative codes and codes past the end of the table both read as "unknown".
    if (code < 0 || static_cast<std::size_t>(code) >= N)
        return "unknown";
    return table[code];
}

template <std::size_t N>
int codeOf(const char* const (&table)[N], const std::string& text)
{
    // Linear search in which the first match wins. Text that is not found gives 0, the first
    // entry, so for loop types "unknown" and any unlisted text both read as 0.
    for (std::size_t i = 0; i < N; ++i)
        if (text == table[i])
            return static_cast<int>(i);
    return 0;
}

const char* const compressionTypes[] = {"none", "lossless", "lossy"};
const char* const pixelDataFormats[] = {"unsigned", "float"};
const char* const experimentLoopTypes[] = {"unknown", "XYPosLoop", "TimeLoop", "NETimeLoop", "ZStackLoop"};
const char* const axisInterpretations[] = {"distance", "time"};

// Copying a JSON value recurses once per level of nesting, so a small
// document of deeply nested arrays would overflow the stack. Values that are
// carried as they are (loop parameters) may nest at most this deep.
constexpr std::size_t maxNesting = 512;

// True when arrays and objects in v nest deeper than limit; walks the value
// with its own stack instead of recursing.
bool nestsDeeperThan(const json& v, std::size_t limit)
{
    // Each entry pairs a value with its depth, with the root at depth 0.
    std::vector<std::pair<const json*, std::size_t>> pending{{&v, 0}};
    while (!pending.empty()) {
        const json* at = pending.back().first;
        const std::size_t depth = pending.back().second;
        pending.pop_back();
        if (!at->is_structured())
            continue;
        // A structured value at depth limit already has limit levels enclosing it. With limit 1,
        // [1] passes but [[1]] fails, since the inner array sits at depth 1. Scalars pass at any
        // depth.
        if (depth == limit)
            return true;
        for (const json& child : *at)
            pending.emplace_back(&child, depth + 1);
    }
    return false;
}

constexpr double two63 = 9223372036854775808.0;
constexpr double two32 = 4294967296.0;
constexpr double two31 = 2147483648.0;

} // namespace

void requireObject(const json& j)
{
    if (!j.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + j.type_name(), &j);
}

void read(const json& v, std::int64_t& out)
{
    switch (v.type()) {
    case json::value_t::number_unsigned:
        // Unsigned values above the int64 maximum fail; 9223372036854775808 overflows, while one
        // less passes.
        if (v.get<json::number_unsigned_t>() > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            overflow(v, "a signed 64-bit field");
        out = static_cast<std::int64_t>(v.get<json::number_unsigned_t>());
        return;
    case json::value_t::number_float:
        // 2^63 is the first double outside int64, hence the half-open range; -2^63 itself is
        // representable and allowed.
        out = static_cast<std::int64_t>(truncatedInside(v, -two63, two63, "a signed 64-bit field"));
        return;
    default:
        out = v.get<json::number_integer_t>(); // the library's type_error 302 for non-numbers
    }
}

void read(const json& v, std::int32_t& out)
{
    switch (v.type()) {
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
        // Signed integers are read as unsigned too, and the cast pair keeps their low 32 bits, so
        // 4294967295 reads as -1 and -1 stays -1.
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<json::number_unsigned_t>()));
        return;
    case json::value_t::number_float:
        out = static_cast<std::int32_t>(truncatedInside(v, -two31, two31, "a signed 32-bit field"));
        return;
    default:
        out = v.get<int>(); // booleans as 0 or 1, type_error 302 for the rest
    }
}

void read(const json& v, std::uint32_t& out)
{
    switch (v.type()) {
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
        out = static_cast<std::uint32_t>(v.get<json::number_unsigned_t>());
        return;
    case json::value_t::number_float:
        out = static_cast<std::uint32_t>(truncatedInside(v, 0.0, two32, "an unsigned 32-bit field"));
        return;
    default:
        out = static_cast<std::uint32_t>(v.get<json::number_unsigned_t>()); // type_error 302
    }
}

void read(const json& v, std::uint64_t& out)
{
    switch (v.type()) {
    case json::value_t::number_integer:
        // Negative signed integers are rejected here rather than wrapped, unlike in the 32-bit
        // reads.
        if (v.get<json::number_integer_t>() < 0)
            overflow(v, "an unsigned 64-bit field");
        out = static_cast<std::uint64_t>(v.get<json::number_integer_t>());
        return;
    case json::value_t::number_float:
        // The bound is 2^64, the first double past the largest uint64.
        out = static_cast<std::uint64_t>(truncatedInside(v, 0.0, 2.0 * two63, "an unsigned 64-bit field"));
        return;
    case json::value_t::boolean:
        out = v.get<bool>() ? 1 : 0;
        return;
    default:
        out = v.get<json::number_unsigned_t>(); // type_error 302
    }
}

void read(const json& v, double& out)
{
    out = v.get<double>();
}

void read(const json& v, bool& out)
{
    out = v.get<bool>();
}

void read(const json& v, std::string& out)
{
    out = v.get<std::string>();
}

void read(const json& v, json& out)
{
    // The check runs before the copy, because the copy itself recurses once per level.
    if (nestsDeeperThan(v, maxNesting))
        throw json::out_of_range::create(408, "excessive nesting depth: more than " + std::to_string(maxNesting) +
                                                  " levels of arrays and objects",
                                         &v);
    out = v;
}

const json* resolve(const json& j, std::initializer_list<const char*> tokens)
{
    const json* at = &j;
    for (const char* token : tokens) {
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end())
                return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // Array indexes are decimal without leading zeros.
            const std::string t = token;
            // Allowing at most 18 digits keeps stoull within range. "0" is accepted, while "01",
            // "" and "-1" are rejected.
            if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos
                || (t.size() > 1 && t[0] == '0'))
                return nullptr;
            const std::size_t index = std::stoull(t);
            // An index at or past the size counts as absent, not as an error.
            if (index >= at->size())
                return nullptr;
            at = &(*at)[index];
        } else {
            // A token applied to a string, number, boolean or null ends the walk with null.
            return nullptr;
        }
    }
    // With no tokens this is j itself.
    return at;
}

std::string convertCompressionType(int code) { return textOf(compressionTypes, code); }
std::string convertPixelDataFormat(int code) { return textOf(pixelDataFormats, code); }
std::string convertExperimentLoopType(int code) { return textOf(experimentLoopTypes, code); }
std::string convertAxisInterpretation(int code) { return textOf(axisInterpretations, code); }
int compressionTypeCode(const std::string& text) { return codeOf(compressionTypes, text); }
int pixelDataFormatCode(const std::string& text) { return codeOf(pixelDataFormats, text); }
int experimentLoopTypeCode(const std::string& text) { return codeOf(experimentLoopTypes, text); }
int axisInterpretationCode(const std::string& text) { return codeOf(axisInterpretations, text); }

} // namespace JsonFields
} // namespace Kiv
