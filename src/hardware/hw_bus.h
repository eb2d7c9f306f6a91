// The correlator chip's register map and every bus operation, each one driver request:
// registers of up to 64 bits, open/close, reset, status, the snap completion wait, receive
// preparation and cancel, GPIOs, power, the oscillator enable, resume, the RF control byte and
// the snap buffer the driver allocates and the daemon maps.
#pragma once
#include "common/types.h"
#include "hardware/hardware.h"

struct TQkRegisterDef {
  u32 address;  // kQkRegAbsent for a register this chip does not have
  u32 bits;
  s32 id;       // row number; -1 for the reserved rows
  u32 access;   // 0x10, 0x4 or 0x8 (kept, not interpreted)
  u32 spare;
};

inline constexpr u32 kQkRegAbsent = 0xFFE;
inline constexpr int kQkRegisterCount = 87;
extern const TQkRegisterDef gQKX7100_RegisterDef[kQkRegisterCount];

enum EQkRegisterId : u32 {
  QKREG_CONTROL = 0,
  QKREG_NCO_STEP = 1,
  QKREG_WIN_SEL = 2,
  QKREG_IN_PHASE_THRESHOLDS = 3,
  QKREG_QUADRATURE_THRESHOLDS = 4,
  QKREG_CYCLES_IN_MS = 5,
  QKREG_TIMER_START = 6,
  QKREG_NUM_OF_SNAP_BUFFERS = 7,
  QKREG_CAPTURED_TIMER = 8,
  QKREG_WIDTH_CONTROL = 9,
  QKREG_SYNC_COUNT = 13,
  QKREG_RTC_COMPARE = 14,
  QKREG_NORM_SAT = 16,
  QKREG_RTC_TIMER_VAL = 17,
  QKREG_HW_VERSION = 18,
  QKREG_SAT_NCO_A = 21,    // .. 36 (channels A..P)
  QKREG_SAT_GOLD_A = 37,   // .. 52
  QKREG_SAT_RANGE_A = 53,  // .. 68
  QKREG_BS_TRACKING_INFO = 69,
  QKREG_AGPS_RAW_INT = 73,
  QKREG_AGPS_INT_SRC = 74,
  QKREG_AGPS_INT_EN = 75,
  QKREG_AGPS_INT_CLR = 76,
  QKREG_CLK_CFG = 80,
  QKREG_PLL_LOCK = 81,
  QKREG_IO_CFG = 82,
  QKREG_POWER_DOWN = 83,
};

inline constexpr u32 kQkControlHighCounterBits = 0x70;  // counter enable, bits 36..38

// "KControlRegNum", ... for ids 0..84; "reserved" for -1; "UNKNOWN" otherwise.
const char* QKX7100_GetRegisterName(s32 id);

// One register word. -1 for a null object, out pointer or driver handle; else the request's
// error or the reply status.
int QKX7100_BusReadRegister(TQkHardware* hw, u32 address, u32* value);
int QKX7100_BusWriteRegister(TQkHardware* hw, u32 address, u32 value);
// Registers by id: the second word at address + 64 (ids 21..36) or + 4 for widths above 32
// bits; Control's high word always carries 0x70; a TimerStart write re-arms Control's 0x70 in
// its low word. Both give the first failure.
int QKX7100_ReadRegister(TQkHardware* hw, u32 id, u32* low, u32* high);
int QKX7100_WriteRegister(TQkHardware* hw, u32 id, u32 low, u32 high);

int QkxDriverLoad(TQkHardware* hw);
int QKX7100_BusOpen(TQkHardware* hw);
int QKX7100_BusClose(TQkHardware* hw);
int QKX7100_BusReset(TQkHardware* hw, u32 level);
// The 356-byte status record.
int QKX7100_Status(TQkHardware* hw, u8* record);
int QKX7100_BusPrepareReceive(TQkHardware* hw, u32 addressA, u32 addressB, u32 snapBytes,
                              u32 blockBytes, u32 alignment, u32 mode);
// Waits for a block: 0 with *buffer and *length from the reply; -61 and other reply errors as
// they come; a driver time-out gives -4104 unless the status record shows the transfer done.
int QKX7100_BusWaitComplete(TQkHardware* hw, u32* buffer, u32* length, u32 timeoutMs,
                            u32 split, u32 block);
int QKX7100_BusReceiveCancel(TQkHardware* hw, u32 bytes);
// Allocates the driver's snap buffer and maps it. The reply status (-2 when one exists); a
// failed mapping frees the driver buffer, leaves *mapped null and gives -5.
int QKX7100_BusAllocateBuffer(TQkHardware* hw, u32 length, u8** mapped);
int QKX7100_BusFreeBuffer(TQkHardware* hw, u32 length, u8** mapped);
int QKX7100_BusHostGpioWrite(TQkHardware* hw, u32 gpio, u32 value);
int QKX7100_BusHostGpioRead(TQkHardware* hw, u32 gpio, u32* value);
int QKX7100_BusHostGpioModeSet(TQkHardware* hw, u32 gpio, u32 mode);
int QKX7100_PowerUp(TQkHardware* hw);
int QKX7100_PowerDown(TQkHardware* hw);
int QKX7100_PowerOn(TQkHardware* hw);
int QKX7100_PowerOff(TQkHardware* hw);
int QKX7100_TcxoEnable(TQkHardware* hw);
int QKX7100_TcxoDisable(TQkHardware* hw);
int QKX7100_TcxoCounterEnable(TQkHardware* hw);
int QKX7100_ResumeClear(TQkHardware* hw);
int QKX7100_WriteRFControl(TQkHardware* hw, u32 value);
int QKX7100_SnapAllowedInterruptsMask(TQkHardware* hw, u32* out);
int QKX7100_AlignSnapSize(TQkHardware* hw, u32* bytes, u32 alignment);
int QKX7100_IsPowerDown(TQkHardware* hw, u32* out);
int QKX7100_GetAutoSnapDelayTicks(TQkHardware* hw, u32* ticks);
int QKX7100_SnapEnable(TQkHardware* hw);
int QKX7100_ClearOverrun(TQkHardware* hw);
int QKX7100_GetDataReadyReceived(TQkHardware* hw, u32* out);
int QKX7100_DumpStatus(TQkHardware* hw);
int QKX7100_DumpRegister(TQkHardware* hw, u32 id);
int QKX7100_DumpRegisters(TQkHardware* hw);
// Semi-reset, register defaults and the drift again.
int QKX7100_BusCleanBeforeSnap(TQkHardware* hw, u32 driftBits);
