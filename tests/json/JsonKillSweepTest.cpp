// Every operation that changes files, stopped at every file call it makes
// (a kill, as a crash or a power cut stops a process), at every call of an
// undo brought on by a failing call, under three failing calls in a row and
// under a disk gone from one call on, and met by another program's save
// over one of its files on a file system that keeps no birth time. After
// each stop comes what users do next: the same operation again, another
// operation on the image, or an open for reading. Every state is checked
// against the same invariants (see JsonInvariants.h).
//
// The operations: a copy onto a new target and one over an old image, a
// move (also on a file system without hard links, whose link calls fail
// with EPERM or ENOTSUP), a delete, a descriptor's save, a frame's rewrite
// and the close of a new descriptor. Those that rename with flags (an
// exchange, a rename that replaces nothing) run also on a file system that
// has no such renames and takes a second way.
//
// The sweep counts, for each operation and invariant, the runs that break
// it; no run may break any.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonDescriptorFixture.h"
#include "JsonImageFiles.h"
#include "JsonInvariants.h"
#include "support/FailingCalls.h"
#include "support/LimitedChild.h"
#include "support/ReusingFileSystem.h"

namespace fs = std::filesystem;
using nlohmann::json;
using JsonTest::Expectation;
using JsonTest::Invariant;
using JsonTest::invariantCount;
using JsonTest::Snapshot;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::JsonFileDevice;
using Qv3Test::CallArgs;
using Qv3Test::CallHook;
using Qv3Test::writeFile;

