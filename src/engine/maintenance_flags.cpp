// What the tracking modes should download from the sky (per-satellite request flags), the
// resets of aiding data and time the mode control runs at start-up, and the integrity check of
// long-term ephemeris after a fix.
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/props/property.h"
#include "common/props/variant.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "config/properties/properties.h"
#include "engine/calibration.h"
#include "engine/maintenance.h"
#include "engine/results_lists.h"
#include "engine/standins.h"
#include "position/aiding.h"
#include "position/predicted_sat_info.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"

namespace {

constexpr u32 kTypeAlmanac = 0x1;
constexpr u32 kTypeEphemeris = 0x2;
constexpr u32 kTypeIonosphere = 0x4;
constexpr u32 kTypeBits = 0x200;
constexpr u32 kTypeTlm = 0x400;
// Works together with the ionosphere bit: FmUpdateReqIonosphereFlags returns early only when both
// are set.
constexpr u32 kDisableUtc = 0x1000;
constexpr u32 kBitsPredicted = 0x2;
constexpr u32 kSourceSelection = 11;
constexpr u16 kEphemerisSource = kQkAidingEphemeris | kQkAidingSaEphemeris;  // 0x11
// 60 hours plus one second. With the "<" test an age of exactly 216000 s is still young, 216001 s
// is not.
constexpr s32 kTlmYoungS = 216001;
constexpr int kSubframes = 3;
constexpr u16 kResetWeek = 1404;
constexpr u32 kResetSeconds = 15;
constexpr u32 kResetAccuracyMs = 750;
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Satellites 1 to 32 map to bits 0 to 31: 1 gives 0x1, 32 gives 0x80000000. Number 0 must not get
// here, as it would shift by -1.
u32 Bit(int svid) { return 1u << (svid - 1); }
u32 AidingDisable(const TQkAgpsData* d) { return d->config.aidingDisable; }

// 1 when the manager says the type is due for the satellite at time (the result in *rc).
bool Due(TQkAgpsData* d, u32 type, const TQkAgpsTime& time, int svid, int* rc) {
  u32 out = 0;
  *rc = AdmIsUpdateRequired(d->adm, type, time, &out, Bit(svid));
  // A failed query counts as not due. *rc is overwritten by each call, so a loop over satellites
  // ends with the last answer.
  return *rc >= 0 && (out & type) != 0;
}

// The TLM request mask belongs to the tracking modes' download; the engine changes it through
// the same atomic bit operations.
void TlmRequest(TQkAgpsData* d, int svid, bool on) {
  if (on) {
    QkAgpsWordOr(d->tlmRequestMask, Bit(svid));
  } else {
    QkAgpsWordClear(d->tlmRequestMask, Bit(svid));
  }
}
bool TlmRequested(const TQkAgpsData* d, int svid) {
  return (QkAgpsWordLoad(d->tlmRequestMask) & Bit(svid)) != 0;
}

// Sets or clears the three subframe flags together, as a complete ephemeris needs all of them.
void SubframesRequest(TQkAgpsData* d, int svid, u8 on) {
  for (int k = 0; k < kSubframes; ++k) QkAgpsReqFlagForSatSet(d, svid, k, on);
}
// The flags are kept one per subframe, so a single open one is enough to treat the download as
// still running.
bool SubframeRequested(TQkAgpsData* d, int svid) {
  for (int k = 0; k < kSubframes; ++k) {
    if (IsSatReq(d, svid, k) != 0) return true;
  }
  return false;
}

const TQkTlmEntry* ValidTlm(const TQkAgpsData* d, int svid) {
  const TQkTlmEntry& e = d->workTlm.entries[svid];
  // The entry must carry its own index as satellite number and be in state 1; other entries count
  // as no TLM.
  return (e.satellite == svid && e.state == 1) ? &e : nullptr;
}

void Log(u32 level, const char* fn, const char* format, int value) {
  qkxlog_with_arguments(level, kQkLogModuleFm, fn, format, value);
}

bool Holds(TQkAgpsData* d, u32 type) {
  TQkAgpsTime time{};
  // The same test as in FmSaveData: a store that reports week 0 holds nothing.
  return AdmGetDataTime(d->adm, type, &time) >= 0 && time.week != 0;
}

// Clears a held type; the type joins *resetMask when the clear succeeded. A save is asked in
// any case.
int ResetType(TQkAgpsData* d, u32 type, u32 addMask, u32* resetMask) {
  if (d == nullptr || d->adm == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  if (Holds(d, type)) {
    rc = QkAgpsClearAssistanceData(d, type, 0);
    // With nothing held, or after a failed clear, *resetMask stays as it was.
    if (rc >= 0 && resetMask != nullptr) *resetMask |= addMask;
  }
  AdmSaveRequest(d->adm, type);
  return rc;
}

}  // namespace

int FmUpdateReqAlmanacFlags(TQkAgpsData* d) {
  static const char* const kFn = "FmUpdateReqAlmanacFlags";
  if (d == nullptr) return EQkInvalidArgument;
  if ((AidingDisable(d) & kTypeAlmanac) != 0) return EQkOk;
  // The mask is built in a local and stored once after the loop, so a reader sees 0 or the
  // finished mask, not a part of it.
  d->almanacRequestMask = 0;
  const TQkAgpsTime time = d->snapRequest.snapStart.time;
  int rc = EQkOk;
  u32 mask = 0;
  for (int s = 1; s <= 32; ++s) {
    if (!Due(d, kTypeAlmanac, time, s, &rc)) continue;
    mask |= Bit(s);
    QkAgpsWordOr(d->requestedDataMask, kTypeAlmanac);
    // Affects only the log text; the satellite is requested whether or not an almanac is held.
    const bool held = d->workAlmanac.slots[s].satellite == s;
    Log(QKLOG_DEBUG1, kFn, held ? "aDT,%d" : "aDU,%d", s);
  }
  d->almanacRequestMask = mask;
  // The manager's answer for satellite 32, the last one asked; earlier failures do not show in it.
  return rc;
}

int FmUpdateReqIonosphereFlags(TQkAgpsData* d) {
  static const char* const kFn = "FmUpdateReqIonosphereFlags";
  if (d == nullptr) return EQkInvalidArgument;
  // Both bits are needed to skip the work. With one of them set, both checks below still run.
  if ((AidingDisable(d) & (kTypeIonosphere | kDisableUtc)) == (kTypeIonosphere | kDisableUtc)) {
    return EQkOk;
  }
  const TQkAgpsTime time = d->snapRequest.snapStart.time;
  u32 out = 0;
  const int rc = AdmIsUpdateRequired(d->adm, kTypeIonosphere, time, &out, 0xFFFFFFFF);
  const bool due = rc >= 0 && (out & kTypeIonosphere) != 0;
  if (due) qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "%s", "aDR");
  TQkUtcGpsTime utc{};
  // A record from a week before the snap's counts as missing: week 2200 against a snap in week
  // 2201 asks for a new one.
  const bool utcMissing = QkTimeUtcGpsGet(&utc) < 0 || utc.gpsMinusUtc == 0 || utc.week == 0 ||
                          utc.week < time.week;
  if (utcMissing) qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "%s", "aDQ");
  if (due || utcMissing) {
    QkAgpsWordOr(d->requestedDataMask, kTypeIonosphere);
    // Set here but not cleared when nothing is due, so an open request stays open.
    std::atomic_ref<u8>(d->ionosphereRequest).store(1);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "%s", "aDP");
  }
  // Carries the manager's answer alone; a failed read of the UTC record shows up as a request, not
  // as an error.
  return rc;
}

