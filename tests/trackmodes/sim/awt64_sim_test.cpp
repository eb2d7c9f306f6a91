// The downloads while tracking on the simulated sky under the virtual clock, against what the
// sky broadcasts: the almanac of every transmitted satellite, the ionosphere and the leap
// seconds of page 18 read from the tracked signal within 14 min; the TLM word of each TLM-due
// tracked satellite equal to its distinctive synthesised word; a satellite that rises while
// the engine tracks, without ephemeris, found by the NCFIX search at its true code phase and
// Doppler; and the track loop with aiding while tracking on for minutes:
// a fix every second and memory steady.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/jobs_executor.h"
#include "common/os/os_clock.h"
#include "config/aiding/adm.h"
#include "dsp/math_init.h"
#include "engine/results_lists.h"
#include "records/bit_detect.h"
#include "records/strip_job_slot.h"
#include "records/agps_data.h"
#include "records/agps_defaults.h"
#include "records/nav_result.h"
#include "sim/sky/nav_message.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "support/log_capture.h"
#include "tracking/bit_sync.h"
#include "trackmodes/aiding_while_tracking.h"
#include "trackmodes/download_blocks.h"
#include "trackmodes/almanac_download.h"
#include "trackmodes/eph_download.h"
#include "trackmodes/ncfix_track.h"
#include "trackmodes/tlm_download.h"
#include "trackmodes/track_engine.h"
#include "trackmodes/tracking.h"

namespace {

u32 Bit(int svid) { return 1u << (svid - 1); }

void WantNothing(TQkAgpsData* d) {
  d->requestedDataMask = 0;
  d->almanacRequestMask = 0;
  d->ionosphereRequest = 0;
  d->tlmRequestMask = 0;
  for (auto& k : d->subframeRequest) k[1] = 0;
}

// The harness registered its handlers before the tracking modes were installed.
void RegisterDownloadJobs(TQkAgpsData* d) {
  for (u32 type : {0u, 1u, 2u}) {
    ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, type, HandlerEphSubFrame, d,
                                       d->jobsExecutor->padSize, 8, 0, 0), 0);
  }
  for (u32 type : {3u, 4u}) {
    ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, type, HandlerAlmanacSubFrame, d,
                                       d->jobsExecutor->padSize, 8, 0, 0), 0);
  }
  ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, 6, HandleTlmProcess, d, d->jobsExecutor->padSize,
                                     8, 0, 0), 0);
  ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutorNcfix, 5, HandleNcfixProcess, d,
                                     d->jobsExecutorNcfix->padSize, 8, 0, 0), 0);
}

// Tracking entered and six track passes run, the download jobs registered and nothing wanted.
void EnterTracking(TQkAgpsData* d) {
  d->trackingActive = 1;
  ASSERT_EQ(trackengine::EnterTracking(d), 0);
  for (int pass = 0; pass < 6; ++pass) ASSERT_EQ(QkStateMachineRun(&TrackLoop, d, 0), 0);
  RegisterDownloadJobs(d);
  WantNothing(d);
}

double Elapsed(s64 start) { return (QkOsClockMonotonicNs() - start) * 1e-9; }

s64 Q(double value, double scale) { return static_cast<s64>(std::nearbyint(value / scale)); }

// The almanac entry of IS-GPS-200 Table 20-VI from the sky's almanac (scale factors there).
TQkAlmanacSlot Broadcast(const TSkyAlmanac& a) {
  TQkAlmanacSlot s{};
  s.satellite = static_cast<u8>(a.prn);
  s.health = static_cast<u8>(a.health);
  s.week = static_cast<u16>(a.weekFull);
  s.t_oa = static_cast<u8>(Q(a.toa, 4096.0));
  s.e = static_cast<u16>(Q(a.e, std::ldexp(1.0, -21)));
  s.deltaI = static_cast<s32>(Q(a.deltaI, std::ldexp(1.0, -19)));
  s.OMEGAdot = static_cast<s32>(Q(a.omegaDot, std::ldexp(1.0, -38)));
  s.sqrtA = static_cast<u32>(Q(a.sqrtA, std::ldexp(1.0, -11)));
  s.OMEGA0 = static_cast<s32>(Q(a.omega0, std::ldexp(1.0, -23)));
  s.omega = static_cast<s32>(Q(a.omega, std::ldexp(1.0, -23)));
  s.M0 = static_cast<s32>(Q(a.m0, std::ldexp(1.0, -23)));
  s.a_f0 = static_cast<s32>(Q(a.af0, std::ldexp(1.0, -20)));
  s.a_f1 = static_cast<s16>(Q(a.af1, std::ldexp(1.0, -38)));
  return s;
}

