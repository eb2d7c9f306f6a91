// The simulated correlator chip and its kernel driver (see sim_driver.h).
#include "sim/driver/sim_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/os/os_clock.h"
#include "common/os/os_time.h"
#include "common/result_codes.h"
#include "sim/driver/sim_capture.h"
#include "sim/sky/ca_code.h"

namespace {

constexpr double kL1Hz = 1575.42e6;     // IS-GPS-200 3.3.1.1
constexpr double kChipsPerMs = 1023.0;  // C/A chips per millisecond
constexpr double kBitMs = 20.0;         // ms per navigation data bit (IS-GPS-200 20.3.2)
constexpr u64 kCounterMask = (u64{1} << 45) - 1;  // the counter registers are 45 bits wide
constexpr u32 kBufferAlign = 4096;
// The largest correlation row: 16 channels of 15 gates, I and Q.
constexpr u32 kMaxRowBytes = 16 * 15 * 2;
// Channel NCO: the word is the carrier the channel wipes, negated, in units of
// 1,023,000 / (2^24 - 1) Hz as a 24-bit two's complement number (the engine writes
// |D| / 1023 / 1000 x 16,777,215, mirrored for positive Doppler).
constexpr double kChannelNcoRate = 1023000.0;
constexpr double kChannelNcoScale = 16777215.0;
constexpr int kCorrShift = 7;  // correlation unit: sum of +-1/+-3 products / 2^7
constexpr u32 kRenderChunk = 16384;

struct TSimChannelProgram {
  bool valid;
  int prn;
  double codePhase;   // chips
  double carrierHz;
  double carrierPhase;  // cycles at the snap start
  u32 migrationMs;    // window moves one gate every migrationMs ms
  bool migrationDown; // direction bit set: towards lower code phase, as the code of a
                      // satellite with positive Doppler (shrinking range) moves
  u32 exponent;       // programmed normalisation
};

struct TSimSnap {
  bool prepared = false;
  bool cancelled = false;
  u64 startTick = 0;
  u32 offset = 0;
  u32 snapBytes = 0;   // aligned size asked for
  u32 unitBytes = 0;   // one block (the whole snap when unsplit)
  u32 blocks = 0;
  u32 slots = 0;       // block slots of a snap longer than the buffer (a ring); 0: in place
  u32 keepBytes = 0;   // after a cancel
  u32 done = 0;        // blocks complete and rendered
  bool correlation = false;
  u32 bits = 2;
  u32 spm = 1024;
  u32 gates = 1, msPerRow = 1, channels = 1;
  double msTicks = 16368.0;
  double blockTicks = 0.0;
  double mainCorrectionHz = 0.0;  // rotation that the programmed main NCO drift adds
  TSimChannelProgram ch[kSimChannels];
};

struct TRfDecoder {
  bool clk = false, data = false;
  bool inSequence = false;
  u32 bits = 0;
  u32 byte = 0;
  bool ackDriven = false;
  std::vector<u8> current;
};

}  // namespace

struct TSimDriver {
  TSimDrvConfig config{};
  std::mutex mu;
  TQkOsCondition cond;  // a snap's wait: woken by a cancel, a stop or the snap's end
  // Clock: the process clock (host monotonic or virtual) from baseNs on; with virtualClock
  // while the process runs on host clocks, the chip's own time virtualNs, moved only by
  // SimDrvAdvance and by waits.
  s64 baseNs = 0;
  bool baseVirtual = false;  // the process clock's mode when baseNs was taken
  s64 lastNs = 0;            // the chip's time at the last reading
  s64 virtualNs = 0;

  bool powered = true;
  bool tcxoEnabled = false;
  bool timerArmed = false;
  u32 reg[kSimRegSpaceBytes / 4] = {};
  u32 hwVersion = kSimHwVersionDefault;
  char cpuRevision[32] = {};

  u8* buffer = nullptr;
  u32 bufferBytes = 0;

  std::map<u32, u32> gpio;
  std::map<u32, u32> gpioMode;
  TRfDecoder rf;
  std::vector<std::vector<u8>> rfSequences;
  std::vector<u8> rfControl;

  TSimSnap snap;
  u32 snapsStarted = 0, blocksDone = 0, overruns = 0, dataReady = 0;
  TSimDrvFaults faults{};

  std::deque<TSimDrvLogEntry> log;

  TSimGoldTables gold{};
  u8 codes[33][1023] = {};
  std::vector<float> scratch;
  std::vector<double> corr;
  std::mt19937_64 rng{1};  // noise of rows from the truth, seeded by the source at create
  // CPU time spent rendering snap data, per calling thread (kernel thread id), ns.
  std::map<long, s64> renderCpuNs;
};

namespace {

u32 Rd32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
void Wr32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

u32& Reg(TSimDriver* d, u32 address) { return d->reg[(address % kSimRegSpaceBytes) / 4]; }

// The chip's own clock when it runs apart from the process clock.
bool OwnClock(const TSimDriver* d) { return d->config.virtualClock && !QkOsClockIsVirtual(); }

s64 NowNsLocked(TSimDriver* d) {
  if (OwnClock(d)) {
    d->lastNs = d->virtualNs;
    return d->virtualNs;
  }
  // A change of the process clock's mode keeps the chip's time running on from where it was.
  const bool virtualMode = QkOsClockIsVirtual() != 0;
  if (virtualMode != d->baseVirtual) {
    d->baseNs = QkOsClockMonotonicNs() - d->lastNs;
    d->baseVirtual = virtualMode;
  }
  d->lastNs = QkOsClockMonotonicNs() - d->baseNs;
  return d->lastNs;
}

double TickRate(const TSimDrvConfig& c) { return c.tcxoHz * (1.0 + c.truePpm * 1e-6); }

u64 CounterAtNs(const TSimDrvConfig& c, s64 ns) {
  const long double ticks = static_cast<long double>(ns) * TickRate(c) / 1e9L;
  return c.startCounter + static_cast<u64>(std::floor(ticks));
}

// The counter as the registers show it: 0 until the oscillator and the counter are enabled.
u64 VisibleCounterLocked(TSimDriver* d) {
  const bool enabled = d->powered && d->tcxoEnabled &&
                       (Reg(d, kSimRegControl + 4) & kSimControlCounterEnable) != 0;
  if (!enabled || d->faults.counterStuck) return 0;
  return CounterAtNs(d->config, NowNsLocked(d)) & kCounterMask;
}

void PowerOnRegisters(TSimDriver* d) {
  std::memset(d->reg, 0, sizeof d->reg);
  Reg(d, kSimRegCyclesInMs) = 10u * d->config.tcxoHz;
  Reg(d, kSimRegHwVersion) = d->hwVersion;
  d->timerArmed = false;
}

// Step of the main NCO for drift ppm (front end LO high or low of L1).
double MainStep(const TSimDrvConfig& c, double ppm) {
  const double k = 1.0 + ppm * 1e-6;
  const double f = static_cast<double>(c.loHz) * k;
  const double ifHz = std::fabs(kL1Hz - f);
  if (f <= kL1Hz) {
    const double t = c.tcxoHz * k;
    return (t - ifHz) / t * 16777216.0;
  }
  const double t = c.tcxoHz * (1.0 - ppm * 1e-6);
  return (1.0 - (t - ifHz) / t) * 16777216.0;
}

// The drift the programmed main NCO step stands for; 0 for a step that stands for no
// plausible drift (the front end's reset value).
double ProgrammedDrift(const TSimDrvConfig& c, u32 step) {
  // The step is not quite linear in the drift (some 1e-5 ppm over a few ppm): a few secant
  // steps from 0 ppm find the drift it stands for.
  double ppm = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double s = MainStep(c, ppm);
    const double perPpm = MainStep(c, ppm + 1.0) - s;
    if (perPpm == 0.0 || !std::isfinite(perPpm)) return 0.0;
    ppm += (step - s) / perPpm;
    if (!(std::fabs(ppm) <= 200.0)) return 0.0;
  }
  return ppm;
}

