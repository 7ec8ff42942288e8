/*
 * Checks that IoFileView gives each view its own read position over an IoFileDevice that is
 * already open, leaving the device's position alone and keeping to the file that was opened. It
 * also checks that what a view cannot do is refused, by throwing, by returning false from open or
 * by returning a null map.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "io/IoFileDevice.h"
#include "io/IoFileView.h"
#include "support/Expect.h"
#include "support/TempDir.h"

using Kiv::IoDevice;
using Kiv::IoFileDevice;
using Kiv::IoFileView;

namespace {

std::string read(IoDevice& d, unsigned long n)
{
    std::string s(n, '\0');
    // readData returns how many bytes it delivered, so trimming to that count turns a short read
    // at end of file into a shorter string.
    s.resize(d.readData(&s[0], n));
    return s;
}

} // namespace

// Views of one open file read at positions of their own, leave the file
// device's position alone, and keep reading the file that was opened when
// its name goes or leads elsewhere.
TEST(IoFileView, ViewsReadTheOpenFileAtTheirOwnPositions)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("data.bin");
    Qv3Test::writeFile(path, "0123456789");
    IoFileDevice file(path);
    ASSERT_TRUE(file.open(IoDevice::ReadOnly));
    EXPECT_EQ(read(file, 2), "01");

    IoFileView a(file), b(file);
    ASSERT_TRUE(a.open(IoDevice::ReadOnly));
    ASSERT_TRUE(b.open(IoDevice::ReadOnly));
    Qv3Test::writeFile(path + ".new", "abcdefghijklmnop");
    // The rename puts a 16-byte file under the name; the views must still see the 10 bytes of the
    // file opened before.
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);

    // The opened file's size of 10 minus 3 puts b at position 7.
    b.seek(-3, IoDevice::End);
    EXPECT_EQ(read(a, 4), "0123");
    EXPECT_EQ(read(b, 2), "78");
    // After reading "0123", a sits at 4, so the relative seek lands on 6.
    a.seek(2, IoDevice::Current);
    EXPECT_EQ(read(a, 2), "67");
    EXPECT_EQ(a.pos(), 8);
    EXPECT_EQ(a.size(), 10);
    EXPECT_FALSE(b.atEnd());
    // Only one byte lies past position 9, so asking for 5 comes back short.
    EXPECT_EQ(read(b, 5), "9");
    EXPECT_TRUE(b.atEnd());
    // The device's own cursor is still at 2 from its first read, untouched by both views.
    EXPECT_EQ(read(file, 3), "234");

    // Closing a view leaves the file open for the device and other views.
    b.close();
    EXPECT_EQ(b.openMode(), IoDevice::NotOpen);
    EXPECT_EQ(read(a, 2), "89");
}

TEST(IoFileView, RefusesWhatAViewCannotDo)
{
    Qv3Test::TempDir dir;
    const std::string path = dir.file("data.bin");
    Qv3Test::writeFile(path, "0123");
    IoFileDevice closed(path);
    EXPECT_THROW_MSG(IoFileView{closed}, std::logic_error, "device is not open");

    IoFileDevice file(path);
    ASSERT_TRUE(file.open(IoDevice::ReadOnly));
    IoFileView view(file);
    EXPECT_THROW_MSG(view.pos(), std::logic_error, "device is not open");
    // A view is read-only: asking for ReadWrite returns false instead of throwing.
    EXPECT_FALSE(view.open(IoDevice::ReadWrite));
    ASSERT_TRUE(view.open(IoDevice::ReadOnly));
    EXPECT_THROW_MSG(view.open(IoDevice::ReadOnly), std::logic_error, "already open");
    EXPECT_THROW_MSG(view.writeData("x", 1), std::logic_error, "device is not open for write");
    EXPECT_THROW_MSG(view.seek(-1, IoDevice::Begin), std::invalid_argument, "pos points before origin");
    EXPECT_EQ(view.map(0, 4), nullptr);
    // Seeking before the start throws, but seeking past the end is accepted and a read there
    // yields nothing.
    view.seek(100, IoDevice::Begin);
    EXPECT_EQ(read(view, 4), "");
}
