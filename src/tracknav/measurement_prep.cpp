// Measurement preparation and the small routines of the solution steps.
#include "tracknav/measurement_prep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/history.h"
#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"
#include "position/coarse_time_fix.h"
#include "position/delays.h"
#include "position/geodesy.h"
#include "position/predicted_sat_info.h"
#include "records/agps_data.h"
#include "records/raw_results.h"
#include "records/tracking.h"
#include "tracknav/kalman_model.h"
#include "tracknav/kalman_steps.h"

namespace {
// Turns one raw snap into the per-satellite geometry, delays and counts that the later solution
// steps read from the tracking record. The preparation clears its tables, squeezes out unusable
// entries, sets the snap times, records the snap in the history, predicts the satellites about the
// user position and then runs the delay step. Two indices run through it: j follows the raw
// entries, k the satellites that survived, so the geometry arrays are dense while the exclusion
// marks keep the raw order. The smaller functions set the initialisation request and the altitude
// parameters, hand state to other names and back, and compare a candidate position with the
// satellite positions left by the preparation.
constexpr u32 kModule = kQkKalmanLogModule;
constexpr double kZeroPosition = 1e-9;  // m
constexpr u32 kNanosecondsPerSecond = 1000000000u;
constexpr u32 kOwnRecordsMax = 0xFFFFu;  // saturation of the records counted since a creation

// Marks the snap as not prepared.
int Unprepared(TQkTracking* t) {
  t->preparationFailure[0] = -1;
  t->preparationFailure[1] = -1;
  return EQkGeneralError2;
}

bool Finite(float v) { return std::isfinite(v); }

// The fields of an entry that move with it; the kind byte and the trailing bytes do not.
void MoveEntry(const TQkSatMeasurement& s, TQkSatMeasurement& d) {
  d.svid = s.svid;
  d.status = s.status;
  d.codePhase = s.codePhase;
  d.doppler = s.doppler;
  d.snr = s.snr;
  d.dopplerRank = s.dopplerRank;
  d.rangeRank = s.rangeRank;
}

// Step 2: drops weak entries (and, before them, entries no table can hold), closing the gaps.
// The kind byte and the trailing bytes of each slot stay where they are.
void CompactMeasurements(TQkRawResults* raw) {
  // The count is held to the array size, so a larger value in the record cannot carry the loop
  // past the last slot.
  const int count = std::min<int>(raw->count, kQkRawMeasurements);
  int kept = 0;
  for (int j = 0; j < count; ++j) {
    const TQkSatMeasurement& m = raw->measurements[j];
    const int svid = m.svid;
    // The number later indexes navSats and delaySum, so anything outside 1 to 32 has to go here.
    // The finite test comes before the strength test because a NaN strength would compare false
    // there and be kept.
    if (svid < 1 || svid > 32 || !Finite(m.snr) || !Finite(m.codePhase) || !Finite(m.doppler)) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, "PrepareForNavSolutionCalculation",
                            "a1dz,%i,%i", svid, j);
      continue;
    }
    if (m.snr < kQkPrepareMinSnr) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, "PrepareForNavSolutionCalculation",
                            "a1dy,%i,%3.3f", svid, static_cast<double>(m.snr));
      continue;
    }
    // kept never exceeds j, so the slot written has already been read and the order of the entries
    // is preserved. With three entries and the second one weak, entry 2 moves to slot 1 and the
    // count becomes 2.
    if (kept != j) MoveEntry(m, raw->measurements[kept]);
    ++kept;
  }
  raw->count = static_cast<u16>(kept);
}

// Step 4: an empty snap. k is the count of empty snaps before this one.
int EmptySnap(TQkTracking* t) {
  const u16 k = t->emptySnaps;
  // The position is copied on the third, fourth and fifth empty snap in a row (k of 2, 3 and 4);
  // later ones keep the fallback as it is.
  if (k >= 2 && k <= 4) t->fallbackEcef = t->previousFusedEcef;
  Unprepared(t);
  // The counter stops at 65535. Wrapping to 0 would open the 2 to 4 window again in the middle of
  // one long gap.
  if (k < 0xFFFF) t->emptySnaps = static_cast<u16>(k + 1);
  t->prepared.satelliteCount = 0;
  t->measTable.satellitesUsable = 0;
  // From the third empty snap in a row, up to six records are taken from the history each time,
  // and never more than it reports to hold.
  if (k >= 2 && t->history != nullptr) {
    u32 held = 0;
    if (QkHistoryCount(t->history, &held) == EQkOk) {
      const u32 pops = std::min<u32>(held, kQkHistoryPopsAtMost);
      for (u32 i = 0; i < pops; ++i) QkHistoryPop(t->history);
    }
  }
  qkxlog_with_arguments(QKLOG_WARNING, kModule, "PrepareForNavSolutionCalculation", "a1dx,%i",
                        static_cast<int>(t->emptySnaps));
  return EQkGeneralError2;
}

