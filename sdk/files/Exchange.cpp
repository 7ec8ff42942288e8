#include "Exchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Journal.h"

namespace Kiv {

Exchange::Exchange(const std::string& staged, std::string target, const FileId& old, const FileId& mine,
                   const char* aside)
    : m_target(std::move(target)), m_old(old), m_mine(mine)
{
    std::snprintf(m_hidden, sizeof m_hidden, "%s", staged.c_str());
    std::snprintf(m_staged, sizeof m_staged, "%s", staged.c_str());
    std::snprintf(m_aside, sizeof m_aside, "%s", aside ? aside : "");
}

bool Exchange::commit(int dir) noexcept
{
    if (m_committed || !m_hidden[0]) {
        errno = EINVAL;
        return false;
    }
    char aside[32];
    if (!Journal::exchangeIfSame(dir, m_hidden, m_target.c_str(), m_old, m_mine, aside,
                                 m_aside[0] ? m_aside : nullptr)) {
        // The old file stuck under a hidden name is the only copy of it:
        // settle leaves it and says so; ours is still staged and goes.
        if (aside[0] != 0)
            m_stranded = errno;
        return false;
    }
    std::snprintf(m_hidden, sizeof m_hidden, "%s", aside);
    m_committed = true;
    return true;
}

bool Exchange::rollback(int dir) noexcept
{
    if (!m_committed)
        return true;
    const Journal::UndoScope scope;
    char back[32];
    m_committed = false;
    // Ours goes back where it was staged, the name a record gives it:
    // exchanged there, or, without the exchange, moved aside there unless
    // the old file waits there (the commit exchanged them).
    const bool stagedFree = std::strcmp(m_hidden, m_staged) != 0;
    if (!Journal::exchangeIfSame(dir, m_hidden, m_target.c_str(), m_mine, m_old, back,
                                 stagedFree ? m_staged : nullptr)) {
        // Left where it is, under the hidden name, it is the only copy of
        // the old file: it is not removed, and neither is ours.
        m_hidden[0] = 0;
        return false;
    }
    // The old file is back; ours waits for settle, or was left under a
    // name that is not known (errno tells why), which settle reports.
    if (back[0] == 0)
        m_stranded = errno != 0 ? errno : EIO;
    std::snprintf(m_hidden, sizeof m_hidden, "%s", back);
    return true;
}

bool Exchange::settle(int dir) noexcept
{
    // A file that stays keeps its hidden name here: a rollback can still
    // put the old file back, or a later settle remove it.
    if (m_hidden[0] && !Journal::removeHidden(dir, m_hidden, m_committed ? m_old : m_mine) && errno != ENOENT)
        return false;
    m_hidden[0] = 0;
    if (m_stranded != 0) {
        errno = std::exchange(m_stranded, 0);
        return false;
    }
    return true;
}

} // namespace Kiv
