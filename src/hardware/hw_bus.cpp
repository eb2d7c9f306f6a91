// Register map and bus operations of the correlator chip (see hw_bus.h).
#include "hardware/hw_bus.h"

#include <cstring>

#include "common/driver.h"
#include "common/log.h"
#include "common/os/os_driver.h"
#include "common/props/lookup.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_time.h"

namespace {

// Turns register and bus operations into driver requests sent through hw->driverHandle.
// QkxDriverLoad stores that handle and QKX7100_BusOpen runs it first, so the requests that follow
// depend on an opened hw. Request packs the input words and merges a failed call and the reply
// status into one result; the completion wait and the two oscillator switches call the driver
// directly. Access by register id takes address and width from the table, then moves one or two
// 32-bit words. Several small functions answer with constants and send nothing.
constexpr u32 kR = 0x10, kRO = 0x4, kPD = 0x8;

}  // namespace

// The 48-bit channel rows sit only 4 bytes apart because their high words form a second bank 64
// bytes on. Channel 15 has its low word at 0x13C and its high word at 0x17C, just below the next
// bank at 0x180.
#define QKX_NCO_ROW(c) {0x100 + 4 * (c), 48, 21 + (c), kR, 0}
#define QKX_GOLD_ROW(c) {0x180 + 4 * (c), 21, 37 + (c), kR, 0}
#define QKX_RANGE_ROW(c) {0x1C0 + 4 * (c), 32, 53 + (c), kR, 0}
// Applies one row macro to channels 0..15. The expansion has no trailing comma, so the table adds
// it after each use.
#define QKX_CHANNEL_ROWS(ROW)                                                              \
  ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7), ROW(8), ROW(9), ROW(10), \
      ROW(11), ROW(12), ROW(13), ROW(14), ROW(15)

// Indexed by register id, so a row's position must equal its id; lookups never consult the id
// field. A width above 32 makes ReadRegister and WriteRegister touch a second word. Rows 80 and 85
// share address 0x0C0 with widths 27 and 45, so a write through row 85 also reaches 0x0C4, the
// address of row 81.
const TQkRegisterDef gQKX7100_RegisterDef[kQkRegisterCount] = {
    {0x000, 56, 0, kR, 0},
    {0x008, 24, 1, kR, 0},
    {0x00C, 13, 2, kR, 0},
    {0x010, 45, 3, kR, 0},
    {0x018, 45, 4, kR, 0},
    {0x020, 32, 5, kR, 0},
    {0x024, 45, 6, kR, 0},
    {0x030, 34, 7, kR, 0},
    {0x038, 45, 8, kRO, 0},
    {0x02C, 28, 9, kR, 0},
    {kQkRegAbsent, 32, 10, kR, 0},
    {kQkRegAbsent, 32, -1, kR, 0},
    {kQkRegAbsent, 32, -1, kR, 0},
    {0x048, 40, 13, kRO, 0},
    {0x098, 36, 14, kRO, 0},
    {kQkRegAbsent, 32, 15, kR, 0},
    {0x050, 48, 16, kR, 0},
    {0x0A0, 48, 17, kRO, 0},
    {0x044, 32, 18, kRO, 0},
    {kQkRegAbsent, 32, 19, kR, 0},
    {kQkRegAbsent, 16, 20, kR, 0},
    QKX_CHANNEL_ROWS(QKX_NCO_ROW),
    QKX_CHANNEL_ROWS(QKX_GOLD_ROW),
    QKX_CHANNEL_ROWS(QKX_RANGE_ROW),
    {0x05C, 20, 69, kR, 0},
    {0x060, 31, 70, kRO, 0},
    {0x068, 32, 71, kRO, 0},
    {0x070, 32, 72, kRO, 0},
    {0x080, 7, 73, kR, 0},
    {0x084, 7, 74, kR, 0},
    {0x088, 7, 75, kR, 0},
    {0x08C, 7, 76, kR, 0},
    {0x090, 7, 77, kR, 0},
    {0x094, 32, 78, kR, 0},
    {0x0A8, 48, 79, kRO, 0},
    {0x0C0, 27, 80, kR, 0},
    {0x0C4, 16, 81, kR, 0},
    {0x0C8, 22, 82, kR, 0},
    {0x0CC, 22, 83, kPD, 0},
    {0x064, 32, 84, kRO, 0},
    {0x0C0, 45, 85, kR, 0},
    {0x0FC, 32, 86, kR, 0},
};

