// Register widths of the simulated correlator chip (see sim_chip_regs.h).
#include "sim/driver/sim_chip_regs.h"

namespace {

// Answers which addresses the chip decodes and how wide each register is, from a table of single
// registers plus address arithmetic for the per-channel banks; the driver's register reads and
// writes refuse an address that the validity check rejects.
struct TSimRegWidth {
  u32 address;
  u32 bits;
};

// Rows are keyed by the low word alone. A width above 32 also makes the word 4 bytes higher
// decodable, so changing a width across 32 changes which addresses the driver accepts.
constexpr TSimRegWidth kWidths[] = {
    {kSimRegControl, 56},          {kSimRegNcoStep, 24},
    {kSimRegWinSel, 13},           {kSimRegInPhaseThresholds, 45},
    {kSimRegQuadratureThresholds, 45}, {kSimRegCyclesInMs, 32},
    {kSimRegTimerStart, 45},       {kSimRegWidthControl, 28},
    {kSimRegNumOfSnapBuffers, 34}, {kSimRegCapturedTimer, 45},
    {kSimRegHwVersion, 32},        {kSimRegSyncCount, 40},
    {kSimRegNormSat, 48},          {kSimRegBsTrackingInfo, 20},
    {kSimRegBsTrackingIntervalCount, 31}, {kSimRegBsTrackingHandoverCnt, 32},
    {kSimRegBsTrackingResidue, 32}, {kSimRegSnapData, 32},
    {kSimRegRawInt, 7},            {kSimRegIntSrc, 7},
    {kSimRegIntEn, 7},             {kSimRegIntClr, 7},
    {kSimRegSatRead, 7},           {kSimRegSatReadData, 32},
    {kSimRegRtcCompare, 36},       {kSimRegRtcTimerVal, 48},
    {kSimRegRtcSampled, 48},       {kSimRegClkCfg, 45},
    {kSimRegPllLock, 16},          {kSimRegIoCfg, 22},
    {kSimRegPowerDown, 22},        {kSimRegLast, 32},
};

}  // namespace

u32 SimChipRegisterWidth(u32 address) {
  for (const TSimRegWidth& w : kWidths) {
    if (w.address == address) return w.bits;
  }
  // Channel 15 ends this bank at 0x13C; the high words from 0x140 on get width 0 here.
  if (address >= kSimRegNcoData && address < kSimRegNcoData + 4 * kSimChannels && address % 4 == 0) return 48;
  if (address >= kSimRegGoldData && address < kSimRegGoldData + 4 * kSimChannels && address % 4 == 0) return 21;
  if (address >= kSimRegRangeMigration && address < kSimRegRangeMigration + 4 * kSimChannels &&
      address % 4 == 0)
    return 32;
  return 0;
}

bool SimChipRegisterWordValid(u32 address) {
  // The driver's Reg() wraps addresses modulo the space, so without this bound 0x200 would reach
  // the control register.
  if (address % 4 != 0 || address >= kSimRegSpaceBytes) return false;
  if (SimChipRegisterWidth(address) != 0) return true;
  // High words: 4 above a wide register, 64 above a channel's NCO data.
  if (address >= kSimRegNcoData + kSimRegNcoDataHighOffset &&
      address < kSimRegNcoData + kSimRegNcoDataHighOffset + 4 * kSimChannels)
    return true;
  // Address 0 has already returned through its own width, so this cannot wrap. 0x03C gives 0x038,
  // 45 bits wide: valid. 0x040 gives 0x03C, width 0: refused.
  const u32 low = address - 4;
  return low < kSimRegNcoData && SimChipRegisterWidth(low) > 32;
}
