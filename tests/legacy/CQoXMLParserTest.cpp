/*
 * Tests CQoXMLParser::Parse, which takes a byte buffer and its length, an encoding name, a context
 * pointer and start and end element callbacks, and returns whether the document was accepted.
 * Recorder turns each callback into one line of text so whole event sequences can be compared. The
 * cases cover wide names and values with references replaced, attribute whitespace, fixed versus
 * declared encoding, and the MaxDepth nesting limit. They also cover malformed or DTD-bearing
 * documents that must be refused, refused arguments, and a handler exception passing through
 * Parse.
 */
#include "legacy/CQoXMLParser.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using KivLegacy::CQoXMLParser;

namespace {

// Records the callbacks as one line per event: "<name a=v b=w" and ">name".
struct Recorder
{
    // One entry per callback, in arrival order. Starts begin with "<" and their attributes, and
    // ends begin with ">".
    std::vector<std::wstring> events;
    // When set, the start callback throws, so a test can check that the exception reaches the
    // caller of Parse.
    bool throwOnStart = false;

    // ctx is the Recorder given to Parse. atts is a null-terminated array of alternating name and
    // value pointers, read two at a time, so <r a="1" b="2"> records "<r a=1 b=2".
    static void start(void* ctx, const wchar_t* name, const wchar_t** atts)
    {
        auto& r = *static_cast<Recorder*>(ctx);
        if (r.throwOnStart)
            throw std::runtime_error("handler failed");
        std::wstring e = L"<" + std::wstring(name);
        for (const wchar_t** p = atts; *p; p += 2)
            e += L" " + std::wstring(p[0]) + L"=" + std::wstring(p[1]);
        r.events.push_back(e);
    }
    // An empty element such as <c/> still gives both a start and an end event.
    static void end(void* ctx, const wchar_t* name)
    {
        static_cast<Recorder*>(ctx)->events.push_back(L">" + std::wstring(name));
    }

    // Passes this as the context so the static callbacks can reach the recorder. The encoding
    // defaults to UTF-8, and callers may pass nullptr instead.
    bool parse(const std::string& text, const char* encoding = "UTF-8")
    {
        return CQoXMLParser::Parse(text.data(), text.size(), encoding, this, start, end);
    }
};

// Builds depth nested empty e elements; depth 2 gives "<e><e></e></e>", which produces two starts
// and two ends when accepted.
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

} // namespace

TEST(CQoXMLParser, names_and_values_arrive_wide_with_references_replaced)
{
    Recorder r;
    // "\xC3\xA9" is U+00E9, "\xF0\x9F\x98\x80" U+1F600 (one unit when wide).
    ASSERT_TRUE(r.parse("<?xml version=\"1.0\"?><r\xC3\xA9 a=\"&lt;&amp;&#x41;&#66;&quot;\" "
                        "b='\xF0\x9F\x98\x80'><!-- note --><?pi x?>text<c/></r\xC3\xA9>"));
    // The comment, processing instruction and text produce no events. The references in attribute
    // a are replaced by their characters.
    const std::vector<std::wstring> expected = {
        L"<r\u00e9 a=<&AB\" b=\U0001F600", L"<c", L">c", L">r\u00e9"};
    EXPECT_EQ(r.events, expected);
}

TEST(CQoXMLParser, attribute_whitespace_is_normalised_but_character_references_survive)
{
    Recorder r;
    ASSERT_TRUE(r.parse("<r a=\"x\ty\nz\" b=\"x&#9;y&#10;z&#13;\"/>"));
    ASSERT_EQ(r.events.size(), 2u);
    // A literal tab or newline in a value becomes a space, but the same characters written as
    // character references are kept as they are.
    EXPECT_EQ(r.events[0], L"<r a=x y z b=x\ty\nz\r");
}

TEST(CQoXMLParser, fixed_utf8_ignores_the_declaration_and_null_encoding_follows_it)
{
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\"/>";
    Recorder fixed;
    // When UTF-8 is fixed, the ISO-8859-1 declaration is ignored, so the lone \xE9 byte is invalid
    // UTF-8 and the parse fails.
    EXPECT_FALSE(fixed.parse(latin1, "UTF-8"));
    Recorder declared;
    // With a null encoding the declaration is followed, and the byte arrives as U+00E9.
    ASSERT_TRUE(declared.parse(latin1, nullptr));
    EXPECT_EQ(declared.events.at(0), L"<r a=\u00e9");
}

