// Snap start, wait and cancel (see hw_snap.h).
#include "hardware/hw_snap.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "records/snap_request.h"
#include "hardware/hardware.h"
#include "hardware/hw_bus.h"
#include "hardware/hw_correlator.h"

namespace {

// A correlation request packs two values into sampleRate: A in the low byte and B in the bits
// above it, so 0x0204 means A 4 and B 2. A raw request uses the same field as plain samples per
// ms, so these helpers apply only to correlation requests.
u32 CorrA(const TQkSnapRequest* r) { return r->sampleRate & 0xFF; }
u32 CorrB(const TQkSnapRequest* r) { return r->sampleRate >> 8; }

// Writes NCO, gold code and range migration channel by channel. A failure leaves the channels
// before it programmed and the normalisation register unwritten.
int ProgramChannels(TQkHardware* hw, const TQkSnapRequest* r) {
  u64 norm = 0;
  const u32 n = std::min<u32>(r->channelCount, u32{kQkCorrChannels});
  for (u32 c = 0; c < n; ++c) {
    const TQkSnapChannel& ch = r->channels[c];
    int rc = QKX7100_HwSetNCOReg(hw, c, ch.ncoWord);
    if (rc >= 0) rc = QKX7100_SetGoldCodeReg(hw, c, ch.svid, ch.codePhase);
    if (rc >= 0) rc = QKX7100_SetRangeMigrationReg(hw, c, ch.rangeMigration);
    if (rc < 0) return rc;  // the first failing channel stops the snap
    // The exponents of all channels share one 64-bit register, so they gather in norm and go out
    // in a single write after the loop.
    QKX7100_BuildNormCorrelationData(c, static_cast<u32>(ch.exponent1), &norm);
  }
  return QKX7100_WriteRegister(hw, QKREG_NORM_SAT, static_cast<u32>(norm),
                               static_cast<u32>(norm >> 32));
}

// Runs the steps in a fixed order: capture setup, buffer layout, interrupts, timer, bus transfer.
// A failing step returns at once and undoes nothing done before it.
int StartSnap(TQkHardware* hw, TQkSnapRequest* r, u32 addressA, u32 addressB,
              u8 subtractAutoDelay) {
  u32 snapBytes = 0, blockBytes = 0, alignment = 0;
  int rc = QkHardwareSnapSizes(r, &snapBytes, &blockBytes, &alignment);
  if (rc < 0) return rc;
  if (r->captureMode == kQkCaptureRaw) {
    rc = QKX7100_SetSampleSize(hw, r->sampleFormat, r->sampleRate, 0);
  } else {
    rc = ProgramChannels(hw, r);
    if (rc >= 0) {
      rc = QKX7100_HwEnhanceControlRegSetting(hw, CorrA(r), CorrB(r), r->channelCount,
                                              kQkCaptureCorrelation, r->normalisationFlag);
    }
  }
  if (rc < 0) return rc;
  // The aligned size goes to the snap buffer and the bus; snapBytes keeps the unaligned size,
  // which is recorded as blockBytes when the request has no blocks.
  u32 aligned = snapBytes;
  rc = QKX7100_AlignSnapSize(hw, &aligned, alignment);
  // A variant without a definition or without an alignment rule takes the size as it is.
  if (rc < 0 && rc != EQkNullPointer && rc != EQkNotSupported) return rc;
  rc = QKX7100_SetSnapBufferData(hw, aligned, hw->snapBufferCount);
  if (rc < 0) return rc;
  u32 mask = 0;
  QKX7100_SnapAllowedInterruptsMask(hw, &mask);
  if (hw->disableOverrunInterrupt != 0) {
    rc = QKX7100_WriteRegister(hw, QKREG_AGPS_INT_EN, 0, 0);
    if (rc < 0) return rc;
  }
  // Flags left from an earlier capture are cleared before the same mask is enabled, so they are
  // not taken for this capture's.
  rc = QKX7100_WriteRegister(hw, QKREG_AGPS_INT_CLR, mask, 0);
  if (rc >= 0) rc = QKX7100_WriteRegister(hw, QKREG_AGPS_INT_EN, mask, 0);
  if (rc < 0) return rc;
  // The delay is taken off in 64 bits so that a borrow reaches the high word: 0x1_00000000 less
  // 0x10 gives high 0 and low 0xFFFFFFF0.
  u64 start = r->snapStart.ticks;
  if (subtractAutoDelay != 0) {
    u32 delay = 0;
    QKX7100_GetAutoSnapDelayTicks(hw, &delay);
    start -= delay;
  }
  // From here the start time is approaching, so the bus transfer has to be ready within the margin
  // TimerTriggerSet insists on.
  rc = TimerTriggerSet(hw, static_cast<u32>(start), static_cast<u32>(start >> 32));
  if (rc < 0) return rc;
  rc = QKX7100_BusPrepareReceive(hw, addressA, addressB, aligned, blockBytes, alignment, 2);
  if (rc < 0) return rc;
  hw->splitFlag = r->blockLength != 0 ? 1 : 0;
  hw->blockBytes = r->blockLength != 0 ? blockBytes : snapBytes;
  // QkHardwareSnapCancel has no request to look at; it turns milliseconds into bytes from the
  // values recorded here.
  hw->captureMode = r->captureMode;
  if (r->captureMode == kQkCaptureRaw) {
    hw->rawSamplesPerMs = r->sampleRate;
    hw->rawSampleFormat = r->sampleFormat;
  } else {
    hw->corrChannels = r->channelCount;
    hw->corrA = static_cast<u8>(CorrA(r));
    hw->corrB = static_cast<u8>(CorrB(r));
    hw->corrSnapMs = r->snapLength;
  }
  return 0;
}

}  // namespace

