// The coarse-time chain on one raw snap.
#include "coarse_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "records/nav_result.h"
#include "records/raw_results.h"
#include "position/aiding.h"
#include "position/coarse_time_fix.h"
#include "position/delays.h"
#include "position/predicted_sat_info.h"
#include "position/snapshot_fix.h"
#include "support/chip_snap.h"
#include "support/ncfix_call.h"
#include "records/tracking.h"

namespace coarsechain {

namespace {

constexpr int kSearched = 10;  // the plain search takes at most ten aiding entries

// The work pad serves the aiding, the velocity fit and the fix's scratch.
constexpr size_t kPadBytes = 160 * 1024;

}  // namespace

int Run(TSkySource* source, const Input& in, Result* out) {
  *out = Result{};
  const u32 count = static_cast<u32>(in.ms) * 1024u;
  std::vector<float> iq(2 * static_cast<size_t>(count));
  if (SkySourceRender(source, 0, count, iq.data()) < 0) return -1;
  const std::vector<u8> raw = chipsnap::PackAsChip(iq.data(), count, in.bits);
  if (raw.empty()) return -1;

  auto tracking = std::make_unique<TQkTracking>();
  TQkTracking& t = *tracking;
  std::vector<double> pad(kPadBytes / sizeof(double), 0.0);
  TQkNavResult nav{};
  t.workPad = reinterpret_cast<u8*>(pad.data());
  t.workPadSize = static_cast<u32>(kPadBytes);
  t.predicted = in.info;
  t.navResult = &nav;
  t.referencePoint = in.reference;
  t.clockDrift = in.clockDrift;
  t.ionosphere = in.ionosphere;
  InitTropo(&t.tropo, 60.0f);

  // Aiding for the strongest geometry: the highest satellites first.
  TQkAidingList aiding{};
  out->aiding = CalcAidingTracking(&t, &in.assumedTime, 0.1, &aiding, kQkPredictEphemeris, 1, 0);
  if (out->aiding < 0) return 0;
  std::vector<TQkSatAiding> entries(aiding.entries, aiding.entries + aiding.count);
  std::sort(entries.begin(), entries.end(),
            [](const TQkSatAiding& a, const TQkSatAiding& b) { return a.elevation > b.elevation; });
  NcfixCall call(in.ms, in.bits);
  for (size_t i = 0; i < entries.size() && i < kSearched; ++i)
    call.Aid(entries[i].svid, entries[i].doppler);
  out->acquisition = call.Run(raw.data());
  if (out->acquisition < 0) return 0;

  TQkRawResults snap{};
  snap.time = in.assumedTime;
  snap.count = call.count;
  snap.integrationMs = static_cast<u16>(in.ms);
  for (int i = 0; i < call.count; ++i) {
    snap.measurements[i] = call.results[i];
    if (in.measured) in.measured(snap.measurements[i]);
    const TQkSatMeasurement& m = snap.measurements[i];
    out->found.push_back(Satellite{m.svid, m.codePhase, m.doppler, m.snr});
  }

  // Satellites at the assumed time seen from the hypothesis (each at its own transmit time,
  // from a travel time of its first solution), and the prepared list.
  TQkLla lla{};
  Ecef2LlaC(&in.reference, &lla);
  TQkSatPosVel sats[kQkTrackingSlots]{};
  TQkEnu vectors[kQkTrackingSlots]{};  // by place in the prepared list
  int kept = 0;
  for (int i = 0; i < snap.count; ++i) {
    const int svid = snap.measurements[i].svid;
    if (svid < 1 || svid > 32) continue;
    TQkSatPosVel& s = sats[svid];
    s.time = in.assumedTime;
    s32 from = 0;
    if (QkPredictedSatInfoPosAndVel(in.info, svid, &s, &in.reference, &lla, &s.time,
                                    kQkPredictEphemeris, &from, 1, 0) < 0) {
      s = TQkSatPosVel{};
      continue;
    }
    Ecef2EnuCoord(&s.position, &in.reference, &vectors[kept++]);
  }
  float iono[kQkTrackingSlots]{}, tropo[kQkTrackingSlots]{};
  CalcTropoIonoCphDopTrackMngr(&snap, &t.prepared, sats, vectors, &lla, &t.ionosphere, &t.tropo,
                               t.delayCache, iono, tropo, 0);
  const int n = t.prepared.satelliteCount;
  for (int i = 0; i < n; ++i) {
    const TQkSatPosVel& s = sats[t.prepared.entries[i].svid];
    t.prepared.svid[i] = t.prepared.entries[i].svid;
    t.satPositionEcef[i] = s.position;
    t.satVelocityEcef[i] = s.velocity;
    t.satClockCorrection[i] = s.clockCorrection;
    ConvertSatPosVelEcef2Enu2(&s.position, &s.velocity, &in.reference, &t.satPositionLocal[i],
                              &t.satVelocityLocal[i]);
  }

  // The fix, with the snap's velocity welcome but not required.
  t.userEcef = in.reference;
  t.snapTime = in.assumedTime;
  // The aiding altitude is the reference position's height (the altitude row's target).
  t.aidingAltitude = static_cast<decltype(t.aidingAltitude)>(lla.height);
  t.altitudeModeWord = 1;
  t.coarseTime[0] = 1;
  SetOffBoardSolMatrixes(&t.covariances, &t.lsq, static_cast<s16>(std::max(n, 4)));
  TQkNavQcParam qc{};
  const TQkFixContext context{&t, &qc};
  if (in.snapshot) {
    TQkEcef position = in.reference;
    double clock = 0.0, estimate = 0.0;
    out->fix = SolveFirstFix(&context, &t.lsq, &t.covariances, &position, &clock, &estimate, 1);
    out->position = position;
    out->nav = nav;
    return 0;
  }
  out->fix =
      FindCoarseTimeFFix(&context, &t.covariances, &t.lsq, &out->timeCorrection, &out->heading);
  out->position = t.userEcef;
  out->velocityAccepted = t.coarseTime[2] == 1;
  out->nav = nav;
  return 0;
}

}  // namespace coarsechain
