/*
 * Builds and checks the frame file names of a JSON descriptor with std::filesystem. resolve places
 * a listed name beside the descriptor, and isConfined decides whether a name may be written to.
 * inventedName and derivedName make new names when none is listed or a name is taken. The
 * functions share no state.
 */
#include "json/JsonFramePaths.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Kiv {
namespace JsonFramePaths {

namespace {

// floor(log10(x)) for x >= 1, in integers: the digit count less one.
int floorLog10(std::uint64_t x)
{
    int n = 0;
    // 999 divides twice and gives 2, and 1000 gives 3; 0 also gives 0.
    while (x >= 10) {
        x /= 10;
        ++n;
    }
    return n;
}

std::string zeroFilled(std::uint64_t value, int width)
{
    std::string digits = std::to_string(value);
    // A value wider than the width is left whole: (7, 3) gives "007" and (1234, 3) gives "1234".
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

} // namespace

std::string resolve(const std::string& descriptor, const std::string& name)
{
    if (name.find('\0') != std::string::npos)
        throw std::runtime_error("JsonFileDevice: frame file name holds a NUL character");
    const fs::path p(name);
    // Only absolute names skip the join; "../x" is still placed beside the descriptor, since
    // confinement is isConfined's task.
    if (p.has_root_directory())
        return name;
    return (fs::path(descriptor).parent_path() / p).string();
}

bool isConfined(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    // A name of one part stays beside the descriptor unless it climbs.
    if (name.find('/') == std::string::npos)
        return name != "..";
    const fs::path p(name);
    if (p.has_root_name() || p.has_root_directory())
        return false;
    // Each component is compared whole, so "a/../b" is refused while "a..b/c" passes.
    return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

std::string inventedName(std::uint64_t frame, std::uint64_t frames, std::uint64_t component,
                         std::uint64_t components)
{
    // Counts are at most 2^32 - 1 here, so adding one cannot wrap.
    const int frameWidth = std::max(3, floorLog10(frames + 1));
    // For 999 frames of 9 components, the widths are 3 and 1, so frame 0, component 0 is
    // "seq001_c1.tif".
    const int componentWidth = floorLog10(components + 1);
    return "seq" + zeroFilled(frame + 1, frameWidth) + "_c" + zeroFilled(component + 1, componentWidth) + ".tif";
}

std::string derivedName(const std::string& prefix, const std::string& invented, unsigned attempt)
{
    const std::string named = prefix.empty() ? invented : prefix + "_" + invented;
    // With a prefix, attempt 1 yields the prefixed name unnumbered; without one, attempt 1 already
    // yields "_2".
    const unsigned number = prefix.empty() ? attempt + 1 : attempt;
    if (number < 2)
        return named;
    const fs::path p(named);
    // The stem ends at the last dot, so attempt 3 on "b_seq001_c1.tif" yields "b_seq001_c1_3.tif".
    return p.stem().string() + "_" + std::to_string(number) + p.extension().string();
}

} // namespace JsonFramePaths
} // namespace Kiv