namespace {

enum class Kind { Copy, CopyOver, Move, Delete, Save, Rewrite, CloseNew };

struct Operation
{
    const char* name;
    Kind kind;
    int linkError; // what every link call answers: the file system has no hard links
    // Whether the file system has renames with flags; without them, every
    // renameat2 given flags fails with EINVAL (some network file systems).
    bool renameFlags = true;
};

const Operation operations[] = {
    {"copy", Kind::Copy, 0},
    {"copy over an image", Kind::CopyOver, 0},
    {"copy over an image, no rename flags", Kind::CopyOver, 0, false},
    {"move", Kind::Move, 0},
    {"move, no hard links (EPERM)", Kind::Move, EPERM},
    {"move, no hard links (ENOTSUP)", Kind::Move, ENOTSUP},
    {"move, no rename flags", Kind::Move, 0, false},
    {"delete", Kind::Delete, 0},
    {"delete, no rename flags", Kind::Delete, 0, false},
    {"save", Kind::Save, 0},
    {"save, no rename flags", Kind::Save, 0, false},
    {"frame rewrite", Kind::Rewrite, 0},
    {"close of a new descriptor", Kind::CloseNew, 0},
};

bool isWholeFile(Kind kind)
{
    return kind == Kind::Copy || kind == Kind::CopyOver || kind == Kind::Move || kind == Kind::Delete;
}

// The descriptor the operation reads, and the one it writes (the same for
// those that change an image in place).
std::string sourceOf(Kind kind)
{
    return kind == Kind::CloseNew ? "src/new.json" : "src/run.json";
}

std::string targetOf(Kind kind)
{
    return kind == Kind::Copy || kind == Kind::CopyOver || kind == Kind::Move ? "dst/run.json" : sourceOf(kind);
}

// The image acted on, one frame in a subfolder, and a file of someone
// else's beside it; the image a copy overwrites lists two of its frame
// names and one of its own. Every file holds bytes no other file holds, so
// that a file is known by its bytes.
void layOut(Kind kind, const fs::path& root)
{
    fs::create_directories(root / "src/sub");
    fs::create_directories(root / "dst/sub");
    fs::create_directories(root / "other");
    writeFile((root / "src/notes.txt").string(), "notes beside the image");
    if (kind != Kind::CloseNew)
        JsonTest::layOut(root / "src", {"a.tif", "sub/b.tif", "c.tif"});
    if (kind == Kind::CopyOver) {
        const std::vector<std::string> old{"c.tif", "a.tif", "own.tif"};
        JsonTest::layOut(root / "dst", old);
        for (std::size_t i = 0; i < old.size(); ++i)
            writeFile((root / "dst" / old[i]).string(), JsonTest::frameTiff(50 + static_cast<int>(i)));
    }
}

// Runs f, true when it throws nothing.
bool throwsNothing(const std::function<void()>& f)
{
    try {
        f();
        return true;
    } catch (...) {
        return false;
    }
}

// The operation, as a caller runs it: true when it reported success
// (returned true, or threw nothing), errno set by whole-file operations.
bool act(Kind kind, const fs::path& root)
{
    switch (kind) {
    case Kind::Copy: return JsonTest::operate(JsonTest::Operation::Copy, root / "src", root / "dst", false);
    case Kind::CopyOver: return JsonTest::operate(JsonTest::Operation::Copy, root / "src", root / "dst", true);
    case Kind::Move: return JsonTest::operate(JsonTest::Operation::Move, root / "src", root / "dst");
    case Kind::Delete: return JsonTest::operate(JsonTest::Operation::Delete, root / "src", root / "dst");
    default: break;
    }
    JsonFileDevice device((root / sourceOf(kind)).string());
    const IoDevice::OpenMode mode =
        kind == Kind::Save ? IoDevice::ReadWrite : kind == Kind::Rewrite ? IoDevice::Update : IoDevice::WriteOnly;
    if (!device.open(mode, IoImageFileDevice::NoOptions, nullptr))
        return false;
    bool done = true;
    if (kind == Kind::Save) {
        done = throwsNothing([&] { device.setTextInfo({{"description", "saved"}}); });
    } else if (kind == Kind::Rewrite) {
        done = throwsNothing([&] {
            if (!JsonTest::writeFrame(device, 0, 900))
                throw std::runtime_error("the frame does not open for writing");
        });
    } else {
        device.setAttributes(JsonTest::attributesFor(2));
        device.setFrameRef(1, json::array({"sub/f1.tif"}));
        for (unsigned i = 0; i < 2; ++i)
            done = throwsNothing([&] {
                       if (!JsonTest::writeFrame(device, i, 100 * static_cast<int>(i + 1)))
                           throw std::runtime_error("the frame does not open for writing");
                   }) &&
                   done;
    }
    return throwsNothing([&] { device.close(); }) && done;
}

// What is done to the calls of one run: every call is counted, of every
// kind the hooks see; the file system may refuse links; and the run is
// killed, or calls fail, as the fault says, or another program acts
// (`meanwhile`, whose own calls pass straight through).
struct Fault
{
    enum Type { None, KillAt, FailThenKill, InARow, GoneFrom } type = None;
    unsigned at = 0;   // the call (KillAt, InARow, GoneFrom) or the name-changing call (FailThenKill)
    unsigned kill = 0; // FailThenKill: the call after the failed one at which the run is killed
    std::function<void(const CallArgs&)> meanwhile;
};

Fault faultOf(Fault::Type type, unsigned at, unsigned kill = 0)
{
    Fault fault;
    fault.type = type;
    fault.at = at;
    fault.kill = kill;
    return fault;
}

constexpr int killedStatus = 86;

class Calls
{
public:
    Calls(const Operation& operation, const Fault& fault)
        : m_hook([this, &operation, &fault](const CallArgs& call) {
              if (fault.meanwhile)
                  fault.meanwhile(call);
              const unsigned n = ++calls;
              if (call.changesNames())
                  ++nameChanges;
              switch (fault.type) {
              case Fault::None: break;
              case Fault::KillAt:
                  if (n == fault.at)
                      ::_exit(killedStatus);
                  break;
              case Fault::FailThenKill:
                  if (failedAt != 0 && n - failedAt == fault.kill)
                      ::_exit(killedStatus);
                  if (failedAt == 0 && call.changesNames() && nameChanges == fault.at) {
                      failedAt = n;
                      return EIO;
                  }
                  break;
              case Fault::InARow:
                  if (n >= fault.at && n < fault.at + 3)
                      return EIO;
                  break;
              case Fault::GoneFrom:
                  if (n >= fault.at)
                      return EIO;
                  break;
              }
              if (call.call == Qv3Test::Call::Renameat2 && call.flags != 0 && !operation.renameFlags)
                  return EINVAL;
              return call.call == Qv3Test::Call::Linkat ? operation.linkError : 0;
          })
    {
    }

