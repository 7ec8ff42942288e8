#pragma once

#include "legacy/CQoByteArray.h"
#include "legacy/CQoListVariant.h"
#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariantData.h"
#include "legacy/CQoVariantRunType.h"

#include <initializer_list>
#include <memory>

namespace KivLegacy {

// A named, dynamically typed value: one basic value (32/64-bit integers,
// double, bool, untyped pointer, wide string, byte array), a list of further
// variants, or a struct (a list following a registered schema). A variant
// without holder is null and reads as runtype "unknown".
//
// Misuse is reported by printing a message to standard output; the variant
// then stays as it was. A variant whose type-change flag is clear refuses
// every operation that would replace its holder by one of another runtype.
class CQoVariant
{
public:
    CQoVariant();  // null, empty name
    CQoVariant(CQoVariantRunType const& runtype, CQoStringW const& name);
    CQoVariant(int const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(unsigned int const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(long long const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(unsigned long long const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(double const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(bool const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(void* const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(CQoStringW const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(CQoByteArray const& value, CQoStringW const& name = CQoStringW());
    CQoVariant(CQoListVariant const& value, CQoStringW const& name = CQoStringW());
    // Wide-string values from texts (a narrow text is UTF-8).
    CQoVariant(char const* const& text, CQoStringW const& name = CQoStringW());
    CQoVariant(wchar_t const* const& text, CQoStringW const& name = CQoStringW());
    CQoVariant(CQoVariant const& other);  // deep copy, name and flag copied
    ~CQoVariant();

    // --- names ---
    // Makes `name` a valid member name; true when it was altered.
    static bool ValidateName(CQoStringW& name);
    CQoStringW const& GetName() const;
    bool SetName(CQoStringW const& name);

    // --- type change ---
    bool EnableTypeChange(bool enable);
    bool IsEnabledTypeChange() const;
    void MakeNull();

    // --- holder ---
    CQoVariantRunType const& GetRunType() const;
    CQoVariantData* GetData();
    CQoVariantData const* GetData() const;
    void* GetValueVoidPtr() const;
    bool Write(CQoStringW& text) const;
    bool Read(CQoStringW const& text);
    bool Read(wchar_t const* text);

    // --- assignment (the value only; name and flag stay) ---
    CQoVariant& operator=(CQoVariant const& source);
    CQoVariant& operator=(int const& value);
    CQoVariant& operator=(unsigned int const& value);
    CQoVariant& operator=(long long const& value);
    CQoVariant& operator=(unsigned long long const& value);
    CQoVariant& operator=(double const& value);
    CQoVariant& operator=(bool const& value);
    CQoVariant& operator=(void* const& value);
    CQoVariant& operator=(CQoStringW const& value);
    CQoVariant& operator=(CQoByteArray const& value);
    CQoVariant& operator=(CQoListVariant const& list);
    // Texts are wide-string values (a bare text would otherwise become a bool).
    CQoVariant& operator=(char const* text);
    CQoVariant& operator=(wchar_t const* text);

    // --- typed getters; `ok` (may be null) turns false when conversion fails ---
    int GetQo_int32(bool* ok = nullptr) const;
    unsigned int GetQo_uint32(bool* ok = nullptr) const;
    long long GetQo_int64(bool* ok = nullptr) const;
    unsigned long long GetQo_uint64(bool* ok = nullptr) const;
    double GetDouble(bool* ok = nullptr) const;
    bool GetBool(bool* ok = nullptr) const;
    void* GetVoidPtr(bool* ok = nullptr) const;
    CQoStringW GetCQoStringW(bool* ok = nullptr) const;
    CQoByteArray GetCQoByteArray(bool* ok = nullptr) const;
    CQoListVariant const& GetCQoListVariant(bool* ok = nullptr) const;

    // --- equality ---
    bool operator==(CQoVariant const& other) const;
    bool operator!=(CQoVariant const& other) const;
    bool operator==(int const& value) const;
    bool operator!=(int const& value) const;
    bool operator==(unsigned int const& value) const;
    bool operator!=(unsigned int const& value) const;
    bool operator==(long long const& value) const;
    bool operator!=(long long const& value) const;
    bool operator==(unsigned long long const& value) const;
    bool operator!=(unsigned long long const& value) const;
    bool operator==(double const& value) const;
    bool operator!=(double const& value) const;
    bool operator==(bool const& value) const;
    bool operator!=(bool const& value) const;
    bool operator==(void* const& value) const;
    bool operator!=(void* const& value) const;
    bool operator==(CQoStringW const& value) const;
    bool operator!=(CQoStringW const& value) const;
    bool operator==(wchar_t const* text) const;
    bool operator!=(wchar_t const* text) const;
    bool operator==(CQoByteArray const& value) const;
    bool operator!=(CQoByteArray const& value) const;
    bool operator==(CQoListVariant const& list) const;
    bool operator!=(CQoListVariant const& list) const;

    // --- members of a list or struct ---
    // -1 when the variant holds no list.
    int GetCount() const;
    CQoVariant* IndexPtr(int index);
    CQoVariant const* IndexPtr(int index) const;
    CQoVariant& operator[](unsigned long index);
    CQoVariant const& operator[](unsigned long index) const;
    // So that v[0] and v[i] with int or unsigned i pick the index form.
    CQoVariant& operator[](int index) { return (*this)[static_cast<unsigned long>(index)]; }
    CQoVariant const& operator[](int index) const { return (*this)[static_cast<unsigned long>(index)]; }
    CQoVariant& operator[](unsigned int index) { return (*this)[static_cast<unsigned long>(index)]; }
    CQoVariant const& operator[](unsigned int index) const { return (*this)[static_cast<unsigned long>(index)]; }
    CQoVariant& operator[](wchar_t const* name);
    CQoVariant const& operator[](wchar_t const* name) const;
    CQoVariant* SearchFixedOneLevel(wchar_t const* name);
    CQoVariant const* SearchFixedOneLevel(wchar_t const* name) const;
    // A path of direct member names, ended by a null pointer.
    CQoVariant* SearchFixed(wchar_t const* first, ...);
    CQoVariant const* SearchFixed(wchar_t const* first, ...) const;
    // A path of names, each searched breadth-first below the previous match
    // (the start node included), ended by a null pointer.
    CQoVariant* Search(wchar_t const* first, ...);
    CQoVariant const* Search(wchar_t const* first, ...) const;
    int IndexOf(CQoStringW const& name) const;
    bool Member(CQoVariant const& value) const;

    CQoVariant& Append(CQoVariant const& value);
    CQoVariant& Insert(CQoVariant const& value, int index);
    // Assigns the member named `name`, or appends `value` under that name.
    // Returns the member's index, -9 (appended to a list), -1 (appended to a
    // variant that held no list) or -4 (refused: the shared null variant).
    int SetOrAppend(CQoStringW const& name, CQoVariant const& value);
    bool Delete(unsigned int index);
    void ClearList();

    // --- runtype conversion ---
    static int CompareStructure(CQoVariant const& a, CQoVariant const& b, bool deep);
    int SetRunType(CQoVariantRunType const& runtype);
    int SetRunTypeCompatible(CQoVariantRunType const& runtype);
    static int SetRunType_helper(CQoVariant& target, CQoVariant const& schema, bool copyName);
    static int SetRunTypeCompatible_helper(CQoVariant& target, CQoVariant const& source);

    // --- runtype registry ---
    static int RegisterRunType(CQoVariant const& sample);
    static CQoVariant const& GetRunTypeSample(CQoVariantRunType const& type);
    static int GetRunTypeIndex(CQoVariantRunType const& type, bool report);
    static void RegisterKnownTypes();
    // Registers the acquisition-metadata schemas once; see its definition.
    static int RegisterRuntypes();
    static CQoVariant CreateStruct(CQoStringW const& name, std::initializer_list<CQoVariant> members);
    // Members by pointer, up to (without) the first one that holds no value.
    static CQoVariant CreateStruct(CQoStringW const& name, CQoVariant const* first, ...);
    static CQoVariant CreateStructNamed(CQoVariantRunType const& type, CQoStringW const& name, CQoVariant const* first, ...);

    // --- trace text (an indented dump for diagnostics) ---
    // Sets `text` to the whole trace and returns it; prints nothing.
    static CQoStringW& Trace(CQoStringW& text, CQoVariant const& value);
    // Prints the whole trace, line by line.
    static void Trace(CQoVariant const& value);
    // The lines of `value` at `depth` (the whole trace, header and footer
    // included, for a negative depth): stored in *text when text is not
    // null, printed line by line when print is set.
    static void TraceLow(CQoStringW* text, CQoVariant const& value, bool print, int depth);
    // Builds and discards a fixed set of sample variants (values for a
    // debugger's display of variants to show).
    static void DebugVisualizersTest();

    // The process-wide null variant that lookups return when they find
    // nothing. It refuses every change.
    static CQoVariant& SharedNullVariant();

private:
    bool isSharedNull() const;
    bool editableAsList(bool nullAllowed) const;
    CQoListVariant* list();
    CQoListVariant const* list() const;
    void replaceHolder(CQoVariantData* holder);
    template <class Holder, class T>
    CQoVariant& assignTyped(T const& value, wchar_t const* refusal);
    template <class Holder>
    Holder const* holderAs() const;
    template <class T>
    T getInteger(T failure, wchar_t const* message, bool* ok) const;
    CQoVariant& appendOrInsert(CQoVariant const& value, int index, bool append);
    int convertTo(CQoVariantRunType const& runtype, bool keepValuesByName);

    std::unique_ptr<CQoVariantData> m_pData;
    CQoStringW m_wsName;
    bool m_bTypeChange;
};

// Defined with the schemas: set at load to RegisterRuntypes()'s result.
extern int countOfRegisteredRuntypes;

} // namespace KivLegacy
