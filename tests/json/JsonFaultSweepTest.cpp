// Every operation that changes files, run while one kind of file call fails
// as a disk or a file system fails it: the nth call of that kind fails
// once, or together with the retry that follows it, or for good from then
// on (a disk that went away), for every n the operation reaches, with the
// kernel's rename flags and on a file system without them. The operations:
// a copy onto a new target and one over an old image, a move, a delete, a
// descriptor's save, a frame's rewrite (a frame in one file, and one in a
// file per component) and the close of a new descriptor.
//
// Whatever the outcome, every file that was there before keeps a name that
// is not hidden (a hidden name alone is a lost file: nobody looks there),
// unless the operation was to remove or replace it and its result stands
// at that name. Success means the whole result stands, as a run without
// failures leaves it, and nothing is left under a hidden name. Failure
// means errno says what failed (for a copy, a move or a delete) and no
// image is left mixed: a copy leaves the old target whole (or the new
// image whole, every file in place), a move leaves the image whole at its
// source or at its target, a delete leaves it whole or its descriptor gone,
// a save or a rewrite leaves the old files or the new ones, and a new
// descriptor never lists a frame whose file is not there.
//
// The sweep reports every case that breaks one of these, with a count per
// operation, fault and file system, rather than stopping at the first.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "support/FailingCalls.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using JsonTest::ImageAfter;
using JsonTest::ImageFiles;
using Qv3Test::Call;
using Qv3Test::FailingCall;
using Qv3Test::readFile;
using Qv3Test::writeFile;

namespace {

enum class Kind { Copy, CopyOver, Move, Delete, Save, Rewrite, RewriteComponents, CloseNew };

struct Operation
{
    const char* name;
    Kind kind;
};

const Operation operations[] = {
    {"copy", Kind::Copy},
    {"copy over an image", Kind::CopyOver},
    {"move", Kind::Move},
    {"delete", Kind::Delete},
    {"save", Kind::Save},
    {"frame rewrite", Kind::Rewrite},
    {"frame rewrite, a file per component", Kind::RewriteComponents},
    {"close of a new descriptor", Kind::CloseNew},
};

bool isWholeFileOperation(Kind kind)
{
    return kind == Kind::Copy || kind == Kind::CopyOver || kind == Kind::Move || kind == Kind::Delete;
}

// The image acted on, one frame in a subfolder; the image a copy overwrites
// lists two of its frame names, holding other bytes, and one of its own,
// which the copy leaves alone.
const std::vector<std::string> frames{"a.tif", "sub/b.tif", "c.tif"};
const std::vector<std::string> oldFrames{"c.tif", "a.tif", "own.tif"};
// The files of the frame in a file per component.
const std::vector<std::string> componentFiles{"c1.tif", "sub/c2.tif"};

// The folders of one case and the operation run in them: src holds the
// image (or, for a new descriptor, nothing yet) and a file of someone
// else's beside it; dst is where a copy or a move goes.
struct Fixture
{
    explicit Fixture(Kind kind) : kind(kind), src(root.path() / "src"), dst(root.path() / "dst")
    {
        fs::create_directories(src / "sub");
        fs::create_directories(dst / "sub");
        writeFile((src / "notes.txt").string(), "notes beside the image");
        if (kind == Kind::RewriteComponents) {
            const json doc = {{"attributes", JsonTest::attributesFor(1, 2)}, {"frames", {{{"files", componentFiles}}}}};
            writeFile((src / "run.json").string(), doc.dump());
            for (std::size_t i = 0; i < componentFiles.size(); ++i)
                writeFile((src / componentFiles[i]).string(), JsonTest::frameTiff(static_cast<int>(i)));
        } else if (kind != Kind::CloseNew) {
            image = JsonTest::layOut(src, frames);
        }
        if (kind == Kind::CopyOver)
            old = JsonTest::layOut(dst, oldFrames);
        if (kind == Kind::Save || kind == Kind::Rewrite || kind == Kind::RewriteComponents) {
            device = std::make_unique<JsonFileDevice>((src / "run.json").string());
            opened = device->open(kind == Kind::Save ? IoDevice::ReadWrite : IoDevice::Update,
                                  IoImageFileDevice::NoOptions, nullptr);
        }
    }

