// Compiled defaults of the engine context's configuration members.
#include "engine/engine_defaults.h"

#include <cstring>

#include "common/result_codes.h"
#include "config/aiding/adm.h"
#include "config/aiding/store_callbacks.h"
#include "engine/maintenance.h"
#include "records/agps_defaults.h"

namespace {

// Radians per degree, pi / 180. The tunables keep their elevation limit in radians, so the degree
// constant is multiplied by this factor before it is stored.
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr u16 kPlatformVehicle = 2;
constexpr u16 kEphemerisBroadcast = 1;

// Copies at most kQkAgpsPathSize - 1 characters and then forces a terminator into the last byte,
// so longer text is cut silently rather than left unterminated. The target must hold at least
// kQkAgpsPathSize bytes and the text must not be null. strncpy fills the rest with zeros, so a
// shorter text leaves nothing of an earlier, longer one behind.
void CopyText(char* target, const char* text) {
  std::strncpy(target, text, kQkAgpsPathSize - 1);
  target[kQkAgpsPathSize - 1] = '\0';
}

// Fills the block of tunables that the context holds twice, as config and as pending. There is no
// null check here because the only caller passes the address of a member of a context it has
// already checked. A tunable added to the record needs its line here, or it keeps whatever the
// record held before.
void DefaultsTunables(TQkAgpsTunables* t) {
  t->trackingPeriod = QKAGPS_DEFAULT_TRACK_PERIOD;
  t->trackingSnapDuration = QKAGPS_DEFAULT_INTEGRATION_TIME_MS;
  t->lookForNewSatsPeriod = QKAGPS_DEFAULT_LOOK_FOR_NEW_SATS_PERIOD;
  t->maxHalfRangesFactor = QKAGPS_DEFAULT_MAX_HALF_RANGES_FACTOR;
  t->minNumSatFirstCoherentTrack = QKAGPS_DEFAULT_MIN_NUM_SATS_FIRST_COHERENT_TRACK;
  t->firstCoherentTrackFactor = QKAGPS_DEFAULT_FIRST_COHERENT_TRACK_FACTOR;
  t->minNumSatFirstNoneCoherentTrack = QKAGPS_DEFAULT_MIN_NUM_SATS_FIRST_NONE_COHERENT_TRACK;
  t->firstNoneCoherentTrackFactor = QKAGPS_DEFAULT_FIRST_COHERENT_TRACK_NONE_FACTOR;
  t->deadReckoningNumOfPoints = QKAGPS_DEFAULT_DEAD_RECKONING_NUMBER_OF_POINTS;
  t->deadReckoningMaxPointsValue = QKAGPS_DEFAULT_DEAD_RECKONING_MAX_POINTS_VALUE;
  t->activateFilterLength[0] = QKAGPS_DEFAULT_ACTIVE_RESULTS_FILTER_LENGTH1;
  t->activateFilterLength[1] = QKAGPS_DEFAULT_ACTIVE_RESULTS_FILTER_LENGTH2;
  t->activateFilterWeight[0] = QKAGPS_DEFAULT_ACTIVE_RESULTS_FILTER_WEIGHT1;
  t->activateFilterWeight[1] = QKAGPS_DEFAULT_ACTIVE_RESULTS_FILTER_WEIGHT2;
  // Deactivation has three filter lengths but only two entries in the weight array. The third
  // stage is described by a single weight and a count instead, so the length and weight arrays
  // must not be walked with one shared bound.
  t->deactivateFilterLength[0] = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_LENGTH1;
  t->deactivateFilterLength[1] = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_LENGTH2;
  t->deactivateFilterLength[2] = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_LENGTH3;
  t->deactivateFilterWeight[0] = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_WEIGHT1;
  t->deactivateFilterWeight[1] = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_WEIGHT2;
  t->deactivateFilterSingleWeight3 = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_SINGLE_WEIGHT3;
  t->deactivateFilterCount3 = QKAGPS_DEFAULT_DEACTIVE_RESULTS_FILTER_COUNT3;
  t->hotStartIntegrationLength = QKAGPS_DEFAULT_HOT_START_INTEGRATION_LENGTH;
  t->hotstartMinSatsNavSolution = QKAGPS_DEFAULT_HOTSTART_MIN_SATS_FOR_HOTSTART_NAV_SOLUTION;
  t->hotstartMinHdop = QKAGPS_DEFAULT_HOTSTART_MIN_HDOP_FOR_SOLUTION;
  t->spotSearchSatLimit = QKAGPS_DEFAULT_SPOT_SEARCH_SAT_LIMIT;
  t->coldStartMaxSatellitesForSearch = QKAGPS_DEFAULT_COLDSTART_MAX_SATELLITES_FOR_SEARCH;
  t->coldStartMaxMeasuresHistory = QKAGPS_DEFAULT_COLDSTART_MAX_MEASURES_HISTORY;
  t->aidedColdStartRetries = 1;  // the constant QKAGPS_DEFAULT_COLDSTART_AIDED_RETREIS is not used
  t->posDelayMs = QKAGPS_DEFAULT_POS_DELAY_MS;
  t->navPlatform = kPlatformVehicle;
  t->staticNavEntrySpeed = QKAGPS_DEFAULT_STATIC_NAV_ENTRY_SPEED;
  t->staticNavExitSpeed = QKAGPS_DEFAULT_STATIC_NAV_EXIT_SPEED;
  t->staticNavRange = QKAGPS_DEFAULT_STATIC_NAV_RANGE;
  // Stored in radians, unlike agpsElevationLimitDeg in the context, which stays in degrees. A
  // limit of 5 degrees, for example, would be kept here as about 0.0873.
  t->elevationLimit = QKAGPS_DEFAULT_AWT_ELEVATION_LIMIT * kDegreesToRadians;
  t->rtcPpm = QKAGPS_DEFAULT_RTC_PPM;
  t->rtcResolution = QKAGPS_DEFAULT_RTC_RESOLUTION;
  t->minSatsInEphemeris = QKAGPS_DEFAULT_MIN_SATS_IN_EPHEMERIS;
  t->ephemerisType = kEphemerisBroadcast;
  t->spoofBit = QKAGPS_DEFAULT_SPOOF_BIT;
  t->snapFromFile = QKAGPS_DEFAULT_SNAP_FROM_FILE;
  t->bitsEnable = QKAGPS_DEFAULT_BITS_ENABLE;
  t->aidingDisable = QKAGPS_DEFAULT_AIDING_DISABLE;
  t->networkAvailable = QKAGPS_DEFAULT_NETWORK_AVAILABLE;
  t->fileType = 0;  // QKAGPS_DEFAULT_FILE_TYPE "SNAP"
  t->recycleFirstSnapFile = QKAGPS_DEFAULT_FIRST_RECYCLE_SNAP_FILE;
  t->lastSnapFile = QKAGPS_DEFAULT_LAST_SNAP_FILE;
  t->recycleSnapFiles = QKAGPS_DEFAULT_CYCLE_SNAP_FILES;
  t->modeFlags = QKAGPS_DEFAULT_MODE_FLAGS;
}

}  // namespace

