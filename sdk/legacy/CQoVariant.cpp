// Construction, names, assignment, typed getters and equality of variants.
// List and struct operations: CQoVariantList.cpp; runtype conversion:
// CQoVariantStructure.cpp; the runtype registry: CQoVariantRegistry.cpp.

#include "legacy/CQoVariant.h"

#include "legacy/QoDiagnostics.h"
#include "legacy/VariantDiagnostics.h"
#include "legacy/NumberText.h"

#include <cstring>
#include <cwchar>
#include <type_traits>

namespace KivLegacy {

namespace {

// A holder copy: the source's Clone with the source's value copied into it;
// null when the source is null or cannot be cloned (a struct whose schema is
// not registered).
CQoVariantData* copyHolder(CQoVariantData const* source)
{
    // A null source gives a null copy, so copying a null variant yields another null variant.
    if (!source)
        return nullptr;
    // Clone yields only an empty holder of the same runtype. The value goes across in the next
    // step, and that step is skipped when Clone returned null.
    CQoVariantData* copy = source->Clone();
    if (copy)
        source->GetValueCopy(*copy);
    return copy;
}

// The getters accept a null `ok`, so every write to it goes through here.
void setOk(bool* ok, bool value)
{
    if (ok)
        *ok = value;
}

template <class T>
T fromDouble(double value)
{
    // Picks the NumberText conversion for T at compile time. Any T other than the three named
    // types falls to the unsigned 64-bit conversion.
    if constexpr (std::is_same_v<T, int>)
        return NumberText::DoubleToInt32(value);
    else if constexpr (std::is_same_v<T, unsigned int>)
        return NumberText::DoubleToUInt32(value);
    else if constexpr (std::is_same_v<T, long long>)
        return NumberText::DoubleToInt64(value);
    else
        return NumberText::DoubleToUInt64(value);
}

// The holder class whose value type is T (for reading integers from text).
template <class T> struct HolderOf;
// Each entry names the holder whose static ReadValue parses text into that integer type.
// getInteger relies on it for string holders, so a new integer getter needs an entry here.
template <> struct HolderOf<int> { using type = CQoVariantDataQo_int32; };
template <> struct HolderOf<unsigned int> { using type = CQoVariantDataQo_uint32; };
template <> struct HolderOf<long long> { using type = CQoVariantDataQo_int64; };
template <> struct HolderOf<unsigned long long> { using type = CQoVariantDataQo_uint64; };

} // namespace

// --- construction -----------------------------------------------------------

CQoVariant::CQoVariant() : m_bTypeChange(false) {}

// The holder is cloned from the registry's sample for the runtype. When the sample holds no data,
// the new variant stays null but still gets its validated name.
CQoVariant::CQoVariant(CQoVariantRunType const& runtype, CQoStringW const& name)
    : m_wsName(name), m_bTypeChange(false)
{
    CQoVariant const& sample = GetRunTypeSample(runtype);
    if (sample.m_pData)
        m_pData.reset(sample.m_pData->Clone());
    // Validation works in place: an empty name becomes "no_name" and invalid characters become
    // underscores.
    ValidateName(m_wsName);
}

// Each generated constructor wraps the value in a new holder of the matching type. The type-change
// flag starts cleared, so the variant keeps that runtype until EnableTypeChange(true).
#define KIV_TYPED_CONSTRUCTOR(T, Holder)                                         \
    CQoVariant::CQoVariant(T const& value, CQoStringW const& name)               \
        : m_pData(new Holder(value)), m_wsName(name), m_bTypeChange(false)       \
    {                                                                            \
        ValidateName(m_wsName);                                                  \
    }

KIV_TYPED_CONSTRUCTOR(int, CQoVariantDataQo_int32)
KIV_TYPED_CONSTRUCTOR(unsigned int, CQoVariantDataQo_uint32)
KIV_TYPED_CONSTRUCTOR(long long, CQoVariantDataQo_int64)
KIV_TYPED_CONSTRUCTOR(unsigned long long, CQoVariantDataQo_uint64)
KIV_TYPED_CONSTRUCTOR(double, CQoVariantDataDouble)
KIV_TYPED_CONSTRUCTOR(bool, CQoVariantDataBool)
KIV_TYPED_CONSTRUCTOR(void*, CQoVariantDataVoidPtr)
KIV_TYPED_CONSTRUCTOR(CQoStringW, CQoVariantDataCQoStringW)
KIV_TYPED_CONSTRUCTOR(CQoByteArray, CQoVariantDataCQoByteArray)
KIV_TYPED_CONSTRUCTOR(CQoListVariant, CQoVariantDataCQoListVariant)

#undef KIV_TYPED_CONSTRUCTOR

CQoVariant::CQoVariant(char const* const& text, CQoStringW const& name)
    : CQoVariant(CQoStringW(text, 0), name)
{
}

// Both text constructors delegate to the CQoStringW constructor, so a text always becomes a
// wide-string holder and never a bool.
CQoVariant::CQoVariant(wchar_t const* const& text, CQoStringW const& name)
    : CQoVariant(CQoStringW(text, 0), name)
{
}

// A deep copy through copyHolder. A source whose holder cannot be cloned gives a null copy that
// still carries the source's name and flag.
CQoVariant::CQoVariant(CQoVariant const& other)
    : m_pData(copyHolder(other.m_pData.get())), m_wsName(other.m_wsName), m_bTypeChange(other.m_bTypeChange)
{
}

// The unique_ptr frees the holder, and with it any list or struct tree inside it.
CQoVariant::~CQoVariant() = default;

CQoVariant& CQoVariant::SharedNullVariant()
{
    // Never destroyed: lookups may return it while the process exits.
    static CQoVariant* const sharedNull = new CQoVariant();
    return *sharedNull;
}

bool CQoVariant::isSharedNull() const
{
    // Identity is by address, so a copy of the shared null is an ordinary null variant that can be
    // changed.
    return this == &SharedNullVariant();
}

// --- names ------------------------------------------------------------------

bool CQoVariant::ValidateName(CQoStringW& name)
{
    // An empty name is replaced and counts as altered, so the result is true.
    if (name.IsEmpty()) {
        name = L"no_name";
        return true;
    }
    // Only ASCII letters count as letters; letters of any other alphabet become underscores below.
    auto isLetter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    std::wstring text(name.GetString());
    bool altered = false;
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t const c = text[i];
        // Digits, '-' and '.' are allowed only after the first character. For example, "1a b"
        // becomes "_a_b": '1' at index 0 and the space are both replaced.
        bool const valid = isLetter(c) || c == L'_' ||
                           (i > 0 && ((c >= L'0' && c <= L'9') || c == L'-' || c == L'.'));
        if (!valid) {
            text[i] = L'_';
            altered = true;
        }
    }
    // The stored name is rewritten only when a character was replaced.
    if (altered)
        name = text.c_str();
    return altered;
}

