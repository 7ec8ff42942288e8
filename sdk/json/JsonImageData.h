#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/FileHandle.h"
#include "files/FileId.h"
#include "files/Folder.h"
#include "io/IoDevice.h"
#include "files/InPlaceBackup.h"
#include "io/IoImageDataDevice.h"
#include "files/Journal.h"
#include "files/JournalRecord.h"
#include "files/ReplacementFile.h"
#include "json/JsonFileDevice.h"
#include "tiff/TifFileDevice.h"

namespace Kiv {

// The byte-device mode a frame file is opened in: WriteOnly (creating or
// truncating the file) for a pixel-data mode with the write bit, else
// ReadOnly.
IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode);

// A frame of a JSON descriptor held in one TIFF file: the pixel-data device
// of the file's first frame, behind a TIFF device this object owns. It
// keeps the attributes and global metadata the file gets when it is written.
//
// The frame's files are read and written relative to the descriptor's
// folder as the descriptor device opened it, whose handle the frame shares
// (and keeps open while it lives); until it is opened, the frame holds no
// file descriptor of its own. A frame file is read following links, as any
// reader does, and opened only once it is known to be a regular file. It
// is written only where its name lies inside the folder and is a regular
// file or free there: never through a link, even one that stays in the
// folder. A file that exists is written beside itself under a hidden name
// and takes its place when the frame is closed, only once the whole TIFF
// is written and only while the name still holds the file examined; one
// that no new file can replace as it is (one with other hard links, say:
// see ReplacementFile) is rewritten in place, its old bytes kept aside
// until then. Such a rewrite is written down beside the descriptor (see
// JournalRecord) from before its first file is made until it is committed
// or given up, so that the next open for writing takes back or finishes a
// rewrite that was killed. One whose name was invented for this frame is
// created exclusively, never over a file already there.
//
// Every operation but open and close goes to the TIFF pixel-data device,
// which exists from the first successful open on; before that they throw
// std::logic_error. Rectangle reads and writes are not offered.
class JsonFileDevice::ImageData : public IoImageDataDevice
{
public:
    // What the frames of one descriptor device write is written down
    // beside the descriptor (see JournalRecord), in one record: the record,
    // the absolute path of the descriptor's folder and the descriptor's
    // name there. A rewrite of a frame's existing files is in it from the
    // moment its first new file or copy of old bytes is made until it is
    // committed or given up. A new file at a name the descriptor on disk
    // does not list (a name invented for a frame, or any name of a
    // descriptor written anew: `anew`) is noted in it before it appears;
    // from then on (`holdsNew`) the record is the device's to end at its
    // close, once the descriptor listing the new files is saved, or once
    // they are removed again when it is not. `news`: those files, where
    // they are and what they are. `staged`: the frames whose rewrite is in
    // the record and not over yet. leftOver: a file noted in it could not
    // be removed, so that it stays when it ends.
    struct Recording
    {
        struct New
        {
            std::string name; // as the descriptor lists it
            Folder::Place at;
            FileId file;
        };
        JournalRecord record;
        std::string folder, descriptor;
        bool anew = false;
        bool holdsNew = false;
        std::vector<New> news;
        int staged = 0;
        bool leftOver = false;
    };

    // Where the file is: the descriptor's folder (shared by the files of one
    // frame), the name as the descriptor lists it, and whether that name was
    // invented for this frame (the file must not exist yet).
    struct Target
    {
        std::shared_ptr<const Folder> folder;
        std::string name;
        bool fresh = false;
        // Where a frame whose file could not be written, and was removed
        // again, leaves its name: the descriptor then does not list it.
        std::shared_ptr<std::set<std::string>> unwritten;
        // The record of what the device's frames write, shared by all of
        // them (null for a descriptor without a file of its own).
        std::shared_ptr<Recording> recording;
    };

    // Opens nothing. The file is the one at target; pathUtf8 names it in
    // errors.
    // writeRefusal, when not empty, is the text of the std::logic_error with
    // which open refuses the write bit (the frame of a descriptor that cannot
    // be written, a file outside its folder, a file that is the descriptor or
    // another component's file).
    ImageData(const std::string& pathUtf8, Target target, const nlohmann::json& attributes,
              const nlohmann::json& metadata, std::string writeRefusal = {});
    // Closes an open device; failures are swallowed.
    ~ImageData() override;

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Read or Write, not both: writing replaces the file, which leaves
    // nothing to read. False when the file cannot be opened as a TIFF (or,
    // to write, cannot be opened or created where it may be), with errno
    // telling why (EMFILE when the process is out of file descriptors), and
    // then nothing stays open and a file it created is removed again.
    // Attributes the TIFF writer refuses throw before any file changes.
    // std::logic_error when already open.
    bool open(OpenMode mode) override;

