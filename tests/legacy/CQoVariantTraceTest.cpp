/*
 * Tests the text dump that CQoVariant::Trace builds from a variant tree. Each variant becomes an
 * XML-like element with its name and a runtype attribute, and single values also get a value
 * attribute. The whole dump is wrapped in a variant version header and footer, and every line ends
 * in CRLF. Structs and lists open and close an element, and their children are indented one space
 * per level. Trace with a string fills the string and prints nothing, Trace without one prints the
 * same lines, and TraceLow writes one variant's lines at a given depth.
 */
#include "VariantTestSupport.h"

#include "io/StringConversions.h"
#include "legacy/CQoVariant.h"

#include <gtest/gtest.h>

#include <string>

using namespace KivLegacy;
using namespace KivLegacyTest;

namespace {

// Converts wide text to UTF-8 so that expected dumps can be written as narrow literals and
// compared with EXPECT_EQ.
std::string utf8(std::wstring const& text)
{
    return Kiv::StringConversions::wstring_to_utf8(text);
}

// Traces into a string that already holds text. Every expectation starts at the version header, so
// Trace replaces the old content rather than appending to it.
std::string traced(CQoVariant const& v)
{
    CQoStringW text(L"previous content");
    CQoVariant::Trace(text, v);
    return utf8(text.GetString());
}

} // namespace

