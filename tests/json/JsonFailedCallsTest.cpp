// Descriptor saves, frame rewrites, opens, moves and deletes during which
// one file call fails, as a disk or file system fails it (EIO, or EFBIG
// past the size a process may write): what they leave behind is the old
// file or the new one, each whole, and never a file they made and gave up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "files/Folder.h"
#include "support/FailingCalls.h"
#include "support/FileSizeLimit.h"
#include "support/LimitedChild.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::asText;
using JsonTest::attributesFor;
using JsonTest::descriptorOf;
using JsonTest::filesBelow;
using JsonTest::hiddenNamesBelow;
using JsonTest::ImageAfter;
using JsonTest::listing;
using JsonTest::Operation;
using JsonTest::readFrame;
using JsonTest::samples;
using JsonTest::statusOf;
using JsonTest::writeFrame;
using Qv3Test::Call;
using Qv3Test::CallArgs;
using Qv3Test::FailingCall;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

// An image of `frames` laid out in src, and an empty dst with its subfolder,
// for a move from one to the other.
struct MoveFolders
{
    explicit MoveFolders(const std::vector<std::string>& frames)
        : src(root.path() / "src"), dst(root.path() / "dst"), image(JsonTest::layOut(src, frames))
    {
        fs::create_directories(dst / "sub");
    }

    Qv3Test::TempDir root;
    fs::path src, dst;
    JsonTest::ImageFiles image;
};

class FailedCalls : public JsonTest::DescriptorTest
{
};

// Frame 0 written whole through the device: plane p holds the samples
// start + 1000 p, ... Throws when the frame does not open or close.
void writePlanes(JsonFileDevice& device, int start)
{
    auto frame = device.imageData(0);
    if (!frame->open(IoImageDataDevice::Write))
        throw std::runtime_error("the frame does not open for writing");
    for (long long p = 0; p < frame->planes(); ++p) {
        frame->setCurrentPlane(p);
        const auto pixels = samples(start + 1000 * static_cast<int>(p));
        frame->writeCurrentPlane(pixels.data(), 8);
    }
    frame->close();
}

std::string planesFrom(int start, std::size_t planes)
{
    std::string out;
    for (std::size_t p = 0; p < planes; ++p)
        out += asText(samples(start + 1000 * static_cast<int>(p)));
    return out;
}

// Frame 0's planes as a reader of the descriptor finds them afterwards;
// "" when it cannot read them.
std::string planesOf(const std::string& descriptor)
{
    std::string out;
    const std::string error = Qv3Test::errorText([&] {
        JsonFileDevice device(descriptor);
        auto frame = device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr) ? device.imageData(0)
                                                                                               : nullptr;
        if (!frame || !frame->open(IoImageDataDevice::Read))
            throw std::runtime_error("unreadable");
        for (long long p = 0; p < frame->planes(); ++p) {
            frame->setCurrentPlane(p);
            std::string plane(16, '\0');
            frame->readCurrentPlane(plane.data(), 8);
            out += plane;
        }
    });
    return error.empty() ? out : "";
}

bool isHidden(const fs::path& path)
{
    return path.filename().string().front() == '.';
}

// Hidden names anywhere below the folder.
std::string hiddenNames(const fs::path& folder)
{
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (isHidden(entry.path()))
            out += " " + fs::relative(entry.path(), folder).string();
    return out;
}

// A descriptor with a second hard link is saved in place: the new text goes
// over the old one in the file both names share, its old bytes kept aside
// until it stands. A save that fails, a shorter text whose cut fails or a
// longer one whose write stops part-way, gives the file back its old text
// and length under both names, and leaves no copy beside it.
TEST_F(FailedCalls, InPlaceSaveLeavesTheOldTextWhenACallFails)
{
    struct Case
    {
        const char* what;
        Call call;
        std::string description; // of the new text
        unsigned long mostWritten; // each write cut short to so many bytes, 0 for none
    };
    const Case cases[] = {
        {"shorter text, cut fails", Call::Ftruncate, "", 0},
        {"longer text, write fails", Call::Pwrite, std::string(4096, 'x'), 0},
        {"longer text, write stops part-way", Call::Pwrite, std::string(4096, 'x'), 1000},
    };
    json old = descriptorOf({"a.tif"});
    old["textInfo"] = {{"description", std::string(300, 'o')}};
    const std::string oldText = old.dump(2);
    // Each call of the kind failing in turn, until one runs without.
    for (const Case& c : cases)
        for (unsigned nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(nth) + " failing");
            ASSERT_LT(nth, 50u);
            Qv3Test::TempDir folder;
            const std::string path = folder.file("run.json"), link = folder.file("link.json");
            writeFile(path, oldText);
            fs::create_hard_link(path, link);
            JsonFileDevice device(path);
            ASSERT_TRUE(device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr));
            device.setTextInfo({{"description", c.description}});
            bool fired = false;
            {
                const Qv3Test::ShortWrites shortWrites(c.mostWritten);
                const FailingCall failing(c.call, EIO, nth);
                Qv3Test::errorText([&] { device.flush(); });
                fired = failing.fired();
            }
            const std::string text = readFile(path);
            if (fired) {
                EXPECT_EQ(text, oldText);
            }
            EXPECT_EQ(readFile(link), text);
            EXPECT_EQ(listing(folder.path()), (std::vector<std::string>{"link.json", "run.json"}));
            if (!fired) {
                EXPECT_EQ(json::parse(text)["textInfo"]["description"], c.description);
                break;
            }
        }
}

// A save in place whose write fails, and whose old bytes then cannot be
// written back either (the file refuses every write), keeps its record,
// which names the copy of the old bytes: the next operation on the image
// puts them back, and nothing is left hidden. Where no copy could be kept
// (a descriptor opened to write only), the file gets its old length back.
TEST_F(FailedCalls, AnInPlaceSaveThatCannotPutTheOldBytesBackKeepsItsRecord)
{
    json old = descriptorOf({"a.tif"});
    old["textInfo"] = {{"description", std::string(300, 'o')}};
    const std::string original = old.dump(2);
    for (const bool writeOnly : {false, true}) {
        SCOPED_TRACE(writeOnly ? "opened to write only" : "opened to update");
        auto device = open(original, writeOnly ? IoDevice::WriteOnly : IoDevice::Update);
        fs::create_hard_link(dir.path() / "run.json", dir.path() / "link.json");
        device->setAttributes(attributesFor(1));
        device->setTextInfo({{"description", std::string(4096, 'n')}});
        const ino_t file = statusOf(dir.path() / "run.json").st_ino;
        std::string error;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                struct stat st {};
                return call.call == Call::Pwrite && ::fstat(call.fd, &st) == 0 && st.st_ino == file ? EIO : 0;
            });
            error = Qv3Test::errorText([&] { device->flush(); });
        }
        EXPECT_NE(error, "");
        if (writeOnly) {
            EXPECT_EQ(statusOf(dir.path() / "run.json").st_size, static_cast<off_t>(original.size()));
        } else {
            EXPECT_NE(listing(dir.path()), (std::vector<std::string>{"link.json", "run.json"}))
                << "no record, no copy of the old bytes";
            EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(readFile(dir.file("run.json")), original);
        }
        device.reset();
        fs::remove(dir.path() / "link.json");
    }
}

// A file a save made beside the descriptor and then gave up (a new text
// whose permission bits cannot be given, a copy of the old bytes whose line
// in the record cannot be written) goes again; where its removal fails
// too, it stays under its hidden name, and so does the record that names
// it: the next operation on the image removes it.
TEST_F(FailedCalls, AFileASaveGaveUpAndCannotRemoveKeepsItsRecord)
{
    struct Case
    {
        const char* what;
        bool linked; // saved in place
        std::function<int(const CallArgs& call)> fail; // once
    };
    const Case cases[] = {
        {"a new text whose permission bits cannot be given", false,
         [](const CallArgs& call) { return call.call == Call::Fchmod ? EIO : 0; }},
        {"a new text that cannot be given the old one's owner", false,
         [](const CallArgs& call) { return call.call == Call::Fchown ? EIO : 0; }},
        {"a copy of the old bytes whose line cannot be written", true,
         [](const CallArgs& call) {
             char text[4096];
             const ssize_t n = call.call == Call::Write ? ::pread(call.fd, text, sizeof text, 0) : 0;
             return n > 0 && std::string(text, static_cast<std::size_t>(n)).find("\"made\"") != std::string::npos
                        ? EIO
                        : 0;
         }},
    };
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(original, IoDevice::Update);
        if (c.linked)
            fs::create_hard_link(dir.path() / "run.json", dir.path() / "link.json");
        device->setTextInfo({{"description", "new"}});
        bool failed = false;
        std::string error;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Unlinkat && Kiv::Folder::isHiddenName(fs::path(call.from).filename()))
                    return EIO;
                const int fails = failed ? 0 : c.fail(call);
                failed = failed || fails != 0;
                return fails;
            });
            error = Qv3Test::errorText([&] { device->flush(); });
        }
        EXPECT_TRUE(failed);
        EXPECT_NE(error, "");
        EXPECT_EQ(readFile(dir.file("run.json")), original);
        EXPECT_TRUE(fs::exists(dir.path() / ".run.json-journal")) << "the file left is named by no record";
        EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
        device.reset();
        fs::remove(dir.path() / "link.json");
    }
}

