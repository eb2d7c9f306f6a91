// First-fix measurement timing, reference-time predictions, database and pseudorange completion.
#include "position/first_fix_timing.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/math_trig.h"

namespace {

using namespace firstfix;

// Turns bit count, time within the bit and code phase into metres for each satellite, then builds
// the records a position solver can use. PrepareNavInitialFix runs first: it fills the timing
// table from the list, takes the latest frame time as reference, carries the measurements to it
// and forms the ranges. NAV_FF_prepare_SatPosAndVel_3Sats then predicts the satellites at that
// reference, Calculate_SV_clock_dt_Update_DB_3Sats joins ranges and predictions, and
// UpdateClockBias_and_PseudoRange works on that database. The shared state is the table: row r
// owns pseudoranges[r], and its valid flag decides whether later steps accept the satellite.
constexpr u32 kModule = kQkLogModuleData;
constexpr int kNoRow = -1;
constexpr double kUnwrapChips = 500.0;      // frames further apart are one code period apart
constexpr double kUnwrapMs = 10.0;          // ... or one data bit apart
constexpr double kMaxCodeStd = 5.0;         // chips, three-frame agreement
constexpr double kMaxTimeStd = 0.2;         // ms
constexpr double kNearEpochChips = 250.0;   // three-frame windows of d (chips)
constexpr double kNextMsChips = 767.0;
constexpr double kPrevMsChips = -750.0;
constexpr float kSyncWindowMs = 18.5f;      // a whole-bit slip against the expected value
constexpr float kSyncToleranceMs = 1.5f;
constexpr double kMinSnr = 1e-9;            // dB: zeroed measurements are skipped
constexpr int kMinPredicted = 3;
constexpr int kWantedPredicted = 4;
constexpr int kMinEntries = 3;
constexpr double kBadClock = 10000.0;       // s, clock correction of an unusable prediction
constexpr float kMinPlausible = 1000.0f;    // |sum of position and velocity components|
constexpr float kMaxPlausible = 1e10f;

// Clamps to 1..kQkInitialPosFrames, the range the per-frame arrays are indexed with; zero or a
// negative count becomes one frame.
int Frames(int frames) { return frames < 1 ? 1 : (frames > kQkInitialPosFrames ? kQkInitialPosFrames : frames); }

int ListCount(const TQkInitialPosList* list) {
  return list->count > kQkInitialPosEntries ? kQkInitialPosEntries : list->count;
}

// Satellite 1 sets bit 0 and satellite 32 sets bit 31. Other numbers are ignored because the shift
// would leave the 32-bit word, so a rejected satellite 33 shows in its row's valid flag and zero
// range but not in this mask.
void MarkUnresolved(u32* unresolved, int svid) {
  if (unresolved != nullptr && svid >= 1 && svid <= 32) *unresolved |= 1u << (svid - 1);
}

int MeasurementCount(const TQkRawResults* raw) {
  return raw->count > kQkRawMeasurements ? kQkRawMeasurements : raw->count;
}

// Time within the bit mod 20 (sign of the argument), in double then single precision.
float Mod20(float t) { return static_cast<float>(std::fmod(static_cast<double>(t), kBitPeriodMs)); }

}  // namespace

int DeleteDummySVs(TQkRawResults* raw, u32 ephemerisMask) {
  if (raw == nullptr) return EQkInvalidArgument;
  if (raw->count > kQkRawMeasurements) raw->count = kQkRawMeasurements;
  int i = 0;
  // i stays put after a removal, because the measurement moved into slot i has not been tested
  // yet. With SNR 40, 0, 35 and known satellites, slot 1 takes the 35, count drops to 2 and the
  // next turn tests slot 1 again. Removing the last entry copies it onto itself and ends the loop.
  while (i < raw->count) {
    TQkSatMeasurement& m = raw->measurements[i];
    const int svid = m.svid;
    // The range test comes first so that the shift stays within 0..31; a number outside 1..32
    // counts as unknown.
    const bool known = svid >= 1 && svid <= 32 && (ephemerisMask & (1u << (svid - 1))) != 0;
    if (m.snr >= 1.0f && known) {
      ++i;
      continue;
    }
    const TQkSatMeasurement& last = raw->measurements[raw->count - 1];
    m.svid = last.svid;
    m.status = last.status;
    m.codePhase = last.codePhase;
    m.doppler = last.doppler;
    m.snr = last.snr;
    --raw->count;
  }
  return 0;
}

