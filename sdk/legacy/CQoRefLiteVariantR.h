#pragma once

#include "legacy/CQoLiteVariantR.h"

namespace KivLegacy {

// A lite-variant reader with a reference count, shared by the holders
// (CQoLiteVariantRHolder) that point to it. It lives on the heap and deletes
// itself when its last holder releases it. The count is a plain integer:
// the holders of one object are used by one thread at a time.
class CQoRefLiteVariantR : public virtual CQoLiteVariantR {
public:
    CQoRefLiteVariantR();
    // A copy of the source reader (own copy of the bytes, cursor 0, entered
    // levels copied) with count 0.
    CQoRefLiteVariantR(const CQoRefLiteVariantR& other);
    explicit CQoRefLiteVariantR(const CQoLiteVariantR& other);
    CQoRefLiteVariantR& operator=(const CQoRefLiteVariantR&) = delete;
    ~CQoRefLiteVariantR() override;

    // The new count.
    virtual unsigned int AddRef();
    // Counts one reference down; the last one (count 1, or 0 for an object
    // that was never added to) deletes the object. The count left.
    virtual unsigned int Release();
    virtual bool IsReferencedNonUniquely() const;

private:
    unsigned int m_nRefCount;
};

} // namespace KivLegacy
