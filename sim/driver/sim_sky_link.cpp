// Feeds the simulated chip from a sky source (see sim_sky_link.h).
#include "sim/driver/sim_sky_link.h"

#include <cmath>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "common/log.h"
#include "common/result_codes.h"
#include "sim/sky/ca_code.h"

namespace {
constexpr double kSkyRate = 1.024e6;  // the sky's samples per second of receiver time
constexpr double kCodeChips = 1023.0;
constexpr u32 kGaussTable = 1u << 16;
}  // namespace

struct TSimDrvSkyLink {
  TSkySource* source;
  bool hasTruth;  // a sky (not a file): render at the exact instants from its truth
  double tcxoHz;
  double startCounter;
  double clockOffset;
  bool noise;
  u64 seed;                           // the scenario's noise seed
  s64 fileSamples;                    // a file's length in samples, -1 for the sky
  bool endReported;                   // the line for playing past the file's end was written
  bool readFailReported;              // the line for a failed read was written
  u64 noiseState;                     // xorshift state picking from the noise table
  float gauss[kGaussTable];           // N(0, 1/2) values, one component each
  u8 codes[33][1023];
  std::vector<float> scratch;
};

namespace {

// The sky's own samples nearest to the capture instants (a file source has nothing finer).
int RenderNearest(TSimDrvSkyLink* link, double firstTick, double ticksPerSample, u32 count,
                  float* iq) {
  const double first = SimDrvSkyLinkReceiverTime(link, firstTick) * kSkyRate;
  const double step = ticksPerSample / link->tcxoHz * kSkyRate;
  const s64 k0 = static_cast<s64>(std::floor(first + 0.5));
  const s64 k1 = static_cast<s64>(std::floor(first + (count - 1) * step + 0.5));
  const u64 span = static_cast<u64>(k1 - k0 + 1);
  if (span > (1u << 24)) return EQkInvalidArgument;
  link->scratch.resize(2 * span);
  const int rc = SkySourceRender(link->source, k0, static_cast<u32>(span), link->scratch.data());
  if (rc < 0) {
    if (!link->readFailReported)
      qkxlog_with_arguments(QKLOG_ERROR, 0, "SimDrvSkyLink", "sim-link,recording-read-failed,%d", rc);
    link->readFailReported = true;
    return rc;
  }
  // Past the end the chip sees no signal: said once, as the engine then loses every satellite.
  if (link->fileSamples >= 0 && k1 >= link->fileSamples && !link->endReported) {
    qkxlog_with_arguments(QKLOG_WARNING, 0, "SimDrvSkyLink", "sim-link,recording-ended,%.3f",
                          static_cast<double>(link->fileSamples) / kSkyRate);
    link->endReported = true;
  }
  for (u32 i = 0; i < count; ++i) {
    s64 k = static_cast<s64>(std::floor(first + i * step + 0.5)) - k0;
    if (k < 0) k = 0;
    if (static_cast<u64>(k) >= span) k = static_cast<s64>(span - 1);
    iq[2 * i] = link->scratch[2 * static_cast<size_t>(k)];
    iq[2 * i + 1] = link->scratch[2 * static_cast<size_t>(k) + 1];
  }
  return static_cast<int>(count);
}

// The signal at the capture instants themselves, from the sky's truth at the start of each
// stretch of at most one millisecond: every visible satellite's code (with the data bit, which
// may change at the one code epoch of the stretch) and carrier advanced from that truth,
// plus unit-power white noise. The sky's sample grid would place the snap up to half a
// sample (about half a chip) off its start instant.
int RenderExact(TSimDrvSkyLink* link, double firstTick, double ticksPerSample, u32 count,
                float* iq) {
  const double dt = ticksPerSample / link->tcxoHz;  // receiver seconds per sample
  const u32 perStretch = std::max<u32>(1, static_cast<u32>(std::floor(1e-3 / dt)));
  const double amplitudeScale = dt;                 // C/N0 x dt = signal power per sample
  TSkyTruth a, b;
  for (u32 i0 = 0; i0 < count; i0 += perStretch) {
    const u32 n = std::min(perStretch, count - i0);
    const double r0 = SimDrvSkyLinkReceiverTime(link, firstTick + i0 * ticksPerSample);
    int rc = SkySourceTruth(link->source, r0, &a);
    if (rc >= 0) rc = SkySourceTruth(link->source, r0 + n * dt, &b);
    if (rc < 0) return rc;
    float* out = iq + 2 * static_cast<size_t>(i0);
    for (u32 i = 0; i < n; ++i) {
      if (!link->noise) {
        out[2 * i] = out[2 * i + 1] = 0.0f;
        continue;
      }
      // xorshift64: two table indexes per draw.
      u64& x = link->noiseState;
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[2 * i] = link->gauss[x & (kGaussTable - 1)];
      out[2 * i + 1] = link->gauss[(x >> 32) & (kGaussTable - 1)];
    }
    for (int s = 0; s < a.count; ++s) {
      const TSkySatTruth& t = a.sat[s];
      if (!t.visible || t.prn < 1 || t.prn > 32) continue;
      const u8* code = link->codes[t.prn];
      const double amp = std::sqrt(std::pow(10.0, t.cn0 / 10.0) * amplitudeScale);
      const double w = 2.0 * std::numbers::pi * t.doppler * dt;
      const double cw = std::cos(w), sw = std::sin(w);
      double c = std::cos(2.0 * std::numbers::pi * t.carrierPhase);
      double sn = std::sin(2.0 * std::numbers::pi * t.carrierPhase);
      for (u32 i = 0; i < n; ++i) {
        const double x = t.codePhase + t.codeRate * i * dt;
        const bool afterEpoch = x >= kCodeChips;
        const int chip = static_cast<int>(std::floor(afterEpoch ? x - kCodeChips : x)) % 1023;
        const int bit = afterEpoch ? b.sat[s].bit : t.bit;
        const double v = amp * ((code[chip] != 0) != (bit != 0) ? -1.0 : 1.0);
        out[2 * i] += static_cast<float>(v * c);
        out[2 * i + 1] += static_cast<float>(v * sn);
        const double nc = c * cw - sn * sw;
        sn = sn * cw + c * sw;
        c = nc;
      }
    }
  }
  return static_cast<int>(count);
}

int Render(void* context, double firstTick, double ticksPerSample, u32 count, float* iq) {
  auto* link = static_cast<TSimDrvSkyLink*>(context);
  if (count == 0) return 0;
  return link->hasTruth ? RenderExact(link, firstTick, ticksPerSample, count, iq)
                        : RenderNearest(link, firstTick, ticksPerSample, count, iq);
}

int Truth(void* context, double tick, TSimDrvSignalTruth out[33]) {
  auto* link = static_cast<TSimDrvSkyLink*>(context);
  TSkyTruth t;
  const int rc = SkySourceTruth(link->source, SimDrvSkyLinkReceiverTime(link, tick), &t);
  if (rc < 0) return rc;
  for (int p = 0; p <= 32; ++p) out[p] = TSimDrvSignalTruth{};
  for (int i = 0; i < t.count; ++i) {
    const TSkySatTruth& s = t.sat[i];
    if (s.prn < 1 || s.prn > 32 || !s.visible) continue;
    TSimDrvSignalTruth& o = out[s.prn];
    o.present = true;
    o.cn0 = s.cn0;
    o.codePhase = s.codePhase;
    o.codeRate = s.codeRate;
    o.dopplerHz = s.doppler;
    o.carrierPhase = s.carrierPhase;
    o.bit = s.bit;
    o.bitMs = s.bitPhase * 1e3;
  }
  return 0;
}

}  // namespace

