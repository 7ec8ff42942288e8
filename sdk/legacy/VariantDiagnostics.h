#pragma once

#include "legacy/CQoVariantRunType.h"

#include <string>

namespace KivLegacy {
namespace detail {

// A runtype name for a diagnostic text. Names can come from stored files
// and need not be valid UTF-8, so each byte is shown as one character
// instead of being decoded (which could throw).
inline std::wstring RunTypeText(CQoVariantRunType const& runtype)
{
    std::wstring text;
    for (char const* p = runtype.GetName().GetString(); *p; ++p)
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return text;
}

} // namespace detail
} // namespace KivLegacy
