// The mode machines' library over results: classification, counting and sorting of aiding and
// measurement lists, SNR corrections, the satellites results list that remembers recent
// detections for the next search, DOP checks, the navigation-bit bookkeeping helpers and a few
// small functions.
#pragma once
#include "common/time.h"
#include "common/types.h"
#include "records/agps_data.h"

// Aiding lists.
// Counts ephemeris-aided entries (self-assisted 0x10, broadcast 0x01 without 0x10, further 0x04
// without either) into the masks (bit svid - 1) and *count. 0 when the count reaches
// required, else -2050.
int AidingCheckValidity(const TQkAidingList* list, u32 required, u32* broadcastMaskOut,
                        u32* selfAssistedMaskOut, u32* countOut);
int AidingCheckEphemValidity(const TQkAidingList* list, u32 required);
// Index of the satellite's entry when it is almanac-aided (0x08); -1 otherwise.
int IsAidingByAlmanac(int svid, const TQkAidingList* list);
int AddValidEphemerisMask(TQkAgpsData* data, u32* maskInOut);
// Adds to the counters (not cleared first).
int CalculateNumSatsInAiding(TQkAidingList list, u32* withEphemerisOut, u32* withoutOut,
                             u32* furtherOut);
// table: one byte per satellite (index = satellite number, 33 bytes); non-zero = occupied.
// Counts and masks the aided entries (flags 0x15) of the list whose satellite is occupied.
int CalculateNumSatsWithEphemerisInList(const u8* table, const TQkAidingList* list, u32* countOut,
                                        u32* maskOut);
// aidedOut = aided entries (0x15); foundOut = those present in the results. With mark 1 the
// table's byte (by satellite number) of every listed satellite becomes 1 when it was found,
// else 0. a and b are only logged.
int VerifyAiding(TQkAgpsData* data, const TQkRawResults* results, const TQkAidingList* list,
                 u8* table, u8 mark, int a, int b, u32* aidedOut, u32* foundOut);
int CalculateNumSatsWithEphemerisInSnap(const TQkRawResults* results, const TQkAidingList* list,
                                        u32* countOut);
// Entries with flags 0x15 first, each group by elevation, highest first; at most max kept.
int SortByEphemerisAndElavation(TQkAidingList* list, u32 max);

// Measurement lists.
int SortResultsByEphemeris(TQkRawResults* results, const TQkAidingList* list);
// The index-th smallest integration length (from 1; index above the count gives the largest).
// 0 and a log line for index 0 or an empty record.
int SortAndGetIntegLengthByIndex(const TQkRawResults* results, u32 index);
// Moves every code phase back by shift chips, modulo the code length.
int UpdateSnapResults(TQkRawResults* results, double shiftChips);

// Applies a clock bias to the code phases of the current raw results and of every record of
// the measurement history (whose times move by the bias, after their week is aligned with
// the calibration snapshot). The last result.
int UpdateResults(TQkAgpsData* data, s32 biasNs, s32 biasMs);
// Enters the code-phase and Doppler differences against the almanac aiding (0x08) of every
// measurement into the NCFIX tracking list; times holds one time per satellite (index
// satellite - 1). The updated mask names the entries written. 0; -1 null.
int UpdateNcfixTrackList(TQkAgpsData* data, const TQkRawResults* results, const TQkAidingList* list,
                         const TQkAgpsTime* times, s32 biasNs, s32 biasMs);

// SNR.
int CalculateSNRfactor(const TQkSatMeasurement* measurement, u32 integrationMs);
int CalcAvgSnr(TQkAgpsData* data, const TQkRawResults* results, float* meanOut, u32* countOut);
int SortTrackingSNRListBySnr(TQkAgpsData* data);
// One SNR estimate per satellite of the snap aiding list for the hardware's scaling. 0; -1
// null or count above 16; -8 without an integration length.
int UpdateHardwareScaleFactorSNR(u8 count, TQkSnrEstimate* estimates, const TQkRawResults* results,
                                 TQkAgpsData* data);
// Channel-list padding: the first of 7, 10, 13 (mode below 2) or 10, 14 at least n.
int AlignSatellitesNumber(u32 n, u32* missingOut, u32 mode);

// Satellites results list (one lock inside each function).
int QkSatellitesResultsListAdd(TQkAgpsData* data, const TQkRawResults* results,
                               const TQkAgpsTime* time);
