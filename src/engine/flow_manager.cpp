// The flow manager, its initialisation and stop, and the watchdog (see the header).
#include "engine/flow_manager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_workers.h"
#include "acquisition/spot_cfix.h"
#include "common/comm/comm_mgr.h"
#include "common/event.h"
#include "common/file.h"
#include "common/history.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/notification_monitor.h"
#include "common/os/os_android_log.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/state_machine.h"
#include "common/system_init.h"
#include "common/thread.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "config/properties/properties.h"
#include "engine/calibration.h"
#include "engine/drift.h"
#include "engine/engine_api.h"
#include "engine/fm_update.h"
#include "engine/hw_recovery.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "engine/mode_control.h"
#include "engine/mode_tables.h"
#include "engine/output_thread.h"
#include "engine/results.h"
#include "engine/standins.h"
#include "engine/status_file.h"
#include "hardware/hardware.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "position/first_fix.h"
#include "position/geodesy.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"
#include "records/coldstart_jobs.h"
#include "records/raw_results.h"
#include "tracking/bit_detect.h"
#include "tracking/bit_sync.h"
#include "tracknav/height_database.h"

namespace {

constexpr const char* kFnInit = "QkAgpsFMInit";
constexpr const char* kFnRun = "FmRun";
constexpr const char* kFnStop = "FmStop";
constexpr const char* kFnHiMap = "QkHiMapInit";

constexpr u32 kSideStack = 4096;
constexpr u32 kMaintenanceStack = 0x8000;
constexpr u32 kJobsStack = 0x6000;
constexpr u32 kSideLevel = 7;
constexpr u32 kMaintenanceLevel = 2;
constexpr u32 kMaintenanceMaxBase = 3;
constexpr u32 kMaxBase = 8;
constexpr u32 kJobsLevel = 3;
constexpr u32 kEmptyPollUs = 500000;
constexpr u32 kShutdownWaitUs = 60000;
constexpr u32 kMillisecondUs = 1000;
constexpr u32 kAdmSaveMask = 0x260F;
constexpr u32 kDataUpdatedAll = 0xFFFF;
constexpr u32 kTimeChangeNotification = 2;
constexpr double kSpeedOfLight = 299792458.0;
constexpr float kSavedFixVariance = 100.0f;
constexpr double kDegreesToRadians = M_PI / 180.0;

std::atomic<int> gStopFlag{0};
std::atomic<u8> gWatchdogOff{0};
std::atomic<int> gEngineStopped{0};

using TCloseCallback = void (*)(void* context, int code);

void Log(int level, const char* function, const char* text) {
  qkxlog_with_arguments(level, kQkLogModuleFm, function, "%s", text);
}

// The verification job of the mode control and the modes' jobs from their tables.
constexpr u32 kVerifyConditionsJob = 14;

// A thread of the flow manager: signalled (so a wait ends) and destroyed; null is skipped.
void EndThread(TQkThread** thread) {
  if (*thread == nullptr) return;
  QkThreadSignalShutdown(*thread);
  QkThreadEventSignal(*thread);
  QkThreadDestroy(thread);
}

void EndEvent(TQkEvent* event, bool signal) {
  if (*event == nullptr) return;
  if (signal) QkEventSignal(*event);
  QkEventDestroy(event);
}

void EndLock(TQkLock* lock) {
  if (*lock != nullptr) QkLockDestroy(lock);
}

// One saved fix of the navigation initialisation from a position in degrees: ECEF through the
// degree conversion, latitude and longitude kept in radians (the unit of the navigation
// results the tracking compares them with).
void SaveFix(const TQkAgpsPosition& p, double clockBias, TQkSavedFix* fix) {
  TQkLla lla{p.latitude, p.longitude, p.altitude};
  TQkEcef ecef{};
  Lla2Ecef(&lla, &ecef);
  fix->valid = 1;
  fix->week = p.timestamp.week;
  fix->seconds = p.timestamp.seconds;
  fix->nanoseconds = p.timestamp.nanoseconds;
  fix->latitude = p.latitude * kDegreesToRadians;
  fix->longitude = p.longitude * kDegreesToRadians;
  fix->height = p.altitude;
  fix->x = ecef.x;
  fix->y = ecef.y;
  fix->z = ecef.z;
  fix->horizontalVariance = kSavedFixVariance;
  fix->verticalVariance = kSavedFixVariance;
  fix->clockBias = clockBias;
}

}  // namespace

