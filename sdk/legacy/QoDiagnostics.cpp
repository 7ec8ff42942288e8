/*
 * Replaces wide elements that are no Unicode scalar value with '?', then writes the text as UTF-8
 * to narrow stdout and flushes.
 */
#include "QoDiagnostics.h"

#include <cstdio>

#include "io/StringConversions.h"

namespace KivLegacy {

void PrintDiagnostic(const wchar_t* text)
{
    if (text)
        PrintDiagnostic(std::wstring(text));
}

void PrintDiagnostic(const std::wstring& text)
{
    std::wstring printable = text;
    for (wchar_t& c : printable) {
        // Going through unsigned int makes a negative element count as above 0x10FFFF.
        const auto u = static_cast<unsigned long>(static_cast<unsigned int>(c));
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
            c = L'?';
    }
    const std::string utf8 = Kiv::StringConversions::wstring_to_utf8(printable);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

} // namespace KivLegacy
