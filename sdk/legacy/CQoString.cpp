/*
 * Implements the two copy-on-write string types, narrow (char, treated as UTF-8 when converted)
 * and wide (wchar_t), over reference-counted SQoStrBuff blocks. Strings share one block until a
 * write. Every block's count is guarded by a single recursive mutex per character type, and each
 * string's own recursive mutex guards its buffer and character pointers. Mutating methods take the
 * string's mutex and call cow() for a private block before editing. Appends go through
 * concat_chars and appendRaw, which copy any source lying inside the block. Formatting uses
 * vsnprintf or vswprintf in doubling attempts, capped at kFormatLimitBytes.
 */
#include "CQoString.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <limits>
#include <locale.h>
#include <new>
#include <string_view>

#include "CQoAlloc.h"
#include "QoText.h"
#include "io/Checked.h"
#include "io/StringConversions.h"

namespace KivLegacy {

namespace {

// Formatting gives up past this many bytes of text: a format that still
// does not fit is broken (or hostile), not long.
constexpr unsigned long kFormatLimitBytes = 32ul << 20;

// Chooses the narrow or wide literal for the instantiated character type, so QO_TEXT("%d") is "%d"
// in CQoStringT<char> and L"%d" in CQoStringT<wchar_t>.
template <typename Ch>
constexpr const Ch* pick(const char* narrow, const wchar_t* wide)
{
    if constexpr (std::is_same<Ch, char>::value)
        return narrow;
    else
        return wide;
}
// The argument must be a string literal, since L is pasted onto it, and Ch must be in scope; the
// macro is only usable inside these templates.
#define QO_TEXT(s) pick<Ch>(s, L##s)

template <typename Ch>
std::size_t textLength(const Ch* text)
{
    // A null text counts as empty, so Insert, ReplaceAt and replace_general treat a null argument
    // as a zero-length text.
    return text ? std::char_traits<Ch>::length(text) : 0;
}

// Characters before the terminator, looking at no more than max of them.
template <typename Ch>
std::size_t boundedLength(const Ch* text, std::size_t max)
{
    // Used by AddChars when a count is given, so a text shorter than the count stops at its
    // terminator: "ab" with n = 5 appends 2 characters.
    std::size_t n = 0;
    while (n < max && text[n] != 0)
        ++n;
    return n;
}

// Text of the other encoding converted to this one (narrow texts are UTF-8);
// throws std::range_error for ill-formed input.
inline std::string convertText(const wchar_t* text)
{
    return Kiv::StringConversions::wstring_to_utf8(text);
}

inline std::wstring convertText(const char* text)
{
    return Kiv::StringConversions::utf8_to_wstring(text);
}

// Folds one character at a time, so the result has the same length as the input and a position
// found in it is also a position in the unfolded text.
template <typename Ch>
std::basic_string<Ch> folded(std::basic_string_view<Ch> text)
{
    std::basic_string<Ch> out(text);
    for (Ch& c : out)
        c = QoText::foldLower(c);
    return out;
}

// Both overloads return a negative value on failure; vsnprintf otherwise returns the length the
// full output needs, even when it was cut.
int vformat(char* dst, std::size_t size, const char* fmt, va_list args)
{
    return std::vsnprintf(dst, size, fmt, args);
}

int vformat(wchar_t* dst, std::size_t size, const wchar_t* fmt, va_list args)
{
    return std::vswprintf(dst, size, fmt, args);
}

// While alive, the calling thread converts narrow text arguments of wide
// formats as UTF-8 (its character classification is switched to C.UTF-8;
// the other categories stay as they were).
class Utf8CharacterLocale {
public:
    // Duplicates the thread's current locale, so the original stays untouched while the copy is
    // used as the base for the new one.
    Utf8CharacterLocale()
    {
        locale_t base = duplocale(uselocale(locale_t(0)));
        if (!base)
            return;
        // On success newlocale takes over base, so only the failure path frees it.
        m_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (!m_locale) {
            freelocale(base);
            return;
        }
        // Keeps the locale to restore; uselocale returns the previous locale of this thread only.
        m_previous = uselocale(m_locale);
    }
    ~Utf8CharacterLocale()
    {
        // Restores only when the switch happened; a failed constructor left the thread's locale as
        // it was.
        if (m_locale) {
            uselocale(m_previous);
            // Freed only after the previous locale is back in use, because a locale still
            // installed for the thread must not be freed.
            freelocale(m_locale);
        }
    }
    Utf8CharacterLocale(const Utf8CharacterLocale&) = delete;
    Utf8CharacterLocale& operator=(const Utf8CharacterLocale&) = delete;

private:
    locale_t m_locale = locale_t(0);
    locale_t m_previous = locale_t(0);
};

// Search positions as findText takes them: narrow positions are unsigned,
// and those beyond the signed range lie beyond any string.
template <typename P>
long long searchStart(P pos)
{
    // A value above the largest long long becomes -1, which findText rejects as out of range;
    // signed positions pass through, and negatives are rejected the same way.
    if constexpr (std::is_unsigned<P>::value)
        return pos > static_cast<P>(std::numeric_limits<long long>::max()) ? -1 : static_cast<long long>(pos);
    else
        return pos;
}

// Up to size - 1 characters of text and a terminator into dst (size >= 1);
// the number of characters copied.
template <typename Out>
std::size_t copyTerminated(Out* dst, std::size_t size, std::basic_string_view<Out> text)
{
    // Requires size >= 1, otherwise size - 1 wraps. For size 4 and text "hello", "hel" and a
    // terminator are written and 3 is returned.
    const std::size_t n = std::min(text.size(), size - 1);
    std::char_traits<Out>::copy(dst, text.data(), n);
    dst[n] = 0;
    return n;
}

void replaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to)
{
    // The next search starts after the inserted text, so a replacement that contains the searched
    // text is not replaced again. "%s" to "%ls" turns "%s%s" into "%ls%ls".
    for (std::size_t p = text.find(from); p != std::wstring::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
}

} // namespace

// ---------------------------------------------------------------------------
// Buffers

template <typename Ch>
SQoStrBuff<Ch>::SQoStrBuff(std::size_t n)
{
    Reserve(n);
}

template <typename Ch>
SQoStrBuff<Ch>::~SQoStrBuff()
{
    Free();
}

template <typename Ch>
Ch* SQoStrBuff<Ch>::Reserve(std::size_t n)
{
    // nCapacity counts characters without the terminator; a block that already holds n of them is
    // kept unchanged.
    if (nCapacity != 0 && nCapacity >= n)
        return pChars;
    // Block sizes are powers of two; a request this large cannot be met.
    if (n >= std::numeric_limits<std::size_t>::max() / sizeof(Ch) / 2)
        throw std::bad_alloc();
    // The block size starts at 16 characters, or at the current block size, and doubles until it
    // exceeds n. For capacity 15 and n = 40 it goes 16, 32, 64, giving capacity 63.
    std::size_t size = nCapacity == 0 ? 16 : static_cast<std::size_t>(nCapacity) + 1;
    while (size <= n)
        size *= 2;
    // The block is zero-filled and 16-aligned. Callers hold the string's mutex, and the buffer is
    // private or newly made.
    Ch* block = static_cast<Ch*>(CQoAlloc::Alloc(CQoAlloc::kZeroFill, size * sizeof(Ch), 16));
    if (!block)
        throw std::bad_alloc();
    if (pChars) {
        // Only the characters are copied; the terminator is written below, and the new capacity is
        // one less than the block size.
        std::memcpy(block, pChars, static_cast<std::size_t>(nLength) * sizeof(Ch));
        CQoAlloc::Free(pChars);
    }
    pChars = block;
    pChars[nLength] = 0;
    nCapacity = size - 1;
    return pChars;
}

template <typename Ch>
void SQoStrBuff<Ch>::Free()
{
    CQoAlloc::Free(pChars);
    pChars = nullptr;
    nLength = 0;
    nCapacity = 0;
}

template <typename Ch>
SQoStrBuff<Ch>* SQoStrBuff<Ch>::CloneContent() const
{
    // The clone gets a block of the same capacity and a copy of the characters plus the
    // terminator, so its text and room match the source.
    auto* clone = new SQoStrBuff(static_cast<std::size_t>(nCapacity));
    if (pChars)
        std::memcpy(clone->pChars, pChars, (static_cast<std::size_t>(nLength) + 1) * sizeof(Ch));
    clone->nLength = nLength;
    return clone;
}

template <typename Ch>
std::recursive_mutex& SQoStrBuff<Ch>::recursiveMutex()
{
    // Heap-allocated and never destroyed, so strings destroyed late during exit can still lock it.
    // Each instantiation has its own mutex.
    static std::recursive_mutex* const mutex = new std::recursive_mutex;
    return *mutex;
}

template <typename Ch>
SQoStrBuff<Ch>* SQoStrBuff<Ch>::staticEmpty()
{
    // Its count starts at 1 for this holder and is never released, so every
    // string sharing it clones before writing and none ever frees it.
    static SQoStrBuff* const empty = new SQoStrBuff(14);
    return empty;
}

// ---------------------------------------------------------------------------
// Core: construction, sharing, copy-on-write

template <typename Ch>
CQoStringT<Ch>::CQoStringT() : m_pBuff(nullptr), m_pChars(nullptr)
{
    init_empty();
}

template <typename Ch>
CQoStringT<Ch>::CQoStringT(unsigned long n) : m_pBuff(nullptr), m_pChars(nullptr)
{
    // A zero size shares the common empty buffer; any other size gets an own buffer with room for
    // n characters.
    if (n == 0)
        init_empty();
    else
        init(n);
}

template <typename Ch>
CQoStringT<Ch>::CQoStringT(const CQoStringT& other) : m_pBuff(nullptr), m_pChars(nullptr)
{
    copy(other);
}

template <typename Ch>
CQoStringT<Ch>::CQoStringT(const char* text, unsigned long n) : CQoStringT(n)
{
    // The size only reserves room. A narrow text into a wide string is converted from UTF-8, and
    // into a narrow string it is appended as is.
    if constexpr (kWide)
        AddString(text);
    else
        AddChars(text, -1);
}

template <typename Ch>
CQoStringT<Ch>::CQoStringT(const wchar_t* text, unsigned long n) : CQoStringT(n)
{
    if constexpr (kWide)
        AddChars(text, -1);
    else
        AddString(text);
}

template <typename Ch>
CQoStringT<Ch>::~CQoStringT()
{
    free_buff();
}

template <typename Ch>
void CQoStringT<Ch>::init_empty()
{
    Buff* empty = Buff::staticEmpty();
    // Every buffer's iRefCount of this character type is changed only under this mutex.
    std::lock_guard<std::recursive_mutex> kind(Buff::recursiveMutex());
    ++empty->iRefCount;
    m_pBuff = empty;
    m_pChars = empty->pChars;
}

template <typename Ch>
void CQoStringT<Ch>::init(std::size_t n)
{
    m_pBuff = new Buff(n);
    m_pChars = m_pBuff->pChars;
}

template <typename Ch>
void CQoStringT<Ch>::copy(const CQoStringT& src)
{
    // The source's own mutex keeps its buffer and character pointers from changing while they are
    // read. The lock order is always string mutex first, then the type mutex.
    std::lock_guard<std::recursive_mutex> own(src.m_mutex);
    std::lock_guard<std::recursive_mutex> kind(Buff::recursiveMutex());
    ++src.m_pBuff->iRefCount;
    m_pBuff = src.m_pBuff;
    m_pChars = src.m_pChars;
}

template <typename Ch>
void CQoStringT<Ch>::free_buff()
{
    if (!m_pBuff)
        return;
    // The count is read and decremented under the lock, while the delete happens outside it. A
    // previous count of 1 means this string was the last holder; the shared empty buffer is never
    // deleted.
    int count;
    {
        std::lock_guard<std::recursive_mutex> kind(Buff::recursiveMutex());
        count = m_pBuff->iRefCount;
        m_pBuff->iRefCount = count - 1;
    }
    if ((count == 0 || count == 1) && m_pBuff != Buff::staticEmpty())
        delete m_pBuff;
    m_pBuff = nullptr;
    m_pChars = nullptr;
}

template <typename Ch>
void CQoStringT<Ch>::cow()
{
    // Only a buffer shared by two or more strings is cloned. Afterwards this string owns its
    // block, and writes to it change no other string.
    Buff* clone = nullptr;
    {
        std::lock_guard<std::recursive_mutex> kind(Buff::recursiveMutex());
        if (m_pBuff->iRefCount >= 2) {
            // Clone first: if the clone cannot be made, the shared buffer
            // keeps its count and this string keeps using it.
            clone = m_pBuff->CloneContent();
            --m_pBuff->iRefCount;
        }
    }
    if (clone) {
        m_pBuff = clone;
        m_pChars = clone->pChars;
    }
}

template <typename Ch>
bool CQoStringT<Ch>::pointsInside(const Ch* text) const
{
    // std::less_equal gives an order even for pointers into unrelated blocks. The range covers the
    // whole block up to the last character slot.
    std::less_equal<const Ch*> le;
    return text && le(m_pChars, text) && le(text, m_pChars + m_pBuff->nCapacity);
}

template <typename Ch>
void CQoStringT<Ch>::concat_chars(const Ch* src, std::size_t n)
{
    // Returns before cow, so an empty append to a shared string keeps it shared.
    if (n == 0)
        return;
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // cow runs first: if it clones, a source inside the old shared block no longer counts as
    // inside and stays valid with the other owner.
    cow();
    if (pointsInside(src)) {
        // The block may move while it grows: append a copy.
        const std::basic_string<Ch> copyOfSrc(src, n);
        appendRaw(copyOfSrc.data(), n);
    } else {
        appendRaw(src, n);
    }
}

// Appends n characters that do not lie in this string's block; the mutex is
// held and the buffer is private.
template <typename Ch>
void CQoStringT<Ch>::appendRaw(const Ch* text, std::size_t n)
{
    // A length sum that overflows throws bad_alloc instead of wrapping. Reserve may move the
    // block, so m_pChars is taken from its result before copying.
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    std::size_t total = 0;
    if (!Kiv::Checked::add(length, n, total))
        throw std::bad_alloc();
    m_pChars = m_pBuff->Reserve(total);
    std::memcpy(m_pChars + length, text, n * sizeof(Ch));
    m_pBuff->nLength = total;
    m_pChars[total] = 0;
}

// Nothing when both already use the same characters (self-assignment).
template <typename Ch>
void CQoStringT<Ch>::assignShared(const CQoStringT& other)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Both the own and the source's mutex end up held during copy; the shared source made by the
    // callers keeps other threads out of the source.
    if (other.m_pChars == m_pChars)
        return;
    free_buff();
    copy(other);
}

