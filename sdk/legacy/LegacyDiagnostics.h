#pragma once

#include <string>

namespace KivLegacy {

// The value layer reports misuse by printing a message to standard output
// and carrying on. Messages go out as UTF-8 through narrow stdio, without a
// line end, so they never switch stdout into wide orientation and never
// swallow a host's own narrow output.
void PrintDiagnostic(char const* utf8);
void PrintDiagnostic(std::string const& utf8);

} // namespace KivLegacy
