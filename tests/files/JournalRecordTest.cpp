// The record an operation on several files writes beside each descriptor it
// changes: its name and lines as they lie on disk, its lock, and a recovery
// that takes a record for input like any file, refusing one that is
// damaged, planted or another user's, and acting only on the files it names
// where they stand with the identities it gives.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "files/FileId.h"
#include "files/Folder.h"
#include "files/Journal.h"
#include "files/JournalRecord.h"
#include "files/Subfolders.h"
#include "support/FailingCalls.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Kiv::Journal;
using Kiv::JournalRecord;
using nlohmann::json;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

// An identity as a record writes it, without a birth time: a file is then
// known by its device and inode.
json idOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return json::array({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), 0, 0,
                        false});
}

json nameIn(const fs::path& folder, const std::string& path)
{
    return json{{"image", 0}, {"path", path}, {"folder", idOf((folder / path).parent_path())}};
}

// The lines of a record of an operation on the one image whose descriptor
// is folder/run.json.
std::string header(const fs::path& folder, const std::string& operation = "delete")
{
    const json images = json::array({json{{"path", folder.string()}, {"folder", idOf(folder)}, {"leaf", "run.json"}}});
    return json{{"journal", 1}, {"operation", operation}, {"source", ""}, {"token", "0123456789abcdef"},
                {"here", 0},    {"images", images}}
               .dump() +
           "\n";
}

std::string line(const json& j)
{
    return j.dump() + "\n";
}

// The plan line of a delete, numbered number, that removes the file at
// name below folder.
std::string removalPlan(const fs::path& folder, const std::string& name, const json& file, int number)
{
    return line({{"plan", json::array({json{{"kind", "remove"},
                                            {"to", nameIn(folder, name)},
                                            {"file", file},
                                            {"another", false}}})},
                 {"number", number}});
}

// What stands below a folder: each name with its inode.
std::map<std::string, ino_t> below(const fs::path& folder)
{
    std::map<std::string, ino_t> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        names[entry.path().lexically_relative(folder).string()] = st.st_ino;
    }
    return names;
}

struct Recovered
{
    bool done;
    int error;
};

Recovered recoverIn(const fs::path& folder, JournalRecord::Recovery* what = nullptr)
{
    const Kiv::Folder held(folder.string());
    errno = 0;
    const bool done = JournalRecord::recover(held, "run.json", what);
    return {done, errno};
}

// A copy's record begun in a folder of its own that holds run.json, and a
// spot of its plan in that folder.
struct BegunCopy
{
    Qv3Test::TempDir dir;
    const Kiv::Folder folder{dir.path().string()};
    Kiv::Subfolders folders{folder};
    JournalRecord record;
    Journal::Spot at{&folders, nullptr, {}};

    bool begin()
    {
        writeFile(dir.file("run.json"), "{}");
        return record.begin("copy", {{folder.fd(), dir.path().string(), "run.json", &folders}});
    }
};

TEST(JournalRecord, TheRecordOfADescriptorIsAHiddenNameBesideIt)
{
    struct Case
    {
        std::string leaf, record;
    };
    const std::string longest(NAME_MAX, 'x');
    const Case cases[] = {
        {"run.json", ".run.json-journal"},
        {"a b.JSON", ".a b.JSON-journal"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JournalRecord::nameOf(c.leaf), c.record);
    // A name that leaves no room: shortened, told apart by a hash of the
    // whole, and still a name the folder can hold.
    const std::string a = JournalRecord::nameOf(longest), b = JournalRecord::nameOf(longest.substr(1) + "y");
    EXPECT_LE(a.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(a.front(), '.');
    EXPECT_NE(a, b);
}

// Begun, a record stands whole at its name, locked: a recovery finds an
// operation running (EBUSY) and so does a reader. Its lines are JSON, one a
// line: the header, a file made, the plan, the commit. Ended clean, it goes.
TEST(JournalRecord, ARecordIsWrittenWholeLockedAndLinesOfJson)
{
    Qv3Test::TempDir dir;
    writeFile(dir.file("run.json"), "{}");
    writeFile(dir.file("a.tif"), "frame");
    const Kiv::Folder folder(dir.path().string());
    Kiv::Subfolders folders(folder);
    JournalRecord record;
    ASSERT_TRUE(record.begin("delete", {{folder.fd(), dir.path().string(), "run.json", &folders}}))
        << std::strerror(errno);
    const fs::path at = dir.path() / ".run.json-journal";
    ASSERT_TRUE(fs::is_regular_file(at));

    errno = 0;
    EXPECT_FALSE(JournalRecord::isClear(folder.fd(), "run.json"));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(recoverIn(dir.path()).error, EBUSY);
    EXPECT_TRUE(fs::exists(at));

    Journal journal;
    journal.keepRecord(record);
    Journal::Spot frame{&folders, nullptr, {}};
    frame.folder = folders.enter("a.tif", frame.leaf);
    Kiv::FileId id;
    ASSERT_TRUE(Kiv::FileId::at(folder.fd(), "a.tif", id));
    journal.remove(frame, id, {}, false);
    ASSERT_TRUE(record.writePlan());
    ASSERT_TRUE(record.commit());

    const std::string text = readFile(at.string());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::vector<json> read;
    for (std::string l; std::getline(lines, l);)
        read.push_back(json::parse(l));
    ASSERT_EQ(read.size(), 3u) << text;
    EXPECT_EQ(read[0].at("journal"), 1);
    EXPECT_EQ(read[0].at("operation"), "delete");
    EXPECT_EQ(read[0].at("images").at(0).at("leaf"), "run.json");
    EXPECT_EQ(read[0].at("images").at(0).at("path"), dir.path().lexically_normal().string());
    EXPECT_EQ(read[1].at("plan").at(0).at("kind"), "remove");
    EXPECT_EQ(read[1].at("plan").at(0).at("to").at("path"), "a.tif");
    EXPECT_EQ(read[1].at("plan").at(0).at("file").at(1), id.ino);
    EXPECT_EQ(read[2].at("commit"), 0);

    record.end(true);
    EXPECT_FALSE(fs::exists(at));
    EXPECT_TRUE(JournalRecord::isClear(folder.fd(), "run.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "a.tif")) << "the record acts on nothing itself";
}

// A reader of an image is held up (EBUSY) by a record beside its
// descriptor that is not empty, whoever's it is: the image may be part old
// and part new. An empty record is none yet, and what is no regular file
// (a folder, a link) is no record: recovery refuses it. A look at the name
// that fails tells nothing: the reader is held up with that error.
TEST(JournalRecord, OnlyARecordThatIsNotEmptyHoldsReadersUp)
{
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& record)> put;
        bool clear;
        int error = 0; // of the look, made to fail
    };
    const Case cases[] = {
        {"none", [](const fs::path&) {}, true},
        {"an empty record", [](const fs::path& r) { writeFile(r.string(), ""); }, true},
        {"a record", [](const fs::path& r) { writeFile(r.string(), "{}\n"); }, false, EBUSY},
        {"a folder", [](const fs::path& r) { fs::create_directory(r); }, true},
        {"a link to a record", [](const fs::path& r) {
             writeFile(r.string() + ".real", "{}\n");
             fs::create_symlink(r.filename().string() + ".real", r);
         }, true},
        {"a look that fails", [](const fs::path& r) { writeFile(r.string(), "{}\n"); }, false, ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        c.put(dir.path() / ".run.json-journal");
        const Kiv::Folder folder(dir.path().string());
        bool clear = false;
        int error = 0;
        {
            std::optional<Qv3Test::FailingCall> failing;
            if (c.error != 0 && c.error != EBUSY)
                failing.emplace(Qv3Test::Call::Fstatat, c.error);
            errno = 0;
            clear = JournalRecord::isClear(folder.fd(), "run.json");
            error = errno;
        }
        EXPECT_EQ(clear, c.clear);
        if (!c.clear) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
    }
}

// A write or a lock of the record that a signal interrupts is made again:
// the record is begun whole and locked all the same.
TEST(JournalRecord, ARecordIsBegunThroughACallASignalInterrupts)
{
    using Qv3Test::Call;
    for (const Call call : {Call::Write, Call::Fcntl}) {
        SCOPED_TRACE(call == Call::Write ? "its write" : "its lock");
        BegunCopy copy;
        writeFile(copy.dir.file("run.json"), "{}");
        bool begun = false;
        {
            const Qv3Test::FailingCall interrupted(call, EINTR);
            begun = copy.record.begin("copy", {{copy.folder.fd(), copy.dir.path().string(), "run.json", &copy.folders}});
            EXPECT_TRUE(interrupted.fired());
        }
        ASSERT_TRUE(begun) << std::strerror(errno);
        EXPECT_EQ(json::parse(readFile(copy.dir.file(".run.json-journal"))).at("operation"), "copy");
        EXPECT_EQ(recoverIn(copy.dir.path()).error, EBUSY);
        EXPECT_TRUE(copy.record.end(true));
        EXPECT_FALSE(fs::exists(copy.dir.path() / ".run.json-journal"));
    }
}

// A record whose write writes nothing (a file system that takes no more
// bytes without an error) is not begun: EIO, and nothing at its name.
TEST(JournalRecord, ARecordWhoseWriteWritesNothingIsNotBegun)
{
    BegunCopy copy;
    writeFile(copy.dir.file("run.json"), "{}");
    bool begun = false;
    int error = 0;
    {
        const Qv3Test::WritesOfNothing nothing(Qv3Test::Call::Write);
        begun = copy.record.begin("copy", {{copy.folder.fd(), copy.dir.path().string(), "run.json", &copy.folders}});
        error = errno;
    }
    EXPECT_FALSE(begun);
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_EQ(below(copy.dir.path()).size(), 1u) << "more than run.json";
}

// A record names its images' folders by identity and by a path made
// absolute, by which the records of the other images find them. A folder
// that cannot be known, or a path that cannot be made absolute (the
// working folder removed), is no image a record can name: the record is
// not begun, and nothing stands at its name.
TEST(JournalRecord, ARecordWhoseFolderCannotBeNamedIsNotBegun)
{
    struct Case
    {
        const char* what;
        bool removedWorkingFolder; // else the folder's identity fails
        int error;
    };
    const Case cases[] = {
        {"its identity", false, ENOMEM},
        {"its path, relative, where the working folder is gone", true, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BegunCopy copy;
        writeFile(copy.dir.file("run.json"), "{}");
        const Kiv::FileHandle working(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(working);
        bool begun = false;
        int error = 0;
        std::string path = copy.dir.path().string();
        if (c.removedWorkingFolder) {
            const fs::path gone = copy.dir.path() / "gone";
            fs::create_directory(gone);
            ASSERT_EQ(::chdir(gone.c_str()), 0);
            fs::remove(gone);
            path = "image";
        }
        {
            std::optional<Qv3Test::FailingCall> failing;
            if (!c.removedWorkingFolder)
                failing.emplace(Qv3Test::Call::Statx, c.error);
            begun = copy.record.begin("copy", {{copy.folder.fd(), path, "run.json", &copy.folders}});
            error = errno;
        }
        ASSERT_EQ(::fchdir(working.get()), 0);
        EXPECT_FALSE(begun);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_FALSE(fs::exists(copy.dir.path() / ".run.json-journal"));
    }
}

// A record that stands at the name already belongs to another operation
// on the image, begun since this one looked: the begin fails with EBUSY,
// made without a name or at its name, and that record is left as it is.
TEST(JournalRecord, ARecordStandingAtTheNameStopsTheBeginAsBusy)
{
    for (const bool nameless : {true, false}) {
        SCOPED_TRACE(nameless ? "made without a name" : "O_TMPFILE refused");
        BegunCopy copy;
        writeFile(copy.dir.file("run.json"), "{}");
        writeFile(copy.dir.file(".run.json-journal"), "another operation's");
        bool begun = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                return !nameless && call.call == Qv3Test::Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE
                           ? EOPNOTSUPP
                           : 0;
            });
            begun = copy.record.begin("copy", {{copy.folder.fd(), copy.dir.path().string(), "run.json", &copy.folders}});
            error = errno;
        }
        EXPECT_FALSE(begun);
        EXPECT_EQ(error, EBUSY) << std::strerror(error);
        EXPECT_EQ(readFile(copy.dir.file(".run.json-journal")), "another operation's");
    }
}

// A record ended clean goes while its name holds it. Its removal failing
// once is made again; a record removed by someone else just before is gone
// all the same. A look at its name or a removal that keeps failing leaves
// it, and the end says so with that error: the next operation recovers it.
TEST(JournalRecord, ARecordEndedCleanGoesOrTheEndSaysItStays)
{
    using Qv3Test::Call;
    using Qv3Test::CallArgs;
    struct Case
    {
        const char* what;
        std::function<int(const CallArgs& call, const fs::path& record)> fail;
        bool goes;
        int error;
    };
    const auto unlinks = [](const CallArgs& call) { return call.call == Call::Unlinkat && call.names(".run.json-journal"); };
    int removals = 0;
    const Case cases[] = {
        {"its removal fails once",
         [&](const CallArgs& call, const fs::path&) { return unlinks(call) && removals++ == 0 ? EIO : 0; }, true, 0},
        {"its removal keeps failing", [&](const CallArgs& call, const fs::path&) { return unlinks(call) ? EIO : 0; },
         false, EIO},
        {"removed by someone else just before",
         [&](const CallArgs& call, const fs::path& record) {
             if (!unlinks(call))
                 return 0;
             fs::remove(record);
             return ENOENT;
         },
         true, 0},
        {"its look fails",
         [&](const CallArgs& call, const fs::path&) {
             return call.call == Call::Statx && call.names(".run.json-journal") ? ENOMEM : 0;
         },
         false, ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BegunCopy copy;
        ASSERT_TRUE(copy.begin());
        const fs::path record = copy.dir.path() / ".run.json-journal";
        removals = 0;
        bool ended = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) { return c.fail(call, record); });
            errno = 0;
            ended = copy.record.end(true);
            error = errno;
        }
        EXPECT_EQ(ended, c.goes);
        if (!c.goes) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        EXPECT_EQ(fs::exists(record), !c.goes);
    }
}

