// The simulated correlator chip and its kernel driver, in process: the driver commands
// (24-byte input words, replies in the same 644-byte buffer), the chip's registers, the
// oscillator counter, snap capture into the driver's 4096-aligned heap buffer in raw-sample
// mode (1- and 2-bit packings) and in on-chip correlation mode for up to 16 channels, the RF
// front end's serial line, power, a request log and injectable faults for tests.
// Owns TSimDriver. Clock: the process clock (the host's monotonic clock, or the process's
// virtual time, of which the chip is then a view: a snap's wait is a platform wait); with
// virtualClock while the process runs on host clocks, a clock of the chip's own that only
// moves when a test advances it or a wait blocks.
#pragma once
#include <initializer_list>

#include "common/types.h"
#include "sim/driver/sim_chip_regs.h"

// Signal ahead of the chip: count complex samples (float I, Q interleaved) at the instants
// firstTick + k x ticksPerSample of the chip's counter; unit-power noise per complex sample.
// Result >= 0, or a negative code (the capture then holds zeros).
// What the signal of one PRN is at one counter tick, for correlation rows computed from the
// truth instead of the samples.
struct TSimDrvSignalTruth {
  bool present;          // the PRN is in the signal
  double cn0;            // dB-Hz, against unit noise power per complex sample
  double codePhase;      // chips, the chip arriving at the instant (0..1023)
  double codeRate;       // chips per second
  double dopplerHz;      // baseband carrier frequency
  double carrierPhase;   // cycles
  int bit;               // data bit arriving, 0 or 1 (1 inverts the code)
  double bitMs = 10.0;   // ms into that bit (satellite time, 0..20); mid-bit unless told
};
struct TSimDrvSource {
  void* context;
  int (*render)(void* context, double firstTick, double ticksPerSample, u32 count, float* iq);
  // Optional: the truth of PRNs 1..32 at tick (out indexed by PRN); 0 or a negative code.
  int (*truth)(void* context, double tick, TSimDrvSignalTruth out[33]);
  bool noise;            // the source adds unit-power white noise at any sample rate
  u64 seed = 1;          // seeds the noise of correlation rows computed from the truth
  // A recording has samples only at its own instants: nativeTick + k x nativeTicksPerSample
  // (counter ticks). 0: the source renders at any instant.
  double nativeTicksPerSample = 0.0;
  double nativeTick = 0.0;
};

struct TSimDrvConfig {
  u32 tcxoHz;            // nominal oscillator frequency
  double truePpm;        // true oscillator error (+ runs fast)
  u64 startCounter;      // counter value at clock time 0 (the scenario's counter point)
  bool virtualClock;     // false: host monotonic time
  u32 hwVersion;         // KHwVersionNum after power-on
  char cpuRevision[32];  // CPU_REVISION text
  u32 gpioCs, gpioClk, gpioData, gpioReset;  // host GPIO ids of the RF serial line
  u32 chipPinClk, chipPinData;  // KIO_Cfg bits of the chip-GPIO serial line
  u64 loHz;              // RF front end local oscillator (high side)
  float threshold2Bit;   // 2-bit quantiser threshold per component
  TSimDrvSource source;  // null render: no signal (zeros quantise to +1)
  // Correlation rows from the source's truth with noise of the sample path's statistics
  // (fast enough for 16 channels in real time) instead of from the rendered samples.
  bool correlationFromTruth;
};

// Defaults: 16,368,000 Hz, drift 0, counter 0x1_0000_0000 at time 0, monotonic clock,
// version 0x2001B00, "SIM-X86-64", GPIOs cs 513, clk 898, data 273, reset 385, chip pins clk 2
// and data 3, LO 1,579,512,000 Hz, threshold 0.7071, no source.
void SimDrvConfigDefaults(TSimDrvConfig* c);

struct TSimDriver;

// Result 0 or -5 (no memory), -1 (null arguments).
int SimDrvCreate(const TSimDrvConfig* config, TSimDriver** out);
void SimDrvDestroy(TSimDriver** driver);

