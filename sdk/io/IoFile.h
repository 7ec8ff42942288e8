#pragma once

#include <string>

namespace Kiv {

// Whole-file operations for an image made of several files, which a plain
// copy, rename or removal of one file would tear apart. A device offering
// them derives from IoImageFileDevice first and from this second, and is
// always owned and deleted through IoImageFileDevice; hence no public
// destructor here. Names are UTF-8 paths; each operation returns true on
// success.
class IoFile
{
public:
    // Copies every file of the image. An existing target is replaced only
    // when overwrite is true; otherwise it stays and the copy returns false.
    virtual bool copyFile(const std::string& from, const std::string& to, bool overwrite) const = 0;
    virtual bool moveFile(const std::string& from, const std::string& to) const = 0;
    virtual bool deleteFile(const std::string& name) const = 0;

protected:
    IoFile() = default;
    IoFile(const IoFile&) = default;
    IoFile& operator=(const IoFile&) = default;
    ~IoFile() = default;
};

} // namespace Kiv
