// A bare engine context with the compiled defaults and a tracking record of its own, for the
// tracking steps that only read and write context members.
#pragma once
#include <memory>

#include "engine/engine_defaults.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "trackmodes/adaptive_snap.h"

namespace adapttest {

struct Context {
  std::unique_ptr<TQkAgpsData> owner = std::make_unique<TQkAgpsData>();
  std::unique_ptr<TQkTracking> tracking = std::make_unique<TQkTracking>();
  TQkAgpsData* d = owner.get();

  Context() {
    QkAgpsDefaultsConfig(d);
    d->tracking = tracking.get();
    AdaptiveSnapLaddersBuild(d);
    AdaptiveSnapHistoryClear(d);
    TQkTrackModeState& t = d->trackMode;
    t.coherentLength = 512;
    t.nonCoherentLength = 512;
    t.powerSaveBetweenSnaps = 1;
    t.trackingSnapCounter = 10;
    t.halfRangesFactor = 1;
    t.exitGrace = 30;
    t.chosenSnapType = kQkTrackSnapTracking;
    d->snapRequest.snapLength = 512;
    d->snapRequest.requestedLength = 512;
    d->config.trackingPeriod = 10;
  }

  // n measured satellites in the tracking SNR list, the i-th with snr(i).
  template <typename F>
  void SnrList(int n, F snr) {
    d->trackingSnr = TQkTrackingSnrList{};
    for (int i = 0; i < n; ++i) {
      d->trackingSnr.entries[i] = {static_cast<u8>(i + 1), static_cast<float>(snr(i))};
    }
    d->trackingSnr.count = static_cast<u8>(n);
  }
  // A history of `pushed` SNRs whose smallest is `minimum`.
  void History(int pushed, float minimum) {
    AdaptiveSnapHistoryClear(d);
    for (int i = 0; i < pushed && i < 10; ++i) d->trackMode.snrHistory[i] = minimum + 5.0f * i;
    d->trackMode.snrHistoryCount = static_cast<u32>(pushed);
  }
};

}  // namespace adapttest
