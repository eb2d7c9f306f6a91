// Driver requests over the OS tier's driver backend.
#include "common/driver.h"

#include <cstring>

#include "common/memory.h"
#include "common/os/os_android_log.h"
#include "common/os/os_driver.h"
#include "common/result_codes.h"

namespace {

// Carries command codes and byte blocks to the kernel driver and hands the replies back as result
// codes and 32-bit words. QkDriverLoad yields the handle that QkDriverRequest needs, and
// QkDriverUnLoad gives it up. A request copies its input into a temporary buffer, passes that
// buffer to the driver call and copies the front of it to the caller's output block, which the
// QkDriverOutput functions then read by offset.
struct TQkCommandName {
  u32 code;
  const char* name;
};

// Names used in the request log line; the register commands have none.
constexpr TQkCommandName kCommandNames[] = {
    {QKX_IOCTL_INIT, "QKX_IOCTL_INIT"},
    {QKX_IOCTL_STOP, "QKX_IOCTL_STOP"},
    {QKX_IOCTL_WRITE, "QKX_IOCTL_WRITE"},
    {QKX_IOCTL_PREPARE_RECEIVE, "QKX_IOCTL_PREPARE_RECEIVE"},
    {QKX_IOCTL_RESET, "QKX_IOCTL_RESET"},
    {QKX_IOCTL_POWER_UP, "QKX_IOCTL_POWER_UP"},
    {QKX_IOCTL_STATUS, "QKX_IOCTL_STATUS"},
    {QKX_IOCTL_GPIO_SET, "QKX_IOCTL_GPIO_SET"},
    {QKX_IOCTL_GPIO_GET, "QKX_IOCTL_GPIO_GET"},
    {QKX_IOCTL_GPIO_MODE_SET, "QKX_IOCTL_GPIO_MODE_SET"},
    {QKX_IOCTL_RECORD_START, "QKX_IOCTL_RECORD_START"},
    {QKX_IOCTL_RECORD_WAIT, "QKX_IOCTL_RECORD_WAIT"},
    {QKX_IOCTL_RECORD_STOP, "QKX_IOCTL_RECORD_STOP"},
    {QKX_IOCTL_GET_VERSION, "QKX_IOCTL_GET_VERSION"},
    {QKX_IOCTL_CLEAR_OVERRUN, "QKX_IOCTL_CLEAR_OVERRUN"},
    {QKX_IOCTL_WAIT_RCV, "QKX_IOCTL_WAIT_RCV"},
    {QKX_IOCTL_CANCEL_RECEIVE, "QKX_IOCTL_CANCEL_RECEIVE"},
    {QKX_IOCTL_ALLOC_BUFF, "QKX_IOCTL_ALLOC_BUFF"},
    {QKX_IOCTL_FREE_BUFF, "QKX_IOCTL_FREE_BUFF"},
    {QKX_IOCTL_POWER_DOWN, "QKX_IOCTL_POWER_DOWN"},
    {QKX_IOCTL_COUNTER_RESET, "QKX_IOCTL_COUNTER_RESET"},
    {QKX_IOCTL_READ_MEM, "QKX_IOCTL_READ_MEM"},
    {QKX_IOCTL_READ_RTC, "QKX_IOCTL_READ_RTC"},
    {QKX_IOCTL_CPU_REVISION, "QKX_IOCTL_CPU_REVISION"},
    {QKX_IOCTL_RESUME_CLEAR, "QKX_IOCTL_RESUME_CLEAR"},
    {QKX_IOCTL_TCXO_ENABLE, "QKX_IOCTL_TCXO_ENABLE"},
    {QKX_IOCTL_POWER_OFF, "QKX_IOCTL_POWER_OFF"},
    {QKX_IOCTL_POWER_ON, "QKX_IOCTL_POWER_ON"},
    {QKX_IOCTL_RF_WRITE_CONTROL, "QKX_IOCTL_RF_WRITE_CONTROL"},
    {QKX_IOCTL_DMA_TEST, "QKX_IOCTL_DMA_TEST"},
};

}  // namespace

u32 QkDriverOutputU32(const TQkDriverOutput* output, u32 offset) {
  // 640 is the last offset at which four bytes still fit in the 644-byte block. The word is
  // fetched with memcpy because a byte array promises no alignment for a u32.
  if (output == nullptr || offset > kQkDriverOutputSize - 4) return 0;
  u32 value = 0;
  std::memcpy(&value, output->bytes + offset, sizeof(value));
  return value;
}

s32 QkDriverOutputS32(const TQkDriverOutput* output, u32 offset) {
  return static_cast<s32>(QkDriverOutputU32(output, offset));
}

u32 QkDriverStatusRecordU32(const TQkDriverOutput* output, u32 recordOffset) {
  // Checked before the sum below, which could wrap: a record offset of 0xFFFFFFF0 plus 288 gives
  // 272, which lies inside the block but outside the status record.
  if (recordOffset > kQkDriverStatusRecordSize - 4) return 0;
  return QkDriverOutputU32(output, kQkDriverStatusRecordOffset + recordOffset);
}

const char* QkDriverCommandName(u32 code) {
  for (const TQkCommandName& row : kCommandNames) {
    if (row.code == code) return row.name;
  }
  return "";
}

int QkDriverLoad(const char*, const char*, u32, const char*, u32, s32* handle) {
  if (handle == nullptr) return EQkInvalidArgument;
  int fd = -1;
  if (QkOsDriverOpen(&fd) < 0) {
    *handle = -1;
    return EQkFileOpen;
  }
  *handle = fd;
  return EQkOk;
}

int QkDriverUnLoad(const char*, s32* handle) {
  if (handle == nullptr) return EQkInvalidArgument;
  // The -1 left by a failed load or an earlier unload is passed over, so a repeated unload still
  // returns 0.
  if (*handle > 0) QkOsDriverClose(*handle);
  *handle = -1;
  return EQkOk;
}

int QkDriverRequest(s32 handle, u32 code, const void* input, u32 inputLength, void* output,
                    u32 outputLength, void*) {
  if (handle == 0) return EQkInvalidArgument;
  if ((input == nullptr && inputLength > 0) || (output == nullptr && outputLength > 0)) {
    return EQkInvalidArgument;
  }
  // One buffer serves both directions, so it takes the larger length: 24 bytes in and 644 out give
  // a 644-byte transfer.
  const u32 length = inputLength > outputLength ? inputLength : outputLength;
  u8* transfer = nullptr;
  int rc = EQkOk;
  if (length > 0) {
    rc = QkMemoryAllocate(&transfer, length, "driver", "request");
    if (rc < 0) return EQkNoMemory;
    if (inputLength > 0) std::memcpy(transfer, input, inputLength);
  }
  rc = QkOsDriverIoctl(handle, code, transfer, length);
  if (rc >= 0) {
    // The reply is read only after the call succeeded; bytes the driver did not write stay 0.
    if (outputLength > 0) std::memcpy(output, transfer, outputLength);
    rc = EQkOk;
  } else {
    rc = EQkGeneralError;
  }
  // Reached after success and failure of the driver call alike, so the buffer has a single place
  // of release.
  if (transfer != nullptr) QkMemoryFree(&transfer);
  // Requests turned away by the argument checks or the allocation have returned by now and leave
  // no log line.
  if (code != QKX_IOCTL_READ_REG && code != QKX_IOCTL_WRITE_REG) {
    QkOsAndroidLog(QK_ANDROID_LOG_ERROR, kQkAndroidLogTag, "====>>>>qkdriver request:%s ret = %d",
                   QkDriverCommandName(code), rc);
  }
  return rc;
}