// A record nobody holds is recovered: a delete that committed is finished
// (the frame it names goes), one that did not is left as it stands; either
// way its record goes. A frame that no longer holds the file the record
// names is another file, and stays. The owner a record shows changes
// nothing: root, or a server that maps owners, may show any.
TEST(JournalRecord, ARecordNobodyHoldsIsRecovered)
{
    struct Case
    {
        const char* what;
        bool committed;
        bool sameFile;
        bool frameGoes;
        bool shownAsAnotherUsers = false;
        bool laterRunTakenBack = false; // a later plan under the record that did not commit
    };
    const Case cases[] = {
        {"a committed delete is finished", true, true, true},
        {"a committed run followed by one taken back is undone", true, true, true, false, true},
        {"a delete that did not commit changes nothing", false, true, false},
        {"a frame saved over since is another file", true, false, false},
        {"a record shown as another user's is finished alike", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file("a.tif"), "frame");
        json file = idOf(dir.path() / "a.tif");
        if (!c.sameFile)
            file[1] = file[1].get<unsigned long long>() + 1000003;
        std::string text = header(dir.path()) + removalPlan(dir.path(), "a.tif", file, 0);
        if (c.committed)
            text += line({{"commit", 0}});
        if (c.laterRunTakenBack) {
            json gone = idOf(dir.path() / "run.json");
            gone[1] = gone[1].get<unsigned long long>() + 1000003;
            text += removalPlan(dir.path(), "b.tif", gone, 1);
        }
        writeFile(dir.file(".run.json-journal"), text);
        if (c.shownAsAnotherUsers) {
            ASSERT_EQ(::lchown(dir.file(".run.json-journal").c_str(), Qv3Test::nobody, Qv3Test::nogroup), 0);
        }

        JournalRecord::Recovery what;
        const Recovered r = recoverIn(dir.path(), &what);
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_EQ(fs::exists(dir.path() / "a.tif"), !c.frameGoes);
        EXPECT_TRUE(fs::exists(dir.path() / "run.json"));
        EXPECT_FALSE(fs::exists(dir.path() / ".run.json-journal"));
        EXPECT_EQ(what.operation, "delete");
        EXPECT_EQ(what.outcome,
                  c.committed && !c.laterRunTakenBack ? JournalRecord::Outcome::Finished
                                                      : JournalRecord::Outcome::Undone);
    }
}

