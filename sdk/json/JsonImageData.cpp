#include "json/JsonImageData.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "io/IoFileDevice.h"
#include "files/Journal.h"

namespace Kiv {

IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode)
{
    return (mode & IoImageDataDevice::Write) ? IoDevice::WriteOnly : IoDevice::ReadOnly;
}

JsonFileDevice::ImageData::ImageData(const std::string& pathUtf8, Target target, const nlohmann::json& attributes,
                                     const nlohmann::json& metadata, std::string writeRefusal)
    : m_path(pathUtf8), m_target(std::move(target)), m_attributes(attributes), m_metadata(metadata),
      m_writeRefusal(std::move(writeRefusal))
{
}

JsonFileDevice::ImageData::~ImageData()
{
    try {
        if (openMode() != NotOpen)
            close();
    } catch (...) {
    }
}

bool JsonFileDevice::ImageData::open(OpenMode mode)
{
    if (openMode() != NotOpen)
        throw std::logic_error("already open");
    if ((mode & Read) && (mode & Write))
        throw std::logic_error("JsonFileDevice::ImageData::open: read and write together not supported");
    if ((mode & Write) && !m_writeRefusal.empty())
        throw std::logic_error(m_writeRefusal);

    // A reservation made here ends here; one a frame of several files made
    // is ended by that frame.
    const bool ownReservation = (mode & Write) && !m_reserved;
    if (ownReservation && !reserve())
        return false;
    IoImageDataDevice::open(mode);
    bool opened = false;
    try {
        opened = openParts(mode);
    } catch (...) {
        undoOpen();
        if (ownReservation) {
            unreserve();
            endRecord();
        }
        throw;
    }
    // Why the open failed (EMFILE, say) is left in errno for the caller.
    const int error = errno;
    if (!opened)
        undoOpen();
    if (ownReservation)
        opened ? settle() : unreserve();
    if (ownReservation && !opened)
        endRecord();
    errno = error;
    return opened;
}

bool JsonFileDevice::ImageData::reserve()
{
    if (!m_writeRefusal.empty())
        throw std::logic_error(m_writeRefusal);
    if (m_reserved)
        return true;
    // The name is taken as it is: a link there is refused, not followed. A
    // listed name may be a file already, which must be a regular file this
    // process may write; an invented one must be free.
    m_place = m_target.folder->place(m_target.name);
    if (m_place && !m_target.fresh) {
        // For reading too where the file lets this process read it: one
        // rewritten in place keeps its old bytes aside first (see openParts).
        struct stat st;
        m_reserved = Folder::openRegular(*m_place, O_RDWR, st);
        if (!m_reserved && errno == EACCES)
            m_reserved = Folder::openRegular(*m_place, O_WRONLY, st);
        if (m_reserved) {
            m_existing = st;
            return true;
        }
        if (errno != ENOENT) {
            // Whether a file stands there is not known: a descriptor
            // written anew does not list what this frame could not write.
            unreserve();
            noteUnwritten();
            return false;
        }
    }
    if (m_place)
        m_reserved = createFile();
    FileId created;
    if (m_reserved && !FileId::of(m_reserved.get(), created)) {
        const int error = errno;
        Folder::forgetMade(m_place->dir, m_place->leaf.c_str(), m_reserved.get());
        m_reserved.close();
        noteUnwritten();
        errno = error;
    }
    if (!m_reserved) {
        unreserve();
        noteUnwritten();
        return false;
    }
    m_created = created;
    return true;
}

FileHandle JsonFileDevice::ImageData::createFile()
{
    // A name the descriptor on disk lists is the image's already: a file
    // made there completes it, and is no more noted than a rewrite in place.
    const std::shared_ptr<Recording>& recording = m_target.recording;
    if (!recording || !(m_target.fresh || recording->anew))
        return Folder::createNew(*m_place, 0666);
    JournalRecord* noting = nullptr;
    JournalRecord::Name name;
    try {
        noting = record();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return FileHandle();
    }
    if (!noting)
        return Folder::createNew(*m_place, 0666);
    if (!recordedName(name))
        return FileHandle();
    FileId made;
    FileHandle file = noting->createNew(m_place->dir, name, 0666, made);
    // Noted even where the file was not made: the record is the device's.
    recording->holdsNew = true;
    if (file) {
        try {
            recording->news.push_back({m_target.name, *m_place, made});
        } catch (...) {
            Journal::removeIfSame(m_place->dir, m_place->leaf.c_str(), made, false);
            errno = ENOMEM;
            return FileHandle();
        }
    }
    return file;
}