#undef QKX_NCO_ROW
#undef QKX_GOLD_ROW
#undef QKX_RANGE_ROW
#undef QKX_CHANNEL_ROWS

namespace {

// Matched to the register table by position alone, so a row inserted there needs a name at the
// same index here. The list ends at id 84, two rows before the table does.
const char* const kRegisterNames[85] = {
    "KControlRegNum", "KNCOStepRegNum", "KWinSelRegNum", "KInPhaseThresholdsRegNum",
    "KQuadratureThresholdsRegNum", "KCyclesInMsRegNum", "KTimerStartRegNum",
    "KNumOfSnapBuffersRegRegNum", "KCapturedTimerRegNum", "KWidthControlRegNum", "KRFInitRegNum",
    "reserved", "reserved", "KSyncCountRegNum", "KRTCCompareRegNum", "KExtSnapDelayRegNum",
    "KNormSatRegNum", "KRTCTimerVal", "KHwVersionNum", "KHwSnapChecksumNum",
    "KHwSnapHistogramTest",
    "KSatNCODataARegNum", "KSatNCODataBRegNum", "KSatNCODataCRegNum", "KSatNCODataDRegNum",
    "KSatNCODataERegNum", "KSatNCODataFRegNum", "KSatNCODataGRegNum", "KSatNCODataHRegNum",
    "KSatNCODataIRegNum", "KSatNCODataJRegNum", "KSatNCODataKRegNum", "KSatNCODataLRegNum",
    "KSatNCODataMRegNum", "KSatNCODataNRegNum", "KSatNCODataORegNum", "KSatNCODataPRegNum",
    "KSatGoldDataARegNum", "KSatGoldDataBRegNum", "KSatGoldDataCRegNum", "KSatGoldDataDRegNum",
    "KSatGoldDataERegNum", "KSatGoldDataFRegNum", "KSatGoldDataGRegNum", "KSatGoldDataHRegNum",
    "KSatGoldDataIRegNum", "KSatGoldDataJRegNum", "KSatGoldDataKRegNum", "KSatGoldDataLRegNum",
    "KSatGoldDataMRegNum", "KSatGoldDataNRegNum", "KSatGoldDataORegNum", "KSatGoldDataPRegNum",
    "KSatRangeMigrationARegNum", "KSatRangeMigrationBRegNum", "KSatRangeMigrationCRegNum",
    "KSatRangeMigrationDRegNum", "KSatRangeMigrationERegNum", "KSatRangeMigrationFRegNum",
    "KSatRangeMigrationGRegNum", "KSatRangeMigrationHRegNum", "KSatRangeMigrationIRegNum",
    "KSatRangeMigrationJRegNum", "KSatRangeMigrationKRegNum", "KSatRangeMigrationLRegNum",
    "KSatRangeMigrationMRegNum", "KSatRangeMigrationNRegNum", "KSatRangeMigrationORegNum",
    "KSatRangeMigrationPRegNum",
    "KBSTrackingInfo", "KBSTrackingIntervalCount", "KBSTrackingResidue", "KSnapData",
    "KAGPSRawInt", "KAGPSIntSrc", "KAGPSIntEn", "KAGPSIntClr", "KSatRead", "KSatReadData",
    "KRTCSampled", "KCLK_Cfg", "KPLL_Lock", "KIO_Cfg", "KPowerDown", "KBSTrackingHandoverCnt",
};

// One request with up to six input words; the call's error, else the reply status.
int Request(TQkHardware* hw, u32 code, const u32* words, u32 count, TQkDriverOutput* out) {
  TQkDriverInput in{};
  // Words not supplied stay zero from the initialisation, and words past the sixth are dropped
  // silently. With a count of 0 the pointer is never read, which lets callers pass nullptr.
  for (u32 i = 0; i < count && i < 6; ++i) in.words[i] = words[i];
  const int rc = QkDriverRequest(hw->driverHandle, code, &in, sizeof in, out, sizeof *out,
                                 nullptr);
  // A failed call returns before the reply is read, so the status word counts only when the call
  // itself went through.
  if (rc < 0) return rc;
  return QkDriverOutputS32(out, kQkDriverOutStatus);
}

// For requests whose reply matters only for its status. It checks hw for null, which the overload
// above leaves to its callers.
int Request(TQkHardware* hw, u32 code, std::initializer_list<u32> words = {}) {
  if (hw == nullptr) return EQkInvalidArgument;
  TQkDriverOutput out{};
  return Request(hw, code, words.begin(), static_cast<u32>(words.size()), &out);
}

// Channel registers 21..36 keep their high words in a separate bank: id 23 has its low word at
// 0x108 and its high word at 0x148. Other wide registers use the next word, such as 0x050 and
// 0x054 for id 16.
u32 SecondWordAddress(u32 id, u32 address) {
  return (id >= QKREG_SAT_NCO_A && id < QKREG_SAT_NCO_A + 16) ? address + 64 : address + 4;
}

// Must keep the TQkCpuPatch signature, because the lookup table stores it as an integer and
// BusOpen casts it back before the call.
int CpuPatchForS3C2450R0(TQkHardware* hw) {
  hw->cpuPatch = 496;
  return 0;
}

using TQkCpuPatch = int (*)(TQkHardware*);

// Maps a CPU revision text to its patch function; the null row ends the table. A new entry needs
// the text exactly as the driver reports it.
const TQkLookupEntry gHwCpuPatch[] = {
    {"S3C2450-R1", reinterpret_cast<intptr_t>(&CpuPatchForS3C2450R0)},
    {nullptr, 0},
};

}  // namespace

