// Correlator register layouts and defaults (see hw_correlator.h).
#include "hardware/hw_correlator.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hardware.h"
#include "hardware/hw_bus.h"

namespace {

// C/A generators: G1 = 1 + x^3 + x^10, G2 = 1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10; stage 10 is
// the output, both start from all ones.
constexpr std::array<u8, kQkGoldTableBytes> PackGenerator(bool g2) {
  std::array<u8, kQkGoldTableBytes> out{};
  u32 reg = 0x3FF;  // bit i = stage i + 1
  const auto stage = [&reg](int n) { return (reg >> (n - 1)) & 1u; };
  // One full period of 1023 chips plus 9 repeated ones, so a 10-chip window can start at any chip.
  u8 chips[1023 + 9] = {};
  for (int k = 0; k < 1023; ++k) {
    // The output is taken before the shift, so the all-ones start makes the first ten chips of
    // both sequences 1.
    chips[k] = static_cast<u8>(stage(10));
    const u32 fb = g2 ? (stage(2) ^ stage(3) ^ stage(6) ^ stage(8) ^ stage(9) ^ stage(10))
                      : (stage(3) ^ stage(10));
    reg = ((reg << 1) | fb) & 0x3FF;
  }
  // Repeats the start of the code after its end. A window at chip 1022 then reads chips 1022..1031
  // without wrapping.
  for (int k = 0; k < 9; ++k) chips[1023 + k] = chips[k];
  for (int k = 0; k < 1032; ++k) {
    // Packs the first chip into the top bit of each byte, the order Window10 relies on.
    if (chips[k] != 0) out[k / 8] = static_cast<u8>(out[k / 8] | (0x80 >> (k % 8)));
  }
  return out;
}


// Milliseconds per half range of the channels' defaults (A..L 32767, M..P 0), and the sister
// tables: all zero.
constexpr s16 kDefaultMsPerHalfRange[kQkChannels] = {32767, 32767, 32767, 32767, 32767, 32767,
                                                     32767, 32767, 32767, 32767, 32767, 32767,
                                                     0,     0,     0,     0};
constexpr u16 kDefaultMsPassed[kQkChannels] = {};
constexpr u32 kDefaultNormalisation[kQkChannels] = {};
constexpr u32 kDefaultNcoPhase[kQkChannels] = {};
constexpr u32 kDefaultNcoStep[kQkChannels] = {};

// Returns ten chips from position bit, the earliest as the highest bit. For bit 13 it loads bytes
// 1..3 and shifts right by 14 - 5 = 9. Three bytes are always read, so the caller must make sure
// that index bit / 8 + 2 exists.
u32 Window10(const u8* table, u32 bit) {
  const u32 i = bit / 8;
  const u32 v = u32{table[i]} << 16 | u32{table[i + 1]} << 8 | u32{table[i + 2]};
  return (v >> (14 - bit % 8)) & 0x3FF;
}

// Changes chosen Control fields and writes the rest back as read. The callback is a plain function
// pointer, so lambdas passed here cannot capture and get their values through args. A failed read
// writes nothing.
int ReadModifyWriteControl(TQkHardware* hw, void (*change)(u32*, u32*, const u32*),
                           const u32* args) {
  u32 low = 0, high = 0;
  const int rc = QKX7100_ReadRegister(hw, QKREG_CONTROL, &low, &high);
  if (rc < 0) return rc;
  change(&low, &high, args);
  return QKX7100_WriteRegister(hw, QKREG_CONTROL, low, high);
}

// Rates not listed share code 1, which is also the value ControlRegSetDefault puts in this field.
u32 SampleSizeCode(u32 samplesPerMs) {
  switch (samplesPerMs) {
    case 1023: return 0;
    case 2046: return 2;
    case 2048: return 3;
    default: return 1;
  }
}

}  // namespace

