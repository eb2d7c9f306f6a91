// The engine-context members of the hot start (trackmodes/hot_start.h): the found mask and
// the four results slots the search jobs hand to "_FM_", the job slots with their sample
// buffers, the snap choice, the aiding verification and the exit bookkeeping, and what a
// fix leaves for the repair and for the gain choice that follows it.
// Hand-over: a job writes its results slot only while the slot's bit is clear in the found
// mask and publishes the bit with release order; "_FM_" reads a slot only after it saw the
// bit with acquire order (QkHotStartFound*). Busy bytes go through QkHotStartBusy*.
// Records: TQkHotStartJob, TQkHotStartSnr, TQkHotStartState, TQkSignalTestReport.
#pragma once
#include <atomic>
#include <cstddef>

#include "common/jobs_executor.h"
#include "common/time.h"
#include "common/types.h"
#include "records/aiding_list.h"
#include "records/hw_time_point.h"
#include "records/raw_results.h"
#include "records/snap_request.h"

// Found-mask bits, one per results slot: coherent 0, coherent 1, NCFIX 0, NCFIX 1.
inline constexpr u32 kQkHotStartCoherent0 = 0x1;
inline constexpr u32 kQkHotStartCoherent1 = 0x2;
inline constexpr u32 kQkHotStartNcfix0 = 0x4;
inline constexpr u32 kQkHotStartNcfix1 = 0x8;
inline constexpr u32 kQkHotStartSlots = 4;

// Sample buffers: 512 ms of 2-bit samples (512 bytes a ms) and 256 ms of 1-bit (256 a ms).
inline constexpr u32 kQkHotStartCoherentBytes = 256u * 1024u;
inline constexpr u32 kQkHotStartNcfixBytes = 64u * 1024u;
inline constexpr u32 kQkHotStartMaxCoherentMs = kQkHotStartCoherentBytes / 512u;
inline constexpr u32 kQkHotStartMaxNcfixMs = kQkHotStartNcfixBytes / 256u;

// Verify-aiding states.
inline constexpr u32 kQkHsVerifyIdle = 0;
inline constexpr u32 kQkHsVerifyRunning = 1;
inline constexpr u32 kQkHsVerifyDue = 2;      // period elapsed: the next NCFIX snap verifies
inline constexpr u32 kQkHsVerifySent = 4;     // the verification snap is with "JENF"

// One job slot: the descriptor first (the executor hands its address to the handler).
struct TQkHotStartJob {
  TQkJobDescriptor job;
  TQkSnapRequest request;  // the whole request of the snap
  u32 kind;                // the slot's found-mask bit
  u8 busy;                 // 1 from the send until the results are used or dropped
  u8* samples;
  u32 sampleBytes;         // bytes copied into samples
};

// {satellite, SNR} of the last hot-start fix, for the gain choice of the repair.
struct TQkHotStartSnr {
  s32 svid;
  float snr;  // dB; coherent measurements brought to the non-coherent scale
};
static_assert(sizeof(TQkHotStartSnr) == 8);

struct TQkHotStartState {
  u32 foundMask;
  TQkRawResults results[kQkHotStartSlots];
  TQkHwTimePoint timePoints[kQkHotStartSlots];
  TQkAidingList aiding[kQkHotStartSlots];
  u8 hasResults;
  u8 resultsTaken;
  u8 solutionReady;
  u8 fromCoherent;
  u8 secondChance;
  u8 exitRequest;
  u8 success;
  TQkRawResults resultsCopy;      // the results of the fix under repair
  u32 spotIndex;                  // rotation index; 0 = not used yet
  TQkAgpsTime ncfixReference;     // GPS time of the last NCFIX snap sent; zero until the first
  u32 verifyState;                // kQkHsVerify*
  TQkAgpsTime verifyStart;
  u32 failureCounter;             // consecutive weak NCFIX results
  u8 exitCriteriaCounter;         // 0..3
  u32 chosenType;                 // 6 or 7
  TQkAgpsTime now;                // GPS time of the pass's hardware read
  TQkHwTimePoint snapTimeTag;     // time point of the results in use
  float driftHistory[3];          // ppm, newest first
  // ppm: the calibrated drift the searches expect in the samples (the chip runs at none while
  // the hot start searches); 0 without a usable calibration.
  float searchDrift;
  // GPS time of the start of the last snap the hot start took (zero before the first): the
  // first snap of a hot start is taken at once instead of on the snap grid.
  TQkAgpsTime lastSnap;
  u16 snrCount;
  TQkHotStartSnr snr[kQkRawMeasurements];
  TQkHotStartJob jobs[kQkHotStartSlots];  // coherent 0, coherent 1, NCFIX 0, NCFIX 1
  u8 coherentSamples[2][kQkHotStartCoherentBytes];
  u8 ncfixSamples[2][kQkHotStartNcfixBytes];
};
static_assert(offsetof(TQkHotStartJob, job) == 0);

// The signal test's report smoothing: the level last reported (negative before the first
// report) and the running average (dB).
struct TQkSignalTestReport {
  float reported;
  float average;
};

inline u32 QkHotStartFoundLoad(const TQkHotStartState& s) {
  return std::atomic_ref<u32>(const_cast<u32&>(s.foundMask)).load(std::memory_order_acquire);
}
// Publishes bits after the slot they name is complete.
inline void QkHotStartFoundPublish(TQkHotStartState& s, u32 bits) {
  std::atomic_ref<u32>(s.foundMask).fetch_or(bits, std::memory_order_release);
}
inline void QkHotStartFoundClear(TQkHotStartState& s, u32 bits) {
  std::atomic_ref<u32>(s.foundMask).fetch_and(~bits, std::memory_order_acq_rel);
}
inline u8 QkHotStartBusyGet(const TQkHotStartJob& j) {
  return std::atomic_ref<u8>(const_cast<u8&>(j.busy)).load(std::memory_order_acquire);
}
inline void QkHotStartBusySet(TQkHotStartJob& j, u8 v) {
  std::atomic_ref<u8>(j.busy).store(v, std::memory_order_release);
}
inline u8 QkHotStartByteGet(const u8& b) {
  return std::atomic_ref<u8>(const_cast<u8&>(b)).load(std::memory_order_acquire);
}
inline void QkHotStartByteSet(u8& b, u8 v) { std::atomic_ref<u8>(b).store(v, std::memory_order_release); }
