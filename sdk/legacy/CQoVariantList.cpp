// Member access and list edits of variants that hold a list or a struct.

#include "legacy/CQoVariant.h"

#include "legacy/QoDiagnostics.h"
#include "legacy/VariantDiagnostics.h"

#include <cstdarg>
#include <cwchar>
#include <deque>
#include <vector>

namespace KivLegacy {

namespace {

// A plain list, as opposed to a struct (a list with a schema's runtype).
bool isPlainList(CQoVariantData const* data)
{
    // A null holder is not a list. A struct uses the same holder class but another runtype, so it
    // fails this test.
    return data && data->GetRunType() == CQoVariantDataCQoListVariant::GetOrigRunType();
}

// Exact, case-sensitive match of the whole name.
bool nameIs(CQoVariant const& v, wchar_t const* name)
{
    return std::wcscmp(v.GetName().GetString(), name) == 0;
}

// Names are read until a null pointer, so callers must end the argument list with one. A null
// first name gives an empty path.
std::vector<wchar_t const*> collectPath(wchar_t const* first, va_list args)
{
    std::vector<wchar_t const*> path;
    for (wchar_t const* name = first; name; name = va_arg(args, wchar_t const*))
        path.push_back(name);
    return path;
}

CQoVariant const* searchFixed(CQoVariant const& start, std::vector<wchar_t const*> const& path)
{
    // An empty path finds nothing; it does not return `start` itself.
    if (path.empty())
        return nullptr;
    CQoVariant const* node = &start;
    for (wchar_t const* name : path) {
        // Each name is looked up one level below the previous match. For example, ("a", "b") means
        // the member "b" of the member "a".
        node = node->SearchFixedOneLevel(name);
        if (!node)
            return nullptr;
    }
    return node;
}

// Each name is searched breadth-first in the subtree of the previous match,
// the previous match itself included.
CQoVariant const* searchBreadthFirst(CQoVariant const& start, std::vector<wchar_t const*> const& path)
{
    if (path.empty())
        return nullptr;
    CQoVariant const* node = &start;
    for (wchar_t const* name : path) {
        // The queue starts with the previous match itself. A path ("a", "a") can therefore find
        // the same node twice instead of a nested "a".
        std::deque<CQoVariant const*> queue{node};
        node = nullptr;
        while (!queue.empty()) {
            CQoVariant const* front = queue.front();
            queue.pop_front();
            if (nameIs(*front, name)) {
                node = front;
                break;
            }
            // GetCount is -1 for a variant that is not a list, so the member loop is skipped and
            // IndexPtr's diagnostic is never triggered here.
            int const count = front->GetCount();
            for (int i = 0; i < count; ++i)
                if (CQoVariant const* member = front->IndexPtr(i))
                    queue.push_back(member);
        }
        if (!node)
            return nullptr;
    }
    return node;
}

} // namespace

CQoListVariant* CQoVariant::list()
{
    // The cast accepts both plain lists and structs, since both use the list holder class, unlike
    // isPlainList.
    auto* holder = dynamic_cast<CQoVariantDataCQoListVariant*>(m_pData.get());
    return holder ? &holder->GetList() : nullptr;
}

CQoListVariant const* CQoVariant::list() const
{
    // Reuses the non-const lookup; nothing is modified through the cast.
    return const_cast<CQoVariant*>(this)->list();
}

// --- access -----------------------------------------------------------------

int CQoVariant::GetCount() const
{
    CQoListVariant const* members = list();
    // -1 for a non-list keeps it apart from an empty list, which gives 0.
    return members ? members->GetCount() : -1;
}

CQoVariant* CQoVariant::IndexPtr(int index)
{
    CQoListVariant* members = list();
    if (!members) {
        PrintDiagnostic(L"Error: invalid variant runtype for array operation.");
        return nullptr;
    }
    return members->IndexPtr(index);
}

CQoVariant const* CQoVariant::IndexPtr(int index) const
{
    return const_cast<CQoVariant*>(this)->IndexPtr(index);
}

CQoVariant& CQoVariant::operator[](unsigned long index)
{
    CQoVariant* member = IndexPtr(static_cast<int>(index));
    // A miss returns the process-wide shared null variant, which the list edits below refuse to
    // change.
    return member ? *member : SharedNullVariant();
}

CQoVariant const& CQoVariant::operator[](unsigned long index) const
{
    return const_cast<CQoVariant&>(*this)[index];
}

CQoVariant& CQoVariant::operator[](wchar_t const* name)
{
    // Only direct members are searched, unlike Search.
    CQoVariant* member = SearchFixedOneLevel(name);
    return member ? *member : SharedNullVariant();
}

CQoVariant const& CQoVariant::operator[](wchar_t const* name) const
{
    return const_cast<CQoVariant&>(*this)[name];
}

CQoVariant* CQoVariant::SearchFixedOneLevel(wchar_t const* name)
{
    CQoListVariant* members = list();
    // A non-list or a null name returns null silently, without IndexPtr's diagnostic. With
    // duplicate names the first member wins.
    if (!members || !name)
        return nullptr;
    int const count = members->GetCount();
    for (int i = 0; i < count; ++i) {
        CQoVariant* member = members->IndexPtr(i);
        if (member && nameIs(*member, name))
            return member;
    }
    return nullptr;
}

CQoVariant const* CQoVariant::SearchFixedOneLevel(wchar_t const* name) const
{
    return const_cast<CQoVariant*>(this)->SearchFixedOneLevel(name);
}

CQoVariant* CQoVariant::SearchFixed(wchar_t const* first, ...)
{
    va_list args;
    va_start(args, first);
    std::vector<wchar_t const*> const path = collectPath(first, args);
    va_end(args);
    // Returns null if any level misses.
    return const_cast<CQoVariant*>(searchFixed(*this, path));
}

CQoVariant const* CQoVariant::SearchFixed(wchar_t const* first, ...) const
{
    va_list args;
    va_start(args, first);
    std::vector<wchar_t const*> const path = collectPath(first, args);
    va_end(args);
    return searchFixed(*this, path);
}

CQoVariant* CQoVariant::Search(wchar_t const* first, ...)
{
    va_list args;
    va_start(args, first);
    std::vector<wchar_t const*> const path = collectPath(first, args);
    va_end(args);
    return const_cast<CQoVariant*>(searchBreadthFirst(*this, path));
}

CQoVariant const* CQoVariant::Search(wchar_t const* first, ...) const
{
    va_list args;
    va_start(args, first);
    std::vector<wchar_t const*> const path = collectPath(first, args);
    va_end(args);
    return searchBreadthFirst(*this, path);
}

int CQoVariant::IndexOf(CQoStringW const& name) const
{
    CQoListVariant const* members = list();
    return members ? members->IndexOf(name) : -1;
}

bool CQoVariant::Member(CQoVariant const& value) const
{
    CQoListVariant const* members = list();
    if (!members) {
        PrintDiagnostic(L"Error: invalid variant type for array operation.");
        return false;
    }
    return members->Find(value);
}

CQoListVariant const& CQoVariant::GetCQoListVariant(bool* ok) const
{
    CQoListVariant const* members = list();
    if (ok)
        *ok = members != nullptr;
    // Never returns a dangling reference: a non-list yields the shared empty list, and only `ok`
    // tells the two cases apart.
    return members ? *members : CQoListVariant::SharedEmpty();
}

// --- edits ------------------------------------------------------------------

// A plain list, any variant with the type-change flag set, and (for Append
// and Insert) a variant without holder may be edited as a list.
bool CQoVariant::editableAsList(bool nullAllowed) const
{
    // A variant without a holder is editable only where nulls are allowed (Append and Insert) or
    // when type change is on.
    if (!m_pData)
        return nullAllowed || m_bTypeChange;
    return m_bTypeChange || isPlainList(m_pData.get());
}

CQoVariant& CQoVariant::appendOrInsert(CQoVariant const& value, int index, bool append)
{
    if (isSharedNull()) {
        PrintDiagnostic(L"Error: the shared null variant can't be changed!");
        return SharedNullVariant();
    }
    if (!editableAsList(true)) {
        if (append)
            PrintDiagnostic(L"Error: invalid variant type (" + detail::RunTypeText(GetRunType()) +
                            L") for array operation.");
        else
            PrintDiagnostic(L"Error: invalid variant type for array operation.");
        return SharedNullVariant();
    }
    if (CQoListVariant* members = list()) {
        // This runs before the edit, so a struct loses its schema runtype even if the list then
        // returns null for the new member.
        m_pData->SetRunType(CQoVariantDataCQoListVariant::GetOrigRunType());  // a struct becomes a plain list
        // The list copies `value` completely before it changes, so `value`
        // may be a member of this very list.
        CQoVariant* added = append ? members->Append(value) : members->Insert(value, index);
        return added ? *added : SharedNullVariant();
    }
    // A basic value (or nothing) becomes a plain list. `value` may be this
    // variant itself, so it is copied before the old holder goes.
    CQoVariant const copy(value);
    // The previous holder and its value are discarded here; `copy` keeps the value alive for the
    // append.
    replaceHolder(new CQoVariantDataCQoListVariant());
    CQoVariant* added = append ? list()->Append(copy) : list()->Insert(copy, index);
    return added ? *added : SharedNullVariant();
}

CQoVariant& CQoVariant::Append(CQoVariant const& value)
{
    // The index is ignored when appending.
    return appendOrInsert(value, 0, true);
}

CQoVariant& CQoVariant::Insert(CQoVariant const& value, int index)
{
    return appendOrInsert(value, index, false);
}

int CQoVariant::SetOrAppend(CQoStringW const& name, CQoVariant const& value)
{
    if (isSharedNull()) {
        PrintDiagnostic(L"Error: the shared null variant can't be changed!");
        return -4;
    }
    // For a non-list, IndexOf is -1, so the value is appended, which may turn the variant into a
    // list.
    int const at = IndexOf(name);
    if (at >= 0) {
        (*this)[static_cast<unsigned long>(at)] = value;
        return at;
    }
    CQoVariant& added = Append(value);
    if (&added != &SharedNullVariant())
        added.SetName(name);
    // After an append this returns -1, not the new member's index; only an existing name yields
    // its index.
    return at;
}

bool CQoVariant::Delete(unsigned int index)
{
    // Unlike Append, a variant without a holder is refused: it passes this test with type change
    // on but then fails the list check below.
    if (!m_bTypeChange && !isPlainList(m_pData.get())) {
        PrintDiagnostic(L"Error: can't delete member in this runtype.");
        return false;
    }
    CQoListVariant* members = list();
    if (!members || index >= static_cast<unsigned int>(members->GetCount())) {
        PrintDiagnostic(L"Error: invalid index to delete!");
        return false;
    }
    // A struct reaches this point only with type change on, and becomes a plain list before its
    // member is deleted.
    m_pData->SetRunType(CQoVariantDataCQoListVariant::GetOrigRunType());
    return members->Delete(static_cast<int>(index));
}

void CQoVariant::ClearList()
{
    if (isPlainList(m_pData.get())) {
        list()->Clear();
        return;
    }
    if (!m_bTypeChange) {
        PrintDiagnostic(L"Error: can't ClearList in this runtype.");
        return;
    }
    // Not a plain list but type change allowed: the variant's own SetRunType is asked to turn it
    // into a plain list.
    SetRunType(CQoVariantDataCQoListVariant::GetOrigRunType());
}

// --- whole lists ------------------------------------------------------------

CQoVariant& CQoVariant::operator=(CQoListVariant const& value)
{
    if (isPlainList(m_pData.get())) {
        list()->SetValue(value);
        return *this;
    }
    // A struct is refused here unless type change is on; with it, the struct is replaced wholesale
    // by a plain list.
    if (!m_bTypeChange) {
        PrintDiagnostic(L"Error: can't do assignment, type change not enabled");
        return *this;
    }
    replaceHolder(new CQoVariantDataCQoListVariant(value));
    return *this;
}

bool CQoVariant::operator==(CQoListVariant const& value) const
{
    if (!list()) {
        PrintDiagnostic(L"Error: invalid variant type for array operation.");
        return false;
    }
    // `value` is wrapped as a plain list holder. Eq compares runtypes by name, so a struct variant
    // never equals a plain list with the same members.
    CQoVariantDataCQoListVariant const plain(value);
    return m_pData->Eq(plain);
}

bool CQoVariant::operator!=(CQoListVariant const& value) const
{
    if (!list()) {
        PrintDiagnostic(L"Error: invalid variant type for array operation.");
        // For a non-list, == gives false and != gives true, so the pair stays consistent.
        return true;
    }
    return !(*this == value);
}

} // namespace KivLegacy
