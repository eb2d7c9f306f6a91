// The correlator channel plan of a tracking snap: which aided satellites get channels (those
// used in recent fixes first, each group from the smallest absolute Doppler up), how many
// code-phase windows each gets, the window starts around the expected code phase, the noise
// and filler channels the chip needs, and the programming of one channel (Doppler, NCO word,
// range-migration step, bit-edge offset, wipe-off bits and normalisation exponent). Also the
// wipe-off bit choice of a snap. Runs on "_FM_".
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "engine/power_table.h"

struct TQkAgpsData;

// Channel types of SetSatelliteParams.
inline constexpr u8 kQkChannelTracking = 0;
inline constexpr u8 kQkChannelDownload = 1;
inline constexpr u8 kQkChannelVerifyHow = 2;
inline constexpr u8 kQkChannelDownloadAlmanac = 11;
inline constexpr u8 kQkChannelNcfix = 13;

// Gate counts of a tracking window (gates half a chip apart) and the row period (ms).
inline constexpr u8 kQkTrackGatesNarrow = 9;
inline constexpr u8 kQkTrackGatesWide = 15;
inline constexpr u8 kQkTrackRowPeriod = 2;
// Range-migration step that means "no window move".
inline constexpr s16 kQkNoRangeMigration = 0x7FFF;

// Normalisation exponents by power row and column: gPowerManagmentTable (engine/power_table.h).

// The chip's 24-bit carrier NCO word for a Doppler (Hz), computed in single precision.
u32 TrackChannelNcoWord(float doppler);
// ms per one-gate window move for the Doppler; kQkNoRangeMigration for snaps of 512 ms or less,
// a zero Doppler or a step beyond 16 bits.
s16 TrackChannelRangeMigration(float doppler, u32 snapLengthMs);
// Data-bit edge against the snap's 20-ms grid (ms) for an expected range (m); a value outside
// -19..19 is logged ("aNu") and becomes 0.
s16 TrackChannelBitEdge(u8 svid, double range);

// Programs channel *channelCount from aiding entry indexList[index] of the snap request's
// aiding list (the caller has written the channel's code phase), adds dopplerOffset, asks for
// wipe-off bits when flag is 1, and counts the channel. -8 when the channel count or the index
// is beyond 15; else the wipe-off step's result (0 without one).
int SetSatelliteParams(TQkAgpsData* data, const u8* indexList, int index, float dopplerOffset,
                       u8 flag, u8 type, u16* channelCount);
// Aiding callback of the tracking snap: the aiding list at the snap start, the satellites in
// priority order and the channel plan. 0; -22 when too few satellites are aided.
int SingleTrackAidingHelper(TQkAgpsData* data);
// With more than one window per satellite: moves the satellites used in the last fixes to the
// front of the aiding list. 0.
int SortSatsByPriority(TQkAgpsData* data);
// Among aiding entries start..count-1: the masked satellite with the smallest |Doppler|, else
// the entry with the smallest |Doppler| (ties keep the earlier). -1 when start is past the end.
int GetNextBestSatIndex(TQkAgpsData* data, int start, u32 mask);

// Wipe-off bits.
// The data-bits type of a snap starting at seconds + nanoseconds of week (kQkDataBits*). 0 or
// the frame number's result.
int DataBitsType(TQkAgpsData* data, u16 week, u32 seconds, u32 nanoseconds);
// One channel's wipe-off bits of the type for the satellite at time: *count of them (0 when
// none). The generators' result.
int GetRelevantBits(TQkAgpsData* data, u32 type, s32* count, s8* bits, u8 svid,
                    const TQkAgpsTime* time);
// 1 when channel k is integrated coherently: more than 10 wipe-off bits, and with ephemeris
// bits only when its satellite is in neither mask (bit svid - 1).
int isCoherentIntegration(TQkAgpsData* data, int k, u32 suspectMask, u32 unverifiedMask);
// 1 when time is a subframe start (seconds of week a multiple of 6, millisecond part
// 678..681), else 0.
int isHaveDataBits(const TQkAgpsTime* time);
