#pragma once

// Checked arithmetic and bounds tests for numbers that come from files.
// Every size, count and offset read from a file passes through one of these
// before it allocates, indexes or seeks.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "DefaultInitAllocator.h"
#include "IoDevice.h"

namespace Kiv {
namespace Checked {

// a + b into out; false when the result does not fit T.
template <typename T, typename A, typename B>
bool add(A a, B b, T& out)
{
    return !__builtin_add_overflow(a, b, &out);
}

// a * b into out; false when the result does not fit T.
template <typename T, typename A, typename B>
bool mul(A a, B b, T& out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

// Throwing forms, for code whose callers turn std::runtime_error into their
// own failure report.
template <typename T, typename A, typename B>
T addOrThrow(A a, B b, const char* what = "size overflow")
{
    T out;
    if (!add(a, b, out))
        throw std::runtime_error(what);
    return out;
}

template <typename T, typename A, typename B>
T mulOrThrow(A a, B b, const char* what = "size overflow")
{
    T out;
    if (!mul(a, b, out))
        throw std::runtime_error(what);
    return out;
}

// True when [offset, offset + length) lies inside [0, size). Written so that
// it cannot wrap: negative values and huge lengths are simply outside.
template <typename T>
constexpr bool isNegative(T v)
{
    if constexpr (std::is_signed<T>::value)
        return v < 0;
    else
        return false;
}

template <typename O, typename L, typename S>
bool rangeInside(O offset, L length, S size)
{
    if (isNegative(offset) || isNegative(length) || isNegative(size))
        return false;
    const auto uo = static_cast<std::uint64_t>(offset);
    const auto ul = static_cast<std::uint64_t>(length);
    const auto us = static_cast<std::uint64_t>(size);
    return uo <= us && ul <= us - uo;
}

// Bytes left between the device's position and its end (0 when the position
// lies beyond the end).
inline std::uint64_t remaining(IoDevice& device)
{
    const long long size = device.size();
    const long long pos = device.pos();
    return (pos >= 0 && size > pos) ? static_cast<std::uint64_t>(size - pos) : 0;
}

// Reads exactly n bytes from the device's position, or throws
// std::runtime_error(what) when fewer come. For a length the caller has
// already checked against the device's size (readExactly does that itself):
// it saves asking the device for its size, which on a file costs a call to
// the system.
inline ByteVector readInside(IoDevice& device, std::uint64_t n, const char* what = "unexpected end of data")
{
    if (n > std::numeric_limits<unsigned long>::max())
        throw std::runtime_error(what);
    ByteVector bytes(static_cast<std::size_t>(n));
    if (n != 0 && device.readData(bytes.data(), static_cast<unsigned long>(n)) != n)
        throw std::runtime_error(what);
    return bytes;
}

// Reads exactly n bytes from the device's position, or throws
// std::runtime_error(what) when fewer are there; never allocates more than
// the device holds.
inline ByteVector readExactly(IoDevice& device, std::uint64_t n, const char* what = "unexpected end of data")
{
    if (n > remaining(device))
        throw std::runtime_error(what);
    return readInside(device, n, what);
}

} // namespace Checked
} // namespace Kiv
