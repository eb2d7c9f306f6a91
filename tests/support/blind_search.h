// One blind unaided search of a raw snap over every satellite, as the cold start's jobs run it
// (no aiding, all 32 candidates), for the acquisition tests.
#pragma once
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"

struct BlindSearch {
  TQkSnapRequest request{};
  TQkNcfixThresholds thresholds = QkNcfixThresholdsDefault();
  std::vector<u8> pad;
  TQkSatMeasurement results[33]{};
  u16 count = 0;
  u8 wanted = 32;  // more than the sky holds: every hypothesis runs
  u8 abort = 0;
  int rc = 0;

  // span: the number of Doppler hypotheses (0: from the drift error limit, here 0 ppm).
  BlindSearch(const std::vector<u8>& raw, int ms, s8 span = 0) {
    request.snapLength = static_cast<u32>(ms);
    request.requestedLength = static_cast<u16>(ms);
    request.sampleFormat = 2;
    pad.resize(AutonomousNCFIX_MemSize(&thresholds));
    TQkRequiredSats candidates{};
    for (int i = 0; i < 32; ++i) candidates.svid[i] = static_cast<u16>(i + 1);
    candidates.count = 32;
    u8 state = 0;
    float offset = 0.0f;
    rc = AutonomousNCFix_Mngr(0, &request, raw.data(), pad.data(), static_cast<u32>(pad.size()), &thresholds, 0.0f,
                              &count, results, &state, &offset, &wanted, nullptr, &candidates, &abort, span, 0, 0);
  }
};