template <typename T>
T* Store(TQkAgpsData* d, u32 type) {
  void* p = nullptr;
  EXPECT_EQ(AdmGetDataPtr(d->adm, type, &p), 0);
  return static_cast<T*>(p);
}

TEST(AlmanacSim, AlmanacIonosphereAndLeapSecondsAreReadFromTheTrackedSignal) {
  const int seed = 5;
  const std::string body = chipsnap::ScenarioBody({}, 0.0, seed) + "<message leap-seconds=\"19\"/>\n";
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start(seed, 0.0, true, body));
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = e.d;
  ASSERT_NO_FATAL_FAILURE(EnterTracking(d));
  const skytest::SkyPtr probe = skytest::MakeSky(body, e.startSeconds);
  const TSkyNavData* nav = SkyNavDataOf(probe.get());
  auto* alm = Store<TQkAlmanacData>(d, kQkDataUpdatedAlmanac);
  auto* iono = Store<TQkIonosphereData>(d, kQkDataUpdatedIonosphere);
  ASSERT_NE(alm, nullptr);
  ASSERT_NE(iono, nullptr);
  std::memset(static_cast<void*>(alm), 0, sizeof *alm);
  u32 transmitted = 0;
  for (int p = 1; p <= 32; ++p) transmitted |= nav->present[p] ? Bit(p) : 0;
  d->almanacRequestMask = transmitted;
  d->ionosphereRequest = 1;
  QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 18, 0});

  LogCapture log;
  const s64 start = QkOsClockMonotonicNs();
  const auto stored = [&] {
    u32 have = 0;
    for (int p = 1; p <= 32; ++p) have |= alm->slots[p].satellite == p && alm->slots[p].week != 0 ? Bit(p) : 0;
    return have;
  };
  while ((stored() != transmitted || iono->week == 0) && Elapsed(start) < 14 * 60.0) {
    QkStateMachineRun(&AidingWhileTracking, d, 0);
  }
  QkJobsExecutorWaitForJobs(d->jobsExecutor, kQkJobTypeNone, kQkJobTypeNone);
  std::printf("almanac of %d satellites after %.0f s, %zu page jobs\n", __builtin_popcount(stored()),
              Elapsed(start), log.Count("auM,"));
  EXPECT_EQ(stored(), transmitted) << std::hex << (transmitted & ~stored());
  for (int p = 1; p <= 32; ++p) {
    if (!nav->present[p] || alm->slots[p].satellite != p) continue;
    SCOPED_TRACE(p);
    const TQkAlmanacSlot want = Broadcast(nav->alm[p]);
    const TQkAlmanacSlot& got = alm->slots[p];
    if (nav->eph[p].health != 0) {
      // Page 25 marks it unhealthy: its entry is unhealthy with the reference time, the
      // broadcast page when it came first, else the health alone.
      EXPECT_NE(got.health, 0);
      EXPECT_EQ(+got.week, +want.week);
      EXPECT_EQ(got.t_oa, want.t_oa);
      continue;
    }
    EXPECT_EQ(got.health, want.health);
    EXPECT_EQ(+got.week, +want.week);
    EXPECT_EQ(got.t_oa, want.t_oa);
    EXPECT_EQ(+got.e, +want.e);
    EXPECT_EQ(got.deltaI, want.deltaI);
    EXPECT_EQ(got.OMEGAdot, want.OMEGAdot);
    EXPECT_EQ(+got.sqrtA, +want.sqrtA);
    EXPECT_EQ(got.OMEGA0, want.OMEGA0);
    EXPECT_EQ(got.omega, want.omega);
    EXPECT_EQ(+got.M0, +want.M0);
    EXPECT_EQ(+got.a_f0, +want.a_f0);
    EXPECT_EQ(got.a_f1, want.a_f1);
  }
  // Page 18: the Klobuchar words (20.3.3.5.1.7 scale factors) and the leap seconds.
  const int alphaExp[4] = {-30, -27, -24, -24};
  const int betaExp[4] = {11, 14, 16, 16};
  ASSERT_NE(iono->week, 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(iono->alpha[k], Q(nav->ionAlpha[k], std::ldexp(1.0, alphaExp[k]))) << k;
    EXPECT_EQ(iono->beta[k], Q(nav->ionBeta[k], std::ldexp(1.0, betaExp[k]))) << k;
  }
  EXPECT_EQ(d->ionosphereRequest, 0);
  TQkUtcGpsTime utc{};
  QkTimeUtcGpsGet(&utc);
  EXPECT_EQ(utc.gpsMinusUtc, 19);
  EXPECT_EQ(utc.week, 2190);
  EXPECT_GE(log.Count("aqg,UTC GPS TIME DIFF, 19,"), 1u);
  QkTimeUtcGpsSet(TQkUtcGpsTime{2190, 18, 0});
  QkAgpsAbortSet(d, 1);
  TrackingTerminate(nullptr, d, EQkExitMode);
}

