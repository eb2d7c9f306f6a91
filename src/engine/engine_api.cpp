// Creation and initialisation of the engine context (see the header).
#include "engine/engine_api.h"
#include "engine/calibration.h"

#include <atomic>
#include <cstring>

#include "acquisition/cfix.h"
#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "common/comm/comm_mgr.h"
#include "common/comm/interfaces/comm_interfaces.h"
#include "common/file.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/os/os_driver.h"
#include "common/os/os_file.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/system_init.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "config/aiding/agps_container.h"
#include "config/aiding/almanac_defined.h"
#include "config/aiding/almanac_store.h"
#include "config/properties/engine_calls.h"
#include "config/properties/properties.h"
#include "dsp/math_init.h"
#include "common/log_sinks.h"
#include "common/thread.h"
#include "common/version.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"
#include "engine/engine_defaults.h"
#include "engine/flow_manager.h"
#include "engine/results.h"
#include "engine/status_file.h"
#include "engine/maintenance.h"
#include "engine/messages.h"
#include "engine/output_thread.h"
#include "engine/results.h"
#include "hardware/hardware.h"
#include "position/lms_solver.h"
#include "tracking/bit_sync.h"
#include "tracking/compress_raw.h"
#include "tracking/stc_c.h"
#include "tracking/stc_nc.h"
#include "tracknav/height_database.h"
#include "records/tracking.h"

namespace {

constexpr const char* kFunction = "QkAgpsInit";
// Virtual serial ports that other processes of the handset open: readable and writable by
// everybody, not executable.
constexpr const char* kVirtualPorts[] = {"/dev/ttyV0", "/dev/ttyV1"};
constexpr u32 kVirtualPortMode = 0666;
constexpr const char* kOnlineFolder = "/data/qk/online/";
constexpr const char* kAlmanacFileName = "Almanac.qk";
constexpr u32 kPowerBufferSize = 32;
constexpr u8 kBuiltInAlmanacCount = 32;

constexpr u32 kLogFilterDefaults =
    QKAGPS_DEFAULT_LOG_FILTER_FM | QKAGPS_DEFAULT_LOG_FILTER_COMM | QKAGPS_DEFAULT_LOG_FILTER_UTIL |
    QKAGPS_DEFAULT_LOG_FILTER_ADM | QKAGPS_DEFAULT_LOG_FILTER_PLATFORM |
    QKAGPS_DEFAULT_LOG_FILTER_DEBUG | QKAGPS_DEFAULT_LOG_FILTER_SUPL |
    QKAGPS_DEFAULT_LOG_FILTER_NAV | QKAGPS_DEFAULT_LOG_FILTER_APPLICATION |
    QKAGPS_DEFAULT_LOG_FILTER_NAV_REPORT | QKAGPS_DEFAULT_LOG_FILTER_HW |
    QKAGPS_DEFAULT_LOG_FILTER_SP | QKAGPS_DEFAULT_LOG_FILTER_AM | QKAGPS_DEFAULT_LOG_FILTER_SNAP;
constexpr u32 kLogShowDefaults =
    QKAGPS_DEFAULT_LOG_SHOW_DATE | QKAGPS_DEFAULT_LOG_SHOW_TIME | QKAGPS_DEFAULT_LOG_SHOW_LEVEL |
    QKAGPS_DEFAULT_LOG_SHOW_FUNCTION | QKAGPS_DEFAULT_LOG_SHOW_LINE |
    QKAGPS_DEFAULT_LOG_SHOW_THREAD_NAME | QKAGPS_DEFAULT_LOG_SHOW_THREAD |
    QKAGPS_DEFAULT_LOG_SHOW_MARKER | QKAGPS_DEFAULT_LOG_SHOW_SYSTEM |
    QKAGPS_DEFAULT_LOG_SHOW_HI_RES_TIME;

// The protocols sit above the engine: their registration is installed from above (the
// daemon, tools, tests) and run at every create, before the comm manager exists.
std::atomic<TQkProtocolsRegistration> gProtocolsRegistration{nullptr};

// What the property rows reach of the engine (they sit below it).
constexpr TQkPropEngineCalls kEngineCalls = {QkAgpsHandleCommandRequest, QkApgsHandleNewTime,
                                             QkAgpsRequestTime};

constexpr u32 Round8(u32 size) { return (size + 7u) & ~7u; }

void CopyText(char* target, const char* text) {
  std::strncpy(target, text, kQkAgpsPathSize - 1);
  target[kQkAgpsPathSize - 1] = '\0';
}

// The built-in almanac file, written only when it is missing: its folder is made first, and a
// failure to write is logged and start-up goes on.
void WriteBuiltInAlmanac() {
  char path[kQkAgpsPathSize];
  std::snprintf(path, sizeof path, "%s%s", kOnlineFolder, kAlmanacFileName);
  if (QkFileIsExists(path) == 1) return;
  QkFileMkDir(kOnlineFolder);
  TQkAlmanacData set{};
  QkAlmanacFillDefined(&set);
  set.count = kBuiltInAlmanacCount;
  set.valid = 1;
  set.week = QkAlmDefined[0].week;
  if (QkAidingAlmanacSaveQkBinary(&set, path) < 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFunction, "acP,%s", path);
  }
}

