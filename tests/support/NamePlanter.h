#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace Qv3Test {

// Another user of a shared folder who takes every name that comes free:
// while it lives, a thread goes round the names over and over and makes a
// file at each one it finds free (created exclusively, never through a
// link), holding `bytes`. The `later` names it goes for only from round
// `rounds` on, or as soon as it took one of the others: a name free from
// the start is then taken at some moment of a call under test instead of
// before it. It has been round once when the constructor returns.
class NamePlanter
{
public:
    static constexpr const char* bytes = "planted";

    explicit NamePlanter(std::vector<std::string> names, std::vector<std::string> later = {}, unsigned rounds = 0);
    ~NamePlanter();
    NamePlanter(const NamePlanter&) = delete;
    NamePlanter& operator=(const NamePlanter&) = delete;

    // Stops the thread; the names it took, each with the inode of the file
    // it made there.
    std::map<std::string, ino_t> stop();

private:
    std::vector<std::string> m_names, m_later;
    unsigned m_rounds;
    std::map<std::string, ino_t> m_planted; // the thread's own until it is joined
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_done{0};
    std::thread m_thread;
};

} // namespace Qv3Test