// Over a table of noise seeds: every TLM-due tracked satellite's stored word is its synthesised
// one (the strips follow the code through all three blocks of the TLM snap).
TEST(TlmSim, TlmWordOfEachDueTrackedSatelliteIsItsSynthesisedWord) {
  const auto message = [](int p) { return (0x2A5 * p + 0x1111) & 0x3FFF; };
  for (const int seed : {6, 9, 12}) {
    SCOPED_TRACE(seed);
    std::string body = chipsnap::ScenarioBody({}, 0.0, seed);
    for (int p = 1; p <= 32; ++p) {
      body += "<satellite prn=\"" + std::to_string(p) + "\" tlm-message=\"" + std::to_string(message(p)) + "\"/>\n";
    }
    trackengine::TrackEngine e;
    ASSERT_TRUE(e.Start(seed, 0.0, true, body));
    ASSERT_EQ(QkMathInit(), 0);
    TQkAgpsData* d = e.d;
    ASSERT_NO_FATAL_FAILURE(EnterTracking(d));
    u32 due = 0;
    for (u16 i = 0; i < d->rawResults.count; ++i) due |= Bit(d->rawResults.measurements[i].svid);
    ASSERT_GE(__builtin_popcount(due), 4);
    d->tlmRequestMask = due;
    auto* tlm = Store<TQkTlmData>(d, kQkDataUpdatedTlm);
    ASSERT_NE(tlm, nullptr);

    LogCapture log;
    const s64 start = QkOsClockMonotonicNs();
    while (QkAgpsWordLoad(d->tlmRequestMask) != 0 && Elapsed(start) < 60.0) {
      QkStateMachineRun(&AidingWhileTracking, d, 0);
      QkJobsExecutorWaitForJobs(d->jobsExecutor, 6, kQkJobTypeNone);
    }
    std::printf("TLM of %d satellites after %.0f s, %zu snaps\n", __builtin_popcount(due), Elapsed(start),
                log.Count("avj,"));
    EXPECT_EQ(QkAgpsWordLoad(d->tlmRequestMask), 0u);
    const skytest::SkyPtr probe = skytest::MakeSky(body, e.startSeconds);
    for (int p = 1; p <= 32; ++p) {
      if ((due & Bit(p)) == 0) continue;
      SCOPED_TRACE(p);
      u32 words[10];
      ASSERT_EQ(SkyNavSubframe(SkyNavDataOf(probe.get()), p, 2190, 520200, words), 0);
      const TQkTlmEntry& got = tlm->entries[p - 1];
      EXPECT_EQ(got.satellite, p);
      EXPECT_EQ(got.word & 0x1FFFFFFFu, words[0] & 0x1FFFFFFFu);  // d2..d30, true polarity
      EXPECT_EQ((got.word >> 8) & 0x3FFFu, static_cast<u32>(message(p)));
    }
    QkAgpsAbortSet(d, 1);
    TrackingTerminate(nullptr, d, EQkExitMode);
  }
}

