/*
 * Implements a byte device whose content is a byte vector held in a private Impl, which is reached
 * through the base device's implementation pointer. open decides how the content is prepared and
 * sets the position to zero. readData, writeData and seek then move that one position over the
 * vector. readData sets the end flag that atEnd reports when it runs out of bytes, and each read,
 * write or seek clears the flag first. setData replaces the content whether or not the device is
 * open, and map hands out pointers straight into the vector, which later growth can move.
 */
#include "IoMemoryBuffer.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "Checked.h"

namespace Kiv {

class IoMemoryBuffer::Impl : public IoBaseDevice::Impl
{
public:
    bool open(OpenMode newMode) override
    {
        // A second open while the mode is not NotOpen throws before anything is changed.
        if (mode != NotOpen)
            throw std::logic_error("already open");
        endFlag = false;
        switch (newMode) {
        case WriteOnly:
        case ReadWriteTruncate:
            content.clear();
            appendBase = 0;
            break;
        case ReadOnly:
        case ReadWrite:
            appendBase = 0;
            break;
        case Append:
        case ReadAppend:
            // Append modes start appendBase at the current size. With 10 bytes of content, writes
            // land at offset 10 or later, while reads in ReadAppend still start at 0.
            appendBase = static_cast<long long>(content.size());
            break;
        default:
            // Any other mode reports failure and leaves the mode NotOpen; only the end flag has
            // been cleared.
            return false;
        }
        position = 0;
        mode = newMode;
        return true;
    }

    bool readable() const { return (mode & 0x101) != 0; }
    bool writable() const { return (mode & 0x106) != 0; }

