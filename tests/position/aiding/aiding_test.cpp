// Acquisition aiding and line of sight on the bundled scenario against the simulated sky's
// truth, range and Doppler on a hand-made geometry, the measurement preparation of a snap,
// and the tracking context's size.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "records/raw_results.h"
#include "position/aiding.h"
#include "position/delays.h"
#include "position/predicted_sat_info.h"
#include "position/sky_stores.h"
#include "support/log_capture.h"
#include "records/tracking.h"

namespace {

using skystores::SkyStores;

// Predicted range, Doppler and direction of satellites are checked first on a geometry simple
// enough to work out by hand, then against the truth of a simulated sky. The Aiding fixture fills
// a tracking context with the receiver position, clock bias and clock drift of the scenario, and
// its tests call CalcAidingTracking, sometimes several times, on that same context. Results of
// earlier calls stay in the context and feed later ones, so the order of calls matters. The last
// tests cover the preparation of raw measurements and the size of the context.
constexpr double kC = 299792458.0;

// User and satellite lie on the x axis at latitude and longitude zero, so the range is the plain
// difference, 26578137 - 6378137 = 20200000 m, and closing at 1000 m/s gives the full 5255 Hz.
TEST(RangeDoppler, ClosingAlongTheLineOfSight) {
  const TQkLla lla{0, 0, 0};
  const TQkEcef user{6378137.0, 0, 0};
  const TQkEcef sat{26578137.0, 0, 0};  // straight overhead, 20,200 km
  const TQkEcef closing{-1000.0, 0, 0};
  const TQkEcef still{0, 0, 0};
  TQkLookAngleEntry cache[33]{};
  const TQkAgpsTime t{2190, 0, 520200, 0};
  double el = 0, az = 0, range = 0, doppler = 0;
  ASSERT_EQ(CalcSatsRangeDoppler(&sat, &closing, &user, &still, &lla, cache, &t, 1, 5, 0, 0, 0, 0,
                                 0, &el, &az, &range, &doppler),
            0);
  EXPECT_NEAR(doppler, 5255.035, 1e-3);  // single precision
  EXPECT_NEAR(el, 3.141592653589793 / 2, 1e-9);
  EXPECT_DOUBLE_EQ(range, 20200000.0);
  // Clock terms: bias in metres added, the satellite clock (s) taken off, the correction added;
  // a drift of the receiver clock (m/s) moves the Doppler like a receding satellite.
  ASSERT_EQ(CalcSatsRangeDoppler(&sat, &still, &user, &still, &lla, cache, &t, 1, 5, 0, 1e-4, 100.0,
                                 10.0, 2.5, &el, &az, &range, &doppler),
            0);
  // The satellite clock of 1e-4 s is worth 29979.2458 m, so the expected range is 20170123.2542 m.
  EXPECT_NEAR(range, 20200000.0 + 100.0 - 1e-4 * kC + 2.5, 1e-6);
  EXPECT_NEAR(doppler, -10.0 * kQkCyclesPerMetre, 1e-4);
}

TEST(RangeDoppler, ImplausibleGeometryIsRefusedWithItsLine) {
  const TQkLla lla{0, 0, 0};
  const TQkEcef user{6378137.0, 0, 0};
  const TQkEcef still{0, 0, 0};
  TQkLookAngleEntry cache[33]{};
  const TQkAgpsTime t{2190, 0, 520200, 0};
  double el = 0, az = 0, range = 0, doppler = 0;
  struct Case {
    TQkEcef sat, velocity;
    const char* line;
  };
  // The first two rows fail on the satellite position itself and log a1fc. The other two pass that
  // check and are refused on the computed Doppler or range, logging a1fb. Each row has its own log
  // capture, so the counts do not add up.
  const Case cases[] = {
      {{0, 0, 0}, still, "a1fc"},
      {{2e8, 2e8, -2e8}, still, "a1fc"},
      {{26578137.0, 0, 0}, {-2000.0, 0, 0}, "a1fb"},  // 10.5 kHz
      {{6378137.0, 1.5e8, 0}, still, "a1fb"},         // range beyond 1e8 m
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(CalcSatsRangeDoppler(&c.sat, &c.velocity, &user, &still, &lla, cache, &t, 1, 5, 0, 0,
                                   0, 0, 0, &el, &az, &range, &doppler),
              EQkGeneralError2);
    EXPECT_EQ(log.Count(c.line), 1u) << c.line;
  }
}

// The context points at the fixture's own work pad and prediction store, which must outlive every
// call made with it. Clock terms are converted from seconds and ppm to metres and m/s: 1 ppm is
// about 299.8 m/s.
struct Aiding : SkyStores {
  std::unique_ptr<TQkTracking> tracking = std::make_unique<TQkTracking>();
  std::vector<u8> pad = std::vector<u8>(64 * 1024);
  TSkyTruth truth{};

