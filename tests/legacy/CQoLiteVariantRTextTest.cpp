// The plain XML element text of lite variants: written from hand-built
// bytes, and read back into the same bytes.

#include <gtest/gtest.h>

#include <string>

#include "LiteVariantWalk.h"
#include "VariantTestSupport.h"
#include "io/StringConversions.h"
#include "legacy/CQoLiteVariantR.h"
#include "legacy/CQoStringW.h"
#include "support/LiteVariantBytes.h"

using namespace KivLegacy;
using namespace LiteVariantBytes;
using LiteVariantTest::bytesOf;
using LiteVariantTest::load;

namespace {

// Loads the bytes into a fresh reader with its cursor at the start and converts from there. The
// wide result is turned into UTF-8 so the cases can compare against narrow literals. A nonzero
// return from LiteVariantToXML is recorded by EXPECT_EQ, but the text is still returned.
std::string toXml(const Bytes& bytes)
{
    CQoLiteVariantR r;
    load(r, bytes);
    CQoStringW text;
    EXPECT_EQ(0, r.LiteVariantToXML(text));
    return Kiv::StringConversions::wstring_to_utf8(text.GetString());
}

// The reader first holds an unrelated item "previous" = 1. A result equal to the expected encoding
// therefore shows that LiteVariantFromXML replaces earlier content instead of appending to it. The
// cursor must be back at offset 0 afterwards so that the bytes read from the start.
Bytes fromXml(const std::string& xml)
{
    CQoLiteVariantR r;
    load(r, encode(i32(u"previous", 1)));
    EXPECT_EQ(0, r.LiteVariantFromXML(CQoStringW(Kiv::StringConversions::utf8_to_wstring(xml).c_str())));
    EXPECT_EQ(0u, r.GetCurrentOffset());
    return bytesOf(r);
}

// Element text of root "a" holding qo_int32 "b" = 7. The first case below checks it against that
// tree's encoding, and two later tests reuse it.
const char kExampleXml[] = "<a runtype=\"CQoListVariant\"><b runtype=\"qo_int32\" value=\"7\"/></a>";

} // namespace

