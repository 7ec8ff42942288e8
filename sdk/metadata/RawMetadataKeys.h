#pragma once

// Small readers of the raw metadata form shared by the document derivations.
//
// Raw metadata comes from files, so nothing here trusts it: typed values go
// through Kiv::JsonFields (a number that does not fit its field is refused),
// members are looked up without inserting, and recursions driven by the
// document's nesting stop at a fixed depth.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "io/JsonFields.h"

namespace Kiv {
namespace JsonMetadata {

// Deepest nesting of objects a recursive conversion or walk follows: the
// lite-variant reader and the XML parser stop at the same depth, so a tree
// read from a file never comes near it.
constexpr int maxNestingDepth = 256;

// Throws std::runtime_error "Metadata nested too deeply" when depth (0 at
// the top) lies beyond maxNestingDepth.
inline void checkNestingDepth(int depth)
{
    if (depth > maxNestingDepth)
        throw std::runtime_error("Metadata nested too deeply");
}

// The member key of node, or null when node is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& node, const char* key)
{
    if (!node.is_object())
        return nullptr;
    auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
}

// An integer field of the raw form: numbers through the checked field
// readers (a value that does not fit is refused), booleans as 0 or 1.
template <typename T>
T integerValue(const nlohmann::json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    return JsonFields::as<T>(v);
}

// The integer member key of node as T, def when absent; the JSON library's
// type error 306 when node is no object.
template <typename T>
T integerOr(const nlohmann::json& node, const char* key, T def)
{
    JsonFields::requireObject(node);
    auto it = node.find(key);
    return it == node.end() ? def : integerValue<T>(*it);
}

// A "_bar" member holding bytes: null when absent, and null also when it is
// null itself (an empty byte array as a variant tree gives it), so that the
// same data reads alike from both encodings.
inline const nlohmann::json* bytesMember(const nlohmann::json& node, const char* key)
{
    const nlohmann::json* v = member(node, key);
    return (v && !v->is_null()) ? v : nullptr;
}

// The integer part of v (truncated toward zero), saturated to the range of
// Int; NaN gives 0. The one place where a floating-point value computed from
// metadata becomes an integer.
template <typename Int>
Int saturatingCast(double v)
{
    static_assert(std::is_integral<Int>::value, "integer target");
    if (std::isnan(v))
        return 0;
    const double t = std::trunc(v);
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    if (t <= static_cast<double>(lo))
        return lo;
    // hi may not be exact as a double (it rounds up to a power of two), so
    // compare against that power: anything at or above it saturates.
    if (t >= static_cast<double>(hi))
        return hi;
    return static_cast<Int>(t);
}

} // namespace JsonMetadata
} // namespace Kiv