// The ncfix and track groups are taken whole from their own default functions, and the remaining
// members are set one by one from constants. Null is the only failure, and nothing is written in
// that case.
int QkDefaultsThresholds(TQkSpThresholds* t) {
  if (t == nullptr) return EQkInvalidArgument;
  t->ncfix = QkNcfixThresholdsDefault();
  t->track = QkTrackThresholdsDefault();
  t->cfixMinSnr = QKAGPS_DEFAULT_CFIX_MIN_SNR;
  t->cfixReliableLevel = QKAGPS_DEFAULT_CFIX_RELIABLE_LEVEL;
  t->cfixSmearAboveNoise = QKAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE;
  t->cfixSmearBelowPeak = QKAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK;
  t->aidingTrackingMinSnr = QKAGPS_DEFAULT_AIDING_TRACKING_MIN_SNR;
  t->aidingTrackingMeanSnr = QKAGPS_DEFAULT_AIDING_TRACKING_MEAN_SNR;
  t->aidingChowSlice = QKAGPS_DEFAULT_AIDING_CHOW_SLICE;
  t->aidingChowNSlices = QKAGPS_DEFAULT_AIDING_CHOW_N_SLICES;
  t->aidingChowVarBias = QKAGPS_DEFAULT_AIDING_CHOW_VAR_BIAS;
  t->bitMergeQualityBitsNumber = QKAGPS_DEFAULT_BIT_MERGE_QUALITY_BITS_NUMBER;
  t->bitMergeLowQualityBit = QKAGPS_DEFAULT_BIT_MERGE_LOW_QUALITY_BIT;
  // The byte count comes from the destination array, so the constant must be at least that large.
  // Enlarging the member without the constant would read past the constant's end.
  std::memcpy(t->minus160Snr, QKAGPS_DEFAULT_MINUS160_SNR, sizeof(t->minus160Snr));
  // The regression thresholds have no default in the record: the configuration sets them.
  for (float& threshold : t->regressPosLowVelThresh) threshold = 0.0f;
  t->speedFilterThreshold = QKAGPS_DEFAULT_NAV_DISPLAY_PARAM_SPEED_FILTER;
  return EQkOk;
}

