// LNAV message encoder of the simulated sky (IS-GPS-200 Rev. N, 20.3.2 to 20.3.5).
#include "sim/sky/nav_message.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <initializer_list>

#include "common/result_codes.h"
#include "sim/sky/sky_constants.h"

namespace {

// Mask of data bits d_i (i = 1..24, d1 in bit 23) named by a parity equation.
constexpr u32 Mask(std::initializer_list<int> bits) {
  u32 m = 0;
  for (int b : bits) m |= 1u << (24 - b);
  return m;
}

// IS-GPS-200 20.3.5.2, Table 20-XIV: the data bits of D25..D30 and the previous-word bit each
// one starts from (true: D29*, false: D30*).
constexpr u32 kParityMask[6] = {
    Mask({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}),
    Mask({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}),
    Mask({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}),
    Mask({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}),
    Mask({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}),
    Mask({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}),
};
constexpr bool kParityFromD29[6] = {true, false, true, false, false, true};

u32 Parity(u32 v) { return static_cast<u32>(__builtin_parity(v)); }

// Data bits d[bit .. bit + n - 1] (1-based within word `word`, 1..10) get value's low n bits.
void Put(u32 d[10], int word, int bit, int n, u32 value) {
  const u32 mask = n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
  d[word - 1] |= (value & mask) << (24 - bit - n + 1);
}

// Quantises value / scale to the nearest integer of an n-bit field (two's complement when
// signed); values beyond the field saturate.
u32 Quantise(double value, double scale, int n, bool isSigned) {
  double q = std::nearbyint(value / scale);
  const double hi = isSigned ? std::ldexp(1.0, n - 1) - 1.0 : std::ldexp(1.0, n) - 1.0;
  const double lo = isSigned ? -std::ldexp(1.0, n - 1) : 0.0;
  if (!(q <= hi)) q = hi;  // NaN lands here too
  if (q < lo) q = lo;
  const s64 i = static_cast<s64>(q);
  return static_cast<u32>(static_cast<u64>(i) & ((n >= 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)));
}

constexpr double P2(int e) { return e >= 0 ? static_cast<double>(1ull << e) : 1.0 / static_cast<double>(1ull << -e); }

// Wraps an angle in semicircles into [-1, 1).
double WrapSemi(double x) {
  x = std::fmod(x + 1.0, 2.0);
  if (x < 0) x += 2.0;
  return x - 1.0;
}

void PutAlternating(u32 d[10], int fromWord) {
  for (int w = fromWord; w <= 10; ++w) d[w - 1] |= 0xAAAAAAu & (w == 10 ? 0xFFFFFCu : 0xFFFFFFu);
}

// Subframe 1; week is the week of transmission (20.3.3.3.1.1), which after a week crossing
// differs from the week of the ephemeris' toe.
void Subframe1(const TSkyEphemeris& e, s32 week, u32 d[10]) {
  Put(d, 3, 1, 10, static_cast<u32>(week % 1024));
  Put(d, 3, 11, 2, static_cast<u32>(e.l2Codes));
  Put(d, 3, 13, 4, static_cast<u32>(SkyNavUraIndex(e.accuracy)));
  Put(d, 3, 17, 6, static_cast<u32>(e.health));
  const u32 iodc = static_cast<u32>(e.iodc);
  Put(d, 3, 23, 2, iodc >> 8);
  Put(d, 4, 1, 1, e.l2pFlag != 0 ? 1u : 0u);
  Put(d, 7, 17, 8, Quantise(e.tgd, P2(-31), 8, true));
  Put(d, 8, 1, 8, iodc & 0xFF);
  Put(d, 8, 9, 16, Quantise(SkyTimeSecondsOfWeek(e.toc), P2(4), 16, false));
  Put(d, 9, 1, 8, Quantise(e.af2, P2(-55), 8, true));
  Put(d, 9, 9, 16, Quantise(e.af1, P2(-43), 16, true));
  Put(d, 10, 1, 22, Quantise(e.af0, P2(-31), 22, true));
}

void Subframe2(const TSkyEphemeris& e, u32 d[10]) {
  using sky::kGpsPi;
  Put(d, 3, 1, 8, static_cast<u32>(e.iode));
  Put(d, 3, 9, 16, Quantise(e.crs, P2(-5), 16, true));
  Put(d, 4, 1, 16, Quantise(e.deltaN / kGpsPi, P2(-43), 16, true));
  const u32 m0 = Quantise(e.m0 / kGpsPi, P2(-31), 32, true);
  Put(d, 4, 17, 8, m0 >> 24);
  Put(d, 5, 1, 24, m0);
  Put(d, 6, 1, 16, Quantise(e.cuc, P2(-29), 16, true));
  const u32 ecc = Quantise(e.e, P2(-33), 32, false);
  Put(d, 6, 17, 8, ecc >> 24);
  Put(d, 7, 1, 24, ecc);
  Put(d, 8, 1, 16, Quantise(e.cus, P2(-29), 16, true));
  const u32 sqrtA = Quantise(e.sqrtA, P2(-19), 32, false);
  Put(d, 8, 17, 8, sqrtA >> 24);
  Put(d, 9, 1, 24, sqrtA);
  Put(d, 10, 1, 16, Quantise(e.toe, P2(4), 16, false));
  Put(d, 10, 17, 1, (e.fitHours > 4.0) ? 1u : 0u);
}

void Subframe3(const TSkyEphemeris& e, u32 d[10]) {
  using sky::kGpsPi;
  Put(d, 3, 1, 16, Quantise(e.cic, P2(-29), 16, true));
  const u32 om0 = Quantise(e.omega0 / kGpsPi, P2(-31), 32, true);
  Put(d, 3, 17, 8, om0 >> 24);
  Put(d, 4, 1, 24, om0);
  Put(d, 5, 1, 16, Quantise(e.cis, P2(-29), 16, true));
  const u32 i0 = Quantise(e.i0 / kGpsPi, P2(-31), 32, true);
  Put(d, 5, 17, 8, i0 >> 24);
  Put(d, 6, 1, 24, i0);
  Put(d, 7, 1, 16, Quantise(e.crc, P2(-5), 16, true));
  const u32 w = Quantise(e.omega / kGpsPi, P2(-31), 32, true);
  Put(d, 7, 17, 8, w >> 24);
  Put(d, 8, 1, 24, w);
  Put(d, 9, 1, 24, Quantise(e.omegaDot / kGpsPi, P2(-43), 24, true));
  Put(d, 10, 1, 8, static_cast<u32>(e.iode));
  Put(d, 10, 9, 14, Quantise(e.idot / kGpsPi, P2(-43), 14, true));
}

// Almanac page (Table 20-VI layout) of satellite a into words 3..10.
void AlmanacPage(const TSkyAlmanac& a, u32 d[10]) {
  if (!a.present) {  // dummy satellite: SV ID 0, alternating ones and zeros
    PutAlternating(d, 4);
    d[2] |= 0xAAAAu;
    return;
  }
  Put(d, 3, 3, 6, static_cast<u32>(a.prn));
  Put(d, 3, 9, 16, Quantise(a.e, P2(-21), 16, false));
  Put(d, 4, 1, 8, Quantise(a.toa, P2(12), 8, false));
  Put(d, 4, 9, 16, Quantise(a.deltaI, P2(-19), 16, true));
  Put(d, 5, 1, 16, Quantise(a.omegaDot, P2(-38), 16, true));
  Put(d, 5, 17, 8, static_cast<u32>(a.health));
  Put(d, 6, 1, 24, Quantise(a.sqrtA, P2(-11), 24, false));
  Put(d, 7, 1, 24, Quantise(a.omega0, P2(-23), 24, true));
  Put(d, 8, 1, 24, Quantise(a.omega, P2(-23), 24, true));
  Put(d, 9, 1, 24, Quantise(a.m0, P2(-23), 24, true));
  const u32 af0 = Quantise(a.af0, P2(-20), 11, true);
  Put(d, 10, 1, 8, af0 >> 3);
  Put(d, 10, 9, 11, Quantise(a.af1, P2(-38), 11, true));
  Put(d, 10, 20, 3, af0);
}

// Subframe 4 page 18: ionosphere and UTC (20.3.3.5.1.6 and 20.3.3.5.1.7).
void IonoUtcPage(const TSkyNavData& n, u32 d[10]) {
  Put(d, 3, 9, 8, Quantise(n.ionAlpha[0], P2(-30), 8, true));
  Put(d, 3, 17, 8, Quantise(n.ionAlpha[1], P2(-27), 8, true));
  Put(d, 4, 1, 8, Quantise(n.ionAlpha[2], P2(-24), 8, true));
  Put(d, 4, 9, 8, Quantise(n.ionAlpha[3], P2(-24), 8, true));
  Put(d, 4, 17, 8, Quantise(n.ionBeta[0], P2(11), 8, true));
  Put(d, 5, 1, 8, Quantise(n.ionBeta[1], P2(14), 8, true));
  Put(d, 5, 9, 8, Quantise(n.ionBeta[2], P2(16), 8, true));
  Put(d, 5, 17, 8, Quantise(n.ionBeta[3], P2(16), 8, true));
  Put(d, 6, 1, 24, Quantise(n.utcA1, P2(-50), 24, true));
  const u32 a0 = Quantise(n.utcA0, P2(-30), 32, true);
  Put(d, 7, 1, 24, a0 >> 8);
  Put(d, 8, 1, 8, a0);
  Put(d, 8, 9, 8, Quantise(n.utcTot, P2(12), 8, false));
  Put(d, 8, 17, 8, static_cast<u32>(n.utcWeek % 256));
  Put(d, 9, 1, 8, static_cast<u32>(n.leapSeconds));
  Put(d, 9, 9, 8, static_cast<u32>(n.leapWeek % 256));
  Put(d, 9, 17, 8, static_cast<u32>(n.leapDay));
  Put(d, 10, 1, 8, static_cast<u32>(n.leapSecondsFuture));
}

u32 Health6(const TSkyNavData& n, int prn) {
  if (n.page25HealthSet[prn]) return n.page25Health[prn] & 0x3Fu;
  return n.present[prn] ? static_cast<u32>(n.eph[prn].health) : 0x3Fu;
}

// Subframe 4 page 25: A-S flags and configurations of SV 1..32, health of SV 25..32.
void ConfigHealthPage(const TSkyNavData& n, u32 d[10]) {
  // 4-bit field per SV: A-S on (1) and configuration 001.
  const u32 cfg = 0x9u;
  for (int sv = 1; sv <= 32; ++sv) {
    const int index = sv - 1;  // field position counted from word 3 bit 9
    const int bitPos = 9 + 4 * index;  // in a 24-bit-per-word stream starting at word 3
    const int word = 3 + (bitPos - 1) / 24;
    const int bit = (bitPos - 1) % 24 + 1;
    Put(d, word, bit, 4, cfg);
  }
  Put(d, 8, 19, 6, Health6(n, 25));
  for (int k = 0; k < 4; ++k) Put(d, 9, 1 + 6 * k, 6, Health6(n, 26 + k));
  for (int k = 0; k < 3; ++k) Put(d, 10, 1 + 6 * k, 6, Health6(n, 30 + k));
}

// Subframe 5 page 25: almanac reference time and week, health of SV 1..24.
void HealthPage(const TSkyNavData& n, u32 d[10]) {
  Put(d, 3, 9, 8, Quantise(n.almanacToa, P2(12), 8, false));
  Put(d, 3, 17, 8, static_cast<u32>(n.almanacWeek % 256));
  for (int sv = 1; sv <= 24; ++sv) {
    const int k = sv - 1;
    Put(d, 4 + k / 4, 1 + 6 * (k % 4), 6, Health6(n, sv));
  }
}

// SV ID (page ID) of subframe 4 pages 1..25 (20.3.3.5.1, Table 20-V).
constexpr u8 kSubframe4SvId[25] = {57, 25, 26, 27, 28, 57, 29, 30, 31, 32, 57, 62, 52,
                                   53, 54, 57, 55, 56, 58, 59, 57, 60, 61, 62, 63};

}  // namespace

