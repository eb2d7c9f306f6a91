// A coherent-search snap from the simulated sky: 512 ms of 2-bit samples starting 80 ms after a
// subframe boundary of GPS time (so the bit array's first entry opens the TLM word), the
// request with per-satellite aiding from the truth (plus chosen Doppler errors) and the wipe-off
// bit array read from the truth of the first satellite's signal.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/cfix.h"
#include "sim/sky/coherent_aiding.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"
#include "../../sim/sky/sky_fixture.h"

namespace cfixtest {

inline constexpr double kSnapStart = 6.08;  // s of receiver time: 80 ms after the subframe at 6 s
inline constexpr int kSnapMs = 512;

struct TSkySnap {
  skytest::SkyPtr sky;
  std::vector<u8> raw;
  TSkyTruth truth{};
  std::unique_ptr<TQkSnapRequest> request = std::make_unique<TQkSnapRequest>();
};

inline const TSkySatTruth* SatTruth(const TSkyTruth& t, int prn) {
  for (int i = 0; i < t.count; ++i)
    if (t.sat[i].prn == prn) return &t.sat[i];
  return nullptr;
}

// The receiver's time tag of the snap start: GPS time plus the receiver clock's bias.
inline TSkyTime SnapTag(const TSkyTruth& t) { return SkyTimeAdd(t.gpsTime, t.clockBias); }

// The snap of sats {prn, C/N0}, with aiding Doppler truth + dopplerError[i], a request carrying
// driftPpm as the TCXO drift and the wipe-off bits the sky's navigation message predicts.
// clockOffset (s, receiver time minus GPS time) moves every code phase at the snap start.
inline TSkySnap MakeSnap(const std::vector<std::pair<int, double>>& sats, const std::vector<float>& dopplerError,
                         double driftPpm, int seed, bool requestDrift = true, double clockOffset = 0.0) {
  TSkySnap snap;
  std::string body = chipsnap::ScenarioBody(sats, driftPpm, seed);
  char offset[64];
  std::snprintf(offset, sizeof offset, "offset=\"%.12f\"", clockOffset);
  body.replace(body.find("offset=\"0\""), 10, offset);
  snap.sky = skytest::MakeSky(body);
  if (!snap.sky) return snap;
  const s64 first = static_cast<s64>(kSnapStart * 1024000.0 + 0.5);
  const u32 count = kSnapMs * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  SkyRender(snap.sky.get(), first, count, iq.data());
  snap.raw = chipsnap::PackAsChip(iq.data(), count, 2);
  const double r0 = static_cast<double>(first) / 1024000.0;
  SkyTruthAt(snap.sky.get(), r0, &snap.truth);
  TQkSnapRequest& q = *snap.request;
  std::memset(&q, 0, sizeof q);
  q.requestedLength = kSnapMs;
  q.snapLength = kSnapMs;
  q.sampleFormat = 2;
  q.tcxoDrift = requestDrift ? static_cast<float>(driftPpm) : 0.0f;
  q.snapStart.time.week = static_cast<u16>(snap.truth.gpsTime.week);
  q.snapStart.time.seconds = static_cast<u32>(snap.truth.gpsTime.second);
  q.aiding.count = static_cast<u16>(sats.size());
  for (size_t i = 0; i < sats.size(); ++i) {
    const TSkySatTruth* s = SatTruth(snap.truth, sats[i].first);
    TQkSatAiding& a = q.aiding.entries[i];
    a.svid = static_cast<s8>(sats[i].first);
    // The aiding knows the satellite's Doppler, not the receiver's oscillator error.
    a.doppler = static_cast<float>(s->doppler + 1575.42 * driftPpm) + (i < dopplerError.size() ? dopplerError[i] : 0.0f);
    a.range = static_cast<float>(s->pseudorange);
  }
  // One bit array serves every satellite: the TLM and HOW words that open the array are the
  // same for all of them.
  if (!sats.empty()) {
    EXPECT_EQ(SkyWipeOffBits(snap.sky.get(), sats[0].first, SnapTag(snap.truth), 40, q.wipeOffBits), 0);
  }
  return snap;
}

// The n highest satellites of the bundled scenario at the snap time.
inline std::vector<int> Highest(int n) {
  auto sky = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1));
  TSkyTruth t{};
  SkyTruthAt(sky.get(), kSnapStart, &t);
  std::vector<TSkySatTruth> v;
  for (int i = 0; i < t.count; ++i)
    if (t.sat[i].visible) v.push_back(t.sat[i]);
  std::sort(v.begin(), v.end(), [](const TSkySatTruth& a, const TSkySatTruth& b) { return a.elevation > b.elevation; });
  std::vector<int> out;
  for (int i = 0; i < n && i < static_cast<int>(v.size()); ++i) out.push_back(v[i].prn);
  return out;
}