// The High table feeds bits 10..19 of the gold register value and the Low table bits 0..9.
const std::array<u8, kQkGoldTableBytes> GoldCodeBaseHigh = PackGenerator(false);
const std::array<u8, kQkGoldTableBytes> GoldCodeBaseLow = PackGenerator(true);

// Start offset in the second sequence, indexed by prn - 1. Adding 1018 for PRN 1 is the same as
// going back 5 chips modulo 1023.
const u16 SatCodeDelay[32] = {1018, 1017, 1016, 1015, 1006, 1005, 884, 883, 882, 772, 771,
                              769,  768,  767,  766,  765,  554,  553, 552, 551, 550, 549,
                              514,  511,  510,  509,  508,  507,  164, 163, 162, 161};

// Replaces w bits from position p in the 64-bit pair, so a field may cross the word boundary.
// Excess bits of v are cut off and cannot reach neighbouring fields. Position 9, width 2, value 1
// clears bits 9 and 10, then sets 0x200. p must stay below 64.
void QkSetBits(u32* low, u32* high, u32 p, u32 w, u32 v) {
  const u64 mask = w >= 64 ? ~u64{0} : (u64{1} << w) - 1;
  u64 value = u64{*low} | u64{*high} << 32;
  value = (value & ~(mask << p)) | ((u64{v} & mask) << p);
  *low = static_cast<u32>(value);
  *high = static_cast<u32>(value >> 32);
}

// Needs w below 64, since unlike QkSetBits it has no special case for a full-width mask.
u32 QkGetBits(u32 low, u32 high, u32 p, u32 w) {
  const u64 value = u64{low} | u64{high} << 32;
  return static_cast<u32>((value >> p) & ((u64{1} << w) - 1));
}

int QKX7100_ControlRegSetDefault(TQkHardware* hw) {
  return ReadModifyWriteControl(
      hw,
      [](u32* lo, u32* hi, const u32*) {
        QkSetBits(lo, hi, 0, 1, 1);
        QkSetBits(lo, hi, 7, 1, 0);
        QkSetBits(lo, hi, 9, 2, 1);
        QkSetBits(lo, hi, 11, 1, 0);
        // Position 40 is bit 8 of the high word, so this adds 0x100 there.
        QkSetBits(lo, hi, 40, 1, 1);
      },
      nullptr);
}

int QKX7100_SetSampleSize(TQkHardware* hw, u32 format, u32 samplesPerMs, u32 enhance) {
  // Any format other than 1 becomes 0, and only the lowest bit of enhance survives the one-bit
  // field. Format 1 with 2046 samples and enhance 0 gives 0x402 in these fields.
  const u32 args[3] = {format == 1 ? 1u : 0u, SampleSizeCode(samplesPerMs), enhance};
  return ReadModifyWriteControl(
      hw,
      [](u32* lo, u32* hi, const u32* a) {
        QkSetBits(lo, hi, 1, 1, a[0]);
        QkSetBits(lo, hi, 8, 1, a[2]);
        QkSetBits(lo, hi, 9, 2, a[1]);
      },
      args);
}

// Keeps the inputs within what the Control fields can hold; HwEnhanceControlRegSetting subtracts 1
// from each, so a zero would wrap.
int QKX7100_CorrelationParametersCheck(u32 a, u32 b, u32 channels) {
  if (a < 1 || a > 15 || (b != 1 && b != 2 && b != 4) || channels < 1 || channels > kQkChannels) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1wC,%u,%u,%u", a, b, channels);
    return EQkInvalidArgument;
  }
  return 0;
}