// A shorter text saved in place is padded with blanks to the old length and
// the file cut after: a save killed between the write and the cut leaves a
// whole document, the new text followed by blanks, never by the old text's
// tail.
TEST_F(FailedCalls, AShorterTextSavedInPlaceIsWholeBeforeTheCut)
{
    json old = descriptorOf({"a.tif"});
    old["textInfo"] = {{"description", std::string(300, 'o')}};
    auto device = open(old.dump(2), IoDevice::Update);
    fs::create_hard_link(dir.path() / "run.json", dir.path() / "link.json");
    device->setTextInfo({{"description", "new"}});
    std::string beforeTheCut;
    {
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            if (call.call == Call::Ftruncate && beforeTheCut.empty())
                beforeTheCut = readFile(dir.file("run.json"));
            return 0;
        });
        device->flush();
    }
    ASSERT_NE(beforeTheCut, "") << "no cut";
    EXPECT_EQ(beforeTheCut.size(), old.dump(2).size());
    EXPECT_EQ(json::parse(beforeTheCut)["textInfo"]["description"], "new");
    EXPECT_EQ(json::parse(readFile(dir.file("link.json")))["textInfo"]["description"], "new");
}

// A save whose writes write nothing (a file system that takes no more
// bytes without an error) fails, whether the text goes to a new file beside
// the descriptor or, for a descriptor with a further link, into the file
// itself, its old bytes kept aside first: the old text stays whole, and
// nothing is left beside it.
TEST_F(FailedCalls, ASaveWhoseWritesWriteNothingLeavesTheOldText)
{
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "in place" : "a new file beside it");
        auto device = open(original, IoDevice::Update);
        if (linked)
            fs::create_hard_link(dir.path() / "run.json", dir.path() / "link.json");
        device->setTextInfo({{"description", "new"}});
        std::string error;
        {
            const Qv3Test::WritesOfNothing nothing(Call::Pwrite);
            error = Qv3Test::errorText([&] { device->flush(); });
        }
        EXPECT_NE(error, "");
        EXPECT_EQ(readFile(dir.file("run.json")), original);
        EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
        device.reset();
        fs::remove(dir.path() / "link.json");
    }
}

// A save looks at the file it opened and at the descriptor's name first,
// so as to write only the file that was opened. A look that fails (a
// signal, memory or room short, an I/O fault), at the name or at the open
// file, tells nothing of what stands there: the save fails with that error
// and never says that the name holds another file. The old text stays, and
// the device, which keeps its changes, saves them at close. A name that
// holds no file, or another one, is no longer the file opened: nothing is
// written there.
TEST_F(FailedCalls, ASaveWhoseLookFailsReportsThatFailure)
{
    struct Case
    {
        const char* what;
        int error;       // the look fails with it, 0: it does not
        const char* put; // what another program puts at the name: "" removes it
        Call look = Call::Fstatat;
    };
    const Case cases[] = {
        {"interrupted", EINTR, nullptr},
        {"no memory", ENOMEM, nullptr},
        {"no room", ENOSPC, nullptr},
        {"an I/O fault", EIO, nullptr},
        {"the name removed", 0, ""},
        {"another file", 0, "theirs"},
        {"an I/O fault at the open file", EIO, nullptr, Call::Fstat},
    };
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(original, IoDevice::Update);
        device->setTextInfo({{"description", "new"}});
        if (c.put) {
            fs::remove(dir.path() / "run.json");
            if (*c.put)
                writeFile(dir.file("run.json"), c.put);
        }
        int code = 0;
        std::string what;
        {
            std::optional<FailingCall> failing;
            if (c.error != 0)
                failing.emplace(c.look, c.error);
            try {
                device->flush();
            } catch (const std::system_error& e) {
                code = e.code().value();
                what = e.what();
            } catch (const std::exception& e) {
                what = e.what();
            }
            if (failing) {
                EXPECT_TRUE(failing->fired());
            }
        }
        EXPECT_EQ(code, c.error) << what;
        EXPECT_EQ(what.find("no longer the file that was opened") != std::string::npos, c.put != nullptr) << what;
        if (c.put) {
            EXPECT_EQ(fs::exists(dir.path() / "run.json") ? readFile(dir.file("run.json")) : "", c.put);
            continue;
        }
        EXPECT_EQ(readFile(dir.file("run.json")), original);
        device->close();
        EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["description"], "new");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"run.json"});
    }
}

// A save writes itself down beside the descriptor before it makes anything
// (see JournalRecord): a kill part-way must leave a record naming what it
// made. A record that cannot be written down, or locked, fails the save
// with that error before anything is made: the old text stays, nothing is
// left beside it, and the device saves its changes at close.
TEST_F(FailedCalls, ASaveWhoseRecordCannotBeWrittenDownMakesNothing)
{
    struct Case
    {
        const char* what;
        Call call;
        int error;
    };
    const Case cases[] = {
        {"the record's text", Call::Write, EIO},
        {"the record's lock", Call::Fcntl, ENOLCK},
    };
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(original, IoDevice::Update);
        device->setTextInfo({{"description", "new"}});
        int code = 0;
        {
            const FailingCall failing(c.call, c.error);
            try {
                device->flush();
            } catch (const std::system_error& e) {
                code = e.code().value();
            }
            EXPECT_TRUE(failing.fired());
        }
        EXPECT_EQ(code, c.error) << std::strerror(code);
        EXPECT_EQ(readFile(dir.file("run.json")), original);
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"run.json"});
        device->close();
        EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["description"], "new");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"run.json"});
    }
}

// A save checks that its text reached the file by closing a second
// descriptor of it (see below). Where no second descriptor can be had (the
// process has none left), the save fails with that error, and the old text
// stays.
TEST_F(FailedCalls, ASaveThatCannotCheckItsWritesFailsWithThatError)
{
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    auto device = open(original, IoDevice::Update);
    device->setTextInfo({{"description", "new"}});
    int code = 0;
    bool refused = false;
    {
        // A second descriptor of the file holding the new text.
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            char head[512];
            const ssize_t n = call.call == Call::Fcntl && call.flags == F_DUPFD_CLOEXEC
                                  ? ::pread(call.fd, head, sizeof head, 0)
                                  : 0;
            if (n <= 0 || std::string(head, static_cast<std::size_t>(n)).find("description") == std::string::npos)
                return 0;
            refused = true;
            return EMFILE;
        });
        try {
            device->flush();
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(code, EMFILE) << std::strerror(code);
    EXPECT_EQ(readFile(dir.file("run.json")), original);
    EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
}

// A file system that writes late (a network one) may report a write lost on
// the way only when a descriptor of the file is closed. A save closes a
// second descriptor of the file its text went to before that text is
// committed: a lost write reported there fails the save, and the old text
// stays, whether the text went to a new file beside the descriptor or, for
// a descriptor with a further link, into the file itself. A close that a
// signal interrupts has closed the descriptor and reports nothing lost:
// that save stands.
TEST_F(FailedCalls, ASaveWhoseWriteIsReportedLostAtCloseIsNotCommitted)
{
    struct Case
    {
        const char* what;
        bool linked; // the descriptor has a further link: saved in place
        int error = EIO; // what the close reports
    };
    const Case cases[] = {
        {"a new file beside it", false},
        {"in place", true},
        {"a new file beside it, its close interrupted", false, EINTR},
        {"in place, its close interrupted", true, EINTR},
    };
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(original, IoDevice::Update);
        if (c.linked)
            fs::create_hard_link(dir.path() / "run.json", dir.path() / "link.json");
        device->setTextInfo({{"description", "lost on the way"}});
        bool lost = false;
        std::string error;
        {
            // The first close of a descriptor of a file holding the new text.
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                char head[512];
                const ssize_t n = call.call == Call::Close && !lost ? ::pread(call.fd, head, sizeof head, 0) : 0;
                if (n <= 0 || std::string(head, static_cast<std::size_t>(n)).find("lost on the way") == std::string::npos)
                    return 0;
                lost = true;
                return c.error;
            });
            error = Qv3Test::errorText([&] { device->close(); });
        }
        EXPECT_TRUE(lost);
        if (c.error == EINTR) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(json::parse(readFile(dir.file("run.json")))["textInfo"]["description"], "lost on the way");
        } else {
            EXPECT_NE(error, "");
            EXPECT_EQ(readFile(dir.file("run.json")), original);
            device.reset();
            EXPECT_EQ(readFile(dir.file("run.json")), original) << "written when the device went";
        }
        EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
        fs::remove(dir.path() / "link.json");
    }
}

