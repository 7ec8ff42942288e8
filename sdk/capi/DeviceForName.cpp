// The choice of image-file device by file name.

#include <stdexcept>

#include "capi/KivFileInternal.h"

namespace Kiv {
namespace CApi {

std::unique_ptr<IoImageFileDevice> deviceForName(const std::string&)
{
    throw std::runtime_error("unrecognized file format");
}

std::unique_ptr<IoImageFileDevice> deviceForName(const std::wstring&)
{
    throw std::runtime_error("unrecognized file format");
}

} // namespace CApi
} // namespace Kiv
