// Multi-epoch Doppler and range regressions on synthetic geometries with a known receiver
// velocity, drift and position; outlier ranks; the pseudorange rebuild from sub-millisecond
// ranges against true ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "common/history.h"
#include "common/result_codes.h"
#include "position/lms_solver.h"
#include "position/regression.h"
#include "position/velocity_fit.h"
#include "records/tracking.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kC = 299792458.0;
constexpr double kMs = kC * 1e-3;
constexpr int kSats = 8;
constexpr double kAz[kSats] = {10, 55, 100, 150, 200, 250, 300, 340};
constexpr double kEl[kSats] = {75, 30, 45, 20, 60, 35, 15, 50};

// Satellite k at time offset t (s): 22000 km along its look direction from the user, moving
// at about 3 km/s across it.
void SatelliteEnu(int k, double t, double pos[3], double vel[3]) {
  double az = kAz[k] * kPi / 180, el = kEl[k] * kPi / 180;
  double l[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
  double v[3] = {-2000.0 * std::sin(az) + 300.0 * k, 2000.0 * std::cos(az), 900.0 - 200.0 * k};
  for (int j = 0; j < 3; ++j) {
    vel[j] = v[j];
    pos[j] = 2.2e7 * l[j] + v[j] * t;
  }
}

struct HistoryFixture : ::testing::Test {
  TQkHistory* history = nullptr;
  std::vector<double> work = std::vector<double>(TrackingRankResults_MemSize() / 8);
  void SetUp() override {
    ASSERT_EQ(QkHistoryCreate(&history, sizeof(TQkRankEpoch), kQkRankEpochs), 0);
  }
  void TearDown() override { QkHistoryDestroy(&history); }
  void* Work() { return work.data(); }
  TQkRankEpoch* Age(int age) {
    void* e = nullptr;
    EXPECT_EQ(QkHistoryGet(history, -age, &e), 0);
    return static_cast<TQkRankEpoch*>(e);
  }
};

// ---- Doppler regression ----------------------------------------------------------------

struct DopplerCase {
  double newestBlunder;    // m/s on satellite 3 of the newest epoch
  double previousBlunder;  // m/s on satellite 5 of the epoch before
};

class DopplerRegression : public HistoryFixture {
 protected:
  const double vn = 2.0, ve = 10.0, drift = 50.0;
  s16 svids[kSats] = {3, 7, 11, 14, 19, 22, 27, 31};

  // Pushes epoch at time offset t (s) with range rates of the known receiver plus blunders.
  void PushEpoch(double t, int blunderSat, double blunder) {
    TQkRankEpoch rec{};
    rec.raw.time.seconds = static_cast<u32>(100000 + t);
    rec.raw.count = kSats;
    TQkEnu pos[kSats], vel[kSats];
    double sig[kSats], ranges[kSats];
    for (int k = 0; k < kSats; ++k) {
      double p[3], v[3];
      SatelliteEnu(k, t, p, v);
      double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      // closing rate of the line of sight (north, east, up) plus the clock drift
      double rate = (p[0] * (v[0] - vn) + p[1] * (v[1] - ve) + p[2] * v[2]) / r + drift;
      if (k == blunderSat) rate += blunder;
      TQkSatMeasurement& m = rec.raw.measurements[k];
      m.svid = static_cast<s8>(svids[k]);
      m.doppler = static_cast<float>(rate / -0.19029367);
      m.snr = 40.0f;
      m.dopplerRank = 127;  // stale rank from the ring's earlier use: cleared by the set-up
      pos[k] = {p[0], p[1], p[2]};
      vel[k] = {v[0], v[1], v[2]};
      sig[k] = 1.0;
      ranges[k] = r;
    }
    ASSERT_EQ(QkHistoryPush(history, &rec, sizeof(rec)), 0);
    TQkEcef ref{4.2e6, 0.8e6, 4.7e6};
    ASSERT_EQ(InitRegression(Work(), TrackingRankResults_MemSize(), pos, vel, svids, 500.0f,
                             history, sig, ranges, &ref, kSats, 1),
              0);
  }
};

TEST_F(DopplerRegression, RecoversVelocityAndRanksBlunders) {
  const DopplerCase cases[] = {{4.5, 2.8}, {0.0, 2.8}, {3.5, 0.0}};
  for (const DopplerCase& c : cases) {
    SCOPED_TRACE(c.newestBlunder);
    QkHistoryClear(history);
    for (int e = 3; e >= 0; --e)
      PushEpoch(-e, e == 0 ? 3 : (e == 1 ? 5 : -1), e == 0 ? c.newestBlunder : c.previousBlunder);
    double v[3], d = 0, q = 0, res[90];
    TQkRegRowCounts rows{};
    ASSERT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize(), svids, history, v, &d,
                                    &q, res, &rows),
              0);
    EXPECT_NEAR(v[0], vn, 0.05);
    EXPECT_NEAR(v[1], ve, 0.05);
    EXPECT_NEAR(v[2], 0.0, 0.05);
    EXPECT_NEAR(d, drift, 0.05);
    EXPECT_EQ(rows.all, 4 * kSats);
    EXPECT_EQ(rows.beforeNewest, 3 * kSats);
    EXPECT_EQ(rows.older, 2 * kSats);
    u16 newestRank = c.newestBlunder > 4 ? 127 : (c.newestBlunder > 3 ? 125 : 0);
    u16 previousRank = newestRank != 0 && c.previousBlunder > 2.5 ? 123 : 0;
    for (int k = 0; k < kSats; ++k) {
      EXPECT_EQ(Age(0)->raw.measurements[k].dopplerRank, k == 3 ? newestRank : 0) << k;
      EXPECT_EQ(Age(1)->raw.measurements[k].dopplerRank, k == 5 ? previousRank : 0) << k;
      EXPECT_EQ(Age(2)->raw.measurements[k].dopplerRank, 0) << k;
    }
    EXPECT_EQ(Age(0)->dopplerRows, kSats - (newestRank ? 1 : 0));
    EXPECT_EQ(Age(1)->dopplerRows, kSats - (previousRank ? 1 : 0));
  }
}

