// Descriptors in folders that another user changes while a call runs: a
// folder, the descriptor or a frame file exchanged, over and over, with a
// link, a FIFO, a folder or a file of theirs; every name taken as soon as
// it comes free; a file saved over a name by another program of the same
// user. Whatever the timing, no call writes outside the folder it opened,
// moves or removes what it did not examine or what another put at a name
// it freed, or leaves an image it reports as done, or as not done,
// half-made. Each race runs in a child that is killed if a call blocks.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/NamePlanter.h"
#include "support/NameSwapper.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::descriptorOf;
using JsonTest::hiddenNamesBelow;
using JsonTest::holdsFile;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using JsonTest::listing;
using JsonTest::namesOf;
using JsonTest::statusOf;
using JsonTest::writeFrame;
using Qv3Test::NamePlanter;
using Qv3Test::NameSwapper;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

// Runs `attempt` over and over, 300 times or for a second, in a child with
// a time limit; the first fault it returns ends the race.
std::string race(const std::function<std::string(int)>& attempt)
{
    return Qv3Test::inLimitedChild([&]() -> std::string {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (int i = 0; i < 300 && std::chrono::steady_clock::now() < end; ++i) {
            const std::string fault = attempt(i);
            if (!fault.empty())
                return "try " + std::to_string(i) + ": " + fault;
        }
        return "";
    }, 256, 30);
}

// Inode by name of everything in a folder (links not followed).
std::map<std::string, ino_t> inodesIn(const fs::path& folder)
{
    std::map<std::string, ino_t> out;
    for (const std::string& name : listing(folder))
        out[name] = statusOf(folder / name).st_ino;
    return out;
}

bool holdsInode(const fs::path& folder, ino_t inode)
{
    for (const auto& entry : inodesIn(folder))
        if (entry.second == inode)
            return true;
    return false;
}

// Whether `name` in folder is the file of that inode, not a link to it.
bool isAt(const fs::path& folder, const std::string& name, ino_t inode)
{
    const struct stat st = statusOf(folder / name);
    return S_ISREG(st.st_mode) && st.st_ino == inode;
}

// The frames' folder looked up a second time during open, after another
// user exchanged it for a link to a root-only folder: a frame written then
// went there, over the file of the frame's name. The descriptor is not in
// that folder (and ReadWrite makes none), so an open that looks up once
// either finds the real folder or fails.
TEST(SharedFolderRace, FramesNeverLandInAFolderSwappedInDuringOpen)
{
    Qv3Test::TempDir lab, elsewhere;
    const fs::path exp = lab.path() / "exp";
    fs::create_directory(exp);
    writeFile((exp / "run.json").string(), descriptorOf({"secret"}).dump());
    writeFile(elsewhere.file("secret"), "root's own");
    ::chmod(elsewhere.file("secret").c_str(), 0600);
    fs::create_directory_symlink(elsewhere.path(), lab.path() / "link");
    const ino_t secret = statusOf(elsewhere.file("secret")).st_ino;

    const std::string fault = race([&](int i) -> std::string {
        const NameSwapper swapper(exp.string(), (lab.path() / "link").string());
        Qv3Test::errorText([&] {
            JsonFileDevice device((exp / "run.json").string());
            if (device.open(IoDevice::ReadWrite, IoImageFileDevice::NoOptions, nullptr)) {
                writeFrame(device, 0, i);
                device.close();
            }
        });
        if (readFile(elsewhere.file("secret")) != "root's own")
            return "the frame was written into the other folder";
        return listing(elsewhere.path()).size() == 1 ? "" : "a file was written into the other folder";
    });
    EXPECT_EQ(fault, "");
    EXPECT_EQ(readFile(elsewhere.file("secret")), "root's own");
    EXPECT_EQ(statusOf(elsewhere.file("secret")).st_ino, secret);
    EXPECT_EQ(listing(elsewhere.path()), std::vector<std::string>{"secret"});
}

enum class Intruder { Link, Fifo, Folder };

// Puts the intruder at path: a link to another user's descriptor (whose
// frames a call that follows it would act on), a FIFO or a folder.
void plant(Intruder kind, const fs::path& path, const fs::path& othersDescriptor)
{
    switch (kind) {
    case Intruder::Link: fs::create_symlink(othersDescriptor, path); break;
    case Intruder::Fifo: ::mkfifo(path.c_str(), 0644); break;
    case Intruder::Folder: fs::create_directory(path); break;
    }
}

