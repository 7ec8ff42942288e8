#include "metadata/JsonMetadataDocuments.h"

#include <stdexcept>

// Bodies still to come; callers link against these meanwhile.
namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;

namespace {
[[noreturn]] void notImplemented()
{
    throw std::logic_error("not implemented");
}
} // namespace

json frameMetadata(const json&, const json&, const json&, double, const std::vector<unsigned int>&, const std::string&)
{
    notImplemented();
}

} // namespace JsonMetadata
} // namespace Kiv