const char* QKX7100_GetRegisterName(s32 id) {
  if (id == -1) return "reserved";
  // The bound is the last named id, not the last table row, so the valid ids 85 and 86 also give
  // "UNKNOWN". The -1 test has to come first, or this range test would catch it.
  if (id < 0 || id > 84) return "UNKNOWN";
  return kRegisterNames[id];
}

int QKX7100_BusReadRegister(TQkHardware* hw, u32 address, u32* value) {
  if (hw == nullptr || value == nullptr || hw->driverHandle == 0) return EQkInvalidArgument;
  u32 down = 0;
  QKX7100_IsPowerDown(hw, &down);
  if (down != 0) QKX7100_PowerUp(hw);
  // Starts at zero, so *value becomes 0 if the request fails without filling the reply. Callers
  // must still check the result, since *value is written in that case too.
  TQkDriverOutput out{};
  const u32 words[1] = {address};
  const int rc = Request(hw, QKX_IOCTL_READ_REG, words, 1, &out);
  *value = QkDriverOutputU32(&out, kQkDriverOutRegisterValue);
  return rc;
}

int QKX7100_BusWriteRegister(TQkHardware* hw, u32 address, u32 value) {
  if (hw == nullptr || hw->driverHandle == 0) return EQkInvalidArgument;
  return Request(hw, QKX_IOCTL_WRITE_REG, {address, value});
}

int QKX7100_ReadRegister(TQkHardware* hw, u32 id, u32* low, u32* high) {
  if (hw == nullptr || low == nullptr || high == nullptr || id >= kQkRegisterCount) {
    return EQkInvalidArgument;
  }
  *low = 0;
  *high = 0;
  // The id range was checked above, which keeps this table access in bounds.
  const TQkRegisterDef& r = gQKX7100_RegisterDef[id];
  int rc = QKX7100_BusReadRegister(hw, r.address, low);
  // A register of 32 bits or fewer is complete here and leaves *high at 0. If the first word
  // fails, the second is not read.
  if (rc < 0 || r.bits <= 32) return rc;
  return QKX7100_BusReadRegister(hw, SecondWordAddress(id, r.address), high);
}