int FillInBufftoFrame(TQkInitialPosList* list, TQkFirstFixTimingTable* table, int frames,
                      const TQkRawResults* raw, u32* unresolved) {
  frames = Frames(frames);
  int rows = 0;
  const int n = MeasurementCount(raw);
  // Rows are appended in list order, and an entry that gets no row loses its valid flag. The k-th
  // valid entry therefore belongs to row k, which the range loops rely on when they advance k for
  // valid entries only. Breaking this pairing would give a satellite another one's timing.
  for (int e = 0; e < ListCount(list); ++e) {
    TQkInitialPosEntry& entry = list->entries[e];
    if (entry.valid == 0) continue;
    int matches = 0;
    for (int m = 0; m < n; ++m) {
      if (raw->measurements[m].svid == entry.svid && entry.svid != 0) ++matches;
    }
    // No match leaves nothing to pair with, and two or more leave the choice open, so both drop
    // the entry. An entry with svid 0 ends here too, since the count above ignores it.
    if (matches != 1) {
      entry.valid = 0;
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fFa,%d,%d", entry.svid, matches);
      continue;
    }
    if (rows == kQkFirstFixRows) {
      // The table is full: the satellite takes no part in this fix, and the caller learns so.
      entry.valid = 0;
      MarkUnresolved(unresolved, entry.svid);
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fFb,%d,%d", entry.svid, rows);
      continue;
    }
    TQkFirstFixTimingRow& row = table->rows[rows++];
    row.svid = entry.svid;
    for (int k = 0; k < frames; ++k) {
      const TQkInitialPosFrame& f = entry.frames[k];
      // Joined in double: near 604800 s a float steps by 0.0625 s, which at 5000 Hz Doppler would
      // move a code phase by about 0.2 chip.
      row.frameTime[k] = f.frameTime.seconds + 1e-9 * f.frameTime.nanoseconds;
      row.codePhase[k] = f.codePhase;
      row.doppler[k] = f.doppler;
      row.timeInBit[k] = f.timeInBit;
      // The three-frame path rebuilds its range from the bit count and the time within the bit, so
      // it has no use for totalTime.
      if (list->mode != kQkInitialPosThreeFrames) row.totalTime[k] = f.totalTime;
    }
  }
  table->rowCount = static_cast<u16>(rows);
  return 0;
}

int CorrectTimeToSyncFrame(TQkInitialPosList*, TQkFirstFixTimingTable*, int) { return 0; }

// Scans the frame times of the filled rows and splits the largest: 345600.25 gives 345600 s and
// 250000000 ns. The strict comparison keeps the first row and frame among equal times. The week is
// not written, so the caller must have set it, and an empty table returns before an output is
// touched.
int FindLastTimetoExtrapolate(int, const TQkFirstFixTimingTable* table, double* referenceSeconds,
                              int frames, TQkAgpsTime* reference, int* frameIndex, int* rowIndex) {
  frames = Frames(frames);
  // Only the filled rows: the list may hold more entries than the table has rows.
  const int rows = table->rowCount > kQkFirstFixRows ? kQkFirstFixRows : table->rowCount;
  if (rows == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fFc");
    return EQkGeneralError2;
  }
  double last = table->rows[0].frameTime[0];
  int bestRow = 0, bestFrame = 0;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < frames; ++k) {
      if (table->rows[r].frameTime[k] > last) {
        last = table->rows[r].frameTime[k];
        bestRow = r;
        bestFrame = k;
      }
    }
  }
  const double whole = std::floor(last);
  reference->seconds = static_cast<u32>(whole);
  reference->nanoseconds = static_cast<u32>((last - whole) * 1e9);
  const u32 own = static_cast<u32>(std::floor(table->rows[bestRow].frameTime[bestFrame]));
  if (own != reference->seconds && own != reference->seconds + 1) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fFd,%u,%u", own, reference->seconds);
  }
  *referenceSeconds = last;
  *frameIndex = bestFrame;
  *rowIndex = bestRow;
  return 0;
}