CQoStringW const& CQoVariant::GetName() const
{
    return m_wsName;
}

bool CQoVariant::SetName(CQoStringW const& name)
{
    if (isSharedNull()) {
        PrintDiagnostic(L"Error: the shared null variant can't be changed!");
        return false;
    }
    // The name is stored first and then validated. A true result therefore means it was stored in
    // altered form; false means it was stored as given.
    m_wsName = name;
    return ValidateName(m_wsName);
}

// --- type change ------------------------------------------------------------

bool CQoVariant::EnableTypeChange(bool enable)
{
    // Both paths return the previous setting, so a caller can restore it afterwards.
    bool const previous = m_bTypeChange;
    if (isSharedNull()) {
        // Letting the shared null change type would let any lookup that
        // found nothing turn it into a value for the whole process.
        if (enable)
            PrintDiagnostic(L"Error: the shared null variant can't be changed!");
        // Disabling on the shared null is a silent no-op; only an attempt to enable prints.
        return previous;
    }
    m_bTypeChange = enable;
    return previous;
}

bool CQoVariant::IsEnabledTypeChange() const
{
    return m_bTypeChange;
}

void CQoVariant::MakeNull()
{
    // Emptying the holder turns the runtype into "unknown", which is a change of type and so needs
    // the flag.
    if (!m_bTypeChange) {
        PrintDiagnostic(L"Error: CQoVariant::MakeNull()), type change not enabled!");
        return;
    }
    m_pData.reset();
}