    unsigned calls = 0, nameChanges = 0, failedAt = 0;

private:
    CallHook m_hook;
};

// What one run of the operation under a fault returned, "killed" when the
// kill came; a run to be killed runs in a child process.
struct Outcome
{
    bool killed = false;
    bool done = false;
    int error = 0;
    unsigned calls = 0, nameChanges = 0;
};

Outcome runOnce(const Operation& operation, const fs::path& root, const Fault& fault)
{
    Outcome run;
    if (fault.type == Fault::KillAt || fault.type == Fault::FailThenKill) {
        const std::string result = Qv3Test::inLimitedChild(
            [&]() -> std::string {
                bool done;
                int error;
                {
                    const Calls calls(operation, fault);
                    errno = 0;
                    done = act(operation.kind, root);
                    error = errno;
                }
                return std::string(done ? "1 " : "0 ") + std::to_string(error);
            },
            256, 60);
        run.killed = result == "child exited with status " + std::to_string(killedStatus);
        if (!run.killed) {
            if (result.size() < 3 || result[1] != ' ')
                throw std::runtime_error("the run ended otherwise: " + result);
            run.done = result[0] == '1';
            run.error = std::atoi(result.c_str() + 2);
        }
        return run;
    }
    const Calls calls(operation, fault);
    errno = 0;
    run.done = act(operation.kind, root);
    run.error = errno;
    run.calls = calls.calls;
    run.nameChanges = calls.nameChanges;
    return run;
}

// What follows a stopped run. A run again may meet a file system that
// lost its renames with flags meanwhile, or gained them (the same folder
// reached over another server, or from another kernel).
enum class FollowUp { None, RunAgain, RunAgainOtherRenames, Another, Read };

const char* nameOf(FollowUp followUp)
{
    switch (followUp) {
    case FollowUp::None: return "";
    case FollowUp::RunAgain: return ", then run again";
    case FollowUp::RunAgainOtherRenames: return ", then run again where renames take flags, or no longer do";
    case FollowUp::Another: return ", then another operation";
    case FollowUp::Read: return ", then an open for reading";
    }
    return "";
}

// Errors a call may give after a run was stopped, nothing failing any
// more: the target is taken, the source is gone, or a change of the image
// is still to be taken back or finished.
const std::set<int> situationErrors{EEXIST, ENOENT, EBUSY};

// What a call that threw gives for errno here.
constexpr int thrown = JsonTest::thrown;

// Whether a snapshot holds the result of the operation whole.
bool completeAfter(Kind kind, const Snapshot& reference, const Snapshot& now)
{
    if (kind == Kind::CopyOver) {
        // The new frames may take other names than in the reference (a
        // frame whose name a file of the old image holds takes a free one,
        // and a run again finds the reference's names taken): the target
        // reads as the reference's, and every other file is the reference's.
        std::set<std::string> frames, referenceFrames;
        const std::string target = "dst/run.json";
        if (!JsonTest::isReferenceButFrameNames(now, target, reference, target, &frames) ||
            !JsonTest::isReferenceButFrameNames(reference, target, reference, target, &referenceFrames))
            return false;
        const auto others = [&target](const Snapshot& snapshot, const std::set<std::string>& listed) {
            auto files = snapshot.visible;
            files.erase(target);
            for (const std::string& frame : listed)
                files.erase(frame);
            return files;
        };
        return others(now, frames) == others(reference, referenceFrames);
    }
    if (kind != Kind::CloseNew)
        return now.visible == reference.visible;
    // A new descriptor's frame files may take other names than in the
    // reference (a name is invented for a frame only where it is free):
    // each listed file holds what the reference's holds.
    const std::string* text = now.at("src/new.json");
    if (!text)
        return false;
    const auto listed = JsonTest::framesOf(*text);
    const auto expected = JsonTest::framesOf(*reference.at("src/new.json"));
    if (!listed || listed->size() != expected->size())
        return false;
    std::set<std::string> names{"src/new.json", "src/notes.txt"};
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const std::string name = "src/" + (*listed)[i];
        names.insert(name);
        const std::string* bytes = now.at(name);
        if (!bytes || *bytes != *reference.at("src/" + (*expected)[i]))
            return false;
    }
    for (const auto& file : now.visible)
        if (!names.count(file.first))
            return false;
    return true;
}