// A record is proved the same way in every folder: a sticky one, and one
// of another user's, change nothing, whoever the record shows as its owner
// (the owner's other programs and root make files there too, and a network
// mount shows the mode its client chose). A committed delete is finished
// alike in each.
TEST(JournalRecord, ARecordIsCarriedOutAlikeInEveryFolder)
{
    constexpr uid_t another = 4242, third = 4343;
    struct Case
    {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t recordOwner;
    };
    const Case cases[] = {
        {"a sticky folder of root's, a record of another user's", 01777, 0, Qv3Test::nobody},
        {"a sticky folder of another user's, a record of a third's", 01777, another, third},
        {"a sticky folder of another user's, a record of root's", 01777, another, 0},
        {"a folder others may write, a record of another user's", 0777, 0, third},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir top;
        const fs::path dir = top.path() / "shared";
        fs::create_directory(dir);
        writeFile((dir / "run.json").string(), "{}");
        writeFile((dir / "a.tif").string(), "frame");
        const std::string record = (dir / ".run.json-journal").string();
        writeFile(record, header(dir) + removalPlan(dir, "a.tif", idOf(dir / "a.tif"), 0) + line({{"commit", 0}}));
        ASSERT_EQ(::lchown(record.c_str(), c.recordOwner, c.recordOwner), 0);
        ASSERT_EQ(::lchown(dir.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);

        const Recovered r = recoverIn(dir);
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_FALSE(fs::exists(dir / "a.tif"));
        EXPECT_FALSE(fs::exists(record));
        EXPECT_TRUE(fs::exists(dir / "run.json"));
    }
}

// A new file an operation made at a visible name (a new frame's) belongs
// to no image until a plan that replaces the descriptor, which lists it,
// commits: a recovery removes it otherwise, and only while its name holds
// the file written down. A copy of it under a hidden name (a removal moved
// it aside) goes either way.
TEST(JournalRecord, ANewFileStaysOnlyWhereTheSaveOfItsDescriptorCommitted)
{
    struct Case
    {
        const char* what;
        bool saved;     // a plan exchanging the descriptor
        bool committed; // and its commit
        bool sameFile;
        bool newGoes;
    };
    const Case cases[] = {
        {"no save", false, false, true, true},
        {"a save that did not commit", true, false, true, true},
        {"a save that committed", true, true, true, false},
        {"another file at the name", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file("f0.tif"), "new frame");
        const std::string aside = ".00000000000000a1.tmp", staged = ".00000000000000b2.tmp";
        ASSERT_EQ(::link(dir.file("f0.tif").c_str(), dir.file(aside).c_str()), 0);
        json file = idOf(dir.path() / "f0.tif");
        if (!c.sameFile)
            file[1] = file[1].get<unsigned long long>() + 1000003;
        std::string text = header(dir.path(), "write") + line({{"new", {{"at", nameIn(dir.path(), "f0.tif")}, {"id", file}}}});
        if (c.saved) {
            json saved = idOf(dir.path() / "run.json");
            saved[1] = saved[1].get<unsigned long long>() + 2000003;
            text += line({{"plan", json::array({json{{"kind", "exchange"},
                                                     {"from", nameIn(dir.path(), staged)},
                                                     {"to", nameIn(dir.path(), "run.json")},
                                                     {"file", idOf(dir.path() / "run.json")},
                                                     {"other", saved}}})},
                          {"number", 0}});
        }
        if (c.committed)
            text += line({{"commit", 0}});
        writeFile(dir.file(".run.json-journal"), text);

        const Recovered r = recoverIn(dir.path());
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_EQ(fs::exists(dir.path() / "f0.tif"), !c.newGoes);
        EXPECT_EQ(fs::exists(dir.path() / aside), !c.sameFile);
        EXPECT_TRUE(fs::exists(dir.path() / "run.json"));
        EXPECT_FALSE(fs::exists(dir.path() / ".run.json-journal"));
    }
}

// A save killed once its exchange put its new text at the descriptor's name
// and the old text at the new one's staged name, before it committed, is
// taken back where renames take no flags (the folder reached since from
// another kernel or over another server): the new text is moved aside to a
// name of its own, the staged name holding the old one, and goes from there
// once the old text is back; a new text gone from that name meanwhile
// (another program removed it) is no failure. Nothing hidden stays.
TEST(JournalRecord, AnExchangeTakenBackWhereRenamesLostTheirFlagsLeavesNothingHidden)
{
    for (const bool goneMeanwhile : {false, true}) {
        SCOPED_TRACE(goneMeanwhile ? "the new text removed by another program before recovery removes it"
                                   : "the new text removed by recovery");
        Qv3Test::TempDir dir;
        const std::string staged = ".00000000000000b2.tmp", aside = ".00000000000000a1.tmp";
        writeFile(dir.file("run.json"), "{\"new\":true}");
        writeFile(dir.file(staged), "{\"old\":true}");
        const json ours = idOf(dir.path() / "run.json"), old = idOf(dir.path() / staged);
        writeFile(dir.file(".run.json-journal"),
                  header(dir.path(), "save") + line({{"made", {{"at", nameIn(dir.path(), staged)}, {"id", ours}}}}) +
                      line({{"plan", json::array({json{{"kind", "exchange"},
                                                       {"from", nameIn(dir.path(), staged)},
                                                       {"to", nameIn(dir.path(), "run.json")},
                                                       {"file", old},
                                                       {"other", ours},
                                                       {"aside", aside}}})},
                            {"number", 0}}));
        Recovered r{};
        bool removed = false;
        {
            const Qv3Test::WithoutRenameFlags noFlags;
            std::map<std::string, int> looks;
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                // Just before recovery looks at our text at its hidden name
                // to remove it: the first look there proves it moved aside.
                if (goneMeanwhile && call.call == Qv3Test::Call::Statx && call.from &&
                    Kiv::Folder::isHiddenName(call.from) && std::string(call.from) != staged &&
                    ++looks[call.from] == 2)
                    removed = fs::remove(dir.path() / call.from);
                return 0;
            });
            r = recoverIn(dir.path());
        }
        EXPECT_EQ(removed, goneMeanwhile);
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_EQ(readFile(dir.file("run.json")), "{\"old\":true}");
        EXPECT_EQ(below(dir.path()), (std::map<std::string, ino_t>{{"run.json", old[1].get<ino_t>()}}));
    }
}

// A new file is written down with its identity before it appears at its
// name; where no file can be made without a name (O_TMPFILE refused), or
// none so made can be linked (no /proc, and no right to link a file by its
// handle), its name is written down before it is created there. A name
// that is taken is refused (EEXIST) with the file there left alone.
TEST(JournalRecord, ANewFileIsWrittenDownBeforeItAppears)
{
    enum Way { Nameless, NotLinkable, NoTmpfile };
    for (const Way way : {Nameless, NotLinkable, NoTmpfile}) {
        SCOPED_TRACE(way == Nameless      ? "made without a name"
                     : way == NotLinkable ? "made without a name, but it cannot be linked"
                                          : "O_TMPFILE refused");
        BegunCopy copy;
        ASSERT_TRUE(copy.begin());
        writeFile(copy.dir.file("taken.tif"), "theirs");
        Kiv::FileId id;
        bool notedFirst = false;
        Kiv::FileHandle file;
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                const bool appears = call.call == Qv3Test::Call::Linkat ||
                                     (call.call == Qv3Test::Call::Openat && (call.flags & O_CREAT));
                if (appears && call.names("f0.tif"))
                    notedFirst = readFile(copy.dir.file(".run.json-journal")).find("\"new\"") != std::string::npos;
                if (way == NotLinkable && call.call == Qv3Test::Call::Linkat)
                    return ENOENT;
                return way == NoTmpfile && call.call == Qv3Test::Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE
                           ? EOPNOTSUPP
                           : 0;
            });
            file = copy.record.createNew(copy.folder.fd(), {0, "f0.tif"}, 0644, id);
        }
        ASSERT_TRUE(file) << std::strerror(errno);
        EXPECT_TRUE(notedFirst) << "the file appeared before it was written down";
        Kiv::FileId there;
        ASSERT_TRUE(Kiv::FileId::at(copy.folder.fd(), "f0.tif", there));
        EXPECT_TRUE(there.is(id));
        errno = 0;
        EXPECT_FALSE(copy.record.createNew(copy.folder.fd(), {0, "taken.tif"}, 0644, id));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(readFile(copy.dir.file("taken.tif")), "theirs");
        copy.record.end(true);
    }
}

// A new file that cannot be known by its identity, whose line in the
// record cannot be written, or that cannot be linked at its name, is given
// up: the make fails with that error, and nothing stands at its name. A
// file system that refuses a file without a name for a reason other than
// not making such files fails the make too; only one that makes none goes
// on by the name itself.
TEST(JournalRecord, ANewFileThatCannotBeKnownOrWrittenDownIsGivenUp)
{
    using Qv3Test::Call;
    using Qv3Test::CallArgs;
    using Fail = bool (*)(const CallArgs& call, bool made);
    const Fail itsIdentity = [](const CallArgs& call, bool made) {
        return made && call.call == Call::Statx && call.from && !*call.from;
    };
    const Fail itsLine = [](const CallArgs& call, bool made) { return made && call.call == Call::Write; };
    struct Case
    {
        const char* what;
        bool nameless; // else O_TMPFILE refused as unsupported
        Fail fail;
        int error;
        bool always = false; // the call fails each time, else once
    };
    const Case cases[] = {
        {"the folder's identity", true,
         [](const CallArgs& call, bool) { return call.call == Call::Statx && call.from && !*call.from; }, ENOMEM},
        {"made without a name: its identity", true, itsIdentity, ENOMEM},
        {"made without a name: its line", true, itsLine, EIO},
        {"made without a name: its link", true, [](const CallArgs& call, bool) { return call.call == Call::Linkat; },
         EIO, true},
        {"no file without a name, for want of room", true,
         [](const CallArgs& call, bool) {
             return call.call == Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE;
         },
         ENOSPC},
        {"at its name: the name written first", false, [](const CallArgs& call, bool) { return call.call == Call::Write; },
         EIO},
        {"at its name: its identity", false, itsIdentity, ENOMEM},
        {"at its name: its identity's line", false, itsLine, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BegunCopy copy;
        ASSERT_TRUE(copy.begin());
        Kiv::FileId id;
        Kiv::FileHandle file;
        bool made = false, failed = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (!failed || c.always) {
                    if (c.fail(call, made)) {
                        failed = true;
                        return c.error;
                    }
                }
                if (call.call == Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE) {
                    made = c.nameless;
                    return c.nameless ? 0 : EOPNOTSUPP;
                }
                if (call.call == Call::Openat && (call.flags & O_CREAT))
                    made = true;
                return 0;
            });
            file = copy.record.createNew(copy.folder.fd(), {0, "f0.tif"}, 0644, id);
            error = errno;
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(file);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy.dir.path() / "f0.tif")));
        EXPECT_TRUE(copy.record.end(true));
        EXPECT_EQ(below(copy.dir.path()).size(), 1u) << "more than run.json";
    }
}

