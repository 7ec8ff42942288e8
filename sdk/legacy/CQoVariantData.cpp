/*
 * Implements the basic variant holders, each holding one value of a fixed C++ type. Every holder
 * class gets a runtype that lives for the whole process. The shared template body, which provides
 * Write, Read, Eq, Clone and GetValueCopy, is instantiated here once for each of the nine value
 * types. Those generic bodies call the per-type static hooks defined below: WriteValue and
 * ReadValue give the text form, SameValue the comparison, and CopyMessage the diagnostic for a
 * copy between different runtypes. Numbers go through NumberText, bools through the literals
 * "true" and "false", byte arrays through Base64, and doubles compare with the AlmostEqual
 * tolerance.
 */
#include "legacy/CQoVariantData.h"

#include "legacy/Base64Coder.h"
#include "legacy/QoDiagnostics.h"
#include "legacy/NumberText.h"

#include <cmath>
#include <cwchar>
#include <limits>

namespace KivLegacy {

namespace {

// Hands a narrow ASCII result to the wide string through CQoStringW's assignment from a char C
// string.
void assignAscii(CQoStringW& text, std::string const& ascii)
{
    text = ascii.c_str();
}

} // namespace

// Class runtypes live for the whole process and are never destroyed, so
// holders inside other process-wide objects can still reach them at exit.
#define KIV_CLASS_RUNTYPE(Holder, name)                               \
    CQoVariantRunType const& Holder::GetClassRunType()                \
    {                                                                 \
        static CQoVariantRunType const* const runtype =               \
            new CQoVariantRunType(name);                              \
        return *runtype;                                              \
    }

// These names are what Eq and GetValueCopy compare, so two holders count as the same runtype
// exactly when their names here agree.
KIV_CLASS_RUNTYPE(CQoVariantDataQo_int32, "qo_int32")
KIV_CLASS_RUNTYPE(CQoVariantDataQo_uint32, "qo_uint32")
KIV_CLASS_RUNTYPE(CQoVariantDataQo_int64, "qo_int64")
KIV_CLASS_RUNTYPE(CQoVariantDataQo_uint64, "qo_uint64")
KIV_CLASS_RUNTYPE(CQoVariantDataDouble, "double")
KIV_CLASS_RUNTYPE(CQoVariantDataBool, "bool")
KIV_CLASS_RUNTYPE(CQoVariantDataVoidPtr, "voidPtr")
KIV_CLASS_RUNTYPE(CQoVariantDataCQoStringW, "CQoStringW")
KIV_CLASS_RUNTYPE(CQoVariantDataCQoByteArray, "CQoByteArray")

#undef KIV_CLASS_RUNTYPE

CQoVariantData::~CQoVariantData() = default;

// Never changes anything and returns -9 in every case. The diagnostic is printed only when the
// requested runtype differs from the current one, so setting the current runtype again is silent
// but still returns -9.
int CQoVariantData::SetRunType(CQoVariantRunType const& runtype)
{
    if (runtype != GetRunType())
        PrintDiagnostic(L"Error: CQoVariantData::SetRunType(), can't set runtype!");
    return -9;
}

// No basic holder overrides this, so none of them reports itself as an array.
bool CQoVariantData::IsArray() const
{
    return false;
}

template <class Derived, class T>
void CQoVariantDataValue<Derived, T>::GetValueCopy(CQoVariantData& target) const
{
    // The runtype test comes first and the cast second, so a holder of another class reporting the
    // same name is still refused. Derived is final, so the cast matches only that exact class.
    auto* same = target.GetRunType() == GetRunType() ? dynamic_cast<Derived*>(&target) : nullptr;
    // On a mismatch the target keeps its old value and only the message is printed.
    if (!same) {
        PrintDiagnostic(Derived::CopyMessage());
        return;
    }
    same->SetValue(m_value);
}

// These pair with the extern template lines in the header. A new holder type needs an entry in
// both places, or its shared body is never emitted.
template class CQoVariantDataValue<CQoVariantDataQo_int32, int>;
template class CQoVariantDataValue<CQoVariantDataQo_uint32, unsigned int>;
template class CQoVariantDataValue<CQoVariantDataQo_int64, long long>;
template class CQoVariantDataValue<CQoVariantDataQo_uint64, unsigned long long>;
template class CQoVariantDataValue<CQoVariantDataDouble, double>;
template class CQoVariantDataValue<CQoVariantDataBool, bool>;
template class CQoVariantDataValue<CQoVariantDataVoidPtr, void*>;
template class CQoVariantDataValue<CQoVariantDataCQoStringW, CQoStringW>;
template class CQoVariantDataValue<CQoVariantDataCQoByteArray, CQoByteArray>;

// --- qo_int32 ---------------------------------------------------------------

bool CQoVariantDataQo_int32::WriteValue(int value, CQoStringW& text)
{
    assignAscii(text, NumberText::FormatSigned(value));
    return true;
}

void CQoVariantDataQo_int32::ReadValue(wchar_t const* text, int& value)
{
    long long scanned;
    // The scan goes through a long long with the int bounds passed along. The field changes only
    // when the scan reports success, and otherwise keeps its previous value.
    if (NumberText::ScanSigned(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), scanned))
        value = static_cast<int>(scanned);
}

