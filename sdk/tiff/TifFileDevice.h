#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/IoImageFileDevice.h"

namespace Kiv {

// An image file stored as TIFF. libtiff reads and writes it through one of
// our byte devices (a file or a copy of bytes in memory), so that it never
// touches the file system itself. What depends on the kind of TIFF lives in
// a format object chosen when the device opens; the device owns the byte
// device, the libtiff handle and that format, and hands out one pixel-data
// device per frame.
//
// Nested types, each in its own header:
//   Fields      TifFields.h      the tags of one directory that the formats use
//   BaseFormat  TifBaseFormat.h  plain TIFF
//   KivFormat   TifKivFormat.h   the maker's flavour with private metadata tags
//   ImageData   TifImageData.h   the pixel-data device of one frame
class TifFileDevice : public IoImageFileDevice
{
public:
    class Impl;
    class Fields;
    class BaseFormat;
    class KivFormat;
    class ImageData;

    // True when the name ends in ".tif", ".tiff" or ".stk", in any case of
    // ASCII letters (the extension runs from the last "." to the end).
    static bool isAcceptableFilename(const std::wstring& name);
    static bool isAcceptableFilename(const std::string& name);

    // A device without a byte device; it cannot be opened.
    TifFileDevice();
    // A file device on the name (UTF-8 for the narrow form).
    explicit TifFileDevice(const std::wstring& name);
    explicit TifFileDevice(const std::string& nameUtf8);
    // A memory buffer holding a copy of size bytes from data.
    TifFileDevice(std::size_t size, const void* data);
    // A byte device of the caller's; one handed over already open (a file
    // created exclusively, say) is used in the mode it is open in, which
    // open must then name.
    explicit TifFileDevice(std::unique_ptr<IoDevice> byteDevice);
    explicit TifFileDevice(std::unique_ptr<Impl> impl);
    ~TifFileDevice() override;

    TifFileDevice(const TifFileDevice&) = delete;
    TifFileDevice& operator=(const TifFileDevice&) = delete;

    // mode: IoDevice::ReadOnly to read; WriteOnly to write a file of one
    // frame, ReadWriteTruncate to write any number of frames (libtiff reads
    // back what it wrote to link them). Other modes are refused. Options and
    // code are not used. False when the byte device cannot be opened in that
    // mode or libtiff refuses the file; a directory that lacks a required tag
    // throws std::runtime_error. Either way the device is left closed.
    //
    // Writing: setAttributes (and setMetadata), then imageData(n) for frames
    // 0, 1, ... in order; close() finishes the file and throws when any part
    // of it could not be written.
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* code) override;
    void close() override;
    IoDevice::OpenMode openMode() const override;
    std::string filename() const override;
    // The byte device the file is read from and written to; null for a
    // device made without one.
    const IoDevice* byteDevice() const;

    std::uint32_t sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index) override;
    std::vector<unsigned int> loopIndexes(unsigned int index) override;
    std::vector<std::vector<unsigned int>> allLoopIndexes() override;

    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    // Throws what setAttributes throws for attributes no file can be written
    // with (std::invalid_argument), before any file is touched.
    static void checkWritableAttributes(const nlohmann::json& attributes);
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    nlohmann::json frameMetadata(unsigned int index, const std::string& pointer) override;
    void setFrameMetadata(unsigned int index, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;

    // The pixel-data device of frame index, closed; it borrows this device's
    // format and must not be used after this device is closed or destroyed.
    std::unique_ptr<IoImageDataDevice> imageData(unsigned int index) override;

    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned int index) override;
    const nlohmann::json& experimentRef() override;

private:
    std::unique_ptr<Impl> d;
};

} // namespace Kiv