    // The operation: true when it reported success (returned true, or
    // threw nothing). A device it wrote through goes within it: its
    // destructor tries a failed close again, as it does for any caller.
    bool act()
    {
        switch (kind) {
        case Kind::Copy: return JsonTest::operate(JsonTest::Operation::Copy, src, dst, false);
        case Kind::CopyOver: return JsonTest::operate(JsonTest::Operation::Copy, src, dst, true);
        case Kind::Move: return JsonTest::operate(JsonTest::Operation::Move, src, dst);
        case Kind::Delete: return JsonTest::operate(JsonTest::Operation::Delete, src, dst);
        default: break;
        }
        bool done = true;
        const auto attempt = [&](const std::function<void()>& step) {
            try {
                step();
            } catch (...) {
                done = false;
            }
        };
        if (kind == Kind::Save) {
            attempt([&] {
                device->setTextInfo({{"description", "saved"}});
                device->close();
            });
        } else if (kind == Kind::CloseNew) {
            device = std::make_unique<JsonFileDevice>((src / "new.json").string());
            if (!device->open(IoDevice::WriteOnly, IoImageFileDevice::NoOptions, nullptr))
                return false;
            device->setAttributes(JsonTest::attributesFor(2));
            device->setFrameRef(1, json::array({"sub/f1.tif"}));
            // A frame that fails does not stop the caller writing the next
            // one, nor closing.
            for (unsigned i = 0; i < 2; ++i)
                attempt([&] {
                    if (!JsonTest::writeFrame(*device, i, 100 * static_cast<int>(i + 1)))
                        throw std::runtime_error("the frame does not open for writing");
                });
            attempt([&] { device->close(); });
        } else {
            attempt([&] {
                auto frame = device->imageData(0);
                if (!frame->open(IoImageDataDevice::Write))
                    throw std::runtime_error("the frame does not open for writing");
                for (long long p = 0; p < frame->planes(); ++p) {
                    frame->setCurrentPlane(p);
                    const auto pixels = JsonTest::samples(900 + 1000 * static_cast<int>(p));
                    frame->writeCurrentPlane(pixels.data(), 8);
                }
                frame->close();
            });
            attempt([&] { device->close(); });
        }
        device.reset();
        return done;
    }

    const Kind kind;
    Qv3Test::TempDir root;
    const fs::path src, dst;
    ImageFiles image, old;
    std::unique_ptr<JsonFileDevice> device;
    bool opened = true; // the device written through opened, where there is one
};

bool isHidden(const fs::path& relative)
{
    for (const fs::path& part : relative)
        if (part.string().front() == '.')
            return true;
    return false;
}

// The files below a folder (links not followed) by name relative to it:
// the bytes of those whose names are not hidden, and the hidden names,
// folders' too.
struct Tree
{
    std::map<std::string, std::string> files;
    std::set<std::string> hidden;

    // The bytes at a name; nothing when no file has it.
    std::optional<std::string> at(const std::string& name) const
    {
        const auto found = files.find(name);
        return found == files.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

Tree treeOf(const fs::path& root)
{
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path name = entry.path().lexically_relative(root);
        if (isHidden(name))
            tree.hidden.insert(name.string());
        else if (entry.symlink_status().type() != fs::file_type::directory)
            tree.files[name.string()] = readFile(entry.path().string());
    }
    return tree;
}

// How the files found differ from those expected, by the first name that
// differs; "" when they are the same.
std::string differenceOf(const Tree& found, const Tree& expected)
{
    for (const auto& [name, bytes] : expected.files) {
        const auto there = found.at(name);
        if (!there)
            return name + " is missing";
        if (*there != bytes)
            return name + " holds other bytes";
    }
    for (const auto& file : found.files)
        if (!expected.files.count(file.first))
            return file.first + " is left over";
    return "";
}

// Every file below a folder before the operation, held open: an inode
// number that is held goes to no file made meanwhile, so each file is
// found again by its inode, under whatever names it has come to have.
class HeldFiles
{
public:
    struct Fate
    {
        std::string name; // before
        std::string bytes; // before
        std::vector<std::string> names, hidden; // now
    };

    explicit HeldFiles(const fs::path& root)
    {
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.symlink_status().type() == fs::file_type::regular) {
                const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    throw std::runtime_error("cannot hold " + entry.path().string());
                m_files.push_back({entry.path().lexically_relative(root).string(),
                                   readFile(entry.path().string()), fd});
            }
    }
    ~HeldFiles()
    {
        for (const Held& file : m_files)
            ::close(file.fd);
    }
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;

