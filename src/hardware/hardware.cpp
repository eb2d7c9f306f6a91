// The hardware object: creation, identification of the chip variant, initialisation, resets
// and recovery (see hardware.h).
#include "hardware/hardware.h"

#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hw_bus.h"
#include "hardware/hw_correlator.h"
#include "hardware/hw_time.h"
#include "hardware/soft_serial.h"

namespace {

constexpr const char* kDefaultFrontEnd = "ORMEL";  // QKAGPS_DEFAULT_RF_FRONT_END
constexpr const char* kDefaultCs = "GPD1";         // QKAGPS_DEFAULT_RF_FRONT_END_CS
constexpr const char* kDefaultClk = "GPG2";
constexpr const char* kDefaultData = "GPB17";
constexpr const char* kDefaultReset = "GPC1";
constexpr u32 kDefaultFlo = 1579512000;  // QKAGPS_DEFAULT_RF_FRONT_END_FLO
constexpr u8 kDefaultDisableOverrunInterrupt = 0;

// QkHardwareCreate copies these rows into the object, where indexHops modulo 4 picks the row it
// logs.
constexpr TQkHwDivider kDefaultDividers[4] = {
    {16, 0, 8, 1}, {448, 1, 224, 1}, {448, 2, 224, 1}, {448, 3, 224, 1}};

// Only zero or non-zero matters in flag: the answer is 0 ms or 20 ms.
int QKSnap_AgcTime(TQkHardware*, u32 flag, u32* ms) {
  if (ms == nullptr) return EQkInvalidArgument;
  *ms = flag != 0 ? 20 : 0;
  return 0;
}

// Rounds *bytes up to a multiple of 16384 and ignores the alignment argument. 16384 stays as it
// is, 16385 becomes 32768, and 0 stays 0.
int QKSnap_AlignSnapSize(TQkHardware*, u32* bytes, u32) {
  if (bytes == nullptr) return EQkInvalidArgument;
  constexpr u32 kUnit = 16384;
  if (*bytes % kUnit != 0) *bytes = (*bytes / kUnit + 1) * kUnit;
  return 0;
}

// Levels 0, 1 and 2 pass. They are the ones used below: 0 by QkHardwareInit, 1 by
// QkHardwareSemiReset and 2 by QkHardwareHandleError.
int QKsnap_IsResetLevelSupported(TQkHardware*, u32 level) {
  return level > 2 ? EQkInvalidArgument : 0;
}

// Takes milliseconds and passes on a thousand times the number. The product is 32-bit, so ms must
// stay below about 4.29 million.
void Sleep(u32 ms) { QkTimeSleep(ms * 1000); }

}  // namespace

// The initialiser is positional, so its order must follow TQkHwVariantDef. The null entries are
// hooks this variant lacks; QkHardwareClockSelect, for one, tests its hook before calling it.
const TQkHwVariantDef gQkSnapHwDef = {
    "ORMEL", "GPG0", "GPG2", "GPG3", "GPG1", {nullptr, nullptr},
    QKSnap_AgcTime, nullptr, nullptr, QKSnap_AlignSnapSize, QKsnap_IsResetLevelSupported,
    nullptr, nullptr,
};

// Searched backwards, from value to name, by QkHardwareReadHardwareVersion. The whole low register
// word must match, and the null name ends the table.
const TQkLookupEntry gQkGpsHwVersions[] = {
    {"RA0", 0x251203},          {"RA1", 0x240504},    {"QKX7600Z", 0x1300605},
    {"QKX7800", 0x1230406},     {"QKX7600S", 0x2120106}, {"VRN3100", 0x3050707},
    {"ORMEL", 0x1001A00},       {"VRN8X10", 0x1001B00},  {"QKSNAP", 0x2001B00},
    {nullptr, 0},
};

// A listed name with value 0 is found but has no definition, which leaves variantDef null with a
// successful result. A name missing here, such as ORMEL, fails the lookup even though
// gQkGpsHwVersions can identify it.
const TQkLookupEntry gQkGpsHwDefLookup[] = {
    {"RA0", 0},
    {"RA1", 0},
    {"QKX7600Z", 0},
    {"QKSNAP", reinterpret_cast<intptr_t>(&gQkSnapHwDef)},
    {nullptr, 0},
};