int QkHardwareSnapSizes(const TQkSnapRequest* r, u32* snapBytes, u32* blockBytes,
                        u32* alignment) {
  if (r == nullptr || snapBytes == nullptr || blockBytes == nullptr || alignment == nullptr) {
    return EQkInvalidArgument;
  }
  if (r->captureMode == kQkCaptureRaw) {
    if ((r->sampleFormat != 1 && r->sampleFormat != 2) || r->sampleRate == 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1wD,%u,%u", r->sampleFormat,
                            r->sampleRate);
      return EQkInvalidArgument;
    }
    // Format 1 takes a quarter byte per sample and format 2 half a byte. The product is formed in
    // 64 bits and divided last, so no fraction is lost per ms: format 2 at 4096 samples per ms for
    // 10 ms is 8192 * 10 / 4 = 20480 bytes.
    const u64 perMs = u64{r->sampleFormat} * r->sampleRate;
    *snapBytes = static_cast<u32>(perMs * r->snapLength / 4);
    *blockBytes = static_cast<u32>(perMs * r->blockLength / 4);
    *alignment = 2;
    return 0;
  }
  if (r->captureMode == kQkCaptureCorrelation) {
    const u32 a = CorrA(r), b = CorrB(r);
    const int rc = QKX7100_CorrelationParametersCheck(a, b, r->channelCount);
    if (rc < 0) return rc;
    // w is one row in bytes, covering B ms. With A 4, B 2 and 8 channels it is 64, so 10 ms gives
    // 5 rows or 320 bytes; 11 ms gives the same, as a partial row is dropped. The parameter check
    // above has already ruled out B = 0.
    const u32 w = a * r->channelCount * 2;
    *snapBytes = (r->snapLength / b) * w;
    *blockBytes = (r->blockLength / b) * w;
    *alignment = w;
    return 0;
  }
  return EQkNotSupported;
}

int QkHardwareSnapStart(TQkHardware* hw, TQkSnapRequest* request, u32 addressA, u32 addressB,
                        u8 subtractAutoDelay) {
  if (hw == nullptr || request == nullptr) return EQkInvalidArgument;
  // The request is checked before the hardware object changes: a refused request leaves the
  // capture mode (which a later cancel reads) as it was.
  u32 snapBytes = 0, blockBytes = 0, alignment = 0;
  const int valid = QkHardwareSnapSizes(request, &snapBytes, &blockBytes, &alignment);
  if (valid < 0) return valid;
  hw->captureMode = request->captureMode;
  const int rc = StartSnap(hw, request, addressA, addressB, subtractAutoDelay);
  // lastCounter is set by QkHardwareTimeHwGet, so the logged value can be older than the one
  // TimerTriggerSet compared with.
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1wA,%08X,%08X",
                          static_cast<u32>(hw->lastCounter >> 32),
                          static_cast<u32>(hw->lastCounter));
  }
  return rc;
}

