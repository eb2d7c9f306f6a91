// The job record of the second detection of an ephemeris-bits verification snap (job type 19
// on "JOBE"): private copies of the snap request (its channels in the detectors' view), of
// the snap's results list and of the snap's range-gate data, so that the job never reads what
// "_FM_" goes on to change. "_FM_" fills it while its state byte is 0 and hands it over with
// state 2. Records: TQkEphBitsJob.
#pragma once
#include <cstddef>

#include "common/jobs_executor.h"
#include "common/types.h"
#include "records/raw_results.h"
#include "records/snap_request.h"

inline constexpr u32 kQkEphBitsJobDataBytes = 131072;

struct TQkEphBitsJob {
  TQkJobDescriptor job;         // type 19; state 2 while the executor holds it
  TQkSnapRequest request;       // copy of the snap request
  TQkRawResults results;        // copy of the snap's results list (the coherent detection)
  u8 data[kQkEphBitsJobDataBytes];  // the first bytes of the snap's range-gate data
  u32 dataBytes;                // bytes of data the snap filled (at most 131072)
};
// The request is this host's record (3,464 bytes here, 3,008 with 4-byte pointers and
// alignment); the members follow each other without gaps.
static_assert(sizeof(TQkRawResults) == 824);
static_assert(offsetof(TQkEphBitsJob, request) == sizeof(TQkJobDescriptor) &&
              offsetof(TQkEphBitsJob, results) == sizeof(TQkJobDescriptor) + sizeof(TQkSnapRequest) &&
              offsetof(TQkEphBitsJob, data) ==
                  sizeof(TQkJobDescriptor) + sizeof(TQkSnapRequest) + sizeof(TQkRawResults));
