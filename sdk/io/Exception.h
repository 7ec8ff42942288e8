#pragma once

#include <stdexcept>

namespace Kiv {
namespace Exception {

// Ends a pixel operation whose abort flag was seen set.
class Aborted : public std::runtime_error
{
public:
    Aborted() : std::runtime_error("aborted") {}
};

} // namespace Exception
} // namespace Kiv
