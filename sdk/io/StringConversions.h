#pragma once

#include <string>

namespace Kiv {
namespace StringConversions {

// Wide strings hold one Unicode code point per 32-bit unit. All conversions
// are strict: any ill-formed input throws std::range_error and nothing is
// converted ("wstring_convert: to_bytes error" for wide or UTF-16 input,
// "wstring_convert: from_bytes error" for UTF-8 input).
std::string wstring_to_utf8(const std::wstring& text);
std::wstring utf8_to_wstring(const std::string& text);
std::u16string wstring_to_utf16(const std::wstring& text);
std::wstring utf16_to_wstring(const std::u16string& text);

} // namespace StringConversions
} // namespace Kiv