wchar_t const* CQoVariantDataQo_int32::CopyMessage()
{
    return L"Error: CQoVariantDataQo_int32::GetValueCopy(), incompatible types!";
}

// --- qo_uint32 --------------------------------------------------------------

bool CQoVariantDataQo_uint32::WriteValue(unsigned int value, CQoStringW& text)
{
    assignAscii(text, NumberText::FormatUnsigned(value));
    return true;
}

void CQoVariantDataQo_uint32::ReadValue(wchar_t const* text, unsigned int& value)
{
    unsigned long long scanned;
    // Like the signed case, the field is assigned only after a successful scan within the unsigned
    // int maximum.
    if (NumberText::ScanUnsigned(text, std::numeric_limits<unsigned int>::max(), scanned))
        value = static_cast<unsigned int>(scanned);
}

wchar_t const* CQoVariantDataQo_uint32::CopyMessage()
{
    return L"Error: CQoVariantDataQo_uint32::GetValueCopy, incompatible types!";
}

// --- qo_int64 ---------------------------------------------------------------

bool CQoVariantDataQo_int64::WriteValue(long long value, CQoStringW& text)
{
    assignAscii(text, NumberText::FormatSigned(value));
    return true;
}

void CQoVariantDataQo_int64::ReadValue(wchar_t const* text, long long& value)
{
    // Scans straight into the field with no success test, so after a failed scan the field holds
    // whatever ScanSigned left there.
    NumberText::ScanSigned(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), value);
}

wchar_t const* CQoVariantDataQo_int64::CopyMessage()
{
    return L"Error: CQoVariantDataQo_int64::GetValueCopy, incompatible types!";
}

// --- qo_uint64 --------------------------------------------------------------

bool CQoVariantDataQo_uint64::WriteValue(unsigned long long value, CQoStringW& text)
{
    assignAscii(text, NumberText::FormatUnsigned(value));
    return true;
}

void CQoVariantDataQo_uint64::ReadValue(wchar_t const* text, unsigned long long& value)
{
    NumberText::ScanUnsigned(text, std::numeric_limits<unsigned long long>::max(), value);
}

wchar_t const* CQoVariantDataQo_uint64::CopyMessage()
{
    return L"Error: CQoVariantDataQo_uint64::GetValueCopy, incompatible types!";
}

// --- double -----------------------------------------------------------------

bool CQoVariantDataDouble::WriteValue(double value, CQoStringW& text)
{
    assignAscii(text, NumberText::FormatFixed15(value));
    return true;
}

void CQoVariantDataDouble::ReadValue(wchar_t const* text, double& value)
{
    // No failure path: the field is always overwritten with ParseDouble's result.
    value = NumberText::ParseDouble(text);
}

bool CQoVariantDataDouble::SameValue(double a, double b)
{
    // Three steps of tolerance. For example, a = 1.0 and b = 1.0 + 2^-51 give step 2^-52 and a
    // difference of 2 steps, which is below 3, so they compare equal.
    return AlmostEqual(a, b, 3);
}

wchar_t const* CQoVariantDataDouble::CopyMessage()
{
    return L"Error: CQoVariantDataDouble::GetValueCopy, incompatible types!";
}

