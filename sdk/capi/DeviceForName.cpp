// The choice of image-file device by file name: the first device whose
// extension test accepts the name is built on it; there is no fall-back to
// the next one when that device then fails to open the file.

#include <stdexcept>

#include "capi/FirstAcceptingDevice.h"
#include "capi/KivFileInternal.h"
#include "qv3/Qv3FileDevice.h"
#include "tiff/TifFileDevice.h"

namespace Kiv {
namespace CApi {

namespace {

template <typename Name>
std::unique_ptr<IoImageFileDevice> chooseDevice(const Name& name)
{
    std::unique_ptr<IoImageFileDevice> device = firstAcceptingDevice<Qv3FileDevice, TifFileDevice>(name);
    if (!device)
        throw std::runtime_error("unrecognized file format");
    return device;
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
