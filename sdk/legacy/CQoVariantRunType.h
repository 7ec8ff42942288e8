#pragma once

#include "legacy/CQoStringA.h"

namespace KivLegacy {

// The name of a value type or of a registered struct schema. Runtypes are
// compared by name only, exactly and case-sensitively; the order is the byte
// order of the names and keys the runtype registry.
class CQoVariantRunType
{
public:
    CQoVariantRunType();  // "unknown"
    CQoVariantRunType(CQoVariantRunType const& other);
    CQoVariantRunType(CQoStringA const& name);
    CQoVariantRunType(char const* name);
    ~CQoVariantRunType();

    CQoVariantRunType& operator=(CQoVariantRunType const& other);

    CQoStringA const& GetName() const;

    bool operator==(CQoVariantRunType const& other) const;
    bool operator!=(CQoVariantRunType const& other) const;
    bool operator<(CQoVariantRunType const& other) const;

    // The process-wide runtype named "unknown", the runtype of a variant
    // without a value.
    static CQoVariantRunType const& GetUnknown();

private:
    CQoStringA m_sTypeName;
};

} // namespace KivLegacy