// Walks a fixed table and makes three calls per row: the slot with its callbacks, then its
// periods, then its request ids. The first negative code ends the walk and is returned. Rows
// registered before it are not undone, and the mask of allowed types is then never set.
int QkAgpsAdmRegisterDataTypes(TQkAgpsAdm* adm) {
  if (adm == nullptr) return EQkInvalidArgument;
  // The rows are initialised by position, so the order of these fields must match the order of the
  // values in the table.
  struct TTypeRow {
    int type;
    const char* name;
    u32 size;
    const TQkAdmStoreCallbacks* callbacks;
    // The four periods share one type, so two swapped values in a row would still compile. Keep
    // them in the order expiration, update, pending, refresh, which is also the order in which
    // they are passed to QkAdmPeriodsSet.
    u32 expiration, update, pending, refresh;
    // The regular request id comes first and the initial one second: Almanac has 0x8002 and
    // 0x8019. Types 12 and 14 repeat one id in both fields.
    u16 requestId, initialRequestId;
    // Null for types 12 and 14, which reuse the almanac and ephemeris store callbacks but register
    // no refresh function of their own.
    TQkAdmRefreshFn refreshFn;
  };
  // In registration order; long-term ephemeris (4) is allowed but has no slot.
  const TTypeRow rows[] = {
      {1, "Almanac", 1328, &gQkAlmanacAdmCallbacks, QKAGPS_DEFAULT_ALMANAC_EXPIRATION_PERIOD,
       QKAGPS_DEFAULT_ALMANAC_UPDATE_PERIOD, QKAGPS_DEFAULT_ALMANAC_PENDING_REQUEST_PERIOD,
       QKAGPS_DEFAULT_ALMANAC_REFRESH_PERIOD, 0x8002, 0x8019, QkAidingAlmanacRefresh},
      {12, "HardCodedAlmanac", 0, &gQkAlmanacAdmCallbacks, QKAGPS_DEFAULT_ALMANAC_EXPIRATION_PERIOD,
       QKAGPS_DEFAULT_ALMANAC_UPDATE_PERIOD, QKAGPS_DEFAULT_ALMANAC_PENDING_REQUEST_PERIOD,
       QKAGPS_DEFAULT_ALMANAC_REFRESH_PERIOD, 0x801E, 0x801E, nullptr},
      {2, "Ephemeris", 2019, &gQkEphemerisAdmCallbacks, QKAGPS_DEFAULT_EPHEMERIS_EXPIRATION_PERIOD,
       QKAGPS_DEFAULT_EPHEMERIS_UPDATE_PERIOD, QKAGPS_DEFAULT_EPHEMERIS_PENDING_REQUEST_PERIOD,
       QKAGPS_DEFAULT_EPHEMERIS_REFRESH_PERIOD, 0x8001, 0x8018, QkAidingEphemerisRefresh},
      {3, "Ionosphere", 12, &gQkIonosphereAdmCallbacks,
       QKAGPS_DEFAULT_IONOSPHERE_EXPIRATION_PERIOD, QKAGPS_DEFAULT_IONOSPHERE_UPDATE_PERIOD,
       QKAGPS_DEFAULT_IONOSPHERE_PENDING_REQUEST_PERIOD, QKAGPS_DEFAULT_IONOSPHERE_REFRESH_PERIOD,
       0x8006, 0x801A, QkAidingIonosphereRefresh},
      {10, "Bits", 2988, &gQkBitsAdmCallbacks, QKAGPS_DEFAULT_BITS_EXPIRATION_PERIOD,
       QKAGPS_DEFAULT_BITS_UPDATE_PERIOD, QKAGPS_DEFAULT_BITS_PENDING_REQUEST_PERIOD,
       QKAGPS_DEFAULT_BITS_REFRESH_PERIOD, 0x800F, 0x801B, QkAidingBitsRefresh},
      {11, "TLM", 664, &gQkTlmAdmCallbacks, QKAGPS_DEFAULT_TLM_EXPIRATION_PERIOD,
       QKAGPS_DEFAULT_TLM_UPDATE_PERIOD, QKAGPS_DEFAULT_TLM_PENDING_REQUEST_PERIOD,
       QKAGPS_DEFAULT_TLM_REFRESH_PERIOD, 0x8009, 0x801C, QkAidingTlmRefresh},
      {14, "SAEphemeris", 2019, &gQkEphemerisAdmCallbacks,
       QKAGPS_DEFAULT_EPHEMERIS_EXPIRATION_PERIOD, QKAGPS_DEFAULT_EPHEMERIS_UPDATE_PERIOD,
       QKAGPS_DEFAULT_EPHEMERIS_PENDING_REQUEST_PERIOD, QKAGPS_DEFAULT_EPHEMERIS_REFRESH_PERIOD,
       0x8010, 0x8010, nullptr},
  };
  for (const TTypeRow& r : rows) {
    // Several types may point to one callback set: 1 and 12 share the almanac's, 2 and 14 the
    // ephemeris'. A change to a shared set therefore affects both of its types.
    const TQkAdmStoreCallbacks& c = *r.callbacks;
    int rc = QkAdmSet(adm, r.type, r.name, r.size, c.getTime, c.set, c.clear, c.isRequired,
                      c.isExpired, r.refreshFn);
    // Skipped when the slot could not be set, so that rc still carries the first failure when it
    // is tested at the end of the row.
    if (rc >= 0) rc = QkAdmPeriodsSet(adm, r.type, r.expiration, r.update, r.pending, r.refresh);
    if (rc >= 0) rc = QkAdmCommSet(adm, r.type, r.requestId, r.initialRequestId);
    if (rc < 0) return rc;
  }
  // Reached only after every row has succeeded; the result of setting the mask becomes the result
  // of the whole registration.
  return AdmSetDataTypesAllowed(adm, kQkAdmDataTypesAllowed);
}