// ---------------------------------------------------------------------------
// Raw access

template <typename Ch>
unsigned long CQoStringT<Ch>::GetLength() const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    return static_cast<unsigned long>(m_pBuff->nLength);
}

template <typename Ch>
bool CQoStringT<Ch>::IsEmpty() const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    return m_pBuff->nLength == 0;
}

template <typename Ch>
unsigned long CQoStringT<Ch>::GetBufferLength() const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    return static_cast<unsigned long>(m_pBuff->nCapacity);
}

template <typename Ch>
std::string CQoStringT<Ch>::GetUtf8() const
{
    // The narrow text is returned as is; the wide one is converted and may throw std::range_error.
    if constexpr (kWide)
        return Kiv::StringConversions::wstring_to_utf8(m_pChars);
    else
        return std::string(m_pChars);
}

template <typename Ch>
CQoStringT<char> CQoStringT<Ch>::Utf8FromUtf16(const wchar_t* text)
{
    // Goes through the narrow constructor taking a wide text, which appends it converted to UTF-8.
    return CQoStringT<char>(text, 0);
}

// ---------------------------------------------------------------------------
// Assignment and capacity

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::operator=(const CQoStringT& other)
{
    // A shared copy first, so that the two strings' mutexes are never held
    // together, and so that each string's characters are looked at only
    // under its own lock (another thread may be assigning to either).
    const CQoStringT source(other);
    assignShared(source);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::operator=(const Ch* text)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Assigning a string's own characters to it changes nothing.
    if (text == m_pChars)
        return *this;
    // The text may be a part of this string: keep a copy before emptying.
    const std::basic_string<Ch> keep = pointsInside(text) ? std::basic_string<Ch>(text) : std::basic_string<Ch>();
    // Empty makes the buffer private. A kept copy is then appended, and otherwise the text is
    // read; a null text leaves the string empty.
    Empty();
    if (!keep.empty())
        appendRaw(keep.data(), keep.size());
    else
        AddChars(text, -1);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::operator=(const OtherCh* text)
{
    // The text is converted first (which may throw), then shared from a temporary, so this string
    // is unchanged when conversion fails.
    const auto converted = convertText(text);
    const CQoStringT source(converted.c_str());
    assignShared(source);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::operator=(const std::basic_string<Ch>& text)
{
    const CQoStringT source(text.c_str());
    assignShared(source);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::operator=(Ch c)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Character 0 leaves the string empty, because AddChar ignores it.
    Empty();
    return AddChar(c);
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::operator=(OtherCh c)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    Empty();
    // The character of the other type is appended as a one-character text, so a wide character in
    // a narrow string becomes its UTF-8 bytes.
    return AddChar(c);
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::Preallocate(SmallPos n)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // cow runs even when n is not positive, so the call always leaves this string with an unshared
    // buffer.
    cow();
    if (n > 0)
        m_pChars = m_pBuff->Reserve(static_cast<std::size_t>(n));
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::Empty()
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // The capacity is kept. Because of cow, a shared text is never cleared for the other strings
    // that use it.
    cow();
    m_pBuff->nLength = 0;
    m_pChars[0] = 0;
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::Reset()
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // The new buffer, with capacity 15, is made before the old one is released, so a failed
    // allocation leaves the string as it was.
    Buff* fresh = new Buff(15);
    free_buff();
    m_pBuff = fresh;
    m_pChars = fresh->pChars;
    return *this;
}

// ---------------------------------------------------------------------------
// Appending

template <typename Ch>
void CQoStringT<Ch>::AddChars(const Ch* text, int n)
{
    if (!text)
        return;
    // A negative n appends the whole text; otherwise up to n characters, stopping early at a
    // terminator.
    const std::size_t count = n < 0 ? textLength(text) : boundedLength(text, static_cast<std::size_t>(n));
    concat_chars(text, count);
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddString(const CQoStringT& s)
{
    // Shares s first, so appending a string to itself reads an intact copy.
    const CQoStringT source(s);
    // The shared copy keeps its buffer alive while concat_chars clones or grows this string.
    concat_chars(source.m_pChars, static_cast<std::size_t>(source.m_pBuff->nLength));
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddString(const Ch* text)
{
    AddChars(text, -1);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddString(const OtherCh* text)
{
    // The conversion may throw before anything is appended.
    const auto converted = convertText(text);
    concat_chars(converted.data(), converted.size());
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddChar(Ch c)
{
    // A null character is not appended, so the length always matches the position of the
    // terminator.
    if (c != 0)
        concat_chars(&c, 1);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddChar(OtherCh c)
{
    const OtherCh text[2] = {c, 0};
    return AddString(text);
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddInt(int value)
{
    // Formatted with the current locale's digits and sign, and appended without a separator.
    AppendFormat(QO_TEXT("%d"), value);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::AddDouble(double value, int digits)
{
    // A negative digit count appends nothing. For digits 3, the format built below is "%.3f", so
    // 2.5 appends "2.500".
    if (digits < 0)
        return *this;
    CQoStringT format;
    format.Format(QO_TEXT("%%.%df"), digits);
    AppendFormat(format.GetString(), value);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::EndInSlash()
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // GetLastChar is 0 for an empty string, so an empty string becomes a single backslash.
    if (GetLastChar() != Ch('\\'))
        AddChar(Ch('\\'));
    return *this;
}

// ---------------------------------------------------------------------------
// New strings

template <typename Ch>
typename CQoStringT<Ch>::View CQoStringT<Ch>::viewOf(const Ch* text)
{
    return View{text, textLength(text)};
}

template <typename Ch>
CQoStringT<Ch> CQoStringT<Ch>::concat(View a, View b)
{
    // Reserves the combined length once. A view with length 0 adds nothing, because concat_chars
    // returns on zero before reading.
    CQoStringT result(static_cast<unsigned long>(a.length + b.length));
    result.concat_chars(a.chars, a.length);
    result.concat_chars(b.chars, b.length);
    return result;
}

template <typename Ch>
CQoStringT<Ch> CQoStringT<Ch>::Left(unsigned long n) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // A count covering the whole string returns a shared copy instead of new characters.
    if (n >= m_pBuff->nLength)
        return *this;
    return concat(View{m_pChars, n}, View{nullptr, 0});
}

template <typename Ch>
CQoStringT<Ch> CQoStringT<Ch>::Right(unsigned long n) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    if (n >= length)
        return *this;
    // For "abcdef" and n = 2, the copy starts at 4 and gives "ef".
    return concat(View{m_pChars + (length - n), n}, View{nullptr, 0});
}

template <typename Ch>
CQoStringT<Ch> CQoStringT<Ch>::Mid(unsigned long pos, int count) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    // A negative count takes the rest. For "abcdef", pos 2 and count 10, rest is 4 and the result
    // is "cdef"; a position at or past the end gives an empty string.
    if (pos >= length || count == 0)
        return CQoStringT();
    const std::size_t rest = length - pos;
    const std::size_t take = count < 0 ? rest : std::min(rest, static_cast<std::size_t>(count));
    return concat(View{m_pChars + pos, take}, View{nullptr, 0});
}

// ---------------------------------------------------------------------------
// Element access and editing

template <typename Ch>
Ch CQoStringT<Ch>::GetAt(unsigned long i) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Positions at or past the end read as 0 instead of the terminator slot or beyond.
    return i < m_pBuff->nLength ? m_pChars[i] : Ch(0);
}

template <typename Ch>
Ch CQoStringT<Ch>::GetLastChar() const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    return m_pBuff->nLength ? m_pChars[m_pBuff->nLength - 1] : Ch(0);
}

template <typename Ch>
int CQoStringT<Ch>::SetAt(unsigned long i, Ch c)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Returns -6 outside the text. Writing 0 cuts the length at i, so the length stays the
    // position of the first null.
    if (i >= m_pBuff->nLength)
        return -6;
    cow();
    m_pChars[i] = c;
    if (c == 0)
        m_pBuff->nLength = i;
    return 0;
}

template <typename Ch>
void CQoStringT<Ch>::TruncateAt(unsigned long pos)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    if (pos >= m_pBuff->nLength)
        return;
    cow();
    m_pBuff->nLength = pos;
    m_pChars[pos] = 0;
}

// Removes n characters from pos, cut at the end; the mutex is held.
template <typename Ch>
void CQoStringT<Ch>::eraseRange(std::size_t pos, std::size_t n)
{
    cow();
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    // A start at or past the end empties the whole string rather than doing nothing; a count
    // reaching past the end cuts the string at pos.
    if (pos >= length) {
        m_pBuff->nLength = 0;
        m_pChars[0] = 0;
        return;
    }
    if (n >= length - pos) {
        m_pBuff->nLength = pos;
        m_pChars[pos] = 0;
        return;
    }
    // The moved range includes the terminator. For "abcdef", pos 1 and n 2, "def" and the
    // terminator (4 characters) move to 1, giving "adef".
    std::memmove(m_pChars + pos, m_pChars + pos + n, (length - pos - n + 1) * sizeof(Ch));
    m_pBuff->nLength = length - n;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::Delete(unsigned long pos, int n)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // A negative n deletes to the end.
    eraseRange(pos, n < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(n));
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::DeleteLeft(SmallPos n)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // A count longer than the string empties it.
    eraseRange(0, n < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(n));
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::DeleteRight(SmallPos n)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Only 1 <= n <= length has an effect; a longer count leaves the string unchanged, unlike
    // DeleteLeft, which empties it.
    if (n >= 1 && static_cast<unsigned long long>(n) <= m_pBuff->nLength) {
        cow();
        m_pBuff->nLength -= static_cast<unsigned long long>(n);
        m_pChars[m_pBuff->nLength] = 0;
    }
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::TrimLeft(const Ch* set)
{
    // A null set means a single space. Leading set characters are counted, then erased in one
    // move.
    if (!set)
        set = QO_TEXT(" ");
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    std::size_t k = 0;
    while (k < m_pBuff->nLength && is_in_set(set, m_pChars[k]))
        ++k;
    if (k > 0)
        eraseRange(0, k);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::TrimRight(const Ch* set)
{
    if (!set)
        set = QO_TEXT(" ");
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    std::size_t end = static_cast<std::size_t>(m_pBuff->nLength);
    // Scans back from the end; the string is cut once at the first kept character from the right.
    while (end > 0 && is_in_set(set, m_pChars[end - 1]))
        --end;
    if (end < m_pBuff->nLength)
        eraseRange(end, std::numeric_limits<std::size_t>::max());
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::Trim(const Ch* set)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // TrimLeft moves the characters; a set taken from them is kept aside.
    const std::basic_string<Ch> keep = pointsInside(set) ? std::basic_string<Ch>(set) : std::basic_string<Ch>();
    const Ch* s = keep.empty() ? set : keep.c_str();
    TrimLeft(s);
    return TrimRight(s);
}

template <typename Ch>
typename CQoStringT<Ch>::Counter CQoStringT<Ch>::Remove(Ch c)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    // With nothing to remove, or c = 0, it returns before cow, so a shared buffer stays shared.
    // The loop compacts kept characters in place, and the removed count is returned.
    if (c == 0 || std::char_traits<Ch>::find(m_pChars, length, c) == nullptr)
        return 0;
    cow();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (m_pChars[i] != c)
            m_pChars[kept++] = m_pChars[i];
    m_pChars[kept] = 0;
    m_pBuff->nLength = kept;
    return static_cast<Counter>(length - kept);
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::Insert(const Ch* text, unsigned long pos, int n)
{
    const std::size_t textLen = textLength(text);
    // A negative n, or one longer than the text, inserts the whole text; "xyz" with n = 2 inserts
    // "xy".
    const std::size_t count = (n >= 0 && static_cast<std::size_t>(n) <= textLen) ? static_cast<std::size_t>(n) : textLen;
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    // A position past the end or an empty text leaves the string unchanged; the end itself is a
    // plain append.
    if (pos > length || count == 0)
        return *this;
    if (pos == length) {
        concat_chars(text, count);
        return *this;
    }
    // The new text is built aside, so text may point into this string.
    CQoStringT result(static_cast<unsigned long>(length + count));
    result.concat_chars(m_pChars, pos);
    result.concat_chars(text, count);
    result.concat_chars(m_pChars + pos, length - pos);
    assignShared(result);
    return *this;
}

template <typename Ch>
void CQoStringT<Ch>::ReplaceAt(SmallPos pos, SmallPos n, const Ch* text)
{
    // Only a range that lies fully inside the current text is replaced; anything else, including n
    // < 1, changes nothing.
    if (n < 1 || pos < 0)
        return;
    const auto p = static_cast<std::size_t>(pos);
    const auto count = static_cast<std::size_t>(n);
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::size_t length = static_cast<std::size_t>(m_pBuff->nLength);
    if (p > length || count > length - p)
        return;
    const std::size_t textLen = textLength(text);
    // With equal lengths the characters are overwritten in place; memmove allows the text to
    // overlap the target range.
    if (textLen == count) {
        // A text inside this block stays valid: cow either clones (the old
        // buffer lives on with its other owner) or keeps the block.
        cow();
        std::memmove(m_pChars + p, text, count * sizeof(Ch));
        return;
    }
    // The replacement is copied before the erase, because text may point into the characters that
    // erase moves.
    const std::basic_string<Ch> replacement(text, textLen);
    eraseRange(p, count);
    Insert(replacement.c_str(), static_cast<unsigned long>(p), -1);
}

template <typename Ch>
typename CQoStringT<Ch>::ReplaceCount CQoStringT<Ch>::replace_general(const Ch* from, const Ch* to, bool caseSensitive)
{
    const std::size_t fromLen = textLength(from);
    // An empty or null search text replaces nothing and returns 0.
    if (fromLen == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::basic_string_view<Ch> text(m_pChars, static_cast<std::size_t>(m_pBuff->nLength));
    std::basic_string<Ch> foldedText, foldedFrom;
    std::basic_string_view<Ch> hay = text, needle(from, fromLen);
    // The folded texts keep the original lengths, so a match position f in hay also indexes text,
    // from which the kept parts are copied.
    if (!caseSensitive) {
        foldedText = folded(text);
        foldedFrom = folded(needle);
        hay = foldedText;
        needle = foldedFrom;
    }
    std::basic_string<Ch> result;
    result.reserve(text.size());
    ReplaceCount count = 0;
    std::size_t done = 0;
    // Matches do not overlap: the search resumes after each one. Replacing "aa" with "b" in "aaaa"
    // gives "bb" with count 2.
    for (std::size_t f = hay.find(needle); f != hay.npos; f = hay.find(needle, done)) {
        result.append(text.substr(done, f - done));
        // A null replacement removes the matches.
        result.append(to ? to : QO_TEXT(""));
        done = f + fromLen;
        ++count;
    }
    // With no match, the string is left as it was.
    if (count == 0)
        return 0;
    result.append(text.substr(done));
    *this = result.c_str();
    return count;
}

template <typename Ch>
typename CQoStringT<Ch>::ReplaceCount CQoStringT<Ch>::Replace(const Ch* from, const Ch* to)
{
    return replace_general(from, to, true);
}

template <typename Ch>
typename CQoStringT<Ch>::ReplaceCount CQoStringT<Ch>::ReplaceNoCase(const Ch* from, const Ch* to)
{
    return replace_general(from, to, false);
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::MakeLower()
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // cow runs even for an empty string; each character is folded in place.
    cow();
    for (std::size_t i = 0; i < m_pBuff->nLength; ++i)
        m_pChars[i] = QoText::foldLower(m_pChars[i]);
    return *this;
}

template <typename Ch>
CQoStringT<Ch>& CQoStringT<Ch>::MakeUpper()
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    cow();
    for (std::size_t i = 0; i < m_pBuff->nLength; ++i)
        m_pChars[i] = QoText::foldUpper(m_pChars[i]);
    return *this;
}

// ---------------------------------------------------------------------------
// Searching

template <typename Ch>
int CQoStringT<Ch>::Find(Ch c, unsigned long pos) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::basic_string_view<Ch> text(m_pChars, static_cast<std::size_t>(m_pBuff->nLength));
    // A start at or past the end gives -1 before searching.
    if (pos >= text.size())
        return -1;
    const std::size_t f = text.find(c, pos);
    return f == text.npos ? -1 : static_cast<int>(f);
}

template <typename Ch>
typename CQoStringT<Ch>::FindPos CQoStringT<Ch>::findText(const Ch* text, long long pos, bool caseSensitive) const
{
    const std::size_t textLen = textLength(text);
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const std::basic_string_view<Ch> hay(m_pChars, static_cast<std::size_t>(m_pBuff->nLength));
    // An empty search text gives -1 rather than the start position, and a start outside the text
    // also gives -1.
    if (textLen == 0 || pos < 0 || static_cast<unsigned long long>(pos) >= hay.size())
        return -1;
    const std::basic_string_view<Ch> needle(text, textLen);
    // The no-case search folds the whole text and the needle on each call.
    const std::size_t f = caseSensitive ? hay.find(needle, static_cast<std::size_t>(pos))
                                        : std::basic_string_view<Ch>(folded(hay)).find(folded(needle), static_cast<std::size_t>(pos));
    return f == hay.npos ? FindPos(-1) : static_cast<FindPos>(f);
}

template <typename Ch>
typename CQoStringT<Ch>::FindPos CQoStringT<Ch>::Find(const Ch* text, SmallPos pos) const
{
    return findText(text, searchStart(pos), true);
}

template <typename Ch>
typename CQoStringT<Ch>::FindPos CQoStringT<Ch>::FindNoCase(const Ch* text, SmallPos pos) const
{
    return findText(text, searchStart(pos), false);
}

template <typename Ch>
int CQoStringT<Ch>::FindNoCase(Ch c, SmallPos pos) const
{
    // A start past the end simply runs no loop and gives -1.
    if (pos < 0)
        return -1;
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const Ch target = QoText::foldLower(c);
    for (std::size_t i = static_cast<std::size_t>(pos); i < m_pBuff->nLength; ++i)
        if (QoText::foldLower(m_pChars[i]) == target)
            return static_cast<int>(i);
    return -1;
}

template <typename Ch>
int CQoStringT<Ch>::ReverseFind(Ch c, int start) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const auto length = static_cast<long long>(m_pBuff->nLength);
    // A negative start means the last character, and a start past the end gives -1. For "abcab"
    // and 'b', start -1 returns 4, and start 3 returns 1.
    const long long from = start < 0 ? length - 1 : start;
    if (from >= length)
        return -1;
    for (long long i = from; i >= 0; --i)
        if (m_pChars[i] == c)
            return static_cast<int>(i);
    return -1;
}

template <typename Ch>
int CQoStringT<Ch>::ReverseFindNoCase(Ch c, int start) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const auto length = static_cast<long long>(m_pBuff->nLength);
    const long long from = start < 0 ? length - 1 : start;
    if (from >= length)
        return -1;
    const Ch target = QoText::foldLower(c);
    for (long long i = from; i >= 0; --i)
        if (QoText::foldLower(m_pChars[i]) == target)
            return static_cast<int>(i);
    return -1;
}

template <typename Ch>
int CQoStringT<Ch>::FindOneOf(const Ch* set, unsigned long pos) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // A null set matches nothing, so the result is -1.
    for (std::size_t i = pos; i < m_pBuff->nLength; ++i)
        if (is_in_set(set, m_pChars[i]))
            return static_cast<int>(i);
    return -1;
}

