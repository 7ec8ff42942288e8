#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace Qv3Test {

// Another user of a shared folder: while it lives, a thread exchanges the
// two names over and over (renameat2 with RENAME_EXCHANGE, one atomic step
// each), so that a call made meanwhile may find either at either name. When
// it goes, each name holds again what it held before, unless something
// else took one of them away meanwhile. The swapping is under way when the
// constructor returns.
class NameSwapper
{
public:
    NameSwapper(std::string a, std::string b);
    ~NameSwapper();
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;

private:
    std::string m_a, m_b;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_tries{0};
    std::thread m_thread;
};

} // namespace Qv3Test
