#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/IoFile.h"
#include "io/IoImageFileDevice.h"

namespace Kiv {

// An image file described by a JSON descriptor: one UTF-8 JSON object with
// the image attributes, optionally the experiment loops, the global metadata,
// the text info and the raw metadata, and under "frames" one entry per frame
// naming its TIFF file (or one TIFF file per component) and optionally the
// frame's own metadata. What the descriptor leaves out is filled with
// defaults derived from the attributes.
//
// The device holds the descriptor as one document in memory, derives the
// public documents from it on first use and keeps them (closing and
// reopening does not drop them), lets a writer replace them, and writes the
// document back when it is flushed or closed. Frame pixels are read and
// written through TIFF devices owned by the pixel-data devices it hands out.
//
// Nested types, each in its own header:
//   ImageData   JsonImageData.h   a frame held in one TIFF file
//   ImageDataN  JsonImageDataN.h  a frame held in one TIFF file per component
class JsonFileDevice : public IoImageFileDevice, public IoFile
{
public:
    class Impl;
    class ImageData;
    class ImageDataN;

    // True when the text from the last "." on is ".json" in any case of
    // ASCII letters; a name without "." is not acceptable.
    static bool isAcceptableFilename(const std::wstring& name);
    static bool isAcceptableFilename(const std::string& name);

    // A nameless device: for copyFile, moveFile and deleteFile, or for a
    // document built in memory (open with WriteOnly).
    JsonFileDevice();
    explicit JsonFileDevice(const std::wstring& name);
    // nameUtf8 must be valid UTF-8 (std::range_error otherwise).
    explicit JsonFileDevice(const std::string& nameUtf8);
    // Always throws std::logic_error: a descriptor names files beside
    // itself, which bytes in memory have no place for.
    JsonFileDevice(std::size_t size, const void* data);
    explicit JsonFileDevice(std::unique_ptr<Impl> impl);
    // Closes the device, writing pending changes unless a close already
    // failed to write them; a failure there is swallowed.
    ~JsonFileDevice() override;

    JsonFileDevice(const JsonFileDevice&) = delete;
    JsonFileDevice& operator=(const JsonFileDevice&) = delete;

    // Modes: ReadOnly, WriteOnly (a new, empty document), Update (0x100),
    // ReadWrite and ReadWriteTruncate (a new document too). A new document
    // replaces the old text when it is saved, never before: until then the
    // file keeps it whole. Any other mode throws std::logic_error, as
    // does opening an open device. False (errno set) when the file cannot
    // be opened or is no regular file (a FIFO or a device is refused
    // without being opened), and in every mode but ReadOnly when the name
    // is a link: the device writes the file at its name, never one a link
    // leads to. A file that a failed open created is removed again. Options
    // and code are not used. While a record of an operation on the image
    // stands beside the descriptor (see JournalRecord), an open for reading
    // fails with EBUSY: a change of the image was interrupted or is running,
    // and the image may be part old and part new; an open in any other mode
    // recovers the record first, and fails with the recovery's error when it
    // cannot.
    //
    // The name is looked up once, here, by the kernel: the device holds the
    // folder it names (where frame names lead, and where the descriptor is
    // saved) and the file in it until close, two file descriptors however
    // many frames it hands out. A folder renamed, or a link or another file
    // put at the name, afterwards changes nothing for the device.
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* code) override;
    // Writes pending changes (see flush) and closes. When writing fails the
    // error propagates and the device stays open with its changes.
    void close() override;
    IoDevice::OpenMode openMode() const override;
    std::string filename() const override;

