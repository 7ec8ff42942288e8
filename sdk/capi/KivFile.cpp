// The file functions of the C interface: open and close, frame addressing and
// the documents as JSON text. Each one translates between C values and one
// call of the image-file device; no exception leaves it.

#include "capi/KivFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/KivFileInternal.h"

using Kiv::IoImageFileDevice;
using Kiv::CApi::deviceOf;
using nlohmann::json;

namespace {

// The errno that tells why the exception in flight ended an open or a
// query: the failed file call's own, ENOMEM, or EBADMSG for contents (or a
// name) the SDK refuses.
int errnoOfFailure() noexcept
{
    try {
        throw;
    } catch (const std::system_error& e) {
        const std::error_category& category = e.code().category();
        if (e.code().value() != 0 && (category == std::generic_category() || category == std::system_category()))
            return e.code().value();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
    }
    return EBADMSG;
}

} // namespace

namespace Kiv {
namespace CApi {

KivFileHandle openForRead(std::unique_ptr<IoImageFileDevice> device) noexcept
{
    if (!device) {
        errno = EINVAL;
        return nullptr;
    }
    const int callerErrno = errno;
    int error = 0;
    try {
        int code = 0; // the device's reason for a failure is not passed on
        errno = 0;
        if (device->open(IoDevice::ReadOnly, IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap,
                         &code)) {
            errno = callerErrno;
            return static_cast<KivFileHandle>(device.release());
        }
        // A file call that failed (the file missing, a folder, a FIFO)
        // left its errno; none did when the file opened and its contents
        // were refused.
        error = errno != 0 ? errno : EBADMSG;
    } catch (...) {
        error = errnoOfFailure();
    }
    // Deleted before errno is set, which its destructors may change.
    device.reset();
    errno = error;
    return nullptr;
}

} // namespace CApi
} // namespace Kiv

namespace {

template <typename Name>
KivFileHandle openByName(const Name* path) noexcept
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<IoImageFileDevice> device;
    try {
        device = Kiv::CApi::deviceForName(std::basic_string<Name>(path));
    } catch (...) {
        errno = errnoOfFailure();
        return nullptr;
    }
    return Kiv::CApi::openForRead(std::move(device));
}

// The document as indented JSON text in a new[] array, or null when it is not
// of the kind the caller expects (a null document included).
char* toText(const json& document, bool wantArray)
{
    if (wantArray ? !document.is_array() : !document.is_object())
        return nullptr;
    // Non-ASCII characters stay UTF-8; text that is not UTF-8 throws.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::strict);
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Runs one query on the device behind the handle; a null handle and any
// exception give the function's failure value, with errno saying why. A
// query that answers leaves errno as the caller had it, also when its
// answer is the failure value (a document the file does not hold).
template <typename R, typename Query>
R ask(KivFileHandle file, R failure, Query query) noexcept
{
    IoImageFileDevice* device = deviceOf(file);
    if (!device) {
        errno = EINVAL;
        return failure;
    }
    const int callerErrno = errno;
    try {
        R result = query(*device);
        errno = callerErrno;
        return result;
    } catch (...) {
        errno = errnoOfFailure();
        return failure;
    }
}

template <typename Get>
char* documentText(KivFileHandle file, bool wantArray, Get get) noexcept
{
    return ask<char*>(file, nullptr, [&](IoImageFileDevice& d) { return toText(get(d), wantArray); });
}

// The value at "/<coord>/<member>" of the experiment array.
const json& loopMember(const json& experiment, KIVUINT coord, const char* member)
{
    return experiment.at(json::json_pointer("/" + std::to_string(coord) + "/" + member));
}

} // namespace

extern "C" {

KivFileHandle Kiv_FileOpenForRead(const wchar_t* path)
{
    return openByName<wchar_t>(path);
}

KivFileHandle Kiv_FileOpenForReadUtf8(const char* path)
{
    return openByName<char>(path);
}

void Kiv_FileClose(KivFileHandle file)
{
    try {
        delete deviceOf(file);
    } catch (...) {
        // A destructor that fails has nobody to tell.
    }
}

KIVUINT Kiv_FileGetSeqCount(KivFileHandle file)
{
    return ask<KIVUINT>(file, 0, [](IoImageFileDevice& d) { return d.sequenceCount(); });
}

size_t Kiv_FileGetCoordSize(KivFileHandle file)
{
    return ask<size_t>(file, 0, [](IoImageFileDevice& d) -> size_t {
        return d.sequenceCount() == 0 ? 0 : d.loopIndexes(0).size();
    });
}

KIVUINT Kiv_FileGetCoordInfo(KivFileHandle file, KIVUINT coord, char* type, size_t maxLen)
{
    return ask<KIVUINT>(file, 0, [=](IoImageFileDevice& d) {
        const json& experiment = d.experimentRef();
        if (type) {
            try {
                const std::string name = loopMember(experiment, coord, "type").get<std::string>();
                std::strncpy(type, name.c_str(), maxLen);
            } catch (const std::exception&) {
                // No such loop or no type name: the buffer stays as it was.
            }
        }
        try {
            return loopMember(experiment, coord, "count").get<KIVUINT>();
        } catch (const json::exception&) {
            return KIVUINT(0); // no such loop: nothing failed
        }
    });
}

int Kiv_FileGetSeqIndexFromCoords(KivFileHandle file, const KIVUINT* coords, size_t count, KIVUINT* seqIndex)
{
    if (!coords && count != 0) {
        errno = EINVAL;
        return 0;
    }
    return ask<int>(file, 0, [=](IoImageFileDevice& d) {
        const std::vector<unsigned int> indexes(coords, coords + count);
        return d.sequenceIndex(indexes, seqIndex) ? 1 : 0;
    });
}

size_t Kiv_FileGetCoordsFromSeqIndex(KivFileHandle file, KIVUINT seqIndex, KIVUINT* coords, size_t maxCount)
{
    return ask<size_t>(file, 0, [=](IoImageFileDevice& d) -> size_t {
        if (seqIndex >= d.sequenceCount())
            return 0;
        const std::vector<unsigned int> indexes = d.loopIndexes(seqIndex);
        if (!coords)
            return indexes.size();
        const size_t n = std::min(indexes.size(), maxCount);
        std::copy_n(indexes.begin(), n, coords);
        return n;
    });
}

char* Kiv_FileGetAttributes(KivFileHandle file)
{
    return documentText(file, false, [](IoImageFileDevice& d) { return d.attributes(); });
}

char* Kiv_FileGetMetadata(KivFileHandle file)
{
    return documentText(file, false, [](IoImageFileDevice& d) { return d.metadata(); });
}

char* Kiv_FileGetFrameMetadata(KivFileHandle file, KIVUINT seqIndex)
{
    return documentText(file, false, [seqIndex](IoImageFileDevice& d) {
        if (seqIndex >= d.sequenceCount())
            return json(); // null: no such frame
        return d.frameMetadata(seqIndex, "");
    });
}

char* Kiv_FileGetTextinfo(KivFileHandle file)
{
    return documentText(file, false, [](IoImageFileDevice& d) { return d.textInfo(); });
}

char* Kiv_FileGetExperiment(KivFileHandle file)
{
    return documentText(file, true, [](IoImageFileDevice& d) { return d.experiment(); });
}

void Kiv_FileFreeString(char* text)
{
    delete[] text;
}

} // extern "C"
