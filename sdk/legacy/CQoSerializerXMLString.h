#pragma once

#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"
#include "legacy/IQoSerializer.h"

namespace KivLegacy {

// The XML text form of variant trees:
//   <?xml version="1.0" encoding="UTF-8"?><variant version="1.0">ELEMENT</variant>
// where ELEMENT is <NAME runtype="RUNTYPE" value="TEXT"/> for a single value
// and <NAME runtype="RUNTYPE">members...</NAME> for a list or struct. The
// wide form starts with the byte-order mark U+FEFF and declares "UTF-16".
//
// Parameters of Load (the first found wins; each member holds a pointer):
//   "string"        a CQoStringW with the wide text;
//   "rawString"     a null-terminated wide text (needs "rawStringLen");
//   "stringUTF8"    a CQoStringA with UTF-8 text;
//   "rawStringUTF8" UTF-8 bytes, "rawStringLen" (qo_uint32) bytes of them.
// Parameters of Save: "string" (a CQoStringW) or "stringUTF8" (a CQoStringA),
// which receives the text.
// Results: 0 done, -4 no source or target member, -9 text not read.
class CQoSerializerXMLString : public IQoSerializer
{
public:
    int Load(CQoVariant& out, CQoVariant const& parameters) override;
    int Save(CQoVariant& parameters, CQoVariant const& value) override;

    int VariantFromXML(CQoVariant& out, CQoStringW const& text);
    int VariantFromXML(CQoVariant& out, wchar_t const* text, unsigned int length);
    int VariantFromXML_UTF8(CQoVariant& out, CQoStringA const& text);
    int VariantFromXML_UTF8(CQoVariant& out, char const* text, unsigned int length);

    // Append the element of `value` (without declaration and root).
    int VariantToXML(CQoStringW& text, CQoVariant const& value);
    int VariantToXML_UTF8(CQoStringA& text, CQoVariant const& value);
};

} // namespace KivLegacy