int FmInitializeNav(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const double bias = (d->clockBiasOffsetMs / 1000.0 + d->clockBiasOffsetNs * 1e-9) * kSpeedOfLight;
  TQkNavQcParam& qc = d->navQc;
  const TQkAgpsPosition& good = d->lastValidPosition;
  if (std::fabs(good.latitude) > 1e-9 ||
      (std::fabs(good.longitude) > 1e-9 && std::fabs(good.altitude) > 1e-9)) {
    SaveFix(good, bias, &qc.lastGoodFix);
  }
  SaveFix(d->lastPosition, bias, &qc.lastFix);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "FmInitializeNav LastGoodFix.valid %d, time %d %d\r\n", qc.lastGoodFix.valid,
                 qc.lastGoodFix.week, qc.lastGoodFix.seconds);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "FmInitializeNav LastGoodFix.rcvrClkBias %f, pos[%f %f %f] time %d %d \r\n",
                 qc.lastGoodFix.clockBias, qc.lastGoodFix.x, qc.lastGoodFix.y, qc.lastGoodFix.z,
                 qc.lastGoodFix.week, qc.lastGoodFix.seconds);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "FmInitializeNav LastFix pos[%f %f %f] time %d %d \r\n", qc.lastFix.x, qc.lastFix.y,
                 qc.lastFix.z, qc.lastFix.week, qc.lastFix.seconds);
  return EQkOk;
}

namespace {

// Steps 1 to 13 of the initialisation; the first failing step's code.
int InitSteps(TQkAgpsData* d) {
  int rc = QkEventCreate(&d->timeSyncEvent, "TimeSync");
  if (rc >= 0) rc = QkEventCreate(&d->modeSwitchEvent, "ModeSwitch");
  if (rc >= 0) rc = QkEventCreate(&d->hotStartEvent, "HotStartEvent");
  // The results ring with its "SharedResults" and "SatList" locks (made at create when
  // the memory was there; made here otherwise).
  if (rc >= 0) rc = QkAgpsResultsCreate(d);
  if (rc >= 0) rc = QkEventCreate(&d->aidedNcfixEvent, "AidedNcfixEvent");
  if (rc >= 0) rc = QkEventCreate(&d->aidedNcfixEndEvent, "AidedNcfixEndEvent");
  if (rc >= 0) rc = QkLockCreate(&d->aidedNcfixResultsLock, "AidedNcfixResultsLock");
  if (rc >= 0) rc = QkLockCreate(&d->maintenanceSnapResultsLock, "MaintenanceSnapResultsLock");
  if (rc < 0) return rc;

  // Every message the protocols deliver reaches the engine with the engine as its context.
  for (u16 type = 1; type < kQkMessageTypes; ++type) {
    rc = QkCommSetMsgHandler(d->commMgr, nullptr, type, nullptr, d);
    if (rc < 0) return rc;
  }
  for (u16 request : {static_cast<u16>(kQkMessageRequest | EQkMsgPropSet),
                      static_cast<u16>(kQkMessageRequest | EQkMsgPropGet),
                      static_cast<u16>(kQkMessageRequest | EQkMsgCommand)}) {
    rc = QkCommSetMsgHandler(d->commMgr, nullptr, request, nullptr, d);
    if (rc < 0) return rc;
  }
  rc = QkCommStart(d->commMgr);
  if (rc < 0) return rc;

  QkSystemIdGet(d->systemId, kQkAgpsSystemIdSize);
  rc = FmInitializeHardware(d);
  if (rc < 0) return rc;

  int monitor = QkSystemNotificationMonitorCreate(&d->notificationMonitor);
  if (monitor >= 0) {
    monitor = QkSystemNotificationMonitorRegister(d->notificationMonitor, kTimeChangeNotification,
                                                  FmTimeChangeNotifHandler, d);
  }
  if (monitor < 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFnInit, "aDf,%d", monitor);
  }

