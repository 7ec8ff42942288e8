// The process-wide runtype registry: runtype name -> sample variant showing
// the type's shape and default value, plus the struct builders with which
// schemas are written.
//
// Everything here is a function-local static created on first use and never
// destroyed. Registration runs from a static initialiser while the library
// loads, when the order of other static objects is unknown, and samples may
// still be read while the process exits.
//
// Lock order: the list lock, then the registry lock. Copying a struct into a
// list clones it from its registered sample while the list lock is held, so
// the registry lock is held only to look up and insert entries, never while
// a sample is copied, compared or destroyed (each of which takes the list
// lock). A stored sample is complete before it is inserted and never changes
// afterwards, and entries are never removed, so samples are read and
// compared outside the lock.

#include "legacy/CQoVariant.h"

#include "legacy/QoDiagnostics.h"
#include "legacy/RegisteredSchemas.h"
#include "legacy/VariantDiagnostics.h"

#include <cstdarg>
#include <map>
#include <mutex>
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

CQoVariant const* findSample(CQoVariantRunType const& type, unsigned int* index)
{
    Lock lock(registryMutex());
    Registry& reg = registry();
    auto found = reg.entries.find(type);
    if (found == reg.entries.end())
        return nullptr;
    if (index)
        *index = found->second.second;
    return &found->second.first;
}

bool knownTypesRegistered()
{
    Lock lock(registryMutex());
    return registry().knownTypesRegistered;
}

} // namespace

int CQoVariant::RegisterRunType(CQoVariant const& sample)
{
    EnsureSchemasRegistered();
    CQoVariantRunType const key(CQoStringA(sample.GetName().GetString(), 0));
    CQoVariant const* registered = findSample(key, nullptr);
    if (!registered) {
        // The copy to store is made, and given the key as its runtype (which
        // a list holder takes, so that a struct's sample reports its
        // schema), before the lock is taken. Should another thread have
        // registered the name meanwhile, the copy is dropped after the lock
        // is released.
        CQoVariant copy(sample);
        if (CQoVariantData* holder = copy.GetData())
            holder->SetRunType(key);
        Lock lock(registryMutex());
        Registry& reg = registry();
        auto const [entry, added] = reg.entries.try_emplace(key);
        if (added) {
            entry->second.second = reg.counter++;
            CQoVariant& stored = entry->second.first;
            stored.m_pData = std::move(copy.m_pData);
            stored.m_wsName = copy.m_wsName;
            stored.m_bTypeChange = copy.m_bTypeChange;
            return 0;
        }
        registered = &entry->second.first;
    }
    if (!sameDefinition(*registered, sample)) {
        PrintDiagnostic(L"Error: same Runtype already registered with different definition!");
        return -9;
    }
    return 0;
}

CQoVariant const& CQoVariant::GetRunTypeSample(CQoVariantRunType const& type)
{
    EnsureSchemasRegistered();
    if (!knownTypesRegistered()) {
        // Outside the lock, like every registration. Two first callers may
        // both register the basic runtypes: both go in table order and the
        // second finds each one registered with the same definition, so the
        // entries and indexes are those of one registration. The flag is
        // set only once they are all in, so no caller misses one.
        RegisterKnownTypes();
        Lock lock(registryMutex());
        registry().knownTypesRegistered = true;
    }
    if (CQoVariant const* sample = findSample(type, nullptr))
        return *sample;
    PrintDiagnostic(L"Error: CQoVariant::GetRunTypeSample(), can't find: '" + detail::RunTypeText(type) +
                    L"' runtype!");
    return sampleNull();
}

int CQoVariant::GetRunTypeIndex(CQoVariantRunType const& type, bool report)
{
    EnsureSchemasRegistered();
    unsigned int index = 0;
    if (findSample(type, &index))
        return static_cast<int>(index);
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