// A save whose new text is written beside the descriptor ends by putting
// it in place (an exchange). Where it cannot, the save fails and is taken
// back: the old text stays, and the device keeps its changes and saves
// them at close. Where the name was given to another file just before,
// that is no longer the file opened: the other file stays, and nothing is
// written.
TEST_F(FailedCalls, ASaveThatCannotPutItsTextInPlaceLeavesTheNameAsItWas)
{
    struct Case
    {
        const char* what;
        bool swapped; // else the exchange keeps failing
        const char* error;
        const char* text; // at the name afterwards; nullptr: the old text
    };
    const Case cases[] = {
        {"the exchange keeps failing", false, "could not replace", nullptr},
        {"the name given to another file just before", true, "no longer the file that was opened", "theirs"},
    };
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(original, IoDevice::Update);
        device->setTextInfo({{"description", "new"}});
        const fs::path descriptor = dir.path() / "run.json";
        bool swapped = false;
        std::string error;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                const bool exchange = (call.call == Call::Renameat2 || call.call == Call::Renameat ||
                                       call.call == Call::Linkat) &&
                                      call.names("run.json");
                if (!exchange)
                    return 0;
                if (!c.swapped)
                    return EIO;
                if (!swapped) {
                    swapped = true;
                    fs::remove(descriptor);
                    writeFile(descriptor.string(), "theirs");
                }
                return 0;
            });
            error = Qv3Test::errorText([&] { device->flush(); });
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(readFile(descriptor.string()), c.text ? c.text : original);
        EXPECT_EQ(hiddenNamesBelow(dir.path()), std::vector<std::string>{});
        if (!c.text) {
            device->close();
            EXPECT_EQ(json::parse(readFile(descriptor.string()))["textInfo"]["description"], "new");
        }
        device.reset();
        fs::remove(descriptor);
    }
}

// A save on a file system without rename flags moves the old text aside
// before its new one goes in. When what it moved aside is another file
// (someone saved over the name just before) and that file then vanishes
// from its hidden name before it can go back, the save failed with a file
// left where it could not be put back: it says it could not replace the
// descriptor, with the error that stopped it, not merely that the name
// holds another file.
TEST_F(FailedCalls, ASaveThatCannotPutBackWhatItMovedAsideSaysSo)
{
    const std::string original = descriptorOf({"a.tif"}).dump(2);
    auto device = open(original, IoDevice::Update);
    device->setTextInfo({{"description", "new"}});
    const fs::path descriptor = dir.path() / "run.json";
    bool swapped = false, vanished = false;
    std::string error;
    {
        const Qv3Test::WithoutRenameFlags withoutFlags;
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            if (!swapped && call.call == Call::Renameat2 && call.names("run.json")) {
                swapped = true;
                fs::remove(descriptor);
                writeFile(descriptor.string(), "theirs");
            } else if (swapped && !vanished && call.call == Call::Linkat && call.to &&
                       fs::path(call.to).filename() == "run.json" && call.from &&
                       Kiv::Folder::isHiddenName(fs::path(call.from).filename().string())) {
                vanished = true;
                fs::remove(dir.path() / fs::path(call.from).filename());
            }
            return 0;
        });
        error = Qv3Test::errorText([&] { device->flush(); });
    }
    EXPECT_TRUE(vanished);
    EXPECT_NE(error.find("could not replace"), std::string::npos) << error;
    device.reset();
}

// A descriptor run.json of one frame, f0.tif, written once (samples(100)).
void layOutOneFrame(const Qv3Test::TempDir& folder)
{
    writeFile(folder.file("run.json"), descriptorOf({"f0.tif"}).dump());
    JsonFileDevice device(folder.file("run.json"));
    ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
    ASSERT_TRUE(writeFrame(device, 0, 100));
}

// A frame file that exists is rewritten beside itself and renamed into
// place only once the whole TIFF is written: a write that fails half-way
// (a disk error, or the size limit of the process) leaves the old frame
// file as it was, and nothing beside it.
TEST_F(FailedCalls, FailedFrameRewriteLeavesTheOldFrame)
{
    struct Case
    {
        const char* what;
        bool sizeLimit; // else one write fails with EIO
    };
    for (const Case& c : {Case{"write fails", false}, Case{"size limit", true}}) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir folder;
        ASSERT_NO_FATAL_FAILURE(layOutOneFrame(folder));
        const std::string oldFrame = readFile(folder.file("f0.tif"));
        const std::string oldDescriptor = readFile(folder.file("run.json"));
        {
            JsonFileDevice device(folder.file("run.json"));
            ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
            const auto rewrite = [&] { Qv3Test::errorText([&] { writeFrame(device, 0, 900); }); };
            if (c.sizeLimit) {
                const Qv3Test::FileSizeLimit limit(oldFrame.size() / 2);
                rewrite();
            } else {
                const FailingCall failing(Call::Pwrite, EIO);
                rewrite();
                EXPECT_TRUE(failing.fired());
            }
            EXPECT_EQ(readFrame(device, 0), asText(samples(100)));
        }
        EXPECT_EQ(readFile(folder.file("f0.tif")), oldFrame);
        EXPECT_EQ(readFile(folder.file("run.json")), oldDescriptor);
        EXPECT_EQ(listing(folder.path()), (std::vector<std::string>{"f0.tif", "run.json"}));
    }
}

// A frame rewrite that cannot remove a file it put aside (the old frame
// once the new one stands, or the new one when its write failed) leaves it
// under its hidden name; the rewrite's record, which names it, stays beside
// the descriptor for the next writer to finish.
TEST_F(FailedCalls, AFileLeftHiddenByARewriteKeepsItsRecord)
{
    struct Case
    {
        const char* what;
        bool writeFails;
    };
    for (const Case& c : {Case{"the old frame", false}, Case{"the new frame, whose write failed", true}}) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir folder;
        ASSERT_NO_FATAL_FAILURE(layOutOneFrame(folder));
        {
            JsonFileDevice device(folder.file("run.json"));
            ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
            bool written = false;
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Pwrite && c.writeFails && !written) {
                    written = true;
                    return EIO;
                }
                return call.call == Call::Unlinkat && call.from &&
                               Kiv::Folder::isHiddenName(fs::path(call.from).filename())
                           ? EIO
                           : 0;
            });
            Qv3Test::errorText([&] { writeFrame(device, 0, 900); });
        }
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (Kiv::Folder::isHiddenName(entry.path().filename().string()))
                aside.push_back(entry.path().filename().string());
        ASSERT_FALSE(aside.empty()) << "a file stays aside";
        ASSERT_TRUE(fs::exists(folder.path() / ".run.json-journal"));
        const std::string record = readFile(folder.file(".run.json-journal"));
        for (const std::string& name : aside)
            EXPECT_NE(record.find(name), std::string::npos) << name;
    }
}

// A copy whose descriptor cannot be placed takes back the frames it placed,
// each by way of a hidden name that its record gives before the copy
// acts. When neither the removal there nor the put-back goes through, the
// frame stays under that name, which the record names; the next run
// recovers it and leaves nothing hidden.
TEST_F(FailedCalls, AFrameAnUndoLeavesHiddenIsNamedByTheRecord)
{
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src", dst = root.path() / "dst";
    JsonTest::layOut(src, {"a.tif", "c.tif"});
    fs::create_directory(dst);
    {
        bool failedDescriptor = false;
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            if (!call.changesNames())
                return 0;
            if (call.to && fs::path(call.to).filename() == "run.json") {
                failedDescriptor = true;
                return EIO;
            }
            const bool fromHidden = call.from && Kiv::Folder::isHiddenName(fs::path(call.from).filename());
            return failedDescriptor && fromHidden ? EIO : 0;
        });
        EXPECT_FALSE(JsonTest::operate(Operation::Copy, src, dst));
        ASSERT_TRUE(failedDescriptor);
    }
    const fs::path recordPath = dst / ".run.json-journal";
    ASSERT_TRUE(fs::exists(recordPath));
    const std::string record = readFile(recordPath.string());
    unsigned hidden = 0;
    for (const auto& entry : fs::directory_iterator(dst)) {
        const std::string name = entry.path().filename().string();
        if (Kiv::Folder::isHiddenName(name)) {
            ++hidden;
            EXPECT_NE(record.find(name), std::string::npos) << name;
        }
    }
    EXPECT_GT(hidden, 0u) << "the undo left nothing hidden";
    EXPECT_TRUE(JsonTest::operate(Operation::Copy, src, dst));
    EXPECT_EQ(hiddenNamesBelow(dst), std::vector<std::string>{});
}

// A new descriptor whose open fails after the file was made (any one of
// the status calls on the way failing) leaves no file behind.
TEST_F(FailedCalls, FailedOpenOfANewDescriptorLeavesNoFile)
{
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_LT(nth, 20u) << "the open makes ever more status calls";
        bool opened = false, fired = false;
        {
            JsonFileDevice device(dir.file("new.json"));
            const FailingCall failing(Call::Fstat, EIO, nth);
            opened = device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr);
            fired = failing.fired();
        }
        EXPECT_EQ(fs::exists(dir.path() / "new.json"), opened);
        fs::remove(dir.path() / "new.json");
        if (!fired)
            break;
    }
}