u32 SkyNavWordEncode(u32 data24, u32 previous) {
  data24 &= 0xFFFFFFu;
  const u32 d29 = (previous >> 1) & 1u;
  const u32 d30 = previous & 1u;
  u32 parity = 0;
  for (int k = 0; k < 6; ++k) {
    const u32 start = kParityFromD29[k] ? d29 : d30;
    parity = (parity << 1) | (start ^ Parity(data24 & kParityMask[k]));
  }
  const u32 sent = d30 ? (data24 ^ 0xFFFFFFu) : data24;
  return (sent << 6) | parity;
}

u32 SkyNavWordEncodeSolved(u32 data24, u32 previous) {
  data24 &= 0xFFFFFCu;
  for (u32 t = 0; t < 4; ++t) {
    const u32 w = SkyNavWordEncode(data24 | t, previous);
    if ((w & 3u) == 0) return w;
  }
  return SkyNavWordEncode(data24, previous);  // not reached: one choice always fits
}

int SkyNavUraIndex(double accuracy) {
  // Upper bounds of URA indices 0..14 (IS-GPS-200 20.3.3.3.1.3), metres.
  static constexpr double kBound[15] = {2.4,   3.4,   4.85,   6.85,   9.65,   13.65,  24.0, 48.0,
                                        96.0,  192.0, 384.0,  768.0,  1536.0, 3072.0, 6144.0};
  for (int i = 0; i < 15; ++i)
    if (accuracy <= kBound[i]) return i;
  return 15;
}

