// The plain XML element text of a lite variant: written from the items,
// read back into a lite variant, and printed as a trace.
//
// A value item is <NAME runtype="RUNTYPE" value="TEXT"/>, a level is
// <NAME runtype="RUNTYPE"> with its children's elements and </NAME>; no
// whitespace, no header, no root, no escapes. A level's runtype is the text
// of its first child "__m_runType" (a struct), else "CQoListVariant"; that
// child itself is never written. An unnamed item is written as "no_name".

#include "legacy/CQoLiteVariantR.h"

#include <climits>
#include <cwchar>
#include <string>

#include "legacy/Base64Coder.h"
#include "legacy/CQoLiteVariantW.h"
#include "legacy/CQoStringW.h"
#include "legacy/LiteVariantFormat.h"
#include "legacy/NumberText.h"
#include "legacy/QoDiagnostics.h"

namespace KivLegacy {

using namespace LiteVariant;

namespace {

constexpr int kFailed = -9;
const wchar_t kListRunType[] = L"CQoListVariant";

std::wstring widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

const wchar_t* runtypeOf(unsigned char type)
{
    switch (type) {
    case TypeBool: return L"bool";
    case TypeInt32: return L"qo_int32";
    case TypeUInt32: return L"qo_uint32";
    case TypeInt64: return L"qo_int64";
    case TypeUInt64: return L"qo_uint64";
    case TypeDouble: return L"double";
    case TypePointer: return L"voidPtr";
    case TypeText: return L"CQoStringW";
    case TypeBlock: return L"CQoByteArray";
    default: return L"";
    }
}

std::wstring base64(const void* bytes, unsigned long long size)
{
    if (!bytes || size == 0 || size > ULONG_MAX)
        return std::wstring();
    Base64Coder coder;
    if (!coder.Encode(static_cast<const unsigned char*>(bytes), static_cast<unsigned long>(size)))
        return std::wstring();
    unsigned int length = 0;
    const char* encoded = coder.EncodedBuffer(&length);
    return std::wstring(encoded, encoded + length);
}

// Where the scan of a text stands; every look stays inside the text.
class TextScan
{
public:
    explicit TextScan(const std::wstring& text) : m_text(text) {}

