// Download requests while tracking, over the engine's aiding data manager filled with the
// simulated sky's broadcast ephemeris and almanac and a tracking context at the scenario's
// receiver: disabled aiding changes nothing, a satellite in view without ephemeris gets its
// three subframe requests, TLM is requested when old or missing and cleared when young. Also
// the start-up resets and the long-term ephemeris integrity check.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/props/property.h"
#include "common/time.h"
#include "config/aiding/adm.h"
#include "config/properties/properties.h"
#include "engine/fm_update.h"
#include "engine/maintenance.h"
#include "engine/results_lists.h"
#include "engine/standins.h"
#include "position/aiding.h"
#include "position/predicted_sat_info.h"
#include "position/sky_pack.h"
#include "records/tracking.h"
#include "sim/sky/sky.h"
#include "virtual_engine.h"

namespace {

constexpr const char* kScenario = SORVANE_SOURCE_DIR "/data/scenarios/open-sky.xml";
constexpr u32 kAllDisabled = 0x1 | 0x2 | 0x4 | 0x400 | 0x1000;

u32 Bit(int s) { return 1u << (s - 1); }

class RequestFlags : public VirtualEngineTest {
 protected:
  void SetUp() override {
    VirtualEngineTest::SetUp();
    TSkyError error{};
    ASSERT_EQ(SkyOpen(kScenario, &sky_, &error), 0);
    void* e = nullptr;
    void* a = nullptr;
    ASSERT_EQ(AdmGetDataPtr(d_->adm, 0x2, &e), 0);
    ASSERT_EQ(AdmGetDataPtr(d_->adm, 0x1, &a), 0);
    eph_ = static_cast<TQkEphemerisData*>(e);
    alm_ = static_cast<TQkAlmanacData*>(a);
    const TSkyNavData* nav = SkyNavDataOf(sky_);
    for (int prn = 1; prn <= 32; ++prn) {
      if (!nav->present[prn]) continue;
      eph_->records[prn] = skystores::PackEphemeris(nav->eph[prn]);
      ++eph_->count;
      if (nav->alm[prn].present) alm_->slots[prn] = skystores::PackAlmanac(nav->alm[prn]);
    }
    alm_->week = static_cast<u16>(nav->almanacWeek);
    start_ = skystores::AgpsTime(SkyScenarioOf(sky_)->start);
    d_->snapRequest.snapStart.time = start_;
    // Broadcast ephemeris of the scenario stays current for the whole test.
    ASSERT_EQ(AdmSetUpdatePeriod(d_->adm, 0x2, 86400), 0);
    ASSERT_EQ(QkPredictedSatInfoCreate(&info_, d_->adm, 30), 0);
    const TSkyScenario* s = SkyScenarioOf(sky_);
    const TQkLla lla{s->lat, s->lon, s->height};
    Lla2EcefC(&lla, &tracking_->referencePoint);
    tracking_->predicted = &info_;
    tracking_->workPad = pad_.data();
    tracking_->workPadSize = static_cast<u32>(pad_.size());
    savedTracking_ = d_->tracking;
    d_->tracking = tracking_.get();
  }
  void TearDown() override {
    if (d_ != nullptr) d_->tracking = savedTracking_;
    SkyDestroy(&sky_);
    VirtualEngineTest::TearDown();
  }

  // Satellites above the aiding-while-tracking limit, as the engine lists them.
  std::vector<int> InView() {
    TQkAidingList list{};
    EXPECT_EQ(FindSatsAboveHorizon(tracking_.get(), &start_, d_->agpsElevationLimitDeg[1] * M_PI / 180,
                                   &list, 11),
              0);
    std::vector<int> out;
    for (int i = 0; i < list.count; ++i) out.push_back(list.entries[i].svid);
    return out;
  }
  bool SubframesRequested(int s) {
    return IsSatReq(d_, s, 0) && IsSatReq(d_, s, 1) && IsSatReq(d_, s, 2);
  }
  void Tlm(int s, double ageSeconds) {
    TQkTlmEntry& e = d_->workTlm.entries[s];
    e.satellite = static_cast<u8>(s);
    e.state = 1;
    e.time = start_;
    QkTimeAdd(&e.time, -ageSeconds);
  }

