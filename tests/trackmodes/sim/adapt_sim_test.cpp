// The adaptive snap length, the sensitivity switch, the exit of tracking and the first
// pass's almanac check on the simulated receiver under the virtual clock, with signal levels
// that follow profiles and blockages of the scenario. The levels, the satellites kept out of
// the sky and the snap grid are the independent truth.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/os/os_clock.h"
#include "common/comm/comm_mgr.h"
#include "config/aiding/adm.h"
#include "hardware/hw_time.h"
#include "records/agps_data.h"
#include "sim/sky/nav_message.h"
#include "support/log_capture.h"
#include "support/wgs84_reference.h"
#include "trackmodes/exit_track.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

constexpr double kScenarioPpm = 0.8;
constexpr double kStartSeconds = 520200.0;  // of week 2190, the bundled scenarios' start

// The elements after <start> of a bundled scenario, the noise seed replaced, extra appended.
std::string Body(const char* file, int seed, const std::string& extra) {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/data/scenarios/" + file);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::string body;
  for (const char* tag : {"<receiver", "<clock", "<signal", "<exclude"}) {
    const size_t at = text.find(tag);
    if (at == std::string::npos) continue;
    body += text.substr(at, text.find("/>", at) + 2 - at) + "\n";
  }
  body = std::regex_replace(body, std::regex("seed=\"[0-9]+\""), "seed=\"" + std::to_string(seed) + "\"");
  return body + extra;
}

// The TLM words the satellites of body broadcast, stored as a TLM aiding file would hold
// them, into the engine's TLM store and its working copy.
bool LoadTlm(TQkAgpsData* d, const TSkyNavData* nav) {
  void* p = nullptr;
  if (AdmGetDataPtr(d->adm, 0x400, &p) != 0 || p == nullptr) return false;
  auto* tlm = static_cast<TQkTlmData*>(p);
  for (int prn = 1; prn <= 32; ++prn) {
    u32 words[10] = {};
    if (!nav->present[prn] || SkyNavSubframe(nav, prn, 2190, 520200, words) != 0) continue;
    TQkTlmEntry& entry = tlm->entries[prn - 1];
    entry.satellite = static_cast<u8>(prn);
    entry.state = 1;
    entry.word = words[0];
    entry.time.week = 2190;
    entry.time.seconds = 520200;
    ++tlm->count;
  }
  tlm->valid = 1;
  d->workTlm = *tlm;
  return true;
}

struct Pass {
  double start;       // s from the scenario start: the pass's snap
  u32 snapLength;     // ms
  u32 dataBits;
  u32 counter;        // tracking snap counter
  s32 status;         // of the navigation result
  u16 used;
  u8 mode;            // sensitivity
  u32 almanacNeed;    // almanac pages the downloads while tracking are to collect
  double latitude, longitude, height;  // of the navigation result (rad, rad, m)
};

// The tracking mode on a scenario, its drift known, as a saved calibration gives it.
struct TrackRun {
  trackengine::TrackEngine e;
  TQkAgpsData* d = nullptr;
  std::vector<Pass> passes;
  int result = 0;

  bool Start(int seed, const std::string& body) {
    if (!e.Start(seed, kScenarioPpm, true, body)) return false;
    d = e.d;
    if (QkHardwareDriftSet(d->hardware, static_cast<f32>(kScenarioPpm)) != 0) return false;
    d->snapRequest.tcxoDrift = static_cast<f32>(kScenarioPpm);
    d->trackingActive = 1;
    return true;
  }

  // Runs the mode until it ends or `seconds` of scenario time are tracked; each pass's
  // snap is noted as the pass closes ("aMl").
  void For(double seconds, LogCapture& log) {
    std::function<void()> onPass = [&] {
      const TQkAgpsTime& t = d->snapRequest.snapStart.time;
      const double at = t.seconds - kStartSeconds + t.nanoseconds * 1e-9;
      passes.push_back({at, d->snapRequest.snapLength, d->trackMode.dataBitsType,
                        d->trackMode.trackingSnapCounter, d->navResult.status,
                        d->navResult.satellitesUsed, d->trackMode.sensitivityMode,
                        d->almanacRequestMask, d->navResult.latitude, d->navResult.longitude,
                        d->navResult.height});
      if (at >= seconds) {
        QkAgpsAbortSet(d, 1);
      } else {
        log.OnFirst("aMl", onPass);
      }
    };
    log.OnFirst("aMl", onPass);
    result = QkStateMachineRun(&Tracking, d, 0);
  }
};

