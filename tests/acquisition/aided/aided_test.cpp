// The aided search run as a job while the snap arrives: detection points, the gate wait, the
// abort, the overflow guard, the control flags of the manager modes, and a simulated-sky snap
// delivered in 128-ms blocks by a feeder thread while a flow-manager thread follows the new
// satellites and copies the shared list under the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "acquisition/ncfix_aided.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "common/result_codes.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "sim/sky/snap_feeder.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "support/ncfix_call.h"
#include "support/sky_visible.h"

namespace {

constexpr double kDriftPpm = 0.5;
constexpr double kL1PerPpm = 1575.42;

TEST(NcfixAidedPoints, DetectionPointsAndMargins) {
  const int expected[kNcfixExitPoints] = {64, 128, 256, 512, 1024, 2048, 3072, 4096, 8192};
  for (int i = 0; i < kNcfixExitPoints; ++i) {
    int ms = 0;
    ASSERT_EQ(NcfixExitPointGet(&ms, i), 0);
    EXPECT_EQ(ms, expected[i]);
  }
  int ms = 7;
  EXPECT_EQ(NcfixExitPointGet(&ms, 9), -1);
  EXPECT_EQ(ms, 7);
  // A 128-ms search: 3 dB at 64 ms, none at its end; a long search drops the margin from 512 ms.
  EXPECT_FLOAT_EQ(NcfixDetectionMargin(64, 128), 3.0f);
  EXPECT_FLOAT_EQ(NcfixDetectionMargin(128, 128), 0.0f);
  EXPECT_FLOAT_EQ(NcfixDetectionMargin(256, 8192), 3.0f);
  EXPECT_FLOAT_EQ(NcfixDetectionMargin(512, 8192), 0.0f);
  EXPECT_FLOAT_EQ(NcfixDetectionMargin(8192, 8192), 0.0f);
}

TEST(NcfixAidedGuard, HalvesOnlyAbove16384) {
  std::vector<s16> acc(kNcfixBins * kNcfixSamples, 1001);
  u8 shift = 0;
  acc[5000] = 16384;
  EXPECT_EQ(NcfixAccumulatorGuard(acc.data(), &shift), 0);
  EXPECT_EQ(shift, 0);
  EXPECT_EQ(acc[0], 1001);
  acc[16383] = 16385;
  EXPECT_EQ(NcfixAccumulatorGuard(acc.data(), &shift), 1);
  EXPECT_EQ(shift, 1);
  EXPECT_EQ(acc[0], 500);
  EXPECT_EQ(acc[5000], 8192);
  EXPECT_EQ(acc[16383], 8192);
  EXPECT_EQ(NcfixAccumulatorGuard(acc.data(), &shift), 0);  // once only
}

TEST(NcfixAidedControl, FlagsOfTheManagerModes) {
  u32 gate = 0;
  u8 abort = 0;
  s32 progress = -5;
  TQkNcfixControl c{};
  ASSERT_EQ(NcfixControlInit(&c, 0, 3, 7, nullptr, nullptr, &gate, &abort, nullptr, &progress), 0);
  EXPECT_EQ(c.flags, 0x66);
  EXPECT_EQ(c.wanted, 3);
  EXPECT_EQ(progress, 0);
  ASSERT_EQ(NcfixControlInit(&c, 1, 3, 7, nullptr, nullptr, &gate, &abort, nullptr, &progress), 0);
  EXPECT_EQ(c.flags, 0x16);
  EXPECT_EQ(c.wanted, 7);
  TQkLock lock = nullptr;
  ASSERT_EQ(QkLockCreate(&lock, "ncfix-test"), 0);
  ASSERT_EQ(NcfixControlInit(&c, 0, 3, 7, lock, nullptr, &gate, &abort, nullptr, &progress), 0);
  EXPECT_EQ(c.flags, 0x66 | kNcfixCtlLock);
  EXPECT_EQ(NcfixControlInit(&c, 2, 3, 7, lock, nullptr, &gate, &abort, nullptr, &progress), -6);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.lock, nullptr);
  EXPECT_EQ(c.gate, nullptr);
  QkLockDestroy(&lock);
}