double SignedStep24(u32 step) {
  step &= 0xFFFFFF;
  return step & 0x800000 ? static_cast<double>(step) - 16777216.0 : static_cast<double>(step);
}

// ---- RF front end serial line --------------------------------------------------------------

void RfReset(TSimDriver* d) {
  d->rf.inSequence = false;
  d->rf.bits = 0;
  d->rf.byte = 0;
  d->rf.ackDriven = false;
  d->rf.current.clear();
}

// A clock edge: bits on rising edges, most significant first; the ninth clock is the
// acknowledge, for which the front end holds data low from the eighth falling edge.
void RfClock(TSimDriver* d, bool clk) {
  TRfDecoder& r = d->rf;
  if (clk == r.clk) return;
  r.clk = clk;
  if (!r.inSequence) return;
  if (clk) {
    if (r.bits < 8) {
      r.byte = (r.byte << 1 | (r.data ? 1u : 0u)) & 0xFF;
      ++r.bits;
    } else if (r.bits == 8) {
      r.current.push_back(static_cast<u8>(r.byte));
      r.bits = 9;
    }
  } else if (r.bits == 8) {
    if (d->faults.refusedAcks > 0) {
      --d->faults.refusedAcks;
      r.ackDriven = false;
    } else {
      r.ackDriven = true;
    }
  } else if (r.bits == 9) {
    r.ackDriven = false;
    r.bits = 0;
    r.byte = 0;
  }
}

// A write of the data line. While the clock is high, 0 starts a sequence (a repeated start
// ends the one before) and 1 stops it: the writer may drive the level it already had (the
// front end has released the line after the acknowledge), so writes count, not edges.
void RfDataWrite(TSimDriver* d, bool data) {
  TRfDecoder& r = d->rf;
  r.data = data;
  if (!r.clk || r.bits == 9) return;
  if (!data) {
    if (r.inSequence && !r.current.empty()) d->rfSequences.push_back(r.current);
    r.inSequence = true;
    r.bits = 0;
    r.byte = 0;
    r.current.clear();
  } else if (r.inSequence) {
    d->rfSequences.push_back(r.current);
    RfReset(d);
  }
}

bool InAckClock(const TSimDriver* d) { return d->rf.inSequence && d->rf.bits >= 8; }

// One write of KIO_Cfg sets every chip line: a clock change is an edge (the data level then
// only follows), otherwise the data bit counts as a data write.
void RfChipLinesWritten(TSimDriver* d, u32 ioCfg) {
  const bool clk = (ioCfg >> d->config.chipPinClk & 1) != 0;
  const bool data = (ioCfg >> d->config.chipPinData & 1) != 0;
  if (clk != d->rf.clk) {
    d->rf.data = data;
    RfClock(d, clk);
  } else {
    RfDataWrite(d, data);
  }
}

// ---- snap capture --------------------------------------------------------------------------

// Bytes of block k: whole blocks, and a last one that holds the rest of the snap when the
// snap is not a whole number of blocks.
u32 BlockBytes(const TSimSnap& s, u32 k) {
  const u64 begin = static_cast<u64>(k) * s.unitBytes;
  return begin >= s.snapBytes ? 0 : static_cast<u32>(std::min<u64>(s.unitBytes, s.snapBytes - begin));
}

// The tick at which block k is complete (a short last block ends at its share of a block).
double BlockEndTick(const TSimSnap& s, u32 k) {
  const double share = static_cast<double>(BlockBytes(s, k)) / s.unitBytes;
  return static_cast<double>(s.startTick) + (k + share) * s.blockTicks;
}

// Renders count samples from sample index first of the snap (ticks per sample t) into scratch,
// with the rotation of the programmed main NCO drift.
void RenderSamplesAt(TSimDriver* d, double firstTick, u32 count, double ticksPerSample) {
  d->scratch.assign(2 * static_cast<size_t>(count), 0.0f);
  const TSimSnap& s = d->snap;
  if (d->config.source.render == nullptr ||
      d->config.source.render(d->config.source.context, firstTick, ticksPerSample, count,
                              d->scratch.data()) < 0) {
    std::fill(d->scratch.begin(), d->scratch.end(), 0.0f);
    return;
  }
  if (s.mainCorrectionHz == 0.0) return;
  const double t0 = (firstTick - static_cast<double>(d->config.startCounter)) / d->config.tcxoHz;
  const double dt = ticksPerSample / d->config.tcxoHz;
  // A rotator by steps, re-seeded every 1024 samples to keep its magnitude exact.
  const double w = 2.0 * std::numbers::pi * s.mainCorrectionHz * dt;
  const double cw = std::cos(w), sw = std::sin(w);
  double c = 1.0, sn = 0.0;
  for (u32 k = 0; k < count; ++k) {
    if (k % 1024 == 0) {
      const double ph = 2.0 * std::numbers::pi * std::fmod(s.mainCorrectionHz * (t0 + k * dt), 1.0);
      c = std::cos(ph);
      sn = std::sin(ph);
    }
    const double i = d->scratch[2 * k], q = d->scratch[2 * k + 1];
    d->scratch[2 * k] = static_cast<float>(i * c - q * sn);
    d->scratch[2 * k + 1] = static_cast<float>(i * sn + q * c);
    const double nc = c * cw - sn * sw;
    sn = sn * cw + c * sw;
    c = nc;
  }
}

void RenderSamples(TSimDriver* d, u64 first, u32 count, double ticksPerSample) {
  RenderSamplesAt(d, static_cast<double>(d->snap.startTick) + first * ticksPerSample, count, ticksPerSample);
}

// Where block k lies in the buffer: in place, or in its slot of the ring of a split snap that
// is longer than the buffer (the chip cycles through its snap buffers block by block).
u32 BlockOffset(const TSimSnap& s, u32 k) {
  const u32 slot = s.slots != 0 ? k % s.slots : k;
  return s.offset + slot * s.unitBytes;
}

void RenderRawBlock(TSimDriver* d, u32 k, u32 endByte) {
  TSimSnap& s = d->snap;
  const u64 samplesPerByte = 4 / s.bits;  // 2 for 2-bit, 4 for 1-bit
  const u64 firstSample = static_cast<u64>(k) * s.unitBytes * samplesPerByte;
  const u64 lastSample = static_cast<u64>(endByte) * samplesPerByte;
  const double ticksPerSample = s.msTicks / s.spm;
  u8* out = d->buffer + s.offset;
  for (u64 at = firstSample; at < lastSample; at += kRenderChunk) {
    const u32 n = static_cast<u32>(std::min<u64>(kRenderChunk, lastSample - at));
    RenderSamples(d, at, n, ticksPerSample);
    SimCapturePack(d->scratch.data(), n, s.bits, d->config.threshold2Bit, at, out);
  }
}

