/*
 * Each holder that points at an object owns one AddRef'd reference of it, given back on
 * reassignment or destruction; the MakeNotNull calls create a fresh reader when none is held or,
 * for the unique form, when the held one is shared.
 */
#include "legacy/CQoLiteVariantRHolder.h"

#include "legacy/CQoRefLiteVariantR.h"

namespace KivLegacy {

CQoLiteVariantRHolder::CQoLiteVariantRHolder()
    : m_bFlag(1)
    , m_pObject(nullptr)
{
}

CQoLiteVariantRHolder::CQoLiteVariantRHolder(const CQoLiteVariantRHolder& other)
    : m_bFlag(other.m_bFlag)
    , m_pObject(other.m_pObject)
{
    if (m_pObject)
        m_pObject->AddRef();
}

CQoLiteVariantRHolder& CQoLiteVariantRHolder::operator=(const CQoLiteVariantRHolder& other)
{
    // The other's object gains its reference first, so that assigning a
    // holder to itself (or to another holder of the same object) keeps it.
    if (other.m_pObject)
        other.m_pObject->AddRef();
    if (m_pObject)
        m_pObject->Release();
    m_pObject = other.m_pObject;
    m_bFlag = other.m_bFlag;
    return *this;
}

CQoLiteVariantRHolder::~CQoLiteVariantRHolder()
{
    if (m_pObject)
        m_pObject->Release();
}

CQoRefLiteVariantR* CQoLiteVariantRHolder::Get() const
{
    return m_pObject;
}

bool CQoLiteVariantRHolder::IsNotNull() const
{
    return m_pObject != nullptr;
}

void CQoLiteVariantRHolder::hold(CQoRefLiteVariantR* object)
{
    // Only reached from MakeNotNull with m_pObject null, so no earlier reference is overwritten
    // without its Release.
    object->AddRef();
    m_pObject = object;
}

void CQoLiteVariantRHolder::MakeNotNull()
{
    if (!m_pObject)
        hold(new CQoRefLiteVariantR());
}

void CQoLiteVariantRHolder::MakeNotNullAndUnique()
{
    m_bFlag = 1;
    // A shared reader is released rather than copied, so this holder ends with a new empty reader
    // while the other holders keep the old content; an unshared reader is kept as it is.
    if (m_pObject && m_pObject->IsReferencedNonUniquely()) {
        m_pObject->Release();
        m_pObject = nullptr;
    }
    MakeNotNull();
}

} // namespace KivLegacy
