/*
 * Runs external TIFF writers inside a temporary directory and returns the files they write as
 * bytes. The writers are a Python script that uses numpy and tifffile, or libtiff's tiffcp
 * command. Each command goes through std::system with its error output sent to a file. A non-zero
 * exit status becomes a std::runtime_error that carries that output.
 */
#include "support/TiffTools.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/TempDir.h"

namespace Qv3Test {
namespace {

// Single-quotes a string for a POSIX shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void run(const std::string& command, const TempDir& dir)
{
    // Error output goes to a file in the caller's temporary directory, so a failure message can
    // include it.
    const std::string errors = dir.file("stderr.txt");
    if (std::system((command + " 2>" + quoted(errors)).c_str()) != 0)
        throw std::runtime_error("command failed: " + command + "\n" + readFile(errors));
}

} // namespace

std::string tifffileMake(const std::string& script)
{
    TempDir dir;
    const std::string out = dir.file("made.tif");
    const std::string source = dir.file("make.py");
    // The generated source defines path before the caller's script, so the script only has to
    // write to it.
    writeFile(source, "import numpy as np\nimport tifffile\npath = " + quoted(out) + "\n" + script + "\n");
    // A set, non-empty PYTHON chooses the interpreter; otherwise python3 on the shell's search
    // path runs.
    const char* python = std::getenv("PYTHON");
    run(quoted(python && *python ? python : "python3") + " " + quoted(source), dir);
    return readFile(out);
}

std::map<std::string, std::string> tifffileMakeFiles(const std::string& script)
{
    TempDir dir;
    const std::string folder = dir.file("made");
    std::filesystem::create_directory(folder);
    const std::string source = dir.file("make.py");
    writeFile(source, "import numpy as np\nimport tifffile\nfolder = " + quoted(folder) + "\n" + script + "\n");
    const char* python = std::getenv("PYTHON");
    run(quoted(python && *python ? python : "python3") + " " + quoted(source), dir);
    std::map<std::string, std::string> files;
    // Each entry in the folder becomes one map entry keyed by its bare file name.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

std::string tiffcp(const std::string& input, const std::string& options)
{
    TempDir dir;
    const std::string in = dir.file("in.tif");
    const std::string out = dir.file("out.tif");
    writeFile(in, input);
    // The options are left unquoted so one string can carry several tiffcp flags.
    run("tiffcp " + options + " " + quoted(in) + " " + quoted(out), dir);
    return readFile(out);
}

} // namespace Qv3Test
