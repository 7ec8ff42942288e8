#pragma once

#include <filesystem>
#include <string>

namespace Qv3Test {

// A fresh directory under the system's temporary folder (or under base),
// removed with its contents when the object goes.
class TempDir
{
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Writes bytes to a file, replacing it.
void writeFile(const std::string& path, const std::string& bytes);
// Reads a whole file.
std::string readFile(const std::string& path);

} // namespace Qv3Test
