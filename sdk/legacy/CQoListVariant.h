#pragma once

#include "legacy/CQoStringW.h"
#include "legacy/CQoVariantData.h"
#include "legacy/CQoVariantRunType.h"

#include <memory>
#include <mutex>
#include <vector>

namespace KivLegacy {

class CQoVariant;

// The ordered members of a list or struct variant. Members are owned deep
// copies of what was added, never shared. All lists of the process share one
// recursive lock, held while any list's member vector is read or changed.
class CQoListVariant
{
public:
    CQoListVariant();
    CQoListVariant(CQoListVariant const& other);  // deep copy
    ~CQoListVariant();
    CQoListVariant& operator=(CQoListVariant const& other);  // SetValue

    void Clear();
    // Replaces the content by deep copies of the source's members.
    void SetValue(CQoListVariant const& source);
    // Adds a copy at the end and returns it (null on the shared empty list).
    CQoVariant* Append(CQoVariant const& value);
    // Inserts a copy before `index` (0 <= index <= count) and returns it;
    // another index inserts nothing and returns null.
    CQoVariant* Insert(CQoVariant const& value, int index);
    // Whether a member holds a value equal to `value` (names not compared).
    bool Find(CQoVariant const& value) const;
    // The position of the first member named `name`, -9 when there is none.
    int IndexOf(CQoStringW const& name) const;
    bool Delete(int index);

    int GetCount() const;
    CQoVariant* IndexPtr(int index);
    CQoVariant const* IndexPtr(int index) const;

    // Equal member counts, and each member has an equal counterpart: the
    // member of the same name, or for members named "no_name" the member at
    // the same position.
    bool operator==(CQoListVariant const& other) const;
    bool operator!=(CQoListVariant const& other) const;

    // The members' text forms separated by one blank (nested lists flatten).
    operator CQoStringW() const;

    static std::recursive_mutex& recursiveMutex();

    // The process-wide empty list handed out where a list is asked of a
    // variant that holds none. It refuses every edit.
    static CQoListVariant const& SharedEmpty();

private:
    bool isSharedEmpty() const;
    void writeText(std::wstring& text) const;

    std::vector<std::unique_ptr<CQoVariant>> m_members;
};

// The holder of a list or struct variant. Its runtype is "CQoListVariant"
// for a plain list or the name of a registered schema for a struct.
class CQoVariantDataCQoListVariant final : public CQoVariantData
{
public:
    CQoVariantDataCQoListVariant();
    explicit CQoVariantDataCQoListVariant(CQoListVariant const& list);
    ~CQoVariantDataCQoListVariant() override;

    bool Write(CQoStringW& text) const override;
    bool Read(CQoStringW const& text) override;
    bool Read(wchar_t const* text) override;
    bool Eq(CQoVariantData const& other) const override;
    void* GetValueVoidPtr() override;
    void GetValueCopy(CQoVariantData& target) const override;
    // A plain list clones empty; a struct clones its schema's registered
    // sample (no holder at all when the schema is not registered).
    CQoVariantData* Clone() const override;
    CQoVariantRunType const& GetRunType() const override;
    int SetRunType(CQoVariantRunType const& runtype) override;
    bool IsArray() const override;

    CQoListVariant& GetList() { return m_list; }
    CQoListVariant const& GetList() const { return m_list; }

    // The runtype "CQoListVariant" of plain lists.
    static CQoVariantRunType const& GetOrigRunType();

private:
    CQoListVariant m_list;
    CQoVariantRunType m_runType;
};

} // namespace KivLegacy
