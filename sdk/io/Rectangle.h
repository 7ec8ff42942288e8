#pragma once

namespace Kiv {

// A rectangle of pixels of one plane: (x, y) is the column and row of its
// top-left pixel.
struct Rectangle
{
    long long x = 0;
    long long y = 0;
    long long width = 0;
    long long height = 0;
};

} // namespace Kiv