  rc = QkEventCreate(&d->shutdownEvent, "Shutdown Event");
  if (rc < 0) return rc;

  if (LoadConfigFile(d, d->timestampFileName) < 0) d->lastPositionMissing = 1;

  CheckDriftCalibrationCondition(d);
  QkAgpsWordOr(d->dataUpdated, kDataUpdatedAll);
  d->configChanged = 1;
  QkAgpsAbortSet(d, 0);
  FmUpdateData(d);

  std::memcpy(d->lastPositionEcefCopy, d->lastPositionEcef, sizeof d->lastPositionEcefCopy);
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                 "FmInitializeNav lastPositionEcef x %f timeSync %d posSrc %d\r\n",
                 d->lastPositionEcefCopy[0], d->timeSync, d->initialPositionSource);
  if (d->initialPositionSource > kQkPositionSourceNetwork && d->timeSync == 1) FmInitializeNav(d);

  rc = FmCreateTracking(d);
  if (rc < 0) return rc;
  if (d->navigationHistory == nullptr) {
    rc = QkHistoryCreate(&d->navigationHistory, kQkNavigationHistoryRecord,
                         kQkNavigationHistoryDepth);
    if (rc < 0) return rc;
  }
  // The cold start's measurement history is made with the results ring (QkAgpsResultsCreate).
  return rc;
}

// Step 2 of the start-up: the terrain-height database when it is enabled.
void OpenHeightDatabase(TQkAgpsData* d) {
  if ((QkAgpsWordLoad(d->fmState) & kQkFmStateHiMapEnabled) == 0) {
    Log(QKLOG_INFO, kFnHiMap, "c4");
    return;
  }
  if (QkHeightDatabaseCreate(&d->heightDatabase, d->hiMapName) >= 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFnHiMap, "c6,%s", d->hiMapName);
    return;
  }
  char path[2 * kQkAgpsPathSize];
  std::snprintf(path, sizeof path, "%s%s", d->configFolder, QKAGPS_DEFAULT_DB_FILE_NAME);
  std::strncpy(d->hiMapName, path, kQkAgpsPathSize - 1);
  d->hiMapName[kQkAgpsPathSize - 1] = '\0';
  if (QkHeightDatabaseCreate(&d->heightDatabase, d->hiMapName) >= 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFnHiMap, "c6,%s", d->hiMapName);
    return;
  }
  QkAgpsWordClear(d->fmState, kQkFmStateHiMapEnabled);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFnHiMap, "c5,%s", d->hiMapName);
}

// The unaided acquisition's satellite groups on workers of their own, as many as the cores the
// process may use (at most 4). A single core or a pool that cannot start leaves the searches
// on the job's own thread, with the same results: logged, not a reason to stop.
void StartNcfixWorkers(TQkAgpsData* d) {
  const int workers = QkNcfixWorkersFromCores();
  if (workers < 2) return;
  const int rc = QkNcfixWorkersCreate(&d->ncfixWorkers, workers, &d->spThresholds.ncfix);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFnRun, "ncw3,%d,%d", rc, workers);
    return;
  }
  QkNcfixWorkersInstall(d->ncfixWorkers);
}