  void SetUp() override {
    SkyStores::SetUp();
    TQkTracking& t = *tracking;
    TQkLla lla{};
    Receiver(&t.referencePoint, &lla);
    t.predicted = &info;
    t.workPad = pad.data();
    t.workPadSize = static_cast<u32>(pad.size());
    const TSkyScenario* s = SkyScenarioOf(sky);
    t.carriedClockBias = s->clockOffset * kC;
    t.secondTraject.clockBias = t.carriedClockBias;
    t.clockDrift = s->tcxoPpm * 1e-6 * kC;
    ASSERT_EQ(SkyTruthAt(sky, s->clockOffset, &truth), 0);  // GPS time = the start
  }

  const TSkySatTruth* TruthOf(int prn) const {
    for (int i = 0; i < truth.count; ++i) {
      if (truth.sat[i].prn == prn) return &truth.sat[i];
    }
    return nullptr;
  }
};

TEST_F(Aiding, ListMatchesTheSynthesiser) {
  constexpr double kMask = 0.1;
  TQkAidingList list{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, kMask, &list, 2, 1, 0), 0);
  std::vector<int> expected;
  for (int prn = 1; prn <= 32; ++prn) {
    const TSkySatTruth* s = TruthOf(prn);
    // The sky sends unhealthy satellites too; the aiding leaves them out.
    if (s != nullptr && s->elevation > kMask && SkyNavDataOf(sky)->eph[prn].health == 0) {
      expected.push_back(prn);
    }
  }
  ASSERT_GE(expected.size(), 4u);
  ASSERT_EQ(list.count, std::min<size_t>(expected.size(), 16));
  for (int i = 0; i < list.count; ++i) {
    const TQkSatAiding& e = list.entries[i];
    SCOPED_TRACE(e.svid);
    EXPECT_EQ(e.svid, expected[i]);
    EXPECT_EQ(e.flags, kQkSourceEphemeris);
    const TSkySatTruth* s = TruthOf(e.svid);
    // The synthesiser's code delay without the atmosphere, and its carrier at baseband.
    EXPECT_NEAR(e.range, s->pseudorange - s->ionoDelay - s->tropoDelay, 5.0);
    EXPECT_NEAR(e.doppler, s->doppler, 1.0);
    EXPECT_NEAR(e.elevation / kQkAidingElevationScale, s->elevation, 2e-3);
    // The truth's azimuth is brought into the range of -pi to pi used by the list: 4.0 rad becomes
    // about -2.283.
    const double az = s->azimuth > 3.141592653589793 ? s->azimuth - 2 * 3.141592653589793
                                                     : s->azimuth;
    EXPECT_NEAR(e.azimuth / kQkAidingAzimuthScale, az, 2e-3);
  }
  EXPECT_EQ(info.kalmanStage, 0);
}

