// The spot search's set-up on the coherent-search snap of the simulated sky: a measurement
// trace with chosen ages from the sky's module, the manager's call with the snap's time tag.
#pragma once
#include "../cfix/cfix_sky.h"
#include "acquisition/spot_cfix.h"
#include "sim/sky/coherent_aiding.h"

namespace spottest {

// Work area of the spot search (the manager's size) and its outputs.
struct TSpotSearch : cfixtest::TSearch {
  std::unique_ptr<u8[]> spotWork = std::make_unique<u8[]>(SpotCfix_MemSize());
  TQkMeasTraceSlot trace[kQkMeasTraceSlots]{};
  s16 reliable = -1;
  TSpotSearch() { std::memset(spotWork.get(), 0, SpotCfix_MemSize()); }
  TQkCfixWork* Work() { return reinterpret_cast<TQkCfixWork*>(spotWork.get()); }
  const TQkSatMeasurement* Find(int prn) const {
    for (int i = 0; i < results.count; ++i)
      if (results.measurements[i].svid == prn) return &results.measurements[i];
    return nullptr;
  }
};

// Every aided satellite of the request gets the same age in the trace.
inline void SetAges(TSpotSearch& s, const cfixtest::TSkySnap& snap, double age) {
  TSkyTraceTime t[kSkyTraceSlots] = {};
  const TSkyTime tag = cfixtest::SnapTag(snap.truth);
  for (int i = 0; i < snap.request->aiding.count; ++i) {
    const int prn = snap.request->aiding.entries[i].svid;
    SkyMeasurementTrace(tag, &prn, &age, 1, t);
  }
  for (int k = 0; k < kQkMeasTraceSlots; ++k) {
    s.trace[k].time.week = t[k].week;
    s.trace[k].time.seconds = t[k].second;
  }
}

// The hot-start job's sequence: snap preparation of the results, then the manager.
inline int RunManager(TSpotSearch& s, const cfixtest::TSkySnap& snap, int force = 0, u32 flags = 0,
                      const u8* abort = nullptr) {
  CFixInitSnap(s.spotWork.get(), SpotCfix_MemSize(), snap.request.get(), &s.results);
  const TSkyTime tag = cfixtest::SnapTag(snap.truth);
  s.Work()->state.yieldUs = 0;
  return SpotCFixMngr(0, s.spotWork.get(), SpotCfix_MemSize(), snap.raw.data(), snap.request.get(), 512, s.trace,
                      static_cast<u16>(tag.week), static_cast<u32>(tag.second), 0, &s.results, &s.thresholds,
                      s.codeIndex, snap.request->tcxoDrift, flags, &s.reliable, abort, force);
}

}  // namespace spottest