// A satellite below the engine's elevation limit (rad) at the start that crosses it within two
// minutes, at a start of the bundled ephemeris's validity: (start, prn, receiver seconds of the
// crossing).
bool FindRising(const std::string& body, double limit, int* startOut, int* prnOut, double* crossOut) {
  for (int s0 = 520200; s0 < 520200 + 4 * 3600; s0 += 120) {
    const skytest::SkyPtr sky = skytest::MakeSky(body, s0);
    if (!sky) return false;
    TSkyTruth a{}, b{};
    SkyTruthAt(sky.get(), 30.0, &a);
    SkyTruthAt(sky.get(), 150.0, &b);
    for (int i = 0; i < a.count; ++i) {
      if (a.sat[i].elevation >= limit || b.sat[i].elevation <= limit) continue;
      double lo = 30.0, hi = 150.0;
      while (hi - lo > 0.5) {
        const double mid = 0.5 * (lo + hi);
        TSkyTruth m{};
        SkyTruthAt(sky.get(), mid, &m);
        (m.sat[i].elevation < limit ? lo : hi) = mid;
      }
      *startOut = s0;
      *prnOut = a.sat[i].prn;
      *crossOut = hi;
      return true;
    }
  }
  return false;
}

bool UsedInFix(const TQkNavResult& r, int svid) {
  if (r.status != 0) return false;
  for (int i = 0; i < std::min<int>(r.satellitesUsed, kQkNavResultSvids); ++i) {
    if (r.svids[i] == svid) return true;
  }
  return false;
}

// The satellite rises above the elevation limit with no ephemeris in the store: the NCFIX
// search finds it at its true code phase and Doppler, its subframes are read from the download
// channel that search placed, and the navigation uses it within 4 min of its ephemeris.
TEST(NcfixTrackSim, RisingSatelliteIsFoundAtItsTrueCodePhaseAndDopplerAndJoinsTheFixes) {
  const int seed = 7;
  const std::string body = chipsnap::ScenarioBody({}, 0.0, seed);
  const double limit = QKAGPS_DEFAULT_AWT_ELEVATION_LIMIT * M_PI / 180.0;
  int start = 0, prn = 0;
  double cross = 0.0;
  ASSERT_TRUE(FindRising(body, limit, &start, &prn, &cross));
  trackengine::TrackEngine e;
  e.startSeconds = start;
  ASSERT_TRUE(e.Start(seed, 0.0, true, body));
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = e.d;
  ASSERT_DOUBLE_EQ(d->config.elevationLimit, limit);
  // The rising satellite's ephemeris is left out; every satellite's almanac is loaded.
  auto* eph = Store<TQkEphemerisData>(d, trackengine::kEphemerisType);
  auto* alm = Store<TQkAlmanacData>(d, kQkDataUpdatedAlmanac);
  ASSERT_NE(eph, nullptr);
  ASSERT_NE(alm, nullptr);
  eph->records[prn] = TQkEphemerisRecord{};
  --eph->count;
  const skytest::SkyPtr probe = skytest::MakeSky(body, start);
  const TSkyNavData* nav = SkyNavDataOf(probe.get());
  for (int p = 1; p <= 32; ++p) {
    if (nav->present[p]) alm->slots[p] = Broadcast(nav->alm[p]);
  }
  alm->count = 1;
  alm->valid = 1;
  ASSERT_NO_FATAL_FAILURE(EnterTracking(d));
  for (u32 k = 0; k < 3; ++k) d->subframeRequest[k][1] = Bit(prn);

  LogCapture log;
  const s64 t0 = QkOsClockMonotonicNs();
  u32 interval = 0;
  for (u32 v : d->ncfixMinInterval) interval = std::max(interval, v);
  bool found = false;
  double foundAt = 0.0;
  while (!found && Elapsed(t0) < cross + interval + 30.0) {
    ASSERT_GE(QkStateMachineRun(&AidingWhileTracking, d, 0), 0);
    QkJobsExecutorWaitForJobs(d->jobsExecutorNcfix, 5, kQkJobTypeNone);
    found = (QkAgpsWordLoad(d->awt.ncfixFoundMask) & Bit(prn)) != 0;
    foundAt = Elapsed(t0);
  }
  std::printf("start %d: prn %d crosses %.0f deg at %.0f s, found at %.0f s (%zu NCFIX snaps)\n", start,
              prn, limit * 180.0 / M_PI, cross, foundAt, log.Count("avh,"));
  ASSERT_TRUE(found);
  const TQkAwtNcfixJob& job = d->awt.ncfixJob;
  const TQkNcfixSatRecord& f = d->awt.ncfix[prn - 1];
  double code = 0.0, doppler = 0.0;
  ASSERT_TRUE(e.harness->SatAtTicks(job.request.snapStart.ticks, prn, &code, &doppler));
  const double predicted = std::fmod(static_cast<double>(job.predictedRange[prn]), 299792.458) / 293.0522561;
  EXPECT_LE(std::fabs(chipsnap::CodeDifference(predicted + f.codePhaseOffset, code)), 1.0);
  EXPECT_LE(std::fabs(job.predictedDoppler[prn] + f.dopplerOffset - doppler), 50.0);

  // The download that follows: the stored ephemeris is the broadcast one, and the fixes take
  // the satellite in.
  double storedAt = -1.0, usedAt = -1.0;
  while (usedAt < 0 && Elapsed(t0) < foundAt + 360.0) {
    ASSERT_GE(QkStateMachineRun(&AidingWhileTracking, d, 0), 0);
    QkJobsExecutorWaitForJobs(d->jobsExecutor, kQkJobTypeNone, kQkJobTypeNone);
    if (storedAt < 0 && eph->records[prn].satellite == prn) storedAt = Elapsed(t0);
    if (UsedInFix(d->navResult, prn)) usedAt = Elapsed(t0);
  }
  std::printf("ephemeris stored at %.0f s, used from %.0f s\n", storedAt, usedAt);
  ASSERT_GE(storedAt, 0.0);
  const TQkEphemerisRecord want = skystores::PackEphemeris(nav->eph[prn]);
  // Packed record: its fields are read by value (unary +), never bound by reference.
  const TQkEphemerisRecord& got = eph->records[prn];
  EXPECT_EQ(+got.iode, +want.iode);
  EXPECT_EQ(+got.t_oe, +want.t_oe);
  EXPECT_EQ(+got.week, +want.week);
  EXPECT_EQ(+got.sqrtA, +want.sqrtA);
  EXPECT_EQ(+got.e, +want.e);
  EXPECT_EQ(+got.M0, +want.M0);
  EXPECT_EQ(+got.a_f0, +want.a_f0);
  ASSERT_GE(usedAt, 0.0);
  EXPECT_LE(usedAt - std::max(storedAt, cross), 240.0);
  QkAgpsAbortSet(d, 1);
  TrackingTerminate(nullptr, d, EQkExitMode);
}

