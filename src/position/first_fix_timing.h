// Measurement timing of the first fix: turns each satellite's timing frames (bit count, time
// within the bit, code phase, Doppler at a frame time) into one pseudorange free of the 1-ms
// code ambiguity (it stays ambiguous by whole 600-ms periods), picks the reference time, predicts
// the satellites there and gathers the measurement database; then completes the pseudoranges
// against a position (common clock offset by circular mean). IS-GPS-200 L1 C/A constants.
// Runs on the caller's thread, allocates nothing, keeps no state.
#pragma once
#include "records/raw_results.h"
#include "common/gps_constants.h"
#include "records/first_fix_records.h"
#include "position/predicted_sat_info.h"
#include "records/sat_pos_vel.h"

namespace firstfix {
inline constexpr double kC = kQkSpeedOfLight;                // m/s
inline constexpr double kCPerMs = kQkSpeedOfLight / 1000.0;  // m per millisecond
inline constexpr double kL1 = kQkL1Hz;                       // Hz
inline constexpr double kChip = 293.0522561;       // m, one C/A chip
inline constexpr double kChipsPerMs = kQkCaCodeLength;
inline constexpr double kWavelength = kQkL1Wavelength;  // m
inline constexpr double kBitPeriodMs = 20.0;
inline constexpr u32 kPredictSources = 10;         // source mask of the reference predictions
}  // namespace firstfix

// Removes every measurement with SNR below 1 dB or without a bit (svid - 1) in ephemerisMask,
// moving the last one into its place (order not kept). 0; -1 for a null record.
int DeleteDummySVs(TQkRawResults* raw, u32 ephemerisMask);

// Measurement preparation. The list's mode word chooses the one-frame path (non-zero,
// PrepareNavInitialFixACS) or the three-frame path. msExpected: 33 floats (index svid - 1),
// the satellites' expected time within the bit (ms). pseudoranges: 33 doubles (m) by table row.
// reference: week in, the reference time out. Unresolved satellites are ORed into *unresolved.
// 0 or the first negative step result.
int PrepareNavInitialFix(TQkInitialPosList* list, TQkFirstFixTimingTable* table,
                         const float* msExpected, double* pseudoranges, TQkAgpsTime* reference,
                         const TQkRawResults* raw, u32* unresolved);
int PrepareNavInitialFixACS(TQkInitialPosList* list, TQkFirstFixTimingTable* table,
                            const float* msExpected, double* pseudoranges,
                            TQkAgpsTime* reference, const TQkRawResults* raw, u32* unresolved);

// One table row per usable list entry that matches exactly one measurement (at most
// kQkFirstFixRows rows). An entry without a match, with several, or beyond the table's rows
// gets valid 0 and is logged; one beyond the rows is also ORed into *unresolved. 0.
int FillInBufftoFrame(TQkInitialPosList* list, TQkFirstFixTimingTable* table, int frames,
                      const TQkRawResults* raw, u32* unresolved);
int CorrectTimeToSyncFrame(TQkInitialPosList* list, TQkFirstFixTimingTable* table, int frames);
// Largest frame time T over the table's rows: reference seconds = T (s of week), the
// reference time's seconds and nanoseconds from it. 0; -6 (logged) for an empty table.
int FindLastTimetoExtrapolate(int listCount, const TQkFirstFixTimingTable* table,
                              double* referenceSeconds, int frames, TQkAgpsTime* reference,
                              int* frameIndex, int* rowIndex);
int CalibrateTimetoExtrapolate(TQkFirstFixTimingRow* row, double referenceSeconds, int frames);
// Moves code phase, time within the bit (and, with moveTotal, the total time) along the
// Doppler to the reference time.
int CalibrateTsyncCPHtoExtrapolate(TQkFirstFixTimingRow* row, int frames, bool moveTotal = false);
int UnwrapTsyncCPH(TQkFirstFixTimingRow* row, int frames);
int FindMeanStdInitialFixUtil(const TQkFirstFixTimingRow* row, float* meanTime, float* meanCode,
                              float* codeStd, float* timeStd, int frames, s16* wrapped);
// Three-frame range: mean time within the bit (ms), mean code phase (chips), bit count. 0.
int CalcNoAmbigRange(TQkFirstFixTimingRow* row, float meanTime, float meanCode, s16 bitCount,
                     double* pseudorange);
int CheckSatsInitialFixACS(TQkInitialPosList* list, TQkFirstFixTimingTable* table,
                           const float* msExpected, double* pseudoranges, u32* unresolved,
                           int listCount, bool strict, int* rejected, double referenceSeconds,
                           int frames);
// One-frame range: windows 150 chips / 1.0 ms (strict) or 255 chips / 1.5 ms. 0.
int CalcNoAmbigRangeACS(TQkFirstFixTimingRow* row, float timeInBit, float codePhase,
                        float totalTime, s16 bitCount, bool strict, double* pseudorange);
// Whole-bit correction against the expected time within the bit (+-18.5 ms windows). 0.
int CorrectTsyncTo_C_Frame(TQkFirstFixTimingTable* table, float timeInBit, float msExpected,
                           double* pseudorange, int rowIndex);

// Predicts every measurement's satellite with a usable timing row at the reference time, seen
// from user (ECEF, m). sats: 33 records indexed by svid. 0 with at least 3 ephemeris
// predictions, -6 otherwise (logged).
int NAV_FF_prepare_SatPosAndVel_3Sats(TQkPredictedSatInfo* info, const TQkRawResults* raw,
                                      TQkSatPosVel* sats, const TQkEcef* user,
                                      TQkAgpsTime reference, const TQkFirstFixTimingTable* table);
// Database of the measurements with a usable row and a plausible prediction. 0 with more than
// 2 entries, -2600 (logged) otherwise; clears db->inUse.
int Calculate_SV_clock_dt_Update_DB_3Sats(TQkFirstFixDb* db, const TQkSatPosVel* sats,
                                          const double* pseudoranges, const TQkRawResults* raw,
                                          const TQkFirstFixTimingTable* table);
double CalcRange(const double a[3], const double b[3]);
// Completes the pseudoranges at user with period 20 ms (selector 20), 600 ms (600) or 1 ms
// (anything else); stores the common offset (m) in the database.
void UpdateClockBias_and_PseudoRange(TQkFirstFixDb* db, const TQkEcef* user, int selector);
// Row of the table holding svid, or -1.
int FirstFixRowOf(const TQkFirstFixTimingTable* table, int svid);
