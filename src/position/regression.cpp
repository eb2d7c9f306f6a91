// Multi-epoch Doppler and range regressions over the navigation history.
#include "position/regression.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/work_pad.h"

namespace {

constexpr u32 kModule = kQkLogModuleData;

// The regression work memory: six epoch records, their times and one solver.
struct TRegressionWork {
  // All three point into the caller's work block and own nothing, so they hold only for the one
  // call whose CarveWork set them. What must outlast the call has to go back into the history
  // through CopyBack.
  TQkRankEpoch* epochs;
  double* times;
  TQkLmsSolver* solver;
};

// Argument and size checks shared by the regressions, then the zero fill.
int CheckWork(void* work, u32 workSize, TQkHistory* history, const s16* svids) {
  // The first check that fails sets the code, so one bad call logs one code even when several
  // arguments are wrong.
  const char* code = nullptr;
  if (work == nullptr)
    code = "a19F";
  else if (history == nullptr)
    code = "a19E";
  else if (svids == nullptr)
    code = "a19D";
  else if (workSize < kQkRankResultsMemSize)
    code = "a19C";
  if (code != nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "%s", code);
    return EQkGeneralError2;
  }
  // The block holds doubles, so its address has to be a multiple of 8. The record size matters
  // because whole TQkRankEpoch objects are copied out of and over history records; a smaller
  // record would be read and written past its end.
  if (reinterpret_cast<std::uintptr_t>(work) % 8 != 0 ||
      history->recordSize < sizeof(TQkRankEpoch)) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19B,%i", -6);
    return EQkGeneralError2;
  }
  // Every regression therefore starts from zeroed records, times and solver, and nothing left in
  // the block by an earlier call can be relied on.
  std::memset(work, 0, kQkRankResultsMemSize);
  return 0;
}

// Cuts the block in a fixed order: epoch records, times, solver. Each allocation is handed the
// same cursor and remaining size, and a negative result skips the ones after it, leaving their
// pointers as they were.
int CarveWork(void* work, TRegressionWork* w) {
  u8* cursor = static_cast<u8*>(work);
  u32 remaining = kQkRankResultsMemSize;
  int rc = QkWorkPadAllocate(&w->epochs, kQkRankEpochs * sizeof(TQkRankEpoch), &cursor,
                             &remaining);
  if (rc >= 0) rc = QkWorkPadAllocate(&w->times, kQkRankEpochs * sizeof(double), &cursor,
                                      &remaining);
  if (rc >= 0) rc = QkWorkPadAllocate(&w->solver, sizeof(TQkLmsSolver), &cursor, &remaining);
  return rc;
}
// Sums the same three pieces that CarveWork takes, so a piece added or enlarged there has to be
// changed here as well.
static_assert(kQkRankEpochs * sizeof(TQkRankEpoch) + kQkRankEpochs * sizeof(double) +
                  sizeof(TQkLmsSolver) <= kQkRankResultsMemSize);

// Ages count back from the newest record, which is 0; the history takes them negated, so age 2 is
// asked for as -2. Any non-negative result becomes 0, so callers need only test for a negative
// one.
int HistoryRecord(TQkHistory* history, int age, TQkRankEpoch** record) {
  void* entry = nullptr;
  int rc = QkHistoryGet(history, -age, &entry);
  *record = static_cast<TQkRankEpoch*>(entry);
  return rc < 0 ? rc : 0;
}

// Copies the work records 0..n-1 back over the history records of ages 0, -1, ...
int CopyBack(TQkHistory* history, const TRegressionWork& w, int n) {
  // A failure part of the way through leaves the newer records already overwritten and the older
  // ones unchanged.
  int rc = 0;
  for (int a = 0; a < n; ++a) {
    TQkRankEpoch* rec = nullptr;
    rc = HistoryRecord(history, a, &rec);
    if (rc < 0) return rc;
    std::memcpy(rec, &w.epochs[a], sizeof(TQkRankEpoch));
  }
  return rc;
}

// Solution terms (east, north, up) as (north, east, up), and one further term.
void HandOut(const TQkLmsSolver& s, int term, double triple[3], double* scalar) {
  // The solver's arrays count from 1 and its unknowns follow the design rows, which begin with
  // east. Term 2 is therefore north and goes out first, and term 1 is east. Changing the column
  // order in CalcRnkVel2D2 or CalcRnkRng means changing this mapping too.
  triple[0] = s.x[2][1];
  triple[1] = s.x[1][1];
  triple[2] = s.x[3][1];
  *scalar = s.x[term][1];
}

