/*
 * An image file held in memory for tests: its documents are public members a test fills in, and
 * the overridden accessors hand out copies of them. Open and close only track the open mode and
 * options. Every document accessor first requires the device to be open, and every setter also
 * requires a write mode. Calls that take a frame index check it against sequenceCount(), which
 * multiplies the loop counts read from experimentDocument. The whole-file operations only append a
 * text to fileCalls and report success.
 */
#include "support/TestImageFileDevice.h"

#include <stdexcept>

#include "io/Checked.h"

using nlohmann::json;
using Kiv::IoDevice;

namespace Qv3Test {

TestImageFileDevice::TestImageFileDevice(std::string fileName)
    : m_fileName(std::move(fileName))
{
}

TestImageFileDevice::~TestImageFileDevice()
{
    // close only resets the mode, so destroying a device that was never opened or is already
    // closed does nothing more.
    close();
}

bool TestImageFileDevice::open(IoDevice::OpenMode mode, OpenOptions options, int* code)
{
    if (m_mode != IoDevice::NotOpen)
        throw std::logic_error("device is already open");
    if (mode == IoDevice::NotOpen)
        throw std::invalid_argument("open mode is empty");
    // A missing file leaves the mode at NotOpen, so every later accessor still throws "device is
    // not open".
    if (!fileExists) {
        if (code)
            *code = -1;
        return false;
    }
    m_mode = mode;
    m_options = options;
    return true;
}

void TestImageFileDevice::close()
{
    m_mode = IoDevice::NotOpen;
}

std::vector<unsigned int> TestImageFileDevice::loopCounts() const
{
    std::vector<unsigned int> counts;
    // Each element of experimentDocument must carry a "count" convertible to unsigned; at() throws
    // on an element without one.
    for (const json& loop : experimentDocument)
        counts.push_back(loop.at("count").get<unsigned int>());
    return counts;
}

std::uint32_t TestImageFileDevice::sequenceCount()
{
    requireOpen();
    const std::vector<unsigned int> counts = loopCounts();
    if (counts.empty())
        return framesWithoutLoops;
    // With counts [3, 4] this gives 12 frames. A zero count gives 0 frames, and a product past 32
    // bits throws instead of wrapping.
    std::uint32_t frames = 1;
    for (unsigned int count : counts)
        if (!Kiv::Checked::mul(frames, count, frames))
            throw std::runtime_error("too many frames");
    return frames;
}

// Frame n's tuple is n written in the mixed radix of the loop counts, the
// outermost loop as the most significant digit; so the tuples ascend with n.
bool TestImageFileDevice::sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index)
{
    requireOpen();
    const std::vector<unsigned int> counts = loopCounts();
    // A tuple of the wrong length, or with any index at or past its loop's count, returns false
    // and leaves *index untouched. With counts [3, 4], the tuple [2, 1] gives 2 * 4 + 1 = 9.
    if (loopIndexes.size() != counts.size())
        return false;
    unsigned int n = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (loopIndexes[i] >= counts[i])
            return false;
        n = n * counts[i] + loopIndexes[i]; // below sequenceCount(), which fits
    }
    if (index)
        *index = n;
    return true;
}

std::vector<unsigned int> TestImageFileDevice::loopIndexes(unsigned int index)
{
    requireFrame(index);
    const std::vector<unsigned int> counts = loopCounts();
    std::vector<unsigned int> tuple(counts.size());
    // Peels digits from the innermost loop outward, the reverse of sequenceIndex. With counts [3,
    // 4], frame 9 gives 9 % 4 = 1, then 9 / 4 = 2 and 2 % 3 = 2, so [2, 1]. With no loops every
    // valid frame gives an empty tuple.
    for (std::size_t i = counts.size(); i-- > 0;) {
        tuple[i] = index % counts[i];
        index /= counts[i];
    }
    return tuple;
}

std::vector<std::vector<unsigned int>> TestImageFileDevice::allLoopIndexes()
{
    std::vector<std::vector<unsigned int>> all;
    // sequenceCount() enforces the open state, and the tuples come out in ascending frame order.
    const std::uint32_t frames = sequenceCount();
    for (std::uint32_t n = 0; n < frames; ++n)
        all.push_back(loopIndexes(n));
    return all;
}