int CalibrateTimetoExtrapolate(TQkFirstFixTimingRow* row, double referenceSeconds, int frames) {
  for (int k = 0; k < Frames(frames); ++k) row->relativeTime[k] = row->frameTime[k] - referenceSeconds;
  return 0;
}

// Doppler times dt is a number of carrier cycles; the wavelength turns it into metres and kChip
// into chips, while division by the carrier frequency gives time. With 1540 Hz and dt = -1 s the
// code phase moves by about -1.0 chip and the bit time by about -0.00098 ms. The reference is the
// latest frame time, so dt is zero or negative here, and a positive Doppler, a closing satellite,
// shortens the delay.
int CalibrateTsyncCPHtoExtrapolate(TQkFirstFixTimingRow* row, int frames, bool moveTotal) {
  for (int k = 0; k < Frames(frames); ++k) {
    const double dt = row->relativeTime[k];
    const double d = row->doppler[k];
    row->codePhaseAtRef[k] = static_cast<float>(row->codePhase[k] + d * dt * kWavelength / kChip);
    const double ms = d * dt * 1000.0 / kL1;
    row->timeInBitAtRef[k] = static_cast<float>(row->timeInBit[k] + ms);
    // totalTime is changed in place, while the other two results go to separate AtRef fields and
    // can be recomputed freely. Repeating the call without restoring totalTime would add the shift
    // again.
    if (moveTotal) row->totalTime[k] = static_cast<float>(row->totalTime[k] + ms);
  }
  return 0;
}

// Moves the later frames next to frame 0 so that they can be averaged. Frame 0 at 2 chips and
// frame 1 at 1021 differ by 1019, so frame 1 becomes -2 and the mean is 0 instead of 511.5.
// Results may be negative. This has to follow the move to the reference time, since phases taken
// at different times are not comparable, and come before the mean.
int UnwrapTsyncCPH(TQkFirstFixTimingRow* row, int frames) {
  for (int k = 1; k < Frames(frames); ++k) {
    const double dc = row->codePhaseAtRef[k] - row->codePhaseAtRef[0];
    if (dc > kUnwrapChips) row->codePhaseAtRef[k] -= static_cast<float>(kChipsPerMs);
    if (dc < -kUnwrapChips) row->codePhaseAtRef[k] += static_cast<float>(kChipsPerMs);
    const double dtb = row->timeInBitAtRef[k] - row->timeInBitAtRef[0];
    if (dtb > kUnwrapMs) row->timeInBitAtRef[k] -= static_cast<float>(kBitPeriodMs);
    if (dtb < -kUnwrapMs) row->timeInBitAtRef[k] += static_cast<float>(kBitPeriodMs);
  }
  return 0;
}

