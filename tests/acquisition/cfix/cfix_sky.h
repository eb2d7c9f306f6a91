// A coherent-search snap from the simulated sky: 512 ms of 2-bit samples starting 80 ms after a
// subframe boundary of GPS time (so the bit array's first entry opens the TLM word), the
// request with per-satellite aiding from the truth (plus chosen Doppler errors) and the wipe-off
// bit array read from the truth of the first satellite's signal.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/cfix.h"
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

// Wipe-off bits of one satellite: entry j is the data bit transmitted in the 20 ms that begin
// 80 ms + 20 j ms before the snap start (GPS time), as +1 for bit 0 and -1 for bit 1.
inline void TruthBits(TSky* sky, int prn, double r0, u8* bits, int count) {
  TSkyTruth t0{};
  SkyTruthAt(sky, r0, &t0);
  const TSkySatTruth* s = SatTruth(t0, prn);
  const double gpsSow = t0.gpsTime.second + t0.gpsTime.fraction;
  for (int j = 0; j < count; ++j) {
    const double ts = gpsSow - 0.08 + 0.02 * j + 0.01;
    TSkyTruth t{};
    SkyTruthAt(sky, r0 + (ts - s->tow), &t);
    bits[j] = static_cast<u8>(SatTruth(t, prn)->bit ? -1 : 1);
  }
}

// The snap of sats {prn, C/N0}, with aiding Doppler truth + dopplerError[i] (+ the drift's
// share when aidWithoutDrift) and a request carrying driftPpm as the TCXO drift.
inline TSkySnap MakeSnap(const std::vector<std::pair<int, double>>& sats, const std::vector<float>& dopplerError,
                         double driftPpm, int seed, bool requestDrift = true) {
  TSkySnap snap;
  snap.sky = skytest::MakeSky(chipsnap::ScenarioBody(sats, driftPpm, seed));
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
  if (!sats.empty()) TruthBits(snap.sky.get(), sats[0].first, r0, q.wipeOffBits, 40);
  return snap;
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