namespace {

// The satellites above the aiding-while-tracking elevation limit at the snap time, indexed by
// satellite number. The search's result.
int Above(TQkAgpsData* d, TQkAidingList* list, const TQkSatAiding* bySvid[33]) {
  // Filled with null first, so satellites that the search does not return read as below the limit.
  for (int s = 0; s <= 32; ++s) bySvid[s] = nullptr;
  const TQkAgpsTime time = d->snapRequest.snapStart.time;
  const double mask = d->agpsElevationLimitDeg[1] * kDegToRad;
  const int rc = FindSatsAboveHorizon(d->tracking, &time, mask, list, kSourceSelection);
  if (rc < 0) return rc;
  // Limits a reported count to the size of the array before it is walked.
  const u16 n = list->count < kQkAidingEntries ? list->count : kQkAidingEntries;
  for (u16 i = 0; i < n; ++i) {
    const int s = list->entries[i].svid;
    // The range test keeps the index inside the 33 slots. The pointers lead into *list, so the
    // caller's list must live as long as they are used; both callers keep the two side by side.
    if (s >= 1 && s <= 32) bySvid[s] = &list->entries[i];
  }
  return rc;
}

}  // namespace

int FmUpdateReqTlmFlags(TQkAgpsData* d) {
  static const char* const kFn = "FmUpdateReqTlmFlags";
  if (d == nullptr) return EQkInvalidArgument;
  if ((AidingDisable(d) & kTypeTlm) != 0) return EQkOk;
  TQkAidingList list{};
  const TQkSatAiding* above[33];
  int rc = Above(d, &list, above);
  // A failed search leaves the request flags as they were instead of dropping them.
  if (rc < 0) return rc;
  const TQkAgpsTime time = d->snapRequest.snapStart.time;
  for (int s = 1; s <= 32; ++s) {
    if (above[s] == nullptr) {
      // A satellite below the limit cannot be downloaded from, so its request is withdrawn.
      TlmRequest(d, s, false);
      continue;
    }
    // Satellites without either ephemeris source are left to FmUpdateReqEphemerisFlags, which asks
    // for TLM along with their ephemeris. A request that is already open is left alone.
    if ((above[s]->flags & kEphemerisSource) == 0 || TlmRequested(d, s)) continue;
    // The manager is asked only when a valid TLM is held; a missing one is requested straight
    // away.
    if (ValidTlm(d, s) != nullptr) {
      if (!Due(d, kTypeTlm, time, s, &rc)) {
        TlmRequest(d, s, false);
        continue;
      }
      Log(QKLOG_DEBUG1, kFn, "aDW,%d", s);
    } else {
      Log(QKLOG_DEBUG1, kFn, "aDV,%d", s);
    }
    TlmRequest(d, s, true);
    QkAgpsWordOr(d->requestedDataMask, kTypeTlm);
  }
  return rc;
}