    std::uint32_t sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned int>& loopIndexes, unsigned int* index) override;
    // [0] when the file has no frames; std::out_of_range beyond the last frame.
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

    // A JsonFileDevice::ImageData or ImageDataN on the frame's files, not
    // open; it owns its TIFF devices and shares the folder this device
    // holds, which it keeps open while it lives: it may outlive this device. Relative names lie in the folder this
    // device opened; a name holding a NUL character throws
    // std::runtime_error. In a WriteOnly or ReadWriteTruncate device a frame
    // without file names gets invented ones, recorded in the document:
    // "seq001_c1.tif" and so on, or, where a file in the folder or another
    // frame already has that name, one derived from it ("run_seq001_c1.tif",
    // "run_seq001_c1_2.tif" for run.json); such a file is created only where
    // nothing is yet. The frame refuses to be written when one of its files
    // is the descriptor or is named for two of its components, and is
    // written only inside the folder, where its name is a regular file or
    // free: never through a link.
    std::unique_ptr<IoImageDataDevice> imageData(unsigned int index) override;

    // Null: a descriptor holds no custom data.
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned int index) override;
    const nlohmann::json& experimentRef() override;

    // Whole-file operations on the descriptor at `from` (or `name`) and the
    // frame files it names, which must lie in the descriptor's folder or
    // below it (links among the folders on the way followed only while they
    // stay inside); a frame file that is itself a link is not acted on
    // (copy and move refuse, delete leaves it), nor is a descriptor name
    // that is a link, except as the source of a copy. Every file is
    // examined before anything changes: a descriptor or frame that cannot
    // be read or examined gives false with nothing changed, and true means
    // all of the work was done. A copy stages every file beside its target
    // and renames them into place only when all are staged: a failed copy
    // leaves no file of its own and the old targets whole. With overwrite,
    // a copy onto a descriptor that stands replaces that image whole: a
    // frame whose name a file of the old image holds is copied to a free
    // name beside it ("a_2.tif" for "a.tif"), which the new descriptor
    // lists; the descriptor's exchange commits the copy, and the old
    // image's descriptor and frame files go after it. True when the target
    // then reads as the source with no old file left. A move links
    // every file at a free target name, proved to be the file examined,
    // before it removes any source name, the descriptor first: when it
    // fails, the image is whole at its source, or whole at its target with
    // some source names left as further links to its files. A delete
    // removes the descriptor first and then each frame, each only while it
    // is the file examined, and puts nothing back: when it fails, the image
    // is whole, or gone with some of its frame files left over. Each writes
    // its plan down beside every descriptor it changes before its first
    // change (see JournalRecord), and first recovers a record that an
    // operation killed or failed half-way left at either name: taken back
    // before its commit, finished after it. A move or a copy run again
    // after its recovery finished it returns true. A record whose
    // operation is still running fails the call (EBUSY); one that cannot
    // be recovered fails it with the recovery's error. Each holds a bounded number
    // of file descriptors however many subfolders the frames lie in (the
    // first 32 it enters stay open), acts in a subfolder only while it is
    // the one first entered at its name, and a failure leaves errno telling
    // why; an undo that could not reach a file says so. They never use this
    // device's own file or state.
    bool copyFile(const std::string& from, const std::string& to, bool overwrite) const override;
    bool moveFile(const std::string& from, const std::string& to) const override;
    bool deleteFile(const std::string& name) const override;

    // The whole document.
    nlohmann::json contents();
    // Writes the document when it was changed, the device has a file and
    // may write. Only the file opened is written: when its name in its
    // folder no longer leads to it, nothing is written and
    // std::runtime_error says so. The text goes to a new file beside it,
    // with its permission bits, owner and group, which then takes its place
    // in one step while the name still holds it. A file with other hard
    // links, whose owner the process may not give a new file, or in a folder
    // where it may not make one, is written in place instead (see
    // JsonDescriptorSave). On failure it throws and the pending changes
    // stay, and so does the old text unless a write into the file itself
    // failed half-way.
    void flush();
    // The frame entry's "files" member, or null.
    nlohmann::json frameRef(unsigned int index);
    void setFrameRef(unsigned int index, const nlohmann::json& files);
    // Every file name of every frame entry, as written in the descriptor.
    std::vector<std::string> allFrameFilenames();

private:
    std::unique_ptr<Impl> d;
};

} // namespace Kiv
