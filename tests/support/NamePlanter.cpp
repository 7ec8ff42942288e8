/*
 * Claims names in a shared folder from a background thread, which tries each free name as a new
 * file and records what it took in m_planted. Each round first opens every name it can take, then
 * writes to and closes them all and bumps m_done. The constructor returns only after the first
 * round. stop(), also run by the destructor, sets m_stop and joins, after which m_planted may be
 * read and is returned.
 */
#include "support/NamePlanter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Qv3Test {

NamePlanter::NamePlanter(std::vector<std::string> names, std::vector<std::string> later, unsigned rounds)
    : m_names(std::move(names)), m_later(std::move(later)), m_rounds(rounds)
{
    m_thread = std::thread([this] {
        // A name taken is only opened at first, so that the next is taken
        // at once; the files are written once the round is over.
        std::vector<std::pair<std::string, int>> opened;
        const auto plant = [&](const std::string& name) {
            // A name already taken is never tried again, so a file later removed from it is not
            // made again.
            if (m_planted.count(name))
                return false;
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            // Held as 0 until the write at the end of the round succeeds and the inode replaces
            // it.
            m_planted[name] = 0;
            opened.emplace_back(name, fd);
            return true;
        };
        const auto plantLater = [&] {
            for (const std::string& name : m_later)
                plant(name);
        };
        for (unsigned round = 0; !m_stop; ++round) {
            for (const std::string& name : m_names)
                if (plant(name))
                    plantLater();
            // With the default rounds of 0, the later names are tried from the very first round,
            // right after the main names.
            if (round >= m_rounds)
                plantLater();
            for (const auto& [name, fd] : opened) {
                struct stat st {};
                const ssize_t length = static_cast<ssize_t>(std::strlen(bytes));
                if (::write(fd, bytes, static_cast<std::size_t>(length)) == length && ::fstat(fd, &st) == 0)
                    m_planted[name] = st.st_ino; // else 0, never a file's inode: the check afterwards fails
                ::close(fd);
            }
            opened.clear();
            ++m_done;
        }
    });
    while (m_done < 1)
        std::this_thread::yield();
}

NamePlanter::~NamePlanter()
{
    stop();
}

std::map<std::string, ino_t> NamePlanter::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    return m_planted;
}

} // namespace Qv3Test