// Move and delete of an image while its descriptor or one frame file is
// exchanged, over and over, with an intruder. They examine first and act
// later, so what they examined may be gone by the time they act.
// - A move that returns true has every file it examined at the target (and
//   nothing else) and none left at the source; one that returns false
//   leaves the image whole at its source, or whole at its target with
//   source names left over as further links to its files. The intruder
//   stays where it was.
// - A delete that returns true removed the descriptor and frames it found
//   and left the intruder; one that returns false leaves the image whole or
//   its descriptor gone, never a descriptor that lists frames which are
//   gone.
// - Neither leaves a file under a hidden name.
TEST(SharedFolderRace, MoveAndDeleteActOnlyOnWhatTheyExamined)
{
    struct Case
    {
        const char* what;
        bool move;
        const char* swapped;
        Intruder intruder;
    };
    const Case cases[] = {
        {"move, descriptor and a link", true, "run.json", Intruder::Link},
        {"move, descriptor and a FIFO", true, "run.json", Intruder::Fifo},
        {"move, descriptor and a folder", true, "run.json", Intruder::Folder},
        {"move, frame and a link", true, "b.tif", Intruder::Link},
        {"move, frame and a FIFO", true, "b.tif", Intruder::Fifo},
        {"move, frame and a folder", true, "b.tif", Intruder::Folder},
        {"delete, descriptor and a link", false, "run.json", Intruder::Link},
        {"delete, descriptor and a FIFO", false, "run.json", Intruder::Fifo},
        {"delete, descriptor and a folder", false, "run.json", Intruder::Folder},
        {"delete, frame and a link", false, "b.tif", Intruder::Link},
        {"delete, frame and a FIFO", false, "b.tif", Intruder::Fifo},
        {"delete, frame and a folder", false, "b.tif", Intruder::Folder},
    };
    const std::vector<std::string> frames{"a.tif", "b.tif", "c.tif"};
    // Another user's image, which the link leads to.
    Qv3Test::TempDir other;
    writeFile(other.file("run.json"), descriptorOf(frames).dump());
    for (const std::string& frame : frames)
        writeFile(other.file(frame), "other's " + frame);
    const std::map<std::string, ino_t> othersBefore = inodesIn(other.path());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fault = race([&](int) -> std::string {
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            fs::create_directories(dst);
            const ImageFiles laidOut = JsonTest::layOut(src, frames);
            const std::map<std::string, ino_t>& image = laidOut.inodes;
            // Folders others may write: the swapper stands for another user.
            fs::permissions(src, fs::perms::all);
            fs::permissions(dst, fs::perms::all);
            plant(c.intruder, src / "intruder", other.file("run.json"));
            const ino_t intruder = statusOf(src / "intruder").st_ino;

            bool done = false;
            {
                const NameSwapper swapper((src / c.swapped).string(), (src / "intruder").string());
                const JsonFileDevice files;
                Qv3Test::errorText([&] {
                    done = c.move ? files.moveFile((src / "run.json").string(), (dst / "run.json").string())
                                  : files.deleteFile((src / "run.json").string());
                });
            }

            if (c.move) {
                const std::string left = ImageAfter(laidOut).afterMove(src, dst, done);
                if (!left.empty())
                    return left;
                for (const std::string& name : listing(dst))
                    if (!image.count(name) && name.front() != '.')
                        return "moved more than the image";
                if (!holdsInode(src, intruder))
                    return "moved what was swapped in";
            } else if (done) {
                // A frame file swapped away while it was examined was no
                // frame of the image's then: it may stay.
                for (const auto& [name, inode] : image)
                    if ((name == "run.json" || name != c.swapped) && holdsInode(src, inode))
                        return "deleted, but " + name + " is still there";
                if (!holdsInode(src, intruder))
                    return "deleted what was swapped in";
            } else if (holdsInode(src, image.at("run.json"))) {
                for (const auto& [name, inode] : image)
                    if (!isAt(src, name, inode))
                        return "not deleted, but the descriptor's " + name + " is gone";
            }
            if (inodesIn(other.path()) != othersBefore)
                return "the other image was changed";
            const auto hidden = hiddenNamesBelow(root.path(), dst / "run.json");
            if (!hidden.empty())
                return "left " + hidden.front();
            return "";
        });
        EXPECT_EQ(fault, "");
    }
}