    std::size_t size() const { return m_text.size(); }
    bool at(std::size_t pos, wchar_t c) const { return pos < m_text.size() && m_text[pos] == c; }
    bool startsWith(std::size_t pos, const wchar_t* head) const
    {
        const std::size_t n = std::wcslen(head);
        return pos <= m_text.size() && m_text.size() - pos >= n && m_text.compare(pos, n, head) == 0;
    }
    // The next c at or after pos, or npos.
    std::size_t find(wchar_t c, std::size_t pos) const
    {
        return pos < m_text.size() ? m_text.find(c, pos) : std::wstring::npos;
    }
    std::wstring between(std::size_t from, std::size_t to) const { return m_text.substr(from, to - from); }

private:
    const std::wstring& m_text;
};

// Writes one value element's item; other runtypes write nothing.
void writeValue(CQoLiteVariantW& w, const std::wstring& runtype, const std::wstring& name, const std::wstring& value)
{
    const wchar_t* n = name.c_str();
    const wchar_t* v = value.c_str();
    if (runtype == L"bool") {
        w.Set(value == L"true", n);
    } else if (runtype == L"CQoByteArray") {
        Base64Coder coder;
        unsigned long size = 0;
        const unsigned char* bytes = nullptr;
        if (!value.empty() && coder.DecodeW(v))
            bytes = coder.DecodedBuffer(&size);
        w.Set(bytes, static_cast<unsigned long long>(bytes ? size : 0), n);
    } else if (runtype == L"double") {
        w.Set(NumberText::ParseDouble(v), n);
    } else if (runtype == L"qo_int32") {
        long long x = 0;
        NumberText::ScanSigned(v, INT_MIN, INT_MAX, x);
        w.Set(static_cast<int>(x), n);
    } else if (runtype == L"qo_uint32") {
        unsigned long long x = 0;
        NumberText::ScanUnsigned(v, UINT_MAX, x);
        w.Set(static_cast<unsigned int>(x), n);
    } else if (runtype == L"qo_int64") {
        long long x = 0;
        NumberText::ScanSigned(v, LLONG_MIN, LLONG_MAX, x);
        w.Set(x, n);
    } else if (runtype == L"qo_uint64") {
        unsigned long long x = 0;
        NumberText::ScanUnsigned(v, ULLONG_MAX, x);
        w.Set(x, n);
    } else if (runtype == L"voidPtr") {
        void* x = nullptr;
        NumberText::ScanPointer(v, x);
        w.Set(x, n);
    } else if (runtype == L"CQoStringW") {
        w.Set(v, n);
    }
}

} // namespace

int CQoLiteVariantR::appendXml(std::wstring& text)
{
    return walkLevel([&](const Item& item) {
        const std::u16string units = nameUnits(bytes(), item);
        const std::wstring name = units.empty() ? std::wstring(L"no_name") : namesToWide(units);
        if (item.type == TypeLevel) {
            if (CurrentLevelBegin(nullptr) != 0)
                return kFailed;  // too deep
            std::wstring runtype;
            if (!currentRunType(runtype))
                runtype = kListRunType;
            text += L'<' + name + L" runtype=\"" + runtype + L"\">";
            const int rc = appendXml(text);
            LevelEnd();
            if (rc != 0)
                return rc;
            text += L"</" + name + L'>';
            return 0;
        }
        if (units == kRunTypeUnits)
            return 0;
        std::wstring value;
        switch (item.type) {
        case TypeBool: value = GetCurrentValue(false) ? L"true" : L"false"; break;
        case TypeInt32: value = widen(NumberText::FormatSigned(GetCurrentValue(0))); break;
        case TypeUInt32: value = widen(NumberText::FormatUnsigned(GetCurrentValue(0u))); break;
        case TypeInt64: value = widen(NumberText::FormatSigned(GetCurrentValue(0ll))); break;
        case TypeUInt64: value = widen(NumberText::FormatUnsigned(GetCurrentValue(0ull))); break;
        case TypeDouble: value = widen(NumberText::FormatFixed15(GetCurrentValue(0.0))); break;
        case TypePointer: value = widen(NumberText::FormatPointer(GetCurrentValue(static_cast<void*>(nullptr)))); break;
        case TypeText: currentText(L"", value); break;
        case TypeBlock: {
            unsigned long long size = 0;
            const void* block = GetCurrentValue(&size);
            value = base64(block, size);
            break;
        }
        default: break;
        }
        text += L'<' + name + L" runtype=\"" + runtypeOf(item.type) + L"\" value=\"" + value + L"\"/>";
        return 0;
    });
}

int CQoLiteVariantR::LiteVariantToXML(CQoStringW& text)
{
    const Position start = position();
    std::wstring xml;
    const int rc = restoringOnThrow([&] { return appendXml(xml); });
    if (rc != 0) {
        restorePosition(start);
        return rc;
    }
    text += xml.c_str();
    return 0;
}

int CQoLiteVariantR::LiteVariantFromXML(const CQoStringW& xml)
{
    const std::wstring text = xml.GetString();  // xml may be any string, also one of ours
    const TextScan scan(text);
    CQoLiteVariantW writer;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = scan.find(L'<', pos);
        if (open == std::wstring::npos)
            break;
        if (scan.at(open + 1, L'/')) {
            const std::size_t close = scan.find(L'>', open + 2);
            if (close == std::wstring::npos)
                break;
            if (scan.between(open + 2, close) == L"variant")
                break;
            writer.LevelEnd();
            pos = close + 1;
            continue;
        }
        const std::size_t space = scan.find(L' ', open + 1);
        if (space == std::wstring::npos)
            break;
        const std::wstring name = scan.between(open + 1, space);
        pos = space + 1;
        if (!scan.startsWith(pos, L"runty"))
            continue;  // a header, a root or another element: skipped
        std::size_t p = pos + 9;  // past runtype="
        const std::size_t runtypeEnd = scan.find(L'"', p);
        if (runtypeEnd == std::wstring::npos)
            break;
        std::wstring runtype = scan.between(p, runtypeEnd);
        p = runtypeEnd + 1;
        // A runtype other than a plain list without a value is a struct's:
        // it leads the level's children as "__m_runType".
        std::wstring structRunType;
        std::wstring value;
        if (runtype != kListRunType) {
            if (scan.startsWith(p, L" val")) {
                p += 8;  // past value="
                const std::size_t valueEnd = scan.find(L'"', p);
                if (valueEnd == std::wstring::npos)
                    break;
                value = scan.between(p, valueEnd);
                p = valueEnd + 1;
                while (scan.at(p, L' '))
                    ++p;
                if (!scan.at(p, L'/'))
                    break;
                ++p;
            } else {
                structRunType = runtype;
                runtype = kListRunType;
            }
        }
        if (!scan.at(p, L'>')) {
            pos = p;  // skipped, and its struct runtype with it
            continue;
        }
        pos = p + 1;
        if (runtype == kListRunType) {
            if (writer.LevelBegin(name.c_str()) != 0)
                break;  // a second tree at the top cannot be written
            if (!structRunType.empty())
                writer.Set(structRunType.c_str(), kRunTypeName);
        } else {
            writeValue(writer, runtype, name, value);
        }
    }
    writer.Finalize(*this, 0);
    return 0;
}

int CQoLiteVariantR::Trace()
{
    CQoStringW text;
    const int rc = LiteVariantToXML(text);
    if (rc == 0)
        PrintDiagnostic(text.GetString());
    return rc;
}

} // namespace KivLegacy
