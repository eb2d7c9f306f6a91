// The simulated sky: per-satellite geometry every 10 ms of receiver time, interpolated per
// millisecond (light time, Earth rotation in transit, satellite clock, delays, receiver
// clock), the BPSK signal of C/A code and data bits on the carrier at baseband, the noise.
#include "sim/sky/sky.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/result_codes.h"
#include "sim/sky/ca_code.h"
#include "sim/sky/orbit.h"
#include "sim/sky/sky_constants.h"

namespace {

using namespace sky;

constexpr int kGaussBits = 12;              // noise table of 4096 complex values
constexpr int kGaussSize = 1 << kGaussBits;
constexpr int kLightTimeIterations = 2;     // from 75 ms: errors shrink by ~3e-6 per step
// A satellite this far below the horizon stays below for the window (elevation changes by
// less than 0.02 degrees per second), so its geometry is not recomputed within it.
constexpr double kBelowHorizon = -1.0 * 3.14159265358979323846 / 180.0;  // rad
constexpr s64 kBelowWindowMs = 10000;
constexpr int kCarrierBlock = 64;           // samples per carrier block
constexpr s64 kGeometryStepMs = 10;         // geometry computed every 10 ms, interpolated between
constexpr double kTypicalTransit = 0.075;   // s
constexpr s64 kMsPerWeek = 604800000;

// One satellite at one instant of receiver time.
struct TGeometry {
  bool visible;
  double deltaCode;     // s: satellite time of the code arriving minus receiver time
  double deltaCarrier;  // s: the same for the carrier (the ionosphere advances it)
  double elevation, azimuth;
  double range;         // m
  double iono;          // s
  double tropo;         // m
};

struct TChannel {
  int prn;
  double cn0;        // dB-Hz: the constant level the code tables carry
  bool varying;      // the scenario gives the satellite a profile or blockages
  float amplitude;   // per complex sample, against unit noise power
  float code[1023];  // the amplitude for chip 0, minus it for chip 1 (data bit 0)
  float codeInverted[1023];  // the same under data bit 1
  s64 boundary[2];   // anchors of the cached geometry, -2^62 none
  TGeometry geo[2];
  s64 truthBoundary[2];  // the same for the truth queries, kept apart so that a truth query
  TGeometry truthGeo[2];  // between two rendered stretches does not evict their anchors
  s64 belowAt;       // receiver millisecond at which the satellite was well below the
                     // horizon, -2^62 none
  s64 subframe;      // absolute subframe count (GPS ms / 6000) of bits, -1 none
  u8 bits[300];
};

}  // namespace

struct TSky {
  TSkyScenario scenario;
  TSkyNavFile nav;
  TSkyNavData navData;
  int count;
  TChannel channel[32];
  u64 noiseKey;
  float scratch[kSamplesPerMs];  // code and data of one channel over one millisecond
  float sumI[kSamplesPerMs];     // in-phase and quadrature sums of one millisecond
  float sumQ[kSamplesPerMs];
  float gauss[kGaussSize][2];
};

