#pragma once

#include <sys/types.h>

#include <string>

namespace Qv3Test {

// A process waiting to write into a FIFO: blocked in open() until some
// process opens the FIFO for reading. Whoever opens the FIFO wakes it, even
// one that closes it again at once; a look at the name without opening it
// does not.
class FifoWriter
{
public:
    // Makes the FIFO at path and starts the writer; returns once the
    // writer sleeps in open().
    explicit FifoWriter(const std::string& path);
    // Ends the writer.
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    // False once the writer's open() has returned. A writer that was woken
    // ends at once; the answer waits a little for that.
    bool stillWaiting();

private:
    pid_t m_pid = -1;
};

} // namespace Qv3Test