void SkyNavAlmanacFromEphemeris(const TSkyEphemeris& e, int toaWeek, double toa,
                                TSkyAlmanac* out) {
  using namespace sky;
  const TSkyTime tA = SkyTimeMake(toaWeek, toa);
  const double dt = SkyTimeDiff(tA, SkyTimeMake(e.week, e.toe));
  const double a = e.sqrtA * e.sqrtA;
  const double n = std::sqrt(kMu / (a * a * a)) + e.deltaN;
  out->present = true;
  out->prn = e.prn;
  out->weekFull = toaWeek;
  out->toa = toa;
  out->e = e.e;
  out->deltaI = (e.i0 + e.idot * dt) / kGpsPi - 0.30;
  out->omegaDot = e.omegaDot / kGpsPi;
  out->sqrtA = e.sqrtA;
  // The node longitude is referred to the start of the reference week, so a change of week
  // adds the Earth's rotation over the weeks between.
  const double weeks = static_cast<double>(e.week - toaWeek);
  out->omega0 = WrapSemi((e.omega0 + e.omegaDot * dt + kOmegaEarth * kSecondsPerWeek * weeks) / kGpsPi);
  out->omega = WrapSemi(e.omega / kGpsPi);
  out->m0 = WrapSemi((e.m0 + n * dt) / kGpsPi);
  const double dc = SkyTimeDiff(tA, e.toc);
  out->af0 = e.af0 + e.af1 * dc + e.af2 * dc * dc;
  out->af1 = e.af1 + 2.0 * e.af2 * dc;
  out->health = ((e.health & 0x20) ? 0xE0 : 0) | (e.health & 0x1F);
}