// Another operation on the image: the descriptor it stands at copied to a
// folder of its own. Complete when the copy lists the frames the copied
// descriptor lists, each holding the same bytes.
JsonTest::Call another(const Operation& operation, const fs::path& root)
{
    const Kind kind = operation.kind;
    const std::string from = isWholeFile(kind) && kind != Kind::Delete ? targetOf(kind) : sourceOf(kind);
    JsonTest::Call call;
    {
        const Fault none;
        const Calls calls(operation, none);
        errno = 0;
        try {
            call.done = JsonFileDevice().copyFile((root / from).string(), (root / "other/run.json").string(), false);
            call.error = errno;
        } catch (const std::exception&) {
            // What is no descriptor (the empty file a new descriptor's
            // open made) is refused with the parse error.
            call.done = false;
            call.error = thrown;
        }
    }
    call.errors = situationErrors;
    call.errors.insert(thrown);
    call.recovers = true;
    call.complete = [from](const Snapshot& now) {
        const std::string *copy = now.at("other/run.json"), *source = now.at(from);
        if (!copy || !source || *copy != *source)
            return false;
        const fs::path folder = fs::path(from).parent_path();
        const auto frames = JsonTest::framesOf(*copy);
        if (!frames)
            return false;
        for (const std::string& frame : *frames) {
            const std::string *mine = now.at("other/" + frame), *theirs = now.at((folder / frame).string());
            if (!mine || !theirs || *mine != *theirs)
                return false;
        }
        return true;
    };
    return call;
}

// An open for reading of every descriptor the operation acts on: one that
// opens reads every frame it lists; one that does not says why.
std::map<Invariant, std::string> readAll(Kind kind, const fs::path& root)
{
    std::map<Invariant, std::string> broken;
    for (const std::string& name : std::set<std::string>{sourceOf(kind), targetOf(kind)}) {
        if (!fs::exists(root / name))
            continue;
        try {
            JsonFileDevice device((root / name).string());
            errno = 0;
            if (!device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr)) {
                if (errno != EBUSY)
                    broken[Invariant::ErrnoOfAFailure] =
                        "an open for reading of " + name + " fails with errno " + JsonTest::errnoName(errno);
                continue;
            }
            for (unsigned i = 0; i < device.sequenceCount(); ++i)
                if (JsonTest::readFrame(device, i).empty())
                    broken[Invariant::NoDanglingDescriptor] =
                        "an open for reading of " + name + " finds frame " + std::to_string(i) + " missing";
        } catch (const std::exception&) {
            // What is no descriptor is refused with the parse error.
        }
    }
    return broken;
}

// The counts of runs that broke each invariant, by operation and by the
// kind of run.
struct Tally
{
    std::map<std::string, std::array<unsigned, invariantCount>> broken; // by operation
    std::map<std::string, std::array<unsigned, invariantCount>> byRun;  // by operation and run
    std::map<std::string, unsigned> runs;                               // by operation and run
    std::map<std::string, std::string> example; // a run that broke it, by operation and invariant

    void add(const std::string& operation, const std::string& run, const std::string& what,
             const std::map<Invariant, std::string>& faults)
    {
        auto& byOperation = broken[operation];
        auto& byKind = byRun[operation + ", " + run];
        ++runs[operation + ", " + run];
        for (const auto& [invariant, fault] : faults) {
            ++byOperation[static_cast<int>(invariant)];
            ++byKind[static_cast<int>(invariant)];
            example.emplace(operation + ": " + JsonTest::nameOf(invariant), what + ": " + fault);
        }
    }

    std::string table() const
    {
        std::string out;
        for (const auto& [key, counts] : byRun) {
            std::string line;
            for (int i = 0; i < invariantCount; ++i)
                if (counts[i] != 0)
                    line += std::string(line.empty() ? "" : ", ") + JsonTest::nameOf(static_cast<Invariant>(i)) +
                            " " + std::to_string(counts[i]);
            out += "  " + key + " (" + std::to_string(runs.at(key)) + " runs): " + (line.empty() ? "clean" : line) +
                   "\n";
        }
        return out;
    }
};

