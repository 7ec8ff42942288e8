#pragma once

namespace Kiv {

// The Qv3 container device. Its chunk layer, Qv3FileDevice::ChunkedDevice, is
// declared here and defined in Qv3ChunkedDevice.h.
class Qv3FileDevice
{
public:
    class ChunkedDevice;
};

} // namespace Kiv