s8 Saturate8(double v) {
  const double r = std::nearbyint(v);
  return static_cast<s8>(std::clamp(r, -128.0, 127.0));
}

// The code offset of a gate, chips in -511.5..511.5 (signal minus replica).
double WrapChips(double x) {
  x = std::fmod(x, 1023.0);
  if (x > 511.5) x -= 1023.0;
  if (x < -511.5) x += 1023.0;
  return x;
}

// Code phase of channel p's last gate at the row that starts rowMs into the snap, with the
// window's moves.
double WindowPhase(const TSimChannelProgram& p, double rowMs) {
  const double moves = std::floor(rowMs / p.migrationMs);
  return p.codePhase + 0.5 * moves * (p.migrationDown ? -1.0 : 1.0);
}

// Rows firstRow.. of the block from the rendered samples, quantised as the chip's input.
void RowsFromSamples(TSimDriver* d, u32 firstRow, u32 rows) {
  TSimSnap& s = d->snap;
  const TSimDrvSource& src = d->config.source;
  const u32 rowBytes = s.channels * s.gates * 2;
  const u32 rowSamples = s.msPerRow * s.spm;
  const double ticksPerSample = s.msTicks / s.spm;
  const double cps = kChipsPerMs / s.spm;
  for (u32 r = 0; r < rows; ++r) {
    const u64 rowStart = static_cast<u64>(firstRow + r) * rowSamples;
    // A recorded source has samples only at its own instants: the row is correlated there (its
    // own samples that fall inside the row, the replica and carrier at their instants) and
    // scaled to the noise level of the row's sample count (a recording's samples carry more
    // signal each, so the signal level comes out the same). Samples held to the nearest of
    // them would smear the code by up to half a sample and widen the correlation peak.
    double lead = 0.0;   // chip samples from the row's start to its first sample
    double spacing = 1.0;  // chip samples per sample
    u32 n = rowSamples;
    if (src.nativeTicksPerSample > 0.0) {
      const double rowTick = static_cast<double>(s.startTick) + rowStart * ticksPerSample;
      const double k = std::ceil((rowTick - src.nativeTick) / src.nativeTicksPerSample - 1e-9);
      const double firstTick = src.nativeTick + k * src.nativeTicksPerSample;
      spacing = src.nativeTicksPerSample / ticksPerSample;
      lead = (firstTick - rowTick) / ticksPerSample;
      n = static_cast<u32>(std::max(0.0, std::ceil((rowSamples - lead) / spacing - 1e-9)));
      RenderSamplesAt(d, firstTick, n, src.nativeTicksPerSample);
    } else {
      RenderSamples(d, rowStart, rowSamples, ticksPerSample);
    }
    SimCaptureQuantise(d->scratch.data(), n, s.bits, d->config.threshold2Bit);
    const double at = static_cast<double>(rowStart) + lead;  // chip sample of the first sample
    for (u32 c = 0; c < s.channels; ++c) {
      const TSimChannelProgram& p = s.ch[c];
      if (!p.valid || n == 0) continue;
      TSimCorrChannel cc{};
      cc.code = d->codes[p.prn];
      cc.codePhase = std::fmod(WindowPhase(p, static_cast<double>(firstRow + r) * s.msPerRow) - at * cps, 1023.0);
      cc.chipsPerSample = cps * spacing;
      cc.carrierHz = p.carrierHz;
      cc.secondsPerSample = 1e-3 / s.spm * spacing;
      cc.carrierPhase = std::fmod(p.carrierPhase + p.carrierHz * at * (1e-3 / s.spm), 1.0);
      cc.gates = static_cast<int>(s.gates);
      double* out = &d->corr[static_cast<size_t>(r) * rowBytes + c * s.gates * 2];
      SimCorrelateRow(d->scratch.data(), n, cc, out);
      if (n != rowSamples) {
        // Fewer independent samples: the row's noise and signal levels of rowSamples ones.
        const double scale = std::sqrt(static_cast<double>(rowSamples) / n);
        for (u32 g = 0; g < 2 * s.gates; ++g) out[g] *= scale;
      }
    }
  }
}

// Rows firstRow.. from the source's truth: per millisecond the signal's correlation with
// each gate (triangle of the code offset, the carrier's mean over the millisecond, the data
// bit, the quantiser's gain) and per row Gaussian noise of the quantised samples' power,
// adjacent gates half correlated as half a chip apart.
void RowsFromTruth(TSimDriver* d, u32 firstRow, u32 rows) {
  TSimSnap& s = d->snap;
  const TSimDrvSource& src = d->config.source;
  const u32 rowBytes = s.channels * s.gates * 2;
  const double ticksPerSample = s.msTicks / s.spm;
  const double secondsPerSample = 1e-3 / s.spm;
  const double cps = kChipsPerMs / s.spm;
  // Quantiser of unit-power complex noise: sigma^2 = 1/2 per component.
  const double sigma = std::sqrt(0.5);
  const double t = d->config.threshold2Bit;
  const double f0 = 1.0 / (sigma * std::sqrt(2.0 * std::numbers::pi));
  const double fT = f0 * std::exp(-t * t / (2.0 * sigma * sigma));
  const double gain = src.noise ? (s.bits == 1 ? 2.0 * f0 : 2.0 * f0 + 4.0 * fT) : 1.0;
  const double power = s.bits == 1 ? 1.0 : 1.0 + 8.0 * std::erfc(t / (sigma * std::sqrt(2.0)));
  const double noiseSigma = std::sqrt(s.msPerRow * s.spm * power);
  std::normal_distribution<double> normal(0.0, 1.0);
  TSimDrvSignalTruth truth[33];
  TSimDrvSignalTruth edge[2][33];  // at the millisecond's start and end, read when needed
  double u[2 * 16];
  for (u32 r = 0; r < rows; ++r) {
    double* row = &d->corr[static_cast<size_t>(r) * rowBytes];
    const double rowMs = static_cast<double>(firstRow + r) * s.msPerRow;
    for (u32 m = 0; m < s.msPerRow; ++m) {
      const double midSample = (rowMs + m) * s.spm + 0.5 * s.spm;
      const double midTick = static_cast<double>(s.startTick) + midSample * ticksPerSample;
      if (src.truth(src.context, midTick, truth) < 0) continue;
      const double absSeconds = (midTick - static_cast<double>(d->config.startCounter)) / d->config.tcxoHz;
      bool edgeRead[2] = {false, false};
      bool edgeOk[2] = {false, false};
      for (u32 c = 0; c < s.channels; ++c) {
        const TSimChannelProgram& p = s.ch[c];
        if (!p.valid || !truth[p.prn].present) continue;
        const TSimDrvSignalTruth& tr = truth[p.prn];
        const double df = tr.dopplerHz + s.mainCorrectionHz - p.carrierHz;
        const double x = std::numbers::pi * df * 1e-3;
        const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
        const double phase = tr.carrierPhase + s.mainCorrectionHz * absSeconds -
                             (p.carrierPhase + p.carrierHz * midSample * secondsPerSample);
        const double turn = 2.0 * std::numbers::pi * (phase - std::floor(phase));
        // Amplitude per sample at the chip's rate for the C/N0 against unit noise power.
        const double amplitude = std::sqrt(std::pow(10.0, tr.cn0 / 10.0) / (s.spm * 1000.0));
        // A data bit that begins inside this millisecond (at a code epoch): the correlator sums
        // the parts of both bits, which places the bit edge to a fraction of a millisecond.
        double bitSign = tr.bit ? -1.0 : 1.0;
        const double before = 0.5 - tr.bitMs;            // ms of the earlier bit
        const double after = tr.bitMs - (kBitMs - 0.5);  // ms of the next bit
        if (before > 0.0 || after > 0.0) {
          const int side = before > 0.0 ? 0 : 1;
          if (!edgeRead[side]) {
            const double half = 0.5 * s.spm * ticksPerSample;
            edgeOk[side] = src.truth(src.context, midTick + (side == 0 ? -half : half), edge[side]) >= 0;
            edgeRead[side] = true;
          }
          const TSimDrvSignalTruth& o = edge[side][p.prn];
          if (edgeOk[side] && o.present && o.bit != tr.bit) {
            bitSign *= 1.0 - 2.0 * std::min(1.0, side == 0 ? before : after);
          }
        }
        const double a = s.spm * gain * amplitude * bitSign * sinc;
        const double replica = midSample * cps - WindowPhase(p, rowMs);
        for (u32 g = 0; g < s.gates; ++g) {
          // The triangle is the mean over the samples' places within their chips; the sample
          // path's own values step around it with those places.
          const double off = WrapChips(tr.codePhase - replica - 0.5 * (s.gates - 1 - g));
          const double tri = std::max(0.0, 1.0 - std::fabs(off));
          row[c * s.gates * 2 + 2 * g] += a * tri * std::cos(turn);
          row[c * s.gates * 2 + 2 * g + 1] += a * tri * std::sin(turn);
        }
      }
    }
    if (!src.noise) continue;
    for (u32 c = 0; c < s.channels; ++c) {
      if (!s.ch[c].valid) continue;
      for (u32 g = 0; g <= s.gates; ++g) {
        u[2 * g] = normal(d->rng);
        u[2 * g + 1] = normal(d->rng);
      }
      for (u32 g = 0; g < s.gates; ++g) {
        row[c * s.gates * 2 + 2 * g] += noiseSigma * (u[2 * g] + u[2 * g + 2]) / std::sqrt(2.0);
        row[c * s.gates * 2 + 2 * g + 1] += noiseSigma * (u[2 * g + 1] + u[2 * g + 3]) / std::sqrt(2.0);
      }
    }
  }
}