// The data folder: when it differs from the configuration folder, its levels are made and
// the "*.qk" files of the configuration folder that it does not hold yet are copied in. A
// file the data folder already holds is never replaced: it may be newer aiding data.
void PrepareDataFolder(TQkAgpsData* d) {
  if (QKAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH[0] != '\0') {
    CopyText(d->dataFolder, QKAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH);
  }
  if (std::strcmp(d->dataFolder, d->configFolder) == 0) return;
  const int made = QkFileMkDir(d->dataFolder);
  if (made != EQkOk && made != EQkAlreadyExists) return;
  // The folder search of the file module knows only a few fixed patterns, none of them
  // "*.qk", so the listing is filtered here.
  char (*names)[256] = nullptr;
  u32 count = 0;
  if (QkOsFolderList(d->configFolder, &names, &count) < 0) return;
  for (u32 i = 0; i < count; ++i) {
    const char* name = names[i];
    const size_t length = std::strlen(name);
    if (length <= 3 || std::strcmp(name + length - 3, ".qk") != 0) continue;
    char source[2 * kQkAgpsPathSize];
    char target[2 * kQkAgpsPathSize];
    std::snprintf(source, sizeof source, "%s%s", d->configFolder, name);
    std::snprintf(target, sizeof target, "%s%s", d->dataFolder, name);
    if (QkFileIsExists(target) != 1) QkFileCopy(source, target);
  }
  if (names != nullptr) QkMemoryFree(&names);
}

// Fixed starting values beside the compiled defaults.
void StartingValues(TQkAgpsData* d) {
  d->decodeLimits = {static_cast<s16>(d->spThresholds.bitMergeQualityBitsNumber),
                     static_cast<u16>(d->spThresholds.bitMergeLowQualityBit)};
  d->snapRequest.tcxoDrift = d->initialDrift;
  d->snapRequest.driftOffset = 0.0f;
  d->activeDrift = d->initialDrift;
  d->savedDrift = d->initialDrift;
  d->driftValid = 1;
  d->calibrationPeriod = kQkCalibrationPeriodMs;
  d->timeSettingAccuracy = kQkTimeSettingAccuracyMs;
  d->lastCommandCode = kQkCommandNone;
  d->initialPositionSource = kQkPositionSourceNone;
  d->clockBiasOffsetMs = 0;
  d->clockBiasOffsetNs = 0;
  d->refLocationError = 0;
  // No time is known before the first check: a fine time handed over before it must be kept.
  d->timeAccuracyClass = kQkTimeAccuracyUnknown;
  d->noHeight = 0x8000;
  d->activeSnapDuration = d->config.trackingSnapDuration & ~1u;
  d->oddDuration = d->config.trackingSnapDuration & 1u;
  d->savedBasePriority = d->basePriority;
  CopyText(d->lastPosFileName, "lastpos");
  CopyText(d->timestampFileName, "timestamp");
}

