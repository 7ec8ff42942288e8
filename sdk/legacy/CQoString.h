#pragma once

// Reference-counted legacy strings: CQoStringA holds UTF-8 bytes, CQoStringW
// one code point per 32-bit wchar_t. Copies share one counted character
// buffer and a string clones it only right before it changes it
// (copy-on-write). Every string object has its own recursive mutex; the
// reference counts of each buffer kind are guarded by one process-wide
// recursive mutex (a string's own mutex is always taken before the kind's).

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>

namespace KivLegacy {

// One counted character buffer. The block comes from CQoAlloc (zero-filled,
// 16-byte aligned); its size in characters is a power of two of at least 16,
// so the capacity (block size minus the terminator) is 15, 31, 63, ...
template <typename Ch>
struct SQoStrBuff {
    unsigned long long nLength = 0;   // characters in use, terminator excluded
    unsigned long long nCapacity = 0; // 0: no block yet
    int iRefCount = 1;                // strings sharing this buffer
    Ch* pChars = nullptr;             // terminated at nLength

    SQoStrBuff() = default;
    // A block by the growth rule for n characters.
    explicit SQoStrBuff(std::size_t n);
    ~SQoStrBuff();
    SQoStrBuff(const SQoStrBuff&) = delete;
    SQoStrBuff& operator=(const SQoStrBuff&) = delete;

    // Grows (never shrinks) so that n characters fit and returns the block.
    // Throws std::bad_alloc when no block can be had.
    Ch* Reserve(std::size_t n);
    void Free();
    // A new buffer (count 1) with a copy of the characters and capacity.
    SQoStrBuff* CloneContent() const;

    // Guards iRefCount of every buffer of this kind. Never destroyed: strings
    // held by other static objects may be released after this one would be.
    static std::recursive_mutex& recursiveMutex();
    // The shared empty buffer of this kind (never destroyed, never written).
    static SQoStrBuff* staticEmpty();
};

using SQoStrBuffA = SQoStrBuff<char>;
using SQoStrBuffW = SQoStrBuff<wchar_t>;

template <typename Ch>
class CQoStringT {
    static constexpr bool kWide = std::is_same<Ch, wchar_t>::value;

public:
    // The character type of the other encoding.
    using OtherCh = typename std::conditional<kWide, char, wchar_t>::type;
    // Argument and result types that differ between the two classes.
    using SmallPos = typename std::conditional<kWide, int, unsigned long>::type;
    using FindPos = typename std::conditional<kWide, int, long long>::type;
    using Counter = typename std::conditional<kWide, unsigned int, unsigned long>::type;
    using ReplaceCount = typename std::conditional<kWide, int, long long>::type;

    // Construction. n reserves room for n characters and never limits a text;
    // a text of the other encoding is converted (narrow texts are UTF-8).
    CQoStringT();
    explicit CQoStringT(unsigned long n);
    CQoStringT(const CQoStringT& other);
    CQoStringT(const char* text, unsigned long n = 0);
    CQoStringT(const wchar_t* text, unsigned long n = 0);
    ~CQoStringT();

    // Raw access (no locking; valid until the string next changes).
    const Ch* GetString() const { return m_pChars; }
    operator const Ch*() const { return m_pChars; }
    unsigned long GetLength() const;
    bool IsEmpty() const;
    unsigned long GetBufferLength() const;
    // The text up to its first NUL as UTF-8.
    std::string GetUtf8() const;
    static CQoStringT<char> Utf8FromUtf16(const wchar_t* text);

    // Assignment.
    CQoStringT& operator=(const CQoStringT& other);
    CQoStringT& operator=(const Ch* text);
    CQoStringT& operator=(const OtherCh* text);
    CQoStringT& operator=(const std::basic_string<Ch>& text);
    CQoStringT& operator=(Ch c);
    CQoStringT& operator=(OtherCh c);

    // Capacity.
    CQoStringT& Preallocate(SmallPos n);
    CQoStringT& Empty();
    CQoStringT& Reset();