// Everything checked about one operation: the state it starts from, and a
// run without faults.
struct Subject
{
    const Operation& operation;
    Expectation expected;
    unsigned calls = 0, nameChanges = 0; // made by a run without faults, on its own file system

    explicit Subject(const Operation& op) : operation(op)
    {
        Qv3Test::TempDir root;
        layOut(op.kind, root.path());
        expected.before = Snapshot::of(root.path());
        expected.descriptors = {sourceOf(op.kind), targetOf(op.kind), "other/run.json"};
        expected.keystone = targetOf(op.kind);
        expected.removes = op.kind == Kind::Delete;
        expected.framesRenamed = op.kind == Kind::CopyOver;
        expected.withoutExchange = !op.renameFlags;
        // The reference is what a file system with links and renames with
        // flags makes: one without them is to make the same.
        const Outcome run = runOnce({op.name, op.kind, 0}, root.path(), {});
        expected.reference = Snapshot::of(root.path());
        if (!run.done || !expected.reference.hidden.empty())
            throw std::runtime_error(std::string(op.name) + " fails or leaves hidden files without any fault");
        if (op.linkError == 0 && op.renameFlags) {
            calls = run.calls;
            nameChanges = run.nameChanges;
        } else {
            Qv3Test::TempDir again;
            layOut(op.kind, again.path());
            const Outcome counted = runOnce(op, again.path(), Fault{});
            calls = counted.calls;
            nameChanges = counted.nameChanges;
            unrefused = counted.done;
        }
    }

    bool unrefused = true; // a run without faults, on the operation's own file system, succeeds

    JsonTest::Call callOf(const Outcome& run, std::set<int> errors) const
    {
        JsonTest::Call call;
        call.done = run.done;
        call.error = run.error;
        call.errors = std::move(errors);
        call.checksErrno = isWholeFile(operation.kind);
        const Kind kind = operation.kind;
        const Snapshot& reference = expected.reference;
        call.complete = [kind, &reference](const Snapshot& now) { return completeAfter(kind, reference, now); };
        return call;
    }

    // One run under a fault and what follows it, checked. With `savedOver`
    // (a name relative to the root), on a file system that keeps no birth
    // time, another program saves over that name twice just before the
    // first call that changes it: the second file saved may get the inode
    // number of the file the operation examined there, and does unless that
    // file is still held on a file system that hands a freed number out
    // again at once, where these runs are laid out when one can be had.
    // False when the run went through unhindered: no kill came.
    bool check(Tally& tally, const std::string& runName, const std::string& what, Fault fault, FollowUp followUp,
               const std::set<int>& faultErrors, const std::string& savedOver = "") const
    {
        try {
            return checkOnce(tally, runName, what, std::move(fault), followUp, faultErrors, savedOver);
        } catch (const std::exception& e) {
            ADD_FAILURE() << operation.name << ", " << what << nameOf(followUp) << ": " << e.what();
            return false;
        }
    }