// --- holder -----------------------------------------------------------------

CQoVariantRunType const& CQoVariant::GetRunType() const
{
    // A null variant reports the unknown runtype and never dereferences the empty holder.
    return m_pData ? m_pData->GetRunType() : CQoVariantRunType::GetUnknown();
}

CQoVariantData* CQoVariant::GetData()
{
    return m_pData.get();
}

CQoVariantData const* CQoVariant::GetData() const
{
    return m_pData.get();
}

void* CQoVariant::GetValueVoidPtr() const
{
    return m_pData ? m_pData->GetValueVoidPtr() : nullptr;
}

bool CQoVariant::Write(CQoStringW& text) const
{
    // Text conversion is delegated to the holder's own Write and Read. A null variant fails both
    // and leaves `text` untouched.
    return m_pData ? m_pData->Write(text) : false;
}

bool CQoVariant::Read(CQoStringW const& text)
{
    return m_pData ? m_pData->Read(text) : false;
}

bool CQoVariant::Read(wchar_t const* text)
{
    return m_pData ? m_pData->Read(text) : false;
}

void CQoVariant::replaceHolder(CQoVariantData* holder)
{
    // The new holder is complete before the old one goes, so a source that
    // lives inside the old holder's tree has been read in full.
    m_pData.reset(holder);
}

template <class Holder>
Holder const* CQoVariant::holderAs() const
{
    // The runtype is checked first, then the dynamic_cast. The result is null for a null variant
    // or for any other runtype, which lets the getters try holder types one after another.
    if (!m_pData || m_pData->GetRunType() != Holder::GetClassRunType())
        return nullptr;
    return dynamic_cast<Holder const*>(m_pData.get());
}

// --- assignment -------------------------------------------------------------

CQoVariant& CQoVariant::operator=(CQoVariant const& source)
{
    // Equal holder pointers cover self-assignment and two null variants; neither needs any work.
    if (m_pData == source.m_pData)
        return *this;
    // Assigning a null source empties the target, but only when the target allows type change.
    if (!source.m_pData) {
        if (!m_bTypeChange) {
            PrintDiagnostic(L"Error: can't do assignment, type change not enabled!");
            return *this;
        }
        m_pData.reset();
        return *this;
    }
    // With equal runtypes the value is copied into the existing holder object. This needs no flag,
    // and pointers obtained from GetData stay valid.
    if (m_pData && m_pData->GetRunType() == source.m_pData->GetRunType()) {
        source.m_pData->GetValueCopy(*m_pData);
        return *this;
    }
    // A different runtype, including a null target, needs the flag; otherwise the target keeps its
    // old value.
    if (!m_bTypeChange) {
        PrintDiagnostic(L"Error: can't do assignment from type: " + detail::RunTypeText(source.GetRunType()) +
                        L" to: " + detail::RunTypeText(GetRunType()) + L", type change not enabled!");
        return *this;
    }
    // copyHolder returns null for a source struct that cannot be cloned, so the target then
    // becomes null.
    replaceHolder(copyHolder(source.m_pData.get()));
    return *this;
}

template <class Holder, class T>
CQoVariant& CQoVariant::assignTyped(T const& value, wchar_t const* refusal)
{
    // When the runtype matches, the value is set in place. The const_cast removes only the const
    // that holderAs adds on this variant's own holder.
    if (auto const* same = holderAs<Holder>()) {
        const_cast<Holder*>(same)->SetValue(value);
        return *this;
    }
    if (!m_bTypeChange) {
        PrintDiagnostic(refusal);
        return *this;
    }
    // Replacing the holder changes the runtype, so only a variant with type change enabled reaches
    // this line.
    replaceHolder(new Holder(value));
    return *this;
}

namespace {
wchar_t const* const kRefused = L"Error: can't do assignment, type change not enabled";
}

CQoVariant& CQoVariant::operator=(int const& value)
{
    return assignTyped<CQoVariantDataQo_int32>(value, L"Error: CQoVariant::operator=, can't do assignment - type change not enabled");
}

