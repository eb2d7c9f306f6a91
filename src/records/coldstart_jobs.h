// The job records of the unaided cold start's searches: job 16 searches the snap the flow
// manager just took, job 7 searches the samples of the last search snap again for more
// satellites. Each carries its own copy of the snap request and the samples, so that the flow
// manager can take the next snap into the same buffer while the search runs.
// Records: TQkSearchSnapJob, TQkAdditionSearchJob, TQkAidedNcfixJob.
#pragma once
#include <cstddef>

#include "common/jobs_executor.h"
#include "common/types.h"
#include "records/raw_results.h"
#include "records/snap_request.h"

inline constexpr u32 kQkSearchJobType = 16;
inline constexpr u32 kQkAdditionJobType = 7;
inline constexpr s32 kQkSearchJobPriority = 3;
// Sample area of both jobs: 512 ms of 2-bit raw samples; job 16 searches the first 256 ms.
inline constexpr u32 kQkSearchJobSampleBytes = 262144;
inline constexpr u32 kQkSearchJobSearchedBytes = 131072;

struct TQkSearchSnapJob {
  TQkJobDescriptor job;
  TQkSnapRequest request;  // the snap request with its aiding list
  u8 samples[kQkSearchJobSampleBytes];
  TQkRawResults results;
  s8 dopplerSpan;  // 1-kHz Doppler bins of the search
  u8 wanted;       // satellites wanted; 0 = no target
};
static_assert(offsetof(TQkSearchSnapJob, job) == 0);

struct TQkAdditionSearchJob {
  TQkJobDescriptor job;
  TQkSnapRequest request;  // its aiding list replaced by the prediction list
  u8 samples[kQkSearchJobSampleBytes];
  u8 wanted;
  s8 dopplerSpan;
  TQkAidingList currentAiding;  // the engine's snap aiding list when the job was posted
  // Unaided download searches: the download list's satellites, not searched again (the job
  // wants that many new ones; found again they filled its count before the wider offsets).
  u32 listedMask;
};
static_assert(offsetof(TQkAdditionSearchJob, job) == 0);

// The aided detection's job 15: it reads the snap in place while the flow manager takes its
// blocks, so it holds only the request and the pointer to the first block.
inline constexpr u32 kQkAidedNcfixJobType = 15;
struct TQkAidedNcfixJob {
  TQkJobDescriptor job;
  TQkSnapRequest request;   // the detection snap's request with its aiding list
  const u8* snapBuffer;     // samples of block 0 onwards
};
static_assert(offsetof(TQkAidedNcfixJob, job) == 0);