// Writes the low word first, then the high word for registers wider than 32 bits. The two are
// separate requests, so a failure in between leaves the new low word with the old high word.
int QKX7100_WriteRegister(TQkHardware* hw, u32 id, u32 low, u32 high) {
  if (hw == nullptr || id >= kQkRegisterCount) return EQkInvalidArgument;
  const TQkRegisterDef& r = gQKX7100_RegisterDef[id];
  int rc = QKX7100_BusWriteRegister(hw, r.address, low);
  if (rc < 0) return rc;
  if (r.bits > 32) {
    // Applied to each Control write, so no caller can clear the counter enable by passing a high
    // word without those bits.
    if (id == QKREG_CONTROL) high |= kQkControlHighCounterBits;
    rc = QKX7100_BusWriteRegister(hw, SecondWordAddress(id, r.address), high);
    if (rc < 0) return rc;
  }
  // The timer value must be in place before Control is touched, so this step follows both word
  // writes. It reads Control's low word first to keep its other bits.
  if (id == QKREG_TIMER_START) {
    u32 control = 0;
    rc = QKX7100_BusReadRegister(hw, gQKX7100_RegisterDef[QKREG_CONTROL].address, &control);
    if (rc < 0) return rc;
    rc = QKX7100_BusWriteRegister(hw, gQKX7100_RegisterDef[QKREG_CONTROL].address,
                                  control | kQkControlHighCounterBits);
  }
  // Turns a positive reply status into 0, unlike ReadRegister, which passes it on.
  return rc < 0 ? rc : 0;
}

int QkxDriverLoad(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleSys, __func__, "a1xm");
  // The device node is the same whichever folder of the search list is named; one retry per
  // folder as the handset does.
  static const char* const kSearch[] = {"/system/lib/modules", "/lib/modules"};
  // Starts at an invalid value, so a load that reports success without giving a handle is still
  // caught by the handle test below.
  s32 handle = -1;
  int rc = QkDriverLoad("qkxdrv", "/dev/", 0, "", 0, &handle);
  // Runs only while loading fails, so there are at most three attempts: the one above and one for
  // each folder.
  for (u32 i = 0; rc < 0 && i < sizeof kSearch / sizeof kSearch[0]; ++i) {
    rc = QkDriverLoad("qkxdrv", "/dev/", 0, kSearch[i], 0, &handle);
  }
  // Handle 0 counts as a failure because 0 in driverHandle means "not loaded" to the register
  // functions.
  if (rc < 0 || handle <= 0) {
    hw->driverHandle = 0;
    return kQkHwDriverNotLoaded;
  }
  hw->driverHandle = handle;
  TQkDriverOutput out{};
  // A first request to prove that the driver answers; loading counts as successful only if its
  // status is not negative.
  const int st = Request(hw, QKX_IOCTL_STATUS, nullptr, 0, &out);
  if (st < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1xj,%d,%s", st,
                          QkErrorGetText(st));
    return st;
  }
  return 0;
}

// Loads the driver, initialises it, then looks for a CPU patch. Load and init errors end the
// opening, while an unreadable or unknown CPU revision just leaves cpuPatch at 0.
int QKX7100_BusOpen(TQkHardware* hw) {
  int rc = QkxDriverLoad(hw);
  if (rc < 0) return rc;
  hw->snapBufferCount = 16;
  rc = Request(hw, QKX_IOCTL_INIT);
  if (rc < 0) return rc;
  hw->cpuPatch = 0;
  TQkDriverOutput out{};
  if (Request(hw, QKX_IOCTL_CPU_REVISION, nullptr, 0, &out) >= 0) {
    // One byte longer than the 32 copied and zeroed beforehand, so the text is terminated even if
    // the driver fills its whole field.
    char text[33] = {};
    std::memcpy(text, out.bytes + kQkDriverOutCpuRevision, 32);
    intptr_t fn = 0;
    if (QkLookupGet(gHwCpuPatch, text, nullptr, &fn, nullptr) >= 0 && fn != 0) {
      reinterpret_cast<TQkCpuPatch>(fn)(hw);
    }
  }
  return 0;
}

int QKX7100_BusClose(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  // Must come before the unload, since the request needs the handle. Its result is the one
  // returned; the outcome of the unload is not reported.
  const int rc = Request(hw, QKX_IOCTL_STOP);
  s32 handle = hw->driverHandle;
  QkDriverUnLoad("qkxdrv", &handle);
  return rc;
}

int QKX7100_BusReset(TQkHardware* hw, u32 level) { return Request(hw, QKX_IOCTL_RESET, {level}); }

