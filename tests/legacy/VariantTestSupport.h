#pragma once

#include "legacy/CQoVariant.h"

#include <gtest/gtest.h>

#include <string>

namespace KivLegacyTest {

// What the value layer printed to standard output while `action` ran.
template <class F>
std::string printed(F&& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

inline std::wstring text(KivLegacy::CQoVariant const& v)
{
    KivLegacy::CQoStringW out;
    v.Write(out);
    return out.GetString();
}

inline std::string runtypeName(KivLegacy::CQoVariant const& v)
{
    return v.GetRunType().GetName().GetString();
}

} // namespace KivLegacyTest

namespace KivLegacyTest {

// A schema of two members, qo_int32 "a" = 0 and double "b" = 0.0,
// registered once for the whole test program.
inline KivLegacy::CQoVariantRunType schemaAB()
{
    using namespace KivLegacy;
    static int const registered = CQoVariant::RegisterRunType(
        CQoVariant::CreateStruct(L"TestSchemaAB", {CQoVariant(0, L"a"), CQoVariant(0.0, L"b")}));
    (void)registered;
    return CQoVariantRunType("TestSchemaAB");
}

// A schema holding a struct member: "inner" of TestSchemaAB and qo_int32 "n" = 3.
inline KivLegacy::CQoVariantRunType schemaNested()
{
    using namespace KivLegacy;
    static int const registered = CQoVariant::RegisterRunType(CQoVariant::CreateStruct(
        L"TestSchemaNested", {CQoVariant(schemaAB(), L"inner"), CQoVariant(3, L"n")}));
    (void)registered;
    return CQoVariantRunType("TestSchemaNested");
}

inline KivLegacy::CQoVariant bytesVariant(std::string const& bytes)
{
    return KivLegacy::CQoVariant(KivLegacy::CQoByteArray(bytes.data(), bytes.size(), 1024), L"bytes");
}

// A plain list of the given members, named "list".
inline KivLegacy::CQoVariant listOf(std::initializer_list<KivLegacy::CQoVariant> members)
{
    KivLegacy::CQoVariant list(KivLegacy::CQoListVariant(), L"list");
    for (auto const& m : members)
        list.Append(m);
    return list;
}

// Plain lists named `name` nested `depth` deep, the innermost holding `leaf`.
inline KivLegacy::CQoVariant listChain(int depth, wchar_t const* name, KivLegacy::CQoVariant const& leaf)
{
    using namespace KivLegacy;
    CQoVariant root(CQoListVariant(), name);
    CQoVariant* node = &root;
    for (int i = 1; i < depth; ++i)
        node = &node->Append(CQoVariant(CQoListVariant(), name));
    node->Append(leaf);
    return root;
}

} // namespace KivLegacyTest