int QKX7100_HwEnhanceControlRegSetting(TQkHardware* hw, u32 a, u32 b, u32 channels, u32 mode,
                                       u32 normalisation) {
  const int check = QKX7100_CorrelationParametersCheck(a, b, channels);
  if (check < 0) return check;
  const u32 args[5] = {a, b, channels, mode, normalisation != 0 ? 1u : 0u};
  return ReadModifyWriteControl(
      hw,
      [](u32* lo, u32* hi, const u32* v) {
        QkSetBits(lo, hi, 1, 1, 0);
        QkSetBits(lo, hi, 8, 1, v[3]);
        QkSetBits(lo, hi, 9, 2, 2);
        // Stores 1, 2 and 4 as 0, 1 and 3, which fits two bits.
        QkSetBits(lo, hi, 25, 2, v[1] - 1);
        // Maps 1..15 to 0..7 in pairs, so 1 and 2 share code 0 and 15 gives 7.
        QkSetBits(lo, hi, 27, 3, (v[0] - 1) / 2);
        // Up to 16 channels are stored as 15 at most, filling bits 32..35 right below the counter
        // enable bits.
        QkSetBits(lo, hi, 32, 4, v[2] - 1);
        QkSetBits(lo, hi, 47, 1, v[4]);
      },
      args);
}

// Scales two window values from a 13 MHz reference, rounds them and caps them at 20 and 15. 13 MHz
// gives 12 and 8, written as 0x080C; 26 MHz gives 24 and 16, capped to 0x0F14.
int QKX7100_SetWindowsSel(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  const double a = hw->tcxoHz / 13000000.0;
  const u32 f0 = std::min(static_cast<u32>(std::floor(12.0 * a + 0.5)), 20u);
  const u32 f1 = std::min(static_cast<u32>(std::floor(8.0 * a + 0.5)), 15u);
  u32 low = 0, high = 0;
  QkSetBits(&low, &high, 0, 5, f0);
  QkSetBits(&low, &high, 8, 5, f1);
  return QKX7100_WriteRegister(hw, QKREG_WIN_SEL, low, high);
}

int QKX7100_SetSnapBufferData(TQkHardware* hw, u32 snapBytes, u32 count) {
  if (count == 0) return EQkInvalidArgument;
  u32 low = 0, high = 0;
  // Bytes per buffer, with any remainder of the division dropped.
  QkSetBits(&low, &high, 0, 24, snapBytes / count);
  QkSetBits(&low, &high, 24, 8, count - 1);
  // The 8-bit field above keeps only the low part of count - 1; the rest goes into the high word.
  // For a count of 300, 299 = 0x12B splits into 0x2B and 1.
  high = (count - 1) >> 8;
  return QKX7100_WriteRegister(hw, QKREG_NUM_OF_SNAP_BUFFERS, low, high);
}

namespace {

int WriteNco(TQkHardware* hw, u32 channel, u32 phase, u32 step) {
  if (channel >= kQkChannels) return EQkInvalidArgument;
  // Packs a 24-bit phase and a 24-bit step into 48 bits, so the step is split across the words.
  // Step 0x123456 with phase 0 gives low 0x56000000 and high 0x1234.
  const u32 low = (phase & 0xFFFFFF) | (step & 0xFF) << 24;
  const u32 high = (step >> 8) & 0xFFFF;
  return QKX7100_WriteRegister(hw, QKREG_SAT_NCO_A + channel, low, high);
}

}  // namespace

int QKX7100_HwSetNCOReg(TQkHardware* hw, u32 channel, u32 step) {
  return WriteNco(hw, channel, 0, step);
}