bool Zero(const TQkEcef& p) {
  return std::fabs(p.x) <= kZeroPosition && std::fabs(p.y) <= kZeroPosition &&
         std::fabs(p.z) <= kZeroPosition;
}
}  // namespace

void CopyRawResults(const TQkRawResults* from, TQkRawResults* to) {
  if (from == nullptr || to == nullptr) return;
  to->state = from->state;
  to->time = from->time;
  to->driftEstimate = from->driftEstimate;
  const u16 count = std::min<u16>(from->count, kQkRawMeasurements);
  to->count = count;
  to->integrationMs = from->integrationMs;
  to->reserved = from->reserved;
  for (u16 j = 0; j < count; ++j) {
    // The kind is copied on its own because MoveEntry leaves it out.
    to->measurements[j].kind = from->measurements[j].kind;
    MoveEntry(from->measurements[j], to->measurements[j]);
  }
}

// A refusal before step 4 leaves the history as it was. Once step 5 has run, the snap stays
// recorded even if no position or no satellite is available, so callers must not read a failure as
// "nothing stored".
int PrepareForNavSolutionCalculation(void*, void* engine, int) {
  static const char* const kFn = "PrepareForNavSolutionCalculation";
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  TQkTracking* t = d != nullptr ? d->tracking : nullptr;
  if (t == nullptr || t->rawResults == nullptr) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dn");
    if (t != nullptr) Unprepared(t);
    return EQkGeneralError2;
  }
  TQkRawResults* raw = t->rawResults;
  // 1. per-snap table and the user position blocks
  ZeroTrackUtilData(&t->measTable);
  std::memset(t->prepared.exclusion, 0, sizeof t->prepared.exclusion);
  std::memset(t->prepared.svid, 0, sizeof t->prepared.svid);
  // Cursor and remaining size are local copies, so each snap carves from the start of the pad
  // again. The two blocks are therefore valid for this call only.
  u8* cursor = t->workPad;
  u32 remaining = t->workPadSize;
  TQkEcef* user = nullptr;
  TQkLla* userLla = nullptr;
  if (cursor == nullptr ||
      QkWorkPadAllocate(&user, sizeof(TQkEcef), &cursor, &remaining) != EQkOk ||
      QkWorkPadAllocate(&userLla, sizeof(TQkLla), &cursor, &remaining) != EQkOk) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, kFn, "a1dm,%u", t->workPadSize);
    return Unprepared(t);
  }
  *user = t->userEcef;
  // A snap time no week holds is refused before it can reach the history.
  if (raw->time.seconds >= kQkSecondsPerWeek || raw->time.nanoseconds >= kNanosecondsPerSecond) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dw,%u,%u", raw->time.seconds,
                          raw->time.nanoseconds);
    return Unprepared(t);
  }
  // 2. compaction
  CompactMeasurements(raw);
  // 3. snap times
  SetCurrPrevSnapsTime(&t->snapTime, &t->previousSnapTime, &raw->time,
                       t->epochCounter != 0 ? 1 : 0);
  // 4. empty snap
  if (raw->count == 0) return EmptySnap(t);
  // 5. history
  if (QkHistoryPush(t->history, raw, sizeof(TQkRawResults)) != EQkOk) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dv,%i",
                          static_cast<int>(raw->time.seconds));
  } else if (t->ownHistoryRecords < kOwnRecordsMax) {
    // A failed push is just logged and the snap is still solved. The counter covers successful
    // pushes and holds at its maximum instead of wrapping to 0.
    ++t->ownHistoryRecords;
  }
  // Cleared before the position test, so a snap with measurements ends the run of empty snaps even
  // when a later step gives up.
  t->emptySnaps = 0;
  // 6. a position is needed
  if (Zero(t->userEcef)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1du,%f,%f,%f", t->userEcef.x,
                          t->userEcef.y, t->userEcef.z);
    return Unprepared(t);
  }
  // 7. the user position of the geometry
  const u8 keepLow = t->coarseTimeInitialPositionMode == 1 ? 1 : 0;
  // Only the pad copy goes to the origin; t->userEcef stays untouched. The same flag is passed on
  // to the elevation test and the delay step, so all three follow one mode.
  if (keepLow != 0) *user = TQkEcef{};
  Ecef2LlaC(user, userLla);
  // 8. satellites
  int k = 0;
  for (int j = 0; j < raw->count; ++j) {
    const int s = raw->measurements[j].svid;
    // Written before any test can skip the satellite, which keeps this list in step with
    // exclusion[j] for every raw entry.
    t->prepared.svid[j] = static_cast<s16>(s);
    TQkSatPosVel& rec = t->navSats[s];
    // The record's own time is the request time handed to the prediction below, so it has to be
    // set first.
    rec.time = raw->time;
    // The extrapolation of a cached state (PosAndVel2) loses about 0.5 m/s of satellite
    // velocity per second extrapolated, which the velocity filter takes for receiver motion
    // and clock drift; every snap takes the full orbit solution until it is mended.
    const bool full = kQkExtrapolateSatellites == 0 || t->epochCounter < kQkFullPredictionEpochs ||
                      raw->time.seconds - rec.fullSolutionTime.seconds > kQkPredictionReuseSeconds ||
                      s == t->roundRobinSatellite;
    s32 source = 0;
    const int rc =
        full ? QkPredictedSatInfoPosAndVel(t->predicted, s, &rec, user, userLla, &rec.time,
                                           kQkPredictionSources, &source,
                                           t->initialisationRequest, 0)
             : QkPredictedSatInfoPosAndVel2(t->predicted, s, &rec, user, userLla, &rec.time,
                                            kQkPredictionSources, &source, 0,
                                            t->initialisationRequest, 0);
    if (rc < 0) {
      // The position is cleared so that the one from an earlier snap cannot be taken for this
      // snap's.
      rec.position = TQkEcef{};
      continue;
    }
    if (rec.satellite != s) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dq,%i,%i", s,
                            static_cast<int>(rec.satellite));
      return EQkGeneralError2;
    }
    // Results go into slot k before the satellite is accepted. A rejected one does not advance k,
    // so the next satellite overwrites it. With raw satellites 5, 9 and 12 and 9 too low, 5 takes
    // slot 0, 12 takes slot 1, and only exclusion[1] is -1.
    if (ConvertSatPosVelEcef2Enu(&rec, user, &t->satPositionLocal[k], &t->satVelocityLocal[k]) <
        0) {
      t->prepared.exclusion[j] = -1;
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1dp,%i,%i", s, k);
      continue;
    }
    if (ExcludeLowElSats(1, &t->satPositionLocal[k], s, &t->measTable.elevationTerm[k],
                         keepLow) < 0) {
      t->prepared.exclusion[j] = -1;
      qkxlog_with_arguments(QKLOG_WARNING, kModule, kFn, "a1do,%i,%i", s, k);
      continue;
    }
    // All arrays below must be filled at the same k, since later steps pair them by slot.
    t->satPositionEcef[k] = rec.position;
    t->satVelocityEcef[k] = rec.velocity;
    t->satAccelerationEcef[k] = rec.acceleration;
    t->satClockCorrection[k] = rec.clockCorrection;
    t->measTable.clockCorrection[k] = rec.clockCorrection;
    t->measTable.predictionTerm[k] = rec.travelTime;
    t->measTable.svid[k] = static_cast<u16>(s);
    ++k;
  }
  // 9. nothing usable
  if (k == 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, kFn, "a1di,%i",
                          static_cast<int>(raw->time.seconds));
    return Unprepared(t);
  }
  // 10. delays, ranges and range rates
  t->preparationFailure[0] = 0;
  // The result is held back until the end: counts, delay sums and measurement entries are stored
  // even when it is negative.
  const int result = CalcTropoIonoCphDopTrackMngr(
      raw, &t->prepared, t->navSats, t->satPositionLocal, userLla, &t->ionosphere, &t->tropo,
      t->delayCache, t->ionosphereDelay, t->troposphereDelay, keepLow);
  // 11. counts and the delay sums per satellite
  TQkPreparedList& p = t->prepared;
  // Only the first k geometry slots were filled in this snap, so neither count may go beyond k.
  p.satelliteCount = static_cast<s16>(std::min<int>(p.satelliteCount, k));
  p.measurementCount = static_cast<s16>(std::min<int>(p.measurementCount, k));
  for (int m = 0; m < p.measurementCount; ++m) {
    const int s = p.entries[m].svid;
    // The two delay arrays are indexed by measurement and the sum by satellite number, hence the
    // range test before the number is used as an index.
    if (s >= 1 && s <= 32) t->delaySum[s] = t->ionosphereDelay[m] + t->troposphereDelay[m];
    t->measTable.measurements[m] = p.entries[m];
  }
  for (int j = 0; j < kQkPreparedEntries; ++j) t->measTable.exclusion[j] = p.exclusion[j];
  t->measTable.satellitesUsed = p.satelliteCount;
  t->measTable.satellitesUsable = p.measurementCount;
  // 12.
  return result;
}

