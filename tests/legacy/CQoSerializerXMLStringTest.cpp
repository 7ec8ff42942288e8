/*
 * Tests CQoSerializerXMLString, which turns a CQoVariant tree into an XML document under a variant
 * root of version 1.0 and reads such documents back. A parameters variant names where the text
 * lives. It can point, through a void pointer, at a CQoStringW or CQoStringA, or at a raw buffer
 * with a separate length, and the helpers below wrap each form. Reading takes member order and
 * runtypes from registered struct samples where an element names one. Otherwise it falls back to
 * strings, nulls and plain lists. The tests also pin escaping, locale-free number text, the -9
 * result for damaged documents and the nesting limit.
 */
#include "legacy/CQoSerializerXMLString.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"
#include "legacy/CQoXMLParser.h"

using namespace KivLegacy;

namespace {

// The declaration and opening root exactly as the UTF-8 saver writes them. Saved text is compared
// against kHeader + element + kFooter.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">";
const std::string kFooter = "</variant>";
// A struct document used for the parameter forms, the prefix checks and the byte-identical round
// trip.
const std::string kPoint = kHeader +
    "<pt runtype=\"RQoIPoint\"><x runtype=\"qo_int32\" value=\"3\"/>"
    "<y runtype=\"qo_int32\" value=\"-1\"/></pt>" + kFooter;

std::string doc(const std::string& element)
{
    return kHeader + element + kFooter;
}

// The metadata reader's way in: UTF-8 bytes and their count, into a null
// target with type change enabled.
struct Target
{
    CQoVariant value;
    // Type change is enabled so a load may give the variant whatever runtype the document names.
    // The tests that use a plain CQoVariant show what happens without it.
    Target() { value.EnableTypeChange(true); }
};

// Passes the address of the bytes as a void pointer named rawStringUTF8 and their count as
// rawStringLen. The length, not a terminator, bounds the text, as the cut-short case shows. text
// must stay alive for the whole Load call.
int loadUtf8(const std::string& text, CQoVariant& out)
{
    CQoVariant parameters;
    parameters.Append(CQoVariant(static_cast<void*>(const_cast<char*>(text.data())), L"rawStringUTF8"));
    parameters.Append(CQoVariant(static_cast<unsigned int>(text.size()), L"rawStringLen"));
    return CQoSerializerXMLString().Load(out, parameters);
}

// The target string starts as "stale" and the expected results begin with the header, so Save
// replaces the string's content rather than appending to it.
std::string saveUtf8(const CQoVariant& value)
{
    CQoStringA text("stale");
    CQoVariant parameters;
    parameters.Append(CQoVariant(static_cast<void*>(&text), L"stringUTF8"));
    EXPECT_EQ(CQoSerializerXMLString().Save(parameters, value), 0);
    return text.GetString();
}

// Wide counterpart through the "string" parameter. Its output has a byte-order mark, a UTF-16
// declaration and doubles with fixed decimals.
std::wstring saveWide(const CQoVariant& value)
{
    CQoStringW text(L"stale");
    CQoVariant parameters;
    parameters.Append(CQoVariant(static_cast<void*>(&text), L"string"));
    EXPECT_EQ(CQoSerializerXMLString().Save(parameters, value), 0);
    return text.GetString();
}

// Wraps the wide text in a CQoStringW. The parameter holds only its address, so the string must
// outlive Load.
int loadWide(const std::wstring& text, CQoVariant& out)
{
    CQoStringW string(text.c_str());
    CQoVariant parameters;
    parameters.Append(CQoVariant(static_cast<void*>(&string), L"string"));
    return CQoSerializerXMLString().Load(out, parameters);
}

std::string runtypeOf(const CQoVariant& v)
{
    return v.GetRunType().GetName().GetString();
}

std::wstring nameOf(const CQoVariant& v)
{
    return v.GetName().GetString();
}

std::wstring stringOf(const CQoVariant& v)
{
    return v.GetCQoStringW().GetString();
}

// A plain list named `name` holding the given members.
CQoVariant list(const wchar_t* name, std::initializer_list<CQoVariant> members)
{
    // Built with the CQoListVariant runtype, which the saver writes as runtype="CQoListVariant".
    CQoVariant v(CQoListVariant(), name);
    for (const auto& m : members)
        v.Append(m);
    return v;
}

// Switches the process to a locale whose decimal separator is a comma for
// the lifetime of the object. When none is installed, one is built with the
// C library's localedef into a temporary folder.
class DecimalCommaLocale
{
public:
    // m_previous copies the current locale's name before any switch, since the pointer setlocale
    // returns may be overwritten by the next call. Installed German and French names are tried
    // first. A private locale is compiled only if none of them gives a comma.
    DecimalCommaLocale() : m_previous(std::setlocale(LC_ALL, nullptr))
    {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
            if (switchTo(name))
                return;
        // mkdtemp replaces the six X's in place and creates the folder, so the template must be a
        // writable array.
        char folder[] = "/tmp/qv3-locale-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        const std::string command =
            "localedef -i de_DE -f UTF-8 " + m_folder + "/de_DE.UTF-8 >/dev/null 2>&1";
        // Any failure here leaves m_active false, and the test that uses this class then skips
        // itself.
        if (std::system(command.c_str()) != 0)
            return;
        // LOCPATH makes the C library search the new folder for the locale name passed next.
        setenv("LOCPATH", m_folder.c_str(), 1);
        switchTo("de_DE.UTF-8");
    }
    ~DecimalCommaLocale()
    {
        // Restores the locale saved at construction. LOCPATH and the folder are undone only when a
        // folder was made.
        std::setlocale(LC_ALL, m_previous.c_str());
        if (!m_folder.empty()) {
            unsetenv("LOCPATH");
            std::error_code ignored;
            // The error_code overload reports failure through ignored instead of throwing from the
            // destructor.
            std::filesystem::remove_all(m_folder, ignored);
        }
    }
    bool active() const { return m_active; }

private:
    bool switchTo(const char* name)
    {
        // A name counts only if setlocale accepts it and the resulting decimal point is exactly a
        // comma.
        m_active = std::setlocale(LC_ALL, name) && std::string(std::localeconv()->decimal_point) == ",";
        return m_active;
    }

