/*
 * Defines each metadata document entry point with a body that throws std::logic_error through one
 * shared helper, so callers link but every call fails at run time instead of returning a document
 * or wavelength.
 */
#include "metadata/JsonMetadataDocuments.h"

#include <stdexcept>

// Bodies still to come; callers link against these meanwhile.
namespace Kiv {
namespace JsonMetadata {

using json = nlohmann::json;

namespace {
// Being noreturn lets the value-returning stubs below end without a return statement.
[[noreturn]] void notImplemented()
{
    throw std::logic_error("not implemented");
}
} // namespace

json globalMetadata(const json&, const json&, const json&, double) { notImplemented(); }
json metadata(const json&, const json&, const std::vector<float>&, const std::vector<float>&) { notImplemented(); }
json frameMetadata(const json&, const json&, const json&, double, const std::vector<unsigned int>&, const std::string&)
{
    notImplemented();
}
void translateModalityFlags(json&, std::uint64_t, std::int32_t) { notImplemented(); }
void readWavelengths(json&, const json&, std::uint32_t) { notImplemented(); }
double meanEmissionWavelength(const json&) { notImplemented(); }
double closestExcitationWavelength(double, const json&) { notImplemented(); }

} // namespace JsonMetadata
} // namespace Kiv