TEST_F(DopplerRegression, RankedMeasurementsLeaveTheNextSolve) {
  for (int e = 3; e >= 0; --e) PushEpoch(-e, e == 0 ? 3 : -1, 4.5);
  double v[3], d, q, res[90];
  TQkRegRowCounts rows{};
  ASSERT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize(), svids, history, v, &d,
                                  &q, res, &rows), 0);
  ASSERT_EQ(Age(0)->raw.measurements[3].dopplerRank, 127);
  // the second solve over the same records has no row for the ranked measurement
  ASSERT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize(), svids, history, v, &d,
                                  &q, res, &rows), 0);
  EXPECT_EQ(rows.all, 4 * kSats - 1);
  EXPECT_NEAR(v[1], ve, 0.05);
  // residuals are capped at 5 for the quality and the clean fit leaves them tiny
  for (int i = 0; i < rows.all; ++i) EXPECT_LE(res[i], 5.0);
  EXPECT_LT(q, 0.1);
}

TEST_F(DopplerRegression, RefusesShortHistoriesAndBadWork) {
  double v[3] = {1, 1, 1}, d = 1, q, res[90];
  TQkRegRowCounts rows{};
  PushEpoch(-1, -1, 0);
  EXPECT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize(), svids, history, v, &d,
                                  &q, res, &rows), EQkGeneralError2);
  TQkRankEpoch empty{};
  ASSERT_EQ(QkHistoryPush(history, &empty, sizeof(empty)), 0);  // a record without entries
  EXPECT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize(), svids, history, v, &d,
                                  &q, res, &rows), EQkGeneralError2);
  PushEpoch(0, -1, 0);
  EXPECT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize() - 1, svids, history, v,
                                  &d, &q, res, &rows), EQkGeneralError2);
  EXPECT_EQ(CalcRegressionDoppler(nullptr, TrackingRankResults_MemSize(), svids, history, v, &d,
                                  &q, res, &rows), EQkGeneralError2);
  EXPECT_EQ(CalcRegressionDoppler(Work(), TrackingRankResults_MemSize(), svids, history, v, &d,
                                  &q, nullptr, &rows), EQkGeneralError2);
  EXPECT_EQ(InitRegression(Work(), 158448, nullptr, nullptr, svids, 0, history, nullptr, nullptr,
                           nullptr, 8, 1), EQkGeneralError2);
}