int FmUpdateReqEphemerisFlags(TQkAgpsData* d) {
  static const char* const kFn = "FmUpdateReqEphemerisFlags";
  if (d == nullptr) return EQkInvalidArgument;
  const u32 disable = AidingDisable(d);
  if ((disable & kTypeEphemeris) != 0) return EQkOk;
  TQkAidingList list{};
  const TQkSatAiding* above[33];
  int rc = Above(d, &list, above);
  if (rc < 0) return rc;
  const TQkAgpsTime time = d->snapRequest.snapStart.time;
  const bool bits = (d->config.bitsEnable & kBitsPredicted) != 0;
  // With this option on, bits that are due also lead to subframe requests, because the bits are
  // collected with the ephemeris subframes.
  const u32 ephemerisType = bits ? (kTypeEphemeris | kTypeBits) : kTypeEphemeris;
  for (int s = 1; s <= 32; ++s) {
    if (above[s] == nullptr) {
      TlmRequest(d, s, false);
      SubframesRequest(d, s, 0);
      continue;
    }
    const bool requested = SubframeRequested(d, s);
    if ((above[s]->flags & kEphemerisSource) != 0) {
      u32 out = 0;
      rc = AdmIsUpdateRequired(d->adm, ephemerisType, time, &out, Bit(s));
      if (rc >= 0 && (out & ephemerisType) != 0) {
        QkAgpsWordOr(d->requestedDataMask, kTypeEphemeris);
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleFm, kFn, "x3R,%s,%d",
                              (out & kTypeEphemeris) != 0 ? "Ephemeris" : "Bits", s);
        // While a subframe is still open the flags are left alone; setting the three again would
        // ask anew for those already received.
        if (!requested) SubframesRequest(d, s, 1);
      } else {
        // The held data is still good, so a request left over from before is withdrawn.
        SubframesRequest(d, s, 0);
      }
      continue;
    }
    // No ephemeris yet but a download is running: it goes on, and the type is marked as wanted
    // again without asking the manager.
    if (requested) {
      QkAgpsWordOr(d->requestedDataMask, kTypeEphemeris);
      continue;
    }
    if (!Due(d, kTypeEphemeris, time, s, &rc)) continue;
    if ((disable & kTypeTlm) == 0) {
      const TQkTlmEntry* tlm = ValidTlm(d, s);
      TQkAgpsTime tlmTime = tlm != nullptr ? tlm->time : TQkAgpsTime{};
      double age = 0.0;
      // There is no lower bound, so a negative age also counts as young. A failed time difference
      // counts as old and leads to a request.
      const bool young = tlm != nullptr && QkTimeDiffDouble(&time, &tlmTime, &age) >= 0 &&
                         age < kTlmYoungS;
      if (young) {
        TlmRequest(d, s, false);
      } else if (!TlmRequested(d, s)) {
        TlmRequest(d, s, true);
        QkAgpsWordOr(d->requestedDataMask, kTypeTlm);
        Log(QKLOG_DEBUG1, kFn, "aDZ,%d", s);
      }
    }
    // Comes after the TLM decision and does not depend on it: the subframes are requested with
    // young, old or disabled TLM.
    SubframesRequest(d, s, 1);
    QkAgpsWordOr(d->requestedDataMask, kTypeEphemeris);
    Log(QKLOG_DEBUG1, kFn, "aDY,%d", s);
  }
  return rc;
}

int ResetAlmanac(TQkAgpsData* d, u32* resetMask) {
  return ResetType(d, kTypeAlmanac, kTypeAlmanac, resetMask);
}
int ResetIonosphere(TQkAgpsData* d, u32* resetMask) {
  return ResetType(d, kTypeIonosphere, kTypeIonosphere, resetMask);
}
int ResetTLM(TQkAgpsData* d, u32* resetMask) { return ResetType(d, kTypeTlm, kTypeTlm, resetMask); }