// "" when what a move that met a file saved over the source name `saved`
// left is what it may leave: the rest of the image whole at its source and
// nothing of it at the target, or the image whole at its target (the name
// saved over holding its old file there) with the other source names left
// over only as further links to its files.
std::string afterMoveMeetingASave(const ImageFiles& image, const fs::path& src, const fs::path& dst,
                                  const std::string& saved)
{
    const ImageAfter after(image, {(src / saved).string()});
    bool atSource = true;
    for (const std::string& name : image.names)
        atSource = atSource && (name == saved || after.holds(src, name, true)) && after.isFree(dst, name);
    return atSource ? "" : after.afterMove(src, dst, false);
}

// A file saved over a name of the image (a new file written beside it and
// renamed over it, as editors, sync clients and a second run of a pipeline
// save) after a move or a delete examined the image: just before the call
// that first links, renames or removes that name, or earlier, at the
// operation's first change of any name. In every folder, the user's own
// that nobody else may write, one that others may write, and a sticky one
// (as /tmp is), neither call removes the file saved nor links it at the
// target: it stays at its name with its bytes, and the call fails (ESTALE),
// leaving what a failure of its kind may leave and no file under a hidden
// name.
// Saved twice, the second new file gets the inode number of the file
// examined on ext4, which frees a number and hands it out again at once:
// device and inode then match what was examined, and a call that proves the
// file by them alone, holding nothing of it, removes or links the file
// saved. Whether the number came back is said with each case; where the
// call holds the file examined, it cannot. The first files of an operation
// are held from their examination on, so the same holds where the file
// system keeps no birth time; a frame far down a long image is proved by its
// birth time.
TEST(SharedFolderRace, AFileSavedOverANameJustBeforeItIsActedOnIsKept)
{
    struct Case
    {
        bool move;
        mode_t mode;
        std::string saved;
        unsigned saves;
        bool atFirstChange; // else just before the first call that names it
        bool birthTime;     // the file system keeps one
        bool long_ = false; // 70 frames, the one saved the last of them
    };
    std::vector<Case> cases;
    for (const bool move : {true, false})
        for (const mode_t mode : {0755, 0777, 01777})
            for (const char* saved : {"sub/b.tif", "run.json"})
                for (const unsigned saves : {1u, 2u})
                    for (const bool atFirstChange : {false, true})
                        for (const bool birthTime : {true, false})
                            cases.push_back({move, mode, saved, saves, atFirstChange, birthTime});
    for (const bool move : {true, false})
        for (const bool atFirstChange : {false, true})
            cases.push_back({move, 0755, "m/f69.tif", 2, atFirstChange, true, true});
    std::vector<std::string> longFrames{"a.tif", "sub/b.tif", "c.tif"};
    while (longFrames.size() < 70)
        longFrames.push_back("m/f" + std::to_string(longFrames.size()) + ".tif");
    for (const Case& c : cases) {
        const std::vector<std::string> frames =
            c.long_ ? longFrames : std::vector<std::string>{"a.tif", "sub/b.tif", "c.tif"};
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        SCOPED_TRACE(std::string(c.move ? "move" : "delete") + ", folders of mode " + mode + ", " + c.saved +
                     " saved over " + (c.saves == 1 ? "once" : "twice") +
                     (c.atFirstChange ? " at the operation's first change of a name"
                                      : " just before the call that acts on it") +
                     (c.birthTime ? "" : ", no birth time kept"));
        Qv3Test::TempDir root;
        const fs::path src = root.path() / "src", dst = root.path() / "dst";
        const ImageFiles image = JsonTest::layOut(src, frames);
        for (const fs::path& folder : {src, src / "sub", src / "m", dst, dst / "sub", dst / "m"}) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), c.mode);
        }
        const fs::path savedPath = src / c.saved;
        ino_t savedFile = 0;
        bool done = false;
        int error = 0;
        {
            std::optional<Qv3Test::WithoutBirthTime> noBirthTime;
            if (!c.birthTime)
                noBirthTime.emplace();
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                if (savedFile == 0 && call.changesNames() &&
                    (c.atFirstChange || call.names(savedPath.filename().string())))
                    savedFile = JsonTest::saveOver(savedPath, "saved over", c.saves);
                return 0;
            });
            errno = 0;
            done = JsonTest::operate(c.move ? JsonTest::Operation::Move : JsonTest::Operation::Delete, src, dst);
            error = errno;
        }
        ASSERT_NE(savedFile, 0u) << "no call acted on " << c.saved;
        SCOPED_TRACE(savedFile == image.inodes.at(c.saved) ? "the file saved got the inode number examined"
                                                           : "the file saved got another inode number");
        EXPECT_FALSE(done);
        if (!done) {
            EXPECT_EQ(error, ESTALE) << std::strerror(error);
        }
        EXPECT_TRUE(holdsFile(savedPath, savedFile, "saved over"));
        EXPECT_EQ(namesOf(root.path(), savedFile), std::vector<std::string>{"src/" + c.saved})
            << "the file saved is linked at another name";
        EXPECT_EQ(c.move ? afterMoveMeetingASave(image, src, dst, c.saved)
                         : ImageAfter(image, {savedPath.string()}).afterDelete(src, false),
                  "");
        EXPECT_EQ(hiddenNamesBelow(root.path()), std::vector<std::string>{});
    }
}