// Steps 4 to 6 of the start-up: the side threads, the initialisation and the executors.
int StartThreads(TQkAgpsData* d) {
  int rc = QkThreadStart(&d->dpmsThread, "DPMS", DpmSchedulerThread, kSideStack, d, d->threadValue,
                         kSideLevel, kMaxBase);
  if (rc >= 0) rc = QkAgpsFMInit(d);
  if (rc >= 0) rc = QkHardwareHiResCounterFrequencyMeasureStart(d->hardware);
  if (rc < 0) return rc;

  rc = QkThreadStart(&d->dpmmThread, "DPMM", dynamicPriorityManagmentThread, kSideStack, d,
                     d->threadValue, kSideLevel, kMaxBase);
  QkMemoryTrackerDump("After init: ");
  if (rc >= 0) {
    rc = QkThreadStart(&d->maintenanceThread, "MANT", maintenanceThread, kMaintenanceStack, d,
                       d->threadValue, kMaintenanceLevel, kMaintenanceMaxBase);
  }
  if (rc >= 0) {
    rc = QkThreadStart(&d->watchdogThread, "WDOG", WatchDogThread, kSideStack, d, d->threadValue,
                       kSideLevel, kMaxBase);
  }
  constexpr TQkJobPrologue prologue = [](void* c, TQkThread* w, s32 level, u32 config,
                                         u32 importance) {
    return FmJobsProlog(static_cast<TQkAgpsData*>(c), w, static_cast<u32>(level), config,
                        importance);
  };
  constexpr TQkJobEpilogue epilogue = [](void* c, TQkThread* w, u32, u32) {
    return FmJobsEpilog(static_cast<TQkAgpsData*>(c), w);
  };
  if (rc >= 0) rc = QkJobsExecutorCreate(&d->jobsExecutorNcfix, kQkJobsQueueNcfix, prologue, epilogue);
  if (rc >= 0) rc = QkJobsExecutorCreate(&d->jobsExecutor, kQkJobsQueueMain, prologue, epilogue);
  if (rc >= 0) {
    TQkFmJobRow rows[kQkJobTypeCount];
    u32 count = 0;
    QkFmJobTable(d, rows, &count);
    for (u32 i = 0; i < count && rc >= 0; ++i) {
      const TQkFmJobRow& row = rows[i];
      const TQkJobHandler handler = QkFmJobHandler(row.type);
      if (handler == nullptr) continue;  // no mode provides it: the type stays unregistered
      TQkJobsExecutor* executor = row.ncfixExecutor != 0 ? d->jobsExecutorNcfix : d->jobsExecutor;
      rc = QkJobsExecutorSetHandler(executor, row.type, handler, d, row.padSize, row.maxBase,
                                    row.dpmConfig, row.importance);
    }
  }
  if (rc >= 0) {
    rc = QkJobsExecutorStart(d->jobsExecutorNcfix, d->threadValue, 0, "JENF", kJobsLevel, kMaxBase);
  }
  if (rc >= 0) {
    rc = QkJobsExecutorStart(d->jobsExecutor, d->threadValue, 0, "JOBE", kJobsLevel, kMaxBase);
  }
  if (rc >= 0) StartNcfixWorkers(d);
  QkMemoryTrackerDump("End of init : ");
  if (rc < 0) return rc;

  // A window too short to measure (no time passed, as on the virtual clock) keeps the
  // nominal frequency of the high-resolution counter: logged, not a reason to stop.
  const int measured = QkHardwareHiResCounterFrequencyMeasureEnd(d->hardware);
  if (measured < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFnRun, "aDh,%d", measured);
  }
  return QkNavOutputThreadStart(d);
}

bool ExitSet(const TQkAgpsData* d) { return (QkAgpsWordLoad(d->fmState) & kQkFmStateExit) != 0; }

void MainLoop(TQkAgpsData* d) {
  const TQkStateMachine* top = &AutomaticModeSM;
  while (!ExitSet(d)) {
    while (!ExitSet(d) && (QkJobsExecutorIsEmpty(d->jobsExecutor) != 1 ||
                           QkJobsExecutorIsEmpty(d->jobsExecutorNcfix) != 1)) {
      QkThreadEventWait(d->fmThread, kEmptyPollUs);
    }
    if (ExitSet(d)) break;
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag,
                   "kovrel:state machie is out,exit flag is false\n");
    QkAgpsAbortSet(d, 0);
    FmUpdateData(d);
    QkStateMachineRun(top, d, 0);
  }
}

void WatchdogEnd() {
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "WatchDog Thread Stoped !");
  QkOverFlagSet();
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "watchdog is over\n");
}

}  // namespace