// Writes the thresholds, the tunables and their pending copy first, then the remaining members
// group by group. It expects a zero-filled record: flag bits are only added, some arrays are
// filled only from index 3, and members not named here keep their contents. It has to run before
// the flow manager starts, since FmRun sizes its snap buffer from a value set here.
int QkAgpsDefaultsConfig(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // The result can be ignored: the function fails only for null, and the address of a member of a
  // valid context is not null.
  QkDefaultsThresholds(&d->spThresholds);
  DefaultsTunables(&d->config);
  // Must follow the filling of config. Both blocks then start out equal, with no difference
  // between the active and the pending values.
  d->pending = d->config;
  d->updateSystemTime = QK_GPS_DEFAULT_UPDATE_SYSTEM_TIME;
  d->cancelSnapRecoveryUseClearOverrun = QK_GPS_DEFAULT_CANCEL_SNAP_RECOVERY_USE_CLEAR_OVERRUN;
  d->saveLastPositionPeriod = QKAGPS_DEFAULT_LAST_POSITION_SAVE_PERIOD_SEC;
  d->maxSpeed = QKAGPS_DEFAULT_MAX_SPEED;
  d->agpsElevationLimitDeg[0] = QKAGPS_DEFAULT_AGPS_ELEVATION_LIMIT_DEGREE;
  d->agpsElevationLimitDeg[1] = QKAGPS_DEFAULT_AGPS_ELEVATION_LIMIT_DEGREE;
  // The flag is only ever added here, so a zero constant does not clear a bit that is already set.
  // OpenHeightDatabase tests this bit at start-up and clears it itself when the database cannot be
  // opened.
  if (QKAGPS_DEFAULT_HI_MAP_ENABLE != 0) QkAgpsWordOr(d->fmState, kQkFmStateHiMapEnabled);
  if (QKAGPS_DEFAULT_AGPS_OUTPUT_FIRST_FIX != 0) QkAgpsWordOr(d->fmState, kQkFmStateOutputFirstFix);

  // InitSteps compares this source with kQkPositionSourceNetwork and seeds the saved navigation
  // fixes only when it is higher and the time is synchronised.
  d->initialPositionSource = kQkPositionSourceNone;
  d->initialPositionSave = QK_DEFAULT_INITIAL_POSITION_SAVE;
  // Only the altitude is given a default. FmInitializeNav needs a non-zero latitude, or a non-zero
  // longitude together with an altitude, so this value alone does not pass for a last good fix.
  d->lastValidPosition.altitude = QKAGPS_DEFAULT_INITIAL_ALT;
  d->initialTimeSave = QK_DEFAULT_INITIAL_TIME_SAVE;

  d->initialDrift = QKAGPS_DEFAULT_INITIAL_DRIFT_PPM;
  d->tcxoAgeingErr = QKAGPS_DEFAULT_TCXO_AGEING_ERR;
  d->tcxoProductionErr = QKAGPS_DEFAULT_TCXO_PRODUCTION_ERR;
  d->tcxoTemperatureErr = QKAGPS_DEFAULT_TCXO_TEMPERATURE_ERR;
  d->tcxoCalExpPeriod = QKAGPS_DEFAULT_TCXO_CALIBRATION_EXPIRATION_PERIOD;
  // A non-zero value makes QkAgpsFMInit create the coprocessor, and a failure there fails the
  // whole initialisation.
  d->useCoprocessor = QK_DEFAULT_USE_COPROCESSOR;

  d->outputThreadPriority = QKAGPS_DEFAULT_OUTPUT_THREAD_PRIORITY;
  d->outputDepth = QKAGPS_DEFAULT_NAV_HISTORY_DEPTH;
  d->blinkingMaxDepth = QKAGPS_DEFAULT_BLINKING_SAT_DEPTH;
  d->fmThreadHighPriorityLevel = QKAGPS_DEFAULT_FM_THREAD_HIGH_PRIORITY_LEVEL;
  d->fmThreadLowPriorityLevel = QKAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL;
  d->dpmLearningPeriod = QKAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC;
  // Every request slot is marked free with its other fields zero or null, so no slot looks taken
  // before the first request.
  for (TQkDpmRequest& request : d->dpmRequests) request = {kQkDpmStateFree, 0, nullptr, 0, 0};
  d->dpmActive = kQkDpmNoActive;
  // Each entry holds the minimum usage, the maximum usage and the high priority level, in that
  // order.
  d->dpmConfig[0] = {QKAGPS_DEFAULT_DPM_CONFIG1_MIN_USAGE, QKAGPS_DEFAULT_DPM_CONFIG1_MAX_USAGE,
                     QKAGPS_DEFAULT_DPM_CONFIG1_HIGH_PRIORITY_LEVEL};
  d->dpmConfig[1] = {QKAGPS_DEFAULT_DPM_CONFIG2_MIN_USAGE, QKAGPS_DEFAULT_DPM_CONFIG2_MAX_USAGE,
                     QKAGPS_DEFAULT_DPM_CONFIG2_HIGH_PRIORITY_LEVEL};
  for (TQkDpmSlotPeriods& slot : d->dpmSlotPeriods) {
    slot = {QKAGPS_DEFAULT_DPM_PRIORITY_SLOT_PERIOD, QKAGPS_DEFAULT_DPM_PRIORITY_SLOT_PERIOD};
  }
  d->basePriority = QKAGPS_DEFAULT_BASE_PRIORITY;
  d->basePriority1 = QKAGPS_DEFAULT_BASE_PRIORITY1;
  d->basePriority2 = QKAGPS_DEFAULT_BASE_PRIORITY2;
  d->idleMode = QKAGPS_DEFAULT_IDLE_MODE;

  d->firstSnapFile = QKAGPS_DEFAULT_FIRST_SNAP_FILE;
  d->timeScale = QKAGPS_DEFAULT_TIME_SCALE;

  d->maxSatForDopLimit = QKAGPS_DEFAULT_MAX_SAT_FOR_DOP_LIMIT;
  d->gdopLimit = QKAGPS_DEFAULT_GDOP_LIMIT;
  d->hdopLimit = QKAGPS_DEFAULT_HDOP_LIMIT;
  d->vdopLimit = QKAGPS_DEFAULT_VDOP_LIMIT;
  d->hdopLimit3Sats = QKAGPS_DEFAULT_HDOP_LIMIT_3_SATS;
  d->hdopLimit4Sats = QKAGPS_DEFAULT_HDOP_LIMIT_4_SATS;
  d->filterHeadingReport = QKAGPS_DEFAULT_FILTER_HEADING_REPORT_ENABLE;
  d->maxAllowedSpeedToDisableBasedOnNavQuality =
      QKAGPS_DEFAULT_MAX_ALLOWED_SPEED_TO_DISABLE_BASED_ON_NAV_QUALITY;
  d->maxAllowedSpeedToDisableOnVehicleMode = QKAGPS_DEFAULT_MAX_ALLOWED_SPEED_TO_DISABLE_ON_VEHICLE_MODE;
  d->maxAllowedSpeedToDisableOnPedestrianMode =
      QKAGPS_DEFAULT_MAX_ALLOWED_SPEED_TO_DISABLE_ON_PEDESTRIAN_MODE;
  // This is the database's file name. OpenHeightDatabase tries the name as it stands, and if that
  // fails it puts configFolder in front of the default name and overwrites this member with the
  // result.
  CopyText(d->hiMapName, QKAGPS_DEFAULT_DB_FILE_NAME);

  d->driftUpdateMinSatsInUse = QKAGPS_DEFAULT_DRIFT_UPDATE_MIN_SATS_IN_USE;
  d->driftUpdateMaxSnaps = QKAGPS_DEFAULT_DRIFT_UPDATE_MAX_SNAPS;
  d->driftUpdateMinDiffForExitToHs = QKAGPS_DEFAULT_DRIFT_UPDATE_MIN_DIFF_FOR_HS_PPM;
  d->driftUpdateMinDiffForSave = QKAGPS_DEFAULT_DRIFT_UPDATE_MIN_DIFF_TO_SAVE_HZ;
  d->highMaxBadSnaps = QKAGPS_DEFAULT_MAX_BAD_SNAPS_IN_HIGH_SANSITIVITY;
  d->highMinSatsInUse = QKAGPS_DEFAULT_MIN_SATS_IN_HIGH_SANSITIVITY;
  d->highMinAvrSnr = QKAGPS_DEFAULT_MIN_AVR_SNR_IN_HIGH_SANSITIVITY;
  d->highMinSatsWithTlm = QKAGPS_DEFAULT_MIN_SATS_WITH_TLM_IN_HIGH_SANSITIVITY;
  d->ultraHighMinGoodSnaps = QKAGPS_DEFAULT_MIN_GOOD_SNAPS_IN_ULTRAHIGH_SANSITIVITY;
  d->ultraHighMaxSatsInUse = QKAGPS_DEFAULT_MAX_SATS_IN_ULTRAHIGH_SANSITIVITY;
  d->ultraHighMinSnr = QKAGPS_DEFAULT_MIN_SNR_ULTRAHIGH_SANSITIVITY;
  std::memcpy(d->exitTrackFilterWeight, QKAGPS_DEFAULT_EXIT_TRACKING_FILTER_WEIGHT, 4);
  d->adaptiveSnapBufferLength = QKAGPS_DEFAULT_ADAPTIVE_SNAP_BUFFER_LENGTH;
  // The copy starts at index 3 and leaves the first three entries as they were. The 14 counts
  // bytes, as do the other literal sizes in these copies, so a change of element type or table
  // length must change them too.
  std::memcpy(d->adaptiveSnapOK + 3, QKAGPS_DEFAULT_ADAPTIVE_SNAP_OK, 14);
  std::memcpy(d->adaptiveSnapUP + 3, QKAGPS_DEFAULT_ADAPTIVE_SNAP_UP, 14);
  std::memcpy(d->integrationSnrNoneCoherent, QKAGPS_DEFAULT_MIN_SNR_INTEG_LEN_NONE_COHERENT, 5);
  std::memcpy(d->integrationSnrCoherent, QKAGPS_DEFAULT_MIN_SNR_INTEG_LEN_COHERENT, 5);

  d->verifyAidingMinSats = QKAGPS_DEFAULT_VERIFY_AIDING_MIN_SATS;
  d->verifyAidingMaxFaliure = QKAGPS_DEFAULT_VERIFY_AIDING_MAX_FALIURE;
  d->verifyAidingPeriodSec = QKAGPS_DEFAULT_VERIFY_AIDING_PERIOD;
  d->verifyAidingThreshold = QKAGPS_DEFAULT_VERIFY_AIDING_SNR_THRESHOLD;
  d->altValidationRadius = QKAGPS_DEFAULT_ALT_VALIDATION_RADIUS;
  d->agpsForceIniPos = QKAGPS_DEFAULT_AGPS_FORCE_INI_POS;
  d->extraSnapDopLimit[0] = QKAGPS_DEFAULT_EXTRA_SNAP_DOP_LIMIT1;
  d->extraSnapDopLimit[1] = QKAGPS_DEFAULT_EXTRA_SNAP_DOP_LIMIT2;
  d->extraSnapDopLimit[2] = QKAGPS_DEFAULT_EXTRA_SNAP_DOP_LIMIT3;
  // The remainder keeps the product within 32 bits: the largest, 4095 * 524288, is 2146959360. A
  // length of 3 gives 1572864 bytes, while 4096 would wrap to 0.
  u32 snap = (QKAGPS_MAX_SNAP_LENGTH_IN_SEC % 4096u) * 524288u;
  // At least 1048576 bytes are kept, so a length of 0 or 1 is raised to what 2 would give. FmRun
  // allocates with this size, QkFmJobTable derives pad sizes from it and FmStop frees with it, so
  // it must not change while the buffer exists.
  d->snapBufferSize = snap < 1048576u ? 1048576u : snap;

  d->aidingFilterMinSnr = QKAGPS_DEFAULT_AWT_MIN_SNR;
  d->aidingFilterMinSats = QKAGPS_DEFAULT_AWT_NUM_OF_SATS;
  // Ordered by satellite count, from 3 to 14, because the position in this list decides the index
  // in the context's table.
  const u32 intervals[12] = {
      QKAGPS_DEFAULT_3SATS_MIN_INTERVAL,  QKAGPS_DEFAULT_4SATS_MIN_INTERVAL,
      QKAGPS_DEFAULT_5SATS_MIN_INTERVAL,  QKAGPS_DEFAULT_6SATS_MIN_INTERVAL,
      QKAGPS_DEFAULT_7SATS_MIN_INTERVAL,  QKAGPS_DEFAULT_8SATS_MIN_INTERVAL,
      QKAGPS_DEFAULT_9SATS_MIN_INTERVAL,  QKAGPS_DEFAULT_10SATS_MIN_INTERVAL,
      QKAGPS_DEFAULT_11SATS_MIN_INTERVAL, QKAGPS_DEFAULT_12SATS_MIN_INTERVAL,
      QKAGPS_DEFAULT_13SATS_MIN_INTERVAL, QKAGPS_DEFAULT_14SATS_MIN_INTERVAL};
  // The offset of 3 makes the table indexable by the satellite count itself: the 3-satellite
  // interval lands at index 3 and the 14-satellite one at index 14. Entries 0 to 2 are not
  // written.
  std::memcpy(d->ncfixMinInterval + 3, intervals, sizeof(intervals));
  d->lteIntegrityMinSats = QKAGPS_DEFAULT_LTE_INTEGRITY_MIN_SATS;
  d->lteIntegrityMaxHdop = QKAGPS_DEFAULT_LTE_INTEGRITY_MAX_HDOP;

  CopyText(d->dataFolder, DEFAULT_XML_FILE_PATH);
  // The system path replaces the XML path only when it is not empty; otherwise the folder written
  // just before stays in force.
  if (QKAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH[0] != '\0') {
    CopyText(d->dataFolder, QKAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH);
  }
  CopyText(d->outputFolder, DEFAULT_OUTPUT_FOLDER_PATH);
  CopyText(d->mainConfigFileName, "SorvaneEngine.xml");
  CopyText(d->saveFileName, "SorvaneEngine.sav");
  // A placeholder until InitSteps calls QkSystemIdGet on the same buffer. The last byte is not
  // written here, so its terminating zero comes from the record having been zero-filled.
  std::strncpy(d->systemId, "System ID not available", kQkAgpsSystemIdSize - 1);
  return EQkOk;
}
