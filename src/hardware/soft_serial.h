// The soft serial writer of the RF front end's programming line: per front-end family a
// table of eight steps (stream, sequence and word framing, bit and word writes) over host
// GPIOs (driver requests), chip GPIOs (the IO configuration register) or, for "THIRD_PARTY",
// the driver's RF control byte. Records: TQkSoftSerial, TQkSoftSerialMethods.
#pragma once
#include "common/types.h"

struct TQkHardware;
struct TQkSoftSerial;

struct TQkSoftSerialMethods {
  int (*streamStart)(TQkSoftSerial* s, u32 sequences);
  int (*streamStop)(TQkSoftSerial* s);
  int (*sequenceStart)(TQkSoftSerial* s);
  int (*sequenceStop)(TQkSoftSerial* s);
  int (*wordStart)(TQkSoftSerial* s);
  int (*wordStop)(TQkSoftSerial* s);
  int (*bitWrite)(TQkSoftSerial* s, u32 bit, u32 index);
  int (*wordWrite)(TQkSoftSerial* s, u32 word, u32 bits, u32 order);
};

struct TQkSoftSerial {
  u32 type;
  const TQkSoftSerialMethods* methods;
  TQkHardware* hw;
  u32 cs, clk, data, reset;  // line ids without the chip-GPIO bit
  u32 ioShadow[2];
};

// Creates the writer for a front-end type (1 Ormel, 0 QKA2400 in their host or chip-GPIO
// variant by chip-select, 2 "THIRD_PARTY"; other types get no table). -1 for null arguments.
int QkSoftSerialCreate(TQkSoftSerial** writer, TQkHardware* hw, u32 type, u32 cs, u32 clk,
                       u32 data, u32 reset);
// Frees the writer and clears the handle; -11 when already null.
int QkSoftSerialDestroy(TQkSoftSerial** writer);
// Sends a programming stream of streamWords words: {n, then n x {c, c - 1 words, pause ms}}.
// -1 for null arguments; -35 when a sequence runs past the stream; else the first error.
int QkSoftSerialWrite(TQkSoftSerial* writer, const u32* stream, u32 streamWords, u32 bits,
                      u32 order);
int QkSoftSerialRead(TQkSoftSerial* writer);