int AllocateWorkPad(TQkAgpsData* d) {
  const u32 size = QkAgpsWorkPadSize(d);
  void* block = nullptr;
  const int rc = QkMemoryAllocate(&block, size, "FM", "workPad");
  if (rc < 0) {
    d->workPad = nullptr;
    d->workPadSize = 0;
    d->workPadSizeInUse = 0;
    return rc;
  }
  d->workPad = static_cast<u8*>(block);
  d->workPadSize = size;
  d->workPadSizeInUse = size;
  return EQkOk;
}

// Steps 1 to 13 of the initialisation; the first failing step's code.
int InitSteps(TQkAgpsData* d) {
  QkAgpsWordClear(d->fmState, kQkFmStateInitialised);
  QkPropSetEngineCalls(&kEngineCalls);
  WriteBuiltInAlmanac();

  CopyText(d->configFolder, DEFAULT_XML_FILE_PATH);
  CopyText(d->mainConfigFileName, "SorvaneEngine.xml");
  CopyText(d->saveFileName, "SorvaneEngine.sav");

  u32 filter = 0;
  QkLogModuleFilterGet(&filter);
  QkLogModuleFilterSet(filter | kLogFilterDefaults);
  QkLogLevelSet(QKAGPS_DEFAULT_LOG_LEVEL);
  u32 flags = 0;
  QkLogFlagsGet(&flags);
  QkLogFlagsSet(flags | kLogShowDefaults);

  TQkUtcGpsTime utc{};
  utc.week = QKAGPS_DEFAULT_UTC_GPS_TIME_WEEK_NUMBER;
  utc.gpsMinusUtc = QKAGPS_DEFAULT_UTC_GPS_TIME_DIFF;
  int rc = QkTimeUtcGpsSet(utc);
  if (rc < 0) return rc;

  rc = QkAgpsDefaultsConfig(d);  // the thresholds record included
  if (rc < 0) return rc;
  StartingValues(d);
  PrepareDataFolder(d);

  rc = QkContextRegister("ROOT", d->dataFolder);
  if (rc < 0) return rc;
  rc = SetGlobalDataPointers(d);
  if (rc < 0) return rc;
  // The transports of the platform layer, then the protocols above the engine.
  rc = QkCommInterfacesRegister();
  if (rc < 0) return rc;
  if (const TQkProtocolsRegistration registration = gProtocolsRegistration.load()) {
    rc = registration();
    if (rc < 0) return rc;
  }
  // The fixes reach the terrain heights, and the database its tile loader, through hooks.
  QkHeightDatabaseRegisterLookup();
  QkMaintenanceRegisterTileLoader();
  rc = QkCommCreate(&d->commMgr, gCommMsgHandlers);
  if (rc < 0) return rc;
  rc = QkHardwareCreate(&d->hardware);
  if (rc < 0) return rc;
  d->snapBuffer = nullptr;
  rc = QkContextRegister("COMMMGR", d->commMgr);
  if (rc < 0) return rc;
  rc = QkHardwareCreate2ndPhase(d->hardware);
  if (rc < 0) return rc;

  rc = AllocateWorkPad(d);
  if (rc < 0) return rc;

  rc = AdmInit(d->adm);
  if (rc < 0) return rc;
  return QkAgpsAdmRegisterDataTypes(d->adm);
}

}  // namespace

int QkApiGpsSetProtocolsRegistration(TQkProtocolsRegistration registration) {
  gProtocolsRegistration.store(registration);
  return EQkOk;
}

int QkAgpsFmGetMemorySize() { return static_cast<int>(sizeof(TQkAgpsData)); }

u32 QkAgpsAllocationSize() {
  return Round8(static_cast<u32>(QkAgpsFmGetMemorySize())) + Round8(QkTrackingSizeOf()) +
         Round8(QkAgpsAdmGetMemSize());
}

int SetGlobalDataPointers(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  u8* base = reinterpret_cast<u8*>(d);
  u8* tracking = base + Round8(static_cast<u32>(QkAgpsFmGetMemorySize()));
  d->tracking = reinterpret_cast<TQkTracking*>(tracking);
  d->clearedWord = 0;
  d->adm = reinterpret_cast<TQkAgpsAdm*>(tracking + Round8(QkTrackingSizeOf()));
  return QkContextRegister("SA_EPH_AVAILABLE", &d->saEphemerisAvailable);
}

