#include "metadata/JsonMetadata.h"

#include <stdexcept>

namespace Kiv {
namespace JsonMetadata {

namespace {
[[noreturn]] void notImplemented()
{
    throw std::logic_error("not implemented");
}
} // namespace

json attributes(const json&) { notImplemented(); }
json textInfo(const json&) { notImplemented(); }
json loadExperimentLoopOld(const json&) { notImplemented(); }
json readTimePeriod(const json&, int*) { notImplemented(); }
json experiment(const json&, const json&, std::vector<std::vector<unsigned int>>&) { notImplemented(); }
json experiment(const json&, std::vector<unsigned int>&) { notImplemented(); }
std::uint32_t frameCount(const std::vector<unsigned int>&) { notImplemented(); }
bool loopIndexesOf(const std::vector<unsigned int>&, std::uint32_t, std::vector<unsigned int>&) { notImplemented(); }
bool sequenceIndexOf(const std::vector<unsigned int>&, const std::vector<unsigned int>&, std::uint32_t&) { notImplemented(); }
std::vector<std::vector<unsigned int>> allLoopIndexes(const std::vector<unsigned int>&) { notImplemented(); }

} // namespace JsonMetadata
} // namespace Kiv