TEST(LmsSolver, TooFewRangeRatesOrRowsAreRefused) {
  // rows = Doppler rows + 3 constraint rows; six range rates are the minimum
  static TQkLmsSolver solver;
  for (int rates : {5, 6, 88}) {
    SCOPED_TRACE(rates);
    static TQkRankEpoch epochs[2];
    std::memset(epochs, 0, sizeof(epochs));
    epochs[0].entryCount = epochs[0].dopplerRows = static_cast<u16>(rates > 15 ? 15 : rates);
    epochs[1].dopplerRows = static_cast<u16>(rates > 15 ? rates - 15 : 0);
    for (int k = 0; k < 15; ++k) {
      epochs[0].entries[k].rateRow[k % 3] = 1.0f;
      epochs[0].entries[k].rateRow[3 + k % 2] = 0.5f * k;
      epochs[0].entries[k].rateResidual = static_cast<float>(k);
      epochs[0].entries[k].rateSigma = 1.0f;
    }
    TQkRegRowCounts rows{};
    int rc = WeigthedLMSMngr(&solver, epochs, 0, 2, &rows);
    if (rates == 6)
      EXPECT_GE(rc, 0);
    else
      EXPECT_EQ(rc, EQkGeneralError2);
  }
}

TEST(LmsSolver, StaticRangeRatesGiveZeroVelocityAndTheMean) {
  // spread below 0.5 m/s over the measurement rows and the three zero constraint rows
  static TQkLmsSolver solver;
  static TQkRankEpoch epoch;
  std::memset(&epoch, 0, sizeof(epoch));
  epoch.entryCount = epoch.dopplerRows = 12;
  for (int k = 0; k < 12; ++k) {
    epoch.entries[k].rateRow[k % 3] = 1.0f;
    epoch.entries[k].rateResidual = 0.3f + 0.05f * (k % 2);
    epoch.entries[k].rateSigma = 1.0f;
  }
  TQkRegRowCounts rows{};
  ASSERT_EQ(WeigthedLMSMngr(&solver, &epoch, 0, 1, &rows), 0);
  for (int j = 1; j <= 5; ++j) EXPECT_EQ(solver.x[j][1], 0.0);
  EXPECT_NEAR(solver.x[6][1], (12 * 0.3 + 6 * 0.05) / 15.0, 1e-6);
  EXPECT_EQ(epoch.dopplerRows, 12);
}

// ---- range regression ------------------------------------------------------------------

// WGS-84 geodetic (rad) to ECEF and the local rotation, written from the definitions.
void Geodetic(double lat, double lon, double h, double out[3]) {
  const double a = 6378137.0, e2 = 6.69437999014e-3;
  double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  out[0] = (n + h) * std::cos(lat) * std::cos(lon);
  out[1] = (n + h) * std::cos(lat) * std::sin(lon);
  out[2] = (n * (1 - e2) + h) * std::sin(lat);
}
struct Frame {
  double lat, lon;
  // ECEF difference -> north, east, up
  void ToLocal(const double d[3], double out[3]) const {
    double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    out[0] = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
    out[1] = -so * d[0] + co * d[1];
    out[2] = cl * co * d[0] + cl * so * d[1] + sl * d[2];
  }
  void ToEcef(const double l[3], double out[3]) const {
    double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    out[0] = -sl * co * l[0] - so * l[1] + cl * co * l[2];
    out[1] = -sl * so * l[0] + co * l[1] + cl * so * l[2];
    out[2] = cl * l[0] + sl * l[2];
  }
};

