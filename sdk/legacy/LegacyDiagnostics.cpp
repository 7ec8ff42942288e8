/*
 * Writes diagnostic text unchanged to standard output through narrow stdio, adding no line end.
 */
#include "legacy/LegacyDiagnostics.h"

#include <cstdio>

namespace KivLegacy {

void PrintDiagnostic(char const* utf8)
{
    std::fputs(utf8, stdout);
}

void PrintDiagnostic(std::string const& utf8)
{
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

} // namespace KivLegacy