  TSky* sky_ = nullptr;
  TQkEphemerisData* eph_ = nullptr;
  TQkAlmanacData* alm_ = nullptr;
  TQkPredictedSatInfo info_{};
  std::unique_ptr<TQkTracking> tracking_ = std::make_unique<TQkTracking>();
  std::vector<u8> pad_ = std::vector<u8>(64 * 1024);
  TQkTracking* savedTracking_ = nullptr;
  TQkAgpsTime start_{};
};

TEST_F(RequestFlags, AllAidingDisabledLeavesEveryRequestAsItWas) {
  d_->config.aidingDisable = kAllDisabled;
  d_->tlmRequestMask = 0x5;
  d_->almanacRequestMask = 0x30;
  QkAgpsReqFlagForSatSet(d_, 9, 1, 1);
  EXPECT_EQ(FmUpdateReqEphemerisFlags(d_), 0);
  EXPECT_EQ(FmUpdateReqTlmFlags(d_), 0);
  EXPECT_EQ(FmUpdateReqAlmanacFlags(d_), 0);
  EXPECT_EQ(FmUpdateReqIonosphereFlags(d_), 0);
  EXPECT_EQ(d_->tlmRequestMask, 0x5u);
  EXPECT_EQ(d_->almanacRequestMask, 0x30u);
  EXPECT_EQ(IsSatReq(d_, 9, 1), 1);
  EXPECT_EQ(d_->requestedDataMask, 0u);
  EXPECT_EQ(d_->ionosphereRequest, 0);
}

TEST_F(RequestFlags, SatellitesInViewWithoutEphemerisAreRequestedWithTheirTlm) {
  const std::vector<int> view = InView();
  ASSERT_GE(view.size(), 4u);
  const int oldTlm = view[0], youngTlm = view[1], noTlm = view[2], kept = view[3];
  int hidden = 0;
  for (int s = 1; s <= 32 && hidden == 0; ++s) {
    if (std::find(view.begin(), view.end(), s) == view.end()) hidden = s;
  }
  ASSERT_NE(hidden, 0);
  d_->config.bitsEnable = 0;  // ephemeris alone decides (predicted bits would be due too)
  for (int s : {oldTlm, youngTlm, noTlm}) eph_->records[s] = TQkEphemerisRecord{};
  Tlm(oldTlm, 216002);
  Tlm(youngTlm, 3600);
  d_->tlmRequestMask = Bit(youngTlm) | Bit(hidden);
  QkAgpsReqFlagForSatSet(d_, hidden, 0, 1);

  ASSERT_GE(FmUpdateReqEphemerisFlags(d_), 0);
  for (int s : {oldTlm, youngTlm, noTlm}) EXPECT_TRUE(SubframesRequested(s)) << s;
  EXPECT_FALSE(IsSatReq(d_, kept, 0)) << "ephemeris of " << kept << " is current";
  EXPECT_FALSE(IsSatReq(d_, hidden, 0));
  EXPECT_EQ(d_->tlmRequestMask, Bit(oldTlm) | Bit(noTlm));
  EXPECT_EQ(d_->requestedDataMask, 0x402u);

  // With predicted bits enabled the missing bits make the current-ephemeris satellite due.
  d_->config.bitsEnable = 2;
  ASSERT_GE(FmUpdateReqEphemerisFlags(d_), 0);
  EXPECT_TRUE(SubframesRequested(kept));

  // The TLM pass keeps satellites already requested and drops those out of view.
  d_->tlmRequestMask |= Bit(hidden);
  ASSERT_GE(FmUpdateReqTlmFlags(d_), 0);
  EXPECT_EQ(d_->tlmRequestMask & (Bit(oldTlm) | Bit(noTlm) | Bit(hidden)), Bit(oldTlm) | Bit(noTlm));
}

TEST_F(RequestFlags, AlmanacAndIonosphereRequests) {
  const int missing = InView().at(0);
  alm_->slots[missing] = TQkAlmanacSlot{};
  ASSERT_GE(FmUpdateReqAlmanacFlags(d_), 0);
  EXPECT_NE(d_->almanacRequestMask & Bit(missing), 0u);
  EXPECT_NE(d_->requestedDataMask & 0x1, 0u);
  // Only one of the two ionosphere bits disabled: still asked for.
  d_->config.aidingDisable = 0x4;
  ASSERT_GE(FmUpdateReqIonosphereFlags(d_), 0);
  EXPECT_EQ(d_->ionosphereRequest, 1);  // no GPS-UTC record in the process
  EXPECT_NE(d_->requestedDataMask & 0x4, 0u);
}

using Resets = VirtualEngineTest;

TEST_F(Resets, ResetsCollectTheClearedTypes) {
  u32 mask = 0;
  EXPECT_EQ(ResetBits(d_, &mask), 0);
  EXPECT_EQ(ResetEphemeris(d_, &mask), 0);
  EXPECT_EQ(mask, 0x20Au);
  TQkAgpsTime none{};
  EXPECT_TRUE(AdmGetDataTime(d_->adm, 0x400, &none) < 0 || none.week == 0);
  EXPECT_EQ(ResetTLM(d_, &mask), 0);
  EXPECT_EQ(mask, 0x20Au) << "nothing held, nothing added";
  EXPECT_EQ(ResetAlmanac(nullptr, &mask), -1);
}

TEST_F(Resets, TimeAndInitialPosition) {
  // The engine's chip is not started here: the counter read after the clock setting fails.
  ResetTime(d_);
  TQkAgpsTime now{};
  ASSERT_EQ(QkTimeSystemGet(&now), 0);
  EXPECT_EQ(now.week, 1404);
  EXPECT_NEAR(now.seconds + now.nanoseconds * 1e-9, 15.0, 1.0);
  EXPECT_EQ(d_->timeSync, 0);

  d_->lastPosition = TQkAgpsPosition{48.1, 11.5, 520.0, {}};
  d_->lastPositionEcef[0] = d_->lastPositionEcefCopy[2] = 4.1e6;
  d_->initialAltitude = 300;
  ASSERT_EQ(ResetInitialPosition(d_), 0);
  for (const char* path : {"CONFIG/INITIAL-POSITION/LATITUDE", "CONFIG/INITIAL-POSITION/LONGITUDE",
                           "CONFIG/INITIAL-POSITION/ALTITUDE"}) {
    TQkVariant v{};
    ASSERT_EQ(QkPropertyGet(gSorvane, path, &v, d_), 0) << path;
    EXPECT_EQ(v.kind, EQkVariantDouble);
    EXPECT_EQ(v.value.doubleValue, 0.0) << path;
  }
  EXPECT_EQ(d_->initialAltitude, 50);
  EXPECT_EQ(d_->lastPositionEcef[0], 0.0);
  EXPECT_EQ(d_->lastPositionEcefCopy[2], 0.0);
}

TEST_F(Resets, LongTermEphemerisIntegritySwitchesSelfAssistedCollectionOff) {
  struct Case {
    int longTerm;  // satellites of the fix on long-term ephemeris
    double hdop;
    bool off;
  };
  for (const Case& c : {Case{6, 2.9, true}, Case{5, 1.0, false}, Case{8, 3.0, false}}) {
    d_->saEphemerisSwitch = 1;
    d_->configChanged = 0;
    d_->dataUpdated = 0;
    d_->navResult = TQkNavResult{};
    d_->snapRequest.aiding = TQkAidingList{};
    for (int s = 1; s <= 9; ++s) {
      d_->navResult.svids[d_->navResult.satellitesUsed++] = static_cast<u8>(s);
      TQkSatAiding& e = d_->snapRequest.aiding.entries[d_->snapRequest.aiding.count++];
      e.svid = static_cast<s8>(s);
      e.flags = s <= c.longTerm ? 0x05 : 0x01;
    }
    d_->navResult.hdop = c.hdop;
    ASSERT_EQ(LteIntegrityCheckStatus(d_), 0);
    EXPECT_EQ(d_->saEphemerisSwitch, c.off ? 0 : 1) << c.longTerm << " " << c.hdop;
    EXPECT_EQ((d_->dataUpdated & 0x2000) != 0, c.off);
    EXPECT_EQ(d_->configChanged, c.off ? 1 : 0);
  }
}

}  // namespace