int QKX7100_Status(TQkHardware* hw, u8 record[kQkDriverStatusRecordSize]) {
  if (hw == nullptr || record == nullptr) return EQkInvalidArgument;
  TQkDriverOutput out{};
  const int rc = Request(hw, QKX_IOCTL_STATUS, nullptr, 0, &out);
  // Copied even when the request failed, so the caller must check the result before using the
  // record.
  std::memcpy(record, out.bytes + kQkDriverStatusRecordOffset, kQkDriverStatusRecordSize);
  return rc;
}

int QKX7100_BusPrepareReceive(TQkHardware* hw, u32 addressA, u32 addressB, u32 snapBytes,
                              u32 blockBytes, u32, u32 mode) {
  // The request has its own word order: sizes and mode first, then the two addresses. The unnamed
  // alignment argument is not sent.
  return Request(hw, QKX_IOCTL_PREPARE_RECEIVE, {snapBytes, blockBytes, mode, addressA, addressB});
}

// Calls the driver directly because a failed call, a reply time-out and other reply statuses need
// different handling. The outputs are set from the reply before any of these is examined, so they
// are written on error paths too.
int QKX7100_BusWaitComplete(TQkHardware* hw, u32* buffer, u32* length, u32 timeoutMs, u32 split,
                            u32 block) {
  if (hw == nullptr || buffer == nullptr) return EQkInvalidArgument;
  TQkDriverOutput out{};
  TQkDriverInput in{};
  in.words[0] = timeoutMs;
  in.words[1] = block;
  const int call = QkDriverRequest(hw->driverHandle, QKX_IOCTL_WAIT_RCV, &in, sizeof in, &out,
                                   sizeof out, nullptr);
  *buffer = QkDriverOutputU32(&out, kQkDriverOutWaitAddress);
  if (length != nullptr) *length = QkDriverOutputU32(&out, kQkDriverOutWaitLength);
  if (call < 0) return call;
  const int st = QkDriverOutputS32(&out, kQkDriverOutStatus);
  // Only a time-out reported in the reply goes on to the status check; a failed call has already
  // returned.
  if (st != EQkTimeout) return st;
  // A nonzero split rules out the second look at the status record, so a time-out is final.
  if (split != 0) return kQkHwWaitFailed;
  TQkDriverOutput status{};
  // An unreadable status says nothing of the transfer: the wait failed.
  if (Request(hw, QKX_IOCTL_STATUS, nullptr, 0, &status) < 0) return kQkHwWaitFailed;
  const auto word = [&status](u32 off) { return QkDriverStatusRecordU32(&status, off); };
  const u32 requested = word(32), transferred = word(36);
  // Equal counts mean the transfer finished although the wait timed out. With 4096 requested and
  // 4096 transferred the result is 0; with 2048 transferred, or with both counts at 4, the wait
  // fails.
  if (requested == transferred && requested != 4) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "a1xw,%d,%d,%d,%d,%d,%d",
                          requested, transferred, word(52), word(48), word(44), word(40));
    return 0;
  }
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1xv,%d,%d,%d", requested,
                        transferred, timeoutMs);
  return kQkHwWaitFailed;
}

int QKX7100_BusReceiveCancel(TQkHardware* hw, u32 bytes) {
  return Request(hw, QKX_IOCTL_CANCEL_RECEIVE, {bytes});
}

int QKX7100_BusAllocateBuffer(TQkHardware* hw, u32 length, u8** mapped) {
  if (hw == nullptr || mapped == nullptr) return EQkInvalidArgument;
  *mapped = nullptr;
  // The driver must own a buffer before there is anything to map. A negative status returns here
  // with *mapped still null and hw unchanged.
  const int st = Request(hw, QKX_IOCTL_ALLOC_BUFF, {length});
  if (st < 0) return st;
  void* address = nullptr;
  if (QkOsDriverMap(hw->driverHandle, length, &address) < 0 || address == nullptr) {
    // Never keep a failed mapping: give the driver's buffer back.
    Request(hw, QKX_IOCTL_FREE_BUFF, {length});
    return EQkNoMemory;
  }
  *mapped = static_cast<u8*>(address);
  // hw keeps a second copy of the pointer and length, which BusFreeBuffer clears when it frees
  // this same mapping.
  hw->snapBuffer = *mapped;
  hw->snapBufferBytes = length;
  return st;
}

