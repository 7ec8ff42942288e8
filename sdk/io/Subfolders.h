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
#include "Folder.h"

namespace Kiv {

// The subfolders of one folder that an operation on many files acts in,
// each entered by name the first time a step needs it and known from then
// on by its device and inode. Entered again, by name, it must be that very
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
// bounded time for the whole operation.
class Subfolders
{
public:
    // Subfolders of root, which must outlive this object. reserve
    // descriptors are held for an undo; when they cannot be had, the object
    // is false (errno set: EMFILE or ENFILE), and the operation should not
    // start.
    explicit Subfolders(const Folder& root, int reserve = 0);

    explicit operator bool() const { return m_reserved; }

    // Where the relative name leads (see Folder::place), its subfolder
    // proved to be the one entered first under that name. Nothing (errno
    // set) otherwise.
    std::optional<Folder::Place> place(const std::string& name);
    // The same for an undo: no descriptor free is waited out.
    std::optional<Folder::Place> placeForUndo(const std::string& name);

private:
    struct Known
    {
        dev_t dev;
        ino_t ino;
        std::shared_ptr<const FileHandle> held; // while kept open
    };

    std::optional<Folder::Place> enter(const std::string& name, bool patient);
    bool waitForDescriptor();

    const Folder& m_root;
    std::map<std::string, Known> m_known;
    std::size_t m_held = 0;
    std::vector<FileHandle> m_reserve;
    bool m_reserved = true;
    std::optional<std::chrono::steady_clock::time_point> m_giveUp;
};

} // namespace Kiv