u32 QkAgpsWorkPadSize(const TQkAgpsData* d) {
  QkSpCreate();  // the exponent tables the searches share; its result does not size anything
  const u32 needs[] = {STC_MemSize(),
                       STCNC_MemSize(),
                       BitDetectMngMemSize(),
                       CompressRawMngMemSize(),
                       TrackingRankResults_MemSize(),
                       AutonomousNCFIX_MemSize(&d->spThresholds.ncfix),
                       CFixMemSize()};
  u32 largest = 0;
  for (u32 need : needs) largest = need > largest ? need : largest;
  return Round8(largest);
}

int AutonomousNCFixSize() { return 4768; }
int BitDetectSize() { return 14396; }
int MaxCoprocessorSize(int a, int b) { return a > b ? a : b; }

int set_pwr_ctrl(u32 cmd) {
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "set cmd is %x\n", cmd);
  int handle = -1;
  int rc = QkOsDriverOpen(&handle);
  if (rc < 0) {
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "open dev fail,return");
  } else {
    u8 buffer[kPowerBufferSize] = {};
    QkOsDriverIoctl(handle, cmd, buffer, sizeof buffer);
    QkOsDriverClose(handle);
    rc = EQkOk;
  }
  // The stop is over whether or not the driver could be reached: the daemon must not wait on.
  if (cmd == kQkPowerOff) {
    QkOverFlagSet();
    SetLibgpsFlag(kQkStatusStopped);
  }
  return rc;
}

int QkAgpsSetStartMode(TQkAgpsData* d, u32 mode) {
  if (d == nullptr) return EQkInvalidArgument;
  d->startMode = static_cast<u8>(mode);
  QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "QkAgpsSetStartMode, mode %d \n",
                 static_cast<int>(mode));
  return EQkOk;
}

int ResetNavParamQC(TQkAgpsData* d) {
  if (d == nullptr) return EQkGeneralError2;
  std::memset(d->navQcWords, 0, sizeof d->navQcWords);
  std::memset(d->navQcBytes, 0, sizeof d->navQcBytes);
  return EQkOk;
}

int QkAgpsInit(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  int rc = InitSteps(d);
  const int results = QkAgpsResultsCreate(d);
  if (rc >= 0) rc = results;
  QkAgpsSetStartMode(d, 0);
  return rc;
}

int QkApiGpsCreate(void** handle) {
  if (handle == nullptr) return EQkInvalidArgument;
  *handle = nullptr;
  for (const char* port : kVirtualPorts) QkOsFileChmod(port, kVirtualPortMode);
  set_pwr_ctrl(kQkPowerOn);
  // The numerics' tables (trigonometry, fixed-point, the platform transform) are built by the
  // system start-up through its hook: without them the signal processing runs on zeros.
  QkMathInitRegister();
  int rc = QkSystemInit();
  if (rc >= 0) rc = QkLogInit();
  QkLogLevelSet(QKAGPS_DEFAULT_LOG_LEVEL);
  const u32 size = QkAgpsAllocationSize();
  if (rc < 0) return rc;
  void* block = nullptr;
  rc = QkMemoryAllocate(&block, size, "FM", "agpsData");
  if (rc < 0) return rc;
  auto* d = static_cast<TQkAgpsData*>(block);
  *handle = d;
  rc = QkContextRegister("AGPS", d);
  if (rc < 0) return rc;
  return QkAgpsInit(d);
}

int QkAgpsFree(TQkAgpsData** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkInvalidArgument;
  TQkAgpsData* d = *handle;
  QkNavOutputThreadStop(d);
  QkAgpsResultsFree(d);
  if (d->workPad != nullptr) QkMemoryFree(&d->workPad);
  d->workPadSize = 0;
  d->workPadSizeInUse = 0;
  if (d->hardware != nullptr) QkHardwareDestroy(&d->hardware);
  if (d->commMgr != nullptr) QkCommDestroy(&d->commMgr);
  if (d->adm != nullptr && d->adm->lock != nullptr) AdmDestroy(d->adm);
  void* block = d;
  QkMemoryFree(&block);
  *handle = nullptr;
  return EQkOk;
}

