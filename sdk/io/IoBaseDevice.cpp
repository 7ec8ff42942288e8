/*
 * Keeps the open mode shared by the byte devices. IoBaseDevice forwards open and close to the
 * virtual methods of its Impl, so a derived Impl adds its own resources behind the same calls.
 * Mode queries test bit masks on the stored mode, and the destructor closes through the Impl
 * unless the device is closed or marked KeepOpen.
 */
#include "IoBaseDevice.h"

#include <stdexcept>

namespace Kiv {

void IoBaseDevice::Impl::close()
{
    mode = NotOpen;
}

bool IoBaseDevice::Impl::open(OpenMode newMode)
{
    if (mode != NotOpen)
        throw std::logic_error("already open");
    mode = newMode;
    // Opening with NotOpen returns false and leaves the device closed; this base open does not
    // check isAcceptedMode.
    return mode != NotOpen;
}

IoBaseDevice::IoBaseDevice() : d(std::make_unique<Impl>()) {}

IoBaseDevice::IoBaseDevice(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

IoBaseDevice::~IoBaseDevice()
{
    closeOnDestruction();
}

void IoBaseDevice::closeOnDestruction() noexcept
{
    // d is null when the device was built from an empty Impl pointer.
    if (!d || d->mode == NotOpen || (d->mode & KeepOpen))
        return;
    try {
        d->close();
    } catch (...) {
        // Destructors never throw; an explicit close() reports failures.
    }
    // Reset even when close threw, so the mode never reports open afterwards.
    d->mode = NotOpen;
}

IoDevice::OpenMode IoBaseDevice::openMode() const
{
    return d->mode;
}

bool IoBaseDevice::open(OpenMode mode)
{
    return d->open(mode);
}

void IoBaseDevice::close()
{
    d->close();
}

bool IoBaseDevice::isAcceptedMode(OpenMode mode)
{
    switch (mode) {
    case ReadOnly:
    case WriteOnly:
    case Append:
    case ReadWrite:
    case ReadWriteTruncate:
    case ReadAppend:
        return true;
    default:
        return false;
    }
}

bool IoBaseDevice::isOpen() const
{
    return d->mode != NotOpen;
}

bool IoBaseDevice::isReadible() const
{
    // 0x101 is ReadOnly plus Update: Append (0x4) gives 0, so it is not readable, while ReadAppend
    // (0x104) is.
    return (d->mode & 0x101) != 0;
}

bool IoBaseDevice::isWritable() const
{
    // 0x106 covers WriteOnly, Append and Update: ReadWrite (0x101) leaves 0x100, so it counts as
    // writable.
    return (d->mode & 0x106) != 0;
}

bool IoBaseDevice::isTruncated() const
{
    return (d->mode & WriteOnly) != 0;
}

bool IoBaseDevice::isSequential() const
{
    return false;
}

bool IoBaseDevice::getChar(char* c)
{
    char byte = 0;
    const bool got = readData(&byte, 1) == 1;
    // On failure *c is set to 0, not left as it was.
    if (c)
        *c = got ? byte : 0;
    return got;
}

bool IoBaseDevice::putChar(char c)
{
    return writeData(&c, 1) == 1;
}

void IoBaseDevice::setOpenMode(OpenMode mode)
{
    d->mode = mode;
}

} // namespace Kiv
