#pragma once

// Character helpers shared by the legacy strings and utilities. Case folding
// is ASCII-only and independent of the process locale: metadata names are
// compared the same way whatever locale the host process has set.

namespace KivLegacy {
namespace QoText {

template <typename Ch>
constexpr Ch foldLower(Ch c)
{
    return (c >= Ch('A') && c <= Ch('Z')) ? Ch(c - Ch('A') + Ch('a')) : c;
}

template <typename Ch>
constexpr Ch foldUpper(Ch c)
{
    return (c >= Ch('a') && c <= Ch('z')) ? Ch(c - Ch('a') + Ch('A')) : c;
}

// Folded comparison of two terminated texts: 0 when equal, otherwise the
// folded character of a minus that of b at the first difference (narrow
// characters taken as unsigned bytes, a terminator counting as 0).
template <typename Ch>
int compareNoCase(const Ch* a, const Ch* b)
{
    for (;; ++a, ++b) {
        const Ch x = foldLower(*a);
        const Ch y = foldLower(*b);
        if (x != y) {
            if constexpr (sizeof(Ch) == 1)
                return int(static_cast<unsigned char>(x)) - int(static_cast<unsigned char>(y));
            // Wide elements may hold any 32-bit value: the difference is
            // clamped so that it keeps its sign.
            const long long d = static_cast<long long>(x) - static_cast<long long>(y);
            return d > 2147483647LL ? 2147483647 : d < -2147483647LL ? -2147483647 : static_cast<int>(d);
        }
        if (x == 0)
            return 0;
    }
}

} // namespace QoText
} // namespace KivLegacy
