/*
 * Checks the value semantics of CQoVariant case by case: name validation, typed getters and their
 * conversions from every runtype, text output and parsing, pointer and byte-array access,
 * independence from the process's numeric locale, assignment rules under the type-change flag,
 * construction from a runtype sample, deep copying and equality. Most tests are tables of cases
 * run in a loop under SCOPED_TRACE, and printed returns the text a call prints so each case can
 * check whether and what it reports.
 */
#include "VariantTestSupport.h"

#include "legacy/CQoVariant.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <limits>
#include <string>

using namespace KivLegacy;
using namespace KivLegacyTest;

namespace {

TEST(CQoVariantNames, ValidateNameReplacesInvalidCharacters)
{
    struct Case {
        wchar_t const* given;
        wchar_t const* expected;
        bool altered;
    } const cases[] = {
        {L"3rd value", L"_rd_value", true},
        {L"", L"no_name", true},
        {L"a.b-c_9", L"a.b-c_9", false},
        {L"_x", L"_x", false},
        {L".a", L"_a", true},
        {L"\u00e4rger", L"_rger", true},
        {L"a\u00df", L"a_", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "name " << CQoStringW(c.given, 0).GetUtf8());
        CQoStringW name(c.given, 0);
        // A name must start with an ASCII letter or underscore and go on with letters, digits,
        // '.', '-' or '_'; each other character, non-ASCII letters included, becomes '_', an empty
        // name becomes no_name, and the return value tells whether anything changed, so 3rd value
        // gives _rd_value and true.
        EXPECT_EQ(CQoVariant::ValidateName(name), c.altered);
        EXPECT_STREQ(name.GetString(), c.expected);
        // Constructors and SetName validate as well; the copy constructor keeps the name.
        CQoVariant v(1, CQoStringW(c.given, 0));
        EXPECT_STREQ(v.GetName().GetString(), c.expected);
        EXPECT_STREQ(CQoVariant(v).GetName().GetString(), c.expected);
        // SetName reports the same altered flag as ValidateName does for the raw text.
        EXPECT_EQ(v.SetName(CQoStringW(c.given, 0)), c.altered);
    }
}

// --- typed getters --------------------------------------------------------

enum class Getter { Int32, UInt32, Int64, UInt64, Double, Bool };

// Calls the getter chosen by g and renders its result as text, so one table can hold every result
// type.
std::string get(CQoVariant const& v, Getter g, bool* ok)
{
    char buffer[64];
    switch (g) {
    case Getter::Int32: return std::to_string(v.GetQo_int32(ok));
    case Getter::UInt32: return std::to_string(v.GetQo_uint32(ok));
    case Getter::Int64: return std::to_string(v.GetQo_int64(ok));
    case Getter::UInt64: return std::to_string(v.GetQo_uint64(ok));
    // %.17g prints enough significant digits to tell any two doubles apart and drops trailing
    // zeros, so 3.0 prints as 3 and 0.25 as 0.25.
    case Getter::Double: std::snprintf(buffer, sizeof buffer, "%.17g", v.GetDouble(ok)); return buffer;
    case Getter::Bool: return v.GetBool(ok) ? "true" : "false";
    }
    return "";
}

// Copies the first n bytes of value as laid out in memory, so the result follows the host's byte
// order; the byte-array getters read native order and give back 0x01020304 = 16909060.
std::string bytesOf(long long value, size_t n)
{
    return std::string(reinterpret_cast<char const*>(&value), n);
}

std::string bytesOfDouble(double value)
{
    return std::string(reinterpret_cast<char const*>(&value), sizeof value);
}

TEST(CQoVariantGetters, ConversionTable)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        char const* what;
        CQoVariant source;
        Getter getter;
        std::string expected;
        bool ok;
        char const* message;  // printed text, "" for none
    };
    // Integer sources narrow to their low bits, so 0x100000002 gives 2, whereas doubles and text
    // saturate at the target's range and NaN gives 0. Failed conversions return -1 for the signed
    // integer getters, 0 for the unsigned ones and double, and false for bool; a list, struct,
    // null or pointer source prints a message, while a byte array of the wrong length fails
    // silently.
    Case const cases[] = {
        // GetQo_int32
        {"int32 itself", CQoVariant(-5), Getter::Int32, "-5", true, ""},
        {"uint32 bits as signed", CQoVariant(4294967295U), Getter::Int32, "-1", true, ""},
        {"int64 low 32 bits", CQoVariant(0x100000002LL), Getter::Int32, "2", true, ""},
        {"uint64 low 32 bits", CQoVariant(0xFFFFFFFF00000007ULL), Getter::Int32, "7", true, ""},
        {"pointer low 32 bits", CQoVariant(reinterpret_cast<void*>(0x100000009ULL)), Getter::Int32, "9", true, ""},
        {"double truncated", CQoVariant(-2.9), Getter::Int32, "-2", true, ""},
        {"double above range saturates", CQoVariant(1e20), Getter::Int32, "2147483647", true, ""},
        {"double below range saturates", CQoVariant(-1e20), Getter::Int32, "-2147483648", true, ""},
        {"NaN gives 0", CQoVariant(nan), Getter::Int32, "0", true, ""},
        {"bool", CQoVariant(true), Getter::Int32, "1", true, ""},
        {"text with leading blank", CQoVariant(L" 42abc"), Getter::Int32, "42", true, ""},
        {"text without number", CQoVariant(L"abc"), Getter::Int32, "0", true, ""},
        {"text overflow saturates", CQoVariant(L"99999999999"), Getter::Int32, "2147483647", true, ""},
        {"text underflow saturates", CQoVariant(L"-99999999999"), Getter::Int32, "-2147483648", true, ""},
        {"4 bytes native order", bytesVariant(bytesOf(0x01020304, 4)), Getter::Int32, "16909060", true, ""},
        {"3 bytes fail silently", bytesVariant("abc"), Getter::Int32, "-1", false, ""},
        {"list fails", listOf({1}), Getter::Int32, "-1", false, "Can't convert to qo_int32!"},
        {"null fails", CQoVariant(), Getter::Int32, "-1", false, "Can't convert to qo_int32!"},
        // GetQo_uint32
        {"int32 -1 as unsigned", CQoVariant(-1), Getter::UInt32, "4294967295", true, ""},
        {"negative double saturates at 0", CQoVariant(-1.5), Getter::UInt32, "0", true, ""},
        {"large double saturates", CQoVariant(5e9), Getter::UInt32, "4294967295", true, ""},
        {"text scanned as %u", CQoVariant(L"17"), Getter::UInt32, "17", true, ""},
        {"text minus wraps as %u", CQoVariant(L"-1"), Getter::UInt32, "4294967295", true, ""},
        {"text overflow saturates", CQoVariant(L"4294967296"), Getter::UInt32, "4294967295", true, ""},
        {"null fails", CQoVariant(), Getter::UInt32, "0", false, "Can't convert to qo_uint32!"},
        // GetQo_int64
        {"int32 sign-extended", CQoVariant(-1), Getter::Int64, "-1", true, ""},
        {"uint32 zero-extended", CQoVariant(4294967295U), Getter::Int64, "4294967295", true, ""},
        {"uint64 all bits", CQoVariant(18446744073709551615ULL), Getter::Int64, "-1", true, ""},
        {"double above range saturates", CQoVariant(1e300), Getter::Int64, "9223372036854775807", true, ""},
        {"text", CQoVariant(L"-9000000000"), Getter::Int64, "-9000000000", true, ""},
        {"text overflow saturates", CQoVariant(L"99999999999999999999"), Getter::Int64, "9223372036854775807", true, ""},
        {"8 bytes native order", bytesVariant(bytesOf(0x0102030405060708LL, 8)), Getter::Int64, "72623859790382856", true, ""},
        {"7 bytes fail silently", bytesVariant("1234567"), Getter::Int64, "-1", false, ""},
        {"struct fails", CQoVariant(schemaAB(), L"s"), Getter::Int64, "-1", false, "Can't convert to qo_int64!"},
        // GetQo_uint64
        {"int32 -1 sign-extended", CQoVariant(-1), Getter::UInt64, "18446744073709551615", true, ""},
        {"NaN gives 0", CQoVariant(nan), Getter::UInt64, "0", true, ""},
        {"text", CQoVariant(L"18446744073709551615"), Getter::UInt64, "18446744073709551615", true, ""},
        {"null fails", CQoVariant(), Getter::UInt64, "0", false, "Can't convert to qo_uint64!"},
        // GetDouble
        {"uint64", CQoVariant(3ULL), Getter::Double, "3", true, ""},
        {"int32", CQoVariant(-4), Getter::Double, "-4", true, ""},
        {"bool", CQoVariant(true), Getter::Double, "1", true, ""},
        {"text with exponent", CQoVariant(L" 2.5e1xyz"), Getter::Double, "25", true, ""},
        {"text with comma stops there", CQoVariant(L"1,5"), Getter::Double, "1", true, ""},
        {"text without number", CQoVariant(L"x"), Getter::Double, "0", true, ""},
        {"8 bytes native double", bytesVariant(bytesOfDouble(0.25)), Getter::Double, "0.25", true, ""},
        {"7 bytes fail silently", bytesVariant("1234567"), Getter::Double, "0", false, ""},
        {"pointer fails", CQoVariant(static_cast<void*>(nullptr)), Getter::Double, "0", false, "Can't convert to double!"},
        {"list fails", listOf({}), Getter::Double, "0", false, "Can't convert to double!"},
        // GetBool
        {"int32 non-zero", CQoVariant(-3), Getter::Bool, "true", true, ""},
        {"int64 zero", CQoVariant(0LL), Getter::Bool, "false", true, ""},
        {"pointer non-null", CQoVariant(reinterpret_cast<void*>(16)), Getter::Bool, "true", true, ""},
        {"double NaN", CQoVariant(nan), Getter::Bool, "true", true, ""},
        {"double zero", CQoVariant(0.0), Getter::Bool, "false", true, ""},
        {"text true", CQoVariant(L"true"), Getter::Bool, "true", true, ""},
        {"text True is false", CQoVariant(L"True"), Getter::Bool, "false", true, ""},
        {"bytes first byte", bytesVariant(std::string("\1\0", 2)), Getter::Bool, "true", true, ""},
        {"bytes first byte zero", bytesVariant(std::string("\0\1", 2)), Getter::Bool, "false", true, ""},
        {"empty bytes fail silently", bytesVariant(""), Getter::Bool, "false", false, ""},
        {"null fails", CQoVariant(), Getter::Bool, "false", false, "Can't convert to bool!"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // ok starts opposite to the expected flag, so the check proves the getter writes it.
        bool ok = !c.ok;
        std::string result;
        std::string const message = printed([&] { result = get(c.source, c.getter, &ok); });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(message, c.message);
        // Without an ok flag the result is the same.
        std::string withoutOk;
        // Passing nullptr for ok must give the same result; the message is discarded.
        printed([&] { withoutOk = get(c.source, c.getter, nullptr); });
        EXPECT_EQ(withoutOk, c.expected);
    }
}