int QKX7100_GoldCodeValue(u32 prn, double codePhase, u32* value) {
  if (value == nullptr || prn > 32 || !std::isfinite(codePhase)) return EQkInvalidArgument;
  // PRN 0 yields an all-zero value and must return here, because the delay table is indexed by prn
  // - 1.
  if (prn == 0) {
    *value = 0;
    return 0;
  }
  const double rounded = std::floor(codePhase + 0.5);
  const u32 e = static_cast<u16>(static_cast<s64>(rounded));
  // A later code phase means an earlier window start. The outer modulo turns 1023 into 0 when the
  // phase is a multiple of the code length. Phase 100.5 rounds to 101, so b1 is 922 and, for PRN
  // 1, b2 is 917. As rounding added exactly half a chip, bit 20 is set too.
  const u32 b1 = (1023 - e % 1023) % 1023;
  const u32 b2 = (SatCodeDelay[prn - 1] + 1023 - e % 1023) % 1023;
  // Window10 reads up to this index, so the check has to come before both calls.
  if (b1 / 8 + 2 >= kQkGoldTableBytes || b2 / 8 + 2 >= kQkGoldTableBytes) return kQkHwGoldWindow;
  const u32 g1 = Window10(GoldCodeBaseHigh.data(), b1);
  const u32 g2 = Window10(GoldCodeBaseLow.data(), b2);
  *value = g1 << 10 | g2 | ((rounded - codePhase == 0.5) ? 1u << 20 : 0u);
  return 0;
}

int QKX7100_SetGoldCodeReg(TQkHardware* hw, u32 channel, u32 prn, double codePhase) {
  if (channel >= kQkChannels) return EQkInvalidArgument;
  u32 value = 0;
  const int rc = QKX7100_GoldCodeValue(prn, codePhase, &value);
  if (rc < 0) return rc;
  return QKX7100_WriteRegister(hw, QKREG_SAT_GOLD_A + channel, value, 0);
}

u32 QKX7100_RangeMigrationValue(s16 migration) {
  const s32 m = migration;
  // Stores the magnitude less one, with bit 31 marking a positive value: 5 gives 0x80000004 and -5
  // gives 4. Zero is handled apart because subtracting one would wrap. Widening to 32 bits first
  // lets -32768 become 32767.
  const u32 count = m == 0 ? 0u : static_cast<u32>(std::abs(m) - 1);
  return (count & 0x7FFF) | (m > 0 ? 1u << 31 : 0u);
}

int QKX7100_SetRangeMigrationReg(TQkHardware* hw, u32 channel, s16 migration) {
  if (channel >= kQkChannels) return EQkInvalidArgument;
  return QKX7100_WriteRegister(hw, QKREG_SAT_RANGE_A + channel,
                               QKX7100_RangeMigrationValue(migration), 0);
}

// Replaces one channel's three bits and leaves the others, so a caller can build the whole value
// step by step. Channel 15 ends at bit 47.
int QKX7100_BuildNormCorrelationData(u32 channel, u32 value, u64* norm) {
  if (norm == nullptr || channel >= kQkChannels) return EQkInvalidArgument;
  *norm = (*norm & ~(u64{7} << (3 * channel))) | (u64{value & 7} << (3 * channel));
  return 0;
}

int QKX7100_ExtractNormCorrelationData(u32 channel, u32 low, u32 high, u32* value) {
  if (value == nullptr || channel >= kQkChannels) return EQkInvalidArgument;
  *value = QkGetBits(low, high, 3 * channel, 3);
  return 0;
}

// Collects all channels in one value and writes the register once. The helper cannot fail here, as
// the channel stays in range and the pointer is valid.
int QKX7100_SetDefaultSatNormalization(TQkHardware* hw) {
  u64 norm = 0;
  for (u32 c = 0; c < kQkChannels; ++c) {
    QKX7100_BuildNormCorrelationData(c, kDefaultNormalisation[c], &norm);
  }
  return QKX7100_WriteRegister(hw, QKREG_NORM_SAT, static_cast<u32>(norm),
                               static_cast<u32>(norm >> 32));
}

// Stops at the first failed write, leaving the channels before it already reset.
int QKX7100_SetDefaultNcoData(TQkHardware* hw) {
  for (u32 c = 0; c < kQkChannels; ++c) {
    const int rc = WriteNco(hw, c, kDefaultNcoPhase[c], kDefaultNcoStep[c]);
    if (rc < 0) return rc;
  }
  return 0;
}

int QKX7100_SetDefaultGoldCode(TQkHardware* hw) {
  for (u32 c = 0; c < kQkChannels; ++c) {
    const int rc = QKX7100_WriteRegister(hw, QKREG_SAT_GOLD_A + c, 0, 0);
    if (rc < 0) return rc;
  }
  return 0;
}

