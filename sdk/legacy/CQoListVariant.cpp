/*
 * Implements list and struct variant members as a vector of owned CQoVariant copies guarded by one
 * process-wide recursive mutex, plus the CQoVariantData holder that puts such a list inside a
 * variant. Edits check for the shared empty list first and refuse it with a diagnostic.
 * Replacement, deletion and destruction hand the removed members to a list whose Clear tears them
 * down iteratively. Comparison matches members by name, or by position for "no_name", and leaves
 * values to the holders' Eq. The holder adds a runtype, plain or a struct schema, which decides
 * equality, copying and cloning.
 */
#include "legacy/CQoListVariant.h"

#include "legacy/CQoVariant.h"
#include "legacy/QoDiagnostics.h"

#include <cwchar>

namespace KivLegacy {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool sameName(CQoStringW const& a, CQoStringW const& b)
{
    // Exact comparison of the wide characters, with no case folding.
    return std::wcscmp(a.GetString(), b.GetString()) == 0;
}

// Values equal: both without holder, or runtypes and values equal.
bool sameValue(CQoVariant const& a, CQoVariant const& b)
{
    if (!a.GetData() || !b.GetData())
        return !a.GetData() && !b.GetData();
    // The first argument's holder decides equality, so the order of the arguments picks whose Eq
    // runs.
    return a.GetData()->Eq(*b.GetData());
}

void refuseSharedEmpty()
{
    PrintDiagnostic(L"Error: the shared empty list can't be changed!");
}

} // namespace

// --- CQoListVariant ---------------------------------------------------------

std::recursive_mutex& CQoListVariant::recursiveMutex()
{
    // Never destroyed: lists inside other process-wide objects are still
    // destroyed (and lock) while the process exits.
    static std::recursive_mutex* const mutex = new std::recursive_mutex();
    return *mutex;
}

CQoListVariant const& CQoListVariant::SharedEmpty()
{
    // Allocated once and never deleted, so isSharedEmpty compares against one fixed address.
    static CQoListVariant const* const empty = new CQoListVariant();
    return *empty;
}

bool CQoListVariant::isSharedEmpty() const
{
    return this == &SharedEmpty();
}

CQoListVariant::CQoListVariant() = default;

CQoListVariant::CQoListVariant(CQoListVariant const& other)
{
    SetValue(other);
}

CQoListVariant::~CQoListVariant()
{
    // Clear makes the destruction of deep trees iterative.
    Clear();
}

CQoListVariant& CQoListVariant::operator=(CQoListVariant const& other)
{
    SetValue(other);
    return *this;
}

void CQoListVariant::Clear()
{
    Lock lock(recursiveMutex());
    // Destroyed without recursion: the members of every list member are
    // moved onto this work list before the member itself is deleted, so a
    // tree of any depth is torn down at constant stack depth.
    std::vector<std::unique_ptr<CQoVariant>> pending;
    // Swapping first empties this list before any member is destroyed.
    pending.swap(m_members);
    while (!pending.empty()) {
        std::unique_ptr<CQoVariant> member = std::move(pending.back());
        pending.pop_back();
        // A list member's children are moved out before the member dies at the end of this
        // iteration; its holder's destructor then clears an already empty list, relocking the
        // recursive mutex.
        if (auto* holder = dynamic_cast<CQoVariantDataCQoListVariant*>(member->GetData())) {
            auto& nested = holder->GetList().m_members;
            for (auto& grandchild : nested)
                pending.push_back(std::move(grandchild));
            nested.clear();
        }
    }
}

void CQoListVariant::SetValue(CQoListVariant const& source)
{
    // Tested before locking; the shared empty list stays empty.
    if (isSharedEmpty()) {
        refuseSharedEmpty();
        return;
    }
    Lock lock(recursiveMutex());
    if (&source == this)
        return;
    // Copy first, then swap: the source may lie inside this list's tree.
    std::vector<std::unique_ptr<CQoVariant>> copies;
    copies.reserve(source.m_members.size());
    for (auto const& member : source.m_members)
        copies.emplace_back(new CQoVariant(*member));
    copies.swap(m_members);
    // The old members die only after the copy is complete, through the temporary's iterative
    // Clear.
    CQoListVariant old;
    old.m_members.swap(copies);  // destroyed iteratively by ~CQoListVariant
}

