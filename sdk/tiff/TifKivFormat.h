#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tiff/TifBaseFormat.h"
#include "tiff/TifKivBlobs.h"

namespace Kiv {

// The maker's TIFF flavour: a multi-directory TIFF whose directories all
// have the size of the first, each frame stored as compPlanes consecutive
// directories, and the acquisition's metadata in private blob tags (lite
// variants, serialised variants and raw blocks such as the frame times).
// Read only. The documents are derived once per open, on first use.
class TifFileDevice::KivFormat : public TifFileDevice::BaseFormat
{
public:
    // The format of a flavour file opened for reading, or null: for a file
    // being written and for a file without any of the four blob tags.
    // Leaves the directory it describes loaded.
    static std::unique_ptr<KivFormat> create(TIFF* tif);

    // dirOffsets: where each directory starts, as libtiff's walk found them.
    KivFormat(TIFF* tif, const Fields& fields, std::vector<std::uint64_t> dirOffsets, std::uint32_t compPlanes,
              TifKivBlobs::Named data, TifKivBlobs::Named variant, TifKivBlobs::PerFrame dataSeq,
              TifKivBlobs::PerFrame variantSeq);
    ~KivFormat() override;

    long long planes() const override;
    void readPlane(std::uint32_t seq, std::uint32_t plane, void* dst, long long stride) override;
    void readTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y, void* dst,
                  long long stride) override;
    void readStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, void* dst, long long stride) override;
    void writePlane(std::uint32_t seq, std::uint32_t plane, const void* src, long long stride) override;
    void writeTile(std::uint32_t seq, std::uint32_t plane, std::uint32_t x, std::uint32_t y, const void* src,
                   long long stride) override;
    void writeStrip(std::uint32_t seq, std::uint32_t plane, std::uint32_t row, const void* src,
                    long long stride) override;
    const std::vector<std::vector<unsigned int>>& allLoopIndexes() override;
    nlohmann::json attributes() override;
    ByteVector customData(const std::string& name) override;
    ByteVector customData(const std::string& name, std::uint32_t seq) override;
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, std::uint32_t seq) override;
    const nlohmann::json& experiment() override;
    nlohmann::json frameMetadata(std::uint32_t seq, const std::string& name) override;
    nlohmann::json metadata() override;
    nlohmann::json rawMetadata() override;
    nlohmann::json textInfo() override;

    std::uint32_t compPlanes() const { return m_compPlanes; }
    std::uint32_t frames() const { return m_seqCount; }

private:
    // Directory and sample plane of a frame's plane; std::out_of_range for
    // frames and planes the file does not have.
    std::uint32_t directoryOf(std::uint32_t seq, std::uint32_t plane, std::uint32_t* sample) const;

    const nlohmann::json& raw();
    const nlohmann::json& cachedAttributes();
    const nlohmann::json& cachedExperiment();
    const nlohmann::json& cachedTextInfo();
    const nlohmann::json& cachedGlobalMetadata();
    const nlohmann::json& cachedMetadata();
    const std::vector<double>& frameTimes();

    std::uint32_t m_compPlanes;
    std::uint32_t m_seqCount;
    TifKivBlobs::Named m_data;
    TifKivBlobs::Named m_variant;
    TifKivBlobs::PerFrame m_dataSeq;
    TifKivBlobs::PerFrame m_variantSeq;
    std::optional<nlohmann::json> m_raw, m_attributes, m_experiment, m_textInfo, m_globalMetadata, m_metadata;
    std::vector<double> m_frameTimes;
};

} // namespace Kiv
