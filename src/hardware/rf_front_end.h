// RF front ends ahead of the correlator and their programming: descriptors selected by name,
// the GPIO names of the four serial lines, the programming streams (built-in for the Ormel
// front end, parsed from text for "THIRD_PARTY") and the main NCO step from the front end's
// local oscillator. Records: TQkRfFrontEnd; table gRfFrontEndTable, gTcxoFreqLookup.
#pragma once
#include "common/props/lookup.h"
#include "common/gps_constants.h"
#include "common/types.h"

struct TQkHardware;
struct TQkRfFrontEnd;

inline constexpr u32 kQkRfStreamWords = 256;
inline constexpr u32 kQkRfRetries = 20;

enum EQkRfFrontEndType : u32 {
  QKRF_TYPE_QKA2400 = 0,
  QKRF_TYPE_ORMEL = 1,
  QKRF_TYPE_THIRD_PARTY = 2,
  QKRF_TYPE_UNMANAGED = 3,
};

// Word count of the stream for an init type; fills a block of that many words; runs before.
using TQkRfStreamLength = int (*)(TQkHardware* hw, const TQkRfFrontEnd* fe, u32 initType,
                                  u32* words);
using TQkRfStreamBuild = int (*)(TQkHardware* hw, const TQkRfFrontEnd* fe, u32 initType,
                                 u32* block, u32 words);
using TQkRfPreInit = int (*)(TQkHardware* hw);

// One front end. The built-in descriptors are constant; the hardware object holds its own
// copy of the selected one (its LO, sigma-delta offset and text stream change at run time).
struct TQkRfFrontEnd {
  const char* name;
  u32 type;
  u32 bitOrder;  // 1 least significant bit first, 0 most significant first
  u32 bitsPerWord;
  u32 spare;
  u32 defaultNcoStep;
  u32 loHz;
  f64 sdOffsetHz;
  u32 word;
  TQkRfStreamLength streamLength;
  TQkRfStreamBuild streamBuild;
  TQkRfPreInit preInit;
  u32 flags;  // bit 0: re-program after a power cycle
  u32 streamCount;
  u32 stream[kQkRfStreamWords];
};

inline constexpr u32 kQkRfFlagReprogram = 0x1;
inline constexpr u32 kQkRfDefaultLoHz = 1579512000;

// Name -> built-in descriptor ("THIRD_PARTY", "UNMANAGED", "ORMEL", "ormel").
extern const TQkLookupEntry gRfFrontEndTable[];
// "%d" of the oscillator Hz -> the Ormel oscillator configuration (six u32 values).
extern const TQkLookupEntry gTcxoFreqLookup[];

// The built-in descriptor of a name. 0; -9 unknown; -1 null.
int QkRfFrontEndGet(const char* name, const TQkRfFrontEnd** out);
// Selects the front end into the hardware object (a copy). 0; -9 unknown (logged).
int QkHardwareSelectRfFrontEnd(TQkHardware* hw, const char* name);
int QkHardwareGetRfFrontEnd(TQkHardware* hw, const char** name);

// A serial-line GPIO name: "NA" 0, "GP<letter><pin>" host id, "QKO<pin>" chip id. 0; -35 bad.
int QkHardwareGpioNameToId(const char* name, u32* id);
int QkHardwareRfCsSet(TQkHardware* hw, const char* name);
int QkHardwareRfClkSet(TQkHardware* hw, const char* name);
int QkHardwareRfDataSet(TQkHardware* hw, const char* name);
int QkHardwareRfResetSet(TQkHardware* hw, const char* name);
int QkHardwareRfFloSet(TQkHardware* hw, u32 hz);
int QkHardwareRfFloGet(TQkHardware* hw, u32* hz);
int QkHardwareRfSdDeltaSet(TQkHardware* hw, f64 hz);
int QkHardwareRfSdDeltaGet(TQkHardware* hw, f64* hz);
// Parses a "THIRD_PARTY" init text into the selected descriptor. -11 without a front end.
int QkHardwareRfInitSequenceSet(TQkHardware* hw, const char* text);
// Parses the text stream: 0; -35 for a malformed item, a pause above 1,999,999 us or more
// than 256 words (the descriptor then unchanged).
int QkRfFrontEndInitStreamStringParse(TQkRfFrontEnd* fe, const char* text);
// The Ormel stream (75 words) for init type 1 or 2.
int QkRfOrmelStreamLength(TQkHardware* hw, const TQkRfFrontEnd* fe, u32 initType, u32* words);
int QkRfOrmelStreamBuild(TQkHardware* hw, const TQkRfFrontEnd* fe, u32 initType, u32* block,
                         u32 words);

// (Re)creates the soft serial writer for the front end's type and the four lines.
int QkHardwareRfSerialInit(TQkHardware* hw);
// Programs the front end; retries up to 20 more times on -4111 while *cancel stays 0.
int QkHardwareInitRfFrontEnd(TQkHardware* hw, u32 initType, const volatile u8* cancel);
// The 24-bit main NCO step for an oscillator of *tcxoHz at drift ppm.
int QkRfGetMainNCOStep(TQkHardware* hw, const u32* tcxoHz, f32 ppm, u32* step);
// The drift (ppm) a main NCO step stands for: the inverse of the step's formula before its
// rounding. -1 for null arguments or without a front end.
int QkRfGetMainNCODrift(TQkHardware* hw, const u32* tcxoHz, u32 step, double* ppm);