CQoVariant& CQoVariant::operator=(unsigned int const& value)
{
    return assignTyped<CQoVariantDataQo_uint32>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(long long const& value)
{
    return assignTyped<CQoVariantDataQo_int64>(value, L"Error: can't do assignment, type change not enabled.");
}

CQoVariant& CQoVariant::operator=(unsigned long long const& value)
{
    return assignTyped<CQoVariantDataQo_uint64>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(double const& value)
{
    // A NaN stays a NaN, also when it replaces a holder of another runtype.
    return assignTyped<CQoVariantDataDouble>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(bool const& value)
{
    return assignTyped<CQoVariantDataBool>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(void* const& value)
{
    return assignTyped<CQoVariantDataVoidPtr>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(CQoStringW const& value)
{
    return assignTyped<CQoVariantDataCQoStringW>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(CQoByteArray const& value)
{
    return assignTyped<CQoVariantDataCQoByteArray>(value, kRefused);
}

CQoVariant& CQoVariant::operator=(char const* text)
{
    // Reuses the CQoStringW assignment, so the in-place and refusal rules are the same as for a
    // wide string.
    return *this = CQoStringW(text, 0);
}

CQoVariant& CQoVariant::operator=(wchar_t const* text)
{
    return *this = CQoStringW(text, 0);
}

// --- typed getters ----------------------------------------------------------

template <class T>
T CQoVariant::getInteger(T failure, wchar_t const* message, bool* ok) const
{
    // `ok` starts true, and only the failing branches below clear it. Each branch matches an exact
    // runtype, so at most one branch applies.
    setOk(ok, true);
    if (auto const* h = holderAs<CQoVariantDataQo_int32>())
        return static_cast<T>(h->GetValue());
    if (auto const* h = holderAs<CQoVariantDataQo_uint32>())
        return static_cast<T>(h->GetValue());
    if (auto const* h = holderAs<CQoVariantDataQo_int64>())
        return static_cast<T>(h->GetValue());
    if (auto const* h = holderAs<CQoVariantDataQo_uint64>())
        return static_cast<T>(h->GetValue());
    // The pointer's address is converted to an integer, and static_cast then narrows it to T.
    if (auto const* h = holderAs<CQoVariantDataVoidPtr>())
        return static_cast<T>(reinterpret_cast<unsigned long long>(h->GetValue()));
    if (auto const* h = holderAs<CQoVariantDataDouble>())
        return fromDouble<T>(h->GetValue());
    // true gives 1 and false gives 0 for every integer type.
    if (auto const* h = holderAs<CQoVariantDataBool>())
        return h->GetValue() ? 1 : 0;
    if (auto const* h = holderAs<CQoVariantDataCQoStringW>()) {
        // As a holder of the target type reading the text: no number, 0.
        T value = 0;
        // ReadValue's result is ignored. Text without a number therefore yields 0 with `ok` still
        // true.
        HolderOf<T>::type::ReadValue(h->GetValue().GetString(), value);
        return value;
    }
    if (auto const* h = holderAs<CQoVariantDataCQoByteArray>()) {
        CQoByteArray const& bytes = h->GetValue();
        // The leading bytes are read in memory order. For example, an 8-byte array read as int
        // yields its first 4 bytes. A shorter array yields `failure` without printing a
        // diagnostic.
        if (bytes.GetSize() >= sizeof(T)) {
            T value;
            std::memcpy(&value, bytes.GetData(), sizeof(T));
            return value;
        }
        setOk(ok, false);
        return failure;
    }
    // Every other runtype, including a null variant, a list and a struct, prints the message and
    // returns `failure`.
    PrintDiagnostic(message);
    setOk(ok, false);
    return failure;
}

int CQoVariant::GetQo_int32(bool* ok) const
{
    // The failure value is -1 for signed and 0 for unsigned types. These are also legal values, so
    // only `ok` tells a failure apart.
    return getInteger<int>(-1, L"Can't convert to qo_int32!", ok);
}

unsigned int CQoVariant::GetQo_uint32(bool* ok) const
{
    return getInteger<unsigned int>(0, L"Can't convert to qo_uint32!", ok);
}

long long CQoVariant::GetQo_int64(bool* ok) const
{
    return getInteger<long long>(-1, L"Can't convert to qo_int64!", ok);
}

unsigned long long CQoVariant::GetQo_uint64(bool* ok) const
{
    return getInteger<unsigned long long>(0, L"Can't convert to qo_uint64!", ok);
}

// Follows the same pattern as getInteger, except that a pointer holder is not accepted and is
// reported as a failure.
double CQoVariant::GetDouble(bool* ok) const
{
    setOk(ok, true);
    if (auto const* h = holderAs<CQoVariantDataDouble>())
        return h->GetValue();
    if (auto const* h = holderAs<CQoVariantDataQo_int32>())
        return h->GetValue();
    if (auto const* h = holderAs<CQoVariantDataQo_uint32>())
        return h->GetValue();
    if (auto const* h = holderAs<CQoVariantDataQo_int64>())
        return static_cast<double>(h->GetValue());
    if (auto const* h = holderAs<CQoVariantDataQo_uint64>())
        return static_cast<double>(h->GetValue());
    if (auto const* h = holderAs<CQoVariantDataBool>())
        return h->GetValue() ? 1.0 : 0.0;
    // The text goes to NumberText::ParseDouble, and `ok` stays true whatever the text holds.
    if (auto const* h = holderAs<CQoVariantDataCQoStringW>())
        return NumberText::ParseDouble(h->GetValue().GetString());
    if (auto const* h = holderAs<CQoVariantDataCQoByteArray>()) {
        CQoByteArray const& bytes = h->GetValue();
        if (bytes.GetSize() >= sizeof(double)) {
            double value;
            std::memcpy(&value, bytes.GetData(), sizeof value);
            return value;
        }
        setOk(ok, false);
        return 0.0;
    }
    PrintDiagnostic(L"Can't convert to double!");
    setOk(ok, false);
    return 0.0;
}

bool CQoVariant::GetBool(bool* ok) const
{
    setOk(ok, true);
    if (auto const* h = holderAs<CQoVariantDataBool>())
        return h->GetValue();
    if (auto const* h = holderAs<CQoVariantDataQo_int32>())
        return h->GetValue() != 0;
    if (auto const* h = holderAs<CQoVariantDataQo_uint32>())
        return h->GetValue() != 0;
    if (auto const* h = holderAs<CQoVariantDataQo_int64>())
        return h->GetValue() != 0;
    if (auto const* h = holderAs<CQoVariantDataQo_uint64>())
        return h->GetValue() != 0;
    if (auto const* h = holderAs<CQoVariantDataVoidPtr>())
        return h->GetValue() != nullptr;
    if (auto const* h = holderAs<CQoVariantDataDouble>())
        return !(h->GetValue() == 0.0);  // NaN gives true
    // Only the exact, case-sensitive text "true" gives true. "1" or "TRUE" give false, with `ok`
    // still true.
    if (auto const* h = holderAs<CQoVariantDataCQoStringW>())
        return std::wcscmp(h->GetValue().GetString(), L"true") == 0;
    if (auto const* h = holderAs<CQoVariantDataCQoByteArray>()) {
        CQoByteArray const& bytes = h->GetValue();
        // Only the first byte decides the result; any nonzero byte gives true.
        if (bytes.GetSize() > 0)
            return *static_cast<char const*>(static_cast<void const*>(bytes.GetData())) != 0;
        setOk(ok, false);
        return false;
    }
    PrintDiagnostic(L"Can't convert to bool!");
    setOk(ok, false);
    return false;
}

void* CQoVariant::GetVoidPtr(bool* ok) const
{
    setOk(ok, true);
    if (auto const* h = holderAs<CQoVariantDataVoidPtr>())
        return h->GetValue();
    // Returns the address of the array's own storage, which is usable only while that holder and
    // its array are unchanged.
    if (auto const* h = holderAs<CQoVariantDataCQoByteArray>())
        return const_cast<void*>(static_cast<void const*>(h->GetValue().GetData()));
    PrintDiagnostic(L"Can't convert to void*!");
    setOk(ok, false);
    return nullptr;
}

CQoStringW CQoVariant::GetCQoStringW(bool* ok) const
{
    CQoStringW text;
    // `ok` is Write's result, so a null variant yields an empty text and false.
    setOk(ok, Write(text));
    return text;
}

CQoByteArray CQoVariant::GetCQoByteArray(bool* ok) const
{
    setOk(ok, true);
    if (auto const* h = holderAs<CQoVariantDataCQoByteArray>())
        return h->GetValue();
    // Among the integer holders only int32 converts, into a 4-byte copy of its value. The other
    // integer types fall through to the failure below.
    if (auto const* h = holderAs<CQoVariantDataQo_int32>()) {
        int const value = h->GetValue();
        return CQoByteArray(&value, 4, 1024);
    }
    PrintDiagnostic(L"Can't convert to CQoByteArray!");
    setOk(ok, false);
    return CQoByteArray();
}

// --- equality ---------------------------------------------------------------

bool CQoVariant::operator==(CQoVariant const& other) const
{
    // The holders compare themselves through Eq. A null variant equals only another null variant.
    if (m_pData && other.m_pData)
        return m_pData->Eq(*other.m_pData);
    return !m_pData && !other.m_pData;
}

bool CQoVariant::operator!=(CQoVariant const& other) const
{
    return !(*this == other);
}

// Equality with a plain value converts this variant with the matching getter, and a failed
// conversion counts as unequal. For example, a string holding "abc" compared with int 0 gives
// true, because GetQo_int32 returns 0 with `ok` true.
#define KIV_TYPED_EQUALITY(T, Getter)                    \
    bool CQoVariant::operator==(T const& value) const    \
    {                                                    \
        bool ok = false;                                 \
        T const converted = Getter(&ok);                 \
        return ok && converted == value;                 \
    }                                                    \
    bool CQoVariant::operator!=(T const& value) const    \
    {                                                    \
        bool ok = false;                                 \
        T const converted = Getter(&ok);                 \
        return !ok || converted != value;                \
    }

KIV_TYPED_EQUALITY(int, GetQo_int32)
KIV_TYPED_EQUALITY(unsigned int, GetQo_uint32)
KIV_TYPED_EQUALITY(long long, GetQo_int64)
KIV_TYPED_EQUALITY(unsigned long long, GetQo_uint64)
KIV_TYPED_EQUALITY(bool, GetBool)
KIV_TYPED_EQUALITY(void*, GetVoidPtr)

#undef KIV_TYPED_EQUALITY

bool CQoVariant::operator==(double const& value) const
{
    bool ok = false;
    double const converted = GetDouble(&ok);
    // Doubles are compared through AlmostEqual rather than ==. A failed conversion makes == false
    // and != true.
    return ok && AlmostEqual(converted, value, 3);
}

bool CQoVariant::operator!=(double const& value) const
{
    bool ok = false;
    double const converted = GetDouble(&ok);
    return !ok || !AlmostEqual(converted, value, 3);
}

bool CQoVariant::operator==(CQoStringW const& value) const
{
    CQoStringW text;
    // Every runtype is compared through its written text, exactly and case-sensitively. A variant
    // whose Write fails equals no string.
    return Write(text) && std::wcscmp(text.GetString(), value.GetString()) == 0;
}

bool CQoVariant::operator!=(CQoStringW const& value) const
{
    return !(*this == value);
}

bool CQoVariant::operator==(wchar_t const* text) const
{
    return *this == CQoStringW(text, 0);
}

bool CQoVariant::operator!=(wchar_t const* text) const
{
    return !(*this == text);
}

bool CQoVariant::operator==(CQoByteArray const& value) const
{
    bool ok = false;
    // A failed conversion is unequal, so only byte-array and int32 holders can match a byte array.
    CQoByteArray const converted = GetCQoByteArray(&ok);
    return ok && value == converted;
}

bool CQoVariant::operator!=(CQoByteArray const& value) const
{
    return !(*this == value);
}

} // namespace KivLegacy