// The aiding of the snap's one satellite repeated under six other satellite numbers (absent
// from the sky) before it: six misses in a row, then the satellite at entry 6.
inline void SixAbsentThenPresent(TSkySnap& snap, const std::vector<int>& absent) {
  TQkAidingList& list = snap.request->aiding;
  const TQkSatAiding real = list.entries[0];
  for (int i = 0; i < 6; ++i) {
    list.entries[i] = real;
    list.entries[i].svid = static_cast<s8>(absent[i]);
  }
  list.entries[6] = real;
  list.count = 7;
}

// The snap's one satellite behind 19 entries with bad satellite numbers (cycling through bad).
inline void BadNumbersThenPresent(TSkySnap& snap, const std::vector<s8>& bad) {
  TQkAidingList& list = snap.request->aiding;
  const TQkSatAiding real = list.entries[0];
  for (int i = 0; i < 19; ++i) {
    list.entries[i] = real;
    list.entries[i].svid = bad[i % bad.size()];
  }
  list.entries[19] = real;
  list.count = 20;
}

// A quiet 512-ms snap (all samples at one level) with three satellites and +1 bits.
struct TQuietSnap {
  std::vector<u8> raw = std::vector<u8>(512 * 512, 0x55);
  std::unique_ptr<TQkSnapRequest> request = std::make_unique<TQkSnapRequest>();
  TQuietSnap() {
    std::memset(request.get(), 0, sizeof *request);
    request->requestedLength = 512;
    request->sampleFormat = 2;
    request->aiding.count = 3;
    for (int i = 0; i < 3; ++i) {
      request->aiding.entries[i].svid = static_cast<s8>(5 + i);
      request->aiding.entries[i].doppler = 1000.0f * i;
      request->aiding.entries[i].range = 2.2e7f;
    }
    for (u8& b : request->wipeOffBits) b = 1;
  }
};

// A one-satellite snap (40 dB-Hz) whose oscillator puts the satellite at `doppler` Hz and whose
// start puts its code epoch at `chips` (noise seed `seed`).
inline TSkySnap PlacedSnapAt(int prn, double doppler, double chips, int seed = 7) {
  auto probe = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 40}}, 0.0, 1));
  TSkyTruth t{};
  SkyTruthAt(probe.get(), kSnapStart, &t);
  const double ppm = (SatTruth(t, prn)->doppler - doppler) / 1575.42;
  auto first = MakeSnap({{prn, 40}}, {}, ppm, seed);
  // A later receiver clock sees the code epoch later: e grows by 1.023 chips per microsecond.
  const double e = chipsnap::EpochCodePhase(*SatTruth(first.truth, prn));
  double shift = std::remainder(chips - e, 1023.0);
  return MakeSnap({{prn, 40}}, {}, ppm, seed, true, shift / 1.023e6);
}

// The same with the satellite at Doppler fraction `hz` of a kHz (the alias nearest its own
// Doppler).
inline TSkySnap PlacedSnap(int prn, double hz, double chips) {
  auto probe = skytest::MakeSky(chipsnap::ScenarioBody({{prn, 40}}, 0.0, 1));
  TSkyTruth t{};
  SkyTruthAt(probe.get(), kSnapStart, &t);
  const double d0 = SatTruth(t, prn)->doppler;
  return PlacedSnapAt(prn, hz + 1000.0 * std::floor((d0 - hz) / 1000.0 + 0.5), chips);
}