int QkFmJobTable(const TQkAgpsData* d, TQkFmJobRow* rows, u32* count) {
  if (d == nullptr || rows == nullptr || count == nullptr) return EQkInvalidArgument;
  const u32 mng = BitDetectMngMemSize();
  const u32 ncfix = AutonomousNCFIX_MemSize(&d->spThresholds.ncfix);
  // "JENF"'s searches keep packed 16-ms rows in the pad's tail past their own bytes, so that
  // the passes and later searches of one snap pack each row once: room for every row of the
  // longest snap they read (the search jobs' sample area, the snap buffer the aided detection
  // reads in place; 2-bit rows), up to the store's limit.
  // The most a search carves in front of the store: the unaided manager's plain path runs the
  // plain manager behind its own pieces.
  const u32 longest = std::max(kQkSearchJobSampleBytes, d->snapBufferSize);
  const int storeRows = static_cast<int>(std::min<u32>(longest / kNcfixRowRaw2Bit, kNcfixRowStoreSlots));
  const u32 carved = std::max(ncfix, kAutoNcfixPiecesBytes + NCFIX_MemSize(&d->spThresholds.ncfix));
  const u32 ncfixRows = carved + NcfixRowStoreBytes(storeRows);
  const u32 bits = BitDetectMemSize();
  constexpr u8 J = 0;  // "JOBE"
  constexpr u8 N = 1;  // "JENF"
  const TQkFmJobRow table[] = {
      {0, J, mng, 4, 0, 5},   {1, J, mng, 4, 0, 5},    {2, J, mng, 4, 0, 5},
      {3, J, mng, 4, 0, 5},   {4, J, mng, 4, 0, 5},    {6, J, mng, 4, 0, 5},
      {8, J, mng, 4, 0, 5},   {12, J, mng, 4, 0, 5},   {5, N, ncfixRows, 4, 0, 4},
      {7, N, ncfixRows, 4, 0, 4}, {9, J, SpotCfix_MemSize(), 4, 0, 4},
      {10, N, ncfixRows, 4, 0, 5}, {11, J, bits, 4, 0, 5}, {13, J, kQkColdStartMemSize, 4, 0, 5},
      {14, J, ncfix, 3, 0, 4}, {15, N, ncfixRows, 4, 0, 5}, {16, N, ncfixRows, 4, 0, 5},
      {17, J, NavFirstFixAutonomous_MemSize(), 4, 0, 5}, {18, J, bits, 4, 0, 5},
      {19, J, bits, 4, 0, 5}};
  static_assert(sizeof table / sizeof table[0] == kQkJobTypeCount - 1);
  std::memcpy(rows, table, sizeof table);
  *count = kQkJobTypeCount - 1;
  return EQkOk;
}

TQkJobHandler QkFmJobHandler(u32 type) {
  if (type == kVerifyConditionsJob) return HandleVerifyConditions;
  return QkFmModeJobHandler(type);
}

int QkAgpsFMInit(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  int rc = InitSteps(d);
  if (d->useCoprocessor != 0) {
    const int size = MaxCoprocessorSize(AutonomousNCFixSize(), BitDetectSize());
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFnInit, "aDg,%d", size);
    if (rc >= 0) rc = QkCoprocessorCreate();
  }
  if (rc >= 0) d->dpmLock = 0;  // the priority table's spin word starts free
  QkAgpsWordOr(d->fmState, kQkFmStateInitialised);
  return rc;
}

int FmRun(TQkThread* self) {
  if (self == nullptr || self->context == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(self->context);

  int rc = QkHardwareAllocateBuffer(d->hardware, d->snapBufferSize, &d->snapBuffer);
  if (rc == EQkNotSupported) {
    QkHardwareFreeBuffer(d->hardware, d->snapBufferSize, &d->snapBuffer);
    rc = QkHardwareAllocateBuffer(d->hardware, d->snapBufferSize, &d->snapBuffer);
    if (rc < 0) {
      QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag,
                     " \n &&&&&&&&& QkHardwareAllocateBuffer  error twices! \n");
      return rc;
    }
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag,
                   " \n&&&&&&&& after QkHardwareFreeBuffer and get buffer againe \n");
  }
  if (rc >= 0 && d->snapBuffer != nullptr) OpenHeightDatabase(d);

  s32 status = 0;
  QkStatusFileRead(&status);
  if (status == kQkStatusCrash) {
    QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "last time oops is triger,just idle off\n");
  } else if (rc >= 0) {
    QkAgpsIdleOn(d);
  }

  if (const TQkTrackModes* modes = QkFmTrackModes(); modes != nullptr && modes->prepareAtStart) {
    modes->prepareAtStart(d);
  }
  if (rc >= 0) rc = StartThreads(d);
  if (rc >= 0) {
    MainLoop(d);
  } else {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFnRun, "aDe,%d", rc);
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "flow manager start-up failed (%d): %s",
                   rc, QkErrorGetText(rc));
  }

  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "note:fm run is over");
  QkAgpsAbortSet(d, 1);
  QkAgpsWordOr(d->fmState, kQkFmStateExit);
  FmStop(d, d->watchdogFired == 0 ? 1 : 0);
  return EQkOk;
}

