#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace Kiv {
namespace detail {

// Allocator adaptor whose value-less construct() default-initialises, so that
// resizing a vector of bytes leaves the new bytes uninitialised: buffers that
// are about to be overwritten (frame data, chunk data, inflate targets) cost no
// zero-filling pass.
template <typename T, typename A = std::allocator<T>>
class default_init_allocator : public A
{
    using traits = std::allocator_traits<A>;

public:
    template <typename U>
    struct rebind {
        using other = default_init_allocator<U, typename traits::template rebind_alloc<U>>;
    };

    using A::A;
    default_init_allocator() = default;
    template <typename U, typename B>
    default_init_allocator(const default_init_allocator<U, B>& other) noexcept : A(other) {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void*>(p)) U;
    }

    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        traits::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
    }
};

} // namespace detail

// The SDK's buffer for raw bytes.
using ByteVector = std::vector<char, detail::default_init_allocator<char, std::allocator<char>>>;

} // namespace Kiv