    std::string m_previous;
    std::string m_folder;
    bool m_active = false;
};

} // namespace

// Checks member access by index and by name after loading a struct document. It also checks that
// the load keeps the type-change flag on, and that saving the loaded tree reproduces the input
// text exactly.
TEST(CQoSerializerXMLString, point_document_loads_as_struct_and_saves_back_byte_identical)
{
    Target t;
    ASSERT_EQ(loadUtf8(kPoint, t.value), 0);
    EXPECT_EQ(nameOf(t.value), L"pt");
    EXPECT_EQ(runtypeOf(t.value), "RQoIPoint");
    ASSERT_EQ(t.value.GetCount(), 2);
    EXPECT_EQ(runtypeOf(t.value[0]), "qo_int32");
    EXPECT_EQ(t.value[L"x"].GetQo_int32(), 3);
    EXPECT_EQ(t.value[L"y"].GetQo_int32(), -1);
    EXPECT_TRUE(t.value.IsEnabledTypeChange());

    EXPECT_EQ(saveUtf8(t.value), kPoint);
}

TEST(CQoSerializerXMLString, every_basic_runtype_is_written_in_its_text_form)
{
    const unsigned char bytes[] = {1, 2, 3};
    CQoVariant nothing;
    nothing.SetName(L"nothing");
    // Thirteen members covering every basic runtype, a null variant, a nested list and an empty
    // list.
    const CQoVariant value = list(L"root", {
        CQoVariant(-7, L"i"),
        CQoVariant(4294967295u, L"u"),
        CQoVariant(-5000000000LL, L"l"),
        CQoVariant(18446744073709551615ULL, L"ul"),
        CQoVariant(0.1, L"d"),
        CQoVariant(1.0, L"one"),
        CQoVariant(true, L"b"),
        CQoVariant(CQoStringW(L"a<b&c\"d\u00e9"), L"s"),
        CQoVariant(CQoByteArray(bytes, 3, 1024), L"bytes"),
        CQoVariant(CQoByteArray(), L"none"),
        nothing,
        list(L"inner", {CQoVariant(false, L"f")}),
        list(L"empty", {}),
    });

    const std::string members =
        "<i runtype=\"qo_int32\" value=\"-7\"/>"
        "<u runtype=\"qo_uint32\" value=\"4294967295\"/>"
        "<l runtype=\"qo_int64\" value=\"-5000000000\"/>"
        "<ul runtype=\"qo_uint64\" value=\"18446744073709551615\"/>";
    // Strings escape <, & and " as four-digit hexadecimal references and keep é as raw UTF-8. A
    // null variant is written with runtype unknown and an empty value, and an empty byte array
    // also has an empty value.
    const std::string rest =
        "<b runtype=\"bool\" value=\"true\"/>"
        "<s runtype=\"CQoStringW\" value=\"a&#x003C;b&#x0026;c&#x0022;d\xC3\xA9\"/>"
        "<bytes runtype=\"CQoByteArray\" value=\"AQID\"/>"
        "<none runtype=\"CQoByteArray\" value=\"\"/>"
        "<nothing runtype=\"unknown\" value=\"\"/>"
        "<inner runtype=\"CQoListVariant\"><f runtype=\"bool\" value=\"false\"/></inner>"
        "<empty runtype=\"CQoListVariant\"></empty>";
    // Doubles: "%.15g" in the UTF-8 form, "%.15f" in the wide form.
    const std::string utf8 = doc("<root runtype=\"CQoListVariant\">" + members +
                                 "<d runtype=\"double\" value=\"0.1\"/>"
                                 "<one runtype=\"double\" value=\"1\"/>" + rest + "</root>");
    EXPECT_EQ(saveUtf8(value), utf8);

    const std::string wideDoubles = "<d runtype=\"double\" value=\"0.100000000000000\"/>"
                                    "<one runtype=\"double\" value=\"1.000000000000000\"/>";
    const std::string wideBody = "<variant version=\"1.0\"><root runtype=\"CQoListVariant\">" +
                                 members + wideDoubles + rest + "</root></variant>";
    // The wide document starts with U+FEFF and declares UTF-16. Its body is built by widening each
    // byte of the narrow text.
    std::wstring wide = L"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    for (unsigned char c : wideBody)  // ASCII apart from the one e-acute
        wide += static_cast<wchar_t>(c);
    // Widening turned the two UTF-8 bytes of é into two wide characters, so they are replaced by
    // the single character U+00E9.
    const auto accent = wide.find(L"\xC3\xA9");
    ASSERT_NE(accent, std::wstring::npos);
    wide.replace(accent, 2, L"\u00e9");
    EXPECT_EQ(saveWide(value), wide);

    // Both forms read back to the same tree.
    Target fromUtf8;
    ASSERT_EQ(loadUtf8(utf8, fromUtf8.value), 0);
    // Equality is checked over the entire tree, including the qo_uint64 maximum, the doubles and
    // the nested lists.
    EXPECT_TRUE(fromUtf8.value == value);
    EXPECT_EQ(runtypeOf(fromUtf8.value[L"ul"]), "qo_uint64");
    EXPECT_EQ(fromUtf8.value[L"ul"].GetQo_uint64(), 18446744073709551615ULL);
    EXPECT_EQ(fromUtf8.value[L"d"].GetDouble(), 0.1);
    // The null member comes back as runtype unknown, and the empty byte array as zero bytes.
    EXPECT_EQ(runtypeOf(fromUtf8.value[L"nothing"]), "unknown");
    EXPECT_EQ(fromUtf8.value[L"none"].GetCQoByteArray().GetSize(), 0u);
    Target fromWide;
    ASSERT_EQ(loadWide(saveWide(value), fromWide.value), 0);
    // The wide form's fixed-decimal doubles read back to the same tree as well.
    EXPECT_TRUE(fromWide.value == value);
    EXPECT_EQ(fromWide.value[L"one"].GetDouble(), 1.0);
}