    ByteVector content;
    bool endFlag = false;
    // Lowest offset writeData may write at; it is zero except in the append modes.
    long long appendBase = 0;
    long long position = 0;
};

IoMemoryBuffer::IoMemoryBuffer() : IoBaseDevice(std::make_unique<Impl>()) {}

IoMemoryBuffer::IoMemoryBuffer(unsigned long size, const void* data) : IoMemoryBuffer()
{
    setData(size, data);
}

IoMemoryBuffer::IoMemoryBuffer(const ByteVector& content) : IoMemoryBuffer()
{
    setData(content);
}

IoMemoryBuffer::IoMemoryBuffer(ByteVector&& content) : IoMemoryBuffer()
{
    setData(std::move(content));
}

IoMemoryBuffer::~IoMemoryBuffer() = default;

IoMemoryBuffer::Impl* IoMemoryBuffer::impl() const
{
    // The default constructor creates this Impl and every other constructor delegates to it, so
    // the downcast matches the stored object.
    return static_cast<Impl*>(baseImpl());
}

void IoMemoryBuffer::setData(unsigned long size, const void* data)
{
    Impl* d = impl();
    const char* src = static_cast<const char*>(data);
    const char* begin = d->content.data();
    if (src && size != 0 && begin && src >= begin && src < begin + d->content.size()) {
        // The source lies in our own content, which resizing may move or
        // shrink: take a copy first.
        ByteVector copy(src, src + size);
        d->content.resize(size);
        std::memcpy(d->content.data(), copy.data(), size);
    } else {
        d->content.resize(size);
        if (src && size != 0)
            std::memcpy(d->content.data(), src, size);
    }
    // Position and mode are kept. If the position now lies past the new size, the next read
    // returns 0 and sets the end flag.
    d->endFlag = false;
}

void IoMemoryBuffer::setData(const ByteVector& content)
{
    // Passing the buffer's own vector skips the self-assignment and leaves the content as it is.
    if (&content != &impl()->content)
        impl()->content = content;
    impl()->endFlag = false;
}

void IoMemoryBuffer::setData(ByteVector&& content)
{
    // Copies, as the const form does: the caller's vector stays unchanged.
    setData(static_cast<const ByteVector&>(content));
}

char* IoMemoryBuffer::data()
{
    return impl()->content.data();
}

const char* IoMemoryBuffer::data() const
{
    return impl()->content.data();
}

long long IoMemoryBuffer::size()
{
    return static_cast<long long>(impl()->content.size());
}

bool IoMemoryBuffer::atEnd() const
{
    if (impl()->mode == NotOpen)
        throw std::logic_error("device is not open");
    return impl()->endFlag;
}

bool IoMemoryBuffer::open(OpenMode mode)
{
    return impl()->open(mode);
}

long long IoMemoryBuffer::pos() const
{
    if (impl()->mode == NotOpen)
        throw std::logic_error("device is not open");
    return impl()->position;
}

void IoMemoryBuffer::seek(long long offset, Origin origin)
{
    Impl* d = impl();
    // Seeking past the end is allowed. A read there returns 0 and sets the end flag, and a write
    // pads the gap with zeros.
    d->endFlag = false;
    if (d->mode == NotOpen)
        throw std::logic_error("device is not open");
    long long base;
    switch (origin) {
    case Begin: base = 0; break;
    case Current: base = d->position; break;
    case End: base = static_cast<long long>(d->content.size()); break;
    default: throw std::invalid_argument("origin is incorrect");
    }
    long long target;
    // The seek throws when Checked::add reports that the sum cannot be formed, or when the target
    // lies before offset 0. In both cases the position is unchanged.
    if (!Checked::add(base, offset, target) || target < 0)
        throw std::invalid_argument("pos points before origin");
    d->position = target;
}

unsigned long IoMemoryBuffer::readData(void* dst, unsigned long count)
{
    Impl* d = impl();
    d->endFlag = false;
    if (!d->readable())
        throw std::logic_error("device is not open for read");
    const auto size = static_cast<unsigned long long>(d->content.size());
    const auto at = static_cast<unsigned long long>(d->position);
    if (at >= size) {
        d->endFlag = true;
        return 0;
    }
    unsigned long n = count;
    // A short read also sets the end flag. With 10 bytes, position 7 and count 5, n becomes 3, the
    // flag is set and the position ends at 10.
    if (count > size - at) {
        n = static_cast<unsigned long>(size - at);
        d->endFlag = true;
    }
    if (n != 0)
        std::memcpy(dst, d->content.data() + at, n);
    d->position += static_cast<long long>(n);
    return n;
}

unsigned long IoMemoryBuffer::writeData(const void* src, unsigned long count)
{
    Impl* d = impl();
    d->endFlag = false;
    if (!d->writable())
        throw std::logic_error("device is not open for write");
    if (d->position < d->appendBase)
        d->position = d->appendBase;
    unsigned long long end;
    // end is the offset just past the write. It must fit both the vector and the signed position;
    // otherwise the call throws before anything is written.
    if (!Checked::add(static_cast<unsigned long long>(d->position), count, end) ||
        end > static_cast<unsigned long long>(d->content.max_size()) ||
        end > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        throw std::length_error("memory buffer too large");
    if (end > d->content.size()) {
        const std::size_t oldSize = d->content.size();
        ByteVector copy;
        const char* s = static_cast<const char*>(src);
        if (count != 0 && s >= d->content.data() && s < d->content.data() + oldSize) {
            // Writing part of our own content: growing may move it.
            copy.assign(s, s + count);
            src = copy.data();
        }
        d->content.resize(end);
        // Bytes between the old end and the write position, left by a seek past the end, become
        // zeros. The span being written is zeroed as well and is then overwritten by the memcpy.
        std::memset(d->content.data() + oldSize, 0, end - oldSize);
        if (count != 0)
            std::memcpy(d->content.data() + d->position, src, count);
    } else if (count != 0) {
        // memmove, because src may overlap the destination inside the buffer's own content.
        std::memmove(d->content.data() + d->position, src, count);
    }
    d->position += static_cast<long long>(count);
    return count;
}

void* IoMemoryBuffer::map(long long offset, unsigned long length)
{
    Impl* d = impl();
    if (!d->readable())
        throw std::logic_error("device is not open for read");
    // The returned pointer stays valid only until writeData or setData resizes or replaces the
    // content.
    if (!Checked::rangeInside(offset, length, d->content.size()))
        throw std::logic_error("cannot map beyond end");
    return d->content.data() + offset;
}

void IoMemoryBuffer::unmap(void* address)
{
    Impl* d = impl();
    if (!d->readable())
        throw std::logic_error("device is not open for read");
    const char* a = static_cast<const char*>(address);
    const char* begin = d->content.data();
    // unmap only checks that the address lies inside the content; nothing is released.
    if (!begin || a < begin || a >= begin + d->content.size())
        throw std::logic_error("invalid address");
}

} // namespace Kiv