template <typename Ch>
int CQoStringT<Ch>::Count(Ch c) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    int n = 0;
    // i runs up to and including nLength, the terminator's slot; for any c other than 0 that slot
    // never matches.
    for (std::size_t i = 0; i <= m_pBuff->nLength; ++i)
        n += m_pChars[i] == c;
    return n;
}

template <typename Ch>
bool CQoStringT<Ch>::is_in_set(const Ch* set, Ch c)
{
    // A null set contains nothing; the set's own terminator is never compared.
    if (!set)
        return false;
    for (; *set; ++set)
        if (*set == c)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Comparing

template <typename Ch>
int CQoStringT<Ch>::Compare(const Ch* text) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // The stored text is compared with text up to its terminator, and the result is reduced to -1,
    // 0 or 1.
    const int r = std::basic_string_view<Ch>(m_pChars, static_cast<std::size_t>(m_pBuff->nLength)).compare(text);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

template <typename Ch>
int CQoStringT<Ch>::CompareNoCase(const Ch* text) const
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    return QoText::compareNoCase(m_pChars, text);
}

template <typename Ch>
bool CQoStringT<Ch>::Equals(const CQoStringT& s) const
{
    // Compares against a shared copy, so s may be this string and may change during the call.
    const CQoStringT other(s);
    return Compare(other.m_pChars) == 0;
}