// Three calls build up the state: the first at the start, the second a second later to obtain
// accelerations, the third half a second after that with solvedSnaps at 20. In the third, only the
// satellite named by fullPredictionSatellite is solved in full, and the others are carried 0.5 s
// from the second call.
TEST_F(Aiding, SettledNavigationExtrapolatesButOneSatellite) {
  TQkAidingList first{}, second{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &first, 2, 1, 0), 0);
  TQkAgpsTime t = start;
  QkTimeAdd(&t, 1.0);
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &t, 0.1, &second, 2, 0, 0), 0);  // accelerations
  tracking->solvedSnaps = 20;
  const int full = first.entries[0].svid;
  tracking->fullPredictionSatellite = static_cast<s16>(full);
  QkTimeAdd(&t, 0.5);
  const double dt = 1.5;
  const TSkyScenario* sc = SkyScenarioOf(sky);
  // The bias has to follow the drift by hand here. At 1 ppm, 1.5 s would move it by about 450 m,
  // far outside the 5 m allowed for the range.
  tracking->carriedClockBias = (sc->clockOffset + sc->tcxoPpm * 1e-6 * dt) * kC;
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &t, 0.1, &second, 2, 0, 0), 0);
  ASSERT_EQ(second.count, first.count);
  for (int i = 0; i < second.count; ++i) {
    const int svid = second.entries[i].svid;
    SCOPED_TRACE(svid);
    const TQkSatPosVel& r = tracking->aidingSats[svid];
    if (svid == full) {
      EXPECT_EQ(r.fullSolutionTime.nanoseconds, t.nanoseconds);
    } else {
      EXPECT_DOUBLE_EQ(r.extrapolationStep, 0.5);
    }
    // Extrapolated or not, 1.5 s on the list still matches the sky.
    TSkyTruth later{};
    // The sky is asked in receiver time, so the elapsed 1.5 s is stretched by the oscillator error
    // and the clock offset is added.
    ASSERT_EQ(SkyTruthAt(sky, sc->clockOffset + dt * (1 + sc->tcxoPpm * 1e-6), &later), 0);
    for (int k = 0; k < later.count; ++k) {
      if (later.sat[k].prn != svid) continue;
      const TSkySatTruth& s = later.sat[k];
      EXPECT_NEAR(second.entries[i].range, s.pseudorange - s.ionoDelay - s.tropoDelay, 5.0);
      EXPECT_NEAR(second.entries[i].doppler, s.doppler, 1.0);
    }
  }
}

// A mask of -2 rad lies below any possible elevation, so no satellite is dropped for being low.
// Entries beyond count are filled as well, so the array needs room for more than 16. The list
// starts zeroed, and the first svid of 0 ends the written part.
TEST_F(Aiding, MoreThanSixteenCountSixteenInSatelliteOrder) {
  TQkAidingList list{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, -2.0, &list, 2, 1, 0), 0);
  EXPECT_EQ(list.count, 16);
  int written = 0;
  for (int i = 0; i < 33 && list.entries[i].svid != 0; ++i) {
    if (i > 0) {
      EXPECT_GT(list.entries[i].svid, list.entries[i - 1].svid);
    }
    ++written;
  }
  EXPECT_GT(written, 20);  // every satellite of the set is written, 16 counted
}

TEST_F(Aiding, RefusedSatelliteIsLeftOutWithItsLine) {
  TQkAidingList all{}, fewer{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &all, 2, 1, 0), 0);
  const int svid = all.entries[1].svid;
  // Corrections are indexed from svid - 1, unlike aidingSats, which is indexed by svid. The call
  // still succeeds with one satellite refused, and the later entries move up to close the gap.
  tracking->rangeCorrection[svid - 1] = 2e8f;  // range beyond 1e8 m
  LogCapture log;
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &fewer, 2, 1, 0), 0);
  EXPECT_EQ(fewer.count, all.count - 1);
  EXPECT_EQ(fewer.entries[1].svid, all.entries[2].svid);
  EXPECT_EQ(log.Count("a1fb,"), 1u);
  EXPECT_EQ(log.Count("a1f6," + std::to_string(svid)), 1u);
}