class RangeRegression : public HistoryFixture {
 protected:
  const double lat = 48.1 * kPi / 180, lon = 11.6 * kPi / 180, height = 520.0;
  Frame frame{lat, lon};
  double truth[3];
  s16 svids[kSats] = {2, 5, 9, 12, 17, 21, 25, 30};
  void SetUp() override {
    HistoryFixture::SetUp();
    Geodetic(lat, lon, height, truth);
  }
  void Offset(const double local[3], double out[3]) {
    double d[3];
    frame.ToEcef(local, d);
    for (int j = 0; j < 3; ++j) out[j] = truth[j] + d[j];
  }
  // An epoch whose reference lies offset (north, east) from the static receiver; its ranges
  // are the true geometric ranges plus rangeError (all) and a blunder on one satellite.
  void PushEpoch(u32 seconds, double north, double east, int count, double rangeError,
                 int blunderSat, double blunder) {
    TQkRankEpoch rec{};
    rec.raw.time.seconds = seconds;
    rec.raw.count = static_cast<u16>(count);
    double ref[3], off[3] = {north, east, 0.0};
    Offset(off, ref);
    TQkEnu pos[kSats], vel[kSats];
    double sig[kSats], ranges[kSats];
    for (int k = 0; k < count; ++k) {
      double p[3], v[3], sat[3];
      SatelliteEnu(k, 0.0, p, v);
      Offset(p, sat);
      double d[3] = {sat[0] - ref[0], sat[1] - ref[1], sat[2] - ref[2]};
      double loc[3];
      frame.ToLocal(d, loc);
      pos[k] = {loc[0], loc[1], loc[2]};
      vel[k] = {v[0], v[1], v[2]};
      sig[k] = 1.0;
      double t[3] = {sat[0] - truth[0], sat[1] - truth[1], sat[2] - truth[2]};
      ranges[k] = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) + rangeError +
                  (k == blunderSat ? blunder : 0.0);
      rec.raw.measurements[k].svid = static_cast<s8>(svids[k]);
      rec.raw.measurements[k].snr = 36.0f;
    }
    ASSERT_EQ(QkHistoryPush(history, &rec, sizeof(rec)), 0);
    TQkEcef r{ref[0], ref[1], ref[2]};
    ASSERT_EQ(InitRegression(Work(), TrackingRankResults_MemSize(), pos, vel, svids,
                             static_cast<float>(height), history, sig, ranges, &r,
                             static_cast<s16>(count), 1),
              0);
  }
};

TEST_F(RangeRegression, CorrectsTowardsTheTrueTrackAndRanksBlunders) {
  const u32 t0 = 200040;
  PushEpoch(t0 - 20, 300, 300, kSats, 400.0, -1, 0);  // 20 s old: ignored
  PushEpoch(t0 - 8, 12, -30, kSats, 0, -1, 0);
  PushEpoch(t0 - 6, -25, 8, 2, 900.0, -1, 0);         // two rows only: ignored
  PushEpoch(t0 - 4, 20, 15, kSats, 0, -1, 0);
  PushEpoch(t0 - 2, -10, 25, kSats, 0, 4, 151.0);
  PushEpoch(t0, 30, -20, kSats, 0, 2, 201.0);
  double corr[3], clock;
  ASSERT_EQ(CalcRegressionRange(Work(), TrackingRankResults_MemSize(), svids, history, 3, corr,
                                &clock, 1.0, 0.0),
            0);
  // the newest reference lies 30 m north and 20 m west of the receiver: the correction points
  // back at it
  EXPECT_NEAR(corr[0], -30.0, 1.0);
  EXPECT_NEAR(corr[1], 20.0, 1.0);
  EXPECT_NEAR(corr[2], 0.0, 1.0);
  EXPECT_NEAR(clock, 0.0, 1.0);
  for (int k = 0; k < kSats; ++k) {
    EXPECT_EQ(Age(0)->raw.measurements[k].rangeRank, k == 2 ? 127 : 0) << k;
    EXPECT_EQ(Age(1)->raw.measurements[k].rangeRank, k == 4 ? 123 : 0) << k;
    EXPECT_EQ(Age(5)->raw.measurements[k].rangeRank, 0) << k;
  }
  EXPECT_EQ(Age(0)->entries[2].rangeExclusion, -1);
  EXPECT_EQ(Age(0)->rangeRows, kSats - 1);
  EXPECT_EQ(Age(1)->rangeRows, kSats - 1);
  EXPECT_EQ(Age(3)->rangeRows, 0);  // the two-row epoch left the range solver
}

