// The search core's work area and profile in one buffer, as the manager carves them, with a
// request, thresholds and a result list, for the search tests.
#pragma once
#include <cstring>
#include <vector>

#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"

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
  u32 Calls() const {
    u32 v;
    std::memcpy(&v, work->spare, 4);
    return v;
  }
};
