// The bookkeeping around the navigation of a tracking snap: where in the pass the navigation
// runs (before the snap wait or after the detection), the results filter and the HDOP reset
// sequences with the configured defaults, and the last-position save.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/state_machine.h"
#include "engine/maintenance.h"
#include "records/agps_data.h"
#include "support/engine_context.h"
#include "support/wgs84_reference.h"
#include "trackmodes/single_track_nav.h"
#include "trackmodes/tracking.h"

namespace {

// ---- the pre/post-snap pipeline ------------------------------------------------------------

// The pass reduced to its navigation placement: the real conditions and the real switch row
// around a navigation stand-in that records which snap it navigated and where.
struct Recorder {
  TQkAgpsData* d = nullptr;
  int snap = 0;                    // snap of the running pass
  int fail = -1;                   // the pass whose pre-snap navigation fails
  std::vector<std::string> calls;  // "pre:<snap navigated>" / "post:<snap navigated>"
};

int RecordNav(Recorder* r, const char* where, int navigated) {
  r->calls.push_back(std::string(where) + ":" + std::to_string(navigated));
  const int result = std::string(where) == "pre" && r->snap == r->fail ? -3 : 0;
  r->d->navResult.status = result < 0 ? 2 : 0;
  r->d->trackMode.lastDetectionResult = result;
  return result;
}
int PreNav(void* user, void*, int) {
  auto* r = static_cast<Recorder*>(user);
  return RecordNav(r, "pre", r->snap - 1);
}
int PostNav(void* user, void*, int) {
  auto* r = static_cast<Recorder*>(user);
  return RecordNav(r, "post", r->snap);
}
int Snap(void*, void*, int) { return 0; }

const TQkStateMachineCondition kPre[] = {{PreSnapProcessCond, 2}};
const TQkStateMachineCondition kPost[] = {{PostSnapProcessCond, 4}};

TEST(SnapNavPipeline, FirstPassAfterTheSnapThenNoneThenBeforeTheSnap) {
  auto d = std::make_unique<TQkAgpsData>();
  Recorder r;
  r.d = d.get();
  r.fail = 5;
  const TQkStateMachineState rows[] = {
      {EQkStateKindAction, {PreNav}, 1, kPre, 0, nullptr, &r, "pre"},
      {EQkStateKindAction, {SwitchToPostProcessingOnFailure}, 0, nullptr, 0, nullptr, &r, "switch"},
      {EQkStateKindAction, {Snap}, 0, nullptr, 0, nullptr, &r, "snap"},
      {EQkStateKindAction, {PostNav}, 1, kPost, 0, nullptr, &r, "post"},
      {EQkStateKindAction, {SingleTrackTerminate}, 0, nullptr, 0, nullptr, &r, "terminate"},
  };
  const TQkStateMachine pass = {"pass", rows, 5};
  std::vector<std::vector<std::string>> passes;
  for (r.snap = 1; r.snap <= 6; ++r.snap) {
    r.calls.clear();
    QkStateMachineRun(&pass, d.get(), 0);
    passes.push_back(r.calls);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"post:1"},           // counters 0: after the detection
      {},                   // m = 1: the snap waits for the next pass
      {"pre:2"},            // m = 2: before the snap wait, the previous snap
      {"pre:3"},
      {"pre:4", "post:5"},  // the failed pre-snap navigation also navigates its own snap
      {},                   // counters restart: the pipeline fills again
  };
  EXPECT_EQ(passes, expected);
}

TEST(SnapNavPipeline, AHardwareErrorOrASkipRequestDefersToAfterTheSnap) {
  auto d = std::make_unique<TQkAgpsData>();
  d->trackMode.trackingSnapCounter = 5;
  d->trackMode.navCallCounter = 5;
  EXPECT_EQ(PreSnapProcessCond(nullptr, d.get(), 0, 0), 1);
  d->fmState = 0x80000;  // the hardware-error bit of the recovery
  EXPECT_EQ(PreSnapProcessCond(nullptr, d.get(), 0, 0), 0);
  EXPECT_EQ(d->fmState, 0u);  // consumed
  d->trackMode.skipPreSnapProcessing = 1;
  EXPECT_EQ(PreSnapProcessCond(nullptr, d.get(), 0, 0), 0);
  EXPECT_EQ(d->trackMode.skipPreSnapProcessing, 0);
  EXPECT_EQ(PreSnapProcessCond(nullptr, d.get(), 0, 0), 1);
}

// ---- results filter and HDOP reset ---------------------------------------------------------

struct Filter {
  std::unique_ptr<EngineContext> engine = std::make_unique<EngineContext>();
  TQkAgpsData* d = engine->Data();
  // As at tracking entry: the countdown of one activation window.
  void Enter() { d->trackMode.outputFilterCountdown = d->config.activateFilterLength[0]; }
  void Snap(u16 count) {
    d->rawResults.count = count;
    for (u16 i = 0; i < count; ++i) d->rawResults.measurements[i].svid = static_cast<s8>(i + 1);
    UpdateSatelliteCountStatistics(d);
    UpdateOutputFilter(d);
  }
};