void RenderCorrelationBlock(TSimDriver* d, u32 k, u32 endByte) {
  TSimSnap& s = d->snap;
  const u32 rowBytes = s.channels * s.gates * 2;
  const u32 firstRow = k * s.unitBytes / rowBytes;
  const u32 endRow = endByte / rowBytes;
  if (endRow <= firstRow) return;
  const u32 rows = endRow - firstRow;
  d->corr.assign(static_cast<size_t>(rows) * rowBytes, 0.0);
  if (d->config.correlationFromTruth && d->config.source.truth != nullptr) {
    RowsFromTruth(d, firstRow, rows);
  } else {
    RowsFromSamples(d, firstRow, rows);
  }
  // Normalisation: the chip keeps each channel's exponent, or with read-back on picks the
  // largest one (0..7) that keeps the block within 8 bits and reports it in NormSat.
  const bool adapt = (Reg(d, kSimRegControl + 4) & kSimControlNormReadBack) != 0;
  u64 norm = u64{Reg(d, kSimRegNormSat)} | u64{Reg(d, kSimRegNormSat + 4)} << 32;
  u8* out = d->buffer + BlockOffset(s, k);
  for (u32 c = 0; c < s.channels; ++c) {
    u32 e = s.ch[c].exponent;
    if (adapt) {
      double peak = 0.0;
      for (u32 r = 0; r < rows; ++r)
        for (u32 g = 0; g < 2 * s.gates; ++g)
          peak = std::max(peak, std::fabs(d->corr[static_cast<size_t>(r) * rowBytes + c * s.gates * 2 + g]));
      e = 7;
      while (e > 0 && peak * std::ldexp(1.0, static_cast<int>(e) - kCorrShift) > 127.0) --e;
      norm = (norm & ~(u64{7} << (3 * c))) | u64{e} << (3 * c);
    }
    const double scale = std::ldexp(1.0, static_cast<int>(e) - kCorrShift);
    for (u32 r = 0; r < rows; ++r) {
      const double* v = &d->corr[static_cast<size_t>(r) * rowBytes + c * s.gates * 2];
      for (u32 g = 0; g < s.gates; ++g) {
        u8* at = out + static_cast<size_t>(r) * rowBytes + (c * s.gates + s.gates - 1 - g) * 2;
        at[0] = static_cast<u8>(Saturate8(v[2 * g + 1] * scale));  // Q at the lower address
        at[1] = static_cast<u8>(Saturate8(v[2 * g] * scale));      // I at the higher
      }
    }
  }
  Reg(d, kSimRegNormSat) = static_cast<u32>(norm);
  Reg(d, kSimRegNormSat + 4) = static_cast<u32>(norm >> 32) & 0xFFFF;
}