// Strong signals walk the ladder down within BUFFER-LENGTH + 2 passes of the first fix; when
// every satellite drops by 25 dB the snaps lengthen as soon as the history holds the weak
// level and stand at 512 ms within three passes, and the passes go on publishing results.
TEST(AdaptSim, StrongSignalsStepDownAndADropLengthensBackTo512) {
  for (int seed : {7, 11}) {
    SCOPED_TRACE(seed);
    TrackRun run;
    ASSERT_TRUE(run.Start(seed, Body("open-sky.xml", seed, "<profile prn=\"all\" points=\"0:45 30:45 30.01:20\"/>\n")));
    LogCapture log;
    run.For(60.0, log);
    EXPECT_EQ(run.result, -22);
    const std::vector<Pass>& p = run.passes;
    ASSERT_GE(p.size(), 50u);
    size_t first = 0;
    while (first < p.size() && p[first].counter == 0) ++first;
    ASSERT_LT(first, p.size());
    size_t shorter = first;
    while (shorter < p.size() && p[shorter].snapLength >= 512) ++shorter;
    ASSERT_LT(shorter, p.size());
    EXPECT_LE(shorter - first, run.d->adaptiveSnapBufferLength + 2u);
    EXPECT_LT(p[shorter].start, 30.0);

    size_t drop = 0;
    while (drop < p.size() && p[drop].start < 30.01) ++drop;
    ASSERT_LT(drop + 1, p.size());
    ASSERT_LT(drop + 3, p.size());
    EXPECT_LT(p[drop - 1].snapLength, 512u);  // the ladder stood below 512 ms before the drop
    EXPECT_GT(p[drop + 2].snapLength, p[drop].snapLength);
    EXPECT_EQ(p[drop + 3].snapLength, 512u);
    size_t results = 0;
    for (size_t i = drop; i < p.size(); ++i) results += p[i].status == 0 ? 1 : 0;
    EXPECT_GE(results, (p.size() - drop) * 8 / 10);
  }
}

// With every satellite blocked the fixes use none: the exit score grows by the 0-satellite
// weight (10) per second, widens the windows at 300 and, at the largest factor (2), leaves
// for hot start at 900, some 90 s into the blockage.
TEST(AdaptSim, EverySatelliteBlockedLeavesForHotStart) {
  TrackRun run;
  ASSERT_TRUE(run.Start(7, Body("open-sky.xml", 7, "<block prn=\"all\" from=\"40\" to=\"200\"/>\n")));
  LogCapture log;
  run.For(200.0, log);
  EXPECT_EQ(run.result, -22);  // the exit raised the mode switch
  ASSERT_FALSE(run.passes.empty());
  EXPECT_GE(run.passes.back().start, 40.0 + 85.0);
  EXPECT_LE(run.passes.back().start, 40.0 + 95.0);
  EXPECT_EQ(log.Count("aNw,2"), 1u);  // the windows widened once
  EXPECT_EQ(log.Count("aNv"), 1u);
  EXPECT_EQ(log.Count("aMT"), 1u);    // the hot start's exit
  EXPECT_EQ(log.Count("e2A"), 0u);    // not the aided cold start
  EXPECT_EQ(QkAgpsAbortGet(run.d), 1);
}

