// Altitude regression over the altitude history.
#include "position/altitude_regression.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "dsp/heap_sort.h"
#include "position/fix_prediction.h"
#include "position/lms_solver.h"

namespace {

constexpr u32 kModule = kQkLogModuleData;
constexpr int kEntries = kQkAltitudeHistory;

// The input must be sorted and n at least 1. An odd n takes the middle element and an even n the
// mean of the two middle ones: for n = 4, elements 1 and 2.
double Median(double sorted[], int n) {
  return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

// Negative values are mirrored before rounding, so 2.5 gives 3 and -2.5 gives -3.
s16 RoundHalfAway(double v) { return static_cast<s16>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

}  // namespace

// The size grows by one double per older entry and stops at 54, where 8 x (54 + 19808) is already
// 158896. A negative count is treated as 0.
u32 AltitudeRegressionMemSize(s16 c) {
  return c < 54 ? 8u * (static_cast<u32>(c < 0 ? 0 : c) + 19808u) : 158896u;
}

s16 CheckAltitudeQualityExitReg(const TQkTracking* t) {
  if (t == nullptr) return 0;
  // The counter keeps rising after the ring is full, so it is limited to the number of entries
  // that exist.
  int n = t->altitudeHistoryCount;
  if (n <= 0) return 0;
  if (n > kEntries) n = kEntries;
  double sum = 1e-9;
  int c5 = 0, c6 = 0;
  for (int i = 0; i < n; ++i) {
    const TQkAltitudeHistoryEntry& e = t->altitudeHistory[i];
    // Inverse VDOPs are summed, so 1 / sum is a combined VDOP that falls as fixes accumulate:
    // twenty entries at VDOP 4 give about 0.2. An entry with no usable VDOP counts as a very large
    // inverse, and the small starting value keeps the division defined.
    sum += e.vdop > 1e-9 ? 1.0 / e.vdop : 999999999.9999999;
    if (e.measurements == 5) ++c5;
    if (e.measurements > 5) ++c6;
  }
  if (t->databaseHeightFlag == 1) return 0;
  if (1.0 / sum >= 1.0) return 0;
  const int b = 2 * t->altitudeRegressionBase;
  // With a base of 1, b is 2: fifteen entries with more than five measurements are enough, or
  // twenty with at least five.
  return (c6 > b + 12 || c5 + c6 > b + 17 || c5 + c6 > 2 * (b + 10)) ? 1 : 0;
}

int CalcMeanSnrOfBuffer(const TQkAltitudeHistoryEntry history[], u32 n, float* mean) {
  if (history == nullptr || mean == nullptr) return EQkGeneralError2;
  if (n > static_cast<u32>(kEntries)) n = kEntries;
  float sum = 0.0f;
  for (u32 i = 0; i < n; ++i) sum += history[i].meanSnr;
  *mean = n == 0 ? 0.0f : sum / static_cast<float>(n);
  return 0;
}

int CalcMeanSnrOfSnap(const TQkPreparedList* list, float* mean) {
  if (list == nullptr || mean == nullptr) return EQkGeneralError2;
  // A count of zero or below skips the loop and yields a mean of 0, and a count beyond the list is
  // cut to its size.
  int n = list->measurementCount;
  if (n > kQkPreparedEntries) n = kQkPreparedEntries;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += list->entries[i].snr;
  *mean = n <= 0 ? 0.0f : sum / static_cast<float>(n);
  return 0;
}

int CalcAltitudeByRegression(void* work, u32 size, const TQkAltitudeHistoryEntry history[],
                             s16 newest, s16 olderCount, double* altitude, s16* reject,
                             s16* state, TQkAltRegSummary* summary) {
  const s16 c = olderCount;
  const u32 need = AltitudeRegressionMemSize(c);
  if (work == nullptr || size < need) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1er,%i,%i",
                          static_cast<int>(need), static_cast<int>(size));
    return EQkGeneralError2;
  }
  if (history == nullptr || altitude == nullptr || reject == nullptr || state == nullptr ||
      summary == nullptr || newest < 0 || newest >= kEntries)
    return EQkGeneralError2;
  std::memset(work, 0, need);
  TQkLmsSolver* s = static_cast<TQkLmsSolver*>(work);
  // The work block holds the solver first and the sorting array directly behind it, which is why
  // the size test above has to come before either is used.
  double* sorted = reinterpret_cast<double*>(static_cast<u8*>(work) + sizeof(TQkLmsSolver));
  const int rows = c < 54 ? c + 1 : kEntries;
  if (c < 2) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, __func__, "a1eq,%i", c);
    return EQkGeneralError2;
  }
  // Steps back from the newest entry to the oldest one used, wrapping below zero. When the rows
  // cover the whole ring, the starting point only changes their order.
  int start = newest - c % kEntries;
  if (start < 0) start += kEntries;
  const TQkAltitudeHistoryEntry& b = history[newest];
  double dt[kEntries], y[kEntries], largest = 0.0;
  for (int i = 0; i < rows; ++i) {
    const TQkAltitudeHistoryEntry& e = history[(start + i) % kEntries];
    // Times and heights are taken relative to the newest entry, which becomes the row (0, 0);
    // older entries get positive times.
    dt[i] = b.secondsOfWeek - e.secondsOfWeek;
    y[i] = b.height - e.height;
    if (dt[i] > largest) largest = dt[i];
  }
  // A slope is fitted only when the entries span more than 40 s; over a shorter span just a
  // constant height difference is estimated.
  const int columns = largest > 40.0 ? 2 : 1;
  // robust spread: sorted absolute deviations from the median
  std::memcpy(sorted, y, sizeof(double) * static_cast<u32>(rows));
  Gsl_heapsort(sorted, static_cast<u32>(rows), sizeof(double), cmp_dbl);
  const double median = Median(sorted, rows);
  for (int i = 0; i < rows; ++i) sorted[i] = std::fabs(y[i] - median);
  Gsl_heapsort(sorted, static_cast<u32>(rows), sizeof(double), cmp_dbl);
  // The spread is read at a high rank of the sorted deviations, so a few outliers do not set it.
  // With 20 rows, 0.75 x 20 = 15 gives index 14.
  const double f = rows < 10 ? 0.9 : (rows < 20 ? 0.8 : 0.75);
  int index = RoundHalfAway(rows * f) - 1;
  if (index < 1) index = 1;
  int offset = 0;
  // With 40 or more older entries, repeated attempts are judged more leniently: the counter goes
  // 0, 2, 4 and so on, and moves the rank down by that much, though not below 10. Past 20 it also
  // sets state 2. A counter with its top bit set is reset and gives no relief in that call.
  if (c >= 40) {
    u16 counter = summary->spreadCounter;
    if ((counter & 0x8000u) != 0) {
      summary->spreadCounter = 0;
    } else {
      counter = static_cast<u16>(counter % 2 == 1 ? counter + 1 : counter + 2);
      summary->spreadCounter = counter;
      if (counter > 20) *state = 2;
      offset = counter < index - 10 ? counter : index - 10;
      if (offset < 0) offset = 0;
    }
  }
  const double spread = sorted[index - offset];
  LmsSolverLayout(s, rows, columns);
  for (int i = 0; i < rows; ++i) {
    // Each row says how far the newest height lies above an older one. The constant term, p[1]
    // with two columns and p[0] with one, is that difference at the newest time, so subtracting it
    // from the newest height gives the fitted altitude.
    if (columns == 2) {
      s->H[i + 1][1] = dt[i];
      s->H[i + 1][2] = 1.0;
    } else {
      s->H[i + 1][1] = 1.0;
    }
    s->y[i + 1][1] = y[i];
  }
  double p[4] = {};
  int rc = CalcParamEstimateLinearRegression(s, static_cast<s16>(rows), &p[0], &p[1], &p[2],
                                             &p[3]);
  *altitude = b.height - (columns == 2 ? p[1] : p[0]);
  double satellites = 0.0;
  for (int i = 0; i < rows; ++i) {
    sorted[i] = history[i].vdop;
    satellites += history[i].measurements;
  }
  const double meanSatellites = satellites / (rows > 1 ? rows : 1);
  Gsl_heapsort(sorted, static_cast<u32>(rows), sizeof(double), cmp_dbl);
  // Only the lowest 40 percent of the VDOPs enter the combined value: with 21 rows the best 8 are
  // summed and divided by 8.4.
  const int best = static_cast<int>(std::floor(0.4 * rows));
  double vdopSum = 0.0;
  for (int i = 0; i < best; ++i) vdopSum += sorted[i];
  const double combined = vdopSum / std::fmax(0.4 * rows, 1.0);
  const double limit = meanSatellites < 5.0 ? 140.0 : (meanSatellites < 6.0 ? 120.0 : 100.0);
  if (spread >= limit) {
    *reject = 1;
  } else {
    float snr = 0.0f;
    // A mean SNR above 18 accepts the altitude at any count; a weaker one is accepted only from 50
    // older entries on.
    CalcMeanSnrOfBuffer(history, static_cast<u32>(rows), &snr);
    *reject = snr > 18.0f ? 0 : (c < 50 ? 1 : 0);
  }
  qkxlog_with_arguments(QKLOG_INFO, kModule, __func__, "a1em,%5.3f,%2.2f,%4.3f,%4.3f,%4.3f",
                        *altitude, largest, spread, combined, meanSatellites);
  // The summary is written for a rejected altitude too; NeedCalcAltDecision later compares the
  // current satellites and VDOP with it.
  summary->meanSatellites = RoundHalfAway(meanSatellites);
  summary->combinedVdop = static_cast<float>(combined);
  return rc;
}