// Data bytes of block k (up to end, a byte offset in the snap).
s64 ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return s64{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void RenderBlock(TSimDriver* d, u32 k, u32 end) {
  if (d->buffer == nullptr) return;
  const s64 start = ThreadCpuNs();
  if (d->snap.correlation) {
    RenderCorrelationBlock(d, k, end);
  } else {
    RenderRawBlock(d, k, end);
  }
  d->renderCpuNs[static_cast<long>(syscall(SYS_gettid))] += ThreadCpuNs() - start;
}

// Brings the snap up to the counter's present: renders the blocks that are complete.
void UpdateLocked(TSimDriver* d) {
  TSimSnap& s = d->snap;
  if (!s.prepared || s.cancelled) return;
  const double now = static_cast<double>(CounterAtNs(d->config, NowNsLocked(d)) & kCounterMask);
  while (s.done < s.blocks && BlockEndTick(s, s.done) <= now) {
    RenderBlock(d, s.done, s.done * s.unitBytes + BlockBytes(s, s.done));
    // The short last block of a shortened ring holds no stale rows behind its end.
    if (s.slots != 0 && d->buffer != nullptr && BlockBytes(s, s.done) < s.unitBytes) {
      std::memset(d->buffer + BlockOffset(s, s.done) + BlockBytes(s, s.done), 0,
                  s.unitBytes - BlockBytes(s, s.done));
    }
    ++s.done;
    ++d->blocksDone;
    ++d->dataReady;
    Reg(d, kSimRegRawInt) |= kSimIntBlock;
    if (s.done == s.blocks) Reg(d, kSimRegRawInt) |= kSimIntSnap;
  }
}

void DropSnap(TSimDriver* d) {
  d->snap.prepared = false;
  d->snap.cancelled = false;
  QkOsConditionNotifyAll(&d->cond);
}

TSimChannelProgram ReadChannel(TSimDriver* d, u32 c) {
  TSimChannelProgram p{};
  const u32 ncoLow = Reg(d, kSimRegNcoData + 4 * c);
  const u32 ncoHigh = Reg(d, kSimRegNcoData + 4 * c + kSimRegNcoDataHighOffset);
  const u32 step = (ncoLow >> 24) | (ncoHigh & 0xFFFF) << 8;
  p.carrierHz = -SignedStep24(step) * kChannelNcoRate / kChannelNcoScale;
  p.carrierPhase = (ncoLow & 0xFFFFFF) / 16777216.0;
  p.valid = SimGoldDecode(&d->gold, Reg(d, kSimRegGoldData + 4 * c), &p.prn, &p.codePhase) == 0;
  const u32 mig = Reg(d, kSimRegRangeMigration + 4 * c);
  p.migrationMs = (mig & 0x7FFF) + 1;
  p.migrationDown = (mig >> 31) != 0;
  const u64 norm = u64{Reg(d, kSimRegNormSat)} | u64{Reg(d, kSimRegNormSat + 4)} << 32;
  p.exponent = static_cast<u32>(norm >> (3 * c) & 7);
  return p;
}

int PrepareReceive(TSimDriver* d, const u32* w) {
  const u32 bytes = w[0], block = w[1], offset = w[3];
  if (d->buffer == nullptr || !d->timerArmed || bytes == 0) return EQkInvalidArgument;
  const bool split = block != 0 && block < bytes;
  const u64 room = offset < d->bufferBytes ? d->bufferBytes - offset : 0;
  // A split correlation snap longer than the buffer goes block by block through a ring of at
  // least two block slots; raw snaps and unsplit ones must fit whole.
  u32 slots = 0;
  if (static_cast<u64>(bytes) > room) {
    const bool correlation = (Reg(d, kSimRegControl) & kSimControlCorrelation) != 0;
    if (!split || !correlation || room / block < 2) return EQkInvalidArgument;
    slots = static_cast<u32>(room / block);
  }
  TSimSnap s{};
  const u32 control = Reg(d, kSimRegControl);
  const u32 controlHigh = Reg(d, kSimRegControl + 4);
  static constexpr u32 kRates[4] = {1023, 1024, 2046, 2048};
  s.spm = kRates[control >> 9 & 3];
  s.bits = (control & kSimControlOneBit) ? 1 : 2;
  s.correlation = (control & kSimControlCorrelation) != 0;
  s.gates = 2 * (control >> 27 & 7) + 1;
  s.msPerRow = (control >> 25 & 3) + 1;
  s.channels = (controlHigh & 0xF) + 1;
  const u32 cycles = Reg(d, kSimRegCyclesInMs);
  s.msTicks = (cycles != 0 ? cycles : 10u * d->config.tcxoHz) / 10000.0;
  s.startTick = (u64{Reg(d, kSimRegTimerStart + 4)} << 32 | Reg(d, kSimRegTimerStart)) & kCounterMask;
  s.offset = offset;
  s.snapBytes = bytes;
  s.unitBytes = (block == 0 || block > bytes) ? bytes : block;
  s.blocks = (bytes + s.unitBytes - 1) / s.unitBytes;
  s.slots = slots;
  if (s.correlation) {
    const u32 rowBytes = s.channels * s.gates * 2;
    s.blockTicks = static_cast<double>(s.unitBytes / rowBytes) * s.msPerRow * s.msTicks;
    for (u32 c = 0; c < s.channels; ++c) s.ch[c] = ReadChannel(d, c);
  } else {
    s.blockTicks = static_cast<double>(s.unitBytes) * (4 / s.bits) * s.msTicks / s.spm;
  }
  s.mainCorrectionHz = ProgrammedDrift(d->config, Reg(d, kSimRegNcoStep)) * 1e-6 * kL1Hz;
  s.prepared = true;
  // The buffer past the blocks holds no data.
  std::memset(d->buffer + offset, 0, slots != 0 ? static_cast<size_t>(slots) * s.unitBytes : bytes);
  d->snap = s;
  d->timerArmed = false;
  ++d->snapsStarted;
  Reg(d, kSimRegRawInt) &= ~(kSimIntBlock | kSimIntSnap);
  return 0;
}

void Cancel(TSimDriver* d, u32 keep) {
  TSimSnap& s = d->snap;
  if (!s.prepared || s.cancelled) return;
  UpdateLocked(d);
  const u32 data = s.snapBytes;
  keep = std::min(keep, data);
  const u32 doneBytes = s.done * s.unitBytes;
  if (s.slots != 0 && keep > doneBytes) {
    // A ring shortened ahead of its present: rendered at once, the later blocks would overwrite
    // slots whose blocks the host has not read yet. The snap runs on in time to the kept end.
    s.snapBytes = keep;
    s.blocks = (keep + s.unitBytes - 1) / s.unitBytes;
    QkOsConditionNotifyAll(&d->cond);
    return;
  }
  if (keep > doneBytes) {
    for (u32 k = s.done; k * s.unitBytes < keep; ++k) RenderBlock(d, k, std::min((k + 1) * s.unitBytes, keep));
  }
  // What was never written reads as 0. Blocks already written stay as they are, as in the
  // chip's memory, even when the cancel keeps less of them: the host may still be reading them.
  // (A ring's later slots hold the host's earlier blocks: nothing there is cleared.)
  const u32 written = std::max(keep, doneBytes);
  if (d->buffer != nullptr && s.slots == 0 && written < data) {
    std::memset(d->buffer + s.offset + written, 0, data - written);
  }
  s.keepBytes = keep;
  s.cancelled = true;
  QkOsConditionNotifyAll(&d->cond);
}

// Waits for block k within timeoutMs; the status and the reply words.
s32 WaitReceive(TSimDriver* d, std::unique_lock<std::mutex>& lock, u32 timeoutMs, u32 k,
                u32* blockOffset, u32* length) {
  if (d->faults.resumePending) return EQkSystemResumes;
  if (d->faults.overruns > 0) {
    --d->faults.overruns;
    ++d->overruns;
    return kSimDrvOverrun;
  }
  const s64 deadline = NowNsLocked(d) + s64{timeoutMs} * 1000000;
  const bool forcedTimeout = d->faults.lost || d->faults.waitTimeouts > 0;
  if (!d->faults.lost && forcedTimeout) --d->faults.waitTimeouts;
  for (;;) {
    UpdateLocked(d);
    TSimSnap& s = d->snap;
    if (!forcedTimeout && s.prepared) {
      if (k >= s.blocks) return EQkInvalidArgument;
      *blockOffset = BlockOffset(s, k);
      if (s.cancelled) {
        *length = s.keepBytes;
        return EQkCanceled;
      }
      if (s.done > k) {
        *length = BlockBytes(s, k);
        return 0;
      }
    }
    s64 until = deadline;
    if (!forcedTimeout && s.prepared && k < s.blocks) {
      // The block ends when the whole-tick counter reaches its end tick. With an oscillator
      // off nominal the end tick has a fraction: waking at that fraction's instant would find
      // the counter a tick short and wait there again without the time moving on.
      const double endTick = std::ceil(BlockEndTick(s, k));
      s64 end = static_cast<s64>(std::ceil(SimDrvTickToNs(d, endTick)));
      for (int ns = 0; ns < 1000 && static_cast<double>(CounterAtNs(d->config, end) & kCounterMask) < endTick; ++ns) {
        ++end;
      }
      until = std::min(until, end);
    }
    const s64 now = NowNsLocked(d);
    if (now >= deadline) return EQkTimeout;
    if (OwnClock(d)) {
      d->virtualNs = std::max(now, until);
    } else {
      // A platform wait: on the virtual clock the snap ends exactly at its last block's
      // moment, however long rendering takes.
      const int rc = QkOsConditionWait(&d->cond, lock, d->baseNs + std::max(now, until));
      if (rc == EQkDeadlock) return EQkDeadlock;
    }
  }
}

void FillStatus(TSimDriver* d, u8* rec) {
  UpdateLocked(d);
  const TSimSnap& s = d->snap;
  u32 requested = 4, transferred = 0, index = 0, total = 0;
  if (s.prepared) {
    requested = BlockBytes(s, std::min(s.done, s.blocks - 1));
    if (s.cancelled) {
      transferred = requested = s.keepBytes;
      total = s.keepBytes;
    } else if (s.done >= s.blocks) {
      transferred = requested;
      index = s.blocks - 1;
      total = s.snapBytes;
    } else {
      index = s.done;
      const double now = static_cast<double>(CounterAtNs(d->config, NowNsLocked(d)) & kCounterMask);
      const double begin = static_cast<double>(s.startTick) + s.done * s.blockTicks;
      const double part = std::clamp((now - begin) / (BlockEndTick(s, s.done) - begin), 0.0, 1.0);
      transferred = std::min(static_cast<u32>(part * requested), requested - 1);
      total = s.done * s.unitBytes + transferred;
    }
  }
  if (d->faults.lost || d->faults.stalledStatus > 0) {
    // A snap that does not end: nothing of the block has arrived.
    if (!d->faults.lost) --d->faults.stalledStatus;
    if (requested == 0) requested = 4;
    transferred = 0;
  }
  Wr32(rec + 4, d->snapsStarted);
  Wr32(rec + 8, d->blocksDone);
  Wr32(rec + 12, d->overruns);
  Wr32(rec + 32, requested);
  Wr32(rec + 36, transferred);
  Wr32(rec + 40, s.snapBytes);
  Wr32(rec + 44, d->dataReady);
  Wr32(rec + 48, index);
  Wr32(rec + 52, total);
}

void WriteText(u8* at, const char* text) {
  std::memset(at, 0, 32);
  std::memcpy(at, text, std::min<size_t>(31, std::strlen(text)));
}

s32 ReadRegister(TSimDriver* d, u32 address, u32* value) {
  if (!SimChipRegisterWordValid(address)) return EQkInvalidArgument;
  if (!d->powered) {
    *value = 0;
    return 0;
  }
  UpdateLocked(d);
  *value = Reg(d, address);
  // The interrupt source register shows the raised bits that are enabled.
  if (address == kSimRegIntSrc) *value = Reg(d, kSimRegRawInt) & Reg(d, kSimRegIntEn);
  if (address == kSimRegIoCfg && InAckClock(d) && d->rf.ackDriven) {
    *value &= ~(1u << d->config.chipPinData);
  }
  return 0;
}

s32 WriteRegister(TSimDriver* d, u32 address, u32 value) {
  if (!SimChipRegisterWordValid(address)) return EQkInvalidArgument;
  if (!d->powered) return 0;
  switch (address) {
    case kSimRegCapturedTimer:
    case kSimRegCapturedTimer + 4: {
      const u64 c = VisibleCounterLocked(d);
      Reg(d, kSimRegCapturedTimer) = static_cast<u32>(c);
      Reg(d, kSimRegCapturedTimer + 4) = static_cast<u32>(c >> 32);
      return 0;
    }
    case kSimRegTimerStart:
    case kSimRegTimerStart + 4:
      Reg(d, address) = value;
      d->timerArmed = true;
      return 0;
    case kSimRegIntClr:
      Reg(d, kSimRegRawInt) &= ~value;
      if ((value & kSimIntRfAck) != 0 && InAckClock(d) && d->rf.ackDriven) {
        Reg(d, kSimRegRawInt) |= kSimIntRfAck;
      }
      return 0;
    case kSimRegIoCfg:
      Reg(d, address) = value;
      RfChipLinesWritten(d, value);
      return 0;
    case kSimRegHwVersion:
      return 0;  // read-only
    default:
      Reg(d, address) = value;
      return 0;
  }
}

// The request proper; the status word, or kCallFailed.
constexpr s32 kCallFailed = INT32_MIN;

s32 Execute(TSimDriver* d, std::unique_lock<std::mutex>& lock, u32 code, u8* b, u32 length) {
  u32 w[6];
  for (int i = 0; i < 6; ++i) w[i] = Rd32(b + 4 * i);
  const auto needs = [length](u32 end) { return end <= length; };
  switch (code) {
    case ESimCmdInit:
      PowerOnRegisters(d);
      return 0;
    case ESimCmdStop:
      DropSnap(d);
      return 0;
    case ESimCmdReset: {
      if (w[0] > 2) return EQkInvalidArgument;
      // A plain reset clears the whole register file. The semi reset and the reset after a
      // power cycle reset the correlator only: the oscillator, its counter and the main NCO
      // run on, so the counter's tie to GPS time survives the error handling.
      const u32 counterEnable = Reg(d, kSimRegControl + 4) & kSimControlCounterEnable;
      const u32 cycles = Reg(d, kSimRegCyclesInMs);
      const u32 step = Reg(d, kSimRegNcoStep);
      PowerOnRegisters(d);
      if (w[0] != 0) {
        Reg(d, kSimRegControl + 4) |= counterEnable;
        Reg(d, kSimRegCyclesInMs) = cycles;
        Reg(d, kSimRegNcoStep) = step;
      }
      DropSnap(d);
      return 0;
    }
    case ESimCmdPowerUp:
    case ESimCmdPowerDown:
      return 0;
    case ESimCmdStatus: {
      if (!needs(kSimDrvOutputBytes)) return kCallFailed;
      if (d->faults.badStatus != 0) {
        const s32 st = d->faults.badStatus;
        d->faults.badStatus = 0;
        return st;
      }
      FillStatus(d, b + kSimDrvStatusRecordOffset);
      return 0;
    }
    case ESimCmdGpioSet:
      d->gpio[w[0]] = w[1];
      if (w[0] == d->config.gpioClk) RfClock(d, w[1] != 0);
      if (w[0] == d->config.gpioData) RfDataWrite(d, w[1] != 0);
      if (w[0] == d->config.gpioReset && w[1] == 0) RfReset(d);
      return 0;
    case ESimCmdGpioGet: {
      if (!needs(24)) return kCallFailed;
      u32 v = d->gpio[w[0]];
      if (w[0] == d->config.gpioData && InAckClock(d)) v = d->rf.ackDriven ? 0 : 1;
      Wr32(b + 20, v);
      return 0;
    }
    case ESimCmdGpioModeSet:
      d->gpioMode[w[0]] = w[2];
      return 0;
    case ESimCmdGetVersion: {
      if (!needs(216)) return kCallFailed;
      static constexpr const char* kTexts[6] = {"SIM-1.0", "1", "2026-01-01", "00:00:00",
                                                "release", "sorvane-sim"};
      for (int i = 0; i < 6; ++i) WriteText(b + 24 + 32 * i, kTexts[i]);
      return 0;
    }
    case ESimCmdCpuRevision:
      if (!needs(256)) return kCallFailed;
      WriteText(b + 224, d->cpuRevision);
      return 0;
    case ESimCmdReadRtc: {
      if (!needs(288)) return kCallFailed;
      // The chip's real-time clock follows the engine's view of the OS clock.
      timespec realtime{};
      QkOsClockGetRealtime(&realtime);
      const std::time_t t = realtime.tv_sec;
      std::tm tm{};
      gmtime_r(&t, &tm);
      const u32 v[6] = {static_cast<u32>(tm.tm_year + 1900), static_cast<u32>(tm.tm_mon + 1),
                        static_cast<u32>(tm.tm_mday), static_cast<u32>(tm.tm_hour),
                        static_cast<u32>(tm.tm_min), static_cast<u32>(tm.tm_sec)};
      for (int i = 0; i < 6; ++i) Wr32(b + 256 + 4 * i, v[i]);
      Wr32(b + 284, 0);
      return 0;
    }
    case ESimCmdReadMem:
      if (!needs(224)) return kCallFailed;
      Wr32(b + 220, 0);
      return 0;
    case ESimCmdAllocBuff: {
      if (d->faults.allocBusy > 0) {
        --d->faults.allocBusy;
        return EQkNotSupported;
      }
      if (d->buffer != nullptr) return EQkNotSupported;
      if (w[0] == 0) return EQkInvalidArgument;
      const u32 rounded = (w[0] + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
      void* p = std::aligned_alloc(kBufferAlign, rounded);
      if (p == nullptr) return EQkNoMemory;
      std::memset(p, 0, rounded);
      d->buffer = static_cast<u8*>(p);
      d->bufferBytes = w[0];
      // A correlation block is rendered in doubles, one per byte, before it is quantised, and a
      // block is at most the buffer (plus a partial row): its scratch is sized and touched here
      // once, so a long run's first larger block neither grows nor first touches it.
      d->corr.assign(static_cast<size_t>(rounded) + kMaxRowBytes, 0.0);
      return 0;
    }
    case ESimCmdFreeBuff:
      DropSnap(d);
      std::free(d->buffer);
      d->buffer = nullptr;
      d->bufferBytes = 0;
      std::vector<double>().swap(d->corr);
      return 0;
    case ESimCmdReadReg: {
      if (!needs(224)) return kCallFailed;
      u32 v = 0;
      const s32 st = ReadRegister(d, w[0], &v);
      Wr32(b + 220, v);
      return st;
    }
    case ESimCmdWriteReg:
      return WriteRegister(d, w[0], w[1]);
    case ESimCmdPrepareReceive:
      return PrepareReceive(d, w);
    case ESimCmdWaitRcv: {
      if (!needs(16)) return kCallFailed;
      u32 offset = 0, len = 0;
      const s32 st = WaitReceive(d, lock, w[0], w[1], &offset, &len);
      Wr32(b + 8, offset);
      Wr32(b + 12, len);
      return st;
    }
    case ESimCmdCancelReceive:
      Cancel(d, w[0]);
      return 0;
    case ESimCmdResumeClear:
      d->faults.resumePending = false;
      return 0;
    case ESimCmdTcxoEnable:
      d->tcxoEnabled = b[0] == 1;
      return 0;
    case ESimCmdRfWriteControl:
      d->rfControl.push_back(static_cast<u8>(w[1]));
      return 0;
    case ESimCmdPowerOff:
      d->powered = false;
      d->tcxoEnabled = false;
      std::memset(d->reg, 0, sizeof d->reg);
      DropSnap(d);
      return 0;
    case ESimCmdPowerOn:
      if (!d->powered) {
        d->powered = true;
        PowerOnRegisters(d);
      }
      return 0;
    case ESimCmdWrite:
    case ESimCmdRecordStart:
    case ESimCmdRecordWait:
    case ESimCmdRecordStop:
    case ESimCmdClearOverrun:
    case ESimCmdCounterReset:
    case ESimCmdDmaTest:
      return 0;
    default:
      return kCallFailed;
  }
}

}  // namespace

void SimDrvConfigDefaults(TSimDrvConfig* c) {
  *c = TSimDrvConfig{};
  c->tcxoHz = 16368000;
  c->truePpm = 0.0;
  c->startCounter = 0x100000000ull;
  c->virtualClock = false;
  c->hwVersion = kSimHwVersionDefault;
  std::strcpy(c->cpuRevision, "SIM-X86-64");
  c->gpioCs = 513;
  c->gpioClk = 898;
  c->gpioData = 273;
  c->gpioReset = 385;
  c->chipPinClk = 2;
  c->chipPinData = 3;
  c->loHz = 1579512000ull;
  c->threshold2Bit = 0.7071f;
}

int SimDrvCreate(const TSimDrvConfig* config, TSimDriver** out) {
  if (config == nullptr || out == nullptr) return EQkInvalidArgument;
  TSimDriver* d = new (std::nothrow) TSimDriver;
  if (d == nullptr) return EQkNoMemory;
  d->config = *config;
  d->cond.name = "snap";
  d->baseNs = QkOsClockMonotonicNs();
  d->baseVirtual = QkOsClockIsVirtual() != 0;
  d->hwVersion = config->hwVersion;
  std::memcpy(d->cpuRevision, config->cpuRevision, sizeof d->cpuRevision);
  d->cpuRevision[31] = '\0';
  SimGoldTablesBuild(&d->gold);
  for (int p = 1; p <= 32; ++p) SkyCaCodeGenerate(p, d->codes[p]);
  d->rng.seed(config->source.seed);
  PowerOnRegisters(d);
  *out = d;
  return 0;
}

void SimDrvDestroy(TSimDriver** driver) {
  if (driver == nullptr || *driver == nullptr) return;
  std::free((*driver)->buffer);
  delete *driver;
  *driver = nullptr;
}

int SimDrvRequest(TSimDriver* d, u32 code, u8* buffer, u32 length) {
  if (d == nullptr || buffer == nullptr || length < 4) return EQkGeneralError;
  std::unique_lock<std::mutex> lock(d->mu);
  TSimDrvLogEntry e{};
  e.code = code;
  for (int i = 0; i < 6; ++i) e.words[i] = 4u * i + 4 <= length ? Rd32(buffer + 4 * i) : 0;
  const s32 status = Execute(d, lock, code, buffer, length);
  if (status == kCallFailed) {
    e.result = EQkGeneralError;
  } else {
    Wr32(buffer, static_cast<u32>(status));
    e.status = status;
  }
  if (d->log.size() == kSimDrvLogCapacity) d->log.pop_front();
  d->log.push_back(e);
  return e.result;
}

int SimDrvCall(TSimDriver* d, u32 code, std::initializer_list<u32> words, u8* reply, s32* status) {
  std::memset(reply, 0, kSimDrvOutputBytes);
  u32 i = 0;
  for (u32 w : words) {
    if (i == 6) break;
    Wr32(reply + 4 * i++, w);
  }
  const int rc = SimDrvRequest(d, code, reply, kSimDrvOutputBytes);
  if (status != nullptr) *status = static_cast<s32>(Rd32(reply));
  return rc;
}

u8* SimDrvMap(TSimDriver* d, u32 length) {
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->buffer == nullptr || length > d->bufferBytes) return nullptr;
  return d->buffer;
}