TEST(NcfixAidedControl, ExitCriteriaFollowTheFlags) {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  TQkSatMeasurement list[3]{};
  for (int i = 0; i < 3; ++i) {
    list[i].svid = static_cast<s8>(i + 1);
    list[i].snr = 8.0f + static_cast<float>(i);
  }
  TQkNcfixControl c{};
  c.wanted = 2;
  EXPECT_EQ(NCFixExitCriteria_NEW(3, list, &t, &c), 0);  // no flag
  c.flags = kNcfixCtlExitWanted;
  EXPECT_EQ(NCFixExitCriteria_NEW(1, list, &t, &c), 0);
  EXPECT_EQ(NCFixExitCriteria_NEW(2, list, &t, &c), 1);
  // Without flag 1 the list is sorted by SNR and keeps its count.
  u16 n = 3;
  UpdateSVList_NEW(&n, list, &t, &c);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(list[0].svid, 3);
  EXPECT_EQ(list[2].svid, 1);
}

// A search job over a snap that arrives while it runs.
struct Job : NcfixCall {
  std::vector<u8> raw;  // filled by the feeder
  u32 gate = 0;
  s32 progress = -1;
  TQkLock lock = nullptr;
  TQkEvent data = nullptr;
  TQkEvent newSv = nullptr;

  Job(int ms, int bits) : NcfixCall(ms, bits, static_cast<float>(kDriftPpm)) {
    raw.assign(static_cast<size_t>(ms) * (bits == 1 ? 256u : 512u), 0);
    EXPECT_EQ(QkLockCreate(&lock, "ncfix-results"), 0);
    EXPECT_EQ(QkEventCreate(&data, "ncfix-data"), 0);
    EXPECT_EQ(QkEventCreate(&newSv, "ncfix-newsv"), 0);
  }
  ~Job() {
    QkEventDestroy(&newSv);
    QkEventDestroy(&data);
    QkLockDestroy(&lock);
  }
  int Run(u8 mode, u8 wanted) {
    return NcfixManagerAided(0, &request, raw.data(), pad.data(), static_cast<u32>(pad.size()), &thresholds, &count,
                             results, &state, &offset, mode, &abort, lock, data, &gate, wanted, newSv, &progress);
  }
};

TEST(NcfixAidedLoop, ShortOrOneChunkSearchesRefused) {
  Job job(112, 2);
  job.Aid(1, 0.0);
  auto* work = reinterpret_cast<TQkNcfixWork*>(job.pad.data());
  u8* profile = job.pad.data() + kNcfixWorkBytes;
  TQkNcfixControl c{};
  int retry = 0;
  EXPECT_EQ(NcfixAided(&job.request, job.raw.data(), work, profile, &retry, &job.offset, kNcfixModeChunked,
                       &job.thresholds, 16, &job.count, job.results, &job.state, nullptr, 0, &c),
            -3);
  job.request.requestedLength = 128;
  EXPECT_EQ(NcfixAided(&job.request, job.raw.data(), work, profile, &retry, &job.offset, kNcfixModeOneChunk,
                       &job.thresholds, 16, &job.count, job.results, &job.state, nullptr, 0, &c),
            -3);
}

TEST(NcfixAidedLoop, GateNeverRisesAndAbortEndsTheWait) {
  Job job(256, 2);
  job.Aid(1, 0.0);
  auto* work = reinterpret_cast<TQkNcfixWork*>(job.pad.data());
  u8* profile = job.pad.data() + kNcfixWorkBytes;
  TQkNcfixControl c{};
  ASSERT_EQ(NcfixControlInit(&c, 0, 1, 1, job.lock, job.data, &job.gate, &job.abort, job.newSv, &job.progress), 0);
  std::thread canceller([&job] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic_ref<u8>(job.abort).store(1);
  });
  int retry = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NcfixAided(&job.request, job.raw.data(), work, profile, &retry, &job.offset, kNcfixModeChunked,
                       &job.thresholds, 16, &job.count, job.results, &job.state, nullptr, 0, &c),
            1);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The manager sees the abort at its next check.
  job.abort = 0;
  std::thread again([&job] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic_ref<u8>(job.abort).store(1);
  });
  EXPECT_EQ(job.Run(0, 1), -22);
  again.join();
}

TEST(NcfixAidedManager, UnknownModeRefused) {
  Job job(256, 2);
  job.Aid(1, 0.0);
  EXPECT_EQ(job.Run(2, 1), -6);
  EXPECT_EQ(job.count, 0);
}

struct SkySnap {
  std::vector<TSkySatTruth> sats;  // in the order 45, 35, 28 dB-Hz
  std::vector<u8> raw;
};

