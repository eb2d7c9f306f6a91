// The maintenance thread "MANT": aiding requests, refreshes and saves through the aiding data
// manager, the small configuration files, and the terrain tiles the height database queued.
#include "engine/maintenance.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/comm/comm_mgr.h"
#include "common/log.h"
#include "common/os/os_android_log.h"
#include "common/os/os_path.h"
#include "common/props/context.h"
#include "common/props/property.h"
#include "common/result_codes.h"
#include "common/thread.h"
#include "config/aiding/adm.h"
#include "config/properties/properties.h"
#include "engine/messages.h"
#include "engine/standins.h"
#include "records/agps_data.h"
#include "tracknav/height_database.h"

namespace {

constexpr u32 kSecondUs = 1000000;
constexpr u32 kAllSatellites = 0xFFFFFFFF;
constexpr u32 kSaveBufferSize = 1024;
constexpr u32 kMantNormalLevel = 2;
constexpr u32 kMantImportance = 2;
// The folders end in a slash because SaveConfgFile joins folder and name without adding one.
constexpr const char* kDriftFolder = "/productinfo/";
constexpr const char* kDriftFolderFallback = "/data/qk/online/";

// Aiding type bit -> DATA message type of its save.
struct TSaveRow {
  u32 bit;
  u16 messageType;
};
// The bits add up to 0x260F, the value of kQkMaintenanceTypes. A type added there without a row
// here would have its save request ended by FmSaveData with no message sent.
constexpr TSaveRow kSaveRows[] = {
    {0x1, EQkMsgAlmanac},       {0x2, EQkMsgEphemeris}, {0x4, EQkMsgIonosphere},
    {0x8, EQkMsgLtEphemeris},   {0x200, EQkMsgBits},    {0x400, EQkMsgTlm},
    {0x2000, EQkMsgSaEphemeris},
};

// atomic_ref needs a non-const object, hence the cast; the load does not write.
u8 LoadByte(const u8& byte) { return std::atomic_ref<u8>(const_cast<u8&>(byte)).load(); }

// Fits the typed function to the hook's void* signature.
int WakeForTiles(void* engine) { return FmLoadingNewTile(static_cast<TQkAgpsData*>(engine)); }

// Every wake-up registers "MANT" with the priority management first, so that its pass runs
// raised; the pass ends by releasing it.
void RaiseAndWake(TQkAgpsData* d) {
  // Before the thread exists the request bit simply stays set, and the first pass picks it up.
  if (d->maintenanceThread == nullptr) return;
  FmDpmStop(d, d->maintenanceThread);
  FmDpmStart(d, d->maintenanceThread, kMantNormalLevel, 0, kMantImportance);
  // Signalled last, so that the thread is already registered when it starts to run.
  QkThreadEventSignal(d->maintenanceThread);
}

// The handset folder is used for the drift file only when it can be read and written.
bool FolderReadWrite(const char* folder) {
  char host[kQkOsPathMax];
  // The check runs on the resolved path; a folder that cannot be resolved counts as not usable.
  if (QkOsPathResolve(folder, host, sizeof host) < 0) return false;
  return access(host, R_OK | W_OK) == 0;
}

// The refresh callbacks do not use their store argument, so the engine is looked up in the
// registry. A look-up that succeeds with a null engine sets no bits and still returns its result.
int OrRefresh(u32 bits) {
  void* engine = nullptr;
  const int rc = QkContextGet("AGPS", &engine);
  if (rc >= 0 && engine != nullptr) {
    QkAgpsWordOr(static_cast<TQkAgpsData*>(engine)->refreshRequestMask, bits);
  }
  return rc;
}

void LoadTiles(TQkAgpsData* d) {
  if ((QkAgpsWordLoad(d->maintenanceRequest) & kQkMaintenanceLoadTiles) == 0) return;
  // Cleared before the load: a request that arrives while tiles are loading sets the bit again and
  // is served later. Clearing afterwards would lose it.
  QkAgpsWordClear(d->maintenanceRequest, kQkMaintenanceLoadTiles);
  if (d->heightDatabase != nullptr) QkHeightDatabaseLoad(d->heightDatabase);
}

void RequestSaEphemeris(TQkAgpsData* d) {
  if ((QkAgpsWordLoad(d->maintenanceRequest) & kQkMaintenanceSaEphemeris) == 0) return;
  QkAgpsWordClear(d->maintenanceRequest, kQkMaintenanceSaEphemeris);
  // Availability is tested again because it can change between the request and this pass; the
  // request is then dropped.
  if (LoadByte(d->saEphemerisAvailable) == 0) return;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "RequestSAEphemeris", "dH");
  TQkCommMessage message{};
  if (AdmPrepareRequest(d->adm, 0x2, &message) < 0 || message.count == 0) return;
  // With snaps from a file the entries keep the times that AdmPrepareRequest gave them; otherwise
  // they are stamped with the engine clock.
  if (d->config.snapFromFile == 0) {
    TQkAgpsTime now{};
    QkTimeSystemGet(&now);
    for (u32 i = 0; i < message.count; ++i) message.entries[i].time = now;
  }
  QkCommMgrSend(d->commMgr, &message, nullptr);
}

