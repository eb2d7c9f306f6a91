// Unaided non-coherent FFT acquisition: the satellites of the request's aiding list are searched
// first at their aiding Doppler, then the satellites of a candidate table blind, in groups of up
// to 7, over the Doppler hypotheses 0, +1, -1, +2, -2, ... kHz on one time-frequency matrix of
// the snap, with the code spectra and noise of the first hypothesis cached for the others. The
// results of the hypotheses are checked against each other (status 3, 4, 5, 6) until the wanted
// number is confirmed. A wanted count of 0 is a plain search in one or two groups. Also the
// argument checks, the work size and the dispatch with its coprocessor exchange block.
#pragma once
#include "records/ncfix_thresholds.h"
#include "records/sat_measurement.h"
#include "common/types.h"
#include "common/result_codes.h"
#include "records/aiding_list.h"
#include "records/required_sats.h"
#include "records/snap_request.h"

inline constexpr int kAutoNcfixBadArguments = EQkSpAutoNcfixBadArguments;  // common/result_codes.h
inline constexpr int kAutoNcfixGroup = 7;             // satellites of one blind group
inline constexpr int kAutoNcfixMaxHypotheses = 29;
inline constexpr float kAutoNcfixMaxDriftLimit = 4.3f;  // ppm
inline constexpr u32 kAutoNcfixPiecesBytes = 235224;    // lists, cache and work area before the profile
inline constexpr int kAutoNcfixListEntries = 33;
inline constexpr float kAutoNcfixStrongSnr = 28.0f;     // dB: one detection this strong is confirmed

// Work-pad bytes: NCFIX_ProfileSize + 235224, rounded up to a multiple of 8 (726744 by default).
u32 AutonomousNCFIX_MemSize(const TQkNcfixThresholds* thresholds);

// Number of Doppler hypotheses: span when not 0, else 2 x int(1.5 x limit + 7) - 1; at most 29.
int AutonomousNcfixHypotheses(s8 dopplerSpan, float driftLimit);
// Frequency offset (Hz) of hypothesis k = 1, 2, ...: 0, +1000, -1000, +2000, -2000, ...
float AutonomousNcfixHypothesisOffset(int k);

// Status rules of hypothesis k at offset o (Hz): list A (every result so far, this hypothesis's
// results appended with status 0) against list B (this hypothesis's results). Sets the status of
// entries of both lists to 3 (found once), 4 (confirmed), 5 (removed) or 6 (not confirmed).
// lowSnr: the call's detection threshold; bonus: ONE-BLOCK-MIN for 16-ms searches, else 0.
void AutonomousNcfixCheckLists(TQkSatMeasurement* a, int na, TQkSatMeasurement* b, int nb, int k, float o,
                               float lowSnr, float bonus);

// The pieces the manager carves from the front of its pad, in this order.
struct TQkAutoNcfixPieces {
  TQkSatMeasurement* listA;     // every result of the call (33)
  TQkSatMeasurement* listB;     // the results of the current hypothesis (33)
  TQkAidingList* scratch;       // search list of a hypothesis
  TQkAidingList* saved;         // the request's aiding list, restored at the end
  TQkRequiredSats* candidates;  // the manager's copy of the candidate table
  s16* order;                   // 33
  TQkSatMeasurement* listC;     // the results of one group (33)
  u16* groupCount;
  float* floats;                // 33, sort keys
  u8* cache;                    // 33 x 4096 bytes of code spectra, index svid - 1
};

// Argument check of the manager, fatal log lines under "Validity_Check_AutonomousNCFix":
// 0 or -2049. A drift error limit above 4.3 ppm is set to 4.3 ("aSJ"), which is no failure.
// pieces null: the carved pieces are not checked (the manager checks the caller's block
// before it touches the pad, and again with the pieces once they are carved).
int Validity_Check_AutonomousNCFix(const TQkSnapRequest* request, const u8* raw, const u8* pad, u32 padSize,
                                   const TQkNcfixThresholds* thresholds, float* driftLimit, const u16* count,
                                   const TQkSatMeasurement* results, const u8* rawState, const float* offset,
                                   const u8* wanted, const TQkAutoNcfixPieces* pieces);

