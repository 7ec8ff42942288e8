#include "IoImageDataDevice.h"

#include "Exception.h"

namespace Kiv {

IoImageDataDevice::IoImageDataDevice()
    : m_properties{{PropertyReserved, 0}, {PropertyThreadCount, -1}, {PropertyThrowOnReadError, 0}}
{
}

IoImageDataDevice::~IoImageDataDevice() = default;

bool IoImageDataDevice::open(OpenMode mode)
{
    m_openMode = mode;
    return true;
}

void IoImageDataDevice::close()
{
    if (m_openMode == NotOpen)
        throw std::logic_error("IoImageDataDevice::close: already closed");
    m_openMode = NotOpen;
}

bool IoImageDataDevice::shouldFix16bitDataOverflow(unsigned short* mask) const
{
    const long long bits = bitsPerComponentUsed();
    if (bits < 9 || bits > 15)
        return false;
    if (mask)
        *mask = static_cast<unsigned short>((1u << bits) - 1u);
    return true;
}

void IoImageDataDevice::throwIfAborted() const
{
    if (m_abortFlag && m_abortFlag->load(std::memory_order_relaxed))
        throw Exception::Aborted();
}

void IoImageDataDevice::packedImage(void*, long long) { throw std::logic_error("not implemented"); }
void IoImageDataDevice::setPackedImage(const void*, long long) { throw std::logic_error("not implemented"); }
void IoImageDataDevice::planarImage(void*, long long) { throw std::logic_error("not implemented"); }
void IoImageDataDevice::packedImageToFloat(float*, long long) { throw std::logic_error("not implemented"); }
void IoImageDataDevice::packedImageRect(void*, long long, const Rectangle&) { throw std::logic_error("not implemented"); }
void IoImageDataDevice::packedImageRectToFloat(float*, long long, const Rectangle&) { throw std::logic_error("not implemented"); }

} // namespace Kiv