TEST_F(RangeRegression, NeedsMoreUsedEpochsThanTheMinimum) {
  const u32 t0 = 200040;
  PushEpoch(t0 - 30, 0, 0, kSats, 0, -1, 0);
  PushEpoch(t0 - 2, 5, 5, kSats, 0, -1, 0);
  PushEpoch(t0, 5, 5, kSats, 0, -1, 0);
  double corr[3] = {1, 1, 1}, clock = 1;
  EXPECT_EQ(CalcRegressionRange(Work(), TrackingRankResults_MemSize(), svids, history, 2, corr,
                                &clock, 1.0, 0.0),
            EQkGeneralError2);
  EXPECT_EQ(CalcRegressionRange(Work(), TrackingRankResults_MemSize(), svids, history, 4, corr,
                                &clock, 1.0, 0.0),
            EQkGeneralError2);
  EXPECT_EQ(CalcRegressionRange(Work(), 158448, svids, history, 1, corr, &clock, 1.0, 0.0),
            EQkGeneralError2);
  EXPECT_EQ(CalcRegressionRange(Work(), TrackingRankResults_MemSize(), svids, history, 1, corr,
                                &clock, 1.0, 0.0),
            0);
}

// The snap set-up of the tracking navigation on satellites whose clock terms spread over
// 1.2 ms, the receiver clock off GPS: each snap's range values are the geometric ranges from its
// own reference, so the regression sees the scatter of the references about the receiver and
// none of the measurements' milliseconds. The references scatter symmetrically about the
// receiver's true position: the correction must point from the newest one back at it, with no
// clock term and no measurement ranked, whatever the clock terms and the receiver clock.
TEST_F(RangeRegression, SnapSetUpOnSpreadClockTermsFollowsTheReferences) {
  const double offsets[][2] = {{-8, 0}, {0, 8}, {8, 0}, {0, -8}, {-6, 4}, {6, -4}};
  const double clockSpread[kSats] = {-6e-4, 6e-4, -1e-4, 5.5e-4, 0.0, -5.5e-4, 3e-4, 1e-4};
  for (double receiverClock : {0.0, 4e-6, -3.3e-4}) {
    SCOPED_TRACE(receiverClock);
    ASSERT_EQ(ClearNavHistory(history), 0);
    auto t = std::make_unique<TQkTracking>();
    t->workPad = static_cast<u8*>(Work());
    t->workPadSize = TrackingRankResults_MemSize();
    t->history = history;
    t->initialisationRequest = 1;  // reference = the snap's own position
    t->constraintAltitude = static_cast<float>(height);
    t->prepared.satelliteCount = t->prepared.measurementCount = kSats;
    const u32 t0 = 300000;
    u32 seconds = t0 - 2 * (std::size(offsets) - 1);
    for (const auto& o : offsets) {
      TQkRankEpoch rec{};
      rec.raw.time.seconds = seconds;
      rec.raw.count = kSats;
      double ref[3], off[3] = {o[0], o[1], 0.0};
      Offset(off, ref);
      t->userEcef = {ref[0], ref[1], ref[2]};
      for (int k = 0; k < kSats; ++k) {
        double p[3], v[3], sat[3];
        SatelliteEnu(k, 0.0, p, v);
        Offset(p, sat);
        double d[3] = {sat[0] - ref[0], sat[1] - ref[1], sat[2] - ref[2]}, loc[3];
        frame.ToLocal(d, loc);
        t->satPositionLocal[k] = {loc[0], loc[1], loc[2]};
        t->satVelocityLocal[k] = {v[0], v[1], v[2]};
        t->satClockCorrection[k] = clockSpread[k];
        t->prepared.svid[k] = svids[k];
        t->prepared.exclusion[k] = 0;
        // the sub-millisecond range the chip reports for the true receiver position
        double tr[3] = {sat[0] - truth[0], sat[1] - truth[1], sat[2] - truth[2]};
        double full = std::sqrt(tr[0] * tr[0] + tr[1] * tr[1] + tr[2] * tr[2]) +
                      (receiverClock - clockSpread[k]) * kC;
        t->prepared.entries[k].codePhase = static_cast<float>(full - std::floor(full / kMs) * kMs);
        rec.raw.measurements[k].svid = static_cast<s8>(svids[k]);
        rec.raw.measurements[k].snr = 36.0f;
      }
      ASSERT_EQ(QkHistoryPush(history, &rec, sizeof(rec)), 0);
      ASSERT_EQ(InitRegressionGnrl(t.get()), 0);
      seconds += 2;
    }
    double corr[3], clock;
    ASSERT_EQ(CalcRegressionRange(Work(), TrackingRankResults_MemSize(), svids, history, 3, corr,
                                  &clock, 1.0, 0.0),
              0);
    EXPECT_NEAR(corr[0], -6.0, 1.0);
    EXPECT_NEAR(corr[1], 4.0, 1.0);
    EXPECT_NEAR(corr[2], 0.0, 1.0);
    EXPECT_NEAR(clock, 0.0, 1.0);
    for (int a = 0; a < 2; ++a)
      for (int k = 0; k < kSats; ++k) EXPECT_EQ(Age(a)->raw.measurements[k].rangeRank, 0) << a;
  }
}