// Unmaps first, then asks the driver to free, so the process holds no mapping of released memory.
// The free request is sent even if *mapped is already null.
int QKX7100_BusFreeBuffer(TQkHardware* hw, u32 length, u8** mapped) {
  if (hw == nullptr || mapped == nullptr) return EQkInvalidArgument;
  if (*mapped != nullptr) QkOsDriverUnmap(*mapped, length);
  const int rc = Request(hw, QKX_IOCTL_FREE_BUFF, {length});
  // Compared before *mapped is cleared, as the old pointer value is needed. A different buffer
  // leaves the one recorded in hw alone.
  if (hw->snapBuffer == *mapped) {
    hw->snapBuffer = nullptr;
    hw->snapBufferBytes = 0;
  }
  *mapped = nullptr;
  return rc;
}

int QKX7100_BusHostGpioWrite(TQkHardware* hw, u32 gpio, u32 value) {
  return Request(hw, QKX_IOCTL_GPIO_SET, {gpio, value});
}

int QKX7100_BusHostGpioRead(TQkHardware* hw, u32 gpio, u32* value) {
  if (hw == nullptr) return EQkInvalidArgument;
  TQkDriverOutput out{};
  const u32 words[1] = {gpio};
  const int rc = Request(hw, QKX_IOCTL_GPIO_GET, words, 1, &out);
  if (value != nullptr) *value = QkDriverOutputU32(&out, kQkDriverOutGpioValue);
  return rc;
}

int QKX7100_BusHostGpioModeSet(TQkHardware* hw, u32 gpio, u32 mode) {
  // The mode belongs in the third word; the second, which carries the value in a GPIO write, is
  // sent as zero.
  return Request(hw, QKX_IOCTL_GPIO_MODE_SET, {gpio, 0, mode});
}

int QKX7100_PowerUp(TQkHardware* hw) { return Request(hw, QKX_IOCTL_POWER_UP); }
int QKX7100_PowerDown(TQkHardware* hw) { return Request(hw, QKX_IOCTL_POWER_DOWN); }
int QKX7100_PowerOn(TQkHardware* hw) { return Request(hw, QKX_IOCTL_POWER_ON); }
int QKX7100_PowerOff(TQkHardware* hw) { return Request(hw, QKX_IOCTL_POWER_OFF); }

int QKX7100_TcxoEnable(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  TQkDriverInput in{};
  in.words[0] = 1;  // first byte 1 (little-endian word)
  TQkDriverOutput out{};
  // Returns the result of the driver call itself and does not look at the status in the reply,
  // unlike the functions built on Request.
  return QkDriverRequest(hw->driverHandle, QKX_IOCTL_TCXO_ENABLE, &in, sizeof in, &out,
                         sizeof out, nullptr);
}

// Uses the same request code as enabling; the zero first word is what makes it a disable.
int QKX7100_TcxoDisable(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  TQkDriverInput in{};
  TQkDriverOutput out{};
  return QkDriverRequest(hw->driverHandle, QKX_IOCTL_TCXO_ENABLE, &in, sizeof in, &out,
                         sizeof out, nullptr);
}

// Reads Control first so that its other bits survive the write.
int QKX7100_TcxoCounterEnable(TQkHardware* hw) {
  u32 low = 0, high = 0;
  const int rc = QKX7100_ReadRegister(hw, QKREG_CONTROL, &low, &high);
  if (rc < 0) return rc;
  return QKX7100_WriteRegister(hw, QKREG_CONTROL, low, high | kQkControlHighCounterBits);
}

int QKX7100_ResumeClear(TQkHardware* hw) { return Request(hw, QKX_IOCTL_RESUME_CLEAR); }

int QKX7100_WriteRFControl(TQkHardware* hw, u32 value) {
  // The control value travels in the second word, with the first sent as zero.
  return Request(hw, QKX_IOCTL_RF_WRITE_CONTROL, {0, value});
}

