// The choice of image-file device by file name: the first device whose
// extension test accepts the name is built on it; there is no fall-back to
// the next one when that device then fails to open the file.

#include <stdexcept>

#include "capi/KivFileInternal.h"
#include "qv3/Qv3FileDevice.h"
#include "tiff/TifFileDevice.h"

namespace Kiv {
namespace CApi {

namespace {

template <typename Name>
std::unique_ptr<IoImageFileDevice> chooseDevice(const Name& name)
{
    if (Qv3FileDevice::isAcceptableFilename(name))
        return std::make_unique<Qv3FileDevice>(name);
    if (TifFileDevice::isAcceptableFilename(name))
        return std::make_unique<TifFileDevice>(name);
    throw std::runtime_error("unrecognized file format");
}

} // namespace

std::unique_ptr<IoImageFileDevice> deviceForName(const std::string& utf8Name)
{
    return chooseDevice(utf8Name);
}

std::unique_ptr<IoImageFileDevice> deviceForName(const std::wstring& name)
{
    return chooseDevice(name);
}

} // namespace CApi
} // namespace Kiv
