/*
 * Defines the raw-metadata converters, chunk names, JSON copy helpers, derived documents and
 * loop-index arithmetic declared in JsonMetadata.h, and every definition here behaves the same
 * way: it ignores its arguments and throws std::logic_error through one shared helper. None of
 * them returns a value or writes an output argument, so a caller gets the exception instead of a
 * result. The functions hold no state between calls.
 */
#include "metadata/JsonMetadata.h"

#include <stdexcept>

namespace Kiv {
namespace JsonMetadata {

namespace {
// [[noreturn]] lets each function with a return type end in this call without a return statement,
// and tells the compiler control never comes back.
[[noreturn]] void notImplemented()
{
    // The message is the same for every function, so the exception alone does not say which one
    // was reached.
    throw std::logic_error("not implemented");
}
} // namespace

// Parameters stay unnamed because no body reads them; the signatures must still match the header
// exactly, or these become separate overloads and calls through the header stay unresolved at link
// time.
std::string makeJsonItemName(const std::string&, const std::string&) { notImplemented(); }
std::string makeJsonArrayNameFromIndex(int) { notImplemented(); }
std::string makeVariantItemName(const std::string&, std::string&) { notImplemented(); }
json encodeBase64(const void*, std::size_t) { notImplemented(); }
ByteVector decodeBase64(const json&) { notImplemented(); }
void makeJsonFromCQoVariant(json&, const KivLegacy::CQoVariant&) { notImplemented(); }
void makeJsonFromCQoLiteVariantR(json&, const KivLegacy::CQoLiteVariantR&) { notImplemented(); }
void makeCQoVariantFromJson(KivLegacy::CQoVariant&, const json&) { notImplemented(); }
void makeCQoLiteVariantWFromJson(KivLegacy::CQoLiteVariantW&, const json&) { notImplemented(); }
json composeRawMetadata(const json&, const json&, const json&, const json&) { notImplemented(); }
json readRawMetadataFromLiteVariants(const ByteVector&, const ByteVector&, const ByteVector&, const ByteVector&) { notImplemented(); }
json readRawMetadataFromVariants(const ByteVector&, const ByteVector&, const ByteVector&, const ByteVector&) { notImplemented(); }
json jsonFromLiteVariant(const ByteVector&) { notImplemented(); }
json jsonFromSerializedVariant(const ByteVector&) { notImplemented(); }
void writeRawMetadataToLiteVariants(const json&, KivLegacy::CQoLiteVariantR&, KivLegacy::CQoLiteVariantR&,
                                    KivLegacy::CQoLiteVariantR&, KivLegacy::CQoLiteVariantR&) { notImplemented(); }
std::string chunkName(const std::string&, unsigned int) { notImplemented(); }
std::string chunkName(const std::string&, const std::string&) { notImplemented(); }
std::string chunkName(const std::string&, const std::string&, unsigned int) { notImplemented(); }
bool isCompressionLossLess(const json&) { notImplemented(); }
// The accept and transform function pointers are never called.
bool jcpy(json&, const std::string&, const json&, const std::string&, bool (*)(const json&), json (*)(const json&)) { notImplemented(); }
void jcpyarray(json&, const std::string&, const json&, const std::vector<std::string>&) { notImplemented(); }
void jcpyarray(json&, const std::string&, const json&, const std::vector<std::string>&, const json&,
               bool (*)(const json&), json (*)(const json&)) { notImplemented(); }
json jgetnotnull(const json&, const std::vector<std::string>&) { notImplemented(); }
json attributes(const json&) { notImplemented(); }
json textInfo(const json&) { notImplemented(); }
json loadExperimentLoopOld(const json&) { notImplemented(); }
json readTimePeriod(const json&, int*) { notImplemented(); }
json experiment(const json&, const json&, std::vector<std::vector<unsigned int>>&) { notImplemented(); }
json experiment(const json&, std::vector<unsigned int>&) { notImplemented(); }
// frameCount, loopIndexesOf and sequenceIndexOf throw before any write, so their output references
// keep whatever the caller put in them.
std::uint32_t frameCount(const std::vector<unsigned int>&) { notImplemented(); }
bool loopIndexesOf(const std::vector<unsigned int>&, std::uint32_t, std::vector<unsigned int>&) { notImplemented(); }
bool sequenceIndexOf(const std::vector<unsigned int>&, const std::vector<unsigned int>&, std::uint32_t&) { notImplemented(); }
std::vector<std::vector<unsigned int>> allLoopIndexes(const std::vector<unsigned int>&) { notImplemented(); }

} // namespace JsonMetadata
} // namespace Kiv
