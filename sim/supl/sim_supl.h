// Stand-in for the outside SUPL client library: registers the library table of the OS layer,
// runs one worker task between task enable and disable, and answers a SET-initiated session
// after a delay by writing the tagged records 'T', 'L', 'M' and 'E' for the bits of the session
// mask into the FIFO, as the outside library would. What it answers is handed in by its caller
// (the daemon's simulator set-up and the tests fill it from the scenario), so that the
// simulator needs none of the engine's code. Faults for tests: a handler that never becomes
// ready, refused sessions, records split over several writes, stray bytes, values out of range,
// and direct calls of the engine's delivery functions in place of the FIFO.
#pragma once
#include "common/types.h"

struct TSimSuplAssistance {
  // Reference time: full GPS week, seconds of week, nanoseconds. Sent as the 10-bit broadcast
  // week unless fullWeek is set.
  u16 week = 0;
  u32 seconds = 0;
  u32 nanoseconds = 0;
  bool fullWeek = false;
  // Reference location (degrees, m), moved by the offset (m) before it is sent.
  double latitudeDeg = 0;
  double longitudeDeg = 0;
  double altitudeM = 0;
  double offsetNorthM = 0;
  double offsetEastM = 0;
  // Navigation model: the 2019 bytes of the 'M' record, packed by the caller.
  bool haveModel = false;
  u8 model[2019] = {};
};

struct TSimSuplFaults {
  u32 sessionDelayMs = 500;  // from the session start to the first record
  bool neverReady = false;   // the ready wait always times out
  bool refuseSession = false;  // startSISession gives -1
  bool splitRecords = false;   // each record as its tag and three writes
  u32 splitGapMs = 50;         // between the pieces of a split record
  bool strayBytes = false;     // bytes of no record before every record
  bool badValues = false;      // seconds 604800, latitude NaN, navigation-model count 40
  bool directCalls = false;    // the registered delivery functions in place of the FIFO
};

// What the engine asked of the stand-in.
struct TSimSuplLog {
  u32 enables = 0;
  u32 disables = 0;
  u32 sessions = 0;     // sessions accepted
  u32 refused = 0;
  u16 lastMask = 0;
  u32 answered = 0;     // sessions whose records were written
  u8 version[3] = {};
  char fqdn[256] = {};
  u16 port = 0;
};

// Registers the stand-in as the SUPL library (state, assistance and faults reset). 0.
int SimSuplInstall();
// Stops its worker and unregisters it. 0.
int SimSuplUninstall();
void SimSuplSetAssistance(const TSimSuplAssistance* assistance);
void SimSuplSetFaults(const TSimSuplFaults* faults);
// Parses SORVANE_SUPL_FAULTS, a comma-separated list of "delay=<ms>", "never-ready", "refuse",
// "split", "stray", "bad", "direct" into faults (starting from the defaults). 0 (also when the
// variable is unset); -1 an unknown word (logged; faults keep the words before it).
int SimSuplFaultsFromEnvironment(TSimSuplFaults* faults);
TSimSuplLog SimSuplGetLog();