// An almanac entry that puts a satellite 52 degrees up whose ephemeris has it below the horizon
// contradicts the ephemeris: the first pass clears almanac and ionosphere, asks for the almanac
// once and wants every almanac page. A satellite above 3 degrees with no ephemeris in the store
// (a rising satellite, aiding for part of the sky) contradicts nothing: that almanac stays.
TEST(AdaptSim, AnAlmanacThatContradictsTheEphemerisIsDiscardedAndRequested) {
  constexpr int kHigh = 21;  // 52 degrees up at the start
  for (const bool contradiction : {true, false}) {
    SCOPED_TRACE(contradiction);
    const std::string body = Body("open-sky.xml", 7, "");
    TrackRun run;
    ASSERT_TRUE(run.Start(7, body));
    TQkAgpsData* d = run.d;
    const skytest::SkyPtr sky = skytest::MakeSky(body);
    ASSERT_TRUE(sky);
    const TSkyNavData* nav = SkyNavDataOf(sky.get());
    TSkyTruth truth{};
    ASSERT_EQ(SkyTruthAt(sky.get(), 0.0, &truth), 0);
    int low = 0;  // a satellite of the ephemeris well below the horizon
    for (int i = 0; i < truth.count && low == 0; ++i) {
      if (truth.sat[i].elevation < -0.3 && nav->present[truth.sat[i].prn]) low = truth.sat[i].prn;
    }
    ASSERT_NE(low, 0);
    void* p = nullptr;
    ASSERT_EQ(AdmGetDataPtr(d->adm, 0x2, &p), 0);
    auto* eph = static_cast<TQkEphemerisData*>(p);
    ASSERT_EQ(eph->records[low].satellite, low);
    ASSERT_EQ(AdmGetDataPtr(d->adm, 0x1, &p), 0);
    auto* almanac = static_cast<TQkAlmanacData*>(p);
    for (int prn = 1; prn <= 32; ++prn) {
      if (!nav->present[prn]) continue;
      almanac->slots[prn] = skystores::PackAlmanac(nav->alm[prn]);
      ++almanac->count;
    }
    if (contradiction) {
      // The low satellite's entry carries the high one's orbit.
      almanac->slots[low] = skystores::PackAlmanac(nav->alm[kHigh]);
      almanac->slots[low].satellite = static_cast<u8>(low);
    } else {
      eph->records[kHigh] = TQkEphemerisRecord{};
      --eph->count;
    }
    almanac->week = static_cast<u16>(nav->almanacWeek);
    almanac->valid = 1;
    ASSERT_EQ(AdmSetUpdatePeriod(d->adm, 0x1, 7 * 86400), 0);
    // The capture takes the requests of the built-in almanac as a FILE protocol would.
    ASSERT_EQ(QkCommAttachOutgoingMessage(d->commMgr, EQkMsgHca, "CAPTURE", kQkMessageClassRequest), 0);

    LogCapture log;
    run.For(3.0, log);
    if (!contradiction) {
      EXPECT_EQ(log.Count("aMF"), 0u);
      EXPECT_EQ(almanac->valid, 1);
      EXPECT_EQ(almanac->slots[kHigh].satellite, kHigh);
      continue;
    }
    EXPECT_GE(log.Count("aMJ," + std::to_string(low)), 1u);
    EXPECT_GE(log.Count("aMF"), 1u);
    EXPECT_EQ(almanac->valid, 0);   // cleared
    for (int prn = 1; prn <= 32; ++prn) EXPECT_EQ(almanac->slots[prn].satellite, 0) << prn;
    ASSERT_FALSE(run.passes.empty());
    EXPECT_EQ(run.passes[0].almanacNeed, 0xFFFFFFFFu);  // as the first pass closes
    EXPECT_EQ(run.e.harness->Sent(0x801E).size(), 1u);  // the built-in almanac's request
  }
}

