#pragma once

// Field-by-field reading of the image-file data model from JSON documents.
//
// The documents come from files (descriptors, converted legacy metadata), so
// every value is checked against the field it lands in: a value of the wrong
// JSON type raises the JSON library's type_error 302, a number that does not
// fit the field raises its out_of_range 406. A floating-point number becomes
// an integer by truncation toward zero, and only when the truncated value is
// representable.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace JsonFields {

using json = nlohmann::json;

// Raises type_error 306 ("cannot use value() with <type>") unless j is an
// object: the error of a keyed lookup on anything else.
void requireObject(const json& j);

// One JSON value as a field of the given type.
void read(const json& v, std::int64_t& out);  // numbers only
void read(const json& v, std::int32_t& out);  // numbers (integers keep their low 32 bits) and booleans
void read(const json& v, std::uint32_t& out); // numbers, integers taken modulo 2^32
void read(const json& v, std::uint64_t& out); // numbers (not below 0) and booleans
void read(const json& v, double& out);        // numbers only
void read(const json& v, bool& out);          // booleans only
void read(const json& v, std::string& out);   // strings only
void read(const json& v, json& out);          // any value nested at most 512 deep (out_of_range 408)

template <typename T>
T as(const json& v)
{
    T out{};
    read(v, out);
    return out;
}

// The member key of the object j as T; def when j has no such member.
template <typename T>
T valueOr(const json& j, const char* key, const T& def)
{
    requireObject(j);
    auto it = j.find(key);
    return it == j.end() ? def : as<T>(*it);
}

// Follows the reference tokens of a JSON pointer from j: an object step takes
// the member of that name, an array step the element whose decimal index the
// token spells. Null when the path does not lead to a value (a member
// missing, an index at or past the end, a step into a string or number).
const json* resolve(const json& j, std::initializer_list<const char*> tokens);

// The value at the pointer as T; def when the path does not lead to a value.
template <typename T>
T pointerOr(const json& j, std::initializer_list<const char*> tokens, const T& def)
{
    requireObject(j);
    const json* v = resolve(j, tokens);
    return v ? as<T>(*v) : def;
}

// Code tables of the data model. A code outside its table is written as
// "unknown"; a text not in the table reads as code 0.
std::string convertCompressionType(int code);  // "none", "lossless", "lossy"
std::string convertPixelDataFormat(int code);  // "unsigned", "float"
std::string convertExperimentLoopType(int code); // "unknown", "XYPosLoop", "TimeLoop", "NETimeLoop", "ZStackLoop"
std::string convertAxisInterpretation(int code); // "distance", "time"
int compressionTypeCode(const std::string& text);
int pixelDataFormatCode(const std::string& text);
int experimentLoopTypeCode(const std::string& text);
int axisInterpretationCode(const std::string& text);

} // namespace JsonFields
} // namespace Kiv
