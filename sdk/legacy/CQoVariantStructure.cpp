// Bringing a variant to a registered runtype, and comparing tree shapes.

#include "legacy/CQoVariant.h"

namespace KivLegacy {

namespace {

// A fresh copy of the runtype's registered sample (for a struct: the
// schema's members with their defaults); null when the sample holds nothing.
CQoVariantData* sampleClone(CQoVariantRunType const& runtype)
{
    CQoVariantData const* sample = CQoVariant::GetRunTypeSample(runtype).GetData();
    return sample ? sample->Clone() : nullptr;
}

} // namespace

int CQoVariant::CompareStructure(CQoVariant const& a, CQoVariant const& b, bool deep)
{
    int const count = a.GetCount();
    if (count != b.GetCount())
        return -1;
    if (count < 0 || !deep)
        return a.GetRunType() == b.GetRunType() ? 0 : -1;
    // The runtypes of the list nodes themselves are not compared: only the
    // member counts at every level and the runtypes of the leaves.
    for (int i = 0; i < count; ++i)
        if (CompareStructure(a[i], b[i], true) != 0)
            return -1;
    return 0;
}

int CQoVariant::SetRunType(CQoVariantRunType const& runtype)
{
    return convertTo(runtype, false);
}

int CQoVariant::SetRunTypeCompatible(CQoVariantRunType const& runtype)
{
    return convertTo(runtype, true);
}

int CQoVariant::convertTo(CQoVariantRunType const& runtype, bool keepValuesByName)
{
    if (GetRunType() == runtype)
        return 0;
    if (!m_bTypeChange)
        return -9;
    CQoVariant schema;
    schema.m_pData.reset(sampleClone(runtype));
    if (!schema.m_pData)
        return -4;
    if (CompareStructure(*this, schema, true) == 0) {
        // Same shape: stamp the schema's runtypes and member names onto the
        // existing tree, keeping every value.
        SetRunType_helper(*this, schema, false);
        return 0;
    }
    // Another shape: the schema's defaults replace the tree (the flag is
    // set, so the holder may change), after carrying over the values of
    // same-named, same-typed members when asked to.
    if (keepValuesByName)
        SetRunTypeCompatible_helper(schema, *this);
    *this = schema;
    return 0;
}

int CQoVariant::SetRunType_helper(CQoVariant& target, CQoVariant const& schema, bool copyName)
{
    if (target.m_pData)
        target.m_pData->SetRunType(schema.GetRunType());
    if (copyName)
        target.SetName(schema.GetName());
    int const count = target.GetCount();
    for (int i = 0; i < count; ++i)
        if (CQoVariant* member = target.IndexPtr(i))
            SetRunType_helper(*member, schema[i], true);
    return 0;
}

int CQoVariant::SetRunTypeCompatible_helper(CQoVariant& target, CQoVariant const& source)
{
    int const count = target.GetCount();
    for (int i = 0; i < count; ++i) {
        CQoVariant* m = target.IndexPtr(i);
        if (!m || source.GetCount() < 0)
            continue;
        int const at = source.IndexOf(m->GetName());
        if (at < 0)
            continue;
        CQoVariant const& from = *source.IndexPtr(at);
        if (m->GetCount() > 0 && from.GetCount() > 0)
            SetRunTypeCompatible_helper(*m, from);
        else if (m->GetRunType() == from.GetRunType())
            *m = from;
    }
    return 0;
}

} // namespace KivLegacy
