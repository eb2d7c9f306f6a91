// The signal test's reports (see the header).
#include "trackmodes/signal_test.h"

#include <algorithm>
#include <cmath>

#include "common/comm/comm_mgr.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "records/agps_data.h"
#include "records/sat_info_list.h"
#include "engine/messages.h"

void SignalTestReportReset(TQkSignalTestReport* r) {
  r->reported = -1.0f;
  r->average = 0.0f;
}

float SignalTestSmooth(TQkSignalTestReport* r, float snr) {
  const float v = snr + kQkSignalTestLevelOffset;
  if (r->reported < 0.0f) {
    r->reported = v;
    r->average = v;
    return r->reported;
  }
  r->average = (v + r->average) / 2.0f;
  if (std::fabs(v - r->reported) >= kQkSignalTestHysteresis) r->reported = r->average;
  return r->reported;
}

namespace {

// Times of the report: raw results, fix and message all take now; the used count is the
// number of measurements reported (0 or 1).
TQkAgpsTime Stamp(TQkAgpsData* d, u16 used) {
  TQkAgpsTime now{};
  QkTimeSystemGet(&now);
  d->rawResults.time = now;
  d->navResult.time = now;
  d->navResult.satellitesUsed = used;
  return now;
}

}  // namespace

int SendEmptyOutputMsg(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  d->rawResults.count = std::min<u16>(d->rawResults.count, 1);
  Stamp(d, d->rawResults.count);
  TQkSatInfoList list{};
  return FmSendMessage(d->commMgr, EQkMsgSatInfoResult, &list);
}

int SendOutputMsg(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkRawResults& raw = d->rawResults;
  if (raw.count > 1) raw.count = 1;
  TQkSatInfoList list{};
  Stamp(d, raw.count);
  if (raw.count == 1) {
    const TQkSatMeasurement& m = raw.measurements[0];
    TQkSatInfo& e = list.entries[list.count++];
    e.svid = static_cast<u8>(m.svid);
    d->navResult.svids[0] = static_cast<u8>(m.svid);
    // A non-finite SNR is no level: it is not fed into the average.
    e.snr = std::isfinite(m.snr) ? SignalTestSmooth(&d->signalTestReport, m.snr)
                                 : std::max(d->signalTestReport.reported, 0.0f);
    e.elevation = 0;
    e.azimuth = 0;
  }
  return FmSendMessage(d->commMgr, EQkMsgSatInfoResult, &list);
}