void ZeroOutputs(double triple[3], double* scalar) {
  triple[0] = triple[1] = triple[2] = 0.0;
  *scalar = 0.0;
}

double Length(const TQkEnu& v) { return std::sqrt(v.north * v.north + v.east * v.east + v.up * v.up); }

}  // namespace

// Whole seconds up to 2^24 survive the narrowing to float exactly; above that they are rounded.
// The fraction is narrowed separately, so it keeps its own precision: 345600 s and 250000000 ns
// give 345600.25.
double RegressionEpochTime(const TQkAgpsTime& t) {
  return static_cast<double>(static_cast<float>(t.seconds)) +
         static_cast<double>(static_cast<float>(t.nanoseconds * 1e-9));
}

int EnterRnkPosVelwWeight2(s16 count, const s16 svids[], const TQkEnu satPositions[],
                           const TQkEnu satVelocities[], const TQkEcef* reference,
                           const double rateSigmas[], const double ranges[],
                           TQkRankEpoch* epoch, float constraintAltitude, u8 rangeUse) {
  // A negative count becomes 0 and a large one is cut to kQkRankEntries, the capacity of the
  // per-entry arrays written below.
  const int n = count < 0 ? 0 : (count > kQkRankEntries ? kQkRankEntries : count);
  for (int k = 0; k < n; ++k) {
    epoch->satPosition[k] = satPositions[k];
    epoch->satVelocity[k] = satVelocities[k];
    epoch->entries[k].svid = svids[k];
    epoch->rateSigma[k] = static_cast<float>(rateSigmas[k]);
    // This value stays for an entry whose svid is outside 1..32 or has no measurement in the
    // record; the matching loop below replaces it for the others.
    epoch->rangeSigma[k] = 4.0f;
    epoch->range[k] = ranges[k];
  }
  epoch->reference = *reference;
  epoch->constraintAltitude = constraintAltitude;
  epoch->rangeUse = static_cast<s8>(rangeUse);
  epoch->entryCount = epoch->dopplerRows = static_cast<u16>(n);
  // With rangeUse 0 the epoch still carries its Doppler rows but offers no range rows, and
  // CalcRegressionRange does not count it as used.
  epoch->rangeRows = rangeUse != 0 ? static_cast<u16>(n) : 0;
  // Limits only the loops here; the count stored in the record is left as it is.
  const int meas = epoch->raw.count > kQkRawMeasurements ? kQkRawMeasurements : epoch->raw.count;
  int matched = 0;
  for (int k = 0; k < n; ++k) {
    s16 svid = epoch->entries[k].svid;
    if (svid < 1 || svid > 32) continue;
    for (int i = 0; i < meas; ++i) {
      const TQkSatMeasurement& m = epoch->raw.measurements[i];
      if (m.svid != svid) continue;
      epoch->entries[k].measuredRate = m.doppler * kQkDopplerToRate;
      // A signal value that is zero or negative gives 0 here, which keeps the square root from
      // producing a NaN. A value of 36 gives 6.
      epoch->rangeSigma[k] = std::sqrt(m.snr > 0.0f ? m.snr : 0.0f);
      ++matched;
      // The first measurement with the svid wins; later duplicates are ignored.
      break;
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a19L,%i,%i,%i", matched, n, meas);
  // The ranks sit in the raw results, which InitRegression keeps when it clears the rest of the
  // record. Without this loop a rank from earlier use would make CalcRnkVel2D2 exclude the
  // satellite again.
  for (int i = 0; i < meas; ++i) {
    epoch->raw.measurements[i].dopplerRank = 0;
    epoch->raw.measurements[i].rangeRank = 0;
  }
  return 0;
}

int InitRegression(void* work, u32 workSize, const TQkEnu satPositions[],
                   const TQkEnu satVelocities[], const s16 svids[], float constraintAltitude,
                   TQkHistory* history, const double rateSigmas[], const double ranges[],
                   const TQkEcef* reference, s16 count, u8 rangeUse) {
  const char* code = nullptr;
  if (satPositions == nullptr)
    code = "a1aF";
  else if (satVelocities == nullptr)
    code = "a1bp";
  else if (rateSigmas == nullptr || ranges == nullptr || reference == nullptr)
    code = "a19G";
  if (code != nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "%s", code);
    return EQkGeneralError2;
  }
  // Also checks svids, which is why the tests above leave it out. It clears the block, so it has
  // to run before the block is used as the scratch copy below.
  int rc = CheckWork(work, workSize, history, svids);
  if (rc < 0) return rc;
  TQkRankEpoch* newest = nullptr;
  if (HistoryRecord(history, 0, &newest) < 0 || newest == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19K");
    return EQkGeneralError2;
  }
  // clear the rank area, keep the raw results
  std::memset(reinterpret_cast<u8*>(newest) + sizeof(TQkRawResults), 0,
              sizeof(TQkRankEpoch) - sizeof(TQkRawResults));
  TQkRankEpoch* copy = static_cast<TQkRankEpoch*>(work);
  std::memcpy(copy, newest, sizeof(TQkRankEpoch));
  s16 n = count;
  // Fewer than two satellites is not an error: the record goes back with its rank area cleared and
  // the call returns 0. CalcRegressionDoppler then sees an entry count of 0 and does not count the
  // epoch towards the two it needs.
  if (n < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19J,%i,%i", n, 2);
  } else {
    if (n > kQkRankEntries) {
      qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a19I,%i,%i", n, kQkRankEntries);
      n = kQkRankEntries;
    }
    if (EnterRnkPosVelwWeight2(n, svids, satPositions, satVelocities, reference, rateSigmas,
                               ranges, copy, constraintAltitude, rangeUse) < 0)
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19H");
  }
  // The entries were built in the work copy, so this is the step that makes them visible to the
  // later regressions, which read only the history.
  std::memcpy(newest, copy, sizeof(TQkRankEpoch));
  return 0;
}

// Pairs each measurement with the entry of the same svid and writes that entry's row and residual.
// The first three columns are the unit vector from satellite to user (east, north, up), the next
// two the horizontal part times dt. The model is thus a velocity at the newest epoch plus a
// constant horizontal acceleration.
int CalcRnkVel2D2(TQkRankEpoch* epoch, s16 epochIndex, float drift, const double offsets[]) {
  if (epoch->entryCount > kQkRankEntries) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19R,%i", epoch->entryCount);
    epoch->entryCount = kQkRankEntries;
  }
  if (epoch->raw.count > kQkRawMeasurements) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19Q,%i", epoch->raw.count);
    epoch->raw.count = kQkRawMeasurements;
  }
  // Zero for the newest epoch and negative for older ones, so the acceleration columns of the
  // newest epoch are all zero.
  const double dt = offsets[epochIndex];
  for (int i = 0; i < epoch->raw.count; ++i) {
    const TQkSatMeasurement& m = epoch->raw.measurements[i];
    for (int k = 0; k < epoch->entryCount; ++k) {
      TQkRankEntry& en = epoch->entries[k];
      if (en.svid != m.svid) continue;
      // An exclusion sticks: once -1, the entry is skipped in later calls too, because CopyBack
      // stores it in the history. InitRegression's clearing removes it, and only for the newest
      // record.
      if (m.dopplerRank > kQkRankExcludes || en.dopplerExclusion == -1) {
        en.dopplerExclusion = -1;
        break;
      }
      const TQkEnu& p = epoch->satPosition[k];
      const TQkEnu& v = epoch->satVelocity[k];
      double r = Length(p);
      // A satellite position of zero length has no direction; excluding the entry avoids a
      // division by zero.
      if (r <= 0.0) {
        en.dopplerExclusion = -1;
        break;
      }
      // For a position of north 0, east 3, up 4 the length is 5 and the row starts -0.6, 0, -0.8.
      // With dt = -2 s the two acceleration columns become 1.2 and 0.
      en.rateRow[0] = static_cast<float>(-p.east / r);
      en.rateRow[1] = static_cast<float>(-p.north / r);
      en.rateRow[2] = static_cast<float>(-p.up / r);
      en.rateRow[3] = static_cast<float>(dt * (-p.east / r));
      en.rateRow[4] = static_cast<float>(dt * (-p.north / r));
      en.rateSigma = epoch->rateSigma[k];
      // The satellite's own velocity along the line of sight. Taking it and the drift out of the
      // measured rate leaves what the user's motion and the remaining clock drift have to explain.
      double motion = (v.north * p.north + v.east * p.east + v.up * p.up) / r;
      en.rateResidual = static_cast<float>((en.measuredRate - drift) - motion);
      break;
    }
  }
  return 0;
}