// Each accepted form must load the point document. A raw pointer without rawStringLen gives -9, as
// does a UTF-8 length of 0 or one byte short. Parameters naming no source give -4 for both Load
// and Save. The wide raw form accepts a length of 0.
TEST(CQoSerializerXMLString, every_parameter_form_names_its_source)
{
    const std::wstring wide(kPoint.begin(), kPoint.end());
    CQoStringA utf8(kPoint.c_str());
    CQoStringW string(wide.c_str());

    struct Case { const char* what; std::vector<CQoVariant> parameters; int result; };
    const std::vector<Case> cases = {
        {"string", {CQoVariant(static_cast<void*>(&string), L"string")}, 0},
        {"rawString", {CQoVariant(static_cast<void*>(const_cast<wchar_t*>(wide.c_str())), L"rawString"),
                       CQoVariant(0u, L"rawStringLen")}, 0},
        {"stringUTF8", {CQoVariant(static_cast<void*>(&utf8), L"stringUTF8")}, 0},
        {"rawStringUTF8", {CQoVariant(static_cast<void*>(const_cast<char*>(kPoint.data())), L"rawStringUTF8"),
                           CQoVariant(static_cast<unsigned int>(kPoint.size()), L"rawStringLen")}, 0},
        {"rawString without length", {CQoVariant(static_cast<void*>(const_cast<wchar_t*>(wide.c_str())), L"rawString")}, -9},
        {"rawStringUTF8 without length", {CQoVariant(static_cast<void*>(const_cast<char*>(kPoint.data())), L"rawStringUTF8")}, -9},
        {"rawStringUTF8 of no bytes", {CQoVariant(static_cast<void*>(const_cast<char*>(kPoint.data())), L"rawStringUTF8"),
                                       CQoVariant(0u, L"rawStringLen")}, -9},
        {"rawStringUTF8 cut short", {CQoVariant(static_cast<void*>(const_cast<char*>(kPoint.data())), L"rawStringUTF8"),
                                     CQoVariant(static_cast<unsigned int>(kPoint.size() - 1), L"rawStringLen")}, -9},
        {"no source", {CQoVariant(1, L"other")}, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant parameters;
        for (const auto& p : c.parameters)
            parameters.Append(p);
        Target t;
        EXPECT_EQ(CQoSerializerXMLString().Load(t.value, parameters), c.result);
        if (c.result == 0) {
            // y is the last member, so checking it shows the whole document was read.
            EXPECT_EQ(t.value[L"y"].GetQo_int32(), -1);
        }
    }

    CQoVariant none;
    none.Append(CQoVariant(1, L"other"));
    EXPECT_EQ(CQoSerializerXMLString().Save(none, CQoVariant(1, L"v")), -4);
}

// The root element and version attribute names match in any letter case, but the version value
// must be 1.0 and the root must be variant.
TEST(CQoSerializerXMLString, root_must_be_variant_version_one_in_any_letter_case)
{
    struct Case { const char* what; std::string text; int result; bool nullTarget; };
    const std::vector<Case> cases = {
        {"upper case names", "<VARIANT VERSION=\"1.0\"><a runtype=\"qo_int32\" value=\"5\"/></VARIANT>", 0, false},
        {"version 1.1", "<variant version=\"1.1\"><a runtype=\"qo_int32\" value=\"5\"/></variant>", -9, true},
        {"no version", "<variant><a runtype=\"qo_int32\" value=\"5\"/></variant>", -9, true},
        {"other root", "<values version=\"1.0\"><a runtype=\"qo_int32\" value=\"5\"/></values>", -9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain qo_int32 variant without type change. A qo_int32 element still loads into it,
        // and a refused root leaves it null rather than 7.
        CQoVariant target(7, L"before");
        // The refusal message is printed to standard output with no line break, so the exact
        // captured text is compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(loadUtf8(c.text, target), c.result);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (c.nullTarget) {
            EXPECT_EQ(target.GetData(), nullptr);
            EXPECT_EQ(printed, "Error: structure of the data inside XML not valid");
        } else {
            EXPECT_EQ(target.GetQo_int32(), 5);
        }
        // Load leaves the type-change flag as it found it, off here, on success and on failure
        // alike.
        EXPECT_FALSE(target.IsEnabledTypeChange());
    }
}

// The declared ISO-8859-1 encoding is ignored and the bytes are decoded as UTF-8. A UTF-8
// byte-order mark before the declaration is skipped.
TEST(CQoSerializerXMLString, utf8_text_is_read_as_utf8_whatever_its_declaration_says)
{
    Target t;
    ASSERT_EQ(loadUtf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                       "<variant version=\"1.0\"><s value=\"\xC3\xA9\"/></variant>", t.value), 0);
    EXPECT_EQ(stringOf(t.value), L"\u00e9");
    Target bom;
    ASSERT_EQ(loadUtf8("\xEF\xBB\xBF" + kPoint, bom.value), 0);
    EXPECT_EQ(bom.value[L"x"].GetQo_int32(), 3);
}

