#pragma once

// What every whole-file operation, save, frame rewrite and close of a new
// descriptor must leave, whatever happened to it (a kill, failing calls,
// another program acting meanwhile), checked against the bytes of every
// file below a test folder, hidden ones included:
// - no file lost: every file there before keeps a visible name, unless the
//   operation was to remove or replace it and its result stands (where the
//   file system has no exchange, a name replaced stands empty for a
//   moment, its file under a hidden name that a record gives);
// - no hidden file that no record names: an operation that stops half-way
//   writes down what it leaves, in its record beside the descriptor, and a
//   hidden name nobody wrote down is found by nobody;
// - after recovery (a later operation on the same image) nothing hidden at
//   all, records included;
// - no visible descriptor listing a missing frame, or a frame file of
//   another image (another version of its own frames included);
// - an operation says true exactly when its result stands complete, with
//   nothing hidden left;
// - when it says false, errno is that of a failure that happened.

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/JournalRecord.h"
#include "support/TempDir.h"

namespace JsonTest {

// The record an operation on a descriptor writes down beside it while it
// runs, a hidden file of the descriptor's folder. Nothing of the record's
// format is assumed here but that it is a file, and that it names each
// hidden file of the plan by its name.
inline std::filesystem::path recordPathOf(const std::filesystem::path& descriptor)
{
    return descriptor.parent_path() / Kiv::JournalRecord::nameOf(descriptor.filename().string());
}

enum class Invariant {
    NoFileLost,
    NoUnrecordedHiddenFile,
    NothingHiddenAfterRecovery,
    NoDanglingDescriptor,
    TrueExactlyWhenComplete,
    ErrnoOfAFailure,
};
constexpr int invariantCount = 6;

inline const char* nameOf(Invariant invariant)
{
    switch (invariant) {
    case Invariant::NoFileLost: return "no file lost";
    case Invariant::NoUnrecordedHiddenFile: return "no hidden file that no record names";
    case Invariant::NothingHiddenAfterRecovery: return "nothing hidden after recovery";
    case Invariant::NoDanglingDescriptor: return "no descriptor listing a missing or foreign frame";
    case Invariant::TrueExactlyWhenComplete: return "true exactly when complete and clean";
    case Invariant::ErrnoOfAFailure: return "errno that of a failure that happened";
    }
    return "";
}

// The files below a folder (links not followed, folders left out), by name
// relative to it, with their bytes: those whose names pass through no
// hidden component, and the hidden ones.
struct Snapshot
{
    std::map<std::string, std::string> visible, hidden;

    static bool isHidden(const std::filesystem::path& relative)
    {
        for (const std::filesystem::path& part : relative)
            if (!part.empty() && part.string().front() == '.' && part != "." && part != "..")
                return true;
        return false;
    }

    static Snapshot of(const std::filesystem::path& root)
    {
        Snapshot snapshot;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.symlink_status().type() == std::filesystem::file_type::directory)
                continue;
            const std::filesystem::path name = entry.path().lexically_relative(root);
            const std::string bytes = entry.symlink_status().type() == std::filesystem::file_type::regular
                                          ? Qv3Test::readFile(entry.path().string())
                                          : std::string("(no regular file)");
            (isHidden(name) ? snapshot.hidden : snapshot.visible)[name.string()] = bytes;
        }
        return snapshot;
    }

    std::set<std::string> visibleBytes() const
    {
        std::set<std::string> out;
        for (const auto& file : visible)
            out.insert(file.second);
        return out;
    }

    const std::string* at(const std::string& name) const
    {
        const auto found = visible.find(name);
        return found == visible.end() ? nullptr : &found->second;
    }
};

// The frame file names a descriptor's text lists, relative to its folder:
// nothing when the text is no descriptor (an empty file among them).
inline std::optional<std::vector<std::string>> framesOf(const std::string& text)
{
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("frames") || !doc.at("frames").is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (const nlohmann::json& frame : doc.at("frames"))
        if (frame.is_object() && frame.contains("files") && frame.at("files").is_array())
            for (const nlohmann::json& file : frame.at("files"))
                if (file.is_string())
                    names.push_back(file.get<std::string>());
    return names;
}