// Reinterprets the bits instead of converting the number: 0x3F800000 gives 1.0, not 1065353216.0.
// The memcpy avoids the undefined behaviour of a pointer cast.
f32 QkHardwareDriftFromBits(u32 bits) {
  f32 v = 0.0f;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Only memory is set up here; the chip is first touched in QkHardwareCreate2ndPhase. *handle stays
// null until the object is filled in, so a failed allocation leaves nothing to destroy.
int QkHardwareCreate(TQkHardware** handle) {
  if (handle == nullptr) return EQkInvalidArgument;
  *handle = nullptr;
  TQkHardware* hw = nullptr;
  const int rc = QkMemoryAllocate(&hw, sizeof(TQkHardware), "hw", "globals");
  if (rc < 0) return rc;
  hw->disableOverrunInterrupt = kDefaultDisableOverrunInterrupt;
  hw->tcxoHz = kQkHwDefaultTcxoHz;
  hw->indexHops = kQkHwDefaultIndexHops;
  // Zero turns off the stepping of indexHops in QkHardwarePowerUpToDefaults.
  hw->maxHops = 0;
  for (int i = 0; i < 4; ++i) hw->dividers[i] = kDefaultDividers[i];
  hw->snapBufferCount = kQkHwCreateSnapBuffers;
  // The empty name makes the first successful identification store its result; later ones compare
  // against it.
  hw->variantName[0] = '\0';
  const TQkHwDivider& d = hw->dividers[hw->indexHops % 4];
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1x4,%ld,%ld,%ld,%ld,%ld,%ld",
                        static_cast<long>(hw->tcxoHz), static_cast<long>(hw->indexHops),
                        static_cast<long>(d.N), static_cast<long>(d.A), static_cast<long>(d.R),
                        static_cast<long>(d.F));
  *handle = hw;
  return 0;
}

// The bus must be open before the version register can be read, and the name must be known before
// its definition can be looked up. On failure the object remains the caller's, to be released with
// QkHardwareDestroy.
int QkHardwareCreate2ndPhase(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  const int rc = QKX7100_BusOpen(hw);
  if (rc == kQkHwDriverNotLoaded) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "xR,%x",
                          static_cast<u32>(hw->driverHandle));
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "xQ");
    return rc;
  }
  if (rc < 0) return rc;
  const int id = QkHardwareReadHardwareVersion(hw);
  if (id < 0) return id;
  return QkHardwareVariantDefLookup(hw);
}

// A second call through a cleared handle returns EQkNullPointer and does nothing.
int QkHardwareDestroy(TQkHardware** handle) {
  if (handle == nullptr || *handle == nullptr) return EQkNullPointer;
  TQkHardware* hw = *handle;
  // The handle is zeroed only after a successful close. A failed close does not stop the rest of
  // the teardown, and the result is still 0.
  if (hw->driverHandle != 0 && QKX7100_BusClose(hw) >= 0) hw->driverHandle = 0;
  if (hw->softSerial != nullptr) QkSoftSerialDestroy(&hw->softSerial);
  QkMemoryFree(handle);
  return 0;
}

// The first success records the chip's name; each later call checks that the same chip still
// answers. That is why the recovery code uses it as a test of whether the chip responds. A
// different known chip gives EQkInitFailure and leaves the stored name unchanged.
int QkHardwareReadHardwareVersion(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  u32 low = 0, high = 0;
  const int rc = QKX7100_ReadRegister(hw, QKREG_HW_VERSION, &low, &high);
  if (rc < 0) return rc;
  const char* name = nullptr;
  if (QkLookupGetKey(gQkGpsHwVersions, static_cast<intptr_t>(low), &name) < 0) {
    qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "d1b,%s,%08x", hw->variantName,
                          low);
    return EQkInitFailure;
  }
  if (hw->variantName[0] == '\0') {
    std::strncpy(hw->variantName, name, kQkHwVariantNameSize - 1);
    // strncpy writes no terminator when the source fills the whole count, so the last byte is set
    // by hand.
    hw->variantName[kQkHwVariantNameSize - 1] = '\0';
    return 0;
  }
  if (std::strcmp(hw->variantName, name) == 0) return 0;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "c36,%s,%s", name, hw->variantName);
  return EQkInitFailure;
}

int QkHardwareVersion(const char* variantName, const char** text) {
  if (variantName == nullptr || text == nullptr) return EQkInvalidArgument;
  *text = variantName;
  return 0;
}