// A root with no element returns 0 and leaves the target's value and name untouched. With two
// elements, only the first becomes the target.
TEST(CQoSerializerXMLString, root_without_element_leaves_the_target_and_later_elements_are_ignored)
{
    CQoVariant target(7, L"before");
    EXPECT_EQ(loadUtf8(doc(""), target), 0);
    EXPECT_EQ(target.GetQo_int32(), 7);
    EXPECT_EQ(nameOf(target), L"before");

    Target t;
    EXPECT_EQ(loadUtf8(doc("<a runtype=\"qo_int32\" value=\"1\"/><b runtype=\"qo_int32\" value=\"2\"/>"), t.value), 0);
    EXPECT_EQ(nameOf(t.value), L"a");
    EXPECT_EQ(t.value.GetQo_int32(), 1);
}

// A runtype that names no registered struct gives a plain list. An element without a runtype gives
// a string, and runtype unknown gives a null variant whose value attribute is ignored.
TEST(CQoSerializerXMLString, elements_without_registered_runtype_read_as_strings_nulls_and_plain_lists)
{
    Target t;
    ASSERT_EQ(loadUtf8(doc("<top runtype=\"NoSuchSchema\">"
                           "<s value=\"text &#x003C; here\"/>"
                           "<n runtype=\"unknown\" value=\"ignored\"/>"
                           "<item runtype=\"qo_uint32\" value=\"1\"/>"
                           "<item runtype=\"qo_uint32\" value=\"2\"/>"
                           "<sub runtype=\"AlsoUnknown\"><z runtype=\"double\" value=\"2.5\"/></sub>"
                           "</top>"), t.value), 0);
    EXPECT_EQ(runtypeOf(t.value), "CQoListVariant");
    ASSERT_EQ(t.value.GetCount(), 5);
    EXPECT_EQ(runtypeOf(t.value[0]), "CQoStringW");
    EXPECT_EQ(stringOf(t.value[0]), L"text < here");
    EXPECT_EQ(t.value[1].GetData(), nullptr);
    EXPECT_EQ(nameOf(t.value[1]), L"n");
    // Repeated names stay separate members, in document order.
    EXPECT_EQ(t.value[2].GetQo_uint32(), 1u);
    EXPECT_EQ(t.value[3].GetQo_uint32(), 2u);
    EXPECT_EQ(runtypeOf(t.value[4]), "CQoListVariant");
    EXPECT_EQ(t.value[4][L"z"].GetDouble(), 2.5);

    Target s;
    ASSERT_EQ(loadUtf8(doc("<plain value=\"a&amp;b\"/>"), s.value), 0);
    EXPECT_EQ(runtypeOf(s.value), "CQoStringW");
    EXPECT_EQ(stringOf(s.value), L"a&b");

    // Even with a qo_int32 value and type change on, an unknown element replaces the value with
    // null data and passes on its name.
    CQoVariant held(7, L"before");
    held.EnableTypeChange(true);
    ASSERT_EQ(loadUtf8(doc("<gone runtype=\"unknown\" value=\"ignored\"/>"), held), 0);
    EXPECT_EQ(held.GetData(), nullptr);
    EXPECT_EQ(nameOf(held), L"gone");
}

