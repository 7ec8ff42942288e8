/*
 * Presents a frame held in several TIFF files, one part per file and plane, as a single image-data
 * device. For writing, open reserves every part's file first, then opens the parts, and settles
 * the reservations only once all of them have opened. A failure at any point unwinds through
 * undoOpen, which stages and then drops what the opened parts wrote, and through unreserve, which
 * removes the files the reservations created. close hands all parts to ImageData::closeTogether.
 * Pixel and layout calls resolve the current plane to its part and forward to it.
 */
#include "json/JsonImageDataN.h"

#include <system_error>
#include <stdexcept>

#include "json/JsonImageData.h"

namespace Kiv {

// targets.at(i) throws std::out_of_range when there are fewer targets than paths; extra targets
// are ignored, since the number of parts follows the paths.
JsonFileDevice::ImageDataN::ImageDataN(const std::vector<std::string>& pathsUtf8,
                                       const std::vector<ImageData::Target>& targets,
                                       const nlohmann::json& attributes, const nlohmann::json& metadata,
                                       const std::string& writeRefusal)
{
    m_parts.reserve(pathsUtf8.size());
    for (std::size_t i = 0; i < pathsUtf8.size(); ++i)
        m_parts.push_back(std::make_shared<ImageData>(pathsUtf8[i], targets.at(i), attributes, metadata, writeRefusal));
}

JsonFileDevice::ImageDataN::~ImageDataN()
{
    // A destructor must not throw, and close can throw when a TIFF cannot be finished or a file
    // cannot be put in place.
    try {
        if (openMode() != NotOpen)
            close();
    } catch (...) {
    }
}

bool JsonFileDevice::ImageDataN::open(OpenMode mode)
{
    if (openMode() != NotOpen)
        throw std::logic_error("already open");
    // With no parts there is no plane to open, so the device stays closed.
    if (m_parts.empty())
        return false;
    const bool writing = (mode & Write) != 0;
    // The lambda runs over every part, including parts whose reserve was never reached; unreserve
    // removes a file only when reserve created it.
    const auto unreserve = [&] {
        if (writing)
            for (const auto& p : m_parts)
                p->unreserve();
    };
    if (writing) {
        // reserve throws the write refusal; the catch releases the earlier reservations before
        // rethrowing.
        try {
            for (const auto& p : m_parts)
                if (!p->reserve()) {
                    unreserve();
                    return false;
                }
        } catch (...) {
            unreserve();
            throw;
        }
    }
    // The base device is marked open before the parts, so undoOpen finds it open and closes it
    // again when a part fails.
    IoImageDataDevice::open(mode);
    bool opened = true;
    try {
        // Parts open in order and the first refusal stops the loop; later parts stay unopened, and
        // undoOpen skips them because it checks each part's mode.
        for (const auto& p : m_parts)
            if (!p->open(mode)) {
                opened = false;
                break;
            }
    } catch (...) {
        // undoOpen stages and drops what the opened parts wrote; unreserve then removes the files
        // that reserve created.
        undoOpen();
        unreserve();
        throw;
    }
    if (!opened) {
        undoOpen();
        unreserve();
        return false;
    }
    // The reservations are settled only once every part is open; until then any failure can still
    // remove their files.
    if (writing)
        for (const auto& p : m_parts)
            p->settle();
    // The device takes the mode the first part reports, not the one requested.
    IoImageDataDevice::open(m_parts.front()->openMode());
    return true;
}

void JsonFileDevice::ImageDataN::undoOpen() noexcept
{
    if (openMode() != NotOpen)
        IoImageDataDevice::close();
    // Each part is finished with closeStaged and then dropStaged instead of close, so a failed
    // open never puts a new file in place: a file written beside the old one goes, and one
    // rewritten in place gets its old bytes back.
    for (const auto& p : m_parts) {
        try {
            if (p->openMode() != NotOpen)
                p->closeStaged();
        } catch (...) {
        }
        // This runs even when closeStaged threw or the part never opened.
        p->dropStaged();
    }
    // Whatever was staged for the frame is dropped: its record goes.
    m_parts.front()->endRecord();
}

void JsonFileDevice::ImageDataN::close()
{
    // The base is closed first, so an unopened device throws "already closed" before any part is
    // touched.
    IoImageDataDevice::close();
    // Raw pointers are enough here, because m_parts keeps every part alive for the whole call.
    std::vector<ImageData*> parts;
    parts.reserve(m_parts.size());
    for (const auto& p : m_parts)
        parts.push_back(p.get());
    ImageData::closeTogether(parts);
}

JsonFileDevice::ImageData& JsonFileDevice::ImageDataN::part() const
{
    // The negative check comes first, so the cast cannot turn a negative plane into a huge
    // valid-looking index. With 3 parts, planes 0 to 2 pass, while 3 or -1 throw.
    if (m_currentPlane < 0 || static_cast<unsigned long long>(m_currentPlane) >= m_parts.size())
        throw std::out_of_range("JsonFileDevice::ImageDataN: plane out of range");
    ImageData& p = *m_parts[static_cast<std::size_t>(m_currentPlane)];
    // The abort flag is copied on every access, so a flag set on this device after open still
    // reaches the part doing the work.
    p.setAbortFlag(abortFlag());
    return p;
}

const char* JsonFileDevice::ImageDataN::memoryMappedPlane() const { return part().memoryMappedPlane(); }
bool JsonFileDevice::ImageDataN::isTiled(long long* tileWidth, long long* tileHeight) const
{
    return part().isTiled(tileWidth, tileHeight);
}
bool JsonFileDevice::ImageDataN::isStriped(long long* stripHeight) const { return part().isStriped(stripHeight); }
IoImageDataDevice::Interpretation JsonFileDevice::ImageDataN::interpretation() const
{
    return part().interpretation();
}
IoImageDataDevice::DataFormat JsonFileDevice::ImageDataN::dataFormat() const { return part().dataFormat(); }
long long JsonFileDevice::ImageDataN::width() const { return part().width(); }
long long JsonFileDevice::ImageDataN::height() const { return part().height(); }
long long JsonFileDevice::ImageDataN::bitsPerComponentUsed() const { return part().bitsPerComponentUsed(); }
long long JsonFileDevice::ImageDataN::bitsPerComponentStored() const { return part().bitsPerComponentStored(); }
long long JsonFileDevice::ImageDataN::componentsPerPixel() const { return part().componentsPerPixel(); }
long long JsonFileDevice::ImageDataN::lineAlignment() const { return part().lineAlignment(); }
// The count comes from the parts alone and is available even while the device is closed.
long long JsonFileDevice::ImageDataN::planes() const { return static_cast<long long>(m_parts.size()); }
long long JsonFileDevice::ImageDataN::currentPlane() const { return m_currentPlane; }
void JsonFileDevice::ImageDataN::setCurrentPlane(long long plane) { m_currentPlane = plane; }
long long JsonFileDevice::ImageDataN::currentTileX() const { return part().currentTileX(); }
long long JsonFileDevice::ImageDataN::currentTileY() const { return part().currentTileY(); }
void JsonFileDevice::ImageDataN::setCurrentTile(long long x, long long y) { part().setCurrentTile(x, y); }
long long JsonFileDevice::ImageDataN::currentStrip() const { return part().currentStrip(); }
void JsonFileDevice::ImageDataN::setCurrentStrip(long long row) { part().setCurrentStrip(row); }
void JsonFileDevice::ImageDataN::readCurrentPlane(void* dst, long long stride) { part().readCurrentPlane(dst, stride); }
void JsonFileDevice::ImageDataN::readCurrentTile(void* dst, long long stride) { part().readCurrentTile(dst, stride); }
void JsonFileDevice::ImageDataN::readCurrentStrip(void* dst, long long stride) { part().readCurrentStrip(dst, stride); }
void JsonFileDevice::ImageDataN::writeCurrentPlane(const void* src, long long stride)
{
    part().writeCurrentPlane(src, stride);
}
void JsonFileDevice::ImageDataN::writeCurrentTile(const void* src, long long stride)
{
    part().writeCurrentTile(src, stride);
}
void JsonFileDevice::ImageDataN::writeCurrentStrip(const void* src, long long stride)
{
    part().writeCurrentStrip(src, stride);
}

// Rectangle access is not forwarded to the parts; both calls throw std::logic_error.
void JsonFileDevice::ImageDataN::readCurrentPlaneRect(void*, long long, const Rectangle&)
{
    throw std::logic_error("JsonFileDevice::ImageData::readCurrentPlane: not implemented");
}

void JsonFileDevice::ImageDataN::writeCurrentPlaneRect(const void*, long long, const Rectangle&)
{
    throw std::logic_error("JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
}

} // namespace Kiv