void SaveFiles(TQkAgpsData* d) {
  struct TFileRow {
    u32 bit;
    const char* name;
    const char* path;
  };
  // Built on every call because two of the names come from the engine context.
  const TFileRow rows[] = {
      {kQkMaintenanceSavePosition, d->lastPosFileName, "CONFIG/INITIAL-POSITION"},
      {kQkMaintenanceSaveTime, d->timestampFileName, "CONFIG/INITIAL-TIME"},
      {kQkMaintenanceSaveDrift, "drift", "CONFIG/HARDWARE/TCXO/CALIBRATION"},
  };
  for (const TFileRow& r : rows) {
    if ((QkAgpsWordLoad(d->maintenanceRequest) & r.bit) == 0) continue;
    // Cleared before the save, so a request made during it is kept. A failed save is logged and
    // not repeated until the bit is set again.
    QkAgpsWordClear(d->maintenanceRequest, r.bit);
    const int rc = SaveConfgFile(d, r.name, r.path);
    if (rc < 0) qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "ax1,%s,%d", r.name, rc);
  }
}

// The requests of one pass; *sent is set when a request went out. Returns the types that
// stay pending or required for the deadline computation.
void ScheduleRequests(TQkAgpsData* d, const TQkAgpsTime& now, u8* sent, u32* waitSeconds) {
  TQkAgpsAdm* adm = d->adm;
  u32 pending = 0, expired = 0, required = 0;
  AdmPendingUpdate(adm, kQkMaintenanceTypes, &pending);
  AdmPendingExpiredState(adm, pending, now, &expired);
  AdmIsUpdateRequired(adm, kQkMaintenanceTypes, now, &required, kAllSatellites);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDA,%x,%x", pending, expired);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDz,%x,%x,%x", pending, expired,
                        required);
  // Example: pending 0x7, expired 0x3, required 0x6. Cancel becomes 0x1, since that type ran out
  // and is no longer needed; expired shrinks to 0x2; required becomes 0x6 & ~0x5 = 0x2. So 0x2 is
  // requested again, while 0x4 goes on waiting for its answer.
  const u32 cancel = expired & ~required;
  if (cancel != 0) {
    AdmCancelUpdate(adm, cancel);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDy,%x", cancel);
  }
  expired &= required;
  // A pending request is not repeated before its pending period ends.
  required &= ~(pending & ~expired);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDx,%x,%x,%x", pending, expired,
                        required);
  if (required != 0) {
    // Skipping the send loses nothing: the next pass works out the required types afresh.
    if (QkAgpsAbortGet(d) != 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x3Q,%s", "Exit flag");
    } else if (LoadByte(d->pendingTimeValid) != 0) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "x3Q,%s", "pending time message");
    } else {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "aDv,%X", required);
      // Comes before the message is prepared and is not undone when preparing or sending fails;
      // *sent then keeps its earlier value.
      AdmStartUpdate(adm, required, &now);
      TQkCommMessage message{};
      if (AdmPrepareRequest(adm, required, &message) >= 0 && message.count != 0 &&
          QkCommMgrSend(d->commMgr, &message, nullptr) >= 0) {
        *sent = 1;
      }
    }
  }
  u32 refresh = 0;
  AdmRefreshRequired(adm, kQkMaintenanceTypes, now, &refresh);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "ao1,%X", refresh);
  if (refresh != 0) AdmRefreshData(adm, refresh, &now);
  u32 save = 0;
  AdmSaveRequired(adm, kQkMaintenanceTypes, &save);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "c20,%X", save);
  if (save != 0) FmSaveData(d, save);
  LoadTiles(d);

  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDw,%X,%X,%X", pending, expired,
                        required);
  // Read again, because the cancel and the start above can have changed what is pending.
  AdmPendingUpdate(adm, kQkMaintenanceTypes, &pending);
  // Expired types stay in the set even when they have just been started again; the others drop out
  // once they are pending.
  required = expired | (required & ~pending);
  // refreshIn starts at 0, which the wait computation below takes as no refresh deadline; the
  // other two start at the manager's own no-deadline value.
  u32 updateIn = kQkAdmNoDeadline, pendingIn = kQkAdmNoDeadline, refreshIn = 0;
  // Only types that are neither required nor pending are asked for their next update: with
  // required 0 and pending 0x2, idle is 0x260D.
  const u32 idle = kQkMaintenanceTypes & ~(required | pending);
  AdmUpdateRequiredIn(adm, idle, &now, &updateIn);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDu,%x,%ld", idle,
                        static_cast<long>(updateIn));
  if ((pending | required) != 0) {
    AdmPendingExpiresIn(adm, pending | required, &now, &pendingIn);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDt,%ld",
                          static_cast<long>(pendingIn));
  }
  AdmRefreshRequiredIn(adm, kQkMaintenanceTypes, &now, &refreshIn);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "aDs,%d",
                        static_cast<int>(refreshIn));
  // The earliest deadline wins, held within 60 to 3600 s. With no refresh deadline, updateIn 5000
  // and pendingIn 90 give 90, pendingIn 20 gives 60, and 5000 for both gives 3600, because
  // pendingCap limits the wait even without a pending type.
  u32 wait = updateIn;
  if (refreshIn != 0 && refreshIn <= wait) wait = refreshIn;
  const u32 pendingCap = pendingIn < kQkMaintenanceWaitMaxSec ? pendingIn : kQkMaintenanceWaitMaxSec;
  if (pendingCap < wait) wait = pendingCap;
  if (wait < kQkMaintenanceWaitMinSec) wait = kQkMaintenanceWaitMinSec;
  *waitSeconds = wait;
}

}  // namespace