    // Appending. AddChars appends at most n characters of text (n < 0: the
    // whole text; null text with n >= 0: nothing).
    void AddChars(const Ch* text, int n);
    CQoStringT& AddString(const CQoStringT& s);
    CQoStringT& AddString(const Ch* text);
    CQoStringT& AddString(const OtherCh* text);
    CQoStringT& AddChar(Ch c);
    CQoStringT& AddChar(OtherCh c);
    CQoStringT& operator+=(const CQoStringT& s) { return AddString(s); }
    CQoStringT& operator+=(const Ch* text) { return AddString(text); }
    CQoStringT& operator+=(const OtherCh* text) { return AddString(text); }
    CQoStringT& operator+=(Ch c) { return AddChar(c); }
    CQoStringT& AddInt(int value);
    // Fixed-point with `digits` digits after the point; negative digit
    // counts append nothing.
    CQoStringT& AddDouble(double value, int digits);
    CQoStringT& EndInSlash();

    // Substrings (new strings; this one is unchanged).
    CQoStringT Left(unsigned long n) const;
    CQoStringT Right(unsigned long n) const;
    CQoStringT Mid(unsigned long pos, int count) const;

    // Element access: NUL outside the string.
    Ch GetAt(unsigned long i) const;
    Ch operator[](unsigned long i) const { return GetAt(i); }
    Ch GetLastChar() const;
    // 0 done, -6 when i is not within the string. Setting NUL truncates.
    int SetAt(unsigned long i, Ch c);

    // Editing.
    void TruncateAt(unsigned long pos);
    CQoStringT& Delete(unsigned long pos, int n);
    CQoStringT& DeleteLeft(SmallPos n);
    CQoStringT& DeleteRight(SmallPos n);
    CQoStringT& TrimLeft(const Ch* set = nullptr);
    CQoStringT& TrimRight(const Ch* set = nullptr);
    CQoStringT& Trim(const Ch* set = nullptr);
    Counter Remove(Ch c);
    CQoStringT& Insert(const Ch* text, unsigned long pos, int n = -1);
    void ReplaceAt(SmallPos pos, SmallPos n, const Ch* text);
    ReplaceCount Replace(const Ch* from, const Ch* to);
    ReplaceCount ReplaceNoCase(const Ch* from, const Ch* to);
    CQoStringT& MakeLower();
    CQoStringT& MakeUpper();

    // Searching: positions, -1 when there is no match.
    int Find(Ch c, unsigned long pos = 0) const;
    FindPos Find(const Ch* text, SmallPos pos = 0) const;
    int FindNoCase(Ch c, SmallPos pos = 0) const;
    FindPos FindNoCase(const Ch* text, SmallPos pos = 0) const;
    int ReverseFind(Ch c, int start = -1) const;
    int ReverseFindNoCase(Ch c, int start = -1) const;
    int FindOneOf(const Ch* set, unsigned long pos = 0) const;
    // Positions 0..length (the terminator included) holding c.
    int Count(Ch c) const;
    static bool is_in_set(const Ch* set, Ch c);

    // Comparing: Compare gives -1, 0 or 1; CompareNoCase folds ASCII letters
    // and gives the difference of the first differing folded characters.
    int Compare(const Ch* text) const;
    int CompareNoCase(const Ch* text) const;
    bool Equals(const CQoStringT& s) const;
    bool Equals(const Ch* text) const;
    bool Equals(const OtherCh* text) const;
    bool Less(const CQoStringT& s) const;
    bool Less(const Ch* text) const;
    bool Less(const OtherCh* text) const;
    bool LessEqual(const CQoStringT& s) const;
    bool LessEqual(const Ch* text) const;
    bool LessEqual(const OtherCh* text) const;

    // Formatting (printf family). In the wide class "%s" takes a wide text,
    // "%S" a narrow UTF-8 text and "%c" a wide character. The arguments may
    // refer to this string. Returns false when the text could not be
    // formatted (encoding error, or larger than the formatting limit): then
    // Format leaves the string empty and AppendFormat leaves it unchanged.
    bool Format(const Ch* fmt, ...);
    bool FormatV(const Ch* fmt, va_list& args);
    bool AppendFormat(const Ch* fmt, ...);
    bool AppendFormatV(const Ch* fmt, va_list& args);

    // Copying out into caller buffers of `size` characters (terminator
    // included); the result is the number of characters copied.
    SmallPos CopyToBufferA(char* dst, SmallPos size) const;
    SmallPos CopyToBufferW(wchar_t* dst, SmallPos size) const;

