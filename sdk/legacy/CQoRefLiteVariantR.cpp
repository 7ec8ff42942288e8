#include "legacy/CQoRefLiteVariantR.h"

namespace KivLegacy {

CQoRefLiteVariantR::CQoRefLiteVariantR()
    : CQoByteArray()
    , CQoLiteVariantR()
    , m_nRefCount(0)
{
}

// The byte array is a virtual base: only this, the most derived class,
// initialises it, so it is given the source here or the bytes would not be
// copied.
CQoRefLiteVariantR::CQoRefLiteVariantR(const CQoRefLiteVariantR& other)
    : CQoByteArray(other)
    , CQoLiteVariantR(other)
    , m_nRefCount(0)
{
}

CQoRefLiteVariantR::CQoRefLiteVariantR(const CQoLiteVariantR& other)
    : CQoByteArray(other)
    , CQoLiteVariantR(other)
    , m_nRefCount(0)
{
}

CQoRefLiteVariantR::~CQoRefLiteVariantR() = default;

unsigned int CQoRefLiteVariantR::AddRef()
{
    return ++m_nRefCount;
}

unsigned int CQoRefLiteVariantR::Release()
{
    if (m_nRefCount > 1)
        return --m_nRefCount;
    delete this;
    return 0;
}

bool CQoRefLiteVariantR::IsReferencedNonUniquely() const
{
    return m_nRefCount > 1;
}

} // namespace KivLegacy
