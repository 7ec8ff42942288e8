#include "support/NameSwapper.h"

#include <fcntl.h>
#include <stdio.h>

namespace Qv3Test {

NameSwapper::NameSwapper(std::string a, std::string b) : m_a(std::move(a)), m_b(std::move(b))
{
    m_thread = std::thread([this] {
        bool swapped = false;
        // An exchange fails once a call under test took one of the names
        // away; the loop goes on, and the names stay as they are.
        for (; !m_stop || swapped; ++m_tries)
            if (::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0)
                swapped = !swapped;
            else if (m_stop)
                break;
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