int SatellitesResultsListRemove(TQkSatResultsList* list, const TQkAgpsTime* time, u32 allowance,
                                u32 limit);
int QkRefreshSatellitesResultsList(TQkAgpsData* data, const TQkRawResults* results,
                                   const TQkAgpsTime* time);
int QkSatellitesResultsListUpdate(TQkAgpsData* data, const TQkRawResults* results, s32 offsetMs,
                                  int skipSvid, float threshold);
int QkSatellitesListBiasUpdate(TQkAgpsData* data, s32 biasNs, s32 biasMs, double seconds);
int FmSatResultsListClear(TQkAgpsData* data);
// A copy of the list taken under its lock.
int QkSatellitesResultsListGet(TQkAgpsData* data, TQkSatResultsList* out);

// DOPs: dop arguments are pairs {first, second}.
int CheckDopsLimits(double a, double b, double c, double limitA, double limitB, double limitC);
int CheckInitialPositionDops(TQkAgpsData* data, u32 type, const double position[3], u8 skip,
                             const double dopA[2], const double dopB[2], const double dopC[2]);

// Navigation bits.
int CalcFrameNumber(void* spare, u32 seconds, u32 spare2, u8* subframeOut);
int GetSubFrameStartTimeAndNumber(void* spare, const TQkAgpsTime* time, double offsetSeconds,
                                  TQkAgpsTime* out, u8* subframeOut);
int QkAgpsReqFlagForSatSet(TQkAgpsData* data, int svid, u32 kind, u8 set);
int IsSatReq(TQkAgpsData* data, int svid, u32 kind);
int ConvertBitsArray(const u8* source, u8* destination, u32 length);
// Decimates length 8-bit complex samples by 2 (pairs summed, saturated to 8 bits) into
// destination, which may be source. -1 for a null buffer.
int HandleFrameStripDecimate(const void* source, void* destination, u32 length);
int RemoveDownloadingSatsSNR(TQkAgpsData* data, int svid);
// The decoding slot of the satellite, else the first free one, taken for it. -3 when all 18
// are taken; -1 for a satellite outside 1..32.
int FindDataIndex(TQkAgpsData* data, int* indexOut, int svid);
// Frees the satellite's slot (IODE -1) and removes it from the extraction masks.
int DeleteExtractedData(TQkAgpsData* data, int svid);
// Stores the satellite's assembled ephemeris in the aiding data manager, its week taken from
// the decoded time (one less when the time of week is early in the week while the clock
// reference time is late, one more in the opposite case). -3 without a decoding slot.
int SendEphemerisDataToAdm(TQkAgpsData* data, const TQkDecodedTime* decoded, u32 spare);

// Initial-position candidates: stores the hypothesis with its score and quality (1) unless the
// score is 0 or -255 or the quality 1e-7 or less (0); -1 null.
int QkUpdateInitialPosList(TQkInitialPosCandidate* entry, const TQkPositionHypothesis* hypothesis,
                           s16 score, float quality, s32 value);

// Bit detection over a whole strip: samples (8-bit complex) from offset on, one per
// samplesPerBit ms over length ms, optionally decimated by 2 in place first; the detection's
// result (mode 1) with the input set up in the context. -23 ("c2A") without a rate, -1 when
// the offset leaves no sample.
int DetectOnAllData(TQkAgpsData* data, void* workPad, u32 workPadSize, u32 length, u32 start,
                    u32 offset, void* samples, u32 samplesPerBit, void* out, u8 decimate);
// Merges one reception of page (subframe 0..2) of the satellite into its decoding slot (found
// or taken; *indexOut). *flagInOut 1 = the bit alignment is known (no shift search); it becomes
// 1, and *wordInOut takes the merger's HOW offset, once the page is decoded. *pageMask: the
// pages still missing; *completeOut 1 when none is. An IODE change is reported as a status
// text. The merger's result, or the slot search's error.
int BitsMergerHandler(TQkAgpsData* data, int svid, int page, const TQkPageBits* bits, u8* resetOut,
                      u16* wordInOut, u8* pageMask, int* indexOut, u8* flagInOut,
                      u8* completeOut);

// Small functions.
int LastPositionIsKnown(const TQkAgpsData* data);
int QkMathRoundDownToOdd(int a);
int QkMathRoundDownToEven(int a);