// A new frame file whose status cannot be had right after it was made
// fails the frame's open, and the file goes again: a new descriptor of
// three frames written with each status call failing in turn leaves no
// empty frame file behind.
TEST_F(FailedCalls, FailedStatusOfANewFrameFileLeavesNoEmptyFile)
{
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_LT(nth, 200u) << "writing makes ever more status calls";
        Qv3Test::TempDir folder;
        bool fired = false;
        {
            JsonFileDevice device(folder.file("run.json"));
            const FailingCall failing(Call::Fstat, EIO, nth);
            if (device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr)) {
                device.setAttributes(attributesFor(3));
                for (unsigned i = 0; i < 3; ++i)
                    Qv3Test::errorText([&] { writeFrame(device, i, 100 * static_cast<int>(i)); });
                Qv3Test::errorText([&] { device.close(); });
            }
            fired = failing.fired();
        }
        for (const std::string& name : listing(folder.path()))
            if (name != "run.json") {
                EXPECT_NE(fs::file_size(folder.path() / name), 0u) << name << " left empty";
            }
        if (!fired)
            break;
    }
}

// One call failing in a save, or in a frame rewrite, as a disk or a file
// system fails it: each call the operation makes is failed in turn, the
// first, then the second, and so on until the call no longer comes. Every
// time, nothing is left under a hidden name, the file is the old one or
// the new one, whole (under both names where it has two), and an operation
// that reports success has the new one in place. A file with a second hard
// link is saved or rewritten in place; so is a frame file in a folder where
// no file can be made (its old bytes kept in memory), which only an
// ordinary user meets. On a file system without the kernel's rename flags
// a rename is a link and a removal: a removal failing there is tried again,
// and leaves no second name either.
TEST_F(FailedCalls, NoCallFailingLeavesAHiddenFileOrAHalfWrittenOne)
{
    enum class Act { SaveOnClose, Flush, Rewrite };
    struct Scenario
    {
        const char* what;
        Act act;
        std::vector<std::string> files; // of frame 0
        const char* link;               // a second name of the descriptor, or of the first frame file
        bool lockedFolder;
        bool newDescriptor = false; // made by the device's open, empty until it is closed
    };
    const Scenario scenarios[] = {
        {"descriptor saved on close", Act::SaveOnClose, {"f0.tif"}, nullptr, false},
        {"new descriptor closed", Act::SaveOnClose, {"f0.tif"}, nullptr, false, true},
        {"descriptor with a hard link flushed", Act::Flush, {"f0.tif"}, "link.json", false},
        {"frame rewritten", Act::Rewrite, {"f0.tif"}, nullptr, false},
        {"frame with a hard link rewritten", Act::Rewrite, {"sub/f0.tif"}, "sub/link.tif", false},
        {"frame of two files, the first with a hard link", Act::Rewrite, {"c1.tif", "sub/c2.tif"}, "link.tif",
         false},
        {"frame in a folder where no file can be made", Act::Rewrite, {"f0.tif"}, nullptr, true},
    };
    struct Failing
    {
        const char* name;
        Call call;
        int error;
        bool withoutRenameFlags = false;
        unsigned long mostWritten = 0; // each write cut short to so many bytes
        unsigned count = 1;            // calls failing in a row: 2 for a call and its retry
    };
    const Failing failings[] = {
        {"fstat", Call::Fstat, EIO},
        {"fstatat", Call::Fstatat, EIO},
        {"ftruncate", Call::Ftruncate, EIO},
        {"pwrite", Call::Pwrite, EIO},
        // A write that returns having written a part, the next one failing.
        {"pwrite after short ones", Call::Pwrite, EIO, false, 64},
        {"renameat2", Call::Renameat2, EIO},
        // A file system without the exchange, or without the no-replace rename.
        {"renameat2 refused", Call::Renameat2, EINVAL},
        {"unlinkat", Call::Unlinkat, EIO},
        {"unlinkat without rename flags", Call::Unlinkat, EIO, true},
        // A removal refused (not tried again), and one failing with its
        // retry: the old file cannot go, so the change is taken back.
        {"unlinkat refused", Call::Unlinkat, EACCES},
        {"unlinkat and its retry", Call::Unlinkat, EIO, false, 0, 2},
    };

    // One run: the fault it finds, "" when none.
    const auto run = [&](const Scenario& s, const Failing& f, unsigned nth, bool& fired) -> std::string {
        Qv3Test::TempDir folder;
        const std::string descriptor = folder.file("run.json");
        fs::create_directories(folder.path() / "sub");
        const json doc = {{"attributes", attributesFor(1, static_cast<std::int64_t>(s.files.size()))},
                          {"frames", {{{"files", s.files}}}},
                          {"textInfo", {{"description", "old"}}}};
        if (!s.newDescriptor)
            writeFile(descriptor, doc.dump(2));
        const bool rewrite = s.act == Act::Rewrite;
        if (rewrite) {
            JsonFileDevice device(descriptor);
            if (!device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr))
                return "cannot open";
            writePlanes(device, 100);
        }
        const fs::path first = rewrite ? folder.path() / s.files[0] : fs::path(descriptor);
        if (s.link)
            fs::create_hard_link(first, folder.path() / s.link);
        std::map<std::string, std::string> old;
        for (const auto& file : filesBelow(folder.path()))
            old[file.first] = readFile(folder.file(file.first));
        struct Unlock
        {
            fs::path folder;
            ~Unlock() { ::chmod(folder.c_str(), 0755); }
        } unlock{folder.path()};
        if (s.lockedFolder)
            ::chmod(folder.path().c_str(), 0555);

        JsonFileDevice device(descriptor);
        if (!device.open(s.newDescriptor ? IoDevice::WriteOnly : IoDevice::Update, IoImageFileDevice::NoOptions,
                         nullptr))
            return "cannot open";
        if (s.newDescriptor)
            device.setAttributes(attributesFor(1));
        if (!rewrite)
            device.setTextInfo({{"description", "new"}});
        bool done = false;
        {
            std::optional<Qv3Test::WithoutRenameFlags> withoutFlags;
            if (f.withoutRenameFlags)
                withoutFlags.emplace();
            const Qv3Test::ShortWrites shortWrites(f.mostWritten);
            const FailingCall failing(f.call, f.error, nth, f.count);
            Qv3Test::errorText([&] {
                if (s.act == Act::SaveOnClose)
                    device.close();
                else if (s.act == Act::Flush)
                    device.flush();
                else
                    writePlanes(device, 900);
                done = true;
            });
            fired = failing.fired();
        }

        // A record whose removal failed is the next writer's to recover;
        // what it names goes with it, and nothing else may be left.
        JsonTest::recoverRecordsBelow(folder.path());
        const std::string hidden = hiddenNames(folder.path());
        if (!hidden.empty())
            return "left hidden:" + hidden;
        if (s.link && (readFile(first.string()) != readFile(folder.file(s.link)) ||
                       statusOf(first).st_ino != statusOf(folder.path() / s.link).st_ino))
            return "the two names no longer share one file";
        if (rewrite) {
            if (readFile(descriptor) != old["run.json"])
                return "the descriptor changed";
            bool isOld = true;
            for (const std::string& file : s.files)
                isOld = isOld && readFile(folder.file(file)) == old[file];
            const bool isNew = planesOf(descriptor) == planesFrom(900, s.files.size());
            if (done && !isNew)
                return "written, but the new frame is not there";
            if (!isOld && !isNew)
                return "the frame is neither the old one nor the new one";
        } else {
            const std::string text = readFile(descriptor);
            const json saved = json::parse(text, nullptr, false);
            const json description = saved.is_object() ? saved["textInfo"]["description"] : json();
            if (done && description != "new")
                return "saved, but the new text is not there";
            // A new descriptor's old text is the empty file its open made.
            if (description != "new" && text != old["run.json"])
                return "the descriptor is neither the old text nor the new one";
        }
        return "";
    };

    // Which calls failed somewhere, so that none is listed that the test
    // never reaches (a child's count stays in the child).
    std::set<std::string> fired;
    const auto sweep = [&](const Scenario& s) -> std::string {
        std::string faults;
        for (const Failing& f : failings) {
            for (unsigned nth = 1;; ++nth) {
                if (nth > 200)
                    return faults + f.name + " keeps coming\n";
                bool firedNow = false;
                const std::string fault = run(s, f, nth, firedNow);
                if (!fault.empty())
                    faults += std::string(f.name) + " #" + std::to_string(nth) + " failing: " + fault + "\n";
                if (!firedNow)
                    break;
                fired.insert(f.name);
            }
        }
        return faults;
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        if (!s.lockedFolder) {
            EXPECT_EQ(sweep(s), "");
            continue;
        }
        const std::string faults = Qv3Test::inLimitedChild([&]() -> std::string {
            return JsonTest::becomeNobody() ? sweep(s) : JsonTest::notOrdinary;
        }, 256, 120);
        if (faults == JsonTest::notOrdinary)
            continue;
        EXPECT_EQ(faults, "");
    }
    for (const Failing& f : failings)
        EXPECT_EQ(fired.count(f.name), 1u) << f.name << " never failed: the test does not reach it";
}

