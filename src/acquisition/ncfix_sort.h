// Small list helpers of the unaided acquisition: the ranking of a measurement list by SNR, the
// test whether a satellite is already confirmed in a list, and the resets of aiding and
// measurement lists. Shared by the unaided manager and the coarse-position Doppler search.
#pragma once
#include "records/sat_measurement.h"
#include "common/types.h"
#include "records/aiding_list.h"

inline constexpr s16 kQkSvFoundMark = 32767;        // searchSVidFound's "confirmed" answer
inline constexpr u16 kQkMeasConfirmed = 4;          // found and confirmed
inline constexpr u16 kQkMeasRemoved = 5;            // not found, or beaten by the same satellite
inline constexpr u16 kQkMeasUnconfirmed = 6;        // found but not confirmed
inline constexpr float kQkSortWeakMarginDb = 3.5f;  // "weak" = below low SNR + 3.5 dB

// Ranks the first n entries of src by SNR (index heap sort over floats), writes the keep
// strongest, strongest first, into dst (whole entries) and copies their svid, status, code phase,
// Doppler and SNR back over the first keep entries of src. order (n entries) and floats (n
// entries) are the caller's scratch. Afterwards order[0] = the index (0..keep-1) of the first of
// the kept entries whose SNR is below lowSnr + 3.5 dB, or -1 when none is. keep is limited to
// 0..n. Returns the number kept.
int sortRawResultsBySNR(int n, float lowSnr, int keep, TQkSatMeasurement* src, TQkSatMeasurement* dst, s16* order,
                        float* floats);

// 32767 when one of the first n entries of list has satellite svid and status 4, else 0.
int searchSVidFound(int svid, const TQkSatMeasurement* list, int n);

// Clears the whole 532-byte aiding list.
void AgpsAidingReset(TQkAidingList* list);
// Clears svid, status, code phase, Doppler and SNR of the first n entries (the other fields stay).
void QkAgpsMeasureReset(TQkSatMeasurement* list, int n);
