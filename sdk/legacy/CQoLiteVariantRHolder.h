#pragma once

namespace KivLegacy {

class CQoRefLiteVariantR;

// A handle to a shared lite-variant reader: each holder owns one reference
// of the object it points to, or holds nothing.
class CQoLiteVariantRHolder {
public:
    CQoLiteVariantRHolder();
    CQoLiteVariantRHolder(const CQoLiteVariantRHolder& other);
    CQoLiteVariantRHolder& operator=(const CQoLiteVariantRHolder& other);
    ~CQoLiteVariantRHolder();

    CQoRefLiteVariantR* Get() const;
    bool IsNotNull() const;
    // An empty holder gets a new, empty reader.
    void MakeNotNull();
    // As MakeNotNull; a holder whose reader is shared with other holders
    // lets it go and gets a new, empty reader of its own (the content is
    // not copied).
    void MakeNotNullAndUnique();

private:
    void hold(CQoRefLiteVariantR* object);

    // Set by construction and MakeNotNullAndUnique, carried by copies;
    // nothing here reads it.
    unsigned char m_bFlag;
    CQoRefLiteVariantR* m_pObject;
};

} // namespace KivLegacy