// The strips of a download snap follow each due satellite through all of its blocks while the
// chip moves the windows and the code drifts across gates: the bits detected from every block
// of a strip are the sky's broadcast bits.
std::mutex gStripsLock;
std::vector<TQkStripJobSlot> gStrips;

int CaptureStrip(void*, TQkJobDescriptor* job, void*, u32) {
  std::lock_guard<std::mutex> hold(gStripsLock);
  gStrips.push_back(*reinterpret_cast<const TQkStripJobSlot*>(job));
  return 0;
}

TEST(AwtStripSim, DownloadStripsCarryTheBroadcastBitsInEveryBlock) {
  const int seed = 7;
  const std::string body = chipsnap::ScenarioBody({}, 0.0, seed);
  trackengine::TrackEngine e;
  ASSERT_TRUE(e.Start(seed, 0.0, true, body));
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = e.d;
  ASSERT_NO_FATAL_FAILURE(EnterTracking(d));
  for (u32 type : {0u, 1u, 2u}) {
    ASSERT_EQ(QkJobsExecutorSetHandler(d->jobsExecutor, type, CaptureStrip, d, d->jobsExecutor->padSize, 8,
                                       0, 0), 0);
  }
  u32 tracked = 0;
  for (u16 i = 0; i < d->rawResults.count; ++i) tracked |= Bit(d->rawResults.measurements[i].svid);
  ASSERT_GE(__builtin_popcount(tracked), 4);
  for (u32 k = 0; k < 3; ++k) d->subframeRequest[k][1] = tracked;
  {
    std::lock_guard<std::mutex> hold(gStripsLock);
    gStrips.clear();
  }
  const s64 t0 = QkOsClockMonotonicNs();
  size_t captured = 0;
  while (captured == 0 && Elapsed(t0) < 60.0) {
    ASSERT_GE(QkStateMachineRun(&AidingWhileTracking, d, 0), 0);
    // Every strip job of the pass has run (a wait for no type returns at once: the strips
    // were counted while "JOBE" still ran them).
    for (u8 type : {0, 1, 2}) QkJobsExecutorWaitForJobs(d->jobsExecutor, type, kQkJobTypeNone);
    std::lock_guard<std::mutex> hold(gStripsLock);
    captured = gStrips.size();
  }
  ASSERT_GE(captured, 4u);
  const skytest::SkyPtr probe = skytest::MakeSky(body, e.startSeconds);
  std::vector<u8> pad(BitDetectMngMemSize());
  std::lock_guard<std::mutex> hold(gStripsLock);
  for (const TQkStripJobSlot& s : gStrips) {
    SCOPED_TRACE(s.svid);
    ASSERT_EQ(s.blockCount, kQkDownloadSnapMs / kQkDownloadBlockMs);
    std::vector<s8> iq(s.strip.iq, s.strip.iq + sizeof s.strip.iq);
    const s32 offset = QkAwtStripBitOffset(s);
    u8 bits[400] = {};
    s8 qualities[400] = {};
    TQkBitDetectOutput out{};
    out.bits = bits;
    out.qualities = qualities;
    ASSERT_GE(DetectOnAllData(d, pad.data(), static_cast<u32>(pad.size()), s.snapLength, offset, offset,
                              iq.data(), 2, &out, 0), 0);
    ASSERT_GE(out.count, 270);
    // The broadcast bit at the middle of each detected bit (2-ms samples from the offset on);
    // the detector's differential bit k is the change from bit k to bit k + 1.
    const double t = s.snapTime.seconds + s.snapTime.nanoseconds * 1e-9 - e.startSeconds;
    std::vector<int> sent(out.count + 1);
    for (u16 k = 0; k <= out.count; ++k) {
      TSkyTruth truth{};
      ASSERT_EQ(SkyTruthAt(probe.get(), t + (offset * 2 + 20 * k + 10) * 1e-3, &truth), 0);
      for (int i = 0; i < truth.count; ++i) {
        if (truth.sat[i].prn == s.svid) sent[k] = truth.sat[i].bit;
      }
    }
    int agree[kQkStripBlocks] = {}, held[kQkStripBlocks] = {};
    for (u16 k = 0; k < out.count; ++k) {
      const u32 block = static_cast<u32>(offset * 2 + 20 * k + 10) / kQkDownloadBlockMs;
      if (block >= s.blockCount) continue;
      agree[block] += ((bits[k] != 0) == (sent[k] != sent[k + 1])) ? 1 : 0;
      ++held[block];
    }
    for (u32 b = 0; b < s.blockCount; ++b) {
      if (held[b] >= 20) {
        EXPECT_GE(agree[b], held[b] - 1) << "block " << b;
      }
    }
  }
}

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4;
}

