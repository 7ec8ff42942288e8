#include "legacy/CQoSerializerXMLString.h"

#include <string>

#include "io/StringConversions.h"
#include "legacy/CQoStringA.h"
#include "legacy/CQoStringUtils.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"
#include "legacy/CQoVariantRunType.h"
#include "legacy/CQoXMLAPI.h"
#include "legacy/CQoXMLParser.h"
#include "legacy/NumberText.h"
#include "legacy/QoDiagnostics.h"

namespace KivLegacy {

namespace {

enum class Form { Wide, Utf8 };

std::wstring valueText(const CQoVariant& v, const std::string& runtype, Form form)
{
    if (form == Form::Utf8 && runtype == "double") {
        // The UTF-8 form writes doubles shorter than their own text form.
        const std::string number = NumberText::FormatGeneral15(v.GetDouble(nullptr));
        return std::wstring(number.begin(), number.end());
    }
    CQoStringW text;
    v.Write(text);  // a null variant and an empty byte array write nothing
    if (runtype != "CQoByteArray")  // Base64 needs no escaping
        CQoXMLAPI::ValidateXML_AttValue(text);
    return text.GetString();
}

// Appends the element of `v` and, for a list or struct, of its members.
void writeElement(std::wstring& out, const CQoVariant& v, Form form)
{
    // Names are written as element names, so one that is not a valid name
    // (a member copied in without validation) is written validated; every
    // name the layer creates itself passes unchanged.
    CQoStringW name(v.GetName());
    CQoVariant::ValidateName(name);
    const std::string runtype = v.GetRunType().GetName().GetString();
    const std::wstring wideRuntype = Kiv::StringConversions::utf8_to_wstring(runtype);

    out += L'<';
    out += name.GetString();
    out += L" runtype=\"";
    out += wideRuntype;
    const int count = v.GetCount();
    if (count < 0) {
        out += L"\" value=\"";
        out += valueText(v, runtype, form);
        out += L"\"/>";
        return;
    }
    out += L"\">";
    for (int i = 0; i < count; ++i)
        writeElement(out, v[static_cast<unsigned long>(i)], form);
    out += L"</";
    out += name.GetString();
    out += L'>';
}

std::wstring document(const CQoVariant& value, Form form)
{
    std::wstring out = form == Form::Wide
        ? L"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        : L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += L"<variant version=\"1.0\">";
    writeElement(out, value, form);
    out += L"</variant>";
    return out;
}

CQoStringA toUtf8(const std::wstring& text)
{
    CQoStringA utf8;
    CQoStringUtils::WtoUTF8(text.c_str(), utf8);
    return utf8;
}

// Parses UTF-8 bytes into `out`. The encoding is fixed to UTF-8: the wide
// path hands over its own UTF-8 conversion, whose declaration still names
// UTF-16.
int parseUtf8(CQoVariant& out, const char* text, std::size_t length)
{
    if (length == 0)
        return -9;
    SQoXMLParseContext context;
    context.target = &out;
    const bool parsed = CQoXMLParser::Parse(text, length, "UTF-8", &context,
                                            CQoXMLAPI::StartElement, CQoXMLAPI::EndElement);
    if (context.typeChangeSaved)
        // The parse stopped inside the first element: give the target its
        // type-change flag back as a complete read would.
        out.EnableTypeChange(context.savedTypeChange);
    if (!parsed)
        return -9;
    if (context.status < 0) {
        PrintDiagnostic(L"Error: structure of the data inside XML not valid");
        return -9;
    }
    return 0;
}

template <typename T>
T* pointerOf(const CQoVariant* member)
{
    return member ? static_cast<T*>(member->GetVoidPtr(nullptr)) : nullptr;
}

} // namespace

int CQoSerializerXMLString::Load(CQoVariant& out, CQoVariant const& parameters)
{
    if (const CQoVariant* p = parameters.Search(L"string", nullptr)) {
        const auto* text = pointerOf<const CQoStringW>(p);
        return text ? VariantFromXML(out, *text) : -9;
    }
    if (const CQoVariant* p = parameters.Search(L"rawString", nullptr)) {
        const CQoVariant* length = parameters.Search(L"rawStringLen", nullptr);
        const auto* text = pointerOf<const wchar_t>(p);
        if (!length || !text)
            return -9;
        return VariantFromXML(out, text, length->GetQo_uint32(nullptr));
    }
    if (const CQoVariant* p = parameters.Search(L"stringUTF8", nullptr)) {
        const auto* text = pointerOf<const CQoStringA>(p);
        return text ? VariantFromXML_UTF8(out, *text) : -9;
    }
    if (const CQoVariant* p = parameters.Search(L"rawStringUTF8", nullptr)) {
        const CQoVariant* length = parameters.Search(L"rawStringLen", nullptr);
        if (!length)
            return -9;
        return VariantFromXML_UTF8(out, pointerOf<const char>(p), length->GetQo_uint32(nullptr));
    }
    return -4;
}

int CQoSerializerXMLString::Save(CQoVariant& parameters, CQoVariant const& value)
{
    if (const CQoVariant* p = parameters.Search(L"string", nullptr)) {
        auto* text = pointerOf<CQoStringW>(p);
        if (!text)
            return -4;
        *text = document(value, Form::Wide).c_str();
        return 0;
    }
    if (const CQoVariant* p = parameters.Search(L"stringUTF8", nullptr)) {
        auto* text = pointerOf<CQoStringA>(p);
        if (!text)
            return -4;
        *text = toUtf8(document(value, Form::Utf8));
        return 0;
    }
    return -4;
}

int CQoSerializerXMLString::VariantFromXML(CQoVariant& out, CQoStringW const& text)
{
    return VariantFromXML(out, text.GetString(), static_cast<unsigned int>(text.GetLength()));
}

int CQoSerializerXMLString::VariantFromXML(CQoVariant& out, wchar_t const* text, unsigned int /*length*/)
{
    // The text is read up to its terminating null character.
    if (!text)
        return -9;
    const std::string utf8 = Kiv::StringConversions::wstring_to_utf8(text);
    return parseUtf8(out, utf8.data(), utf8.size());
}

int CQoSerializerXMLString::VariantFromXML_UTF8(CQoVariant& out, CQoStringA const& text)
{
    return parseUtf8(out, text.GetString(), text.GetLength());
}

int CQoSerializerXMLString::VariantFromXML_UTF8(CQoVariant& out, char const* text, unsigned int length)
{
    if (!text)
        return -9;
    return parseUtf8(out, text, length);
}

int CQoSerializerXMLString::VariantToXML(CQoStringW& text, CQoVariant const& value)
{
    std::wstring element;
    writeElement(element, value, Form::Wide);
    text += element.c_str();
    return 0;
}

int CQoSerializerXMLString::VariantToXML_UTF8(CQoStringA& text, CQoVariant const& value)
{
    std::wstring element;
    writeElement(element, value, Form::Utf8);
    text += toUtf8(element);
    return 0;
}

} // namespace KivLegacy