const TSkyEphemeris* SkyNavBroadcastAt(const TSkyNavData* data, int prn, s64 gpsSecond) {
  if (data == nullptr || prn < 1 || prn > sky::kMaxPrn || !data->present[prn]) return nullptr;
  int i = data->laterCount[prn];
  while (i > 0 && data->laterFrom[prn][i - 1] > gpsSecond) --i;
  return i == 0 ? &data->eph[prn] : &data->laterEph[prn][i - 1];
}

namespace {

s64 GpsSecond(const TSkyTime& t) { return s64{t.week} * 604800 + t.second; }

// The records prn broadcasts after t: the pick of SkyRinexNavSelect at every instant where it
// can change (each record's cut-over and the edges of its fit interval), kept when it differs
// from the pick before.
void BuildLater(const TSkyNavFile* file, int prn, const TSkyTime& t, int current, TSkyNavData* out) {
  s64 edges[3 * kSkyMaxEphemerisRecords];
  int n = 0;
  const s64 from = GpsSecond(t);
  for (int i = 0; i < file->count; ++i) {
    const TSkyEphemeris& e = file->records[i];
    if (e.prn != prn) continue;
    const s64 toe = s64{e.week} * 604800 + static_cast<s64>(e.toe);
    const s64 half = static_cast<s64>(SkyRinexNavHalfFit(e));
    for (s64 edge : {GpsSecond(SkyRinexNavCutover(e)), toe - half, toe + half + 1})
      if (edge > from) edges[n++] = edge;
  }
  std::sort(edges, edges + n);
  int& count = out->laterCount[prn];
  for (int k = 0; k < n && count < kSkyMaxLaterRecords; ++k) {
    if (k > 0 && edges[k] == edges[k - 1]) continue;
    const int pick = SkyRinexNavSelect(file, prn, SkyTimeMake(static_cast<s32>(edges[k] / 604800),
                                                               static_cast<double>(edges[k] % 604800)));
    if (pick < 0 || pick == current) continue;
    out->laterFrom[prn][count] = edges[k];
    out->laterEph[prn][count] = file->records[pick];
    ++count;
    current = pick;
  }
}

}  // namespace

