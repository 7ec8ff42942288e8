#pragma once

#include <map>
#include <string>

namespace Qv3Test {

// TIFF files made by other programs at test time, so that readers are
// checked against writers other than libtiff's own use in our code.

// Runs a Python script with numpy imported as np and tifffile imported; the
// script writes the file named by the variable `path`. Returns the file's
// bytes; throws std::runtime_error with the script's error output when it
// fails. The interpreter is $PYTHON, else python3.
std::string tifffileMake(const std::string& script);

// The same for scripts that write several files: each file the script
// writes into the folder named by the variable `folder`, by file name.
std::map<std::string, std::string> tifffileMakeFiles(const std::string& script);

// Runs libtiff's tiffcp with the options on the input bytes and returns the
// output file's bytes; throws std::runtime_error when tiffcp fails.
std::string tiffcp(const std::string& input, const std::string& options);

} // namespace Qv3Test