// A record damaged or planted is refused with its own error, and nothing
// changes: not the files it names, not the record.
TEST(JournalRecord, ADamagedOrForeignRecordIsRefusedAndChangesNothing)
{
    using Plant = std::function<void(const fs::path& folder, const std::string& valid)>;
    const auto writeRecord = [](const fs::path& folder, const std::string& text) {
        writeFile((folder / ".run.json-journal").string(), text);
    };
    struct Case
    {
        const char* what;
        Plant plant;
        int error;
    };
    const Case cases[] = {
        {"a header torn by a kill",
         [&](const fs::path& f, const std::string& valid) { writeRecord(f, valid.substr(0, valid.find('\n') / 2)); },
         EBADMSG},
        {"no JSON", [&](const fs::path& f, const std::string&) { writeRecord(f, "not a record\n"); }, EBADMSG},
        {"a version to come",
         [&](const fs::path& f, const std::string& valid) {
             std::string text = valid;
             text.replace(text.find("\"journal\":1"), 11, "\"journal\":2");
             writeRecord(f, text);
         },
         EBADMSG},
        {"a line of no known kind",
         [&](const fs::path& f, const std::string& valid) { writeRecord(f, valid + line({{"erase", "all"}})); },
         EBADMSG},
        {"a name that climbs out of the image's folder",
         [&](const fs::path& f, const std::string&) {
             json to = nameIn(f, "a.tif");
             to["path"] = "../outside.tif";
             writeRecord(f, header(f) +
                                line({{"plan", json::array({json{{"kind", "remove"},
                                                                 {"to", to},
                                                                 {"file", idOf(f.parent_path() / "outside.tif")},
                                                                 {"another", false}}})},
                                      {"number", 0}}) +
                                line({{"commit", 0}}));
         },
         EBADMSG},
        {"a name in an image the record does not list",
         [&](const fs::path& f, const std::string&) {
             json to = nameIn(f, "a.tif");
             to["image"] = 3;
             writeRecord(f, header(f) + line({{"plan", json::array({json{{"kind", "remove"},
                                                                        {"to", to},
                                                                        {"file", idOf(f / "a.tif")},
                                                                        {"another", false}}})},
                                              {"number", 0}}) +
                                line({{"commit", 0}}));
         },
         EBADMSG},
        {"a subfolder replaced by another since, holding the file",
         [&](const fs::path& f, const std::string&) {
             fs::create_directory(f / "sub");
             writeFile((f / "sub" / "a.tif").string(), "frame");
             const json to = nameIn(f, "sub/a.tif");
             const json file = idOf(f / "sub" / "a.tif");
             fs::rename(f / "sub", f / "sub-was");
             fs::create_directory(f / "sub");
             fs::create_hard_link(f / "sub-was" / "a.tif", f / "sub" / "a.tif");
             writeRecord(f, header(f) + line({{"plan", json::array({json{{"kind", "remove"},
                                                                        {"to", to},
                                                                        {"file", file},
                                                                        {"another", false}}})},
                                              {"number", 0}}) +
                                line({{"commit", 0}}));
         },
         ESTALE},
        {"a visible name given as a file the operation made",
         [&](const fs::path& f, const std::string&) {
             writeRecord(f, header(f) + line({{"made", {{"at", nameIn(f, "a.tif")}, {"id", idOf(f / "a.tif")}}}}));
         },
         EBADMSG},
        {"a visible name given as a staged file",
         [&](const fs::path& f, const std::string&) {
             writeRecord(f, header(f) + line({{"plan", json::array({json{{"kind", "place"},
                                                                        {"from", nameIn(f, "a.tif")},
                                                                        {"to", nameIn(f, "b.tif")},
                                                                        {"file", idOf(f / "a.tif")}}})},
                                              {"number", 0}}));
         },
         EBADMSG},
        {"a hidden name given as a new file",
         [&](const fs::path& f, const std::string&) {
             writeRecord(f, header(f) + line({{"new", {{"at", nameIn(f, ".0123456789abcdef.tmp")}, {"id", idOf(f / "a.tif")}}}}));
         },
         EBADMSG},
        {"the descriptor given as a new file",
         [&](const fs::path& f, const std::string&) {
             writeRecord(f, header(f) + line({{"new", {{"at", nameIn(f, "run.json")}, {"id", idOf(f / "run.json")}}}}));
         },
         EBADMSG},
        {"a commit of no plan",
         [&](const fs::path& f, const std::string& valid) { writeRecord(f, valid + line({{"commit", 3}})); },
         EBADMSG},
        {"a header whose \"here\" is none of its images, which name only another",
         [&](const fs::path& f, const std::string&) {
             // Read as this image's, the record would delete a frame of
             // the other image, never having proved that it stands
             // beside one of its own.
             const fs::path other = f.parent_path() / "other";
             fs::create_directory(other);
             writeFile((other / "run.json").string(), "{}");
             writeFile((other / "a.tif").string(), "their frame");
             const json images = json::array({json{{"path", other.string()}, {"folder", idOf(other)}, {"leaf", "run.json"}}});
             writeRecord(f, line(json{{"journal", 1}, {"operation", "delete"}, {"source", ""},
                                      {"token", "0123456789abcdef"}, {"here", 1}, {"images", images}}) +
                                line({{"plan", json::array({json{{"kind", "remove"},
                                                                 {"to", nameIn(other, "a.tif")},
                                                                 {"file", idOf(other / "a.tif")},
                                                                 {"another", false}}})},
                                      {"number", 0}}) +
                                line({{"commit", 0}}));
         },
         EBADMSG},
        {"another folder's record copied here",
         [&](const fs::path& f, const std::string& valid) {
             std::string text = valid;
             const std::string id = idOf(f).dump(), other = idOf(f.parent_path()).dump();
             text.replace(text.find(id), id.size(), other);
             writeRecord(f, text);
         },
         EBADMSG},
        {"larger than any record",
         [&](const fs::path& f, const std::string& valid) {
             writeRecord(f, valid);
             ASSERT_EQ(::truncate((f / ".run.json-journal").c_str(), off_t(65) << 20), 0);
         },
         EBADMSG},
        {"a link to a record elsewhere",
         [&](const fs::path& f, const std::string& valid) {
             writeFile((f.parent_path() / "elsewhere").string(), valid);
             fs::create_symlink(f.parent_path() / "elsewhere", f / ".run.json-journal");
         },
         ELOOP},
        {"a record with a further name",
         [&](const fs::path& f, const std::string& valid) {
             writeRecord(f, valid);
             fs::create_hard_link(f / ".run.json-journal", f.parent_path() / "further");
         },
         EPERM},
        {"a folder at the record's name",
         [&](const fs::path& f, const std::string&) { fs::create_directory(f / ".run.json-journal"); }, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        const fs::path image = dir.path() / "image";
        fs::create_directory(image);
        writeFile((image / "run.json").string(), "{}");
        writeFile((image / "a.tif").string(), "frame");
        writeFile(dir.file("outside.tif"), "theirs");
        // Valid, this record would delete a.tif.
        const std::string valid =
            header(image) +
            line({{"plan", json::array({json{{"kind", "remove"},
                                             {"to", nameIn(image, "a.tif")},
                                             {"file", idOf(image / "a.tif")},
                                             {"another", false}}})},
                  {"number", 0}}) +
            line({{"commit", 0}});
        c.plant(image, valid);
        const auto before = below(dir.path());
        const std::string text = fs::is_regular_file(image / ".run.json-journal")
                                     ? readFile((image / ".run.json-journal").string())
                                     : std::string();

        const Recovered r = recoverIn(image);
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
        EXPECT_EQ(below(dir.path()), before);
        if (fs::is_regular_file(image / ".run.json-journal")) {
            EXPECT_EQ(readFile((image / ".run.json-journal").string()), text);
        }
    }
}

// A record that cannot be read as it stands, its length once locked or its
// bytes, is refused with the failing call's error, and nothing changes:
// read in part, it could be taken for damaged, or for another length.
TEST(JournalRecord, ARecordThatCannotBeReadIsRefusedWithTheFailingCallsError)
{
    using Qv3Test::Call;
    for (const Call failing : {Call::Fstat, Call::Pread}) {
        SCOPED_TRACE(failing == Call::Fstat ? "its length once locked" : "its bytes");
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file("a.tif"), "frame");
        // Valid, this record would delete a.tif.
        const std::string text =
            header(dir.path()) +
            line({{"plan", json::array({json{{"kind", "remove"},
                                             {"to", nameIn(dir.path(), "a.tif")},
                                             {"file", idOf(dir.path() / "a.tif")},
                                             {"another", false}}})},
                  {"number", 0}}) +
            line({{"commit", 0}});
        writeFile(dir.file(".run.json-journal"), text);
        const auto before = below(dir.path());
        const auto isRecord = [](int fd) {
            char path[PATH_MAX] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
            return n > 0 && std::string(path, static_cast<std::size_t>(n)).find(".run.json-journal") != std::string::npos;
        };
        bool locked = false;
        Recovered r{};
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                if (call.fd < 0 || !isRecord(call.fd))
                    return 0;
                if (call.call == Call::Fcntl)
                    locked = true;
                return call.call == failing && (locked || failing == Call::Pread) ? EIO : 0;
            });
            r = recoverIn(dir.path());
        }
        EXPECT_TRUE(locked);
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, EIO) << std::strerror(r.error);
        EXPECT_EQ(below(dir.path()), before);
        EXPECT_EQ(readFile(dir.file(".run.json-journal")), text);
    }
}

// A recovery puts nothing back over a name that is taken: a frame renamed
// to its target by a move that did not commit goes back only into a free
// source name. Taken, the record stays for a later run, and both files
// stay where they are.
TEST(JournalRecord, NothingIsPutBackOverATakenName)
{
    Qv3Test::TempDir dir;
    writeFile(dir.file("run.json"), "{}");
    writeFile(dir.file("moved.tif"), "the frame, renamed to its target");
    writeFile(dir.file("a.tif"), "someone else's, put at the source name since");
    const std::string text =
        header(dir.path(), "move") + line({{"plan", json::array({json{{"kind", "link"},
                                                                      {"from", nameIn(dir.path(), "a.tif")},
                                                                      {"to", nameIn(dir.path(), "moved.tif")},
                                                                      {"file", idOf(dir.path() / "moved.tif")}}})},
                                           {"number", 0}});
    writeFile(dir.file(".run.json-journal"), text);
    const auto before = below(dir.path());

    const Recovered r = recoverIn(dir.path());
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.error, EEXIST) << std::strerror(r.error);
    EXPECT_EQ(below(dir.path()), before);
    EXPECT_EQ(readFile(dir.file("a.tif")), "someone else's, put at the source name since");

    // The frame under a hidden name, to go back to its source name, which
    // someone else's file holds by now: it stays hidden.
    Qv3Test::TempDir other;
    writeFile(other.file("run.json"), "{}");
    writeFile(other.file(".0123456789abcdef.tmp"), "the frame, aside");
    writeFile(other.file("a.tif"), "someone else's, put at the source name since");
    writeFile(other.file(".run.json-journal"),
              header(other.path(), "move") +
                  line({{"plan", json::array({json{{"kind", "link"},
                                                   {"from", nameIn(other.path(), "a.tif")},
                                                   {"to", nameIn(other.path(), "moved.tif")},
                                                   {"file", idOf(other.path() / ".0123456789abcdef.tmp")}}})},
                        {"number", 0}}));
    const auto aside = below(other.path());
    const Recovered hidden = recoverIn(other.path());
    EXPECT_FALSE(hidden.done);
    EXPECT_EQ(hidden.error, EEXIST) << std::strerror(hidden.error);
    EXPECT_EQ(below(other.path()), aside);
    EXPECT_EQ(readFile(other.file("a.tif")), "someone else's, put at the source name since");
}

