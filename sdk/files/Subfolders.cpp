#include "Subfolders.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>

namespace Kiv {

namespace {

// Subfolders kept open: enough for the images whose frames are spread over
// a few folders (a channel or a position each), while an image of a folder
// per time point holds this many and no more.
constexpr std::size_t keptOpen = 32;
// How long the undos of one operation may wait, in all, for a descriptor to
// come free.
constexpr std::chrono::seconds patience{2};
constexpr std::chrono::milliseconds pause{1};

bool isShortOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

} // namespace

Subfolders::Subfolders(const Folder& root, int reserve) : m_root(root)
{
    for (int i = 0; i < reserve; ++i) {
        FileHandle spare(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
        if (!spare) {
            m_reserved = false;
            m_reserve.clear();
            return;
        }
        m_reserve.push_back(std::move(spare));
    }
}

const Subfolders::Entry* Subfolders::enter(const std::string& name, std::string& leaf)
{
    std::string parent;
    if (!m_root || !Folder::split(name, parent, leaf))
        return nullptr;
    if (parent.empty())
        return &m_rootEntry;
    const auto known = m_known.find(parent);
    if (known != m_known.end()) {
        FileHandle temp;
        return open(known->second, temp, false) >= 0 ? &known->second : nullptr;
    }
    FileHandle dir = Folder::enterBeneath(m_root.fd(), parent.c_str());
    FileId id;
    if (!dir || !FileId::of(dir.get(), id))
        return nullptr;
    Entry& entry = m_known[parent];
    entry.path = parent;
    entry.id = id;
    if (m_held < keptOpen) {
        entry.held = std::move(dir);
        ++m_held;
    }
    return &entry;
}

int Subfolders::open(const Entry& entry, FileHandle& temp, bool patient) noexcept
{
    if (&entry == &m_rootEntry)
        return m_root.fd();
    if (entry.held)
        return entry.held.get();
    temp = Folder::enterBeneath(m_root.fd(), entry.path.c_str());
    while (!temp && patient && isShortOfDescriptors(errno) && waitForDescriptor())
        temp = Folder::enterBeneath(m_root.fd(), entry.path.c_str());
    if (!temp && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV))
        errno = ESTALE; // the folder is no longer at its name: renamed away, or something else put there
    FileId seen;
    if (!temp || !FileId::of(temp.get(), seen))
        return -1;
    if (!seen.is(entry.id)) {
        temp.close();
        errno = ESTALE;
        return -1;
    }
    return temp.get();
}

bool Subfolders::waitForDescriptor() noexcept
{
    if (!m_reserve.empty()) {
        m_reserve.clear();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!m_waited) {
        m_waited = true;
        m_giveUp = now + patience;
    }
    if (now >= m_giveUp)
        return false;
    std::this_thread::sleep_for(pause);
    return true;
}

} // namespace Kiv
