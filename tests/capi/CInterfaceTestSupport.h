#pragma once

// Owners for what the C interface hands out, so that a failing expectation
// leaks nothing.

#include <string>

#include "capi/KivFile.h"

namespace CApiTest {

// Closes the handle when it goes.
struct Handle
{
    KivFileHandle h = nullptr;
    explicit Handle(KivFileHandle handle) : h(handle) {}
    ~Handle() { Kiv_FileClose(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Frees the record's buffer when it goes.
struct Picture
{
    KivPictureRecord r = {};
    ~Picture() { Kiv_DestroyPicture(&r); }
};

// Takes over a text of the interface; "<null>" for none.
inline std::string take(char* text)
{
    if (!text)
        return "<null>";
    std::string s(text);
    Kiv_FileFreeString(text);
    return s;
}

} // namespace CApiTest