// Does not go through ResetType, because the cached elevations are cleared and the mask is
// extended whether or not ephemeris was held or its clear succeeded.
int ResetEphemeris(TQkAgpsData* d, u32* resetMask) {
  if (d == nullptr || d->adm == nullptr) return EQkInvalidArgument;
  int rc = EQkOk;
  if (Holds(d, kTypeEphemeris)) rc = QkAgpsClearAssistanceData(d, kTypeEphemeris, 0);
  if (d->predictedSatInfo != nullptr) QkPredictedSatInfoElevetionClearAll(d->predictedSatInfo);
  AdmSaveRequest(d->adm, kTypeEphemeris);
  if (resetMask != nullptr) *resetMask |= 0xA;  // ephemeris and long-term ephemeris
  return rc;
}

int ResetBits(TQkAgpsData* d, u32* resetMask) {
  if (d == nullptr || d->adm == nullptr) return EQkInvalidArgument;
  // No test for held data here, unlike the other types, and the mask gets the bit even when the
  // clear fails.
  const int rc = QkAgpsClearAssistanceData(d, kTypeBits, 0);
  AdmSaveRequest(d->adm, kTypeBits);
  if (resetMask != nullptr) *resetMask |= kTypeBits;
  return rc;
}

int ResetTime(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  // From here on QkFmGetHardwareTime reads through the calibration snapshot instead of the
  // calibration point.
  d->timeSync = 0;
  TQkAgpsTime time{};
  time.week = kResetWeek;
  time.seconds = kResetSeconds;
  return QkAgpsSetTime(d, time, kResetAccuracyMs);
}

int ResetInitialPosition(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  static const char* const kPaths[] = {"CONFIG/INITIAL-POSITION/LATITUDE",
                                       "CONFIG/INITIAL-POSITION/LONGITUDE",
                                       "CONFIG/INITIAL-POSITION/ALTITUDE"};
  TQkVariant zero{};
  zero.kind = EQkVariantText;
  // The same text variant serves for the three properties; it points to a literal, so nothing has
  // to be freed.
  zero.value.text = "0.0";
  int rc = EQkOk;
  for (const char* path : kPaths) {
    rc = QkPropertySet(gSorvane, path, &zero, d);
    // Stops at the first failure, leaving the later properties at their old values. The altitude
    // and the last position below are reset regardless, and the failure is returned.
    if (rc < 0) break;
  }
  d->initialAltitude = QKAGPS_DEFAULT_INITIAL_ALT;
  // Zero in all coordinates is the centre of the Earth, which no receiver can report, so it can
  // stand for an unknown position.
  std::memset(d->lastPositionEcef, 0, sizeof d->lastPositionEcef);
  std::memset(d->lastPositionEcefCopy, 0, sizeof d->lastPositionEcefCopy);
  return rc;
}

int LteIntegrityCheckStatus(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  const TQkNavResult& nav = d->navResult;
  const TQkAidingList& aiding = d->snapRequest.aiding;
  u32 count = 0;
  // The reported count is limited to the size of the svids array before it is used as an index.
  const int used = nav.satellitesUsed < kQkNavResultSvids ? nav.satellitesUsed : kQkNavResultSvids;
  for (int i = 0; i < used; ++i) {
    const int s = nav.svids[i];
    const u16 n = aiding.count < kQkAidingEntries ? aiding.count : kQkAidingEntries;
    for (u16 k = 0; k < n; ++k) {
      if (aiding.entries[k].svid == s && (aiding.entries[k].flags & kQkAidingFurther) != 0) {
        ++count;
        // Leaves the inner loop at the first match, so a satellite listed twice in the aiding does
        // not count twice for one entry of the fix.
        break;
      }
    }
  }
  // The update bit with the switch at 0 means that switching off was already announced, so it is
  // not announced a second time.
  const bool pending = (QkAgpsWordLoad(d->dataUpdated) & kQkDataUpdatedSaEphemeris) != 0 &&
                       d->saEphemerisSwitch == 0;
  // With a minimum of 4 and a maximum HDOP of 2.0, five matching satellites at 1.5 pass; at
  // exactly 2.0 they do not.
  const bool good = count >= d->lteIntegrityMinSats && nav.hdop < d->lteIntegrityMaxHdop;
  if (good && !pending) {
    d->saEphemerisSwitch = 0;  // collection off
    d->configChanged = 1;
    // The update bit is set after the switch and configChanged are written, so that the values are
    // in place when the change is announced.
    QkAgpsWordOr(d->dataUpdated, kQkDataUpdatedSaEphemeris);
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, "LteIntegrityCheckStatus",
                        "e2s,%s,%d,%d,%0.2f,%0.2f", (good || pending) ? "pending disable" : "",
                        count, d->lteIntegrityMinSats, nav.hdop,
                        static_cast<double>(d->lteIntegrityMaxHdop));
  return EQkOk;
}