int CalcRnkRng(TQkRankEpoch* epoch, s16 epochIndex, const double offsets[],
               const TQkEnu* referenceOffset) {
  // Keeps the loop below inside the entry arrays, whose size is kQkRankEntries.
  if (epoch->entryCount >= 16) epoch->entryCount = kQkRankEntries;
  qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "a1yE,%i,%i,%i", epochIndex,
                        epoch->entryCount, epoch->rangeRows);
  const double dt = offsets[epochIndex];
  for (int k = 0; k < epoch->entryCount; ++k) {
    TQkRankEntry& en = epoch->entries[k];
    if (en.rangeExclusion == -1) continue;
    // Satellite positions are relative to their own epoch's reference. Adding that reference's
    // offset from the newest one puts all epochs on a common origin: with the old reference 30 m
    // south, a satellite 20000000 m north of it counts as 19999970 m north. The components are
    // added directly, with no rotation between the two local frames.
    TQkEnu d{epoch->satPosition[k].north + referenceOffset->north,
             epoch->satPosition[k].east + referenceOffset->east,
             epoch->satPosition[k].up + referenceOffset->up};
    double g = Length(d);
    if (g <= 0.0) {
      en.rangeExclusion = -1;
      continue;
    }
    const double row[3] = {-d.east / g, -d.north / g, -d.up / g};
    for (int j = 0; j < 3; ++j) {
      en.rangeRow[j] = static_cast<float>(row[j]);
      // The velocity columns are the position columns times the epoch's offset, so the solved
      // position belongs to the newest epoch, where dt is 0.
      en.rangeRow[j + 3] = static_cast<float>(row[j] * dt);
    }
    en.rangeSigma = epoch->rangeSigma[k];
    en.rangeResidual = static_cast<float>(epoch->range[k] - g);
  }
  qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "a1yE,%i,%i,%i", epochIndex,
                        epoch->entryCount, epoch->rangeRows);
  return 0;
}