template <typename Ch>
bool CQoStringT<Ch>::Equals(const Ch* text) const
{
    return Compare(text) == 0;
}

template <typename Ch>
bool CQoStringT<Ch>::Equals(const OtherCh* text) const
{
    // Converted first, which may throw, then compared as this string's character type.
    return Compare(convertText(text).c_str()) == 0;
}

template <typename Ch>
bool CQoStringT<Ch>::Less(const CQoStringT& s) const
{
    const CQoStringT other(s);
    return Compare(other.m_pChars) < 0;
}

template <typename Ch>
bool CQoStringT<Ch>::Less(const Ch* text) const
{
    return Compare(text) < 0;
}

template <typename Ch>
bool CQoStringT<Ch>::Less(const OtherCh* text) const
{
    return Compare(convertText(text).c_str()) < 0;
}

template <typename Ch>
bool CQoStringT<Ch>::LessEqual(const CQoStringT& s) const
{
    const CQoStringT other(s);
    return Compare(other.m_pChars) <= 0;
}

template <typename Ch>
bool CQoStringT<Ch>::LessEqual(const Ch* text) const
{
    return Compare(text) <= 0;
}

template <typename Ch>
bool CQoStringT<Ch>::LessEqual(const OtherCh* text) const
{
    return Compare(convertText(text).c_str()) <= 0;
}