CQoVariant* CQoListVariant::Append(CQoVariant const& value)
{
    if (isSharedEmpty()) {
        refuseSharedEmpty();
        return nullptr;
    }
    Lock lock(recursiveMutex());
    std::unique_ptr<CQoVariant> copy(new CQoVariant(value));
    m_members.push_back(std::move(copy));
    return m_members.back().get();
}

CQoVariant* CQoListVariant::Insert(CQoVariant const& value, int index)
{
    if (isSharedEmpty()) {
        refuseSharedEmpty();
        return nullptr;
    }
    Lock lock(recursiveMutex());
    // An index equal to the count appends; a negative or larger index inserts nothing.
    if (index < 0 || static_cast<size_t>(index) > m_members.size())
        return nullptr;
    std::unique_ptr<CQoVariant> copy(new CQoVariant(value));
    return m_members.insert(m_members.begin() + index, std::move(copy))->get();
}

bool CQoListVariant::Find(CQoVariant const& value) const
{
    Lock lock(recursiveMutex());
    for (auto const& member : m_members)
        if (sameValue(value, *member))
            return true;
    return false;
}

int CQoListVariant::IndexOf(CQoStringW const& name) const
{
    Lock lock(recursiveMutex());
    for (size_t i = 0; i < m_members.size(); ++i)
        if (sameName(m_members[i]->GetName(), name))
            return static_cast<int>(i);
    // operator== treats any negative result as not found.
    return -9;
}

bool CQoListVariant::Delete(int index)
{
    if (isSharedEmpty()) {
        refuseSharedEmpty();
        return false;
    }
    Lock lock(recursiveMutex());
    if (index < 0 || static_cast<size_t>(index) >= m_members.size())
        return false;
    // Moving the member into a local list makes its destruction go through Clear's iterative path;
    // the erase then removes the emptied slot.
    CQoListVariant gone;
    gone.m_members.push_back(std::move(m_members[static_cast<size_t>(index)]));
    m_members.erase(m_members.begin() + index);
    return true;
}

int CQoListVariant::GetCount() const
{
    Lock lock(recursiveMutex());
    return static_cast<int>(m_members.size());
}

CQoVariant* CQoListVariant::IndexPtr(int index)
{
    Lock lock(recursiveMutex());
    if (index < 0 || static_cast<size_t>(index) >= m_members.size())
        return nullptr;
    return m_members[static_cast<size_t>(index)].get();
}

CQoVariant const* CQoListVariant::IndexPtr(int index) const
{
    // The non-const overload takes the lock, so both share one code path.
    return const_cast<CQoListVariant*>(this)->IndexPtr(index);
}

bool CQoListVariant::operator==(CQoListVariant const& other) const
{
    Lock lock(recursiveMutex());
    if (m_members.size() != other.m_members.size())
        return false;
    for (size_t i = 0; i < m_members.size(); ++i) {
        CQoVariant const& member = *m_members[i];
        CQoVariant const* counterpart = nullptr;
        // Example: {a:1, b:2} equals {b:2, a:1}, since named members are found by name; a
        // "no_name" member matches only the member at its own index. Duplicate names in other
        // match only their first occurrence, and other.IndexOf relocks the recursive mutex, which
        // it allows.
        if (sameName(member.GetName(), CQoStringW(L"no_name", 0))) {
            counterpart = other.m_members[i].get();
        } else {
            int const at = other.IndexOf(member.GetName());
            if (at < 0)
                return false;
            counterpart = other.m_members[static_cast<size_t>(at)].get();
        }
        if (!sameValue(*counterpart, member))
            return false;
    }
    return true;
}

bool CQoListVariant::operator!=(CQoListVariant const& other) const
{
    return !(*this == other);
}