TEST(AwtLoopSim, AwtTrackingForMinutesKeepsTheOneSecondFixesAndItsMemory) {
  const int seed = 8;
  trackengine::TrackEngine e;
  e.awt = true;
  ASSERT_TRUE(e.Start(seed));
  ASSERT_EQ(QkMathInit(), 0);
  TQkAgpsData* d = e.d;
  d->trackingActive = 1;
  RegisterDownloadJobs(d);
  constexpr double kRun = 180.0;
  const s64 start = QkOsClockMonotonicNs();
  std::vector<double> fixes;
  long kibAtMinute = 0;
  long kibAtEnd = 0;
  size_t downloads = 0;
  LogCapture log;
  std::function<void()> onFix = [&] {
    const double t = Elapsed(start);
    const size_t n = log.Count("aNy,") + log.Count("aNz,");
    for (size_t i = 0; i < n; ++i) fixes.push_back(t);
    downloads += log.Count("avm,");
    log.Clear();
    if (kibAtMinute == 0 && t >= 60.0) kibAtMinute = ResidentKiB();
    if (t >= kRun) {
      kibAtEnd = ResidentKiB();
      QkAgpsAbortSet(d, 1);
    } else {
      log.OnFirst("aN", onFix);
    }
  };
  log.OnFirst("aN", onFix);
  EXPECT_EQ(QkStateMachineRun(&Tracking, d, 0), -22);
  std::printf("%zu fixes in %.0f s, %zu download snaps, %ld -> %ld KiB\n", fixes.size(), Elapsed(start),
              downloads, kibAtMinute, kibAtEnd);
  ASSERT_GE(fixes.size(), static_cast<size_t>(kRun) - 10);
  size_t late = 0;
  for (size_t i = 1; i < fixes.size(); ++i) late += fixes[i] - fixes[i - 1] > 2.01 ? 1 : 0;
  EXPECT_LE(late, 2u);
  EXPECT_GE(downloads, 1u);  // the aiding passes did take download snaps
  EXPECT_LT(kibAtEnd - kibAtMinute, 16 * 1024);
}

}  // namespace