// ---------------------------------------------------------------------------
// Formatting

template <typename Ch>
Ch* CQoStringT<Ch>::format_internal(const Ch* fmt, va_list& args, bool& retry, unsigned long& size)
{
    // size is the formatter's room in characters, including the terminator; 0 is raised to 1 so
    // the formatter always gets a slot.
    retry = false;
    if (size == 0)
        size = 1;
    const Ch* format = fmt;
    std::wstring rewritten;
    bool narrowArgument = false;
    if constexpr (kWide) {
        // This layer's wide formats: "%s" a wide text, "%S" a narrow one,
        // "%c" a wide character.
        rewritten = fmt;
        narrowArgument = rewritten.find(L"%S") != std::wstring::npos;
        // %s becomes %ls before %S becomes %s, so the %s produced from %S is not widened again.
        replaceAll(rewritten, L"%s", L"%ls");
        replaceAll(rewritten, L"%S", L"%s");
        replaceAll(rewritten, L"%c", L"%lc");
        format = rewritten.c_str();
    }
    // The block has one more slot than the formatter is given.
    auto* block = static_cast<Ch*>(CQoAlloc::Alloc(CQoAlloc::kZeroFill, (size + 1) * sizeof(Ch), 16));
    if (!block)
        throw std::bad_alloc();
    int n;
    {
        va_list attempt;
        // Each attempt uses its own copy, so args can be read again by the next, larger attempt.
        va_copy(attempt, args);
        if (narrowArgument) {
            // The UTF-8 character locale is switched in only when a narrow text argument is
            // present.
            const Utf8CharacterLocale utf8;
            n = vformat(block, size, format, attempt);
        } else {
            n = vformat(block, size, format, attempt);
        }
        va_end(attempt);
    }
    // Success only when the output fit, that is when n is below size.
    if (n >= 0 && static_cast<unsigned long>(n) < size) {
        block[n] = 0;
        return block;
    }
    CQoAlloc::Free(block);
    // The narrow formatter reports an encoding error as a negative length
    // (more room would not help); the wide one cannot tell it from a text
    // that did not fit, so the size limit ends those attempts.
    const bool encodingError = !kWide && n < 0;
    // Doubling stops at the limit. For char, attempts go up to 32Mi characters; for a 4-byte
    // wchar_t, up to 8Mi characters, 32 MiB either way.
    if (!encodingError && size <= kFormatLimitBytes / sizeof(Ch) / 2) {
        size *= 2;
        retry = true;
    }
    return nullptr;
}

