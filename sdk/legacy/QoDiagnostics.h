#pragma once

#include <string>

namespace KivLegacy {

// Writes one diagnostic text of the legacy layer to standard output, as
// UTF-8 through narrow stdio (never through a wide-oriented stream, which
// would swallow the host's own narrow output). No newline is added.
// Elements that are no Unicode scalar value are written as "?".
void PrintDiagnostic(const wchar_t* text);
void PrintDiagnostic(const std::wstring& text);

} // namespace KivLegacy
