/*
 * Wraps a type name so runtypes can be compared. Equality and ordering compare the names' bytes
 * with strcmp, and the default runtype is named "unknown".
 */
#include "legacy/CQoVariantRunType.h"

#include <cstring>

namespace KivLegacy {

CQoVariantRunType::CQoVariantRunType() : m_sTypeName("unknown", 0) {}

CQoVariantRunType::CQoVariantRunType(CQoVariantRunType const& other) : m_sTypeName(other.m_sTypeName) {}

CQoVariantRunType::CQoVariantRunType(CQoStringA const& name) : m_sTypeName(name) {}

CQoVariantRunType::CQoVariantRunType(char const* name) : m_sTypeName(name, 0) {}

CQoVariantRunType::~CQoVariantRunType() = default;

CQoVariantRunType& CQoVariantRunType::operator=(CQoVariantRunType const& other)
{
    m_sTypeName = other.m_sTypeName;
    return *this;
}

CQoStringA const& CQoVariantRunType::GetName() const
{
    return m_sTypeName;
}

bool CQoVariantRunType::operator==(CQoVariantRunType const& other) const
{
    return std::strcmp(m_sTypeName.GetString(), other.m_sTypeName.GetString()) == 0;
}

bool CQoVariantRunType::operator!=(CQoVariantRunType const& other) const
{
    // Defined through operator== so the two operators always agree.
    return !(*this == other);
}

bool CQoVariantRunType::operator<(CQoVariantRunType const& other) const
{
    // strcmp compares bytes, so "Zeta" sorts before "alpha" because 'Z' (0x5A) is below 'a'
    // (0x61).
    return std::strcmp(m_sTypeName.GetString(), other.m_sTypeName.GetString()) < 0;
}

// The local static is initialised once, on the first call, and C++11 makes that initialisation
// thread-safe. Every call returns the same object.
CQoVariantRunType const& CQoVariantRunType::GetUnknown()
{
    // Never destroyed: variants held by other process-wide objects may still
    // ask for it while the process exits.
    static CQoVariantRunType const* const unknown = new CQoVariantRunType();
    return *unknown;
}

} // namespace KivLegacy
