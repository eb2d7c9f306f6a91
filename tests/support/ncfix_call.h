// One call of the plain acquisition manager with its own request, thresholds, pad and result
// list, for the acquisition tests.
#pragma once
#include <cstddef>
#include <cstring>
#include <vector>

#include "acquisition/ncfix_manager.h"

struct NcfixCall {
  TQkSnapRequest request{};
  TQkNcfixThresholds thresholds = QkNcfixThresholdsDefault();
  std::vector<u8> pad;
  TQkSatMeasurement results[10]{};
  u16 count = 0;
  u8 state = 1;
  float offset = 0.25f;
  u8 abort = 0;
  u8 exhaustive = 1;
  u8 merge = 0;

  NcfixCall(int ms, int bits, float driftPpm = 0.0f) {
    request.snapLength = static_cast<u32>(ms);
    request.requestedLength = static_cast<u16>(ms);
    request.sampleFormat = static_cast<u8>(bits);
    request.tcxoDrift = driftPpm;
    pad.resize(NCFIX_MemSize(&thresholds));
  }
  void Aid(int svid, double doppler) {
    TQkSatAiding& a = request.aiding.entries[request.aiding.count++];
    a.svid = static_cast<s8>(svid);
    a.doppler = static_cast<float>(doppler);
  }
  int Run(const u8* raw) {
    return NCFIX_Mngr(0, &request, raw, pad.data(), static_cast<u32>(pad.size()), &thresholds, &count, results, &state,
                      &offset, merge, exhaustive, &abort);
  }
  // The search loop's call counter, kept in the work area's spare bytes.
  u32 Passes() const {
    u32 v = 0;
    std::memcpy(&v, pad.data() + offsetof(TQkNcfixWork, spare), 4);
    return v;
  }
  const TQkSatMeasurement* Find(int svid) const {
    for (int i = 0; i < count; ++i)
      if (results[i].svid == svid) return &results[i];
    return nullptr;
  }
  bool Found(int svid) const { return Find(svid) != nullptr; }
};