namespace {

constexpr const char* kProductDriftFile = "/productinfo/drift.xml";
constexpr const char* kProductFolder = "/productinfo/";
constexpr u32 kLastPositionErrorLimitM = 30;
constexpr u32 kSuspendWaitUs = 20000000;
constexpr u32 kWaitCheckUs = 100;
constexpr u32 kMillisecondUs = 1000;
constexpr u32 kFmResumeMaxBase = 3;

int ConfigureFile(TQkAgpsData* d, const char* folder, const char* name) {
  return QkConfigure(d, folder, name, gAgpsXmlRootTagMainConfig);
}

bool SavedConfigurationExists(const TQkAgpsData* d) {
  char path[2 * kQkAgpsPathSize];
  for (const char* name : {d->mainConfigFileName, d->saveFileName}) {
    std::snprintf(path, sizeof path, "%s%s", d->dataFolder, name);
    if (QkFileIsExists(path) == 1) return true;
  }
  return false;
}

void LogVersion(const char* format, const TQkVersionInfo& v) {
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkApiGpsConfig", format, v.version,
                        v.component, v.buildNumber, v.buildDate, v.buildTime);
}

// Ends the flow manager's loop and wakes whatever it waits on.
void RequestExit(TQkAgpsData* d) {
  QkAgpsAbortSet(d, 1);
  QkAgpsWordOr(d->fmState, kQkFmStateExit);
  if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
  if (d->fmThread != nullptr) QkThreadEventSignal(d->fmThread);
}

}  // namespace

int QkApiGpsConfig(TQkAgpsData* d, const char* text) {
  if (d == nullptr) return EQkInvalidArgument;
  if (text != nullptr) {
    const int rc = QkApiGpsPropertySetXML(d, text, static_cast<u32>(std::strlen(text)));
    if (d->fmThread != nullptr) return rc;
  }
  int rc = ConfigureFile(d, d->configFolder, "SorvaneEngine");
  if (rc < 0 && rc != EQkFileNotFound) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, "QkApiGpsConfig", "aDa,%s,%d",
                          d->configFolder, rc);
    return rc;
  }
  // The settings saved at run time (the data folder's main file, or its backup) over the
  // shipped ones; none saved yet is the usual case and no warning. Where the shipped file is
  // the saved one, this is what falls back to the backup when that file is missing or does
  // not parse.
  if (SavedConfigurationExists(d)) {
    QkAgpsPropertiesLoad(d);
  }
  if (ConfigureFile(d, d->configFolder, "Debug") < 0 &&
      std::strcmp(d->configFolder, d->dataFolder) != 0) {
    ConfigureFile(d, d->dataFolder, "Debug");
  }
  if (d->rootFolder[0] != '\0') ConfigureFile(d, d->rootFolder, "SorvaneEngine");
  FmCreateTracking(d);
  LogVersion("aDp,%s,%s,%s,%s,%s", gQkSorvaneCoreVersion);
  LogVersion("aDo,%s,%s,%s,%s,%s", gQkDspVersion);
  LogVersion("aDn,%s,%s,%s,%s,%s", gQkHwVersion);
  if (LoadConfigFile(d, d->lastPosFileName) < 0) d->lastPositionMissing = 1;
  const char* driftFolder = QkFileIsExists(kProductDriftFile) == 1 ? kProductFolder : kOnlineFolder;
  if (ConfigureFile(d, driftFolder, "drift") < 0) {
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "------drift not exist------\n");
    d->driftValid = 0;
    d->driftOutOfDate = 1;
  } else {
    QkOsAndroidLog(QK_ANDROID_LOG_DEBUG, kQkAndroidLogTag, "------drift  exist------\n");
    d->driftValid = 1;
    d->savedDrift = d->initialDrift + d->driftOffset;
  }
  rc = ConfigureFile(d, d->configFolder, "hw");
  return rc == EQkFileNotFound ? EQkOk : rc;
}

