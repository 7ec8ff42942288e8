#include "legacy/CQoXMLAPI.h"

#include <string>

#include "legacy/CQoStringA.h"
#include "legacy/CQoStringUtils.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"
#include "legacy/CQoVariantRunType.h"

namespace KivLegacy {

namespace {

// A control character c (other than tab, line feed and carriage return,
// which go out as character references) cannot stand in an XML 1.0
// document, not even as a reference. The writer stores it as the
// private-use code point PrivateControlBase + c, which parses, and the
// reader maps it back. Files written with 16-bit wide strings carry the
// same code point as the surrogate pair 0xDB80, 0xDC00 + c.
constexpr wchar_t PrivateControlBase = 0xF0000;

bool isEscapedControl(unsigned long c)
{
    return c >= 0x01 && c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D;
}

// Replaces every occurrence, left to right, in one pass (a value may hold
// hundreds of thousands of them).
void replaceAll(std::wstring& text, const wchar_t* from, const wchar_t* to)
{
    const std::wstring f(from);
    std::size_t pos = text.find(f);
    if (pos == std::wstring::npos)
        return;
    std::wstring out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (; pos != std::wstring::npos; pos = text.find(f, done)) {
        out.append(text, done, pos - done);
        out += to;
        done = pos + f.size();
    }
    out.append(text, done, std::wstring::npos);
    text.swap(out);
}

// A fresh variant for an element the tree does not hold yet, typed by the
// element's runtype attribute R: a wide string when R is missing, a null
// variant for "unknown", the registered sample for a known runtype, and an
// empty plain list for any other name (the unknown name is not kept).
CQoVariant makeElementVariant(const CQoStringA& runtype, const wchar_t* name)
{
    if (runtype.IsEmpty())
        return CQoVariant(CQoStringW(), name);
    if (runtype == "unknown") {
        CQoVariant v;
        v.SetName(name);
        return v;
    }
    const CQoVariantRunType type(runtype);
    if (CQoVariant::GetRunTypeIndex(type, false) != -1)
        return CQoVariant(type, name);
    return CQoVariant(CQoVariantRunType("CQoListVariant"), name);
}

bool isPlainList(const CQoVariant& v)
{
    return v.GetRunType().GetName() == "CQoListVariant";
}

// The first member of `list` named `name`, as SearchFixedOneLevel finds it.
CQoVariant* findMember(SQoXMLParseContext& c, CQoVariant& list, const wchar_t* name)
{
    auto& index = c.memberIndex[&list];
    for (const int count = list.GetCount(); index.indexed < count; ++index.indexed)
        if (CQoVariant* member = list.IndexPtr(index.indexed))
            index.byName.emplace(member->GetName().GetString(), member);
    const auto found = index.byName.find(name);
    return found == index.byName.end() ? nullptr : found->second;
}

// Deletes a temporary. Indexes of lists inside it go first, so that a later
// variant at the same address does not inherit them.
void deleteTemporary(SQoXMLParseContext& c, CQoVariant* temporary)
{
    if (!c.memberIndex.empty()) {
        std::vector<const CQoVariant*> pending{temporary};
        while (!pending.empty()) {
            const CQoVariant* v = pending.back();
            pending.pop_back();
            c.memberIndex.erase(v);
            const int count = v->GetCount();
            for (int i = 0; i < count; ++i)
                if (const CQoVariant* member = v->IndexPtr(i))
                    pending.push_back(member);
        }
    }
    delete temporary;
}

} // namespace

SQoXMLParseContext::~SQoXMLParseContext()
{
    for (auto& entry : stack)
        if (entry.second == TemporaryMarker)
            delete entry.first;
}

void CQoXMLAPI::StartElement(void* context, const wchar_t* name, const wchar_t** attributes)
{
    auto* c = static_cast<SQoXMLParseContext*>(context);
    if (!c || !c->target || c->status != 0)
        return;

    if (c->depth == -1) {
        // The root must be <variant version="1.0">, names and value in any
        // letter case.
        const bool isVariant = kiv_wcsicmp(name, L"variant") == 0;
        bool hasVersion = false;
        for (const wchar_t** a = attributes; *a; a += 2)
            if (kiv_wcsicmp(a[0], L"version") == 0 && kiv_wcsicmp(a[1], L"1.0") == 0)
                hasVersion = true;
        if (isVariant && hasVersion) {
            c->depth = 0;
            return;
        }
        c->status = isVariant ? -101 : -100;
        const bool previous = c->target->EnableTypeChange(true);
        c->target->MakeNull();
        c->target->EnableTypeChange(previous);
        return;
    }

    const wchar_t* runtypeText = nullptr;
    const wchar_t* value = nullptr;
    for (const wchar_t** a = attributes; *a; a += 2) {
        if (kiv_wcsicmp(a[0], L"runtype") == 0)
            runtypeText = a[1];
        else if (kiv_wcsicmp(a[0], L"value") == 0)
            value = a[1];
    }
    const CQoStringA runtype = runtypeText ? CQoStringA(runtypeText) : CQoStringA();

    CQoVariant* element = nullptr;
    unsigned int count = 0;
    if (c->depth == 0) {
        // The first element inside the root is the target itself, typed as
        // a new element would be.
        element = c->target;
        c->savedTypeChange = element->EnableTypeChange(true);
        c->typeChangeSaved = true;
        element->MakeNull();
        *element = makeElementVariant(runtype, name);
        element->SetName(name);
        count = static_cast<unsigned int>(element->GetCount());
    } else {
        CQoVariant* parent = c->stack.back().first;
        const unsigned int parentCount = c->stack.back().second;
        if (isPlainList(*parent)) {
            // A list collects its elements in document order; a name seen
            // before is merged only into a list that had members already.
            element = parentCount != 0 ? findMember(*c, *parent, name) : nullptr;
            if (!element)
                element = &parent->Append(makeElementVariant(runtype, name));
            count = static_cast<unsigned int>(element->GetCount());
        } else {
            // A struct keeps its schema: a member is read with the member's
            // own runtype, and an element the schema lacks is read into a
            // temporary and dropped with its subtree.
            element = parent->SearchFixedOneLevel(name);
            if (element) {
                count = static_cast<unsigned int>(element->GetCount());
            } else {
                element = new CQoVariant(makeElementVariant(runtype, name));
                count = SQoXMLParseContext::TemporaryMarker;
            }
        }
    }

    if (value) {
        if (element->GetRunType().GetName() == "CQoStringW") {
            CQoStringW text(value);
            RevalidateXML_AttValue(text);
            element->Read(text);
        } else {
            element->Read(value);
        }
    }

    try {
        c->stack.emplace_back(element, count);
    } catch (...) {
        if (count == SQoXMLParseContext::TemporaryMarker)
            delete element;
        throw;
    }
    ++c->depth;
}

void CQoXMLAPI::EndElement(void* context, const wchar_t* /*name*/)
{
    auto* c = static_cast<SQoXMLParseContext*>(context);
    if (!c || c->status != 0)
        return;

    const int depth = c->depth;
    c->depth = depth - 1;
    if (depth >= 2) {
        const auto top = c->stack.back();
        c->stack.pop_back();
        if (top.second == SQoXMLParseContext::TemporaryMarker)
            deleteTemporary(*c, top.first);
    } else if (depth == 1) {
        // The first element inside the root is complete; whatever follows
        // it is ignored.
        if (!c->stack.empty() && c->target) {
            c->target->EnableTypeChange(c->savedTypeChange);
            c->typeChangeSaved = false;
            c->status = 100;
        }
    }
}

void CQoXMLAPI::ValidateXML_AttValue(CQoStringW& text)
{
    const wchar_t* in = text.GetString();
    std::wstring out;
    out.reserve(text.GetLength());
    for (; *in; ++in) {
        const wchar_t ch = *in;
        switch (ch) {
        // Tab, line feed and carriage return would be normalised to blanks
        // by the parser; as references they survive.
        case L'\t': out += L"&#x0009;"; break;
        case L'\n': out += L"&#x000a;"; break;
        case L'\r': out += L"&#x000d;"; break;
        case L'"': out += L"&#x0022;"; break;
        case L'<': out += L"&#x003C;"; break;
        case L'&': out += L"&#x0026;"; break;
        default:
            if (isEscapedControl(static_cast<unsigned long>(ch)))
                out += static_cast<wchar_t>(PrivateControlBase + ch);
            else
                out += ch;
        }
    }
    text = out.c_str();
}

void CQoXMLAPI::RevalidateXML_AttValue(CQoStringW& text)
{
    std::wstring s(text.GetString());
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto ch = static_cast<unsigned long>(s[i]);
        if (ch >= static_cast<unsigned long>(PrivateControlBase) &&
            isEscapedControl(ch - PrivateControlBase)) {
            out += static_cast<wchar_t>(ch - PrivateControlBase);
            continue;
        }
        if (ch == 0xDB80 && i + 1 < s.size()) {
            const auto low = static_cast<unsigned long>(s[i + 1]);
            if ((low & 0xDC00) == 0xDC00 && low != 0xDC09 && low != 0xDC0A && low != 0xDC0D) {
                out += static_cast<wchar_t>(low & 0xFF);
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    // Sequences of an escaped value that survived parsing as text.
    if (out.find(L'&') != std::wstring::npos) {
        replaceAll(out, L"&#x003C;", L"<");
        replaceAll(out, L"&#x0022;", L"\"");
        replaceAll(out, L"&#x000d;", L"\r");
        replaceAll(out, L"&#x000a;", L"\n");
        replaceAll(out, L"&#x0026;", L"&");
    }
    text = out.c_str();
}

} // namespace KivLegacy