// A frame file whose name another user gave to a file of theirs while the
// frame was written: close exchanges the new file in, finds their file
// come out and takes the exchange back. A rename refused on the way stops
// that half-way, with their file under the frame's hidden name and the new
// file under another. The new file goes; their file stays, as does an old
// file that a component rolled back left under a hidden name, the only
// copy of it.
TEST_F(FailedCalls, AnExchangeTakenBackHalfWayRemovesOnlyTheNewFile)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files; // the last one's name is given away
    };
    const Case cases[] = {
        {"one file", {"f0.tif"}},
        {"two files", {"c1.tif", "c2.tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned nth = 1;; ++nth) {
            SCOPED_TRACE(nth);
            ASSERT_LT(nth, 50u) << "close renames ever more";
            Qv3Test::TempDir folder;
            const std::string descriptor = folder.file("run.json");
            writeFile(descriptor, json{{"attributes", attributesFor(1, static_cast<std::int64_t>(c.files.size()))},
                                       {"frames", {{{"files", c.files}}}}}
                                      .dump());
            JsonFileDevice device(descriptor);
            ASSERT_TRUE(device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
            writePlanes(device, 100);

            auto frame = device.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            for (long long p = 0; p < frame->planes(); ++p) {
                frame->setCurrentPlane(p);
                frame->writeCurrentPlane(samples(900).data(), 8);
            }
            const fs::path given = folder.path() / c.files.back();
            fs::rename(given, folder.path() / "moved.tif");
            writeFile(given.string(), "another user's file");
            std::map<ino_t, std::string> kept; // every file there is but the frame's hidden new ones
            for (const auto& [name, inode] : filesBelow(folder.path()))
                if (!isHidden(name))
                    kept[inode] = readFile(folder.file(name));

            std::string error;
            bool fired = false;
            {
                const FailingCall failing(Call::Renameat2, EIO, nth);
                error = Qv3Test::errorText([&] { frame->close(); });
                fired = failing.fired();
            }
            EXPECT_NE(error, "");
            std::set<ino_t> found;
            for (const auto& [name, inode] : filesBelow(folder.path())) {
                found.insert(inode);
                if (kept.count(inode) != 0) {
                    EXPECT_EQ(readFile(folder.file(name)), kept[inode]) << name;
                } else {
                    EXPECT_FALSE(isHidden(name)) << name << ": a new file left hidden";
                }
            }
            for (const auto& file : kept)
                EXPECT_EQ(found.count(file.first), 1u) << file.second.size() << "-byte file gone";
            if (!fired)
                break;
        }
    }
}

// The state a copy, a move or a delete left, in a word: "done", or which
// of the states a failure of its kind may leave it is.
std::string stateLeft(Operation operation, const ImageAfter& after, const fs::path& src, bool done)
{
    if (done)
        return "done";
    switch (operation) {
    case Operation::Copy: return "old image kept";
    case Operation::Move:
        return after.wholeAt(src, true).empty() ? "whole at the source" : "whole at the target, source names left";
    case Operation::Delete: return after.isFree(src, "run.json") ? "descriptor gone, frames left" : "whole";
    }
    return "";
}

// A copy over an old image, a move or a delete whose removals fail (a file
// server refusing them) leaves what a failure of its kind may leave: a
// copy, the new image or the old one whole at the target; a move, the image
// whole at its source, or whole at its target with source names left over
// as further links to its files; a delete, the image whole, or its
// descriptor gone with frames left over. None leaves a file under a hidden
// name, and true means all of the work was done. Each removal the call
// makes is made to fail in turn, in folders of the process's own user and
// in folders others may write, with the kernel's rename flags and on a
// file system without them, where a rename is a link and a removal. A
// removal that fails once is tried again, so every call is done; one whose
// retry fails too fails a move or a delete (with the error of the
// removal), and each state that may then be left is reached.
TEST_F(FailedCalls, FailedRemovalLeavesAWholeImageAndNothingHidden)
{
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    // The image a copy overwrites: two of the copy's frame names, holding
    // other bytes, and no sub/b.tif, which the copy makes anew.
    const std::vector<std::string> oldFrames{"c.tif", "a.tif"};
    struct Case
    {
        const char* what;
        Operation operation;
        unsigned failing; // removals failing in a row
        std::set<std::string> reached;
        std::set<std::string> reachedWithoutFlags; // where not the same
    };
    // A move's first removal is that of its source descriptor's name, before
    // any frame name goes: failing there, the move is taken back whole.
    const Case cases[] = {
        {"copy, a removal failing", Operation::Copy, 1, {"done"}, {}},
        {"move, a removal failing", Operation::Move, 1, {"done"}, {}},
        {"delete, a removal failing", Operation::Delete, 1, {"done"}, {}},
        {"move, a removal and its retry failing", Operation::Move, 2,
         {"done", "whole at the source", "whole at the target, source names left"}, {}},
        {"delete, a removal and its retry failing", Operation::Delete, 2,
         {"done", "whole", "descriptor gone, frames left"}, {}},
    };
    struct Folders
    {
        const char* what;
        mode_t mode;
        bool renameFlags;
    };
    const Folders folders[] = {
        {"own folders", 0755, true},
        {"folders others may write", 0777, true},
        {"own folders without rename flags", 0755, false},
        {"folders others may write without rename flags", 0777, false},
    };
    for (const Case& c : cases) {
        for (const Folders& f : folders) {
            SCOPED_TRACE(std::string(c.what) + ", " + f.what);
            std::set<std::string> reached;
            for (unsigned nth = 1;; ++nth) {
                SCOPED_TRACE("removal " + std::to_string(nth) + " fails");
                ASSERT_LT(nth, 60u) << "the call makes ever more removals";
                Qv3Test::TempDir root;
                const fs::path src = root.path() / "src", dst = root.path() / "dst";
                const JsonTest::ImageFiles image = JsonTest::layOut(src, frames);
                const JsonTest::ImageFiles old =
                    c.operation == Operation::Copy ? JsonTest::layOut(dst, oldFrames) : JsonTest::ImageFiles{};
                for (const fs::path& folder : {src, src / "sub", dst, dst / "sub"}) {
                    fs::create_directories(folder);
                    ::chmod(folder.c_str(), f.mode);
                }
                bool done = false, fired = false;
                int error = 0;
                {
                    std::optional<Qv3Test::WithoutRenameFlags> withoutFlags;
                    if (!f.renameFlags)
                        withoutFlags.emplace();
                    const FailingCall failing(Call::Unlinkat, EIO, nth, c.failing);
                    errno = 0;
                    done = JsonTest::operate(c.operation, src, dst, true);
                    error = errno;
                    fired = failing.fired();
                }
                const ImageAfter after(image);
                EXPECT_EQ(c.operation == Operation::Copy ? after.afterCopyOver(src, dst, old, done)
                          : c.operation == Operation::Move ? after.afterMove(src, dst, done)
                                                           : after.afterDelete(src, done),
                          "");
                // The state the call left, before a recovery of its record.
                reached.insert(stateLeft(c.operation, after, src, done));
                EXPECT_EQ(hiddenNamesBelow(root.path(), c.operation == Operation::Move ? dst / "run.json" : fs::path()),
                          std::vector<std::string>{});
                if (!done) {
                    EXPECT_EQ(error, EIO) << std::strerror(error);
                }
                if (!fired)
                    break;
            }
            EXPECT_EQ(reached, f.renameFlags || c.reachedWithoutFlags.empty() ? c.reached : c.reachedWithoutFlags);
        }
    }
}

// A move on a file system that will not link a file (no hard links there,
// a file with as many links as it may have, or the kernel's link
// protection) copies the image to the target instead and removes its
// source files, and is done: the files at the target are new ones with
// the source's bytes, permission bits and modification times. Any other
// error of a link is a failure of its own: the move fails with it and
// leaves the image whole at its source. So does a move whose copy of the
// descriptor cannot be put into place once its frames were (they are
// removed again), or whose copies cannot be given the source's times.
TEST_F(FailedCalls, AMoveCopiesWhatTheFileSystemWillNotLink)
{
    struct Case
    {
        const char* what;
        int linkError;
        int descriptorRenameError; // every rename to the descriptor's name fails with it (0: none)
        int error;                 // the move's, 0 when it is done
        const char* refusedOnly = nullptr; // the one file whose links fail (nullptr: all)
        int timesError = 0;                // what setting a copy's times fails with
    };
    const Case cases[] = {
        {"no hard links", EPERM, 0, 0},
        {"too many links", EMLINK, 0, 0},
        {"links not supported", ENOTSUP, 0, 0},
        {"the link protection of one file, linked after another", EPERM, 0, 0, "b.tif"},
        {"a disk error", EIO, 0, EIO},
        {"no hard links, the descriptor's copy not put in place", EPERM, EIO, EIO},
        {"no hard links, the copies' times not given", EPERM, 0, EIO, nullptr, EIO},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MoveFolders folders(frames);
        const fs::path &src = folders.src, &dst = folders.dst;
        const JsonTest::ImageFiles& image = folders.image;
        fs::permissions(src / "a.tif", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const struct timespec longAgo[2] = {{1000000000, 5}, {1000000000, 7}};
        for (const std::string& name : image.names)
            ASSERT_EQ(::utimensat(AT_FDCWD, (src / name).c_str(), longAgo, AT_SYMLINK_NOFOLLOW), 0) << name;
        bool done = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Futimens)
                    return c.timesError;
                if (call.call == Call::Linkat)
                    return !c.refusedOnly || call.names(c.refusedOnly) ? c.linkError : 0;
                const bool renames = call.call == Call::Renameat2 || call.call == Call::Renameat;
                return renames && call.names("run.json") ? c.descriptorRenameError : 0;
            });
            errno = 0;
            done = JsonTest::operate(Operation::Move, src, dst);
            error = errno;
        }
        EXPECT_EQ(done, c.error == 0) << std::strerror(error);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
            EXPECT_EQ(ImageAfter(image).wholeAt(src, true), "");
        } else {
            for (const std::string& name : image.names) {
                EXPECT_NE(statusOf(dst / name).st_ino, image.inodes.at(name)) << name;
                EXPECT_EQ(statusOf(dst / name).st_mtim.tv_sec, longAgo[1].tv_sec) << name;
                EXPECT_EQ(statusOf(dst / name).st_mtim.tv_nsec, longAgo[1].tv_nsec) << name;
            }
            EXPECT_EQ(statusOf(dst / "a.tif").st_mode & 07777, 0640u);
        }
        EXPECT_EQ(ImageAfter(image).afterMove(src, dst, done), "");
        EXPECT_EQ(hiddenNamesBelow(folders.root.path()), std::vector<std::string>{});
    }
}

