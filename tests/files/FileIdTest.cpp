// A file's identity: its device and inode number, and its birth time where
// the file system keeps one, so that a file made later with a number freed
// meanwhile is not taken for the one examined.

#include <gtest/gtest.h>

#include "files/FileId.h"

namespace {

TEST(FileId, AFileIsItselfOnlyOnItsDeviceByItsNumberAndBirth)
{
    const auto id = [](dev_t dev, ino_t ino, bool hasBirth, long long seconds) {
        Kiv::FileId file;
        file.dev = dev;
        file.ino = ino;
        file.hasBirth = hasBirth;
        file.bornSeconds = seconds;
        return file;
    };
    struct Case
    {
        const char* what;
        Kiv::FileId a, b;
        bool same;
    };
    const Case cases[] = {
        {"the same", id(1, 7, true, 100), id(1, 7, true, 100), true},
        {"another number", id(1, 7, true, 100), id(1, 8, true, 100), false},
        {"the same number on another device", id(1, 7, true, 100), id(2, 7, true, 100), false},
        {"the number born again later", id(1, 7, true, 100), id(1, 7, true, 101), false},
        {"one of them without a birth time", id(1, 7, true, 100), id(1, 7, false, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.is(c.b), c.same);
        EXPECT_EQ(c.b.is(c.a), c.same);
    }
}

} // namespace
