// The process-wide runtype registry: runtype name -> sample variant showing
// the type's shape and default value, plus the struct builders with which
// schemas are written.
//
// Everything here is a function-local static created on first use and never
// destroyed. Registration runs from a static initialiser while the library
// loads, when the order of other static objects is unknown, and samples may
// still be read while the process exits.

#include "legacy/CQoVariant.h"

#include "legacy/QoDiagnostics.h"
#include "legacy/VariantDiagnostics.h"

#include <cstdarg>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace KivLegacy {

namespace {

struct Registry
{
    std::map<CQoVariantRunType, std::pair<CQoVariant, unsigned int>> entries;
    unsigned int counter = 0;
    bool knownTypesRegistered = false;
};

Registry& registry()
{
    static Registry* const instance = new Registry();
    return *instance;
}

std::recursive_mutex& registryMutex()
{
    static std::recursive_mutex* const mutex = new std::recursive_mutex();
    return *mutex;
}

// What GetRunTypeSample hands out for an unregistered name.
CQoVariant const& sampleNull()
{
    static CQoVariant const* const null = new CQoVariant();
    return *null;
}

using Lock = std::lock_guard<std::recursive_mutex>;

bool sameDefinition(CQoVariant const& registered, CQoVariant const& sample)
{
    int const count = sample.GetCount();
    if (registered.GetCount() != count)
        return false;
    if (count < 0)
        return registered.GetRunType() == sample.GetRunType();
    // Member counts and runtypes must agree one level down; member names
    // and default values may differ.
    for (int i = 0; i < count; ++i)
        if (CQoVariant::CompareStructure(registered[i], sample[i], false) != 0)
            return false;
    return true;
}

} // namespace

int CQoVariant::RegisterRunType(CQoVariant const& sample)
{
    Lock lock(registryMutex());
    Registry& reg = registry();
    CQoVariantRunType const key(CQoStringA(sample.GetName().GetString(), 0));
    auto found = reg.entries.find(key);
    if (found == reg.entries.end()) {
        auto inserted = reg.entries.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                            std::forward_as_tuple(sample, reg.counter));
        ++reg.counter;
        if (CQoVariantData* holder = inserted.first->second.first.GetData())
            holder->SetRunType(key);
        return 0;
    }
    if (!sameDefinition(found->second.first, sample)) {
        PrintDiagnostic(L"Error: same Runtype already registered with different definition!");
        return -9;
    }
    return 0;
}

CQoVariant const& CQoVariant::GetRunTypeSample(CQoVariantRunType const& type)
{
    Lock lock(registryMutex());
    Registry& reg = registry();
    if (!reg.knownTypesRegistered) {
        reg.knownTypesRegistered = true;
        RegisterKnownTypes();
    }
    auto found = reg.entries.find(type);
    if (found != reg.entries.end())
        return found->second.first;
    PrintDiagnostic(L"Error: CQoVariant::GetRunTypeSample(), can't find: '" + detail::RunTypeText(type) +
                    L"' runtype!");
    return sampleNull();
}

int CQoVariant::GetRunTypeIndex(CQoVariantRunType const& type, bool report)
{
    Lock lock(registryMutex());
    Registry& reg = registry();
    auto found = reg.entries.find(type);
    if (found != reg.entries.end())
        return static_cast<int>(found->second.second);
    if (report)
        PrintDiagnostic(L"Error: CQoVariant::GetRunTypeIndex(), can't find: '" + detail::RunTypeText(type) +
                        L"' runtype!");
    return -1;
}

void CQoVariant::RegisterKnownTypes()
{
    CQoVariant unknown;
    unknown.SetName(CQoStringW(L"unknown", 0));
    RegisterRunType(unknown);
    RegisterRunType(CQoVariant(0, CQoStringW(L"qo_int32", 0)));
    RegisterRunType(CQoVariant(0U, CQoStringW(L"qo_uint32", 0)));
    RegisterRunType(CQoVariant(0LL, CQoStringW(L"qo_int64", 0)));
    RegisterRunType(CQoVariant(0ULL, CQoStringW(L"qo_uint64", 0)));
    RegisterRunType(CQoVariant(0.0, CQoStringW(L"double", 0)));
    RegisterRunType(CQoVariant(false, CQoStringW(L"bool", 0)));
    RegisterRunType(CQoVariant(static_cast<void*>(nullptr), CQoStringW(L"voidPtr", 0)));
    RegisterRunType(CQoVariant(CQoStringW(), CQoStringW(L"CQoStringW", 0)));
    RegisterRunType(CQoVariant(CQoByteArray(), CQoStringW(L"CQoByteArray", 0)));
    RegisterRunType(CQoVariant(CQoListVariant(), CQoStringW(L"CQoListVariant", 0)));
}

// --- struct builders --------------------------------------------------------

namespace {

CQoVariant emptyList(CQoStringW const& name)
{
    return CQoVariant(CQoListVariant(), name);
}

CQoVariant structFrom(CQoStringW const& name, std::vector<CQoVariant const*> const& members)
{
    if (members.empty())
        return emptyList(name);
    CQoVariant list;
    for (CQoVariant const* member : members)
        list.Append(*member);
    list.SetName(name);
    return list;
}

std::vector<CQoVariant const*> collectMembers(CQoVariant const* first, va_list args)
{
    std::vector<CQoVariant const*> members;
    for (CQoVariant const* member = first; member && member->GetData(); member = va_arg(args, CQoVariant const*))
        members.push_back(member);
    return members;
}

} // namespace

CQoVariant CQoVariant::CreateStruct(CQoStringW const& name, std::initializer_list<CQoVariant> members)
{
    std::vector<CQoVariant const*> pointers;
    for (CQoVariant const& member : members)
        pointers.push_back(&member);
    return structFrom(name, pointers);
}

CQoVariant CQoVariant::CreateStruct(CQoStringW const& name, CQoVariant const* first, ...)
{
    va_list args;
    va_start(args, first);
    std::vector<CQoVariant const*> const members = collectMembers(first, args);
    va_end(args);
    return structFrom(name, members);
}

CQoVariant CQoVariant::CreateStructNamed(CQoVariantRunType const& type, CQoStringW const& name, CQoVariant const* first, ...)
{
    va_list args;
    va_start(args, first);
    std::vector<CQoVariant const*> const members = collectMembers(first, args);
    va_end(args);

    CQoVariant result;
    if (CQoVariantData const* sample = GetRunTypeSample(type).GetData())
        result.m_pData.reset(sample->Clone());
    result.SetName(name);
    for (CQoVariant const* given : members) {
        // A given value whose name is no member of the schema is ignored.
        if (CQoVariant* member = result.SearchFixedOneLevel(given->GetName().GetString()))
            *member = *given;
    }
    return result;
}

} // namespace KivLegacy