// --- bool -------------------------------------------------------------------

bool CQoVariantDataBool::WriteValue(bool value, CQoStringW& text)
{
    text = value ? "true" : "false";
    return true;
}

void CQoVariantDataBool::ReadValue(wchar_t const* text, bool& value)
{
    // Only the exact, case-sensitive text "true" reads as true. "TRUE", "1" or an empty text all
    // give false, and Read still returns true.
    value = std::wcscmp(text, L"true") == 0;
}

wchar_t const* CQoVariantDataBool::CopyMessage()
{
    return L"Error: CQoVariantDataBool::GetValueCopy, incompatible types!";
}

// --- voidPtr ----------------------------------------------------------------

bool CQoVariantDataVoidPtr::WriteValue(void* value, CQoStringW& text)
{
    assignAscii(text, NumberText::FormatPointer(value));
    return true;
}

void CQoVariantDataVoidPtr::ReadValue(wchar_t const* text, void*& value)
{
    NumberText::ScanPointer(text, value);
}

wchar_t const* CQoVariantDataVoidPtr::CopyMessage()
{
    return L"Error: CQoVariantVoidPtr::GetValueCopy, incompatible types!";
}

// --- CQoStringW -------------------------------------------------------------

bool CQoVariantDataCQoStringW::WriteValue(CQoStringW const& value, CQoStringW& text)
{
    text = value;
    return true;
}

void CQoVariantDataCQoStringW::ReadValue(wchar_t const* text, CQoStringW& value)
{
    value = text;
}

bool CQoVariantDataCQoStringW::SameValue(CQoStringW const& a, CQoStringW const& b)
{
    // Equality is by the character contents up to the terminator, not by object identity.
    return std::wcscmp(a.GetString(), b.GetString()) == 0;
}

wchar_t const* CQoVariantDataCQoStringW::CopyMessage()
{
    return L"Error: CQoVariantCQoStringW::GetValueCopy, incompatible types!";
}

// --- CQoByteArray -----------------------------------------------------------

bool CQoVariantDataCQoByteArray::WriteValue(CQoByteArray const& value, CQoStringW& text)
{
    unsigned long const size = value.GetSize();
    // An empty array yields false and leaves `text` untouched.
    if (size == 0)
        return false;
    Base64Coder coder;
    // The coder refuses arrays whose text would not fit its 32-bit counters.
    if (!coder.Encode(static_cast<unsigned char const*>(static_cast<void const*>(value.GetData())), size))
        return false;
    unsigned int length = 0;
    // The encoded length comes from the coder, not from a terminator, so the widening below copies
    // exactly `length` bytes.
    char const* encoded = reinterpret_cast<char const*>(coder.EncodedBuffer(&length));
    // Base64 is ASCII: widen byte by byte.
    std::wstring wide(encoded, encoded + length);
    text = wide.c_str();
    return true;
}

void CQoVariantDataCQoByteArray::ReadValue(wchar_t const* text, CQoByteArray& value)
{
    Base64Coder coder;
    // The decode result is not checked. The field is always replaced by whatever the coder's
    // decoded buffer then holds, and Read still reports true.
    coder.DecodeW(text);
    unsigned long length = 0;
    void const* bytes = coder.DecodedBuffer(&length);
    value = CQoByteArray(bytes, length, 1024);
}

wchar_t const* CQoVariantDataCQoByteArray::CopyMessage()
{
    return L"Error: CQoVariantCQoByteAray::GetValueCopy, incompatible types!";
}

// --- tolerance --------------------------------------------------------------

bool AlmostEqual(double a, double b, int units)
{
    // inf - inf is NaN: an infinity would not even equal its own copy.
    if (std::isinf(a) || std::isinf(b))
        return a == b;
    // With m the larger magnitude, the step is the double spacing near m. The floor of 2^-1022
    // keeps the tolerance from collapsing near zero: a = 0 and b = 1e-310 give step 2^-1022 (about
    // 2.2e-308), so they are equal. A NaN makes the final comparison false.
    double const m = std::fmax(std::fabs(a), std::fabs(b));
    double const step = std::fmax(m * 0x1p-52, 0x1p-1022);
    return std::fabs(a - b) < units * step;
}

} // namespace KivLegacy