    bool checkOnce(Tally& tally, const std::string& runName, const std::string& what, Fault fault,
                   FollowUp followUp, const std::set<int>& faultErrors, const std::string& savedOver) const
    {
        const bool reusing = !savedOver.empty() && !Qv3Test::ReusingFileSystem::root().empty();
        Qv3Test::TempDir rootDir(reusing ? Qv3Test::ReusingFileSystem::root() : fs::temp_directory_path());
        const fs::path root = rootDir.path();
        layOut(operation.kind, root);
        Expectation expectation = expected;
        std::optional<Qv3Test::WithoutBirthTime> noBirthTime;
        bool saved = false;
        if (!savedOver.empty()) {
            noBirthTime.emplace();
            const std::string bytes = "saved over " + savedOver;
            expectation.theirs[savedOver] = bytes;
            fault.meanwhile = [root, savedOver, bytes, &saved](const CallArgs& call) {
                if (!saved && call.changesNames() && call.names(fs::path(savedOver).filename().string())) {
                    JsonTest::saveOver(root / savedOver, bytes, 2);
                    saved = true;
                }
            };
        }
        const Outcome first = runOnce(operation, root, fault);
        noBirthTime.reset();
        // An operation that fails before it comes to the name meets no
        // save: there is nothing to check.
        if (!savedOver.empty() && !saved)
            return false;
        const Snapshot afterFirst = Snapshot::of(root);
        std::set<int> errors = faultErrors;
        if (operation.linkError)
            errors.insert(operation.linkError);
        JsonTest::Call firstCall = callOf(first, errors);
        if (first.killed)
            firstCall.done.reset();
        std::map<Invariant, std::string> faults =
            JsonTest::brokenInvariants(expectation, firstCall, root, expectation.before, afterFirst);

        // An open for reading changes nothing: the same state is then
        // run again. Each follow-up is tallied as a run of its own.
        const std::map<Invariant, std::string> afterKill = faults;
        std::vector<std::pair<FollowUp, std::map<Invariant, std::string>>> ends;
        if (followUp == FollowUp::None)
            ends.push_back({followUp, faults});
        if (followUp == FollowUp::Read) {
            for (const auto& fault : readAll(operation.kind, root))
                faults.emplace(fault);
            ends.push_back({FollowUp::Read, faults});
            if (Snapshot::of(root).hidden != afterFirst.hidden || Snapshot::of(root).visible != afterFirst.visible)
                ends.back().second.emplace(Invariant::NoFileLost, "an open for reading changed files");
            followUp = FollowUp::RunAgain;
        }
        std::optional<JsonTest::Call> next;
        Expectation nextExpected = expectation;
        if (followUp == FollowUp::RunAgain || followUp == FollowUp::RunAgainOtherRenames) {
            Operation rerun = operation;
            if (followUp == FollowUp::RunAgainOtherRenames) {
                rerun.renameFlags = !operation.renameFlags;
                nextExpected.withoutExchange = true;
            }
            const Outcome again = runOnce(rerun, root, Fault{});
            std::set<int> againErrors = situationErrors;
            if (operation.linkError)
                againErrors.insert(operation.linkError);
            next = callOf(again, againErrors);
            next->recovers = true;
        } else if (followUp == FollowUp::Another) {
            next = another(operation, root);
        }
        if (next) {
            std::map<Invariant, std::string> nextFaults = afterKill;
            const Snapshot afterNext = Snapshot::of(root);
            for (const auto& fault : JsonTest::brokenInvariants(nextExpected, *next, root, afterFirst, afterNext))
                nextFaults.emplace(fault.first, std::string("after it, ") + fault.second);
            ends.push_back({followUp, nextFaults});
        }
        for (const auto& [kind, broken] : ends)
            tally.add(operation.name, runName + nameOf(kind), what + nameOf(kind), broken);
        return first.killed;
    }
};

// The names another program saves over while the operation runs: files
// the operation replaces, moves or removes.
std::vector<std::string> savedOverNames(Kind kind)
{
    switch (kind) {
    case Kind::CopyOver: return {"dst/c.tif", "dst/a.tif", "dst/run.json"};
    case Kind::Move: return {"src/a.tif", "src/sub/b.tif", "src/run.json"};
    case Kind::Delete: return {"src/c.tif", "src/run.json"};
    case Kind::Save: return {"src/run.json"};
    case Kind::Rewrite: return {"src/a.tif"};
    default: return {};
    }
}

} // namespace