    // For a frame of several files, which opens every file before it
    // truncates any: reserve opens the file for writing without truncating
    // it (creating it when it is missing); open then writes the reserved
    // file, and the reserver ends the reservation with settle, which keeps
    // the file, or unreserve, which removes it when reserve created it.
    // reserve throws the write refusal.
    bool reserve();
    void settle() noexcept;
    void unreserve() noexcept;
    // A file this frame made, whose writing failed: removed (while it is
    // still that file) and its name noted as unwritten, so the descriptor
    // does not list it.
    void forgetMade() noexcept;
    // Notes the frame's name as one whose file was not written.
    void noteUnwritten() noexcept;
    // The frame was written whole: a file it made stays.
    void keepMade() noexcept;
    // Throws "IoImageDataDevice::close: already closed" when not open. A
    // frame written into a file beside the old one puts it in place here;
    // when the TIFF cannot be finished, or the name no longer holds the
    // file examined when the frame was opened, close throws and the old
    // file stays as it was (one rewritten in place gets its old bytes and
    // length back).
    void close() override;

    // Closes the frames given as one (the files of a frame of several
    // files), throwing as close: every TIFF is finished first, then the
    // files rewritten go into place as one journal (see Journal), all or
    // none. When one cannot, those already in place are put back, so the
    // old frame stays whole, and the files made for the frame go again.
    static void closeTogether(const std::vector<ImageData*>& parts);
    // Finishes the TIFF as close does, a rewritten file then waiting beside
    // the old one, or the old bytes of one rewritten in place kept aside.
    void closeStaged();
    // Drops what waits aside, for a frame that is not to be committed: a new
    // file written beside the old one goes, a file rewritten in place gets
    // its old bytes back.
    void dropStaged() noexcept;
    // Ends the record of a rewrite given up, once what it staged was
    // dropped, unless it notes new files or another frame's rewrite: it
    // goes unless a file it names stays.
    void endRecord() noexcept;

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
    long long planes() const override;
    long long currentPlane() const override;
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
    // Opens the TIFF device, gives a file being written its fields, and
    // opens the TIFF pixel-data device; false when one of them refuses.
    bool openParts(OpenMode mode);
    // After a failed open: back to closed, with nothing of it left open.
    void undoOpen() noexcept;
    // The TIFF pixel-data device, carrying this device's abort flag.
    IoImageDataDevice& idd() const;
    // Closes the pixel-data device and then the TIFF device it borrows, as
    // far as they are open; the first failure is rethrown after both.
    void closeParts();
    // What waits to be committed at close, if anything: the new file that
    // takes an existing file's place, or the old bytes of one rewritten in
    // place.
    Journal::Change* staged();
    // The record of the device's frames, begun when need be; null where
    // the frame has none, or the descriptor's folder takes no new file.
    // Throws std::system_error when it cannot be begun otherwise (EBUSY: a
    // change of the image is running).
    JournalRecord* record();
    // The frame's name as a record gives it: below the descriptor's folder.
    // False for a name that does not split (see Folder::split).
    bool recordedName(JournalRecord::Name& name) const;
    // Creates the frame's file at its free name (see reserve): noted in the
    // record as new where the descriptor on disk does not list the name.
    FileHandle createFile();

    std::string m_path;
    Target m_target;
    // The TIFF device of the current opening, on the path to read, or on the
    // reserved file to write.
    std::unique_ptr<TifFileDevice> m_device;
    nlohmann::json m_attributes;
    nlohmann::json m_metadata;
    std::string m_writeRefusal;
    std::unique_ptr<IoImageDataDevice> m_idd;
    // A reservation: the file's place in the folder, the file open for
    // writing until the TIFF device takes it, and the file reserve created
    // or the one it found there.
    std::optional<Folder::Place> m_place;
    FileHandle m_reserved;
    std::optional<FileId> m_created;
    std::optional<FileId> m_made; // made by this frame's open, until its close
    std::optional<struct stat> m_existing;
    // The new file that takes an existing file's place on close, or, for
    // one rewritten in place, its old bytes.
    std::optional<ReplacementFile> m_replacement;
    std::optional<InPlaceBackup> m_backup;
    bool m_stagedInRecord = false; // counted in the recording's staged
};

} // namespace Kiv