TEST(CQoVariantGetters, TextForms)
{
    struct Case {
        char const* what;
        CQoVariant source;
        wchar_t const* expected;
        bool ok;
    };
    // Doubles are written in fixed form with fifteen decimals, lists as their members' text joined
    // by single spaces and byte arrays as Base64; an empty byte array and a null variant write
    // nothing and report false.
    Case const cases[] = {
        {"double with fifteen decimals", CQoVariant(0.1), L"0.100000000000000", true},
        {"negative double", CQoVariant(-2.5), L"-2.500000000000000", true},
        {"large double in fixed form", CQoVariant(1e20), L"100000000000000000000.000000000000000", true},
        {"bool", CQoVariant(true), L"true", true},
        {"int32", CQoVariant(-5), L"-5", true},
        {"uint32", CQoVariant(4294967295U), L"4294967295", true},
        {"int64", CQoVariant(-9000000000LL), L"-9000000000", true},
        {"uint64", CQoVariant(18446744073709551615ULL), L"18446744073709551615", true},
        {"null pointer", CQoVariant(static_cast<void*>(nullptr)), L"(nil)", true},
        {"pointer", CQoVariant(reinterpret_cast<void*>(0xabc0)), L"0xabc0", true},
        {"string itself", CQoVariant(L"a b"), L"a b", true},
        {"bytes as Base64", bytesVariant("abc"), L"YWJj", true},
        {"empty bytes write nothing", bytesVariant(""), L"", false},
        {"list of members", listOf({1, L"ab", true}), L"1 ab true", true},
        {"null variant", CQoVariant(), L"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = !c.ok;
        EXPECT_STREQ(c.source.GetCQoStringW(&ok).GetString(), c.expected);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(CQoVariantGetters, ReadSetsValueFromTextAndKeepsItWhenNothingScans)
{
    struct Case {
        char const* what;
        CQoVariant target;
        wchar_t const* text;
        wchar_t const* expected;
    } const cases[] = {
        {"int32", CQoVariant(7), L" -12x", L"-12"},
        {"int32 no number keeps value", CQoVariant(7), L"x", L"7"},
        {"uint64 no number keeps value", CQoVariant(7ULL), L"", L"7"},
        {"double", CQoVariant(7.0), L"0.5", L"0.500000000000000"},
        {"double no number gives 0", CQoVariant(7.0), L"x", L"0.000000000000000"},
        {"bool exact true", CQoVariant(false), L"true", L"true"},
        {"bool anything else false", CQoVariant(true), L"TRUE", L"false"},
        {"pointer hex", CQoVariant(static_cast<void*>(nullptr)), L"0x1f", L"0x1f"},
        {"string", CQoVariant(L"old"), L"new", L"new"},
        {"bytes from Base64", bytesVariant("x"), L"YWJj", L"YWJj"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        // Read returns true for every basic runtype even when no number scans: integers then keep
        // their old value, a double becomes 0, and bool is true only for exactly true.
        EXPECT_TRUE(v.Read(c.text));
        EXPECT_EQ(text(v), c.expected);
        // The CQoStringW overload must give the same result as the wide-pointer one.
        EXPECT_TRUE(v.Read(CQoStringW(c.text, 0)));
        EXPECT_EQ(text(v), c.expected);
    }
    CQoVariant list = listOf({1});
    // Lists and null variants refuse Read, and Write on a null variant leaves the target string
    // untouched.
    EXPECT_FALSE(list.Read(L"2"));
    CQoVariant null;
    EXPECT_FALSE(null.Read(L"2"));
    CQoStringW untouched(L"u", 0);
    EXPECT_FALSE(null.Write(untouched));
    EXPECT_STREQ(untouched.GetString(), L"u");
}

TEST(CQoVariantGetters, PointerAndByteArrayGetters)
{
    CQoVariant bytes = bytesVariant("abcd");
    bool ok = false;
    void* data = bytes.GetVoidPtr(&ok);
    EXPECT_TRUE(ok);
    // For a byte array, GetVoidPtr gives the array's data pointer, the same one the held
    // CQoByteArray exposes.
    EXPECT_EQ(data, static_cast<CQoByteArray*>(bytes.GetValueVoidPtr())->GetData());
    EXPECT_EQ(printed([&] { EXPECT_EQ(CQoVariant(1).GetVoidPtr(&ok), nullptr); }), "Can't convert to void*!");
    EXPECT_FALSE(ok);

    // An int32 converts to its four bytes in native order, so copying them back gives the same
    // value.
    CQoByteArray const fromInt = CQoVariant(0x04030201).GetCQoByteArray(&ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(fromInt.GetSize(), 4u);
    int back = 0;
    std::memcpy(&back, fromInt.GetData(), 4);
    EXPECT_EQ(back, 0x04030201);
    EXPECT_EQ(bytes.GetCQoByteArray(&ok), CQoByteArray("abcd", 4, 1024));
    // A double has no byte-array form: the result is empty, a message is printed and ok turns
    // false.
    EXPECT_EQ(printed([&] { EXPECT_EQ(CQoVariant(1.0).GetCQoByteArray(&ok).GetSize(), 0u); }),
              "Can't convert to CQoByteArray!");
    EXPECT_FALSE(ok);
}

// Selects a locale whose decimal separator is a comma for LC_NUMERIC. When
// none is installed, one is compiled into a temporary folder.
bool selectCommaLocale()
{
    // de_DE.UTF-8 is tried first; only when it is not installed is it built with localedef into
    // the test's temporary folder.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        std::string const dir = testing::TempDir() + "qv3-comma-locale";
        std::string const command =
            "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
        // If mkdir or localedef fails, the caller skips the test.
        if (std::system(command.c_str()) != 0)
            return false;
        // LOCPATH points setlocale at that folder only for this one lookup and is cleared right
        // after it.
        setenv("LOCPATH", dir.c_str(), 1);
        bool const selected = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        unsetenv("LOCPATH");
        if (!selected)
            return false;
    }
    // Even a selected locale counts only if its decimal point really is a comma.
    return std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}

TEST(CQoVariantGetters, NumberTextIgnoresTheProcessLocale)
{
    if (!selectCommaLocale()) {
        // LC_NUMERIC is reset before skipping, since a locale may have been selected whose
        // separator is not a comma.
        std::setlocale(LC_NUMERIC, "C");
        GTEST_SKIP() << "no locale with a decimal comma available";
    }
    EXPECT_EQ(text(CQoVariant(2.5)), L"2.500000000000000");
    EXPECT_EQ(CQoVariant(L"2.5").GetDouble(), 2.5);
    // Number text is parsed with '.' whatever the locale, so 2,5 stops at the comma and gives 2.0.
    EXPECT_EQ(CQoVariant(L"2,5").GetDouble(), 2.0);
    CQoVariant d(0.0);
    d.Read(L"0.25");
    EXPECT_EQ(d.GetDouble(), 0.25);
    // Restores the C locale for the tests that follow; the EXPECT checks above do not return
    // early, so this runs whenever the skip was not taken.
    std::setlocale(LC_NUMERIC, "C");
}

// --- assignment -----------------------------------------------------------

TEST(CQoVariantAssignment, TypedAssignmentWithAndWithoutTypeChange)
{
    // The refusal text depends on the assigned type: int, long long and the remaining types each
    // print their own wording.
    char const* const refusedInt = "Error: CQoVariant::operator=, can't do assignment - type change not enabled";
    char const* const refusedInt64 = "Error: can't do assignment, type change not enabled.";
    char const* const refused = "Error: can't do assignment, type change not enabled";
    struct Case {
        char const* what;
        CQoVariant target;
        bool typeChange;
        void (*assign)(CQoVariant&);
        char const* runtype;
        wchar_t const* value;
        char const* message;
    };
    // A value of the same runtype is written without the flag; any other runtype, a null target
    // included, needs type change, and a refused assignment prints its message and leaves runtype
    // and value as they were. A text literal counts as a string value.
    Case const cases[] = {
        {"same runtype keeps holder", CQoVariant(1), false, [](CQoVariant& v) { v = 7; }, "qo_int32", L"7", ""},
        {"int onto double refused", CQoVariant(1.5), false, [](CQoVariant& v) { v = 7; }, "double", L"1.500000000000000", refusedInt},
        {"int onto double with type change", CQoVariant(1.5), true, [](CQoVariant& v) { v = 7; }, "qo_int32", L"7", ""},
        {"long long refused", CQoVariant(1), false, [](CQoVariant& v) { v = 7LL; }, "qo_int32", L"1", refusedInt64},
        {"unsigned refused", CQoVariant(1), false, [](CQoVariant& v) { v = 7U; }, "qo_int32", L"1", refused},
        {"unsigned long long replaces", CQoVariant(1), true, [](CQoVariant& v) { v = 7ULL; }, "qo_uint64", L"7", ""},
        {"bool refused", CQoVariant(1), false, [](CQoVariant& v) { v = true; }, "qo_int32", L"1", refused},
        {"pointer replaces", CQoVariant(1), true, [](CQoVariant& v) { v = static_cast<void*>(nullptr); }, "voidPtr", L"(nil)", ""},
        {"string onto string", CQoVariant(L"a"), false, [](CQoVariant& v) { v = CQoStringW(L"b", 0); }, "CQoStringW", L"b", ""},
        {"text is a string value", CQoVariant(L"a"), false, [](CQoVariant& v) { v = L"c"; }, "CQoStringW", L"c", ""},
        {"bytes refused", CQoVariant(L"a"), false, [](CQoVariant& v) { v = CQoByteArray("x", 1, 1024); }, "CQoStringW", L"a", refused},
        {"null accepts nothing without type change", CQoVariant(), false, [](CQoVariant& v) { v = 2.0; }, "unknown", L"", refused},
        {"null takes a value with type change", CQoVariant(), true, [](CQoVariant& v) { v = 2.0; }, "double", L"2.000000000000000", ""},
        {"list onto plain list", listOf({1}), false, [](CQoVariant& v) { v = listOf({2, 3}).GetCQoListVariant(); }, "CQoListVariant", L"2 3", ""},
        {"list onto struct refused", CQoVariant(schemaAB(), L"s"), false, [](CQoVariant& v) { v = CQoListVariant(); }, "TestSchemaAB", L"0 0.000000000000000", refused},
        {"list onto int with type change", CQoVariant(1), true, [](CQoVariant& v) { v = listOf({4}).GetCQoListVariant(); }, "CQoListVariant", L"4", ""},
        {"list onto int refused", CQoVariant(1), false, [](CQoVariant& v) { v = CQoListVariant(); }, "qo_int32", L"1", refused},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        v.SetName(L"kept");
        v.EnableTypeChange(c.typeChange);
        EXPECT_EQ(printed([&] { c.assign(v); }), c.message);
        EXPECT_EQ(runtypeName(v), c.runtype);
        EXPECT_EQ(text(v), c.value);
        // Assignment never touches the name or the type-change flag.
        EXPECT_STREQ(v.GetName().GetString(), L"kept");
        EXPECT_EQ(v.IsEnabledTypeChange(), c.typeChange);
    }
}

TEST(CQoVariantAssignment, NaNStaysNaN)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    CQoVariant same(1.0);
    // NaN stays NaN both when written into an existing double and when type change replaces an
    // int32 by it.
    same = nan;
    EXPECT_TRUE(std::isnan(same.GetDouble()));
    CQoVariant replaced(1);
    replaced.EnableTypeChange(true);
    replaced = nan;
    EXPECT_EQ(runtypeName(replaced), "double");
    EXPECT_TRUE(std::isnan(replaced.GetDouble()));
}

TEST(CQoVariantAssignment, AssignmentFromVariant)
{
    struct Case {
        char const* what;
        CQoVariant target;
        bool typeChange;
        CQoVariant source;
        char const* runtype;
        wchar_t const* value;
        char const* message;
    };
    // A variant source needs the same runtype unless type change is on, and the source's name
    // other is not copied. A null source is refused with a message of its own, and with type
    // change it turns the target null.
    Case const cases[] = {
        {"same runtype copies the value", CQoVariant(1), false, CQoVariant(5, L"other"), "qo_int32", L"5", ""},
        {"other runtype refused", CQoVariant(1), false, CQoVariant(2.5), "qo_int32", L"1",
         "Error: can't do assignment from type: double to: qo_int32, type change not enabled!"},
        {"null target refused", CQoVariant(), false, CQoVariant(5), "unknown", L"",
         "Error: can't do assignment from type: qo_int32 to: unknown, type change not enabled!"},
        {"other runtype replaced with type change", CQoVariant(1), true, CQoVariant(2.5), "double", L"2.500000000000000", ""},
        {"null source refused", CQoVariant(1), false, CQoVariant(), "qo_int32", L"1",
         "Error: can't do assignment, type change not enabled!"},
        {"null source with type change", CQoVariant(1), true, CQoVariant(), "unknown", L"", ""},
        {"null onto null", CQoVariant(), false, CQoVariant(), "unknown", L"", ""},
        {"struct copies members", CQoVariant(schemaAB(), L"s"), false, [] {
             // A struct of the same registered runtype copies its members, so the target's a
             // becomes 4.
             CQoVariant s(schemaAB(), L"x");
             s[L"a"] = 4;
             return s;
         }(), "TestSchemaAB", L"4 0.000000000000000", ""},
        {"plain list onto struct refused", CQoVariant(schemaAB(), L"s"), false, listOf({1, 2.0}), "TestSchemaAB",
         L"0 0.000000000000000",
         "Error: can't do assignment from type: CQoListVariant to: TestSchemaAB, type change not enabled!"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CQoVariant v(c.target);
        v.SetName(L"kept");
        v.EnableTypeChange(c.typeChange);
        EXPECT_EQ(printed([&] { v = c.source; }), c.message);
        EXPECT_EQ(runtypeName(v), c.runtype);
        EXPECT_EQ(text(v), c.value);
        EXPECT_STREQ(v.GetName().GetString(), L"kept");
        EXPECT_EQ(v.IsEnabledTypeChange(), c.typeChange);
    }
}

TEST(CQoVariantAssignment, SourceInsideTheTargetsOwnTree)
{
    // The member is read in full before the target's old value goes.
    CQoVariant outer = listOf({listOf({1, 2}), 3});
    // outer[0] belongs to outer, yet outer ends up as the inner list 1 2 with two members.
    outer = outer[0];
    EXPECT_EQ(text(outer), L"1 2");
    EXPECT_EQ(outer.GetCount(), 2);

    CQoVariant replaced = listOf({5, 6});
    replaced.EnableTypeChange(true);
    // With type change, the int member replaces the whole list.
    replaced = replaced[1];
    EXPECT_EQ(runtypeName(replaced), "qo_int32");
    EXPECT_EQ(replaced.GetQo_int32(), 6);

    CQoVariant self(3);
    // Self-assignment leaves the value 3 in place.
    self = self;
    EXPECT_EQ(self.GetQo_int32(), 3);
}

TEST(CQoVariantAssignment, MakeNullNeedsTypeChange)
{
    CQoVariant v(1);
    // Making a variant null counts as a type change and is refused without the flag.
    EXPECT_EQ(printed([&] { v.MakeNull(); }), "Error: CQoVariant::MakeNull()), type change not enabled!");
    EXPECT_EQ(runtypeName(v), "qo_int32");
    // EnableTypeChange returns the previous setting: false the first time, true the second.
    EXPECT_FALSE(v.EnableTypeChange(true));
    EXPECT_TRUE(v.EnableTypeChange(true));
    // Afterwards no value holder remains and the runtype reads unknown.
    v.MakeNull();
    EXPECT_EQ(v.GetData(), nullptr);
    EXPECT_EQ(runtypeName(v), "unknown");
}

TEST(CQoVariantConstruction, RuntypeConstructorStartsFromTheSample)
{
    struct Case {
        char const* runtype;
        wchar_t const* value;
        bool hasHolder;
    } const cases[] = {
        {"qo_int32", L"0", true},
        {"double", L"0.000000000000000", true},
        {"CQoStringW", L"", true},
        {"CQoListVariant", L"", true},
        {"TestSchemaAB", L"0 0.000000000000000", true},
        {"unknown", L"", false},
    };
    schemaAB();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.runtype);
        // The name 9v is validated to _v, the value starts as a copy of the runtype's sample, and
        // only unknown gets no holder.
        CQoVariant v(CQoVariantRunType(c.runtype), L"9v");
        EXPECT_EQ(v.GetData() != nullptr, c.hasHolder);
        EXPECT_EQ(runtypeName(v), c.runtype);
        EXPECT_EQ(text(v), c.value);
        EXPECT_STREQ(v.GetName().GetString(), L"_v");
        // A variant built from a runtype starts with type change off.
        EXPECT_FALSE(v.IsEnabledTypeChange());
    }
    CQoVariant unregistered;
    // An unregistered runtype prints the lookup error and constructs a null variant, which a
    // default variant takes without type change.
    EXPECT_EQ(printed([&] { unregistered = CQoVariant(CQoVariantRunType("NoSuchType"), L"x"); }),
              "Error: CQoVariant::GetRunTypeSample(), can't find: 'NoSuchType' runtype!");
    EXPECT_EQ(unregistered.GetData(), nullptr);
}

TEST(CQoVariantConstruction, CopyIsDeepAndKeepsTheFlag)
{
    CQoVariant original = listOf({1, listOf({L"x"})});
    original.EnableTypeChange(true);
    CQoVariant copy(original);
    // The copy takes over the type-change flag.
    EXPECT_TRUE(copy.IsEnabledTypeChange());
    EXPECT_EQ(copy, original);
    copy[1][0] = L"y";
    EXPECT_EQ(text(original), L"1 x");
    EXPECT_EQ(text(copy), L"1 y");
    // Nested lists get holders of their own, so changing copy[1][0] leaves the original's x.
    EXPECT_NE(copy[1].GetData(), original[1].GetData());
}

// --- equality -------------------------------------------------------------

TEST(CQoVariantEquality, VariantsCompareRuntypeAndValue)
{
    // ulp is the spacing of doubles just above 1.0, that is 2^-52.
    double const ulp = std::ldexp(1.0, -52);
    struct Case {
        char const* what;
        CQoVariant a;
        CQoVariant b;
        bool equal;
    };
    // Doubles count as equal when a few units in the last place apart: one unit is equal, four is
    // not. NaN equals nothing, a value near zero such as 1e-310 equals 0, and infinity equals only
    // itself. Runtypes must match, names are ignored and strings compare exactly.
    Case const cases[] = {
        {"doubles one unit apart", CQoVariant(1.0), CQoVariant(1.0 + ulp), true},
        {"doubles four units apart", CQoVariant(1.0), CQoVariant(1.0 + 4 * ulp), false},
        {"NaN never equal", CQoVariant(std::nan("")), CQoVariant(std::nan("")), false},
        {"tiny doubles", CQoVariant(0.0), CQoVariant(1e-310), true},
        {"same infinity", CQoVariant(HUGE_VAL), CQoVariant(HUGE_VAL), true},
        {"opposite infinities", CQoVariant(HUGE_VAL), CQoVariant(-HUGE_VAL), false},
        {"infinity and the largest double", CQoVariant(HUGE_VAL), CQoVariant(DBL_MAX), false},
        {"int32 and uint32 differ", CQoVariant(1), CQoVariant(1U), false},
        {"names ignored", CQoVariant(1, L"a"), CQoVariant(1, L"b"), true},
        {"strings exact", CQoVariant(L"a"), CQoVariant(L"A"), false},
        {"bytes", bytesVariant("ab"), bytesVariant("ab"), true},
        {"null and null", CQoVariant(), CQoVariant(), true},
        {"null and value", CQoVariant(), CQoVariant(0), false},
        {"plain list and struct", listOf({0, 0.0}), CQoVariant(schemaAB(), L"s"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is checked in both orders and through != as well.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
    EXPECT_TRUE(AlmostEqual(1.0, 1.0 + 2 * ulp, 3));
    // 2^-50 is four units of 2^-52 above 1.0, beyond the limit 3, while two units pass.
    EXPECT_FALSE(AlmostEqual(1.0, 1.0 + std::ldexp(1.0, -50), 3));
}

TEST(CQoVariantEquality, ComparisonWithPlainValuesConverts)
{
    CQoVariant const i32(1);
    CQoVariant const u32(1U);
    // Comparing with a plain value converts the variant through the matching getter or text form,
    // so uint32 1 equals int 1, text 12 equals 12LL and 2.5 equals its fifteen-decimal text.
    EXPECT_TRUE(i32 == 1);
    EXPECT_TRUE(u32 == 1);
    EXPECT_TRUE(u32 == 1U);
    EXPECT_TRUE(CQoVariant(L"12") == 12LL);
    EXPECT_TRUE(CQoVariant(2.0) == 2.0);
    EXPECT_TRUE(CQoVariant(2) == 2.0);
    EXPECT_TRUE(CQoVariant(1) == true);
    EXPECT_TRUE(CQoVariant(2.5) == CQoStringW(L"2.500000000000000", 0));
    EXPECT_TRUE(CQoVariant(L"ab") == L"ab");
    EXPECT_TRUE(bytesVariant("ab") == CQoByteArray("ab", 2, 1024));
    EXPECT_FALSE(bytesVariant("") == CQoStringW());  // an empty array writes no text
    // A failed conversion is never equal, and always unequal.
    std::string message = printed([] {
        CQoVariant const list = listOf({1});
        EXPECT_FALSE(list == 1);
        EXPECT_TRUE(list != 1);
        EXPECT_FALSE(list == 1.0);
        EXPECT_TRUE(list != 1.0);
    });
    // Each failed conversion prints its message once and the texts run together without
    // separators, so four comparisons give four messages.
    EXPECT_EQ(message, "Can't convert to qo_int32!Can't convert to qo_int32!Can't convert to double!Can't convert to double!");
}

} // namespace