// The mask of 1.58 rad is just above pi / 2, so nothing can pass. An empty sky is an error for
// CalcAidingTracking but a success for FindSatsAboveHorizon. The count is set to 7 before each
// call to show that both clear it.
TEST_F(Aiding, NoSatelliteAboveTheMask) {
  LogCapture log;
  TQkAidingList list{};
  list.count = 7;
  EXPECT_EQ(CalcAidingTracking(tracking.get(), &start, 1.58, &list, 2, 1, 0), EQkGeneralError2);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(log.Count("a1f4"), 1u);
  list.count = 7;
  EXPECT_EQ(FindSatsAboveHorizon(tracking.get(), &start, 1.58, &list, 2), 0);
  EXPECT_EQ(list.count, 0);
}

TEST_F(Aiding, StandingReceiverIgnoresTheTrajectories) {
  TQkAidingList still{}, moving{}, standing{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &still, 2, 1, 0), 0);
  tracking->firstTraject.velocity[0] = 30.0;  // 30 m/s north
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &moving, 2, 1, 0), 0);
  // The second trajectory's velocity serves once the selector value passes 3.0.
  TQkAidingList selected{};
  tracking->firstTraject.velocity[0] = 0.0;
  tracking->secondTraject.velocity[0] = 30.0;
  tracking->selectorValue = 3.5;
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &selected, 2, 1, 0), 0);
  for (int i = 0; i < still.count; ++i) {
    EXPECT_EQ(selected.entries[i].doppler, moving.entries[i].doppler);
  }
  // The second trajectory still holds 30 m/s and is still selected, so equal Dopplers show that
  // the stationary value overrides both trajectories.
  tracking->stationaryValue = 1.0;
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &standing, 2, 1, 0), 0);
  for (int i = 0; i < still.count; ++i) {
    // Moving north towards a satellite raises its Doppler by v cos(el) cos(az) L1 / c.
    const double el = still.entries[i].elevation / kQkAidingElevationScale;
    const double az = still.entries[i].azimuth / kQkAidingAzimuthScale;
    // For a satellite due north on the horizon the difference would reach its largest value, 30 x
    // 5.255 = 157.7 Hz.
    EXPECT_NEAR(moving.entries[i].doppler - still.entries[i].doppler,
                30.0 * std::cos(el) * std::cos(az) * kQkCyclesPerMetre, 0.05);
    EXPECT_EQ(standing.entries[i].doppler, still.entries[i].doppler);
  }
}

TEST_F(Aiding, AboveHorizonAgreesWithTheAidingList) {
  TQkAidingList full{}, light{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &full, 2, 1, 0), 0);
  ASSERT_EQ(FindSatsAboveHorizon(tracking.get(), &start, 0.1, &light, 2), 0);
  ASSERT_EQ(light.count, full.count);
  for (int i = 0; i < light.count; ++i) {
    EXPECT_EQ(light.entries[i].svid, full.entries[i].svid);
    EXPECT_EQ(light.entries[i].flags, kQkSourceEphemeris);
    EXPECT_NEAR(light.entries[i].elevation, full.entries[i].elevation, 100);
  }
  // A work pad that is too small is reported as an error.
  tracking->workPadSize = 1000;
  EXPECT_EQ(FindSatsAboveHorizon(tracking.get(), &start, 0.1, &light, 2), EQkGeneralError2);
}

TEST_F(Aiding, LineOfSightUnitVectors) {
  TQkAidingList list{};
  ASSERT_EQ(CalcAidingTracking(tracking.get(), &start, 0.1, &list, 2, 1, 0), 0);
  ASSERT_GE(list.count, 2);
  // Channels are fixed-size records whose first byte is the svid. Slots 0 and 2 hold the first two
  // satellites of the list, hence the c / 2 below, and slot 1 stays at svid 0 to stand for an
  // empty channel.
  u8 channels[3 * kQkChannelRecordBytes]{};
  channels[0] = static_cast<u8>(list.entries[0].svid);
  channels[2 * kQkChannelRecordBytes] = static_cast<u8>(list.entries[1].svid);
  float out[3][3] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
  ASSERT_EQ(CalcLOS(tracking.get(), &start, channels, 3, out), 0);
  for (int c : {0, 2}) {
    const double n = std::sqrt(out[c][0] * out[c][0] + out[c][1] * out[c][1] + out[c][2] * out[c][2]);
    EXPECT_NEAR(n, 1.0, 1e-6);
    const double el = list.entries[c / 2].elevation / kQkAidingElevationScale;
    EXPECT_NEAR(out[c][2], std::sin(el), 2e-3);
  }
  EXPECT_EQ(out[1][0], 7.0f);  // the empty channel is left alone
  tracking->workPad = nullptr;
  EXPECT_EQ(CalcLOS(tracking.get(), &start, channels, 3, out), EQkGeneralError2);
}

