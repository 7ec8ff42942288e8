#pragma once

// Writing a JSON descriptor's text back to its file.

#include <memory>
#include <string>

#include "io/IoFileDevice.h"

namespace Kiv {
namespace JsonDescriptorSave {

// Replaces the text of the descriptor open as `file`, whose name is `path`
// (UTF-8; symbolic links on the way are followed and stay links).
//
// The text goes to a new file beside the one `path` leads to, created under
// a name nobody can have prepared, with the old file's permission bits,
// owner and group; a rename then puts it in the old file's place, so a
// failure at any point leaves the old text whole. `file` is then the new
// file. Where the rename would change what the file is, the text is written
// into `file` itself instead: when the file has other hard links, which
// would keep the old text; when the process may not give the new file the
// old one's owner and group; when the folder does not let the process make
// a file. A failure there can leave the file partly written.
//
// Throws std::system_error or std::runtime_error naming the file on failure.
void replaceText(std::unique_ptr<IoFileDevice>& file, const std::string& path, const std::string& text);

} // namespace JsonDescriptorSave
} // namespace Kiv
