#pragma once

#include <string>

namespace KivLegacy {
namespace NumberText {

// Text forms of the basic values of the legacy layer. They follow the C
// library's "%d", "%u", "%lld", "%llu", "%.15f", "%.15g" and "%p" forms but never
// consult the process locale: a stored file written under a locale with a
// decimal comma must read back the same everywhere.

std::string FormatSigned(long long value);
std::string FormatUnsigned(unsigned long long value);
std::string FormatFixed15(double value);       // "%.15f": "0.100000000000000", "nan", "-inf"
std::string FormatGeneral15(double value);     // "%.15g": "0.1", "1e+20", "nan", "-inf"
std::string FormatPointer(void const* value);  // "%p": "0x7f..." or "(nil)"

// Scanning as "%d"/"%lld": leading blanks, an optional sign, decimal digits.
// Returns false (and leaves `out` alone) when no digit follows; a value
// beyond [min, max] saturates.
bool ScanSigned(wchar_t const* text, long long min, long long max, long long& out);

// Scanning as "%u"/"%llu": like ScanSigned; a minus sign negates modulo
// 2^bits as the C library does, a magnitude above `max` saturates to `max`.
bool ScanUnsigned(wchar_t const* text, unsigned long long max, unsigned long long& out);

// Scanning as "%p": leading blanks, an optional "0x", hexadecimal digits.
bool ScanPointer(wchar_t const* text, void*& out);

// As atof: the longest leading decimal or hexadecimal floating-point number
// (also "inf" and "nan"), 0.0 when there is none; never fails.
double ParseDouble(wchar_t const* text);
double ParseDouble(char const* text);

// A double truncated toward zero into an integer type. NaN gives 0 and
// values beyond the type's range saturate, where a plain cast would be
// undefined.
int DoubleToInt32(double value);
unsigned int DoubleToUInt32(double value);
long long DoubleToInt64(double value);
unsigned long long DoubleToUInt64(double value);

} // namespace NumberText
} // namespace KivLegacy