// Needs variantName from an earlier identification. Every lookup error is reported as EQkNotFound
// and leaves the previous variantDef in place. Success can still store null, so users of
// variantDef must test it.
int QkHardwareVariantDefLookup(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  intptr_t value = 0;
  const int rc = QkLookupGet(gQkGpsHwDefLookup, hw->variantName, nullptr, &value, nullptr);
  if (rc < 0) return EQkNotFound;
  hw->variantDef = reinterpret_cast<const TQkHwVariantDef*>(value);
  return 0;
}

int QkHardwareReset(TQkHardware* hw, u32 level) {
  if (hw == nullptr) return EQkInvalidArgument;
  // Without a definition the level goes to the driver unchecked. This lets QkHardwareInit reset
  // the chip before it has been identified.
  if (hw->variantDef != nullptr && hw->variantDef->isResetLevelSupported != nullptr) {
    const int rc = hw->variantDef->isResetLevelSupported(hw, level);
    if (rc < 0) return rc;
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "a1wO,%d", level);
  return QKX7100_BusReset(hw, level);
}

int QkHardwarePowerOn(TQkHardware* hw) {
  return hw == nullptr ? EQkInvalidArgument : QKX7100_PowerOn(hw);
}
int QkHardwarePowerOff(TQkHardware* hw) {
  return hw == nullptr ? EQkInvalidArgument : QKX7100_PowerOff(hw);
}
// The next three do nothing and return 0, so QkHardwareIsPowerDown gives 0 whatever the chip's
// state.
int QkHardwarePowerUp(TQkHardware*) { return 0; }
int QkHardwarePowerDown(TQkHardware*) { return 0; }
int QkHardwareIsPowerDown(TQkHardware*) { return 0; }
int QkHardwarePowerRFControl(TQkHardware* hw, u32 value) {
  return QKX7100_WriteRFControl(hw, value);
}
int QkHardwareResumeClear(TQkHardware* hw) { return QKX7100_ResumeClear(hw); }
int QkHardwareHostGpioWrite(TQkHardware* hw, u32 gpio, u32 value) {
  return QKX7100_BusHostGpioWrite(hw, gpio, value);
}
int QkHardwareHostGpioRead(TQkHardware* hw, u32 gpio, u32* value) {
  return QKX7100_BusHostGpioRead(hw, gpio, value);
}

// The kQkHwChipGpio bit in the number selects a pin of the chip itself; without it the line
// belongs to the host.
int QkHardwareGpioWrite(TQkHardware* hw, u32 gpio, u32 value) {
  if (hw == nullptr) return EQkInvalidArgument;
  if ((gpio & kQkHwChipGpio) == 0) return QKX7100_BusHostGpioWrite(hw, gpio, value);
  // The bit is stripped to get the bare pin number, and the change goes through the ioConfig
  // shadow. Both words are then written whole, so a stale shadow would overwrite the settings of
  // other pins.
  int rc = QKX7100_IoCfgSet(hw, hw->ioConfig, gpio & ~kQkHwChipGpio, 1, value);
  if (rc < 0) return rc;
  return QKX7100_WriteRegister(hw, QKREG_IO_CFG, hw->ioConfig[0], hw->ioConfig[1]);
}

int QkHardwareGpioRead(TQkHardware* hw, u32 gpio, u32* value) {
  if (hw == nullptr) return EQkInvalidArgument;
  // *value is left untouched although the result is 0, so the caller must preset it.
  if ((gpio & kQkHwChipGpio) != 0) return 0;  // chip lines are not read back
  return QKX7100_BusHostGpioRead(hw, gpio, value);
}

// A read, modify and write of the clock register. The hook may change only the low word; the high
// word goes back as read. Without a hook the same values are written back, but without a
// definition the call fails before any access.
int QkHardwareClockSelect(TQkHardware* hw, u32 a, u32 b) {
  if (hw == nullptr) return EQkInvalidArgument;
  if (hw->variantDef == nullptr) return EQkNullPointer;
  u32 low = 0, high = 0;
  int rc = QKX7100_ReadRegister(hw, QKREG_CLK_CFG, &low, &high);
  if (rc < 0) return rc;
  if (hw->variantDef->clockSelect != nullptr) {
    rc = hw->variantDef->clockSelect(hw, &low, a, b);
    if (rc < 0) return rc;
  }
  return QKX7100_WriteRegister(hw, QKREG_CLK_CFG, low, high);
}

int QkHardwareAutoSnapDelayTicksGet(TQkHardware* hw, u32* ticks) {
  return QKX7100_GetAutoSnapDelayTicks(hw, ticks);
}