TEST(CQoXMLParser, nesting_up_to_the_limit_parses_and_one_level_more_fails)
{
    Recorder ok;
    EXPECT_TRUE(ok.parse(nested(CQoXMLParser::MaxDepth)));
    // At MaxDepth each element gives one start and one end, so there are 2*MaxDepth events.
    EXPECT_EQ(ok.events.size(), 2u * CQoXMLParser::MaxDepth);

    Recorder deep;
    EXPECT_FALSE(deep.parse(nested(CQoXMLParser::MaxDepth + 1)));
    // Nothing is reported past the refused element.
    EXPECT_EQ(deep.events.size(), static_cast<size_t>(CQoXMLParser::MaxDepth));

    Recorder veryDeep;
    // A document far deeper than the limit must also be refused, not only one that is a single
    // level over.
    EXPECT_FALSE(veryDeep.parse(nested(100000)));
}

TEST(CQoXMLParser, rejected_documents_fail_cleanly)
{
    struct Case { const char* what; std::string text; };
    // Every text below must make Parse return false. Events recorded before the failure are not
    // checked.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"truncated", "<r a=\"1\"><c/"},
        {"unclosed root", "<r><c/>"},
        {"mismatched end", "<r></s>"},
        {"two roots", "<r/><s/>"},
        {"unquoted attribute", "<r a=1/>"},
        {"raw less-than in value", "<r a=\"<\"/>"},
        {"bare ampersand", "<r a=\"&\"/>"},
        {"ampersand and number sign", "<r a=\"&#\"/>"},
        {"control character reference", "<r a=\"&#1;\"/>"},
        {"undefined entity", "<r a=\"&nbsp;\"/>"},
        {"invalid UTF-8", "<r a=\"\xC3\x28\"/>"},
        {"encoded surrogate", "<r a=\"\xED\xA0\x80\"/>"},
        {"nul byte", std::string("<r a=\"x\0\"/>", 10)},
        {"document type declaration", "<!DOCTYPE r><r/>"},
        {"internal entity", "<!DOCTYPE r [<!ENTITY e \"<c/>\">]><r>&e;</r>"},
        {"internal parameter entity", "<!DOCTYPE r [<!ENTITY % p \"x\">]><r/>"},
        {"attribute default", "<!DOCTYPE r [<!ATTLIST c a CDATA \"x\">]><r><c/></r>"},
        {"external entity in attribute",
         "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r a=\"&e;\"/>"},
        {"entity expansion bomb",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
         "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
         "<r a=\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh recorder, so no state carries over between cases.
        Recorder r;
        EXPECT_FALSE(r.parse(c.text));
    }
}

TEST(CQoXMLParser, external_entity_in_content_is_not_read)
{
    Recorder r;
    // The declaration refuses the document before the entity is declared:
    // the file is never opened and no element is reported.
    EXPECT_FALSE(r.parse("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r>&e;</r>"));
    EXPECT_TRUE(r.events.empty());
}

TEST(CQoXMLParser, oversized_length_and_null_text_are_refused_without_reading)
{
    Recorder r;
    const char byte = '<';
    // The length is one past INT_MAX while the pointer covers only one byte. Parse must refuse it
    // from the length alone, and reading the buffer would go out of bounds.
    EXPECT_FALSE(CQoXMLParser::Parse(&byte, static_cast<size_t>(INT_MAX) + 1, "UTF-8", &r,
                                     Recorder::start, Recorder::end));
    // A null text pointer with a nonzero length is refused as well.
    EXPECT_FALSE(CQoXMLParser::Parse(nullptr, 5, "UTF-8", &r, Recorder::start, Recorder::end));
    EXPECT_TRUE(r.events.empty());
}

TEST(CQoXMLParser, handler_exception_stops_the_parse_and_reaches_the_caller)
{
    Recorder r;
    r.throwOnStart = true;
    // Parse does not swallow the handler's exception; it reaches the caller with its own type.
    EXPECT_THROW(r.parse("<r><c/></r>"), std::runtime_error);
}