    // Where each file is now.
    std::vector<Fate> fates(const fs::path& root) const
    {
        std::map<std::pair<dev_t, ino_t>, std::pair<std::vector<std::string>, std::vector<std::string>>> names;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const struct stat st = JsonTest::statusOf(entry.path());
            if (S_ISDIR(st.st_mode))
                continue;
            const fs::path name = entry.path().lexically_relative(root);
            auto& found = names[{st.st_dev, st.st_ino}];
            (isHidden(name) ? found.second : found.first).push_back(name.string());
        }
        std::vector<Fate> out;
        for (const Held& file : m_files) {
            struct stat st {};
            ::fstat(file.fd, &st);
            const auto found = names.find({st.st_dev, st.st_ino});
            Fate fate{file.name, file.bytes, {}, {}};
            if (found != names.end()) {
                fate.names = found->second.first;
                fate.hidden = found->second.second;
            }
            out.push_back(std::move(fate));
        }
        return out;
    }

private:
    struct Held
    {
        std::string name, bytes;
        int fd;
    };
    std::vector<Held> m_files;
};

// The frames a descriptor's text lists, each frame's file names relative
// to the root; nothing when the text is no JSON document.
std::optional<std::vector<std::vector<std::string>>> framesListed(const std::string& text)
{
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    std::vector<std::vector<std::string>> listed;
    if (doc.contains("frames"))
        for (const json& frame : doc.at("frames")) {
            listed.emplace_back();
            if (frame.is_object() && frame.contains("files"))
                for (const json& file : frame.at("files"))
                    listed.back().push_back("src/" + file.get<std::string>());
        }
    return listed;
}

// What the close of a new descriptor left. Written whole: the descriptor
// lists every frame, each in a file holding what a run without failures
// wrote for it, and nothing else is left. The names of the frame files
// may differ from that run's: a name is invented for a frame only where
// it is free, and one that cannot be examined is passed over. Not written
// whole: no descriptor, the empty file its open made, or a descriptor
// whose every listed file holds its frame whole.
std::string newDescriptorFault(const Tree& now, const Tree& reference, bool done)
{
    const auto expected = framesListed(*reference.at("src/new.json"));
    const auto text = now.at("src/new.json");
    if (!done && (!text || text->empty()))
        return "";
    if (!text)
        return "no descriptor";
    const auto listed = framesListed(*text);
    if (!listed)
        return "the new descriptor is no JSON document";
    if (done && listed->size() != expected->size())
        return "the new descriptor lists " + std::to_string(listed->size()) + " frames";
    std::set<std::string> files{"src/new.json", "src/notes.txt"};
    for (std::size_t i = 0; i < listed->size(); ++i) {
        if (done && (*listed)[i].size() != (*expected)[i].size())
            return "the new descriptor lists " + std::to_string((*listed)[i].size()) + " files of frame " +
                   std::to_string(i);
        for (std::size_t c = 0; c < (*listed)[i].size() && i < expected->size(); ++c) {
            const std::string& name = (*listed)[i][c];
            files.insert(name);
            const auto bytes = now.at(name);
            if (!bytes)
                return "the new descriptor lists " + name + ", which is not there";
            if (c >= (*expected)[i].size() || bytes != reference.at((*expected)[i][c]))
                return "the new descriptor lists " + name + ", which does not hold its frame";
        }
    }
    if (done)
        for (const auto& file : now.files)
            if (!files.count(file.first))
                return file.first + " is left over";
    return "";
}

// How one run ended, and what failed in it.
struct Ending
{
    Kind kind;
    bool done;
    int error;    // errno after it
    int injected; // the error the failing call gave
    // The failing call may have failed an undo's own step too: it failed
    // with its retry, or for good, and it is no write (an undo writes no
    // file). Where it may not, every undo can be done whole.
    bool undoHindered;
};