namespace {

// splitmix64 finaliser: a counter-based generator, so sample k's noise needs no history.
u64 Mix(u64 z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Table of complex Gaussian values with mean 0 and power exactly 1 (Box-Muller).
void BuildGaussTable(TSky* sky) {
  double sumI = 0, sumQ = 0;
  double v[kGaussSize][2];
  for (int i = 0; i < kGaussSize; ++i) {
    const u64 h = Mix(sky->noiseKey ^ (0xD1B54A32D192ED03ull * static_cast<u64>(i + 1)));
    const double u1 = (static_cast<double>(h >> 11 & 0x1FFFFFFFFFull) + 0.5) / 137438953472.0;
    const double u2 = static_cast<double>(h & 0x7FFull) / 2048.0 +
                      static_cast<double>(h >> 48) / (2048.0 * 65536.0);
    const double r = std::sqrt(-std::log(u1));  // E[r^2] = 1
    v[i][0] = r * std::cos(2 * M_PI * u2);
    v[i][1] = r * std::sin(2 * M_PI * u2);
    sumI += v[i][0];
    sumQ += v[i][1];
  }
  double power = 0;
  for (auto& z : v) {
    z[0] -= sumI / kGaussSize;
    z[1] -= sumQ / kGaussSize;
    power += z[0] * z[0] + z[1] * z[1];
  }
  const double scale = 1.0 / std::sqrt(power / kGaussSize);
  for (int i = 0; i < kGaussSize; ++i) {
    sky->gauss[i][0] = static_cast<float>(v[i][0] * scale);
    sky->gauss[i][1] = static_cast<float>(v[i][1] * scale);
  }
}

double Drift(const TSky* sky) { return sky->scenario.tcxoPpm * 1e-6; }

// Geometry of channel ch at receiver time r (IS-GPS-200 20.3.3.4.3 at the transmit instant,
// 20.3.3.3.3.1 satellite clock; the Earth-fixed frame of the reception instant).
void ComputeGeometry(const TSky* sky, const TChannel& ch, double r, TGeometry* out) {
  const TSkyScenario& s = sky->scenario;
  const double g = SkyGpsFromReceiver(sky, r);
  const double bias = s.clockOffset + Drift(sky) * g;
  const TSkyTime tRx = SkyTimeAdd(s.start, g);
  double lat, lon, height, rx[3], vel[3];
  SkyScenarioPosition(&s, g, &lat, &lon, &height, rx, vel);
  // The record broadcast when the signal left (the switch falls within a few ms of the
  // satellite-time frame start at which the message switches).
  const TSkyTime tTx = SkyTimeAdd(tRx, -kTypicalTransit);
  const TSkyEphemeris& e =
      *SkyNavBroadcastAt(&sky->navData, ch.prn, static_cast<s64>(tTx.week) * 604800 + tTx.second);
  double tau = kTypicalTransit;
  double sat[3] = {0, 0, 0};
  double range = 0;
  TSkySatState st{};
  for (int it = 0; it < kLightTimeIterations; ++it) {
    SkyOrbitCompute(e, SkyTimeAdd(tRx, -tau), &st);
    const double theta = kOmegaEarth * tau;  // the Earth turns while the signal travels
    sat[0] = std::cos(theta) * st.pos[0] + std::sin(theta) * st.pos[1];
    sat[1] = -std::sin(theta) * st.pos[0] + std::cos(theta) * st.pos[1];
    sat[2] = st.pos[2];
    range = std::hypot(sat[0] - rx[0], sat[1] - rx[1], sat[2] - rx[2]);
    tau = range / kSpeedOfLight;
  }
  SkyLookAngles(lat, lon, rx, sat, &out->elevation, &out->azimuth);
  out->visible = out->elevation >= 0.0;
  out->range = range;
  out->iono = s.ionosphere ? SkyKlobucharDelay(sky->navData.ionAlpha, sky->navData.ionBeta, lat,
                                               lon, std::fmax(out->elevation, 0.0), out->azimuth,
                                               SkyTimeSecondsOfWeek(tRx))
                           : 0.0;
  out->tropo = s.troposphere ? SkyTroposphereDelay(std::fmax(out->elevation, 0.0), height) : 0.0;
  const double common = -tau - out->tropo / kSpeedOfLight + st.clockBias - bias;
  out->deltaCode = common - out->iono;
  out->deltaCarrier = common + out->iono;
}

// Geometry at anchor a (receiver millisecond a * kGeometryStepMs), through a two-entry cache
// of the channel (boundary/geo: the render's or the truth queries').
const TGeometry& CachedAnchor(const TSky* sky, const TChannel& ch, s64 a, s64 boundary[2],
                              TGeometry geo[2]) {
  if (boundary[0] == a) return geo[0];
  if (boundary[1] == a) return geo[1];
  // Replace the entry further from a: a forward render keeps a and a + 1.
  const int slot = (std::llabs(boundary[0] - a) > std::llabs(boundary[1] - a)) ? 0 : 1;
  ComputeGeometry(sky, ch, static_cast<double>(a * kGeometryStepMs) * 1e-3, &geo[slot]);
  boundary[slot] = a;
  return geo[slot];
}

const TGeometry& AnchorAt(const TSky* sky, TChannel* ch, s64 a) {
  return CachedAnchor(sky, *ch, a, ch->boundary, ch->geo);
}

// Geometry at receiver millisecond m: the anchors around it, their time offsets linearly
// interpolated (the curvature of the offsets over 10 ms is below 1e-14 s), the rest from the
// anchor before it.
TGeometry GeometryAt(const TSky* sky, TChannel* ch, s64 m) {
  const s64 a = m >= 0 ? m / kGeometryStepMs : (m - kGeometryStepMs + 1) / kGeometryStepMs;
  const s64 within = m - a * kGeometryStepMs;
  TGeometry g = AnchorAt(sky, ch, a);
  if (within == 0) return g;
  const TGeometry& next = AnchorAt(sky, ch, a + 1);
  const double f = static_cast<double>(within) / kGeometryStepMs;
  g.deltaCode += f * (next.deltaCode - g.deltaCode);
  g.deltaCarrier += f * (next.deltaCarrier - g.deltaCarrier);
  return g;
}

// Data bit (0/1) of channel ch in the code period that starts at GPS millisecond absMs.
int DataBit(const TSky* sky, TChannel* ch, s64 absMs) {
  const s64 subframe = absMs >= 0 ? absMs / 6000 : (absMs - 5999) / 6000;
  if (subframe != ch->subframe) {
    const s64 startMs = subframe * 6000;
    const s32 week = static_cast<s32>(startMs / kMsPerWeek);
    const s32 sow = static_cast<s32>((startMs % kMsPerWeek) / 1000);
    u32 words[10];
    if (SkyNavSubframe(&sky->navData, ch->prn, week, sow, words) < 0)
      std::memset(words, 0, sizeof(words));
    for (int w = 0; w < 10; ++w)
      for (int b = 0; b < 30; ++b) ch->bits[30 * w + b] = static_cast<u8>((words[w] >> (29 - b)) & 1u);
    ch->subframe = subframe;
  }
  return ch->bits[(absMs - subframe * 6000) / 20];
}

// A switch forced by the scenario (new-iode-at): from that time on the satellite broadcasts
// its first later record (without one, its record with the issue of data moved on); later
// records whose cut-over comes after that time follow as before.
void ForceNextRecords(TSky* sky) {
  const TSkyScenario& s = sky->scenario;
  TSkyNavData& n = sky->navData;
  for (int prn = 1; prn <= kMaxPrn; ++prn) {
    if (s.newIodeAt[prn] < 0 || !n.present[prn]) continue;
    const s64 at = static_cast<s64>(s.start.week) * 604800 + static_cast<s64>(s.start.second) +
                   static_cast<s64>(std::ceil(s.newIodeAt[prn]));
    TSkyEphemeris next = n.eph[prn];
    if (n.laterCount[prn] > 0) {
      next = n.laterEph[prn][0];
    } else {
      next.iode = std::fmod(next.iode + 1.0, 256.0);
      next.iodc = std::fmod(next.iodc + 1.0, 1024.0);
    }
    int kept = 0;
    for (int i = 1; i < n.laterCount[prn]; ++i) {
      if (n.laterFrom[prn][i] <= at) continue;
      n.laterFrom[prn][1 + kept] = n.laterFrom[prn][i];
      n.laterEph[prn][1 + kept] = n.laterEph[prn][i];
      ++kept;
    }
    n.laterFrom[prn][0] = at;
    n.laterEph[prn][0] = next;
    n.laterCount[prn] = 1 + kept;
  }
}

// GPS millisecond count (since the GPS epoch) of satellite-time millisecond period p, where
// periods are counted from the whole second of the scenario start.
s64 AbsoluteMs(const TSky* sky, s64 period) {
  return static_cast<s64>(sky->scenario.start.week) * kMsPerWeek +
         static_cast<s64>(sky->scenario.start.second) * 1000 + period;
}

// Writes code[(phase + j * step) >> 32] to out[j] for j < run (the run stays before the code
// epoch). A sample advances less than one chip (step = 2^32 - drop), so the chip rises by one
// per sample except after each j where j * drop passes the fraction plus a multiple of 2^32:
// contiguous copies of the code between those repeats.
void CodeRun(const float* code, u64 phase, u64 step, u32 run, float* out) {
  if (step >= (u64{1} << 32)) {  // not met by GPS Doppler; kept for safety
    for (u32 j = 0; j < run; ++j) out[j] = code[(phase + j * step) >> 32];
    return;
  }
  const u64 drop = (u64{1} << 32) - step;
  const u64 fraction = phase & 0xFFFFFFFFull;
  const u64 first = phase >> 32;
  u32 j = 0;
  for (u64 repeats = 0; j < run; ++repeats) {
    const u64 next = (fraction + (repeats << 32)) / drop + 1;  // first j of the next repeat
    const u32 end = static_cast<u32>(std::min<u64>(run, next));
    std::memcpy(out + j, code + (first + j - repeats), sizeof(float) * (end - j));
    j = end;
  }
}

// Adds channel ch's signal for samples [k0, k0 + n) of receiver millisecond m to the
// in-phase and quadrature sums accI, accQ (n values each).
void RenderChannel(TSky* sky, TChannel* ch, s64 m, s64 k0, u32 n, float* accI, float* accQ) {
  if (std::llabs(m - ch->belowAt) <= kBelowWindowMs) return;
  const TGeometry a = GeometryAt(sky, ch, m);
  const TGeometry b = GeometryAt(sky, ch, m + 1);
  if (!a.visible) {
    if (a.elevation < kBelowHorizon) ch->belowAt = m;
    return;
  }
  // Everything starts from the millisecond's first sample and advances by whole samples, so
  // a piece of a millisecond gets the same values as the whole of it.
  const s64 base = m * kSamplesPerMs;
  const u32 skip = static_cast<u32>(k0 - base);
  // Satellite time of the first sample in code periods (ms) since the start's whole second.
  const double x = (sky->scenario.start.fraction + static_cast<double>(base) / kSampleRate + a.deltaCode) * 1000.0;
  s64 period = static_cast<s64>(std::floor(x));
  const double chips = (x - static_cast<double>(period)) * kCodeLength;
  const double chipsPerSample =
      (1.0 / kSampleRate + (b.deltaCode - a.deltaCode) / kSamplesPerMs) * 1000.0 * kCodeLength;
  const u64 wrap = static_cast<u64>(kCodeLength) << 32;
  const u64 step = static_cast<u64>(chipsPerSample * 4294967296.0);
  u64 phase = std::min(static_cast<u64>(chips * 4294967296.0), wrap - 1) + skip * step;
  while (phase >= wrap) {
    phase -= wrap;
    ++period;
  }
  // Carrier: a phasor computed at the start of every block of kCarrierBlock samples (on the
  // millisecond's grid) times a table of the steps within a block, so the per-sample products
  // do not depend on each other.
  const double cycles0 = kL1Hz * a.deltaCarrier;
  const double cyclesPerSample = kL1Hz * (b.deltaCarrier - a.deltaCarrier) / kSamplesPerMs;
  const double rate = 2.0 * M_PI * cyclesPerSample;
  float fineR[kCarrierBlock], fineI[kCarrierBlock];
  const double sr = std::cos(rate), si = std::sin(rate);
  double wr = 1.0, wi = 0.0;  // exp(i rate j), by steps in double
  for (int j = 0; j < kCarrierBlock; ++j) {
    fineR[j] = static_cast<float>(wr);
    fineI[j] = static_cast<float>(wi);
    const double t = wr * sr - wi * si;
    wi = wr * si + wi * sr;
    wr = t;
  }
  // Code and data bit per sample, one run between code epochs at a time.
  float* chip = sky->scratch;
  u32 i = 0;
  while (i < n) {
    const float* code = DataBit(sky, ch, AbsoluteMs(sky, period)) ? ch->codeInverted : ch->code;
    const u64 toEpoch = (wrap - phase + step - 1) / step;  // samples before the next epoch
    const u32 run = static_cast<u32>(std::min<u64>(n - i, toEpoch));
    CodeRun(code, phase, step, run, chip + i);
    phase += run * step;
    i += run;
    if (phase >= wrap) {  // a code epoch: the data bit may change
      phase -= wrap;
      ++period;
    }
  }
  // Phasor of the millisecond's first block, then of the block that holds sample skip, by
  // steps in double from block 0 (the same steps whichever piece is rendered).
  const double turn0 = 2.0 * M_PI * (cycles0 - std::floor(cycles0));
  double pr = std::cos(turn0), pi = std::sin(turn0);
  for (u32 b = 0; b < skip / kCarrierBlock; ++b) {
    const double t = pr * wr - pi * wi;
    pi = pr * wi + pi * wr;
    pr = t;
  }
  // A level that follows a profile: the millisecond's level against the tables' one.
  float gain = 1.0f;
  if (ch->varying) {
    const double g = SkyGpsFromReceiver(sky, (static_cast<double>(m) + 0.5) * 1e-3);
    gain = static_cast<float>(std::pow(10.0, (SkyScenarioCn0At(&sky->scenario, ch->prn, g) - ch->cn0) / 20.0));
  }
  u32 at = skip;  // sample within the millisecond
  for (u32 done = 0; done < n;) {
    const u32 j0 = at % kCarrierBlock;
    const u32 len = std::min<u32>(kCarrierBlock - j0, n - done);
    const float cr = gain * static_cast<float>(pr), ci = gain * static_cast<float>(pi);
    float* outI = accI + done;
    float* outQ = accQ + done;
    const float* v = chip + done;
    const float* fr = fineR + j0;
    const float* fi = fineI + j0;
    for (u32 j = 0; j < len; ++j) {
      outI[j] += v[j] * (cr * fr[j] - ci * fi[j]);
      outQ[j] += v[j] * (cr * fi[j] + ci * fr[j]);
    }
    done += len;
    at += len;
    const double t = pr * wr - pi * wi;  // wr, wi: the step over one block
    pi = pr * wi + pi * wr;
    pr = t;
  }
}

// Unit-power complex Gaussian noise of samples [k0, k0 + n) added to accI, accQ: each value
// is the sum of four table entries picked by a hash of the sample number, scaled back to
// unit power.
void AddNoise(const TSky* sky, s64 k0, u32 n, float* accI, float* accQ) {
  const u32 mask = kGaussSize - 1;
  for (u32 i = 0; i < n; ++i) {
    const u64 h = Mix(sky->noiseKey + static_cast<u64>(k0 + i));
    const float* a = sky->gauss[h & mask];
    const float* b = sky->gauss[(h >> 12) & mask];
    const float* c = sky->gauss[(h >> 24) & mask];
    const float* d = sky->gauss[(h >> 36) & mask];
    accI[i] += 0.5f * (a[0] + b[0] + c[0] + d[0]);
    accQ[i] += 0.5f * (a[1] + b[1] + c[1] + d[1]);
  }
}

}  // namespace

double SkyGpsFromReceiver(const TSky* sky, double receiverTime) {
  return (receiverTime - sky->scenario.clockOffset) / (1.0 + Drift(sky));
}

int SkyCreate(const TSkyScenario* s, TSky** out, TSkyError* error) {
  SkyErrorClear(error);
  if (s == nullptr || out == nullptr) return SkyErrorSet(error, EQkInvalidArgument, "sky: no scenario");
  if (s->hasRecording)
    return SkyErrorSet(error, EQkInvalidData, "%s: plays the recording %s: no sky to synthesise", s->path,
                       s->recordingPath);
  TSky* sky = nullptr;
  int rc = QkMemoryAllocate(&sky, sizeof(TSky), "Sky", "sky");
  if (rc < 0) return SkyErrorSet(error, EQkNoMemory, "sky: no memory");
  std::memset(sky, 0, sizeof(TSky));
  sky->scenario = *s;
  rc = SkyRinexNavRead(s->ephemerisPath, &sky->nav, error);
  if (rc == EQkOk) rc = SkyNavDataBuild(&sky->nav, s->start, &sky->navData);
  for (int prn = 1; prn <= 32; ++prn) {
    sky->navData.towShift[prn] = s->howOffset[prn] / 6;
    sky->navData.tlmMessage[prn] = s->tlmMessage[prn];
    sky->navData.page25HealthSet[prn] = s->page25Health[prn] >= 0;
    sky->navData.page25Health[prn] = static_cast<u8>(s->page25Health[prn] >= 0 ? s->page25Health[prn] : 0);
  }
  if (s->leapSeconds != kSkyLeapFromFile) {
    sky->navData.leapSeconds = s->leapSeconds;
    sky->navData.leapSecondsFuture = s->leapSeconds;
  }
  if (rc == EQkOk && !s->uploads) std::memset(sky->navData.laterCount, 0, sizeof sky->navData.laterCount);
  if (rc == EQkOk) ForceNextRecords(sky);
  if (rc < 0) {
    QkMemoryFree(&sky);
    return rc;
  }
  for (int prn = 1; prn <= kMaxPrn; ++prn) {
    if (!sky->navData.present[prn] || s->exclude[prn]) continue;
    TChannel& ch = sky->channel[sky->count++];
    ch.prn = prn;
    ch.cn0 = s->cn0[prn] >= 0 ? s->cn0[prn] : s->cn0Default;
    ch.varying = s->profile[prn].count != 0;
    for (int b = 0; b < s->blockageCount; ++b) ch.varying |= s->blockage[b].prn[prn];
    // SNR per sample = C/N0 - 10 log10(1.024 MHz), noise of unit power.
    ch.amplitude = static_cast<float>(std::sqrt(std::pow(10.0, (ch.cn0 - 10.0 * std::log10(kSampleRate)) / 10.0)));
    u8 chips[1023];
    SkyCaCodeGenerate(prn, chips);
    for (int i = 0; i < kCodeLength; ++i) {
      ch.code[i] = chips[i] ? -ch.amplitude : ch.amplitude;
      ch.codeInverted[i] = -ch.code[i];
    }
    ch.boundary[0] = ch.boundary[1] = -(s64{1} << 62);
    ch.truthBoundary[0] = ch.truthBoundary[1] = -(s64{1} << 62);
    ch.subframe = -1;
    ch.belowAt = -(s64{1} << 62);
  }
  if (sky->count == 0) {
    const bool any = [&] {
      for (int prn = 1; prn <= kMaxPrn; ++prn)
        if (sky->navData.present[prn]) return true;
      return false;
    }();
    QkMemoryFree(&sky);
    if (!any)
      return SkyErrorSet(error, EQkTimeNotValid,
                         "%s:%d: start (week %d, %d s) outside every ephemeris' validity in %s",
                         s->path, s->startLine, s->start.week, s->start.second, s->ephemerisPath);
    return SkyErrorSet(error, EQkInvalidData, "%s: every satellite is left out", s->path);
  }
  sky->noiseKey = Mix(s->seed ^ 0x5EED5EED5EED5EEDull);
  BuildGaussTable(sky);
  *out = sky;
  return EQkOk;
}

int SkyOpen(const char* scenarioPath, TSky** out, TSkyError* error) {
  TSkyScenario* s = nullptr;
  if (QkMemoryAllocate(&s, sizeof(TSkyScenario), "Sky", "scenario") < 0)
    return SkyErrorSet(error, EQkNoMemory, "sky: no memory");
  int rc = SkyScenarioRead(scenarioPath, s, error);
  if (rc == EQkOk) rc = SkyCreate(s, out, error);
  QkMemoryFree(&s);
  return rc;
}

void SkyDestroy(TSky** sky) {
  if (sky == nullptr || *sky == nullptr) return;
  QkMemoryFree(sky);
  *sky = nullptr;
}

const TSkyScenario* SkyScenarioOf(const TSky* sky) { return sky != nullptr ? &sky->scenario : nullptr; }
const TSkyNavData* SkyNavDataOf(const TSky* sky) { return sky != nullptr ? &sky->navData : nullptr; }

int SkyRender(TSky* sky, s64 firstSample, u32 count, float* iq) {
  if (sky == nullptr || (iq == nullptr && count > 0) || count > 0x7FFFFFFFu) return EQkInvalidArgument;
  s64 k = firstSample;
  const s64 end = firstSample + count;
  while (k < end) {
    const s64 m = k >= 0 ? k / kSamplesPerMs : (k - kSamplesPerMs + 1) / kSamplesPerMs;
    const s64 stop = std::min(end, (m + 1) * kSamplesPerMs);
    const u32 n = static_cast<u32>(stop - k);
    std::memset(sky->sumI, 0, sizeof(float) * n);
    std::memset(sky->sumQ, 0, sizeof(float) * n);
    for (int c = 0; c < sky->count; ++c) RenderChannel(sky, &sky->channel[c], m, k, n, sky->sumI, sky->sumQ);
    if (sky->scenario.noise) AddNoise(sky, k, n, sky->sumI, sky->sumQ);
    float* dst = iq + 2 * (k - firstSample);
    for (u32 i = 0; i < n; ++i) {
      dst[2 * i] = sky->sumI[i];
      dst[2 * i + 1] = sky->sumQ[i];
    }
    k = stop;
  }
  return static_cast<int>(count);
}

int SkyTruthAt(TSky* sky, double receiverTime, TSkyTruth* out) {
  if (sky == nullptr || out == nullptr || !std::isfinite(receiverTime)) return EQkInvalidArgument;
  const TSkyScenario& s = sky->scenario;
  const double g = SkyGpsFromReceiver(sky, receiverTime);
  out->receiverTime = receiverTime;
  out->gpsTime = SkyTimeAdd(s.start, g);
  SkyScenarioPosition(&s, g, &out->lat, &out->lon, &out->height, out->pos, out->vel);
  out->clockDrift = Drift(sky);
  out->clockBias = s.clockOffset + out->clockDrift * g;
  out->count = sky->count;
  // Geometry of the 10-ms anchors around r (cached: the truth is asked for every millisecond
  // of a correlation snap), the time offsets and range linearly interpolated between them as
  // for the rendered signal; the rates are the anchors' mean rates (the Doppler changes by
  // less than 0.01 Hz over 10 ms).
  const double rMs = receiverTime * 1e3;
  const double anchorF = std::floor(rMs / kGeometryStepMs);
  const s64 anchor = static_cast<s64>(anchorF);
  const double f = (rMs - anchorF * kGeometryStepMs) / kGeometryStepMs;
  const double step = kGeometryStepMs * 1e-3;
  for (int c = 0; c < sky->count; ++c) {
    TChannel* ch = &sky->channel[c];
    // Copies: the second lookup may reuse the first one's cache entry.
    const TGeometry a0 = CachedAnchor(sky, *ch, anchor, ch->truthBoundary, ch->truthGeo);
    const TGeometry a1 = CachedAnchor(sky, *ch, anchor + 1, ch->truthBoundary, ch->truthGeo);
    TGeometry now = a0;
    now.deltaCode += f * (a1.deltaCode - a0.deltaCode);
    now.deltaCarrier += f * (a1.deltaCarrier - a0.deltaCarrier);
    now.range += f * (a1.range - a0.range);
    now.iono += f * (a1.iono - a0.iono);
    now.tropo += f * (a1.tropo - a0.tropo);
    now.elevation += f * (a1.elevation - a0.elevation);
    now.visible = now.elevation >= 0.0;
    TSkySatTruth& t = out->sat[c];
    t.prn = ch->prn;
    t.visible = now.visible;
    const double x = (s.start.fraction + receiverTime + now.deltaCode) * 1000.0;
    const s64 period = static_cast<s64>(std::floor(x));
    t.codePhase = (x - static_cast<double>(period)) * kCodeLength;
    t.codeRate = kChipRate * (1.0 + (a1.deltaCode - a0.deltaCode) / step);
    t.doppler = kL1Hz * (a1.deltaCarrier - a0.deltaCarrier) / step;
    const double cycles = kL1Hz * now.deltaCarrier;
    t.carrierPhase = cycles - std::floor(cycles);
    t.cn0 = ch->varying ? SkyScenarioCn0At(&s, ch->prn, g) : ch->cn0;
    const TSkyTime tsv = SkyTimeAdd(s.start, receiverTime + now.deltaCode);
    t.tow = SkyTimeSecondsOfWeek(tsv);
    const s64 absMs = AbsoluteMs(sky, period);
    t.bitPhase = (static_cast<double>(((absMs % 20) + 20) % 20) + (x - static_cast<double>(period))) * 1e-3;
    t.bit = DataBit(sky, ch, absMs);
    t.elevation = now.elevation;
    t.azimuth = now.azimuth;
    t.range = now.range;
    t.pseudorange = -now.deltaCode * kSpeedOfLight;
    t.ionoDelay = now.iono * kSpeedOfLight;
    t.tropoDelay = now.tropo;
    t.health = SkyNavBroadcastAt(&sky->navData, ch->prn,
                                 static_cast<s64>(tsv.week) * 604800 + tsv.second)->health;
  }
  return EQkOk;
}