TEST(ResultsFilter, ActivatesOnFewSatellitesAndReleasesThreeTimesAtOnce) {
  Filter f;
  ASSERT_EQ(f.engine->CreateResult(), 0);
  TQkTrackModeState& t = f.d->trackMode;
  f.Enter();
  // The first window only counts; the last six counts then add up to 4: not active; to 3:
  // active (the activation weight of high sensitivity is 3 over 6 snaps).
  for (u16 c : {1, 1, 1, 1, 0, 0}) f.Snap(c);
  EXPECT_EQ(t.outputFilterActive, 0);
  EXPECT_EQ(t.activateSum, 4u);
  f.Snap(0);
  EXPECT_EQ(t.outputFilterActive, 1);
  EXPECT_EQ(t.activateSum, 3u);
  // Released when the last snap measured 3 (the deactivation weight over 1 snap), and at once
  // active again, three times; the fourth release is for good.
  f.Snap(2);
  EXPECT_EQ(t.outputFilterReactivations, 0u);
  for (u16 release = 1; release <= 4; ++release) {
    SCOPED_TRACE(release);
    t.navResetRequestWord = 0;
    t.navResetState = 0;
    f.Snap(3);
    EXPECT_EQ(t.outputFilterActive, release <= 3 ? 1 : 0);
    EXPECT_EQ(t.outputFilterReactivations, std::min<u16>(release, 3));
    EXPECT_EQ(t.navResetRequestWord & kQkNavResetRequestPrediction, kQkNavResetRequestPrediction);
    EXPECT_EQ(t.navResetState, 1u);
    // A window of countdown follows each release: nothing changes, whatever is measured.
    for (int i = 0; i < 5; ++i) f.Snap(8);
    EXPECT_EQ(t.outputFilterActive, release <= 3 ? 1 : 0);
  }
  // The used-satellite masks follow the snaps, newest first.
  EXPECT_EQ(t.usedMasks[0], 0xFFu);
}

TEST(HdopReset, AFourSatelliteResetWithAPoorHdopWaitsForAFifthSatellite) {
  Filter f;
  ASSERT_EQ(f.engine->CreateResult(), 0);
  TQkAgpsData* d = f.d;
  TQkTrackModeState& t = d->trackMode;
  // The DOP check asked for a reset with 4 satellites.
  d->navResetPending = 1;
  d->navResetRequest = 4;
  d->rawResults.count = 3;
  ASSERT_EQ(CheckHDopResetReqCond(nullptr, d, 0, 0), 1);
  CheckHDopResetReq(nullptr, d, 0);
  EXPECT_EQ(d->navResetStage, 1);  // too few measured
  EXPECT_EQ(t.navResetState, 0u);
  d->rawResults.count = 4;
  CheckHDopResetReq(nullptr, d, 0);
  EXPECT_EQ(d->navResetStage, 2);
  EXPECT_EQ(t.navResetState, 7u);  // the reset is requested
  // The reset was made with 4 satellites (3) and the navigation measured the HDOP after it
  // (4): above the 4-satellite limit the sequence starts again for 5.
  d->navResetStage = 4;
  t.hdopResetCount = 4;
  d->navResetHdop = d->hdopLimit4Sats + 1.0;
  t.navResetState = 0;
  CheckHDopResetReq(nullptr, d, 0);
  EXPECT_EQ(d->navResetStage, 1);
  EXPECT_EQ(d->navResetRequest, 5u);
  d->rawResults.count = 4;
  CheckHDopResetReq(nullptr, d, 0);
  EXPECT_EQ(t.navResetState, 0u);
  d->rawResults.count = 5;
  CheckHDopResetReq(nullptr, d, 0);
  EXPECT_EQ(t.navResetState, 7u);
  // A good HDOP after the reset ends the sequence and clears the record.
  d->navResetStage = 4;
  t.hdopResetCount = 5;
  d->navResetHdop = 1.2;
  CheckHDopResetReq(nullptr, d, 0);
  EXPECT_EQ(d->navResetStage, 0);
  EXPECT_EQ(d->navResetRequest, 0u);
  EXPECT_EQ(d->navResetPending, 0);
  EXPECT_EQ(CheckHDopResetReqCond(nullptr, d, 0, 0), 0);
}

// ---- last position -------------------------------------------------------------------------

// The maintenance thread writes the configuration file named after the data folder.
bool LastposSaved(const EngineContext& e) {
  const TQkAgpsData* d = e.Data();
  return std::filesystem::exists(e.Host(std::string(d->dataFolder) + d->lastPosFileName + ".xml"));
}

TEST(LastPosition, AFixIsKeptInDegreesAndSavedOtherStatusesSaveNothing) {
  const double lat = 46.5197, lon = 6.6323, h = 450.0;
  for (s32 status : {2, 7, 0}) {
    SCOPED_TRACE(status);
    EngineContext e;
    ASSERT_EQ(e.CreateResult(), 0);
    TQkAgpsData* d = e.Data();
    d->initialPositionSave = 1;
    d->trackMode.firstTrackLoop = 1;
    const TQkAgpsPosition before = d->lastPosition;
    TQkNavResult& nav = d->navResult;
    nav.status = status;
    nav.latitude = lat * M_PI / 180.0;
    nav.longitude = lon * M_PI / 180.0;
    nav.height = h;
    Wgs84Ecef(lat, lon, h, nav.ecef);
    nav.time = {2190, 0, 520300, 0};
    EXPECT_EQ(CheckAndSaveInitialParams(d, 0), 0);
    u32 wait = 0;
    u8 sent = 0;
    QkMaintenancePass(d, &wait, &sent);
    if (status != 0) {
      EXPECT_EQ(d->lastPosition.latitude, before.latitude);
      EXPECT_FALSE(LastposSaved(e));
      continue;
    }
    EXPECT_NEAR(d->lastPosition.latitude, lat, 1e-9);
    EXPECT_NEAR(d->lastPosition.longitude, lon, 1e-9);
    EXPECT_EQ(d->lastPosition.altitude, h);
    double ecef[3];
    Wgs84Ecef(lat, lon, h, ecef);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d->lastPositionEcef[k], ecef[k], 1e-6);
    EXPECT_TRUE(LastposSaved(e));
  }
}

}  // namespace