int TimerTriggerSet(TQkHardware* hw, u32 startLow, u32 startHigh) {
  u32 c[2] = {0, 0};
  // The write latches the counter, so the two words read next belong to the same moment.
  int rc = QKX7100_WriteRegister(hw, QKREG_CAPTURED_TIMER, 0, 0);
  if (rc >= 0) rc = QKX7100_ReadRegister(hw, QKREG_CAPTURED_TIMER, &c[0], &c[1]);
  if (rc >= 0) {
    // A 64-bit comparison in halves; a start equal to the current count is already too late.
    if (startHigh < c[1] || (startHigh == c[1] && startLow <= c[0])) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1xb,%08X,%08X", startHigh,
                            startLow);
      rc = EQkTimeout;
    } else if (startLow - c[0] < kQkTimerMarginTicks) {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1xa,%08X,%08X", startHigh,
                            startLow);
      rc = EQkTimeout;
    }
  }
  if (rc >= 0) rc = QKX7100_WriteRegister(hw, QKREG_TIMER_START, startLow, startHigh);
  if (rc >= 0) rc = QKX7100_TcxoCounterEnable(hw);
  if (rc < 0) {
    const u64 s = u64{startHigh} << 32 | startLow;
    // For a start already passed, d wraps to a very large value. If the counter read failed before
    // filling c, d is the start itself.
    const u64 d = s - (u64{c[1]} << 32 | c[0]);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1x9,%08X,%08X", c[1], c[0]);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1x8,%08X,%08X", startHigh,
                          startLow);
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1x7,%08X,%08X",
                          static_cast<u32>(d >> 32), static_cast<u32>(d));
  }
  return rc;
}

int QkHardwareSnapWait(TQkHardware* hw, TQkSnapRequest* request, u32 timeoutMs, u8** block,
                       u32 blockIndex, u8* flag) {
  if (hw == nullptr || request == nullptr || block == nullptr) return EQkInvalidArgument;
  if (flag != nullptr) *flag = 0;
  *block = nullptr;
  u32 offset = 0, length = 0;
  int rc = QKX7100_BusWaitComplete(hw, &offset, &length, timeoutMs, request->blockLength != 0 ? 1 : 0,
                                   blockIndex);
  // Set before the wait's result is checked, so a failed wait can still hand back a pointer;
  // callers must go by the return code.
  if (hw->snapBuffer != nullptr && offset < hw->snapBufferBytes) *block = hw->snapBuffer + offset;
  if (rc < 0) return rc;
  // Without normalisation the request's exponents stay as they were.
  if (request->captureMode != kQkCaptureCorrelation || request->normalisationFlag == 0) return rc;
  if (*block == nullptr) return EQkInvalidArgument;
  u8 saved[8];
  // A non-null block means offset is below snapBufferBytes, so this cannot underflow; with 3 bytes
  // left before the buffer's end only 3 are saved.
  const u32 keep = std::min<u32>(8, hw->snapBufferBytes - offset);
  std::memcpy(saved, *block, keep);
  u32 low = 0, high = 0;
  rc = QKX7100_ReadRegister(hw, QKREG_NORM_SAT, &low, &high);
  if (rc >= 0) {
    const u32 n = std::min<u32>(request->channelCount, u32{kQkCorrChannels});
    for (u32 c = 0; c < n; ++c) {
      u32 e = 0;
      QKX7100_ExtractNormCorrelationData(c, low, high, &e);
      request->channels[c].exponent1 = static_cast<s32>(e);
    }
  }
  // Runs after a failed register read too, so the block's start is put back either way.
  std::memcpy(*block, saved, keep);
  return rc;
}