const SkySnap& ThreeSatelliteSnap() {
  static const SkySnap snap = [] {
    SkySnap s;
    const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(kDriftPpm);
    if (visible.size() < 3) return s;
    const std::vector<std::pair<int, double>> wanted = {
        {visible[0].prn, 45.0}, {visible[1].prn, 35.0}, {visible[2].prn, 28.0}};
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody(wanted, kDriftPpm, 21));
    TSkyTruth truth{};
    if (!sky || SkyTruthAt(sky.get(), 0.0, &truth) != 0) return s;
    for (const auto& w : wanted)
      for (int k = 0; k < truth.count; ++k)
        if (truth.sat[k].prn == w.first) s.sats.push_back(truth.sat[k]);
    s.raw = chipsnap::RenderSnap(sky.get(), 1024, 2);
    return s;
  }();
  return snap;
}

// What the flow-manager thread saw.
struct Observed {
  int signals = 0;
  std::vector<int> counts;     // list length at each signal
  std::vector<s32> progress;   // progress word at each signal
  bool torn = false;           // an entry copied that was not whole
};

// Runs the manager on a job thread while the feeder delivers the snap in 128-ms blocks and this
// thread plays the flow manager, which looks at the list lateUs after each signal.
Observed RunWhileArriving(Job* job, const SkySnap& snap, u8 wanted, u8 mode, u32 lateUs) {
  Observed seen;
  for (const auto& t : snap.sats) job->Aid(t.prn, t.doppler + kL1PerPpm * kDriftPpm);
  TSnapFeeder feeder(snap.raw, job->raw.data(), 512, &job->gate, job->data);
  std::atomic<bool> done{false};
  int rc = 1;
  std::thread worker([&] {
    rc = job->Run(mode, wanted);
    done.store(true);
  });
  feeder.Start(128, 30000);
  std::thread copier([&] {  // copies the shared list under the lock as fast as it can
    while (!done.load()) {
      TQkSatMeasurement copy[10];
      QkLock(job->lock);
      const int n = std::min<int>(job->count, 10);
      std::copy(job->results, job->results + n, copy);
      QkLockRelease(job->lock);
      for (int i = 0; i < n; ++i) {
        bool known = false;
        for (const auto& t : snap.sats) known = known || copy[i].svid == t.prn;
        if (!known || copy[i].integrationMs <= 0 || !(copy[i].snr > 0.0f)) seen.torn = true;
      }
    }
  });
  while (!done.load()) {
    if (QkEventWait(job->newSv, 1000) != 0) continue;
    if (lateUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(lateUs));
    ++seen.signals;
    QkLock(job->lock);
    seen.counts.push_back(job->count);
    QkLockRelease(job->lock);
    seen.progress.push_back(std::atomic_ref<s32>(job->progress).load());
  }
  worker.join();
  copier.join();
  feeder.Join();
  while (QkEventWait(job->newSv, 0) == 0) ++seen.signals;
  EXPECT_EQ(rc, 0);
  return seen;
}

// The three-satellite snap searched with wanted count `wanted`; no copy saw a torn entry.
Observed SearchArrivingSnap(Job* job, u8 wanted, u8 mode = 0, u32 lateUs = 0) {
  const SkySnap& snap = ThreeSatelliteSnap();
  EXPECT_EQ(snap.sats.size(), 3u);
  if (snap.sats.size() != 3u) return {};
  const Observed seen = RunWhileArriving(job, snap, wanted, mode, lateUs);
  EXPECT_FALSE(seen.torn);
  return seen;
}

const TQkSatMeasurement* Find(const Job& job, int prn) {
  for (int i = 0; i < job.count; ++i)
    if (job.results[i].svid == prn) return &job.results[i];
  return nullptr;
}