// An exchange that did not commit is taken back only by putting the old
// file back at its name from where it lies hidden, never over another
// file, and never on a look that failed. Where that cannot be done, the
// record stays for a later run and nothing changes.
TEST(JournalRecord, AnExchangeIsTakenBackOnlyIntoItsOwnName)
{
    struct Case
    {
        const char* what;
        bool oursAtTheName; // else someone else's
        bool oldHidden;     // else elsewhere
        bool lookFails;
        int error;
    };
    const Case cases[] = {
        {"the old file nowhere to put back", true, false, false, ENOENT},
        {"someone else's file at the name", false, true, false, EEXIST},
        {"a look at the name that fails", true, true, true, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir, elsewhere;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file("a.tif"), c.oursAtTheName ? "ours" : "someone else's");
        const fs::path old = c.oldHidden ? dir.path() / ".00000000000000a1.tmp" : elsewhere.path() / "old.tif";
        writeFile(old.string(), "the old file");
        json ours = idOf(dir.path() / "a.tif");
        if (!c.oursAtTheName)
            ours[1] = ours[1].get<unsigned long long>() + 1000003;
        const std::string text =
            header(dir.path(), "copy") + line({{"plan", json::array({json{{"kind", "exchange"},
                                                                          {"from", nameIn(dir.path(), ".00000000000000b2.tmp")},
                                                                          {"to", nameIn(dir.path(), "a.tif")},
                                                                          {"file", idOf(old)},
                                                                          {"other", ours}}})},
                                               {"number", 0}});
        writeFile(dir.file(".run.json-journal"), text);
        const auto before = below(dir.path());

        Recovered r{};
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
                return c.lookFails && call.call == Qv3Test::Call::Statx && call.names("a.tif") ? EACCES : 0;
            });
            r = recoverIn(dir.path());
        }
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
        EXPECT_EQ(below(dir.path()), before);
        EXPECT_EQ(readFile(dir.file(".run.json-journal")), text);
    }
}

// A take-back whose act fails leaves its file where it is and keeps the
// record, unchanged, for a later run: a frame a copy placed, whose removal
// fails (it goes back to its name), or an exchange whose exchange back
// fails (the old file stays at the hidden name the exchange gave it, ours
// at its name). Gone, the record would leave a frame no image lists, or the
// old file under a hidden name that nobody would look for.
TEST(JournalRecord, ATakeBackWhoseActFailsKeepsTheRecord)
{
    using Qv3Test::Call;
    struct Case
    {
        const char* what;
        // Lays out what the step left beside a.tif, ours; its step.
        json (*layOut)(const fs::path& folder);
        bool (*fails)(const Qv3Test::CallArgs& call);
    };
    const Case cases[] = {
        {"a placed frame whose removal fails",
         [](const fs::path& f) {
             return json{{"kind", "place"},
                         {"from", nameIn(f, ".00000000000000b2.tmp")},
                         {"to", nameIn(f, "a.tif")},
                         {"file", idOf(f / "a.tif")}};
         },
         [](const Qv3Test::CallArgs& call) {
             return call.call == Call::Unlinkat && call.from &&
                    Kiv::Folder::isHiddenName(fs::path(call.from).filename().string());
         }},
        {"an exchange whose exchange back fails",
         [](const fs::path& f) {
             const std::string staged = ".00000000000000b2.tmp";
             writeFile((f / staged).string(), "the old file");
             return json{{"kind", "exchange"},
                         {"from", nameIn(f, staged)},
                         {"to", nameIn(f, "a.tif")},
                         {"file", idOf(f / staged)},
                         {"other", idOf(f / "a.tif")}};
         },
         [](const Qv3Test::CallArgs& call) {
             return call.call == Call::Renameat2 && (call.flags & RENAME_EXCHANGE) != 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file("a.tif"), "ours");
        const std::string text =
            header(dir.path(), "copy") + line({{"plan", json::array({c.layOut(dir.path())})}, {"number", 0}});
        writeFile(dir.file(".run.json-journal"), text);
        const auto before = below(dir.path());

        Recovered r{};
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) { return c.fails(call) ? EIO : 0; });
            r = recoverIn(dir.path());
        }
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, EIO) << std::strerror(r.error);
        EXPECT_EQ(below(dir.path()), before);
        EXPECT_EQ(readFile(dir.file(".run.json-journal")), text);
    }
}

// A frame put back from a hidden name by a take-back goes back only as
// itself: should the hidden name be given to another file between the
// look that found the frame there and the rename (someone renaming there),
// what the rename brought is not the frame. The take-back is not done, and
// the record stays, unchanged.
TEST(JournalRecord, AFramePutBackThatTurnsOutAnotherFileKeepsTheRecord)
{
    Qv3Test::TempDir dir, elsewhere;
    writeFile(dir.file("run.json"), "{}");
    const std::string aside = ".0123456789abcdef.tmp";
    writeFile(dir.file(aside), "the frame, aside");
    const std::string text =
        header(dir.path(), "move") + line({{"plan", json::array({json{{"kind", "link"},
                                                                      {"from", nameIn(dir.path(), "a.tif")},
                                                                      {"to", nameIn(dir.path(), "moved.tif")},
                                                                      {"file", idOf(dir.path() / aside)}}})},
                                           {"number", 0}});
    writeFile(dir.file(".run.json-journal"), text);

    bool swapped = false;
    Recovered r{};
    {
        const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
            if (!swapped && (call.call == Qv3Test::Call::Renameat2 || call.call == Qv3Test::Call::Renameat) &&
                call.from && fs::path(call.from).filename() == aside) {
                swapped = true;
                fs::rename(dir.path() / aside, elsewhere.path() / "a.tif");
                writeFile(dir.file(aside), "someone else's");
            }
            return 0;
        });
        r = recoverIn(dir.path());
    }
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.error, ESTALE) << std::strerror(r.error);
    EXPECT_EQ(readFile(dir.file(".run.json-journal")), text);
    EXPECT_EQ(readFile(elsewhere.file("a.tif")), "the frame, aside");
}

// A file rewritten in place gets its old bytes back from their copy only
// while the name holds that file and the copy is the one written down, and
// only whole; otherwise the record stays, with the copy, whatever a
// take-back before it found. A write that puts back only a part (a failing
// disk, a network file system) is no restore: the next recovery, its
// writes whole, finishes it.
TEST(JournalRecord, OldBytesGoBackOnlyWholeIntoTheFileTheyCameFrom)
{
    struct Case
    {
        const char* what;
        bool sameFile;
        bool sameCopy;
        long long length;
        bool done;
        unsigned long shortWrites = 0; // the most bytes a write writes (0: all)
        bool afterAFreeName = false;    // a take-back before it looked at a name and found it free
    };
    const Case cases[] = {
        {"the file and its copy", true, true, 9, true},
        {"another file at the name", false, true, 9, false},
        {"another copy", true, false, 9, false},
        {"a copy shorter than the old bytes", true, true, 12, false},
        {"writes that write a part", true, true, 9, false, 2},
        {"another file at the name, after a look found a name free", false, true, 9, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file("a.tif"), "new bytes, written over");
        const std::string copy = ".00000000000000c3.tmp";
        writeFile(dir.file(copy), "old bytes");
        json file = idOf(dir.path() / "a.tif"), copyId = idOf(dir.path() / copy);
        if (!c.sameFile)
            file[1] = file[1].get<unsigned long long>() + 1000003;
        if (!c.sameCopy)
            copyId[1] = copyId[1].get<unsigned long long>() + 1000003;
        std::string text = header(dir.path(), "write") + line({{"backup", {{"copy", nameIn(dir.path(), copy)},
                                                                            {"copyId", copyId},
                                                                            {"of", nameIn(dir.path(), "a.tif")},
                                                                            {"id", file},
                                                                            {"length", c.length}}}});
        if (c.afterAFreeName) {
            // A link that never ran, of a frame gone since: taken back
            // first, it finds its names free.
            json gone = idOf(dir.path() / "run.json");
            gone[1] = gone[1].get<unsigned long long>() + 2000003;
            text += line({{"plan", json::array({json{{"kind", "link"},
                                                     {"from", nameIn(dir.path(), "gone.tif")},
                                                     {"to", nameIn(dir.path(), "moved.tif")},
                                                     {"file", gone}}})},
                          {"number", 0}});
        }
        writeFile(dir.file(".run.json-journal"), text);

        Recovered r{};
        {
            std::optional<Qv3Test::ShortWrites> partly;
            if (c.shortWrites != 0)
                partly.emplace(c.shortWrites);
            r = recoverIn(dir.path());
        }
        EXPECT_EQ(r.done, c.done) << std::strerror(r.error);
        if (c.done) {
            EXPECT_EQ(readFile(dir.file("a.tif")), "old bytes");
            EXPECT_FALSE(fs::exists(dir.path() / copy));
            EXPECT_FALSE(fs::exists(dir.path() / ".run.json-journal"));
            continue;
        }
        if (c.shortWrites == 0 && c.sameFile && c.sameCopy) {
            EXPECT_EQ(readFile(dir.file("a.tif")).substr(0, 9), "old bytes");
        } else if (c.shortWrites == 0) {
            EXPECT_EQ(readFile(dir.file("a.tif")), "new bytes, written over");
        }
        EXPECT_EQ(readFile(dir.file(copy)), "old bytes");
        EXPECT_EQ(readFile(dir.file(".run.json-journal")), text);
        if (c.shortWrites != 0) {
            const Recovered again = recoverIn(dir.path());
            EXPECT_TRUE(again.done) << std::strerror(again.error);
            EXPECT_EQ(readFile(dir.file("a.tif")), "old bytes");
            EXPECT_FALSE(fs::exists(dir.path() / copy));
        }
    }
}

