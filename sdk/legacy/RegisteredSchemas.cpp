/*
 * Registers the struct schemas of the legacy acquisition metadata with the CQoVariant runtype
 * registry, once per process. The table from schemas() lists each schema's name, its members in
 * order and whether it is registered once or twice. registerSchema turns one row into a sample
 * CQoVariant through makeMember and hands it to RegisterRunType. RegisterRuntypes runs both passes
 * inside a one-time static initialiser, and a thread-local flag makes EnsureSchemasRegistered
 * return at once while that initialiser is on the stack. A namespace-scope constant triggers the
 * registration at load time and stores its count in countOfRegisteredRuntypes.
 */
#include "legacy/RegisteredSchemas.h"

#include <vector>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"

namespace KivLegacy {

// The number of registrations made when the library was loaded: 56 (32
// schemas, 24 of them registered a second time).
int countOfRegisteredRuntypes = 0;

namespace {

// One member of a schema: its name, its runtype and, for numbers and bools,
// its default (bools as 0 or 1). Strings, byte arrays and lists start empty;
// a member whose runtype is another schema starts as a copy of that schema's
// sample, so a schema must come after every schema it holds.
struct SchemaMember
{
    // Wide member name, passed as the name of the member variant that makeMember builds.
    const wchar_t* name;
    // Runtype name that makeMember matches exactly; any name other than the seven basic ones is
    // looked up as a registered runtype.
    const char* runtype;
    // One double holds every numeric default, since a double stores any 32-bit integer exactly.
    // For example, LIDesc's uiOrder default 4294967295 converts back to the largest unsigned
    // 32-bit value.
    double value = 0.0;
};

// The registration runs twice over the schemas marked Twice; the second run
// finds each of them registered with the same definition and changes nothing.
enum Registrations { Once, Twice };

// One table row: the runtype name the sample is registered under, how many passes register it, and
// its members.
struct Schema
{
    const wchar_t* name;
    // Once rows are registered only in the first pass of RegisterRuntypes; Twice rows are
    // registered in both passes.
    Registrations registrations;
    // Members are appended in this order, so the table order is the member order of the registered
    // sample.
    std::vector<SchemaMember> members;
};

// The struct schemas of the acquisition metadata, in registration order.
// A dotted name ("RQoExperiment.RQoExpTimeLoop") is one whole runtype name.
const std::vector<Schema>& schemas()
{
    // A function-local static is built on first call. Registration therefore works even when it
    // runs from another translation unit's load-time initialisation, before namespace-scope
    // objects here would be constructed.
    static const std::vector<Schema> table = {
        {L"RQoIPoint", Once, {
            {L"x", "qo_int32", 0},
            {L"y", "qo_int32", 0},
        }},
        {L"RQoDPoint", Once, {
            {L"x", "double", 0.0},
            {L"y", "double", 0.0},
        }},
        {L"RQoDSize", Once, {
            {L"cx", "double", 0.0},
            {L"cy", "double", 0.0},
        }},
        {L"RQoISize", Once, {
            {L"cx", "qo_int32", 0},
            {L"cy", "qo_int32", 0},
        }},
        {L"RQoIRect", Once, {
            {L"left", "qo_int32", 0},
            {L"top", "qo_int32", 0},
            {L"right", "qo_int32", 0},
            {L"bottom", "qo_int32", 0},
        }},
        {L"RQoDRect", Once, {
            {L"left", "double", 0.0},
            {L"top", "double", 0.0},
            {L"right", "double", 0.0},
            {L"bottom", "double", 0.0},
        }},
        {L"RQoExperiment.RQoExpAutoFocus", Twice, {
            {L"eType", "qo_uint32", 0},
            {L"dStep", "double", 1.0},
            {L"dRange", "double", 0.0},
            {L"dPrecision", "double", 0.0},
            {L"dSpeed", "double", 0.0},
            {L"dOffset", "double", 0.0},
            {L"aFocusPlane", "CQoListVariant"},
            {L"uiFlags", "qo_uint32", 0},
            {L"iFocusCriterion", "qo_int32", 0},
            {L"sZDrive", "CQoStringW"},
            {L"wszOptConf", "CQoStringW"},
            {L"wszPreferedAFChannel", "CQoStringW"},
        }},
        {L"RQoExperiment.RQoExpTimeLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"dStart", "double", 0.0},
            {L"dPeriod", "double", 0.0},
            {L"dDuration", "double", 0.0},
            {L"dMinPeriodDiff", "double", 0.0},
            {L"dMaxPeriodDiff", "double", 0.0},
            {L"dAvgPeriodDiff", "double", 0.0},
            {L"wsPhaseName", "CQoStringW"},
            {L"sAutoFocusBeforePeriod", "RQoExperiment.RQoExpAutoFocus"},
            {L"sAutoFocusBeforeCapture", "RQoExperiment.RQoExpAutoFocus"},
            {L"uiLoopType", "qo_uint32", 0},
            {L"uiGroup", "qo_uint32", 0},
            {L"uiStimulationCount", "qo_uint32", 0},
            {L"uiTreatment", "qo_uint32", 0},
            {L"dIncubationDuration", "double", -1.0},
            {L"bDurationPref", "bool", 0},
            {L"pIncubationData", "CQoByteArray"},
            {L"wsInterfaceName", "CQoStringW"},
        }},
        {L"RQoExperiment.RQoExpNETimeLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"uiPeriodCount", "qo_uint32", 0},
            {L"pPeriod", "CQoListVariant"},
            {L"pSubLoops", "CQoListVariant"},
            {L"sAutoFocusBeforePeriod", "RQoExperiment.RQoExpAutoFocus"},
            {L"sAutoFocusBeforeCapture", "RQoExperiment.RQoExpAutoFocus"},
            {L"szCommandBeforePeriod", "CQoListVariant"},
            {L"szCommandAfterPeriod", "CQoListVariant"},
            {L"pPeriodValid", "CQoListVariant"},
        }},
        {L"RQoExperiment.RQoExpXYPosLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"dPosX", "CQoListVariant"},
            {L"dPosY", "CQoListVariant"},
            {L"bUseZ", "bool", 0},
            {L"dPosZ", "CQoListVariant"},
            {L"dKTROffset", "CQoListVariant"},
            {L"sAutoFocusBeforeCapture", "RQoExperiment.RQoExpAutoFocus"},
            {L"pPosName", "CQoListVariant"},
            {L"sZDevice", "CQoStringW"},
            {L"bRelativeXY", "bool", 0},
            {L"dReferenceX", "double", 0.0},
            {L"dReferenceY", "double", 0.0},
            {L"bRedefineAfterKTR", "bool", 0},
            {L"bRedefineAfterAutoFocus", "bool", 0},
            {L"bKeepKTROn", "bool", 0},
            {L"bSplitMultipoints", "bool", 0},
            {L"bUseAFPlane", "bool", 0},
        }},
        {L"RQoExperiment.RQoExpXYDiscrLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"uiRow", "CQoListVariant"},
            {L"uiCol", "CQoListVariant"},
            {L"bUseZ", "bool", 0},
            {L"dPosZ", "CQoListVariant"},
            {L"uiLargeImageRows", "qo_uint32", 1},
            {L"uiLargeImageCols", "qo_uint32", 1},
        }},
        {L"RQoExperiment.RQoExpZStackLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"dZLow", "double", 0.0},
            {L"dZLowKTROffset", "double", 0.0},
            {L"dZHigh", "double", 0.0},
            {L"dZHighKTROffset", "double", 0.0},
            {L"dZHome", "double", 0.0},
            {L"dZStep", "double", -1.0},
            {L"bAbsolute", "bool", 0},
            {L"bTriggeredPiezo", "bool", 0},
            {L"iType", "qo_int32", 0},
            {L"bZInverted", "bool", 0},
            {L"dReferencePosition", "double", 0.0},
            {L"dTIRFPosition", "double", 0.0},
            {L"dTIRFKTROffset", "double", -1.0},
            {L"bTIRF", "bool", 0},
            {L"sZDevice", "CQoStringW"},
            {L"sCommandBeforeCapture", "CQoStringW"},
            {L"sCommandAfterCapture", "CQoStringW"},
        }},
        {L"RQoExperiment.RQoExpPolarLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"dAngleStart", "double", 0.0},
            {L"dAngleFinish", "double", 0.0},
            {L"bSceneRotates", "bool", 0},
        }},
        {L"RQoOFSpectrumPoint", Twice, {
            {L"eType", "qo_uint32", 0},
            {L"uiWavelength", "qo_uint32", 0},
            {L"dWavelength", "double", 0.0},
            {L"dTValue", "double", 0.0},
        }},
        {L"RQoOpticalFilterSpectrum", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"pPoint", "CQoListVariant"},
            {L"bPoints", "bool", 0},
        }},
        {L"RQoOpticalFilter", Twice, {
            {L"m_sName", "CQoStringW"},
            {L"m_ePlacement", "qo_uint32", 0},
            {L"m_eNature", "qo_uint32", 0},
            {L"m_eSpctType", "qo_uint32", 0},
            {L"m_uiColor", "qo_uint32", 0},
            {L"m_ExcitationSpectrum", "RQoOpticalFilterSpectrum"},
            {L"m_EmissionSpectrum", "RQoOpticalFilterSpectrum"},
            {L"m_MirrorSpectrum", "RQoOpticalFilterSpectrum"},
            {L"m_wcZvName", "CQoStringW"},
        }},
        {L"RQoOpticalFilterPath", Twice, {
            {L"m_sDescr", "CQoStringW"},
            {L"m_uiCount", "qo_uint32", 0},
            {L"m_pFilter", "CQoListVariant"},
        }},
        {L"RQoFluorescentProbe", Twice, {
            {L"m_sName", "CQoStringW"},
            {L"m_uiColor", "qo_uint32", 0},
            {L"m_ExcitationSpectrum", "RQoOpticalFilterSpectrum"},
            {L"m_EmissionSpectrum", "RQoOpticalFilterSpectrum"},
        }},
        {L"RQoCameraSetting", Twice, {
            {L"sCameraName", "CQoStringW"},
            {L"dExposure", "double", 0.0},
            {L"iOffset", "qo_int32", 0},
            {L"dGain", "double", 1.0},
            {L"dGamma", "double", 1.0},
            {L"dExposureRed", "double", 0.0},
            {L"iOffsetRed", "qo_int32", 0},
            {L"dGainRed", "double", 1.0},
            {L"dGammaRed", "double", 1.0},
            {L"dExposureGreen", "double", 0.0},
            {L"iOffsetGreen", "qo_int32", 0},
            {L"dGainGreen", "double", 1.0},
            {L"dGammaGreen", "double", 1.0},
            {L"dExposureBlue", "double", 0.0},
            {L"iOffsetBlue", "qo_int32", 0},
            {L"dGainBlue", "double", 1.0},
            {L"dGammaBlue", "double", 1.0},
            {L"sCameraFormatName", "CQoStringW"},
            {L"dCamChipSizeX", "double", 0.0},
            {L"dCamChipSizeY", "double", 0.0},
            {L"uiCamPxlCountX", "qo_uint32", 0},
            {L"uiCamPxlCountY", "qo_uint32", 0},
            {L"dCamBinningX", "double", 1.0},
            {L"dCamBinningY", "double", 1.0},
            {L"rcCamChipSrc", "RQoIRect"},
            {L"bFlippedUpDown", "bool", 0},
            {L"bFlippedLeftRight", "bool", 0},
            {L"sSpecSettings", "CQoStringW"},
        }},
        {L"RQoPicturePlaneDesc", Twice, {
            {L"uiCompCount", "qo_uint32", 0},
            {L"sOpticalConfigName", "CQoStringW"},
            {L"sOpticalConfigFull", "CQoListVariant"},
            {L"eModality", "qo_uint32", 0},
            {L"pFluorescentProbe", "RQoFluorescentProbe"},
            {L"pFilterPath", "RQoOpticalFilterPath"},
            {L"sCameraSetting", "RQoCameraSetting"},
            {L"dLampVoltage", "double", 0.0},
            {L"dFadingCorr", "double", 0.0},
            {L"uiColor", "qo_uint32", 0},
            {L"sDescription", "CQoStringW"},
        }},
        {L"RQoPicturePlaneDescV1_1", Twice, {
            {L"uiCompCount", "qo_uint32", 0},
            {L"sOpticalConfigName", "CQoStringW"},
            {L"sOpticalConfigFull", "CQoListVariant"},
            {L"eModality", "qo_uint32", 0},
            {L"pFluorescentProbe", "RQoFluorescentProbe"},
            {L"pFilterPath", "RQoOpticalFilterPath"},
            {L"sCameraSetting", "RQoCameraSetting"},
            {L"dLampVoltage", "double", 0.0},
            {L"dFadingCorr", "double", 0.0},
            {L"uiColor", "qo_uint32", 0},
            {L"sDescription", "CQoStringW"},
            {L"dAcqTime", "double", -1.0},
        }},
        {L"RQoPicturePlaneDescV1_2", Twice, {
            {L"uiCompCount", "qo_uint32", 0},
            {L"uiSampleIndex", "qo_uint32", 0},
            {L"uiModalityMask", "qo_uint64", 0},
            {L"pFluorescentProbe", "RQoFluorescentProbe"},
            {L"pFilterPath", "RQoOpticalFilterPath"},
            {L"dLampVoltage", "double", 0.0},
            {L"dFadingCorr", "double", 0.0},
            {L"uiColor", "qo_uint32", 0},
            {L"sDescription", "CQoStringW"},
            {L"dAcqTime", "double", -1.0},
            {L"dPinholeDiameter", "double", -1.0},
            {L"iChannelSeriesIndex", "qo_int32", -1},
        }},
        {L"RQoPicturePlanes", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"uiCompCount", "qo_uint32", 0},
            {L"sPlane", "CQoListVariant"},
            {L"sPlaneNew", "CQoListVariant"},
            {L"uiSampleCount", "qo_uint32", 0},
            {L"sSampleSetting", "CQoListVariant"},
            {L"sDescription", "CQoStringW"},
            {L"eRepresentation", "qo_uint32", 0},
        }},
        {L"RQoSampleSettings", Twice, {
            {L"sOpticalConfigs", "CQoListVariant"},
            {L"dExposureTime", "double", -1.0},
            {L"dScalingToIntensity", "double", -1.0},
            {L"pCameraSetting", "CQoListVariant"},
            {L"uiModeFQ", "qo_uint32", 0},
            {L"sSpecSettings", "CQoStringW"},
            {L"pDeviceSetting", "CQoListVariant"},
            {L"pObjectiveSetting", "CQoListVariant"},
            {L"eRepresentation", "qo_uint32", 0},
            {L"baScanArea", "CQoByteArray"},
            {L"matCameraToStage", "CQoListVariant"},
            {L"dRelayLensZoom", "double", 1.0},
        }},
        {L"RQoExperiment.RQoExpSpectLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"pPlaneDesc", "CQoListVariant"},
            {L"pPlanes", "RQoPicturePlanes"},
            {L"pAutoFocus", "CQoListVariant"},
            {L"szCommandBeforeCapture", "CQoListVariant"},
            {L"szCommandAfterCapture", "CQoListVariant"},
            {L"bMergeCameras", "qo_int32", 0},
            {L"bWaitForKTR", "qo_int32", 0},
            {L"bAskForFilter", "qo_int32", 0},
            {L"iOffsetReference", "qo_int32", 0},
            {L"pZStackPos", "CQoListVariant"},
            {L"pdOffset", "CQoListVariant"},
        }},
        {L"RQoExperiment.RQoExpCustomLoop", Twice, {
            {L"uiCount", "qo_uint32", 0},
            {L"wsDescription", "CQoStringW"},
        }},
        {L"RQoExperiment.RQoLIDesc", Twice, {
            {L"iMethod", "qo_int32", 0},
            {L"iXFields", "qo_int32", 2},
            {L"iYFields", "qo_int32", 2},
            {L"dXmm", "double", 1.0},
            {L"dYmm", "double", 1.0},
            {L"bStitch", "qo_int32", 1},
            {L"bValid", "qo_int32", 1},
            {L"bControlShutter", "bool", 1},
            {L"bProgressive", "bool", 0},
            {L"bUseAFPlane", "bool", 0},
            {L"dOverlap", "double", 15.0},
            {L"dWaitAfterMove", "double", -10.0},
            {L"uiOrder", "qo_uint32", 4294967295},
            {L"uiStitchingChannel", "qo_uint32", 0},
            {L"sPattern", "CQoStringW"},
            {L"sCamera", "CQoStringW"},
            {L"sAutoFocusBeforeCapture", "RQoExperiment.RQoExpAutoFocus"},
            {L"wsCommandBeforeCapture", "CQoStringW"},
            {L"wsCommandAfterCapture", "CQoStringW"},
        }},
        {L"RQoExperiment", Twice, {
            {L"eType", "qo_uint32", 0},
            {L"wsApplicationDesc", "CQoStringW"},
            {L"wsUserDesc", "CQoStringW"},
            {L"aMeasProbesBase64", "CQoByteArray"},
            {L"wsCameraName", "CQoStringW"},
            {L"uLoopPars", "CQoListVariant"},
            {L"pItemValid", "CQoListVariant"},
            {L"sAutoFocusBeforeLoop", "RQoExperiment.RQoExpAutoFocus"},
            {L"wsCommandBeforeLoop", "CQoStringW"},
            {L"wsCommandBeforeCapture", "CQoStringW"},
            {L"wsCommandAfterCapture", "CQoStringW"},
            {L"wsCommandAfterLoop", "CQoStringW"},
            {L"bControlShutter", "bool", 1},
            {L"bUseKTR", "bool", 0},
            {L"bUseWatterSupply", "bool", 1},
            {L"bUseHWSequencer", "bool", 0},
            {L"bUseZvRecipe", "bool", 0},
            {L"bUseIntenzityCorrection", "bool", 0},
            {L"bKeepObject", "bool", 0},
            {L"uiRepeatCount", "qo_uint32", 0},
            {L"ppNextLevelEx", "CQoListVariant"},
            {L"bControlLight", "bool", 0},
            {L"pLargeImage", "CQoListVariant"},
            {L"pLargeImageEx", "CQoListVariant"},
            {L"pNIExperiment", "CQoListVariant"},
            {L"pRecordedData", "CQoListVariant"},
            {L"pExternalData", "CQoListVariant"},
            {L"sParallelExperiment", "CQoListVariant"},
        }},
        {L"RQoPictureMetadata.RQoPictureMetadata", Once, {
            {L"wsName", "CQoStringW"},
            {L"uiIntepretation", "qo_uint32", 0},
            {L"dValue", "double", 0.0},
        }},
        {L"RQoPictureMetadata", Once, {
            {L"dTimeMSec", "double", 0.0},
            {L"dTimeAbsolute", "double", 0.0},
            {L"eTimeSource", "qo_int32", 0},
            {L"dXPos", "double", 0.0},
            {L"dYPos", "double", 0.0},
            {L"uiRow", "qo_uint32", 0},
            {L"uiCol", "qo_uint32", 0},
            {L"dZPos", "double", 0.0},
            {L"bZPosAbsolute", "bool", 1},
            {L"dAngle", "double", 0.0},
            {L"sPicturePlanes", "RQoPicturePlanes"},
            {L"sCameraSetting", "RQoCameraSetting"},
            {L"dTemperK", "double", 0.0},
            {L"dCalibration", "double", 0.0},
            {L"dAspect", "double", 0.0},
            {L"bCalibrated", "bool", 0},
            {L"wsObjectiveName", "CQoStringW"},
            {L"dObjectiveMag", "double", 1.0},
            {L"dObjectiveNA", "double", 1.0},
            {L"dRefractIndex1", "double", 1.0},
            {L"dRefractIndex2", "double", 1.0},
            {L"dPinholeRadius", "double", 0.0},
            {L"dZoom", "double", 1.0},
            {L"dProjectiveMag", "double", 1.0},
            {L"pPhysicalVar", "CQoListVariant"},
            {L"uiPhysicalVarCount", "qo_uint32", 0},
            {L"wsCustomData", "CQoStringW"},
            {L"ePictureXAxis", "qo_int32", 0},
            {L"ePictureYAxis", "qo_int32", 1},
            {L"dTimeAxisCalibration", "double", 0.0},
            {L"dZAxisCalibration", "double", 0.0},
            {L"dStgLgCT11", "double", 1.0},
            {L"dStgLgCT12", "double", 0.0},
            {L"dStgLgCT21", "double", 0.0},
            {L"dStgLgCT22", "double", 1.0},
        }},
        {L"RQoExperimentEvent", Twice, {
            {L"dTime", "double", 0.0},
            {L"eMeaning", "qo_uint32", 0},
            {L"wsDescription", "CQoStringW"},
            {L"wsData", "CQoStringW"},
            {L"uiID", "qo_uint32", 0},
            {L"pStimulation", "CQoListVariant"},
        }},
        {L"RQoExperimentRecord", Twice, {
            {L"wsNotes", "CQoStringW"},
            {L"pFirstEvent", "CQoListVariant"},
        }},
    };
    // Returned by reference; both passes in RegisterRuntypes walk this same vector, so they see
    // the schemas in the same order.
    return table;
}