int QKX7100_SnapAllowedInterruptsMask(TQkHardware*, u32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  *out = 6;
  return 0;
}

// The rounding rule belongs to the chip variant. A missing variant and a variant without this hook
// give different errors, so callers can tell them apart.
int QKX7100_AlignSnapSize(TQkHardware* hw, u32* bytes, u32 alignment) {
  if (hw == nullptr || bytes == nullptr) return EQkInvalidArgument;
  if (hw->variantDef == nullptr) return EQkNullPointer;
  if (hw->variantDef->alignSnapSize == nullptr) return EQkNotSupported;
  return hw->variantDef->alignSnapSize(hw, bytes, alignment);
}

int QKX7100_IsPowerDown(TQkHardware*, u32* out) {
  if (out != nullptr) *out = 0;
  return 0;
}

int QKX7100_GetAutoSnapDelayTicks(TQkHardware*, u32* ticks) {
  if (ticks != nullptr) *ticks = 0;
  return 0;
}

int QKX7100_SnapEnable(TQkHardware*) { return 0; }
int QKX7100_ClearOverrun(TQkHardware*) { return 0; }

// Assembles bytes 44..47 of the status record as a little-endian word. The record starts zeroed,
// so a null hw gives *out = 0 along with the error.
int QKX7100_GetDataReadyReceived(TQkHardware* hw, u32* out) {
  if (out == nullptr) return EQkInvalidArgument;
  u8 rec[kQkDriverStatusRecordSize] = {};
  const int rc = QKX7100_Status(hw, rec);
  *out = u32{rec[44]} | u32{rec[45]} << 8 | u32{rec[46]} << 16 | u32{rec[47]} << 24;
  return rc;
}

// Logs the words at offsets 4, 8 and 12 even when the status request failed, so the result has to
// be checked before trusting the line.
int QKX7100_DumpStatus(TQkHardware* hw) {
  u8 rec[kQkDriverStatusRecordSize] = {};
  const int rc = QKX7100_Status(hw, rec);
  const auto w = [&rec](u32 o) {
    return static_cast<int>(u32{rec[o]} | u32{rec[o + 1]} << 8 | u32{rec[o + 2]} << 16 |
                            u32{rec[o + 3]} << 24);
  };
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "a1xn,%d,%d,%d", w(4), w(8), w(12));
  return rc;
}

int QKX7100_DumpRegister(TQkHardware* hw, u32 id) {
  u32 low = 0, high = 0;
  const int rc = QKX7100_ReadRegister(hw, id, &low, &high);
  // Also stops an id outside the table, which ReadRegister rejects, before it is used as an index
  // below.
  if (rc < 0) return rc;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "a1xo,%08X,%08X,%08X,%s",
                        gQKX7100_RegisterDef[id].address, high, low,
                        QKX7100_GetRegisterName(static_cast<s32>(id)));
  return 0;
}

int QKX7100_DumpRegisters(TQkHardware* hw) {
  // Leaves out the rows marked absent and the 48 channel registers. The order is that of the log
  // lines, and the first failed read ends the dump.
  static constexpr u32 kIds[] = {0,  1,  2,  3,  4,  5,  9,  7,  18, 13, 16, 69,
                                 70, 84, 71, 73, 74, 75, 14, 79, 80, 81, 82};
  for (u32 id : kIds) {
    const int rc = QKX7100_DumpRegister(hw, id);
    if (rc < 0) return rc;
  }
  return 0;
}

int QKX7100_BusCleanBeforeSnap(TQkHardware* hw, u32 driftBits) {
  // The drift goes last because the defaults rewrite registers such as NCO_STEP and CYCLES_IN_MS,
  // and a setting made earlier could be lost.
  int rc = QkHardwareSemiReset(hw, driftBits, nullptr);
  if (rc < 0) return rc;
  rc = QkHardwareSetDefaults(hw);
  if (rc < 0) return rc;
  float ppm = 0.0f;
  // driftBits holds the bit pattern of a float, not a number to convert: 0x3F800000 means 1.0.
  // Copying the bytes keeps the pattern without breaking aliasing rules.
  std::memcpy(&ppm, &driftBits, sizeof ppm);
  return QkHardwareDriftSet(hw, ppm);
}
