#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/IoImageDataDevice.h"
#include "json/JsonFileDevice.h"
#include "json/JsonImageData.h"

namespace Kiv {

// A frame of a JSON descriptor held in one TIFF file per component. Each
// file becomes one plane, in the order the descriptor lists them; every
// operation but open, close and the plane selection goes to the file of
// the current plane, so the shared packed and planar reads assemble the
// frame plane by plane.
class JsonFileDevice::ImageDataN : public IoImageDataDevice
{
public:
    // One part per path and target, each with the same attributes, metadata
    // and write refusal (see ImageData).
    ImageDataN(const std::vector<std::string>& pathsUtf8, const std::vector<ImageData::Target>& targets,
               const nlohmann::json& attributes, const nlohmann::json& metadata,
               const std::string& writeRefusal = {});
    // Closes an open device; failures are swallowed.
    ~ImageDataN() override;

    ImageDataN(const ImageDataN&) = delete;
    ImageDataN& operator=(const ImageDataN&) = delete;

    // Opens every part with the mode; false, with nothing left open, when
    // one fails or there are no parts. To write, every part's file is opened
    // (or created) before any is truncated, so a file that cannot be written
    // leaves the others as they were; files created for a failed open are
    // removed again. std::logic_error when already open.
    bool open(OpenMode mode) override;
    // Closes every open part, carrying on past a failure, which is then
    // rethrown. Throws "IoImageDataDevice::close: already closed" when not
    // open.
    void close() override;

    const char* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* stripHeight) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long long width() const override;
    long long height() const override;
    long long bitsPerComponentUsed() const override;
    long long bitsPerComponentStored() const override;
    long long componentsPerPixel() const override;
    long long lineAlignment() const override;
    // The number of files.
    long long planes() const override;
    long long currentPlane() const override;
    // Any value is kept; operations on a plane outside the files throw
    // std::out_of_range.
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

private:
    // The part of the current plane, carrying this device's abort flag.
    ImageData& part() const;
    // After a failed open: back to closed, with no part left open.
    void undoOpen() noexcept;

    long long m_currentPlane = 0;
    std::vector<std::shared_ptr<ImageData>> m_parts;
};

} // namespace Kiv
