#pragma once

// Descriptors written by hand into a temporary folder and opened through the
// device.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/JsonFileDevice.h"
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

} // namespace JsonTest