// Whether two descriptor texts hold the same document once every frame's
// file list is left out.
inline bool isSameButFrameNames(const std::string& text, const std::string& wanted)
{
    const auto withoutFiles = [](const std::string& descriptor) {
        nlohmann::json doc = nlohmann::json::parse(descriptor, nullptr, false);
        if (doc.is_object() && doc.contains("frames") && doc.at("frames").is_array())
            for (nlohmann::json& frame : doc.at("frames"))
                if (frame.is_object())
                    frame.erase("files");
        return doc;
    };
    const nlohmann::json doc = withoutFiles(text);
    return !doc.is_discarded() && doc == withoutFiles(wanted);
}

// Whether the descriptor at `name` in `now` is the one at `referenceName`
// in `reference` but for the names of its frame files: the same document
// with every frame's file list left out, each frame file it lists holding
// the bytes of the reference's. frames, where given, receives the names of
// the frame files it lists, relative to the root.
inline bool isReferenceButFrameNames(const Snapshot& now, const std::string& name, const Snapshot& reference,
                                     const std::string& referenceName, std::set<std::string>* frames = nullptr)
{
    const std::string *text = now.at(name), *wanted = reference.at(referenceName);
    if (!text || !wanted)
        return false;
    const auto listed = framesOf(*text), expected = framesOf(*wanted);
    if (!listed || !expected || listed->size() != expected->size())
        return false;
    if (!isSameButFrameNames(*text, *wanted))
        return false;
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    const std::filesystem::path referenceFolder = std::filesystem::path(referenceName).parent_path();
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const std::string frame = (folder / (*listed)[i]).lexically_normal().string();
        const std::string* bytes = now.at(frame);
        const std::string* expectedBytes =
            reference.at((referenceFolder / (*expected)[i]).lexically_normal().string());
        if (!bytes || !expectedBytes || *bytes != *expectedBytes)
            return false;
        if (frames)
            frames->insert(frame);
    }
    return true;
}

// Stands for errno where a call threw instead (the text it was given is
// no descriptor).
constexpr int thrown = -1;

inline std::string errnoName(int error)
{
    if (error == thrown)
        return "(it threw)";
    const char* name = error ? strerrorname_np(error) : nullptr;
    return name ? name : std::to_string(error);
}

// One operation as the checker sees it.
struct Expectation
{
    Snapshot before;    // as laid out, before the operation first ran
    Snapshot reference; // what a run without faults leaves
    // The descriptors (relative to the root) the operation acts on: the
    // source's, and a target's.
    std::vector<std::string> descriptors;
    // Where its result stands: the name whose reference bytes (or, with
    // `removes`, whose absence) say the operation went through.
    std::string keystone;
    bool removes = false;
    // The keystone's frame files may take other names than in the
    // reference (a frame whose name is taken gets a free one): it stands
    // when it is the reference's but for them.
    bool framesRenamed = false;
    // Files another program made meanwhile, by name: kept there as made.
    std::map<std::string, std::string> theirs;
    // The file system has no exchange: a name replaced stands empty for a
    // moment, its old file under a hidden name that the record gives.
    bool withoutExchange = false;

    bool committed(const Snapshot& now) const
    {
        const std::string* there = now.at(keystone);
        if (removes)
            return !there || (before.at(keystone) && *there != *before.at(keystone));
        if (framesRenamed)
            return isReferenceButFrameNames(now, keystone, reference, keystone);
        const std::string* wanted = reference.at(keystone);
        return there && wanted && *there == *wanted;
    }
};

// One call checked: what it returned (nothing for a run killed half-way),
// errno after it, the errors a failure that happened may give, and what
// its result is to be. `complete` says whether a snapshot holds the
// result whole.
struct Call
{
    std::optional<bool> done;
    int error = 0;
    std::set<int> errors;
    bool recovers = false; // it touches the image, so it recovers what a record holds
    bool checksErrno = true; // a whole-file operation, which reports through errno
    std::function<bool(const Snapshot&)> complete;
};