// Of four measurements, 7 is dropped for lack of a prediction and 11 by its exclusion, which is
// indexed by measurement, not by satellite, and counts back to 0. The two left are packed
// together: kind was set to the measurement's index, so kind 3 in the second entry shows it came
// from the fourth measurement.
TEST(Preparation, RangesRatesAndSkippedMeasurements) {
  TQkRawResults raw{};
  raw.time = TQkAgpsTime{2190, 0, 520200, 0};
  raw.count = 4;
  const int svids[4] = {7, 9, 11, 12};
  for (int i = 0; i < 4; ++i) {
    raw.measurements[i].svid = static_cast<s8>(svids[i]);
    raw.measurements[i].kind = static_cast<u8>(i);
    raw.measurements[i].codePhase = 100.0f;
    raw.measurements[i].doppler = 1000.0f;
    raw.measurements[i].snr = 1.5f;
  }
  TQkSatPosVel sats[33]{};
  for (int s : {9, 11, 12}) sats[s].position = TQkEcef{1.5e7, 1.0e7, 1.8e7};  // 7: no prediction
  TQkPreparedList list{};
  list.exclusion[2] = -1;  // the measurement of satellite 11 is excluded for this snap
  TQkEnu vectors[33]{};
  vectors[0] = TQkEnu{0, 0, 1};
  vectors[1] = TQkEnu{0, 0, 1};
  const TQkLla user{0.8, 0.2, 0};
  TQkIonosphereParams iono{};
  TQkTropoModel tropo{};
  InitTropo(&tropo, 60.0f);
  TQkDelayCacheEntry cache[33]{};
  float ionoOut[33]{}, tropoOut[33]{};
  LogCapture log;
  ASSERT_EQ(CalcTropoIonoCphDopTrackMngr(&raw, &list, sats, vectors, &user, &iono, &tropo, cache,
                                         ionoOut, tropoOut, 0),
            0);
  EXPECT_EQ(log.Count("a1gi,7"), 1u);
  EXPECT_EQ(log.Count("a1gf,11"), 1u);
  EXPECT_EQ(log.Count("a1gg,"), 3u);  // the weak SNR is only logged
  EXPECT_EQ(list.exclusion[2], 0);
  ASSERT_EQ(list.satelliteCount, 2);
  EXPECT_EQ(list.measurementCount, 2);
  EXPECT_EQ(list.entries[0].svid, 9);
  EXPECT_EQ(list.entries[1].svid, 12);
  EXPECT_EQ(list.entries[1].kind, 3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(tropoOut[i], 2.0f);  // zenith Hopfield at sea level
    // The code phase of 100 chips becomes metres at c / 1.023 MHz, about 293.05 m per chip, less
    // both delays. The 1000 Hz Doppler becomes a range rate with its sign turned, at about 0.1903
    // m per cycle.
    EXPECT_NEAR(list.entries[i].codePhase, 29305.225 - ionoOut[i] - tropoOut[i], 4e-3);
    EXPECT_NEAR(list.entries[i].doppler, -190.29, 0.01);
    EXPECT_EQ(cache[list.entries[i].svid].time, 520200.0);
  }
}

// A change to the tracking record that alters its size fails here.
TEST(TrackingContext, FixedSize) { EXPECT_EQ(QkTrackingSizeOf(), 303624u); }

}  // namespace