// Reads an RQoExperiment element into the registered sample's shape: 28 members in the sample's
// order, each with the sample's runtype whatever the element says. Elements that are not members,
// such as notAMember, are dropped. Members absent from the document keep the sample's defaults. A
// nested struct member takes its runtype from the sample, not from the element.
TEST(CQoSerializerXMLString, struct_elements_keep_the_schema_members_order_and_runtypes)
{
    Target t;
    ASSERT_EQ(loadUtf8(doc("<exp runtype=\"RQoExperiment\">"
                           "<uiRepeatCount runtype=\"double\" value=\"7\"/>"
                           "<notAMember runtype=\"RQoExperiment\"><eType runtype=\"qo_uint32\" value=\"9\"/></notAMember>"
                           "<bUseKTR runtype=\"bool\" value=\"True\"/>"
                           "<bKeepObject runtype=\"bool\" value=\"true\"/>"
                           "<wsUserDesc value=\"user\"/>"
                           "<sAutoFocusBeforeLoop runtype=\"Whatever\"><dStep runtype=\"double\" value=\"0.5\"/></sAutoFocusBeforeLoop>"
                           "<uLoopPars runtype=\"CQoListVariant\">"
                           "<i0000000000 runtype=\"RQoExperiment.RQoExpTimeLoop\"><uiCount runtype=\"qo_uint32\" value=\"4\"/></i0000000000>"
                           "</uLoopPars>"
                           "<eType runtype=\"qo_uint32\" value=\"3\"/>"
                           "</exp>"), t.value), 0);

    const CQoVariant& sample = CQoVariant::GetRunTypeSample(CQoVariantRunType("RQoExperiment"));
    ASSERT_EQ(runtypeOf(t.value), "RQoExperiment");
    ASSERT_EQ(t.value.GetCount(), 28);
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(nameOf(t.value[i]), nameOf(sample[i]));
        EXPECT_EQ(runtypeOf(t.value[i]), runtypeOf(sample[i]));
    }
    EXPECT_EQ(t.value[L"eType"].GetQo_uint32(), 3u);
    EXPECT_EQ(t.value[L"uiRepeatCount"].GetQo_uint32(), 7u);  // read as the member's qo_uint32
    EXPECT_FALSE(t.value[L"bUseKTR"].GetBool());              // only "true" is true
    EXPECT_TRUE(t.value[L"bKeepObject"].GetBool());
    EXPECT_TRUE(t.value[L"bUseWatterSupply"].GetBool());      // default kept
    EXPECT_EQ(stringOf(t.value[L"wsUserDesc"]), L"user");
    EXPECT_EQ(runtypeOf(t.value[L"sAutoFocusBeforeLoop"]), "RQoExperiment.RQoExpAutoFocus");
    EXPECT_EQ(t.value[L"sAutoFocusBeforeLoop"][L"dStep"].GetDouble(), 0.5);
    // The nested struct has all 12 members of its sample, with only dStep taken from the document.
    EXPECT_EQ(t.value[L"sAutoFocusBeforeLoop"].GetCount(), 12);

    const CQoVariant& loops = t.value[L"uLoopPars"];
    ASSERT_EQ(loops.GetCount(), 1);
    EXPECT_EQ(runtypeOf(loops[0]), "RQoExperiment.RQoExpTimeLoop");
    // Items of a plain list member keep the runtype their element names. They are filled out to
    // that sample's 18 members, with defaults such as -1 for dIncubationDuration.
    EXPECT_EQ(loops[0].GetCount(), 18);
    EXPECT_EQ(loops[0][L"uiCount"].GetQo_uint32(), 4u);
    EXPECT_EQ(loops[0][L"dIncubationDuration"].GetDouble(), -1.0);
}

