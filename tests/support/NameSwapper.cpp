#include "support/NameSwapper.h"

#include <fcntl.h>
#include <stdio.h>

namespace Qv3Test {

NameSwapper::NameSwapper(std::string a, std::string b) : m_a(std::move(a)), m_b(std::move(b))
{
    m_thread = std::thread([this] {
        bool swapped = false;
        // An exchange fails while a call under test has one of the names
        // away; the loop goes on. Once told to stop, it stops when the names
        // are as they were, or when an exchange tried after the stop fails:
        // the call under test then took a name away for good. (One that
        // failed while the call still ran, before the stop, is no reason.)
        for (; ; ++m_tries) {
            const bool stopping = m_stop;
            if (stopping && !swapped)
                break;
            if (::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0)
                swapped = !swapped;
            else if (stopping)
                break;
        }
    });
    while (m_tries < 2)
        std::this_thread::yield();
}

NameSwapper::~NameSwapper()
{
    m_stop = true;
    m_thread.join();
}

} // namespace Qv3Test