namespace {

TEST_F(Resets, AConfigurationChangeKeepsTheDriftTheTrackingMeasured) {
  struct Case {
    float initial, active;  // ppm: the drift setting, and the one last applied
    float expected;         // the snap requests' drift afterwards
  };
  constexpr float kMeasured = 0.8f;
  const Case cases[] = {
      {0.0f, 0.0f, kMeasured},        // no drift ever given: nothing to apply
      {0.8003f, 0.8f, kMeasured},     // within the tolerance
      {1.2f, 0.8f, 1.2f},             // a saved drift that changed is applied
      {0.5f, 0.0f, 0.5f},             // a first drift setting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial);
    d_->pending = d_->config;
    d_->initialDrift = c.initial;
    d_->activeDrift = c.active;
    d_->snapRequest.tcxoDrift = kMeasured;
    d_->configChanged = 1;
    FmUpdateData(d_);
    EXPECT_EQ(d_->snapRequest.tcxoDrift, c.expected);
    EXPECT_EQ(d_->configChanged, 0);
  }
}

// The job threads and the output thread read the configuration in use while the flow manager
// makes a pending change current: a copy they take never mixes two configurations.
TEST_F(Resets, AReaderNeverSeesAConfigurationChangeHalfApplied) {
  d_->config.trackingPeriod = 0;
  d_->config.spoofBit = 0;
  d_->config.modeFlags = 0;
  d_->pending = d_->config;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const TQkAgpsTunables c = QkAgpsConfigLoad(d_);
      // First, middle and last members of the record carry the same mark.
      if (c.trackingPeriod != static_cast<u16>(c.modeFlags) ||
          c.spoofBit != static_cast<s8>(c.modeFlags)) {
        ++mixed;
      }
      ++seen;
    }
  });
  while (seen.load() == 0) std::this_thread::yield();
  for (u32 k = 1; k <= 4000; ++k) {
    const u32 mark = k % 100;
    d_->pending.trackingPeriod = static_cast<u16>(mark);
    d_->pending.spoofBit = static_cast<s8>(mark);
    d_->pending.modeFlags = mark;
    d_->configChanged = 1;
    FmUpdateData(d_);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << seen.load() << " copies";
}

}  // namespace
