#pragma once

#include <tiffio.h>

namespace Kiv {
namespace TifPrivateTags {

// Private tags of the maker's TIFF flavour, and a few tags of other makers
// that libtiff does not know and that such files carry beside them.
enum Tag : ttag_t {
    AcqTime = 65325,        // DOUBLE, 1
    Calibration = 65326,    // DOUBLE, 1
    Aspect = 65327,         // DOUBLE, 1
    CompPlanes = 65328,     // DOUBLE, 1: directories per frame
    Position = 65329,       // DOUBLE, variable
    Data = 65330,           // BYTE, variable: named blocks
    DataSeq = 65331,        // BYTE, variable: named blocks per frame
    Variant = 65332,        // BYTE, variable: named serialised variants
    VariantSeq = 65333,     // BYTE, variable: named serialised variants per frame
    LsmInfo = 34412,        // BYTE, variable
    LsmInfoData = 34413,    // BYTE, variable
    LsmInfoHack = 34414,    // BYTE, 1
    ExifColorSpace = 40961, // SHORT, 1
    SisInfo = 33560,        // LONG, 1
};

// Makes libtiff know the tags above in every directory it reads or writes
// from now on. libtiff gives a tag it does not know an anonymous description
// while it reads the directory, so the tags must be known before the first
// directory is read: the registration runs from libtiff's tag extender,
// installed once per process (any extender installed before is called
// after ours). The same call also silences libtiff's error and warning
// messages process-wide: failures are seen through the results of its calls,
// and through the messages of a handle, which go to its TifClient.
void install();

// While one lives, libtiff reads directories on this thread without the
// tags above: one that a directory holds gets libtiff's anonymous
// description, through which its value is not to be read. For reads that
// need only the standard tags (the walk over a file's directories, a
// frame's directory): every registration sorts libtiff's whole list of
// fields again, which costs a quarter of reading a small directory.
class Unregistered
{
public:
    Unregistered();
    ~Unregistered();
    Unregistered(const Unregistered&) = delete;
    Unregistered& operator=(const Unregistered&) = delete;
};

} // namespace TifPrivateTags
} // namespace Kiv
