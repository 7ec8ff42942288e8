/*
 * Exercises the string operations of the narrow and wide legacy string classes, mostly through
 * tables of cases that run each input against both kinds and compare the wide result through its
 * UTF-8 form. Many cases pass a pointer into the string's own block as the argument, checking that
 * appends, inserts, replacements, trims and formats read their input before the block is moved or
 * rewritten. FormatProbe drives single formatting attempts by hand so the test can record how the
 * offered size grows, while the other tests see only the final result of Format and AppendFormat.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <string>
#include <vector>

#include "legacy/CQoStringA.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoAlloc.h"

using KivLegacy::CQoStringA;
using KivLegacy::CQoStringW;

namespace {

// Exposes one formatting attempt so that the growth of the attempt size can
// be watched.
struct FormatProbe : CQoStringA {
    using CQoStringA::CQoStringA;
    // Runs one call of format_internal with a va_list built from its own arguments; size and retry
    // are passed by reference so the caller sees the values for the next attempt, and a non-null
    // block returned here is freed by the caller through CQoAlloc::Free, as the growth test does.
    char* attempt(unsigned long& size, bool& retry, const char* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        char* block = format_internal(fmt, args, retry, size);
        // va_end comes only after the call, because format_internal reads the arguments through
        // args.
        va_end(args);
        return block;
    }
};

} // namespace

TEST(CQoStringOperations, AddCharsAppendsAPrefix)
{
    // Each case gives the count n passed to AddChars: a count above the text length or -1 appends
    // the whole text, while 0, an empty text or a null text append nothing, so the prefix stays
    // 'x-'.
    const struct Case {
        const char* text;
        int n;
        const char* expected;
    } cases[] = {{"abc", 2, "x-ab"}, {"abc", 10, "x-abc"}, {"abc", -1, "x-abc"},
                 {nullptr, 3, "x-"},  {"abc", 0, "x-"},     {"", 5, "x-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        CQoStringA a("x-");
        a.AddChars(c.text, c.n);
        EXPECT_STREQ(a.GetString(), c.expected);
        CQoStringW w(L"x-");
        // The wide side converts the same narrow text first, and a null text stays null so both
        // kinds see the null case.
        const CQoStringW wideText(c.text ? c.text : "");
        w.AddChars(c.text ? wideText.GetString() : nullptr, c.n);
        EXPECT_EQ(w.GetUtf8(), c.expected);
    }
}

TEST(CQoStringOperations, AppendingTextOfItsOwnBlock)
{
    CQoStringA a("abcdefghijklmno"); // capacity 15: the next append moves the block
    // The source pointer lies inside the full block that must be reallocated, so the four
    // characters 'defg' have to be read before the old block goes away.
    a.AddChars(a.GetString() + 3, 4);
    EXPECT_STREQ(a.GetString(), "abcdefghijklmnodefg");
    // Appending a string to itself doubles it, from 19 characters to 38.
    a += a;
    EXPECT_STREQ(a.GetString(), "abcdefghijklmnodefgabcdefghijklmnodefg");
    CQoStringW w(L"ab");
    // The wide side doubles twice, once through a string argument and once through a raw pointer
    // into its own block: 'ab' becomes 'abab', then 'abababab'.
    w.AddString(w);
    w += w.GetString();
    EXPECT_STREQ(w.GetString(), L"abababab");
}

TEST(CQoStringOperations, AppendForms)
{
    CQoStringW w;
    w += CQoStringW(L"a");
    w += L"b";
    w += L'c';
    // A narrow text appended to a wide string is read as UTF-8, so the two bytes after 'd' become
    // one wide character.
    w += "d\xC3\xA9";
    w.AddChar('e');
    // Appending a null character of either width adds nothing, as the expected text confirms.
    w.AddChar(L'\0');
    w.AddChar('\0');
    w.AddInt(-7);
    // The second argument to AddDouble sets the number of decimals, so 2.5 with 3 gives '2.500'.
    w.AddDouble(2.5, 3);
    w.AddDouble(1.0, -1); // refused
    EXPECT_STREQ(w.GetString(), L"abcd\u00E9e-72.500");

    CQoStringA a("n");
    // Wide text appended to a narrow string is stored as UTF-8 bytes, and so is the single wide
    // character passed to AddChar below.
    a += L"\u00E9";
    a += 'x';
    a.AddChar(wchar_t(0x20AC));
    a.AddString(CQoStringA("s"));
    a.AddInt(42);
    a.AddDouble(-0.125, 2);
    EXPECT_STREQ(a.GetString(), "n\xC3\xA9x\xE2\x82\xACs42-0.12");

    CQoStringA path;
    // EndInSlash appends a backslash only when the text does not already end in one, so a second
    // call on the same string adds nothing.
    path.EndInSlash();
    EXPECT_STREQ(path.GetString(), "\\");
    path.EndInSlash();
    EXPECT_STREQ(path.GetString(), "\\");
    CQoStringW dir(L"dir");
    EXPECT_STREQ(dir.EndInSlash().GetString(), L"dir\\");
}

TEST(CQoStringOperations, ConcatenationLeavesOperandsUnchanged)
{
    const CQoStringW a(L"ab"), b(L"cd");
    EXPECT_STREQ((a + b).GetString(), L"abcd");
    EXPECT_STREQ((a + L"x").GetString(), L"abx");
    EXPECT_STREQ((L"x" + a).GetString(), L"xab");
    EXPECT_STREQ((a + L'y').GetString(), L"aby");
    EXPECT_STREQ((L'y' + a).GetString(), L"yab");
    EXPECT_STREQ((a + a).GetString(), L"abab");
    // Every form builds a new string; both operands keep their text afterwards, even in the a + a
    // case.
    EXPECT_STREQ(a.GetString(), L"ab");
    EXPECT_STREQ(b.GetString(), L"cd");
    const CQoStringA n("12");
    EXPECT_STREQ((n + "3" + '4' + n).GetString(), "123412");
    // A four-character result gets the minimum capacity of 15.
    EXPECT_EQ((a + b).GetBufferLength(), 15u);
    const CQoStringW empty;
    EXPECT_TRUE((empty + L"").IsEmpty());
}

TEST(CQoStringOperations, Substrings)
{
    const CQoStringA s("hello");
    // Mid clamps the count to what remains after pos: -1 or an over-long count takes the rest, and
    // a pos at or past the end gives an empty string.
    const struct Case {
        unsigned long pos;
        int count;
        const char* expected;
    } mids[] = {{1, 3, "ell"}, {1, -1, "ello"}, {3, 10, "lo"}, {5, 1, ""}, {1, 0, ""}, {99, -1, ""}};
    for (const auto& c : mids) {
        SCOPED_TRACE(c.pos);
        EXPECT_STREQ(s.Mid(c.pos, c.count).GetString(), c.expected);
    }
    EXPECT_STREQ(s.Left(2).GetString(), "he");
    EXPECT_STREQ(s.Right(2).GetString(), "lo");
    // When Left or Right would cover the whole text, the result shares the original block, so the
    // pointers themselves compare equal.
    EXPECT_EQ(s.Left(10).GetString(), s.GetString()); // shared
    EXPECT_EQ(s.Right(10).GetString(), s.GetString());
    EXPECT_EQ(s.Left(5).GetString(), s.GetString());
    EXPECT_STREQ(s.Left(0).GetString(), "");
    EXPECT_STREQ(CQoStringW(L"wide").Left(3).GetString(), L"wid");
    EXPECT_STREQ(CQoStringA().Mid(0, 3).GetString(), "");
}

TEST(CQoStringOperations, ElementAccess)
{
    CQoStringW w(L"abc");
    EXPECT_EQ(w.GetAt(0), L'a');
    EXPECT_EQ(w[2], L'c');
    // Indexing the terminator position yields the null character, and GetAt with an index far past
    // the end returns it as well.
    EXPECT_EQ(w[3], L'\0');
    EXPECT_EQ(w.GetAt(1000), L'\0');
    EXPECT_EQ(w.GetLastChar(), L'c');
    EXPECT_EQ(CQoStringW().GetLastChar(), L'\0');

    // SetAt at the terminator position is refused with -6 and leaves the text unchanged.
    EXPECT_EQ(w.SetAt(3, L'x'), -6);
    EXPECT_STREQ(w.GetString(), L"abc");
    EXPECT_EQ(w.SetAt(0, L'z'), 0);
    EXPECT_STREQ(w.GetString(), L"zbc");
    // Writing a null character through SetAt ends the string there, so the length drops from 3 to
    // 1.
    EXPECT_EQ(w.SetAt(1, L'\0'), 0);
    EXPECT_STREQ(w.GetString(), L"z");
    EXPECT_EQ(w.GetLength(), 1u);

    CQoStringA a("abc");
    const CQoStringA copy(a);
    // a shares its block with copy, so SetAt must change only a and leave the copy reading 'abc'.
    EXPECT_EQ(a.SetAt(1, '\0'), 0);
    EXPECT_STREQ(a.GetString(), "a");
    EXPECT_STREQ(copy.GetString(), "abc");
    EXPECT_EQ(copy[1], 'b');
}

TEST(CQoStringOperations, Deleting)
{
    // Delete removes n characters from pos: -1 or a count past the end removes the rest, and a
    // count of 0 leaves the text.
    const struct Case {
        unsigned long pos;
        int n;
        const char* expected;
    } deletes[] = {{1, 2, "hlo"}, {1, -1, "h"}, {1, 9, "h"}, {5, 1, ""}, {9, 1, ""}, {0, 0, "hello"}};
    for (const auto& c : deletes) {
        SCOPED_TRACE(c.pos);
        CQoStringA s("hello");
        EXPECT_STREQ(s.Delete(c.pos, c.n).GetString(), c.expected);
    }
    // DeleteRight removes from the end: 5 empties 'hello', while a count above the length, 0 or -1
    // leaves it unchanged.
    const struct RightCase {
        int n;
        const wchar_t* expected;
    } rights[] = {{2, L"hel"}, {5, L""}, {6, L"hello"}, {0, L"hello"}, {-1, L"hello"}};
    for (const auto& c : rights) {
        SCOPED_TRACE(c.n);
        CQoStringW s(L"hello");
        EXPECT_STREQ(s.DeleteRight(c.n).GetString(), c.expected);
    }
    CQoStringA left("hello");
    EXPECT_STREQ(left.DeleteLeft(2).GetString(), "llo");
    // A count past the length empties the string, and DeleteLeft(-1) empties it as well.
    EXPECT_STREQ(left.DeleteLeft(10).GetString(), "");
    CQoStringW wl(L"hello");
    EXPECT_STREQ(wl.DeleteLeft(-1).GetString(), L"");
    CQoStringA t("hello");
    t.TruncateAt(2);
    EXPECT_STREQ(t.GetString(), "he");
    // TruncateAt with a position past the length leaves the text as it is.
    t.TruncateAt(5);
    EXPECT_STREQ(t.GetString(), "he");
    CQoStringW r(L"a-b-c-");
    // Remove deletes every occurrence of the character and returns how many it removed; a second
    // call finds none and returns 0.
    EXPECT_EQ(r.Remove(L'-'), 3u);
    EXPECT_STREQ(r.GetString(), L"abc");
    EXPECT_EQ(r.Remove(L'-'), 0u);
}

TEST(CQoStringOperations, Trimming)
{
    // A null set trims the spaces in these cases while an empty set trims nothing; the set ' ab'
    // strips the whole string because every character is in it.
    const struct Case {
        const char* op;
        const char* set;
        const char* expected;
    } cases[] = {{"left", nullptr, "a b  "}, {"right", nullptr, "  a b"}, {"both", nullptr, "a b"},
                 {"both", "", "  a b  "},    {"both", " ab", ""},          {"left", " a", "b  "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + (c.set ? c.set : "null"));
        CQoStringA s("  a b  ");
        const std::string op = c.op;
        if (op == "left")
            s.TrimLeft(c.set);
        else if (op == "right")
            s.TrimRight(c.set);
        else
            s.Trim(c.set);
        EXPECT_STREQ(s.GetString(), c.expected);
    }
    CQoStringW w(L"\t x \t");
    EXPECT_STREQ(w.Trim(L" \t").GetString(), L"x");
    // The set points into the string's own tail, so 'ba' has to be read before trimming changes
    // the text; the result '-c-' shows both ends were trimmed with it.
    CQoStringA own("ab-c-ba");
    EXPECT_STREQ(own.Trim(own.GetString() + 5).GetString(), "-c-"); // set "ba" from its own tail

}

TEST(CQoStringOperations, Insert)
{
    // Insert places up to n characters of the text before pos: -1 or a large n inserts all of it,
    // a pos equal to the length appends, and a pos past the length or an n of 0 changes nothing.
    const struct Case {
        unsigned long pos;
        int n;
        const char* expected;
    } cases[] = {{2, -1, "abXYcd"}, {2, 1, "abXcd"}, {4, -1, "abcdXY"}, {5, -1, "abcd"}, {0, 9, "XYabcd"}, {2, 0, "abcd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        CQoStringA s("abcd");
        EXPECT_STREQ(s.Insert("XY", c.pos, c.n).GetString(), c.expected);
        CQoStringW w(L"abcd");
        EXPECT_EQ(w.Insert(L"XY", c.pos, c.n).GetUtf8(), c.expected);
    }
    CQoStringA self("abcd");
    // Inserting 'cd' taken from the string itself at position 1 gives 'a' + 'cd' + 'bcd', so the
    // source must be read before the tail shifts.
    self.Insert(self.GetString() + 2, 1, -1);
    EXPECT_STREQ(self.GetString(), "acdbcd");
}

TEST(CQoStringOperations, ReplaceAtChecksItsRange)
{
    // A range is replaced only when it holds at least one character and ends within the text:
    // (3,2) and (4,1) reach past the length 4 and (1,0) is empty, so each leaves 'abcd'; the new
    // text may be shorter, longer or empty.
    const struct Case {
        long pos, n;
        const char* text;
        const char* expected;
    } cases[] = {
        {1, 2, "XY", "aXYd"}, {1, 2, "X", "aXd"},   {1, 1, "XYZ", "aXYZcd"}, {3, 2, "X", "abcd"},
        {4, 1, "X", "abcd"},  {0, 4, "", ""},        {1, 0, "X", "abcd"},     {0, 4, "wxyz", "wxyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.n) + "," + c.text);
        CQoStringA a("abcd");
        a.ReplaceAt(static_cast<unsigned long>(c.pos), static_cast<unsigned long>(c.n), c.text);
        EXPECT_STREQ(a.GetString(), c.expected);
        CQoStringW w(L"abcd");
        w.ReplaceAt(static_cast<int>(c.pos), static_cast<int>(c.n), CQoStringW(c.text).GetString());
        EXPECT_EQ(w.GetUtf8(), c.expected);
    }
    // Ranges whose end would wrap around.
    CQoStringA a("abcd");
    // In unsigned arithmetic, 2 plus the largest unsigned long wraps to 1, yet the call must leave
    // the string unchanged.
    a.ReplaceAt(2, static_cast<unsigned long>(-1), "X");
    a.ReplaceAt(static_cast<unsigned long>(-1), 2, "X");
    EXPECT_STREQ(a.GetString(), "abcd");
    CQoStringW w(L"abcd");
    // The wide overload takes int, so negative starts or counts, and a count that overflows int
    // when added to the start, are all refused.
    w.ReplaceAt(-1, 2, L"X");
    w.ReplaceAt(1, -1, L"X");
    w.ReplaceAt(2, 0x7FFFFFFF, L"X");
    EXPECT_STREQ(w.GetString(), L"abcd");
    // Same-length replacement in place, and from its own text.
    CQoStringW inPlace(L"abcd");
    const wchar_t* before = inPlace.GetString();
    // A same-length replacement rewrites the block in place, so the pointer stays the same even
    // though the source 'cd' overlaps the block being written.
    inPlace.ReplaceAt(0, 2, inPlace.GetString() + 2);
    EXPECT_STREQ(inPlace.GetString(), L"cdcd");
    EXPECT_EQ(inPlace.GetString(), before);
    CQoStringA own("abcdefghijklmno");
    // Replacing one character with 14 characters read from the string's own block grows it past
    // capacity 15 to 28 characters.
    own.ReplaceAt(0, 1, own.GetString() + 1);
    EXPECT_STREQ(own.GetString(), "bcdefghijklmnobcdefghijklmno");
}

TEST(CQoStringOperations, ReplaceAllOccurrences)
{
    // Occurrences are matched left to right without overlap, so 'aaaa' holds two 'aa' and 'aaa'
    // only one; an empty pattern replaces nothing, and the returned count equals the number of
    // replacements.
    const struct Case {
        const char* text;
        const char* from;
        const char* to;
        bool noCase;
        long long count;
        const char* expected;
    } cases[] = {
        {"aaaa", "aa", "b", false, 2, "bb"},     {"aaa", "aa", "b", false, 1, "ba"},
        {"abc", "", "x", false, 0, "abc"},       {"aBcAb", "AB", "x", true, 2, "xcx"},
        {"aBcAb", "AB", "x", false, 0, "aBcAb"}, {"a.b.c", ".", "::", false, 2, "a::b::c"},
        {"xx", "x", "", false, 2, ""},           {"", "x", "y", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + c.from);
        CQoStringA a(c.text);
        EXPECT_EQ(c.noCase ? a.ReplaceNoCase(c.from, c.to) : a.Replace(c.from, c.to), c.count);
        EXPECT_STREQ(a.GetString(), c.expected);
        CQoStringW w(c.text);
        const CQoStringW from(c.from), to(c.to);
        EXPECT_EQ(c.noCase ? w.ReplaceNoCase(from, to) : w.Replace(from, to), c.count);
        EXPECT_EQ(w.GetUtf8(), c.expected);
    }
    CQoStringW self(L"abab");
    // The replacement is the string's own text 'abab', and each 'b' becomes that original text,
    // giving 'a' + 'abab' + 'a' + 'abab'.
    EXPECT_EQ(self.Replace(L"b", self.GetString()), 2);
    EXPECT_STREQ(self.GetString(), L"aababaabab");
}

TEST(CQoStringOperations, CaseFoldingIsAsciiOnly)
{
    // Only ASCII letters change case; the multi-byte sequence and the wide accented letters stay
    // as they are, so FindNoCase cannot match the lowercase accent.
    CQoStringA a("Ab\xC3\x89z");
    EXPECT_STREQ(CQoStringA(a).MakeLower().GetString(), "ab\xC3\x89z");
    EXPECT_STREQ(CQoStringA(a).MakeUpper().GetString(), "AB\xC3\x89Z");
    CQoStringW w(L"\u00C9cole");
    EXPECT_STREQ(CQoStringW(w).MakeUpper().GetString(), L"\u00C9COLE");
    EXPECT_EQ(w.FindNoCase(L'\u00E9', 0), -1);
    // The process locale does not change the folding.
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous ? previous : "C";
    // The check runs only where the C.UTF-8 locale exists, and the saved locale is restored
    // afterwards so later tests run under the same one.
    if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
        // Without folding, the first characters differ and CompareNoCase returns their difference,
        // 0xC9 - 0xE9.
        EXPECT_EQ(w.CompareNoCase(L"\u00E9COLE"), 0xC9 - 0xE9);
        std::setlocale(LC_CTYPE, saved.c_str());
    }
}

TEST(CQoStringOperations, Searching)
{
    const CQoStringA s("hello");
    EXPECT_EQ(s.Find("lo", 0), 3);
    EXPECT_EQ(s.Find("lo", 4), -1);
    // An empty pattern is never found, and a start at or past the length returns -1.
    EXPECT_EQ(s.Find("", 0), -1);
    EXPECT_EQ(s.Find("hello!", 0), -1);
    EXPECT_EQ(s.Find("l", 99), -1);
    EXPECT_EQ(s.Find('l', 0), 2);
    EXPECT_EQ(s.Find('l', 3), 3);
    EXPECT_EQ(s.Find('l', 5), -1);
    EXPECT_EQ(s.Find('z', 0), -1);
    // A start of -1 makes ReverseFind search from the last character; a start equal to the length
    // returns -1, while 4 searches down from the last index.
    EXPECT_EQ(s.ReverseFind('l', -1), 3);
    EXPECT_EQ(s.ReverseFind('l', 2), 2);
    EXPECT_EQ(s.ReverseFind('h', 5), -1);
    EXPECT_EQ(s.ReverseFind('h', 4), 0);
    EXPECT_EQ(s.FindOneOf("ol", 0), 2);
    EXPECT_EQ(s.FindOneOf("", 0), -1);
    EXPECT_EQ(s.FindOneOf("h", 1), -1);
    EXPECT_EQ(s.FindNoCase("LO", 0), 3);
    EXPECT_EQ(s.FindNoCase('L', 0), 2);
    EXPECT_EQ(s.ReverseFindNoCase('L', -1), 3);
    EXPECT_STREQ(s.GetString(), "hello"); // searches fold copies

    const CQoStringW w(L"hello");
    EXPECT_EQ(w.Find(L"ll", 0), 2);
    // Forward searches return -1 for a negative start, including -1.
    EXPECT_EQ(w.Find(L"ll", -1), -1);
    EXPECT_EQ(w.FindNoCase(L"HE", 0), 0);
    EXPECT_EQ(w.FindNoCase(L'E', -2), -1);
    EXPECT_EQ(w.Count(L'l'), 2);
    EXPECT_EQ(w.Count(L'\0'), 1);
    EXPECT_TRUE(CQoStringW::is_in_set(L"xyz", L'y'));
    EXPECT_FALSE(CQoStringW::is_in_set(L"", L'y'));
    EXPECT_EQ(CQoStringW().ReverseFind(L'a', -1), -1);
}

TEST(CQoStringOperations, ComparingAndOrdering)
{
    const CQoStringA abd("abd");
    // Compare returns exactly 1, 0 or -1, and a prefix orders before the longer text.
    EXPECT_EQ(abd.Compare("abc"), 1);
    EXPECT_EQ(abd.Compare("abd"), 0);
    EXPECT_EQ(abd.Compare("abda"), -1);
    EXPECT_EQ(CQoStringA("\xC3\xA9").Compare("z"), 1); // unsigned byte order
    EXPECT_EQ(abd.CompareNoCase("ABD"), 0);
    EXPECT_LT(abd.CompareNoCase("ABE"), 0);

    EXPECT_TRUE("abc" < abd);
    EXPECT_TRUE(abd > "abc");
    EXPECT_FALSE(abd < "abc");
    EXPECT_TRUE(abd == "abd");
    EXPECT_TRUE("abd" == abd);
    EXPECT_TRUE(abd != "abe");
    EXPECT_TRUE(abd <= "abd");
    EXPECT_TRUE("abe" >= abd);
    EXPECT_TRUE(abd == CQoStringA("abd"));
    EXPECT_TRUE(abd < CQoStringA("abe"));
    EXPECT_TRUE(CQoStringA("abe") > abd);
    EXPECT_TRUE(abd >= abd);
    EXPECT_FALSE(abd != abd);

    const CQoStringW w(L"\u00E9t\u00E9");
    // Narrow arguments to the wide comparisons are read as UTF-8, so an ill-formed byte makes
    // Equals throw instead of returning false.
    EXPECT_TRUE(w.Equals("\xC3\xA9t\xC3\xA9"));
    EXPECT_TRUE(w.Less("\xC3\xAA"));
    EXPECT_TRUE(w.LessEqual(L"\u00E9t\u00E9"));
    EXPECT_TRUE(w == L"\u00E9t\u00E9");
    EXPECT_TRUE(L"a" < w);
    EXPECT_TRUE(CQoStringA("\xC3\xA9").Equals(L"\u00E9"));
    EXPECT_THROW(w.Equals("\xFF"), std::range_error);
}

TEST(CQoStringOperations, WideFormatConversions)
{
    CQoStringW w;
    // In wide formats %s takes a wide string and %S a narrow one.
    EXPECT_TRUE(w.Format(L"%s=%d", L"x", 5));
    EXPECT_STREQ(w.GetString(), L"x=5");
    EXPECT_TRUE(w.Format(L"%S", "x"));
    EXPECT_STREQ(w.GetString(), L"x");
    EXPECT_TRUE(w.Format(L"%c", L'y'));
    EXPECT_STREQ(w.GetString(), L"y");
    // Narrow arguments are UTF-8 whatever the process locale.
    EXPECT_TRUE(w.Format(L"<%S>", "caf\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_STREQ(w.GetString(), L"<caf\u00E9 \u20AC>");
    // AppendFormat keeps the existing text and adds the new result after it.
    EXPECT_TRUE(w.AppendFormat(L"%s%05.1f", L"\u00E9", 2.25));
    EXPECT_STREQ(w.GetString(), L"<caf\u00E9 \u20AC>\u00E9002.2");
}

TEST(CQoStringOperations, FormatGrowsToLongResults)
{
    const std::string hundred(100, 'q');
    FormatProbe probe;
    unsigned long size = probe.GetBufferLength();
    std::vector<unsigned long> sizes;
    bool retry = true;
    char* block = nullptr;
    // The loop stands in for a retry loop: it stops once a block comes back or retry turns false,
    // and records the size offered before each attempt.
    while (!block && retry) {
        sizes.push_back(size);
        block = probe.attempt(size, retry, "%s", hundred.c_str());
    }
    ASSERT_NE(block, nullptr);
    // The size doubles from the default 15 until the 100 characters fit: 15, 30 and 60 are too
    // small, and 120 succeeds.
    EXPECT_EQ(sizes, (std::vector<unsigned long>{15, 30, 60, 120}));
    EXPECT_EQ(std::string(block), hundred);
    // The block came from format_internal and is owned here, so it is released through CQoAlloc.
    KivLegacy::CQoAlloc::Free(block);

    CQoStringA a;
    EXPECT_TRUE(a.Format("%s", hundred.c_str()));
    EXPECT_EQ(std::string(a.GetString()), hundred);
    CQoStringW w;
    const std::wstring longWide(5000, L'w');
    EXPECT_TRUE(w.Format(L"%s|%s", longWide.c_str(), longWide.c_str()));
    // Two 5000-character parts plus the separator give 10001 characters.
    EXPECT_EQ(w.GetLength(), 10001u);
}

TEST(CQoStringOperations, FormatArgumentsMayReferToTheString)
{
    CQoStringA a("abc");
    // Both arguments point into the block that Format overwrites, so they must be consumed before
    // the result replaces the text.
    EXPECT_TRUE(a.Format("%s-%s", a.GetString(), a.GetString()));
    EXPECT_STREQ(a.GetString(), "abc-abc");
    CQoStringW w(L"x");
    EXPECT_TRUE(w.AppendFormat(L"%s", w.GetString()));
    EXPECT_STREQ(w.GetString(), L"xx");
}

TEST(CQoStringOperations, UnformattableTextFailsWithoutEndlessRetries)
{
    // A wide character that no narrow encoding holds cannot be written by a
    // narrow format; a narrow text that is not UTF-8 cannot be read by a wide
    // one.
    CQoStringA a("before");
    const wchar_t bad[] = {wchar_t(0x110000), 0};
    // A failed AppendFormat keeps the earlier text while a failed Format leaves the string empty;
    // both must return false instead of retrying forever.
    EXPECT_FALSE(a.AppendFormat("%ls", bad));
    EXPECT_STREQ(a.GetString(), "before");
    EXPECT_FALSE(a.Format("%ls", bad));
    EXPECT_TRUE(a.IsEmpty());

    CQoStringW w(L"before");
    // Bytes that are not UTF-8 make the wide %S conversion fail in the same way.
    EXPECT_FALSE(w.AppendFormat(L"%S", "\xFF\xFE"));
    EXPECT_STREQ(w.GetString(), L"before");
}

TEST(CQoStringOperations, CopyingOut)
{
    const CQoStringA s("hello");
    char small[3];
    // The size counts the terminator, so a buffer of 3 receives two characters; the return value
    // is the number of characters written.
    EXPECT_EQ(s.CopyToBufferA(small, 3), 2u);
    EXPECT_STREQ(small, "he");
    char big[8];
    EXPECT_EQ(s.CopyToBufferA(big, 6), 5u);
    EXPECT_STREQ(big, "hello");
    // A size of 0 writes nothing and returns the largest unsigned long.
    EXPECT_EQ(s.CopyToBufferA(big, 0), static_cast<unsigned long>(-1));
    wchar_t wide[8];
    EXPECT_EQ(s.CopyToBufferW(wide, 8), 5u);
    EXPECT_STREQ(wide, L"hello");

    const CQoStringW w(L"\u00E9a");
    char utf8[8];
    // Copying a wide string to a narrow buffer writes UTF-8, so the two characters take three
    // bytes.
    EXPECT_EQ(w.CopyToBufferA(utf8, 8), 3);
    EXPECT_STREQ(utf8, "\xC3\xA9\x61");
    // A wide buffer of 2 holds one character plus the terminator.
    EXPECT_EQ(w.CopyToBufferW(wide, 2), 1);
    EXPECT_STREQ(wide, L"\u00E9");
}
