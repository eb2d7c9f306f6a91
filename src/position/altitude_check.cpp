/*
 * Solves an extra snapshot fix from a copy of the user position and, if its error, dilution and
 * speed pass, stores the height in a ring of history entries. Once the ring is judged good enough,
 * a regression over it gives a height whose distance from the altitude reference decides what is
 * updated. altitudeModeWord is forced to 1 for the solve and has to be put back on every later
 * exit, while altitudeCollection carries the state of the collection from call to call.
 */
#include "position/altitude_check.h"

#include <algorithm>
#include <cmath>

#include "records/nav_result.h"
#include "position/altitude_regression.h"
#include "position/dop.h"
#include "records/tracking.h"

void QkAltitudeCovarianceReset(TQkTracking* tracking, double value) {
  const int n = tracking->covariances.n;
  // The matrix is indexed from 1, as the diagonal loop shows.
  TQkDMatrix p = tracking->covariances.Pr;
  if (n <= 0 || p == nullptr) return;
  MzeroD(p, n, n);
  for (int i = 1; i <= n; ++i) p[i][i] = value;
}

int HandleAltitudeAfter3SatsTrack(const TQkFixContext* context, TQkAltRegSummary* summary) {
  if (context == nullptr || context->tracking == nullptr || summary == nullptr) return 0;
  TQkTracking* tr = context->tracking;
  const double reference = tr->altitudeReference;
  const s32 mode = tr->altitudeModeWord;
  NeedCalcAltDecision(tr, summary);
  if ((tr->altitudeCollection != 1 && tr->altitudeCollection != 2) ||
      tr->prepared.measurementCount <= 4 || tr->heightFromDatabase != 0)
    return 0;

  TQkEcef position = tr->userEcef;
  tr->altitudeCheckWord = 0;
  tr->altitudeModeWord = 1;
  double clock = 0.0;
  double e = 0.0;
  const int fix = SolveFirstFix(context, &tr->lsq, &tr->covariances, &position, &clock, &e, 0);
  FirstFixERR_Hdop(tr, std::max(e, 7.0),
                   tr->navResult != nullptr ? &tr->navResult->errorEstimate : nullptr);
  // The floors keep a lucky fix from looking too good: hdop 0.3 and e 4 count as 0.5 x 7 = 3.5.
  const bool usable = e < 20.0 && fix >= 0 && std::max(tr->hdop, 0.5) * std::max(e, 7.0) < 1000.0 &&
                      tr->vdop < 50.0 && tr->smoothedHorizontalSpeed > 2.0;
  if (!usable) {
    tr->altitudeModeWord = mode;
    return fix;
  }

  TQkLla lla{};
  Ecef2LlaC(&position, &lla);
  float snr = 0.0f;
  CalcMeanSnrOfSnap(&tr->prepared, &snr);
  // altitudeHistoryCount runs on past the ring size, so the remainder picks the slot and the
  // oldest entry is replaced once the ring is full.
  const int index = tr->altitudeHistoryCount % kQkAltitudeHistory;
  TQkAltitudeHistoryEntry& entry = tr->altitudeHistory[index];
  entry.measurements = tr->prepared.measurementCount;
  entry.height = lla.height;
  entry.secondsOfWeek = static_cast<double>(tr->snapTime.seconds);
  entry.vdop = tr->vdop;
  entry.meanSnr = snr;
  ++tr->altitudeHistoryCount;

  if (CheckAltitudeQualityExitReg(tr) != 1) {
    tr->altitudeModeWord = mode;
    return fix;
  }
  double height = reference;
  s16 reject = 0;
  s16 state = static_cast<s16>(tr->altitudeCollection);
  const int r = CalcAltitudeByRegression(tr->workPad, tr->workPadSize, tr->altitudeHistory,
                                         static_cast<s16>(index),
                                         static_cast<s16>(tr->altitudeHistoryCount - 1), &height,
                                         &reject, &state, summary);
  // Has to be stored before NeedCalcAltClear below, which ends the collection differently for
  // state 1 and state 2.
  tr->altitudeCollection = state;
  if (r < 0 || reject != 0) {
    tr->altitudeModeWord = mode;
    return r;
  }
  const double d = std::fabs(height - reference);
  if (d > kQkAltitudeMedium) {
    tr->altitudeLargeChange = 1;
    tr->regressedHeight = static_cast<float>(height);
    QkAltitudeCovarianceReset(tr, kQkCovarianceLarge);
  } else if (d > kQkAltitudeKeep) {
    tr->altitudeReference = static_cast<float>(height);
    tr->regressedHeight = static_cast<float>(height);
    tr->referenceHeight = static_cast<s16>(std::trunc(height));
    QkAltitudeCovarianceReset(tr, d > kQkAltitudeSmall ? kQkCovarianceMedium : kQkCovarianceSmall);
  }
  // The history is also cleared when the height differed too little to change anything, so the
  // next regression starts from new fixes.
  NeedCalcAltClear(tr);
  tr->altitudeModeWord = mode;
  return r;
}
