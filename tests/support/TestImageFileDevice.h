#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/IoFile.h"
#include "io/IoImageFileDevice.h"

namespace Qv3Test {

// An image file held in memory, for tests of code that talks to any
// image-file device. Its documents are plain members that a test fills in;
// the frames are the points of the loops in `experimentDocument` (each loop
// object's "count"), outermost loop first, or `framesWithoutLoops` frames
// when there are no loops. It also offers the whole-file operations, which
// only record their calls.
class TestImageFileDevice : public Kiv::IoImageFileDevice, public Kiv::IoFile
{
public:
    explicit TestImageFileDevice(std::string fileName = "memory.test");
    ~TestImageFileDevice() override;

    nlohmann::json rawMetadataDocument = nlohmann::json::object();
    nlohmann::json attributesDocument = nlohmann::json::object();
    nlohmann::json metadataDocument = nlohmann::json::object();
    nlohmann::json experimentDocument = nlohmann::json::array();
    nlohmann::json textInfoDocument = nlohmann::json::object();
    std::map<unsigned int, nlohmann::json> frameMetadataDocuments; // a frame without one has {}
    std::map<std::string, nlohmann::json> customData;
    std::map<std::pair<std::string, unsigned int>, nlohmann::json> frameCustomData;
    unsigned int framesWithoutLoops = 1;
    // When false, open fails as for a missing file and stores the code -1.
    bool fileExists = true;
    // Makes the pixel-data device of a frame; without it imageData gives null.
    std::function<std::unique_ptr<Kiv::IoImageDataDevice>(unsigned int)> makeImageData;
    // One text per whole-file call: "copy <from> <to> <overwrite>",
    // "move <from> <to>", "delete <name>".
    mutable std::vector<std::string> fileCalls;

    OpenOptions openOptions() const { return m_options; }

    bool open(Kiv::IoDevice::OpenMode mode, OpenOptions options, int* code) override;
    void close() override;
    Kiv::IoDevice::OpenMode openMode() const override { return m_mode; }
    std::string filename() const override { return m_fileName; }
    std::uint32_t sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index) override;
    std::vector<unsigned int> loopIndexes(unsigned int index) override;
    std::vector<std::vector<unsigned int>> allLoopIndexes() override;
    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    nlohmann::json frameMetadata(unsigned int index, const std::string& pointer) override;
    void setFrameMetadata(unsigned int index, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;
    std::unique_ptr<Kiv::IoImageDataDevice> imageData(unsigned int index) override;
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned int index) override;
    const nlohmann::json& experimentRef() override;

    bool copyFile(const std::string& from, const std::string& to, bool overwrite) const override;
    bool moveFile(const std::string& from, const std::string& to) const override;
    bool deleteFile(const std::string& name) const override;

private:
    std::vector<unsigned int> loopCounts() const;
    void requireOpen() const;
    void requireWritable() const;
    void requireFrame(unsigned int index);

    std::string m_fileName;
    Kiv::IoDevice::OpenMode m_mode = Kiv::IoDevice::NotOpen;
    OpenOptions m_options = NoOptions;
};

} // namespace Qv3Test