// Of the files rewritten in place under one record, only those a committed
// plan names keep their new bytes; every other gets its old bytes back.
TEST(JournalRecord, OnlyTheRewritesACommittedPlanNamesStand)
{
    Qv3Test::TempDir dir;
    writeFile(dir.file("run.json"), "{}");
    const std::string copies[] = {".00000000000000c3.tmp", ".00000000000000c4.tmp"};
    const std::string files[] = {"a.tif", "b.tif"};
    std::string text = header(dir.path(), "write");
    for (int i = 0; i < 2; ++i) {
        writeFile(dir.file(files[i]), "new bytes of " + files[i]);
        const std::string old = "old bytes of " + files[i];
        writeFile(dir.file(copies[i]), old);
        text += line({{"backup", {{"copy", nameIn(dir.path(), copies[i])},
                                  {"copyId", idOf(dir.path() / copies[i])},
                                  {"of", nameIn(dir.path(), files[i])},
                                  {"id", idOf(dir.path() / files[i])},
                                  {"length", old.size()}}}});
    }
    text += line({{"plan", json::array({json{{"kind", "restore"},
                                             {"from", nameIn(dir.path(), copies[0])},
                                             {"copy", idOf(dir.path() / copies[0])},
                                             {"to", nameIn(dir.path(), files[0])},
                                             {"file", idOf(dir.path() / files[0])}}})},
                   {"number", 0}}) +
            line({{"commit", 0}});
    writeFile(dir.file(".run.json-journal"), text);

    const Recovered r = recoverIn(dir.path());
    EXPECT_TRUE(r.done) << std::strerror(r.error);
    EXPECT_EQ(readFile(dir.file("a.tif")), "new bytes of a.tif");
    EXPECT_EQ(readFile(dir.file("b.tif")), "old bytes of b.tif");
    for (const std::string& copy : copies)
        EXPECT_FALSE(fs::exists(dir.path() / copy)) << copy;
    EXPECT_FALSE(fs::exists(dir.path() / ".run.json-journal"));
}

// A committed removal of a name that is one of a file's several (a move's
// source frame, linked at its target) finishes by removing the name, or the
// file's hidden names, only while it has another: its last name stays. Left
// at the name to be removed, it keeps the record (ESTALE): the plan could
// not be finished.
TEST(JournalRecord, ARemovalOfOneOfSeveralNamesNeverRemovesTheLast)
{
    struct Case
    {
        const char* what;
        bool linked;   // also at b.tif, its target
        bool atItsName; // still at a.tif, else moved aside to a hidden name
        bool done;
    };
    const Case cases[] = {
        {"aside, linked at its target", true, false, true},
        {"aside, its last name", false, false, true},
        {"at its name, linked at its target", true, true, true},
        {"at its name, its last", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        const std::string at = c.atItsName ? "a.tif" : ".00000000000000d5.tmp";
        writeFile(dir.file(at), "frame");
        if (c.linked) {
            ASSERT_EQ(::link(dir.file(at).c_str(), dir.file("b.tif").c_str()), 0);
        }
        writeFile(dir.file(".run.json-journal"),
                  header(dir.path(), "move") + line({{"plan", json::array({json{{"kind", "remove"},
                                                                                {"to", nameIn(dir.path(), "a.tif")},
                                                                                {"file", idOf(dir.path() / at)},
                                                                                {"another", true}}})},
                                                     {"number", 0}}) +
                      line({{"commit", 0}}));

        const Recovered r = recoverIn(dir.path());
        EXPECT_EQ(r.done, c.done) << std::strerror(r.error);
        if (!c.done) {
            EXPECT_EQ(r.error, ESTALE) << std::strerror(r.error);
        }
        EXPECT_EQ(fs::exists(dir.path() / at), !c.linked);
        EXPECT_EQ(readFile(dir.file(c.linked ? "b.tif" : at)), "frame");
        EXPECT_EQ(fs::exists(dir.path() / ".run.json-journal"), !c.done);
    }
}

// A folder that cannot be listed may hold under a hidden name a file the
// record names: the record stays, and nothing changes. So does one whose
// listing is cut short by an error, which is no end of the listing.
TEST(JournalRecord, AFolderThatCannotBeListedKeepsTheRecord)
{
    for (const Qv3Test::Call call : {Qv3Test::Call::Fdopendir, Qv3Test::Call::Readdir}) {
        SCOPED_TRACE(call == Qv3Test::Call::Fdopendir ? "not opened" : "not read");
        Qv3Test::TempDir dir;
        writeFile(dir.file("run.json"), "{}");
        writeFile(dir.file(".0123456789abcdef.tmp"), "the frame, aside");
        const std::string text =
            header(dir.path(), "move") + line({{"plan", json::array({json{{"kind", "link"},
                                                                          {"from", nameIn(dir.path(), "a.tif")},
                                                                          {"to", nameIn(dir.path(), "moved.tif")},
                                                                          {"file", idOf(dir.path() / ".0123456789abcdef.tmp")}}})},
                                               {"number", 0}});
        writeFile(dir.file(".run.json-journal"), text);
        const auto before = below(dir.path());

        Recovered r{};
        {
            const Qv3Test::FailingCall listing(call, EIO, 1, 1000);
            r = recoverIn(dir.path());
        }
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, EIO) << std::strerror(r.error);
        EXPECT_EQ(below(dir.path()), before);
        EXPECT_EQ(readFile(dir.file(".run.json-journal")), text);
    }
}

// A save killed before its exchange: the old descriptor at its name, and
// the new text under the hidden name its record gives it, the exchange of
// the two planned and not committed.
struct SaveKilledBeforeItsExchange
{
    Qv3Test::TempDir dir;
    const std::string staged = ".00000000000000b2.tmp";
    ino_t old = 0;

    SaveKilledBeforeItsExchange()
    {
        writeFile(dir.file("run.json"), "the old text");
        writeFile(dir.file(staged), "the new text");
        old = idOf(dir.path() / "run.json")[1].get<ino_t>();
    }

    void writeRecord()
    {
        writeFile(dir.file(".run.json-journal"),
                  header(dir.path(), "save") +
                      line({{"made", {{"at", nameIn(dir.path(), staged)}, {"id", idOf(dir.path() / staged)}}}}) +
                      line({{"plan", json::array({json{{"kind", "exchange"},
                                                       {"from", nameIn(dir.path(), staged)},
                                                       {"to", nameIn(dir.path(), "run.json")},
                                                       {"file", idOf(dir.path() / "run.json")},
                                                       {"other", idOf(dir.path() / staged)}}})},
                            {"number", 0}}));
    }

    // Taken back: the old descriptor as it was, and nothing else left.
    void expectTakenBack(const Recovered& r) const
    {
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_EQ(readFile(dir.file("run.json")), "the old text");
        EXPECT_EQ(below(dir.path()), (std::map<std::string, ino_t>{{"run.json", old}}));
    }
};

// Both files of a save killed before its exchange are found by name: the
// take-back needs no listing of the folder, and one that cannot be listed
// (a folder others may write but not read) does not stop it.
TEST(JournalRecord, AnExchangeThatNeverRanIsTakenBackWhereTheFolderCannotBeListed)
{
    SaveKilledBeforeItsExchange save;
    save.writeRecord();
    Recovered r{};
    {
        const Qv3Test::FailingCall listing(Qv3Test::Call::Fdopendir, EIO, 1, 1000);
        r = recoverIn(save.dir.path());
    }
    save.expectTakenBack(r);
}

// Where renames take no flags, an exchange moves the old file aside by a
// link and a removal of its name. Killed between the two, it leaves the old
// file under both its name and a hidden one: taken back, the file stays at
// its name, and the hidden name goes with the rest.
TEST(JournalRecord, AnExchangeKilledHalfWayAsideLeavesNothingHidden)
{
    SaveKilledBeforeItsExchange save;
    ASSERT_EQ(::link(save.dir.file("run.json").c_str(), save.dir.file(".00000000000000a1.tmp").c_str()), 0);
    save.writeRecord();
    save.expectTakenBack(recoverIn(save.dir.path()));
}

