#pragma once

#include <memory>

#include "io/IoImageFileDevice.h"

namespace Kiv {

// A new, closed device of the first of Devices, in the order given, whose
// static name test isAcceptableFilename takes the name, built on that name;
// null when none takes it. Only the extension decides: there is no fall-back
// to the next device when the chosen one later fails to open the file.
template <typename... Devices, typename Name>
std::unique_ptr<IoImageFileDevice> firstAcceptingDevice(const Name& name)
{
    std::unique_ptr<IoImageFileDevice> device;
    static_cast<void>(
        ((Devices::isAcceptableFilename(name) ? (device = std::make_unique<Devices>(name), true) : false) || ...));
    return device;
}

} // namespace Kiv