// Identification must precede the lookup, and both precede the IO configuration and the RF line.
// Calling it again is allowed: a front end selected earlier is kept, and only the serial writer
// set-up is repeated for it.
int QkHardwareInit(TQkHardware* hw, u32 resetAndDefaults) {
  if (hw == nullptr) return EQkInvalidArgument;
  int rc = 0;
  if (resetAndDefaults != 0) {
    rc = QkHardwareReset(hw, 0);
    if (rc < 0) return rc;
    rc = QkHardwareSetDefaults(hw);
    if (rc < 0) return rc;
  }
  rc = QkHardwareReadHardwareVersion(hw);
  if (rc < 0) return rc;
  rc = QkHardwareVariantDefLookup(hw);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1wP,%s", hw->variantName);
    return rc;
  }
  rc = QKX7100_IoCfg_SetDefault(hw);
  if (rc < 0) return rc;
  // Loads the shadow from the register once the defaults are in, so that later single-pin writes
  // in QkHardwareGpioWrite start from the chip's real state.
  rc = QKX7100_ReadRegister(hw, QKREG_IO_CFG, &hw->ioConfig[0], &hw->ioConfig[1]);
  if (rc < 0) return rc;
  if (hw->rfFrontEnd == nullptr) {
    const TQkHwVariantDef* def = hw->variantDef;
    const bool defaults = def == nullptr || def->rfFrontEnd == nullptr ||
                          def->rfFrontEnd[0] == '\0' || kDefaultFrontEnd[0] != '\0';
    const char* lines[4] = {kDefaultCs, kDefaultClk, kDefaultData, kDefaultReset};
    const char* frontEnd = kDefaultFrontEnd;
    if (!defaults) {
      lines[0] = def->gpioCs;
      lines[1] = def->gpioClk;
      lines[2] = def->gpioData;
      lines[3] = def->gpioReset;
      frontEnd = def->rfFrontEnd;
    }
    // The order must match lines[]: chip-select, clock, data, reset.
    int (*const setters[4])(TQkHardware*, const char*) = {QkHardwareRfCsSet, QkHardwareRfClkSet,
                                                          QkHardwareRfDataSet,
                                                          QkHardwareRfResetSet};
    for (int i = 0; i < 4; ++i) {
      rc = setters[i](hw, lines[i]);
      if (rc < 0) return rc;
    }
    rc = QkHardwareSelectRfFrontEnd(hw, frontEnd);
    if (rc < 0) return rc;
    QkHardwareRfFloSet(hw, kDefaultFlo);
    QkHardwareRfSdDeltaSet(hw, 0.0);
  }
  return QkHardwareRfSerialInit(hw);
}

int QkHardwareSemiReset(TQkHardware* hw, u32 driftBits, const volatile u8* cancel) {
  if (hw == nullptr) return EQkInvalidArgument;
  int rc = QkHardwareReset(hw, 1);
  if (rc < 0) return rc;
  // Only the chip-select line is tested. If it is a host line, the level 1 reset is all that
  // happens and its result is returned.
  if ((hw->rfGpio[0] & kQkHwChipGpio) == 0) return rc;
  // The 0 skips the reset, already done above, and the defaults, which are set further down after
  // the front end has been programmed.
  rc = QkHardwareInit(hw, 0);
  if (rc < 0) return rc;
  rc = QkHardwareInitRfFrontEnd(hw, 1, cancel);
  if (rc < 0) return rc;
  rc = QkHardwareSetDefaults(hw);
  if (rc < 0) return rc;
  return QkHardwareDriftSet(hw, QkHardwareDriftFromBits(driftBits));
}