void SimDrvAdvance(TSimDriver* d, s64 ns) {
  if (QkOsClockIsVirtual()) {
    // The chip is a view of the process clock: the caller sleeps while the others run on.
    if (ns > 0) QkOsClockSleepNs(ns);
    return;
  }
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->config.virtualClock && ns > 0) d->virtualNs += ns;
  QkOsConditionNotifyAll(&d->cond);
}

s64 SimDrvNowNs(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  return NowNsLocked(d);
}

u64 SimDrvCounterNow(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  return CounterAtNs(d->config, NowNsLocked(d));
}

double SimDrvTickToNs(const TSimDriver* d, double tick) {
  return (tick - static_cast<double>(d->config.startCounter)) * 1e9 / TickRate(d->config);
}

u32 SimDrvLogCount(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  return static_cast<u32>(d->log.size());
}

bool SimDrvLogAt(TSimDriver* d, u32 i, TSimDrvLogEntry* out) {
  std::lock_guard<std::mutex> lock(d->mu);
  if (i >= d->log.size()) return false;
  *out = d->log[i];
  return true;
}

void SimDrvLogClear(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->log.clear();
}

const char* SimDrvCommandName(u32 code) {
  switch (code) {
    case ESimCmdInit: return "QKX_IOCTL_INIT";
    case ESimCmdStop: return "QKX_IOCTL_STOP";
    case ESimCmdWrite: return "QKX_IOCTL_WRITE";
    case ESimCmdPrepareReceive: return "QKX_IOCTL_PREPARE_RECEIVE";
    case ESimCmdReset: return "QKX_IOCTL_RESET";
    case ESimCmdPowerUp: return "QKX_IOCTL_POWER_UP";
    case ESimCmdStatus: return "QKX_IOCTL_STATUS";
    case ESimCmdGpioSet: return "QKX_IOCTL_GPIO_SET";
    case ESimCmdGpioGet: return "QKX_IOCTL_GPIO_GET";
    case ESimCmdGpioModeSet: return "QKX_IOCTL_GPIO_MODE_SET";
    case ESimCmdRecordStart: return "QKX_IOCTL_RECORD_START";
    case ESimCmdRecordWait: return "QKX_IOCTL_RECORD_WAIT";
    case ESimCmdRecordStop: return "QKX_IOCTL_RECORD_STOP";
    case ESimCmdGetVersion: return "QKX_IOCTL_GET_VERSION";
    case ESimCmdClearOverrun: return "QKX_IOCTL_CLEAR_OVERRUN";
    case ESimCmdWaitRcv: return "QKX_IOCTL_WAIT_RCV";
    case ESimCmdCancelReceive: return "QKX_IOCTL_CANCEL_RECEIVE";
    case ESimCmdAllocBuff: return "QKX_IOCTL_ALLOC_BUFF";
    case ESimCmdFreeBuff: return "QKX_IOCTL_FREE_BUFF";
    case ESimCmdReadReg: return "QKX_IOCTL_READ_REG";
    case ESimCmdWriteReg: return "QKX_IOCTL_WRITE_REG";
    case ESimCmdPowerDown: return "QKX_IOCTL_POWER_DOWN";
    case ESimCmdCounterReset: return "QKX_IOCTL_COUNTER_RESET";
    case ESimCmdReadMem: return "QKX_IOCTL_READ_MEM";
    case ESimCmdReadRtc: return "QKX_IOCTL_READ_RTC";
    case ESimCmdCpuRevision: return "QKX_IOCTL_CPU_REVISION";
    case ESimCmdResumeClear: return "QKX_IOCTL_RESUME_CLEAR";
    case ESimCmdTcxoEnable: return "QKX_IOCTL_TCXO_ENABLE";
    case ESimCmdPowerOff: return "QKX_IOCTL_POWER_OFF";
    case ESimCmdPowerOn: return "QKX_IOCTL_POWER_ON";
    case ESimCmdRfWriteControl: return "QKX_IOCTL_RF_WRITE_CONTROL";
    case ESimCmdDmaTest: return "QKX_IOCTL_DMA_TEST";
    default: return "";
  }
}