// The invariants broken by the state `now` that a call left, starting from
// `start`, each with what broke it.
inline std::map<Invariant, std::string> brokenInvariants(const Expectation& expected, const Call& call,
                                                         const std::filesystem::path& root, const Snapshot& start,
                                                         const Snapshot& now)
{
    std::map<Invariant, std::string> broken;
    const auto note = [&](Invariant invariant, const std::string& what) {
        if (!broken.count(invariant))
            broken[invariant] = what;
    };

    // Records, and the hidden files they name.
    std::set<std::string> records;
    std::string recorded;
    for (const std::string& descriptor : expected.descriptors) {
        const std::filesystem::path record = recordPathOf(root / descriptor);
        if (record.empty())
            continue;
        const std::string name = record.lexically_relative(root).string();
        records.insert(name);
        if (now.hidden.count(name))
            recorded += now.hidden.at(name);
    }
    const auto isRecorded = [&](const std::string& hidden) {
        return recorded.find(std::filesystem::path(hidden).filename().string()) != std::string::npos;
    };

    // Files by bytes: every file's bytes are its own in these fixtures.
    // Where a name is replaced without an exchange, the old file waits
    // under a hidden name its record gives until the new one comes in.
    std::set<std::string> visibleNow = now.visibleBytes();
    const std::set<std::string> kept = expected.reference.visibleBytes();
    if (expected.withoutExchange)
        for (const auto& [name, bytes] : now.hidden)
            if (!records.count(name) && isRecorded(name))
                visibleNow.insert(bytes);
    const bool committed = expected.committed(now);
    for (const auto& [name, bytes] : expected.before.visible)
        if (!expected.theirs.count(name) && !visibleNow.count(bytes) && (kept.count(bytes) || !committed))
            note(Invariant::NoFileLost, name + (committed ? " is lost" : " is lost while the change does not stand"));
    for (const auto& [name, bytes] : expected.theirs)
        if (!now.at(name) || *now.at(name) != bytes)
            note(Invariant::NoFileLost, "the file another program saved at " + name + " is gone");

    for (const auto& file : now.hidden)
        if (!records.count(file.first) && !isRecorded(file.first))
            note(Invariant::NoUnrecordedHiddenFile, file.first + " is hidden, and no record names it");
    if (call.recovers && !now.hidden.empty())
        note(Invariant::NothingHiddenAfterRecovery, now.hidden.begin()->first + " is left after recovery");

    // Visible descriptors. Known texts are those of the descriptors before
    // and in the reference: the frame bytes each may list, by name.
    std::map<std::string, std::map<std::string, std::set<std::string>>> ownFrames;
    for (const Snapshot* known : {&expected.before, &expected.reference})
        for (const auto& [name, text] : known->visible) {
            const auto frames = framesOf(text);
            if (!frames)
                continue;
            const std::filesystem::path folder = std::filesystem::path(name).parent_path();
            for (const std::string& frame : *frames)
                if (const std::string* bytes = known->at((folder / frame).lexically_normal().string()))
                    ownFrames[text][frame].insert(*bytes);
        }
    for (const auto& [name, text] : now.visible) {
        if (std::filesystem::path(name).extension() != ".json")
            continue;
        const auto frames = framesOf(text);
        if (!frames)
            continue;
        const std::filesystem::path folder = std::filesystem::path(name).parent_path();
        const auto own = ownFrames.find(text);
        for (const std::string& frame : *frames) {
            const std::string path = (folder / frame).lexically_normal().string();
            const std::string* bytes = now.at(path);
            if (!bytes) {
                note(Invariant::NoDanglingDescriptor, name + " lists " + frame + ", which is not there");
            } else if (own != ownFrames.end() && own->second.count(frame) && !expected.theirs.count(path) &&
                       !own->second.at(frame).count(*bytes)) {
                note(Invariant::NoDanglingDescriptor, name + " lists " + frame + ", which holds another file");
            }
        }
    }

    if (call.done) {
        const bool whole = call.complete(now) && now.hidden.empty();
        if (*call.done && !whole)
            note(Invariant::TrueExactlyWhenComplete, "true, but the result is not complete and clean");
        // A call that finds the result standing already (a run again after
        // a kill that came once it stood) may say so; one that made it
        // stand says true.
        if (!*call.done && whole && start.visible != now.visible)
            note(Invariant::TrueExactlyWhenComplete, "false, but its result stands complete and clean");
        if (!*call.done && call.checksErrno && !call.errors.count(call.error))
            note(Invariant::ErrnoOfAFailure,
                 "false with errno " + errnoName(call.error));
    }
    return broken;
}

} // namespace JsonTest