int CalcRegresionQual(TQkLmsSolver* s, double* quality, double residuals[],
                      const TQkRegRowCounts* rows) {
  if (s == nullptr || quality == nullptr || residuals == nullptr || rows == nullptr)
    return EQkGeneralError2;
  // At least one and at most 89 rows are averaged, and never more than the solver holds, so the
  // index stays within the caller's 90 residuals.
  int b = rows->all < 1 ? 1 : (rows->all > 89 ? 89 : rows->all);
  if (b > s->rows) b = s->rows;
  double sum = 0.0;
  for (int i = 1; i <= b; ++i) {
    double a = std::fabs(s->absResidual[i][1]);
    residuals[i - 1] = a;
    // The cap keeps one bad row from dominating the mean: 1, 2 and 9 are stored as 1, 2 and 5 and
    // average about 2.67 instead of 4.
    if (a > 5.0) {
      a = 5.0;
      residuals[i - 1] = a;
    }
    sum += a;
  }
  double mean = sum / b;
  const int r = s->rows, c = s->columns;
  // Forms the plain product H'H in the solver's own HtWH and Ht, overwriting what the solve left
  // there. The function therefore has to come after everything that still needs those matrices.
  MTransposeD(s->Ht, s->H, r, c);
  MMultD(s->HtWH, s->Ht, s->H, c, r, r, c);
  // There is no system to solve here, so the right-hand column is zero; only the inverse that
  // gaussjD2 leaves in HtWH is read afterwards.
  MzeroD(s->gauss, c, 1);
  if (gaussjD2(s->HtWH, c, s->gauss, 1) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19A");
    return EQkGeneralError2;
  }
  double largest = 0.0;
  for (int j = 1; j <= c; ++j) {
    // A negative diagonal has no real square root, so it is logged and left out of the maximum.
    // With a largest diagonal of 4 and a mean of 1.5 the quality is 3.
    if (s->HtWH[j][j] < 0.0)
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19z,%i,%5.5f", j, s->HtWH[j][j]);
    else if (s->HtWH[j][j] > largest)
      largest = s->HtWH[j][j];
  }
  *quality = std::sqrt(largest) * std::fabs(mean);
  return 0;
}