TEST(NcfixAidedArrival, StrongestFirstWithTheirDetectionLengths) {
  const SkySnap& snap = ThreeSatelliteSnap();
  Job job(1024, 2);
  // A flow manager that wakes late, as on a loaded machine.
  const Observed seen = SearchArrivingSnap(&job, 3, 0, 20000);
  ASSERT_EQ(job.count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(job.results[i].svid, snap.sats[i].prn) << "entry " << i;
    const TQkSatMeasurement* m = Find(job, snap.sats[i].prn);
    ASSERT_NE(m, nullptr);
    EXPECT_LE(std::fabs(m->doppler - snap.sats[i].doppler), 31.0) << snap.sats[i].prn;
    std::printf("PRN %2d: Doppler %8.1f (true %8.1f) SNR %5.2f at %d ms\n", m->svid, m->doppler, snap.sats[i].doppler,
                m->snr, m->integrationMs);
  }
  EXPECT_EQ(job.results[0].integrationMs, 64);
  EXPECT_GE(job.results[1].integrationMs, job.results[0].integrationMs);
  EXPECT_GE(job.results[2].integrationMs, 256);
  // One signal per growth, raised after the entry is in the list: the k-th signal taken finds
  // at least k entries, and the list never shrinks. (The first two satellites are found in
  // the same 128-ms block a few milliseconds apart, so a flow manager that wakes late finds
  // both at its first signal: more than k is not an error.)
  EXPECT_EQ(seen.signals, 3);
  for (size_t i = 0; i < seen.counts.size(); ++i) {
    EXPECT_GE(seen.counts[i], static_cast<int>(i + 1)) << "signal " << i;
    if (i > 0) {
      EXPECT_GE(seen.counts[i], seen.counts[i - 1]) << "signal " << i;
    }
  }
  // Progress words are detection points, rising.
  for (size_t i = 0; i < seen.progress.size(); ++i) {
    const s32 p = seen.progress[i];
    EXPECT_TRUE(p == 0 || p == 64 || p == 128 || p == 256 || p == 512) << p;
    if (i > 0) {
      EXPECT_GE(p, seen.progress[i - 1]);
    }
  }
  // Request, offset and thresholds are given back as they came.
  EXPECT_EQ(job.request.requestedLength, 1024);
  EXPECT_EQ(job.request.snapLength, 1024u);
  EXPECT_EQ(job.offset, 0.25f);
  EXPECT_EQ(job.thresholds.lowSnr, QkNcfixThresholdsDefault().lowSnr);
}

TEST(NcfixAidedArrival, WantedCountTwoStopsAfterTheSecond) {
  const SkySnap& snap = ThreeSatelliteSnap();
  Job job(1024, 2);
  const Observed seen = SearchArrivingSnap(&job, 2);
  ASSERT_EQ(job.count, 2);
  EXPECT_EQ(job.results[0].svid, snap.sats[0].prn);
  EXPECT_EQ(job.results[1].svid, snap.sats[1].prn);
  EXPECT_EQ(seen.signals, 2);
  EXPECT_LT(std::atomic_ref<s32>(job.progress).load(), 1024);
}

TEST(NcfixAidedArrival, SortingModeFindsEveryAidedSatelliteStrongestFirst) {
  const SkySnap& snap = ThreeSatelliteSnap();
  Job job(1024, 2);
  // Mode 1: wanted = the aiding entries, the list sorted at the end, no new-satellite signals.
  const Observed seen = SearchArrivingSnap(&job, 1, 1);
  ASSERT_EQ(job.count, 3);
  EXPECT_EQ(seen.signals, 0);
  for (int i = 0; i < 3; ++i) {
    const TQkSatMeasurement* m = Find(job, snap.sats[i].prn);
    ASSERT_NE(m, nullptr) << snap.sats[i].prn;
    EXPECT_LE(std::fabs(m->doppler - snap.sats[i].doppler), 31.0) << snap.sats[i].prn;
    EXPECT_GE(m->integrationMs, 64) << snap.sats[i].prn;
    if (i > 0) {
      EXPECT_GE(job.results[i - 1].snr, job.results[i].snr);
    }
  }
  EXPECT_EQ(job.request.requestedLength, 1024);
}

// LOW-SNR of every peak test of a search, in order, from the "a11S" debug lines (the second value).
std::vector<float> PeakThresholds(LogCapture& log) {
  std::vector<float> out;
  for (const TQkCapturedLine& line : log.Lines()) {
    const size_t at = line.text.find("a11S,");
    if (at == std::string::npos) continue;
    const size_t comma = line.text.find(',', at + 5);
    const float low = std::stof(line.text.substr(comma + 1));
    if (out.empty() || std::fabs(out.back() - low) > 1e-4f) out.push_back(low);
  }
  return out;
}