int FindMeanStdInitialFixUtil(const TQkFirstFixTimingRow* row, float* meanTime, float* meanCode,
                              float* codeStd, float* timeStd, int frames, s16* wrapped) {
  const int n = Frames(frames);
  double st = 0, sc = 0;
  for (int k = 0; k < n; ++k) {
    st += row->timeInBitAtRef[k];
    sc += row->codePhaseAtRef[k];
  }
  const double mt = st / n, mc = sc / n;
  double vt = 0, vc = 0;
  for (int k = 0; k < n; ++k) {
    vt += (row->timeInBitAtRef[k] - mt) * (row->timeInBitAtRef[k] - mt);
    vc += (row->codePhaseAtRef[k] - mc) * (row->codePhaseAtRef[k] - mc);
  }
  *timeStd = n < 2 ? 0.0f : static_cast<float>(std::sqrt(vt / (n - 1)));
  *codeStd = n < 2 ? 0.0f : static_cast<float>(std::sqrt(vc / (n - 1)));
  *meanCode = static_cast<float>(mc);
  *wrapped = 0;
  *meanTime = static_cast<float>(mt);
  if (*meanTime < 0.0f) {
    *meanTime += static_cast<float>(kBitPeriodMs);
    *wrapped = 1;
  }
  return 0;
}

int CalcNoAmbigRange(TQkFirstFixTimingRow* row, float meanTime, float meanCode, s16 bitCount,
                     double* pseudorange) {
  const float whole = std::trunc(meanTime);
  // The time within the bit supplies the whole milliseconds, the code phase the finer part, and d
  // tells whether both lie in the same millisecond. For 7.98 ms and 5 chips d is about 997.5: the
  // code has already rolled over, so the result is 8 + 5/1023 ms. For 7.01 ms and 1015 chips d is
  // about -1004.8 and one millisecond is taken off.
  const double d = (meanTime - whole) * kChipsPerMs - meanCode;
  const float bits = static_cast<float>(20 * bitCount) + whole;
  // Summed in double precision: a float sum near 600 ms rounds by up to 9 m of range.
  if (std::fabs(d) < kNearEpochChips) {
    *pseudorange = (static_cast<double>(bits) + meanCode / kChipsPerMs) * 0.001 * kC;
  } else if (d > kNextMsChips) {
    *pseudorange = (static_cast<double>(bits) + 1.0 + meanCode / kChipsPerMs) * 0.001 * kC;
  } else if (d < kPrevMsChips) {
    *pseudorange = (static_cast<double>(bits) - 1.0 + meanCode / kChipsPerMs) * 0.001 * kC;
  } else {
    // Between the windows the two readings disagree by a good part of a millisecond and no whole
    // number can be chosen, so the row is dropped.
    row->valid = 0;
    *pseudorange = 0.0;
  }
  return 0;
}

int CorrectTsyncTo_C_Frame(TQkFirstFixTimingTable* table, float timeInBit, float msExpected,
                           double* pseudorange, int rowIndex) {
  // Time within the bit repeats every 20 ms, so values on either side of a bit edge differ by
  // nearly 20 although they are close. Expected 19.8 and measured 0.1 give x = 19.7, and the range
  // grows by 20 ms, about 5996 km. A difference of up to 1.5 ms is accepted unchanged.
  const float x = msExpected - timeInBit;
  if (x > kSyncWindowMs) {
    *pseudorange += kBitPeriodMs * kCPerMs;
  } else if (x < -kSyncWindowMs) {
    *pseudorange -= kBitPeriodMs * kCPerMs;
  } else if (std::fabs(x) > kSyncToleranceMs) {
    // This difference fits neither the same bit nor a neighbouring one. The range keeps its value
    // here; the callers zero it when they see the cleared flag.
    table->rows[rowIndex].valid = 0;
  }
  return 0;
}