int QKX7100_SetDefaultRangeMigration(TQkHardware* hw) {
  for (u32 c = 0; c < kQkChannels; ++c) {
    const s32 half = kDefaultMsPerHalfRange[c];
    u32 low = 0, high = 0;
    // Stores the full magnitude, without the minus one of RangeMigrationValue. Channels A..L get
    // 0x80007FFF and M..P get 0x80000000, since zero also sets bit 31 here.
    QkSetBits(&low, &high, 0, 15, static_cast<u32>(std::abs(half)));
    QkSetBits(&low, &high, 16, 15, kDefaultMsPassed[c]);
    QkSetBits(&low, &high, 31, 1, half >= 0 ? 1 : 0);
    const int rc = QKX7100_WriteRegister(hw, QKREG_SAT_RANGE_A + c, low, 0);
    if (rc < 0) return rc;
  }
  return 0;
}

int QKX7100_IoCfg_SetDefault(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  if (hw->variantDef == nullptr || hw->variantDef->ioConfigDefault == nullptr) return 0;
  // Runs before the write because the write sends hw->ioConfig. The register is 22 bits wide, so
  // only the first word goes out.
  const int rc = hw->variantDef->ioConfigDefault(hw);
  if (rc < 0) return rc;
  return QKX7100_WriteRegister(hw, QKREG_IO_CFG, hw->ioConfig[0], hw->ioConfig[1]);
}

int QKX7100_IoCfgSet(TQkHardware* hw, u32 shadow[2], u32 pin, u32 width, u32 value) {
  if (hw == nullptr) return EQkInvalidArgument;
  // A variant without this hook counts as success, so callers need not know which variants have
  // configurable pins.
  if (hw->variantDef == nullptr || hw->variantDef->ioConfigPinSet == nullptr) return 0;
  return hw->variantDef->ioConfigPinSet(hw, shadow, pin, width, value);
}

int QKX7100_SetPowerSaveBetweenSnaps(TQkHardware* hw, u32 flag) {
  if (hw == nullptr || hw->variantDef == nullptr ||
      hw->variantDef->powerSaveBetweenSnaps == nullptr) {
    return 0;
  }
  return hw->variantDef->powerSaveBetweenSnaps(hw, flag);
}

// Writes the defaults in a fixed order and skips the remaining steps after the first failure,
// whose code is returned. The front end is required because it supplies the default NCO step.
int QkHardwareSetDefaults(TQkHardware* hw) {
  if (hw == nullptr || hw->rfFrontEnd == nullptr) return EQkInvalidArgument;
  int rc = QKX7100_ControlRegSetDefault(hw);
  if (rc >= 0) rc = QKX7100_WriteRegister(hw, QKREG_NCO_STEP, hw->rfFrontEnd->defaultNcoStep, 0);
  if (rc >= 0) rc = QKX7100_SetWindowsSel(hw);
  if (rc >= 0) rc = QKX7100_WriteRegister(hw, QKREG_WIDTH_CONTROL, 0, 0);
  if (rc >= 0) {
    rc = QKX7100_WriteRegister(hw, QKREG_CYCLES_IN_MS,
                               static_cast<u32>(std::floor(10.0 * hw->tcxoHz + 0.5)), 0);
  }
  if (rc >= 0) rc = QKX7100_SetDefaultSatNormalization(hw);
  if (rc >= 0) rc = QKX7100_SetDefaultNcoData(hw);
  if (rc >= 0) rc = QKX7100_SetDefaultGoldCode(hw);
  if (rc >= 0) rc = QKX7100_SetDefaultRangeMigration(hw);
  if (rc < 0) return rc;
  // Reached only when each write succeeded, so a failure returns without the delay.
  QkTimeSleep(10000);
  return 0;
}