// A move copies only where the file system refused a link. One that fails
// otherwise with the same error (the source descriptor cannot leave its
// name: EPERM, a sticky folder of another user's), or whose links cannot
// all be taken back, fails with that error and puts no copy anywhere: no
// file is ever renamed in at a frame's name of the target.
TEST_F(FailedCalls, AMoveCopiesOnlyWhereALinkWasRefused)
{
    struct Case
    {
        const char* what;
        const char* linkRefused; // the frame whose link fails with EPERM (nullptr: none)
        // Every rename of this name fails with EPERM; once a link was
        // refused, every change of it.
        const char* stuck;
        bool atTarget; // ... in the target folder, else in the source folder
        bool recordStays;
    };
    const Case cases[] = {
        {"the source descriptor cannot leave its name", nullptr, "run.json", false, false},
        {"a link refused, the link before it not taken back", "b.tif", "a.tif", true, true},
    };
    const std::vector<std::string> frames{"a.tif", "b.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MoveFolders folders(frames);
        const fs::path &src = folders.src, &dst = folders.dst;
        bool done = true, copied = false, refused = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                const bool renames = call.call == Call::Renameat2 || call.call == Call::Renameat;
                if (renames && call.to && (fs::path(call.to).filename() == "a.tif" ||
                                           fs::path(call.to).filename() == "b.tif"))
                    copied = true;
                if (call.call == Call::Linkat && c.linkRefused && call.names(c.linkRefused)) {
                    refused = true;
                    return EPERM;
                }
                struct stat folder {};
                const bool inFolder = ::fstat(call.fromDir, &folder) == 0 &&
                                      folder.st_ino == statusOf(c.atTarget ? dst : src).st_ino;
                const bool stuck = c.linkRefused ? refused && call.changesNames() : renames;
                return stuck && inFolder && call.from && fs::path(call.from).filename() == c.stuck ? EPERM : 0;
            });
            errno = 0;
            done = JsonTest::operate(Operation::Move, src, dst);
            error = errno;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, EPERM) << std::strerror(error);
        EXPECT_FALSE(copied);
        EXPECT_EQ(ImageAfter(folders.image).wholeAt(src, true), "");
        EXPECT_EQ(fs::exists(JsonTest::recordPathOf(src / "run.json")), c.recordStays);
    }
}

// A copy over an image whose last exchange (the descriptor's) fails, and
// whose undo then meets a failure too, when it exchanges the first old
// frame back: a full disk or quota, a passing fault. The undo puts the old
// frame back another way and the copy fails, leaving the old image whole,
// listing its own frames, and nothing under a hidden name.
TEST_F(FailedCalls, ACopyOverAnImageWhoseUndoMeetsAFailurePutsTheOldImageBack)
{
    struct Case
    {
        const char* what;
        int error;
        unsigned count; // of the undo's calls failing in a row
    };
    const Case cases[] = {
        {"disk full", ENOSPC, 1},
        {"quota", EDQUOT, 1},
        {"a passing fault and its retry", EIO, 2},
        {"out of memory", ENOMEM, 2},
    };
    const std::vector<std::string> frames{"a.tif", "c.tif"};
    for (const bool renameFlags : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (renameFlags ? "" : ", without rename flags"));
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const JsonTest::ImageFiles image = JsonTest::layOut(src, frames);
            const JsonTest::ImageFiles old = JsonTest::layOut(dst, {"c.tif", "a.tif"});
            bool done = true, failedDescriptor = false;
            unsigned undoFailures = 0;
            int error = 0;
            {
                std::optional<Qv3Test::WithoutRenameFlags> withoutFlags;
                if (!renameFlags)
                    withoutFlags.emplace();
                // Every change of a name at the descriptor fails: its step
                // fails. Then the undo's first change of a name fails too.
                const Qv3Test::CallHook hook([&](const CallArgs& call) {
                    if (!call.changesNames() || (!renameFlags && call.call == Call::Renameat2 && call.flags != 0))
                        return 0;
                    if (call.names("run.json")) {
                        failedDescriptor = true;
                        return EIO;
                    }
                    return failedDescriptor && undoFailures < c.count ? (++undoFailures, c.error) : 0;
                });
                errno = 0;
                done = JsonTest::operate(Operation::Copy, src, dst, true);
                error = errno;
            }
            ASSERT_TRUE(failedDescriptor);
            EXPECT_GT(undoFailures, 0u) << "the undo met no failure";
            EXPECT_FALSE(done);
            EXPECT_EQ(error, EIO) << std::strerror(error);
            EXPECT_EQ(ImageAfter(image).afterCopyOver(src, dst, old, false), "");
            EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
        }
}

// A move whose look at a file fails once or twice in a row (EINTR, ENOMEM,
// EIO: a signal, a shortage, a passing fault), at each look in turn. Where
// /proc is not mounted, a link is made by the file's name and proved by a
// look after it: a link that cannot be proved is taken back, by the undo
// when not at once, and the move undone, so that no stray link is left at
// a target name and no descriptor stands at the target while its frames
// are taken back. Whatever the look, the move is done or leaves what a
// failure may leave, nothing hidden beyond its mark, and a run again is
// done.
TEST_F(FailedCalls, AMoveWhoseLookFailsLeavesNoStrayLink)
{
    const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
    for (const unsigned count : {1u, 2u})
        for (const int lookError : {EINTR, ENOMEM, EIO})
            for (unsigned nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(std::strerror(lookError)) + ", looks " + std::to_string(nth) + " to " +
                             std::to_string(nth + count - 1) + " failing");
                ASSERT_LT(nth, 100u) << "the move looks ever more";
                Qv3Test::TempDir root;
                const fs::path src = root.path() / "src", dst = root.path() / "dst";
                const JsonTest::ImageFiles image = JsonTest::layOut(src, frames);
                fs::create_directories(dst / "sub");
                bool done = false, fired = false;
                {
                    const FailingCall failing(Call::Statx, lookError, nth, count);
                    done = JsonTest::operate(Operation::Move, src, dst);
                    fired = failing.fired();
                }
                const ImageAfter after(image);
                EXPECT_EQ(after.afterMove(src, dst, done), "");
                // Once: undone whole. Twice in a row, the undo of the target
                // descriptor's link may fail too: the image then stays at the
                // target as well, whole, for a run again to finish.
                if (!done && count == 1 && after.wholeAt(src, true).empty()) {
                    for (const std::string& name : image.names)
                        EXPECT_TRUE(after.isFree(dst, name)) << name << " left at the target";
                }
                // Nothing hidden is left but what a record names, which the run
                // again (it recovers the record first) removes.
                if (!done) {
                    EXPECT_TRUE(JsonTest::operate(Operation::Move, src, dst)) << "run again: " << std::strerror(errno);
                    EXPECT_EQ(after.afterMove(src, dst, true), "");
                }
                EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
                if (!fired)
                    break;
            }
}