int SimDrvSkyLinkCreate(TSkySource* source, const TSimDrvConfig* config,
                        const TSkyScenario* scenario, TSimDrvSkyLink** out) {
  if (source == nullptr || config == nullptr || out == nullptr) return EQkInvalidArgument;
  auto* link = new (std::nothrow) TSimDrvSkyLink;
  if (link == nullptr) return EQkNoMemory;
  TSkyTruth probe;
  link->source = source;
  link->hasTruth = SkySourceTruth(source, 0.0, &probe) >= 0;
  link->tcxoHz = config->tcxoHz;
  link->startCounter = static_cast<double>(config->startCounter);
  link->clockOffset = scenario != nullptr ? scenario->clockOffset : 0.0;
  link->noise = scenario == nullptr || scenario->noise || !link->hasTruth;
  link->seed = scenario != nullptr ? scenario->seed : 1;
  link->fileSamples = SkySourceSamples(source);
  link->endReported = link->readFailReported = false;
  std::mt19937_64 rng(link->seed);
  std::normal_distribution<double> normal(0.0, std::sqrt(0.5));
  for (u32 i = 0; i < kGaussTable; ++i) link->gauss[i] = static_cast<float>(normal(rng));
  link->noiseState = 0x9E3779B97F4A7C15ull ^ (scenario != nullptr ? scenario->seed : 1);
  for (int p = 1; p <= 32; ++p) SkyCaCodeGenerate(p, link->codes[p]);
  *out = link;
  return 0;
}

void SimDrvSkyLinkDestroy(TSimDrvSkyLink** link) {
  if (link == nullptr) return;
  delete *link;
  *link = nullptr;
}

TSimDrvSource SimDrvSkyLinkSource(TSimDrvSkyLink* link) {
  // The rows from the truth draw their noise from the scenario's seed.
  TSimDrvSource s{link, Render, link->hasTruth ? Truth : nullptr, link->noise, link->seed};
  if (!link->hasTruth) {
    // Sample k of a recording sits at receiver time k / 1.024 MHz.
    s.nativeTicksPerSample = link->tcxoHz / kSkyRate;
    s.nativeTick = link->startCounter - link->clockOffset * link->tcxoHz;
  }
  return s;
}

double SimDrvSkyLinkReceiverTime(const TSimDrvSkyLink* link, double tick) {
  // The counter runs on the receiver's oscillator: nominal ticks are receiver seconds.
  return link->clockOffset + (tick - link->startCounter) / link->tcxoHz;
}
