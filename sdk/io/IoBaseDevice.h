#pragma once

#include <memory>

#include "Checked.h"
#include "IoDevice.h"

namespace Kiv {

// Common base of the byte devices: keeps the open mode in a private
// implementation object that each device extends with its own state.
class IoBaseDevice : public IoDevice
{
public:
    class Impl
    {
    public:
        virtual ~Impl() = default;
        virtual void close();
        virtual bool open(OpenMode mode);

        OpenMode mode = NotOpen;
    };

    IoBaseDevice();
    explicit IoBaseDevice(std::unique_ptr<Impl> impl);
    ~IoBaseDevice() override;

    IoBaseDevice(const IoBaseDevice&) = delete;
    IoBaseDevice& operator=(const IoBaseDevice&) = delete;

    OpenMode openMode() const override;
    bool open(OpenMode mode) override;
    void close() override;

    bool isOpen() const;
    bool isReadible() const;
    bool isWritable() const;
    bool isTruncated() const;
    bool isSequential() const;

    bool getChar(char* c);
    bool putChar(char c);

    // Stores the mode unchanged; opens, closes and truncates nothing.
    void setOpenMode(OpenMode mode);

    // Reads up to n bytes into a new container. The container never grows
    // beyond the bytes left before the device's end, so a count taken from a
    // damaged file cannot cause a huge allocation.
    template <typename Container>
    Container readSome(unsigned long n)
    {
        const std::uint64_t left = Checked::remaining(*this);
        Container c;
        c.resize(n < left ? n : static_cast<unsigned long>(left));
        const unsigned long got = c.empty() ? 0 : readData(c.data(), static_cast<unsigned long>(c.size()));
        c.resize(got);
        return c;
    }

protected:
    Impl* baseImpl() const { return d.get(); }

    // True for the six modes the byte devices accept.
    static bool isAcceptedMode(OpenMode mode);

private:
    void closeOnDestruction() noexcept;

    std::unique_ptr<Impl> d;
};

} // namespace Kiv