TEST(CQoSerializerXMLString, a_list_opened_again_merges_into_the_first_member_of_each_name)
{
    // uLoopPars is a plain-list member of the struct, so its second element
    // reopens the same list: a name seen before (also earlier in the same
    // element) is read into that member, a new name is appended.
    Target t;
    ASSERT_EQ(loadUtf8(doc("<exp runtype=\"RQoExperiment\">"
                           "<uLoopPars><a runtype=\"qo_int32\" value=\"1\"/>"
                           "<b runtype=\"CQoListVariant\"><x value=\"1\"/></b></uLoopPars>"
                           "<uLoopPars><c runtype=\"qo_int32\" value=\"3\"/><a value=\"2\"/>"
                           "<b><y value=\"2\"/></b><c value=\"4\"/></uLoopPars>"
                           "</exp>"), t.value), 0);
    const CQoVariant& loops = t.value[L"uLoopPars"];
    // Traced: the first element appends a = 1 and b holding x. The second appends c = 3, then
    // reads 2 into a, adds y into b beside x, and reads 4 into the existing c, leaving three
    // members.
    ASSERT_EQ(loops.GetCount(), 3);
    EXPECT_EQ(nameOf(loops[0]), L"a");
    EXPECT_EQ(loops[0].GetQo_int32(), 2);
    EXPECT_EQ(nameOf(loops[1]), L"b");
    ASSERT_EQ(loops[1].GetCount(), 2);
    EXPECT_EQ(stringOf(loops[1][L"x"]), L"1");
    EXPECT_EQ(stringOf(loops[1][L"y"]), L"2");
    EXPECT_EQ(nameOf(loops[2]), L"c");
    EXPECT_EQ(loops[2].GetQo_int32(), 4);
}

TEST(CQoSerializerXMLString, long_lists_that_are_searched_by_name_load_in_one_pass)
{
    // Members appended to a reopened list, and children of an element a
    // struct lacks, are each looked up by name among all earlier ones; a
    // scan per element would make such a document take quadratic time.
    const int n = 50000;
    std::string many;
    for (int i = 0; i < n; ++i)
        many += "<i" + std::to_string(i) + " runtype=\"qo_int32\" value=\"" + std::to_string(i) + "\"/>";

    Target reopened;
    ASSERT_EQ(loadUtf8(doc("<exp runtype=\"RQoExperiment\"><uLoopPars><first/></uLoopPars>"
                           "<uLoopPars>" + many + "<i7 value=\"-7\"/></uLoopPars></exp>"), reopened.value), 0);
    // n new members follow "first", the last being i49999 = 49999. The trailing i7 updates the
    // member already appended rather than adding one.
    const CQoVariant& loops = reopened.value[L"uLoopPars"];
    ASSERT_EQ(loops.GetCount(), n + 1);
    EXPECT_EQ(nameOf(loops[n]), L"i" + std::to_wstring(n - 1));
    EXPECT_EQ(loops[n].GetQo_int32(), n - 1);
    EXPECT_EQ(loops[L"i7"].GetQo_int32(), -7);

    Target dropped;
    // extra is not a member of RQoIPoint, so it and all its children are dropped. x still loads
    // after them, and the struct keeps its two members.
    ASSERT_EQ(loadUtf8(doc("<pt runtype=\"RQoIPoint\"><extra runtype=\"CQoListVariant\">" + many +
                           "</extra><x value=\"5\"/></pt>"), dropped.value), 0);
    ASSERT_EQ(dropped.value.GetCount(), 2);
    EXPECT_EQ(dropped.value[L"x"].GetQo_int32(), 5);
}