int CalcRegressionDoppler(void* work, u32 workSize, const s16 svids[], TQkHistory* history,
                          double velocity[3], double* drift, double* quality,
                          double residuals[kQkRegressionResiduals], TQkRegRowCounts* rows) {
  int rc = CheckWork(work, workSize, history, svids);
  if (rc < 0) return rc;
  if (residuals == nullptr || velocity == nullptr || drift == nullptr || quality == nullptr ||
      rows == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19G");
    return EQkGeneralError2;
  }
  // Rows beyond those the solve used read as 0 in the caller's array.
  std::memset(residuals, 0, kQkRegressionResiduals * sizeof(double));
  TRegressionWork w{};
  rc = CarveWork(work, &w);
  if (rc < 0) return rc;
  u32 count = 0;
  if (QkHistoryCount(history, &count) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19o");
    return EQkGeneralError2;
  }
  if (count < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19p,%i", static_cast<int>(count));
    return EQkGeneralError2;
  }
  const int epochs = count < 4 ? static_cast<int>(count) : 4;
  int withEntries = 0;
  for (int a = 0; a < epochs; ++a) {
    TQkRankEpoch* rec = nullptr;
    if (HistoryRecord(history, a, &rec) < 0) {
      qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19n,%i", a);
      return EQkGeneralError2;
    }
    std::memcpy(&w.epochs[a], rec, sizeof(TQkRankEpoch));
    if (w.epochs[a].entryCount != 0) ++withEntries;
  }
  // One epoch is not enough: at a time offset of 0 its acceleration columns are zero, and the
  // normal matrix would be singular.
  if (withEntries < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "fl,%i,%i", withEntries, epochs);
    return EQkGeneralError2;
  }
  double offsets[kQkRankEpochs] = {};
  // The offsets are taken against the newest epoch, so the records have to be copied in order of
  // age, with the newest at index 0.
  for (int a = 0; a < epochs; ++a) w.times[a] = RegressionEpochTime(w.epochs[a].raw.time);
  for (int a = 0; a < epochs; ++a) {
    offsets[a] = w.times[a] - w.times[0];
    CalcRnkVel2D2(&w.epochs[a], static_cast<s16>(a), 0.0f, offsets);
  }
  rc = WeigthedLMSMngr(w.solver, w.epochs, 0, static_cast<s16>(epochs), rows);
  if (rc < 0) {
    // A failed solve returns before CopyBack, so the history keeps the ranks and exclusions it had
    // before the call.
    ZeroOutputs(velocity, drift);
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19r");
    return EQkGeneralError2;
  }
  // Term 6 is the clock drift: three velocity and two acceleration terms come before it.
  HandOut(*w.solver, 6, velocity, drift);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a19s,%5.5f,%5.5f,%5.5f,%5.5f",
                        velocity[0], velocity[1], velocity[2], *drift);
  // Done before the speed test, so exclusions found by this solve are kept even when its velocity
  // is then refused.
  rc = CopyBack(history, w, epochs);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19n,%i", rc);
    return EQkGeneralError2;
  }
  CalcRegresionQual(w.solver, quality, residuals, rows);
  double speed = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1] +
                           velocity[2] * velocity[2]);
  // Tests the full three-dimensional speed: 80 m/s north with 50 m/s east is about 94.3 and is
  // refused. Velocity and drift are zeroed, while residuals and row counts keep the values of the
  // refused solve.
  if (speed > kQkRegressionSpeedLimit) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19m,%3.3f,%i", speed, epochs);
    ZeroOutputs(velocity, drift);
    return EQkGeneralError2;
  }
  return rc;
}

