// The earlier time-of-week states (see the header).
#include "coldstart/earlier_time_sync.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "records/agps_data.h"

namespace {

constexpr u32 kStoreBlockMs = 1024;

const TQkSatMeasurement* GoodMeasurementOf(const TQkRawResults& raw, u8 svid) {
  const u16 n = raw.count < kQkRawMeasurements ? raw.count : kQkRawMeasurements;
  for (u16 k = 0; k < n; ++k) {
    const TQkSatMeasurement& m = raw.measurements[k];
    if (m.svid == static_cast<s8>(svid) && m.status == kQkMeasGood) return &m;
  }
  return nullptr;
}

}  // namespace

int QkEarlierBitStoresAttach(TQkAgpsData* d) {
  if (d == nullptr) return EQkNullPointer;
  TQkEarlierColdStartState& e = d->coldStart.earlier;
  for (u32 i = 0; i < kQkTimeCandidates; ++i) e.bitStore[i] = e.bitStoreSamples[i];
  return EQkOk;
}

int SaveBits(TQkAgpsData* d, u32 blockIndex, const u8* block) {
  static const char* const kFn = "SaveBits";
  if (d == nullptr) return EQkNullPointer;
  const TQkSnapRequest& r = d->snapRequest;
  TQkEarlierColdStartState& e = d->coldStart.earlier;
  TQkTimeOfWeekState& tow = d->coldStart.tow;
  const u32 channels = r.channelCount < kQkCorrChannels ? r.channelCount : kQkCorrChannels;
  if (channels < 2) return EQkOk;
  const u32 gates = r.sampleRate & 0xFF;
  const u32 msPerSample = r.sampleRate >> 8;
  if (gates == 0 || msPerSample == 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c33,%u,%u", gates, msPerSample);
    return EQkOutOfBounds;
  }
  const u32 samples = kStoreBlockMs / msPerSample;
  const u32 stride = gates * channels;
  const u32 stores = channels - 1 < kQkTimeCandidates ? channels - 1 : kQkTimeCandidates;
  int rc = EQkOk;
  for (u32 i = 0; i < stores; ++i) {
    const TQkSnapChannel& ch = r.channels[i];
    const TQkSatMeasurement* m = GoodMeasurementOf(d->rawResults, ch.svid);
    if (ch.svid == 0 || m == nullptr) continue;
    s16* store = e.bitStore[i];
    if (store == nullptr || block == nullptr) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleFm, kFn, "c32");
      rc = EQkNullPointer;
      continue;
    }
    TQkTimeCandidate& c = tow.candidates[i];
    if (c.blocks != blockIndex) {
      qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleFm, kFn, "aLe,%d", static_cast<int>(c.blocks));
      continue;
    }
    const u8 svid = ch.svid;
    if (blockIndex == 0 && svid >= 1 && svid <= 32) {
      e.dopplerOffset[svid - 1] = m->doppler - ch.doppler;
    }
    // Gates count in half chips from the window's last gate towards earlier code phase,
    // across the code's wrap.
    double diff = ch.codePhase - m->codePhase;
    if (m->codePhase > ch.codePhase) diff += 1023.0;
    const double gate = std::floor(2.0 * diff + 0.5);
    if (!std::isfinite(gate) || gate < 0.0 || gate > static_cast<double>(gates - 1)) {
      // A gate past the window would read the next channel's gates.
      const int g = std::isfinite(gate) ? static_cast<int>(std::fmax(std::fmin(gate, 1e6), -1e6))
                                        : -1;
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c30,%d", g);
      rc = EQkOutOfBounds;
      continue;
    }
    const u64 position = static_cast<u64>(blockIndex) * samples;
    if (position + samples > kQkBitStoreSamples) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleFm, kFn, "c31,%d",
                            static_cast<int>(position + samples));
      rc = EQkOutOfBounds;
      continue;
    }
    c.svid = svid;
    c.dopplerOffset = svid >= 1 && svid <= 32 ? e.dopplerOffset[svid - 1] : 0.0f;
    ++c.blocks;
    const u32 g = static_cast<u32>(gate);
    for (u32 k = 0; k < samples; ++k) {
      std::memcpy(&store[position + k], block + 2 * (static_cast<size_t>(k) * stride + i * gates + g),
                  sizeof(s16));
    }
  }
  return rc;
}

int QkSaveBitsHook(TQkAgpsData* d, u32 blockIndex, const u8* block) {
  if (d == nullptr) return EQkNullPointer;
  if (d->coldStart.earlier.bitStore[0] == nullptr) QkEarlierBitStoresAttach(d);
  return SaveBits(d, blockIndex, block);
}
