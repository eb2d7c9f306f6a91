// Correlator channel settings of the cold start's correlation snaps (capture mode 1): for each
// satellite the start code phase of its range-gate window predicted from its last
// measurement, the window's migration period, the gain code, the carrier NCO word, and the
// noise channels on a satellite known to be absent. Each *AidingHelper is a snap aiding
// helper, called by the snap service when the snap is requested. The gain table is the
// engine's (engine/power_table.h).
// Code and carrier relations of IS-GPS-200 (L1 1575.42 MHz, C/A 1.023 Mchip/s).
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "engine/power_table.h"
#include "records/aiding_list.h"
#include "records/nav_info.h"
#include "records/snap_request.h"

struct TQkAgpsData;


inline constexpr s16 kQkNoMigration = 0x7FFF;
inline constexpr u32 kQkNoiseGainCode = 5;
inline constexpr u8 kQkNoFalseSatellite = 33;
inline constexpr u8 kQkChannelGates = 15;
// A one-channel helper writes at most this many satellites: with the one or two noise
// channels that keep the count even the snap then holds at most 16 records.
inline constexpr u32 kQkChannelSatellitesMax = 15;
// The two-channel helper of the HOW snaps takes at most this many satellites.
inline constexpr u32 kQkFindHowSatellitesMax = 4;

// Code phase (chips, 0 <= p < 1023) of a satellite measured at codePhase chips with
// doppler Hz, dt seconds later: the code slips Doppler x L1 wavelength / chip length chips
// per second; the result is taken modulo 1023 into 0 <= p < 1023.
double QkChannelPredictCodePhase(double codePhase, double doppler, double dt);
// The phase rounded to the half chip: floor(2p + 0.5) / 2.
double QkChannelHalfChip(double p);
// Milliseconds per half-chip move of the window for doppler Hz: 0x7FFF for snaps of 512 ms or
// less, for Doppler 0 and for periods beyond s16; else 1 / (2 D 1023 / 1,575,420,000) + 0.5
// truncated, the sign kept. single: computed in single precision (the HOW helpers).
s16 QkChannelMigrationPeriod(double doppler, u32 snapLengthMs, bool single);
// Gain code for a measured SNR (dB): power P = SNR - 153.04 + 2 picks the row, ms per output
// sample / 2 the column (columns above 2 take the last).
u32 QkChannelGainCode(float snr, u8 msPerSample);
// Gain code of power row 0 (the strongest signals) for the ms per output sample.
u32 QkChannelGainRow0(u8 msPerSample);
// The satellite's SNR estimate (dB) from the hardware SNR table; 0 when it holds none.
float QkChannelSnrEstimate(const TQkAgpsData* data, int svid);
// 24-bit carrier NCO phase increment for doppler Hz (mirrored for positive Doppler).
u32 QkChannelNcoWord(float doppler);

// The noise channel on the false satellite: Doppler 0, code phase 0, no migration, gain
// code 5, NCO word 0. Clears the record's other members first.
void SetFalseSatellite(TQkSnapChannel* channel, u8 svid);
// The false satellite: the lowest svid 1..32 with no entry in the satellites results list
// (may be null) and not in the aiding list (may be null); 33 when every one is taken.
u8 QkChannelFalseSatellite(const TQkSatResultsList* list, const TQkAidingList* aiding);
// Picks the false satellite against list and aiding and writes one noise channel into
// channels[0] and, with flag set, a second into channels[1]. Returns the false satellite.
u8 AddSnapFalseSatellites(const TQkSatResultsList* list, const TQkAidingList* aiding,
                          TQkSnapChannel* channels, u8 flag);

// One satellite to place: its last measurement and the time of it.
struct TQkChannelSource {
  u8 svid;
  float codePhase;  // chips
  float doppler;    // Hz
  TQkAgpsTime time;  // of the measurement
  u32 gainCode;
};
// Fills channel with the prediction of source at the snap start: start code phase
// (half-chip q + startOffset chips, modulo 1023), migration, gain, NCO; the unrounded phase
// when storeUnrounded. *qOut (may be null) the half-chip phase. The time difference's result.
int QkChannelFill(TQkSnapChannel* channel, const TQkChannelSource& source,
                  const TQkAgpsTime& snapStart, u32 snapLengthMs, double startOffset,
                  bool singleMigration, bool storeUnrounded, double* qOut);

// Snap aiding helpers (engine context). 0, except FindHowSnapAidingHelper: the result of its
// last time difference (0 without a satellite); -1 for a null context.
// The find-HOW snap: the raw results' satellites, times from the satellites results list.
int FindHowSnapAidingHelper(TQkAgpsData* data);
// The download's tracking snaps: the download list with its last-seen times.
int TrackSatellitesAidingHelper(TQkAgpsData* data);
// The download's subframe snaps: as the tracking snaps, padded to 7, 10 or 13 channels.
int DownloadSubFrameAidingHelper(TQkAgpsData* data);
// The HOW snaps of the tracking modes: two windows side by side for each of the first four
// raw results, two noise channels, padded to 7, 10 or 13.
int FindHowAidingHelper(TQkAgpsData* data);
