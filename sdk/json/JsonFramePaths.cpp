#include "json/JsonFramePaths.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Kiv {
namespace JsonFramePaths {

namespace {

// floor(log10(x)) for x >= 1, in integers: the digit count less one.
int floorLog10(std::uint64_t x)
{
    int n = 0;
    while (x >= 10) {
        x /= 10;
        ++n;
    }
    return n;
}

std::string zeroFilled(std::uint64_t value, int width)
{
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

// Symbolic links the system follows in one path before it gives up (ELOOP).
constexpr int maxLinksFollowed = 40;

} // namespace

std::string resolve(const std::string& descriptor, const std::string& name)
{
    if (name.find('\0') != std::string::npos)
        throw std::runtime_error("JsonFileDevice: frame file name holds a NUL character");
    const fs::path p(name);
    if (p.has_root_directory())
        return name;
    return (fs::path(descriptor).parent_path() / p).string();
}

bool isConfined(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    const fs::path p(name);
    if (p.has_root_name() || p.has_root_directory())
        return false;
    return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

std::string fileIdentity(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // A symbolic link whose target does not exist yet names the file that
    // writing through it creates: its target, followed link by link as the
    // system follows them, as far as it allows.
    fs::path p = path;
    std::error_code ec;
    for (int links = 0; links < maxLinksFollowed && fs::is_symlink(fs::symlink_status(p, ec)); ++links) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = to.has_root_directory() ? to : p.parent_path() / to;
    }
    const fs::path resolved = fs::weakly_canonical(p, ec);
    return "path " + (ec ? fs::absolute(p, ec).lexically_normal() : resolved).string();
}

std::string inventedName(std::uint64_t frame, std::uint64_t frames, std::uint64_t component,
                         std::uint64_t components)
{
    // Counts are at most 2^32 - 1 here, so adding one cannot wrap.
    const int frameWidth = std::max(3, floorLog10(frames + 1));
    const int componentWidth = floorLog10(components + 1);
    return "seq" + zeroFilled(frame + 1, frameWidth) + "_c" + zeroFilled(component + 1, componentWidth) + ".tif";
}

std::string derivedName(const std::string& prefix, const std::string& invented, unsigned attempt)
{
    const std::string named = prefix.empty() ? invented : prefix + "_" + invented;
    const unsigned number = prefix.empty() ? attempt + 1 : attempt;
    if (number < 2)
        return named;
    const fs::path p(named);
    return p.stem().string() + "_" + std::to_string(number) + p.extension().string();
}

} // namespace JsonFramePaths
} // namespace Kiv
