// Predicted navigation bits: the HOW's data bits from the time alone, the TLM word from the
// TLM aiding, the HOW's last eight bits by parity with the two non-information bits solved, and
// the data words of subframes 1-3 from the predicted-bits aiding. IS-GPS-200 (Rev. N) 20.3.3.1,
// 20.3.3.2 and 20.3.5.2.
//
// A predicted bit is one signed byte: +1 for data bit 1, -1 for data bit 0, 0 for no
// prediction. A 60-byte buffer holds the TLM word (bytes 0..29) then the HOW (bytes 30..59).
#pragma once
#include "common/types.h"
#include "records/aiding_records.h"

inline constexpr int kQkPredictedBytes = 60;
inline constexpr int kQkHowDataBits = 22;

// The HOW's d1..d22 for the subframe starting at time (seconds of week): TOW count of the next
// subframe (modulo the week), alert 0, anti-spoof (+1 when non-zero), subframe id. *valid = 1.
int HowDataBitsGenerator(u32 time, u8 antiSpoof, s8* bits22, u8* valid);

// Clears bits60; at a subframe start writes the HOW's d1..d22 into bytes 0..21 (*valid 1).
// Between starts only with useBits non-zero: subframes 1..3 read 22 bits from the bits store
// (22 zeros and *valid 1 when the satellite has none), subframes 4 and 5 give *valid 0.
int DataBitsGenerator(u32 time, u8 antiSpoof, u8 satellite, int useBits,
                      const TQkBitsData* bitsStore, s8* bits60, u8* valid);

// The HOW data bits still ahead at seconds + nanoseconds inside the HOW word; *count of them.
int HowDataBitsGenerator1(u32 seconds, u32 nanoseconds, u8 antiSpoof, s8* bits, u8* valid,
                          s32* count);

// d1..d30 of the satellite's stored TLM word; the default preamble word and *valid 0 when the
// entry is not a valid TLM of that satellite.
int GetAgpsTLMBits(u8 satellite, const TQkTlmData* tlmStore, s8* bits30, u8* valid);

// Completes the HOW in bytes 30..59 after the TLM in bytes 0..29 (IS-GPS-200 20.3.5.2, t bits
// solved for D29 = D30 = 0). Without a TLM (tlmKnown 0) bytes 52..59 become +1.
int CalcCheckSum(s8* bits60, int tlmKnown);

// Bits of the current subframe record of satellite at seconds + nanoseconds (receive time),
// n = min(lengthMs / 20, 22) of them from the current bit on; *count written.
int GetEphemerisFrameBits(u32 seconds, u32 nanoseconds, u8 satellite,
                          const TQkBitsData* bitsStore, s8* bits, s32 lengthMs, s32* count);

// bits[i] from bit startBit + i of a 240-bit record (least significant bit of each byte
// first), at most n of them and never past the record; *count written.
int ConvertCompressBitsToRealBits(const u8 record30[30], s8* bits, s32 n, u16 startBit,
                                  s32* count);