int TrackingNavSolutionKalInit(void*, void* engine, int previous) {
  TQkAgpsData* d = static_cast<TQkAgpsData*>(engine);
  TQkTracking* t = d != nullptr ? d->tracking : nullptr;
  if (t == nullptr) return previous;
  // The first epoch requests initialisation. Later the request is withdrawn only when neither flag
  // is set; otherwise it keeps its value, so a pending request survives. previous passes through,
  // so the preceding step's result is not lost.
  if (t->epochCounter == 0) {
    t->initialisationRequest = 1;
  } else if (t->flagResetAllowed == 0 && t->lsqRejected == 0) {
    t->initialisationRequest = 0;
  }
  return previous;
}

void QkTrackingShareState(TQkTracking* t) {
  if (t == nullptr) return;
  t->referencePoint = t->userEcef;
  t->firstTraject = t->solutionTraject;
  t->secondTraject = t->rangeTraject;
}

void QkTrackingTakeState(TQkTracking* t) {
  if (t == nullptr) return;
  // Reverses QkTrackingShareState field by field. Share has to run first, or stale values in the
  // shared fields replace the filter's position and trajectories.
  t->userEcef = t->referencePoint;
  t->solutionTraject = t->firstTraject;
  t->rangeTraject = t->secondTraject;
}