int SkyNavDataBuild(const TSkyNavFile* file, const TSkyTime& t, TSkyNavData* out) {
  if (file == nullptr || out == nullptr) return EQkInvalidArgument;
  std::memset(out, 0, sizeof *out);
  double toa = std::nearbyint(SkyTimeSecondsOfWeek(t) / 4096.0) * 4096.0;
  int toaWeek = t.week;
  if (toa >= sky::kSecondsPerWeek) {  // the nearest multiple lies in the next week
    toa = 0.0;
    ++toaWeek;
  }
  out->almanacWeek = toaWeek;
  out->almanacToa = toa;
  for (int prn = 1; prn <= sky::kMaxPrn; ++prn) {
    const int index = SkyRinexNavSelect(file, prn, t);
    if (index < 0) continue;
    out->present[prn] = true;
    out->eph[prn] = file->records[index];
    BuildLater(file, prn, t, index, out);
    SkyNavAlmanacFromEphemeris(out->eph[prn], toaWeek, toa, &out->alm[prn]);
  }
  for (int i = 0; i < 4; ++i) {
    out->ionAlpha[i] = file->hasIonAlpha ? file->ionAlpha[i] : 0.0;
    out->ionBeta[i] = file->hasIonBeta ? file->ionBeta[i] : 0.0;
  }
  if (file->hasUtc) {
    out->utcA0 = file->utcA0;
    out->utcA1 = file->utcA1;
    out->utcTot = file->utcTot;
    out->utcWeek = file->utcWeek;
  } else {
    out->utcWeek = t.week;
  }
  // No leap second announced: the future value equals the current one.
  out->leapSeconds = file->hasLeap ? file->leapSeconds : 0;
  out->leapSecondsFuture = out->leapSeconds;
  out->leapWeek = out->utcWeek;
  out->leapDay = 7;
  return EQkOk;
}

int SkyNavSubframe(const TSkyNavData* data, int prn, s32 week, s32 sow, u32 words[10]) {
  if (data == nullptr || words == nullptr || prn < 1 || prn > 32 || week < 0 || sow < 0 ||
      sow >= 604800 || sow % 6 != 0)
    return EQkInvalidArgument;
  if (!data->present[prn]) return EQkNotFound;
  const TSkyEphemeris& e = *SkyNavBroadcastAt(data, prn, s64{week} * 604800 + sow);
  u32 d[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // TLM (20.3.3.1): preamble 10001011, the satellite's TLM message, integrity flag 0,
  // reserved 0.
  Put(d, 1, 1, 8, 0x8Bu);
  Put(d, 1, 9, 14, data->tlmMessage[prn] & 0x3FFFu);
  const int subframeId = (sow / 6) % 5 + 1;
  // HOW (20.3.3.2): TOW count of the next subframe's start, alert 0, A-S 1, subframe ID.
  const s32 count = sow / 6 + 1 + data->towShift[prn];
  const u32 tow = static_cast<u32>(((count % 100800) + 100800) % 100800);
  Put(d, 2, 1, 17, tow);
  Put(d, 2, 19, 1, 1u);
  Put(d, 2, 20, 3, static_cast<u32>(subframeId));
  const int page = (sow / 30) % 25 + 1;
  switch (subframeId) {
    case 1: Subframe1(e, week, d); break;
    case 2: Subframe2(e, d); break;
    case 3: Subframe3(e, d); break;
    case 4: {
      const int svId = kSubframe4SvId[page - 1];
      Put(d, 3, 1, 2, 1u);  // data ID 01
      if (svId >= 25 && svId <= 32) {
        AlmanacPage(data->alm[svId], d);  // a dummy page when not present
      } else {
        Put(d, 3, 3, 6, svId);
        if (svId == 56) IonoUtcPage(*data, d);
        else if (svId == 63) ConfigHealthPage(*data, d);
        else {
          d[2] |= 0xAAAAu;
          PutAlternating(d, 4);
        }
      }
      break;
    }
    default: {
      Put(d, 3, 1, 2, 1u);
      if (page <= 24) {
        AlmanacPage(data->alm[page], d);  // a dummy page when not present
      } else {
        Put(d, 3, 3, 6, 51u);
        HealthPage(*data, d);
      }
      break;
    }
  }
  // Parity and chaining: the subframe before ended with D29 = D30 = 0 (its word 10 is solved).
  u32 previous = 0;
  for (int w = 0; w < 10; ++w) {
    words[w] = (w == 1 || w == 9) ? SkyNavWordEncodeSolved(d[w], previous)
                                  : SkyNavWordEncode(d[w], previous);
    previous = words[w];
  }
  return EQkOk;
}