// Works in two steps: the code phase refines the millisecond within the bit, then that value
// replaces the within-bit part of totalTime. The flag valid is cleared here but not set, so the
// caller must set it to 1 beforehand; a row that arrives with 0 yields range 0.
int CalcNoAmbigRangeACS(TQkFirstFixTimingRow* row, float timeInBit, float codePhase,
                        float totalTime, s16, bool strict, double* pseudorange) {
  const double a = strict ? 150.0 : 255.0;  // chips
  const float b = strict ? 1.0f : 1.5f;     // ms
  const float whole = std::trunc(timeInBit);
  const double d = (static_cast<double>(timeInBit) - whole) * kChipsPerMs - codePhase;
  float m;
  if (std::fabs(d) < a) {
    m = whole + codePhase / 1023.0f;
  } else if (d > kChipsPerMs - a) {
    // The same rollover as in CalcNoAmbigRange with limits derived from a: d above 1023 - 255 =
    // 768 chips, or 873 when strict, puts the code phase in the next millisecond.
    m = whole + codePhase / 1023.0f + 1.0f;
  } else if (d < -(kChipsPerMs - a)) {
    m = whole + codePhase / 1023.0f - 1.0f;
  } else {
    row->valid = 0;
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fFe,%d,%f", row->svid, d);
    // The steps below still read m, so it needs a value; the cleared flag forces the range to 0
    // whatever they find.
    m = timeInBit;
  }
  const float r = Mod20(totalTime);
  const float e = r - m;
  // The windows are tested in single precision; the range time is formed in double, since a
  // float near 600 ms rounds by up to 9 m of range.
  const double base = static_cast<double>(totalTime) - r + m;
  double rangeTime = 0.0;
  if (std::fabs(e) < b) {
    rangeTime = base;
  } else if (e > 20.0f - b && e <= 20.0f) {
    // totalTime and m sit on opposite sides of a bit edge. With totalTime 79.9 and m 0.1, r is
    // 19.9, e is 19.8 and base is 60.1, so 20 more gives 80.1 ms.
    rangeTime = base + kBitPeriodMs;
  } else if (e >= -20.0f && e < -(20.0f - b)) {
    // The mirrored case: totalTime 80.1 and m 19.9 make base 99.9, and 20 less gives 79.9 ms.
    rangeTime = base - kBitPeriodMs;
  } else {
    row->valid = 0;
  }
  *pseudorange = row->valid != 0 ? rangeTime * kC * 0.001 : 0.0;
  return 0;
}

int CheckSatsInitialFixACS(TQkInitialPosList* list, TQkFirstFixTimingTable* table,
                           const float* msExpected, double* pseudoranges, u32* unresolved,
                           int listCount, bool strict, int* rejected, double referenceSeconds,
                           int frames) {
  int k = 0;
  int rc = 0;
  if (listCount > kQkInitialPosEntries) listCount = kQkInitialPosEntries;
  for (int e = 0; e < listCount && k < table->rowCount; ++e) {
    const TQkInitialPosEntry& entry = list->entries[e];
    if (entry.valid == 0) continue;
    TQkFirstFixTimingRow& row = table->rows[k];
    // The range steps can only clear this flag, so setting it lets a second pass judge the row
    // afresh.
    row.valid = 1;
    row.svid = entry.svid;
    // Measured values again: a second pass must not move them twice.
    row.totalTime[0] = entry.frames[0].totalTime;
    CalibrateTimetoExtrapolate(&row, referenceSeconds, frames);
    CalibrateTsyncCPHtoExtrapolate(&row, frames, true);
    rc = CalcNoAmbigRangeACS(&row, row.timeInBitAtRef[0], row.codePhaseAtRef[0], row.totalTime[0],
                             entry.frames[0].bitCount, strict, &pseudoranges[k]);
    const int svid = entry.svid;
    // A number outside the array gets an expected time of 0, so its range survives only near a bit
    // edge, with a bit time of at most 1.5 ms or above 18.5 ms.
    const float expected = svid >= 1 && svid <= 33 ? msExpected[svid - 1] : 0.0f;
    CorrectTsyncTo_C_Frame(table, row.timeInBitAtRef[0], expected, &pseudoranges[k], k);
    if (row.valid == 0) {
      // Written last because CorrectTsyncTo_C_Frame may have moved an already zeroed range by a
      // whole bit.
      pseudoranges[k] = 0.0;
      MarkUnresolved(unresolved, svid);
      ++*rejected;
    }
    ++k;
  }
  return rc;
}