// Three satellites left at a weak level and the others blocked: the high mode switches to
// ultra-high sensitivity, which adds a 1280-ms snap with TLM wipe-off on the 6-s grid; when
// the sky comes back the mode returns to high.
TEST(AdaptSim, WeakSignalsSwitchToUltraHighAndBack) {
  const std::string body = Body("open-sky.xml", 7,
                                "<block prn=\"1 14 16 21 22 23 32\" from=\"20\" to=\"80\"/>\n"
                                "<profile prn=\"8 10 27\" points=\"0:45 20:45 20.01:15 80:15 80.01:45\"/>\n");
  TrackRun run;
  ASSERT_TRUE(run.Start(7, body));
  TQkAgpsData* d = run.d;
  const skytest::SkyPtr sky = skytest::MakeSky(body);
  ASSERT_TRUE(sky);
  ASSERT_TRUE(LoadTlm(d, SkyNavDataOf(sky.get())));

  LogCapture log;
  run.For(140.0, log);
  EXPECT_EQ(run.result, -22);
  EXPECT_EQ(log.Count("aMa"), 1u);  // up
  EXPECT_EQ(log.Count("aMb"), 1u);  // and back
  // In ultra-high sensitivity a 1280-ms snap with the TLM and HOW words comes every 6 s (one
  // per subframe); the passes between keep the 1-s tracking snaps.
  const std::vector<Pass>& passes = run.passes;
  std::vector<double> long1280;
  for (const Pass& q : passes) {
    if (q.mode != kQkSensitivityUltraHigh || q.snapLength != 1280) continue;
    EXPECT_EQ(q.dataBits, kQkDataBitsTlm) << q.start;
    long1280.push_back(q.start);

  }
  // At least three such snaps (two 6-s steps): with the chip's noise drawn from seed 7 the
  // mode comes back after three, at 40 s, as its long snaps see the weak satellites well.
  EXPECT_GE(long1280.size(), 3u);
  for (size_t i = 1; i < long1280.size(); ++i) EXPECT_NEAR(long1280[i] - long1280[i - 1], 6.0, 0.01) << i;
  ASSERT_FALSE(passes.empty());
  EXPECT_EQ(passes.back().mode, kQkSensitivityHigh);
}

// The weak scenario (six satellites at 17 dB-Hz): tracking goes to ultra-high sensitivity at
// once and stays in; the fixes of at least half of its 1280-ms snaps on the 6-s grid use three
// or more satellites and lie within 300 m of the scenario's receiver, over two noise seeds.
TEST(AdaptSim, TheWeakSkyTracksOnTheSixSecondSnaps) {
  double truth[3];
  Wgs84Ecef(46.5197, 6.6323, 450.0, truth);
  for (int seed : {11, 5}) {
    SCOPED_TRACE(seed);
    const std::string body = Body("weak.xml", seed, "");
    TrackRun run;
    ASSERT_TRUE(run.Start(seed, body));
    const skytest::SkyPtr sky = skytest::MakeSky(body);
    ASSERT_TRUE(sky);
    ASSERT_TRUE(LoadTlm(run.d, SkyNavDataOf(sky.get())));
    LogCapture log;
    run.For(90.0, log);
    EXPECT_EQ(run.result, -22);  // still tracking when the run ends
    EXPECT_GE(log.Count("aMa"), 1u);
    const std::vector<Pass>& p = run.passes;
    size_t snaps = 0, good = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      if (p[i].snapLength != 1280) continue;
      ++snaps;
      // That snap's fix is computed at the next pass, before its own snap.
      const Pass& fix = p[i + 1];
      double at[3];
      Wgs84Ecef(fix.latitude * 180.0 / M_PI, fix.longitude * 180.0 / M_PI, fix.height, at);
      const double lat = 46.5197 * M_PI / 180.0, lon = 6.6323 * M_PI / 180.0;
      const double dx = at[0] - truth[0], dy = at[1] - truth[1], dz = at[2] - truth[2];
      const double east = -std::sin(lon) * dx + std::cos(lon) * dy;
      const double north = -std::sin(lat) * std::cos(lon) * dx - std::sin(lat) * std::sin(lon) * dy +
                           std::cos(lat) * dz;
      if (fix.status == 0 && fix.used >= 3 && std::hypot(east, north) <= 300.0) ++good;
    }
    EXPECT_GE(snaps, 12u);
    EXPECT_GE(2 * good, snaps) << good << " of " << snaps;
  }
}

}  // namespace