// Every fault of one run: "" when none.
std::string faultsOf(const Ending& ending, const Fixture& fixture, const HeldFiles& held, const Tree& before,
                     const Tree& reference)
{
    const Kind kind = ending.kind;
    std::vector<std::string> faults;
    const Tree now = treeOf(fixture.root.path());

    // Files the operation replaces or removes: at their names a run
    // without failures leaves other bytes, or nothing. A move removes no
    // file, it gives each another name. They may go once the result
    // stands at every such name; a delete's, once its descriptor is gone,
    // as it removes the descriptor first and puts nothing back; a copy over
    // an image's, once the new descriptor stands, as its frames take free
    // names and the descriptor's exchange commits it.
    std::vector<std::string> replacedNames;
    for (const auto& file : before.files)
        if (kind != Kind::Move && reference.at(file.first) != file.second)
            replacedNames.push_back(file.first);
    bool resultStands = true;
    for (const std::string& name : replacedNames)
        resultStands = resultStands && now.at(name) == reference.at(name);
    if (kind == Kind::Delete)
        resultStands = !now.at("src/run.json");
    if (kind == Kind::CopyOver)
        resultStands = now.at("dst/run.json") && now.at("dst/run.json") == reference.at("dst/run.json");
    const auto replaced = [&](const std::string& name) {
        return std::find(replacedNames.begin(), replacedNames.end(), name) != replacedNames.end();
    };
    for (const HeldFiles::Fate& fate : held.fates(fixture.root.path())) {
        if (fate.names.empty()) {
            if (replaced(fate.name) && resultStands)
                continue;
            faults.push_back(fate.hidden.empty() ? fate.name + " lost"
                                                 : fate.name + " left only as " + fate.hidden.front());
        } else if (!replaced(fate.name) &&
                   readFile((fixture.root.path() / fate.names.front()).string()) != fate.bytes) {
            faults.push_back(fate.name + " changed");
        }
    }

    if (ending.done) {
        if (!now.hidden.empty())
            faults.push_back("succeeded, leaving " + *now.hidden.begin());
        const std::string difference =
            kind == Kind::CloseNew ? newDescriptorFault(now, reference, true) : differenceOf(now, reference);
        if (!difference.empty())
            faults.push_back("succeeded, but " + difference);
    } else {
        // A copy may fail once every file is in place; what an undo could
        // not remove may stay where it could not be.
        JsonTest::Leeway leeway;
        leeway.committed = true;
        leeway.leftOver = ending.undoHindered;
        const ImageAfter after(fixture.image);
        std::string mixed;
        switch (kind) {
        case Kind::Copy:
        case Kind::CopyOver: mixed = after.afterCopyOver(fixture.src, fixture.dst, fixture.old, false, leeway); break;
        case Kind::Move: mixed = after.afterMove(fixture.src, fixture.dst, false, leeway); break;
        case Kind::Delete: mixed = after.afterDelete(fixture.src, false); break;
        case Kind::CloseNew: mixed = newDescriptorFault(now, reference, false); break;
        default: {
            // The old files or the new ones, each whole, at every name the
            // save or the rewrite changes.
            bool isOld = true, isNew = true;
            std::string changed;
            for (const auto& file : reference.files)
                if (before.at(file.first) != file.second) {
                    isOld = isOld && now.at(file.first) == before.at(file.first);
                    isNew = isNew && now.at(file.first) == file.second;
                    changed += " " + file.first;
                }
            if (!isOld && !isNew)
                mixed = "neither the old files nor the new ones at" + changed;
        }
        }
        if (!mixed.empty())
            faults.push_back("failed, and " + mixed);
        if (!ending.undoHindered && !now.hidden.empty())
            faults.push_back("failed, leaving " + *now.hidden.begin());
        // The error is the first failing call's: the one made to fail.
        if (isWholeFileOperation(kind) && ending.error != ending.injected)
            faults.push_back(std::string("failed with errno ") +
                             (ending.error ? strerrorname_np(ending.error) : "0") + ", not " +
                             strerrorname_np(ending.injected));
    }

    std::string out;
    for (const std::string& fault : faults)
        out += (out.empty() ? "" : "; ") + fault;
    return out;
}

struct Failing
{
    const char* name;
    Call call;
    int error;
    unsigned long mostWritten = 0; // each write cut short to so many bytes
};

// Every call these operations make. A plain rename comes only as an undo's
// last way, once links fail too (see the journal's own tests), a cut only
// in a rewrite in place (see the failed calls of saves and rewrites), and a
// folder is listed only by the recovery of a record (see its own tests).
const Failing failings[] = {
    {"fstat", Call::Fstat, EIO},         {"fstatat", Call::Fstatat, EIO},
    {"statx", Call::Statx, EIO},         {"linkat", Call::Linkat, EIO}, {"pwrite", Call::Pwrite, EIO},
    {"renameat2", Call::Renameat2, EIO}, {"unlinkat", Call::Unlinkat, EIO}, {"write", Call::Write, EIO},
    // A full disk.
    {"pwrite", Call::Pwrite, ENOSPC},    {"write", Call::Write, ENOSPC},
    // A write that returns having written a part, the next one failing.
    {"pwrite after short ones", Call::Pwrite, EIO, 100}, {"write after short ones", Call::Write, EIO, 100},
};