json TestImageFileDevice::rawMetadata()
{
    requireOpen();
    return rawMetadataDocument;
}

json TestImageFileDevice::attributes()
{
    requireOpen();
    return attributesDocument;
}

void TestImageFileDevice::setAttributes(const json& attributes)
{
    requireWritable();
    attributesDocument = attributes;
}

json TestImageFileDevice::metadata()
{
    requireOpen();
    return metadataDocument;
}

void TestImageFileDevice::setMetadata(const json& metadata)
{
    requireWritable();
    metadataDocument = metadata;
}

json TestImageFileDevice::frameMetadata(unsigned int index, const std::string& pointer)
{
    requireFrame(index);
    auto it = frameMetadataDocuments.find(index);
    const json document = it == frameMetadataDocuments.end() ? json::object() : it->second;
    // A non-empty pointer is resolved as a JSON pointer inside the frame's document, and at()
    // throws when the path is absent.
    return pointer.empty() ? document : document.at(json::json_pointer(pointer));
}

void TestImageFileDevice::setFrameMetadata(unsigned int index, const json& frameMetadata)
{
    // The write check runs before the index check, so a read-only device reports the write error
    // even for a bad index.
    requireWritable();
    requireFrame(index);
    frameMetadataDocuments[index] = frameMetadata;
}

json TestImageFileDevice::experiment()
{
    // Returns a copy. experimentRef hands out the member itself, whose contents change on a later
    // setExperiment.
    return experimentRef();
}

const json& TestImageFileDevice::experimentRef()
{
    requireOpen();
    return experimentDocument;
}

void TestImageFileDevice::setExperiment(const json& experiment)
{
    requireWritable();
    experimentDocument = experiment;
}

json TestImageFileDevice::textInfo()
{
    requireOpen();
    return textInfoDocument;
}

void TestImageFileDevice::setTextInfo(const json& textInfo)
{
    requireWritable();
    textInfoDocument = textInfo;
}

std::unique_ptr<Kiv::IoImageDataDevice> TestImageFileDevice::imageData(unsigned int index)
{
    // The index is checked even when no factory is set.
    requireFrame(index);
    return makeImageData ? makeImageData(index) : nullptr;
}

json TestImageFileDevice::customMetadata(const std::string& name)
{
    requireOpen();
    if (name.empty())
        throw std::invalid_argument("name is empty");
    auto it = customData.find(name);
    // An unknown name gives a null JSON value, not an error.
    return it == customData.end() ? json() : it->second;
}

json TestImageFileDevice::customMetadata(const std::string& name, unsigned int index)
{
    // The frame index is checked before the name.
    requireFrame(index);
    if (name.empty())
        throw std::invalid_argument("name is empty");
    auto it = frameCustomData.find({name, index});
    return it == frameCustomData.end() ? json() : it->second;
}

bool TestImageFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const
{
    // None of the whole-file calls require the device to be open, and none touches the file
    // system.
    fileCalls.push_back("copy " + from + " " + to + " " + (overwrite ? "1" : "0"));
    return true;
}

bool TestImageFileDevice::moveFile(const std::string& from, const std::string& to) const
{
    fileCalls.push_back("move " + from + " " + to);
    return true;
}

bool TestImageFileDevice::deleteFile(const std::string& name) const
{
    fileCalls.push_back("delete " + name);
    return true;
}

void TestImageFileDevice::requireOpen() const
{
    if (m_mode == IoDevice::NotOpen)
        throw std::logic_error("device is not open");
}

void TestImageFileDevice::requireWritable() const
{
    requireOpen();
    // Any one of the WriteOnly, Append or Update bits counts as writable; a read-only mode throws.
    if ((m_mode & (IoDevice::WriteOnly | IoDevice::Append | IoDevice::Update)) == 0)
        throw std::logic_error("device is not open for writing");
}

void TestImageFileDevice::requireFrame(unsigned int index)
{
    // Goes through sequenceCount(), so it also throws on a closed device or an overflowing frame
    // count.
    if (index >= sequenceCount())
        throw std::out_of_range("frame index out of range");
}

} // namespace Qv3Test
