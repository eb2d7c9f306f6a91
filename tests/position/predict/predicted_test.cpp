// The predicted satellite information store on the bundled scenario's broadcast data: source
// selection, extrapolation and its fall-backs, the acceleration window, the Kalman stage, the
// almanac reuse and the visibility test, with the simulated sky's own orbits as the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/result_codes.h"
#include "position/predicted_sat_info.h"
#include "position/sky_stores.h"
#include "sim/sky/orbit.h"
#include "support/log_capture.h"

namespace {

using skystores::SkyStores;

constexpr double kC = 299792458.0;
constexpr double kEarthRate = 7.2921151467e-5;

double Distance(const TQkEcef& a, const TQkEcef& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

struct Predicted : SkyStores {
  TQkEcef user{};
  TQkLla lla{};
  int svid = 0;  // a satellite well above the horizon at the start

  void SetUp() override {
    SkyStores::SetUp();
    Receiver(&user, &lla);
    TSkyTruth truth{};
    ASSERT_EQ(SkyTruthAt(sky, SkyScenarioOf(sky)->clockOffset, &truth), 0);
    for (int i = 0; i < truth.count && svid == 0; ++i) {
      if (truth.sat[i].elevation > 0.5) svid = truth.sat[i].prn;
    }
    ASSERT_NE(svid, 0);
  }

  TQkAgpsTime Later(double seconds) const {
    TQkAgpsTime t = start;
    QkTimeAdd(&t, seconds);
    return t;
  }

  int Full(TQkSatPosVel* r, const TQkAgpsTime& t, s16 mode, u32 flags = kQkPredictEphemeris,
           s32* sourceOut = nullptr) {
    s32 source = -1;
    r->time = t;
    const int rc = QkPredictedSatInfoPosAndVel(&info, svid, r, &user, &lla, &r->time, flags,
                                               &source, mode, 0);
    if (sourceOut) *sourceOut = source;
    return rc;
  }

  int Second(TQkSatPosVel* r, const TQkAgpsTime& t, s32* source) {
    r->time = t;
    return QkPredictedSatInfoPosAndVel2(&info, svid, r, &user, &lla, &r->time,
                                        kQkPredictEphemeris, source, 0, 0, 0);
  }

  // The satellite's position as received at GPS time t by the user, from the simulated sky's
  // orbit: transmit time iterated on the light time, then the Earth's rotation during it.
  TQkEcef Truth(const TQkAgpsTime& t) const {
    const TSkyEphemeris& e = SkyNavDataOf(sky)->eph[svid];
    const TSkyTime receive = SkyTimeMake(t.week, t.seconds + t.nanoseconds * 1e-9);
    double tau = 0.07;
    TSkySatState s{};
    for (int i = 0; i < 5; ++i) {
      SkyOrbitCompute(e, SkyTimeAdd(receive, -tau), &s);
      tau = std::sqrt((s.pos[0] - user.x) * (s.pos[0] - user.x) +
                      (s.pos[1] - user.y) * (s.pos[1] - user.y) +
                      (s.pos[2] - user.z) * (s.pos[2] - user.z)) / kC;
    }
    const double a = kEarthRate * tau;
    return TQkEcef{std::cos(a) * s.pos[0] + std::sin(a) * s.pos[1],
                   -std::sin(a) * s.pos[0] + std::cos(a) * s.pos[1], s.pos[2]};
  }
};

TEST_F(Predicted, SourceTable) {
  struct Case {
    const char* name;
    u32 flags;
    bool ephemerisHealthy, saPresent, almanacHealthy;
    int result;
    s32 source;
    u8 storeFlag = 0;  // flag byte of the broadcast store
  };
  const Case cases[] = {
      {"ephemeris", kQkPredictEphemeris, true, false, true, 0, kQkSourceEphemeris},
      {"SA ephemeris", kQkPredictEphemeris, false, true, true, 0, kQkSourceSaEphemeris},
      {"flagged store", kQkPredictEphemeris, true, true, true, 0, kQkSourceSaEphemeris, 1},
      {"almanac", kQkPredictEphemeris | kQkPredictAlmanac, false, false, true, 0, kQkSourceAlmanac},
      {"unhealthy almanac", kQkPredictAlmanac, true, false, false, EQkInvalidData, kQkSourceNone},
      {"ephemeris only, none usable", kQkPredictEphemeris, false, false, true, EQkGeneralError,
       kQkSourceNone},
      {"no flag", 0x4, true, true, true, EQkDataNotValid, kQkSourceNone},
  };
  const TQkEphemerisRecord good = eph->records[svid];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eph->records[svid] = good;
    eph->records[svid].health = c.ephemerisHealthy ? 0 : 1;
    sa->records[svid] = c.saPresent ? good : TQkEphemerisRecord{};
    alm->slots[svid].health = c.almanacHealthy ? 0 : 1;
    eph->saEphemeris = c.storeFlag;
    QkPredictedSatInfoElevetionClearAll(&info);
    TQkSatPosVel r{};
    s32 source = -1;
    EXPECT_EQ(Full(&r, start, 1, c.flags, &source), c.result);
    EXPECT_EQ(source, c.source);
    if (c.result == 0) {
      EXPECT_LT(Distance(r.position, Truth(start)), c.source == 8 ? 10e3 : 0.1);
    }
  }
}

TEST_F(Predicted, RefusedRequests) {
  TQkSatPosVel r{};
  s32 source = 0;
  r.time = start;
  EXPECT_EQ(QkPredictedSatInfoPosAndVel(&info, 33, &r, &user, &lla, &r.time, 2, &source, 1, 0),
            EQkGeneralError2);
  EXPECT_EQ(QkPredictedSatInfoPosAndVel(nullptr, svid, &r, &user, &lla, &r.time, 2, &source, 1, 0),
            EQkInvalidArgument);
  // Expired: ten hours after the start, far from every t_oe of the scenario's set.
  EXPECT_EQ(Full(&r, Later(10 * 3600.0), 1), EQkGeneralError);
  double el = 0;
  TQkAgpsTime t{};
  s32 s = 0;
  EXPECT_EQ(QkPredictedSatInfoElevetionSet(&info, 33, 0.1, start, 1), EQkInvalidArgument);
  EXPECT_EQ(QkPredictedSatInfoElevetionGet(&info, 33, &el, &t, &s), EQkInvalidArgument);
  EXPECT_EQ(QkPredictedSatInfoElevetionSet(&info, 32, 0.25, start, 8), 0);
  EXPECT_EQ(QkPredictedSatInfoElevetionGet(&info, 32, &el, &t, &s), 0);
  EXPECT_EQ(el, 0.25);
  EXPECT_EQ(s, 8);
  EXPECT_EQ(QkPredictedSatInfoElevetionClearAll(nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkPredictedSatInfoClearKalStage(nullptr), EQkInvalidArgument);
}

TEST_F(Predicted, FullSolutionMatchesTheSkyAndFillsTheCache) {
  TQkSatPosVel r{};
  ASSERT_EQ(Full(&r, start, 1), 0);
  EXPECT_LT(Distance(r.position, Truth(start)), 0.1);
  // The travel time comes from the position before the Earth's rotation during it (metres).
  EXPECT_NEAR(r.travelTime, Distance(Truth(start), user) / kC, 5e-8);
  double el = 0;
  TQkAgpsTime t{};
  s32 s = 0;
  ASSERT_EQ(QkPredictedSatInfoElevetionGet(&info, svid, &el, &t, &s), 0);
  EXPECT_EQ(s, kQkSourceSaEphemeris);  // the full prediction's mark
  EXPECT_EQ(el, r.elevation);
  EXPECT_EQ(r.fullSolutionTime.seconds, start.seconds);
  EXPECT_EQ(r.referenceTime.seconds, start.seconds);
  TQkIonosphereData stored{};
  EXPECT_EQ(QkPredictedSatInfoGetIonoData(&info, &stored), 0);
  EXPECT_EQ(std::memcmp(&stored, iono, sizeof stored), 0);
}

TEST_F(Predicted, ExtrapolationAndItsFallBacks) {
  QkPredictedSatInfoClearKalStage(&info);
  TQkSatPosVel r{};
  ASSERT_EQ(Full(&r, start, 1), 0);
  ASSERT_EQ(Full(&r, Later(1.0), 0), 0);  // a second full solution: the acceleration estimate
  s32 source = 0;
  // 0.5 s later: extrapolated, and within 0.1 m of a fresh two-solution prediction.
  ASSERT_EQ(Second(&r, Later(1.5), &source), 0);
  EXPECT_EQ(source, kQkSourceEphemeris);
  EXPECT_DOUBLE_EQ(r.extrapolationStep, 0.5);
  EXPECT_EQ(r.fullSolutionTime.seconds, Later(1.0).seconds);
  TQkSatPosVel fresh{};
  ASSERT_EQ(Full(&fresh, Later(1.5), 1), 0);
  EXPECT_LT(Distance(r.position, fresh.position), 0.1);
  // 21 s after the reference time: the extrapolation refuses, a full solution serves.
  ASSERT_EQ(Second(&r, Later(22.5), &source), 0);
  EXPECT_EQ(source, kQkSourceEphemeris);
  EXPECT_EQ(r.fullSolutionTime.seconds, Later(22.5).seconds);
  // One solution with the travel time from the 21-s-old position: decimetres.
  EXPECT_LT(Distance(r.position, Truth(Later(22.5))), 0.5);
  // A reference in another week never extrapolates, even 0.5 s on.
  r.referenceTime.week = static_cast<u16>(r.referenceTime.week - 1);
  ASSERT_EQ(Second(&r, Later(23.0), &source), 0);
  EXPECT_EQ(r.fullSolutionTime.seconds, Later(23.0).seconds);
  // Asked not to extrapolate: full solution as well.
  r.time = Later(23.5);
  ASSERT_EQ(QkPredictedSatInfoPosAndVel2(&info, svid, &r, &user, &lla, &r.time, 2, &source, 1, 0, 0),
            0);
  EXPECT_EQ(r.fullSolutionTime.seconds, Later(23.5).seconds);
}

TEST_F(Predicted, AccelerationWindow) {
  QkPredictedSatInfoClearKalStage(&info);
  TQkSatPosVel base{};
  ASSERT_EQ(Full(&base, start, 1), 0);
  base.fullSolutionTime = Later(-1.0);
  TQkSatPosVel probe = base;
  ASSERT_EQ(Full(&probe, start, 0), 0);
  // The largest velocity component, where v - 3 is exact and so is the estimate.
  double TQkEcef::*axis = &TQkEcef::x;
  for (double TQkEcef::*c : {&TQkEcef::y, &TQkEcef::z}) {
    if (std::fabs(probe.velocity.*c) > std::fabs(probe.velocity.*axis)) axis = c;
  }
  LogCapture log;
  for (double a : {3.0, 3.01}) {
    SCOPED_TRACE(a);
    TQkSatPosVel r = base;
    r.acceleration = TQkEcef{9, 9, 9};
    r.savedVelocity = probe.velocity;
    r.savedVelocity.*axis -= a;
    ASSERT_EQ(Full(&r, start, 0), 0);
    if (a == 3.0) {
      EXPECT_EQ(r.acceleration.*axis, 3.0);
      EXPECT_EQ(r.acceleration.x + r.acceleration.y + r.acceleration.z, 3.0);
    } else {
      EXPECT_EQ(r.acceleration.*axis, 9.0);
      EXPECT_EQ(log.Count("al5,"), 1u);
    }
    EXPECT_EQ(r.savedVelocity.*axis, probe.velocity.*axis);
  }
}

TEST_F(Predicted, RequestBeforeTheLastFullSolutionIsComputedForItsTime) {
  QkPredictedSatInfoClearKalStage(&info);
  TQkSatPosVel r{};
  ASSERT_EQ(Full(&r, Later(10.0), 1), 0);
  r.acceleration = TQkEcef{1, 2, 3};
  ASSERT_EQ(Full(&r, start, 0), 0);
  EXPECT_LT(Distance(r.position, Truth(start)), 0.5);
  EXPECT_EQ(r.fullSolutionTime.seconds, start.seconds);
  EXPECT_EQ(r.acceleration.z, 3.0);
}

TEST_F(Predicted, KalmanStageTakesTwoSolutions) {
  // While the stage is set, mode 0 on a record without a previous position still gives the
  // precise answer; once cleared, mode 0 takes the travel time from the (zero) previous one.
  TQkSatPosVel r{};
  ASSERT_EQ(Full(&r, start, 0), 0);
  EXPECT_LT(Distance(r.position, Truth(start)), 0.1);
  QkPredictedSatInfoClearKalStage(&info);
  TQkSatPosVel coarse{};
  ASSERT_EQ(Full(&coarse, start, 0), 0);
  EXPECT_GT(Distance(coarse.position, Truth(start)), 10.0);
}

TEST_F(Predicted, AlmanacReuseServesTheCachedElevation) {
  QkPredictedSatInfoClearKalStage(&info);
  TQkSatPosVel r{};
  s32 source = 0;
  ASSERT_EQ(Full(&r, start, 0, kQkPredictAlmanac, &source), 0);
  ASSERT_EQ(source, kQkSourceAlmanac);
  const double elevation = r.elevation;
  TQkSatPosVel again{};
  ASSERT_EQ(Full(&again, Later(5.0), 0, kQkPredictAlmanac, &source), 0);
  EXPECT_EQ(again.elevation, elevation);
  EXPECT_EQ(again.position.x, 0.0);  // nothing computed
  again.time = Later(5.0);
  ASSERT_EQ(QkPredictedSatInfoPosAndVel(&info, svid, &again, &user, &lla, &again.time,
                                        kQkPredictAlmanac, &source, 0, 1),
            0);
  EXPECT_NE(again.position.x, 0.0);  // forced
  EXPECT_LT(Distance(again.position, Truth(Later(5.0))), 10e3);
}

TEST_F(Predicted, VisibilityTest) {
  const TSkyScenario* sc = SkyScenarioOf(sky);
  TQkSatPosVel r{};
  double el = 0;
  s32 source = 0;
  r.time = start;
  ASSERT_EQ(QkGetSatsAboveHorizon(&info, svid, &r, &user, &lla, &r.time, &el, 2, &source), 0);
  EXPECT_EQ(source, kQkSourceEphemeris);
  TSkyTruth truth{};
  SkyTruthAt(sky, sc->clockOffset, &truth);
  for (int i = 0; i < truth.count; ++i) {
    if (truth.sat[i].prn == svid) {
      EXPECT_NEAR(el, truth.sat[i].elevation, 1e-3);
    }
  }
  ASSERT_EQ(QkGetSatsAboveHorizon(&info, svid, &r, &user, &lla, &r.time, &el, 1, &source), 0);
  EXPECT_EQ(source, kQkSourceAlmanac);
  EXPECT_EQ(QkGetSatsAboveHorizon(&info, svid, &r, &user, &lla, &r.time, &el, 0, &source),
            EQkGeneralError);
  EXPECT_EQ(QkGetSatsAboveHorizon(nullptr, svid, &r, &user, &lla, &r.time, &el, 2, &source),
            EQkInvalidArgument);
}

}  // namespace