struct Form
{
    const char* name;
    unsigned count; // calls failing in a row
};

const Form forms[] = {{"once", 1}, {"with its retry", 2}, {"for good", 1000000}};

// One run of an operation, the nth call of a kind failing as the form
// says: its faults, and whether the call came.
std::string runCase(const Operation& operation, const Tree& reference, const Failing& failing, const Form& form,
                    bool renameFlags, unsigned nth, bool& fired)
{
    Fixture fixture(operation.kind);
    if (!fixture.opened)
        return "the descriptor does not open";
    const Tree before = treeOf(fixture.root.path());
    const HeldFiles held(fixture.root.path());
    Ending ending{operation.kind, false, 0, failing.error,
                  form.count > 1 && failing.call != Call::Write && failing.call != Call::Pwrite &&
                      failing.call != Call::Ftruncate};
    {
        std::optional<Qv3Test::WithoutRenameFlags> withoutFlags;
        if (!renameFlags)
            withoutFlags.emplace();
        const Qv3Test::ShortWrites shortWrites(failing.mostWritten);
        const FailingCall failure(failing.call, failing.error, nth, form.count);
        errno = 0;
        ending.done = fixture.act();
        ending.error = errno;
        fired = failure.fired();
    }
    return faultsOf(ending, fixture, held, before, reference);
}

// What a run without failures leaves: the result every run that reports
// success must match.
Tree referenceOf(const Operation& operation, std::string& fault)
{
    Fixture fixture(operation.kind);
    if (!fixture.opened || !fixture.act()) {
        fault = "fails without any call failing";
        return {};
    }
    Tree tree = treeOf(fixture.root.path());
    if (!tree.hidden.empty())
        fault = "leaves " + *tree.hidden.begin() + " without any call failing";
    return tree;
}

TEST(FaultSweep, NoFailingCallLosesAFileOrLeavesAMixedImage)
{
    // No operation makes this many calls of one kind: one that keeps
    // making them is a fault of its own.
    constexpr unsigned maxCalls = 400;
    struct Count
    {
        unsigned cases = 0, faulty = 0;
    };
    std::map<std::string, Count> counts; // by operation, form and file system
    std::set<std::string> reached;       // calls that failed somewhere
    std::string report;
    for (const Operation& operation : operations) {
        std::string fault;
        const Tree reference = referenceOf(operation, fault);
        if (!fault.empty()) {
            ADD_FAILURE() << operation.name << " " << fault;
            continue;
        }
        for (const Failing& failing : failings)
            for (const Form& form : forms)
                for (const bool renameFlags : {true, false}) {
                    const std::string flags = renameFlags ? "rename flags" : "no rename flags";
                    Count& count = counts[std::string(operation.name) + ", " + form.name + ", " + flags];
                    for (unsigned nth = 1;; ++nth) {
                        const std::string what = std::string(operation.name) + ", " + failing.name + " " +
                                                 strerrorname_np(failing.error) + " #" + std::to_string(nth) +
                                                 " " + form.name + ", " + flags + ": ";
                        if (nth > maxCalls) {
                            report += what + "the operation keeps making calls\n";
                            break;
                        }
                        bool fired = false;
                        const std::string faults =
                            runCase(operation, reference, failing, form, renameFlags, nth, fired);
                        // A run the call never came to fail ran without
                        // failures: it has to be right too, and ends the
                        // sweep of this call.
                        if (!faults.empty())
                            report += what + (fired ? "" : "(never failing) ") + faults + "\n";
                        if (!fired)
                            break;
                        reached.insert(failing.name);
                        ++count.cases;
                        count.faulty += !faults.empty();
                    }
                }
    }
    std::string summary;
    for (const auto& [key, count] : counts)
        if (count.faulty != 0)
            summary += "  " + key + ": " + std::to_string(count.faulty) + " of " + std::to_string(count.cases) + "\n";
    EXPECT_TRUE(report.empty()) << "faulty cases by operation, fault and file system:\n"
                                << summary << "every faulty case:\n"
                                << report;
    // A row whose call never failed tests nothing.
    for (const Failing& failing : failings)
        EXPECT_EQ(reached.count(failing.name), 1u) << failing.name << " never failed: the sweep does not reach it";
}

} // namespace