int NeedCalcAltDecision(TQkTracking* t, TQkAltRegSummary* summary) {
  if (t == nullptr || summary == nullptr) return EQkGeneralError2;
  // Nothing happens unless the check is armed and no collection is under way, since states 1 and 2
  // both mean a running one.
  if (t->altitudeArm != 1 || t->altitudeCollection == 1 || t->altitudeCollection == 2) return 0;
  const s16 n = t->prepared.satelliteCount;
  if (n > summary->meanSatellites || (t->vdop < 0.5 * summary->combinedVdop && n > 3)) {
    t->altitudeArm = 0;
    t->altitudeCollection = 1;
    t->altitudeRegressionBase = 1;
    summary->meanSatellites = 0;
    summary->combinedVdop = 0.0f;
  }
  return 0;
}

int NeedCalcAltClear(TQkTracking* t) {
  if (t == nullptr) return EQkGeneralError2;
  // A collection that reached state 2 is armed again and ends in state 4 if VDOP is at most 2.5
  // with more than five satellites, otherwise in state 3. A collection in state 1 simply returns
  // to 0 and leaves the arm flag alone.
  if (t->altitudeCollection == 2) {
    t->altitudeArm = 1;
    t->altitudeCollection = t->vdop > 2.5 ? 3 : (t->prepared.satelliteCount > 5 ? 4 : 3);
  } else if (t->altitudeCollection == 1) {
    t->altitudeCollection = 0;
  }
  std::memset(t->altitudeHistory, 0, sizeof(t->altitudeHistory));
  t->altitudeHistoryCount = 0;
  return 0;
}