int FmStop(TQkAgpsData* d, int save) {
  if (d == nullptr) return EQkInvalidArgument;
  if (gEngineStopped.exchange(1) != 0) {
    if (d->shutdownEvent != nullptr) QkEventSignal(d->shutdownEvent);
    return EQkOk;
  }
  Log(QKLOG_INFO, kFnStop, "c2Z");
  Log(QKLOG_INFO, kFnStop, "c2k");
  d->snapCancelled = 1;
  if (d->hardware != nullptr) QkHardwareSnapCancel(d->hardware, 0, nullptr);
  Log(QKLOG_INFO, kFnStop, "c2j");

  if (save == 1 && d->adm != nullptr && d->adm->lock != nullptr) {
    u32 types = 0;
    if (AdmSaveRequired(d->adm, kAdmSaveMask, &types) >= 0 && types != 0) FmSaveData(d, types);
  }
  if (d->heightDatabase != nullptr) QkHeightDatabaseDestroy(&d->heightDatabase);

  if (d->commMgr != nullptr) QkCommStop(d->commMgr);
  Log(QKLOG_INFO, kFnStop, "c2d");
  if (d->measureHistory != nullptr) QkHistoryDestroy(&d->measureHistory);
  Log(QKLOG_INFO, kFnStop, "c2c");
  QkSpDestroy();
  if (d->workPad != nullptr) QkMemoryFree(&d->workPad);
  d->workPadSize = 0;
  d->workPadSizeInUse = 0;
  Log(QKLOG_INFO, kFnStop, "c2b");

  d->dpmActive = kQkDpmNoActive;
  EndThread(&d->dpmmThread);
  d->dpmLock = 0;
  Log(QKLOG_INFO, kFnStop, "c29");

  // The pool first: removing it waits for the search that holds it (on "JENF", whose own
  // destroy below waits for that job anyway).
  if (d->ncfixWorkers != nullptr) QkNcfixWorkersDestroy(&d->ncfixWorkers);
  if (d->jobsExecutor != nullptr) QkJobsExecutorDestroy(&d->jobsExecutor);
  if (d->jobsExecutorNcfix != nullptr) QkJobsExecutorDestroy(&d->jobsExecutorNcfix);
  Log(QKLOG_INFO, kFnStop, "c28");
  EndThread(&d->dpmsThread);
  Log(QKLOG_INFO, kFnStop, "c27");
  QkNavOutputThreadStop(d);
  Log(QKLOG_INFO, kFnStop, "c26");
  EndThread(&d->maintenanceThread);
  QkAgpsResultsFree(d);
  Log(QKLOG_INFO, kFnStop, "c25");
  if (d->adm != nullptr && d->adm->lock != nullptr) AdmDestroy(d->adm);
  Log(QKLOG_INFO, kFnStop, "c24");

  EndEvent(&d->aidedNcfixEvent, true);
  EndEvent(&d->aidedNcfixEndEvent, true);
  EndLock(&d->aidedNcfixResultsLock);
  EndLock(&d->maintenanceSnapResultsLock);
  EndEvent(&d->timeSyncEvent, false);
  EndEvent(&d->modeSwitchEvent, false);
  EndEvent(&d->hotStartEvent, false);
  // Created by the cold start's first search snap; its job ended with the executors above.
  EndEvent(&d->coldStart.resultsEvent, false);
  if (d->notificationMonitor != nullptr) QkSystemNotificationMonitorDestroy(&d->notificationMonitor);
  Log(QKLOG_INFO, kFnStop, "c23");

  // The buffer goes back the way it came: through the driver, or as plain memory when the
  // driver refuses it.
  if (d->snapBuffer != nullptr && d->hardware != nullptr &&
      QkHardwareFreeBuffer(d->hardware, d->snapBufferSize, &d->snapBuffer) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFnStop, "c2a");
    if (d->snapBuffer != nullptr) {
      void* block = d->snapBuffer;
      QkMemoryFreePhysicalEx(&block, nullptr, __FILE__, __LINE__);
      d->snapBuffer = nullptr;
    }
  }
  if (d->hardware != nullptr) QkHardwareDestroy(&d->hardware);

  if (d->shutdownEvent != nullptr) QkEventSignal(d->shutdownEvent);
  // The comm manager outlives the stop: the shutdown or restart command that led here may
  // still be running inside a protocol handler on a comm thread, which returns into the
  // protocol's objects. It goes with the engine record in the daemon's stop call.
  if (save == 1 && d->commMgr != nullptr) Log(QKLOG_INFO, kFnStop, "c22");
  set_pwr_ctrl(kQkPowerOff);
  return EQkOk;
}