template <typename Ch>
bool CQoStringT<Ch>::formatText(const Ch* fmt, va_list& args, std::basic_string<Ch>& out)
{
    // The current capacity is the first guess for the size; the loop ends on success, or when
    // format_internal clears retry.
    unsigned long size = GetBufferLength();
    bool retry = true;
    while (retry) {
        if (Ch* block = format_internal(fmt, args, retry, size)) {
            out.assign(block);
            CQoAlloc::Free(block);
            return true;
        }
    }
    return false;
}

template <typename Ch>
bool CQoStringT<Ch>::FormatV(const Ch* fmt, va_list& args)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    // Formatted aside first, so the arguments may refer to this string.
    std::basic_string<Ch> text;
    // On failure the string is still emptied, and text stays empty, so a failed Format leaves an
    // empty string and returns false.
    const bool ok = formatText(fmt, args, text);
    Empty();
    appendRaw(text.data(), text.size());
    return ok;
}

template <typename Ch>
bool CQoStringT<Ch>::AppendFormatV(const Ch* fmt, va_list& args)
{
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    std::basic_string<Ch> text;
    // A failed append leaves the string unchanged.
    if (!formatText(fmt, args, text))
        return false;
    concat_chars(text.data(), text.size());
    return true;
}

template <typename Ch>
bool CQoStringT<Ch>::Format(const Ch* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const bool ok = FormatV(fmt, args);
    va_end(args);
    return ok;
}