// Builds one member variant carrying the member's name and default, chosen by an exact match on
// the runtype string.
CQoVariant makeMember(const SchemaMember& m)
{
    // Converted once so each comparison below is a CQoStringA comparison against a literal.
    const CQoStringA runtype(m.runtype);
    // Truncating cast of the stored default; for example, -1.0 for iChannelSeriesIndex becomes -1.
    if (runtype == "qo_int32")
        return CQoVariant(static_cast<int>(m.value), m.name);
    // Stored defaults here are 0, 1 or 4294967295, all of which convert exactly.
    if (runtype == "qo_uint32")
        return CQoVariant(static_cast<unsigned int>(m.value), m.name);
    // The only qo_uint64 member, uiModalityMask, has default 0.
    if (runtype == "qo_uint64")
        return CQoVariant(static_cast<unsigned long long>(m.value), m.name);
    // Double defaults are taken as stored, negative ones such as -1.0 or -10.0 included.
    if (runtype == "double")
        return CQoVariant(m.value, m.name);
    // Any stored value other than 0 gives true, so a default of 1 is true.
    if (runtype == "bool")
        return CQoVariant(m.value != 0.0, m.name);
    // Strings start empty whatever the stored value.
    if (runtype == "CQoStringW")
        return CQoVariant(CQoStringW(L""), m.name);
    // Byte arrays start empty; value is ignored.
    if (runtype == "CQoByteArray")
        return CQoVariant(CQoByteArray(), m.name);
    // A list, or another schema: a copy of the registered sample.
    return CQoVariant(CQoVariantRunType(runtype), m.name);
}

