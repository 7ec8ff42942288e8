#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace Qv3Test {

// Runs work in a child process whose address space may grow by at most
// `megabytes` beyond what it inherits, and which is killed after `seconds`,
// so that an input costing gigabytes or minutes fails the test instead of
// the machine. The result is the text work returns; a child that ends
// otherwise (killed, out of memory with no handler, an exception left
// uncaught) gives a text saying so. Under AddressSanitizer the limit binds
// less: its allocator draws on space reserved at start.
std::string inLimitedChild(const std::function<std::string()>& work, std::size_t megabytes = 256,
                           unsigned seconds = 60);

// The text of what f throws ("" when it returns): for work run in a child.
std::string errorText(const std::function<void()>& f);

} // namespace Qv3Test
