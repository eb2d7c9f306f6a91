// The engine's handle on the receiver chip: driver handle, identified variant and its
// definition hooks, oscillator settings, RF front end and its serial-line GPIOs, and the state
// of the current snap. Records: TQkHardware, TQkHwVariantDef; tables gQkGpsHwVersions,
// gQkGpsHwDefLookup.
#pragma once
#include "common/props/lookup.h"
#include "common/result_codes.h"
#include "common/types.h"
#include "hardware/rf_front_end.h"

struct TQkHardware;

// Hooks that differ between chip variants; an empty hook is null.
struct TQkHwVariantDef {
  const char* rfFrontEnd;
  const char* gpioCs;
  const char* gpioClk;
  const char* gpioData;
  const char* gpioReset;
  const char* spare[2];
  int (*agcTime)(TQkHardware* hw, u32 flag, u32* ms);
  int (*ioConfigDefault)(TQkHardware* hw);
  int (*ioConfigPinSet)(TQkHardware* hw, u32 shadow[2], u32 pin, u32 width, u32 value);
  int (*alignSnapSize)(TQkHardware* hw, u32* bytes, u32 alignment);
  int (*isResetLevelSupported)(TQkHardware* hw, u32 level);
  int (*clockSelect)(TQkHardware* hw, u32* value, u32 a, u32 b);
  int (*powerSaveBetweenSnaps)(TQkHardware* hw, u32 flag);
};

struct TQkHwDivider {
  u32 N, A, R, F;
};

struct TQkSoftSerial;     // soft serial writer of the RF line

inline constexpr u32 kQkHwVariantNameSize = 50;

inline constexpr u32 kQkHwStartCarries = 4;

struct TQkHardware {
  char variantName[kQkHwVariantNameSize];
  s32 driverHandle;  // 0 when closed
  u32 blockBytes;
  u8 captureMode;
  u8 splitFlag;
  u32 tcxoHz;
  u32 indexHops;
  u32 maxHops;
  TQkHwDivider dividers[4];
  u32 snapBufferCount;
  const TQkRfFrontEnd* rfFrontEnd;
  u16 rawSamplesPerMs;
  u16 rawSampleFormat;
  u16 corrChannels;
  u8 corrA;
  u8 corrB;
  u32 corrSnapMs;
  const TQkHwVariantDef* variantDef;
  TQkSoftSerial* softSerial;
  u32 rfGpio[4];  // chip-select, clock, data, reset
  u32 ioConfig[2];  // shadow of KIO_Cfg, low and high word
  u32 cpuPatch;
  u64 freqStartCounter;
  u64 freqStartHost;
  // The mapped snap buffer (the driver's words are byte offsets into it on this target).
  u8* snapBuffer;
  u32 snapBufferBytes;
  // Write KAGPSIntEn 0 before every snap's interrupt set-up (HARDWARE property; default 0).
  u8 disableOverrunInterrupt;
  // The last counter value read (hardware time).
  u64 lastCounter;
  // The object's copy of the selected front end (rfFrontEnd points here once selected).
  TQkRfFrontEnd rfStorage;
  // The latest snap starts' times below their whole nanoseconds (ns, by counter value): a start
  // that becomes the next one's reference gives it back (hardware time).
  u64 startCarryTicks[kQkHwStartCarries];
  f64 startCarryNs[kQkHwStartCarries];
  u32 startCarryNext;
};

inline constexpr u32 kQkHwDefaultTcxoHz = 16368000;
inline constexpr u32 kQkHwCreateSnapBuffers = 512;
inline constexpr u32 kQkHwChipGpio = 0x8000000;
inline constexpr u32 kQkHwDefaultIndexHops = 0;
inline constexpr u32 kQkHwMaxIndexHops = 3;

// Result codes of the hardware family (defined with their texts in common/result_codes.h).
inline constexpr int kQkHwWaitFailed = EQkHwWaitFailed;
inline constexpr int kQkHwGoldWindow = EQkHwGoldWindow;
inline constexpr int kQkHwCounterFailure = EQkHwCounterFailure;
inline constexpr int kQkHwDriverNotLoaded = EQkHwDriverNotLoaded;
inline constexpr int kQkHwRfNoAck = EQkHwRfNoAck;


// Chip variants by the low word of KHwVersionNum.
extern const TQkLookupEntry gQkGpsHwVersions[];
// Variant name to definition (value: the TQkHwVariantDef address; null for none).
extern const TQkLookupEntry gQkGpsHwDefLookup[];

// Allocates the object with its defaults. 0, -1 null address, the allocation error.
int QkHardwareCreate(TQkHardware** hw);
// Opens the chip, identifies it and looks up its definition. 0, -4109 without a driver, -4,
// -9 as identification and lookup give.
int QkHardwareCreate2ndPhase(TQkHardware* hw);
// Closes the bus, frees the object, clears the handle. 0; -11 for a null handle.
int QkHardwareDestroy(TQkHardware** hw);
// Identifies the variant from KHwVersionNum. 0; -4 unknown or changed (logged); -1 null.
int QkHardwareReadHardwareVersion(TQkHardware* hw);
// The variant name. 0; -1 null.
int QkHardwareVersion(const char* variantName, const char** text);
// Looks the stored variant up in gQkGpsHwDefLookup into hw->variantDef. 0; -9 not listed.
int QkHardwareVariantDefLookup(TQkHardware* hw);
// The variant's reset-level check, then the driver reset. The request's result.
int QkHardwareReset(TQkHardware* hw, u32 level);
int QkHardwarePowerOn(TQkHardware* hw);
int QkHardwarePowerOff(TQkHardware* hw);
int QkHardwarePowerUp(TQkHardware* hw);
int QkHardwarePowerDown(TQkHardware* hw);
int QkHardwareIsPowerDown(TQkHardware* hw);
int QkHardwarePowerRFControl(TQkHardware* hw, u32 value);
int QkHardwareResumeClear(TQkHardware* hw);
int QkHardwareHostGpioWrite(TQkHardware* hw, u32 gpio, u32 value);
int QkHardwareHostGpioRead(TQkHardware* hw, u32 gpio, u32* value);
int QkHardwareAutoSnapDelayTicksGet(TQkHardware* hw, u32* ticks);
// Initialisation: optional reset and defaults, identification, definition, IO configuration,
// RF front end and writer.
int QkHardwareInit(TQkHardware* hw, u32 resetAndDefaults);
// Reset level 1; on a chip-GPIO serial line also init, RF programming, defaults and drift.
int QkHardwareSemiReset(TQkHardware* hw, u32 driftBits, const volatile u8* cancel);
int QkHardwarePowerUpToDefaults(TQkHardware* hw, u32 driftBits, u32 advance);
// Recovery after an error; always ends in a power-up to defaults and a level-2 reset.
int QkHardwareHandleError(TQkHardware* hw, u32 driftBits, u32 unused, u32 quiet,
                          const volatile u8* cancel);
// Sleeps ms, then (flag set) identifies the chip up to 10 times. -2 for a clear flag.
int QkHardwareCancelSnapRecovery(TQkHardware* hw, u32 ms, u32 check);
int QkHardwareGpioWrite(TQkHardware* hw, u32 gpio, u32 value);
int QkHardwareGpioRead(TQkHardware* hw, u32 gpio, u32* value);
int QkHardwareClockSelect(TQkHardware* hw, u32 a, u32 b);
// Reads a variant definition's hooks: the QKSNAP chip's.
extern const TQkHwVariantDef gQkSnapHwDef;
// Drift given as the bits of an f32 (ppm).
f32 QkHardwareDriftFromBits(u32 bits);