int QkApiGpsStart(TQkAgpsData* d, u32 value) {
  if (d == nullptr) return EQkInvalidArgument;
  d->threadValue = value;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkApiGpsStart", "aCI");
  QkFmProcessFlagsReset();
  const int rc = QkThreadStart(&d->fmThread, "_FM_", FmRun, kQkFmStackSize, d, value,
                               QKAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL, 8);
  if (rc < 0) return rc;
  return QkThreadSlotPeriodSet(d->fmThread, QKAGPS_DEFAULT_FM_THREAD_SLOT_PERIOD);
}

int QkApiGpsStop(void** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(*handle);
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkApiGpsStop", "aDc");
  if (d->modeSwitchEvent != nullptr) QkEventSignal(d->modeSwitchEvent);
  if (d->refLocationError <= kLastPositionErrorLimitM) {
    if (d->initialPositionSource == kQkPositionSourceLast) {
      SaveConfgFile(d, d->lastPosFileName, "CONFIG/INITIAL-POSITION");
    }
    SaveConfgFile(d, d->timestampFileName, "CONFIG/INITIAL-TIME");
  }
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "QkApiGpsStop is enter");
  SetLibgpsFlag(kQkStatusStopped);
  if (d->watchdogFired == 0) {
    QkFmWatchdogOffSet();
    QkTimeSleep(kMillisecondUs);
  }
  if (d->watchdogThread != nullptr) {
    QkThreadEventSignal(d->watchdogThread);
    QkThreadDestroy(&d->watchdogThread);
  }
  // A stop asked while the flow manager still runs (a signal, a crash elsewhere) ends its loop
  // first, so its destroy waits for the orderly stop instead of abandoning a running thread;
  // the event the stop signals goes only after it.
  RequestExit(d);
  if (d->fmThread != nullptr) QkThreadDestroy(&d->fmThread);
  if (d->shutdownEvent != nullptr) QkEventDestroy(&d->shutdownEvent);
  FmDestroy(d);
  QkLogStop();
  TQkAgpsData* record = d;
  QkAgpsFree(&record);
  *handle = nullptr;
  return QkMemoryDestroy();
}

int QkApiGpsSuspend(void** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(*handle);
  RequestExit(d);
  QkTimeSleep(kSuspendWaitUs);
  if (d->fmThread != nullptr) QkThreadDestroy(&d->fmThread);
  return QkLogStop();
}

int QkApiGpsResume(TQkAgpsData* d, u32 value) {
  if (d == nullptr) return EQkInvalidArgument;
  d->threadValue = value;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "QkAgpsStart", "aCG");
  return QkThreadStart(&d->fmThread, "_FM_", FmRun, kQkFmStackSize, d, value,
                       QKAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL, kFmResumeMaxBase);
}

int QkApiGpsWaitTerminate(TQkAgpsData* d, u32 limit) {
  if (d == nullptr) return EQkInvalidArgument;
  const u64 checks = (static_cast<u64>(limit) + 50) / kWaitCheckUs;
  for (u64 n = 0; (QkAgpsWordLoad(d->fmState) & kQkFmStateExit) == 0; ++n) {
    if (limit != 0 && n >= checks) return EQkTimeout;
    QkTimeSleep(kWaitCheckUs);
  }
  return EQkOk;
}

int QkApiGpsSetHandle(TQkAgpsData* d, u32 value) {
  if (d == nullptr) return EQkInvalidArgument;
  d->threadValue = value;
  return EQkOk;
}

int QkApiGpsRootSet(TQkAgpsData* d, const char* folder) {
  if (d == nullptr || folder == nullptr) return EQkInvalidArgument;
  CopyText(d->rootFolder, folder);
  return EQkOk;
}

int QkApiGpsLogPortSet(u8 port) {
  gLogToSerial_PortNumber = port;
  return EQkOk;
}

int QkApiGpsSystemTimeGet(void*, u32* high, u32* low) {
  if (high == nullptr || low == nullptr) return EQkInvalidArgument;
  TQkAgpsTime now{};
  const int rc = QkTimeSystemGet(&now);
  const u64 count = static_cast<u64>(now.week) * 604800u + now.seconds;
  *high = static_cast<u32>(count >> 32);
  *low = static_cast<u32>(count);
  return rc < 0 ? rc : EQkOk;
}