// A link that did not commit is taken back acting only on its own file:
// another file at its target name, or under a hidden name of the folder,
// is left where it is, and the record goes.
TEST(JournalRecord, ALinkTakenBackLeavesOtherFilesAlone)
{
    struct Case
    {
        const char* what;
        bool ours;        // the frame at its source name
        const char* their; // someone else's file, at this name
    };
    const Case cases[] = {
        {"someone else's file at the target name", true, "moved.tif"},
        {"someone else's hidden file, the frame gone", false, ".fedcba9876543210.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir, elsewhere;
        writeFile(dir.file("run.json"), "{}");
        const fs::path frame = c.ours ? dir.path() / "a.tif" : elsewhere.path() / "a.tif";
        writeFile(frame.string(), "the frame");
        writeFile(dir.file(c.their), "someone else's");
        writeFile(dir.file(".run.json-journal"),
                  header(dir.path(), "move") + line({{"plan", json::array({json{{"kind", "link"},
                                                                                {"from", nameIn(dir.path(), "a.tif")},
                                                                                {"to", nameIn(dir.path(), "moved.tif")},
                                                                                {"file", idOf(frame)}}})},
                                                     {"number", 0}}));
        auto before = below(dir.path());
        before.erase(".run.json-journal");

        const Recovered r = recoverIn(dir.path());
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_EQ(below(dir.path()), before);
        EXPECT_EQ(readFile(dir.file(c.their)), "someone else's");
    }
}

// A file made for an operation where no file can be made without a name:
// its hidden name is written down before the file is created there, and
// its identity once it exists, before anything is written into it. A
// record that names it without an identity belongs to an operation killed
// in between: recovery removes what stands there only while it is an empty
// regular file with no other name, as that file was, whoever it shows as
// its owner; anything else is left. The record goes in every case.
TEST(JournalRecord, AMadeNameWithoutItsIdentityIsRemovedOnlyWhileItHoldsAFileAsMade)
{
    const std::string hidden = ".0123456789abcdef.tmp";
    struct Case
    {
        const char* what;
        void (*plant)(const fs::path& at);
        bool removed;
    };
    const Case cases[] = {
        {"an empty file", [](const fs::path& at) { writeFile(at.string(), ""); }, true},
        {"an empty file shown as another user's",
         [](const fs::path& at) {
             writeFile(at.string(), "");
             ASSERT_EQ(::lchown(at.c_str(), Qv3Test::nobody, Qv3Test::nogroup), 0);
         },
         true},
        {"nothing", [](const fs::path&) {}, false},
        {"a file with bytes", [](const fs::path& at) { writeFile(at.string(), "someone's bytes"); }, false},
        {"an empty file with another name",
         [](const fs::path& at) {
             writeFile((at.parent_path() / "kept.tif").string(), "");
             fs::create_hard_link(at.parent_path() / "kept.tif", at);
         },
         false},
        {"a link to an empty file",
         [](const fs::path& at) {
             writeFile((at.parent_path() / "kept.tif").string(), "");
             fs::create_symlink("kept.tif", at);
         },
         false},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, false},
    };
    // A hidden file made for the operation, and a new frame file at its
    // visible name.
    const std::pair<const char*, std::string> kinds[] = {{"made", hidden}, {"new", "f0.tif"}};
    for (const auto& [kind, name] : kinds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + ", " + c.what);
            Qv3Test::TempDir dir;
            writeFile(dir.file("run.json"), "{}");
            c.plant(dir.path() / name);
            const bool planted = fs::exists(fs::symlink_status(dir.path() / name));
            writeFile(dir.file(".run.json-journal"),
                      header(dir.path(), "copy") + line({{kind, {{"at", nameIn(dir.path(), name)}, {"id", nullptr}}}}));

            const Recovered r = recoverIn(dir.path());
            EXPECT_TRUE(r.done) << std::strerror(r.error);
            EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / name)), planted && !c.removed);
            EXPECT_FALSE(fs::exists(dir.path() / ".run.json-journal"));
        }
}

// Where no file can be made without a name (O_TMPFILE refused), a file made
// for an operation is written down by its hidden name before it is
// created, then by its identity: every moment of its making leaves a
// record that names it.
TEST(JournalRecord, AFileMadeWhereNoneCanBeMadeWithoutANameIsNamedBeforeItExists)
{
    BegunCopy copy;
    ASSERT_TRUE(copy.begin());
    const Qv3Test::TempDir& dir = copy.dir;
    Journal::Spot& at = copy.at;
    Kiv::FileId id;
    std::string unnamed; // a hidden file that a call found while the record did not name it
    Kiv::FileHandle file;
    {
        const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
            const std::string text = readFile(dir.file(".run.json-journal"));
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename().string();
                if (Kiv::Folder::isHiddenName(name) && text.find(name) == std::string::npos)
                    unnamed += " " + name;
            }
            return call.call == Qv3Test::Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0;
        });
        file = copy.record.createMade(at, copy.folder.fd(), 0600, id);
    }
    ASSERT_TRUE(file) << std::strerror(errno);
    ASSERT_TRUE(Kiv::Folder::isHiddenName(at.leaf)) << at.leaf;
    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    EXPECT_EQ(st.st_ino, id.ino);
    EXPECT_EQ(idOf(dir.path() / at.leaf)[1].get<unsigned long long>(), static_cast<unsigned long long>(id.ino));
    EXPECT_EQ(unnamed, "");
    std::vector<json> made;
    std::istringstream lines(readFile(dir.file(".run.json-journal")));
    for (std::string text; std::getline(lines, text);)
        if (json::parse(text).contains("made"))
            made.push_back(json::parse(text).at("made"));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].at("at").at("path"), at.leaf);
    EXPECT_TRUE(made[0].at("id").is_null());
    EXPECT_EQ(made[1].at("at").at("path"), at.leaf);
    EXPECT_EQ(made[1].at("id").at(1).get<unsigned long long>(), static_cast<unsigned long long>(id.ino));
    copy.record.end(false);
}

// A file made for an operation fails as its calls do. A failure other than
// a taken name is reported as it is, not tried again at another name; and
// names taken one after another (random, so planted) end the tries, in
// either way of making the file. Nothing is left behind.
TEST(JournalRecord, AFileMadeForAnOperationFailsAsItsCallsDo)
{
    using Qv3Test::Call;
    struct Case
    {
        const char* what;
        int (*fail)(const Qv3Test::CallArgs& call, int& creates);
        int error;
    };
    const Case cases[] = {
        {"every name taken",
         [](const Qv3Test::CallArgs& call, int&) { return call.call == Call::Linkat ? EEXIST : 0; }, EEXIST},
        {"a create refused where no file can be made without a name",
         [](const Qv3Test::CallArgs& call, int& creates) {
             if (call.call != Call::Openat)
                 return 0;
             if ((call.flags & O_TMPFILE) == O_TMPFILE)
                 return EOPNOTSUPP;
             return (call.flags & O_CREAT) && creates++ == 0 ? EACCES : 0;
         },
         EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BegunCopy copy;
        ASSERT_TRUE(copy.begin());
        Kiv::FileId id;
        Kiv::FileHandle file;
        int error = 0, creates = 0;
        {
            const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) { return c.fail(call, creates); });
            file = copy.record.createMade(copy.at, copy.folder.fd(), 0600, id);
            error = errno;
        }
        EXPECT_FALSE(file);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_TRUE(copy.record.end(true));
        for (const auto& entry : fs::directory_iterator(copy.dir.path()))
            EXPECT_FALSE(Kiv::Folder::isHiddenName(entry.path().filename().string())) << entry.path();
    }
}

// A file made for an operation that cannot be known by its identity, or
// whose line in the record cannot be written, is given up: the make fails
// with that error, and the file goes again, made without a name or at its
// hidden name, with a record begun or without one, at a spot of a plan or
// beside a file. Where it cannot go either, it stays with the record that
// names it, and the next operation's recovery removes it.
TEST(JournalRecord, AFileMadeThatCannotBeKnownOrWrittenDownIsGivenUp)
{
    using Qv3Test::Call;
    using Qv3Test::CallArgs;
    struct State
    {
        bool made = false;   // the file was made, with or without a name
        bool failed = false; // the one call failed
    };
    using Fail = bool (*)(const CallArgs& call, const State& state);
    const Fail itsIdentity = [](const CallArgs& call, const State& state) {
        return state.made && call.call == Call::Statx && call.from && !*call.from;
    };
    const Fail itsLine = [](const CallArgs& call, const State& state) {
        return state.made && call.call == Call::Write;
    };
    const Fail theNameFirst = [](const CallArgs& call, const State&) { return call.call == Call::Write; };
    const Fail theFolder = [](const CallArgs& call, const State&) {
        return call.call == Call::Statx && call.from && !*call.from;
    };
    struct Case
    {
        const char* what;
        bool begun;
        bool nameless; // O_TMPFILE allowed
        bool beside;   // beside a file, else at a spot of the plan
        Fail fail;
        int error;
        bool stays = false;     // its removal fails too
        bool lookFails = false; // and so does a look at its name after
    };
    const Case cases[] = {
        {"no record: its identity", false, true, false, itsIdentity, ENOMEM},
        {"made without a name: its identity", true, true, false, itsIdentity, ENOMEM},
        {"made without a name: its line", true, true, false, itsLine, EIO},
        {"at its name: the name written first", true, false, false, theNameFirst, EIO},
        {"at its name: its identity", true, false, false, itsIdentity, ENOMEM},
        {"at its name: its identity's line", true, false, false, itsLine, EIO},
        {"at its name: its identity's line, and its removal", true, false, false, itsLine, EIO, true},
        {"at its name: its identity's line, its removal, and a look after", true, false, false, itsLine, EIO, true,
         true},
        {"beside a file: the folder's identity", true, true, true, theFolder, ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BegunCopy copy;
        if (c.begun) {
            ASSERT_TRUE(copy.begin());
        } else {
            writeFile(copy.dir.file("run.json"), "{}");
        }
        Kiv::FileId id, folder;
        std::string hidden;
        Kiv::FileHandle file;
        State state;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE) {
                    state.made = c.nameless;
                    return c.nameless ? 0 : EOPNOTSUPP;
                }
                if (call.call == Call::Openat && (call.flags & O_CREAT))
                    state.made = true;
                if (c.stays && call.call == Call::Unlinkat && Kiv::Folder::isHiddenName(fs::path(call.from).filename()))
                    return EIO;
                if (c.lookFails && state.failed && call.call == Call::Statx && call.from &&
                    Kiv::Folder::isHiddenName(fs::path(call.from).filename()))
                    return ENOMEM;
                if (state.failed || !c.fail(call, state))
                    return 0;
                state.failed = true;
                return c.error;
            });
            file = c.beside ? copy.record.createMade(copy.folder.fd(), {0, "run.json"}, 0600, hidden, folder, id)
                            : copy.record.createMade(copy.at, copy.folder.fd(), 0600, id);
            error = errno;
        }
        EXPECT_TRUE(state.failed);
        EXPECT_FALSE(file);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_TRUE(copy.record.end(true));
        std::string left;
        for (const auto& entry : fs::directory_iterator(copy.dir.path()))
            if (Kiv::Folder::isHiddenName(entry.path().filename().string()))
                left += entry.path().filename().string();
        EXPECT_EQ(left != "", c.stays) << left;
        EXPECT_EQ(fs::exists(copy.dir.path() / ".run.json-journal"), c.stays);
        const Recovered r = recoverIn(copy.dir.path());
        EXPECT_TRUE(r.done) << std::strerror(r.error);
        EXPECT_EQ(below(copy.dir.path()).size(), 1u) << "more than run.json after recovery";
    }
}

