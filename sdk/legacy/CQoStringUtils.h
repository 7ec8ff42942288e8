#pragma once

#include "CQoStringA.h"
#include "CQoStringW.h"

namespace KivLegacy {

// Compares two wide texts with ASCII letters folded to lower case: 0 when
// equal, else the folded character of a minus that of b at the first
// difference (a terminator counts as 0).
int kiv_wcsicmp(const wchar_t* a, const wchar_t* b);

// Text helpers beside the legacy strings. The UTF-8 coders here are lenient
// and never throw: what they cannot encode or decode is reported in their
// result.
class CQoStringUtils {
public:
    // Target becomes the UTF-8 form of text; an element above 0x10FFFF (or
    // negative) is written as "!" and makes the result false.
    static bool WtoUTF8(const wchar_t* text, CQoStringA& target);
    // Target becomes the decoded text; a continuation byte without a pending
    // sequence is skipped and makes the result false.
    static bool UTF8toW(const char* text, CQoStringW& target);
    // The same over at most n bytes.
    static bool UTF8toWn(const char* text, CQoStringW& target, unsigned int n);
    // Decimal numbers; a wide text without a number leaves the output as it
    // was, a narrow one gives 0. Always true.
    static bool ToNumber(CQoStringW text, unsigned int& out);
    static bool ToNumber(CQoStringW text, int& out);
    static bool ToNumber(CQoStringA text, unsigned int& out);
    static bool ToNumber(CQoStringA text, int& out);
    // Copies up to count characters (stopping at a NUL) and terminates dst,
    // which holds count + 1 characters; returns where copying stopped in src.
    static const wchar_t* WStringCopy(wchar_t* dst, const wchar_t* src, int count);
    static int GetWStringLen(const wchar_t*) { return 0; }
    static void Initialize() {}
    static void Uninitialize() {}
};

} // namespace KivLegacy