int QkHardwareSnapCancel(TQkHardware* hw, u32 keepMs, u32* waitMs) {
  if (hw == nullptr) return EQkInvalidArgument;
  u32 bytes = 0;
  // A capture mode that is neither raw nor correlation leaves the caller's own wait in place and
  // keeps 0 bytes.
  u32 wait = waitMs != nullptr ? *waitMs : 0;
  const u32 t = keepMs;
  if (hw->captureMode == kQkCaptureRaw) {
    bytes = static_cast<u32>(u64{t} * hw->rawSampleFormat * hw->rawSamplesPerMs / 4);
    // The floor of 80 holds up to 48 ms kept; 60 ms gives 92.
    wait = std::max<u32>(t + 32, 80);
  } else if (hw->captureMode == kQkCaptureCorrelation) {
    const u32 w = u32{hw->corrA} * hw->corrChannels * 2;
    const u32 b = hw->corrB;
    // Only whole rows are kept: w 64, B 2 and t 5 give 2 rows or 128 bytes.
    bytes = (t > 0 && b != 0) ? w * (t / b) : 0;
    // bytes / t is the data rate per ms and a divisor below, so it must not be 0. 128 bytes over 5
    // ms give 25, then 8192 / 25 = 327 and a wait of 337.
    if (t > 0 && bytes / t != 0) {
      const u32 e = 8192 / (bytes / t);
      wait = e < 70 ? 80 : e + 10;
    } else {
      // Nothing kept (also t below B): the wait of a snap cut at its start.
      bytes = 0;
      // Here the rate comes from the row itself: w 64 and B 2 give 32 bytes per ms, 12288 / 32 =
      // 384 and a wait of 394. A rate of 0 ends at the minimum of 200.
      const u32 perRow = b != 0 ? w / b : 0;
      const u32 e = perRow != 0 ? 12288 / perRow : 0;
      wait = e < 190 ? 200 : e + 10;
    }
  }
  // Stored before the bus cancel, so the caller has the wait even when that fails.
  if (waitMs != nullptr) *waitMs = wait;
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "c37,%d,%d", t, wait);
  return QKX7100_BusReceiveCancel(hw, bytes);
}

int QkHardwareSnapMaxSats(TQkHardware* hw, const TQkSnapRequest* request, u16* out) {
  if (hw == nullptr || request == nullptr || out == nullptr) return EQkInvalidArgument;
  if (request->captureMode == kQkCaptureRaw) return EQkInvalidArgument;
  if (request->captureMode != kQkCaptureCorrelation) return EQkNotSupported;
  // Each satellite needs a share of the clock, larger when B is not 1: at 16.368 MHz the result is
  // 15 for B 1 and 14 otherwise.
  const u32 n = CorrB(request) == 1 ? hw->tcxoHz / 1050000 : hw->tcxoHz / 1120000;
  *out = static_cast<u16>(std::min<u32>(n, 16));
  return 0;
}

int QkHardwareAgcTime(TQkHardware* hw, s32* ms, u32 mode, u32 flag) {
  if (hw == nullptr || ms == nullptr) return EQkInvalidArgument;
  *ms = 0;
  // Other modes succeed with a time of 0 and never reach the variant's hook.
  if (mode != kQkCaptureCorrelation) return 0;
  if (hw->variantDef == nullptr || hw->variantDef->agcTime == nullptr) return EQkInvalidArgument;
  u32 value = 0;
  const int rc = hw->variantDef->agcTime(hw, flag, &value);
  *ms = static_cast<s32>(value);
  return rc;
}

int QkHardwareCleanBeforeSnap(TQkHardware* hw, u32 driftBits) {
  return QKX7100_BusCleanBeforeSnap(hw, driftBits);
}

int QkHardwareAllocateBuffer(TQkHardware* hw, u32 length, u8** buffer) {
  if (hw == nullptr || buffer == nullptr) return EQkInvalidArgument;
  return QKX7100_BusAllocateBuffer(hw, length, buffer);
}

int QkHardwareFreeBuffer(TQkHardware* hw, u32 length, u8** buffer) {
  if (hw == nullptr || buffer == nullptr) return EQkInvalidArgument;
  return QKX7100_BusFreeBuffer(hw, length, buffer);
}

int QkHardwareSnapEnable(TQkHardware* hw) { return QKX7100_SnapEnable(hw); }

int QkHardwareSetPowerSaveBetweenSnaps(TQkHardware* hw, u32 flag) {
  return QKX7100_SetPowerSaveBetweenSnaps(hw, flag);
}