int QkMaintenanceRegisterTileLoader() { return QkHeightDatabaseSetWakeHook(WakeForTiles); }

int FmLoadingNewTile(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "FmDpmStop", "c1A");
  // Set before the wake-up: a thread woken first could finish its pass without seeing the bit and
  // sleep for up to an hour.
  QkAgpsWordOr(d->maintenanceRequest, kQkMaintenanceLoadTiles);
  RaiseAndWake(d);
  return EQkOk;
}

int FmRequestSAEphemeris(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // Nothing is queued or woken in this case, although the result is 0.
  if (LoadByte(d->saEphemerisAvailable) == 0) return EQkOk;
  QkAgpsWordOr(d->maintenanceRequest, kQkMaintenanceSaEphemeris);
  RaiseAndWake(d);
  return EQkOk;
}

int FmSaveData(TQkAgpsData* d, u32 typeMask) {
  if (d == nullptr || d->adm == nullptr) return EQkInvalidArgument;
  // Ended before the data is read, so that a save requested while the messages go out is not
  // wiped.
  AdmSaveEnd(d->adm, typeMask);
  for (const TSaveRow& row : kSaveRows) {
    if ((typeMask & row.bit) == 0) continue;
    // A type holds data when its store reports a data time.
    TQkAgpsTime held{};
    void* set = nullptr;
    // Week 0 stands for an empty store; such a type is skipped without an error.
    if (AdmGetDataTime(d->adm, row.bit, &held) < 0 || held.week == 0) continue;
    if (AdmGetDataPtr(d->adm, row.bit, &set) < 0 || set == nullptr) continue;
    // The message carries the pointer to the store's set; the set is not copied here.
    TQkCommMessageData message{1, 1, set};
    FmSendMessage(d->commMgr, row.messageType, &message);
  }
  return EQkOk;
}

