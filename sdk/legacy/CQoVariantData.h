#pragma once

#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariantRunType.h"

namespace KivLegacy {

// The holder of one variant value. A variant owns exactly one holder (or
// none); the holder knows its runtype, its text form, how to compare itself
// and how to copy its value into another holder of the same runtype.
class CQoVariantData
{
public:
    virtual ~CQoVariantData();

    // The value's text form; true when a text was produced.
    virtual bool Write(CQoStringW& text) const = 0;
    // Sets the value from a text; true when this holder reads texts at all.
    virtual bool Read(CQoStringW const& text) = 0;
    virtual bool Read(wchar_t const* text) = 0;
    // Same runtype (by name) and equal value.
    virtual bool Eq(CQoVariantData const& other) const = 0;
    // The address of the held value (integer, double, bool or pointer field,
    // the string, the byte array, the member list).
    virtual void* GetValueVoidPtr() = 0;
    // Copies the value into `target`, which must have the same runtype.
    virtual void GetValueCopy(CQoVariantData& target) const = 0;
    // A new holder of the same kind with the default value (for a struct
    // holder: the schema's members with their defaults).
    virtual CQoVariantData* Clone() const = 0;
    virtual CQoVariantRunType const& GetRunType() const = 0;
    // Only a list holder can take another runtype; the others refuse with -9.
    virtual int SetRunType(CQoVariantRunType const& runtype);
    virtual bool IsArray() const;
};

// Common body of the basic holders: one value field of type T.
// `Derived` supplies GetClassRunType(), the text form (WriteValue,
// ReadValue), the value comparison (SameValue) and the message printed when
// GetValueCopy meets a holder of another runtype (CopyMessage).
template <class Derived, class T>
class CQoVariantDataValue : public CQoVariantData
{
public:
    using ValueType = T;

    CQoVariantDataValue() : m_value() {}
    explicit CQoVariantDataValue(T const& value) : m_value(value) {}

    T const& GetValue() const { return m_value; }
    void SetValue(T const& value) { m_value = value; }

    bool Write(CQoStringW& text) const override { return Derived::WriteValue(m_value, text); }
    bool Read(CQoStringW const& text) override { return Read(text.GetString()); }
    bool Read(wchar_t const* text) override
    {
        Derived::ReadValue(text, m_value);
        return true;
    }
    bool Eq(CQoVariantData const& other) const override
    {
        if (other.GetRunType() != GetRunType())
            return false;
        auto const* same = dynamic_cast<Derived const*>(&other);
        return same && Derived::SameValue(m_value, same->m_value);
    }
    void* GetValueVoidPtr() override { return &m_value; }
    void GetValueCopy(CQoVariantData& target) const override;
    CQoVariantData* Clone() const override { return new Derived(); }
    CQoVariantRunType const& GetRunType() const override { return Derived::GetClassRunType(); }

private:
    T m_value;
};

class CQoVariantDataQo_int32 final : public CQoVariantDataValue<CQoVariantDataQo_int32, int>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(int value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, int& value);
    static bool SameValue(int a, int b) { return a == b; }
    static wchar_t const* CopyMessage();
};

class CQoVariantDataQo_uint32 final : public CQoVariantDataValue<CQoVariantDataQo_uint32, unsigned int>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(unsigned int value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, unsigned int& value);
    static bool SameValue(unsigned int a, unsigned int b) { return a == b; }
    static wchar_t const* CopyMessage();
};

class CQoVariantDataQo_int64 final : public CQoVariantDataValue<CQoVariantDataQo_int64, long long>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(long long value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, long long& value);
    static bool SameValue(long long a, long long b) { return a == b; }
    static wchar_t const* CopyMessage();
};

class CQoVariantDataQo_uint64 final : public CQoVariantDataValue<CQoVariantDataQo_uint64, unsigned long long>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(unsigned long long value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, unsigned long long& value);
    static bool SameValue(unsigned long long a, unsigned long long b) { return a == b; }
    static wchar_t const* CopyMessage();
};

class CQoVariantDataDouble final : public CQoVariantDataValue<CQoVariantDataDouble, double>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(double value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, double& value);
    static bool SameValue(double a, double b);
    static wchar_t const* CopyMessage();
};

class CQoVariantDataBool final : public CQoVariantDataValue<CQoVariantDataBool, bool>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(bool value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, bool& value);
    static bool SameValue(bool a, bool b) { return a == b; }
    static wchar_t const* CopyMessage();
};

// Holds a pointer it does not own.
class CQoVariantDataVoidPtr final : public CQoVariantDataValue<CQoVariantDataVoidPtr, void*>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(void* value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, void*& value);
    static bool SameValue(void* a, void* b) { return a == b; }
    static wchar_t const* CopyMessage();
};

class CQoVariantDataCQoStringW final : public CQoVariantDataValue<CQoVariantDataCQoStringW, CQoStringW>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(CQoStringW const& value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, CQoStringW& value);
    static bool SameValue(CQoStringW const& a, CQoStringW const& b);
    static wchar_t const* CopyMessage();
};

// Text form: Base64 of the bytes; an empty array writes no text.
class CQoVariantDataCQoByteArray final : public CQoVariantDataValue<CQoVariantDataCQoByteArray, CQoByteArray>
{
public:
    using CQoVariantDataValue::CQoVariantDataValue;
    static CQoVariantRunType const& GetClassRunType();
    static bool WriteValue(CQoByteArray const& value, CQoStringW& text);
    static void ReadValue(wchar_t const* text, CQoByteArray& value);
    static bool SameValue(CQoByteArray const& a, CQoByteArray const& b) { return a == b; }
    static wchar_t const* CopyMessage();
};

// The shared bodies are compiled once, with the holders.
extern template class CQoVariantDataValue<CQoVariantDataQo_int32, int>;
extern template class CQoVariantDataValue<CQoVariantDataQo_uint32, unsigned int>;
extern template class CQoVariantDataValue<CQoVariantDataQo_int64, long long>;
extern template class CQoVariantDataValue<CQoVariantDataQo_uint64, unsigned long long>;
extern template class CQoVariantDataValue<CQoVariantDataDouble, double>;
extern template class CQoVariantDataValue<CQoVariantDataBool, bool>;
extern template class CQoVariantDataValue<CQoVariantDataVoidPtr, void*>;
extern template class CQoVariantDataValue<CQoVariantDataCQoStringW, CQoStringW>;
extern template class CQoVariantDataValue<CQoVariantDataCQoByteArray, CQoByteArray>;

// The tolerance comparison of doubles: |a - b| < units * max(m * 2^-52,
// 2^-1022) with m the larger magnitude; NaN never compares equal, an
// infinity only equals the same infinity.
bool AlmostEqual(double a, double b, int units);

} // namespace KivLegacy
