// The search core's work area and profile in one buffer, as the manager carves them, with a
// request, thresholds and a result list, for the search tests.
#pragma once
#include <cstring>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "acquisition/ncfix_search.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_fixture.h"
#include "support/chip_snap.h"

// Work area and profile in one buffer, as the manager carves them.
struct Core {
  TQkNcfixThresholds t = QkNcfixThresholdsDefault();
  std::vector<u8> pad = std::vector<u8>(NCFIX_MemSize(&t));
  TQkNcfixWork* work = reinterpret_cast<TQkNcfixWork*>(pad.data());
  u8* profile = pad.data() + kNcfixWorkBytes;
  TQkSnapRequest request{};
  TQkSatMeasurement results[10]{};
  u16 count = 0;
  u8 flag = 0;
  Core(int ms, int entries) {
    request.requestedLength = static_cast<u16>(ms);
    request.snapLength = static_cast<u32>(ms);
    request.sampleFormat = 1;
    request.aiding.count = static_cast<u16>(entries);
    for (int i = 0; i < entries; ++i) request.aiding.entries[i].svid = static_cast<s8>(i + 1);
    PrepareExpNCFix(work->phasors);
  }
  // One 2-bit entry, PRN prn aided at its grid-frame Doppler with the TCXO error ppm, searched
  // to the end of the snap in the given mode (offset 1: a single pass); 1 as NCFixProcessChunk.
  int SearchOne(const std::vector<u8>& raw, int prn, double doppler, double ppm, int mode) {
    request.sampleFormat = 2;
    request.tcxoDrift = static_cast<float>(ppm);
    request.aiding.entries[0].svid = static_cast<s8>(prn);
    request.aiding.entries[0].doppler = static_cast<float>(doppler);
    t.nSlices = 10000.0f;
    float offset = 1.0f;
    return NCFixProcessChunk(nullptr, &request, raw.data(), work, profile, &t, nullptr, 16, &count, results, &flag,
                             &offset, mode, nullptr, 0);
  }
  u32 Calls() const {
    u32 v;
    std::memcpy(&v, work->spare, 4);
    return v;
  }
};

// The bundled sky's visible satellite that better(a, b) puts first (a over b), or nullptr.
template <typename Better>
inline bool PickSatellite(TSkySatTruth* out, Better better) {
  const skytest::SkyPtr probe = skytest::MakeSky(chipsnap::ScenarioBody({}, 0.0, 1, false));
  TSkyTruth truth{};
  if (!probe || SkyTruthAt(probe.get(), 0.0, &truth) != 0) return false;
  const TSkySatTruth* pick = nullptr;
  for (int i = 0; i < truth.count; ++i)
    if (truth.sat[i].visible && (!pick || better(truth.sat[i], *pick))) pick = &truth.sat[i];
  if (pick == nullptr) return false;
  *out = *pick;
  return true;
}

// The highest satellite of the bundled sky.
inline bool HighestSatellite(TSkySatTruth* out) {
  return PickSatellite(out, [](const TSkySatTruth& a, const TSkySatTruth& b) { return a.elevation > b.elevation; });
}