int SaveConfgFile(TQkAgpsData* d, const char* fileName, const char* propertyPath) {
  if (d == nullptr || fileName == nullptr || propertyPath == nullptr) return EQkInvalidArgument;
  QkOsAndroidLog(QK_ANDROID_LOG_INFO, kQkAndroidLogTag, "saveconfigfile,file is %s,data path is %s",
                 fileName, propertyPath);
  const char* folder = d->dataFolder;
  // The folder is tested at each drift save, so the target can change between saves when access to
  // the first folder changes.
  if (std::strcmp(fileName, "drift") == 0) {
    folder = FolderReadWrite("/productinfo") ? kDriftFolder : kDriftFolderFallback;
  }
  char path[kQkAgpsPathSize];
  const int length = std::snprintf(path, sizeof path, "%s%s.%s", folder, fileName, "xml");
  // snprintf returns the length it would have needed, so a value of at least the buffer size means
  // a cut path; saving under a cut name is refused.
  if (length < 0 || static_cast<u32>(length) >= sizeof path) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, __func__, "ax0,%s,%s", fileName, propertyPath);
    return EQkNoMemory;
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, __func__, "ax0,%s,%s", path, propertyPath);
  return QkPropertySave(gSorvane, propertyPath, 0, path, kSaveBufferSize, d);
}

int QkAidingAlmanacRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) { return OrRefresh(0x1); }
int QkAidingEphemerisRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) { return OrRefresh(0x2); }
int QkAidingIonosphereRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) { return OrRefresh(0x4); }
// The bits are collected with the ephemeris subframes, so their refresh asks for ephemeris.
int QkAidingBitsRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) { return OrRefresh(0x2); }
int QkAidingTlmRefresh(void*, const TQkAgpsTime*, const TQkAgpsTime*) { return OrRefresh(0x400); }

int QkMaintenancePass(TQkAgpsData* d, u32* waitSeconds, u8* requestsSent) {
  if (d == nullptr || d->adm == nullptr || waitSeconds == nullptr || requestsSent == nullptr) {
    return EQkInvalidArgument;
  }
  LoadTiles(d);
  RequestSaEphemeris(d);
  TQkAgpsTime now{};
  const int clock = QkTimeSystemGet(&now);
  SaveFiles(d);
  *waitSeconds = kQkMaintenanceWaitMaxSec;
  // Week 0 or a failed clock read means no usable time for deadlines. Requests and refreshes are
  // then skipped, and the wait stays at 3600 s.
  if (clock >= 0 && now.week != 0) {
    ScheduleRequests(d, now, requestsSent, waitSeconds);
  } else {
    // ScheduleRequests loads tiles near its end; this does the same on the other branch, for tiles
    // queued while the files were saved.
    LoadTiles(d);
  }
  // Needs no valid clock, so data that arrived after a request is saved before the time is
  // synchronised. The caller's flag is not cleared here, so this repeats on later passes until
  // timeSync is 1.
  if (*requestsSent != 0 && LoadByte(d->timeSync) != 1) {
    u32 save = 0;
    AdmSaveRequired(d->adm, kQkMaintenanceTypes, &save);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "c1U,%x", save);
    if (save != 0) FmSaveData(d, save);
  }
  return EQkOk;
}

int maintenanceThread(TQkThread* self) {
  if (self == nullptr || self->context == nullptr) return EQkInvalidArgument;
  auto* d = static_cast<TQkAgpsData*>(self->context);
  // Holds the thread back while the standby bit is set without the maintenance-in-standby bit. The
  // state is looked at again at least once a second, and the exit bit ends the wait.
  while ((QkAgpsWordLoad(d->fmState) & (kQkFmStateStandby | kQkFmStateMaintenanceInStandby)) ==
             kQkFmStateStandby &&
         (QkAgpsWordLoad(d->fmState) & kQkFmStateExit) == 0) {
    QkThreadEventWait(self, kSecondUs);
  }
  // Declared outside the loop, because a request sent in one pass must still count in the
  // following ones.
  u8 sent = 0;
  while ((QkAgpsWordLoad(d->fmState) & kQkFmStateExit) == 0) {
    u8 shutdown = 0;
    QkThreadIsShutdownCalled(self, &shutdown);
    if (shutdown != 0) break;
    u32 wait = kQkMaintenanceWaitMaxSec;
    QkMaintenancePass(d, &wait, &sent);
    // Releases the raised priority before the sleep; RaiseAndWake registers the thread again for
    // its next wake-up.
    FmDpmStop(d, self);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "anY,%ld", static_cast<long>(wait));
    // The product is formed in 32 bits: 3600 s gives 3,600,000,000 us, below the limit of
    // 4,294,967,295. A wait above 4294 s would wrap, so the upper limit of the wait matters here.
    QkThreadEventWait(self, wait * kSecondUs);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, __func__, "anX");
  }
  return EQkOk;
}
