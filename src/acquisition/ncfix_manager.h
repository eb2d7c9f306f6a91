// Entry point of the plain non-coherent FFT acquisition: checks a snap request, carves the
// work area and the profile buffer from the caller's pad, sets the per-call thresholds, runs
// the search once and, for the widest frequency uncertainty, at +1000 and -1000 Hz, then keeps
// the best list or merges the three per satellite. Also the work sizes, the comparison of
// hypothesis lists, and the dispatch layer of the signal processing (exponent table,
// coprocessor stand-in).
#pragma once
#include "records/ncfix_thresholds.h"
#include "acquisition/ncfix_work.h"
#include "records/sat_measurement.h"
#include "common/types.h"
#include "records/snap_request.h"

inline constexpr u32 kNcfixWorkBytes = 94520;     // the work area as the manager carves it
inline constexpr u32 kNcfixMinPadBytes = 94516;   // the request check's least pad

u32 NCFIX_ProfileSize(const TQkNcfixThresholds* thresholds);  // (N + 14) x 32768
u32 NCFIX_MemSize(const TQkNcfixThresholds* thresholds);      // profile + 94520, multiple of 8

// 0, or -1 with a fatal log line ("NCFix-Param check") naming the first failed test. More than
// 10 aiding entries are cut to 10 ("aUi"), which is no failure.
int Validity_Check_NCFix(TQkSnapRequest* request, const u8* raw, const u8* pad, const TQkNcfixThresholds* thresholds,
                         const u16* count, const TQkSatMeasurement* results, const u8* flag, const float* offset,
                         u32 padSize);

// The manager. count/results: the caller's list (at least 10 entries); rawState: cleared by
// every pass; the request (its lengths and aiding list as the check left them), the thresholds
// and the offset: the caller's again on every return, an abort included; merge 1 merges the three passes per satellite;
// exhaustive 1 never stops early; abort: polled before each pass (may be null).
// 0; -6 for a request failing the check (pad untouched); -3 when the pad cannot hold the work
// area and the profile; -22 when the abort byte is set at a check; the search loop's error.
int NCFIX_Mngr(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
               TQkNcfixThresholds* thresholds, u16* count, TQkSatMeasurement* results, u8* rawState, float* offset,
               u8 merge, u8 exhaustive, u8* abort);

// One pass in chunked mode without cache; 1 when the list reaches the exit score, 0 when not,
// the search's error when the pass failed.
int NCFixHypothesis(int context, const TQkSnapRequest* request, const u8* raw, TQkNcfixWork* work, u8* profile,
                    TQkNcfixThresholds* thresholds, void* spare, int subBins, u16* count, TQkSatMeasurement* results,
                    u8* flag, float* offset);

// Winner of two or three hypothesis lists: 0 (A), 1 (B), 2 (C).
int Compare2_Hypothesis_Results(const u16* countA, const TQkSatMeasurement* listA, const u16* countB,
                                const TQkSatMeasurement* listB, const TQkNcfixThresholds* thresholds);
int Compare3_Hypothesis_Results(const u16* countA, const TQkSatMeasurement* listA, const u16* countB,
                                const TQkSatMeasurement* listB, const u16* countC, const TQkSatMeasurement* listC,
                                const TQkNcfixThresholds* thresholds);
// Copies the entry of higher SNR (a on ties) into out when that SNR is above 0; 1 when it
// copied, 0 when not.
int Compare_2_Measure_SNR(const TQkSatMeasurement* a, const TQkSatMeasurement* b, TQkSatMeasurement* out);
void Copy_SVDataCoarse(const TQkSatMeasurement* from, TQkSatMeasurement* to, int n);
// *entry = the first entry of svid in the list; left unchanged when none. 1 found, 0 not.
int GetSatMeasurements(TQkSatMeasurement* list, int n, int svid, TQkSatMeasurement** entry);

// Signal-processing services of engine create and stop: the phasor-exponent table.
int QkSpCreate();
int QkSpDestroy();

// The coprocessor interface: no coprocessor in this engine, every call returns -2.
int QkCoprocessorCreate();
int QkCoprocessorOpen();
int QkCoprocessorDestroy(void** handle);
int QkCoprocessorGetMemory(void* handle, void** memory, u32* size);
int QkCoprocessorExecute(void* handle, int arg);

// Dispatch: with no coprocessor (handle null) runs NCFIX_Mngr with an abort byte of its own.
int DoNCFIX_Mngr(int context, TQkSnapRequest* request, const u8* raw, u8* pad, u32 padSize,
                 TQkNcfixThresholds* thresholds, u16* count, TQkSatMeasurement* results, u8* rawState, float* offset,
                 u8 exhaustive, void* coprocessor, u8 merge);
