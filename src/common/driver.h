// Driver requests: the one channel to the correlator chip's kernel driver. A request sends a
// command code with a 24-byte input block (six u32 words) and receives a 644-byte output
// block (s32 status at 0, the 356-byte status record at 288, other fields per command).
// Records: TQkDriverRequest, EQkxIoctlCommand.
#pragma once
#include <cstddef>

#include "common/types.h"

enum EQkxIoctlCommand : u32 {
  QKX_IOCTL_INIT = 1,
  QKX_IOCTL_STOP = 2,
  QKX_IOCTL_WRITE = 3,
  QKX_IOCTL_PREPARE_RECEIVE = 4,
  QKX_IOCTL_RESET = 5,
  QKX_IOCTL_POWER_UP = 6,
  QKX_IOCTL_STATUS = 7,
  QKX_IOCTL_GPIO_SET = 8,
  QKX_IOCTL_GPIO_GET = 9,
  QKX_IOCTL_GPIO_MODE_SET = 10,
  QKX_IOCTL_RECORD_START = 21,
  QKX_IOCTL_RECORD_WAIT = 22,
  QKX_IOCTL_RECORD_STOP = 23,
  QKX_IOCTL_GET_VERSION = 26,
  QKX_IOCTL_CLEAR_OVERRUN = 27,
  QKX_IOCTL_WAIT_RCV = 28,
  QKX_IOCTL_CANCEL_RECEIVE = 29,
  QKX_IOCTL_ALLOC_BUFF = 30,
  QKX_IOCTL_FREE_BUFF = 31,
  QKX_IOCTL_READ_REG = 32,
  QKX_IOCTL_WRITE_REG = 33,
  QKX_IOCTL_POWER_DOWN = 34,
  QKX_IOCTL_COUNTER_RESET = 35,
  QKX_IOCTL_READ_MEM = 36,
  QKX_IOCTL_READ_RTC = 40,
  QKX_IOCTL_CPU_REVISION = 41,
  QKX_IOCTL_RESUME_CLEAR = 42,
  QKX_IOCTL_TCXO_ENABLE = 48,
  QKX_IOCTL_POWER_OFF = 64,
  QKX_IOCTL_POWER_ON = 65,
  QKX_IOCTL_RF_WRITE_CONTROL = 80,
  QKX_IOCTL_DMA_TEST = 256,
};

inline constexpr u32 kQkDriverInputSize = 24;
inline constexpr u32 kQkDriverOutputSize = 644;
inline constexpr u32 kQkDriverStatusRecordOffset = 288;
inline constexpr u32 kQkDriverStatusRecordSize = 356;

// Output offsets the engine reads.
inline constexpr u32 kQkDriverOutStatus = 0;
inline constexpr u32 kQkDriverOutWaitAddress = 8;    // WAIT_RCV: block offset in the mapping
inline constexpr u32 kQkDriverOutWaitLength = 12;    // WAIT_RCV: block byte length
inline constexpr u32 kQkDriverOutGpioValue = 20;     // GPIO_GET
inline constexpr u32 kQkDriverOutVersionTexts = 24;  // GET_VERSION: six 32-character texts
inline constexpr u32 kQkDriverOutRegisterValue = 220;  // READ_REG, READ_MEM
inline constexpr u32 kQkDriverOutCpuRevision = 224;    // CPU_REVISION text
inline constexpr u32 kQkDriverOutRtc = 256;            // READ_RTC: six u32, one more at 284

struct TQkDriverInput {
  u32 words[6];
};
static_assert(sizeof(TQkDriverInput) == kQkDriverInputSize);

// Output block as the driver fills it (host byte order, the driver's own ABI). Fields are
// read through QkDriverOutputU32 / QkDriverOutputS32 rather than by casting.
struct TQkDriverOutput {
  u8 bytes[kQkDriverOutputSize];
};
static_assert(sizeof(TQkDriverOutput) == kQkDriverOutputSize);

// The pair of blocks of one request.
struct TQkDriverRequest {
  TQkDriverInput input;
  TQkDriverOutput output;
};
static_assert(sizeof(TQkDriverRequest) == kQkDriverInputSize + kQkDriverOutputSize);
static_assert(offsetof(TQkDriverRequest, output) == kQkDriverInputSize);
static_assert(kQkDriverStatusRecordOffset + kQkDriverStatusRecordSize == kQkDriverOutputSize);

// Word of the output block at a byte offset (0 past the end).
u32 QkDriverOutputU32(const TQkDriverOutput* output, u32 offset);
s32 QkDriverOutputS32(const TQkDriverOutput* output, u32 offset);
// Word of the status record at a record offset.
u32 QkDriverStatusRecordU32(const TQkDriverOutput* output, u32 recordOffset);

// Log name of a command ("QKX_IOCTL_INIT", ...), "" for codes without a name.
const char* QkDriverCommandName(u32 code);

// Opens "/dev/qkxdrv" (the names and path are not used for the device): 0, -12 when it
// cannot be opened (*handle -1), -1 for a null handle address.
int QkDriverLoad(const char* driverName, const char* devicePrefix, u32 mode, const char* searchPath,
                 u32 flags, s32* handle);
// Closes a positive handle and sets it to -1; 0.
int QkDriverUnLoad(const char* driverName, s32* handle);
// One request: -1 for handle 0 (no driver) or null blocks with a length; -5 when the
// transfer buffer (the larger length, zero-filled) cannot be had; -3 when the driver call
// fails, the output block then left untouched; 0 with the first outputLength bytes copied.
// Every command but READ_REG and WRITE_REG writes one system-log line.
int QkDriverRequest(s32 handle, u32 code, const void* input, u32 inputLength, void* output,
                    u32 outputLength, void* unused);
