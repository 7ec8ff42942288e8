#pragma once

// Descriptors written by hand into a temporary folder and opened through the
// device.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "io/IoImageDataDevice.h"
#include "json/JsonFileDevice.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace JsonTest {

using nlohmann::json;

class DescriptorTest : public ::testing::Test
{
protected:
    // Writes text to `name` in the folder and opens a device on it.
    std::unique_ptr<Kiv::JsonFileDevice> open(const std::string& text,
                                              Kiv::IoDevice::OpenMode mode = Kiv::IoDevice::ReadOnly,
                                              const std::string& name = "run.json")
    {
        Qv3Test::writeFile(dir.file(name), text);
        auto device = std::make_unique<Kiv::JsonFileDevice>(dir.file(name));
        EXPECT_TRUE(device->open(mode, Kiv::IoImageFileDevice::NoOptions, nullptr));
        return device;
    }

    std::unique_ptr<Kiv::JsonFileDevice> open(const json& doc,
                                              Kiv::IoDevice::OpenMode mode = Kiv::IoDevice::ReadOnly)
    {
        return open(doc.dump(), mode);
    }

    Qv3Test::TempDir dir;
};

// The names a folder holds, hidden ones (a staged copy's) included, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Attributes of a small 16-bit frame sequence, plus extra members.
inline json attributesFor(std::int64_t sequenceCount, std::int64_t componentCount = 1)
{
    return json{{"widthPx", 4},
                {"heightPx", 2},
                {"componentCount", componentCount},
                {"bitsPerComponentInMemory", 16},
                {"sequenceCount", sequenceCount}};
}

// A descriptor of 4 x 2 frames, one file each, named as given.
inline json descriptorOf(const std::vector<std::string>& frames)
{
    json entries = json::array();
    for (const std::string& name : frames)
        entries.push_back({{"files", {name}}});
    return {{"attributes", attributesFor(static_cast<std::int64_t>(frames.size()))}, {"frames", entries}};
}

// The 16-bit samples of a 4 x 2 frame, start, start + 1, ...
inline std::vector<unsigned char> samples(int start)
{
    std::vector<unsigned char> out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<unsigned char>((start + i) & 0xFF));
        out.push_back(static_cast<unsigned char>((start + i) >> 8));
    }
    return out;
}

inline std::string asText(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Writes frame `index` of an open descriptor; false when the frame's file
// cannot be opened for writing.
inline bool writeFrame(Kiv::JsonFileDevice& device, unsigned index, int start)
{
    auto frame = device.imageData(index);
    if (!frame->open(Kiv::IoImageDataDevice::Write))
        return false;
    const auto pixels = samples(start);
    frame->writeCurrentPlane(pixels.data(), 8);
    frame->close();
    return true;
}

// The samples of frame `index`, or "" when it does not open.
inline std::string readFrame(Kiv::JsonFileDevice& device, unsigned index)
{
    auto frame = device.imageData(index);
    if (!frame->open(Kiv::IoImageDataDevice::Read))
        return "";
    std::string out(16, '\0');
    frame->readCurrentPlane(out.data(), 8);
    return out;
}

// The status of the name itself (a link is not followed); zeros when
// nothing is there.
inline struct stat statusOf(const std::filesystem::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// Other users, for folders shared with them.
using Qv3Test::becomeNobody;
using Qv3Test::giveToNobody;
using Qv3Test::nobody;
using Qv3Test::nogroup;
using Qv3Test::notOrdinary;

} // namespace JsonTest
