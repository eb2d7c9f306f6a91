// Correlation snaps of the simulated sky through the hardware (see range_gate_snap.h).
#include "support/range_gate_snap.h"


#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hardware/hardware.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_snap.h"
#include "hardware/hw_time.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_sky_link.h"
#include "sim/sky/sky.h"
#include "sim/sky/sky_source.h"

namespace rgsnap {

// Links a sky to a simulated driver and the hardware layer, then takes correlation snaps through
// them with the sky's truth beside each. The constructor sets ok_ only after its last step;
// without it Capture returns at once with rc -1. Capture moves the virtual clock, reads the truth
// at the planned start, fills the channel records from it and runs the start, wait and size calls
// on that same request. The installed driver and the environment variable are process-wide, so
// only one RangeGateSky may live at a time.
struct RangeGateSky::State {
  TSky* sky = nullptr;
  TSkySource* source = nullptr;
  TSimDrvSkyLink* link = nullptr;
  TQkHardware* hw = nullptr;
  u8* buffer = nullptr;
  static constexpr u32 kBufferBytes = 4u << 20;
};

RangeGateSky::RangeGateSky(TSky* sky, bool fromTruth) : s_(std::make_unique<State>()) {
  s_->sky = sky;
  if (s_->sky == nullptr || SkySourceFromSky(s_->sky, &s_->source) != 0) return;
  TSimDrvConfig c;
  SimDrvConfigDefaults(&c);
  c.virtualClock = true;
  c.truePpm = SkyScenarioOf(s_->sky)->tcxoPpm;
  c.correlationFromTruth = fromTruth;
  if (SimDrvSkyLinkCreate(s_->source, &c, SkyScenarioOf(s_->sky), &s_->link) != 0) return;
  c.source = SimDrvSkyLinkSource(s_->link);
  if (SimDrvInstall(&c) != 0) return;
  setenv("SORVANE_DRIVER", "sim", 1);
  if (QkHardwareCreate(&s_->hw) != 0) return;
  s_->hw->tcxoHz = c.tcxoHz;
  if (QkHardwareCreate2ndPhase(s_->hw) != 0 || QkHardwareInit(s_->hw, 0) != 0 ||
      QkHardwareSetDefaults(s_->hw) != 0 || QkHardwareTcxoEnable(s_->hw) != 0 ||
      QkHardwareDriftSet(s_->hw, 0.0f) != 0 ||
      QkHardwareAllocateBuffer(s_->hw, State::kBufferBytes, &s_->buffer) != 0) {
    return;
  }
  ok_ = true;
}

// Also runs after a constructor that stopped half way, when later pointers are still null. The
// buffer is freed through the hardware, so it goes first.
RangeGateSky::~RangeGateSky() {
  if (s_->hw != nullptr) {
    if (s_->buffer != nullptr) QkHardwareFreeBuffer(s_->hw, State::kBufferBytes, &s_->buffer);
    QkHardwareDestroy(&s_->hw);
  }
  SimDrvUninstall();
  unsetenv("SORVANE_DRIVER");
  SimDrvSkyLinkDestroy(&s_->link);
  SkySourceClose(&s_->source);
  SkyDestroy(&s_->sky);
}

int RangeGateSky::AbsentPrn() const {
  TSkyTruth t{};
  SkyTruthAt(s_->sky, 0.0, &t);
  // Satellites below the horizon count as held too; 0 means that all 32 PRNs are taken.
  for (int prn = 1; prn <= 32; ++prn) {
    bool held = false;
    for (int i = 0; i < t.count; ++i) held |= t.sat[i].prn == prn;
    if (!held) return prn;
  }
  return 0;
}

s16 MigrationStep(double doppler, u32 ms) {
  if (ms <= 512 || doppler == 0.0) return 0x7fff;
  // Code Doppler is doppler x 1023 / 1.57542e9 chips per ms, so half a chip takes 770000 / doppler
  // ms: 3000 Hz gives 256.7, rounded to 257, and -3000 Hz gives -257. Below about 23.5 Hz the step
  // no longer fits 16 bits and becomes "no move".
  const double step = 1.0 / (2.0 * doppler * 1023.0 / 1.57542e9);
  if (std::fabs(step) >= 32767.0) return 0x7fff;
  return static_cast<s16>(step + (step > 0 ? 0.5 : -0.5));
}

s16 BitEdgeOffset(double bitEdgeMs, const TQkAgpsTime& snapTime) {
  // Milliseconds to the next 20-ms boundary, 1..20. Whole seconds can be left out because each
  // holds exactly 50 periods. A snap 7 ms past a boundary has grid 13, so a bit edge at 5 ms gives
  // -8.
  const int grid = 20 - static_cast<int>((snapTime.nanoseconds / 1000000u) % 20u);
  int offset = static_cast<int>(std::lround(bitEdgeMs)) - grid;
  if (offset < -20) offset += 20;
  if (offset > 20) offset -= 20;
  return static_cast<s16>(offset);
}

TCapture RangeGateSky::Capture(const TSnapPlan& plan, u32 startMs) {
  TCapture out;
  if (!ok_) return out;
  TSimDriver* sim = SimDrvInstalled();
  SimDrvAdvance(sim, static_cast<s64>(startMs) * 1000000);
  const u64 start = SimDrvCounterNow(sim) + 163680;  // 10 ms ahead, past the timer margin
  // The truth is read at the receiver time of the start tick, not at the current clock, so that it
  // describes the snap's first sample.
  const double r = SimDrvSkyLinkReceiverTime(s_->link, static_cast<double>(start));
  TSkyTruth truth{};
  if (SkyTruthAt(s_->sky, r, &truth) != 0) return out;
  const double gps = truth.gpsTime.second + truth.gpsTime.fraction;
  out.snapTime.week = static_cast<u16>(truth.gpsTime.week);
  out.snapTime.seconds = static_cast<u32>(truth.gpsTime.second);
  out.snapTime.nanoseconds = static_cast<u32>(std::floor((gps - std::floor(gps)) * 1e9));

  TQkSnapRequest& q = out.request;
  q.captureMode = kQkCaptureCorrelation;
  q.snapLength = plan.ms;
  // Gates sit in the low byte and row length in the high byte: 15 gates of 2 ms give 15 + 512 =
  // 527.
  q.sampleRate = static_cast<u16>(plan.gates | plan.rowMs << 8);
  q.channelCount = static_cast<u16>(plan.channels.size());
  q.detectorChannelCount = q.channelCount;
  q.normalisationFlag = plan.readBack;
  q.snapStart.ticks = start;
  for (size_t c = 0; c < plan.channels.size() && c < kQkCorrChannels; ++c) {
    const TChannelPlan& p = plan.channels[c];
    TChannelTruth t;
    t.prn = p.prn != 0 ? p.prn : AbsentPrn();
    for (int i = 0; i < truth.count; ++i) {
      const TSkySatTruth& s = truth.sat[i];
      if (s.prn != t.prn || !s.visible) continue;
      t.present = true;
      // Turns the phase reached into the distance to the next code epoch: 200 gives 823. The fmod
      // maps phase 0 to 0 instead of 1023.
      t.codePhase = std::fmod(1023.0 - s.codePhase, 1023.0);
      t.doppler = s.doppler;
      t.cn0 = s.cn0;
      // The rest of the 20-ms bit, scaled by the received code rate: 5 ms into a bit at the
      // nominal rate leaves 15 ms.
      t.bitEdgeMs = (0.02 - s.bitPhase) / (s.codeRate / 1.023e6) * 1000.0;
      t.edgeTime = SkyTimeMake(truth.gpsTime.week, s.tow - s.bitPhase + 0.02);
    }
    // Only the record's Doppler is borrowed or offset; the truth and the window step below keep
    // the satellite's own.
    double doppler = t.doppler;
    for (int i = 0; i < truth.count && p.dopplerOf != 0; ++i) {
      if (truth.sat[i].prn == p.dopplerOf) doppler = truth.sat[i].doppler;
    }
    TQkSnapChannel& ch = q.channels[c];
    ch.svid = static_cast<u8>(t.prn);
    ch.doppler = static_cast<float>(doppler + p.dopplerOffset);
    // The chip places windows on whole or half chips only.
    double phase = std::round((t.codePhase + p.windowOffset) * 2.0) / 2.0;
    // Wraps both ends: 1022.8 + 3.5 rounds to 1026.5 and becomes 3.5, while a slightly negative
    // phase is lifted into range.
    phase = std::fmod(phase + 1023.0, 1023.0);
    ch.codePhase = phase;
    ch.rangeMigration = p.follow ? MigrationStep(t.doppler, plan.ms) : p.rangeMigration;
    ch.bitEdgeOffset = BitEdgeOffset(t.bitEdgeMs, out.snapTime);
    ch.ncoWord = SimDrvChannelNcoStep(ch.doppler);
    ch.exponent1 = 4;
    out.truth.push_back(t);
  }
  int rc = QkHardwareSnapStart(s_->hw, &q, 0, 0, 0);
  u8* block = nullptr;
  if (rc >= 0) rc = QkHardwareSnapWait(s_->hw, &q, plan.ms + 2000, &block, 0, nullptr);
  u32 bytes = 0, blockBytes = 0, unit = 0;
  if (rc >= 0) rc = QkHardwareSnapSizes(&q, &bytes, &blockBytes, &unit);
  // A wait that succeeds without handing over a block counts as a failure, since the copy below
  // reads from it.
  if (rc >= 0 && block == nullptr) rc = -1;
  if (rc >= 0) out.data.assign(block, block + bytes);
  for (size_t c = 0; c < plan.channels.size() && c < kQkCorrChannels; ++c) {
    q.channels[c].exponent2 = q.channels[c].exponent1;
  }
  out.rc = rc < 0 ? rc : 0;
  return out;
}

}  // namespace rgsnap