// ---- pseudorange rebuild -----------------------------------------------------------------

TEST(PseudoRange, RebuildsTrueRangesPlusAnyClockBias) {
  const double truthUser[3] = {3.0e3, -2.0e3, 150.0};
  const double approxUser[3] = {3.0e3 + 250.0, -2.0e3 - 150.0, 150.0 + 60.0};
  TQkEnu sats[kSats];
  double truthRange[kSats];
  for (int k = 0; k < kSats; ++k) {
    double p[3], v[3];
    SatelliteEnu(k, 0.0, p, v);
    sats[k] = {p[0], p[1], p[2]};
    double d[3] = {p[0] - truthUser[0], p[1] - truthUser[1], p[2] - truthUser[2]};
    truthRange[k] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  TQkEnu user{approxUser[0], approxUser[1], approxUser[2]};
  s16 exclusion[kSats] = {};
  for (double bias : {-149500.0, -73210.5, 0.0, 12.25, 98765.4, 149500.0}) {
    SCOPED_TRACE(bias);
    TQkSatMeasurement meas[kSats] = {};
    double expected[kSats];
    for (int k = 0; k < kSats; ++k) {
      double full = truthRange[k] + bias;
      float sub = static_cast<float>(full - std::floor(full / kMs) * kMs);
      meas[k].codePhase = sub;
      // what the single-precision sub-millisecond range really encodes
      expected[k] = std::floor(full / kMs) * kMs + static_cast<double>(sub);
    }
    double predicted[kSats], pseudo[kSats];
    UpdateCBnPseudoRange(sats, &user, meas, predicted, pseudo, nullptr, kSats, exclusion, 0, 0);
    for (int k = 0; k < kSats; ++k) EXPECT_NEAR(pseudo[k], expected[k], 1e-3) << k;
  }
}

TEST(PseudoRange, ExcludedSatellitesAreSkippedAndTheOthersKeepTheirMeasurements) {
  TQkEnu sats[4], user{0, 0, 0};
  TQkSatMeasurement meas[4] = {};
  double truth[4];
  for (int k = 0; k < 4; ++k) {
    double p[3], v[3];
    SatelliteEnu(k, 0.0, p, v);
    sats[k] = {p[0], p[1], p[2]};
    truth[k] = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) + 5000.0;
    meas[k].codePhase = static_cast<float>(std::fmod(truth[k], kMs));
  }
  s16 exclusion[4] = {0, -1, 0, 0};
  double predicted[4] = {}, pseudo[4] = {};
  UpdateCBnPseudoRange(sats, &user, meas, predicted, pseudo, nullptr, 4, exclusion, 0, 0);
  const int kept[3] = {0, 2, 3};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(pseudo[k], truth[kept[k]], 0.05) << k;
}

}  // namespace