// Check of a group's request before a search: >= 0, or -1 for more than 10 aiding entries
// ("aT5"), a satellite outside 1..37 ("aT4") or |Doppler| above 100000 Hz ("aT3").
int Short_Validity_Check_NCFix(const TQkSnapRequest* request);

// The manager.
//   driftLimit  ppm, the oscillator's error limit (sets the number of hypotheses)
//   count, results  out: the delivered entries (results holds 33)
//   rawState    cleared by every search pass
//   offset      the search offset word; given back as it came on the normal exits
//   wanted      in: satellites wanted (0 = plain search); out: the number delivered
//   aiding      the caller's aiding list (the request's list is the one searched)
//   candidates  the satellites to search blind; only the manager's copy is changed
//   abort       polled at every hypothesis
//   dopplerSpan number of hypotheses, 0 = from driftLimit; span 9 delivers confirmed entries only
//   merge       for the plain path; sort 1 = final SNR sort with a floor of 9 entries
// 0; -2049 for bad arguments; -6 for a list overflow or a group failing the short check; -22
// aborted; the carve's error; for the plain path the result of NCFIX_Mngr. The request, the
// thresholds and the offset are restored on the normal exits, not on the error exits.
int AutonomousNCFix_Mngr(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
                         TQkNcfixThresholds* thresholds, float driftLimit, u16* count, TQkSatMeasurement* results,
                         u8* rawState, float* offset, u8* wanted, const TQkAidingList* aiding,
                         const TQkRequiredSats* candidates, u8* abort, s8 dopplerSpan, u8 merge, u8 sort);

// Coprocessor exchange block (byte offsets into the coprocessor's memory).
inline constexpr u32 kAutoNcfixXchgBytes = 3976;  // cleared before each run; the entries follow
inline constexpr u32 kAutoNcfixXchgZero = 0;
inline constexpr u32 kAutoNcfixXchgRequest = 8;
inline constexpr u32 kAutoNcfixXchgRequestBytes = 3008;
inline constexpr u32 kAutoNcfixXchgSnapBuffer = 3016;
inline constexpr u32 kAutoNcfixXchgPadSize = 3020;
inline constexpr u32 kAutoNcfixXchgThresholds = 3028;
inline constexpr u32 kAutoNcfixXchgThresholdsBytes = 268;
inline constexpr u32 kAutoNcfixXchgDriftLimit = 3296;
inline constexpr u32 kAutoNcfixXchgCount = 3300;
inline constexpr u32 kAutoNcfixXchgEntriesAddress = 3304;
inline constexpr u32 kAutoNcfixXchgRawState = 3308;
inline constexpr u32 kAutoNcfixXchgOffset = 3312;
inline constexpr u32 kAutoNcfixXchgWanted = 3316;
inline constexpr u32 kAutoNcfixXchgAiding = 3324;
inline constexpr u32 kAutoNcfixXchgCandidates = 3860;
inline constexpr u32 kAutoNcfixXchgSpan = 3968;
inline constexpr u32 kAutoNcfixXchgEntries = 3976;

// Dispatch: coprocessor null runs the manager here (the limit as f32); otherwise the search goes
// to the coprocessor through the exchange block (in this engine its memory request fails, -2).
// predicted is not read.
int DoAutonomousNCFix(int context, const void* predicted, TQkSnapRequest* request, const u8* raw, u8* pad,
                      u32 padSize, TQkNcfixThresholds* thresholds, double driftLimit, u16* count,
                      TQkSatMeasurement* results, u8* rawState, float* offset, u8* wanted, const TQkAidingList* aiding,
                      const TQkRequiredSats* candidates, u8* abort, s8 dopplerSpan, void* coprocessor,
                      u32 snapBufferWord, u8 merge, u8 sort);
