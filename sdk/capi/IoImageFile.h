#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/ImageFileAttributes.h"
#include "io/ImageFileChannelMetadata.h"
#include "io/ImageFileFrameMetadata.h"
#include "io/IoDevice.h"
#include "io/IoImageDataDevice.h"
#include "io/IoImageFileDevice.h"

namespace Kiv {

// One image file of any supported format, chosen by its file name, with its
// documents as typed records instead of JSON values. The facade owns its
// device and forwards to it; it keeps no state of its own.
//
// A facade is null when no format accepts the name (or after it was moved
// from): then open() returns false and every other operation but isNull()
// and isValid() throws std::logic_error. Exceptions of the device pass
// through unchanged.
class IoImageFile
{
public:
    using Attributes = ImageFileModel::Attributes;
    using ExperimentLoop = ImageFileModel::ExperimentLoop;
    using ChannelInfo = ImageFileModel::ChannelInfo;
    using MicroscopeInfo = ImageFileModel::MicroscopeInfo;
    using VolumeInfo = ImageFileModel::VolumeInfo;
    using ChannelMetadata = ImageFileModel::ChannelMetadata;
    using Metadata = ImageFileModel::Metadata;
    using FrameTime = ImageFileModel::FrameTime;
    using FramePosition = ImageFileModel::FramePosition;
    using ChannelFrameMetadata = ImageFileModel::ChannelFrameMetadata;
    using FrameMetadata = ImageFileModel::FrameMetadata;
    using TextInfo = ImageFileModel::TextInfo;

    // A new, closed device for the name: the container device for ".qv3",
    // else the TIFF device for its extensions, else the descriptor device for
    // ".json" (extensions in any letter case); null for any other name. The
    // first format that accepts the name wins.
    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(std::wstring fileName);
    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(std::string fileNameUtf8);

    explicit IoImageFile(std::wstring fileName);
    explicit IoImageFile(std::string fileNameUtf8);
    // Takes the device over; the caller's pointer is left null.
    explicit IoImageFile(std::unique_ptr<IoImageFileDevice> device);
    // Deletes the device without closing it first; the device's own
    // destructor decides what an open device does.
    virtual ~IoImageFile();

    IoImageFile(const IoImageFile&) = delete;
    IoImageFile& operator=(const IoImageFile&) = delete;
    // The source is left null.
    IoImageFile(IoImageFile&& other) noexcept;
    IoImageFile& operator=(IoImageFile&& other) noexcept;

    bool isNull() const { return !m_device; }
    bool isValid() const { return static_cast<bool>(m_device); }

    // False without a device, leaving *code untouched; otherwise the
    // device's open.
    bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* code);
    void close();
    IoDevice::OpenMode openMode() const;
    bool isOpen() const;
    // The mode has the read or the update bit.
    bool isOpenForRead() const;
    // The mode has the write, the append or the update bit.
    bool isOpenForWrite() const;
    std::string filename() const;

    std::uint32_t sequenceCount();
    bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index);
    std::vector<unsigned int> loopIndexes(unsigned int index);
    std::vector<std::vector<unsigned int>> allLoopIndexes();
    // For container and TIFF files the pixel-data device reads through this
    // facade's device and must not outlive the facade.
    std::unique_ptr<IoImageDataDevice> imageData(unsigned int index);

    // Documents read into fresh records: what a document lacks keeps the
    // record's default (a metadata document without "contents" counts one
    // frame; a null text info gives fifteen empty texts; a null experiment
    // no loops).
    Attributes attributes();
    void setAttributes(const Attributes& attributes);
    Metadata metadata();
    void setMetadata(const Metadata& metadata);
    FrameMetadata frameMetadata(unsigned int index);
    void setFrameMetadata(unsigned int index, const FrameMetadata& frameMetadata);
    std::vector<ExperimentLoop> experiment();
    void setExperiment(const std::vector<ExperimentLoop>& experiment);
    TextInfo textInfo();
    void setTextInfo(const TextInfo& textInfo);

    // Whole-file operations on UTF-8 names. The format is the first that
    // accepts both names (copy, move) or the name (delete); std::runtime_error
    // "Unsupported format or from/to differ!" or "Unsupported format!" when
    // there is none. A format made of several files handles them itself;
    // any other file is copied, renamed or removed as one file. File-system
    // failures give false (errno set). Copying onto an existing target
    // replaces it only when overwrite is true; otherwise nothing is copied
    // and the result is false (EEXIST). Moving never replaces a target:
    // a name that holds anything, a link included, fails the move (EEXIST),
    // and so does a name on another file system (EXDEV). A copy is staged
    // beside its target and renamed into place, so a failed copy leaves no
    // file and the old target whole; modes follow cp (see StagedCopy). Each
    // name's folder is looked up once, and a link at the name itself is
    // never acted through: a target that is a link is refused, and so is a
    // source that is one when moved or deleted (ELOOP). Deleting a file
    // that does not exist succeeds.
    static bool copyFile(const std::string& from, const std::string& to, bool overwrite);
    static bool moveFile(const std::string& from, const std::string& to);
    static bool deleteFile(const std::string& name);

private:
    IoImageFileDevice& device() const;

    std::unique_ptr<IoImageFileDevice> m_device;
};

} // namespace Kiv
