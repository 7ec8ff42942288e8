#pragma once

// Writing a JSON descriptor's text back to its file.

#include <memory>
#include <string>

#include "files/Folder.h"
#include "files/JournalRecord.h"
#include "io/IoFileDevice.h"

namespace Kiv {
namespace JsonDescriptorSave {

// Replaces the text of the descriptor open as `file`, which was opened at
// the place `at` (its folder's descriptor and its name there); `name` names
// it in errors.
//
// Only the file that was opened is ever written: when the name at `at` no
// longer leads to it (the name removed, renamed over, or swapped for a
// link), nothing is written and std::runtime_error says so.
//
// The text goes to a new file under a hidden name in the same folder, with
// the old file's permission bits, owner and group, which then takes the
// old file's place in one step, only while the name still holds the old
// file; a failure at any point leaves the old text whole. `file` is then
// the new file. Where the swap would change what the file is (see
// ReplacementFile), the text is written into `file` itself instead, its
// old bytes kept aside until the new text stands (see InPlaceBackup), so
// that a save that fails gives the file back its old text. Either way the
// text is committed only once closing a second descriptor of its file
// reported no lost write. The new text is
// padded with spaces to the old length and then cut to its own, so that a
// save killed between the two leaves a whole document; the room is
// reserved first.
//
// The save is written down beside the descriptor (see JournalRecord): in
// `record` where one is given (begun for this descriptor; the record of a
// change the save ends, which the caller ends once the save stood, and
// which stays, ended, where the save left something over), otherwise in a
// record of its own.
//
// Throws std::system_error or std::runtime_error naming the file on failure.
void replaceText(std::unique_ptr<IoFileDevice>& file, const Folder::Place& at, const std::string& name,
                 const std::string& text, JournalRecord* record = nullptr);

} // namespace JsonDescriptorSave
} // namespace Kiv