void JsonFileDevice::ImageData::settle() noexcept
{
    // The file is this frame's now, invented name or not; made here, it
    // goes again should the frame not be written whole.
    if (m_created)
        m_target.fresh = false;
    m_made = m_created;
    m_reserved.close();
    m_created.reset();
    m_existing.reset();
    m_place.reset();
}

void JsonFileDevice::ImageData::unreserve() noexcept
{
    const int error = errno;
    dropStaged();
    // The file made here is ours, and goes while it is still held.
    if (m_created && m_place) {
        Journal::removeIfSame(m_place->dir, m_place->leaf.c_str(), *m_created, false);
        noteUnwritten();
    }
    m_reserved.close();
    m_created.reset();
    m_existing.reset();
    m_place.reset();
    errno = error;
}

bool JsonFileDevice::ImageData::openParts(OpenMode mode)
{
    m_idd.reset();
    auto file = std::make_unique<IoFileDevice>(m_path);
    if (mode & Write) {
        // Attributes the writer refuses leave the old file as it was.
        if (!m_attributes.is_null())
            TifFileDevice::checkWritableAttributes(m_attributes);
        if (m_existing) {
            // A frame file that exists is written beside itself and takes
            // its place only once the whole TIFF is written (see close): a
            // write that fails leaves the old frame whole. Where a new file
            // cannot take its place as it is, it is written in place, its
            // old bytes kept aside until the frame is committed and put
            // back should it not be. The rewrite is written down before the
            // first file is made (see JournalRecord), so that a run killed
            // on the way is taken back by the next open for writing.
            try {
                JournalRecord* const rewrite = record();
                JournalRecord::Name name;
                if (rewrite && !recordedName(name))
                    return false;
                m_replacement = ReplacementFile::make(*m_place, m_reserved.get(), rewrite, name);
                if (!m_replacement)
                    m_backup.emplace(*m_place, m_reserved.get(), *m_existing, rewrite, name);
                if (rewrite) {
                    m_stagedInRecord = true;
                    ++m_target.recording->staged;
                }
            } catch (const std::system_error& e) {
                errno = e.code().value();
                return false;
            }
            if (m_replacement)
                m_reserved = m_replacement->takeFile();
            else if (m_existing->st_size != 0 && ::ftruncate(m_reserved.get(), 0) != 0)
                return false;
        }
        if (!file->adopt(m_reserved.release(), toFileOpenMode(mode)))
            return false;
    } else {
        struct stat st;
        FileHandle read = m_target.folder->openToRead(m_target.name, st);
        if (!read || !file->adopt(read.release(), IoDevice::ReadOnly))
            return false;
    }
    m_device = std::make_unique<TifFileDevice>(std::move(file));
    if (!m_device->open(toFileOpenMode(mode), IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap,
                        nullptr))
        return false;
    if (mode & Write) {
        if (!m_attributes.is_null())
            m_device->setAttributes(m_attributes);
        if (!m_metadata.is_null())
            m_device->setMetadata(m_metadata);
    }
    m_idd = m_device->imageData(0);
    if (!m_idd->open(mode))
        return false;
    IoImageDataDevice::open(m_idd->openMode());
    return true;
}

void JsonFileDevice::ImageData::undoOpen() noexcept
{
    if (openMode() != NotOpen)
        IoImageDataDevice::close();
    try {
        closeParts();
    } catch (...) {
    }
    dropStaged();
}

void JsonFileDevice::ImageData::noteUnwritten() noexcept
{
    if (!m_target.unwritten)
        return;
    try {
        m_target.unwritten->insert(m_target.name);
    } catch (...) {
        // Out of memory: the name stays listed.
    }
}

void JsonFileDevice::ImageData::keepMade() noexcept
{
    if (m_target.unwritten)
        m_target.unwritten->erase(m_target.name);
    m_made.reset();
}

