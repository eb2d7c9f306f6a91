// Correlator channel settings of the cold start's correlation snaps (see the header).
#include "coldstart/channel_settings.h"

#include <cmath>
#include <cstring>

#include "common/gps_constants.h"
#include "common/log.h"
#include "common/os/os_math.h"
#include "common/result_codes.h"
#include "engine/results_lists.h"
#include "records/agps_data.h"

namespace {

// Power of a signal of snr dB in the chip's scale (dB).
constexpr double kGainPowerOffset = 153.04119982655925;
constexpr double kGainPowerBias = 2.0;
constexpr double kGainRowTop = -123.0;     // row 0 at and above
constexpr double kGainRowBottom = -159.0;  // row 6 at and below
constexpr double kGainRowStep = 6.0;       // dB per row
constexpr float kNcoFullScale = 16777215.0f;  // 2^24 - 1

bool ValidSvid(int svid) { return svid >= 1 && svid <= 32; }

int GainColumn(u8 msPerSample) {
  const int column = msPerSample / 2;
  return column >= kQkPowerColumns ? kQkPowerColumns - 1 : column;
}

// The correlation bytes of the request: range gates (byte 0 of the sample-rate word) and ms
// per correlator output sample (byte 1).
void SetGates(TQkSnapRequest* r, u8 gates) {
  r->sampleRate = static_cast<u16>((r->sampleRate & 0xFF00u) | gates);
}
void SetMsPerSample(TQkSnapRequest* r, u8 ms) {
  r->sampleRate = static_cast<u16>((r->sampleRate & 0x00FFu) | (static_cast<u32>(ms) << 8));
}
u8 MsPerSample(const TQkSnapRequest* r) { return static_cast<u8>(r->sampleRate >> 8); }

// Adds noise channels after `used` records: one after an odd count, two after an even one,
// then (align) as many as AlignSatellitesNumber asks. Returns the new count.
u16 AddNoise(TQkSnapRequest* r, u16 used, const TQkSatResultsList* list,
             const TQkAidingList* aiding, bool alwaysTwo, bool align, u8* noiseOut) {
  const u8 two = alwaysTwo || (used % 2 == 0) ? 1 : 0;
  r->noiseReferenceSvid = AddSnapFalseSatellites(list, aiding, &r->channels[used], two);
  u16 count = static_cast<u16>(used + 1 + two);
  *noiseOut = static_cast<u8>(1 + two);
  if (align) {
    u32 missing = 0;
    AlignSatellitesNumber(count, &missing, 1);
    while (missing-- > 0 && count < kQkCorrChannels) {
      SetFalseSatellite(&r->channels[count++], r->noiseReferenceSvid);
    }
  }
  r->channelCount = count;
  r->detectorChannelCount = count;
  return count;
}

void ClearChannels(TQkSnapRequest* r) { std::memset(r->channels, 0, sizeof r->channels); }

}  // namespace

u32 QkChannelGainRow0(u8 msPerSample) { return gPowerManagmentTable[0][GainColumn(msPerSample)]; }

float QkChannelSnrEstimate(const TQkAgpsData* d, int svid) {
  const u8 n = d->snrEstimateCount > kQkSnrEstimates ? kQkSnrEstimates : d->snrEstimateCount;
  for (u8 i = 0; i < n; ++i) {
    if (d->snrEstimates[i].svid == svid) return d->snrEstimates[i].snr;
  }
  return 0.0f;
}

double QkChannelPredictCodePhase(double codePhase, double doppler, double dt) {
  // Code drift in chips per second: Doppler x carrier wavelength / chip length.
  // The code repeats every 1023 chips: a phase that went below zero wraps by 1023 (adding
  // 1024 would misplace the window by a whole chip at every wrap).
  double p = QkMathMod(codePhase - dt * doppler * kQkL1Wavelength / kQkCaChipMetres, 1023.0);
  if (p < 0.0) p += 1023.0;
  return p;
}

double QkChannelHalfChip(double p) { return QkMathFloor(2.0 * p + 0.5) * 0.5; }