// A file made at a spot outside the images a record covers is noted
// nowhere: the record stays whole lines that a recovery reads.
TEST(JournalRecord, AFileMadeOutsideTheRecordsImagesIsNotedNowhere)
{
    Qv3Test::TempDir dir;
    const fs::path image = dir.path() / "image", elsewhere = dir.path() / "elsewhere";
    fs::create_directory(image);
    fs::create_directory(elsewhere);
    writeFile((image / "run.json").string(), "{}");
    const Kiv::Folder folder(image.string()), other(elsewhere.string());
    Kiv::Subfolders folders(folder), otherFolders(other);
    JournalRecord record;
    ASSERT_TRUE(record.begin("copy", {{folder.fd(), image.string(), "run.json", &folders}}));
    const std::string before = readFile((image / ".run.json-journal").string());
    Journal::Spot at{&otherFolders, nullptr, {}};
    Kiv::FileId id;
    const Kiv::FileHandle file = record.createMade(at, other.fd(), 0600, id);
    ASSERT_TRUE(file) << std::strerror(errno);
    EXPECT_TRUE(fs::exists(elsewhere / at.leaf));
    EXPECT_EQ(readFile((image / ".run.json-journal").string()), before);
    record.end(false);
    const Recovered r = recoverIn(image);
    EXPECT_TRUE(r.done) << std::strerror(r.error);
    EXPECT_FALSE(fs::exists(image / ".run.json-journal"));
}

// Where a record cannot be made without a name, it is made at its name and
// locked before anything is written. Should its name be given to another
// file meanwhile (a recovery took it, empty, for a dead operation's, and
// another operation began), the record is not where readers and recoveries
// look: the operation does not begin (EBUSY), and the file now at the name
// stays as it is.
TEST(JournalRecord, ARecordWhoseNameIsTakenBeforeItIsLockedIsNotBegun)
{
    using Qv3Test::Call;
    Qv3Test::TempDir dir;
    writeFile(dir.file("run.json"), "{}");
    const Kiv::Folder folder(dir.path().string());
    Kiv::Subfolders folders(folder);
    const fs::path at = dir.path() / ".run.json-journal";
    JournalRecord record;
    bool begun = false;
    int error = 0;
    {
        bool swapped = false;
        const Qv3Test::CallHook hook([&](const Qv3Test::CallArgs& call) {
            if (call.call == Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE)
                return EOPNOTSUPP;
            if (call.call == Call::Fcntl && !swapped && fs::exists(at)) {
                swapped = true;
                fs::remove(at);
                writeFile(at.string(), "another operation's");
            }
            return 0;
        });
        begun = record.begin("delete", {{folder.fd(), dir.path().string(), "run.json", &folders}});
        error = errno;
    }
    EXPECT_FALSE(begun);
    EXPECT_EQ(error, EBUSY) << std::strerror(error);
    EXPECT_EQ(readFile(at.string()), "another operation's");
    record.end(true);
}

// Where a record cannot be made without a name, it is made at its name,
// known by its identity, locked, proved still at its name, then written.
// Any of these failing stops the begin with that failure's error, and the
// file made at the name goes again: nothing is left where readers and
// recoveries look. So does a record made without a name whose identity
// cannot be had: it could not be proved at its end.
TEST(JournalRecord, ARecordMadeAtItsNameThatCannotBeKnownLockedOrWrittenIsNotBegun)
{
    using Qv3Test::Call;
    using Qv3Test::CallArgs;
    struct Case
    {
        const char* what;
        bool (*fails)(const CallArgs& call); // once the record was made
        int error;
        bool nameless = false; // made without a name
    };
    const Case cases[] = {
        {"its identity",
         [](const CallArgs& call) { return call.call == Call::Statx && call.from && !*call.from; }, ENOMEM},
        {"the look at its name", [](const CallArgs& call) { return call.call == Call::Statx && call.names(".run.json-journal"); },
         ENOMEM},
        {"its lock", [](const CallArgs& call) { return call.call == Call::Fcntl; }, ENOLCK},
        {"its text", [](const CallArgs& call) { return call.call == Call::Write; }, EIO},
        {"the identity of one made without a name",
         [](const CallArgs& call) { return call.call == Call::Statx && call.from && !*call.from; }, ENOMEM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BegunCopy copy;
        writeFile(copy.dir.file("run.json"), "{}");
        bool made = false, failed = false, begun = false;
        int error = 0;
        {
            const Qv3Test::CallHook hook([&](const CallArgs& call) {
                if (call.call == Call::Openat && (call.flags & O_TMPFILE) == O_TMPFILE) {
                    made = c.nameless;
                    return c.nameless ? 0 : EOPNOTSUPP;
                }
                if (call.call == Call::Openat && (call.flags & O_CREAT) && call.names(".run.json-journal")) {
                    made = true;
                    return 0;
                }
                if (!made || failed || !c.fails(call))
                    return 0;
                failed = true;
                return c.error;
            });
            begun = copy.record.begin("copy", {{copy.folder.fd(), copy.dir.path().string(), "run.json", &copy.folders}});
            error = errno;
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(begun);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(below(copy.dir.path()).size(), 1u) << "more than run.json";
    }
}

// A record of an operation on two images stands beside each descriptor,
// the two sharing a token. Recovered, the operation's record beside the
// other image goes with this one; a record there of another operation (its
// token another) is left for that operation.
TEST(JournalRecord, OnlyTheSameOperationsRecordBesideTheOtherImageGoes)
{
    struct Case
    {
        const char* what;
        const char* token;
        bool goes;
        bool held;     // by an operation still running
        bool replaced; // another folder at the other image's path
        int error;
    };
    const Case cases[] = {
        {"the same operation's", "0123456789abcdef", true, false, false, 0},
        {"another operation's", "fedcba9876543210", false, false, false, 0},
        {"the same operation's, still running", "0123456789abcdef", false, true, false, EBUSY},
        {"the same operation's, in another folder at the path", "0123456789abcdef", false, false, true, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qv3Test::TempDir dir;
        const fs::path source = dir.path() / "source", target = dir.path() / "target";
        fs::create_directory(source);
        fs::create_directory(target);
        writeFile((source / "run.json").string(), "{}");
        const json images = json::array({json{{"path", source.string()}, {"folder", idOf(source)}, {"leaf", "run.json"}},
                                         json{{"path", target.string()}, {"folder", idOf(target)}, {"leaf", "to.json"}}});
        const auto headerOf = [&](const char* token, int here) {
            return line(json{{"journal", 1},  {"operation", "move"}, {"source", ""},
                             {"token", token}, {"here", here},      {"images", images}});
        };
        const std::string mine = headerOf("0123456789abcdef", 0);
        writeFile((source / ".run.json-journal").string(), mine);
        if (c.replaced) {
            fs::rename(target, dir.path() / "target-was");
            fs::create_directory(target);
        }
        const std::string other = headerOf(c.token, 1);
        writeFile((target / ".to.json-journal").string(), other);
        Kiv::FileHandle running;
        if (c.held) {
            running = Kiv::FileHandle(::open((target / ".to.json-journal").c_str(), O_RDWR | O_CLOEXEC));
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(running.get(), F_OFD_SETLK, &whole), 0);
        }

        const Recovered r = recoverIn(source);
        EXPECT_EQ(r.done, c.error == 0) << std::strerror(r.error);
        if (c.error != 0) {
            EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
            EXPECT_EQ(readFile((source / ".run.json-journal").string()), mine);
        } else {
            EXPECT_FALSE(fs::exists(source / ".run.json-journal"));
        }
        EXPECT_EQ(fs::exists(target / ".to.json-journal"), !c.goes);
        if (!c.goes) {
            EXPECT_EQ(readFile((target / ".to.json-journal").string()), other);
        }
    }
}

} // namespace