void JsonFileDevice::ImageData::forgetMade() noexcept
{
    if (!m_made)
        return;
    try {
        if (const auto at = m_target.folder->place(m_target.name))
            Journal::removeIfSame(at->dir, at->leaf.c_str(), *m_made, false);
    } catch (...) {
        // Out of memory: the file stays.
    }
    noteUnwritten();
    m_made.reset();
}

void JsonFileDevice::ImageData::close()
{
    if (openMode() == NotOpen)
        IoImageDataDevice::close(); // throws: already closed
    closeTogether({this});
}

void JsonFileDevice::ImageData::closeTogether(const std::vector<ImageData*>& parts)
{
    Journal journal;
    std::exception_ptr failure;
    // The record of the device's frames gets the plan. The journal ends
    // it only where it notes nothing else: no new file, and no other
    // frame's rewrite still going on.
    const auto& recording = parts.front()->m_target.recording;
    if (recording && recording->record.active()) {
        int mine = 0;
        for (const ImageData* p : parts)
            mine += p->m_stagedInRecord ? 1 : 0;
        journal.keepRecord(recording->record, !recording->holdsNew && recording->staged == mine);
    }
    try {
        for (ImageData* p : parts)
            if (Journal::Change* change = p->staged())
                journal.change(*change);
    } catch (...) {
        failure = std::current_exception();
    }
    for (ImageData* p : parts) {
        try {
            if (p->openMode() != NotOpen)
                p->closeStaged();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    bool done = true, committed = false;
    int error = 0;
    const ImageData* failed = nullptr;
    if (failure) {
        journal.abandon();
    } else {
        done = journal.run();
        error = errno;
        committed = !journal.undone();
        for (ImageData* p : parts)
            if (journal.failedChange() && p->staged() == journal.failedChange())
                failed = p;
    }
    for (ImageData* p : parts) {
        p->dropStaged(); // settled by the journal: nothing is left to do
        committed ? p->keepMade() : p->forgetMade();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (done)
        return;
    const std::string& path = (failed ? failed : parts.front())->m_path;
    if (committed)
        throw std::system_error(error, std::generic_category(),
                                "JsonFileDevice: could not remove the old contents of " + path);
    if ((error == ESTALE || error == ENOENT) && !journal.leftOver())
        throw std::runtime_error("JsonFileDevice: frame file " + path +
                                 " is no longer the file that was opened; not written");
    throw std::system_error(error, std::generic_category(), "JsonFileDevice: could not replace " + path);
}

void JsonFileDevice::ImageData::closeStaged()
{
    IoImageDataDevice::close();
    closeParts();
}

Journal::Change* JsonFileDevice::ImageData::staged()
{
    if (m_replacement)
        return &*m_replacement;
    if (m_backup)
        return &*m_backup;
    return nullptr;
}

void JsonFileDevice::ImageData::dropStaged() noexcept
{
    bool clean = true;
    if (m_replacement)
        clean = m_replacement->settle();
    if (m_backup)
        clean = m_backup->settle() && clean;
    if (!clean && m_target.recording)
        m_target.recording->leftOver = true;
    if (m_stagedInRecord) {
        m_stagedInRecord = false;
        --m_target.recording->staged;
    }
    m_replacement.reset();
    m_backup.reset();
}

void JsonFileDevice::ImageData::endRecord() noexcept
{
    Recording* const recording = m_target.recording.get();
    if (!recording || recording->holdsNew || recording->staged != 0)
        return;
    recording->record.end(!recording->leftOver);
    recording->leftOver = false;
}

bool JsonFileDevice::ImageData::recordedName(JournalRecord::Name& name) const
{
    std::string parent, leaf;
    if (!Folder::split(m_target.name, parent, leaf)) {
        errno = EINVAL;
        return false;
    }
    name = JournalRecord::Name{0, parent.empty() ? leaf : parent + "/" + leaf};
    return true;
}

JournalRecord* JsonFileDevice::ImageData::record()
{
    if (!m_target.recording)
        return nullptr;
    Recording& recording = *m_target.recording;
    if (recording.record.active())
        return &recording.record;
    // A folder that takes no new file takes no record either: the frame is
    // then rewritten in place, unrecorded, as a save is.
    recording.leftOver = false;
    recording.holdsNew = false;
    recording.news.clear();
    if (recording.record.begin("write", {{m_target.folder->fd(), recording.folder, recording.descriptor, nullptr}}))
        return &recording.record;
    if (errno == EACCES || errno == EPERM || errno == EROFS)
        return nullptr;
    throw std::system_error(errno, std::generic_category());
}

void JsonFileDevice::ImageData::closeParts()
{
    std::exception_ptr failure;
    if (m_idd) {
        try {
            if (m_idd->openMode() != NotOpen)
                m_idd->close();
        } catch (...) {
            failure = std::current_exception();
        }
        // The pixel-data device borrows the TIFF device: it goes first.
        m_idd.reset();
    }
    try {
        if (m_device && m_device->openMode() != IoDevice::NotOpen)
            m_device->close();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

IoImageDataDevice& JsonFileDevice::ImageData::idd() const
{
    if (!m_idd)
        throw std::logic_error("JsonFileDevice::ImageData::idd imageDataDevice not available");
    m_idd->setAbortFlag(abortFlag());
    return *m_idd;
}

const char* JsonFileDevice::ImageData::memoryMappedPlane() const { return idd().memoryMappedPlane(); }
bool JsonFileDevice::ImageData::isTiled(long long* tileWidth, long long* tileHeight) const
{
    return idd().isTiled(tileWidth, tileHeight);
}
bool JsonFileDevice::ImageData::isStriped(long long* stripHeight) const { return idd().isStriped(stripHeight); }
IoImageDataDevice::Interpretation JsonFileDevice::ImageData::interpretation() const { return idd().interpretation(); }
IoImageDataDevice::DataFormat JsonFileDevice::ImageData::dataFormat() const { return idd().dataFormat(); }
long long JsonFileDevice::ImageData::width() const { return idd().width(); }
long long JsonFileDevice::ImageData::height() const { return idd().height(); }
long long JsonFileDevice::ImageData::bitsPerComponentUsed() const { return idd().bitsPerComponentUsed(); }
long long JsonFileDevice::ImageData::bitsPerComponentStored() const { return idd().bitsPerComponentStored(); }
long long JsonFileDevice::ImageData::componentsPerPixel() const { return idd().componentsPerPixel(); }
long long JsonFileDevice::ImageData::lineAlignment() const { return idd().lineAlignment(); }
long long JsonFileDevice::ImageData::planes() const { return idd().planes(); }
long long JsonFileDevice::ImageData::currentPlane() const { return idd().currentPlane(); }
void JsonFileDevice::ImageData::setCurrentPlane(long long plane) { idd().setCurrentPlane(plane); }
long long JsonFileDevice::ImageData::currentTileX() const { return idd().currentTileX(); }
long long JsonFileDevice::ImageData::currentTileY() const { return idd().currentTileY(); }
void JsonFileDevice::ImageData::setCurrentTile(long long x, long long y) { idd().setCurrentTile(x, y); }
long long JsonFileDevice::ImageData::currentStrip() const { return idd().currentStrip(); }
void JsonFileDevice::ImageData::setCurrentStrip(long long row) { idd().setCurrentStrip(row); }
void JsonFileDevice::ImageData::readCurrentPlane(void* dst, long long stride) { idd().readCurrentPlane(dst, stride); }
void JsonFileDevice::ImageData::readCurrentTile(void* dst, long long stride) { idd().readCurrentTile(dst, stride); }
void JsonFileDevice::ImageData::readCurrentStrip(void* dst, long long stride) { idd().readCurrentStrip(dst, stride); }
void JsonFileDevice::ImageData::writeCurrentPlane(const void* src, long long stride)
{
    idd().writeCurrentPlane(src, stride);
}
void JsonFileDevice::ImageData::writeCurrentTile(const void* src, long long stride)
{
    idd().writeCurrentTile(src, stride);
}
void JsonFileDevice::ImageData::writeCurrentStrip(const void* src, long long stride)
{
    idd().writeCurrentStrip(src, stride);
}

void JsonFileDevice::ImageData::readCurrentPlaneRect(void*, long long, const Rectangle&)
{
    throw std::logic_error("JsonFileDevice::ImageData::readCurrentPlane: not implemented");
}

void JsonFileDevice::ImageData::writeCurrentPlaneRect(const void*, long long, const Rectangle&)
{
    throw std::logic_error("JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
}

} // namespace Kiv