    // String operands are shared first, so each is read under its own lock.
    friend CQoStringT operator+(const CQoStringT& a, const CQoStringT& b)
    {
        const CQoStringT ca(a), cb(b);
        return concat(ca.view(), cb.view());
    }
    friend CQoStringT operator+(const CQoStringT& a, const Ch* b)
    {
        const CQoStringT ca(a);
        return concat(ca.view(), viewOf(b));
    }
    friend CQoStringT operator+(const Ch* a, const CQoStringT& b)
    {
        const CQoStringT cb(b);
        return concat(viewOf(a), cb.view());
    }
    friend CQoStringT operator+(const CQoStringT& a, Ch b)
    {
        const CQoStringT ca(a);
        return concat(ca.view(), View{&b, b ? 1u : 0u});
    }
    friend CQoStringT operator+(Ch a, const CQoStringT& b)
    {
        const CQoStringT cb(b);
        return concat(View{&a, a ? 1u : 0u}, cb.view());
    }

    friend bool operator==(const CQoStringT& a, const CQoStringT& b) { return a.Equals(b); }
    friend bool operator!=(const CQoStringT& a, const CQoStringT& b) { return !a.Equals(b); }
    friend bool operator<(const CQoStringT& a, const CQoStringT& b) { return a.Less(b); }
    friend bool operator<=(const CQoStringT& a, const CQoStringT& b) { return a.LessEqual(b); }
    friend bool operator>(const CQoStringT& a, const CQoStringT& b) { return !a.LessEqual(b); }
    friend bool operator>=(const CQoStringT& a, const CQoStringT& b) { return !a.Less(b); }
    friend bool operator==(const CQoStringT& a, const Ch* b) { return a.Compare(b) == 0; }
    friend bool operator!=(const CQoStringT& a, const Ch* b) { return a.Compare(b) != 0; }
    friend bool operator<(const CQoStringT& a, const Ch* b) { return a.Compare(b) < 0; }
    friend bool operator<=(const CQoStringT& a, const Ch* b) { return a.Compare(b) <= 0; }
    friend bool operator>(const CQoStringT& a, const Ch* b) { return a.Compare(b) > 0; }
    friend bool operator>=(const CQoStringT& a, const Ch* b) { return a.Compare(b) >= 0; }
    friend bool operator==(const Ch* a, const CQoStringT& b) { return b.Compare(a) == 0; }
    friend bool operator!=(const Ch* a, const CQoStringT& b) { return b.Compare(a) != 0; }
    friend bool operator<(const Ch* a, const CQoStringT& b) { return b.Compare(a) > 0; }
    friend bool operator<=(const Ch* a, const CQoStringT& b) { return b.Compare(a) >= 0; }
    friend bool operator>(const Ch* a, const CQoStringT& b) { return b.Compare(a) < 0; }
    friend bool operator>=(const Ch* a, const CQoStringT& b) { return b.Compare(a) <= 0; }

protected:
    using Buff = SQoStrBuff<Ch>;
    struct View {
        const Ch* chars;
        std::size_t length;
    };

    void init_empty();
    void init(std::size_t n);
    void copy(const CQoStringT& src);
    void free_buff();
    void cow();
    void concat_chars(const Ch* src, std::size_t n);
    // One formatting attempt into at most `size` characters: a CQoAlloc block
    // with the terminated text, or null with `retry` set and `size` doubled
    // (when the doubled size stays within the formatting limit).
    Ch* format_internal(const Ch* fmt, va_list& args, bool& retry, unsigned long& size);

private:
    View view() const { return View{m_pChars, static_cast<std::size_t>(m_pBuff->nLength)}; }
    static View viewOf(const Ch* text);
    static CQoStringT concat(View a, View b);
    // Formats the whole text into a std::basic_string; false on failure.
    bool formatText(const Ch* fmt, va_list& args, std::basic_string<Ch>& out);
    void appendRaw(const Ch* text, std::size_t n);
    void eraseRange(std::size_t pos, std::size_t n);
    void assignShared(const CQoStringT& other);
    FindPos findText(const Ch* text, long long pos, bool caseSensitive) const;
    ReplaceCount replace_general(const Ch* from, const Ch* to, bool caseSensitive);
    bool pointsInside(const Ch* text) const;

protected:
    Buff* m_pBuff;
    Ch* m_pChars;
    mutable std::recursive_mutex m_mutex;
};

extern template struct SQoStrBuff<char>;
extern template struct SQoStrBuff<wchar_t>;
extern template class CQoStringT<char>;
extern template class CQoStringT<wchar_t>;

using CQoStringA = CQoStringT<char>;
using CQoStringW = CQoStringT<wchar_t>;

} // namespace KivLegacy
