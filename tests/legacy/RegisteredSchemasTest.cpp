/*
 * Checks the runtime-type registry of CQoVariant against a separate text table of the metadata
 * schemas. schemaTable parses that table into Schema groups of Row entries, kept in table order.
 * The tests compare each registered sample's name, runtype, member names, member runtypes and
 * defaults with those rows. They also check the registry indices against the table order with the
 * basic runtypes inserted, the registered count, and the schema samples nested inside other
 * samples. Every test reads the table through schemaTable, so the table's row order is also the
 * expected registration order.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/CQoByteArray.h"
#include "legacy/CQoStringW.h"
#include "legacy/CQoVariant.h"

using namespace KivLegacy;

namespace {

// The acquisition-metadata schemas as the metadata files use them, one
// member a line in registration order: schema, position, member, runtype,
// default. Written out independently of the registration code.
const char* const kSchemaTable = R"(
RQoIPoint 0 x qo_int32 0
RQoIPoint 1 y qo_int32 0
RQoDPoint 0 x double 0.0
RQoDPoint 1 y double 0.0
RQoDSize 0 cx double 0.0
RQoDSize 1 cy double 0.0
RQoISize 0 cx qo_int32 0
RQoISize 1 cy qo_int32 0
RQoIRect 0 left qo_int32 0
RQoIRect 1 top qo_int32 0
RQoIRect 2 right qo_int32 0
RQoIRect 3 bottom qo_int32 0
RQoDRect 0 left double 0.0
RQoDRect 1 top double 0.0
RQoDRect 2 right double 0.0
RQoDRect 3 bottom double 0.0
RQoExperiment.RQoExpAutoFocus 0 eType qo_uint32 0
RQoExperiment.RQoExpAutoFocus 1 dStep double 1.0
RQoExperiment.RQoExpAutoFocus 2 dRange double 0.0
RQoExperiment.RQoExpAutoFocus 3 dPrecision double 0.0
RQoExperiment.RQoExpAutoFocus 4 dSpeed double 0.0
RQoExperiment.RQoExpAutoFocus 5 dOffset double 0.0
RQoExperiment.RQoExpAutoFocus 6 aFocusPlane CQoListVariant empty list
RQoExperiment.RQoExpAutoFocus 7 uiFlags qo_uint32 0
RQoExperiment.RQoExpAutoFocus 8 iFocusCriterion qo_int32 0
RQoExperiment.RQoExpAutoFocus 9 sZDrive CQoStringW ""
RQoExperiment.RQoExpAutoFocus 10 wszOptConf CQoStringW ""
RQoExperiment.RQoExpAutoFocus 11 wszPreferedAFChannel CQoStringW ""
RQoExperiment.RQoExpTimeLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpTimeLoop 1 dStart double 0.0
RQoExperiment.RQoExpTimeLoop 2 dPeriod double 0.0
RQoExperiment.RQoExpTimeLoop 3 dDuration double 0.0
RQoExperiment.RQoExpTimeLoop 4 dMinPeriodDiff double 0.0
RQoExperiment.RQoExpTimeLoop 5 dMaxPeriodDiff double 0.0
RQoExperiment.RQoExpTimeLoop 6 dAvgPeriodDiff double 0.0
RQoExperiment.RQoExpTimeLoop 7 wsPhaseName CQoStringW ""
RQoExperiment.RQoExpTimeLoop 8 sAutoFocusBeforePeriod RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment.RQoExpTimeLoop 9 sAutoFocusBeforeCapture RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment.RQoExpTimeLoop 10 uiLoopType qo_uint32 0
RQoExperiment.RQoExpTimeLoop 11 uiGroup qo_uint32 0
RQoExperiment.RQoExpTimeLoop 12 uiStimulationCount qo_uint32 0
RQoExperiment.RQoExpTimeLoop 13 uiTreatment qo_uint32 0
RQoExperiment.RQoExpTimeLoop 14 dIncubationDuration double -1.0
RQoExperiment.RQoExpTimeLoop 15 bDurationPref bool false
RQoExperiment.RQoExpTimeLoop 16 pIncubationData CQoByteArray empty
RQoExperiment.RQoExpTimeLoop 17 wsInterfaceName CQoStringW ""
RQoExperiment.RQoExpNETimeLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpNETimeLoop 1 uiPeriodCount qo_uint32 0
RQoExperiment.RQoExpNETimeLoop 2 pPeriod CQoListVariant empty list
RQoExperiment.RQoExpNETimeLoop 3 pSubLoops CQoListVariant empty list
RQoExperiment.RQoExpNETimeLoop 4 sAutoFocusBeforePeriod RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment.RQoExpNETimeLoop 5 sAutoFocusBeforeCapture RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment.RQoExpNETimeLoop 6 szCommandBeforePeriod CQoListVariant empty list
RQoExperiment.RQoExpNETimeLoop 7 szCommandAfterPeriod CQoListVariant empty list
RQoExperiment.RQoExpNETimeLoop 8 pPeriodValid CQoListVariant empty list
RQoExperiment.RQoExpXYPosLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpXYPosLoop 1 dPosX CQoListVariant empty list
RQoExperiment.RQoExpXYPosLoop 2 dPosY CQoListVariant empty list
RQoExperiment.RQoExpXYPosLoop 3 bUseZ bool false
RQoExperiment.RQoExpXYPosLoop 4 dPosZ CQoListVariant empty list
RQoExperiment.RQoExpXYPosLoop 5 dKTROffset CQoListVariant empty list
RQoExperiment.RQoExpXYPosLoop 6 sAutoFocusBeforeCapture RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment.RQoExpXYPosLoop 7 pPosName CQoListVariant empty list
RQoExperiment.RQoExpXYPosLoop 8 sZDevice CQoStringW ""
RQoExperiment.RQoExpXYPosLoop 9 bRelativeXY bool false
RQoExperiment.RQoExpXYPosLoop 10 dReferenceX double 0.0
RQoExperiment.RQoExpXYPosLoop 11 dReferenceY double 0.0
RQoExperiment.RQoExpXYPosLoop 12 bRedefineAfterKTR bool false
RQoExperiment.RQoExpXYPosLoop 13 bRedefineAfterAutoFocus bool false
RQoExperiment.RQoExpXYPosLoop 14 bKeepKTROn bool false
RQoExperiment.RQoExpXYPosLoop 15 bSplitMultipoints bool false
RQoExperiment.RQoExpXYPosLoop 16 bUseAFPlane bool false
RQoExperiment.RQoExpXYDiscrLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpXYDiscrLoop 1 uiRow CQoListVariant empty list
RQoExperiment.RQoExpXYDiscrLoop 2 uiCol CQoListVariant empty list
RQoExperiment.RQoExpXYDiscrLoop 3 bUseZ bool false
RQoExperiment.RQoExpXYDiscrLoop 4 dPosZ CQoListVariant empty list
RQoExperiment.RQoExpXYDiscrLoop 5 uiLargeImageRows qo_uint32 1
RQoExperiment.RQoExpXYDiscrLoop 6 uiLargeImageCols qo_uint32 1
RQoExperiment.RQoExpZStackLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpZStackLoop 1 dZLow double 0.0
RQoExperiment.RQoExpZStackLoop 2 dZLowKTROffset double 0.0
RQoExperiment.RQoExpZStackLoop 3 dZHigh double 0.0
RQoExperiment.RQoExpZStackLoop 4 dZHighKTROffset double 0.0
RQoExperiment.RQoExpZStackLoop 5 dZHome double 0.0
RQoExperiment.RQoExpZStackLoop 6 dZStep double -1.0
RQoExperiment.RQoExpZStackLoop 7 bAbsolute bool false
RQoExperiment.RQoExpZStackLoop 8 bTriggeredPiezo bool false
RQoExperiment.RQoExpZStackLoop 9 iType qo_int32 0
RQoExperiment.RQoExpZStackLoop 10 bZInverted bool false
RQoExperiment.RQoExpZStackLoop 11 dReferencePosition double 0.0
RQoExperiment.RQoExpZStackLoop 12 dTIRFPosition double 0.0
RQoExperiment.RQoExpZStackLoop 13 dTIRFKTROffset double -1.0
RQoExperiment.RQoExpZStackLoop 14 bTIRF bool false
RQoExperiment.RQoExpZStackLoop 15 sZDevice CQoStringW ""
RQoExperiment.RQoExpZStackLoop 16 sCommandBeforeCapture CQoStringW ""
RQoExperiment.RQoExpZStackLoop 17 sCommandAfterCapture CQoStringW ""
RQoExperiment.RQoExpPolarLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpPolarLoop 1 dAngleStart double 0.0
RQoExperiment.RQoExpPolarLoop 2 dAngleFinish double 0.0
RQoExperiment.RQoExpPolarLoop 3 bSceneRotates bool false
RQoOFSpectrumPoint 0 eType qo_uint32 0
RQoOFSpectrumPoint 1 uiWavelength qo_uint32 0
RQoOFSpectrumPoint 2 dWavelength double 0.0
RQoOFSpectrumPoint 3 dTValue double 0.0
RQoOpticalFilterSpectrum 0 uiCount qo_uint32 0
RQoOpticalFilterSpectrum 1 pPoint CQoListVariant empty list
RQoOpticalFilterSpectrum 2 bPoints bool false
RQoOpticalFilter 0 m_sName CQoStringW ""
RQoOpticalFilter 1 m_ePlacement qo_uint32 0
RQoOpticalFilter 2 m_eNature qo_uint32 0
RQoOpticalFilter 3 m_eSpctType qo_uint32 0
RQoOpticalFilter 4 m_uiColor qo_uint32 0
RQoOpticalFilter 5 m_ExcitationSpectrum RQoOpticalFilterSpectrum schema defaults
RQoOpticalFilter 6 m_EmissionSpectrum RQoOpticalFilterSpectrum schema defaults
RQoOpticalFilter 7 m_MirrorSpectrum RQoOpticalFilterSpectrum schema defaults
RQoOpticalFilter 8 m_wcZvName CQoStringW ""
RQoOpticalFilterPath 0 m_sDescr CQoStringW ""
RQoOpticalFilterPath 1 m_uiCount qo_uint32 0
RQoOpticalFilterPath 2 m_pFilter CQoListVariant empty list
RQoFluorescentProbe 0 m_sName CQoStringW ""
RQoFluorescentProbe 1 m_uiColor qo_uint32 0
RQoFluorescentProbe 2 m_ExcitationSpectrum RQoOpticalFilterSpectrum schema defaults
RQoFluorescentProbe 3 m_EmissionSpectrum RQoOpticalFilterSpectrum schema defaults
RQoCameraSetting 0 sCameraName CQoStringW ""
RQoCameraSetting 1 dExposure double 0.0
RQoCameraSetting 2 iOffset qo_int32 0
RQoCameraSetting 3 dGain double 1.0
RQoCameraSetting 4 dGamma double 1.0
RQoCameraSetting 5 dExposureRed double 0.0
RQoCameraSetting 6 iOffsetRed qo_int32 0
RQoCameraSetting 7 dGainRed double 1.0
RQoCameraSetting 8 dGammaRed double 1.0
RQoCameraSetting 9 dExposureGreen double 0.0
RQoCameraSetting 10 iOffsetGreen qo_int32 0
RQoCameraSetting 11 dGainGreen double 1.0
RQoCameraSetting 12 dGammaGreen double 1.0
RQoCameraSetting 13 dExposureBlue double 0.0
RQoCameraSetting 14 iOffsetBlue qo_int32 0
RQoCameraSetting 15 dGainBlue double 1.0
RQoCameraSetting 16 dGammaBlue double 1.0
RQoCameraSetting 17 sCameraFormatName CQoStringW ""
RQoCameraSetting 18 dCamChipSizeX double 0.0
RQoCameraSetting 19 dCamChipSizeY double 0.0
RQoCameraSetting 20 uiCamPxlCountX qo_uint32 0
RQoCameraSetting 21 uiCamPxlCountY qo_uint32 0
RQoCameraSetting 22 dCamBinningX double 1.0
RQoCameraSetting 23 dCamBinningY double 1.0
RQoCameraSetting 24 rcCamChipSrc RQoIRect schema defaults
RQoCameraSetting 25 bFlippedUpDown bool false
RQoCameraSetting 26 bFlippedLeftRight bool false
RQoCameraSetting 27 sSpecSettings CQoStringW ""
RQoPicturePlaneDesc 0 uiCompCount qo_uint32 0
RQoPicturePlaneDesc 1 sOpticalConfigName CQoStringW ""
RQoPicturePlaneDesc 2 sOpticalConfigFull CQoListVariant empty list
RQoPicturePlaneDesc 3 eModality qo_uint32 0
RQoPicturePlaneDesc 4 pFluorescentProbe RQoFluorescentProbe schema defaults
RQoPicturePlaneDesc 5 pFilterPath RQoOpticalFilterPath schema defaults
RQoPicturePlaneDesc 6 sCameraSetting RQoCameraSetting schema defaults
RQoPicturePlaneDesc 7 dLampVoltage double 0.0
RQoPicturePlaneDesc 8 dFadingCorr double 0.0
RQoPicturePlaneDesc 9 uiColor qo_uint32 0
RQoPicturePlaneDesc 10 sDescription CQoStringW ""
RQoPicturePlaneDescV1_1 0 uiCompCount qo_uint32 0
RQoPicturePlaneDescV1_1 1 sOpticalConfigName CQoStringW ""
RQoPicturePlaneDescV1_1 2 sOpticalConfigFull CQoListVariant empty list
RQoPicturePlaneDescV1_1 3 eModality qo_uint32 0
RQoPicturePlaneDescV1_1 4 pFluorescentProbe RQoFluorescentProbe schema defaults
RQoPicturePlaneDescV1_1 5 pFilterPath RQoOpticalFilterPath schema defaults
RQoPicturePlaneDescV1_1 6 sCameraSetting RQoCameraSetting schema defaults
RQoPicturePlaneDescV1_1 7 dLampVoltage double 0.0
RQoPicturePlaneDescV1_1 8 dFadingCorr double 0.0
RQoPicturePlaneDescV1_1 9 uiColor qo_uint32 0
RQoPicturePlaneDescV1_1 10 sDescription CQoStringW ""
RQoPicturePlaneDescV1_1 11 dAcqTime double -1.0
RQoPicturePlaneDescV1_2 0 uiCompCount qo_uint32 0
RQoPicturePlaneDescV1_2 1 uiSampleIndex qo_uint32 0
RQoPicturePlaneDescV1_2 2 uiModalityMask qo_uint64 0
RQoPicturePlaneDescV1_2 3 pFluorescentProbe RQoFluorescentProbe schema defaults
RQoPicturePlaneDescV1_2 4 pFilterPath RQoOpticalFilterPath schema defaults
RQoPicturePlaneDescV1_2 5 dLampVoltage double 0.0
RQoPicturePlaneDescV1_2 6 dFadingCorr double 0.0
RQoPicturePlaneDescV1_2 7 uiColor qo_uint32 0
RQoPicturePlaneDescV1_2 8 sDescription CQoStringW ""
RQoPicturePlaneDescV1_2 9 dAcqTime double -1.0
RQoPicturePlaneDescV1_2 10 dPinholeDiameter double -1.0
RQoPicturePlaneDescV1_2 11 iChannelSeriesIndex qo_int32 -1
RQoPicturePlanes 0 uiCount qo_uint32 0
RQoPicturePlanes 1 uiCompCount qo_uint32 0
RQoPicturePlanes 2 sPlane CQoListVariant empty list
RQoPicturePlanes 3 sPlaneNew CQoListVariant empty list
RQoPicturePlanes 4 uiSampleCount qo_uint32 0
RQoPicturePlanes 5 sSampleSetting CQoListVariant empty list
RQoPicturePlanes 6 sDescription CQoStringW ""
RQoPicturePlanes 7 eRepresentation qo_uint32 0
RQoSampleSettings 0 sOpticalConfigs CQoListVariant empty list
RQoSampleSettings 1 dExposureTime double -1.0
RQoSampleSettings 2 dScalingToIntensity double -1.0
RQoSampleSettings 3 pCameraSetting CQoListVariant empty list
RQoSampleSettings 4 uiModeFQ qo_uint32 0
RQoSampleSettings 5 sSpecSettings CQoStringW ""
RQoSampleSettings 6 pDeviceSetting CQoListVariant empty list
RQoSampleSettings 7 pObjectiveSetting CQoListVariant empty list
RQoSampleSettings 8 eRepresentation qo_uint32 0
RQoSampleSettings 9 baScanArea CQoByteArray empty
RQoSampleSettings 10 matCameraToStage CQoListVariant empty list
RQoSampleSettings 11 dRelayLensZoom double 1.0
RQoExperiment.RQoExpSpectLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpSpectLoop 1 pPlaneDesc CQoListVariant empty list
RQoExperiment.RQoExpSpectLoop 2 pPlanes RQoPicturePlanes schema defaults
RQoExperiment.RQoExpSpectLoop 3 pAutoFocus CQoListVariant empty list
RQoExperiment.RQoExpSpectLoop 4 szCommandBeforeCapture CQoListVariant empty list
RQoExperiment.RQoExpSpectLoop 5 szCommandAfterCapture CQoListVariant empty list
RQoExperiment.RQoExpSpectLoop 6 bMergeCameras qo_int32 0
RQoExperiment.RQoExpSpectLoop 7 bWaitForKTR qo_int32 0
RQoExperiment.RQoExpSpectLoop 8 bAskForFilter qo_int32 0
RQoExperiment.RQoExpSpectLoop 9 iOffsetReference qo_int32 0
RQoExperiment.RQoExpSpectLoop 10 pZStackPos CQoListVariant empty list
RQoExperiment.RQoExpSpectLoop 11 pdOffset CQoListVariant empty list
RQoExperiment.RQoExpCustomLoop 0 uiCount qo_uint32 0
RQoExperiment.RQoExpCustomLoop 1 wsDescription CQoStringW ""
RQoExperiment.RQoLIDesc 0 iMethod qo_int32 0
RQoExperiment.RQoLIDesc 1 iXFields qo_int32 2
RQoExperiment.RQoLIDesc 2 iYFields qo_int32 2
RQoExperiment.RQoLIDesc 3 dXmm double 1.0
RQoExperiment.RQoLIDesc 4 dYmm double 1.0
RQoExperiment.RQoLIDesc 5 bStitch qo_int32 1
RQoExperiment.RQoLIDesc 6 bValid qo_int32 1
RQoExperiment.RQoLIDesc 7 bControlShutter bool true
RQoExperiment.RQoLIDesc 8 bProgressive bool false
RQoExperiment.RQoLIDesc 9 bUseAFPlane bool false
RQoExperiment.RQoLIDesc 10 dOverlap double 15.0
RQoExperiment.RQoLIDesc 11 dWaitAfterMove double -10.0
RQoExperiment.RQoLIDesc 12 uiOrder qo_uint32 4294967295
RQoExperiment.RQoLIDesc 13 uiStitchingChannel qo_uint32 0
RQoExperiment.RQoLIDesc 14 sPattern CQoStringW ""
RQoExperiment.RQoLIDesc 15 sCamera CQoStringW ""
RQoExperiment.RQoLIDesc 16 sAutoFocusBeforeCapture RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment.RQoLIDesc 17 wsCommandBeforeCapture CQoStringW ""
RQoExperiment.RQoLIDesc 18 wsCommandAfterCapture CQoStringW ""
RQoExperiment 0 eType qo_uint32 0
RQoExperiment 1 wsApplicationDesc CQoStringW ""
RQoExperiment 2 wsUserDesc CQoStringW ""
RQoExperiment 3 aMeasProbesBase64 CQoByteArray empty
RQoExperiment 4 wsCameraName CQoStringW ""
RQoExperiment 5 uLoopPars CQoListVariant empty list
RQoExperiment 6 pItemValid CQoListVariant empty list
RQoExperiment 7 sAutoFocusBeforeLoop RQoExperiment.RQoExpAutoFocus schema defaults
RQoExperiment 8 wsCommandBeforeLoop CQoStringW ""
RQoExperiment 9 wsCommandBeforeCapture CQoStringW ""
RQoExperiment 10 wsCommandAfterCapture CQoStringW ""
RQoExperiment 11 wsCommandAfterLoop CQoStringW ""
RQoExperiment 12 bControlShutter bool true
RQoExperiment 13 bUseKTR bool false
RQoExperiment 14 bUseWatterSupply bool true
RQoExperiment 15 bUseHWSequencer bool false
RQoExperiment 16 bUseZvRecipe bool false
RQoExperiment 17 bUseIntenzityCorrection bool false
RQoExperiment 18 bKeepObject bool false
RQoExperiment 19 uiRepeatCount qo_uint32 0
RQoExperiment 20 ppNextLevelEx CQoListVariant empty list
RQoExperiment 21 bControlLight bool false
RQoExperiment 22 pLargeImage CQoListVariant empty list
RQoExperiment 23 pLargeImageEx CQoListVariant empty list
RQoExperiment 24 pNIExperiment CQoListVariant empty list
RQoExperiment 25 pRecordedData CQoListVariant empty list
RQoExperiment 26 pExternalData CQoListVariant empty list
RQoExperiment 27 sParallelExperiment CQoListVariant empty list
RQoPictureMetadata.RQoPictureMetadata 0 wsName CQoStringW ""
RQoPictureMetadata.RQoPictureMetadata 1 uiIntepretation qo_uint32 0
RQoPictureMetadata.RQoPictureMetadata 2 dValue double 0.0
RQoPictureMetadata 0 dTimeMSec double 0.0
RQoPictureMetadata 1 dTimeAbsolute double 0.0
RQoPictureMetadata 2 eTimeSource qo_int32 0
RQoPictureMetadata 3 dXPos double 0.0
RQoPictureMetadata 4 dYPos double 0.0
RQoPictureMetadata 5 uiRow qo_uint32 0
RQoPictureMetadata 6 uiCol qo_uint32 0
RQoPictureMetadata 7 dZPos double 0.0
RQoPictureMetadata 8 bZPosAbsolute bool true
RQoPictureMetadata 9 dAngle double 0.0
RQoPictureMetadata 10 sPicturePlanes RQoPicturePlanes schema defaults
RQoPictureMetadata 11 sCameraSetting RQoCameraSetting schema defaults
RQoPictureMetadata 12 dTemperK double 0.0
RQoPictureMetadata 13 dCalibration double 0.0
RQoPictureMetadata 14 dAspect double 0.0
RQoPictureMetadata 15 bCalibrated bool false
RQoPictureMetadata 16 wsObjectiveName CQoStringW ""
RQoPictureMetadata 17 dObjectiveMag double 1.0
RQoPictureMetadata 18 dObjectiveNA double 1.0
RQoPictureMetadata 19 dRefractIndex1 double 1.0
RQoPictureMetadata 20 dRefractIndex2 double 1.0
RQoPictureMetadata 21 dPinholeRadius double 0.0
RQoPictureMetadata 22 dZoom double 1.0
RQoPictureMetadata 23 dProjectiveMag double 1.0
RQoPictureMetadata 24 pPhysicalVar CQoListVariant empty list
RQoPictureMetadata 25 uiPhysicalVarCount qo_uint32 0
RQoPictureMetadata 26 wsCustomData CQoStringW ""
RQoPictureMetadata 27 ePictureXAxis qo_int32 0
RQoPictureMetadata 28 ePictureYAxis qo_int32 1
RQoPictureMetadata 29 dTimeAxisCalibration double 0.0
RQoPictureMetadata 30 dZAxisCalibration double 0.0
RQoPictureMetadata 31 dStgLgCT11 double 1.0
RQoPictureMetadata 32 dStgLgCT12 double 0.0
RQoPictureMetadata 33 dStgLgCT21 double 0.0
RQoPictureMetadata 34 dStgLgCT22 double 1.0
RQoExperimentEvent 0 dTime double 0.0
RQoExperimentEvent 1 eMeaning qo_uint32 0
RQoExperimentEvent 2 wsDescription CQoStringW ""
RQoExperimentEvent 3 wsData CQoStringW ""
RQoExperimentEvent 4 uiID qo_uint32 0
RQoExperimentEvent 5 pStimulation CQoListVariant empty list
RQoExperimentRecord 0 wsNotes CQoStringW ""
RQoExperimentRecord 1 pFirstEvent CQoListVariant empty list
)";

// One table line: the schema it belongs to, the member's index inside that schema's sample, the
// member name, the member's runtype name, and the default as written in the table.
struct Row
{
    std::string schema;
    // Zero-based index used directly with operator[] on the sample. Within one schema the rows
    // must number 0 to n-1 for the count check to cover every member.
    int position;
    std::string member;
    std::string runtype;
    // The rest of the line after the runtype, which may contain spaces, as in "empty list" or
    // "schema defaults"; expectDefault matches these exact words.
    std::string value;
};

// All rows of one schema in table order; the name is the full registered name, including dotted
// ones.
struct Schema
{
    std::string name;
    std::vector<Row> members;
};

// Parses the table in one pass and groups rows by schema. Grouping looks only at the previous row,
// so each schema must appear as one contiguous run. Rows of a schema split by another schema would
// form two entries and change the count of 32.
std::vector<Schema> schemaTable()
{
    std::vector<Schema> schemas;
    std::istringstream in(kSchemaTable);
    std::string line;
    while (std::getline(in, line)) {
        // The raw string opens with a newline, so its first line is empty and is skipped.
        if (line.empty())
            continue;
        std::istringstream fields(line);
        Row r;
        // std::ws drops the blanks after the runtype, so the getline that follows keeps the
        // default text with its inner spaces, such as "empty list", but without a leading space.
        fields >> r.schema >> r.position >> r.member >> r.runtype >> std::ws;
        std::getline(fields, r.value);
        if (schemas.empty() || schemas.back().name != r.schema)
            schemas.push_back({r.schema, {}});
        // Rows stay in table order within their schema, which is also the member position order
        // the table lists.
        schemas.back().members.push_back(r);
    }
    return schemas;
}

// Widens byte by byte, which gives the right wide name only for ASCII text; every name in the
// table is ASCII.
std::wstring wide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// The variant's runtype name as narrow text, compared against the runtype column.
std::string runtypeOf(const CQoVariant& v)
{
    return v.GetRunType().GetName().GetString();
}

// Registry position of a runtype name, or -1 for a name that is not registered, as the dotted-name
// check relies on.
int indexOf(const std::string& runtype)
{
    return CQoVariant::GetRunTypeIndex(CQoVariantRunType(runtype.c_str()), false);
}

// Picks the check from the default text first and the runtype second. The text cases must come
// first. A "schema defaults" row has a schema name as its runtype, and a CQoByteArray row has the
// text "empty". Either would otherwise reach the final branch, where std::stoull throws on
// non-numeric text.
void expectDefault(const CQoVariant& m, const Row& r)
{
    // The table writes an empty string default as two quote marks.
    if (r.value == "\"\"") {
        EXPECT_TRUE(m.GetCQoStringW().IsEmpty());
    } else if (r.value == "empty") {
        EXPECT_TRUE(m == CQoByteArray());
    } else if (r.value == "empty list") {
        EXPECT_EQ(m.GetCount(), 0);
    } else if (r.value == "schema defaults") {
        // A nested schema member must match the sample registered for its runtype, both in count
        // and in full equality. For example, sAutoFocusBeforePeriod is compared against the
        // RQoExperiment.RQoExpAutoFocus sample and its 12 members.
        const CQoVariant& sample = CQoVariant::GetRunTypeSample(CQoVariantRunType(r.runtype.c_str()));
        EXPECT_EQ(m.GetCount(), sample.GetCount());
        EXPECT_TRUE(m == sample);
    } else if (r.runtype == "bool") {
        // Any text other than "true" expects false.
        EXPECT_EQ(m.GetBool(), r.value == "true");
    } else if (r.runtype == "double") {
        // Exact comparison: defaults such as -10.0 and 15.0 are whole numbers that std::stod
        // yields exactly.
        EXPECT_EQ(m.GetDouble(), std::stod(r.value));
    } else if (r.runtype == "qo_int32") {
        // std::stoi reads the signed defaults, such as -1 for iChannelSeriesIndex.
        EXPECT_EQ(m.GetQo_int32(), std::stoi(r.value));
    } else {
        // The remaining runtypes, qo_uint32 and qo_uint64, are both compared through GetQo_uint64,
        // so uiOrder's 4294967295 is checked without truncation.
        EXPECT_EQ(m.GetQo_uint64(), std::stoull(r.value));
    }
}

} // namespace

// Covers all 32 schemas and every row. Nested SCOPED_TRACE calls make each failure name both the
// schema and the member.
TEST(RegisteredSchemas, every_schema_sample_has_its_members_in_order_with_their_runtypes_and_defaults)
{
    const auto schemas = schemaTable();
    // The count of 32 guards the parser: a mis-split table or a lost line changes the group count
    // before any registry lookup.
    ASSERT_EQ(schemas.size(), 32u);
    for (const auto& s : schemas) {
        SCOPED_TRACE(s.name);
        const CQoVariant& sample = CQoVariant::GetRunTypeSample(CQoVariantRunType(s.name.c_str()));
        // Both the runtype name and the sample's own wide name must equal the full table name,
        // dots included.
        EXPECT_EQ(runtypeOf(sample), s.name);
        EXPECT_EQ(std::wstring(sample.GetName().GetString()), wide(s.name));
        // ASSERT_EQ leaves the whole test at the first schema whose member count differs, so the
        // schemas after it go unchecked. It also keeps sample[r.position] from indexing a sample
        // that has fewer members than the table.
        ASSERT_EQ(sample.GetCount(), static_cast<int>(s.members.size()));
        for (const auto& r : s.members) {
            SCOPED_TRACE(r.member);
            const CQoVariant& m = sample[r.position];
            // Member names come back as wide strings and are compared with the widened table name.
            EXPECT_EQ(std::wstring(m.GetName().GetString()), wide(r.member));
            EXPECT_EQ(runtypeOf(m), r.runtype);
            expectDefault(m, r);
        }
    }
}

// The expected order is built from the same table. Indices 0 to 5 are RQoIPoint to RQoDRect, 6 to
// 16 are the eleven basic runtypes, and 17 to 42 are the other 26 schemas, starting with
// RQoExperiment.RQoExpAutoFocus.
TEST(RegisteredSchemas, the_registry_holds_the_schemas_around_the_basic_runtypes_in_registration_order)
{
    // Six schemas come first, the basic runtypes follow when the seventh
    // schema asks for its first sample, then the rest of the schemas.
    const auto schemas = schemaTable();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 6; ++i)
        expected.push_back(schemas[i].name);
    // The basic names are spelled as they appear in the runtype column, so the same spellings
    // serve both tests.
    for (const char* basic : {"unknown", "qo_int32", "qo_uint32", "qo_int64", "qo_uint64", "double",
                              "bool", "voidPtr", "CQoStringW", "CQoByteArray", "CQoListVariant"})
        expected.push_back(basic);
    for (std::size_t i = 6; i < schemas.size(); ++i)
        expected.push_back(schemas[i].name);
    // 6 + 11 + 26 = 43 entries; any change to the table or to the basic list shows up here first.
    ASSERT_EQ(expected.size(), 43u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(indexOf(expected[i]), static_cast<int>(i));
    }
    EXPECT_EQ(indexOf("RQoExpTimeLoop"), -1);  // dotted names are whole names
}

// countOfRegisteredRuntypes already holds 56 before the test calls anything, which shows that
// registration ran at load. Calling RegisterRuntypes again returns the same 56 and leaves the
// first and last schema at indices 0 and 42.
TEST(RegisteredSchemas, registration_ran_at_load_and_a_second_call_changes_nothing)
{
    EXPECT_EQ(countOfRegisteredRuntypes, 56);
    EXPECT_EQ(CQoVariant::RegisterRuntypes(), 56);
    EXPECT_EQ(indexOf("RQoIPoint"), 0);
    EXPECT_EQ(indexOf("RQoExperimentRecord"), 42);
}

// A schema member nested two levels down carries its own schema's defaults, reached through member
// names with SearchFixed.
TEST(RegisteredSchemas, nested_schema_members_are_full_copies_of_their_samples)
{
    const CQoVariant& metadata = CQoVariant::GetRunTypeSample(CQoVariantRunType("RQoPictureMetadata"));
    // The path goes from the RQoPictureMetadata sample through sCameraSetting, an
    // RQoCameraSetting, to its rcCamChipSrc member, an RQoIRect.
    const CQoVariant* rect = metadata.SearchFixed(L"sCameraSetting", L"rcCamChipSrc", nullptr);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(runtypeOf(*rect), "RQoIRect");
    ASSERT_EQ(rect->GetCount(), 4);
    // left, top, right and bottom all default to 0 in the table.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE((*rect)[i] == 0);

    const CQoVariant& experiment = CQoVariant::GetRunTypeSample(CQoVariantRunType("RQoExperiment"));
    const CQoVariant* step = experiment.SearchFixed(L"sAutoFocusBeforeLoop", L"dStep", nullptr);
    ASSERT_NE(step, nullptr);
    // 1.0 is the RQoExperiment.RQoExpAutoFocus default for dStep, unlike the 0.0 of its other
    // doubles, so a match shows the nested member kept its schema default.
    EXPECT_EQ(step->GetDouble(), 1.0);
}
