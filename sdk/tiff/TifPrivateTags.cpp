#include "tiff/TifPrivateTags.h"

#include <cstdarg>
#include <mutex>

namespace Kiv {
namespace TifPrivateTags {
namespace {

// libtiff's bit for fields it keeps in its custom-value list.
constexpr unsigned short kCustomFieldBit = FIELD_CUSTOM;

// libtiff takes the names as non-const pointers but never writes them.
char kAcqTime[] = "KIVAcqTime";
char kCalibration[] = "KIVCalibration";
char kAspect[] = "KIVAspect";
char kCompPlanes[] = "KIVCompPlanes";
char kPosition[] = "KIVPosition";
char kData[] = "KIVData";
char kDataSeq[] = "KIVDataSeq";
char kVariant[] = "KIVVariant";
char kVariantSeq[] = "KIVVariantSeq";
char kLsmInfo[] = "TIF_CZ_LSMINFO";
char kLsmInfoData[] = "TIF_CZ_LSMINFODATA";
char kLsmInfoHack[] = "TIF_CZ_LSMINFOHACK";
char kExifColorSpace[] = "EXIFTAG_COLORSPACE";
char kSisInfo[] = "TIF_SIS_INFO";

// Read count, write count, type, field bit, may change while writing, count
// passed with the value, name. A count of TIFF_VARIABLE travels as a 16-bit
// number beside the value. The single values are read with a variable
// count too: libtiff reads no value of a field whose count is both fixed
// and passed, and a file's single value then simply comes with count 1.
const TIFFFieldInfo kFieldInfo[] = {
    {AcqTime, TIFF_VARIABLE, 1, TIFF_DOUBLE, kCustomFieldBit, 1, 1, kAcqTime},
    {Calibration, TIFF_VARIABLE, 1, TIFF_DOUBLE, kCustomFieldBit, 1, 1, kCalibration},
    {Aspect, TIFF_VARIABLE, 1, TIFF_DOUBLE, kCustomFieldBit, 1, 1, kAspect},
    {CompPlanes, TIFF_VARIABLE, 1, TIFF_DOUBLE, kCustomFieldBit, 1, 1, kCompPlanes},
    {Position, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, kCustomFieldBit, 1, 1, kPosition},
    {Data, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, kCustomFieldBit, 1, 1, kData},
    {DataSeq, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, kCustomFieldBit, 1, 1, kDataSeq},
    {Variant, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, kCustomFieldBit, 1, 1, kVariant},
    {VariantSeq, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, kCustomFieldBit, 1, 1, kVariantSeq},
    {LsmInfo, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, kCustomFieldBit, 1, 1, kLsmInfo},
    {LsmInfoData, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, kCustomFieldBit, 1, 1, kLsmInfoData},
    {LsmInfoHack, TIFF_VARIABLE, 1, TIFF_BYTE, kCustomFieldBit, 1, 1, kLsmInfoHack},
    {ExifColorSpace, TIFF_VARIABLE, 1, TIFF_SHORT, kCustomFieldBit, 1, 1, kExifColorSpace},
    {SisInfo, TIFF_VARIABLE, 1, TIFF_LONG, kCustomFieldBit, 1, 1, kSisInfo},
};

TIFFExtendProc previousExtender = nullptr;

// Unregistered objects alive on this thread.
thread_local int unregistered = 0;

void extender(TIFF* tif)
{
    if (unregistered == 0)
        TIFFMergeFieldInfo(tif, kFieldInfo, sizeof(kFieldInfo) / sizeof(kFieldInfo[0]));
    if (previousExtender)
        previousExtender(tif);
}

void discard(thandle_t, const char*, const char*, va_list) {}

} // namespace

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetErrorHandlerExt(discard);
        TIFFSetWarningHandler(nullptr);
        TIFFSetWarningHandlerExt(discard);
        previousExtender = TIFFSetTagExtender(extender);
    });
}

Unregistered::Unregistered()
{
    ++unregistered;
}

Unregistered::~Unregistered()
{
    --unregistered;
}

} // namespace TifPrivateTags
} // namespace Kiv