// Every kill point of a run without faults: killed there, the run is
// followed by an open for reading and then a run again on the same state;
// killed there once more, by another operation; and killed there a third
// time, by a run again on a file system whose renames take flags where the
// run's took none, or take none where the run's did (an exchange is then
// taken back by other means; not where links are refused: with neither
// links nor such renames, no file can be renamed without the risk of
// replacing another, and every operation fails from its first rename). A
// kill inside an undo: the
// nth change of a name fails, for every n, and the run is killed at each
// call that follows until the run ends; each such kill is followed by one
// of the two in turn (a sample: both after every such kill would double
// the runs of the undo, for little more). Three calls failing in a row
// from the kth call on, and every call failing from the kth on (a disk
// gone), for every k the run reaches, each followed by a run again with
// the disk back. Another program's save over each file the operation
// replaces, moves or removes, twice, just before the operation's first
// change of that name, with no birth time kept.
TEST(KillSweep, EveryOperationKeepsItsInvariants)
{
    // An open for reading is followed by a run again on the same state.
    const FollowUp followUps[] = {FollowUp::Read, FollowUp::Another};
    Tally tally;
    for (const Operation& operation : operations) {
        const Subject subject(operation);
        if (!subject.unrefused)
            tally.add(operation.name, "a run without faults", "a run without faults",
                      {{Invariant::TrueExactlyWhenComplete, "fails"}});
        for (unsigned n = 1;; ++n) {
            ASSERT_LT(n, 1000u) << operation.name << " makes ever more calls";
            bool killed = false;
            for (const FollowUp followUp : followUps)
                killed = subject.check(tally, "killed", "killed at call " + std::to_string(n),
                                       faultOf(Fault::KillAt, n), followUp, {});
            if (operation.linkError == 0)
                subject.check(tally, "killed", "killed at call " + std::to_string(n), faultOf(Fault::KillAt, n),
                              FollowUp::RunAgainOtherRenames, {});
            if (!killed)
                break;
        }
        for (unsigned m = 1; m <= subject.nameChanges; ++m)
            for (unsigned j = 1;; ++j) {
                ASSERT_LT(j, 1000u) << operation.name << "'s undo makes ever more calls";
                const std::string what = "change " + std::to_string(m) + " failing, killed " + std::to_string(j) +
                                         " calls later";
                if (!subject.check(tally, "killed in the undo", what, faultOf(Fault::FailThenKill, m, j),
                                   followUps[(m + j) % 2], {EIO}))
                    break;
            }
        for (unsigned k = 1; k <= subject.calls; ++k) {
            subject.check(tally, "three failing calls", "calls " + std::to_string(k) + " to " + std::to_string(k + 2) +
                                                            " failing",
                          faultOf(Fault::InARow, k), FollowUp::RunAgain, {EIO});
            subject.check(tally, "a disk gone", "every call from " + std::to_string(k) + " on failing",
                          faultOf(Fault::GoneFrom, k), FollowUp::RunAgain, {EIO});
        }
        for (const std::string& name : savedOverNames(operation.kind))
            subject.check(tally, "inode reused", name + " saved over twice", {}, FollowUp::None, {ESTALE}, name);
    }

    std::string broken;
    for (const auto& [operation, counts] : tally.broken)
        for (int i = 0; i < invariantCount; ++i) {
            const std::string key = operation + ": " + JsonTest::nameOf(static_cast<Invariant>(i));
            if (counts[i] != 0)
                broken += "  " + key + " (" + std::to_string(counts[i]) + " runs), e.g. " + tally.example.at(key) +
                          "\n";
        }
    if (std::getenv("QV3_SWEEP_REPORT"))
        std::cout << "runs breaking each invariant:\n" << tally.table();
    EXPECT_EQ(broken, "") << "broken invariants:\n" << tally.table();
}

namespace {

// A move of the image laid out below root killed at the first call at
// which it has written its record: the record's path, empty when no kill
// leaves one.
fs::path recordOfAKilledMove(const fs::path& root)
{
    const Operation& move = *std::find_if(std::begin(operations), std::end(operations),
                                          [](const Operation& op) { return std::string(op.name) == "move"; });
    for (unsigned n = 1; n < 1000; ++n) {
        Qv3Test::TempDir scratch;
        layOut(move.kind, scratch.path());
        if (!runOnce(move, scratch.path(), faultOf(Fault::KillAt, n)).killed)
            return {};
        if (fs::exists(JsonTest::recordPathOf(scratch.path() / "src/run.json"))) {
            // Killed again below root at the same call, the same state.
            if (runOnce(move, root, faultOf(Fault::KillAt, n)).killed)
                return JsonTest::recordPathOf(root / "src/run.json");
            return {};
        }
    }
    return {};
}

// What users do with an image whose folder holds a record: each as a
// caller sees it, true when it reported success.
struct Use
{
    const char* what;
    bool (*run)(const fs::path& root);
    bool reads = false; // an open for reading, which changes nothing
};

const Use uses[] = {
    {"a move run again", [](const fs::path& root) { return act(Kind::Move, root); }},
    {"a copy", [](const fs::path& root) {
         return JsonFileDevice().copyFile((root / "src/run.json").string(), (root / "other/run.json").string(),
                                          false);
     }},
    {"a delete", [](const fs::path& root) { return act(Kind::Delete, root); }},
    {"a save", [](const fs::path& root) { return act(Kind::Save, root); }},
    {"an open for reading", [](const fs::path& root) {
         JsonFileDevice device((root / "src/run.json").string());
         return device.open(IoDevice::ReadOnly, IoImageFileDevice::NoOptions, nullptr);
     }, true},
};

} // namespace

