// Blind searches of simulated-sky snaps in which most of the requested satellites are absent:
// ten satellites above the horizon are in the snap, the other 22 of the 32 candidates are not.
// The sky's truth, never the search, says which satellites are present. Shared by the
// acquisition test (a few snaps) and the false-detection bench (a hundred).
#pragma once
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "sim/sky/scenario.h"
#include "sim/sky/sky.h"
#include "support/chip_snap.h"

namespace falsedet {

inline constexpr int kPresent = 10;
inline constexpr int kSnapMs = 64;

struct TSkyDel {
  void operator()(TSky* s) const { SkyDestroy(&s); }
};
using Sky = std::unique_ptr<TSky, TSkyDel>;

inline Sky Build(const std::string& body) {
  const std::string dir = SORVANE_SOURCE_DIR;
  const std::string text = "<scenario>\n<ephemeris file=\"" + dir + "/data/brdc0010.22n\"/>\n" +
                           "<start week=\"2190\" seconds=\"520200\"/>\n" + body + "</scenario>\n";
  auto s = std::make_unique<TSkyScenario>();
  TSkyError error{};
  TSky* sky = nullptr;
  int rc = SkyScenarioParse(text.data(), static_cast<u32>(text.size()), "false-detection.xml", s.get(), &error);
  if (rc == 0) rc = SkyCreate(s.get(), &sky, &error);
  if (rc < 0) std::fprintf(stderr, "sky: %s\n", error.text);
  return Sky(sky);
}

// The satellites above the horizon at the scenario's start, in the scenario's order.
inline std::vector<int> VisiblePrns() {
  const Sky sky = Build(chipsnap::ScenarioBody({}, 0.0, 1, false));
  std::vector<int> out;
  TSkyTruth truth{};
  if (!sky || SkyTruthAt(sky.get(), 0.0, &truth) != 0) return out;
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].visible) out.push_back(truth.sat[i].prn);
  return out;
}

struct TTrial {
  int rc = -1;
  std::vector<int> present;                      // in the snap
  int presentFound = 0;                          // delivered, status 4 or 6
  std::vector<std::pair<int, float>> falseConf;  // absent, delivered with status 4 (PRN, SNR)
  std::vector<std::pair<int, float>> falseSeen;  // absent, delivered with status 6
  // The aided re-search of every delivered satellite at its delivered Doppler on a second snap
  // of the same sky (new noise), as the verification of found satellites runs it: how many
  // were found again.
  int falseAgain = 0;    // absent satellites (confirmed or not) found again
  int presentAgain = 0;  // present satellites found again
};

inline TQkSnapRequest Request() {
  TQkSnapRequest q{};
  q.snapLength = kSnapMs;
  q.requestedLength = kSnapMs;
  q.sampleFormat = 2;
  return q;
}

// The plain (wanted count 0) path of the unaided manager with the given aiding entries, a
// 1000-Hz uncertainty (one pass of 16 sub-bins): the satellites it delivers.
inline std::vector<int> AidedSearch(const std::vector<u8>& raw, const std::vector<TQkSatAiding>& aiding) {
  std::vector<int> found;
  for (size_t first = 0; first < aiding.size(); first += 10) {
    TQkSnapRequest q = Request();
    q.freqUncertainty = 1000;
    for (size_t i = first; i < aiding.size() && i < first + 10; ++i) q.aiding.entries[q.aiding.count++] = aiding[i];
    TQkNcfixThresholds th = QkNcfixThresholdsDefault();
    std::vector<u8> pad(AutonomousNCFIX_MemSize(&th));
    TQkSatMeasurement results[33]{};
    TQkRequiredSats cand{};
    u16 count = 0;
    u8 state = 0, wanted = 0, abort = 0;
    float offset = 0.0f;
    const TQkAidingList list = q.aiding;
    if (AutonomousNCFix_Mngr(0, &q, raw.data(), pad.data(), static_cast<u32>(pad.size()), &th, 0.0f, &count, results,
                             &state, &offset, &wanted, &list, &cand, &abort, 0, 0, 0) != 0)
      continue;
    for (int i = 0; i < count; ++i)
      if (results[i].svid > 0) found.push_back(results[i].svid);
  }
  return found;
}

// One snap (seed): ten of the visible satellites (rotated by the seed when more are up) at
// 36..45 dB-Hz, the blind search asked for all 32 candidates so that every hypothesis runs.
inline TTrial Run(const std::vector<int>& visible, int seed) {
  TTrial t;
  if (static_cast<int>(visible.size()) < kPresent) return t;
  std::vector<std::pair<int, double>> sats;
  for (int i = 0; i < kPresent; ++i) {
    const int prn = visible[(static_cast<size_t>(seed) + i) % visible.size()];
    sats.push_back({prn, 36.0 + (seed * 7 + i * 3) % 10});
    t.present.push_back(prn);
  }
  const Sky sky = Build(chipsnap::ScenarioBody(sats, 0.0, seed));
  if (!sky) return t;
  std::vector<u8> raw = chipsnap::RenderSnap(sky.get(), kSnapMs, 2);
  TQkSnapRequest q = Request();
  TQkNcfixThresholds th = QkNcfixThresholdsDefault();
  std::vector<u8> pad(AutonomousNCFIX_MemSize(&th));
  TQkSatMeasurement results[33]{};
  TQkRequiredSats cand{};
  for (int i = 0; i < 32; ++i) cand.svid[i] = static_cast<u16>(i + 1);
  cand.count = 32;
  u16 count = 0;
  u8 state = 0, wanted = 32, abort = 0;
  float offset = 0.0f;
  t.rc = AutonomousNCFix_Mngr(0, &q, raw.data(), pad.data(), static_cast<u32>(pad.size()), &th, 0.0f, &count,
                              results, &state, &offset, &wanted, nullptr, &cand, &abort, 0, 0, 0);
  for (int i = 0; i < count; ++i) {
    const TQkSatMeasurement& m = results[i];
    bool in = false;
    for (int p : t.present) in = in || p == m.svid;
    if (in) {
      ++t.presentFound;
    } else if (m.status == 4) {
      t.falseConf.push_back({m.svid, m.snr});
    } else {
      t.falseSeen.push_back({m.svid, m.snr});
    }
  }
  std::vector<TQkSatAiding> again;
  for (int i = 0; i < count; ++i) {
    TQkSatAiding a{};
    a.svid = results[i].svid;
    a.doppler = results[i].doppler;
    if (a.svid > 0) again.push_back(a);
  }
  const Sky second = Build(chipsnap::ScenarioBody(sats, 0.0, seed + 5000));
  if (!second || again.empty()) return t;
  for (int svid : AidedSearch(chipsnap::RenderSnap(second.get(), kSnapMs, 2), again)) {
    bool in = false;
    for (int p : t.present) in = in || p == svid;
    (in ? t.presentAgain : t.falseAgain) += 1;
  }
  return t;
}

}  // namespace falsedet
