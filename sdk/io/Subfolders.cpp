#include "Subfolders.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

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

std::optional<Folder::Place> Subfolders::place(const std::string& name)
{
    return enter(name, false);
}

std::optional<Folder::Place> Subfolders::placeForUndo(const std::string& name)
{
    return enter(name, true);
}

std::optional<Folder::Place> Subfolders::enter(const std::string& name, bool patient)
{
    std::string parent, leaf;
    if (!Folder::split(name, parent, leaf))
        return std::nullopt;
    const auto known = m_known.find(parent);
    if (known != m_known.end() && known->second.held)
        return Folder::Place{known->second.held, known->second.held->get(), leaf};

    auto at = m_root.place(name);
    while (!at && patient && isShortOfDescriptors(errno) && waitForDescriptor())
        at = m_root.place(name);
    if (!at || !at->subfolder)
        return at;
    struct stat st;
    if (::fstat(at->dir, &st) != 0)
        return std::nullopt;
    if (known != m_known.end()) {
        if (st.st_dev != known->second.dev || st.st_ino != known->second.ino) {
            errno = ESTALE;
            return std::nullopt;
        }
        return at;
    }
    Known& entry = m_known[parent];
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    if (m_held < keptOpen) {
        entry.held = at->subfolder;
        ++m_held;
    }
    return at;
}

bool Subfolders::waitForDescriptor()
{
    if (!m_reserve.empty()) {
        m_reserve.clear();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!m_giveUp)
        m_giveUp = now + patience;
    if (now >= *m_giveUp)
        return false;
    std::this_thread::sleep_for(pause);
    return true;
}

} // namespace Kiv