int PrepareNavInitialFixACS(TQkInitialPosList* list, TQkFirstFixTimingTable* table,
                            const float* msExpected, double* pseudoranges,
                            TQkAgpsTime* reference, const TQkRawResults* raw, u32* unresolved) {
  if (list == nullptr || table == nullptr || msExpected == nullptr || pseudoranges == nullptr ||
      reference == nullptr || raw == nullptr || unresolved == nullptr) {
    return EQkInvalidArgument;
  }
  FillInBufftoFrame(list, table, 1, raw, unresolved);
  double t = 0;
  int frame = 0, rowIndex = 0;
  int rc = FindLastTimetoExtrapolate(list->count, table, &t, 1, reference, &frame, &rowIndex);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fFf,%d", rc);
    return rc;
  }
  const int count = ListCount(list);
  int rejected = 0;
  // count includes entries that FillInBufftoFrame made invalid. With at most three entries this
  // pass is already strict, so the repeat below concerns longer lists.
  rc = CheckSatsInitialFixACS(list, table, msExpected, pseudoranges, unresolved, count,
                              count <= 3, &rejected, t, 1);
  // Five rows with two rejected leave three, so the rows are judged again with the strict windows.
  // These lie inside the wider ones: a satellite dropped before is dropped again, a survivor keeps
  // the same range, and the pass can only remove more.
  if (count > 3 && table->rowCount - rejected <= 3) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fFg,%d,%d", table->rowCount, rejected);
    rc = CheckSatsInitialFixACS(list, table, msExpected, pseudoranges, unresolved, count, true,
                                &rejected, t, 1);
  }
  return rc;
}

int PrepareNavInitialFix(TQkInitialPosList* list, TQkFirstFixTimingTable* table,
                         const float* msExpected, double* pseudoranges, TQkAgpsTime* reference,
                         const TQkRawResults* raw, u32* unresolved) {
  if (list == nullptr || table == nullptr || msExpected == nullptr || pseudoranges == nullptr ||
      reference == nullptr || raw == nullptr || unresolved == nullptr) {
    return EQkInvalidArgument;
  }
  if (list->mode != kQkInitialPosThreeFrames) {
    return PrepareNavInitialFixACS(list, table, msExpected, pseudoranges, reference, raw,
                                   unresolved);
  }
  constexpr int frames = kQkInitialPosFrames;
  FillInBufftoFrame(list, table, frames, raw, unresolved);
  CorrectTimeToSyncFrame(list, table, frames);
  double t = 0;
  int frame = 0, rowIndex = 0;
  int rc = FindLastTimetoExtrapolate(list->count, table, &t, frames, reference, &frame, &rowIndex);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fFh,%d", rc);
    return rc;
  }
  int k = 0;
  for (int e = 0; e < ListCount(list) && k < table->rowCount; ++e) {
    const TQkInitialPosEntry& entry = list->entries[e];
    if (entry.valid == 0) continue;
    TQkFirstFixTimingRow& row = table->rows[k];
    row.valid = 1;
    row.svid = entry.svid;
    CalibrateTimetoExtrapolate(&row, t, frames);
    CalibrateTsyncCPHtoExtrapolate(&row, frames);
    UnwrapTsyncCPH(&row, frames);
    float meanTime = 0, meanCode = 0, codeStd = 0, timeStd = 0;
    s16 wrapped = 0;
    FindMeanStdInitialFixUtil(&row, &meanTime, &meanCode, &codeStd, &timeStd, frames, &wrapped);
    // Once moved to one instant and unwrapped, the frames should agree. Too large a spread clears
    // the flag, but the range is still computed; the zero written below replaces it.
    if (codeStd > kMaxCodeStd || timeStd > kMaxTimeStd) {
      row.valid = 0;
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fFi,%d,%f,%f", entry.svid, codeStd,
                            timeStd);
    }
    // The bit count is taken from frame 0, the frame UnwrapTsyncCPH uses as its anchor. Another
    // anchor there would need another bit count here.
    CalcNoAmbigRange(&row, meanTime, meanCode, entry.frames[0].bitCount, &pseudoranges[k]);
    const int svid = entry.svid;
    const float expected = svid >= 1 && svid <= 33 ? msExpected[svid - 1] : 0.0f;
    CorrectTsyncTo_C_Frame(table, meanTime, expected, &pseudoranges[k], k);
    if (row.valid == 0) {
      pseudoranges[k] = 0.0;
      MarkUnresolved(unresolved, svid);
    }
    ++k;
  }
  return 0;
}