// One driver request on the transfer buffer (input words at 0, reply written in place, no
// further than length). 0 when the call was taken (read the status word), -3 when the call
// itself fails (unknown code, buffer too short for the reply).
int SimDrvRequest(TSimDriver* d, u32 code, u8* buffer, u32 length);
// For tests and tools: zeroes the kSimDrvOutputBytes of reply, puts up to six input words at
// its start, sends code; the call's result, *status (may be null) the reply status.
int SimDrvCall(TSimDriver* d, u32 code, std::initializer_list<u32> words, u8* reply, s32* status);
// The snap buffer for a mapping of length bytes: null without a buffer or when it is shorter.
u8* SimDrvMap(TSimDriver* d, u32 length);

// Clock. On the process's virtual clock: the calling thread sleeps ns of virtual time while
// the others run on. With the chip's own clock: moves it on by ns (wakes waits whose moment
// has come). Otherwise nothing.
void SimDrvAdvance(TSimDriver* d, s64 ns);
s64 SimDrvNowNs(TSimDriver* d);
// The true counter value now (whatever the enable state).
u64 SimDrvCounterNow(TSimDriver* d);
// Clock time (ns) at which the counter reads tick.
double SimDrvTickToNs(const TSimDriver* d, double tick);

// Request log: code, the six input words, the reply status (0 for a failed call).
struct TSimDrvLogEntry {
  u32 code;
  u32 words[6];
  s32 status;
  s32 result;  // the call's result (0 or -3)
};
inline constexpr u32 kSimDrvLogCapacity = 8192;
u32 SimDrvLogCount(TSimDriver* d);
// Entry i (0 = oldest kept); false when out of range.
bool SimDrvLogAt(TSimDriver* d, u32 i, TSimDrvLogEntry* out);
void SimDrvLogClear(TSimDriver* d);
// Name of a command for log lines ("" for an unknown code).
const char* SimDrvCommandName(u32 code);

// Faults for tests.
struct TSimDrvFaults {
  u32 waitTimeouts;      // the next n waits time out (after their time-out) whatever the state
  bool resumePending;    // waits answer -61 until RESUME_CLEAR
  u32 overruns;          // the next n waits answer -4110 (and count an overrun)
  bool counterStuck;     // the counter reads 0
  u32 refusedAcks;       // the RF front end refuses the next n words
  u32 allocBusy;         // the next n ALLOC_BUFF answer -2
  s32 badStatus;         // non-zero: the next STATUS answers this status
  // Recovery faults of the running snap.
  u32 stalledStatus;     // the next n STATUS records show the transfer short of its request
  bool lost;             // the chip answers nothing: every wait times out, every STATUS
                         // record shows no transfer, until cleared
};
// Installs the faults (replacing the pending ones).
void SimDrvFaultsSet(TSimDriver* d, const TSimDrvFaults* faults);
void SimDrvSetHwVersion(TSimDriver* d, u32 value);
void SimDrvSetCpuRevision(TSimDriver* d, const char* text);

// Registers as the chip holds them (tests): the word at address, 0 for none.
u32 SimDrvRegister(TSimDriver* d, u32 address);

// RF front end: decoded sequences (bytes of one start..stop) and THIRD_PARTY control bytes.
u32 SimDrvRfSequenceCount(TSimDriver* d);
// Copies sequence i into bytes (up to capacity); the sequence's length, or -1.
int SimDrvRfSequence(TSimDriver* d, u32 i, u8* bytes, u32 capacity);
u32 SimDrvRfControlCount(TSimDriver* d);
int SimDrvRfControlByte(TSimDriver* d, u32 i);

// CPU time (ns) that the thread with kernel id threadId spent rendering snap data in requests
// to the device: the simulator's share of that thread's CPU time.
s64 SimDrvRenderCpuNs(TSimDriver* d, long threadId);

// The channel NCO word for a carrier of hz: the negated carrier in units of
// 1,023,000 / (2^24 - 1) Hz, 24-bit two's complement (|hz| / 1023 / 1000 x 16,777,215,
// mirrored for a positive carrier).
u32 SimDrvChannelNcoStep(double hz);
// The main NCO step for an oscillator drift of ppm (front end LO, high side).
u32 SimDrvMainNcoStep(const TSimDriver* d, double ppm);
// The drift (ppm) the programmed main NCO step takes off the signal: the one the step stands
// for, 0 for a step that stands for no plausible drift (the front end's reset value).
double SimDrvMainNcoDrift(TSimDriver* d);
