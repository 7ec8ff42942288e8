// The trace text of variants: an indented dump of a tree for diagnostics,
// one element per line, close to the XML text form but without escaping.

#include "legacy/CQoVariant.h"

#include "legacy/QoDiagnostics.h"
#include "legacy/VariantDiagnostics.h"

#include <string>
#include <vector>

namespace KivLegacy {

namespace {

const wchar_t kLineEnd[] = L"\r\n";
const wchar_t kHeader[] = L"<variant version=\"1.0\">";
const wchar_t kFooter[] = L"</variant>";

// Collects the lines of one trace: appended to one text when it is kept,
// printed one by one, as each is made, when asked to.
class TraceOutput
{
public:
    TraceOutput(bool keep, bool print) : m_keep(keep), m_print(print) {}

    // Lines are assembled by concatenation: a value's text may be of any
    // length and is never used as a format.
    void line(int depth, std::initializer_list<std::wstring const*> parts)
    {
        m_line.assign(static_cast<std::size_t>(depth), L' ');
        for (std::wstring const* part : parts)
            m_line += *part;
        m_line += kLineEnd;
        if (m_print)
            PrintDiagnostic(m_line);
        if (m_keep)
            m_text += m_line;
    }

    std::wstring const& text() const { return m_text; }

private:
    bool m_keep;
    bool m_print;
    std::wstring m_line;
    std::wstring m_text;
};

std::wstring runtypeOf(CQoVariant const& v)
{
    return detail::RunTypeText(v.GetRunType());
}

void valueLine(TraceOutput& out, CQoVariant const& v, int depth)
{
    static std::wstring const open = L"<";
    static std::wstring const runtypeHead = L" runtype=\"";
    static std::wstring const valueHead = L"\" value=\"";
    static std::wstring const close = L"\"/>";
    std::wstring const name = v.GetName().GetString();
    std::wstring const runtype = runtypeOf(v);
    CQoStringW text;  // stays empty for a null variant or an empty byte array
    v.Write(text);
    std::wstring const value = text.GetString();
    out.line(depth, {&open, &name, &runtypeHead, &runtype, &valueHead, &value, &close});
}

void openLine(TraceOutput& out, CQoVariant const& v, int depth)
{
    static std::wstring const open = L"<";
    static std::wstring const runtypeHead = L" runtype=\"";
    static std::wstring const close = L"\">";
    std::wstring const name = v.GetName().GetString();
    std::wstring const runtype = runtypeOf(v);
    out.line(depth, {&open, &name, &runtypeHead, &runtype, &close});
}

void closeLine(TraceOutput& out, CQoVariant const& v, int depth)
{
    static std::wstring const open = L"</";
    static std::wstring const close = L">";
    std::wstring const name = v.GetName().GetString();
    out.line(depth, {&open, &name, &close});
}

// The lines of `root` and its members, depth first in index order. Trees
// from stored files can be thousands of levels deep, so the walk keeps its
// own stack instead of recursing.
void traceTree(TraceOutput& out, CQoVariant const& root, int depth)
{
    struct Frame
    {
        CQoVariant const* list;
        int next;
        int depth;
    };
    if (root.GetCount() < 0) {
        valueLine(out, root, depth);
        return;
    }
    openLine(out, root, depth);
    std::vector<Frame> stack{{&root, 0, depth}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.list->GetCount()) {
            closeLine(out, *top.list, top.depth);
            stack.pop_back();
            continue;
        }
        CQoVariant const* member = top.list->IndexPtr(top.next++);
        if (!member)
            continue;
        int const memberDepth = top.depth + 1;
        if (member->GetCount() < 0) {
            valueLine(out, *member, memberDepth);
        } else {
            openLine(out, *member, memberDepth);
            stack.push_back({member, 0, memberDepth});  // `top` is not used after this
        }
    }
}

} // namespace

CQoStringW& CQoVariant::Trace(CQoStringW& text, CQoVariant const& value)
{
    TraceLow(&text, value, false, -1);
    return text;
}

void CQoVariant::Trace(CQoVariant const& value)
{
    TraceLow(nullptr, value, true, -1);
}

void CQoVariant::TraceLow(CQoStringW* text, CQoVariant const& value, bool print, int depth)
{
    TraceOutput out(text != nullptr, print);
    if (depth < 0) {
        static std::wstring const header = kHeader;
        static std::wstring const footer = kFooter;
        out.line(0, {&header});
        traceTree(out, value, 0);
        out.line(0, {&footer});
    } else {
        traceTree(out, value, depth);
    }
    if (text)
        *text = out.text();
}

void CQoVariant::DebugVisualizersTest()
{
    CQoVariant const null;
    CQoVariant nullWithTypeChange;
    nullWithTypeChange.EnableTypeChange(true);
    CQoVariant const unnamedString(CQoStringW(L"StringValue"), CQoStringW(L""));
    CQoVariant const namedString(CQoStringW(L"StringValue"), CQoStringW(L"MyString"));
    CQoVariant const unnamedInt(7, CQoStringW(L""));
    CQoVariant const namedInt(7, CQoStringW(L"MyInt32"));
    CQoVariant const emptyList(CQoListVariant(), CQoStringW(L"MyEmptyList"));
    CQoListVariant members;
    members.Append(CQoVariant(1u, CQoStringW(L"")));
    members.Append(CQoVariant(2ll, CQoStringW(L"")));
    members.Append(CQoVariant(CQoStringW(L"3"), CQoStringW(L"")));
    CQoVariant const list(members, CQoStringW(L"MyList"));
}

} // namespace KivLegacy