// Someone else changes a name of the image just before a move or a delete
// takes the source descriptor from its name (after everything was
// examined, and a move's links made): the descriptor renamed away, or the
// target descriptor a move linked removed, so that the source name is the
// descriptor's last. Either way the image's keystone cannot go: the call
// fails, a delete removing no frame, a move taking its links back. The
// descriptor stays at the name it has, every frame at its own, and nothing
// is left under a hidden name.
TEST_F(FailedCalls, AKeystoneThatCannotGoStopsAMoveOrADelete)
{
    struct Case
    {
        const char* what;
        Operation operation;
        bool removeTarget; // else the source descriptor is renamed to kept.json
        int error;
        // Every change of the target descriptor's name fails from then on,
        // so that the undo cannot take it back: the target's frames stay
        // with it, and the move says EIO, a file left over.
        bool targetStays = false;
    };
    const Case cases[] = {
        {"move, descriptor renamed away", Operation::Move, false, ENOENT},
        {"delete, descriptor renamed away", Operation::Delete, false, ENOENT},
        {"move, target descriptor removed", Operation::Move, true, ESTALE},
        {"move, descriptor renamed away, target descriptor staying", Operation::Move, false, EIO, true},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MoveFolders folders(frames);
        const fs::path &src = folders.src, &dst = folders.dst;
        const JsonTest::ImageFiles& image = folders.image;
        const fs::path descriptor = src / (c.removeTarget ? "run.json" : "kept.json");
        bool changed = false, done = true;
        int error = 0;
        {
            // The first rename of the source descriptor's name is the act
            // on the keystone.
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                const bool renames = call.call == Call::Renameat2 || call.call == Call::Renameat;
                if (!changed && renames && call.from && fs::path(call.from).filename() == "run.json" &&
                    fs::exists(src / "run.json")) {
                    if (c.removeTarget)
                        fs::remove(dst / "run.json");
                    else
                        fs::rename(src / "run.json", descriptor);
                    changed = true;
                    return 0;
                }
                struct stat folder {};
                const bool atTarget = call.names("run.json") && ::fstat(call.fromDir, &folder) == 0 &&
                                      folder.st_ino == statusOf(dst).st_ino;
                return changed && c.targetStays && call.changesNames() && atTarget ? EIO : 0;
            });
            errno = 0;
            done = JsonTest::operate(c.operation, src, dst);
            error = errno;
        }
        ASSERT_TRUE(changed);
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_TRUE(JsonTest::holdsFile(descriptor, image.inodes.at("run.json"), image.bytes.at("run.json")));
        for (std::size_t i = 1; i < image.names.size(); ++i) {
            const std::string& name = image.names[i];
            EXPECT_TRUE(JsonTest::holdsFile(src / name, image.inodes.at(name), image.bytes.at(name))) << name;
        }
        if (c.targetStays) {
            EXPECT_EQ(ImageAfter(image).wholeAt(dst, false), "");
        } else {
            EXPECT_EQ(JsonTest::filesBelow(dst).size(), 0u);
        }
        EXPECT_EQ(hiddenNamesBelow(folders.root.path(), dst / "run.json"), std::vector<std::string>{});
    }
}

// The inode of the folder a call acts in (its first folder); 0 when it
// cannot be known.
ino_t folderOf(const CallArgs& call)
{
    struct stat st {};
    return call.fromDir >= 0 && ::fstat(call.fromDir, &st) == 0 ? st.st_ino : 0;
}

bool namesHidden(const CallArgs& call)
{
    return call.from && Kiv::Folder::isHiddenName(fs::path(call.from).filename().string());
}

// A copy, a move or a delete whose commit cannot be written in its record
// (a disk full, a write lost) has not committed: a kill from then on would
// have it taken back. So it is taken back now, fails with the write's
// error, and leaves the image whole at its source, nothing at the target,
// and no record or hidden file.
TEST_F(FailedCalls, AnOperationWhoseCommitCannotBeWrittenIsTakenBack)
{
    const std::vector<std::string> frames{"a.tif", "sub/b.tif"};
    for (const Operation operation : {Operation::Copy, Operation::Move, Operation::Delete}) {
        SCOPED_TRACE(JsonTest::nameOf(operation));
        const MoveFolders folders(frames);
        const fs::path &src = folders.src, &dst = folders.dst;
        bool refused = false, done = true;
        int error = 0;
        {
            // A write into a record that holds a plan and no commit yet is
            // the commit's.
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                struct stat written {};
                if (call.call != Call::Write || ::fstat(call.fd, &written) != 0)
                    return 0;
                for (const fs::path& record : {src / ".run.json-journal", dst / ".run.json-journal"}) {
                    struct stat st {};
                    if (::lstat(record.c_str(), &st) != 0 || st.st_ino != written.st_ino || st.st_dev != written.st_dev)
                        continue;
                    const std::string text = readFile(record.string());
                    if (text.find("\"plan\"") != std::string::npos && text.find("\"commit\"") == std::string::npos) {
                        refused = true;
                        return ENOSPC;
                    }
                }
                return 0;
            });
            errno = 0;
            done = JsonTest::operate(operation, src, dst);
            error = errno;
        }
        ASSERT_TRUE(refused);
        EXPECT_FALSE(done);
        EXPECT_EQ(error, ENOSPC) << std::strerror(error);
        const ImageAfter after(folders.image);
        EXPECT_EQ(after.wholeAt(src, true), "");
        EXPECT_EQ(JsonTest::filesBelow(dst).size(), 0u);
        EXPECT_EQ(hiddenNamesBelow(folders.root.path()), std::vector<std::string>{});
    }
}

// A move whose keystone (its source descriptor's name) cannot go once it
// committed is taken back, and its record says so first. Where that undo
// leaves a further link at the target (its removals failing there), the
// record stays, and its recovery takes the rest back: were the record left
// saying "committed", the recovery would finish the move instead, removing
// the source names that still have another, while the target's descriptor
// is already gone, and leave the source descriptor without a frame.
TEST_F(FailedCalls, AMoveTakenBackAfterItsCommitIsTakenBackByItsRecovery)
{
    const MoveFolders folders({"a.tif", "sub/b.tif"});
    const fs::path &src = folders.src, &dst = folders.dst;
    const ino_t source = statusOf(src).st_ino, targetSub = statusOf(dst / "sub").st_ino;
    bool done = true;
    int error = 0;
    {
        // Removals of hidden names fail at the source (the keystone's) and
        // in the target's subfolder (the undo of sub/b.tif's link).
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            const ino_t in = call.call == Call::Unlinkat && namesHidden(call) ? folderOf(call) : 0;
            return in != 0 && (in == source || in == targetSub) ? EIO : 0;
        });
        errno = 0;
        done = JsonTest::operate(Operation::Move, src, dst);
        error = errno;
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(error, EIO) << std::strerror(error);
    const ImageAfter after(folders.image);
    JsonTest::Leeway leeway;
    leeway.leftOver = true;
    EXPECT_EQ(after.afterMove(src, dst, false, leeway), "");
    EXPECT_EQ(JsonTest::filesBelow(dst).count("sub/b.tif"), 1u) << "the undo left the further link";
    EXPECT_EQ(hiddenNamesBelow(folders.root.path()), std::vector<std::string>{});
    EXPECT_EQ(after.afterMove(src, dst, false), "");
    EXPECT_EQ(after.wholeAt(src, true), "");
    EXPECT_EQ(JsonTest::filesBelow(dst).size(), 0u);
}

// A move or a delete whose keystone, moved aside to be removed, neither
// goes nor comes back (its removal and every rename back failing) leaves
// the descriptor under a hidden name: the record stays, and its recovery
// finishes the operation, so that no hidden file is left that no record
// names.
TEST_F(FailedCalls, AKeystoneLeftAsideKeepsItsRecord)
{
    for (const Operation operation : {Operation::Move, Operation::Delete}) {
        SCOPED_TRACE(JsonTest::nameOf(operation));
        const MoveFolders folders({"a.tif", "sub/b.tif"});
        const fs::path &src = folders.src, &dst = folders.dst;
        const ino_t source = statusOf(src).st_ino;
        bool aside = false, done = true;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Unlinkat && namesHidden(call) && folderOf(call) == source) {
                    aside = true;
                    return EIO;
                }
                // Every way back into the descriptor's name.
                const bool back =
                    call.call == Call::Renameat2 || call.call == Call::Renameat || call.call == Call::Linkat;
                return aside && back && call.to && fs::path(call.to).filename() == "run.json" &&
                               folderOf(call) == source
                           ? EIO
                           : 0;
            });
            errno = 0;
            done = JsonTest::operate(operation, src, dst);
            error = errno;
        }
        ASSERT_TRUE(aside);
        EXPECT_FALSE(done);
        EXPECT_EQ(error, EIO) << std::strerror(error);
        EXPECT_FALSE(fs::exists(src / "run.json"));
        const ImageAfter after(folders.image);
        EXPECT_EQ(operation == Operation::Move ? after.afterMove(src, dst, false) : after.afterDelete(src, false), "");
        EXPECT_EQ(hiddenNamesBelow(folders.root.path()), std::vector<std::string>{});
        EXPECT_EQ(operation == Operation::Move ? after.afterMove(src, dst, true) : after.afterDelete(src, true), "");
    }
}