int CalcRegressionRange(void* work, u32 workSize, const s16 svids[], TQkHistory* history,
                        u16 minimumEpochs, double position[3], double* clock,
                        double modelSelector, double cutoffTime) {
  int rc = CheckWork(work, workSize, history, svids);
  if (rc < 0) return rc;
  if (position == nullptr || clock == nullptr) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a19G");
    return EQkGeneralError2;
  }
  TRegressionWork w{};
  rc = CarveWork(work, &w);
  if (rc < 0) return rc;
  u32 count = 0;
  if (QkHistoryCount(history, &count) < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1ym");
    return EQkGeneralError2;
  }
  if (count < minimumEpochs) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1yn,%i,%i,%i",
                          static_cast<int>(count), minimumEpochs, 0);
    return EQkGeneralError2;
  }
  const int examined = count < kQkRankEpochs ? static_cast<int>(count) : kQkRankEpochs;
  // Reached with an empty history when minimumEpochs is 0, which the count test above lets
  // through.
  if (examined == 0) return EQkGeneralError2;
  int copied = 0, used = 0;
  for (int a = 0; a < examined; ++a) {
    TQkRankEpoch* rec = nullptr;
    // An unreadable record ends the scan without failing the call; the newer epochs already copied
    // are still considered.
    if (HistoryRecord(history, a, &rec) < 0) break;
    TQkRankEpoch& ep = w.epochs[a];
    std::memcpy(&ep, rec, sizeof(TQkRankEpoch));
    ++copied;
    w.times[a] = RegressionEpochTime(ep.raw.time);
    // The newest epoch is exempt, since it is the origin of the times and positions. An older one
    // at or before cutoffTime, or with fewer than three range rows, is switched off, and CopyBack
    // makes that last into later calls.
    if (a > 0 && (w.times[a] <= cutoffTime || ep.rangeRows < 3)) {
      ep.rangeUse = 0;
      ep.rangeRows = 0;
    }
    // The window includes its edge: with the newest epoch at 1000 s, one at 985 s counts and one
    // at 984.9 s does not.
    if (ep.rangeUse != 0 && w.times[a] >= w.times[0] - kQkRangeEpochWindow) ++used;
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yu,%i,%i,%i", copied, used,
                        minimumEpochs);
  // The test is strict: with minimumEpochs 2, two usable epochs are refused and three pass.
  // Returning here leaves the history unchanged, including the epochs switched off above.
  if (used <= minimumEpochs) return EQkGeneralError2;
  double offsets[kQkRankEpochs] = {};
  for (int a = 0; a < used; ++a) {
    TQkRankEpoch& ep = w.epochs[a];
    if (ep.rangeUse == 0) continue;
    offsets[a] = w.times[a] - w.times[0];
    TQkEnu referenceOffset{};
    // Gives zero for the newest epoch, whose reference is the origin; for older ones it is the
    // shift that CalcRnkRng adds to the satellite positions.
    Ecef2EnuCoord(&ep.reference, &w.epochs[0].reference, &referenceOffset);
    qkxlog_with_arguments(QKLOG_DEBUG2, kModule, __func__, "a1ys,%i,%i,%5.5f", a, ep.rangeRows,
                          offsets[a]);
    CalcRnkRng(&ep, static_cast<s16>(a), offsets, &referenceOffset);
  }
  rc = WeigthedLMSMngrR(w.solver, w.epochs, 1, static_cast<s16>(used), modelSelector, w.times);
  if (rc < 0) {
    ZeroOutputs(position, clock);
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1yp");
    // Passes the solver's own code on, whereas CalcRegressionDoppler turns a failed solve into
    // EQkGeneralError2.
    return rc;
  }
  // the clock term follows the position (4 terms) or the velocity (8 terms)
  HandOut(*w.solver, w.solver->columns == 8 ? 7 : 4, position, clock);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, __func__, "a1yq,%5.5f,%5.5f,%5.5f,%5.5f",
                        position[0], position[1], position[2], *clock);
  // Writes back every epoch that was read, not only those used, so that the cleared range flags of
  // dropped epochs reach the history too.
  return CopyBack(history, w, copied);
}

int ClearNavHistory(TQkHistory* history) {
  u32 count = 0;
  int rc = QkHistoryCount(history, &count);
  if (rc < 0) return rc;
  // Bounds the number of pops: of 8 records, 6 are removed and 2 stay.
  u32 n = count < kQkRankEpochs ? count : kQkRankEpochs;
  for (u32 i = 0; i < n; ++i) QkHistoryPop(history);
  rc = QkHistoryCount(history, &count);
  if (rc < 0) return rc;
  return count > 0 ? rc : 0;
}