// "" when every file the planter made is still at its name, as it made it;
// the paths it took go to `taken`.
std::string plantedKept(const std::map<std::string, ino_t>& planted, std::set<std::string>& taken)
{
    for (const auto& [path, inode] : planted) {
        const struct stat st = statusOf(path);
        if (!S_ISREG(st.st_mode) || st.st_ino != inode || readFile(path) != NamePlanter::bytes)
            return "the file planted at " + path + " was removed or changed";
        taken.insert(path);
    }
    return "";
}

// Another user who takes every name of the image the moment it is free,
// while it is moved or deleted; during a move also the target descriptor's
// name, as soon as a source name came free, or in some tries at an earlier
// moment. A move frees no source name before the image is whole at its
// target, and a delete takes the descriptor away first and puts nothing
// back: every file planted is kept where it was planted, the image is whole
// in one place or gone, never a descriptor left whose frame names hold the
// planted files, and no file is left under a hidden name.
TEST(SharedFolderRace, FilesPlantedAtFreedNamesAreKeptAndNeverJoinTheImage)
{
    // Twenty frames: long enough a call that the planter, which may have
    // to wait for the folder, still sees a name come free while it runs.
    std::vector<std::string> frames{"a.tif", "b.tif", "sub/c.tif"};
    for (int i = 3; i < 20; ++i)
        frames.push_back("f" + std::to_string(i) + ".tif");
    for (const bool move : {true, false}) {
        SCOPED_TRACE(move ? "move" : "delete");
        const std::string fault = race([&](int i) -> std::string {
            Qv3Test::TempDir root;
            const fs::path src = root.path() / "src", dst = root.path() / "dst";
            const ImageFiles image = JsonTest::layOut(src, frames);
            fs::create_directories(dst / "sub");
            std::vector<std::string> names, later;
            for (const std::string& name : image.names)
                names.push_back((src / name).string());
            if (move)
                later.push_back((dst / image.descriptor()).string());
            // Even tries: the target descriptor's name once a source name
            // came free; odd ones: also after some rounds, more each time.
            const unsigned rounds = i % 2 ? static_cast<unsigned>(i / 2 % 128) : ~0u;
            NamePlanter planter(names, later, rounds);
            const JsonFileDevice files;
            const bool done = move ? files.moveFile((src / "run.json").string(), (dst / "run.json").string())
                                   : files.deleteFile((src / "run.json").string());
            std::set<std::string> taken;
            std::string fault = plantedKept(planter.stop(), taken);
            const ImageAfter after(image, taken);
            if (fault.empty())
                fault = move ? after.afterMove(src, dst, done) : after.afterDelete(src, done);
            if (fault.empty() && !hiddenNamesBelow(root.path()).empty())
                fault = "left " + hiddenNamesBelow(root.path()).front();
            return fault.empty() ? "" : (done ? "done: " : "not done: ") + fault;
        });
        EXPECT_EQ(fault, "");
    }
}