// The code moves by a chip in about 0.4 s at 4 kHz, so a coherent peak holds the code as it was
// at the centre of the sum's weights: the search must bring it back to the snap start. The
// highest satellite is placed at -4.3 and +4.3 kHz with its code epoch at eight positions an
// eighth of a sample apart (the interpolation's ripple over a sample and the noise average
// out); search(snap, prn) returns its measurement (svid 0 when not reported). Every error stays
// within 0.1 chip of the truth, each Doppler's mean within 0.05, and the part that changes sign
// with the Doppler (half the difference of the means) within 0.02.
template <typename TRun>
void ExpectNoCodeDopplerBias(TRun search) {
  const int prn = Highest(1).at(0);
  double mean[2] = {0.0, 0.0};
  for (int sign = 0; sign < 2; ++sign) {
    const double doppler = sign == 0 ? -4300.0 : 4300.0;
    for (int k = 0; k < 8; ++k) {
      const double chips = 300.0 + k / 8.0 * 1023.0 / 1024.0;
      auto snap = PlacedSnapAt(prn, doppler, chips);
      ASSERT_TRUE(snap.sky);
      const TSkySatTruth* t = SatTruth(snap.truth, prn);
      ASSERT_LT(std::fabs(t->doppler - doppler), 1.0);
      const TQkSatMeasurement m = search(snap, prn);
      ASSERT_EQ(m.svid, prn) << doppler << " Hz, code " << chips;
      const double error = chipsnap::CodeDifference(m.codePhase, chipsnap::EpochCodePhase(*t));
      EXPECT_LE(std::fabs(error), 0.1) << doppler << " Hz, code " << chips;
      mean[sign] += error / 8.0;
    }
    std::printf("%+.0f Hz: mean code error %+.4f chip\n", doppler, mean[sign]);
    EXPECT_LE(std::fabs(mean[sign]), 0.05) << doppler << " Hz";
  }
  EXPECT_LE(std::fabs(mean[1] - mean[0]) / 2.0, 0.02);
}

// A wrap case: the satellite placed at Doppler fraction hz of a kHz and code epoch chips.
struct TWrapCase {
  const char* name;
  double hz, chips;
};

// Places the highest satellite for each case and runs search(snap, prn, &codeIndex), which
// returns its measurement of prn (svid 0 when not reported) and the code sample index it
// listed; checks both against the truth: code within 0.1 chip and inside 0..1023, Doppler
// within 1 Hz, the index next to the phase.
template <typename TRun>
void ExpectWrapCases(const std::vector<TWrapCase>& cases, TRun search) {
  const int prn = Highest(1).at(0);
  for (const TWrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = PlacedSnap(prn, c.hz, c.chips);
    ASSERT_TRUE(snap.sky);
    const TSkySatTruth* t = SatTruth(snap.truth, prn);
    const double truthCode = chipsnap::EpochCodePhase(*t);
    ASSERT_LT(std::fabs(chipsnap::CodeDifference(truthCode, c.chips)), 1.0);
    s16 codeIndex = 0;
    const TQkSatMeasurement m = search(snap, prn, &codeIndex);
    ASSERT_EQ(m.svid, prn);
    std::printf("%s: code %.3f truth %.3f doppler %.2f truth %.2f snr %.1f\n", c.name, m.codePhase, truthCode,
                m.doppler, t->doppler, m.snr);
    EXPECT_LE(std::fabs(chipsnap::CodeDifference(m.codePhase, truthCode)), 0.1);
    EXPECT_GE(m.codePhase, 0.0f);
    EXPECT_LT(m.codePhase, 1023.0f);
    EXPECT_LE(std::fabs(m.doppler - t->doppler), 1.0);
    // The integer code sample index lies next to the measured phase, across the wrap too.
    const double sample = m.codePhase * 1024.0 / 1023.0;
    EXPECT_LE(std::fabs(std::remainder(codeIndex - sample, 1024.0)), 2.0) << codeIndex;
  }
}

// Work area and outputs of one search.
struct TSearch {
  std::unique_ptr<u8[]> work = std::make_unique<u8[]>(CFixMemSize());
  TQkRawResults results{};
  TQkSpThresholds thresholds{};
  s16 codeIndex[33]{};
  TSearch() {
    std::memset(work.get(), 0, CFixMemSize());
    thresholds.cfixMinSnr = QKAGPS_DEFAULT_CFIX_MIN_SNR;
    thresholds.cfixReliableLevel = QKAGPS_DEFAULT_CFIX_RELIABLE_LEVEL;
    thresholds.cfixSmearAboveNoise = QKAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE;
    thresholds.cfixSmearBelowPeak = QKAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK;
    Work()->state.yieldUs = 0;  // the tests need no yields
  }
  TQkCfixWork* Work() { return reinterpret_cast<TQkCfixWork*>(work.get()); }
  const TQkSatMeasurement* Find(int prn) const {
    for (int i = 0; i < results.count; ++i)
      if (results.measurements[i].svid == prn) return &results.measurements[i];
    return nullptr;
  }
};

}  // namespace cfixtest