int NAV_FF_prepare_SatPosAndVel_3Sats(TQkPredictedSatInfo* info, const TQkRawResults* raw,
                                      TQkSatPosVel* sats, const TQkEcef* user,
                                      TQkAgpsTime reference, const TQkFirstFixTimingTable* table) {
  if (info == nullptr || raw == nullptr || sats == nullptr || user == nullptr || table == nullptr) {
    return EQkInvalidArgument;
  }
  TQkLla userLla{};
  Ecef2LlaC(user, &userLla);
  int counted = 0;
  for (int m = 0; m < MeasurementCount(raw); ++m) {
    const TQkSatMeasurement& meas = raw->measurements[m];
    const int row = FirstFixRowOf(table, meas.svid);
    // The row test comes first so that rows[-1] is not read, and the svid limits keep the index
    // into the satellite records within 1..32.
    if (row == kNoRow || meas.snr < kMinSnr || table->rows[row].valid == 0 || meas.svid < 1 ||
        meas.svid > 32) {
      qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "fFj,%d,%d", meas.svid, row);
      continue;
    }
    TQkSatPosVel* record = &sats[meas.svid];
    record->time = reference;
    s32 source = kQkSourceNone;
    const int rc = QkPredictedSatInfoPosAndVel(info, meas.svid, record, user, &userLla,
                                               &record->time, kPredictSources, &source, 0, 0);
    if (rc < 0) continue;
    if (source == kQkSourceEphemeris || source == 4 || source == kQkSourceSaEphemeris) {
      ++counted;
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "fFk,%d,%d", meas.svid, source);
    }
  }
  // Predictions from other sources stay in sats but are not counted. Four or more counted ones
  // return 0 without this log line, three return 0 with it, and two return an error.
  if (counted < kWantedPredicted) {
    qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "fFl,%d", counted);
  }
  return counted < kMinPredicted ? EQkGeneralError2 : 0;
}

int Calculate_SV_clock_dt_Update_DB_3Sats(TQkFirstFixDb* db, const TQkSatPosVel* sats,
                                          const double* pseudoranges, const TQkRawResults* raw,
                                          const TQkFirstFixTimingTable* table) {
  db->count = 0;
  for (int m = 0; m < MeasurementCount(raw) && db->count < kQkFirstFixDbEntries; ++m) {
    const TQkSatMeasurement& meas = raw->measurements[m];
    // The slot is claimed and cleared before the tests and given back by the decrement below when
    // one fails, so accepted entries stay contiguous from index 0. Data past count is meaningless.
    TQkFirstFixSat& e = db->sats[db->count++];
    e = TQkFirstFixSat{};
    e.svid = meas.svid;
    const int row = FirstFixRowOf(table, meas.svid);
    bool filled = false;
    if (row != kNoRow && meas.svid >= 1 && meas.svid <= 32) {
      const TQkSatPosVel& s = sats[meas.svid];
      const float sum = static_cast<float>(s.position.x) + static_cast<float>(s.position.y) +
                        static_cast<float>(s.position.z) + static_cast<float>(s.velocity.x) +
                        static_cast<float>(s.velocity.y) + static_cast<float>(s.velocity.z);
      const float mag = std::fabs(sum);
      // A zeroed record sums to 0 and fails, and NaN fails both comparisons. The valid flag is
      // needed as well, because a dropped row carries range 0, which would otherwise enter the
      // database as a measurement.
      if (s.satellite == meas.svid && mag > kMinPlausible && mag < kMaxPlausible &&
          table->rows[row].valid != 0) {
        e.used = 1;
        e.snr = meas.snr;
        e.codePhase = meas.codePhase;
        e.doppler = meas.doppler;
        // pseudoranges is ordered by table row, not by measurement, hence row and not m.
        e.pseudorange = pseudoranges[row];
        e.clockCorrection = s.clockCorrection;
        e.position = s.position;
        e.velocity = s.velocity;
        filled = e.clockCorrection != kBadClock;
      }
    }
    if (!filled) --db->count;
  }
  db->inUse = 0;
  if (db->count < kMinEntries) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fFm,%d", db->count);
    return EQkSpFirstFixTooFewEntries;
  }
  return 0;
}

