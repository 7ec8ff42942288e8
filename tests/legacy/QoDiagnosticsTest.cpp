/*
 * Checks that PrintDiagnostic writes wide text to stdout as UTF-8, printing '?' for the
 * out-of-range code point 0x110000 and nothing for null.
 */
#include <gtest/gtest.h>

#include "legacy/QoDiagnostics.h"

TEST(QoDiagnostics, WritesUtf8ToNarrowStandardOutput)
{
    const wchar_t text[] = {L'E', L'r', L'r', L'o', L'r', L':', L' ', 0xE9, wchar_t(0x110000), 0};
    testing::internal::CaptureStdout();
    KivLegacy::PrintDiagnostic(text);
    KivLegacy::PrintDiagnostic(std::wstring(L" \u20AC"));
    KivLegacy::PrintDiagnostic(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: \xC3\xA9? \xE2\x82\xAC");
}
