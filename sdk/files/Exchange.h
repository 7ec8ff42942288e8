#pragma once

#include <string>

#include "FileId.h"

namespace Kiv {

// A staged file of ours exchanged with the old file at a name in one
// folder: the one exchange that a journal's step (a copy over an image) and
// a replacement of its own (a save, a frame rewrite) both make. Each call is
// given the folder, open at that moment.
//
// Ours waits under a hidden name until commit; the old file, under a hidden
// name of its own, from commit to settle; ours again from rollback to
// settle. Nothing here allocates but the constructor: a rollback runs when
// memory is short.
class Exchange
{
public:
    Exchange() = default;
    // Ours, mine, at the hidden name staged, to go in at target while target
    // holds old. aside, where given, is the hidden name the old file is
    // moved to where the file system has no exchange (drawn beforehand and
    // written down in a record); else one is drawn then.
    Exchange(const std::string& staged, std::string target, const FileId& old, const FileId& mine,
             const char* aside = nullptr);

    // Exchanges ours in, only while target holds old. False (errno set,
    // ESTALE when target holds another file) when not done: nothing changed,
    // unless putting the old file back failed too; it then stays under a
    // hidden name, which settle leaves and reports.
    bool commit(int dir) noexcept;
    // After a commit: the old file back at target, only while target holds
    // ours, which goes back to its staged name where that is free. False
    // (errno set) when that could not be done: each file then stays where
    // it is, and settle removes neither.
    bool rollback(int dir) noexcept;
    // Removes what is no longer wanted: after a commit the old file, else
    // ours. False (errno set) when it stays (a rollback can then still put
    // the old file back), or when a file was left under a name of its own
    // that settle cannot reach (see commit and rollback).
    bool settle(int dir) noexcept;

    bool committed() const noexcept { return m_committed; }

private:
    std::string m_target;
    FileId m_old, m_mine;
    // The file settle removes: ours before the commit and after a rollback,
    // the old one after the commit; "" once it is gone, or when it must stay.
    char m_hidden[32] = {};
    char m_staged[32] = {};
    char m_aside[32] = {}; // "" when drawn only when the old file is moved aside
    bool m_committed = false;
    // Why a file was left where settle cannot reach it; 0 when none was.
    int m_stranded = 0;
};

} // namespace Kiv