// Registers one schema and returns 1, so the caller's sum counts calls, not changes to the
// registry.
int registerSchema(const Schema& s)
{
    // Built member by member as CreateStruct does: the first six schemas
    // hold only basic values and must not consult the registry's samples
    // yet, so that they take the first registration indexes.
    CQoVariant sample;
    // Appends each member in table order; a member naming another schema needs that schema already
    // registered.
    for (const auto& m : s.members)
        sample.Append(makeMember(m));
    // The name is set only after all members are in place, so the registered sample carries the
    // full member list under the schema's name.
    sample.SetName(s.name);
    // The second pass repeats this call with an identical sample, so the result there depends on
    // the registry accepting a matching definition.
    CQoVariant::RegisterRunType(sample);
    // Constant 1 for every call; 32 calls in the first pass and 24 in the second give 56.
    return 1;
}

// Per thread, so only the registering thread skips EnsureSchemasRegistered. Another thread that
// calls it meanwhile enters RegisterRuntypes and waits for the static initialisation to finish.
thread_local bool t_registering = false;

} // namespace

// Every call returns the same count; only the first call performs registrations.
int CQoVariant::RegisterRuntypes()
{
    // A function-local static initialised by a lambda runs the registration exactly once, even
    // with concurrent callers. Later calls return the cached count without touching the registry.
    static const int _runtypes = [] {
        // RAII guard: the destructor clears the flag even if a registration throws, so later calls
        // on this thread are not skipped.
        struct Registering
        {
            // While the flag is set, registry calls back into EnsureSchemasRegistered return
            // immediately instead of re-entering the unfinished initialisation of _runtypes.
            Registering() { t_registering = true; }
            ~Registering() { t_registering = false; }
        } registering;
        int count = 0;
        // First pass: all 32 schemas in table order, so each nested schema is registered before
        // any schema that holds it.
        for (const auto& s : schemas())
            count += registerSchema(s);
        // Second pass: only the 24 Twice schemas, again in table order.
        for (const auto& s : schemas())
            if (s.registrations == Twice)
                count += registerSchema(s);
        // 32 + 24 = 56 on every successful run.
        return count;
    }();
    return _runtypes;
}

// Called by the registry before its lookups and registrations, and it is cheap after the first
// call because RegisterRuntypes returns the cached static.
void EnsureSchemasRegistered()
{
    // Skips the call only on the thread currently inside the registration.
    if (!t_registering)
        CQoVariant::RegisterRuntypes();
}

namespace {
// Registration when the library is loaded.
const int s_loadTimeRegistration = (countOfRegisteredRuntypes = CQoVariant::RegisterRuntypes());
} // namespace

} // namespace KivLegacy
