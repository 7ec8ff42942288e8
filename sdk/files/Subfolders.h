#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FileHandle.h"
#include "FileId.h"
#include "Folder.h"

namespace Kiv {

// The subfolders of one folder that an operation on many files acts in,
// each entered by name while the operation is planned and known from then
// on by its identity (see FileId: a folder removed and made anew at the
// name may get the same inode number, but not the same birth time where the
// file system keeps one). Entered again, by name, it must be that very
// folder, or the step fails (ESTALE): nothing is ever done in a folder that
// has come to stand at the name, be it another folder or a link to one.
//
// The first few subfolders entered stay open while the object lives, so
// that files made in them are reached by every later step and by an undo
// even when their folder has been renamed away meanwhile. The others are let
// go after each step, so that an image of thousands of subfolders (a folder
// per time point is common) holds a handful of descriptors.
//
// An undo must reach every file an operation made, also while descriptors
// are short for a moment (another thread of the process holding them all):
// descriptors are held in reserve for it from the start, given up when the
// undo first finds none free, and after that a free one is waited for, a
// bounded time for the whole operation. Reaching a folder allocates nothing,
// so an undo also runs when memory is short.
class Subfolders
{
public:
    // A folder as the plan knows it. Entries live as long as the object.
    struct Entry
    {
        std::string path; // below the root, "" for the root itself
        FileId id;
        FileHandle held; // while kept open
    };

    // Subfolders of root, which must outlive this object. reserve
    // descriptors are held for an undo; when they cannot be had, the object
    // is false (errno set: EMFILE or ENFILE), and the operation should not
    // start.
    explicit Subfolders(const Folder& root, int reserve = 0);

    explicit operator bool() const { return m_reserved; }

    // While planning: the folder holding the relative name (see
    // Folder::place), entered and known from now on, and the name's last
    // component. Nothing (errno set) when the name is refused or a folder on
    // the way cannot be entered.
    const Entry* enter(const std::string& name, std::string& leaf);

    // While acting: the entry's folder, its descriptor, proved to be the
    // folder entered while planning; temp holds it when it had to be
    // entered anew. -1 (errno set) otherwise. An undo is patient: it waits
    // for a descriptor to come free.
    int open(const Entry& entry, FileHandle& temp, bool patient) noexcept;

private:
    bool waitForDescriptor() noexcept;

    const Folder& m_root;
    Entry m_rootEntry;
    std::map<std::string, Entry> m_known;
    std::size_t m_held = 0;
    std::vector<FileHandle> m_reserve;
    bool m_reserved = true;
    std::chrono::steady_clock::time_point m_giveUp{};
    bool m_waited = false;
};

} // namespace Kiv