int FirstFixRowOf(const TQkFirstFixTimingTable* table, int svid) {
  const int rows = table->rowCount > kQkFirstFixRows ? kQkFirstFixRows : table->rowCount;
  for (int r = 0; r < rows; ++r) {
    if (table->rows[r].svid == svid) return r;
  }
  return kNoRow;
}

double CalcRange(const double a[3], const double b[3]) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// IS-GPS-200 pseudoranges are only known modulo the period L; the circular mean of the phases
// (full - predicted) mod L is the common receiver clock offset.
void UpdateClockBias_and_PseudoRange(TQkFirstFixDb* db, const TQkEcef* user, int selector) {
  const double period = selector == 20 ? 20.0 : (selector == 600 ? 600.0 : 1.0);
  const double span = kCPerMs * period;  // m
  const double u[3] = {user->x, user->y, user->z};
  double sumSin = 0, sumCos = 0;
  const int n = db->count;
  for (int i = 0; i < n; ++i) {
    TQkFirstFixSat& e = db->sats[i];
    const double s[3] = {e.position.x, e.position.y, e.position.z};
    e.predicted = CalcRange(s, u) - kC * e.clockCorrection;
    // k counts the whole periods in the prediction. With a 1 ms period, a prediction of 74.95 ms
    // and a code phase worth 0.05 ms, k is 74 and full is 74.05 ms: 0.9 ms short, which as an
    // angle equals 0.1 ms ahead.
    const double k = std::floor(e.predicted / kCPerMs / period);
    e.full = (selector == 20 || selector == 600) ? k * span + e.pseudorange
                                                : k * kCPerMs + e.codePhase * kChip;
    // Angles keep the average right across the wrap. With a 1 ms period, residuals of 10 m and
    // 299782 m lie on either side of a whole period and average to about 0, where a plain mean
    // would give 149896 m.
    const double phi = (e.full - e.predicted) * 2.0 * wgs84::kPi / span;
    sumSin += std::sin(phi);
    sumCos += std::cos(phi);
  }
  // Without entries there is no mean to form, and clockOffset keeps its previous value.
  if (n <= 0) return;
  const double offset = QkMathAtan2(sumSin / n, sumCos / n) * 0.5 / wgs84::kPi * span;
  db->clockOffset = offset;
  for (int i = 0; i < n; ++i) {
    TQkFirstFixSat& e = db->sats[i];
    // In the example above, an offset of 0.1 ms turns 74.05 into 73.95 ms, a full period below the
    // prediction, and adding one gives 74.95. One step is enough while the measured part lies
    // within one period, since d then stays within 1.5 periods. d is taken before both tests, so
    // at most one of them applies.
    e.full -= offset;
    const double d = e.full - e.predicted;
    if (d < -0.5 * span) e.full += span;
    if (d > 0.5 * span) e.full -= span;
  }
}