TEST(CQoVariantTrace, TextOfSingleValuesAndTrees)
{
    CQoVariant point(schemaAB(), L"pt");
    point[L"a"] = 3;
    CQoVariant nested(schemaNested(), L"outer");
    nested[L"inner"][L"a"] = -1;
    CQoVariant quoted(CQoStringW(L"a<b\"c&"), L"s");
    CQoVariant named(CQoStringW(L"x"), L"");
    // listOf names the list "list", as the expected body of the plain list case shows.
    CQoVariant withHole = listOf({CQoVariant(1, L"one"), CQoVariant(true, L"yes")});

    // Each case pairs a variant with the body expected between header and footer, plus a label
    // that SCOPED_TRACE reports on failure.
    struct Case {
        const char* what;
        CQoVariant value;
        std::string body;
    } const cases[] = {
        {"null variant", [] { CQoVariant v; v.SetName(L"v"); return v; }(),
         "<v runtype=\"unknown\" value=\"\"/>\r\n"},
        {"double keeps fifteen decimals", CQoVariant(0.5, L"d"),
         "<d runtype=\"double\" value=\"0.500000000000000\"/>\r\n"},
        {"byte array as Base64", bytesVariant("abc"),
         "<bytes runtype=\"CQoByteArray\" value=\"YWJj\"/>\r\n"},
        {"empty byte array has an empty value", bytesVariant(""),
         "<bytes runtype=\"CQoByteArray\" value=\"\"/>\r\n"},
        {"string is not escaped", quoted, "<s runtype=\"CQoStringW\" value=\"a<b\"c&\"/>\r\n"},
        {"empty name becomes no_name", named, "<no_name runtype=\"CQoStringW\" value=\"x\"/>\r\n"},
        {"struct", point,
         "<pt runtype=\"TestSchemaAB\">\r\n"
         " <a runtype=\"qo_int32\" value=\"3\"/>\r\n"
         " <b runtype=\"double\" value=\"0.000000000000000\"/>\r\n"
         "</pt>\r\n"},
        {"innermost lines of a struct two levels deep indent by two", nested,
         "<outer runtype=\"TestSchemaNested\">\r\n"
         " <inner runtype=\"TestSchemaAB\">\r\n"
         "  <a runtype=\"qo_int32\" value=\"-1\"/>\r\n"
         "  <b runtype=\"double\" value=\"0.000000000000000\"/>\r\n"
         " </inner>\r\n"
         " <n runtype=\"qo_int32\" value=\"3\"/>\r\n"
         "</outer>\r\n"},
        {"plain list", withHole,
         "<list runtype=\"CQoListVariant\">\r\n"
         " <one runtype=\"qo_int32\" value=\"1\"/>\r\n"
         " <yes runtype=\"bool\" value=\"true\"/>\r\n"
         "</list>\r\n"},
        {"empty list", CQoVariant(CQoListVariant(), L"e"),
         "<e runtype=\"CQoListVariant\">\r\n</e>\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The header and footer are the same for every case, so only the body varies.
        EXPECT_EQ("<variant version=\"1.0\">\r\n" + c.body + "</variant>\r\n", traced(c.value));
    }
}

TEST(CQoVariantTrace, PrintsTheSameLinesOnlyWhenAskedTo)
{
    CQoVariant const v = listOf({CQoVariant(1, L"one"), CQoVariant(CQoStringW(L"%s%n"), L"fmt")});
    CQoStringW text;
    // Tracing into a string prints nothing, and that string then serves as the expected output of
    // the printing overload.
    EXPECT_EQ("", printed([&] { CQoVariant::Trace(text, v); }));
    std::string const expected = utf8(text.GetString());
    // The "%s%n" value must appear literally, and the printed text must equal it, so the value is
    // written out as text.
    EXPECT_NE(std::string::npos, expected.find("value=\"%s%n\""));
    EXPECT_EQ(expected, printed([&] { CQoVariant::Trace(v); }));

    // The worker at a given depth: the variant's own lines, indented.
    CQoStringW lines;
    // With a string and print set to false, TraceLow only appends to the string. Depth 3 gives
    // three leading spaces and no header or footer.
    EXPECT_EQ("", printed([&] { CQoVariant::TraceLow(&lines, CQoVariant(2, L"x"), false, 3); }));
    EXPECT_EQ("   <x runtype=\"qo_int32\" value=\"2\"/>\r\n", utf8(lines.GetString()));
    // With a null string and print set to true, the same lines go only to the output.
    EXPECT_EQ("   <x runtype=\"qo_int32\" value=\"2\"/>\r\n",
              printed([&] { CQoVariant::TraceLow(nullptr, CQoVariant(2, L"x"), true, 3); }));
}

TEST(CQoVariantTrace, DeepChainIsTracedWhole)
{
    constexpr int kDepth = 2000;
    // Builds 2000 nested lists named level with one int leaf at the bottom.
    CQoVariant const root = listChain(kDepth, L"level", CQoVariant(5, L"leaf"));

    CQoStringW text;
    CQoVariant::Trace(text, root);
    std::wstring const s = text.GetString();
    std::size_t lines = 0;
    for (std::size_t p = s.find(L"\r\n"); p != std::wstring::npos; p = s.find(L"\r\n", p + 2))
        ++lines;
    // Each of the 2000 levels adds an open line and a close line, plus one line each for the leaf,
    // header and footer: 2*2000+3 = 4003.
    EXPECT_EQ(static_cast<std::size_t>(2 * kDepth + 3), lines);
    std::wstring const leaf = std::wstring(kDepth, L' ') + L"<leaf runtype=\"qo_int32\" value=\"5\"/>\r\n";
    // The leaf sits inside level 2000, which is indented by 1999 spaces, so the leaf gets 2000
    // spaces. Indentation keeps growing at this depth.
    EXPECT_NE(std::wstring::npos, s.find(L"\r\n" + leaf + std::wstring(kDepth - 1, L' ') + L"</level>\r\n"));
    // rfind starting at position 0 matches only a prefix: the dump starts with the header, then
    // the unindented outermost level.
    EXPECT_EQ(0u, s.rfind(L"<variant version=\"1.0\">\r\n<level runtype=\"CQoListVariant\">\r\n", 0));
}

TEST(CQoVariantTrace, DebugVisualizersTestLeavesNothingBehind)
{
    // DebugVisualizersTest must print nothing.
    EXPECT_EQ("", printed([] { CQoVariant::DebugVisualizersTest(); }));
}