// Picks the indexHops value first, then reprograms the front end if its flags ask for it. A
// non-zero advance steps the index, a zero one returns it to the default.
int QkHardwarePowerUpToDefaults(TQkHardware* hw, u32 driftBits, u32 advance) {
  if (hw == nullptr) return EQkInvalidArgument;
  if (advance != 0 && hw->maxHops != 0) {
    const u32 next = hw->indexHops + 1;
    // Wraps to 0 past kQkHwMaxIndexHops or past maxHops. With maxHops 2 the index runs 0, 1, 2, 0;
    // with maxHops 0 an advance leaves it unchanged.
    hw->indexHops = (next > kQkHwMaxIndexHops || hw->maxHops < next - kQkHwDefaultIndexHops)
                        ? kQkHwDefaultIndexHops
                        : next;
  } else if (advance == 0) {
    hw->indexHops = kQkHwDefaultIndexHops;
  }
  // Without the reprogram flag, success is returned here with neither defaults nor drift applied;
  // only indexHops may have changed.
  if (hw->rfFrontEnd == nullptr || (hw->rfFrontEnd->flags & kQkRfFlagReprogram) == 0) return 0;
  Sleep(10);
  int rc = QkHardwareSetDefaults(hw);
  if (rc < 0) return rc;
  rc = QkHardwareDriftSet(hw, QkHardwareDriftFromBits(driftBits));
  if (rc < 0) return rc;
  // This flag stays 0, so the front-end programming below gets no cancel request, unlike in
  // QkHardwareSemiReset, which passes on its caller's flag.
  const volatile u8 noCancel = 0;
  return QkHardwareInitRfFrontEnd(hw, 1, &noCancel);
}

// Tries a semi-reset first, but goes on to the power-up and the level 2 reset whatever that gave.
// The semi-reset result only decides which diagnostics run. The return value comes from the later
// steps: power-up, identification, lookup and finally the counter read.
int QkHardwareHandleError(TQkHardware* hw, u32 driftBits, u32, u32 quiet,
                          const volatile u8* cancel) {
  if (hw == nullptr) return EQkInvalidArgument;
  const int semi = QkHardwareSemiReset(hw, driftBits, cancel);
  int counter = 0;
  u32 ticks[2] = {0, 0};
  // EQkSystemResumes is a negative result that is exempt from the overrun clearing and the
  // diagnostics.
  if (semi < 0 && semi != EQkSystemResumes) {
    QKX7100_ClearOverrun(hw);
    if (quiet != 0) {
      QkHardwareReadHardwareVersion(hw);
    } else {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "d7");
      const int id = QkHardwareReadHardwareVersion(hw);
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleHw, __func__, "a1w2,%s", hw->variantName);
      if (id >= 0) QkHardwareVariantDefLookup(hw);
      // Five counter readings in a row let the log show whether the hardware time is advancing.
      for (int i = 0; i < 5; ++i) {
        counter = QkHardwareTimeHwGet(hw, ticks);
        qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1w7,%d,%08X,%08X", i,
                              ticks[1], ticks[0]);
      }
    }
  }
  if (quiet == 0 && (semi < 0 || counter < 0)) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1w6");
  }
  u32 raw = 0, rawHigh = 0;
  QKX7100_ReadRegister(hw, QKREG_AGPS_RAW_INT, &raw, &rawHigh);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1w4,%08X", raw);
  QKX7100_WriteRegister(hw, QKREG_AGPS_INT_CLR, 16, 0);
  qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleHw, __func__, "a1w5");
  QkHardwarePowerDown(hw);
  Sleep(50);
  // Advance 0 puts indexHops back to its default, so recovery drops any step reached before.
  int rc = QkHardwarePowerUpToDefaults(hw, driftBits, 0);
  if (rc < 0) {
    Sleep(50);
    return rc;
  }
  QkHardwareReset(hw, 2);
  Sleep(50);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1w3");
  // The result of the level 2 reset is not tested; this read shows whether the chip answers after
  // it.
  rc = QkHardwareReadHardwareVersion(hw);
  if (rc < 0) return rc;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "a1w2,%s", hw->variantName);
  rc = QkHardwareVariantDefLookup(hw);
  if (rc < 0) return rc;
  rc = QkHardwareTimeHwGet(hw, ticks);
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1w1,%08X,%08X", ticks[1],
                        ticks[0]);
  return rc;
}

// The first sleep happens even when check is 0, and EQkNotSupported then means only that the chip
// was not examined. Otherwise identification is tried until it succeeds, at most 10 times with 20
// ms between tries, so a chip that never answers adds 180 ms of sleep to ms.
int QkHardwareCancelSnapRecovery(TQkHardware* hw, u32 ms, u32 check) {
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "c38,%d", ms);
  Sleep(ms);
  if (check == 0) return EQkNotSupported;
  int rc = QkHardwareReadHardwareVersion(hw);
  int attempts = 1;
  while (rc < 0 && attempts < 10) {
    Sleep(20);
    rc = QkHardwareReadHardwareVersion(hw);
    ++attempts;
  }
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "x2O,%s,%d",
                        rc >= 0 ? "SUCCESS" : "FAILURE", attempts);
  return rc;
}