// Each case runs both ways: writing the encoded item must give exactly the literal, and reading
// the literal must give exactly the encoding. The cases pin the formats: 15 decimal places for
// doubles and a 0x prefix for pointers. Text is written as UTF-8 with no escaping. A first child
// named __m_runType becomes the runtype attribute instead of an element.
TEST(LiteVariantText, ItemsAndTheirElementsConvertBothWays)
{
    struct Case {
        const char* what;
        Node item;
        std::string xml;
    } const cases[] = {
        {"the 36-byte example", level(u"a", {i32(u"b", 7)}), kExampleXml},
        {"bool", boolean(u"f", true), "<f runtype=\"bool\" value=\"true\"/>"},
        {"false", boolean(u"f", false), "<f runtype=\"bool\" value=\"false\"/>"},
        {"qo_int32", i32(u"v", -2147483647 - 1), "<v runtype=\"qo_int32\" value=\"-2147483648\"/>"},
        {"qo_uint32", u32(u"v", 4294967295u), "<v runtype=\"qo_uint32\" value=\"4294967295\"/>"},
        {"qo_int64", i64(u"v", -9000000000ll), "<v runtype=\"qo_int64\" value=\"-9000000000\"/>"},
        {"qo_uint64", u64(u"v", 18446744073709551615ull), "<v runtype=\"qo_uint64\" value=\"18446744073709551615\"/>"},
        {"double", f64(u"v", -0.125), "<v runtype=\"double\" value=\"-0.125000000000000\"/>"},
        {"pointer", pointer(u"v", 0xbeef), "<v runtype=\"voidPtr\" value=\"0xbeef\"/>"},
        {"text is not escaped", text(u"s", u"a&b<c\u00e9"), "<s runtype=\"CQoStringW\" value=\"a&b<c\xc3\xa9\"/>"},
        {"byte block as Base64", block(u"k", {0xfb, 0xff}), "<k runtype=\"CQoByteArray\" value=\"+/8=\"/>"},
        {"empty block", block(u"k", {}), "<k runtype=\"CQoByteArray\" value=\"\"/>"},
        {"struct runtype from its first child",
         level(u"pt", {text(u"__m_runType", u"RQoIPoint"), i32(u"x", 3)}),
         "<pt runtype=\"RQoIPoint\"><x runtype=\"qo_int32\" value=\"3\"/></pt>"},
        {"empty level", level(u"e", {}), "<e runtype=\"CQoListVariant\"></e>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.xml, toXml(encode(c.item)));
        EXPECT_EQ(encode(c.item), fromXml(c.xml));
    }
}

TEST(LiteVariantText, WritingFollowsTheCursorAndTheLevel)
{
    // From the cursor to the end of the current level, appended; an unnamed
    // item is "no_name"; a "__m_runType" that is not the first child is
    // still never written.
    CQoLiteVariantR r;
    // The __m_runType text is the third child here, so it stays an ordinary item in the bytes even
    // though the writer leaves it out.
    load(r, encode(level(u"a", {i32(u"x", 1), i32(u"", 2), text(u"__m_runType", u"T"), level(u"z", {})})));
    unsigned int count = 0;
    ASSERT_EQ(0, r.LevelBegin(L"a", &count));
    // LevelBegin enters "a" and NextValue steps past "x". The text therefore starts at the unnamed
    // item, and "x" is missing from the expected output.
    ASSERT_EQ(0, r.NextValue());
    // Seeded with "head:" to show that the output is appended to what the string already holds.
    CQoStringW text(L"head:");
    EXPECT_EQ(0, r.LiteVariantToXML(text));
    EXPECT_EQ(L"head:<no_name runtype=\"qo_int32\" value=\"2\"/><z runtype=\"CQoListVariant\"></z>",
              std::wstring(text.GetString()));

    r.Reset();
    // Trace on a separate reader must print the whole tree as exactly kExampleXml, so nothing
    // else, such as a trailing line break, is printed.
    EXPECT_EQ(std::string(kExampleXml), KivLegacyTest::printed([] {
                  CQoLiteVariantR e;
                  load(e, encode(level(u"a", {i32(u"b", 7)})));
                  EXPECT_EQ(0, e.Trace());
              }));
}

// Reading picks out only the elements it follows. The first case shows that the XML declaration,
// the variant root and anything after the first top-level tree all leave no trace in the bytes.
TEST(LiteVariantText, ReadingSkipsWhatItDoesNotFollow)
{
    const Bytes example = encode(level(u"a", {i32(u"b", 7)}));
    struct Case {
        const char* what;
        std::string xml;
        Bytes bytes;
    } const cases[] = {
        {"document header and root", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">") +
                                         kExampleXml + "</variant><c runtype=\"qo_int32\" value=\"1\"/>",
         example},
        {"a value element with nothing after it", "<b runtype=\"qo_int32\" value=\"7\"/>", encode(i32(u"b", 7))},
        {"blanks before the slash", "<b runtype=\"qo_int32\" value=\"7\"   />", encode(i32(u"b", 7))},
        {"struct runtype of an element without value",
         "<pt runtype=\"RQoIPoint\"><x runtype=\"qo_int32\" value=\"3\"/></pt>",
         encode(level(u"pt", {text(u"__m_runType", u"RQoIPoint"), i32(u"x", 3)}))},
        {"a skipped element takes its struct runtype along",
         "<s runtype=\"RQoX\" x><a runtype=\"CQoListVariant\"></a>", encode(level(u"a", {}))},
        {"unknown runtypes write nothing", "<a runtype=\"CQoListVariant\"><q runtype=\"float\" value=\"1\"/></a>",
         encode(level(u"a", {}))},
        {"numbers that do not scan are 0", "<a runtype=\"CQoListVariant\"><i runtype=\"qo_int32\" value=\"x\"/>"
                                           "<d runtype=\"double\" value=\"\"/></a>",
         encode(level(u"a", {i32(u"i", 0), f64(u"d", 0)}))},
        {"numbers beyond their type saturate", "<i runtype=\"qo_int32\" value=\"99999999999\"/>",
         encode(i32(u"i", 2147483647))},
        {"a second tree at the top stops the scan",
         "<a runtype=\"CQoListVariant\"></a><b runtype=\"CQoListVariant\"><c runtype=\"qo_int32\" value=\"1\"/></b>",
         encode(level(u"a", {}))},
        {"a value element without its slash ends the scan",
         "<a runtype=\"CQoListVariant\"><b runtype=\"qo_int32\" value=\"7\"><c runtype=\"qo_int32\" value=\"1\"/></a>",
         encode(level(u"a", {}))},
        {"nothing to read", "no elements at all", Bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bytes, fromXml(c.xml));
    }
}

TEST(LiteVariantText, TruncatedTextEndsTheScan)
{
    // Every prefix of a text reads without looking past its end; open
    // levels are closed as the writer finishes.
    const std::string xml = std::string("<?xml version=\"1.0\"?><variant version=\"1.0\">") +
                            "<r runtype=\"RQoIPoint\"><x runtype=\"qo_int32\" value=\"3\"/>"
                            "<s runtype=\"CQoStringW\" value=\"t\"/><k runtype=\"CQoByteArray\" value=\"AQI=\"/></r>"
                            "</variant>";
    // The complete text must read to this encoding: the RQoIPoint runtype comes back as a first
    // child named __m_runType.
    const Bytes whole = encode(level(u"r", {text(u"__m_runType", u"RQoIPoint"), i32(u"x", 3), text(u"s", u"t"),
                                            block(u"k", {1, 2})}));
    // n runs from 0, the empty text, up to the full length inclusive.
    for (std::size_t n = 0; n <= xml.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes bytes = fromXml(xml.substr(0, n));
        // Only the full text must give the whole tree. A shorter prefix may read to nothing, or to
        // a partial tree that walk must still report as complete.
        if (n == xml.size()) {
            EXPECT_EQ(whole, bytes);
        } else if (!bytes.empty()) {
            EXPECT_TRUE(LiteVariantTest::walk(bytes).complete);
        }
    }
}