// Another user, in a shared sticky folder (as /tmp is), keeps exchanging a
// frame of an ordinary user's image with a file of theirs, and takes the
// descriptor's name once it is free, while the ordinary user deletes the
// image. The delete acts only on what it examined and never puts a file
// back: the other user's files are kept, the image is whole, or gone with
// frames left over, and no file is left under a hidden name. With one
// frame only, every frame removal may fail.
TEST(SharedFolderRace, DeleteKeepsAnotherUsersFilesSwappedInAndPlanted)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"three frames", {"a.tif", "b.tif", "c.tif"}},
        {"one frame", {"b.tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 60; ++i) {
            SCOPED_TRACE("try " + std::to_string(i));
            Qv3Test::TempDir shared;
            ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
            const ImageFiles image = JsonTest::layOut(shared.path(), c.frames);
            for (const std::string& name : image.names)
                if (::lchown(shared.file(name).c_str(), JsonTest::nobody, JsonTest::nogroup) != 0)
                    GTEST_SKIP() << "files cannot be given to another user here";
            writeFile(shared.file("theirs.tif"), "theirs");
            const ino_t theirs = statusOf(shared.file("theirs.tif")).st_ino;

            std::string result;
            std::map<std::string, ino_t> planted;
            {
                NamePlanter planter({shared.file("run.json")});
                const NameSwapper swapper(shared.file("b.tif"), shared.file("theirs.tif"));
                result = Qv3Test::inLimitedChild([&]() -> std::string {
                    if (!JsonTest::becomeNobody())
                        return JsonTest::notOrdinary;
                    const JsonFileDevice files;
                    return files.deleteFile(shared.file("run.json")) ? "true" : "false";
                }, 256, 10);
                planted = planter.stop();
            }
            if (result == JsonTest::notOrdinary)
                GTEST_SKIP() << result;
            ASSERT_TRUE(result == "true" || result == "false") << result;
            std::set<std::string> taken;
            EXPECT_EQ(plantedKept(planted, taken), "");
            EXPECT_TRUE(holdsFile(shared.path() / "theirs.tif", theirs, "theirs"));
            // A frame swapped away while it was examined was no frame of
            // the image's then: it may stay.
            EXPECT_EQ(ImageAfter(image, taken).afterDelete(shared.path(), result == "true", {"b.tif"}), "");
            // A delete that failed left its record, which only its user
            // recovers: the next delete of theirs finishes it.
            EXPECT_EQ(Qv3Test::inLimitedChild([&]() -> std::string {
                if (!JsonTest::becomeNobody())
                    return JsonTest::notOrdinary;
                return JsonTest::recoverRecordsBelow(shared.path()) ? "" : std::strerror(errno);
            }, 256, 10),
                      "");
            EXPECT_EQ(hiddenNamesBelow(shared.path()), std::vector<std::string>{});
            if (HasFailure())
                break;
        }
    }
}

// A save while the descriptor's name is exchanged, over and over, with a
// link to another user's file: the save either replaces the name while it
// still is the file that was opened, or fails. The link is never replaced
// nor written through.
TEST(SharedFolderRace, SaveNeverReplacesALinkSwappedIn)
{
    Qv3Test::TempDir other;
    writeFile(other.file("run.json"), "other's own");
    const std::string oldText = descriptorOf({"a.tif"}).dump();

    const std::string fault = race([&](int i) -> std::string {
        Qv3Test::TempDir shared;
        const fs::path name = shared.path() / "run.json", link = shared.path() / "link.json";
        writeFile(name.string(), oldText);
        fs::create_symlink(other.file("run.json"), link);
        JsonFileDevice device(name.string());
        if (!device.open(IoDevice::Update, IoImageFileDevice::NoOptions, nullptr))
            return "cannot open";
        device.setTextInfo({{"author", std::to_string(i)}});
        std::string error;
        {
            const NameSwapper swapper(name.string(), link.string());
            error = Qv3Test::errorText([&] { device.close(); });
        }
        if (readFile(other.file("run.json")) != "other's own")
            return "wrote through the link";
        if (!fs::is_symlink(link) || fs::read_symlink(link) != other.file("run.json"))
            return "the link is not where it was";
        if (listing(shared.path()) != std::vector<std::string>{"link.json", "run.json"})
            return "files left beside the descriptor";
        if (!error.empty())
            return "";
        if (!fs::is_regular_file(fs::symlink_status(name)))
            return "saved, but the name holds no regular file";
        const json saved = json::parse(readFile(name.string()), nullptr, false);
        if (saved.is_discarded() || saved["textInfo"]["author"] != std::to_string(i))
            return "saved, but the name does not hold the new text";
        return "";
    });
    EXPECT_EQ(fault, "");
}

} // namespace
