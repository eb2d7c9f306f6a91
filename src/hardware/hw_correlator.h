// Bit layouts of the correlator's configuration registers and the functions that fill them:
// Control for raw and correlation captures, the sampling window, the oscillator cycle count,
// the per-channel NCO, gold-code, range-migration and normalisation registers of the 16
// channels, the snap-buffer layout and the defaults written after every reset.
// Tables: GoldCodeBaseHigh (G1), GoldCodeBaseLow (G2), SatCodeDelay.
#pragma once
#include <array>

#include "common/types.h"

struct TQkHardware;

inline constexpr u32 kQkChannels = 16;
inline constexpr u32 kQkGoldTableBytes = 130;

// The 1023-chip outputs of the C/A generators G1 and G2 (from all ones), most significant bit
// first, then their first 9 chips again and 8 zero bits.
extern const std::array<u8, kQkGoldTableBytes> GoldCodeBaseHigh;
extern const std::array<u8, kQkGoldTableBytes> GoldCodeBaseLow;
// Per PRN 1..32: 1023 minus the G2 code delay in chips.
extern const u16 SatCodeDelay[32];

// Places v (masked to w bits) at bit p of the 64-bit value held as two words.
void QkSetBits(u32* low, u32* high, u32 p, u32 w, u32 v);
u32 QkGetBits(u32 low, u32 high, u32 p, u32 w);

int QkHardwareSetDefaults(TQkHardware* hw);
int QKX7100_ControlRegSetDefault(TQkHardware* hw);
int QKX7100_SetSampleSize(TQkHardware* hw, u32 format, u32 samplesPerMs, u32 enhance);
// Correlation fields of Control. -1 (logged, nothing written) for A outside 1..15, B not 1, 2
// or 4, channels outside 1..16.
int QKX7100_HwEnhanceControlRegSetting(TQkHardware* hw, u32 a, u32 b, u32 channels, u32 mode,
                                       u32 normalisation);
int QKX7100_CorrelationParametersCheck(u32 a, u32 b, u32 channels);
int QKX7100_SetWindowsSel(TQkHardware* hw);
// NumOfSnapBuffers; -1 for a count of 0.
int QKX7100_SetSnapBufferData(TQkHardware* hw, u32 snapBytes, u32 count);
int QKX7100_HwSetNCOReg(TQkHardware* hw, u32 channel, u32 step);
// The gold-code register value for prn at code phase chips. 0; -4106 window out of range.
int QKX7100_GoldCodeValue(u32 prn, double codePhase, u32* value);
int QKX7100_SetGoldCodeReg(TQkHardware* hw, u32 channel, u32 prn, double codePhase);
u32 QKX7100_RangeMigrationValue(s16 migration);
int QKX7100_SetRangeMigrationReg(TQkHardware* hw, u32 channel, s16 migration);
int QKX7100_BuildNormCorrelationData(u32 channel, u32 value, u64* norm);
int QKX7100_ExtractNormCorrelationData(u32 channel, u32 low, u32 high, u32* value);
int QKX7100_SetDefaultSatNormalization(TQkHardware* hw);
int QKX7100_SetDefaultNcoData(TQkHardware* hw);
int QKX7100_SetDefaultGoldCode(TQkHardware* hw);
int QKX7100_SetDefaultRangeMigration(TQkHardware* hw);
int QKX7100_IoCfg_SetDefault(TQkHardware* hw);
int QKX7100_IoCfgSet(TQkHardware* hw, u32 shadow[2], u32 pin, u32 width, u32 value);
int QKX7100_SetPowerSaveBetweenSnaps(TQkHardware* hw, u32 flag);