TEST(NcfixAidedLoop, LongSearchDetectsAtEveryPointWithTheMarginUntil512) {
  const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{1, 0.0}}, 0.0, 5));
  ASSERT_TRUE(sky);
  Job job(8192, 2);
  job.raw = chipsnap::RenderSnap(sky.get(), 8192, 2);
  job.Aid(1, 0.0);  // far below the noise: never found, so every point is tested
  auto* work = reinterpret_cast<TQkNcfixWork*>(job.pad.data());
  u8* profile = job.pad.data() + kNcfixWorkBytes;
  PrepareExpNCFix(work->phasors);
  TQkNcfixControl c{};
  c.progress = &job.progress;
  c.flags = kNcfixCtlExitWanted;
  c.wanted = 1;
  int retry = 0;
  LogCapture log;
  EXPECT_EQ(NcfixAided(&job.request, job.raw.data(), work, profile, &retry, &job.offset, kNcfixModeChunked,
                       &job.thresholds, 16, &job.count, job.results, &job.state, nullptr, 0, &c),
            0);
  EXPECT_EQ(job.count, 0);
  // Detection levels at 64, 128, 256 ms with the 3-dB margin, from 512 ms on without it.
  const float expected[9] = {9.3f + 3.0f, 6.9f + 3.0f, 5.3f + 3.0f, 3.7f, 2.63f, 2.1f, 1.5935f, 1.3638f, 1.07f};
  const std::vector<float> seen = PeakThresholds(log);
  ASSERT_EQ(seen.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(seen[static_cast<size_t>(i)], expected[i], 1e-3f) << i;
  EXPECT_EQ(job.progress, 4096);  // the last point before the end of the search
}

// The job reports code phases at the snap start too, whatever the Doppler: a 45 dB-Hz satellite
// seen at -4.5 and +4.5 kHz, found at the first detection point, in snaps that start 35 ms
// apart (the code walks across the sample grid); the mean error over the walk is the
// interpolation's, not the code's drift while the rows were summed.
TEST(NcfixAidedLoop, CodePhasesReferToTheSnapStart) {
  const std::vector<TSkySatTruth> visible = skytest::VisibleSatellites(0.0);
  ASSERT_FALSE(visible.empty());
  const TSkySatTruth& pick = visible.front();
  for (const double observed : {-4500.0, 4500.0}) {
    const double ppm = (pick.doppler - observed) / kL1PerPpm;
    const skytest::SkyPtr sky = skytest::MakeSky(chipsnap::ScenarioBody({{pick.prn, 45.0}}, ppm, 5, false));
    ASSERT_TRUE(sky);
    double sum = 0.0;
    constexpr int kSnaps = 10;
    constexpr int kMs = 256;
    for (int k = 0; k < kSnaps; ++k) {
      const s64 start = 35840 * k;
      TSkyTruth truth{};
      ASSERT_EQ(SkyTruthAt(sky.get(), static_cast<double>(start) / 1.024e6, &truth), 0);
      const TSkySatTruth* sat = nullptr;
      for (int i = 0; i < truth.count; ++i)
        if (truth.sat[i].prn == pick.prn) sat = &truth.sat[i];
      ASSERT_NE(sat, nullptr);
      const u32 samples = kMs * 1024u;
      std::vector<float> iq(2 * static_cast<size_t>(samples));
      ASSERT_EQ(SkyRender(sky.get(), start, samples, iq.data()), static_cast<int>(samples));
      Job job(kMs, 2);
      job.request.tcxoDrift = static_cast<float>(ppm);
      job.raw = chipsnap::PackAsChip(iq.data(), samples, 2);
      job.Aid(pick.prn, sat->doppler + kL1PerPpm * ppm);
      auto* work = reinterpret_cast<TQkNcfixWork*>(job.pad.data());
      u8* profile = job.pad.data() + kNcfixWorkBytes;
      PrepareExpNCFix(work->phasors);
      TQkNcfixControl c{};
      c.flags = kNcfixCtlExitWanted;
      c.wanted = 1;
      int retry = 0;
      ASSERT_EQ(NcfixAided(&job.request, job.raw.data(), work, profile, &retry, &job.offset, kNcfixModeChunked,
                           &job.thresholds, 16, &job.count, job.results, &job.state, nullptr, 0, &c),
                1);  // the wanted satellite ends the search
      ASSERT_EQ(job.count, 1) << observed << " Hz, snap " << k;
      const double e = chipsnap::CodeDifference(job.results[0].codePhase, chipsnap::EpochCodePhase(*sat));
      EXPECT_LE(std::fabs(e), 0.15) << observed << " Hz, snap " << k;
      sum += e;
    }
    EXPECT_LE(std::fabs(sum / kSnaps), 0.05) << observed << " Hz";
  }
}

}  // namespace