s16 QkChannelMigrationPeriod(double doppler, u32 snapLengthMs, bool single) {
  if (snapLengthMs <= 512 || doppler == 0.0) return kQkNoMigration;
  double period = 0.0;
  if (single) {
    const float d = static_cast<float>(doppler);
    period = 1.0f / (2.0f * d * 1023.0f / 1575420000.0f) + 0.5f;
  } else {
    period = 1.0 / (2.0 * doppler * 1023.0 / 1575420000.0) + 0.5;
  }
  // Below 23.5 Hz the period no longer fits the chip's word: no migration then.
  if (!(std::fabs(period) <= 32767.0)) return kQkNoMigration;
  return static_cast<s16>(period);
}

u32 QkChannelGainCode(float snr, u8 msPerSample) {
  const double power = snr - kGainPowerOffset + kGainPowerBias;
  int row = 0;
  if (power >= kGainRowTop) {
    row = 0;
  } else if (power <= kGainRowBottom) {
    row = kQkPowerRows - 1;
  } else {
    row = static_cast<int>(6.0 - (power - kGainRowBottom) / kGainRowStep);
  }
  return gPowerManagmentTable[row][GainColumn(msPerSample)];
}

u32 QkChannelNcoWord(float doppler) {
  const float w = std::fabs(doppler) / 1023.0f / 1000.0f * kNcoFullScale;
  const float word = doppler <= 0.0f ? w : kNcoFullScale - w;
  return static_cast<u32>(word);
}

void SetFalseSatellite(TQkSnapChannel* channel, u8 svid) {
  if (channel == nullptr) return;
  std::memset(channel, 0, sizeof *channel);
  channel->svid = svid;
  channel->doppler = 0.0f;
  channel->codePhase = 0.0;
  channel->rangeMigration = kQkNoMigration;
  channel->dataBitCount = 0;
  channel->exponent1 = static_cast<s32>(kQkNoiseGainCode);
  channel->ncoWord = 0;
  channel->expectedCodePhase = 0.0f;
}

u8 QkChannelFalseSatellite(const TQkSatResultsList* list, const TQkAidingList* aiding) {
  for (int svid = 1; svid <= 32; ++svid) {
    bool taken = false;
    if (list != nullptr) {
      for (const TQkSatResultsSlot& s : list->slots) taken |= s.svid == svid;
    }
    if (aiding != nullptr) {
      const u16 n = aiding->count > kQkAidingEntries ? kQkAidingEntries : aiding->count;
      for (u16 i = 0; i < n; ++i) taken |= aiding->entries[i].svid == svid;
    }
    if (!taken) return static_cast<u8>(svid);
  }
  return kQkNoFalseSatellite;
}

u8 AddSnapFalseSatellites(const TQkSatResultsList* list, const TQkAidingList* aiding,
                          TQkSnapChannel* channels, u8 flag) {
  const u8 svid = QkChannelFalseSatellite(list, aiding);
  if (channels == nullptr) return svid;
  SetFalseSatellite(&channels[0], svid);
  if (flag != 0) SetFalseSatellite(&channels[1], svid);
  return svid;
}

int QkChannelFill(TQkSnapChannel* ch, const TQkChannelSource& s, const TQkAgpsTime& snapStart,
                  u32 snapLengthMs, double startOffset, bool singleMigration, bool storeUnrounded,
                  double* qOut) {
  float dt = 0.0f;
  const int rc = QkTimeDiff(&snapStart, &s.time, &dt);
  const double p = QkChannelPredictCodePhase(s.codePhase, s.doppler, dt);
  const double q = QkChannelHalfChip(p);
  std::memset(ch, 0, sizeof *ch);
  ch->svid = s.svid;
  ch->doppler = s.doppler;
  ch->codePhase = QkMathMod(q + startOffset, 1023.0);
  ch->rangeMigration = QkChannelMigrationPeriod(s.doppler, snapLengthMs, singleMigration);
  ch->exponent1 = static_cast<s32>(s.gainCode);
  ch->ncoWord = QkChannelNcoWord(s.doppler);
  if (storeUnrounded) ch->expectedCodePhase = static_cast<float>(p);
  if (qOut != nullptr) *qOut = q;
  return rc;
}

int FindHowSnapAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest* r = &d->snapRequest;
  ClearChannels(r);
  TQkSatResultsList list{};
  QkSatellitesResultsListGet(d, &list);
  int rc = 0;
  u16 used = 0;
  const u16 n = d->rawResults.count > kQkRawMeasurements ? kQkRawMeasurements : d->rawResults.count;
  for (u16 i = 0; i < n && used < kQkChannelSatellitesMax; ++i) {
    const TQkSatMeasurement& m = d->rawResults.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    TQkChannelSource s{static_cast<u8>(m.svid), m.codePhase, m.doppler,
                       list.slots[m.svid - 1].time, QkChannelGainCode(m.snr, MsPerSample(r))};
    rc = QkChannelFill(&r->channels[used++], s, r->snapStart.time, r->snapLength, 2.5, true,
                       false, nullptr);
  }
  AddNoise(r, used, &list, &r->aiding, false, false, &d->coldStart.noiseChannels);
  return rc;
}

namespace {

// The download helpers: the download list (last-results record) with its last-seen times.
int DownloadListChannels(TQkAgpsData* d, bool storeUnrounded, bool align) {
  TQkSnapRequest* r = &d->snapRequest;
  ClearChannels(r);
  SetGates(r, kQkChannelGates);
  const TQkRawResults& list = d->coldStart.lastResults;
  const bool agc = r->normalisationFlag != 0;
  u16 used = 0;
  const u16 n = list.count > kQkRawMeasurements ? kQkRawMeasurements : list.count;
  for (u16 i = 0; i < n && used < kQkChannelSatellitesMax; ++i) {
    const TQkSatMeasurement& m = list.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    // The channel's own satellite's estimate, else the list's SNR (subframe snaps) or row 0.
    float snr = QkChannelSnrEstimate(d, m.svid);
    if (!(snr > 0.0f) && storeUnrounded) snr = m.snr;
    // No estimate: row 0, the gain of the strongest signals.
    u32 gain = snr > 0.0f ? QkChannelGainCode(snr, MsPerSample(r)) : QkChannelGainRow0(MsPerSample(r));
    if (agc) gain = 0;
    TQkChannelSource s{static_cast<u8>(m.svid), m.codePhase, m.doppler,
                       d->coldStart.resultTimes[m.svid - 1], gain};
    QkChannelFill(&r->channels[used++], s, r->snapStart.time, r->snapLength, 2.5, false,
                  storeUnrounded, nullptr);
  }
  AddNoise(r, used, nullptr, &r->aiding, false, align, &d->coldStart.noiseChannels);
  return EQkOk;
}

}  // namespace

int TrackSatellitesAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  return DownloadListChannels(d, false, false);
}

int DownloadSubFrameAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  return DownloadListChannels(d, true, true);
}

int FindHowAidingHelper(TQkAgpsData* d) {
  if (d == nullptr) return EQkInvalidArgument;
  TQkSnapRequest* r = &d->snapRequest;
  ClearChannels(r);
  SetGates(r, kQkChannelGates);
  SetMsPerSample(r, 2);
  TQkRawResults& raw = d->rawResults;
  if (raw.count > kQkFindHowSatellitesMax) raw.count = kQkFindHowSatellitesMax;
  constexpr double g = kQkChannelGates;
  u16 used = 0;
  for (u16 i = 0; i < raw.count; ++i) {
    const TQkSatMeasurement& m = raw.measurements[i];
    if (!ValidSvid(m.svid)) continue;
    TQkChannelSource s{static_cast<u8>(m.svid), m.codePhase, m.doppler, raw.time,
                       QkChannelGainCode(m.snr, MsPerSample(r))};
    // Two windows side by side: the first ends (g - 1) / 2 chips past q, the second starts
    // where the first begins.
    double q = 0.0;
    QkChannelFill(&r->channels[used], s, r->snapStart.time, r->snapLength, (g - 1) * 0.5, true,
                  true, &q);
    r->channels[used + 1] = r->channels[used];
    r->channels[used + 1].codePhase = QkMathMod(q + (g - 1) * 0.5 - g * 0.5 + 1023.0, 1023.0);
    used = static_cast<u16>(used + 2);
  }
  AddNoise(r, used, nullptr, &r->aiding, true, true, &d->coldStart.noiseChannels);
  return EQkOk;
}