// A move that cannot look at a target name (the look fails: a passing
// fault, a shortage) cannot know that the name is free: it fails with the
// look's error and changes nothing. A move that finds a frame missing at
// its source never takes a file that stands at the frame's target name
// into the image (only a run again of a move killed half-way may, where
// its own mark proves that it put it there): it fails with ENOENT and
// leaves that file alone.
TEST_F(FailedCalls, AMoveActsOnNoTargetNameItCouldNotProveFree)
{
    struct Case
    {
        const char* what;
        bool lookFails; // else the source a.tif is missing and dst/a.tif holds another file
        int error;
    };
    const Case cases[] = {
        {"the look at a target name fails", true, EIO},
        {"a frame missing, another file at its target name", false, ENOENT},
    };
    const std::vector<std::string> frames{"a.tif", "sub/b.tif"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MoveFolders folders(frames);
        const fs::path &src = folders.src, &dst = folders.dst;
        const JsonTest::ImageFiles& image = folders.image;
        if (!c.lookFails) {
            fs::remove(src / "a.tif");
            writeFile((dst / "a.tif").string(), "another file");
        }
        const ino_t target = statusOf(dst).st_ino;
        bool done = true;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                struct stat folder {};
                return c.lookFails && call.call == Call::Statx && call.names("a.tif") &&
                               ::fstat(call.fromDir, &folder) == 0 && folder.st_ino == target
                           ? EIO
                           : 0;
            });
            errno = 0;
            done = JsonTest::operate(Operation::Move, src, dst);
            error = errno;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        for (const std::string& name : image.names)
            if (c.lookFails || name != "a.tif") {
                EXPECT_TRUE(JsonTest::holdsFile(src / name, image.inodes.at(name), image.bytes.at(name))) << name;
            }
        EXPECT_EQ(JsonTest::filesBelow(dst).size(), c.lookFails ? 0u : 1u);
        if (!c.lookFails) {
            EXPECT_EQ(readFile((dst / "a.tif").string()), "another file");
        }
        EXPECT_EQ(hiddenNamesBelow(folders.root.path()), std::vector<std::string>{});
    }
}

// A copy over an image that cannot look at the free name it wants for a
// frame (the look fails once: a passing fault, a shortage) cannot know
// that the name is free: it fails with the look's error, and the old image
// stays as it was, nothing new beside it.
TEST_F(FailedCalls, ACopyOverAnImageTakesNoFreeNameItCouldNotProveFree)
{
    for (const int lookError : {EIO, ENOMEM}) {
        SCOPED_TRACE(std::strerror(lookError));
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        JsonTest::layOut(src, {"a.tif", "sub/b.tif"});
        const JsonTest::ImageFiles old = JsonTest::layOut(dst, {"a.tif", "c.tif"});
        const std::map<std::string, ino_t> before = filesBelow(dst);
        bool done = true, looked = false;
        int error = 0;
        {
            // The first look at a_2.tif fails; a look again would pass.
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (looked || call.call != Call::Statx || !call.names("a_2.tif"))
                    return 0;
                looked = true;
                return lookError;
            });
            errno = 0;
            done = JsonTest::operate(Operation::Copy, src, dst, true);
            error = errno;
        }
        ASSERT_TRUE(looked);
        EXPECT_FALSE(done);
        EXPECT_EQ(error, lookError) << std::strerror(error);
        EXPECT_EQ(filesBelow(dst), before);
        EXPECT_EQ(ImageAfter(old).wholeAt(dst, true), "");
    }
}

// A copy over an image whose frames lie in more subfolders than stay open
// enters a later subfolder anew for each look. When it cannot enter it
// again to look for a free name beside an old frame (a passing fault), it
// fails with that error, and the old image stays as it was.
TEST_F(FailedCalls, ACopyOverAnImageThatCannotEnterASubfolderAgainReportsWhy)
{
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src", dst = root.path() / "dst";
    JsonTest::layOut(src, {"s40/a.tif"});
    std::vector<std::string> oldFrames;
    for (unsigned i = 0; i < 40; ++i)
        oldFrames.push_back("s" + std::to_string(i) + "/x.tif");
    oldFrames.push_back("s40/a.tif");
    const JsonTest::ImageFiles old = JsonTest::layOut(dst, oldFrames);
    const std::map<std::string, ino_t> before = filesBelow(dst);
    const ino_t late = statusOf(dst / "s40").st_ino;
    bool opened = false, failed = false, done = true;
    int error = 0;
    {
        // Once the old s40/a.tif is open, the next entry into s40 fails.
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            struct stat folder {};
            if (call.call != Call::Openat || !call.from || failed)
                return 0;
            if (call.names("a.tif") && ::fstat(call.fromDir, &folder) == 0 && folder.st_ino == late)
                opened = true;
            else if (opened && call.names("s40"))
                return (failed = true, EIO);
            return 0;
        });
        errno = 0;
        done = JsonTest::operate(Operation::Copy, src, dst, true);
        error = errno;
    }
    if (!failed)
        GTEST_SKIP() << "subfolders are entered by openat2, which no hook sees; the run without it tests this";
    EXPECT_FALSE(done);
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_EQ(filesBelow(dst), before);
    EXPECT_EQ(ImageAfter(old).wholeAt(dst, true), "");
}

// Another program saves another descriptor over the one a delete was given
// between the delete's look at it and its read of it. The delete reads a
// descriptor it did not examine: it fails (ESTALE) and removes nothing,
// their file and its frames included.
TEST_F(FailedCalls, ADeleteWhoseDescriptorIsSavedOverBeforeItsReadRemovesNothing)
{
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src";
    JsonTest::layOut(src, {"a.tif", "sub/b.tif"});
    writeFile((src / "x.tif").string(), "their frame");
    const std::string theirs = JsonTest::descriptorOf({"x.tif"}).dump();
    unsigned looks = 0;
    bool done = true;
    int error = 0;
    {
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            if (call.call == Call::Openat && call.names("run.json") && ++looks == 2)
                JsonTest::saveOver(src / "run.json", theirs);
            return 0;
        });
        errno = 0;
        done = JsonTest::operate(Operation::Delete, src, src);
        error = errno;
    }
    ASSERT_GE(looks, 2u);
    EXPECT_FALSE(done);
    EXPECT_EQ(error, ESTALE) << std::strerror(error);
    EXPECT_EQ(readFile((src / "run.json").string()), theirs);
    EXPECT_EQ(listing(src), (std::vector<std::string>{"a.tif", "run.json", "sub", "x.tif"}));
    EXPECT_EQ(readFile((src / "x.tif").string()), "their frame");
}

// A copy over an image that cannot enter the subfolder of an old frame
// (its look at the folder fails for want of memory) cannot know whether
// that frame is a file it must remove: it fails with that error and
// changes nothing, rather than leave the old frame behind the new image.
TEST_F(FailedCalls, ACopyOverAnImageThatCannotEnterAnOldFramesFolderChangesNothing)
{
    Qv3Test::TempDir root;
    const fs::path src = root.path() / "src", dst = root.path() / "dst";
    JsonTest::layOut(src, {"a.tif"});
    const JsonTest::ImageFiles old = JsonTest::layOut(dst, {"a.tif", "sub/old.tif"});
    const std::map<std::string, ino_t> before = filesBelow(dst);
    const ino_t sub = statusOf(dst / "sub").st_ino;
    bool looked = false, done = true;
    int error = 0;
    {
        // The first look at the subfolder, once open, fails.
        const Qv3Test::CallHook hook([&](const CallArgs& call) {
            struct stat folder {};
            if (looked || call.call != Call::Statx || !call.from || *call.from ||
                ::fstat(call.fromDir, &folder) != 0 || folder.st_ino != sub)
                return 0;
            looked = true;
            return ENOMEM;
        });
        errno = 0;
        done = JsonTest::operate(Operation::Copy, src, dst, true);
        error = errno;
    }
    ASSERT_TRUE(looked);
    EXPECT_FALSE(done);
    EXPECT_EQ(error, ENOMEM) << std::strerror(error);
    EXPECT_EQ(filesBelow(dst), before);
    EXPECT_EQ(ImageAfter(old).wholeAt(dst, true), "");
}

// A new descriptor whose frame's write fails (the disk full) saves that
// frame without its files, which the write made and removed again: no
// descriptor lists a file its own writing gave up. Written again and whole,
// the frame keeps its files.
TEST_F(FailedCalls, AFrameWhoseWriteFailedIsListedOnlyOnceWritten)
{
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "written again" : "not written again");
        const std::string name = again ? "again.json" : "once.json";
        {
            JsonFileDevice device(dir.file(name));
            ASSERT_TRUE(device.open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr));
            device.setAttributes(attributesFor(1));
            std::string error;
            {
                const FailingCall failing(Call::Pwrite, ENOSPC, 1, 1000000);
                error = Qv3Test::errorText([&] { JsonTest::writeFrame(device, 0, 100); });
            }
            ASSERT_NE(error, "") << "the write did not fail";
            if (again) {
                ASSERT_TRUE(JsonTest::writeFrame(device, 0, 100));
            }
        }
        const json written = json::parse(readFile(dir.file(name)));
        if (again) {
            ASSERT_EQ(written["frames"][0]["files"].size(), 1u);
            EXPECT_TRUE(fs::exists(dir.path() / written["frames"][0]["files"][0].get<std::string>()));
        } else {
            EXPECT_FALSE(written["frames"][0].contains("files"));
        }
    }
}

} // namespace