void CQoListVariant::writeText(std::wstring& text) const
{
    Lock lock(recursiveMutex());
    for (size_t i = 0; i < m_members.size(); ++i) {
        // One blank goes before every member after the first, even when that member adds no text:
        // three members whose middle one has no holder give the first text, two blanks and the
        // third.
        if (i > 0)
            text += L' ';
        CQoVariantData const* data = m_members[i]->GetData();
        // Nested lists are written inline without brackets, so their members join the same
        // blank-separated sequence.
        if (auto const* nested = dynamic_cast<CQoVariantDataCQoListVariant const*>(data)) {
            nested->GetList().writeText(text);
            continue;
        }
        CQoStringW part;
        if (data && data->Write(part))
            text += part.GetString();
    }
}

CQoListVariant::operator CQoStringW() const
{
    std::wstring text;
    writeText(text);
    return CQoStringW(text.c_str(), 0);
}

// --- CQoVariantDataCQoListVariant -------------------------------------------

CQoVariantRunType const& CQoVariantDataCQoListVariant::GetOrigRunType()
{
    // Created once and never freed, like the mutex.
    static CQoVariantRunType const* const runtype = new CQoVariantRunType("CQoListVariant");
    return *runtype;
}

CQoVariantDataCQoListVariant::CQoVariantDataCQoListVariant() : m_runType(GetOrigRunType()) {}

CQoVariantDataCQoListVariant::CQoVariantDataCQoListVariant(CQoListVariant const& list)
    : m_list(list), m_runType(GetOrigRunType())
{
}

CQoVariantDataCQoListVariant::~CQoVariantDataCQoListVariant()
{
    // The list is cleared iteratively here, before the member's own destructor runs.
    m_list.Clear();
}

bool CQoVariantDataCQoListVariant::Write(CQoStringW& text) const
{
    // Always succeeds; an empty list writes empty text.
    text = static_cast<CQoStringW>(m_list);
    return true;
}

bool CQoVariantDataCQoListVariant::Read(CQoStringW const&)
{
    // Lists are not parsed from text; both Read overloads report failure.
    return false;
}

bool CQoVariantDataCQoListVariant::Read(wchar_t const*)
{
    return false;
}

bool CQoVariantDataCQoListVariant::Eq(CQoVariantData const& other) const
{
    // Runtypes are compared first, so a plain list never equals a struct holder with the same
    // members.
    if (other.GetRunType() != m_runType)
        return false;
    auto const* list = dynamic_cast<CQoVariantDataCQoListVariant const*>(&other);
    return list && m_list == list->m_list;
}

void* CQoVariantDataCQoListVariant::GetValueVoidPtr()
{
    return &m_list;
}

void CQoVariantDataCQoListVariant::GetValueCopy(CQoVariantData& target) const
{
    // Only a holder of the same runtype can take the copy; any other target gets a diagnostic and
    // stays unchanged.
    auto* list = target.GetRunType() == m_runType ? dynamic_cast<CQoVariantDataCQoListVariant*>(&target) : nullptr;
    if (!list) {
        PrintDiagnostic(L"Error: CQoVariantDataCQoListVariant::GetValueCopy, can't get to this type of data!");
        return;
    }
    list->m_list.SetValue(m_list);
}

CQoVariantData* CQoVariantDataCQoListVariant::Clone() const
{
    // A plain list clones as an empty holder: its members are not copied.
    if (m_runType == GetOrigRunType())
        return new CQoVariantDataCQoListVariant();
    CQoVariant const& sample = CQoVariant::GetRunTypeSample(m_runType);
    auto const* sampleList = dynamic_cast<CQoVariantDataCQoListVariant const*>(sample.GetData());
    if (!sampleList)
        return nullptr;
    auto* clone = new CQoVariantDataCQoListVariant(sampleList->m_list);
    // The sample's members are copied, then the clone takes this holder's runtype.
    clone->m_runType = m_runType;
    return clone;
}

CQoVariantRunType const& CQoVariantDataCQoListVariant::GetRunType() const
{
    return m_runType;
}

int CQoVariantDataCQoListVariant::SetRunType(CQoVariantRunType const& runtype)
{
    // Accepts any runtype and always returns 0; the stored runtype then drives Eq, GetValueCopy
    // and Clone.
    m_runType = runtype;
    return 0;
}

bool CQoVariantDataCQoListVariant::IsArray() const
{
    // True for plain lists and structs alike.
    return true;
}

} // namespace KivLegacy