int FmDestroy(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  if (d->predictedSatInfo != nullptr) {
    QkPredictedSatInfoDestroy();
    void* block = d->predictedSatInfo;
    QkMemoryFree(&block);
    d->predictedSatInfo = nullptr;
  }
  d->coprocessor = nullptr;  // this build makes none
  return EQkOk;
}

int WatchDogThread(TQkThread* self) {
  if (self == nullptr || self->context == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(self->context);
  d->watchdogFired = 0;
  TQkThread* dead = nullptr;
  for (;;) {
    if (ExitSet(d)) {
      WatchdogEnd();
      return EQkOk;
    }
    dead = nullptr;
    if (QkThreadAnyRunning(&dead) != 0 || dead == nullptr) {
      QkThreadEventWait(self, kQkWatchdogPeriodUs);
      if (gWatchdogOff.load() != 0) return EQkOk;
      continue;
    }
    break;
  }
  d->watchdogFired = 1;
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "there is some thread is over,so exit");
  QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "WatchDog Thread Stoped !");
  if (ExitSet(d)) {
    WatchdogEnd();
    return EQkOk;
  }
  QkSystemKernelLogDump();
  QkLogDebugLastFuncName();
  char text[128];
  const char* last = QkLogGetLastFuncName();
  std::snprintf(text, sizeof text, "DT,%s,%s,0X%X", dead->name, last != nullptr ? last : "",
                static_cast<unsigned>(dead->stateFlags.load()));
  const bool isOutput = std::strcmp(dead->name, "OTPT") == 0;
  const bool isFm = dead == d->fmThread;
  if (!isOutput) QkAgpsSendStatus(d, text);
  QkAgpsAbortSet(d, 1);
  QkAgpsWordOr(d->fmState, kQkFmStateExit);
  if (isFm) {
    FmStop(d, 0);
  } else {
    if (d->fmThread != nullptr) QkThreadEventSignal(d->fmThread);
    if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
    if (d->shutdownEvent != nullptr) QkEventWait(d->shutdownEvent, kShutdownWaitUs);
    QkTimeSleep(kMillisecondUs);
  }
  void* callback = nullptr;
  const int found = QkContextGet("CLOSE_CALLBACK", &callback);
  if (found >= 0 && callback != nullptr) {
    reinterpret_cast<TCloseCallback>(callback)(nullptr, kQkExitWatchdog);
  }
  QkOverFlagSet();
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "watchdog is over\n");
  return found;
}

int QkOverFlag() { return gStopFlag.load(); }
void QkOverFlagSet() { gStopFlag.store(1); }
void QkFmWatchdogOffSet() { gWatchdogOff.store(1); }
void QkFmProcessFlagsReset() {
  gStopFlag.store(0);
  gWatchdogOff.store(0);
  gEngineStopped.store(0);
}