// A record is input like any file: another program may plant one beside a
// descriptor, or damage one an interrupted operation left. One that is not
// what an operation wrote for this image (bytes that are no record, a
// record cut short or changed) is refused: whatever touches the image fails
// with a clear error and changes nothing, hidden files included. A record
// is proved by what it names, not by the owner it shows: a killed move's
// record shown as another user's is recovered as any other. A record of
// another image planted beside this one names files this image does not
// have: nothing visible of this image changes unless the use itself goes
// through, and the other image's files are not touched. Any record that is
// not empty holds readers up.
TEST(KillSweep, ARecordPlantedOrDamagedByAnotherProgramIsRefused)
{
    if (JsonTest::recordPathOf("src/run.json").empty())
        GTEST_SKIP() << "operations write no record";
    struct Case
    {
        const char* what;
        bool refused; // every use fails and changes nothing
        bool blocksReaders; // an open for reading fails too
        // Plants or damages the record beside root's image; otherRoot holds
        // another image for records to be taken from.
        bool (*plant)(const fs::path& root, const fs::path& otherRoot);
    };
    const Case cases[] = {
        {"bytes that are no record", true, true,
         [](const fs::path& root, const fs::path&) {
             writeFile(JsonTest::recordPathOf(root / "src/run.json").string(), "not a record\n");
             return true;
         }},
        {"a record cut short", true, true,
         [](const fs::path& root, const fs::path&) {
             const fs::path record = recordOfAKilledMove(root);
             if (record.empty())
                 return false;
             fs::resize_file(record, fs::file_size(record) / 2);
             return true;
         }},
        {"a record with a byte changed", true, true,
         [](const fs::path& root, const fs::path&) {
             const fs::path record = recordOfAKilledMove(root);
             if (record.empty())
                 return false;
             std::string bytes = Qv3Test::readFile(record.string());
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
             writeFile(record.string(), bytes);
             return true;
         }},
        {"a record shown as another user's", false, true,
         [](const fs::path& root, const fs::path&) {
             const fs::path record = recordOfAKilledMove(root);
             return !record.empty() && ::lchown(record.c_str(), Qv3Test::nobody, Qv3Test::nogroup) == 0;
         }},
        {"a record of another image", false, true,
         [](const fs::path& root, const fs::path& otherRoot) {
             const fs::path record = recordOfAKilledMove(otherRoot);
             if (record.empty())
                 return false;
             fs::copy_file(record, JsonTest::recordPathOf(root / "src/run.json"),
                           fs::copy_options::overwrite_existing);
             return true;
         }},
    };
    for (const Case& c : cases)
        for (const Use& use : uses) {
            SCOPED_TRACE(std::string(c.what) + ", then " + use.what);
            Qv3Test::TempDir root, otherRoot;
            layOut(Kind::Move, root.path());
            layOut(Kind::Move, otherRoot.path());
            ASSERT_TRUE(c.plant(root.path(), otherRoot.path())) << "no kill of a move leaves a record";
            const Snapshot before = Snapshot::of(root.path()), otherBefore = Snapshot::of(otherRoot.path());
            bool done = false;
            try {
                done = use.run(root.path());
            } catch (const std::exception&) {
                done = false;
            }
            const Snapshot after = Snapshot::of(root.path());
            if (c.refused) {
                EXPECT_EQ(done, use.reads && !c.blocksReaders);
                EXPECT_TRUE(after.visible == before.visible) << "visible files changed";
                EXPECT_TRUE(after.hidden == before.hidden) << "hidden files changed";
            } else if (!done) {
                EXPECT_TRUE(after.visible == before.visible) << "visible files changed";
            }
            const Snapshot otherAfter = Snapshot::of(otherRoot.path());
            EXPECT_TRUE(otherAfter.visible == otherBefore.visible && otherAfter.hidden == otherBefore.hidden)
                << "the other image's files changed";
        }
}