void SimDrvFaultsSet(TSimDriver* d, const TSimDrvFaults* faults) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->faults = *faults;
}

void SimDrvSetHwVersion(TSimDriver* d, u32 value) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->hwVersion = value;
  Reg(d, kSimRegHwVersion) = value;
}

void SimDrvSetCpuRevision(TSimDriver* d, const char* text) {
  std::lock_guard<std::mutex> lock(d->mu);
  std::memset(d->cpuRevision, 0, sizeof d->cpuRevision);
  std::memcpy(d->cpuRevision, text, std::min<size_t>(31, std::strlen(text)));
}

u32 SimDrvRegister(TSimDriver* d, u32 address) {
  std::lock_guard<std::mutex> lock(d->mu);
  return address < kSimRegSpaceBytes ? Reg(d, address) : 0;
}

u32 SimDrvRfSequenceCount(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  return static_cast<u32>(d->rfSequences.size());
}

int SimDrvRfSequence(TSimDriver* d, u32 i, u8* bytes, u32 capacity) {
  std::lock_guard<std::mutex> lock(d->mu);
  if (i >= d->rfSequences.size()) return -1;
  const std::vector<u8>& s = d->rfSequences[i];
  std::memcpy(bytes, s.data(), std::min<size_t>(capacity, s.size()));
  return static_cast<int>(s.size());
}

u32 SimDrvRfControlCount(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  return static_cast<u32>(d->rfControl.size());
}

s64 SimDrvRenderCpuNs(TSimDriver* d, long threadId) {
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> lock(d->mu);
  const auto it = d->renderCpuNs.find(threadId);
  return it == d->renderCpuNs.end() ? 0 : it->second;
}

int SimDrvRfControlByte(TSimDriver* d, u32 i) {
  std::lock_guard<std::mutex> lock(d->mu);
  return i < d->rfControl.size() ? d->rfControl[i] : -1;
}

u32 SimDrvChannelNcoStep(double hz) {
  const double q = std::fabs(hz) / kChannelNcoRate * kChannelNcoScale;
  return static_cast<u32>(hz <= 0.0 ? q : kChannelNcoScale - q) & 0xFFFFFF;
}

double SimDrvMainNcoDrift(TSimDriver* d) {
  std::lock_guard<std::mutex> lock(d->mu);
  return ProgrammedDrift(d->config, Reg(d, kSimRegNcoStep));
}

u32 SimDrvMainNcoStep(const TSimDriver* d, double ppm) {
  return static_cast<u32>(std::floor(MainStep(d->config, ppm) + 0.5));
}
