// The coarse-time chain on the simulator's signal: the bundled scenario rendered as a 2-bit raw
// snap of 256 ms, aiding predicted from a reference position 20 km off and an assumed time
// 1.2 s late, the plain NCFIX search, then the coarse-time fix, against the scenario's receiver
// position and GPS time: over a table of noise seeds and snap times (percentiles asserted), on
// a recording of the snap, and with the sky's own code phases in place of the search's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "coarse_chain.h"
#include "common/os/os_clock.h"
#include "position/sky_stores.h"
#include "position/snapshot_fix.h"
#include "sim/sky/sky_source.h"
#include "sim/sky/sky_format.h"
#include "support/chip_snap.h"

namespace {

constexpr double kC = 299792458.0;

struct CoarseChain : skystores::SkyStores {
  TQkEcef truth{};
  TQkLla truthLla{};
  TQkAgpsTime trueTime{};
  coarsechain::Input in{};

  void SetUp() override {
    // The search's per-chunk yields sleep on the virtual clock.
    ASSERT_EQ(QkOsClockUseVirtual(), 0);
    ASSERT_EQ(QkOsClockThreadRegister("TEST"), 0);
    SkyStores::SetUp();
    Receiver(&truth, &truthLla);
    TSkyTruth t{};
    ASSERT_EQ(SkyTruthAt(sky, 0.0, &t), 0);  // the snap starts at receiver time 0
    trueTime = skystores::AgpsTime(t.gpsTime);
    in.info = &info;
    in.assumedTime = trueTime;
    QkTimeAdd(&in.assumedTime, 1.2);
    // 20 km off: 12 km east and 16 km north.
    const double sl = std::sin(truthLla.latitude), cl = std::cos(truthLla.latitude);
    const double so = std::sin(truthLla.longitude), co = std::cos(truthLla.longitude);
    const double east = 12000.0, north = 16000.0;
    in.reference = TQkEcef{truth.x - so * east - sl * co * north,
                           truth.y + co * east - sl * so * north, truth.z + cl * north};
    in.clockDrift = SkyScenarioOf(sky)->tcxoPpm * 1e-6 * kC;
    const TSkyNavData* nav = SkyNavDataOf(sky);
    for (int k = 0; k < 4; ++k) {
      in.ionosphere.alpha[k] = nav->ionAlpha[k];
      in.ionosphere.beta[k] = nav->ionBeta[k];
    }
  }
  void TearDown() override {
    SkyStores::TearDown();
    QkOsClockThreadUnregister();
    QkOsClockUseHost();
  }
};

double Distance(const TQkEcef& a, const TQkEcef& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

struct Tolerance {
  double position;  // m
  double time;      // s
};

// The sky's own code phases at the snap start: what the chain gives after a perfect search.
constexpr Tolerance kExact{30.0, 0.01};

void Check(const coarsechain::Result& r, const TQkEcef& truth, const Tolerance& tolerance,
           const char* what) {
  ASSERT_EQ(r.aiding, 0) << what;
  ASSERT_EQ(r.acquisition, 0) << what;
  ASSERT_GE(r.found.size(), 6u) << what;
  EXPECT_EQ(r.fix, 0) << what;
  EXPECT_LT(Distance(r.position, truth), tolerance.position) << what;
  // The correction carries the receiver clock's sub-millisecond bias besides the time error.
  EXPECT_NEAR(r.timeCorrection, -1.2, tolerance.time) << what;
}

// The chain on a source, which it closes.
void RunAndCheck(TSkySource* source, const coarsechain::Input& in, const TQkEcef& truth,
                 const Tolerance& tolerance, const char* what) {
  coarsechain::Result r;
  const int rc = coarsechain::Run(source, in, &r);
  SkySourceClose(&source);
  ASSERT_EQ(rc, 0) << what;
  Check(r, truth, tolerance, what);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The chain on the scenario with its noise seed, snap start (s later) and C/N0 changed; with
// snapshot, the snapshot fix at the true time instead of the coarse-time fix.
void RunChanged(const TSky* sky, const coarsechain::Input& in, u64 seed, int later, double cn0,
                coarsechain::Result* r, bool snapshot = false) {
  TSkyScenario* s = new TSkyScenario(*SkyScenarioOf(sky));
  s->seed = seed;
  s->start.second += later;
  if (cn0 > 0.0) s->cn0Default = cn0;
  TSky* other = nullptr;
  TSkyError error{};
  const int created = SkyCreate(s, &other, &error);
  delete s;
  ASSERT_EQ(created, 0) << error.text;
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(other, 0.0, &t), 0);
  coarsechain::Input at = in;
  at.assumedTime = skystores::AgpsTime(t.gpsTime);
  at.snapshot = snapshot;
  if (!snapshot) QkTimeAdd(&at.assumedTime, 1.2);
  TSkySource* source = nullptr;
  ASSERT_EQ(SkySourceFromSky(other, &source), 0);
  const int rc = coarsechain::Run(source, at, r);
  SkySourceClose(&source);
  SkyDestroy(&other);
  ASSERT_EQ(rc, 0);
}

// The chain over many skies: the scenario with its noise seed and snap start changed, 40 seeds
// at each of 20 snap starts (800 snaps, some 25 s). Every snap must give a fix; the median and
// 95th percentile of the position and time errors are asserted over the table (its
// distribution is printed).
TEST_F(CoarseChain, ManySkiesToCoarseTimeFix) {
  constexpr int kTimes = 20;      // snap starts 3 s apart over a minute
  constexpr int kSeedsEach = 40;  // noise seeds per snap start, each its own
  std::vector<double> position, time;
  int failed = 0, covered = 0;
  for (int k = 0; k < kTimes; ++k)
    for (int j = 0; j < kSeedsEach; ++j) {
      coarsechain::Result r;
      ASSERT_NO_FATAL_FAILURE(RunChanged(sky, in, static_cast<u64>(1000 + kSeedsEach * k + j), 3 * k, 0.0, &r));
      if (r.aiding != 0 || r.acquisition != 0 || r.fix != 0) {
        ++failed;
        continue;
      }
      position.push_back(Distance(r.position, truth));
      time.push_back(std::fabs(r.timeCorrection + 1.2));
      TQkEnu enu{};
      Ecef2EnuCoord(&r.position, &truth, &enu);
      if (r.nav.horizontalError >= std::hypot(enu.north, enu.east)) ++covered;
    }
  ASSERT_FALSE(position.empty());
  std::printf("%zu fixes of %d: position error (m) median %.1f, 75th %.1f, 95th %.1f, largest %.1f; "
              "time error (ms) median %.2f, 95th %.2f, largest %.2f\n",
              position.size(), kTimes * kSeedsEach, Percentile(position, 0.5), Percentile(position, 0.75),
              Percentile(position, 0.95), Percentile(position, 1.0), 1e3 * Percentile(time, 0.5),
              1e3 * Percentile(time, 0.95), 1e3 * Percentile(time, 1.0));
  std::printf("the horizontal error estimate covers the error in %d\n", covered);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(covered, static_cast<int>(std::ceil(0.68 * static_cast<double>(position.size()))));
  EXPECT_LE(Percentile(position, 0.5), 15.0);
  EXPECT_LE(Percentile(position, 0.95), 30.0);
  // The time follows the code phases through the satellites' motion (a few metres per 10 ms)
  // and is whole milliseconds plus the clock's 0.25 ms.
  EXPECT_LE(Percentile(time, 0.5), 0.005);
  EXPECT_LE(Percentile(time, 0.95), 0.010);
}

// Weak skies (every satellite 18 and 21 dB below the scenario's 45 dB-Hz, 20 noise seeds
// each) lose satellites to the search: a fix that comes back must carry a horizontal error
// estimate that covers its true error in at least 68 % of fixes and is never below the 10th
// percentile of the errors; a fix more than 100 m off carries an estimate above 100 m or is
// marked lower quality. Both fixes of one snap: the coarse-time fix and the snapshot fix at the
// true time (whose 1-sigma estimate of four to seven weak satellites lies below 100 m for
// fixes 120 m off: those are the ones the mark is for).
void WeakSkies(const TSky* sky, const coarsechain::Input& in, const TQkEcef& truth, bool snapshot) {
  std::vector<double> error, estimate;
  std::vector<bool> lower;  // marked lower quality
  int attempts = 0;
  for (const double cn0 : {27.0, 24.0})
    for (int seed = 1; seed <= 20; ++seed) {
      coarsechain::Result r;
      ASSERT_NO_FATAL_FAILURE(RunChanged(sky, in, static_cast<u64>(5000 + seed), 0, cn0, &r, snapshot));
      ++attempts;
      if (r.aiding != 0 || r.acquisition != 0 || r.fix != 0) continue;
      TQkEnu enu{};
      Ecef2EnuCoord(&r.position, &truth, &enu);
      error.push_back(std::hypot(enu.north, enu.east));
      estimate.push_back(r.nav.horizontalError);
      lower.push_back(r.nav.status == kQkNavStatusLowerQuality);
      std::printf("%4.1f dB-Hz seed %2d: %zu found, horizontal error %7.1f m, estimate %7.1f m%s\n", cn0, seed,
                  r.found.size(), error.back(), estimate.back(), lower.back() ? ", lower quality" : "");
    }
  ASSERT_GE(error.size(), 5u) << "too few fixes to judge";
  const double p10 = Percentile(error, 0.1);
  int covered = 0;
  for (size_t i = 0; i < error.size(); ++i) {
    if (estimate[i] >= error[i]) ++covered;
    EXPECT_GE(estimate[i], p10) << "fix " << i;
    if (error[i] > 100.0) {
      EXPECT_TRUE(estimate[i] > 100.0 || lower[i]) << "fix " << i << " is " << error[i] << " m off";
    }
  }
  std::printf("%zu fixes of %d: estimate covers the error in %d\n", error.size(), attempts, covered);
  EXPECT_GE(covered, static_cast<int>(std::ceil(0.68 * static_cast<double>(error.size()))));
}

TEST_F(CoarseChain, WeakSkiesReportAnHonestErrorEstimate) { WeakSkies(sky, in, truth, false); }

TEST_F(CoarseChain, WeakSkiesGiveSnapshotFixesAnHonestErrorEstimate) { WeakSkies(sky, in, truth, true); }

TEST_F(CoarseChain, TheSkysCodePhasesGiveTheFixWithinThirtyMetresAndTenMilliseconds) {
  TSkyTruth t{};
  ASSERT_EQ(SkyTruthAt(sky, 0.0, &t), 0);
  in.measured = [&t](TQkSatMeasurement& m) {
    for (int k = 0; k < t.count; ++k)
      if (t.sat[k].prn == m.svid) m.codePhase = static_cast<float>(chipsnap::EpochCodePhase(t.sat[k]));
  };
  TSkySource* source = nullptr;
  ASSERT_EQ(SkySourceFromSky(sky, &source), 0);
  RunAndCheck(source, in, truth, kExact, "sky code phases");
}

TEST_F(CoarseChain, RecordedSamplesGiveTheSameFix) {
  // The same sky recorded as an 8-bit I/Q file and played by the sample-file source gives the
  // fix of the sky itself.
  const u32 count = static_cast<u32>(in.ms) * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  ASSERT_EQ(SkyRender(sky, 0, count, iq.data()), static_cast<int>(count));
  std::vector<u8> bytes(static_cast<size_t>(SkyFormatBytes(ESkyFormatIq8, count)));
  ASSERT_EQ(SkyFormatWrite(ESkyFormatIq8, iq.data(), count, 0.0f, bytes.data()),
            static_cast<s64>(bytes.size()));
  const std::string path = ::testing::TempDir() + "coarse_chain_recording.iq8";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  TSkySource* source = nullptr;
  TSkyError err{};
  ASSERT_EQ(SkySourceOpenFile(path.c_str(), &source, &err), 0) << err.text;
  coarsechain::Result recorded;
  const int rc = coarsechain::Run(source, in, &recorded);
  SkySourceClose(&source);
  std::remove(path.c_str());
  ASSERT_EQ(rc, 0);
  // The chain straight on the sky: the 8-bit recording changes next to nothing.
  ASSERT_EQ(SkySourceFromSky(sky, &source), 0);
  coarsechain::Result direct;
  ASSERT_EQ(coarsechain::Run(source, in, &direct), 0);
  SkySourceClose(&source);
  ASSERT_EQ(direct.fix, 0);
  EXPECT_EQ(recorded.fix, 0);
  EXPECT_EQ(recorded.found.size(), direct.found.size());
  EXPECT_LT(Distance(recorded.position, direct.position), 5.0);
  // The time is whole milliseconds: a time near a rounding edge may step by one.
  EXPECT_NEAR(recorded.timeCorrection, direct.timeCorrection, 0.0015);
}

}  // namespace