template <typename Ch>
bool CQoStringT<Ch>::AppendFormat(const Ch* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const bool ok = AppendFormatV(fmt, args);
    va_end(args);
    return ok;
}

// ---------------------------------------------------------------------------
// Copying out

template <typename Ch>
typename CQoStringT<Ch>::SmallPos CQoStringT<Ch>::CopyToBufferA(char* dst, SmallPos size) const
{
    // Bad arguments return -1 for a narrow string and 0 for a wide one. The wide text is converted
    // to UTF-8 first, and the bytes are cut to size - 1.
    if (size < 1 || !dst)
        return kWide ? SmallPos(0) : SmallPos(-1);
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const auto room = static_cast<std::size_t>(size);
    if constexpr (kWide)
        return static_cast<SmallPos>(copyTerminated<char>(dst, room, GetUtf8()));
    else
        return static_cast<SmallPos>(copyTerminated<char>(dst, room, {m_pChars, static_cast<std::size_t>(m_pBuff->nLength)}));
}

template <typename Ch>
typename CQoStringT<Ch>::SmallPos CQoStringT<Ch>::CopyToBufferW(wchar_t* dst, SmallPos size) const
{
    if (size < 1 || !dst)
        return 0;
    std::lock_guard<std::recursive_mutex> own(m_mutex);
    const auto room = static_cast<std::size_t>(size);
    // A narrow string is converted from UTF-8, which may throw, before it is copied and cut to
    // size - 1 characters.
    if constexpr (kWide)
        return static_cast<SmallPos>(copyTerminated<wchar_t>(dst, room, {m_pChars, static_cast<std::size_t>(m_pBuff->nLength)}));
    else
        return static_cast<SmallPos>(copyTerminated<wchar_t>(dst, room, convertText(m_pChars)));
}

// The members defined in this file exist only for these two character types; other instantiations
// would have no definitions.
template struct SQoStrBuff<char>;
template struct SQoStrBuff<wchar_t>;
template class CQoStringT<char>;
template class CQoStringT<wchar_t>;

} // namespace KivLegacy