int SetInitAltParams(TQkTracking* t) {
  if (t == nullptr) return EQkInvalidArgument;
  // Three coordinates and the clock need four satellites, so with fewer the height comes from the
  // stored initial altitude instead of the current position.
  if (t->satellitesUsed < 4) {
    t->altitudeControlLevel = 12.0f;
    t->altitudeEstimate = static_cast<float>(t->initialAltitude);
    return EQkOk;
  }
  t->altitudeWeight = 4.0f;
  TQkLla lla{};
  Ecef2LlaC(&t->userEcef, &lla);
  if (!std::isfinite(lla.height)) return EQkOk;
  t->altitudeEstimate = static_cast<float>(lla.height);
  // Only a fix with good vertical geometry replaces the stored altitude that the branch for fewer
  // than four satellites falls back on.
  if (t->savedVdop < 5.0) {
    // Truncated towards zero, saturated to the s16 range.
    const double h = std::clamp(std::trunc(lla.height), -32768.0, 32767.0);
    // A height of -12.7 is stored as -12. The clamp comes before the cast because converting a
    // value outside the s16 range is undefined.
    t->initialAltitude = static_cast<s16>(h);
  }
  return EQkOk;
}

int CT_LOS_calc(TQkTracking* t, TQkEcef* candidateEcef, TQkLla candidate) {
  if (t == nullptr || candidateEcef == nullptr) return 1;
  Lla2EcefC(&candidate, candidateEcef);
  const int usable = std::min<int>(t->prepared.measurementCount, kQkTrackingSlots);
  if (usable <= 0) return 1;
  const TQkEcef& c = *candidateEcef;
  int counted = 0;
  for (int i = 0; i < usable; ++i) {
    const TQkEcef& s = t->satPositionEcef[i];
    const double dx = s.x - c.x, dy = s.y - c.y, dz = s.z - c.z;
    // The floor of 1 m keeps the division below defined when satellite and candidate coincide.
    const double distance = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 1.0);
    const double dot = c.x * s.x + c.y * s.y + c.z * s.z;
    // The value falls as the satellite sinks relative to the candidate. For a candidate at (6.4e6,
    // 0, 0), a satellite at (26.6e6, 0, 0) gives about 1.32 and is not counted; one at (0, 26.6e6,
    // 0) gives 0 and is. A satellite level with the candidate's horizontal plane gives about 0.25
    // at that radius, so the limit lies somewhat below it. The function returns 1 until three
    // satellites are counted.
    if (dot / (6400000.0 * distance) < 0.1) ++counted;
  }
  return counted < 3 ? 1 : 0;
}