// Each string must save to the given attribute text and load back unchanged from both forms. <, &,
// " and tab, line feed and carriage return become four-digit references. Other control characters
// take another byte form, while > and ' stay raw.
TEST(CQoSerializerXMLString, string_values_survive_a_round_trip_in_both_forms)
{
    // Value, and how it stands in the UTF-8 attribute text.
    struct Case { const wchar_t* value; const char* attribute; };
    const std::vector<Case> cases = {
        {L"a<b&c", "a&#x003C;b&#x0026;c"},
        {L"&#65;", "&#x0026;#65;"},
        {L"end&", "end&#x0026;"},
        {L"say \"hi\"", "say &#x0022;hi&#x0022;"},
        {L"tab\there", "tab&#x0009;here"},
        {L"lines\nand\r", "lines&#x000a;and&#x000d;"},
        {L"ctl\x01\x1f", "ctl\xF3\xB0\x80\x81\xF3\xB0\x80\x9F"},
        {L"> and '", "> and '"},
        {L"\u00e9\u20ac\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {L"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
        const CQoVariant value(CQoStringW(c.value), L"s");
        const std::string utf8 = saveUtf8(value);
        EXPECT_EQ(utf8, doc(std::string("<s runtype=\"CQoStringW\" value=\"") + c.attribute + "\"/>"));

        Target fromUtf8;
        ASSERT_EQ(loadUtf8(utf8, fromUtf8.value), 0);
        EXPECT_EQ(stringOf(fromUtf8.value), c.value);
        Target fromWide;
        ASSERT_EQ(loadWide(saveWide(value), fromWide.value), 0);
        EXPECT_EQ(stringOf(fromWide.value), c.value);
    }
}

// Covers inputs the saver never writes: decimal and short hexadecimal references, raw whitespace,
// and an ampersand that was escaped a second time.
TEST(CQoSerializerXMLString, stored_attribute_texts_read_as_the_maker_wrote_them)
{
    struct Case { const char* attribute; const wchar_t* value; };
    const std::vector<Case> cases = {
        {"&#65;&#x42;", L"AB"},                 // character references
        {"a&#x003C;b&#x000a;c", L"a<b\nc"},
        {"a\tb\nc", L"a b c"},                  // raw whitespace is normalised
        {"\xF3\xB0\x80\x81x", L"\x01x"},        // private-use form of a control character
        {"&amp;#x003C;", L"<"},                 // an escape that survived parsing
        {"&amp;#x0026;", L"&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        Target t;
        ASSERT_EQ(loadUtf8(doc(std::string("<s runtype=\"CQoStringW\" value=\"") + c.attribute + "\"/>"), t.value), 0);
        EXPECT_EQ(stringOf(t.value), c.value);
    }

    // Surviving escapes are replaced in one pass over the value, however
    // many there are.
    const int n = 200000;
    std::string many;
    for (int i = 0; i < n; ++i)
        many += "&amp;#x0026;";
    Target t;
    ASSERT_EQ(loadUtf8(doc("<s value=\"" + many + "&amp;#x003C;\"/>"), t.value), 0);
    // The result is n ampersands followed by one less-than, as each &amp;#x0026; collapses to a
    // single &.
    EXPECT_EQ(stringOf(t.value), std::wstring(n, L'&') + L"<");
}

// The element's runtype decides how the text is parsed, and saving shows the value held. 1.0 and
// 1.000000000000000 both become 1, 1e300 is written 1e+300, and a bool is true only for lower-case
// true.
TEST(CQoSerializerXMLString, numbers_are_read_by_the_holder_of_the_element_runtype)
{
    struct Case { const char* runtype; const char* text; const char* written; };
    const std::vector<Case> cases = {
        {"double", "1.0", "1"},
        {"double", "1.000000000000000", "1"},
        {"double", "-2.5e-3", "-0.0025"},
        {"double", "1e300", "1e+300"},
        {"qo_int32", "-2147483648", "-2147483648"},
        {"qo_uint64", "18446744073709551615", "18446744073709551615"},
        {"bool", "true", "true"},
        {"bool", "TRUE", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.runtype) + " " + c.text);
        Target t;
        const std::string open = std::string("<v runtype=\"") + c.runtype + "\" value=\"";
        ASSERT_EQ(loadUtf8(doc(open + c.text + "\"/>"), t.value), 0);
        EXPECT_EQ(runtypeOf(t.value), c.runtype);
        EXPECT_EQ(saveUtf8(t.value), doc(open + c.written + "\"/>"));
    }
}

TEST(CQoSerializerXMLString, numbers_do_not_follow_the_process_locale)
{
    DecimalCommaLocale locale;
    // Without such a locale the assertions below would only repeat the default-locale tests, so
    // the test is skipped instead.
    if (!locale.active())
        GTEST_SKIP() << "no locale with a decimal comma available";

    const CQoVariant value(2.5, L"d");
    const std::string utf8 = saveUtf8(value);
    const std::wstring wide = saveWide(value);
    Target t;
    ASSERT_EQ(loadUtf8(utf8, t.value), 0);

    EXPECT_EQ(utf8, doc("<d runtype=\"double\" value=\"2.5\"/>"));
    EXPECT_NE(wide.find(L"value=\"2.500000000000000\""), std::wstring::npos);
    EXPECT_EQ(t.value.GetDouble(), 2.5);
}

// Every failure must return -9, whatever the cut point of a prefix. This includes documents whose
// DOCTYPE declares entities or attribute defaults.
TEST(CQoSerializerXMLString, damaged_documents_fail_without_a_partial_success)
{
    // Every proper prefix of a good document is refused.
    for (std::size_t n = 1; n < kPoint.size(); ++n) {
        SCOPED_TRACE(n);
        Target t;
        EXPECT_EQ(loadUtf8(kPoint.substr(0, n), t.value), -9);
    }

    struct Case { const char* what; std::string text; };
    const std::vector<Case> cases = {
        {"not XML", "runtype=qo_int32"},
        {"mismatched end tag", doc("<pt runtype=\"RQoIPoint\"><x runtype=\"qo_int32\" value=\"3\"></pt>")},
        {"bytes that are not UTF-8", doc("<s value=\"\xFF\xFE\"/>")},
        {"control character reference", doc("<s value=\"&#x01;\"/>")},
        {"raw less-than in a value", doc("<s value=\"a<b\"/>")},
        {"bare ampersand", doc("<s value=\"a & b\"/>")},
        {"unknown member left open inside a struct",
         kHeader + "<pt runtype=\"RQoIPoint\"><extra runtype=\"RQoExperiment\"><more runtype=\"x\">"},
        {"internal entity expanding into schema elements",
         "<?xml version=\"1.0\"?><!DOCTYPE variant [<!ENTITY e \"<a runtype='RQoPictureMetadata'/>\">"
         "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
         "<variant version=\"1.0\"><l runtype=\"CQoListVariant\">&f;&f;&f;&f;</l></variant>"},
        {"attribute default naming a schema",
         "<?xml version=\"1.0\"?><!DOCTYPE variant [<!ATTLIST a runtype CDATA \"RQoPictureMetadata\">]>"
         "<variant version=\"1.0\"><l runtype=\"CQoListVariant\"><a/><a/><a/><a/></l></variant>"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE variant [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
         "<variant version=\"1.0\"><s value=\"&e;\"/></variant>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Target t;
        EXPECT_EQ(loadUtf8(c.text, t.value), -9);
        // A failed read gives the target its type-change flag back.
        EXPECT_TRUE(t.value.IsEnabledTypeChange());
        // A plain variant keeps type change off after the same failure.
        CQoVariant fixed;
        EXPECT_EQ(loadUtf8(c.text, fixed), -9);
        EXPECT_FALSE(fixed.IsEnabledTypeChange());
    }
}

TEST(CQoSerializerXMLString, nesting_beyond_the_parser_limit_is_refused)
{
    // Builds a document with the given number of nested lists around one qo_int32 element v.
    auto nested = [](int lists) {
        std::string open, close;
        for (int i = 0; i < lists; ++i) {
            open += "<l runtype=\"CQoListVariant\">";
            close += "</l>";
        }
        return doc(open + "<v runtype=\"qo_int32\" value=\"1\"/>" + close);
    };
    // The root and the value element count as two levels.
    Target ok;
    // MaxDepth - 2 lists plus the root and v make exactly MaxDepth levels, the most accepted; one
    // more list is refused.
    EXPECT_EQ(loadUtf8(nested(CQoXMLParser::MaxDepth - 2), ok.value), 0);
    // ok.value is the outermost list, and MaxDepth - 3 steps into member 0 reach the innermost
    // list, which holds v.
    const CQoVariant* v = &ok.value;
    for (int i = 1; i < CQoXMLParser::MaxDepth - 2; ++i)
        v = &(*v)[0];
    EXPECT_EQ((*v)[L"v"].GetQo_int32(), 1);

    Target deep;
    EXPECT_EQ(loadUtf8(nested(CQoXMLParser::MaxDepth - 1), deep.value), -9);
    Target veryDeep;
    // A far deeper document must also be refused with -9.
    EXPECT_EQ(loadUtf8(nested(50000), veryDeep.value), -9);
}

// A lone high surrogate replaces the first '3' in the text. Converting the wide text then throws
// std::range_error out of Load instead of giving -9.
TEST(CQoSerializerXMLString, wide_text_that_is_not_unicode_throws_the_conversion_error)
{
    std::wstring text(kPoint.begin(), kPoint.end());
    text[text.find(L'3')] = static_cast<wchar_t>(0xD800);
    Target t;
    EXPECT_THROW(loadWide(text, t.value), std::range_error);
}

TEST(CQoSerializerXMLString, a_member_without_a_valid_name_is_written_under_a_valid_one)
{
    CQoVariant value(CQoListVariant(), L"root");
    value.Append(CQoVariant());  // a bare null variant has an empty name
    const std::string text = saveUtf8(value);
    // An empty member name is written as no_name, and the result loads again without error.
    EXPECT_EQ(text, doc("<root runtype=\"CQoListVariant\"><no_name runtype=\"unknown\" value=\"\"/></root>"));
    Target t;
    EXPECT_EQ(loadUtf8(text, t.value), 0);
}

// The element methods append one element, with no declaration or variant root, to text already
// present. As in the whole-document savers, UTF-8 doubles use the short form and wide doubles use
// fifteen fixed decimals.
TEST(CQoSerializerXMLString, element_methods_append_one_element)
{
    CQoStringA utf8("<a>");
    EXPECT_EQ(CQoSerializerXMLString().VariantToXML_UTF8(utf8, CQoVariant(1.5, L"d")), 0);
    EXPECT_EQ(std::string(utf8.GetString()), "<a><d runtype=\"double\" value=\"1.5\"/>");
    CQoStringW wide(L"<a>");
    EXPECT_EQ(CQoSerializerXMLString().VariantToXML(wide, CQoVariant(1.5, L"d")), 0);
    EXPECT_EQ(std::wstring(wide.GetString()), L"<a><d runtype=\"double\" value=\"1.500000000000000\"/>");
}
