// Register space of the simulated correlator chip: the addresses and widths the simulator
// decodes, and the command codes of its driver. Registers wider than 32 bits keep their high
// word 4 bytes above the low word (64 bytes above for the per-channel NCO data).
#pragma once
#include "common/types.h"

// Register addresses (byte addresses of the chip's 32-bit register words).
inline constexpr u32 kSimRegControl = 0x000;          // 56 bits
inline constexpr u32 kSimRegNcoStep = 0x008;          // 24 bits, main NCO step
inline constexpr u32 kSimRegWinSel = 0x00C;           // 13 bits
inline constexpr u32 kSimRegInPhaseThresholds = 0x010;     // 45 bits
inline constexpr u32 kSimRegQuadratureThresholds = 0x018;  // 45 bits
inline constexpr u32 kSimRegCyclesInMs = 0x020;       // 32 bits, ticks per 10,000 chip ms
inline constexpr u32 kSimRegTimerStart = 0x024;       // 45 bits
inline constexpr u32 kSimRegWidthControl = 0x02C;     // 28 bits
inline constexpr u32 kSimRegNumOfSnapBuffers = 0x030; // 34 bits
inline constexpr u32 kSimRegCapturedTimer = 0x038;    // 45 bits
inline constexpr u32 kSimRegHwVersion = 0x044;        // 32 bits
inline constexpr u32 kSimRegSyncCount = 0x048;        // 40 bits
inline constexpr u32 kSimRegNormSat = 0x050;          // 48 bits, 3 bits per channel
inline constexpr u32 kSimRegBsTrackingInfo = 0x05C;   // 20 bits
inline constexpr u32 kSimRegBsTrackingIntervalCount = 0x060;  // 31 bits
inline constexpr u32 kSimRegBsTrackingHandoverCnt = 0x064;    // 32 bits
inline constexpr u32 kSimRegBsTrackingResidue = 0x068;        // 32 bits
inline constexpr u32 kSimRegSnapData = 0x070;         // 32 bits
inline constexpr u32 kSimRegRawInt = 0x080;           // 7 bits (bit 8 = RF acknowledge)
inline constexpr u32 kSimRegIntSrc = 0x084;
inline constexpr u32 kSimRegIntEn = 0x088;
inline constexpr u32 kSimRegIntClr = 0x08C;
inline constexpr u32 kSimRegSatRead = 0x090;
inline constexpr u32 kSimRegSatReadData = 0x094;
inline constexpr u32 kSimRegRtcCompare = 0x098;       // 36 bits
inline constexpr u32 kSimRegRtcTimerVal = 0x0A0;      // 48 bits
inline constexpr u32 kSimRegRtcSampled = 0x0A8;       // 48 bits
inline constexpr u32 kSimRegClkCfg = 0x0C0;           // 27 bits (45 through the second view)
inline constexpr u32 kSimRegPllLock = 0x0C4;
inline constexpr u32 kSimRegIoCfg = 0x0C8;            // 22 bits, the chip GPIO lines
inline constexpr u32 kSimRegPowerDown = 0x0CC;
inline constexpr u32 kSimRegLast = 0x0FC;
inline constexpr u32 kSimRegNcoData = 0x100;          // + 4 x channel, high word + 64
inline constexpr u32 kSimRegNcoDataHighOffset = 64;
inline constexpr u32 kSimRegGoldData = 0x180;         // + 4 x channel, 21 bits
inline constexpr u32 kSimRegRangeMigration = 0x1C0;   // + 4 x channel, 32 bits
inline constexpr u32 kSimRegSpaceBytes = 0x200;

inline constexpr int kSimChannels = 16;

// Power-on value of KHwVersionNum (the "QKSNAP" chip).
inline constexpr u32 kSimHwVersionDefault = 0x2001B00;

// Control register bits.
inline constexpr u32 kSimControlOneBit = 1u << 1;        // low word
inline constexpr u32 kSimControlCorrelation = 1u << 8;   // low word
inline constexpr u32 kSimControlCounterEnable = 0x70;    // high word, bits 36..38
inline constexpr u32 kSimControlNormReadBack = 1u << 15; // high word, bit 47

// Interrupt bits of KAGPSRawInt.
inline constexpr u32 kSimIntBlock = 1u << 1;
inline constexpr u32 kSimIntSnap = 1u << 2;
inline constexpr u32 kSimIntRfAck = 1u << 8;

// Driver command codes.
enum ESimDrvCommand : u32 {
  ESimCmdInit = 1,
  ESimCmdStop = 2,
  ESimCmdWrite = 3,
  ESimCmdPrepareReceive = 4,
  ESimCmdReset = 5,
  ESimCmdPowerUp = 6,
  ESimCmdStatus = 7,
  ESimCmdGpioSet = 8,
  ESimCmdGpioGet = 9,
  ESimCmdGpioModeSet = 10,
  ESimCmdRecordStart = 21,
  ESimCmdRecordWait = 22,
  ESimCmdRecordStop = 23,
  ESimCmdGetVersion = 26,
  ESimCmdClearOverrun = 27,
  ESimCmdWaitRcv = 28,
  ESimCmdCancelReceive = 29,
  ESimCmdAllocBuff = 30,
  ESimCmdFreeBuff = 31,
  ESimCmdReadReg = 32,
  ESimCmdWriteReg = 33,
  ESimCmdPowerDown = 34,
  ESimCmdCounterReset = 35,
  ESimCmdReadMem = 36,
  ESimCmdReadRtc = 40,
  ESimCmdCpuRevision = 41,
  ESimCmdResumeClear = 42,
  ESimCmdTcxoEnable = 48,
  ESimCmdPowerOff = 64,
  ESimCmdPowerOn = 65,
  ESimCmdRfWriteControl = 80,
  ESimCmdDmaTest = 256,
};

// Reply layout: status at 0, the status record at 288.
inline constexpr u32 kSimDrvInputBytes = 24;
inline constexpr u32 kSimDrvOutputBytes = 644;
inline constexpr u32 kSimDrvStatusRecordOffset = 288;
inline constexpr u32 kSimDrvStatusRecordBytes = 356;
static_assert(kSimDrvStatusRecordOffset + kSimDrvStatusRecordBytes == kSimDrvOutputBytes);

// Hardware-family results the driver answers with.
inline constexpr int kSimDrvOverrun = -4110;

// Width in bits of the register whose low word is at address, or 0 when the chip has none.
u32 SimChipRegisterWidth(u32 address);
// True when address is a register word the chip decodes (low or high word).
bool SimChipRegisterWordValid(u32 address);
